/*
 * Checks that a time is printed in the local zone with its offset, dropping the 999 milliseconds
 * instead of rounding up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fixtures.h"
#include "runtime/reporter.h"

namespace runtime {
namespace {

TEST(Rfc3339Local, WholeSecondsWithTheLocalOffset) {
  const auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC as positive, so "CST-8" is +08:00.
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CST-8", "2023-11-15T06:13:20+08:00"},
      {"NST+3:30", "2023-11-14T18:43:20-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    test_support::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(Rfc3339Local(t), c.want);
  }
}

}  // namespace
}  // namespace runtime
