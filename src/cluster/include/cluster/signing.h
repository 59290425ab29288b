#pragma once

// The group's messages are signed: each carries an HMAC-SHA256 of its topic
// and body under the secret every instance of the group shares, so that a
// client of the broker that does not know the secret can neither claim a
// vehicle, nor end an instance, nor send a command in the group's name.
//
//   payload = <64 lower-case hex digits of the MAC> <body>
//   MAC     = HMAC-SHA256(secret, topic "\n" body)
//
// A signed empty body is the group's "gone": a withdrawn claim, an instance's
// end. It stays on the broker as a retained message (an unsigned empty
// payload would delete it, and could come from anyone).

#include <string>
#include <string_view>

#include "common/result.h"

namespace cluster {

// False in a build without OpenSSL: a group cannot be started there.
bool SigningAvailable();

class Signer {
 public:
  explicit Signer(std::string secret) : secret_(std::move(secret)) {}

  // The payload that carries `body` on `topic` (the topic's levels joined by '/').
  std::string Seal(std::string_view topic, std::string_view body) const;
  // The body of `payload` received on `topic`; fails when the MAC is missing
  // or wrong. The error text names neither the secret nor the expected MAC.
  common::Result<std::string> Open(std::string_view topic, std::string_view payload) const;

 private:
  std::string Mac(std::string_view topic, std::string_view body) const;
  std::string secret_;
};

}  // namespace cluster
