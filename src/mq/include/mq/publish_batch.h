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
// `io`. The asynchronous publishes it makes meanwhile over MQTT gather until
// the end of the thread's current turn (once the handlers ready to run have
// run) and go to the broker in one write; at QoS 0 they then complete on this
// thread. Several reports read in one turn so cost one write to the broker and
// one wake-up of it, not one each. Publishes made without a scope, and
// blocking publishes, are written at once.
//
// Only the thread that runs `io` may enter a scope for it, and nothing on it
// may block waiting for an asynchronous publish it made: the write happens
// after the current handler returns. The destructor writes what is still
// gathered.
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
