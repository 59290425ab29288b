// The MQTT packet decoder on bytes from a broker: no input may read out of
// bounds, abort or hang; every decoded packet lies inside the input, and the
// decoder makes progress or waits for more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mqtt_wire.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Touches every byte of a view so that an over-read shows.
unsigned Sum(std::span<const std::uint8_t> bytes) {
  unsigned s = 0;
  for (auto b : bytes) s += b;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the protocol level; the rest is the stream.
  if (size == 0) return 0;
  const auto version = static_cast<mq::mqtt::Version>(3 + data[0] % 3);
  std::span<const std::uint8_t> in(data + 1, size - 1);
  volatile unsigned sink = 0;
  while (!in.empty()) {
    mq::mqtt::Packet p;
    std::size_t used = 0;
    const auto r = mq::mqtt::Decode(in, version, 4096, p, used);
    if (r != mq::mqtt::DecodeResult::kPacket) break;
    Check(used > 0 && used <= in.size());
    const auto* begin = in.data();
    const auto* end = in.data() + used;
    if (!p.topic.empty()) {
      const auto* t = reinterpret_cast<const std::uint8_t*>(p.topic.data());
      Check(t >= begin && t + p.topic.size() <= end);
    }
    if (!p.payload.empty()) Check(p.payload.data() >= begin && p.payload.data() + p.payload.size() <= end);
    Check(p.qos >= 0 && p.qos <= 2);
    sink = sink + Sum({reinterpret_cast<const std::uint8_t*>(p.topic.data()), p.topic.size()}) + Sum(p.payload);
    in = in.subspan(used);
  }
  return 0;
}
