/*
 * Checks that JSON command parameters become the exact bytes of a JT808 message body, or an error
 * that names the faulty parameter. CommandMessageId turns a command name into a message id;
 * BuildCommandBody takes that id, the parsed parameters and a version, 0 for the 2013 layout and 1
 * for the 2019 one. The results are held against hex strings, error texts, the simulator's own
 * decoder and the examples in the command documentation. Cases sit in local tables, and a failed
 * ASSERT ends its whole test, so the rows after it are not run.
 */
#include "command_bodies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "jt808_sim/commands.h"

namespace terminal {
namespace {

using nlohmann::json;

// Exceptions are turned off by the third argument, so bad JSON comes back as a discarded value.
// The check is EXPECT because ASSERT needs a function returning void; the caller still receives
// the discarded value.
json Parse(const char* text) {
  auto j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// The circle of the command documentation, as the platform sends it.
constexpr const char* kEastGate = R"({"setType": 0, "areas": [{"id": 1, "property": 3,
    "latitude": 39.906123, "longitude": 116.391305, "radius": 500, "startTime": "240305080000",
    "endTime": "240305200000", "maxSpeed": 80, "overSpeedDuration": 10, "nightMaxSpeed": 60, "name": "东门"}]})";

// The whole name must match: the circle command with one trailing space, a route command and the
// empty name give nullopt.
TEST(CommandMessageId, NineCommands) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"设置圆形区域", 0x8600},        {"删除圆形区域", 0x8601},   {"设置矩形区域", 0x8602},
      {"删除矩形区域", 0x8603},        {"设置多边形区域", 0x8604}, {"删除多边形区域", 0x8605},
      {"查询位置信息", 0x8201},        {"查询终端参数", 0x8104},   {"文本信息下发", 0x8300},
      {"设置圆形区域 ", std::nullopt}, {"设置路线", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandMessageId(c.name), c.want);
  }
}

// Coordinates travel as millionths of a degree in four bytes: latitude 39.906123 is 39906123, hex
// 0260eb4b. Property bit 0 adds the two times and bit 1 the speed limit with its duration, so
// property 3 carries both and property 0 neither. Bits 6 and 7 are worked out from the signs, not
// taken from the input: property 64 with latitude 33.868 and longitude -151.209 goes out as 0080.
TEST(BuildCommandBody, Bodies) {
  // The 2019 layout adds a night speed when bit 1 is set, and a GBK name behind a two-byte length:
  // 003c for 60, then 0004 and four bytes in the second row. Without nightMaxSpeed the limit 80 is
  // repeated as 0050; without a name the length is 0000. In a polygon the night speed, 0028 in its
  // row, comes after the vertices instead of after the duration.
  struct Case {
    const char* name;
    std::uint16_t msgId;
    const char* params;
    std::uint8_t version;
    // Spaces only part the fields and are dropped before comparing. The comparison is one of text,
    // so the digits must be lower case.
    const char* wantHex;
  } cases[] = {
      {"circle 2013", 0x8600, kEastGate, 0,
       "00 01 00000001 0003 0260eb4b 06effd89 000001f4 240305080000 240305200000 0050 0a"},
      {"circle 2019: night speed and GBK name", 0x8600, kEastGate, 1,
       "00 01 00000001 0003 0260eb4b 06effd89 000001f4 240305080000 240305200000 0050 0a 003c 0004 b6abc3c5"},
      {"south latitude sets bit 6, the absolute value is sent", 0x8600,
       R"({"setType": 1, "areas": [{"id": 2, "property": 0, "latitude": -33.868, "longitude": 151.209,
           "radius": 1000}]})",
       0, "01 01 00000002 0040 0204c8e0 09034428 000003e8"},
      {"west longitude sets bit 7; a stale bit 6 is cleared", 0x8600,
       R"({"setType": 2, "areas": [{"id": 3, "property": 64, "latitude": 33.868, "longitude": -151.209,
           "radius": 1000}]})",
       0, "02 01 00000003 0080 0204c8e0 09034428 000003e8"},
      {"zero dates, night speed defaults to the speed limit, empty name", 0x8600,
       R"({"setType": 0, "areas": [{"id": 4, "property": 3, "latitude": 0, "longitude": 0, "radius": 5,
           "startTime": "000000080000", "endTime": "000000200000", "maxSpeed": 80.0, "overSpeedDuration": 10}]})",
       1, "00 01 00000004 0003 00000000 00000000 00000005 000000080000 000000200000 0050 0a 0050 0000"},
      {"rectangle south-west", 0x8602,
       R"({"setType": 0, "areas": [{"id": 5, "property": 0, "topLeftLatitude": -33.8, "topLeftLongitude": -70.1,
           "bottomRightLatitude": -33.9, "bottomRightLongitude": -70.0, "name": "x"}]})",
       1, "00 01 00000005 00c0 0203bf40 042da420 020545e0 042c1d80 0001 78"},
      {"polygon touching the equator", 0x8604,
       R"({"id": 7, "property": 2, "maxSpeed": 60, "overSpeedDuration": 5, "nightMaxSpeed": 40,
           "points": [{"latitude": 0, "longitude": 116.3}, {"latitude": -1, "longitude": 116.3},
                      {"latitude": -1, "longitude": 116.4}]})",
       1, "00000007 0042 003c 05 0003 00000000 06ee98e0 000f4240 06ee98e0 000f4240 06f01f80 0028 0000"},
      {"delete two", 0x8601, R"({"ids": [1, 2]})", 0, "02 00000001 00000002"},
      {"delete all", 0x8605, R"({"ids": []})", 1, "00"},
      {"text 2013", 0x8300, R"({"flag": 8, "text": "请减速"})", 0, "08 c7ebbcf5cbd9"},
      {"text 2019, default text type", 0x8300, R"({"flag": 8, "text": "请减速"})", 1, "08 01 c7ebbcf5cbd9"},
      {"text 2019, text type given", 0x8300, R"({"flag": 1, "text": "", "textType": 2})", 1, "01 02"},
      {"location query", 0x8201, "null", 0, ""},
      {"parameter query ignores its params", 0x8104, R"({"anything": 1})", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = BuildCommandBody(c.msgId, Parse(c.params), c.version);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    std::string want;
    for (const char* p = c.wantHex; *p != 0; ++p) {
      if (*p != ' ') want.push_back(*p);
    }
    EXPECT_EQ(common::HexEncode(*body), want);
  }
}

