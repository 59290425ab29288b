#include "terminal/connection.h"

#include <stdexcept>

#include <asio/experimental/as_tuple.hpp>

#include "terminal/live_sessions.h"

namespace terminal {
namespace {

std::atomic<std::uint64_t> g_dropped_full{0};

// A burst of frames leaves the outbox's memory behind only up to this many.
constexpr std::size_t kKeptOutboxCapacity = 4;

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
      wake_(strand_),
      write_guard_(strand_),
      outbox_limit_(outbox_limit == 0 ? 1 : outbox_limit),
      write_timeout_(write_timeout) {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  // Reads and writes are tried at once and only wait when the socket is not ready.
  socket_.non_blocking(true, ec);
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
    CloseOnStrand("outbox full");
    return;
  }
  outbox_.push_back(Item{std::move(frame), std::move(waiter)});
  wake_.cancel_one();
}

asio::awaitable<std::error_code> Connection::WriteAll(std::vector<asio::const_buffer>& buffers) {
  using asio::experimental::as_tuple;
  std::error_code ec;
  // A terminal that reads keeps its socket buffer free: the frames go out now.
  std::size_t n = socket_.write_some(buffers, ec);
  if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
    Consume(buffers, ec ? 0 : n);
    ec.clear();
  }
  if (ec || buffers.empty()) co_return ec;

  // The socket is full: wait, but not longer than the write time-out.
  const std::uint64_t generation = ++write_generation_;
  if (write_timeout_.count() > 0) {
    write_guard_.expires_after(write_timeout_);
    write_guard_.async_wait([self = shared_from_this(), generation](std::error_code waitEc) {
      if (!waitEc && self->write_generation_ == generation) self->CloseOnStrand("write timeout");
    });
  }
  auto [writeEc, written] = co_await asio::async_write(socket_, buffers, as_tuple(asio::use_awaitable));
  ++write_generation_;
  if (write_timeout_.count() > 0) write_guard_.cancel();
  co_return writeEc;
}

asio::awaitable<void> Connection::Writer() {
  using asio::experimental::as_tuple;
  std::vector<Item> batch;
  std::vector<asio::const_buffer> buffers;
  while (!closed_) {
    if (outbox_.empty()) {
      co_await wake_.async_wait(as_tuple(asio::use_awaitable));
      continue;
    }
    // Every frame waiting goes out in one write: replies that became ready
    // together cost one system call.
    batch.swap(outbox_);
    buffers.clear();
    for (const auto& item : batch) buffers.push_back(asio::buffer(item.frame));
    std::error_code ec = co_await WriteAll(buffers);
    for (auto& item : batch) {
      if (!ec) CountFrameOut(item.frame);
      if (item.waiter) item.waiter->Complete(ec);
    }
    batch.clear();
    if (batch.capacity() > kKeptOutboxCapacity) batch.shrink_to_fit();
    if (buffers.capacity() > kKeptOutboxCapacity) buffers.shrink_to_fit();
    if (ec) CloseOnStrand();
  }
  for (auto& item : outbox_) {
    if (item.waiter) item.waiter->Complete(asio::error::operation_aborted);
  }
  outbox_.clear();
  outbox_.shrink_to_fit();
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
  wake_.cancel();
  write_guard_.cancel();
}

}  // namespace terminal
