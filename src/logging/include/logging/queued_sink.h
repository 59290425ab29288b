#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/logger.h"

namespace logging {

// A sink that never makes its callers wait for the output: Write appends the
// record to a buffer under a short lock, and one writer thread of its own
// hands what has gathered to `out`, outside that lock. Since only that thread
// writes, records reach the output whole and in order. While the output is
// stuck (a terminal nobody reads, a full disk) at most `max_pending` bytes
// wait; records beyond that are dropped and counted, and a note of how many
// goes out once the output moves again. In a forked child (which has no
// writer thread) records are written directly.
class QueuedSink final : public Sink {
 public:
  // Takes a run of whole records (each ending in a newline).
  using Output = std::function<void(std::string_view records)>;

  explicit QueuedSink(Output out, std::size_t max_pending = 8u << 20);
  // Writes what is still pending (waiting at most 2 s), then ends the thread.
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  void Write(std::string_view record) override;
  // Waits until every record written before the call has reached the output; false on timeout.
  bool Flush(std::chrono::milliseconds timeout);
  // Records dropped so far because the output was stuck.
  std::uint64_t dropped() const;

 private:
  void Run();
  // Whether this is a forked child of the process that made the sink.
  bool Forked() const;
  void WriteDirect(std::string_view record);

  Output out_;
  const std::size_t max_pending_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::string pending_;
  std::uint64_t queued_ = 0;        // records accepted so far
  std::uint64_t written_ = 0;       // records handed to the output so far
  std::uint64_t dropped_ = 0;       // records refused so far
  std::uint64_t dropped_told_ = 0;  // of those, already noted in the output
  bool stopping_ = false;
  const int owner_pid_;
  std::thread thread_;
};

// Writes `data` to the descriptor `fd`, finishing partial writes; false when a write fails.
bool WriteAll(int fd, std::string_view data);

// Writes every record still pending in the standard output and error sinks
// (and in the default logger's sink), waiting at most `timeout` for each.
// Called before the process ends without running destructors.
void FlushLogs(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace logging
