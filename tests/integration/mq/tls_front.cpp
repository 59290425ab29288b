/*
 * Accepts TLS connections on loopback and relays their decrypted bytes to a plain local port,
 * encrypting what comes back. The constructor loads the certificates, listens and starts the
 * accepting thread, which gives each connection a serving thread. That thread makes the handshake,
 * counts its outcome and copies both ways until a side ends or stop_ is set. mu_ guards the open
 * descriptors, which the destructor shuts down to wake blocked threads before joining them.
 */
#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

int ConnectLocal(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every read waits at most this long, so that a stalled peer cannot hold a test.
void BoundReads(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

TlsFront::TlsFront(std::uint16_t backend, const std::string& cert_file, const std::string& key_file,
                   const std::string& client_ca_file, std::uint16_t port)
    : backend_(backend) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TlsFront: cannot load " + cert_file);
  }
  if (!client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, client_ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error("TlsFront: cannot load " + client_ca_file);
    }
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
    // fails that handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("TlsFront: cannot listen: ") + std::strerror(errno));
  }
  // With port 0 the kernel chooses, and getsockname has written its choice into a.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
  // Set before the shutdown, because AcceptLoop leaves on a failed accept only if it sees the
  // flag.
  stop_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // mu_ is released by now: Serve takes it to finish, so joining under it would deadlock.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void TlsFront::AcceptLoop() {
  // A write to a connection already shut down fails with EPIPE instead of
  // ending the test; the serving threads inherit the mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_.load()) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stop_.load()) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsFront::Serve(int fd) {
  BoundReads(fd);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  int backend = -1;
  if (SSL_accept(ssl) != 1) {
    ++refused_;
  } else {
    ++accepted_;
    // The handshake stays counted as accepted if this connect fails; the client is then closed
    // without data.
    backend = ConnectLocal(backend_);
  }
  if (backend >= 0) {
    {
      std::lock_guard lock(mu_);
      open_fds_.push_back(backend);
    }
    char buf[16384];
    bool open = true;
    while (open && !stop_.load()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
      // poll sees the socket, not bytes OpenSSL has already decrypted, so pending bytes skip it;
      // revents then stay 0 and this turn serves the client side alone. The 200 ms limit lets an
      // idle loop notice stop_.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        open = n > 0 && ::send(backend, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == n;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard lock(mu_);
  for (int f : {fd, backend}) {
    if (f < 0) continue;
    // Removed before the close and under one lock, so the destructor cannot shut down a number the
    // kernel has since reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), f), open_fds_.end());
    ::close(f);
  }
}

}  // namespace test_support
