// The record update channel's dials: the host's addresses each tried in turn
// under a time limit of its own, and the back-off after a lost connection.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "grpc_h2_internal.h"
#include "logging/logger.h"

#if JT808_PLATFORM_TLS
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace runtime {
namespace {

using namespace h2_detail;

constexpr double kBackoffMultiplier = 1.6;
constexpr double kBackoffJitter = 0.2;

#if JT808_PLATFORM_TLS
// Why a handshake failed: the certificate check's verdict when there is one
// ("certificate has expired", "hostname mismatch", ...), else OpenSSL's reason.
std::string HandshakeFailure(SSL* ssl, const std::error_code& ec) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verdict));
  }
  return ec.message();
}

bool AgreedOnH2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}
#endif

}  // namespace

#if JT808_PLATFORM_TLS
void H2Channel::Handshake(const std::shared_ptr<Conn>& conn) {
  const H2Tls& tls = *options_.tls;
  const std::string& name = tls.server_name.empty() ? host_ : tls.server_name;
  conn->tls_.emplace(conn->socket_, tls.context);
  SSL* ssl = conn->tls_->native_handle();
  std::error_code not_ip;
  (void)asio::ip::make_address(name, not_ip);
  // SNI carries names only; the certificate is checked against the name or the address.
  if (not_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!tls.skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (not_ip) {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    }
  }
  // Under the dial's time limit, which runs on to the server's settings.
  conn->tls_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this(),
                                                               conn](const std::error_code& ec) {
    if (conn->state_ != Conn::State::kDialling) return;
    self->Handle([&] {
      SSL* ssl = conn->tls_->native_handle();
      if (ec) {
        self->tls_failure_ = HandshakeFailure(ssl, ec);
      } else if (!AgreedOnH2(ssl)) {
        self->tls_failure_ = "the server did not select HTTP/2 (ALPN \"h2\")";
      } else {
        self->StartSession(conn);
        return;
      }
      self->AttemptFailed(conn, fmt::format("failed to connect to all addresses; last error: UNAVAILABLE: {}: "
                                            "TLS handshake failed: {}",
                                            conn->peer_, self->tls_failure_));
    });
  });
}
#else
void H2Channel::Handshake(const std::shared_ptr<Conn>&) {}
#endif

void H2Channel::Connect() {
  auto dial = [this] {
    if (closed_.load(std::memory_order_acquire) || current_ || SteadyClock::now() < backoff_until_) return;
    Handle([&] { Dial(); });
  };
  if (io_.get_executor().running_in_this_thread()) {
    dial();
    return;
  }
  asio::post(io_, [self = shared_from_this(), dial] { dial(); });
}

void H2Channel::MaybeDial() {
  if (current_ || closed_.load(std::memory_order_acquire) || !AnyWaiting()) return;
  if (SteadyClock::now() < backoff_until_) {
    ArmBackoff();
    return;
  }
  Dial();
}

bool H2Channel::AnyWaiting() {
  // Calls that ended meanwhile (at their deadline) leave stale entries behind.
  std::erase_if(waiting_, [](const auto& w) {
    return w.first->gen != w.second || w.first->state != Call::State::kWaiting;
  });
  return !waiting_.empty();
}

void H2Channel::ArmBackoff() {
  if (backoff_armed_ || !backoff_timer_) return;
  backoff_armed_ = true;
  backoff_timer_->expires_at(backoff_until_);
  backoff_timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec) return;
    self->backoff_armed_ = false;
    self->Handle([&] { self->MaybeDial(); });
  });
}

void H2Channel::NoteLoss(Conn& conn) {
  charged_ = nullptr;
  if (conn.served_) {
    // It worked: a new connection is dialled at once, and the next failures wait from the start.
    backoff_step_ = options_.reconnect_backoff;
    backoff_until_ = {};
    fail_fast_ = false;
    return;
  }
  // A GOAWAY may come before the answers to the calls it lets finish: should
  // they come, the back-off is lifted (NoteLateAnswer).
  conn.charged_ = true;
  charged_ = &conn;
  jitter_state_ = jitter_state_ * 1664525u + 1013904223u;
  const double jitter = 1.0 + kBackoffJitter * static_cast<double>(jitter_state_ >> 8) / double(1u << 24);
  backoff_until_ =
      SteadyClock::now() +
      std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double, std::milli>(static_cast<double>(backoff_step_.count()) * jitter));
  backoff_step_ = std::min(options_.reconnect_backoff_max,
                           std::chrono::milliseconds(static_cast<std::int64_t>(
                               static_cast<double>(backoff_step_.count()) * kBackoffMultiplier)));
  fail_fast_ = false;
}

