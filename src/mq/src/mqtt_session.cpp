// The session on one connection: publishes and their output buffer, the
// in-flight window with its deadlines, the broker's packets, and the loss
// of the connection.
#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "common/system.h"
#include "logging/logger.h"
#include "mq/context_keys.h"
#include "loop_thread.h"
#include "mq/topic.h"
#include "mqtt_connection.h"
#include "mqtt_internal.h"

namespace mq::mqtt {

asio::awaitable<std::string> Connection::Serve() {
  while (true) {
    std::size_t off = 0;
    while (true) {
      Packet p;
      std::size_t used = 0;
      std::string why;
      const auto r = Decode({rbuf_.data() + off, rhave_ - off}, version_, kMaxIncomingPacket, p, used, &why);
      if (r == DecodeResult::kNeedMore) break;
      if (r == DecodeResult::kMalformed) co_return "malformed packet from the broker: " + why;
      if (auto cause = OnPacket(p)) co_return *cause;
      // A handler may have closed the connector: nothing more reaches it.
      if (closed_.load()) co_return "connector closed";
      off += used;
    }
    std::copy(rbuf_.begin() + off, rbuf_.begin() + rhave_, rbuf_.begin());
    rhave_ -= off;
    if (rhave_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
    auto [ec, n] = co_await ReadSome(asio::buffer(rbuf_.data() + rhave_, rbuf_.size() - rhave_));
    if (ec == asio::error::eof) co_return "connection closed by the broker";
    if (ec) co_return ec.message();
    rhave_ += n;
    last_receive_ = Clock::now();
  }
}

// Ends the connection (once, whoever notices first): everything waiting on it fails.
void Connection::Lose(const std::string& cause) {
  Waiting waiting;
  bool closing;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return;
    connected_ = false;
    closing = closing_;
    ++gen_;
    lost_cause_ = cause;
    fd_ = kNoSocket;
    std::error_code ec;
    socket_.close(ec);
    writing_ = false;
    out_.clear();
    writing_buf_.clear();
    waiting = TakeWaitingLocked();
    held_.clear();
    held_head_ = 0;
    held_sizes_.clear();
    in_window_ = 0;
    unanswered_ = 0;
    next_expiry_ = Clock::time_point::max();
  }
  idle_cv_.notify_all();
  keep_alive_timer_.cancel();
  ping_timer_.cancel();
  ping_outstanding_ = false;
  ping_unwritten_ = false;
  const common::Error why = MqttError("connection lost: " + cause);
  waiting.Fail(why, why);
  if (!closing) events_.lost(cause);
}

Connection::Waiting Connection::TakeWaitingLocked() {
  Waiting w;
  w.unsent.swap(unsent_);
  w.inflight.swap(inflight_);
  w.requests.swap(requests_);
  return w;
}

void Connection::Waiting::Fail(const common::Error& publishes, const common::Error& requests_error) {
  for (auto& u : unsent) u.done(common::Fail(publishes));
  // Completions run once: those that timed out already ignore this.
  for (auto& [id, entry] : inflight) entry.done(common::Fail(publishes));
  for (auto& [id, w] : requests) w->Set(common::Fail(requests_error));
}

void Connection::FlushLocked() {
  if (writing_ || out_.empty() || !connected_) return;
  last_send_ = Clock::now();
  std::size_t taken = 0;
  if (fd_ != kNoSocket) {
    const std::ptrdiff_t n = common::SendNoWait(fd_, out_.data(), out_.size());
    if (n > 0) {
      taken = static_cast<std::size_t>(n);
      sent_ += taken;
    }
    if (taken == out_.size()) {
      out_.clear();
      return;
    }
  }
  // The rest goes from the connection's thread (over TLS, all of it); a send
  // that failed outright fails there too, and the connection is lost with its error.
  writing_ = true;
  writing_buf_.swap(out_);
  out_.clear();
  write_from_ = taken;
  asio::post(io_, [this, gen = gen_] { StartWrite(gen); });
}

void Connection::StartWrite(std::uint64_t gen) {
  asio::const_buffer buf;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !writing_) return;
    buf = asio::buffer(writing_buf_.data() + write_from_, writing_buf_.size() - write_from_);
  }
  auto written = [this, gen](std::error_code ec, std::size_t n) { OnWritten(gen, ec, n); };
