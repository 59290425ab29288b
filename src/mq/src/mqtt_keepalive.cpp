// Keep-alive: pings while the link is quiet, the wait for their answer, and
// the broker that keeps answering pings but no longer acknowledges publishes.
#include <fmt/format.h>

#include "mqtt_connection.h"
#include "mqtt_internal.h"

namespace mq::mqtt {

void Connection::ArmKeepAlive(std::uint64_t gen, Clock::time_point at) {
  keep_alive_timer_.expires_at(at);
  keep_alive_timer_.async_wait([this, gen](std::error_code ec) {
    if (!ec) OnKeepAlive(gen);
  });
}

// Pings when nothing was sent or received for the keep-alive period (the
// broker's, when its CONNACK set one); a ping unanswered for kPingWait after
// it was written loses the connection, and so does a broker that has owed
// an acknowledgement for a whole period.
void Connection::OnKeepAlive(std::uint64_t gen) {
  const auto period = std::chrono::seconds(keep_alive_now_);
  const auto now = Clock::now();
  bool stalled = false;
  bool ping_written = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !connected_) return;
    ExpireLocked(now);
    // Pings alone would not notice a broker that keeps the link but no
    // longer serves the session.
    stalled = unanswered_ > 0 && owed_since_ + period <= now;
    if (!stalled) {
      // A connector that only publishes at QoS 0 hears nothing from the
      // broker; it pings when either direction was quiet for the period, so
      // that a broker gone silent is noticed even while publishes flow.
      auto next = std::min(last_send_, last_receive_) + period;
      if (next <= now) {
        if (!ping_outstanding_) {
          const std::size_t before = out_.size();
          EncodePingreq(out_);
          queued_ += out_.size() - before;
          ping_end_ = queued_;
          FlushLocked();
          last_send_ = now;
          ping_outstanding_ = true;
          // Behind a backlog the ping waits its turn: its answer is awaited
          // from when the kernel takes it (see OnWritten).
          ping_written = sent_ >= ping_end_;
          ping_unwritten_ = !ping_written;
        }
        next = now + period;
      }
      if (unanswered_ > 0) next = std::min(next, owed_since_ + period);
      ArmKeepAlive(gen, next);
    }
  }
  if (stalled) {
    // Its publishes fail with the connection, as on any loss.
    Lose(fmt::format("no acknowledgement from the broker within {} s", keep_alive_now_));
    return;
  }
  if (ping_written) AwaitPingresp(gen);
}

void Connection::AwaitPingresp(std::uint64_t gen) {
  ping_timer_.expires_after(kPingWait);
  ping_timer_.async_wait([this, gen](std::error_code ec) {
    if (ec || !ping_outstanding_) return;
    bool current;
    {
      std::lock_guard lock(mu_);
      current = gen == gen_;
    }
    if (current) Lose(fmt::format("no PINGRESP within {} s", kPingWait.count()));
  });
}

}  // namespace mq::mqtt
