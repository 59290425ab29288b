#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#ifdef JT808_HAVE_OPENSSL
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#endif
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/system.h"
#include "mq/config.h"
#include "mq/mq.h"
#include "mqtt_wire.h"
#include "publish_deadline.h"

namespace mq::mqtt {

class Connection;

// Shared by a connection and the loop threads that hold bytes gathered for
// it: cleared when the connection closes, so that a loop thread writing later
// does not reach it.
struct GatherToken {
  std::mutex mu;
  Connection* conn = nullptr;
};

// A QoS 0 publish made on a loop thread, done once the bytes it gathered up
// to `end` on connection `gen` are in the kernel.
struct DeferredPublish {
  std::uint64_t gen;
  std::uint64_t end;
  common::Context ctx;
  PublishDone done;
};

// What a connection tells its owner, on the connection's thread.
struct ConnectionEvents {
  std::function<void()> connected;                     // every connection made
  std::function<void(const std::string& cause)> lost;  // every connection lost, not on Close
  std::function<void(const Packet& publish)> message;  // every PUBLISH from the broker
};

// One MQTT client session with a broker, redialled after a loss. Publishing
// threads encode straight into the output buffer and, over plain TCP, write
// to the socket themselves when no write is under way; the connection's own
// thread reads, writes what the kernel did not take (everything, over TLS),
// pings and reconnects.
//
// The work is split by role: mqtt_connection.cpp the thread, its life and
// requests; mqtt_dial.cpp resolving, connecting and the CONNECT exchange;
// mqtt_session.cpp publishes, the in-flight window and the output buffer;
// mqtt_keepalive.cpp pings and the checks on a broker gone quiet;
// mqtt_tls.cpp the TLS settings.
class Connection final {
 public:
  Connection(const MQTTConfig& config, detail::PublishDeadlines& deadlines, ConnectionEvents events);
  // Joins the thread unless called on it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the thread and the first connection; returns its outcome. On
  // failure the thread has ended and nothing is retried.
  common::Status Start();
  // Sends DISCONNECT, allows 250 ms for work in progress, stops the thread
  // and fails every publish and request still waiting. No event follows.
  // Safe from any thread: on the connection's own thread (a message handler
  // or a completion) it neither waits nor joins, and the thread ends once the
  // handler returns; the destructor joins it.
  void Close();

  // Publishes `payload` to `segments` joined with "/" at the configured QoS
  // (or the one under kQosKey in `ctx`, with the retain flag under kRetainKey);
  // `done` runs once: with QoS 0 when the kernel took the bytes, else on the
  // connection's thread or at the deadline of `ctx`. On a thread inside a
  // PublishBatchScope, and when `may_gather`, the bytes may wait for others
  // under load (see PublishBatchScope) and a QoS 0 publish then completes on
  // that thread when they are written; otherwise they are written at once and
  // a QoS 0 publish the kernel took completes before this returns. A publish
  // larger than the broker's Maximum Packet Size fails alone, at once.
  void Publish(const common::Context& ctx, std::span<const std::string> segments,
               std::span<const std::uint8_t> payload, PublishDone done, bool may_gather = false);
  // On a loop thread when its gathering window ends: writes what was gathered. Of
  // `publishes`, those whose bytes the kernel took, and those whose connection
  // was lost meanwhile, go to `finished` with their outcome, to be completed
  // by the caller outside any lock; the rest wait for the connection's thread.
  void WriteGathered(std::vector<DeferredPublish>& publishes,
               std::vector<std::pair<PublishDone, common::Status>>& finished);
  // Subscribe and unsubscribe, waiting at most the connect timeout for the
  // answer. A subscription is made again on every reconnect, before the
  // `connected` event, until it is unsubscribed.
  common::Status Subscribe(std::string_view filter, int qos);
  common::Status Unsubscribe(std::string_view filter);

 private:
  using Clock = std::chrono::steady_clock;

