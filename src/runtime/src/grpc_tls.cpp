/*
 * Turns the TLS settings of the platform link into ready objects: it reads the PEM files, checks
 * them, then builds from the same texts both the gRPC credentials and an OpenSSL context for
 * HTTP/2 connections. LoadPlatformTls runs these steps in order and stops at the first error.
 * HandOverPlatformTls and TakePlatformTls pass an earlier result through a mutex-guarded slot that
 * is emptied on each take. Without JT808_PLATFORM_TLS, loading succeeds only when TLS is disabled.
 */
#include "grpc_tls.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#if JT808_PLATFORM_TLS
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace runtime {

#if JT808_PLATFORM_TLS
namespace {

// The whole file, or why it cannot be had.
common::Result<std::string> ReadSetting(const char* key, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return common::Fail(
        common::Errorf("driverGrpc.tls.{}: cannot read {}: {}", key, path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file does not set the bad bit and comes back as an empty string; CheckMaterial
  // refuses it later because it holds no PEM block.
  if (in.bad()) return common::Fail(common::Errorf("driverGrpc.tls.{}: cannot read {}", key, path));
  return out.str();
}

// These deleters let unique_ptr release OpenSSL objects on every early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads straight from the string's memory without copying it, so `pem` must outlive the
// returned pointer.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Never asks for a pass phrase: an encrypted key is refused.
int NoPassword(char*, int, int, void*) { return -1; }

// Parses the first certificate block only, and gives an empty pointer when there is none. In a
// chain file that block has to be the client's own certificate, since the private key is compared
// with it.
std::unique_ptr<X509, X509Free> FirstCertificate(const std::string& pem) {
  auto bio = MemBio(pem);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
}

// The files' contents are checked here so that a wrong file is one clear
// error at start, not a handshake failure on every dial. OpenSSL's own error
// texts are left out: some quote what they could not parse.
common::Status CheckMaterial(const common::TLSConfig& cfg, const std::string& ca, const std::string& cert,
                             const std::string& key) {
  // The test is on the configured path, not on the text: an unset caFile passes, while one that
  // names an empty file is an error.
  if (!cfg.CAFile.empty() && !FirstCertificate(ca)) {
    return common::Fail(common::Errorf("driverGrpc.tls.caFile: no PEM certificate in {}", cfg.CAFile));
  }
  // Without a client certificate the key setting is neither read nor checked.
  if (cfg.CertFile.empty()) return common::Ok();
  auto x509 = FirstCertificate(cert);
  if (!x509)
    return common::Fail(common::Errorf("driverGrpc.tls.certFile: no PEM certificate in {}", cfg.CertFile));
  auto bio = MemBio(key);
  // With a null callback OpenSSL would ask for the pass phrase on the terminal and hold up the
  // start.
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!pkey) {
    return common::Fail(
        common::Errorf("driverGrpc.tls.keyFile: no unencrypted PEM private key in {}", cfg.KeyFile));
  }
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    return common::Fail(
        common::Errorf("driverGrpc.tls.keyFile: the key in {} does not belong to the certificate in {}",
                       cfg.KeyFile, cfg.CertFile));
  }
  // OpenSSL's error queue belongs to the thread. Emptying it keeps leftovers of these checks from
  // being taken for the failure of a later call.
  ERR_clear_error();
  return common::Ok();
}

std::shared_ptr<grpc::ChannelCredentials> GrpcCredentials(const common::TLSConfig& cfg, const std::string& ca,
                                                          const std::string& cert, const std::string& key) {
  if (!cfg.InsecureSkipVerify) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca;  // empty: the library's default roots
    // Both texts are empty when no client certificate is configured, and then none is presented.
    o.pem_cert_chain = cert;
    o.pem_private_key = key;
    return grpc::SslCredentials(o);
  }
  // The plain SSL credentials always verify: skipping takes the TLS
  // credentials with a verifier that accepts anything.
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  if (!cert.empty()) {
    // The pair takes the private key first and the certificate chain second.
    o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        std::vector<grpc::experimental::IdentityKeyCertPair>{{key, cert}}));
    // Setting the provider alone is not enough: this call makes the credentials ask it for the key
    // and certificate.
    o.watch_identity_key_cert_pairs();
  }
  return grpc::experimental::TlsCredentials(o);
}

