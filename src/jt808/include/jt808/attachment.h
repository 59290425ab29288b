#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/encoding.h"
#include "common/result.h"

namespace jt808 {

// The four bytes that start every file-data packet of an alarm attachment
// ("01cd"). Attachment files travel on the terminal's connection outside the
// JT/T 808 framing.
inline constexpr std::array<std::uint8_t, 4> kAttachmentMark{0x30, 0x31, 0x63, 0x64};
// Mark, 50-byte file name, data offset DWORD, data length DWORD.
inline constexpr std::size_t kAttachmentHeaderSize = 62;
inline constexpr std::size_t kAttachmentNameSize = 50;

// One file-data packet, or the state of one file being collected.
struct WarnFileDataUpload {
  std::uint32_t FrameMark = 0;   // the frame mark as read
  std::string FileName;          // the file name, NUL bytes removed
  std::uint32_t DataOffset = 0;  // where the data belongs in the file
  std::uint32_t DataLength = 0;  // data bytes the packet carries
  common::Bytes DataBody;        // the data at hand
};

// Whether `bytes` begins with the attachment mark.
bool BeginsWithAttachmentMark(std::span<const std::uint8_t> bytes);
// Whether `bytes` (shorter than the mark) could be the beginning of one.
bool IsAttachmentMarkPrefix(std::span<const std::uint8_t> bytes);

// Parses one packet: the header fields, and every byte from offset 62 on as
// data. Fails on fewer than 62 bytes.
common::Result<WarnFileDataUpload> HandleWarnFileDataUpload(std::span<const std::uint8_t> packet);

}  // namespace jt808