  // A subscribe or unsubscribe waiting for the broker's answer.
  struct AckWait;
  // A QoS 0 publish whose bytes the kernel has not all taken yet: done once
  // the connection's byte count passes `end`.
  struct Unsent {
    std::uint64_t end;
    PublishDone done;
  };
  // A QoS 1 or 2 publish waiting for the broker's acknowledgement.
  struct Inflight {
    PublishDone done;
    Clock::time_point deadline;  // when `done` fails with a time-out
    bool sent = false;           // queued for the broker (else held for room)
    // Its deadline passed after it was sent: its place in the broker's quota
    // is given to others; its packet id stays taken until the broker answers.
    bool expired = false;
  };
  // An encoded publish held until the broker's quota has room.
  struct Held {
    std::size_t size;
    std::uint16_t id;
  };

  // What waits on the connection, taken out under mu_ to be failed after it.
  struct Waiting {
    std::deque<Unsent> unsent;
    std::unordered_map<std::uint16_t, Inflight> inflight;
    std::unordered_map<std::uint16_t, std::shared_ptr<AckWait>> requests;
    // Fails every publish with `publishes` and every request with `requests_error`.
    void Fail(const common::Error& publishes, const common::Error& requests_error);
  };

  // The connection's thread (mqtt_connection.cpp).
  asio::awaitable<void> Run();
  void Connected();
  // Dialling (mqtt_dial.cpp).
  asio::awaitable<common::Status> Dial();
  asio::awaitable<common::Status> Handshake(std::shared_ptr<bool> timed_out);
  void ArmDialTimer(const std::shared_ptr<bool>& timed_out);
  asio::awaitable<std::tuple<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf);
  // The session (mqtt_session.cpp).
  asio::awaitable<std::string> Serve();
  void Lose(const std::string& cause);
  void StartWrite(std::uint64_t gen);
  void OnWritten(std::uint64_t gen, std::error_code ec, std::size_t n);
  std::optional<std::string> OnPacket(const Packet& p);
  void Acknowledged(std::uint16_t id, common::Status st);
  // Keep-alive (mqtt_keepalive.cpp).
  void ArmKeepAlive(std::uint64_t gen, Clock::time_point at);
  void OnKeepAlive(std::uint64_t gen);
  void AwaitPingresp(std::uint64_t gen);
  void SetFirst(common::Status st);

  // Any thread, under mu_.
  void FlushLocked();
  void AddUnsentLocked(std::uint64_t end, PublishDone done);
  void AddInflightLocked(std::uint16_t id, const common::Context& ctx, PublishDone done, bool sent);
  void MarkSentLocked(Inflight& entry, Clock::time_point now);
  void ExpireLocked(Clock::time_point now);
  void ReleaseHeldLocked();
  std::uint16_t NextIdLocked();
  Waiting TakeWaitingLocked();
  bool IdleLocked() const { return !writing_ && out_.empty() && unsent_.empty() && inflight_.empty(); }
  common::Status Request(const char* what, const std::function<void(std::string&, std::uint16_t)>& encode);
  bool OnOwnThread() const { return thread_id_.load() == std::this_thread::get_id(); }

  const MQTTConfig config_;
  const Version version_;
  const int qos_;
  const std::uint32_t keep_alive_;  // asked for in CONNECT
  const std::string client_id_;
  const std::string will_topic_;  // the will's segments joined (empty: no will)
  detail::PublishDeadlines& deadlines_;
  const ConnectionEvents events_;
  const std::shared_ptr<GatherToken> token_;
  std::atomic<bool> closed_{false};
  std::promise<common::Status> first_;
  std::atomic<bool> first_set_{false};
  std::atomic<std::thread::id> thread_id_{};