#ifdef JT808_HAVE_OPENSSL
  if (tls_) {
    asio::async_write(*tls_, buf, std::move(written));
    return;
  }
#endif
  asio::async_write(socket_, buf, std::move(written));
}

void Connection::OnWritten(std::uint64_t gen, std::error_code ec, std::size_t n) {
  if (ec) {
    bool current;
    {
      std::lock_guard lock(mu_);
      current = gen == gen_;
    }
    if (current) Lose(ec.message());
    return;
  }
  bool more = false;
  bool ping_written = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    sent_ += n;
    ping_written = ping_unwritten_ && sent_ >= ping_end_;
    while (!unsent_.empty() && unsent_.front().end <= sent_) {
      completed_.push_back(std::move(unsent_.front().done));
      unsent_.pop_front();
    }
    writing_buf_.clear();
    if (writing_buf_.capacity() > kKeptCapacity) writing_buf_.shrink_to_fit();
    if (out_.empty()) {
      writing_ = false;
    } else {
      // A burst gathered while the kernel was busy goes out in one write.
      writing_buf_.swap(out_);
      write_from_ = 0;
      more = true;
    }
  }
  if (ping_written) AwaitPingresp(gen);
  if (more) StartWrite(gen);
  idle_cv_.notify_all();
  for (auto& done : completed_) done(common::Ok());
  completed_.clear();
}

std::uint16_t Connection::NextIdLocked() {
  do {
    ++next_id_;
  } while (next_id_ == 0 || inflight_.contains(next_id_) || requests_.contains(next_id_));
  return next_id_;
}

void Connection::Publish(const common::Context& ctx, std::span<const std::string> segments,
                         std::span<const std::uint8_t> payload, PublishDone done, bool may_gather) {
  detail::LoopThread* loop = may_gather ? detail::LoopThread::Current() : nullptr;
  int qos = qos_;
  if (const int* asked = ctx.Value<int>(kQosKey)) qos = std::clamp(*asked, 0, 2);
  const bool* retain_asked = ctx.Value<bool>(kRetainKey);
  const bool retain = retain_asked != nullptr && *retain_asked;
  std::unique_lock lock(mu_);
  auto fail = [&](const char* what) {
    lock.unlock();
    done(common::Fail(MqttError(what)));
  };
  if (!connected_) return fail("not connected");
  if (max_packet_ > 0) {
    // The broker would drop the connection for it, and everything in flight with it.
    if (const std::size_t size = PublishSize(version_, segments, payload.size(), qos); size > max_packet_) {
      const std::uint32_t limit = max_packet_;
      lock.unlock();
      done(common::Fail(MqttError(fmt::format("the publish to \"{}\" is {} bytes, over the broker's maximum packet size {}",
                                              JoinTopic(std::vector<std::string>(segments.begin(), segments.end()), "/"), size, limit))));
      return;
    }
  }
  if (unsent_.size() + inflight_.size() >= kMaxWaiting ||
      out_.size() + held_.size() - held_head_ >= kMaxPendingBytes)
    return fail("too many publishes waiting");
  const std::uint16_t id = qos > 0 ? NextIdLocked() : 0;
  if (qos > 0 && in_window_ >= window_) ExpireLocked(Clock::now());
  if (qos > 0 && in_window_ >= window_) {
    // The broker's quota is used up: held, encoded, until an acknowledgement makes room.
    const std::size_t before = held_.size();
    if (!EncodePublish(held_, version_, segments, payload, qos, id, retain)) return fail("publish too large");
    held_sizes_.push_back({held_.size() - before, id});
    AddInflightLocked(id, ctx, std::move(done), /*sent=*/false);
    return;
  }
  const std::size_t before = out_.size();
  if (!EncodePublish(out_, version_, segments, payload, qos, id, retain)) return fail("publish too large");
  queued_ += out_.size() - before;
  if (qos > 0) ++in_window_;
  const std::uint64_t end = queued_;
  if (loop && !writing_ && gather_max_.count() > 0) {
    // When publishes come fast enough that a window holds at least two, a
    // loop thread's publishes gather until the window ends and go in one
    // write: the broker is woken once for them, not once each, and their
    // record updates go to the platform together. The window lasts as long
    // as kGatherBatch publishes take to come, so the faster they come the
    // less each waits, and never longer than the configured window. At a
    // lower rate waiting would only add a wake-up of this thread, so they go
    // at once.
    const auto now = Clock::now();
    const auto gap = std::min<Clock::duration>(now - last_publish_, 4 * gather_max_);
    last_publish_ = now;
    mean_gap_ += (gap - mean_gap_) / 8;
    const auto window = std::min<Clock::duration>(kGatherBatch * mean_gap_, gather_max_);
    if (mean_gap_ * 2 < window && now - last_send_ < window) {
      const auto at = last_send_ + window;
      if (qos > 0) {
        AddInflightLocked(id, ctx, std::move(done), /*sent=*/true);
        lock.unlock();
        loop->Owe(token_, nullptr, at);
        return;
      }
      DeferredPublish waiting{gen_, end, ctx, std::move(done)};
      lock.unlock();
      loop->Owe(token_, &waiting, at);
      return;
    }
  }
  FlushLocked();
  if (qos == 0 && sent_ >= end) {
    // In the kernel: done on the caller's thread, with nothing to arm.
    lock.unlock();
    done(common::Ok());
    return;
  }
  // Registered before the lock is released, so that the write's completion or
  // the acknowledgement finds it.
  if (qos == 0) {
    AddUnsentLocked(end, deadlines_.Arm(ctx, std::move(done)));
  } else {
    AddInflightLocked(id, ctx, std::move(done), /*sent=*/true);
  }
}