// Makes n rectangles with ids 0 to n - 1, all north and east. One area takes 22 bytes in 2013 (id
// 4, property 2, four coordinates of 4) and 24 in 2019, with the length of the absent name. The
// frame test below relies on these sizes.
std::string ManyAreas(int n) {
  std::string s = R"({"setType": 0, "areas": [)";
  for (int i = 0; i < n; ++i) {
    s += fmt::format(R"({}{{"id": {}, "property": 0, "topLeftLatitude": 1, "topLeftLongitude": 1,
        "bottomRightLatitude": 2, "bottomRightLongitude": 2}})",
                     i == 0 ? "" : ",", i);
  }
  return s + "]}";
}

// A delete body is a count byte and four bytes for each id, so 125 ids make 501 bytes: the limit
// that 126 ids break is one on the count, not on the frame.
std::string ManyIds(int n) {
  std::string s = R"({"ids": [)";
  for (int i = 0; i < n; ++i) s += (i == 0 ? "" : ",") + std::to_string(i);
  return s + "]}";
}

// Some rows hold two faults, and the expected text names the one found first, so the order of the
// checks matters. The polygon without id also has no points, yet id is named; 256 rectangles would
// also overflow a frame, yet their count is named. Indexes start at 0: areas[1] is the second
// area.
TEST(BuildCommandBody, MalformedParamsNameTheParameter) {
  // The text stops after radius with the area still open. An extra passed to circleWith must begin
  // with a comma, or the row is not valid JSON.
  const std::string circle = R"({"setType": 0, "areas": [{"id": 1, "property": 0, "latitude": 1,
      "longitude": 1, "radius": 1)";
  // Property is 0 in these circles, so no time or speed is due in the body. A ten-digit time or a
  // duration of 256 is still refused: optional keys are checked whenever they are present.
  auto circleWith = [&](const std::string& extra) { return circle + extra + "}]}"; };
  // The rows append the point list and the closing brace. A latitude of 0 belongs to neither side
  // of the equator, so latitudes 1, 0 and -2 fail at points[2], not at points[1].
  const std::string polygon = R"({"id": 1, "property": 0, "points": )";
  struct Case {
    const char* name;
    std::uint16_t msgId;
    std::string params;
    std::string want;
  } cases[] = {
      {"params not an object", 0x8600, "[1]", "params: 应为对象"},
      {"no params for an area command", 0x8600, "null", "setType: 缺少该参数"},
      {"setType out of range", 0x8602, R"({"setType": 3, "areas": []})", "setType: 应在0到2之间"},
      {"setType as text", 0x8600, R"({"setType": "0", "areas": []})", "setType: 应为整数"},
      {"areas not a list", 0x8600, R"({"setType": 0, "areas": {}})", "areas: 应为数组"},
      {"no areas", 0x8600, R"({"setType": 0, "areas": []})", "areas: 至少需要1个区域"},
      {"more areas than a count byte", 0x8602, ManyAreas(256), "areas: 区域数256超过255"},
      {"area not an object", 0x8600, R"({"setType": 0, "areas": [5]})", "areas[0]: 应为对象"},
      {"missing latitude", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "longitude": 1, "radius": 1}]})",
       "areas[0].latitude: 缺少该参数"},
      {"latitude as text", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "latitude": "39.9", "longitude": 1, "radius": 1}]})",
       "areas[0].latitude: 应为数字(度)"},
      {"latitude beyond the pole", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "latitude": 90.5, "longitude": 1, "radius": 1}]})",
       "areas[0].latitude: 应在-90到90度之间"},
      {"longitude beyond 180", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "latitude": 1, "longitude": -181, "radius": 1}]})",
       "areas[0].longitude: 应在-180到180度之间"},
      {"negative id", 0x8600,
       R"({"setType": 0, "areas": [{"id": -1, "property": 0, "latitude": 1, "longitude": 1, "radius": 1}]})",
       "areas[0].id: 应在0到4294967295之间"},
      {"fractional radius", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "latitude": 1, "longitude": 1, "radius": 1.5}]})",
       "areas[0].radius: 应为整数"},
      {"property beyond a word", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 65536, "latitude": 1, "longitude": 1, "radius": 1}]})",
       "areas[0].property: 应在0到65535之间"},
      {"bit 0 without start time", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 1, "latitude": 1, "longitude": 1, "radius": 1,
           "endTime": "240305200000"}]})",
       "areas[0].startTime: 缺少该参数"},
      {"bit 0 without end time", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 1, "latitude": 1, "longitude": 1, "radius": 1,
           "startTime": "240305200000"}]})",
       "areas[0].endTime: 缺少该参数"},
      {"time of ten digits", 0x8600, circleWith(R"(, "startTime": "2403052000")"),
       "areas[0].startTime: 应为12位数字YYMMDDhhmmss"},
      {"time with a letter", 0x8600, circleWith(R"(, "endTime": "24030520000a")"),
       "areas[0].endTime: 应为12位数字YYMMDDhhmmss"},
      {"time as a number", 0x8600, circleWith(R"(, "endTime": 240305200000)"), "areas[0].endTime: 应为文本"},
      {"bit 1 without speed", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 2, "latitude": 1, "longitude": 1, "radius": 1,
           "overSpeedDuration": 3}]})",
       "areas[0].maxSpeed: 缺少该参数"},
      {"bit 1 without duration", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 2, "latitude": 1, "longitude": 1, "radius": 1,
           "maxSpeed": 3}]})",
       "areas[0].overSpeedDuration: 缺少该参数"},
      {"duration beyond a byte", 0x8600, circleWith(R"(, "overSpeedDuration": 256)"),
       "areas[0].overSpeedDuration: 应在0到255之间"},
      {"name as a number", 0x8600, circleWith(R"(, "name": 5)"), "areas[0].name: 应为文本"},
      {"second area faulty", 0x8600,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "latitude": 1, "longitude": 1, "radius": 1},
           {"id": 2, "property": 0, "latitude": 1, "longitude": 1}]})",
       "areas[1].radius: 缺少该参数"},
      {"rectangle across the equator", 0x8602,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "topLeftLatitude": 1, "topLeftLongitude": 1,
           "bottomRightLatitude": -1, "bottomRightLongitude": 2}]})",
       "areas[0].bottomRightLatitude: 与同一区域的其他点分处赤道两侧"},
      {"rectangle across the prime meridian", 0x8602,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "topLeftLatitude": 1, "topLeftLongitude": -1,
           "bottomRightLatitude": 0.5, "bottomRightLongitude": 2}]})",
       "areas[0].bottomRightLongitude: 与同一区域的其他点分处本初子午线两侧"},
      {"rectangle missing a corner", 0x8602,
       R"({"setType": 0, "areas": [{"id": 1, "property": 0, "topLeftLatitude": 1, "topLeftLongitude": 1,
           "bottomRightLatitude": 0.5}]})",
       "areas[0].bottomRightLongitude: 缺少该参数"},
      {"polygon of two points", 0x8604,
       polygon + R"([{"latitude": 1, "longitude": 1}, {"latitude": 2, "longitude": 2}]})",
       "points: 多边形至少需要3个顶点,实有2个"},
      {"polygon without points", 0x8604, R"({"id": 1, "property": 0})", "points: 缺少该参数"},
      {"polygon vertex not an object", 0x8604, polygon + R"([{"latitude": 1, "longitude": 1}, 3, 4]})",
       "points[1]: 应为对象"},
      {"polygon across the equator", 0x8604,
       polygon +
           R"([{"latitude": 1, "longitude": 1}, {"latitude": 0, "longitude": 2}, {"latitude": -2, "longitude": 2}]})",
       "points[2].latitude: 与同一区域的其他点分处赤道两侧"},
      {"polygon vertex without longitude", 0x8604,
       polygon + R"([{"latitude": 1, "longitude": 1}, {"latitude": 0}, {"latitude": 2, "longitude": 2}]})",
       "points[1].longitude: 缺少该参数"},
      {"polygon without id", 0x8604, R"({"property": 0, "points": []})", "id: 缺少该参数"},
      {"ids missing", 0x8601, R"({})", "ids: 缺少该参数"},
      {"ids not a list", 0x8603, R"({"ids": 5})", "ids: 应为数组"},
      {"126 ids", 0x8605, ManyIds(126), "ids: 区域数126超过125"},
      {"an id as text", 0x8601, R"({"ids": [1, "2"]})", "ids[1]: 应为整数"},
      {"text missing", 0x8300, R"({"flag": 8})", "text: 缺少该参数"},
      {"flag beyond a byte", 0x8300, R"({"flag": 256, "text": "a"})", "flag: 应在0到255之间"},
      {"text type as text", 0x8300, R"({"flag": 1, "text": "a", "textType": "1"})", "textType: 应为整数"},
  };
  for (const auto& c : cases) {
    // Both editions must refuse with the same words. A numeric name or a textType given as text is
    // thus an error in 2013 too, although that layout sends neither field.
    for (std::uint8_t version : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (version ? " 2019" : " 2013"));
      auto params = json::parse(c.params, nullptr, false);
      ASSERT_FALSE(params.is_discarded());
      auto body = BuildCommandBody(c.msgId, params, version);
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().text(), "指令参数错误: " + c.want);
    }
  }
}

