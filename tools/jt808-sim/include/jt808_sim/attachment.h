#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

// The terminal's side of an alarm attachment upload: the announcement bodies,
// the file-data packets sent outside the frames, and the platform's verdict.
namespace jt808_sim {

// The four bytes that start a file-data packet.
inline constexpr std::uint8_t kFileDataMark[4] = {0x30, 0x31, 0x63, 0x64};
// Width of the NUL-padded name field of a file-data packet.
inline constexpr std::size_t kFileDataNameWidth = 50;
// Bytes before the data of a file-data packet.
inline constexpr std::size_t kFileDataHeader = 62;

// A byte range of the file.
struct Range {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const Range&) const = default;
};

// How an attachment is uploaded.
struct AttachOptions {
  std::string path;  // the file to upload; empty: no upload
  std::string name;  // name announced and carried in the packets (default: the file's base name)
  std::size_t packet = 64 * 1024;   // data bytes per packet
  bool shuffle = false;             // send the packets out of order
  std::optional<std::size_t> skip;  // index of a packet left out the first time
  unsigned seed = 808;              // shuffling and write cuts
  int maxRounds = 3;                // 0x1212 messages sent before giving up
};

// File type code of a name's extension: 0 picture, 1 audio, 2 video, 3 text, 4 other.
std::uint8_t FileTypeOf(const std::string& name);

// 0x1210 body announcing one file.
common::Bytes AlarmAttachmentInfoBody(const std::string& terminalId, const std::string& name,
                                      std::uint32_t size);
// 0x1211 and 0x1212 body: name length, name, type, size.
common::Bytes FileInfoBody(const std::string& name, std::uint32_t size);
// One file-data packet: mark, name padded to 50 bytes, offset, length, data.
common::Bytes FileDataPacket(const std::string& name, std::uint32_t offset,
                             std::span<const std::uint8_t> data);

// The packets covering `ranges`, each range cut into pieces of at most `packet` bytes.
std::vector<Range> PacketRanges(const std::vector<Range>& ranges, std::size_t packet);
// The same order shuffled by `seed`; never the identity for more than one packet.
std::vector<Range> Shuffled(std::vector<Range> packets, unsigned seed);
// Cuts `stream` into writes of varying size (never under 12 bytes except a
// short stream) so that packets are split across writes.
std::vector<common::Bytes> CutIntoWrites(const common::Bytes& stream, std::size_t packet, unsigned seed);

// The platform's verdict (0x9212 body).
struct UploadVerdict {
  std::string name;
  std::uint8_t type = 0;
  std::uint8_t result = 0;  // 0 complete, 1 send the missing ranges again
  std::vector<Range> missing;
};
// Decodes a 0x9212 body; a body that ends early or has bytes left over fails.
common::Result<UploadVerdict> DecodeUploadVerdict(std::span<const std::uint8_t> body);

}  // namespace jt808_sim
