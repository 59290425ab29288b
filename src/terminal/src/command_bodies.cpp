/*
 * Turns a command name into a downlink message id, and the command's JSON parameters into the body
 * of that message. BuildCommandBody() picks a builder by id; the builder reads the JSON through
 * Params, fills a jt808 structure and passes it to the encoder. Each builder owns one optional
 * error, shared by reference with the readers of nested objects, and tests it before encoding.
 * Coordinates are stored without sign, so the area builders gather the side of the equator and
 * prime meridian in Hemisphere and write it into the property bits once the points are read.
 */
#include "command_bodies.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "jt808/downlink.h"
#include "jt808/message_ids.h"

namespace terminal {
namespace {

using nlohmann::json;

struct NamedCommand {
  std::string_view name;
  std::uint16_t msgId;
};
// Names are compared exactly. A new entry also needs a case in BuildCommandBody(), otherwise its
// id is found but the body is refused as unsupported.
constexpr NamedCommand kCommands[] = {
    {"设置圆形区域", jt808::SET_CIRCLEAREA},   {"删除圆形区域", jt808::DEL_CIRCLEAREA},
    {"设置矩形区域", jt808::SET_RECTAREA},     {"删除矩形区域", jt808::DEL_RECTAREA},
    {"设置多边形区域", jt808::SET_POLYAREA},   {"删除多边形区域", jt808::DEL_POLYAREA},
    {"查询位置信息", jt808::GET_POSINFO},      {"查询终端参数", jt808::GET_TERMINALPARAM},
    {"文本信息下发", jt808::DOWN_TEXTMESSAGE},
};

common::Error ParamError(std::string_view key, std::string_view what) {
  return common::Errorf("指令参数错误: {}: {}", key, what);
}

// Decides only what happens when a parameter is absent. An optional one that is present is checked
// as strictly as a required one.
enum class Need { kRequired, kOptional };

// Reads typed parameters of one JSON object whose keys live under `prefix`.
// The first problem is kept and every later read returns a harmless default,
// so a parser reads all it needs and checks ok() once.
class Params final {
 public:
  // Keeps a pointer to the object and a reference to the error, so both must outlive the reader.
  // The prefix carries its own separator: "areas[0]." and "latitude" give "areas[0].latitude".
  Params(const json* object, std::string prefix, std::optional<common::Error>& error)
      : object_(object), prefix_(std::move(prefix)), error_(error) {}

  std::string Path(std::string_view key) const { return prefix_ + std::string(key); }
  bool ok() const { return !error_.has_value(); }
  void Fail(std::string_view key, std::string_view what) {
    // Later problems are dropped, so the caller sees the first one and not a consequence of it.
    if (ok()) error_ = ParamError(Path(key), what);
  }