void H2Channel::NoteLateAnswer(Conn& conn) {
  conn.charged_ = false;
  // Only while its loss is the last one: a failure since has its own back-off.
  if (charged_ != &conn) return;
  charged_ = nullptr;
  backoff_step_ = options_.reconnect_backoff;
  backoff_until_ = {};
  fail_fast_ = false;
  if (backoff_armed_ && backoff_timer_) {
    // A later back-off arms it anew, for its own end.
    backoff_timer_->cancel();
    backoff_armed_ = false;
  }
}

std::shared_ptr<H2Channel::Conn> H2Channel::NewConn() {
  auto conn = std::make_shared<Conn>(*this);
  current_ = conn;
  return conn;
}

void H2Channel::Dial() {
  addresses_.clear();
  next_address_ = 0;
  auto conn = NewConn();
  if (!options_.endpoints.empty()) {
    addresses_ = options_.endpoints;
    Attempt(conn);
    return;
  }
  std::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host_, ec);
  if (!ec) {
    addresses_.emplace_back(addr, static_cast<std::uint16_t>(options_.port));
    Attempt(conn);
    return;
  }
  // The name's resolution has the time limit of one address.
  auto self = shared_from_this();
  conn->peer_ = authority_;
  conn->timer_.expires_after(options_.connect_timeout);
  conn->timer_.async_wait([self, conn](const std::error_code& ec) {
    if (ec || conn->state_ != Conn::State::kDialling) return;
    self->Handle([&] { self->DialFailed(conn, fmt::format("{}: Connection timed out", conn->peer_)); });
  });
  conn->resolver_.async_resolve(
      host_, std::to_string(options_.port),
      [self, conn](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (conn->state_ != Conn::State::kDialling) return;
        self->Handle([&] {
          if (ec || results.empty()) {
            self->DialFailed(conn, fmt::format("DNS resolution failed for {}: {}", self->authority_,
                                               ec ? ec.message() : std::string("no address")));
            return;
          }
          for (const auto& r : results) self->addresses_.push_back(r.endpoint());
          self->Attempt(conn);
        });
      });
}

void H2Channel::Attempt(const std::shared_ptr<Conn>& conn) {
  const asio::ip::tcp::endpoint ep = addresses_[next_address_++];
  conn->peer_ = PeerName(ep);
  auto self = shared_from_this();
  conn->timer_.expires_after(options_.connect_timeout);
  conn->timer_.async_wait([self, conn](const std::error_code& ec) {
    if (ec || conn->state_ != Conn::State::kDialling) return;
    self->Handle([&] { self->AttemptFailed(conn, fmt::format("{}: Connection timed out", conn->peer_)); });
  });
  conn->socket_.async_connect(ep, [self, conn, ep](const std::error_code& ec) {
    if (conn->state_ != Conn::State::kDialling) return;
    self->Handle([&] {
      if (ec) {
        self->AttemptFailed(conn, fmt::format("failed to connect to all addresses; last error: UNKNOWN: {}: "
                                              "Failed to connect to remote host: {}",
                                              conn->peer_, ec.message()));
      } else {
        self->Connected(conn, ep);
      }
    });
  });
}

void H2Channel::AttemptFailed(const std::shared_ptr<Conn>& conn, const std::string& why) {
  if (conn->state_ != Conn::State::kDialling) return;
  if (next_address_ >= addresses_.size() || closed_.load(std::memory_order_acquire)) {
    DialFailed(conn, why);
    return;
  }
  // The next address, on a connection of its own.
  Shut(conn);
  Attempt(NewConn());
}

void H2Channel::DialFailed(const std::shared_ptr<Conn>& failed, const std::string& why) {
  const std::shared_ptr<Conn> conn = failed;           // `failed` may be current_ itself, which Shut clears
  if (conn->state_ != Conn::State::kDialling) return;  // a time limit that fired as the dial ended
  last_dial_error_ = why;
  if (!tls_failure_.empty()) {
    // Once per failed dial, whatever the calls that wait for it: certificates
    // rarely fix themselves, and each dial after the back-off says so again.
    logging::Default().WithField("address", authority_).Errorf("平台记录更新连接TLS失败: 地址={},原因={}", authority_,
                                                                tls_failure_);
    tls_failure_.clear();
  }
  Shut(conn);
  NoteLoss(*conn);
  fail_fast_ = true;
  std::deque<std::pair<Call*, std::uint64_t>> waiting;
  waiting.swap(waiting_);
  for (auto [c, gen] : waiting) {
    if (c->gen != gen || c->state != Call::State::kWaiting) continue;
    Finish(c, common::Fail(UnavailableError(why)));
  }
}

}  // namespace runtime
