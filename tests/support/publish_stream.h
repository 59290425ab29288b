#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mq/mq.h"

namespace test_support {

// A steady stream of numbered publishes through a connector, one every
// `period`, each with its own deadline, recording when it started and how and
// when it ended. For fault tests: what was acknowledged, what failed, and
// whether every publish ended exactly once.
class PublishStream final {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
    bool ok = false;
    int outcomes = 0;  // must end up exactly 1
  };

  // Publishes the number as text to `topic` (the number is appended as the
  // last segment) through `mq`, with `ctx` plus `deadline` for each.
  PublishStream(mq::MQ& mq, common::Context ctx, std::vector<std::string> topic,
                std::chrono::milliseconds period, std::chrono::milliseconds deadline, std::size_t max_count)
      : mq_(mq), ctx_(std::move(ctx)), topic_(std::move(topic)), period_(period), deadline_(deadline) {
    entries_.reserve(max_count);
    thread_ = std::thread([this, max_count] { Run(max_count); });
  }
  ~PublishStream() { StopPublishing(); }

  void StopPublishing() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until `pred(entries)` holds or `timeout` passes.
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(entries_); });
  }

  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Acknowledged publishes that started after `t`.
  static std::size_t OkAfter(const std::vector<Entry>& es, Clock::time_point t) {
    std::size_t n = 0;
    for (const auto& e : es) n += (e.ok && e.started > t) ? 1 : 0;
    return n;
  }
  static std::size_t FailedAfter(const std::vector<Entry>& es, Clock::time_point t) {
    std::size_t n = 0;
    for (const auto& e : es) n += (e.outcomes > 0 && !e.ok && e.started > t) ? 1 : 0;
    return n;
  }
  static bool AllEnded(const std::vector<Entry>& es) {
    for (const auto& e : es) {
      if (e.outcomes == 0) return false;
    }
    return true;
  }

 private:
  void Run(std::size_t max_count) {
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < max_count && !stop_; ++i) {
      entries_.push_back(Entry{Clock::now(), std::nullopt, false, 0});
      lock.unlock();
      auto topic = topic_;
      topic.push_back(std::to_string(i));
      mq_.PublishAsync(ctx_.WithTimeout(deadline_), std::move(topic), std::to_string(i),
                       [this, i](common::Status st) {
                         {
                           std::lock_guard l(mu_);
                           Entry& e = entries_[i];
                           ++e.outcomes;
                           e.ok = static_cast<bool>(st);
                           e.ended = Clock::now();
                           // Notified under the lock: the waiter may destroy
                           // this stream as soon as it sees the outcome.
                           cv_.notify_all();
                         }
                       });
      lock.lock();
      cv_.wait_for(lock, period_, [&] { return stop_; });
    }
  }

  mq::MQ& mq_;
  common::Context ctx_;
  std::vector<std::string> topic_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Entry> entries_;
  std::thread thread_;
};

}  // namespace test_support