void Connection::WriteGathered(std::vector<DeferredPublish>& publishes,
                         std::vector<std::pair<PublishDone, common::Status>>& finished) {
  std::lock_guard lock(mu_);
  FlushLocked();
  for (auto& p : publishes) {
    if (p.gen != gen_) {
      // Its bytes went with the connection they were gathered for.
      finished.emplace_back(std::move(p.done), common::Fail(MqttError("connection lost: " + lost_cause_)));
    } else if (sent_ >= p.end) {
      finished.emplace_back(std::move(p.done), common::Ok());
    } else {
      AddUnsentLocked(p.end, deadlines_.Arm(p.ctx, std::move(p.done)));
    }
  }
}

// Kept in the order of their ends, which the write completions rely on; loop
// threads writing what they gathered may add out of order.
void Connection::AddUnsentLocked(std::uint64_t end, PublishDone done) {
  auto at = unsent_.end();
  while (at != unsent_.begin() && std::prev(at)->end > end) --at;
  unsent_.insert(at, Unsent{end, std::move(done)});
}

// The deadline is the one PublishDeadlines gives `done`: the connector's
// limit or the context's own, whichever comes first.
void Connection::AddInflightLocked(std::uint16_t id, const common::Context& ctx, PublishDone done, bool sent) {
  const auto now = Clock::now();
  auto deadline = Clock::time_point::max();
  if (const auto limit = deadlines_.limit(); limit.count() > 0) deadline = now + limit;
  if (const auto left = ctx.Remaining())
    deadline = std::min(deadline, now + std::chrono::duration_cast<Clock::duration>(*left));
  auto& entry = inflight_.emplace(id, Inflight{deadlines_.Arm(ctx, std::move(done)), deadline}).first->second;
  if (sent) MarkSentLocked(entry, now);
}

void Connection::MarkSentLocked(Inflight& entry, Clock::time_point now) {
  entry.sent = true;
  if (unanswered_++ == 0) owed_since_ = now;
  next_expiry_ = std::min(next_expiry_, entry.deadline);
}

// Gives the quota places of sent publishes whose deadline passed (their
// completion has failed with the time-out) to the publishes held for room.
void Connection::ExpireLocked(Clock::time_point now) {
  if (now < next_expiry_) return;
  auto next = Clock::time_point::max();
  for (auto& [id, entry] : inflight_) {
    if (!entry.sent || entry.expired) continue;
    if (entry.deadline <= now) {
      entry.expired = true;
      if (in_window_ > 0) --in_window_;
    } else {
      next = std::min(next, entry.deadline);
    }
  }
  next_expiry_ = next;
  ReleaseHeldLocked();
}

