#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace logging {

// A lock for a limiter only one strand or thread uses.
struct NoLock {
  void lock() {}
  void unlock() {}
};

// Lets at most `burst` lines through in each `window`, and counts the rest.
// One line at the call site:
//
//   if (auto suppressed = limiter.Allow()) log.Errorf("... (suppressed {})", *suppressed);
//
// Allow returns nullopt for a line to drop, else how many lines were dropped
// since the last one let through (0 most of the time). `RateLimiter` is
// thread-safe; `LocalRateLimiter` (no lock, a few bytes) serves one strand.
template <typename Mutex>
class BasicRateLimiter final {
 public:
  using Clock = std::chrono::steady_clock;

  BasicRateLimiter(std::uint32_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  std::optional<std::uint64_t> Allow() { return Allow(Clock::now()); }
  // The same at a given time (for tests).
  std::optional<std::uint64_t> Allow(Clock::time_point now) {
    std::lock_guard<Mutex> lock(mu_);
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= burst_) {
      ++suppressed_;
      return std::nullopt;
    }
    ++used_;
    const std::uint64_t dropped = suppressed_;
    suppressed_ = 0;
    return dropped;
  }

 private:
  const std::uint32_t burst_;
  const Clock::duration window_;
  [[no_unique_address]] Mutex mu_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::uint32_t used_ = 0;
  std::uint64_t suppressed_ = 0;
};

using RateLimiter = BasicRateLimiter<std::mutex>;
using LocalRateLimiter = BasicRateLimiter<NoLock>;

}  // namespace logging
