/*
 * Converts date text to a zoned instant, prints it as RFC 3339 and compares the result with
 * tables. The local cases set the process time zone through ScopedTimeZone before converting with
 * TimeZone::Local(), because that zone decides both the instant and the offset. Text that cannot
 * be read yields the current time instead of an error, so those cases are checked against the
 * clock or by inequality.
 */
#include "jt808/location_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fixtures.h"

namespace jt808 {
namespace {

TEST(ConvertStringToTime, ValidTextsInTheLocalZone) {
  struct Case {
    const char* name;
    // POSIX zone text counts hours west of UTC, so its sign is the reverse of the printed offset:
    // CST-8 prints as +08:00 and EST5 as -05:00.
    const char* tz;
    // Two-digit years 69 to 99 fall in the 1900s and 00 to 68 in the 2000s. A skipped hour is read
    // with the summer offset: 02:30 at -04:00 is 06:30Z, still before the change at 07:00Z, so it
    // prints as 01:30-05:00.
    const char* text;
    const char* want;  // RFC 3339 in the zone read
  } cases[] = {
      {"report time in UTC+8", "CST-8", "240305102030", "2024-03-05T10:20:30+08:00"},
      {"year 70 is 1970", "CST-8", "700101080000", "1970-01-01T08:00:00+08:00"},
      {"year 69 is 1969", "UTC0", "691231235959", "1969-12-31T23:59:59Z"},
      {"year 68 is 2068", "UTC0", "680101000000", "2068-01-01T00:00:00Z"},
      {"year 00 is 2000", "UTC0", "000229120000", "2000-02-29T12:00:00Z"},
      {"western zone", "EST5", "991231235959", "1999-12-31T23:59:59-05:00"},
      {"summer time in force", "EST5EDT,M3.2.0,M11.1.0", "240704120000", "2024-07-04T12:00:00-04:00"},
      {"winter time in force", "EST5EDT,M3.2.0,M11.1.0", "240104120000", "2024-01-04T12:00:00-05:00"},
      {"hour after the spring change", "EST5EDT,M3.2.0,M11.1.0", "240310030000", "2024-03-10T03:00:00-04:00"},
      {"hour before the spring change", "EST5EDT,M3.2.0,M11.1.0", "240310015959",
       "2024-03-10T01:59:59-05:00"},
      {"skipped hour of the spring change", "EST5EDT,M3.2.0,M11.1.0", "240310023000",
       "2024-03-10T01:30:00-05:00"},
      {"named zone", "Asia/Shanghai", "240305102030", "2024-03-05T10:20:30+08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedTimeZone tz(c.tz);
    ZonedTime t = ConvertStringToTime(kBcdTimeLayout, c.text, TimeZone::Local());
    EXPECT_EQ(FormatRfc3339(t), c.want);
    EXPECT_EQ(t.Nanos, 0);
  }
}

TEST(ConvertStringToTime, InstantDoesNotDependOnCachedHour) {
  // The same local hour in two zones must give two instants.
  ZonedTime a, b;
  {
    test_support::ScopedTimeZone tz("CST-8");
    a = ConvertStringToTime(kBcdTimeLayout, "240305102030", TimeZone::Local());
  }
  {
    test_support::ScopedTimeZone tz("UTC0");
    b = ConvertStringToTime(kBcdTimeLayout, "240305102030", TimeZone::Local());
  }
  // The two instants lie 28800 seconds apart, the eight hours between the zones.
  EXPECT_EQ(a.UnixSeconds, 1709605230);  // 2024-03-05T02:20:30Z
  EXPECT_EQ(b.UnixSeconds, 1709634030);  // 2024-03-05T10:20:30Z
  EXPECT_EQ(a.UtcOffset, 8 * 3600);
  EXPECT_EQ(b.UtcOffset, 0);
}

TEST(ConvertStringToTime, InvalidTextGivesTheCurrentTime) {
  test_support::ScopedTimeZone tz("CST-8");
  const char* cases[] = {
      "000000000000",    // all zero: month 0
      "240230000000",    // 30 February
      "230229000000",    // 29 February of a common year
      "241301000000",    // month 13
      "240305240000",    // hour 24
      "240305106000",    // minute 60
      "240305102060",    // second 60
      "24030510203",     // too short
      "2403051020301",   // extra digit
      "24031005102030",  // a nibble of 10 gives two characters
      "2403051020a0",    // not a digit
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Clock reads on both sides bracket the fallback value. The bounds are inclusive because all
    // three can fall within the same second.
    std::int64_t before = test_support::UnixSecondsNow();
    ZonedTime t = ConvertStringToTime(kBcdTimeLayout, text, TimeZone::Local());
    std::int64_t after = test_support::UnixSecondsNow();
    EXPECT_GE(t.UnixSeconds, before);
    EXPECT_LE(t.UnixSeconds, after);
    // The fallback still carries the offset of the requested zone.
    EXPECT_EQ(t.UtcOffset, 8 * 3600);
  }
}

TEST(ConvertStringToTime, OtherLayoutsAndFixedZones) {
  // Both terms are negative because the half hour lies west as well: -12600 seconds is -03:30.
  ZonedTime t =
      ConvertStringToTime("2006-01-02 15:04:05", "2024-03-05 10:20:30", TimeZone::Fixed(-3 * 3600 - 1800));
  EXPECT_EQ(FormatRfc3339(t), "2024-03-05T10:20:30-03:30");
  t = ConvertStringToTime("2006-01-02 15:04:05", "2024-03-05 9:20:30", TimeZone::Utc());
  EXPECT_EQ(FormatRfc3339(t), "2024-03-05T09:20:30Z");  // a one-digit hour is accepted
  t = ConvertStringToTime("2006-01-02", "2024/03/05", TimeZone::Utc());
  EXPECT_NE(FormatRfc3339(t), "2024-03-05T00:00:00Z");  // separators must match
}

TEST(Rfc3339, FractionOffsetAndZeroValue) {
  struct Case {
    const char* name;
    // Holds seconds, nanoseconds and offset, in that order. The offset moves the printed clock and
    // not the instant: 10:20:30Z at -11 hours prints as 23:20:30 on the day before.
    ZonedTime t;
    const char* want;
  } cases[] = {
      {"whole second, UTC", {1709634030, 0, 0}, "2024-03-05T10:20:30Z"},
      {"milliseconds, trailing zeros dropped", {1709634030, 120000000, 0}, "2024-03-05T10:20:30.12Z"},
      {"nanoseconds", {1709634030, 1, 28800}, "2024-03-05T18:20:30.000000001+08:00"},
      {"negative offset across midnight", {1709634030, 0, -11 * 3600}, "2024-03-04T23:20:30-11:00"},
      {"before 1970", {-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {"zero value", {}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRfc3339(c.t), c.want);
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ZonedTime{1709634030, 250000000, 0}.UnixMilli()), 1709634030250);
}

}  // namespace
}  // namespace jt808
