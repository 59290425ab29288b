// Dialling: resolving the host, connecting to each address, the TLS
// handshake, and the CONNECT / CONNACK exchange.
#include "mqtt_dial.h"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

#include "mqtt_connection.h"
#include "mqtt_internal.h"
#include "mqtt_tls.h"

namespace mq::mqtt {

using asio::ip::tcp;

// The result is a view into `host`, valid only while the caller's string lives. "[::1]" (5
// characters) gives the 3 from index 1, "::1"; the size check keeps a lone "[" from being cut.
std::string_view BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

asio::awaitable<std::error_code> ConnectEach(tcp::socket& socket, std::span<const tcp::endpoint> endpoints,
                                             std::chrono::steady_clock::duration per_address) {
  // What the timer's handler may still see after the attempt it bounds ended.
  struct Attempt {
    tcp::socket* socket;
    // Cancelling the timer cannot recall a handler that is already queued with no error. This flag
    // stops such a handler from closing a socket that has since connected or moved on to the next
    // address.
    bool active = true;
    bool timed_out = false;
  };
  asio::steady_timer timer(socket.get_executor());
  // What an empty endpoint list returns, as the loop then never runs.
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    std::error_code ec;
    // Drops the descriptor of the previous attempt; async_connect opens a new one for the protocol
    // of this endpoint, so IPv4 and IPv6 addresses can be mixed.
    socket.close(ec);
    auto attempt = std::make_shared<Attempt>(Attempt{&socket});
    timer.expires_after(per_address);
    timer.async_wait([attempt](std::error_code e) {
      if (e || !attempt->active) return;
      attempt->timed_out = true;
      std::error_code ignored;
      // Closing the socket is what ends the pending async_connect.
      attempt->socket->close(ignored);
    });
    auto [cec] = co_await socket.async_connect(ep, kTuple);
    attempt->active = false;
    timer.cancel();
    // The timer may close the socket after the connect succeeded but before this coroutine
    // resumes, so success also needs the flag unset.
    if (!cec && !attempt->timed_out) co_return std::error_code();
    last = attempt->timed_out ? std::error_code(asio::error::timed_out) : cec;
  }
  co_return last;
}

asio::awaitable<common::Status> Connection::Dial() {
  // Shared, because a timer handler holding it may run after this coroutine has ended.
  auto timed_out = std::make_shared<bool>(false);
  common::Status st = co_await Handshake(timed_out);
  // Makes a dial timer handler that is already queued do nothing; cancel() alone would let it
  // close the socket just connected.
  ++dial_seq_;
  dial_timer_.cancel();
  if (!st) {
    std::error_code ec;
    socket_.close(ec);
#ifdef JT808_HAVE_OPENSSL
    tls_.reset();
#endif
  }
  co_return st;
}

