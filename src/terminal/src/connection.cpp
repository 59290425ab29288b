#include "terminal/connection.h"

#include <asio/experimental/as_tuple.hpp>

#include "terminal/live_sessions.h"

namespace terminal {
namespace {

std::atomic<std::uint64_t> g_dropped_full{0};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::size_t outbox_limit)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      wake_(strand_),
      outbox_limit_(outbox_limit == 0 ? 1 : outbox_limit) {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  wake_.expires_at(asio::steady_timer::time_point::max());
  connectedSinceMs_ = NowMs();
}

void Connection::MarkRead() { lastReadMs_.store(NowMs(), std::memory_order_relaxed); }

Connection::~Connection() = default;

std::uint64_t Connection::DroppedForFullOutbox() { return g_dropped_full.load(std::memory_order_relaxed); }

void Connection::Start() {
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->Writer(); }, asio::detached);
}

void Connection::Enqueue(common::Bytes frame, std::unique_ptr<Waiter> waiter) {
  if (closed_) {
    waiter->Complete(asio::error::not_connected);
    return;
  }
  if (outbox_.size() >= outbox_limit_) {
    g_dropped_full.fetch_add(1, std::memory_order_relaxed);
    waiter->Complete(asio::error::no_buffer_space);
    CloseOnStrand();
    return;
  }
  outbox_.push_back(Item{std::move(frame), std::move(waiter)});
  wake_.cancel_one();
}

asio::awaitable<void> Connection::Writer() {
  using asio::experimental::as_tuple;
  while (!closed_) {
    if (outbox_.empty()) {
      co_await wake_.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    Item item = std::move(outbox_.front());
    outbox_.pop_front();
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(item.frame), as_tuple(asio::use_awaitable));
    if (!ec) CountFrameOut(item.frame);
    if (item.waiter) item.waiter->Complete(ec);
    if (ec) CloseOnStrand();
  }
  while (!outbox_.empty()) {
    if (outbox_.front().waiter) outbox_.front().waiter->Complete(asio::error::operation_aborted);
    outbox_.pop_front();
  }
}

void Connection::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void Connection::CloseOnStrand() {
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true, std::memory_order_relaxed);
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_.cancel();
}

}  // namespace terminal
