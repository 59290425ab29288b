#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "logging/logger.h"
#include "logging/queued_sink.h"

namespace logging {

// Settings of a size-rotated log file.
struct RotationOptions {
  std::string path;                                // the live file
  std::uint64_t max_bytes = 100ull * 1024 * 1024;  // rotate before a write would pass this size
  std::chrono::system_clock::duration max_age{0};  // backups older than this are deleted; 0 keeps them
  std::uint64_t max_backups = 0;                   // backups kept, newest first; 0 keeps all
  bool compress = true;                            // gzip the kept backups
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
};

// Options for the "log" configuration: RotationSize megabytes (0 or less
// means 100), MaxAge days, RotationCount backups.
RotationOptions RotationOptionsFromConfig(const Config& cfg);

// Backup name of `path` rotated at `when`: "dir/base-2006-01-02T15-04-05.000.ext", UTC.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point when);

// A log file that is moved aside to a time-stamped backup before it grows past
// its size limit. After each rotation a background thread deletes backups
// beyond the count and age limits and gzips the rest. Thread-safe.
class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(RotationOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Queues one record; a thread of the file's own appends it (see QueuedSink),
  // so that no caller waits for the disk. Failures are dropped.
  void Write(std::string_view record) override;
  bool Flush(std::chrono::milliseconds timeout) override;
  // Appends one record, opening or rotating the file as needed.
  common::Status Append(std::string_view record);
  // Appends a run of whole records (each ending in a newline), as few write
  // calls as the size limit allows; a record that can never fit is dropped.
  common::Status AppendRecords(std::string_view records);
  // Waits until the background clean-up asked for so far has finished; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  common::Status OpenExisting();
  common::Status Rotate();
  void CloseLocked();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup();
  std::chrono::system_clock::time_point Now() const;

  RotationOptions options_;
  std::mutex mu_;  // held across every write and rotation
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point last_backup_{};

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::uint64_t cleanup_requested_ = 0;
  std::uint64_t cleanup_done_ = 0;
  bool stopping_ = false;
  std::thread cleaner_;
  // Declared last: destroyed first, so that what it holds is written while the file is still open.
  std::unique_ptr<QueuedSink> queue_;
};

}  // namespace logging
