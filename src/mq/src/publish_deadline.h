#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/context.h"
#include "mq/mq.h"

namespace mq::detail {

// The failure of a publish whose broker outcome did not arrive in time.
inline common::Error PublishTimeoutError() {
  return common::Error("publish: context deadline exceeded", common::ErrorCode::kDeadline);
}

// Bounds every publish of a connector: its completion runs exactly once, with
// the broker's outcome or, when that has not come by the deadline, with
// PublishTimeoutError. One thread serves the deadlines of all publishes.
class PublishDeadlines final {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PublishDeadlines(std::chrono::milliseconds limit)
      : limit_(limit), state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_] { Run(*s); });
    thread_id_ = thread_.get_id();
  }
  ~PublishDeadlines() { Stop(); }
  PublishDeadlines(const PublishDeadlines&) = delete;
  PublishDeadlines& operator=(const PublishDeadlines&) = delete;

  // Whether the caller is the thread that delivers the time-outs (which
  // cannot Stop, since Stop joins it).
  bool OnTimerThread() const { return std::this_thread::get_id() == thread_id_; }

  // The connector's limit; zero or less means none.
  std::chrono::milliseconds limit() const { return limit_; }

  // Wraps `done` for one publish made with `ctx`: the deadline is the earlier
  // of the connector's limit and the context's own deadline. The returned
  // completion may be called any number of times from any thread; only the
  // first call (or the time-out) reaches `done`.
  PublishDone Arm(const common::Context& ctx, PublishDone done) {
    std::optional<Clock::time_point> when;
    if (limit_.count() > 0) when = Clock::now() + limit_;
    if (auto left = ctx.Remaining()) {
      auto by_ctx = Clock::now() + std::chrono::duration_cast<Clock::duration>(*left);
      if (!when || by_ctx < *when) when = by_ctx;
    }
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    if (!when) {
      return [once](common::Status st) { Fire(*once, std::move(st)); };
    }
    bool earliest = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped) {
        once->key = {};
      } else {
        once->key = {*when, state_->next_seq++};
        auto it = state_->pending.emplace(once->key, once).first;
        earliest = it == state_->pending.begin();
      }
    }
    // The timer thread sleeps until the earliest deadline; only a new earliest
    // one needs to wake it (with one limit for all, that is the first publish
    // after a quiet spell, not every publish).
    if (earliest) state_->cv.notify_one();
    return [once, weak = std::weak_ptr<State>(state_)](common::Status st) {
      if (once->fired.exchange(true)) return;
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->pending.erase(once->key);
      }
      Deliver(*once, std::move(st));
    };
  }

  // Publishes waiting for their outcome or their deadline.
  std::size_t pending() const {
    std::lock_guard lock(state_->mu);
    return state_->pending.size();
  }

  // Ends the timer thread; publishes still waiting fail with `why` now.
  void Stop(const common::Error& why = common::Error("publish: connector closed")) {
    std::map<Key, std::shared_ptr<Once>> rest;
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped) return;
      state_->stopped = true;
      rest.swap(state_->pending);
    }
    state_->cv.notify_one();
    if (thread_.joinable()) thread_.join();
    for (auto& [key, once] : rest) {
      if (!once->fired.exchange(true)) Deliver(*once, common::Fail(why));
    }
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  struct Once {
    std::atomic<bool> fired{false};
    PublishDone done;
    Key key{};
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<Key, std::shared_ptr<Once>> pending;
    std::uint64_t next_seq = 0;
    bool stopped = false;
  };

  static void Deliver(Once& once, common::Status st) {
    auto done = std::move(once.done);
    once.done = nullptr;
    if (done) done(std::move(st));
  }
  static void Fire(Once& once, common::Status st) {
    if (!once.fired.exchange(true)) Deliver(once, std::move(st));
  }

  static void Run(State& s) {
    std::unique_lock lock(s.mu);
    while (!s.stopped) {
      if (s.pending.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto it = s.pending.begin();
      if (it->first.first > Clock::now()) {
        // A copy: while this waits, a completing publish may erase the entry.
        const Clock::time_point when = it->first.first;
        s.cv.wait_until(lock, when);
        continue;
      }
      auto once = std::move(it->second);
      s.pending.erase(it);
      lock.unlock();
      Fire(*once, common::Fail(PublishTimeoutError()));
      lock.lock();
    }
  }

  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id thread_id_;  // thread_'s, kept apart: join() clears thread_'s own
};

}  // namespace mq::detail
