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
// other: while publishes come more than twice a millisecond and the broker
// connection wrote less than a millisecond ago, they gather until that
// millisecond ends and go in one write, completing (at QoS 0) on this thread.
// Under load the broker is so woken once a millisecond, not once a publish; at
// a lower rate, or after a quiet spell, a publish goes at once. Publishes made
// without a scope, and blocking publishes, are written at once.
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
