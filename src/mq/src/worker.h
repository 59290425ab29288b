#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace mq::detail {

// One thread that runs posted tasks in order, some of them after a delay.
// Connectors use it so that broker callbacks never run user code on the
// broker client's own threads.
class Worker final {
 public:
  Worker() : state_(std::make_shared<State>()), thread_([s = state_] { Run(*s); }) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `fn` on the worker thread after the tasks posted before it.
  void Post(std::function<void()> fn) { PostAfter(std::chrono::milliseconds(0), std::move(fn)); }

  // Runs `fn` on the worker thread once `delay` has passed.
  void PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped) return;
      // The sequence number keeps tasks due at the same time in posting order.
      state_->tasks.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, state_->next_seq++),
                            std::move(fn));
    }
    state_->cv.notify_one();
  }

  // Drops the tasks not yet started and lets the thread end after the task it
  // is running, without waiting for it (for threads that must not block).
  void Detach() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
      state_->tasks.clear();
    }
    state_->cv.notify_one();
    if (thread_.joinable()) thread_.detach();
  }

  // Drops the tasks not yet started and ends the thread: joins it, or, when
  // called from a task on the worker itself, lets it end after that task.
  void Stop() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
      state_->tasks.clear();
    }
    state_->cv.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::pair<std::chrono::steady_clock::time_point, unsigned long long>, std::function<void()>>
        tasks;
    unsigned long long next_seq = 0;
    bool stopped = false;
  };

  static void Run(State& s) {
    std::unique_lock lock(s.mu);
    while (!s.stopped) {
      if (s.tasks.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto it = s.tasks.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        // A copy: while this waits, Stop may clear the tasks.
        const auto when = it->first.first;
        s.cv.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second);
      s.tasks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace mq::detail
