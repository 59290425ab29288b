#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

// Identity of a context key. Each key is one static object; two keys never
// collide because lookups compare addresses, not names.
struct ContextKey {
  const char* name;
};

class CancelState;

// Cancels the context it was returned with (and every context derived from it).
// Calling it more than once is harmless. Always call it when the work ends, so
// that the parent forgets the child.
using CancelFunc = std::function<void()>;

// A request context: an immutable chain of values, an optional deadline and an
// optional cancellation signal. Deriving never changes the parent. Copying is cheap.
class Context {
 public:
  using Clock = std::chrono::system_clock;

  // The empty context: no values, no deadline, never cancelled.
  Context() = default;
  static Context Background() { return Context(); }

  // A child holding `value` under `key`; lookups find the nearest value.
  template <typename T>
  Context WithValue(const ContextKey& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const Node>(Node{values_, &key, std::any(std::move(value))});
    return c;
  }

  // The value stored under `key` if it holds a T, else nullptr.
  template <typename T>
  const T* Value(const ContextKey& key) const {
    for (const Node* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

  // True if any value is stored under `key`.
  bool Has(const ContextKey& key) const;

  // A child that ends at `when` (or at the parent's deadline, if earlier).
  Context WithDeadline(Clock::time_point when) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child that ends when the returned function is called or the parent ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that keeps the values but has neither deadline nor cancellation.
  Context WithoutCancel() const;

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left until the deadline (zero when passed), or nullopt without deadline.
  std::optional<Clock::duration> Remaining() const;
  // Cancelled, or past the deadline.
  bool Done() const;
  // Whether the context carries a cancellation signal (cancelled already or not).
  bool CanBeCancelled() const { return cancel_ != nullptr; }
  // Why the context ended: "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // Deadlines do not trigger it; callers wait on `deadline()` with a timer.
  // Returns an id for `RemoveOnCancel`, or 0 when `fn` ran at once or the
  // context can never be cancelled.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    const ContextKey* key;
    std::any value;
  };
  std::shared_ptr<const Node> values_;
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
};

// Shared cancellation signal of a context and its descendants.
class CancelState {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  void Cancel();
  std::uint64_t Add(std::function<void()> fn);
  void Remove(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace common
