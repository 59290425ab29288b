/*
 * Checks two platform helpers against tables of known answers. Instants are turned into local date
 * fields and a UTC offset under various TZ values, and on Windows also compared with the C runtime
 * when TZ is unset. Socket error numbers are sorted into those after which a listener can go on
 * accepting and those that mean it is unusable.
 */
#include "common/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#if defined(_WIN32)
#include <winsock2.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fixtures.h"

namespace common {
namespace {

TEST(Platform, LocalTimeFieldsAndOffsetFollowTheZone) {
  struct Case {
    const char* name;
    // POSIX counts offsets westward, so the sign is the reverse of the usual one: CST-8 is eight
    // hours ahead of UTC.
    const char* zone;  // POSIX TZ rules: no zone database needed
    std::time_t t;
    int year, month, day, hour, minute, second;
    // Seconds to add to UTC to get local time, positive to the east, with summer time included.
    long offset;
  };
  // 1700000000 is 22:13:20 UTC on 14 November 2023. Under CST-8, 28800 seconds are added, giving
  // 06:13:20 on the 15th, so the day must carry over with the hour.
  const Case cases[] = {
      {"UTC", "UTC0", 1700000000, 2023, 11, 14, 22, 13, 20, 0},
      {"east of UTC crosses the date", "CST-8", 1700000000, 2023, 11, 15, 6, 13, 20, 8 * 3600},
      {"west of UTC", "EST5EDT,M3.2.0,M11.1.0", 1700000000, 2023, 11, 14, 17, 13, 20, -5 * 3600},
      {"summer time in force", "EST5EDT,M3.2.0,M11.1.0", 1690000000, 2023, 7, 22, 0, 26, 40, -4 * 3600},
      {"half-hour zone", "IST-5:30", 0, 1970, 1, 1, 5, 30, 0, 5 * 3600 + 1800},
      {"before the epoch", "CST-8", -86400, 1969, 12, 31, 8, 0, 0, 8 * 3600},
      {"southern summer over the new year", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1704067200, 2024, 1, 1, 11, 0, 0,
       11 * 3600},
      {"southern winter", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1719792000, 2024, 7, 1, 10, 0, 0, 10 * 3600},
      // Before 1970 glibc puts a rule's changes on their 1970 dates: 1969-07-01 is not summer time.
      {"summer rule before 1970", "EST5EDT,M3.2.0,M11.1.0", -15854400, 1969, 7, 1, 7, 0, 0, -5 * 3600},
      {"zone name", "Asia/Shanghai", 1700000000, 2023, 11, 15, 6, 13, 20, 8 * 3600},
      {"unknown zone name is UTC", "Nowhere/Zone", 1700000000, 2023, 11, 14, 22, 13, 20, 0},
      {"empty is UTC", "", 1700000000, 2023, 11, 14, 22, 13, 20, 0},
      {"rule after ':'", ":CST-8", 1700000000, 2023, 11, 15, 6, 13, 20, 8 * 3600},
      {"far future", "CST-8", 32503680000, 3000, 1, 1, 8, 0, 0, 8 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the conversions, which depend on it, and scoped to one pass so that each case
    // runs under its own zone.
    test_support::ScopedTimeZone zone(c.zone);
    const LocalTime lt = ToLocalTime(c.t);
    // std::tm counts years from 1900 and months from 0, while the table holds calendar numbers.
    EXPECT_EQ(lt.tm.tm_year + 1900, c.year);
    EXPECT_EQ(lt.tm.tm_mon + 1, c.month);
    EXPECT_EQ(lt.tm.tm_mday, c.day);
    EXPECT_EQ(lt.tm.tm_hour, c.hour);
    EXPECT_EQ(lt.tm.tm_min, c.minute);
    EXPECT_EQ(lt.tm.tm_sec, c.second);
    EXPECT_EQ(lt.utc_offset, c.offset);
    // The separate offset function has to agree with the offset returned beside the fields.
    EXPECT_EQ(LocalUtcOffset(c.t), c.offset);
  }
}

#if defined(_WIN32)
// Without TZ the zone is the one set in Windows. The C runtime reads the same
// zone for instants after 1970.
TEST(Platform, WithoutTzTheSystemZone) {
  test_support::ScopedTimeZone zone(nullptr);
  // These include 1 January and 1 July 2024, so a machine whose zone has summer time is compared
  // in both states.
  for (std::time_t t : {std::time_t{86400}, std::time_t{1700000000}, std::time_t{1719792000},
                        std::time_t{1704067200}, std::time_t{2000000000}}) {
    SCOPED_TRACE(t);
    std::tm crt{};
    ASSERT_EQ(localtime_s(&crt, &t), 0);
    const LocalTime lt = ToLocalTime(t);
    EXPECT_EQ(lt.tm.tm_year, crt.tm_year);
    EXPECT_EQ(lt.tm.tm_yday, crt.tm_yday);
    EXPECT_EQ(lt.tm.tm_hour, crt.tm_hour);
    EXPECT_EQ(lt.tm.tm_min, crt.tm_min);
    EXPECT_EQ(lt.tm.tm_isdst, crt.tm_isdst);
    // _mkgmtime reads the local fields as if they were UTC, so the difference from t is the
    // offset: eight hours east, the result is t + 28800. It may rewrite crt, so it comes after the
    // field comparisons.
    EXPECT_EQ(lt.utc_offset, static_cast<long>(_mkgmtime(&crt) - t));
  }
  // Before 1970, where the C runtime has no answer, the fields still agree with the offset.
  const std::time_t before = -1000000000;  // 1938-04-24T22:13:20Z
  const LocalTime lt = ToLocalTime(before);
  using namespace std::chrono;
  // sys_days takes the local date as a UTC one, the same method as above but without the C
  // runtime, which can't be used for this instant.
  const auto day = sys_days(
      year_month_day(year(lt.tm.tm_year + 1900), month(lt.tm.tm_mon + 1), std::chrono::day(lt.tm.tm_mday)));
  const auto local = day + hours(lt.tm.tm_hour) + minutes(lt.tm.tm_min) + seconds(lt.tm.tm_sec);
  EXPECT_EQ(local.time_since_epoch().count() - before, lt.utc_offset);
  // Fields and offset could agree and both be wrong; this at least holds the offset to the 14
  // hours that real zones reach.
  EXPECT_LE(std::abs(lt.utc_offset), 14 * 3600);
}
#endif

// A temporary error concerns one connection or a passing shortage, so a later accept may succeed.
// On a closed or non-listening socket a retry would fail the same way again, and a loop that
// retried would spin. Zero, no error, does not count as temporary.
TEST(Platform, AcceptErrorsThatLeaveTheListenerUsable) {
  struct Case {
    const char* name;
    int error_number;
    bool temporary;
  };
  // The numbers of the system's sockets: errno values, or WSA codes on Windows.
  const Case cases[] = {
#if defined(_WIN32)
    {"out of descriptors in the process", WSAEMFILE, true},
    {"peer gave up before the accept", WSAECONNABORTED, true},
    {"peer reset before the accept", WSAECONNRESET, true},
    {"out of buffer space", WSAENOBUFS, true},
    {"interrupted", WSAEINTR, true},
    {"nothing to accept yet", WSAEWOULDBLOCK, true},
    {"network down", WSAENETDOWN, true},
    {"host unreachable", WSAEHOSTUNREACH, true},
    {"listener closed", WSAEBADF, false},
    {"socket not listening", WSAEINVAL, false},
    {"not a socket", WSAENOTSOCK, false},
#else
    {"out of descriptors in the process", EMFILE, true},
    {"out of descriptors in the system", ENFILE, true},
    {"peer gave up before the accept", ECONNABORTED, true},
    {"out of buffer space", ENOBUFS, true},
    {"interrupted", EINTR, true},
    {"nothing to accept yet", EAGAIN, true},
    {"network down", ENETDOWN, true},
    {"host unreachable", EHOSTUNREACH, true},
    {"firewall refused one connection", EPERM, true},
#if defined(ENONET)
    {"machine not on the network", ENONET, true},
#endif
    {"listener closed", EBADF, false},
    {"socket not listening", EINVAL, false},
    {"not a socket", ENOTSOCK, false},
#endif
    {"no error", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTemporaryAcceptError(c.error_number), c.temporary);
  }
}

}  // namespace
}  // namespace common
