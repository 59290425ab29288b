/*
 * Turns the bodies of downlink commands into JSON and builds a fixed answer to a parameter query.
 * DecodeCommand picks a reader by message id, and the reader takes fields off a shared Cursor in
 * wire order. Readers do not check each field: after a short read the cursor yields zeros and
 * empty spans, and the final Problem call rejects the whole result.
 */
#include "jt808_sim/commands.h"

#include <fmt/format.h>

#include "jt808/gbk.h"
#include "wire.h"

namespace jt808_sim {
namespace {

using nlohmann::json;

// Big-endian fields read off a body; any read past the end marks the cursor bad.
class Cursor final {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  // Shifts in one byte at a time, most significant first: 01 02 gives 0x01 << 8 | 0x02 = 258. The
  // width must be at most 4 to fit the result.
  std::uint32_t Uint(int width, const char* field) {
    if (!Need(static_cast<std::size_t>(width), field)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::span<const std::uint8_t> Bytes(std::size_t n, const char* field) {
    if (!Need(n, field)) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Six BCD bytes as twelve digits.
  std::string Time(const char* field) {
    std::string out;
    // Printing a byte as two hex digits yields its BCD digits: 0x23 becomes "23". A short body
    // gives an empty string.
    for (std::uint8_t byte : Bytes(6, field)) out += fmt::format("{:02x}", byte);
    return out;
  }
  std::span<const std::uint8_t> Rest() {
    auto s = b_.subspan(pos_);
    pos_ = b_.size();
    return s;
  }
  bool ok() const { return problem_.empty(); }
  // The failure, or a complaint about bytes left over.
  std::optional<std::string> Problem() const {
    if (!problem_.empty()) return problem_;
    if (pos_ != b_.size()) return fmt::format("{} bytes left over", b_.size() - pos_);
    return std::nullopt;
  }

 private:
  // The first failure sticks and pos_ stays put, so the message names the field where the body
  // really ended. pos_ never passes the size, so the subtraction cannot wrap.
  bool Need(std::size_t n, const char* field) {
    if (!problem_.empty()) return false;
    if (b_.size() - pos_ < n) {
      problem_ = fmt::format("body ends inside {} (offset {})", field, pos_);
      return false;
    }
    return true;
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  std::string problem_;
};

// The wire value is unsigned, so the sign comes separately from a property bit: 22543096 with the
// bit set gives -22.543096.
double Degrees(std::uint32_t millionths, bool negative) {
  double d = static_cast<double>(millionths) / 1e6;
  return negative ? -d : d;
}

// The property word, the time pair and speed limit that follow it where bits 0 and 1 ask.
void ReadLimits(Cursor& c, std::uint16_t property, json& area) {
  if (property & 1) {
    area["startTime"] = c.Time("startTime");
    area["endTime"] = c.Time("endTime");
  }
  if (property & 2) {
    area["maxSpeed"] = c.Uint(2, "maxSpeed");
    area["overSpeedDuration"] = c.Uint(1, "overSpeedDuration");
  }
}

// Consumes nothing for the older edition. The night speed depends on the same bit 1 as the daytime
// limit, while the name length is read whatever the property says.
void ReadNightSpeedAndName(Cursor& c, std::uint16_t property, bool edition2019, json& area) {
  if (!edition2019) return;
  if (property & 2) area["nightMaxSpeed"] = c.Uint(2, "nightMaxSpeed");
  const std::uint32_t n = c.Uint(2, "name length");
  area["name"] = jt808::GbkToUtf8(c.Bytes(n, "name"));
}

// Bit 6 negates the latitude and bit 7 the longitude. The bits belong to the area, so its points
// all share the same signs.
void ReadPoint(Cursor& c, std::uint16_t property, const char* latKey, const char* lonKey, json& out) {
  out[latKey] = Degrees(c.Uint(4, latKey), (property & 0x40) != 0);
  out[lonKey] = Degrees(c.Uint(4, lonKey), (property & 0x80) != 0);
}

json SetAreas(Cursor& c, bool rectangles, bool edition2019) {
  json params{{"setType", c.Uint(1, "setType")}};
  const std::uint32_t count = c.Uint(1, "area count");
  json areas = json::array();
  // Checking ok() ends the loop at the first short read; otherwise a large count over a truncated
  // body would add entries made of zeros.
  for (std::uint32_t i = 0; i < count && c.ok(); ++i) {
    json area;
    area["id"] = c.Uint(4, "id");
    const auto property = static_cast<std::uint16_t>(c.Uint(2, "property"));
    area["property"] = property;
    // A rectangle carries two corners, a circle a centre and a radius; the fields around them are
    // the same for both.
    if (rectangles) {
      ReadPoint(c, property, "topLeftLatitude", "topLeftLongitude", area);
      ReadPoint(c, property, "bottomRightLatitude", "bottomRightLongitude", area);
    } else {
      ReadPoint(c, property, "latitude", "longitude", area);
      area["radius"] = c.Uint(4, "radius");
    }
    ReadLimits(c, property, area);
    ReadNightSpeedAndName(c, property, edition2019, area);
    areas.push_back(std::move(area));
  }
  params["areas"] = std::move(areas);
  return params;
}

// Unlike circles and rectangles, the limits come before the geometry here and the night speed and
// name after the vertices, so the order of these calls matters.
json SetPolygon(Cursor& c, bool edition2019) {
  json area;
  area["id"] = c.Uint(4, "id");
  const auto property = static_cast<std::uint16_t>(c.Uint(2, "property"));
  area["property"] = property;
  ReadLimits(c, property, area);
  const std::uint32_t count = c.Uint(2, "vertex count");
  json points = json::array();
  for (std::uint32_t i = 0; i < count && c.ok(); ++i) {
    json p;
    ReadPoint(c, property, "latitude", "longitude", p);
    points.push_back(std::move(p));
  }
  area["points"] = std::move(points);
  ReadNightSpeedAndName(c, property, edition2019, area);
  return area;
}

json DeleteAreas(Cursor& c) {
  const std::uint32_t count = c.Uint(1, "area count");
  json ids = json::array();
  for (std::uint32_t i = 0; i < count && c.ok(); ++i) ids.push_back(c.Uint(4, "id"));
  return json{{"ids", std::move(ids)}};
}

json Text(Cursor& c, bool edition2019) {
  json params{{"flag", c.Uint(1, "flag")}};
  if (edition2019) params["textType"] = c.Uint(1, "textType");
  // Rest takes whatever remains, so a text command cannot fail for leftover bytes.
  params["text"] = jt808::GbkToUtf8(c.Rest());
  return params;
}

}  // namespace

// The ids match those DecodeCommand accepts; any other id gives an empty name.
std::string CommandName(std::uint16_t msgId) {
  switch (msgId) {
    case 0x8600:
      return "设置圆形区域";
    case 0x8601:
      return "删除圆形区域";
    case 0x8602:
      return "设置矩形区域";
    case 0x8603:
      return "删除矩形区域";
    case 0x8604:
      return "设置多边形区域";
    case 0x8605:
      return "删除多边形区域";
    case 0x8201:
      return "查询位置信息";
    case 0x8104:
      return "查询终端参数";
    case 0x8300:
      return "文本信息下发";
    default:
      return "";
  }
}

common::Result<nlohmann::json> DecodeCommand(std::uint16_t msgId, std::span<const std::uint8_t> body,
                                             bool edition2019) {
  Cursor c(body);
  json params;
  switch (msgId) {
    case 0x8600:
    case 0x8602:
      params = SetAreas(c, msgId == 0x8602, edition2019);
      break;
    case 0x8604:
      params = SetPolygon(c, edition2019);
      break;
    case 0x8601:
    case 0x8603:
    case 0x8605:
      params = DeleteAreas(c);
      break;
    case 0x8300:
      params = Text(c, edition2019);
      break;
    // These queries carry no fields, so a body that is not empty is reported as bytes left over.
    case 0x8201:
    case 0x8104:
      params = json::object();
      break;
    default:
      return common::Fail(fmt::format("not a downlink command: 0x{:04x}", msgId));
  }
  // Must come after the reader has run: it catches both short and overlong bodies, and partly
  // filled params are dropped.
  if (auto problem = c.Problem()) return common::Fail(*problem);
  return params;
}

// Each entry is a four-byte id, a one-byte length and the value. The count of 7 and each length
// are written by hand, so adding or resizing an entry means changing them too.
common::Bytes ParameterReplyBody(std::uint16_t replySerial) {
  common::Bytes b;
  PutU16(b, replySerial);
  PutU8(b, 7);
  PutU32(b, 0x0001);  // DWORD heartbeat interval, s
  PutU8(b, 4);
  PutU32(b, 30);
  PutU32(b, 0x0013);  // STRING main server address, zero-terminated as many terminals send it
  const std::string server = "127.0.0.1";
  // The length includes the closing zero byte: 9 characters give 10.
  PutU8(b, static_cast<std::uint8_t>(server.size() + 1));
  b.insert(b.end(), server.begin(), server.end());
  PutU8(b, 0);
  PutU32(b, 0x0027);  // DWORD report interval while asleep, s
  PutU8(b, 4);
  PutU32(b, 60);
  PutU32(b, 0x0029);  // DWORD default report interval, s
  PutU8(b, 4);
  PutU32(b, 10);
  PutU32(b, 0x0031);  // WORD electronic fence radius, m
  PutU8(b, 2);
  PutU16(b, 200);
  PutU32(b, 0x0084);  // BYTE plate colour: 1 blue
  PutU8(b, 1);
  PutU8(b, 1);
  PutU32(b, 0xF367);  // blind-area thresholds: rear 5 s, side 10 s
  PutU8(b, 2);
  PutU8(b, 5);
  PutU8(b, 10);
  return b;
}

}  // namespace jt808_sim
