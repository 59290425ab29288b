#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A temporary directory, removed with its content on destruction.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process in a process group of its own; stopped (group-wide) on destruction.
class Process final {
 public:
  // Starts `argv[0]` with `argv` and the current environment plus `env` ("KEY=value").
  // Standard output and error go to `log_path` (appended).
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the process has not exited yet.
  bool Running();
  // SIGTERM to the group, then SIGKILL when it has not exited within `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10'000));
  // SIGKILL to the group at once (a crash, no clean shutdown), then reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A TCP port that was free a moment ago, on every address; where the system
// leaves room, below the range it hands to outgoing connections.
std::uint16_t FreePort();

// Polls until a TCP connection to 127.0.0.1:`port` succeeds or `deadline` passes.
bool WaitForPort(std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                 Process* process = nullptr);

// Writes `text` to `path`, replacing it.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace test_support
