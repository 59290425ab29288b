#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace test_support {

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
  // Waits until at least `n` items are recorded or `timeout` passes; returns a copy of the items.
  std::vector<T> WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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

// Polls `pred` until it holds or `timeout` passes, for state that offers no notification.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(PollMutex());
    PollCv().wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
