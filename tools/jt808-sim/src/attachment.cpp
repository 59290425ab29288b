/*
 * Encodes the messages that announce an attachment, cuts the file into data packets and socket
 * writes, and decodes the platform's verdict. Byte ranges link the steps: PacketRanges splits them
 * to packet size, Shuffled reorders them, and FileDataPacket encodes one of them with its data.
 * CutIntoWrites then works on the joined bytes without regard to packet borders.
 * DecodeUploadVerdict returns missing parts as the same kind of range, so they can go through
 * PacketRanges again. The functions share no state, and what is random depends on the seed passed
 * in.
 */
#include "jt808_sim/attachment.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "wire.h"

namespace jt808_sim {
namespace {

// The length takes one byte, so length and text are both capped at 255 and must stay in step: a
// 300-byte name is sent as 255 and its first 255 bytes.
void PutName(common::Bytes& b, const std::string& name) {
  b.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255)));
  b.insert(b.end(), name.begin(),
           name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 255)));
}

}  // namespace

std::uint8_t FileTypeOf(const std::string& name) {
  // Only the text after the last dot counts: "a.b.JPG" gives "jpg" and code 0, while a name
  // without a dot gives 4.
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The unsigned char parameter matters, since tolower is undefined for negative values, which
  // bytes of UTF-8 names can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp") return 0;
  if (ext == "wav" || ext == "mp3" || ext == "aac") return 1;
  if (ext == "mp4" || ext == "h264" || ext == "avi") return 2;
  if (ext == "txt" || ext == "bin") return 3;
  return 4;
}

common::Bytes AlarmAttachmentInfoBody(const std::string& terminalId, const std::string& name,
                                      std::uint32_t size) {
  common::Bytes b;
  PutFixed(b, terminalId, 7);
  // Alarm identifier: terminal ID, time, sequence, attachment count, reserved.
  PutFixed(b, terminalId, 7);
  // A fixed time with two decimal digits per byte: 24-03-05 10:20:30.
  for (std::uint8_t t : {0x24, 0x03, 0x05, 0x10, 0x20, 0x30}) b.push_back(t);
  b.push_back(1);
  b.push_back(1);
  b.push_back(0);
  PutFixed(b, "SIM-ALARM-0000000000000000000001", 32);
  b.push_back(0);  // information type: normal
  b.push_back(1);  // one file
  PutName(b, name);
  PutU32(b, size);
  return b;
}

common::Bytes FileInfoBody(const std::string& name, std::uint32_t size) {
  common::Bytes b;
  PutName(b, name);
  b.push_back(FileTypeOf(name));
  PutU32(b, size);
  return b;
}

common::Bytes FileDataPacket(const std::string& name, std::uint32_t offset,
                             std::span<const std::uint8_t> data) {
  common::Bytes b(std::begin(kFileDataMark), std::end(kFileDataMark));
  b.reserve(kFileDataHeader + data.size());
  PutFixed(b, name, kFileDataNameWidth);
  PutU32(b, offset);
  // The length of this packet's data, not of the whole file.
  PutU32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<Range> PacketRanges(const std::vector<Range>& ranges, std::size_t packet) {
  std::vector<Range> out;
  // At least 1, because a step of 0 would keep the loop below from advancing.
  const auto step = static_cast<std::uint32_t>(std::max<std::size_t>(packet, 1));
  for (const auto& r : ranges) {
    // A range of 150000 bytes with 65536 per packet gives offsets 0, 65536 and 131072, the last
    // piece being 18928 long. An empty range gives no packet.
    for (std::uint32_t done = 0; done < r.length; done += std::min(step, r.length - done)) {
      out.push_back({r.offset + done, std::min(step, r.length - done)});
    }
  }
  return out;
}

std::vector<Range> Shuffled(std::vector<Range> packets, unsigned seed) {
  // Fewer than two packets have no other order, and the loop below would never end.
  if (packets.size() < 2) return packets;
  const auto original = packets;
  std::mt19937 rng(seed);
  // Ends only if at least two packets differ, as pieces of one range do by their offsets.
  do {
    std::shuffle(packets.begin(), packets.end(), rng);
  } while (packets == original);
  return packets;
}

std::vector<common::Bytes> CutIntoWrites(const common::Bytes& stream, std::size_t packet, unsigned seed) {
  std::vector<common::Bytes> out;
  std::mt19937 rng(seed);
  // Pieces from a quarter to one and a half packets (headers included) cut
  // packets at varying points; the driver drops reads under 12 bytes, so no piece is smaller.
  const std::size_t whole = packet + kFileDataHeader;
  // For 65536 data bytes a whole packet is 65598, so pieces run from 16399 to 98397 bytes.
  std::uniform_int_distribution<std::size_t> size(std::max<std::size_t>(12, whole / 4),
                                                  std::max<std::size_t>(13, whole * 3 / 2));
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = std::min(size(rng), stream.size() - at);
    // Never leave a tail under 12 bytes for the last write.
    if (stream.size() - at - n < 12) n = stream.size() - at;
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

common::Result<UploadVerdict> DecodeUploadVerdict(std::span<const std::uint8_t> body) {
  UploadVerdict v;
  std::size_t at = 0;
  // Reads are not bounds-checked, so need must come before them. As at never passes the end, the
  // subtraction cannot wrap.
  auto need = [&](std::size_t n) { return body.size() - at >= n; };
  auto u32 = [&] {
    std::uint32_t x = 0;
    // Most significant byte first: 00 01 00 00 reads as 65536.
    for (int i = 0; i < 4; ++i) x = (x << 8) | body[at++];
    return x;
  };
  if (!need(1)) return common::Fail("0x9212 body ends before the name length");
  const std::size_t nameLength = body[at++];
  // The 3 covers the type, result and count bytes after the name.
  if (!need(nameLength + 3)) return common::Fail("0x9212 body ends inside the name, type, result or count");
  v.name.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                body.begin() + static_cast<std::ptrdiff_t>(at + nameLength));
  at += nameLength;
  v.type = body[at++];
  v.result = body[at++];
  const std::size_t count = body[at++];
  for (std::size_t i = 0; i < count; ++i) {
    if (!need(8)) return common::Fail(fmt::format("0x9212 body ends inside range {} of {}", i, count));
    Range r;
    r.offset = u32();
    r.length = u32();
    v.missing.push_back(r);
  }
  // Leftover bytes mean that the count and the ranges disagree, so the body is refused.
  if (at != body.size())
    return common::Fail(fmt::format("0x9212 body has {} bytes left over", body.size() - at));
  return v;
}

}  // namespace jt808_sim
