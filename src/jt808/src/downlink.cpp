/*
 * Encodes the bodies of area, text and upload-result messages and decodes two attachment messages.
 * The encoders chain typed appends on a BodyWriter, which remembers the first failure, so errors
 * are examined once, in Finish. Circle and rectangle sets share EncodeAreaSet and differ only in
 * the geometry callback; the polygon has its own order. The decoders read field by field and stop
 * at the first one that is cut short, naming it in the error.
 */
#include "jt808/downlink.h"

#include <fmt/format.h>

#include <limits>

#include "body_util.h"
#include "jt808/bcd.h"
#include "jt808/gbk.h"
#include "jt808/reader.h"
#include "jt808/writer.h"

namespace jt808 {
namespace {

// Appends typed fields to a body; the first failure sticks and later appends do nothing.
class BodyWriter final {
 public:
  // Each call returns the writer itself, so calls can be chained in wire order; the method chosen
  // fixes the width on the wire.
  BodyWriter& U8(std::uint8_t v) { return Int(Type("UInt8"), v); }
  BodyWriter& U16(std::uint16_t v) { return Int(Type("UInt16BE"), v); }
  BodyWriter& U32(std::uint32_t v) { return Int(Type("UInt32BE"), v); }
  BodyWriter& Raw(std::span<const std::uint8_t> bytes) {
    if (ok()) out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Twelve decimal digits packed into six bytes.
  BodyWriter& Time(std::string_view field, const std::string& digits) {
    if (!ok()) return *this;
    // Exactly twelve digits are required because AppendStr2Bcd takes any length; other lengths
    // would shift the fields behind. "240102030405" becomes 24 01 02 03 04 05.
    if (digits.size() != 12 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return Failed(common::Errorf("{}不是12位数字:{}", field, digits));
    }
    if (auto st = AppendStr2Bcd(digits, out_); !st) return Failed(std::move(st).error());
    return *this;
  }
  BodyWriter& Failed(common::Error e) {
    // Only the first error is kept, since it is the cause; later ones may just follow from it.
    if (ok()) error_ = std::move(e);
    failed_ = true;
    return *this;
  }
  bool ok() const { return !failed_; }

  // The body, or the first failure, or the failure of a body too long for one frame.
  common::Result<common::Bytes> Finish(std::string_view what) && {
    // Tested before the length, so an earlier error isn't hidden by the size message.
    if (failed_) return common::Fail(std::move(error_));
    if (out_.size() > kMaxDownlinkBody) {
      return common::Fail(common::Errorf("{}消息体长度{}超过{}", what, out_.size(), kMaxDownlinkBody));
    }
    // The buffer is moved out, which is why Finish can be called only on an rvalue: the writer is
    // spent afterwards.
    return std::move(out_);
  }

 private:
  BodyWriter& Int(FieldType type, std::uint64_t v) {
    if (!ok()) return *this;
    // The callers pass at most 32 bits, so the cast to int64 keeps the value.
    if (auto st = AppendTypeConvert(type, TypedValue(static_cast<std::int64_t>(v)), out_); !st) {
      return Failed(std::move(st).error());
    }
    return *this;
  }

  common::Bytes out_;
  common::Error error_;
  bool failed_ = false;
};

// Time pair and speed limit, written after the geometry of a circle or rectangle
// and before the vertices of a polygon.
void PutTimeAndSpeed(BodyWriter& w, const AreaAttributes& a) {
  // The property word, written earlier, tells which optional fields follow, so the same bits must
  // decide here. With neither bit set nothing is added.
  if (a.Property & kAreaByTime) w.Time("起始时间", a.StartTime).Time("结束时间", a.EndTime);
  if (a.Property & kAreaBySpeed) w.U16(a.MaxSpeed).U8(a.OverSpeedDuration);
}

// The 2019 tail: night speed limit and the name.
void PutNightSpeedAndName(BodyWriter& w, const AreaAttributes& a, std::uint8_t version) {
  // Version 0 stands for the layout without this tail.
  if (version == 0) return;
  // Uses the same bit as the daytime limit, so both speed limits are present or neither is.
  if (a.Property & kAreaBySpeed) w.U16(a.NightMaxSpeed);
  // The length prefix counts GBK bytes, so the name is converted before it is measured: "A区" takes
  // 3 bytes in GBK but 4 in UTF-8. An empty name still writes a length of 0.
  common::Bytes name = Utf8ToGbk(a.Name);
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    w.Failed(common::Errorf("区域名称长度{}超过{}", name.size(), std::numeric_limits<std::uint16_t>::max()));
    return;
  }
  w.U16(static_cast<std::uint16_t>(name.size())).Raw(name);
}

// Eight bytes, latitude first.
void PutPoint(BodyWriter& w, const AreaPoint& p) { w.U32(p.Latitude).U32(p.Longitude); }

template <typename Area, typename Geometry>
common::Result<common::Bytes> EncodeAreaSet(std::string_view what, AreaSetType setType,
                                            const std::vector<Area>& areas, std::uint8_t version,
                                            Geometry geometry) {
  BodyWriter w;
  // More than 255 areas can't be counted in one byte. Once the failure is recorded the appends
  // below do nothing, so the narrowed count never reaches a result.
  if (areas.size() > std::numeric_limits<std::uint8_t>::max()) {
    w.Failed(common::Errorf("区域数{}超过255", areas.size()));
  }
  w.U8(static_cast<std::uint8_t>(setType)).U8(static_cast<std::uint8_t>(areas.size()));
  for (const auto& area : areas) {
    w.U32(area.Attr.Id).U16(area.Attr.Property);
    // The geometry sits between the property word and the optional fields, hence a callback in the
    // middle of the loop.
    geometry(w, area);
    PutTimeAndSpeed(w, area.Attr);
    PutNightSpeedAndName(w, area.Attr, version);
  }
  return std::move(w).Finish(what);
}

// A fixed-width text field with its trailing zero padding removed.
std::string FixedText(std::span<const std::uint8_t> bytes) {
  return detail::TrimZeroPadding(std::string(bytes.begin(), bytes.end()));
}

// A field of the attachment messages that ended early.
common::Error Truncated(std::string_view what, std::string_view field, const common::Error& cause) {
  // Wrapping keeps the reader's error as the cause, so the end-of-data condition can still be
  // recognised behind the added field name.
  return common::Error::Wrap(fmt::format("{}消息体在{}处结束:{}", what, field, cause.text()), cause);
}

}  // namespace

common::Result<common::Bytes> EncodeSetCircleAreas(const SetCircleAreas& set, std::uint8_t version) {
  return EncodeAreaSet("设置圆形区域", set.SetType, set.Areas, version,
                       [](BodyWriter& w, const CircleArea& a) {
                         // Twelve bytes of geometry: the centre, then a 32-bit radius.
                         PutPoint(w, a.Centre);
                         w.U32(a.Radius);
                       });
}

common::Result<common::Bytes> EncodeSetRectAreas(const SetRectAreas& set, std::uint8_t version) {
  return EncodeAreaSet("设置矩形区域", set.SetType, set.Areas, version, [](BodyWriter& w, const RectArea& a) {
    // Sixteen bytes of geometry, with the top left corner first.
    PutPoint(w, a.TopLeft);
    PutPoint(w, a.BottomRight);
  });
}

// Carries a single area, so there is no set type or area count. Time and speed come before the
// vertex count, and the name comes after the last vertex.
common::Result<common::Bytes> EncodeSetPolygonArea(const PolygonArea& area, std::uint8_t version) {
  BodyWriter w;
  if (area.Points.size() > std::numeric_limits<std::uint16_t>::max()) {
    w.Failed(common::Errorf("顶点数{}超过65535", area.Points.size()));
  }
  w.U32(area.Attr.Id).U16(area.Attr.Property);
  PutTimeAndSpeed(w, area.Attr);
  w.U16(static_cast<std::uint16_t>(area.Points.size()));
  for (const auto& p : area.Points) PutPoint(w, p);
  PutNightSpeedAndName(w, area.Attr, version);
  return std::move(w).Finish("设置多边形区域");
}

common::Result<common::Bytes> EncodeDeleteAreas(std::span<const std::uint32_t> ids) {
  BodyWriter w;
  // As in EncodeAreaSet, the failure comes first so that the one-byte count below can't be sent
  // cut down. An empty span encodes to the single byte 0.
  if (ids.size() > kMaxDeleteAreaIds)
    w.Failed(common::Errorf("区域数{}超过{}", ids.size(), kMaxDeleteAreaIds));
  w.U8(static_cast<std::uint8_t>(ids.size()));
  for (auto id : ids) w.U32(id);
  return std::move(w).Finish("删除区域");
}

common::Result<common::Bytes> EncodeTextMessage(const TextMessage& message, std::uint8_t version) {
  BodyWriter w;
  w.U8(message.Flag);
  if (version != 0) w.U8(message.TextType);
  // The text has no length field; it runs to the end of the body and so must stay last.
  w.Raw(Utf8ToGbk(message.Text));
  return std::move(w).Finish("文本信息下发");
}

common::Result<common::Bytes> EncodeFileUploadResult(const FileUploadResult& result) {
  BodyWriter w;
  if (result.FileName.size() > std::numeric_limits<std::uint8_t>::max()) {
    w.Failed(common::Errorf("文件名称长度{}超过255", result.FileName.size()));
  }
  if (result.Missing.size() > std::numeric_limits<std::uint8_t>::max()) {
    w.Failed(common::Errorf("补传数据包数量{}超过255", result.Missing.size()));
  }
  // The file name goes out byte for byte, without conversion to GBK, so its size is already the
  // wire length.
  w.U8(static_cast<std::uint8_t>(result.FileName.size())).Raw(common::AsBytes(result.FileName));
  w.U8(result.FileType).U8(result.Result).U8(static_cast<std::uint8_t>(result.Missing.size()));
  // Each missing range takes eight bytes, offset before length.
  for (const auto& r : result.Missing) w.U32(r.Offset).U32(r.Length);
  return std::move(w).Finish("文件上传完成消息应答");
}

common::Result<AlarmAttachmentInfo> DecodeAlarmAttachmentInfo(std::span<const std::uint8_t> body) {
  constexpr std::string_view kWhat = "报警附件信息";
  Reader r(body);
  AlarmAttachmentInfo info;
  // The fixed part is 57 bytes: 7 + 16 + 32 and two single bytes. The files follow it.
  auto terminalId = r.TakeBytes(7);
  if (!terminalId) return common::Fail(Truncated(kWhat, "终端ID", terminalId.error()));
  info.TerminalId = FixedText(*terminalId);
  auto alarmId = r.TakeBytes(16);
  if (!alarmId) return common::Fail(Truncated(kWhat, "报警标识号", alarmId.error()));
  // Kept byte for byte, zeros included, unlike the two text fields around it, which lose their
  // trailing padding.
  info.AlarmIdentifier.assign(alarmId->begin(), alarmId->end());
  auto alarmNumber = r.TakeBytes(32);
  if (!alarmNumber) return common::Fail(Truncated(kWhat, "报警编号", alarmNumber.error()));
  info.AlarmNumber = FixedText(*alarmNumber);
  auto infoType = r.ReadUInt8();
  if (!infoType) return common::Fail(Truncated(kWhat, "信息类型", infoType.error()));
  info.InfoType = *infoType;
  auto count = r.ReadUInt8();
  if (!count) return common::Fail(Truncated(kWhat, "附件数量", count.error()));
  info.Files.reserve(*count);
  // Each entry is a length byte, the name and a 32-bit size. One entry cut short fails the whole
  // message, while bytes after the last entry are ignored.
  for (unsigned i = 0; i < *count; ++i) {
    auto nameLength = r.ReadUInt8();
    if (!nameLength) return common::Fail(Truncated(kWhat, "文件名称长度", nameLength.error()));
    auto name = r.TakeBytes(*nameLength);
    if (!name) return common::Fail(Truncated(kWhat, "文件名称", name.error()));
    auto size = r.ReadUInt32BE();
    if (!size) return common::Fail(Truncated(kWhat, "文件大小", size.error()));
    info.Files.push_back(AlarmAttachmentFile{std::string(name->begin(), name->end()), *size});
  }
  return info;
}

common::Result<AttachmentFileInfo> DecodeAttachmentFileInfo(std::span<const std::uint8_t> body) {
  constexpr std::string_view kWhat = "文件信息";
  Reader r(body);
  AttachmentFileInfo info;
  auto nameLength = r.ReadUInt8();
  // The name length comes first and sets where the type and size are found, so the reads can't be
  // reordered.
  if (!nameLength) return common::Fail(Truncated(kWhat, "文件名称长度", nameLength.error()));
  auto name = r.TakeBytes(*nameLength);
  if (!name) return common::Fail(Truncated(kWhat, "文件名称", name.error()));
  info.FileName.assign(name->begin(), name->end());
  auto fileType = r.ReadUInt8();
  if (!fileType) return common::Fail(Truncated(kWhat, "文件类型", fileType.error()));
  info.FileType = *fileType;
  auto size = r.ReadUInt32BE();
  if (!size) return common::Fail(Truncated(kWhat, "文件大小", size.error()));
  info.Size = *size;
  return info;
}

}  // namespace jt808
