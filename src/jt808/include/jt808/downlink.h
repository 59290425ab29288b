#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

// Bodies of the downlink commands the platform sends to a terminal (areas,
// text message), of the answer to an attachment upload, and the decoders of
// the attachment messages a terminal sends. Records in, bytes out (and back);
// the header edition is 0 for the 2013 header and 1 for the 2019 header.
namespace jt808 {

// Largest body a downlink frame carries (the body length field has ten bits).
inline constexpr std::size_t kMaxDownlinkBody = 1023;
// Most area ids one delete command may carry.
inline constexpr std::size_t kMaxDeleteAreaIds = 125;

// Area property bits the encoders act on.
inline constexpr std::uint16_t kAreaByTime = 1u << 0;   // start and end time present
inline constexpr std::uint16_t kAreaBySpeed = 1u << 1;  // speed limit present
inline constexpr std::uint16_t kAreaSouth = 1u << 6;    // latitudes are south
inline constexpr std::uint16_t kAreaWest = 1u << 7;     // longitudes are west

// What a circle, rectangle and polygon have in common.
struct AreaAttributes {
  std::uint32_t Id = 0;
  std::uint16_t Property = 0;
  std::string StartTime;               // twelve digits YYMMDDhhmmss, sent when kAreaByTime is set
  std::string EndTime;                 // likewise
  std::uint16_t MaxSpeed = 0;          // km/h, sent when kAreaBySpeed is set
  std::uint8_t OverSpeedDuration = 0;  // seconds, sent when kAreaBySpeed is set
  std::uint16_t NightMaxSpeed = 0;     // km/h, 2019 edition only, sent when kAreaBySpeed is set
  std::string Name;                    // UTF-8, sent as GBK in the 2019 edition only
};

// A coordinate pair in millionths of a degree, without sign (the sign is a property bit).
struct AreaPoint {
  std::uint32_t Latitude = 0;
  std::uint32_t Longitude = 0;
};

struct CircleArea {
  AreaAttributes Attr;
  AreaPoint Centre;
  std::uint32_t Radius = 0;  // metres
};

struct RectArea {
  AreaAttributes Attr;
  AreaPoint TopLeft;
  AreaPoint BottomRight;
};

struct PolygonArea {
  AreaAttributes Attr;
  std::vector<AreaPoint> Points;
};

// How a set-area command treats the terminal's existing areas.
enum class AreaSetType : std::uint8_t { kUpdate = 0, kAppend = 1, kModify = 2 };

struct SetCircleAreas {
  AreaSetType SetType = AreaSetType::kUpdate;
  std::vector<CircleArea> Areas;
};

struct SetRectAreas {
  AreaSetType SetType = AreaSetType::kUpdate;
  std::vector<RectArea> Areas;
};

// 0x8300 text message.
struct TextMessage {
  std::uint8_t Flag = 0;
  std::uint8_t TextType = 1;  // 2019 edition only
  std::string Text;           // UTF-8, sent as GBK
};

// A byte range of an attachment file.
struct FileRange {
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
  bool operator==(const FileRange&) const = default;
};

// 0x9212: the platform's verdict on an uploaded attachment file.
struct FileUploadResult {
  std::string FileName;  // bytes as the terminal sent them
  std::uint8_t FileType = 0;
  std::uint8_t Result = 0;  // 0 complete, 1 ranges to send again
  std::vector<FileRange> Missing;
};

// One file announced by a 0x1210 message.
struct AlarmAttachmentFile {
  std::string FileName;  // bytes as the terminal sent them
  std::uint32_t Size = 0;
  bool operator==(const AlarmAttachmentFile&) const = default;
};

// 0x1210: the attachment files of one alarm.
struct AlarmAttachmentInfo {
  std::string TerminalId;         // seven bytes, trailing zero bytes removed
  common::Bytes AlarmIdentifier;  // sixteen bytes as sent
  std::string AlarmNumber;        // thirty-two bytes, trailing zero bytes removed
  std::uint8_t InfoType = 0;
  std::vector<AlarmAttachmentFile> Files;
};

// 0x1211 (file information) and 0x1212 (file upload finished).
struct AttachmentFileInfo {
  std::string FileName;  // bytes as the terminal sent them
  std::uint8_t FileType = 0;
  std::uint32_t Size = 0;
};

// 0x8600 body. Fails on more areas than a count byte holds, a time that is not
// twelve digits, or a body longer than kMaxDownlinkBody.
common::Result<common::Bytes> EncodeSetCircleAreas(const SetCircleAreas& set, std::uint8_t version);
// 0x8602 body, failing like EncodeSetCircleAreas.
common::Result<common::Bytes> EncodeSetRectAreas(const SetRectAreas& set, std::uint8_t version);
// 0x8604 body: one polygon. Fails also on more vertices than a count word holds.
common::Result<common::Bytes> EncodeSetPolygonArea(const PolygonArea& area, std::uint8_t version);
// 0x8601, 0x8603 and 0x8605 body: count then the ids; no ids means every area.
// Fails on more than kMaxDeleteAreaIds ids.
common::Result<common::Bytes> EncodeDeleteAreas(std::span<const std::uint32_t> ids);
// 0x8300 body. Fails on a body longer than kMaxDownlinkBody.
common::Result<common::Bytes> EncodeTextMessage(const TextMessage& message, std::uint8_t version);
// 0x9212 body. Fails on a name longer than 255 bytes, more than 255 ranges or
// a body longer than kMaxDownlinkBody.
common::Result<common::Bytes> EncodeFileUploadResult(const FileUploadResult& result);

// Decodes a 0x1210 body. A body that ends inside a field, or announces more
// files than it holds, fails without reading past its end.
common::Result<AlarmAttachmentInfo> DecodeAlarmAttachmentInfo(std::span<const std::uint8_t> body);
// Decodes a 0x1211 or 0x1212 body, failing like DecodeAlarmAttachmentInfo.
common::Result<AttachmentFileInfo> DecodeAttachmentFileInfo(std::span<const std::uint8_t> body);

}  // namespace jt808