// A body holds at most 1023 bytes. A text follows one flag byte in 2013, and a flag and a text
// type in 2019, so the longest ASCII text is 1022 or 1021 bytes. Sixty rectangles follow a setType
// and a count byte: 2 + 60 * 22 = 1322 bytes in 2013, and 2 + 60 * 24 = 1442 in 2019.
TEST(BuildCommandBody, BodyLongerThanAFrame) {
  auto text = [](std::size_t n) { return json{{"flag", 1}, {"text", std::string(n, 'a')}}; };
  struct Case {
    const char* name;
    std::uint16_t msgId;
    json params;
    std::uint8_t version;
    std::string want;  // empty: accepted
  } cases[] = {
      {"2013 text filling a frame", 0x8300, text(1022), 0, ""},
      {"2013 text one byte over", 0x8300, text(1023), 0, "text: 文本信息下发消息体长度1024超过1023"},
      {"2019 text filling a frame", 0x8300, text(1021), 1, ""},
      {"2019 text one byte over", 0x8300, text(1022), 1, "text: 文本信息下发消息体长度1024超过1023"},
      {"2013 rectangles", 0x8602, Parse(ManyAreas(60).c_str()), 0,
       "areas: 设置矩形区域消息体长度1322超过1023"},
      {"2019 rectangles", 0x8602, Parse(ManyAreas(60).c_str()), 1,
       "areas: 设置矩形区域消息体长度1442超过1023"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = BuildCommandBody(c.msgId, c.params, c.version);
    if (c.want.empty()) {
      ASSERT_TRUE(body.has_value()) << body.error().text();
      // An accepted row must fill the limit exactly, or it no longer tests the edge.
      EXPECT_EQ(body->size(), 1023u);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().text(), "指令参数错误: " + c.want);
    }
  }
}

