#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace test_support {

// A TLS server on 127.0.0.1 in front of a plain TCP port (a broker's plain
// listener): each connection's handshake is made with the certificate the
// test chooses, then its bytes go to the port and back. With `client_ca` set
// it asks for a client certificate signed by that CA and refuses a connection
// without one. Listens on `port` (0: a free one). Stopped on destruction.
class TlsFront final {
 public:
  TlsFront(std::uint16_t backend, const std::string& cert_file, const std::string& key_file,
           const std::string& client_ca_file = {}, std::uint16_t port = 0);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }
  // Handshakes that completed, and that failed.
  int accepted() const { return accepted_.load(); }
  int refused() const { return refused_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::uint16_t backend_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> refused_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test_support
