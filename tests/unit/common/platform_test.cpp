#include "common/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "fixtures.h"

namespace common {
namespace {

TEST(Platform, LocalTimeFieldsAndOffsetFollowTheZone) {
  struct Case {
    const char* name;
    const char* zone;  // POSIX TZ rules: no zone database needed
    std::time_t t;
    int year, month, day, hour, minute, second;
    long offset;
  };
  const Case cases[] = {
      {"UTC", "UTC0", 1700000000, 2023, 11, 14, 22, 13, 20, 0},
      {"east of UTC crosses the date", "CST-8", 1700000000, 2023, 11, 15, 6, 13, 20, 8 * 3600},
      {"west of UTC", "EST5EDT,M3.2.0,M11.1.0", 1700000000, 2023, 11, 14, 17, 13, 20, -5 * 3600},
      {"summer time in force", "EST5EDT,M3.2.0,M11.1.0", 1690000000, 2023, 7, 22, 0, 26, 40, -4 * 3600},
      {"half-hour zone", "IST-5:30", 0, 1970, 1, 1, 5, 30, 0, 5 * 3600 + 1800},
      {"before the epoch", "CST-8", -86400, 1969, 12, 31, 8, 0, 0, 8 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedTimeZone zone(c.zone);
    const LocalTime lt = ToLocalTime(c.t);
    EXPECT_EQ(lt.tm.tm_year + 1900, c.year);
    EXPECT_EQ(lt.tm.tm_mon + 1, c.month);
    EXPECT_EQ(lt.tm.tm_mday, c.day);
    EXPECT_EQ(lt.tm.tm_hour, c.hour);
    EXPECT_EQ(lt.tm.tm_min, c.minute);
    EXPECT_EQ(lt.tm.tm_sec, c.second);
    EXPECT_EQ(lt.utc_offset, c.offset);
    EXPECT_EQ(LocalUtcOffset(c.t), c.offset);
  }
}

TEST(Platform, AcceptErrorsThatLeaveTheListenerUsable) {
  struct Case {
    const char* name;
    int error_number;
    bool temporary;
  };
  const Case cases[] = {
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
    {"no error", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTemporaryAcceptError(c.error_number), c.temporary);
  }
}

}  // namespace
}  // namespace common