std::optional<std::string> Connection::OnPacket(const Packet& p) {
  using T = PacketType;
  auto reply = [this](T type, std::uint16_t id) {
    std::lock_guard lock(mu_);
    const std::size_t before = out_.size();
    EncodeAck(out_, type, id);
    queued_ += out_.size() - before;
    FlushLocked();
  };
  const auto refused = [&](const char* what) {
    return common::Fail(MqttError(fmt::format("{} refused: reason code 0x{:02x}", what, p.code)));
  };
  switch (p.type) {
    case T::kPublish:
      events_.message(p);
      if (p.qos == 1) reply(T::kPuback, p.packet_id);
      if (p.qos == 2) reply(T::kPubrec, p.packet_id);
      return std::nullopt;
    case T::kPubrel:
      reply(T::kPubcomp, p.packet_id);
      return std::nullopt;
    case T::kPubrec:
      if (p.code >= 0x80) {
        Acknowledged(p.packet_id, refused("publish"));
      } else {
        {
          // The broker answered: the rest of the exchange is ours to finish.
          std::lock_guard lock(mu_);
          owed_since_ = Clock::now();
        }
        reply(T::kPubrel, p.packet_id);
      }
      return std::nullopt;
    case T::kPuback:
    case T::kPubcomp:
      Acknowledged(p.packet_id, p.code >= 0x80 ? refused("publish") : common::Ok());
      return std::nullopt;
    case T::kSuback:
    case T::kUnsuback: {
      std::shared_ptr<AckWait> w;
      {
        std::lock_guard lock(mu_);
        auto it = requests_.find(p.packet_id);
        if (it == requests_.end()) return std::nullopt;
        w = std::move(it->second);
        requests_.erase(it);
      }
      if (!w->resubscribe.empty() && p.code >= 0x80)
        logging::Errorf("MQTT subscribe to \"{}\" after reconnecting refused: reason code 0x{:02x}", w->resubscribe,
                        p.code);
      w->Set(p.code >= 0x80 ? refused(p.type == T::kSuback ? "subscribe" : "unsubscribe") : common::Ok());
      return std::nullopt;
    }
    case T::kPingresp:
      ping_outstanding_ = false;
      ping_unwritten_ = false;
      ping_timer_.cancel();
      return std::nullopt;
    case T::kDisconnect:
      return fmt::format("disconnected by the broker: reason code 0x{:02x}", p.code);
    default:
      return "unexpected packet from the broker";
  }
}

void Connection::Acknowledged(std::uint16_t id, common::Status st) {
  PublishDone done;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    Inflight entry = std::move(it->second);
    inflight_.erase(it);
    if (entry.sent) {
      // An expired publish gave up its quota place already.
      if (!entry.expired && in_window_ > 0) --in_window_;
      if (unanswered_ > 0) --unanswered_;
    }
    owed_since_ = Clock::now();
    done = std::move(entry.done);
    ReleaseHeldLocked();
    if (IdleLocked()) idle_cv_.notify_all();
  }
  done(std::move(st));
}

// Sends held publishes while the broker's quota has room; those whose
// deadline passed while held are dropped unsent (their completion has failed).
void Connection::ReleaseHeldLocked() {
  if (held_sizes_.empty() || in_window_ >= window_) return;
  const auto now = Clock::now();
  const std::size_t before = out_.size();
  while (!held_sizes_.empty() && in_window_ < window_) {
    const Held h = held_sizes_.front();
    held_sizes_.pop_front();
    auto it = inflight_.find(h.id);
    if (it == inflight_.end() || it->second.deadline <= now) {
      if (it != inflight_.end()) inflight_.erase(it);
    } else {
      out_.append(held_, held_head_, h.size);
      ++in_window_;
      MarkSentLocked(it->second, now);
    }
    held_head_ += h.size;
  }
  if (held_sizes_.empty()) {
    held_.clear();
    held_head_ = 0;
  } else if (held_head_ > held_.size() / 2) {
    // Under steady pressure the buffer never empties: drop what was sent.
    held_.erase(0, held_head_);
    held_head_ = 0;
  }
  queued_ += out_.size() - before;
  FlushLocked();
}

}  // namespace mq::mqtt