// The bodies read back by the simulator's decoder, written independently from
// the same layouts, give the parameters sent. The examples carry every key and
// a property whose south and west bits match their coordinates, so the 2019
// reading equals them and the 2013 reading lacks only the 2019 keys.
TEST(BuildCommandBody, ReadBackByTheSimulator) {
  // A new row needs property bits that fit its coordinates, as the builder rewrites bits 6 and 7
  // and the comparison would then fail. For example 193 is 128 + 64 + 1: west, south and times.
  struct Case {
    const char* command;
    const char* params;
  } cases[] = {
      {"设置圆形区域", kEastGate},
      {"设置圆形区域", R"({"setType": 1, "areas": [{"id": 2, "property": 193, "latitude": -33.868,
          "longitude": -70.5, "radius": 1000, "startTime": "000000080000", "endTime": "000000200000",
          "name": "南门"}, {"id": 3, "property": 2, "latitude": 0.000001, "longitude": 180,
          "radius": 0, "maxSpeed": 120, "overSpeedDuration": 255, "nightMaxSpeed": 90, "name": ""}]})"},
      {"设置矩形区域", R"({"setType": 2, "areas": [{"id": 5, "property": 67, "topLeftLatitude": -33.8,
          "topLeftLongitude": 70.1, "bottomRightLatitude": -33.9, "bottomRightLongitude": 70.2,
          "startTime": "240305080000", "endTime": "240305200000", "maxSpeed": 60, "overSpeedDuration": 5,
          "nightMaxSpeed": 40, "name": "仓库"}]})"},
      {"设置多边形区域", R"({"id": 7, "property": 128, "points": [{"latitude": 39.9, "longitude": -116.3},
          {"latitude": 40.0, "longitude": -116.3}, {"latitude": 39.9, "longitude": -116.4}], "name": "西区"})"},
      {"删除圆形区域", R"({"ids": [1, 2, 4294967295]})"},
      {"删除矩形区域", R"({"ids": []})"},
      {"删除多边形区域", R"({"ids": [7]})"},
      {"文本信息下发", R"({"flag": 8, "text": "请减速", "textType": 2})"},
      {"查询位置信息", "{}"},
      {"查询终端参数", "{}"},
  };
  for (const auto& c : cases) {
    for (std::uint8_t version : {0, 1}) {
      SCOPED_TRACE(std::string(c.command) + (version ? " 2019" : " 2013"));
      const auto msgId = CommandMessageId(c.command);
      ASSERT_TRUE(msgId.has_value());
      const json params = Parse(c.params);
      auto body = BuildCommandBody(*msgId, params, version);
      ASSERT_TRUE(body.has_value()) << body.error().text();
      auto read = jt808_sim::DecodeCommand(*msgId, *body, version == 1);
      ASSERT_TRUE(read.has_value()) << read.error().text();
      json want = params;
      // Erasing an absent key does nothing, so these lines serve all the commands. The top-level
      // name is the polygon's, whose fields are not wrapped in areas; a polygon row with
      // nightMaxSpeed would need that key erased here too.
      if (version == 0) {
        want.erase("textType");
        want.erase("name");
        // Without this test, the index operator would insert a null areas into the deletes and
        // texts, and they would no longer compare equal.
        if (want.contains("areas")) {
          for (auto& a : want["areas"]) {
            a.erase("name");
            a.erase("nightMaxSpeed");
          }
        }
      }
      // Numbers compare by value, so the integer 180 equals 180.0. Fractions must match exactly:
      // 39.9 has to come back from millionths as the same double.
      EXPECT_EQ(*read, want) << read->dump();
    }
  }
}

