// The record update channel's time limits: each call's deadline, and the
// PING that finds a connection nobody answers on any more.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "grpc_h2_internal.h"

namespace runtime {
namespace {

using namespace h2_detail;

// Deadlines are checked at most this often: calls nearly always end long
// before theirs, and one timer wake-up per call would cost more than the call.
constexpr auto kDeadlineGranularity = std::chrono::milliseconds(10);
// While a server sends nothing but the answers to PINGs, PINGs are at least
// this far apart: gRPC servers close a connection that pings more often
// without calls or data between.
constexpr auto kQuietPingSpacing = std::chrono::minutes(5);

}  // namespace

void H2Channel::ArmDeadlines() {
  if (expiries_.empty() || !deadline_timer_ || closed_.load(std::memory_order_acquire)) return;
  const Deadline at = expiries_.front().at;
  if (armed_at_ && *armed_at_ <= at + kDeadlineGranularity) return;
  ArmTimerAt(at);
}

void H2Channel::ArmTimerAt(Deadline at) {
  armed_at_ = at;
  deadline_timer_->expires_at(at);
  deadline_timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec) return;
    self->Handle([&] { self->OnDeadlines(); });
  });
}

void H2Channel::OnDeadlines() {
  armed_at_.reset();
  const auto now = SteadyClock::now();
  while (!expiries_.empty() && expiries_.front().at <= now) {
    std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>());
    const Expiry e = expiries_.back();
    expiries_.pop_back();
    Call* c = e.call;
    if (c->gen != e.gen || c->state == Call::State::kFree) continue;
    if (c->conn != nullptr && c->conn->session_ != nullptr) {
      nghttp2_submit_rst_stream(c->conn->session_, NGHTTP2_FLAG_NONE, c->stream_id, NGHTTP2_CANCEL);
    }
    Finish(c, common::Fail(DeadlineError()));
  }
  if (expiries_.empty() || !deadline_timer_) return;
  // Later deadlines are checked together, a little late rather than one wake-up each.
  ArmTimerAt(std::max(expiries_.front().at, now + kDeadlineGranularity));
}

void H2Channel::ArmKeepalive(const std::shared_ptr<Conn>& conn, Deadline at) {
  conn->keepalive_.expires_at(at);
  conn->keepalive_.async_wait([self = shared_from_this(), conn](const std::error_code& ec) {
    if (ec || conn->state_ == Conn::State::kDead) return;
    self->Handle([&] { self->OnKeepalive(conn); });
  });
}

void H2Channel::OnKeepalive(const std::shared_ptr<Conn>& conn) {
  const auto now = SteadyClock::now();
  if (conn->ping_out_) {
    const Deadline give_up = conn->ping_sent_at_ + options_.ping_timeout;
    if (now < give_up) {
      ArmKeepalive(conn, give_up);
    } else {
      Dead(conn);
    }
    return;
  }
  Deadline next = conn->last_heard_ + options_.ping_interval;
  if (conn->quiet_ping_) next = std::max(next, conn->ping_sent_at_ + kQuietPingSpacing);
  if (now < next) {
    ArmKeepalive(conn, next);
    return;
  }
  nghttp2_submit_ping(conn->session_, NGHTTP2_FLAG_NONE, nullptr);
  conn->ping_out_ = true;
  conn->quiet_ping_ = true;
  conn->ping_sent_at_ = now;
  ScheduleFlush();
  ArmKeepalive(conn, now + options_.ping_timeout);
}

void H2Channel::Dead(const std::shared_ptr<Conn>& dead) {
  const std::shared_ptr<Conn> conn = dead;  // `dead` may be current_ itself, which Shut clears
  // Nothing comes back: what the calls in flight sent may never have arrived.
  // Each goes again once on the next connection (a record update sets the
  // same fields again); one that already went again fails.
  std::vector<Call*> inflight = conn->inflight_;
  std::sort(inflight.begin(), inflight.end(), [](Call* a, Call* b) { return a->stream_id < b->stream_id; });
  std::vector<Call*> again;
  for (Call* c : inflight) {
    conn->Remove(c);
    if (c->retried) {
      Finish(c, common::Fail(UnavailableError("keepalive watchdog timeout")));
    } else {
      c->retried = true;
      again.push_back(c);
    }
  }
  const bool was_current = current_ == conn;
  Shut(conn);
  if (was_current) NoteLoss(*conn);
  for (Call* c : again) Start(c);
}

}  // namespace runtime
