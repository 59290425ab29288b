/*
 * Blocks a thread until a socket is readable, a timeout passes or another thread signals, by
 * polling a private wake-up descriptor beside the socket. Wake makes that descriptor readable and
 * Wait drains it, so a signal sent early is kept for the next Wait and several pending ones count
 * as one.
 */
#include "wake_poll.h"

#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace mq::detail {

#if defined(_WIN32)

WakeablePoll::WakeablePoll() {
  WSADATA data;
  winsock_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  if (!winsock_) return;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  // Stored before the remaining steps so that the destructor closes it even if one of them fails.
  wake_ = s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long non_blocking = 1;
  // The order matters: bind with port 0 gets a free port, getsockname writes it into addr, and
  // connect then aims the socket at itself. Non-blocking mode lets the drain loop in Wait end once
  // the queue is empty.
  ok_ = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

WakeablePoll::~WakeablePoll() {
  if (wake_ != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(wake_));
  if (winsock_) ::WSACleanup();
}

void WakeablePoll::Wake() {
  if (!ok_) return;
  // A full buffer means wake-ups are pending already.
  const char one = 1;
  ::send(static_cast<SOCKET>(wake_), &one, 1, 0);
}

void WakeablePoll::Wait(int socket, std::chrono::milliseconds timeout) {
  if (!ok_) {
    ::Sleep(static_cast<DWORD>(timeout.count()));
    return;
  }
  WSAPOLLFD fds[2] = {};
  fds[0].fd = static_cast<SOCKET>(wake_);
  fds[0].events = POLLRDNORM;
  ULONG count = 1;
  if (socket >= 0) {
    fds[1].fd = static_cast<SOCKET>(socket);
    fds[1].events = POLLRDNORM;
    count = 2;
  }
  ::WSAPoll(fds, count, static_cast<INT>(timeout.count()));
  if (fds[0].revents != 0) {
    char drain[64];
    while (::recv(static_cast<SOCKET>(wake_), drain, sizeof drain, 0) > 0) {
    }
  }
}

#else

WakeablePoll::WakeablePoll() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { ok_ = wake_ >= 0; }

WakeablePoll::~WakeablePoll() {
  if (wake_ >= 0) ::close(wake_);
}

void WakeablePoll::Wake() {
  if (!ok_) return;
  // The write adds 1 to the eventfd's counter; it would fail on a full counter, which is already
  // readable, so the result is ignored.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void WakeablePoll::Wait(int socket, std::chrono::milliseconds timeout) {
  // poll skips negative descriptors, so a socket of -1 or a failed eventfd needs no branch.
  pollfd fds[2] = {{wake_, POLLIN, 0}, {socket, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (fds[0].revents & POLLIN) {
    // A single read returns the whole count and resets it to zero.
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
  }
}

#endif

}  // namespace mq::detail
