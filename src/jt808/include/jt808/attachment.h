#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// One file of an alarm attachment information message (0x1210).
struct WarnFileEntry {
  std::string FileName;
  std::uint32_t FileSize = 0;
};

// Alarm attachment information (0x1210): the files a terminal is about to upload for one alarm.
struct WarnFileInfo {
  std::string TerminalId;     // BYTE[7], NUL padding removed
  common::Bytes AlarmId;      // BYTE[16]
  std::string AlarmNumber;    // BYTE[32], NUL padding removed
  std::uint8_t InfoType = 0;  // 0 normal alarm file, 1 supplementary
  std::vector<WarnFileEntry> Files;
};

// File information (0x1211) and file upload finished (0x1212) share one layout.
struct WarnFileAnnounce {
  std::string FileName;
  std::uint8_t FileType = 0;  // 0 picture, 1 audio, 2 video, 3 text, 4 other
  std::uint32_t FileSize = 0;
};

// A range of a file the platform still lacks.
struct MissingRange {
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

// Decodes a 0x1210 body. A body that does not hold its declared files fails.
common::Result<WarnFileInfo> DecodeWarnFileInfo(std::span<const std::uint8_t> body);
// Decodes a 0x1211 or 0x1212 body.
common::Result<WarnFileAnnounce> DecodeWarnFileAnnounce(std::span<const std::uint8_t> body);
// The upload-finished answer (0x9212) body: result 0 complete, 1 retransmit
// the ranges (at most 255 are sent; the terminal asks again after them).
common::Result<common::Bytes> EncodeWarnFileUploadFinishResp(const WarnFileAnnounce& file,
                                                             std::uint8_t result,
                                                             std::span<const MissingRange> missing);

}  // namespace jt808
