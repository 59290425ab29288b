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

// Where an H2Channel dials and what it accepts.
struct H2ChannelOptions {
  std::string host;
  int port = 0;
  // Largest answer message taken and largest request message sent, in bytes.
  int max_receive_bytes = 4 * 1024 * 1024;
  int max_send_bytes = 4 * 1024 * 1024;
  // How long after a failed dial the next one is tried; calls made before then fail at once.
  std::chrono::milliseconds reconnect_backoff{1000};
  // How long a dial may take, from the first TCP attempt to the server's settings.
  std::chrono::milliseconds connect_timeout{20000};
};

// A lean gRPC client for one unary method, DriverService/UpdateTableData, over
// cleartext HTTP/2 (prior knowledge). It lives on one io_context and is only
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

  // Dials now, unless a connection is up or being dialled or the back-off of
  // a failed dial runs, so that later calls find it ready. Any thread.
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
  void Dial();
  void Connected(const std::shared_ptr<Conn>& conn, const asio::ip::tcp::endpoint& ep);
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
  const std::string authority_;
  std::atomic<bool> closed_{false};
  bool close_done_ = false;

  std::shared_ptr<Conn> current_;                        // takes new calls (dialling or ready)
  std::vector<std::shared_ptr<Conn>> draining_;          // after GOAWAY, until their streams end
  std::deque<std::pair<Call*, std::uint64_t>> waiting_;  // for current_ to be ready
  Deadline backoff_until_{};
  std::string last_dial_error_;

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
