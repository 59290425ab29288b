// Decodes arbitrary alarm attachment announcements (0x1210) and file
// information (0x1211, 0x1212); the 0x9212 answer built from a decoded file
// information must fit a frame whenever its name does.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "jt808/downlink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  if (auto info = jt808::DecodeAlarmAttachmentInfo(body)) {
    std::size_t used = 7 + 16 + 32 + 2;
    for (const auto& f : info->Files) used += 1 + f.FileName.size() + 4;
    if (used > size || info->TerminalId.size() > 7 || info->AlarmNumber.size() > 32 ||
        info->AlarmIdentifier.size() != 16) {
      std::abort();
    }
  }
  if (auto file = jt808::DecodeAttachmentFileInfo(body)) {
    if (1 + file->FileName.size() + 5 > size) std::abort();
    jt808::FileUploadResult answer{file->FileName, file->FileType, 1, {{0, file->Size}}};
    auto encoded = jt808::EncodeFileUploadResult(answer);
    if (!encoded || encoded->size() != 1 + file->FileName.size() + 3 + 8) std::abort();
  }
  return 0;
}
