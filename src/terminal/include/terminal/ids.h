#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace terminal {

// The session identifier of a connection: 16 bytes of the cryptographic random
// source as 8-4-4-4-12 lowercase hexadecimal groups (no version bits).
common::Result<std::string> NewSessionID();
// A connection identifier: a random version-4 UUID in its 36-character form.
std::string NewConnectUid();
// A fresh authentication code: 8 random bytes as 16 lowercase hexadecimal digits.
common::Result<std::string> NewAuthCode();
// An authentication code as log lines show it: its length and first two
// characters kept, the rest replaced by '*'.
std::string MaskSecret(std::string_view code);
// `hex` with the hexadecimal form of `secret` masked wherever it occurs (the
// first two characters of the secret stay readable).
std::string MaskSecretInHex(std::string hex, std::string_view secret);

}  // namespace terminal
