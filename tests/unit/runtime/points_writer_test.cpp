/*
 * Drives PointWriter::Build directly, without a connector, and compares the topic and the exact
 * JSON payload it returns. Small helpers build points, tags and the wanted document; the fixture
 * supplies the device tables, the store of previous values and a captured log. Most tests walk a
 * table of cases. Previous values outlive a single Build, so in the last test the order of the
 * steps is part of what is checked. Project, group and default logger are process-wide and are set
 * around the tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_capture.h"
#include "logging/logger.h"
#include "runtime/config.h"
#include "runtime/convert.h"
#include "runtime/point_writer.h"

namespace runtime {
namespace {

constexpr std::int64_t kTime = 1700000000000;

// Sets the ID after taking the tag, so a tag given here needs only its rules.
Field F(std::string id, runtime::Value v, Tag tag = {}) {
  tag.ID = std::move(id);
  return Field{std::move(tag), std::move(v)};
}

Point P(std::vector<Field> fields, std::string table = "t1") {
  Point p;
  p.Table = std::move(table);
  p.ID = "d1";
  p.Fields = std::move(fields);
  p.UnixTime = kTime;
  return p;
}

// The time is spelled out in the text and has to stay equal to kTime, which P puts into the point.
std::string Doc(const std::string& fields) {
  return R"({"id":"d1","cid":"","source":"device","fields":)" + fields +
         R"(,"time":1700000000000,"fieldTypes":null})";
}

// Takes the raw range first, while TagValue is filled with the value range first. Swapping the two
// pairs would compile and turn the scaling round.
TagValue Scale(double min_raw, double max_raw, double min_value, double max_value) {
  return TagValue{min_value, max_value, min_raw, max_raw};
}

// Leaves Method and Conditions unset, which selects the plain 0..100 bounds mode. `fixed` matters
// for the "fixed" action only.
Range Bounds(const char* active, std::optional<double> fixed = std::nullopt) {
  return Range{.MinValue = 0, .MaxValue = 100, .Active = active, .FixedValue = fixed};
}

class PointWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    Cfg().Project = "p1";
    sink_ = std::make_shared<test_support::LogCapture>();
    // Records go to the capture as JSON at info level, so debug records are absent until a test
    // lowers the level.
    logging::SetDefault(
        logging::Logger(logging::Format::kJson, sink_, logging::Syslog{}, logging::InfoLevel));
  }
  // Puts a plain default logger back, so that later tests do not log into this fixture's capture.
  void TearDown() override { logging::SetDefault(logging::Logger()); }

  // A new writer is made for each call; what carries over from one Build to the next lives in
  // `tables_` and `previous_`.
  common::Result<PointDocument> Build(const Point& p) { return PointWriter(tables_, previous_).Build({}, p); }

  // The error-level and warning-level records' messages.
  std::vector<std::string> Messages(const char* level) {
    // Keeps the order in which the records were logged. A record without a level or message reads
    // as an empty text.
    std::vector<std::string> out;
    for (const auto& r : sink_->Json()) {
      if (r.value("level", "") == level) out.push_back(r.value("msg", ""));
    }
    return out;
  }

  DeviceTables tables_;
  PreviousValues previous_;
  std::shared_ptr<test_support::LogCapture> sink_;
};

TEST_F(PointWriterTest, PublishedDocument) {
  auto uint64_max = std::numeric_limits<std::uint64_t>::max();
  // Build fails when no field is left, so the cases that drop a field carry a second one, such as
  // "w" or "ok", to still get a document. Fixed is applied before Mod: 1.234 is rounded to 1.23
  // and then multiplied to 0.123; the other order would give 0.12. A product such as 1e300 * 1e300
  // overflows to infinity and is skipped like one.
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string want_fields;
  } cases[] = {
      {"integer without settings", {F("speed", std::int32_t{60})}, R"({"speed":60})"},
      {"uint64 max is the nearest float, never negative",
       {F("v", uint64_max)},
       R"({"v":18446744073709552000})"},
      {"uint64 max through the decimal path",
       {F("v", uint64_max, Tag{.Fixed = 0})},
       R"({"v":18446744073709552000})"},
      {"every integer width",
       {F("a", std::int8_t{-8}), F("b", std::int16_t{-16}), F("c", std::int32_t{-32}),
        F("d", std::numeric_limits<std::int64_t>::min()), F("e", std::uint8_t{8}), F("f", std::uint16_t{16}),
        F("g", std::uint32_t{4294967295u})},
       R"({"a":-8,"b":-16,"c":-32,"d":-9223372036854776000,"e":8,"f":16,"g":4294967295})"},
      {"float32 0.1 is 0.1", {F("v", 0.1f)}, R"({"v":0.1})"},
      {"float32 0.1 with settings is 0.1", {F("v", 0.1f, Tag{.Mod = 1})}, R"({"v":0.1})"},
      {"float64", {F("v", 0.30000000000000004)}, R"({"v":0.30000000000000004})"},
      {"bytes as hex, settings ignored",
       {F("raw", common::Bytes{0x01, 0x02}, Tag{.Fixed = 1, .Mod = 2})},
       R"({"raw":"hex__0102"})"},
      {"bytes lowercase", {F("raw", common::Bytes{0x0A, 0xFF})}, R"({"raw":"hex__0aff"})"},
      {"text and boolean", {F("s", "abc"), F("b", true), F("c", false)}, R"({"b":1,"c":0,"s":"abc"})"},
      {"text is escaped", {F("s", "<a&b>")}, R"({"s":"\u003ca\u0026b\u003e"})"},
      {"reference to a number skips the tag rules",
       {F("r", ValueRef{std::make_shared<const Value>(std::int32_t{545})}, Tag{.Fixed = -1})},
       R"({"r":545})"},
      {"scaling",
       {F("v", std::int32_t{2048}, Tag{.TagValue = Scale(0, 4095, 0, 100)})},
       R"({"v":50.01221001221001})"},
      {"scaling and Fixed 2",
       {F("v", std::int32_t{2048}, Tag{.TagValue = Scale(0, 4095, 0, 100), .Fixed = 2})},
       R"({"v":50.01})"},
      {"scaling past the raw range",
       {F("v", std::uint16_t{5000}, Tag{.TagValue = Scale(0, 4095, 0, 100)})},
       R"({"v":122.1001221001221})"},
      {"Fixed -1 on 545", {F("v", std::int64_t{545}, Tag{.Fixed = -1})}, R"({"v":550})"},
      {"Fixed 2 and Mod 0.1", {F("v", 1.234, Tag{.Fixed = 2, .Mod = 0.1})}, R"({"v":0.123})"},
      {"boundary above", {F("v", std::int32_t{120}, Tag{.Range = Bounds("boundary")})}, R"({"v":100})"},
      {"boundary below", {F("v", -5.0, Tag{.Range = Bounds("boundary")})}, R"({"v":0})"},
      {"boundary inside", {F("v", std::int32_t{100}, Tag{.Range = Bounds("boundary")})}, R"({"v":100})"},
      {"latest without previous leaves the field out",
       {F("v", std::int32_t{120}, Tag{.Range = Bounds("latest")}), F("w", std::int32_t{1})},
       R"({"w":1})"},
      {"fixed without value writes the reading",
       {F("v", std::int32_t{120}, Tag{.Range = Bounds("fixed")})},
       R"({"v":120})"},
      {"fixed with value", {F("v", std::int32_t{120}, Tag{.Range = Bounds("fixed", -1)})}, R"({"v":-1})"},
      {"discard",
       {F("v", std::int32_t{120}, Tag{.Range = Bounds("discard")}), F("w", std::int32_t{1})},
       R"({"w":1})"},
      {"later field replaces the earlier one",
       {F("v", std::int32_t{1}), F("v", std::int32_t{2})},
       R"({"v":2})"},
      {"NaN and infinities are skipped",
       {F("n", std::nan("")), F("i", std::numeric_limits<float>::infinity()), F("ok", 1.5)},
       R"({"ok":1.5})"},
      {"a value past the float64 range is skipped",
       {F("big", 1e300, Tag{.Mod = 1e300}), F("ok", std::int32_t{1})},
       R"({"ok":1})"},
      {"absent value and blank tag ID are skipped",
       {F("a", Value()), F(" \t", std::int32_t{1}), F("\u3000", std::int32_t{1}),
        F("j", Value(nlohmann::json(nullptr))), F("ok", std::int32_t{2})},
       R"({"ok":2})"},
      {"unconvertible values are skipped",
       {F("o", Value(nlohmann::json::object())), F("nil", ValueRef{}), F("ok", std::int32_t{3})},
       R"({"ok":3})"},
  };
  // The cases share `previous_`. "latest without previous" holds because none of the cases before
  // it stores a value for "v"; a case added earlier with a condition rule could break it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Build(P(c.fields));
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->topic, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
    EXPECT_EQ(doc->payload, Doc(c.want_fields));
  }
}

// Byte order puts "A" before "a", and "_" (0x5F) before the small letters, so a__invalid__type
// comes before a__invalidz. "a_b" follows the a__ keys since "b" is greater than "_", and "é" is
// last because its first UTF-8 byte is 0xC3.
TEST_F(PointWriterTest, FieldKeysInByteOrder) {
  Range jump{.Method = "invalid",
             .Conditions = {RangeCondition{
                 .Mode = "number", .Condition = "greater", .Value = 10, .InvalidType = "hi"}},
             .Active = "discard",
             .InvalidAction = "save"};
  // The 20 breaks the limit of 10: "a" is dropped and a__invalid is set to 20 with the type "hi".
  // The later field of that name overwrites the 20 with 6 but leaves the type in place.
  auto doc = Build(P({F("a_b", std::int32_t{1}), F("a", std::int32_t{20}, Tag{.Range = jump}),
                      F("a__invalidz", std::int32_t{2}), F("a__j", std::int32_t{3}), F("A", std::int32_t{4}),
                      F("é", std::int32_t{5}), F("a__invalid", std::int32_t{6})}));
  ASSERT_TRUE(doc);
  // The last field named like a derived key replaces the derived entry.
  EXPECT_EQ(doc->payload, Doc(R"({"A":4,"a__invalid":6,"a__invalid__type":"hi","a__invalidz":2,"a__j":3,)"
                              R"("a_b":1,"é":5})"));
}

TEST_F(PointWriterTest, FieldTypesTimeAndCid) {
  Point p = P({F("v", std::int32_t{1})});
  p.CID = "c9";
  // Given types are written as an object with sorted keys; the other tests leave them unset and
  // get null.
  p.FieldTypes = std::map<std::string, std::string>{{"z", "int"}, {"a", "float"}};
  auto doc = Build(p);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->payload, R"({"id":"d1","cid":"c9","source":"device","fields":{"v":1},"time":1700000000000,)"
                          R"("fieldTypes":{"a":"float","z":"int"}})");

  // A time of 0 means "now". The clock is read in the same unit before and after Build, so the
  // stamped time must lie between the two readings.
  p.UnixTime = 0;
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t before = now();
  doc = Build(p);
  std::int64_t after = now();
  ASSERT_TRUE(doc);
  auto time = nlohmann::json::parse(doc->payload)["time"].get<std::int64_t>();
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
}

// The checks run in the order table, device ID, empty field list, then the single fields. A point
// wrong in several ways reports the first: no table, ID or fields gives the table error.
TEST_F(PointWriterTest, ValidationInOrder) {
  DeviceTables::Snapshot snap;
  snap.table_of = {{"one", "t1"}, {"two", "t2"}};
  // "two" has an entry in table_of as well, yet it is refused, because its set in tables_of holds
  // more than one table.
  snap.tables_of = {{"one", {"t1"}}, {"two", {"t1", "t2"}}};
  tables_.Replace(snap);
  auto point = [](std::string table, std::string id, std::vector<Field> fields) {
    Point p;
    p.Table = std::move(table);
    p.ID = std::move(id);
    p.Fields = std::move(fields);
    return p;
  };
  std::vector<Field> one{F("v", std::int32_t{1})};
  struct Case {
    const char* name;
    Point p;
    const char* want;
  } cases[] = {
      {"unknown device without table", point("", "other", one), "传入表id为空且未在配置中找到"},
      {"table is resolved before the device ID is checked", point("", "", {}),
       "传入表id为空且未在配置中找到"},
      {"device listed under two tables", point("", "two", one), "传入表id为空且在配置中找到多个表id"},
      {"empty device ID", point("t1", "", one), "设备id为空"},
      {"no fields", point("t1", "d1", {}), "采集数据有空值"},
      {"only a NaN", point("t1", "d1", {F("v", std::nanf(""))}), "数据点为空值"},
      {"only a discarded reading",
       point("t1", "d1", {F("v", std::int32_t{120}, Tag{.Range = Bounds("discard")})}), "数据点为空值"},
      {"only an empty tag ID", point("t1", "d1", {F("", std::int32_t{1})}), "数据点为空值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Build(c.p);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), c.want);
  }

  // A device listed under a single table needs none in the point; the topic shows the one that was
  // found.
  auto doc = Build(point("", "one", one));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->topic, (std::vector<std::string>{"data", "p1", "t1", "one"}));
}

// One bad field does not stop the others: "ok" is still written, and each of the five skipped
// fields leaves one record, in field order. An absent value is only a warning, while the other
// four are errors.
TEST_F(PointWriterTest, PerFieldProblemsAreLogged) {
  SetGroupID("g1");
  auto doc =
      Build(P({F("n", std::nanf("")), F("i", -std::numeric_limits<double>::infinity()), F("a", Value()),
               F(" ", std::int32_t{1}), F("o", Value(nlohmann::json::array())), F("ok", std::int32_t{1})}));
  // Cleared before the first assertion, since a failing ASSERT leaves the test at once and would
  // carry the group into later tests.
  SetGroupID("");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Messages("ERROR"), (std::vector<std::string>{
                                   "存数据点: 表=t1,设备=d1,数据点=n,值=NaN. 设备数据点值不合法",
                                   "存数据点: 表=t1,设备=d1,数据点=i,值=-Inf. 设备数据点值不合法",
                                   "存数据点: 表=t1,设备=d1. 设备数据点标识为空",
                                   "存数据点: 表=t1,设备=d1,数据点=o. 设备数据点转类型失败",
                               }));
  EXPECT_EQ(Messages("WARN"), std::vector<std::string>{"存数据点: 表=t1,设备=d1. 设备数据点值为空"});
  for (const auto& r : sink_->Json()) {
    EXPECT_EQ(r.value("table", ""), "t1");
    EXPECT_EQ(r.value("group", ""), "g1");
    // Only the failed conversion is checked for a detail; it holds the converter's own reason.
    if (r.value("msg", "").ends_with("转类型失败")) {
      EXPECT_EQ(r.value("detail", ""), convert::kUnsupportedType);
    }
  }
}

// The same point is built twice: at info level nothing is recorded, and after the change of level
// exactly one record holds the complete payload.
TEST_F(PointWriterTest, DebugRecordOnlyWhenEnabled) {
  ASSERT_TRUE(Build(P({F("v", std::int32_t{1})})));
  EXPECT_TRUE(Messages("DEBUG").empty());
  logging::SetLevel(logging::DebugLevel);
  ASSERT_TRUE(Build(P({F("v", std::int32_t{1})})));
  EXPECT_EQ(Messages("DEBUG"),
            std::vector<std::string>{"存数据点: 表=t1,设备=d1,数据=" + Doc(R"({"v":1})") + ". 保存数据成功"});
}

TEST_F(PointWriterTest, PreviousValueStore) {
  // A "valid" rule accepts what meets its condition, an "invalid" rule rejects it. `Active` then
  // says what happens to a rejected reading.
  Range valid{
      .Method = "valid",
      .Conditions = {RangeCondition{.Mode = "number", .Condition = "range", .MinValue = 0, .MaxValue = 100}},
      .Active = "latest"};
  Range jump{.Method = "invalid",
             .Conditions = {RangeCondition{
                 .Mode = "delta", .Condition = "greater", .Value = 10, .InvalidType = "jump"}},
             .Active = "discard",
             .InvalidAction = "save"};
  Range rate{
      .Method = "valid",
      .Conditions = {RangeCondition{
          .Mode = "rate", .Condition = "range", .MinValue = -10, .MaxValue = 10, .DefaultCondition = true}},
      .Active = "boundary"};
  // `want_previous` is the stored value after the step, and the next step starts from it.
  struct Step {
    const char* name;
    Range range;
    double reading;
    std::string want_fields;
    std::optional<double> want_previous;
  } steps[] = {
      {"valid reading is written and kept", valid, 80, R"({"v":80})", 80},
      {"invalid reading writes and keeps the previous value", valid, 150, R"({"v":80})", 80},
      {"bounds mode never stores", Bounds("boundary"), 150, R"({"v":100})", 80},
      {"delta jump is set aside", jump, 95, R"({"v__invalid":95,"v__invalid__type":"jump"})", 80},
      {"small delta is written and kept", jump, 85, R"({"v":85})", 85},
      {"rate above its range is cut to previous + 10%", rate, 200, R"({"v":93.5})", 93.5},
      {"rate inside its range", rate, 95, R"({"v":95})", 95},
  };
  // From 80, the reading 95 is 15 higher and is set aside, leaving 80; 85 is only 5 higher and is
  // stored. At 200 the rate is far above 10 %, so 85 * 1.1 = 93.5 is written and stored. The next
  // 95 is about 1.6 % above that and passes.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto doc = Build(P({F("v", s.reading, Tag{.Range = s.range})}));
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->payload, Doc(s.want_fields));
    EXPECT_EQ(previous_.Get("t1__d1__v"), s.want_previous);
  }
  // Rate against a previous value of 0 never holds; boundary then writes the reading.
  previous_.Set("t1__d1__w", 0);
  auto doc = Build(P({F("w", std::int32_t{35}, Tag{.Range = rate})}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->payload, Doc(R"({"w":35})"));
  EXPECT_EQ(previous_.Get("t1__d1__w"), 35.0);
  // Other devices and tables keep their own previous values.
  EXPECT_FALSE(previous_.Get("t2__d1__v"));
}

}  // namespace
}  // namespace runtime
