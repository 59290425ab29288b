/*
 * Worker threads share one queue guarded by mu_. Post queues a task, then wakes an idle worker or
 * starts a thread. Work runs tasks until idle_timeout_ passes without one, then leaves its id in
 * finished_ for a later Post to join.
 */
#include "task_pool.h"

namespace runtime {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined without mu_, because workers must retake it to leave Work.
  for (auto& [id, t] : threads) t.join();
}

void TaskPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  JoinFinished(lock);
  queue_.push_back(std::move(task));
  // Compares against the whole queue: with one idle worker and one task still unclaimed, the size
  // is now 2, so a new thread starts.
  if (idle_ >= queue_.size()) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  std::uint64_t id = next_id_++;
  threads_.emplace(id, std::thread([this, id] { Work(id); }));
}

void TaskPool::JoinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (std::uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();  // they have left Work already
  lock.lock();
}

void TaskPool::Work(std::uint64_t id) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle for too long: leave, the next Post joins this thread
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the captures while mu_ is free; a destructor calling Post would otherwise deadlock.
    task = nullptr;
    lock.lock();
  }
  if (!stopping_) finished_.push_back(id);
}

}  // namespace runtime