// Every example of the command documentation is accepted in both editions.
TEST(BuildCommandBody, DocumentedExamples) {
  // Reads the document line by line: a heading sets the names, the next json fence opens a block,
  // and the closing fence builds it for each name. A fence met while names is empty is passed
  // over.
  std::ifstream in(JT808_COMMANDS_DOC);
  ASSERT_TRUE(in) << JT808_COMMANDS_DOC;
  std::vector<std::string> names;  // of the section being read
  std::string line, block;
  bool inBlock = false;
  int examples = 0;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      names.clear();
      std::stringstream heading(line.substr(4));
      // Commands that share an example are listed in one heading, parted by commas. Leading blanks
      // are cut; a trailing one would stay and the name would not be found.
      for (std::string n; std::getline(heading, n, ',');) names.push_back(n.substr(n.find_first_not_of(' ')));
    } else if (line == "```json" && !names.empty()) {
      inBlock = true;
      block.clear();
    } else if (line == "```" && inBlock) {
      inBlock = false;
      for (const auto& name : names) {
        SCOPED_TRACE(name + " " + block);
        auto msgId = CommandMessageId(name);
        ASSERT_TRUE(msgId.has_value());
        for (std::uint8_t version : {0, 1}) {
          auto body = BuildCommandBody(*msgId, Parse(block.c_str()), version);
          EXPECT_TRUE(body.has_value()) << body.error().text();
          ++examples;
        }
      }
      names.clear();  // one example per section
    } else if (inBlock) {
      block += line + "\n";
    }
  }
  // Nine commands in two editions. The count catches a silent skip: if headings or fences changed
  // form, the loop would find fewer blocks and report nothing.
  EXPECT_EQ(examples, 2 * 9);
}

}  // namespace
}  // namespace terminal
