#include "task_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, BlockedTasksDoNotHoldBackNewOnes) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  bool ran = false;
  // Declared after the state its tasks use, so that it is destroyed first: a
  // released task may still be taking `mu` back when the test ends.
  TaskPool pool(50ms);
  constexpr int kTasks = 16;
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    // Every task runs at once although none of them has finished.
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return started == kTasks; }));
    release = true;
  }
  cv.notify_all();
  // Released threads take new work.
  pool.Post([&] {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return ran; }));
}

}  // namespace
}  // namespace runtime
