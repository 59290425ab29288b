/*
 * Sets up OpenSSL, through asio, for MQTT over TLS and puts its failures into words.
 * MakeTlsContext turns the settings into a client context that decides whom to trust and whether
 * to verify at all. PrepareTlsStream then ties one stream to the expected server name, which has
 * to happen before that stream's handshake, and TlsFailureReason explains a handshake that failed.
 */
#include "mqtt_tls.h"

#ifdef JT808_HAVE_OPENSSL

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

#include "mqtt_internal.h"

namespace mq::mqtt {

namespace {

// OpenSSL's reason for the last failure (its error queue, emptied), without
// any data from the file it was reading.
std::string OpenSslReason() {
  std::string reason;
  // ERR_get_error hands out the oldest entry first, so each pass overwrites `reason` and the
  // newest one is returned.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* text = ERR_reason_error_string(e);
    // Some codes have no reason text; the generic string in `buf` stands in for them.
    reason = text ? text : buf;
  }
  return reason.empty() ? "unknown error" : reason;
}

common::Error FileError(std::string_view what, const std::string& path) {
  return MqttError(fmt::format("TLS: cannot load the {} \"{}\": {}", what, path, OpenSslReason()));
}

bool IsIpLiteral(std::string_view host) {
  std::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

common::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const common::TLSConfig& tls) {
  // The error queue belongs to the thread and may hold entries from earlier work; clearing it
  // keeps them out of the messages below.
  ERR_clear_error();
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return common::Fail(MqttError("TLS: cannot require TLS 1.2 or later: " + OpenSslReason()));
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  // A configured CA file replaces the system's trust store; the two are not combined.
  if (!tls.CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(native, tls.CAFile.c_str(), nullptr) != 1)
      return common::Fail(FileError("CA file", tls.CAFile));
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return common::Fail(MqttError("TLS: cannot load the system's trust store: " + OpenSslReason()));
  }
  if (!tls.CertFile.empty() || !tls.KeyFile.empty()) {
    // One of the pair without the other is refused here, before either file is opened.
    if (tls.CertFile.empty() || tls.KeyFile.empty())
      return common::Fail(MqttError("TLS: a client certificate needs both certFile and keyFile"));
    if (SSL_CTX_use_certificate_chain_file(native, tls.CertFile.c_str()) != 1)
      return common::Fail(FileError("client certificate", tls.CertFile));
    if (SSL_CTX_use_PrivateKey_file(native, tls.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return common::Fail(FileError("client key", tls.KeyFile));
    if (SSL_CTX_check_private_key(native) != 1)
      return common::Fail(MqttError(fmt::format("TLS: the client key \"{}\" does not match the certificate \"{}\"",
                                                tls.KeyFile, tls.CertFile)));
  }
  // On a client, SSL_VERIFY_PEER ends the handshake when the chain does not verify. The name check
  // is set per stream in PrepareTlsStream.
  SSL_CTX_set_verify(native, tls.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

common::Status PrepareTlsStream(TlsStream& stream, const common::TLSConfig& tls, std::string_view host) {
  // An owned string, because the OpenSSL calls below need a terminating null that a string_view
  // does not promise.
  const std::string name(tls.ServerName.empty() ? host : std::string_view(tls.ServerName));
  SSL* ssl = stream.native_handle();
  const bool ip = IsIpLiteral(name);
  // SNI carries DNS names only, so an IP literal is not sent.
  if (!ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return common::Fail(MqttError(fmt::format("TLS: cannot send the server name \"{}\"", name)));
  // Comes after the SNI step, so the server still learns which name is wanted when verification is
  // off.
  if (tls.InsecureSkipVerify) return common::Ok();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: *.b.c can match a.b.c, but x*.b.c cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) return common::Fail(MqttError(fmt::format("TLS: cannot check the server name \"{}\"", name)));
  return common::Ok();
}

std::string TlsFailureReason(TlsStream& stream, const std::error_code& ec) {
  const long verify = SSL_get_verify_result(stream.native_handle());
  ERR_clear_error();
  // The verify result says more than `ec`, which reports a rejected certificate only as a general
  // handshake error.
  if (verify != X509_V_OK)
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  return ec.message();
}

}  // namespace mq::mqtt

#endif
