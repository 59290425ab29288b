#include "terminal/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <stdexcept>

#include "terminal/live_sessions.h"

namespace terminal {
namespace {

std::atomic<std::uint64_t> g_dropped_full{0};

// Drops the written prefix of `buffers`.
void Consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t done = 0;
  while (done < buffers.size() && n >= buffers[done].size()) n -= buffers[done++].size();
  if (done < buffers.size() && n > 0) buffers[done] += n;
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Connection::Strand StrandOf(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  if (io == nullptr) throw std::invalid_argument("connection socket is not an io_context socket");
  return asio::make_strand(*io);
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::size_t outbox_limit,
                       std::chrono::milliseconds write_timeout)
    : strand_(StrandOf(socket.get_executor())),
      socket_(std::move(socket)),
      write_guard_(strand_),
      outbox_limit_(outbox_limit == 0 ? 1 : outbox_limit),
      write_timeout_(write_timeout) {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  // Reads and writes are tried at once and only wait when the socket is not ready.
  socket_.non_blocking(true, ec);
  connectedSinceMs_ = NowMs();
}

void Connection::MarkRead() { lastReadMs_.store(NowMs(), std::memory_order_relaxed); }

Connection::~Connection() = default;

std::uint64_t Connection::DroppedForFullOutbox() { return g_dropped_full.load(std::memory_order_relaxed); }

void Connection::Enqueue(common::Bytes frame, std::unique_ptr<Waiter> waiter) {
  if (closed_) {
    waiter->Complete(asio::error::not_connected);
    return;
  }
  if (outbox_.size() >= outbox_limit_) {
    g_dropped_full.fetch_add(1, std::memory_order_relaxed);
    waiter->Complete(asio::error::no_buffer_space);
    CloseOnStrand("outbox full");
    return;
  }
  outbox_.push_back(Item{std::move(frame), std::move(waiter)});
  if (!flushing_) {
    // Every frame queued in this turn of the strand goes out in the same write.
    flushing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->Flush(); });
  }
}

void Connection::Flush() {
  while (!outbox_.empty() && !closed_) {
    batch_.swap(outbox_);
    buffers_.clear();
    for (const auto& item : batch_) buffers_.push_back(asio::buffer(item.frame));
    // A terminal that reads keeps its socket buffer free: the frames go out now.
    std::error_code ec;
    const std::size_t n = socket_.write_some(buffers_, ec);
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
      Consume(buffers_, ec ? 0 : n);
      ec.clear();
    }
    if (!ec && !buffers_.empty()) {
      // The socket is full: the rest waits in a coroutine of its own, which
      // goes on flushing when it is done. Only then does a connection hold one.
      asio::co_spawn(strand_, [self = shared_from_this()] { return self->FinishWrite(); }, asio::detached);
      return;
    }
    CompleteBatch(ec);
  }
  flushing_ = false;
  if (closed_) FailOutbox();
  // An idle connection holds no outbox memory.
  outbox_ = std::vector<Item>();
  batch_ = std::vector<Item>();
  buffers_ = std::vector<asio::const_buffer>();
}

asio::awaitable<void> Connection::FinishWrite() {
  using asio::experimental::as_tuple;
  const std::uint64_t generation = ++write_generation_;
  if (write_timeout_.count() > 0) {
    write_guard_.expires_after(write_timeout_);
    write_guard_.async_wait([self = shared_from_this(), generation](std::error_code waitEc) {
      if (!waitEc && self->write_generation_ == generation) self->CloseOnStrand("write timeout");
    });
  }
  auto [ec, written] = co_await asio::async_write(socket_, buffers_, as_tuple(asio::use_awaitable));
  ++write_generation_;
  if (write_timeout_.count() > 0) write_guard_.cancel();
  CompleteBatch(ec);
  Flush();
}

void Connection::CompleteBatch(std::error_code ec) {
  for (auto& item : batch_) {
    if (!ec) CountFrameOut(item.frame);
    if (item.waiter) item.waiter->Complete(ec);
  }
  batch_.clear();
  if (ec) CloseOnStrand();
}

void Connection::FailOutbox() {
  for (auto& item : outbox_) {
    if (item.waiter) item.waiter->Complete(asio::error::operation_aborted);
  }
  outbox_ = std::vector<Item>();
}

void Connection::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void Connection::CloseOnStrand(const char* reason) {
  if (closed_) return;
  closed_ = true;
  if (reason) close_reason_ = reason;
  closedFlag_.store(true, std::memory_order_relaxed);
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  write_guard_.cancel();
  // A write in progress fails now and its coroutine fails the rest; otherwise
  // the frames still queued fail here.
  if (!flushing_) FailOutbox();
}

}  // namespace terminal
