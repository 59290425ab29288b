#pragma once

#include <chrono>

namespace mq::detail {

// Lets one thread wait for a socket to have something to read and be woken by
// other threads meanwhile: an eventfd beside the socket on Linux; on Windows,
// where only sockets can be polled, a loopback UDP socket that sends to itself.
class WakeablePoll final {
 public:
  WakeablePoll();
  ~WakeablePoll();
  WakeablePoll(const WakeablePoll&) = delete;
  WakeablePoll& operator=(const WakeablePoll&) = delete;

  // Whether the wake-up channel could be made; Wait only sleeps until its timeout otherwise.
  bool ok() const { return ok_; }
  // Ends the current Wait, or the next one if none is under way. Any thread.
  void Wake();
  // Returns when `socket` (a native socket, or -1 for none) can be read or was
  // closed, when Wake was called since the last Wait returned, or after
  // `timeout`, whichever comes first. Wake-ups seen are used up.
  void Wait(int socket, std::chrono::milliseconds timeout);

 private:
  bool ok_ = false;
#if defined(_WIN32)
  unsigned long long wake_ = ~0ull;  // the UDP socket
  bool winsock_ = false;
#else
  int wake_ = -1;  // the eventfd
#endif
};

}  // namespace mq::detail
