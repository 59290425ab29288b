#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace driver {
class Response;
}

namespace runtime {

// The TLS of the channel's connections (grpc_tls.h).
struct H2Tls;

// Where an H2Channel dials and what it accepts.
struct H2ChannelOptions {
  std::string host;
  int port = 0;
  // Largest answer message taken and largest request message sent, in bytes.
  int max_receive_bytes = 4 * 1024 * 1024;
  int max_send_bytes = 4 * 1024 * 1024;
  // How long the next dial waits after a connection is lost (a dial that
  // failed, or one lost before it answered a call): each such loss in a row
  // makes the wait 1.6 times longer, up to `reconnect_backoff_max`, and up to
  // a fifth more at random, so that many channels do not dial together. Calls
  // made while a failed dial's wait runs fail at once. A connection that has
  // answered a call starts it over, and its loss is followed by a dial at once;
  // so does one whose answers come only after the GOAWAY that retired it.
  std::chrono::milliseconds reconnect_backoff{1000};
  std::chrono::milliseconds reconnect_backoff_max{120000};
  // How long the dial of each address may take, from its TCP attempt to the
  // server's settings; then the next address is tried.
  std::chrono::milliseconds connect_timeout{20000};
  // A PING goes out once nothing has come from the server for `ping_interval`
  // (0: never); a connection that does not answer it within `ping_timeout` is
  // taken for dead, and its calls go again on the next one.
  std::chrono::milliseconds ping_interval{60000};
  std::chrono::milliseconds ping_timeout{20000};
  // Addresses dialled in this order instead of those `host` resolves to (tests).
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // The first stream ID of every connection when not 0 (tests: odd, up to 2^31 - 1).
  std::int32_t first_stream_id = 0;
  // Every connection over TLS when set: the server's certificate verified
  // against the name it holds, ALPN "h2" required. A failed handshake fails
  // the dial of that address like a refused connection.
  std::shared_ptr<const H2Tls> tls;
};

// A lean gRPC client for one unary method, DriverService/UpdateTableData, over
// cleartext HTTP/2 (prior knowledge) or HTTP/2 over TLS. It lives on one io_context and is only
// ever touched from the thread running it, so it takes no lock: calls from
// other threads are posted there, calls from that thread run inline. One
// connection at a time takes new calls; one that received GOAWAY finishes its
// streams while the next one is dialled.
//
// Every call's `done` runs exactly once: on the io_context's thread, or on the
// thread that closes or destroys the channel when the io_context no longer runs.
class H2Channel final : public std::enable_shared_from_this<H2Channel> {
 public:
  using Done = std::function<void(common::Result<std::string>)>;
  using Deadline = std::chrono::steady_clock::time_point;

  static std::shared_ptr<H2Channel> Create(asio::io_context& io, H2ChannelOptions options);
  ~H2Channel();
  H2Channel(const H2Channel&) = delete;
  H2Channel& operator=(const H2Channel&) = delete;

  // Sends driver.Request{project, data}; `done` gets the answer's result bytes
  // or the error, in the same words as the gRPC library's path. A call still
  // unanswered at `deadline` fails with DeadlineExceeded.
  void UpdateTableData(const std::string& project, std::string data, std::optional<Deadline> deadline,
                       Done done);

  // Dials now, unless a connection is up or being dialled or a back-off
  // runs, so that later calls find it ready. Any thread.
  void Connect();
  // A connection is ready for calls. On the io_context's thread only.
  bool ready() const;

  // Fails every call in flight or waiting, and every later one, with the
  // client's closing error. Any thread; more than once is harmless. Once the
  // close has run on the io_context's thread (or here, when the io_context has
  // stopped), the channel holds none of the io_context's objects any more and
  // may outlive it.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  asio::io_context& io() { return io_; }

  struct Call;
  class Conn;

 private:
  struct PostedCall;
  friend struct H2Callbacks;

  H2Channel(asio::io_context& io, H2ChannelOptions options);

