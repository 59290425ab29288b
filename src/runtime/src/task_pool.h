#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

// Runs each posted task at once on a thread of its own pool. Tasks may block
// for long (a driver operation waits on its terminal), so the pool grows
// whenever no thread is idle and shrinks again when threads stay idle.
class TaskPool final {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  // Waits for the running tasks; tasks still queued are dropped.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; it starts without waiting for other tasks.
  void Post(std::function<void()> task);

 private:
  void Work(std::uint64_t id);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace runtime
