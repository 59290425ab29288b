#include "record_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fixtures.h"

namespace logging::detail {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(std::int64_t sec, std::int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos)));
}

// 1700000000 is 2023-11-14T22:13:20Z. Each row uses its own second, because
// the local time of a second is cached per thread.
TEST(RecordTime, NanoAndMilliFormsInLocalZone) {
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t sec;
    std::int64_t nanos;
    const char* nano_form;
    const char* milli_form;
  } cases[] = {
      {"east zone, nine digits", "CST-8", 1700000000, 123456789, "2023-11-15T06:13:20.123456789+08:00",
       "2023-11-15T06:13:20.123+08:00"},
      {"trailing zeros dropped", "CST-8", 1700000001, 120000000, "2023-11-15T06:13:21.12+08:00",
       "2023-11-15T06:13:21.120+08:00"},
      {"whole second has no fraction", "CST-8", 1700000002, 0, "2023-11-15T06:13:22+08:00",
       "2023-11-15T06:13:22.000+08:00"},
      {"one nanosecond", "CST-8", 1700000003, 1, "2023-11-15T06:13:23.000000001+08:00",
       "2023-11-15T06:13:23.000+08:00"},
      {"UTC is Z", "UTC0", 1700000004, 5000000, "2023-11-14T22:13:24.005Z", "2023-11-14T22:13:24.005Z"},
      {"west half-hour zone", "<-0330>+3:30", 1700000005, 0, "2023-11-14T18:43:25-03:30",
       "2023-11-14T18:43:25.000-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedTimeZone zone(c.tz);
    std::string nano, milli;
    AppendTimeNano(nano, At(c.sec, c.nanos));
    AppendTimeMillis(milli, At(c.sec, c.nanos));
    EXPECT_EQ(nano, c.nano_form);
    EXPECT_EQ(milli, c.milli_form);
  }
}

TEST(RecordTime, StandardLoggerForm) {
  test_support::ScopedTimeZone zone("CST-8");
  std::string out;
  AppendStdTime(out, At(1700000100, 999999999));
  EXPECT_EQ(out, "2023/11/15 06:15:00");
}

TEST(TextValue, QuotedOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain word", "abc", "abc"},
      {"empty", "", "\"\""},
      {"space", "a b", "\"a b\""},
      {"equals", "a=b", "\"a=b\""},
      {"quote", "a\"b", "\"a\\\"b\""},
      {"newline and tab", "a\nb\tc", "\"a\\nb\\tc\""},
      {"other control", std::string("a\x01", 2), "\"a\\x01\""},
      {"backslash alone stays bare", "a\\b", "a\\b"},
      {"backslash inside quotes", "a b\\", "\"a b\\\\\""},
      {"chinese text stays bare", "驱动停止", "驱动停止"},
      {"invalid utf-8 byte", "a\xff", "\"a\\xff\""},
      {"no-break space", "a\xc2\xa0z", "\"a\\u00a0z\""},
      {"punctuation", "a:b/c,d", "a:b/c,d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Record, JsonLineKeysInOrderAndTypedValues) {
  test_support::ScopedTimeZone zone("CST-8");
  std::vector<Field> fields = {
      {"logType", std::string("__syslog__")},
      {"focus", std::int64_t{1}},
      {"big", std::uint64_t{18446744073709551615u}},
      {"ratio", 0.5},
      {"ok", true},
      {"data", JsonText{R"({"a":[1,2]})"}},
      {"html", std::string("<a&b>")},
  };
  std::string out;
  BeginRecord(out, Format::kJson, At(1700000200, 1000), Severity::kWarn, "消息 \"x\"");
  AppendFields(out, Format::kJson, fields);
  FinishRecord(out, Format::kJson);
  EXPECT_EQ(out,
            "{\"time\":\"2023-11-15T06:16:40.000001+08:00\",\"level\":\"WARN\",\"msg\":\"消息 \\\"x\\\"\","
            "\"logType\":\"__syslog__\",\"focus\":1,\"big\":18446744073709551615,\"ratio\":0.5,\"ok\":true,"
            "\"data\":{\"a\":[1,2]},\"html\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

TEST(Record, TextLine) {
  test_support::ScopedTimeZone zone("CST-8");
  std::vector<Field> fields = {{"module", std::string("运行驱动")},
                               {"detail", std::string("dial tcp: refused")},
                               {"focus", std::int64_t{1}},
                               {"empty", std::string()},
                               {"ok", false},
                               {"ratio", 1e21}};
  std::string out;
  BeginRecord(out, Format::kText, At(1700000300, 42000000), Severity::kError, "a b");
  AppendFields(out, Format::kText, fields);
  FinishRecord(out, Format::kText);
  EXPECT_EQ(out,
            "time=2023-11-15T06:18:20.042+08:00 level=ERROR msg=\"a b\" module=运行驱动 "
            "detail=\"dial tcp: refused\" focus=1 empty=\"\" ok=false ratio=1e+21\n");
}

TEST(Record, PlainLineBeforeConfiguration) {
  test_support::ScopedTimeZone zone("CST-8");
  std::vector<Field> fields = {{"k", std::string("v w")}};
  std::string out;
  BeginRecord(out, Format::kPlain, At(1700000400, 0), Severity::kInfo, "hello world");
  AppendFields(out, Format::kPlain, fields);
  FinishRecord(out, Format::kPlain);
  EXPECT_EQ(out, "2023/11/15 06:20:00 INFO hello world k=\"v w\"\n");
}

}  // namespace
}  // namespace logging::detail