  // A JSON null counts as absent, and so does each key when the object itself is null. The pointer
  // returned leads into the caller's JSON and is valid only as long as that is.
  const json* Find(std::string_view key) const {
    if (object_ == nullptr || !object_->is_object()) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // A whole number in [0, max]; `fallback` when optional and absent.
  std::uint64_t Unsigned(std::string_view key, std::uint64_t max, Need need, std::uint64_t fallback = 0) {
    const json* v = Present(key, need);
    return v == nullptr ? fallback : Whole(key, *v, max);
  }

  // `v`, found under `key`, as a whole number in [0, max] (a float without a fraction counts).
  std::uint64_t Whole(std::string_view key, const json& v, std::uint64_t max) {
    if (!ok()) return 0;
    const std::string range = fmt::format("应在0到{}之间", max);
    if (v.is_number_integer()) {  // signed or unsigned storage alike
      // The sign is tested on the signed value first, because reading -1 as unsigned would give
      // 18446744073709551615.
      const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
      if (!negative && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
      Fail(key, range);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // Infinity equals its own floor, so it needs the separate finite test. 30.0 is accepted as
      // 30, while 30.5 fails here.
      if (!std::isfinite(d) || d != std::floor(d)) {
        Fail(key, "应为整数");
      } else if (d < 0 || d > static_cast<double>(max)) {
        Fail(key, range);
      } else {
        return static_cast<std::uint64_t>(d);
      }
    } else {
      Fail(key, "应为整数");
    }
    return 0;
  }

  // Degrees within [-limit, limit].
  double Degrees(std::string_view key, double limit) {
    const json* v = Present(key, Need::kRequired);
    if (v == nullptr) return 0;
    if (!v->is_number()) {
      Fail(key, "应为数字(度)");
      return 0;
    }
    double d = v->get<double>();
    // The limit itself is allowed: with 90, both 90 and -90 pass and 90.5 fails.
    if (!std::isfinite(d) || std::fabs(d) > limit) {
      Fail(key, fmt::format("应在-{}到{}度之间", limit, limit));
      return 0;
    }
    return d;
  }

  std::string Text(std::string_view key, Need need) {
    const json* v = Present(key, need);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Fail(key, "应为文本");
      return {};
    }
    return v->get<std::string>();
  }

  // Twelve digits YYMMDDhhmmss.
  std::string Time(std::string_view key, Need need) {
    std::string t = Text(key, need);
    // An absent optional time is returned empty without a check of its form. One that is present
    // must have twelve digits, so an empty string fails.
    if (!Has(key) || !ok()) return t;
    if (t.size() != 12 || t.find_first_not_of("0123456789") != std::string::npos) {
      Fail(key, "应为12位数字YYMMDDhhmmss");
    }
    return t;
  }

  // Null means that an error is already recorded, here or earlier, so callers can simply skip
  // their loop.
  const json* Array(std::string_view key) {
    const json* v = Present(key, Need::kRequired);
    if (v != nullptr && !v->is_array()) {
      Fail(key, "应为数组");
      return nullptr;
    }
    return v;
  }

 private:
  // The gate that makes reads harmless after a failure: once an error is recorded it returns null,
  // and the typed readers fall back to their defaults.
  const json* Present(std::string_view key, Need need) {
    if (!ok()) return nullptr;
    const json* v = Find(key);
    if (v == nullptr && need == Need::kRequired) Fail(key, "缺少该参数");
    return v;
  }

  const json* object_;
  std::string prefix_;
  std::optional<common::Error>& error_;
};

// The side of the equator or of the prime meridian the points of one area lie
// on: every point must agree; a point on the line itself agrees with either side.
class Hemisphere final {
 public:
  explicit Hemisphere(std::string_view line) : line_(line) {}
  void Add(Params& p, std::string_view key, double degrees) {
    // This also covers a coordinate that could not be read, for which Degrees() returns 0.
    // Latitudes 10, 0 and -5 fail at -5: the zero leaves the side as it was.
    if (degrees == 0) return;
    const int side = degrees < 0 ? -1 : 1;
    if (side_ != 0 && side != side_) p.Fail(key, fmt::format("与同一区域的其他点分处{}两侧", line_));
    side_ = side;
  }
  // False also when every point lies on the line, since side_ is then still 0.
  bool Negative() const { return side_ < 0; }

