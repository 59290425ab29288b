#include "jt808/attachment.h"

#include <algorithm>

#include "common/error.h"

namespace jt808 {
namespace {

std::uint32_t Dword(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

bool BeginsWithAttachmentMark(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kAttachmentMark.size() &&
         std::equal(kAttachmentMark.begin(), kAttachmentMark.end(), bytes.begin());
}

bool IsAttachmentMarkPrefix(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes.size() < kAttachmentMark.size() &&
         std::equal(bytes.begin(), bytes.end(), kAttachmentMark.begin());
}

common::Result<WarnFileDataUpload> HandleWarnFileDataUpload(std::span<const std::uint8_t> packet) {
  if (packet.size() < kAttachmentHeaderSize) {
    return common::Fail(common::Error::Wrap(
        fmt::format("报警附件数据包长度{}小于{}字节", packet.size(), kAttachmentHeaderSize),
        common::Error::UnexpectedEof()));
  }
  WarnFileDataUpload p;
  p.FrameMark = Dword(packet, 0);
  auto name = packet.subspan(4, kAttachmentNameSize);
  p.FileName.reserve(name.size());
  for (std::uint8_t c : name) {
    if (c != 0) p.FileName.push_back(static_cast<char>(c));
  }
  p.DataOffset = Dword(packet, 54);
  p.DataLength = Dword(packet, 58);
  auto data = packet.subspan(kAttachmentHeaderSize);
  p.DataBody.assign(data.begin(), data.end());
  return p;
}

namespace {

common::Error Short(std::size_t need, std::size_t have) {
  return common::Error::Wrap(fmt::format("消息体长度{}不足{}字节", have, need),
                             common::Error::UnexpectedEof());
}

std::string Text(std::span<const std::uint8_t> b) {
  std::string s;
  s.reserve(b.size());
  for (std::uint8_t c : b) {
    if (c != 0) s.push_back(static_cast<char>(c));
  }
  return s;
}

}  // namespace

common::Result<WarnFileInfo> DecodeWarnFileInfo(std::span<const std::uint8_t> body) {
  constexpr std::size_t kFixed = 7 + 16 + 32 + 1 + 1;
  if (body.size() < kFixed) return common::Fail(Short(kFixed, body.size()));
  WarnFileInfo info;
  info.TerminalId = Text(body.subspan(0, 7));
  info.AlarmId.assign(body.begin() + 7, body.begin() + 23);
  info.AlarmNumber = Text(body.subspan(23, 32));
  info.InfoType = body[55];
  const std::size_t count = body[56];
  std::size_t at = kFixed;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 1 > body.size()) return common::Fail(Short(at + 1, body.size()));
    const std::size_t len = body[at];
    if (at + 1 + len + 4 > body.size()) return common::Fail(Short(at + 1 + len + 4, body.size()));
    WarnFileEntry e;
    e.FileName = Text(body.subspan(at + 1, len));
    e.FileSize = Dword(body, at + 1 + len);
    info.Files.push_back(std::move(e));
    at += 1 + len + 4;
  }
  return info;
}

common::Result<WarnFileAnnounce> DecodeWarnFileAnnounce(std::span<const std::uint8_t> body) {
  if (body.empty()) return common::Fail(Short(1, 0));
  const std::size_t len = body[0];
  if (1 + len + 1 + 4 > body.size()) return common::Fail(Short(1 + len + 1 + 4, body.size()));
  WarnFileAnnounce a;
  a.FileName = Text(body.subspan(1, len));
  a.FileType = body[1 + len];
  a.FileSize = Dword(body, 1 + len + 1);
  return a;
}

common::Result<common::Bytes> EncodeWarnFileUploadFinishResp(const WarnFileAnnounce& file,
                                                             std::uint8_t result,
                                                             std::span<const MissingRange> missing) {
  if (file.FileName.size() > 255)
    return common::Fail(common::Errorf("文件名称长度{}超过255", file.FileName.size()));
  const std::size_t count = std::min<std::size_t>(missing.size(), 255);
  common::Bytes b;
  b.reserve(1 + file.FileName.size() + 3 + count * 8);
  b.push_back(static_cast<std::uint8_t>(file.FileName.size()));
  b.insert(b.end(), file.FileName.begin(), file.FileName.end());
  b.push_back(file.FileType);
  b.push_back(result);
  b.push_back(static_cast<std::uint8_t>(count));
  auto put = [&b](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 24));
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  for (std::size_t i = 0; i < count; ++i) {
    put(missing[i].Offset);
    put(missing[i].Length);
  }
  return b;
}

}  // namespace jt808
