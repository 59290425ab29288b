#pragma once

#include <string>

namespace common {

// TLS settings of one outgoing link (a broker or the platform). Off by default.
// Only file names are held here: certificates and keys are read by the link
// when it connects, and their contents never reach a log line.
struct TLSConfig {
  bool Enable = false;
  std::string CAFile;      // PEM bundle of trusted CAs; empty: the system's trust store
  std::string CertFile;    // client certificate (PEM), optional; needs KeyFile
  std::string KeyFile;     // the client certificate's private key (PEM)
  std::string ServerName;  // name the server certificate must carry; empty: the link's host
  // No verification of the server at all. For tests only: the link warns at start.
  bool InsecureSkipVerify = false;
};

}  // namespace common
