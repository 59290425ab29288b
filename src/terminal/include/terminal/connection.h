#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/encoding.h"

namespace terminal {

// One terminal's TCP connection: the socket on its own strand and a bounded
// outbox. Frames are written whole, in the order queued, by one flush at a
// time (the frames queued together go out in one write), so frames from the
// handler and from the command path never interleave. A write the socket
// cannot take at once finishes in a coroutine of its own; an idle connection
// holds neither a writer nor outbox memory. Other threads reach the
// connection only through its strand.
//
// A terminal that stops reading is dropped, never buffered for: the
// connection closes itself when its outbox is full or when a write has made
// no progress for the write time-out.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // A strand over the io_context's own executor: small enough to sit inside an
  // any_io_executor, so neither the connection's I/O objects nor each
  // operation started on it copy the executor to the heap.
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Takes an accepted socket (of an io_context); every operation on it runs
  // on the connection's own strand. `outbox_limit` frames may wait at most; a
  // write stalled for `write_timeout` (0: no limit) ends the connection.
  Connection(asio::ip::tcp::socket socket, std::size_t outbox_limit,
             std::chrono::milliseconds write_timeout = std::chrono::milliseconds(0));
  ~Connection();

  // Queues `frame` whole; completes with the write's outcome once it has been
  // written (or dropped). Callable from any thread. A full outbox closes the
  // connection: a terminal that does not read is dropped, not buffered for.
  template <typename Token>
  auto AsyncSend(common::Bytes frame, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this()](auto handler, common::Bytes bytes) mutable {
          auto waiter = std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler));
          Strand strand = self->strand_;
          asio::dispatch(strand, [self = std::move(self), bytes = std::move(bytes),
                                  waiter = std::move(waiter)]() mutable {
            self->Enqueue(std::move(bytes), std::move(waiter));
          });
        },
        token, std::move(frame));
  }

  // Closes the socket; the reader's next wait fails and the writer stops. Any thread.
  void Close();

  asio::ip::tcp::socket& socket() { return socket_; }
  const Strand& strand() const { return strand_; }
  // "host:port" of the peer, or empty once the socket is gone.
  const std::string& remote() const { return remote_; }
  // Why the connection closed itself ("outbox full", "write timeout"), or
  // empty. Read on the strand.
  const char* close_reason() const { return close_reason_; }

  // For the live session list (any thread): Unix milliseconds of the accept
  // and of the last read (0: none yet), and whether it is still open.
  std::int64_t connectedSinceMs() const { return connectedSinceMs_; }
  std::int64_t lastReadMs() const { return lastReadMs_.load(std::memory_order_relaxed); }
  bool open() const { return !closedFlag_.load(std::memory_order_relaxed); }
  void MarkRead();
  // The terminal went on to another instance of the group: the end of this
  // connection does not mark its vehicle offline. Any thread.
  void MarkMoved() { moved_.store(true, std::memory_order_relaxed); }
  bool moved() const { return moved_.load(std::memory_order_relaxed); }

  // Connections closed because their outbox was full (process-wide).
  static std::uint64_t DroppedForFullOutbox();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Complete(std::error_code ec) = 0;
  };
  template <typename Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void Complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable { h(ec); });
    }
    Handler handler;
  };
  struct Item {
    common::Bytes frame;
    std::unique_ptr<Waiter> waiter;
  };

  void Enqueue(common::Bytes frame, std::unique_ptr<Waiter> waiter);
  // Writes what the outbox holds, batch after batch, at once while the socket
  // takes the bytes; hands a batch the socket cannot take to FinishWrite.
  void Flush();
  // Waits, under the write time-out, until the socket took the rest of the
  // batch, then flushes again.
  asio::awaitable<void> FinishWrite();
  // Completes the waiters of the batch just written (or failed).
  void CompleteBatch(std::error_code ec);
  // Fails the frames still queued (the connection closed).
  void FailOutbox();
  void CloseOnStrand(const char* reason = nullptr);

  Strand strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer write_guard_;
  // Vectors, not deques: an idle connection holds no block.
  std::vector<Item> outbox_;                 // queued, not yet written
  std::vector<Item> batch_;                  // being written
  std::vector<asio::const_buffer> buffers_;  // what is left of the batch
  bool flushing_ = false;                    // a flush is queued or a write is in progress
  std::size_t outbox_limit_;
  std::chrono::milliseconds write_timeout_;
  std::uint64_t write_generation_ = 0;
  bool closed_ = false;
  const char* close_reason_ = "";
  std::string remote_;
  std::int64_t connectedSinceMs_ = 0;
  std::atomic<std::int64_t> lastReadMs_{0};
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> moved_{false};  // closed_, readable off the strand
};

}  // namespace terminal