  void StartNew(const std::string& project, std::string data, std::optional<Deadline> deadline, Done done);
  // Sends `call` on the ready connection, or queues it for the one being dialled.
  void Start(Call* call);
  void Submit(const std::shared_ptr<Conn>& conn, Call* call);
  // Dials when calls wait and no connection is up or being dialled, at once
  // or when the back-off ends.
  void MaybeDial();
  void ArmBackoff();
  // Starts a dial: resolves the host, then tries its addresses in turn.
  void Dial();
  std::shared_ptr<Conn> NewConn();
  // Dials the next address on `conn`, under its own time limit.
  void Attempt(const std::shared_ptr<Conn>& conn);
  // The dial of one address failed: the next one is tried, or the dial failed.
  void AttemptFailed(const std::shared_ptr<Conn>& conn, const std::string& why);
  // The connection that took new calls is gone: sets the back-off of the next dial.
  void NoteLoss(Conn& conn);
  // A connection whose loss set the back-off answered a call after all (the
  // server retired it with calls in flight): the back-off is lifted.
  void NoteLateAnswer(Conn& conn);
  void ArmKeepalive(const std::shared_ptr<Conn>& conn, Deadline at);
  void OnKeepalive(const std::shared_ptr<Conn>& conn);
  // The connection did not answer its PING: its calls go again on the next one.
  void Dead(const std::shared_ptr<Conn>& conn);
  bool AnyWaiting();
  void Connected(const std::shared_ptr<Conn>& conn, const asio::ip::tcp::endpoint& ep);
  // Over TLS: the handshake on the connected socket, then the session.
  void Handshake(const std::shared_ptr<Conn>& conn);
  // The HTTP/2 session on a connected (and, over TLS, handshaken) connection.
  void StartSession(const std::shared_ptr<Conn>& conn);
  void Read(const std::shared_ptr<Conn>& conn);
  void OnRead(const std::shared_ptr<Conn>& conn, const std::error_code& ec, std::size_t n);
  void Ready(const std::shared_ptr<Conn>& conn);
  // Acts on what nghttp2 recorded: a GOAWAY, streams to send again.
  void AfterSession(const std::shared_ptr<Conn>& conn);
  void DialFailed(const std::shared_ptr<Conn>& conn, const std::string& why);
  void Lost(const std::shared_ptr<Conn>& conn, const std::string& why);
  void Shut(const std::shared_ptr<Conn>& conn);
  void CloseNow();
  void ScheduleFlush();
  void FlushAll();
  void Flush(const std::shared_ptr<Conn>& conn);
  void ArmDeadlines();
  void ArmTimerAt(Deadline at);
  void OnDeadlines();

  // Finishing a call: its `done` is queued, then run by RunReady once the
  // channel's state is consistent again (never inside nghttp2).
  void Finish(Call* call, common::Result<std::string> result);
  void RunReady();
  // The end of every handler of the channel: runs what finished and sends what is pending.
  void Settle();
  // Runs `step` as one handler of the channel: whatever it finishes or makes
  // ready to send is completed and written once, when it returns.
  template <typename Step>
  void Handle(Step&& step) {
    ++handler_depth_;
    step();
    Settle();
    --handler_depth_;
  }
  Call* Acquire();
  void Release(Call* call);

  asio::io_context& io_;
  const H2ChannelOptions options_;
  const std::string host_;       // without the brackets of an IPv6 literal
  const std::string authority_;  // host:port, an IPv6 literal in brackets
  std::atomic<bool> closed_{false};
  bool close_done_ = false;

  std::shared_ptr<Conn> current_;                        // takes new calls (dialling or ready)
  std::vector<std::shared_ptr<Conn>> draining_;          // after GOAWAY, until their streams end
  std::deque<std::pair<Call*, std::uint64_t>> waiting_;  // for current_ to be ready
  Deadline backoff_until_{};
  const Conn* charged_ = nullptr;  // the connection whose loss set backoff_until_, if it was one
  std::chrono::milliseconds backoff_step_;
  std::uint32_t jitter_state_;  // draws the back-off's random part
  bool fail_fast_ = false;      // until backoff_until_: the last dial failed
  std::string last_dial_error_;
  // Why the TLS of the dial in progress failed, for its one error line.
  std::string tls_failure_;
  std::optional<asio::steady_timer> backoff_timer_;  // gone once closed
  bool backoff_armed_ = false;
  // The dial in progress: the addresses to try and the next one.
  std::vector<asio::ip::tcp::endpoint> addresses_;
  std::size_t next_address_ = 0;

  std::vector<std::unique_ptr<Call>> calls_;  // every call object made; reused
  std::vector<Call*> free_;

  struct Expiry {
    Deadline at;
    Call* call;
    std::uint64_t gen;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };
  std::vector<Expiry> expiries_;                      // min-heap by `at`
  std::optional<asio::steady_timer> deadline_timer_;  // gone once closed
  std::optional<Deadline> armed_at_;

  bool flush_posted_ = false;
  bool flush_wanted_ = false;  // a call was submitted while a handler runs
  int handler_depth_ = 0;      // > 0 while a channel handler runs; it flushes at its end

  std::vector<std::pair<Done, common::Result<std::string>>> ready_, running_;
  std::unique_ptr<driver::Response> response_;  // decodes answers, reused
  bool running_ready_ = false;
};

// An io_context with one thread of its own, for channels whose callers have none.
class H2IoThread final {
 public:
  H2IoThread();
  // Runs what was posted so far, stops the io_context, joins the thread, then
  // destroys what it still held, which fails the calls still waiting there.
  // Channels on it must be closed or gone by then (their sockets and timers are its).
  ~H2IoThread();
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace runtime