 private:
  std::string_view line_;
  int side_ = 0;
};

// Drops the sign, which ApplyHemispheres() puts into the property: -31.5 becomes 31500000.
// Rounding keeps a product that lands just below a whole number from losing a unit, and the
// largest value, 180000000, fits 32 bits.
std::uint32_t Millionths(double degrees) {
  return static_cast<std::uint32_t>(std::llround(std::fabs(degrees) * 1e6));
}

struct PointKeys {
  std::string_view latitude;
  std::string_view longitude;
};

// One coordinate pair of an area, recorded on the area's hemispheres.
jt808::AreaPoint ReadPoint(Params& p, PointKeys keys, Hemisphere& ns, Hemisphere& ew) {
  double lat = p.Degrees(keys.latitude, 90);
  double lon = p.Degrees(keys.longitude, 180);
  ns.Add(p, keys.latitude, lat);
  ew.Add(p, keys.longitude, lon);
  return {Millionths(lat), Millionths(lon)};
}

// Property, times, speed limits and name; bits 6 and 7 of the property follow
// the signs of the area's coordinates.
jt808::AreaAttributes ReadAttributes(Params& p, std::string_view idKey) {
  jt808::AreaAttributes a;
  a.Id = static_cast<std::uint32_t>(
      p.Unsigned(idKey, std::numeric_limits<std::uint32_t>::max(), Need::kRequired));
  a.Property = static_cast<std::uint16_t>(p.Unsigned("property", 0xFFFF, Need::kRequired));
  // The property has to be read before the times and speeds, because its bits decide whether they
  // are required.
  const Need timeNeed = (a.Property & jt808::kAreaByTime) ? Need::kRequired : Need::kOptional;
  a.StartTime = p.Time("startTime", timeNeed);
  a.EndTime = p.Time("endTime", timeNeed);
  const Need speedNeed = (a.Property & jt808::kAreaBySpeed) ? Need::kRequired : Need::kOptional;
  a.MaxSpeed = static_cast<std::uint16_t>(p.Unsigned("maxSpeed", 0xFFFF, speedNeed));
  a.OverSpeedDuration = static_cast<std::uint8_t>(p.Unsigned("overSpeedDuration", 0xFF, speedNeed));
  // Without a night limit the ordinary one applies: maxSpeed 80 alone gives 80 for both, and with
  // neither given both are 0.
  a.NightMaxSpeed =
      static_cast<std::uint16_t>(p.Unsigned("nightMaxSpeed", 0xFFFF, Need::kOptional, a.MaxSpeed));
  a.Name = p.Text("name", Need::kOptional);
  return a;
}

void ApplyHemispheres(jt808::AreaAttributes& a, const Hemisphere& ns, const Hemisphere& ew) {
  // Bits given by the caller are cleared first, so the property cannot contradict the points: a
  // south bit sent with latitude 31.5 is removed.
  a.Property &= static_cast<std::uint16_t>(~(jt808::kAreaSouth | jt808::kAreaWest));
  if (ns.Negative()) a.Property |= jt808::kAreaSouth;
  if (ew.Negative()) a.Property |= jt808::kAreaWest;
}

// The failure of an encoder on records the parameters passed: only the size of
// the body is left to fail, and it is reported against `key`.
common::Result<common::Bytes> Encoded(common::Result<common::Bytes> body, std::string_view key) {
  if (!body) return common::Fail(ParamError(key, body.error().text()));
  return body;
}

// Reads the "areas" list of a set command, `read` turning each area object into a record.
template <typename Area, typename Read>
std::vector<Area> ReadAreas(Params& top, std::optional<common::Error>& error, Read read) {
  std::vector<Area> areas;
  const json* list = top.Array("areas");
  if (list == nullptr) return areas;
  if (list->empty()) top.Fail("areas", "至少需要1个区域");
  // Fail() does not leave the function; the top.ok() test in the loop is what keeps an oversized
  // list from being parsed.
  if (list->size() > std::numeric_limits<std::uint8_t>::max()) {
    top.Fail("areas", fmt::format("区域数{}超过255", list->size()));
  }
  for (std::size_t i = 0; i < list->size() && top.ok(); ++i) {
    const std::string key = fmt::format("areas[{}]", i);
    if (!(*list)[i].is_object()) {
      top.Fail(key, "应为对象");
      break;
    }
    Params p(&(*list)[i], key + ".", error);
    areas.push_back(read(p));
  }
  return areas;
}

// Only 0, 1 and 2 reach the cast. After a failed read it yields 0, which is discarded with the
// rest of the set.
jt808::AreaSetType ReadSetType(Params& p) {
  return static_cast<jt808::AreaSetType>(p.Unsigned("setType", 2, Need::kRequired));
}

common::Result<common::Bytes> SetCircles(const json& params, std::uint8_t version) {
  std::optional<common::Error> error;
  Params top(&params, "", error);
  jt808::SetCircleAreas set;
  set.SetType = ReadSetType(top);
  set.Areas = ReadAreas<jt808::CircleArea>(top, error, [](Params& p) {
    // New for each area, so that one command may hold areas on both sides of the equator. A circle
    // has a single point and cannot disagree with itself.
    Hemisphere ns("赤道"), ew("本初子午线");
    jt808::CircleArea c;
    c.Attr = ReadAttributes(p, "id");
    c.Centre = ReadPoint(p, {"latitude", "longitude"}, ns, ew);
    c.Radius = static_cast<std::uint32_t>(
        p.Unsigned("radius", std::numeric_limits<std::uint32_t>::max(), Need::kRequired));
    // Must follow both reads: ReadAttributes() supplies the property and ReadPoint() the sides.
    ApplyHemispheres(c.Attr, ns, ew);
    return c;
  });
  if (error) return common::Fail(*error);
  return Encoded(jt808::EncodeSetCircleAreas(set, version), "areas");
}

common::Result<common::Bytes> SetRects(const json& params, std::uint8_t version) {
  std::optional<common::Error> error;
  Params top(&params, "", error);
  jt808::SetRectAreas set;
  set.SetType = ReadSetType(top);
  set.Areas = ReadAreas<jt808::RectArea>(top, error, [](Params& p) {
    // Shared by both corners, so a rectangle that crosses the equator or the prime meridian is
    // refused.
    Hemisphere ns("赤道"), ew("本初子午线");
    jt808::RectArea r;
    r.Attr = ReadAttributes(p, "id");
    r.TopLeft = ReadPoint(p, {"topLeftLatitude", "topLeftLongitude"}, ns, ew);
    r.BottomRight = ReadPoint(p, {"bottomRightLatitude", "bottomRightLongitude"}, ns, ew);
    ApplyHemispheres(r.Attr, ns, ew);
    return r;
  });
  if (error) return common::Fail(*error);
  return Encoded(jt808::EncodeSetRectAreas(set, version), "areas");
}

// This message carries a single area, so its parameters sit at the top level, without "areas" or
// "setType". A bad vertex is reported as, for example, "points[2].latitude".
common::Result<common::Bytes> SetPolygon(const json& params, std::uint8_t version) {
  std::optional<common::Error> error;
  Params p(&params, "", error);
  // One pair for all vertices: each is compared with the side of those before it.
  Hemisphere ns("赤道"), ew("本初子午线");
  jt808::PolygonArea area;
  area.Attr = ReadAttributes(p, "id");
  if (const json* points = p.Array("points")) {
    if (points->size() < 3) p.Fail("points", fmt::format("多边形至少需要3个顶点,实有{}个", points->size()));
    if (points->size() > std::numeric_limits<std::uint16_t>::max()) {
      p.Fail("points", fmt::format("顶点数{}超过65535", points->size()));
    }
    for (std::size_t i = 0; i < points->size() && p.ok(); ++i) {
      const std::string key = fmt::format("points[{}]", i);
      if (!(*points)[i].is_object()) {
        p.Fail(key, "应为对象");
        break;
      }
      Params point(&(*points)[i], key + ".", error);
      area.Points.push_back(ReadPoint(point, {"latitude", "longitude"}, ns, ew));
    }
  }
  if (error) return common::Fail(*error);
  ApplyHemispheres(area.Attr, ns, ew);
  return Encoded(jt808::EncodeSetPolygonArea(area, version), "points");
}

// Serves circles, rectangles and polygons alike, as only the message id differs. An empty list is
// not refused here, unlike an empty "areas", and goes to the encoder as it is.
common::Result<common::Bytes> DeleteAreas(const json& params) {
  std::optional<common::Error> error;
  Params p(&params, "", error);
  std::vector<std::uint32_t> ids;
  if (const json* list = p.Array("ids")) {
    if (list->size() > jt808::kMaxDeleteAreaIds) {
      p.Fail("ids", fmt::format("区域数{}超过{}", list->size(), jt808::kMaxDeleteAreaIds));
    }
    for (std::size_t i = 0; i < list->size() && p.ok(); ++i) {
      // The elements are plain numbers without keys, so Whole() is called directly with a path
      // such as "ids[2]" for the error text.
      ids.push_back(static_cast<std::uint32_t>(
          p.Whole(fmt::format("ids[{}]", i), (*list)[i], std::numeric_limits<std::uint32_t>::max())));
    }
  }
  if (error) return common::Fail(*error);
  return Encoded(jt808::EncodeDeleteAreas(ids), "ids");
}

common::Result<common::Bytes> Text(const json& params, std::uint8_t version) {
  std::optional<common::Error> error;
  Params p(&params, "", error);
  jt808::TextMessage m;
  m.Flag = static_cast<std::uint8_t>(p.Unsigned("flag", 0xFF, Need::kRequired));
  m.Text = p.Text("text", Need::kRequired);
  // Text type 1 is used when the command does not give one.
  m.TextType = static_cast<std::uint8_t>(p.Unsigned("textType", 0xFF, Need::kOptional, 1));
  if (error) return common::Fail(*error);
  return Encoded(jt808::EncodeTextMessage(m, version), "text");
}

}  // namespace

std::optional<std::uint16_t> CommandMessageId(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return c.msgId;
  }
  return std::nullopt;
}

common::Result<common::Bytes> BuildCommandBody(std::uint16_t msgId, const nlohmann::json& params,
                                               std::uint8_t version) {
  // Null passes and behaves as an object without keys: the two queries succeed, while the other
  // commands report their first missing parameter.
  if (!params.is_null() && !params.is_object()) return common::Fail(ParamError("params", "应为对象"));
  switch (msgId) {
    case jt808::SET_CIRCLEAREA:
      return SetCircles(params, version);
    case jt808::SET_RECTAREA:
      return SetRects(params, version);
    case jt808::SET_POLYAREA:
      return SetPolygon(params, version);
    case jt808::DEL_CIRCLEAREA:
    case jt808::DEL_RECTAREA:
    case jt808::DEL_POLYAREA:
      return DeleteAreas(params);
    case jt808::DOWN_TEXTMESSAGE:
      return Text(params, version);
    case jt808::GET_POSINFO:
    case jt808::GET_TERMINALPARAM:
      return common::Bytes{};  // queries without a body
    default:
      return common::Fail(common::Errorf("不支持的下行消息0x{:04x}", msgId));
  }
}

}  // namespace terminal
