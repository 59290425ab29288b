#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define JT808_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JT808_TEST_UNDER_TSAN 1
#endif
#endif

namespace test_support {

// How many times longer than in a plain build the code under test may take:
// ThreadSanitizer slows the process several times over, more on a busy
// machine. JT808_TEST_TIME_SCALE (a number from 1 to 100) sets it; otherwise
// it is 5 in a ThreadSanitizer build and 1 in any other.
inline double TimeScale() {
  static const double scale = [] {
    if (const char* env = std::getenv("JT808_TEST_TIME_SCALE"); env != nullptr && *env != '\0') {
      char* end = nullptr;
      const double v = std::strtod(env, &end);
      if (end != env && *end == '\0' && v >= 1 && v <= 100) return v;
    }
#ifdef JT808_TEST_UNDER_TSAN
    return 5.0;
#else
    return 1.0;
#endif
  }();
  return scale;
}

// `d` stretched by TimeScale(). For deadlines that bound how long something
// may take (a wait's give-up time, an upper bound on a duration), never for
// lower bounds or for settings of the code under test.
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * TimeScale()));
}

// A thread-safe list that tests append to from callbacks and wait on with a deadline.
template <typename T>
class Recorder final {
 public:
  void Add(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits until at least `n` items are recorded or `timeout` (stretched by
  // TimeScale()) passes; returns a copy of the items.
  std::vector<T> WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    timeout = Scaled(timeout);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Pause used between polls.
inline std::mutex& PollMutex() {
  static std::mutex mu;
  return mu;
}
inline std::condition_variable& PollCv() {
  static std::condition_variable cv;
  return cv;
}

// Polls `pred` until it holds or `timeout` (stretched by TimeScale()) passes,
// for state that offers no notification.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(PollMutex());
    PollCv().wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
