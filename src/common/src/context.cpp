/*
 * Derives contexts without touching the original: the functions here return a new Context that
 * shares the value chain. Copies also share one CancelState, so cancelling it shows in all of
 * them, and it reaches child contexts through callbacks. A deadline runs no callback; it shows
 * when Err() or Remaining() is asked.
 */
#include "common/context.h"

namespace common {

bool Context::Has(const ContextKey& key) const {
  for (const Node* n = values_.get(); n != nullptr; n = n->parent.get()) {
    // Keys match by address, so the lookup needs the very ContextKey object that was stored.
    if (n->key == &key) return true;
  }
  return false;
}

Context Context::WithDeadline(Clock::time_point when) const {
  Context c = *this;
  // A child can shorten the deadline but not extend it: 10 s asked under 5 s stays 5 s.
  if (!c.deadline_ || when < *c.deadline_) c.deadline_ = when;
  return c;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  c.cancel_ = state;
  std::shared_ptr<CancelState> parent = cancel_;
  std::uint64_t parent_id = 0;
  if (parent) {
    // The parent's list must not keep a finished child alive, hence the weak pointer. If the
    // parent is already cancelled, Add runs this at once and returns 0.
    std::weak_ptr<CancelState> weak = state;
    parent_id = parent->Add([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  CancelFunc cancel = [state, parent, parent_id] {
    state->Cancel();
    if (parent && parent_id != 0) parent->Remove(parent_id);
  };
  return {std::move(c), std::move(cancel)};
}

Context Context::WithoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (cancel_ && cancel_->cancelled()) return Error("context canceled", ErrorCode::kCanceled);
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error("context deadline exceeded", ErrorCode::kDeadline);
  }
  return std::nullopt;
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return 0;
  return cancel_->Add(std::move(fn));
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  if (cancel_ && id != 0) cancel_->Remove(id);
}

void CancelState::Cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    run.swap(callbacks_);
  }
  // The lock is released by now, so a callback may call Add or Remove on this state.
  for (auto& [id, fn] : run) fn();
}

std::uint64_t CancelState::Add(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Cancel came first and its swap missed this callback, so it runs here, on the caller's thread.
  fn();
  return 0;
}

void CancelState::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

}  // namespace common
