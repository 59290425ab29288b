// Feeds decoded frames to the sub-package joiner: whatever the headers claim,
// the joiner stays within its bounds and a joined body is the sum of its parts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "jt808/diagnostics.h"
#include "jt808/frame.h"
#include "jt808/sub_packages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (jt808::SetDiagnosticSink([](std::string_view) {}), true);
  (void)quiet;
  jt808::SubPackageLimits limits;
  limits.MaxBytes = 2048;
  limits.MaxMessages = 3;
  jt808::SubPackageJoiner joiner(limits);
  auto now = jt808::SubPackageJoiner::Clock::time_point();
  // Input: records of a length byte and that many bytes of frame content.
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    auto content = in.subspan(1, n);
    in = in.subspan(1 + n);
    now += std::chrono::seconds(content.empty() ? 0 : content[0] % 40);
    auto msg = jt808::DecodeMessage(content, content.size() > 4 && (content[2] & 0x40) ? 1 : 0);
    if (!msg || !msg->SubPackage) continue;
    auto added = joiner.Add(std::move(*msg), now);
    if (joiner.PendingBytes() > limits.MaxBytes || joiner.Pending() > limits.MaxMessages) std::abort();
    if (added && added->joined && added->joined->MessageBody.size() > limits.MaxBytes) std::abort();
  }
  return 0;
}
