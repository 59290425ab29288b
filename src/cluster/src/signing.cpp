/*
 * Signs message bodies with HMAC-SHA256 and checks them on receipt. Seal puts the hex MAC in front
 * of the body; Open splits it off, recomputes it over topic and body, and compares. Because the
 * topic is covered, a body sealed for one topic fails on another. Without OpenSSL there is no MAC
 * to compare, so Open fails for every payload.
 */
#include "cluster/signing.h"

#ifdef JT808_HAVE_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace cluster {

namespace {

// A SHA-256 MAC is 32 bytes, written as two hex digits each.
constexpr std::size_t kMacHex = 64;

}  // namespace

bool SigningAvailable() {
#ifdef JT808_HAVE_OPENSSL
  return true;
#else
  return false;
#endif
}

std::string Signer::Mac(std::string_view topic, std::string_view body) const {
#ifdef JT808_HAVE_OPENSSL
  std::string data;
  data.reserve(topic.size() + 1 + body.size());
  data.append(topic);
  // The separator keeps topic "ab" with body "c" distinct from topic "a" with body "bc".
  data.push_back('\n');
  data.append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
#else
  (void)topic;
  (void)body;
  return std::string();
#endif
}

std::string Signer::Seal(std::string_view topic, std::string_view body) const {
  std::string out = Mac(topic, body);
  out.append(body);
  return out;
}

common::Result<std::string> Signer::Open(std::string_view topic, std::string_view payload) const {
  if (payload.size() < kMacHex) return common::Fail("unsigned message");
  const std::string_view body = payload.substr(kMacHex);
  const std::string want = Mac(topic, body);
  // Must precede the comparison, which reads kMacHex bytes from want.
  if (want.size() != kMacHex) return common::Fail("message signatures are not available");
#ifdef JT808_HAVE_OPENSSL
  if (CRYPTO_memcmp(want.data(), payload.data(), kMacHex) != 0) return common::Fail("wrong signature");
#endif
  return std::string(body);
}

}  // namespace cluster
