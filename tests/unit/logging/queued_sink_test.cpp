#include "logging/queued_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/rate_limit.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// What reached the output, and a gate that holds the writer thread (a stuck
// terminal) until opened.
struct Output {
  std::mutex mu;
  std::string text;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> entered{false};

  QueuedSink::Output Fn() {
    return [this](std::string_view records) {
      entered = true;
      opened.wait();
      std::lock_guard lock(mu);
      text.append(records);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Writers on several threads while the output is stuck: none of them waits
// for it, what exceeds the bound is dropped and counted, and once the output
// moves every kept record arrives whole, each thread's in its own order,
// followed by a note of the count dropped.
TEST(QueuedSink, StuckOutputNeverHoldsWritersAndRecordsStayWhole) {
  struct Case {
    const char* name;
    std::size_t bound;
    bool expect_drops;
  };
  const Case cases[] = {{"room for all", 8u << 20, false}, {"bound bites", 16u << 10, true}};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    QueuedSink sink(out.Fn(), c.bound);
    sink.Write("first\n");
    while (!out.entered) std::this_thread::yield();  // the writer thread is now stuck in the output

    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < kPerThread; ++i)
          sink.Write("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // nobody waited for the stuck output

    out.gate.set_value();
    ASSERT_TRUE(sink.Flush(10s));
    const auto lines = out.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "first");
    std::map<int, int> last;  // thread -> last index seen
    std::size_t kept = 0;
    std::string note;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      int t = -1, n = -1;
      if (std::sscanf(lines[i].c_str(), "t%d %d", &t, &n) != 2) {
        note = lines[i];
        continue;
      }
      ASSERT_TRUE(t >= 0 && t < kThreads && n >= 0 && n < kPerThread) << lines[i];
      EXPECT_GT(n, last.contains(t) ? last[t] : -1) << "thread " << t << " out of order";
      last[t] = n;
      ++kept;
    }
    EXPECT_EQ(kept + sink.dropped(), std::size_t{kThreads * kPerThread});
    if (c.expect_drops) {
      EXPECT_GT(sink.dropped(), 0u);
      EXPECT_EQ(note, "logging: " + std::to_string(sink.dropped()) +
                          " records dropped while the output was blocked");
    } else {
      EXPECT_EQ(sink.dropped(), 0u);
      EXPECT_EQ(note, "");
    }
  }
}

TEST(QueuedSink, DestructionWritesWhatIsPending) {
  std::string text;
  {
    QueuedSink sink([&text](std::string_view r) { text.append(r); });
    for (int i = 0; i < 100; ++i) sink.Write("line\n");
  }
  EXPECT_EQ(text.size(), 500u);
}

TEST(RateLimiter, LetsABurstThroughPerWindowAndCountsTheRest) {
  using Clock = RateLimiter::Clock;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> expected;  // nullopt: suppressed; n: let through after n suppressed
  };
  struct Case {
    const char* name;
    std::uint32_t burst;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"burst then silence then count",
       2,
       {{0ms, 0}, {1ms, 0}, {2ms, std::nullopt}, {3ms, std::nullopt}, {1000ms, 2}, {1001ms, 0}}},
      {"window restarts at the first line after it",
       1,
       {{0ms, 0}, {999ms, std::nullopt}, {1000ms, 1}, {1500ms, std::nullopt}, {2000ms, 1}}},
      {"zero burst suppresses everything", 0, {{0ms, std::nullopt}, {5000ms, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter(c.burst, 1s);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      EXPECT_EQ(limiter.Allow(t0 + s.at), s.expected);
    }
  }
}

TEST(RateLimiter, ConcurrentCallersShareOneBudget) {
  RateLimiter limiter(100, std::chrono::hours(1));
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += limiter.Allow().has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace logging
