#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace mq::detail {

// Ties the close function handed out by a constructor to the connector's
// lifetime: calling it after the connector is gone does nothing.
class CloseLink final {
 public:
  explicit CloseLink(std::function<void()> close) : state_(std::make_shared<State>()) {
    state_->close = std::move(close);
  }
  ~CloseLink() { Detach(); }
  CloseLink(const CloseLink&) = delete;
  CloseLink& operator=(const CloseLink&) = delete;

  // The function to give to the caller; runs the close once.
  std::function<void()> Function() const {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      if (auto fn = std::move(state->close)) {
        state->close = nullptr;
        fn();
      }
    };
  }
  // Forgets the connector; waits for a close in progress.
  void Detach() {
    std::lock_guard lock(state_->mu);
    state_->close = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    std::function<void()> close;
  };
  std::shared_ptr<State> state_;
};

}  // namespace mq::detail
