// What the parts of the record update channel share: its calls, its
// connections and the errors it reports (grpc_h2.cpp: the session and its
// calls; grpc_h2_dial.cpp: dialling, addresses and back-off;
// grpc_h2_deadlines.cpp: the calls' deadlines and the PING watchdog).
#pragma once

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

#include "grpc_h2.h"
#include "grpc_status.h"
#include "grpc_tls.h"

namespace runtime {
namespace h2_detail {

using SteadyClock = std::chrono::steady_clock;

inline common::Error StatusError(grpc::StatusCode code, std::string message) {
  return GrpcError(grpc::Status(code, std::move(message)));
}

inline common::Error UnavailableError(std::string message) {
  return StatusError(grpc::StatusCode::UNAVAILABLE, std::move(message));
}

inline common::Error DeadlineError() {
  return StatusError(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

// "[::1]" -> "::1"; any other host unchanged.
inline std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// host:port, with an IPv6 literal in brackets.
inline std::string Authority(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// An address as gRPC names it in its errors.
inline std::string PeerName(const asio::ip::tcp::endpoint& ep) {
  return ep.address().is_v4() ? fmt::format("ipv4:{}:{}", ep.address().to_string(), ep.port())
                              : fmt::format("ipv6:[{}]:{}", ep.address().to_string(), ep.port());
}

}  // namespace h2_detail

struct H2Channel::Call {
  enum class State { kFree, kWaiting, kInFlight };
  State state = State::kFree;
  std::uint64_t gen = 0;  // changes whenever the object is released, so stale references can tell
  Done done;
  std::optional<Deadline> deadline;
  bool retried = false;
  // The request body: `head` (the message prefix and the fields before the
  // data bytes) then `data`.
  std::string head;
  std::string data;
  std::size_t sent = 0;
  char timeout[16] = {};
  std::size_t timeout_len = 0;
  // On a connection.
  Conn* conn = nullptr;
  std::int32_t stream_id = -1;
  std::size_t index = 0;  // in conn->inflight_
  // The answer.
  int http_status = 0;
  int grpc_status = -1;
  std::string grpc_message;
  std::string reply;
  std::uint32_t too_large = 0;  // the length of an answer message over the limit
  bool extra = false;           // more bytes came than the one answer message
  bool compressed = false;      // a grpc-encoding other than identity
};

class H2Channel::Conn final {
 public:
  enum class State { kDialling, kReady, kDraining, kDead };

  explicit Conn(H2Channel& ch)
      : ch_(ch), socket_(ch.io_), resolver_(ch.io_), timer_(ch.io_), keepalive_(ch.io_) {}
  ~Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // The call of `stream_id` on this connection, if it still waits for its answer here.
  Call* Lookup(std::int32_t stream_id) {
    auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, stream_id));
    if (c == nullptr || c->state != Call::State::kInFlight || c->conn != this || c->stream_id != stream_id) {
      return nullptr;
    }
    return c;
  }
  Call* Find(std::int32_t stream_id) {
    for (Call* c : inflight_) {
      if (c->stream_id == stream_id) return c;
    }
    return nullptr;
  }

  void Add(Call* c, std::int32_t stream_id) {
    c->conn = this;
    c->stream_id = stream_id;
    c->state = Call::State::kInFlight;
    c->index = inflight_.size();
    inflight_.push_back(c);
  }
  void Remove(Call* c) {
    Call* last = inflight_.back();
    inflight_[c->index] = last;
    last->index = c->index;
    inflight_.pop_back();
    c->conn = nullptr;
    c->stream_id = -1;
  }

  // Over TLS, the session's bytes go through tls_ (on socket_); else straight through socket_.
  bool secure() const {
#if JT808_PLATFORM_TLS
    return tls_.has_value();
#else
    return false;
#endif
  }
  template <typename Handler>
  void AsyncReadSome(asio::mutable_buffer buffer, Handler&& handler) {
#if JT808_PLATFORM_TLS
    if (tls_) {
      tls_->async_read_some(buffer, std::forward<Handler>(handler));
      return;
    }
#endif
    socket_.async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void AsyncWrite(asio::const_buffer buffer, Handler&& handler) {
#if JT808_PLATFORM_TLS
    if (tls_) {
      asio::async_write(*tls_, buffer, std::forward<Handler>(handler));
      return;
    }
#endif
    asio::async_write(socket_, buffer, std::forward<Handler>(handler));
  }

  H2Channel& ch_;
  State state_ = State::kDialling;
  asio::ip::tcp::socket socket_;
#if JT808_PLATFORM_TLS
  // Declared after socket_, which it works on: destroyed first.
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
#endif
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;      // the dial's time limit
  asio::steady_timer keepalive_;  // when to PING, or to give up waiting for its answer
  std::string peer_;              // "ipv4:127.0.0.1:50051", for dial errors
  nghttp2_session* session_ = nullptr;
  bool settings_seen_ = false;
  bool goaway_ = false;  // the server sent GOAWAY
  bool served_ = false;  // a call was answered here
  bool charged_ = false;  // its loss set the back-off (it had answered nothing then)
  bool heard_ = false;   // a frame other than a PING's answer came in the last read
  bool ping_out_ = false;
  bool quiet_ping_ = false;  // a PING went out since the last frame heard
  H2Channel::Deadline last_heard_{};
  H2Channel::Deadline ping_sent_at_{};
  std::vector<Call*> inflight_;
  std::string out_;
  std::size_t out_done_ = 0;
  bool writing_ = false;
  std::vector<std::uint8_t> in_;
  // Calls nghttp2 gave back for another try (refused, or beyond a GOAWAY).
  std::vector<Call*> retries_;
};

}  // namespace runtime