common::Result<std::shared_ptr<const H2Tls>> H2Context(const common::TLSConfig& cfg, const std::string& ca,
                                                       const std::string& cert, const std::string& key) {
  // The asio setters throw on failure; the catch below turns that into an error result like those
  // of the other steps.
  try {
    auto tls = std::make_shared<H2Tls>(asio::ssl::context(asio::ssl::context::tls_client));
    // Borrowed from tls->context, which goes on owning it.
    SSL_CTX* ctx = tls->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    tls->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    // ALPN's wire form puts a length byte before each protocol name: 2, then "h2", three bytes in
    // all.
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
    if (cfg.InsecureSkipVerify) {
      tls->context.set_verify_mode(asio::ssl::verify_none);
      tls->skip_verify = true;
    } else {
      tls->context.set_verify_mode(asio::ssl::verify_peer);
      // A configured CA replaces the system's trusted roots instead of adding to them.
      if (ca.empty()) {
        tls->context.set_default_verify_paths();
      } else {
        tls->context.add_certificate_authority(asio::buffer(ca));
      }
    }
    if (!cert.empty()) {
      // The certificate goes in before the key, so that OpenSSL can compare the key with it.
      tls->context.use_certificate_chain(asio::buffer(cert));
      tls->context.use_private_key(asio::buffer(key), asio::ssl::context::pem);
      tls->client_cert = true;
    }
    tls->server_name = cfg.ServerName;
    return std::shared_ptr<const H2Tls>(std::move(tls));
  } catch (const std::exception& e) {
    // The files were checked already: what is left is OpenSSL itself.
    return common::Fail(common::Errorf("driverGrpc.tls: cannot set up TLS: {}", e.what()));
  }
}

}  // namespace

common::Result<std::shared_ptr<const PlatformTls>> LoadPlatformTls(const common::TLSConfig& cfg) {
  // A null pointer inside a successful result means TLS is off; callers must tell it from an
  // error.
  if (!cfg.Enable) return std::shared_ptr<const PlatformTls>();
  std::string ca, cert, key;
  if (!cfg.CAFile.empty()) {
    auto r = ReadSetting("caFile", cfg.CAFile);
    if (!r) return common::Fail(r.error());
    ca = std::move(*r);
  }
  // Setting certFile makes keyFile required: an empty key path cannot be opened and fails as
  // unreadable.
  if (!cfg.CertFile.empty()) {
    auto c = ReadSetting("certFile", cfg.CertFile);
    if (!c) return common::Fail(c.error());
    cert = std::move(*c);
    auto k = ReadSetting("keyFile", cfg.KeyFile);
    if (!k) return common::Fail(k.error());
    key = std::move(*k);
  }
  if (auto s = CheckMaterial(cfg, ca, cert, key); !s) return common::Fail(s.error());
  auto h2 = H2Context(cfg, ca, cert, key);
  if (!h2) return common::Fail(h2.error());
  auto out = std::make_shared<PlatformTls>();
  out->credentials = GrpcCredentials(cfg, ca, cert, key);
  if (!out->credentials)
    return common::Fail(common::Error("driverGrpc.tls: the gRPC library made no TLS credentials"));
  out->target_name = cfg.ServerName;
  out->h2 = std::move(*h2);
  out->skip_verify = cfg.InsecureSkipVerify;
  return std::shared_ptr<const PlatformTls>(std::move(out));
}

#else

common::Result<std::shared_ptr<const PlatformTls>> LoadPlatformTls(const common::TLSConfig& cfg) {
  if (!cfg.Enable) return std::shared_ptr<const PlatformTls>();
  return common::Fail(common::Error("driverGrpc.tls.enable: TLS is not available in this build"));
}

#endif

namespace {

// Compares paths and flags, not file contents, so a file replaced under the same path still counts
// as equal. A new TLSConfig field that affects the result must be compared here too, or TLS made
// from other settings would be reused.
bool SameSettings(const common::TLSConfig& a, const common::TLSConfig& b) {
  return a.Enable == b.Enable && a.CAFile == b.CAFile && a.CertFile == b.CertFile && a.KeyFile == b.KeyFile &&
         a.ServerName == b.ServerName && a.InsecureSkipVerify == b.InsecureSkipVerify;
}

std::mutex handed_mu;
std::optional<LoadedPlatformTls> handed;  // guarded by handed_mu

}  // namespace

void HandOverPlatformTls(LoadedPlatformTls loaded) {
  std::lock_guard lock(handed_mu);
  handed = std::move(loaded);
}

common::Result<std::shared_ptr<const PlatformTls>> TakePlatformTls(const common::TLSConfig& cfg) {
  std::optional<LoadedPlatformTls> kept;
  {
    std::lock_guard lock(handed_mu);
    // The swap empties the slot even when the settings turn out to differ. With TLS kept for
    // CAFile "a.pem" and a request for "b.pem", the kept one is dropped and "b.pem" is loaded,
    // outside the lock.
    kept.swap(handed);
  }
  // The kept pointer may be null, which stands for TLS off and is returned as such.
  if (kept && SameSettings(kept->settings, cfg)) return std::move(kept->tls);
  return LoadPlatformTls(cfg);
}

}  // namespace runtime
