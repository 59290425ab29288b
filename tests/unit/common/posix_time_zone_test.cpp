#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/platform.h"
#include "fixtures.h"

namespace common {
namespace {

// Compared with glibc's own reading of the same TZ values, on Linux: the rule
// evaluator is the zone source on Windows, and must agree with Linux there.
#if defined(__GLIBC__)

constexpr std::int64_t kDay = 86400;

std::int64_t StartOfYear(int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string Describe(const std::tm& tm, long offset) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d offset %ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                tm.tm_yday, tm.tm_isdst, offset);
  return buf;
}

std::string Glibc(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "no local time";
  return Describe(tm, tm.tm_gmtoff);
}

std::string Ours(const PosixTimeZone& zone, std::int64_t t) {
  const LocalTime lt = zone.At(t);
  return Describe(lt.tm, lt.utc_offset);
}

long GlibcOffset(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Every fourth hour of `years` (with a day either side), the seconds either
// side of each change glibc makes, and a spread of instants from `from_year`
// to 2500.
std::vector<std::int64_t> Instants(const std::vector<int>& years, int from_year) {
  std::vector<std::int64_t> out;
  for (int year : years) {
    const std::int64_t end = StartOfYear(year + 1) + kDay;
    long before = GlibcOffset(StartOfYear(year) - kDay);
    constexpr std::int64_t kStep = 4 * 3600;
    for (std::int64_t t = StartOfYear(year) - kDay; t <= end; t += kStep) {
      out.push_back(t);
      const long now = GlibcOffset(t);
      if (now == before) continue;
      // The change lies in (t - kStep, t]: find its second.
      std::int64_t lo = t - kStep, hi = t;
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (GlibcOffset(mid) == before ? lo : hi) = mid;
      }
      out.push_back(lo);
      out.push_back(hi);
      before = now;
    }
  }
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  const std::int64_t from = StartOfYear(from_year), span = StartOfYear(2500) - from;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    out.push_back(from + static_cast<std::int64_t>((seed >> 11) % static_cast<std::uint64_t>(span)));
  }
  return out;
}

// Counts disagreements and reports the first few.
void ExpectSameAsGlibc(const char* tz, const std::vector<int>& years, int from_year = 1900) {
  SCOPED_TRACE(std::string("TZ=") + tz);
  test_support::ScopedTimeZone zone(tz);
  const PosixTimeZone ours = PosixTimeZone::FromTzVariable(tz);
  int wrong = 0;
  for (std::int64_t t : Instants(years, from_year)) {
    const std::string want = Glibc(t), got = Ours(ours, t);
    if (want == got) continue;
    if (++wrong <= 3) ADD_FAILURE() << "at " << t << ": glibc " << want << ", ours " << got;
  }
  EXPECT_EQ(wrong, 0);
}

const std::vector<int> kYears = {1900, 1969, 1970, 1971, 2000, 2023, 2024, 2038, 2400};

TEST(PosixTimeZone, RulesReadAsGlibcReadsThem) {
  const char* rules[] = {
      "UTC0",
      "CST-8",
      "EST5",
      "HST10",
      "IST-5:30",
      "NST+3:30",
      "<+0330>-3:30",
      "<-0330>+3:30",
      "<+0545>-5:45:30",                           // seconds in the offset
      "EST5EDT,M3.2.0,M11.1.0",                    // North America
      "CET-1CEST,M3.5.0,M10.5.0/3",                // Europe: last Sunday
      "AEST-10AEDT,M10.1.0,M4.1.0/3",              // southern: summer spans the new year
      "NZST-12NZDT,M9.5.0,M4.1.0/3",               // southern, last Sunday of September
      "<+13>-13<+14>,M9.5.0/3,M4.1.0/4",           // far east of UTC
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",          // negative change times
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24",           // change at 24:00
      "IST-1GMT0,M10.5.0,M3.5.0/1",                // summer offset behind the standard one
      "EST5EDT4,M3.2.0/2:30:15,M11.1.0/1:45:30",   // explicit summer offset, h:m:s times
      "AAA-2BBB-3:30:15,M4.5.6/167,M10.1.1/-167",  // extreme change times
      "<+0330>-3:30<+0430>,J79/24,J263/24",        // Julian days, 29 February not counted
      "ABC-2DEF,59/1,300",                         // zero-based days, 29 February counted
      "WART4WARST,J1/0,J365/25",                   // summer time all year
      "XXX3YYY,M2.5.0,M2.5.6",                     // last week of February, in leap years too
      "ZZZ-3YYY,M1.1.0/0,M12.5.6/23",              // changes at both ends of the year
  };
  for (const char* rule : rules) ExpectSameAsGlibc(rule, kYears);
}

TEST(PosixTimeZone, OddValuesReadAsGlibcReadsThem) {
  const char* values[] = {
      "",                        // UTC
      ":CST-8",                  // a leading ':' names a file; without one, the rule
      "Nowhere/Zone",            // no such zone file: UTC
      "cst-8",                   // names are not case sensitive
      "CST",                     // no offset: UTC
      "CS-8",                    // a name too short: UTC
      "CST-8xx",                 // a summer name too short: glibc's half-read rules
      "CST-30",                  // hours above 24 are 24
      "CST-8:75:99",             // minutes and seconds above 59 are 59
      "EST5EDT,M3.2.0",          // the end change missing: the US one
      "EST5EDT,M3.2.0/",         // a time missing after '/'
      "EST5EDT,M3.2",            // a day missing
      "EST5EDT,M3.6.0,M11.1.0",  // week 6: kept, as the last week
      "EST5EDT,J0,J100",         // Julian day 0
      "EST5EDT,366,100",         // day 366
      "EST5EDT,M3.2.0,M11.1.0,junk",
  };
  for (const char* value : values) ExpectSameAsGlibc(value, {1969, 1970, 2023, 2024});
}

// The zone names kept for systems without zone files agree with the zone
// files since their present rule began.
TEST(PosixTimeZone, ZoneNamesFollowTheirPresentRule) {
  const char* names[] = {"Asia/Shanghai",  "Asia/Chongqing", "Asia/Harbin", "PRC",           "Asia/Urumqi",
                         "Asia/Hong_Kong", "Asia/Macau",     "Asia/Taipei", "UTC",           "Etc/UTC",
                         "Universal",      "Zulu",           "GMT",         "Etc/GMT",       "Etc/GMT-8",
                         "Etc/GMT+5",      "Etc/GMT-14",     "Etc/GMT+12",  ":Asia/Shanghai"};
  for (const char* name : names) {
    const std::string file = std::string("/usr/share/zoneinfo/") + (name[0] == ':' ? name + 1 : name);
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
      std::fclose(f);
      ExpectSameAsGlibc(name, {1995, 2024, 2038, 2100}, 1992);
    }
  }
}

#endif  // __GLIBC__

TEST(PosixTimeZone, RulesThatDoNotParseAreUtc) {
  for (const char* rule : {"", "CST", "CS-8", "Nowhere/Zone", "<+8>-8", "<+0800-8", "8"}) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(PosixTimeZone::Parse(rule));
    EXPECT_EQ(PosixTimeZone::FromTzVariable(rule).OffsetAt(1700000000), 0);
  }
}

}  // namespace
}  // namespace common
