#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mq::detail {

// One thread that runs posted tasks in order, some of them after a delay.
// Connectors use it so that broker callbacks never run user code on the
// broker client's own threads.
class Worker final {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `fn` on the worker thread after the tasks posted before it.
  void Post(std::function<void()> fn) { PostAfter(std::chrono::milliseconds(0), std::move(fn)); }

  // Runs `fn` on the worker thread once `delay` has passed.
  void PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // The sequence number keeps tasks due at the same time in posting order.
      tasks_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, next_seq_++), std::move(fn));
    }
    cv_.notify_one();
  }

  // Drops the tasks not yet started and joins the thread. Must not be called from the worker.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      tasks_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = tasks_.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto fn = std::move(it->second);
      tasks_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, unsigned long long>, std::function<void()>>
      tasks_;
  unsigned long long next_seq_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace mq::detail
