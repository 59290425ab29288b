#pragma once

// MQTT over TLS: the client context built from the settings, and what each
// new TLS stream needs before its handshake. Built only with OpenSSL
// (JT808_HAVE_OPENSSL); without it the connector refuses "tls.enable".
#ifdef JT808_HAVE_OPENSSL

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "common/tls_config.h"

namespace mq::mqtt {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

// A TLS 1.2+ client context: the CA file (else the system's trust store),
// the client certificate and key when set. Errors name the file and
// OpenSSL's reason, never the file's contents.
common::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const common::TLSConfig& tls);

// Makes `stream` check that the server's certificate is for `host` (or the
// configured server name), an IP literal as an address, and sends the name
// as SNI unless it is an IP literal. With InsecureSkipVerify it checks nothing.
common::Status PrepareTlsStream(TlsStream& stream, const common::TLSConfig& tls, std::string_view host);

// The reason a handshake failed: OpenSSL's verify text when the certificate
// did not verify, else the error's message.
std::string TlsFailureReason(TlsStream& stream, const std::error_code& ec);

}  // namespace mq::mqtt

#endif
