#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "runtime/reporter.h"

namespace runtime {
namespace {

// Runs with the process's zone set to `tz`, then restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339Local, WholeSecondsWithTheLocalOffset) {
  const auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CST-8", "2023-11-15T06:13:20+08:00"},
      {"NST+3:30", "2023-11-14T18:43:20-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneGuard zone(c.tz);
    EXPECT_EQ(Rfc3339Local(t), c.want);
  }
}

}  // namespace
}  // namespace runtime
