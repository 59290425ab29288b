#pragma once

// Small fixtures shared by the unit tests: a time zone for one test, a
// scratch directory that is removed afterwards. Header-only, so that every
// test folder can use them without linking anything.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace test_support {

// Sets the process's time zone (TZ) for one scope and restores the previous one.
// Seconds of the precise real-time clock, the one the code under test reads for
// "now". std::time reads the kernel's coarse clock, which can lag the precise one
// across a second boundary, so a bound taken with it can come out a second short.
inline std::int64_t UnixSecondsNow() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  return static_cast<std::int64_t>(ts.tv_sec);
}

class ScopedTimeZone final {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir final {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() /
             ("jt808-test-" + std::to_string(rd()) + "-" + std::to_string(rd())))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  // Writes `text` to `name` inside the directory, replacing what was there.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(File(name), std::ios::binary) << text;
  }

 private:
  std::string path_;
};

}  // namespace test_support
