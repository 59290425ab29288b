#pragma once

// Small fixtures shared by the unit tests: a time zone for one test, a
// scratch directory that is removed afterwards. Header-only; the time zone
// needs driver::common, which every test that sets a zone links.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "common/platform.h"

namespace test_support {

// Seconds of the precise real-time clock, the one the code under test reads for
// "now". std::time reads the kernel's coarse clock, which can lag the precise one
// across a second boundary, so a bound taken with it can come out a second short.
inline std::int64_t UnixSecondsNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

// Sets the process's time zone (TZ) for one scope and restores the previous one.
class ScopedTimeZone final {
 public:
  // `tz` as TZ holds it; nullptr for no TZ (the system's zone).
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    common::SetTimeZoneVariable(tz);
  }
  ~ScopedTimeZone() { common::SetTimeZoneVariable(old_ ? old_->c_str() : nullptr); }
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
