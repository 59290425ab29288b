#pragma once

// A log sink that keeps every record written through it, for tests that check
// what was logged. Header-only, like fixtures.h.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace test_support {

class LogCapture final : public logging::Sink {
 public:
  void Write(std::string_view record) override {
    {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    }
    cv_.notify_all();
  }

  // Every record as written.
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // Every record parsed as a JSON line; a record that is not JSON (a text
  // logger's) comes back as {"msg": <its text>}.
  std::vector<nlohmann::json> Json() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : records()) out.push_back(Parse(r));
    return out;
  }

  // The only record; fails the test when there is not exactly one.
  std::string Single() const {
    auto all = records();
    if (all.size() != 1) {
      ADD_FAILURE() << "expected one record, got " << all.size();
      return {};
    }
    return all.front();
  }

  // Whether any record contains `text`.
  bool Contains(std::string_view text) const {
    for (const auto& r : records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The records whose message is `msg`.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& line : Json()) {
      if (line.value("msg", "") == msg) out.push_back(std::move(line));
    }
    return out;
  }
  std::size_t Count(const std::string& msg) const { return With(msg).size(); }

  // Waits until at least `n` records with message `msg` were written.
  bool WaitCount(const std::string& msg, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (const auto& r : records_) c += Parse(r).value("msg", "") == msg ? 1 : 0;
      return c >= n;
    });
  }

 private:
  static nlohmann::json Parse(const std::string& record) {
    nlohmann::json line = nlohmann::json::parse(record, nullptr, false);
    if (line.is_discarded() || !line.is_object()) return nlohmann::json{{"msg", record}};
    return line;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
};

}  // namespace test_support