  // Shared by the publishing threads and the connection's thread.
  std::mutex mu_;
  std::condition_variable idle_cv_;
  bool connected_ = false;
  bool closing_ = false;
  static constexpr common::SocketHandle kNoSocket = static_cast<common::SocketHandle>(-1);
  // The socket publishing threads write to; kNoSocket over TLS, where every
  // write goes through the connection's thread.
  common::SocketHandle fd_ = kNoSocket;
  std::uint64_t gen_ = 0;  // which connection; advanced when one is lost
  std::string lost_cause_;  // why the last one was
  // Bytes waiting to go out; while a write is under way (writing_) it runs
  // from writing_buf_ and new bytes gather in out_ for the next one.
  std::string out_;
  std::string writing_buf_;
  std::size_t write_from_ = 0;
  bool writing_ = false;
  std::uint64_t queued_ = 0;  // bytes appended on this connection
  std::uint64_t sent_ = 0;    // of which the kernel took
  Clock::time_point last_send_{};
  // The longest a loop thread's publish may wait for others (0: never); when
  // loop threads published last, and the mean time between their publishes.
  const Clock::duration gather_max_;
  Clock::time_point last_publish_{};
  Clock::duration mean_gap_;
  std::deque<Unsent> unsent_;
  std::unordered_map<std::uint16_t, Inflight> inflight_;
  // QoS 1 and 2: how many may be sent unacknowledged (the broker's quota), how
  // many are, and the encoded publishes waiting for room, in order.
  std::uint16_t window_ = 0xffff;
  std::uint16_t in_window_ = 0;
  std::string held_;
  std::size_t held_head_ = 0;
  std::deque<Held> held_sizes_;
  // The earliest deadline of a sent publish still in the window.
  Clock::time_point next_expiry_ = Clock::time_point::max();
  // Sent publishes the broker has not answered (expired ones too), and since
  // when the broker has owed an answer without giving one.
  std::size_t unanswered_ = 0;
  Clock::time_point owed_since_{};
  // The broker's Maximum Packet Size from the last CONNACK (0: none).
  std::uint32_t max_packet_ = 0;
  std::unordered_map<std::uint16_t, std::shared_ptr<AckWait>> requests_;
  std::uint16_t next_id_ = 0;
  // The subscriptions made (filter, QoS): the broker forgets them with the
  // session, so every new connection makes them again.
  std::map<std::string, int, std::less<>> subscriptions_;

  // The connection's thread alone touches these (the publishing threads use fd_).
  asio::io_context io_{1};
  asio::ip::tcp::socket socket_{io_};
  asio::ip::tcp::resolver resolver_{io_};
#ifdef JT808_HAVE_OPENSSL
  std::unique_ptr<asio::ssl::context> tls_context_;  // null without TLS
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
#endif
  asio::steady_timer dial_timer_{io_};
  asio::steady_timer retry_timer_{io_};
  asio::steady_timer keep_alive_timer_{io_};
  asio::steady_timer ping_timer_{io_};
  std::uint64_t dial_seq_ = 0;
  std::uint16_t receive_maximum_ = 0;  // from the last CONNACK
  std::uint32_t keep_alive_now_ = 0;   // the keep-alive in force: the broker's, else ours
  std::uint32_t connack_max_packet_ = 0;
  // A PINGREQ is queued or written and its answer not yet in; `ping_end_` is
  // the byte count at its end: its wait starts once the kernel took it.
  bool ping_outstanding_ = false;
  bool ping_unwritten_ = false;
  std::uint64_t ping_end_ = 0;
  Clock::time_point last_receive_{};  // the last bytes read from the broker
  std::vector<std::uint8_t> rbuf_;
  std::size_t rhave_ = 0;
  std::vector<PublishDone> completed_;
  std::thread thread_;
};

}  // namespace mq::mqtt

namespace mq::mqtt {

struct Connection::AckWait {
  // A subscription made again after a reconnect: nobody waits, a refusal is logged.
  std::string resubscribe;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<common::Status> result;
  void Set(common::Status st) {
    {
      std::lock_guard lock(mu);
      if (!result) result = std::move(st);
    }
    cv.notify_all();
  }
};

}  // namespace mq::mqtt
