#pragma once

#include <memory>

namespace asio {
class io_context;
}

namespace mq {

namespace detail {
struct LoopThread;
}

// Marks the current thread, for the scope's lifetime, as the one that runs
// `io`. Its asynchronous publishes over MQTT may then wait a little for each
// other: when they come fast enough that a window holds two, they gather
// until the window ends and go in one write, completing (at QoS 0) on this
// thread. The window lasts as long as a few dozen publishes take to come, at
// most the connector's `GatherWindow`, so the broker is woken once a window,
// not once a publish; at a lower rate, after a quiet spell, or with no
// window, a publish goes at once. Publishes made without a scope, and
// blocking publishes, are written at once.
//
// Only the thread that runs `io` may enter a scope for it, and nothing on it
// may block waiting for an asynchronous publish it made. The destructor
// writes what is still gathered.
class PublishBatchScope final {
 public:
  explicit PublishBatchScope(asio::io_context& io);
  ~PublishBatchScope();
  PublishBatchScope(const PublishBatchScope&) = delete;
  PublishBatchScope& operator=(const PublishBatchScope&) = delete;

 private:
  std::shared_ptr<detail::LoopThread> loop_;
  std::shared_ptr<detail::LoopThread> previous_;
};

}  // namespace mq
