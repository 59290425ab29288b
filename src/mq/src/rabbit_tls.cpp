#include "rabbit_tls.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

// TLS needs a librabbitmq built with SSL (it then ships amqp_ssl_socket.h)
// and OpenSSL to check the broker's certificate; the CMake file says whether
// OpenSSL was found.
#if defined(JT808_HAVE_OPENSSL) && __has_include(<amqp_ssl_socket.h>)
#define JT808_RABBITMQ_TLS 1
#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace mq::detail {

#ifdef JT808_RABBITMQ_TLS

namespace {

// OpenSSL's reasons for what failed on this thread, oldest first, without
// repeats; the queue is left empty. The reasons name no file contents.
std::string DrainErrors() {
  std::vector<std::string> reasons;
  while (const unsigned long e = ERR_get_error()) {
    std::string r;
    if (const char* s = ERR_reason_error_string(e)) {
      r = s;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      r = buf;
    }
    if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(std::move(r));
  }
  std::string out;
  for (const auto& r : reasons) out += (out.empty() ? "" : ": ") + r;
  return out;
}

// A key file with a pass phrase fails instead of asking on the terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct RabbitTLSDial::State {
  common::TLSConfig tls;
  std::string expected;         // the name the certificate must carry
  SSL_CTX* ctx = nullptr;       // owned by the socket, which the connection owns
  std::string verify_error;     // the first certificate check that failed
  std::string handshake_error;  // OpenSSL's reasons right after the handshake

  // Keeps the first failed check of the broker's chain, in words.
  static int OnVerify(int ok, X509_STORE_CTX* store) {
    if (ok != 0) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    if (self == nullptr || !self->verify_error.empty()) return ok;
    const int err = X509_STORE_CTX_get_error(store);
    std::string subject = "?";
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
      subject = buf;
    }
    self->verify_error = fmt::format("{} (certificate {})", X509_verify_cert_error_string(err), subject);
    if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      self->verify_error += fmt::format(", expected name {}", self->expected);
    }
    return ok;
  }
};

bool RabbitTLSAvailable() { return true; }

RabbitTLSDial::RabbitTLSDial(const common::TLSConfig& tls, const std::string& host)
    : state_(std::make_unique<State>()) {
  state_->tls = tls;
  state_->expected = tls.ServerName.empty() ? host : tls.ServerName;
}

RabbitTLSDial::~RabbitTLSDial() = default;

common::Result<amqp_socket_t*> RabbitTLSDial::Attach(amqp_connection_state_t conn) {
  const common::TLSConfig& tls = state_->tls;
  ERR_clear_error();
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (sock == nullptr) return common::Fail(common::Errorf("cannot create TLS socket: {}", DrainErrors()));
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return common::Fail(common::Errorf("cannot require TLS 1.2 or later: {}", DrainErrors()));
  }
  state_->ctx = ctx;
  SSL_CTX_set_default_passwd_cb(ctx, NoPassPhrase);
  // The library's own host check knows DNS names only; OpenSSL checks names
  // and IP addresses during the handshake instead, which then fails at once.
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  if (tls.InsecureSkipVerify) {
    amqp_ssl_socket_set_verify_peer(sock, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    if (!tls.CAFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, tls.CAFile.c_str(), nullptr) != 1) {
        return common::Fail(
            common::Errorf("mq.rabbit.tls.caFile: cannot use {}: {}", tls.CAFile, DrainErrors()));
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return common::Fail(common::Errorf("cannot load the system's trusted CAs: {}", DrainErrors()));
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set =
        IsIPAddress(state_->expected)
            ? X509_VERIFY_PARAM_set1_ip_asc(param, state_->expected.c_str())
            : X509_VERIFY_PARAM_set1_host(param, state_->expected.c_str(), state_->expected.size());
    if (set != 1) {
      return common::Fail(common::Errorf("cannot check the broker's certificate for the name {}: {}",
                                         state_->expected, DrainErrors()));
    }
    SSL_CTX_set_app_data(ctx, state_.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &State::OnVerify);
  }
  if (!tls.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.CertFile.c_str()) != 1) {
      return common::Fail(
          common::Errorf("mq.rabbit.tls.certFile: cannot use {}: {}", tls.CertFile, DrainErrors()));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, tls.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return common::Fail(
          common::Errorf("mq.rabbit.tls.keyFile: cannot use {}: {}", tls.KeyFile, DrainErrors()));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return common::Fail(common::Errorf("mq.rabbit.tls.keyFile: {} is not the key of {}: {}", tls.KeyFile,
                                         tls.CertFile, DrainErrors()));
    }
  }
  return sock;
}

void RabbitTLSDial::HandshakeDone() {
  if (state_->ctx != nullptr) SSL_CTX_set_app_data(state_->ctx, nullptr);
  state_->ctx = nullptr;
  state_->handshake_error = DrainErrors();
}

std::string RabbitTLSDial::Explain(int status) const {
  if (!state_->verify_error.empty()) {
    return "TLS: the broker's certificate was not accepted: " + state_->verify_error;
  }
  std::string reasons = DrainErrors();
  if (reasons.empty()) reasons = state_->handshake_error;
  if (reasons.empty()) return amqp_error_string2(status);
  return fmt::format("{}: {}", amqp_error_string2(status), reasons);
}

#else  // librabbitmq without SSL

struct RabbitTLSDial::State {};

bool RabbitTLSAvailable() { return false; }

RabbitTLSDial::RabbitTLSDial(const common::TLSConfig&, const std::string&) {}
RabbitTLSDial::~RabbitTLSDial() = default;

common::Result<amqp_socket_t*> RabbitTLSDial::Attach(amqp_connection_state_t) {
  return common::Fail(
      "mq.rabbit.tls.enable: TLS is not available in this build (its librabbitmq has no SSL support)");
}

void RabbitTLSDial::HandshakeDone() {}

std::string RabbitTLSDial::Explain(int status) const { return amqp_error_string2(status); }

#endif

}  // namespace mq::detail
