#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace logging::testing {

// Keeps every record written to it.
class CaptureSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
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

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace logging::testing
