#pragma once

#include <signal.h>
#include <sys/types.h>

namespace test_support {

// Holds a process stopped (SIGSTOP) until Resume() or destruction (SIGCONT):
// a broker that reads nothing for a while, deterministically.
class PausedProcess final {
 public:
  explicit PausedProcess(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~PausedProcess() { Resume(); }
  PausedProcess(const PausedProcess&) = delete;
  PausedProcess& operator=(const PausedProcess&) = delete;
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace test_support
