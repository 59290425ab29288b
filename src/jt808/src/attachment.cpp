/*
 * Recognises attachment packets by their leading mark and splits one into header fields and data.
 * BeginsWithAttachmentMark needs the whole mark, while IsAttachmentMarkPrefix covers input still
 * too short to decide. HandleWarnFileDataUpload checks the length but not the mark.
 */
#include "jt808/attachment.h"

#include <algorithm>

#include "body_util.h"
#include "common/error.h"

namespace jt808 {

bool BeginsWithAttachmentMark(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kAttachmentMark.size() &&
         std::equal(kAttachmentMark.begin(), kAttachmentMark.end(), bytes.begin());
}

bool IsAttachmentMarkPrefix(std::span<const std::uint8_t> bytes) {
  // Empty input is no prefix, and a complete mark is none either, so the two tests never both
  // hold.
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
  p.FrameMark = detail::ReadDword(packet, 0);
  auto name = packet.subspan(4, kAttachmentNameSize);
  p.FileName.reserve(name.size());
  for (std::uint8_t c : name) {
    // Drops zero bytes anywhere in the name field, not just at its end.
    if (c != 0) p.FileName.push_back(static_cast<char>(c));
  }
  p.DataOffset = detail::ReadDword(packet, 54);
  p.DataLength = detail::ReadDword(packet, 58);
  auto data = packet.subspan(kAttachmentHeaderSize);
  p.DataBody.assign(data.begin(), data.end());
  return p;
}

}  // namespace jt808