// Bounds the step that follows by the connect timeout: past it the resolver
// is cancelled and the socket closed, which ends the step with `timed_out` set.
void Connection::ArmDialTimer(const std::shared_ptr<bool>& timed_out) {
  const std::uint64_t seq = ++dial_seq_;
  // Each arming grants the full timeout. With 10 s and two silent addresses, a dial may take 10 s
  // to resolve and 20 s to connect; had one answered, the handshakes would get another 10 s.
  dial_timer_.expires_after(std::chrono::seconds(config_.ConnectTimeout));
  dial_timer_.async_wait([this, seq, timed_out](std::error_code ec) {
    if (ec || seq != dial_seq_) return;
    *timed_out = true;
    resolver_.cancel();
    socket_.close(ec);
  });
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Connection::ReadSome(asio::mutable_buffer buf) {
#ifdef JT808_HAVE_OPENSSL
  if (tls_) co_return co_await tls_->async_read_some(buf, kTuple);
#endif
  co_return co_await socket_.async_read_some(buf, kTuple);
}

// Resolving and the MQTT handshake run under the dial timer (which sets
// `timed_out`); connecting gives each address its own deadline.
asio::awaitable<common::Status> Connection::Handshake(std::shared_ptr<bool> timed_out) {
  const std::string where = fmt::format("{}:{}", config_.Host, config_.Port);
  // Reads the flag when called, so that a step cut short by the timer reports a time-out rather
  // than the aborted operation's error.
  auto failed = [&](std::string_view step, std::error_code ec) {
    return common::Fail(MqttError(*timed_out
                                      ? fmt::format("connect to {} timed out after {} s", where, config_.ConnectTimeout)
                                      : fmt::format("{} {}: {}", step, where, ec.message())));
  };

  // Brackets are dropped for resolving and for the TLS settings; `where` keeps the host as
  // configured.
  const std::string host(BareHost(config_.Host));
  ArmDialTimer(timed_out);
  auto [rec, resolved] = co_await resolver_.async_resolve(host, std::to_string(config_.Port), kTuple);
  if (rec) co_return failed("resolve", rec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
  const auto per_address = std::chrono::seconds(config_.ConnectTimeout);
  // The dial timer is for the exchanges after the connection; each address has its own.
  ++dial_seq_;
  dial_timer_.cancel();
  if (const auto cec = co_await ConnectEach(socket_, endpoints, per_address)) {
    // The dial timer is off during this step, so the time-out shows in the error code and not in
    // `timed_out`.
    co_return common::Fail(MqttError(cec == asio::error::timed_out
                                         ? fmt::format("connect to {} timed out after {} s", where,
                                                       config_.ConnectTimeout)
                                         : fmt::format("connect {}: {}", where, cec.message())));
  }
  // One deadline covers the TLS handshake, CONNECT and CONNACK together.
  ArmDialTimer(timed_out);
  std::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);

#ifdef JT808_HAVE_OPENSSL
  // ReadSome and the writes choose TLS by whether `tls_` is set, so the stream of an earlier
  // connection must go first.
  tls_.reset();
  if (tls_context_) {
    tls_.emplace(socket_, *tls_context_);
    if (auto st = PrepareTlsStream(*tls_, config_.TLS, host); !st) co_return st;
    auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      if (*timed_out) co_return failed("TLS handshake with", hec);
      co_return common::Fail(
          MqttError(fmt::format("TLS handshake with {} failed: {}", where, TlsFailureReason(*tls_, hec))));
    }
  }
#endif

  std::string hello;
  ConnectOptions hello_options{version_, client_id_, config_.Username, config_.Password,
                               static_cast<std::uint16_t>(keep_alive_),
                               static_cast<std::uint32_t>(kMaxIncomingPacket)};
  if (config_.Will) {
    hello_options.will_topic = will_topic_;
    hello_options.will_payload = config_.Will->Payload;
    hello_options.will_qos = config_.Will->Qos;
    hello_options.will_retain = config_.Will->Retain;
  }
  EncodeConnect(hello, hello_options);
  std::error_code wec;
#ifdef JT808_HAVE_OPENSSL
  if (tls_) {
    std::tie(wec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(hello), kTuple);
  } else {
    std::tie(wec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(hello), kTuple);
  }
#else
  std::tie(wec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(hello), kTuple);
#endif
  if (wec) co_return failed("send CONNECT to", wec);

  rbuf_.resize(4096);
  // Bytes left from an earlier connection must not be decoded as part of this one.
  rhave_ = 0;
  while (true) {
    Packet p;
    std::size_t used = 0;
    std::string why;
    const auto r = Decode({rbuf_.data(), rhave_}, version_, kMaxIncomingPacket, p, used, &why);
    if (r == DecodeResult::kMalformed) co_return common::Fail(MqttError("bad CONNACK: " + why));
    if (r == DecodeResult::kPacket) {
      if (p.type != PacketType::kConnack) co_return common::Fail(MqttError("no CONNACK from the broker"));
      if (p.code != 0)
        co_return common::Fail(MqttError("connect refused: " + ConnackReason(version_, p.code)));
      receive_maximum_ = p.receive_maximum;
      // A 5.0 broker may set the keep-alive; it then expects pings at its value.
      keep_alive_now_ = p.server_keep_alive ? *p.server_keep_alive : keep_alive_;
      connack_max_packet_ = p.maximum_packet_size;
      // Bytes read past the CONNACK move to the front for Serve, which decodes before it reads.
      // With 10 bytes held and 4 used, 6 remain.
      std::copy(rbuf_.begin() + used, rbuf_.begin() + rhave_, rbuf_.begin());
      rhave_ -= used;
      co_return common::Ok();
    }
    // A full buffer would leave a read of zero bytes, which completes at once without progress;
    // 4096 grows to 8192, and so on.
    if (rhave_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
    auto [rdec, n] = co_await ReadSome(asio::buffer(rbuf_.data() + rhave_, rbuf_.size() - rhave_));
    if (rdec) co_return failed("read CONNACK from", rdec);
    rhave_ += n;
  }
}

}  // namespace mq::mqtt
