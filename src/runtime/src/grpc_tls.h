// TLS on the link to the platform's driver service: the files of
// driverGrpc.tls read once at start, the gRPC library's credentials made from
// them and the context the record update channel's connections take.
//
// Built only where OpenSSL and a gRPC library with SSL are at hand
// (JT808_PLATFORM_TLS); elsewhere TLS enabled is refused at start.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/tls_config.h"

#if JT808_PLATFORM_TLS
#include <asio/ssl.hpp>
#endif

namespace runtime {

struct H2Tls;

#if JT808_PLATFORM_TLS
// What every TLS connection of the record update channel shares.
struct H2Tls {
  explicit H2Tls(asio::ssl::context c) : context(std::move(c)) {}
  // TLS 1.2 or later, ALPN "h2" offered, the client certificate when set,
  // the trusted CAs.
  // Mutable: each connection's SSL object is made from it, which OpenSSL
  // allows from any thread.
  mutable asio::ssl::context context;
  // The name (or IP address) the server's certificate must carry when not
  // empty, else the dialled host; sent as SNI when it is a name.
  std::string server_name;
  bool skip_verify = false;
  bool client_cert = false;  // a client certificate is presented
};
#endif

// The TLS of the platform link, ready to use.
struct PlatformTls {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Set as the SSL target name override when not empty.
  std::string target_name;
  std::shared_ptr<const H2Tls> h2;
  bool skip_verify = false;
};

// Reads the CA, certificate and key files of `cfg` and makes the credentials
// for a platform at `host`; nullptr when TLS is off. A file that cannot be
// read or holds no usable PEM is an error naming the setting and the file,
// never its contents.
common::Result<std::shared_ptr<const PlatformTls>> LoadPlatformTls(const common::TLSConfig& cfg);

// The platform link's TLS as the start loaded it, for the session client
// that starts next: the files are read once.
struct LoadedPlatformTls {
  common::TLSConfig settings;  // what it was loaded from
  std::shared_ptr<const PlatformTls> tls;
};
// Keeps `loaded` until the next session client takes it (replacing any kept before).
void HandOverPlatformTls(LoadedPlatformTls loaded);
// The TLS kept by HandOverPlatformTls when it was loaded from settings equal
// to `cfg`, taken (once); else `cfg`'s files loaded now.
common::Result<std::shared_ptr<const PlatformTls>> TakePlatformTls(const common::TLSConfig& cfg);

}  // namespace runtime
