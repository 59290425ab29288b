/*
 * Table-driven checks of the three steps a reading passes through here: Value clamps or scales it,
 * rounds it and applies a factor; Range keeps, replaces or drops it by fixed bounds or by
 * condition rules, some of which need the previous value; Convert turns a typed value into a plain
 * number or text, or fails. Small builders fill in the settings structs so that each table row
 * shows just what differs. The Range tables share one runner that compares all four result fields,
 * so a row also pins down what must stay empty.
 */
#include "runtime/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace runtime::convert {
namespace {

// Readings enter as decimals, so a table value such as 0.1 is exactly one tenth in the calculation
// and the expected results can be compared without a tolerance.
Decimal D(double v) { return Decimal::FromFloat64(v); }

// Takes the raw bounds first, while TagValue is initialised with the value bounds first. Scale(4,
// 20, -40, 85) therefore becomes {-40, 85, 4, 20}. All four are doubles, so a swapped pair would
// compile without complaint.
runtime::TagValue Scale(double min_raw, double max_raw, double min_value, double max_value) {
  return runtime::TagValue{min_value, max_value, min_raw, max_raw};
}

// Scaling needs all four bounds and a raw span that is not zero; otherwise the raw bounds that are
// set only clamp. For the offset row, (12 - 4) / (20 - 4) = 0.5 of the span 125, less 40, gives
// 22.5. Scaling does not clamp: 5000 of 4095 gives about 122.1. Rounding comes before the factor:
// 1.234 becomes 1.23 and then 0.123, whereas the other order would give 0.12.
TEST(ConvertValue, ClampScaleRoundAndFactor) {
  struct Case {
    const char* name;
    runtime::Tag tag;
    double raw;
    double want;
  } cases[] = {
      {"no settings", {}, 12.5, 12.5},
      {"scaling", {.TagValue = Scale(0, 4095, 0, 100)}, 2048, 50.01221001221001},
      {"scaling and Fixed 2", {.TagValue = Scale(0, 4095, 0, 100), .Fixed = 2}, 2048, 50.01},
      {"scaling uses the unclamped reading", {.TagValue = Scale(0, 4095, 0, 100)}, 5000, 122.1001221001221},
      {"only minRaw clamps", {.TagValue = runtime::TagValue{.MinRaw = 10}}, 5, 10},
      {"only maxRaw clamps", {.TagValue = runtime::TagValue{.MaxRaw = 10}}, 15, 10},
      {"equal raw bounds clamp instead of scaling", {.TagValue = Scale(10, 10, 0, 100)}, 5, 10},
      {"three of four bounds only clamp",
       {.TagValue = runtime::TagValue{.MinValue = 0, .MinRaw = 0, .MaxRaw = 50}},
       80,
       50},
      {"Fixed 1 on 2.25", {.Fixed = 1}, 2.25, 2.3},
      {"Fixed 1 on -2.25", {.Fixed = 1}, -2.25, -2.3},
      {"Fixed -1 on 545", {.Fixed = -1}, 545, 550},
      {"Fixed 2 then Mod 0.1", {.Fixed = 2, .Mod = 0.1}, 1.234, 0.123},
      {"Mod is exact", {.Mod = 0.1}, 3, 0.3},
      {"engineering range with offset", {.TagValue = Scale(4, 20, -40, 85)}, 12, 22.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact equality is intended. The work is done in decimal and converted once at the end, so 3
    // times 0.1 must be 0.3 and not the neighbouring double that binary multiplication gives.
    EXPECT_EQ(Value(c.tag, D(c.raw)).ToFloat64(), c.want);
  }
}

// Zero cannot serve as the marker, because a previous value of 0 is a case of its own in the rate
// rows.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // marks "no previous value" in tables
// Tests with isnan because NaN compares unequal even to itself, so a comparison with kNone would
// not find it.
std::optional<double> Opt(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

// An empty want_new means that nothing is written, which is different from writing 0.0; want_raw
// is the rejected reading when it is kept beside the result.
struct RangeCase {
  const char* name;
  runtime::Range range;
  double previous;  // kNone: no previous value
  double value;
  std::optional<double> want_new;
  std::optional<double> want_raw;
  const char* want_type;
  bool want_save;
};

void RunRangeCases(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inside this namespace the plain name Range is the function under test, which is why the
    // settings type is spelled runtime::Range throughout.
    RangeResult r = Range(c.range, Opt(c.previous), D(c.value));
    EXPECT_EQ(r.newValue, c.want_new);
    EXPECT_EQ(r.rawValue, c.want_raw);
    EXPECT_EQ(r.invalidType, c.want_type);
    EXPECT_EQ(r.isSave, c.want_save);
  }
}

// Leaves Method unset and gives both bounds, which selects the bounds mode. The action matters
// only for a reading outside 0 to 100, and the fixed value only for the action "fixed".
runtime::Range Bounds(const char* active, std::optional<double> fixed = std::nullopt) {
  return runtime::Range{.MinValue = 0, .MaxValue = 100, .Active = active, .FixedValue = fixed};
}

// Without a range the reading passes through unchanged. Without a reading there is no result at
// all: the previous value 5.0 must not be written in its place, although a range is set.
TEST(ConvertRange, NoRangeAndNoValue) {
  RangeResult r = Range(std::nullopt, std::nullopt, D(7));
  EXPECT_EQ(r.newValue, 7.0);
  EXPECT_FALSE(r.isSave);
  r = Range(Bounds("boundary"), 5.0, std::nullopt);
  EXPECT_FALSE(r.newValue);
  EXPECT_FALSE(r.rawValue);
  EXPECT_FALSE(r.isSave);
}

// With both bounds set the method and its InvalidAction are ignored, and isSave stays false in
// every row. Action names are case-sensitive, so "Boundary" counts as unknown and the reading is
// written. Two fallbacks are the reverse of those in the condition modes: "latest" without a
// previous value writes nothing here, and "fixed" without a value writes the reading.
TEST(ConvertRange, BoundsMode) {
  RunRangeCases({
      {"inside", Bounds("discard"), kNone, 50, 50.0, {}, "", false},
      {"bounds are inclusive", Bounds("discard"), kNone, 100, 100.0, {}, "", false},
      {"boundary above", Bounds("boundary"), kNone, 120, 100.0, {}, "", false},
      {"boundary below", Bounds("boundary"), kNone, -5, 0.0, {}, "", false},
      {"latest without previous writes nothing", Bounds("latest"), kNone, 120, {}, {}, "", false},
      {"latest with previous", Bounds("latest"), 42, 120, 42.0, {}, "", false},
      {"fixed without value writes the reading", Bounds("fixed"), kNone, 120, 120.0, {}, "", false},
      {"fixed with value", Bounds("fixed", 7), kNone, 120, 7.0, {}, "", false},
      {"discard", Bounds("discard"), 42, 120, {}, {}, "", false},
      {"unknown action writes the reading", Bounds("Boundary"), kNone, 120, 120.0, {}, "", false},
      {"bounds win over the method",
       runtime::Range{.Method = "valid", .MinValue = 0, .MaxValue = 100, .InvalidAction = "save"},
       kNone,
       120,
       120.0,
       {},
       "",
       false},
      {"unknown method writes the reading",
       runtime::Range{.Method = "other", .Active = "discard"},
       kNone,
       120,
       120.0,
       {},
       "",
       false},
  });
}

// The value is the threshold for "less" and "greater", while min and max serve "range". The def
// flag marks the condition from which a "boundary" replacement is taken, and type is the label
// reported when an "invalid" rule matches.
RangeCondition Cond(const char* mode, const char* condition, std::optional<double> min,
                    std::optional<double> max, std::optional<double> value = std::nullopt, bool def = false,
                    const char* type = "") {
  return RangeCondition{mode, condition, min, max, value, def, type};
}

// In this mode the conditions describe good readings, and one that holds is enough to accept. The
// action applies when conditions are given and none holds; the invalid action "save" then also
// returns the rejected reading as rawValue.
runtime::Range Valid(std::vector<RangeCondition> conds, const char* active, const char* invalid_action = "",
                     std::optional<double> fixed = std::nullopt) {
  return runtime::Range{.Method = "valid",
                        .Conditions = std::move(conds),
                        .Active = active,
                        .FixedValue = fixed,
                        .InvalidAction = invalid_action};
}

// A delta is the reading minus the previous value: 150 - 148 = 2 is less than 5 and holds, while
// 150 - 100 = 50 does not. A rate is that change in percent of the previous value: from 100 to 105
// is 5, inside -10 to 10. It has no meaning for a previous value of 0, so even an unchanged 0 is
// rejected there. isSave is true in every row, even where nothing is written, so it does not tell
// whether newValue is set.
TEST(ConvertRange, ValidConditions) {
  auto number_0_100 = Cond("number", "range", 0, 100);
  RunRangeCases({
      {"no conditions", Valid({}, "discard"), kNone, 150, 150.0, {}, "", true},
      {"holds", Valid({number_0_100}, "latest"), 80, 50, 50.0, {}, "", true},
      {"latest keeps the previous value", Valid({number_0_100}, "latest"), 80, 150, 80.0, {}, "", true},
      {"latest without previous writes the reading",
       Valid({number_0_100}, "latest"),
       kNone,
       150,
       150.0,
       {},
       "",
       true},
      {"delta without previous is skipped",
       Valid({Cond("delta", "less", {}, {}, 5)}, "latest"),
       kNone,
       150,
       150.0,
       {},
       "",
       true},
      {"delta holds", Valid({Cond("delta", "less", {}, {}, 5)}, "discard"), 148, 150, 150.0, {}, "", true},
      {"delta fails, discard and save",
       Valid({Cond("delta", "less", {}, {}, 5)}, "discard", "save"),
       100,
       150,
       {},
       150.0,
       "",
       true},
      {"fixed", Valid({number_0_100}, "fixed", "", 9), kNone, 150, 9.0, {}, "", true},
      {"fixed without value", Valid({number_0_100}, "fixed"), kNone, 150, {}, {}, "", true},
      {"unknown action", Valid({number_0_100}, "other"), kNone, 150, {}, {}, "", true},
      {"any condition that holds accepts",
       Valid({Cond("number", "greater", {}, {}, 200), Cond("number", "less", {}, {}, 160)}, "discard"),
       kNone,
       150,
       150.0,
       {},
       "",
       true},
      {"range needs both bounds",
       Valid({Cond("number", "range", 0, {})}, "discard"),
       kNone,
       50,
       {},
       {},
       "",
       true},
      {"unknown mode is skipped",
       Valid({Cond("Number", "range", 0, 100)}, "discard"),
       kNone,
       50,
       {},
       {},
       "",
       true},
      {"rate holds", Valid({Cond("rate", "range", -10, 10)}, "discard"), 100, 105, 105.0, {}, "", true},
      {"rate with previous 0 never holds",
       Valid({Cond("rate", "range", -10, 10)}, "discard"),
       0,
       0,
       {},
       {},
       "",
       true},
  });
}

// The replacement is computed from the last condition flagged as default. A number rule gives its
// own limit. A delta rule adds the limit to the previous value: 100 + 5 = 105, or 100 - 5 = 95
// from below. A rate rule applies it as a percentage: 200 plus 10 % is 220, and 0.3 plus 50 % is
// 0.45. When the previous value is absent, or is 0 for a rate, the reading itself is written;
// without a usable default condition nothing is.
TEST(ConvertRange, ValidBoundaryReplacement) {
  RunRangeCases({
      {"number range above",
       Valid({Cond("number", "range", 0, 100, {}, true)}, "boundary"),
       kNone,
       150,
       100.0,
       {},
       "",
       true},
      {"number range below",
       Valid({Cond("number", "range", 0, 100, {}, true)}, "boundary"),
       kNone,
       -1,
       0.0,
       {},
       "",
       true},
      {"number greater gives its value",
       Valid({Cond("number", "greater", {}, {}, 10, true)}, "boundary"),
       kNone,
       5,
       10.0,
       {},
       "",
       true},
      {"no default condition",
       Valid({Cond("number", "range", 0, 100)}, "boundary"),
       kNone,
       150,
       {},
       {},
       "",
       true},
      {"last default condition is used",
       Valid({Cond("number", "range", 0, 100, {}, true), Cond("number", "range", 0, 50, {}, true)},
             "boundary"),
       kNone,
       150,
       50.0,
       {},
       "",
       true},
      {"delta range above",
       Valid({Cond("delta", "range", -5, 5, {}, true)}, "boundary"),
       100,
       120,
       105.0,
       {},
       "",
       true},
      {"delta range below",
       Valid({Cond("delta", "range", -5, 5, {}, true)}, "boundary"),
       100,
       80,
       95.0,
       {},
       "",
       true},
      {"delta less", Valid({Cond("delta", "less", {}, {}, 5, true)}, "boundary", "save"), 0.1, 20, 5.1, 20.0,
       "", true},
      {"delta without previous writes the reading",
       Valid({Cond("delta", "range", -5, 5, {}, true)}, "boundary"),
       kNone,
       120,
       120.0,
       {},
       "",
       true},
      {"rate range above",
       Valid({Cond("rate", "range", -10, 10, {}, true)}, "boundary"),
       200,
       300,
       220.0,
       {},
       "",
       true},
      {"rate range below",
       Valid({Cond("rate", "range", -10, 10, {}, true)}, "boundary"),
       200,
       100,
       180.0,
       {},
       "",
       true},
      {"rate greater",
       Valid({Cond("rate", "greater", {}, {}, 50, true)}, "boundary"),
       0.3,
       0.1,
       0.45,
       {},
       "",
       true},
      {"rate with previous 0 writes the reading",
       Valid({Cond("rate", "range", -10, 10, {}, true)}, "boundary"),
       0,
       35,
       35.0,
       {},
       "",
       true},
      {"unknown condition text",
       Valid({Cond("number", "between", 0, 100, {}, true)}, "boundary"),
       kNone,
       150,
       {},
       {},
       "",
       true},
  });
}

// Builds on Valid and changes only the method, which reverses the meaning of the conditions: one
// that holds now marks the reading as bad.
runtime::Range Invalid(std::vector<RangeCondition> conds, const char* active, const char* invalid_action = "",
                       std::optional<double> fixed = std::nullopt) {
  runtime::Range r = Valid(std::move(conds), active, invalid_action, fixed);
  r.Method = "invalid";
  return r;
}

// From 20 to 35 is a jump of 15, above 10, so the rule matches; from 30 it is 5 and the reading
// passes with an empty type. A delta cannot match without a previous value, but a number rule can,
// and "latest" then reports "high" while still writing the reading. Order matters when several
// rules match: 35 is both over 30 and a jump, and the earlier rule gives the type. A fixed value
// of 0 counts as set.
TEST(ConvertRange, InvalidConditions) {
  auto jump = Cond("delta", "greater", {}, {}, 10, false, "jump");
  RunRangeCases({
      {"no conditions", Invalid({}, "discard"), kNone, 35, 35.0, {}, "", true},
      {"jump discarded and saved aside", Invalid({jump}, "discard", "save"), 20, 35, {}, 35.0, "jump", true},
      {"no jump", Invalid({jump}, "discard", "save"), 30, 35, 35.0, {}, "", true},
      {"latest", Invalid({jump}, "latest"), 20, 35, 20.0, {}, "jump", true},
      {"latest without previous never marks a delta",
       Invalid({jump}, "latest"),
       kNone,
       35,
       35.0,
       {},
       "",
       true},
      {"latest on a number rule without previous",
       Invalid({Cond("number", "greater", {}, {}, 10, false, "high")}, "latest"),
       kNone,
       35,
       35.0,
       {},
       "high",
       true},
      {"fixed", Invalid({jump}, "fixed", "", 0), 20, 35, 0.0, {}, "jump", true},
      {"fixed without value", Invalid({jump}, "fixed"), 20, 35, {}, {}, "jump", true},
      {"boundary writes nothing", Invalid({jump}, "boundary"), 20, 35, {}, {}, "jump", true},
      {"first condition that holds names the type",
       Invalid({Cond("number", "greater", {}, {}, 30, false, "high"), jump}, "discard"),
       20,
       35,
       {},
       {},
       "high",
       true},
      {"rate with previous 0 never holds",
       Invalid({Cond("rate", "greater", {}, {}, 10, false, "surge")}, "discard"),
       0,
       35,
       35.0,
       {},
       "",
       true},
  });
}

// References are followed through more than one level, and the value at the end decides: a number
// or text converts, bytes fail. Booleans become 1 and 0. The largest uint64 has no exact double,
// so both sides hold the nearest one, 2 to the power of 64.
TEST(ConvertPlain, ConvertsOrFails) {
  // Wraps a value in a shared reference; nesting the call gives a reference to a reference.
  auto ref = [](runtime::Value v) {
    return runtime::Value(ValueRef{std::make_shared<const runtime::Value>(v)});
  };
  struct Case {
    const char* name;
    runtime::Value in;
    std::optional<PlainValue> want;  // nullopt: fails
  } cases[] = {
      {"text", runtime::Value(std::string("abc")), PlainValue(std::string("abc"))},
      {"true", runtime::Value(true), PlainValue(1.0)},
      {"false", runtime::Value(false), PlainValue(0.0)},
      {"int8", runtime::Value(std::int8_t{-3}), PlainValue(-3.0)},
      {"uint64 max", runtime::Value(std::numeric_limits<std::uint64_t>::max()),
       PlainValue(18446744073709551615.0)},
      {"float32 widens", runtime::Value(0.5f), PlainValue(0.5)},
      {"reference to a number", ref(std::int32_t{60}), PlainValue(60.0)},
      {"reference to a reference", ref(ref(std::string("x"))), PlainValue(std::string("x"))},
      {"json number", runtime::Value(nlohmann::json(2.5)), PlainValue(2.5)},
      {"json text", runtime::Value(nlohmann::json("t")), PlainValue(std::string("t"))},
      {"json object fails", runtime::Value(nlohmann::json::object()), std::nullopt},
      {"bytes behind a reference fail", ref(common::Bytes{1, 2}), std::nullopt},
      {"nil reference fails", runtime::Value(ValueRef{}), std::nullopt},
      {"no value fails", runtime::Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Convert(c.in);
    // Has to stop the test on a mismatch, because the comparison below dereferences both sides
    // after testing only one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // The table checks only that these inputs fail; here the two causes must also be told apart by
  // their text.
  EXPECT_EQ(Convert(runtime::Value(nlohmann::json::array())).error().text(), kUnsupportedType);
  EXPECT_EQ(Convert(runtime::Value(ValueRef{})).error().text(), kNilReference);
}

}  // namespace
}  // namespace runtime::convert
