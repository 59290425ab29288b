/*
 * Decouples callers from a slow output. Write appends to a bounded buffer under the mutex, and the
 * sink's own thread swaps that buffer out and passes it on with the lock released. Counters of
 * queued and written records let Flush wait for a given point. In a forked child, which has no
 * such thread, calls write directly.
 */
#include "logging/queued_sink.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace logging {

QueuedSink::QueuedSink(Output out, std::size_t max_pending)
    : out_(std::move(out)), max_pending_(max_pending), owner_pid_(getpid()), thread_([this] { Run(); }) {}

bool QueuedSink::Forked() const { return getpid() != owner_pid_; }

void QueuedSink::WriteDirect(std::string_view record) {
  // A forked child has no writer thread: it writes itself, what the parent
  // left pending first.
  std::lock_guard lock(mu_);
  if (!pending_.empty()) {
    out_(pending_);
    pending_.clear();
  }
  if (!record.empty()) out_(record);
}

QueuedSink::~QueuedSink() {
  if (Forked()) {
    // The thread object is the parent's: it never ran here.
    WriteDirect({});
    thread_.detach();
    return;
  }
  Flush(std::chrono::seconds(2));
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QueuedSink::Write(std::string_view record) {
  if (Forked()) return WriteDirect(record);
  {
    std::lock_guard lock(mu_);
    // The limit covers waiting bytes, not the batch being written; a record larger than
    // max_pending_ is always dropped.
    if (stopping_ || pending_.size() + record.size() > max_pending_) {
      ++dropped_;
      return;
    }
    const bool was_empty = pending_.empty();
    pending_.append(record);
    ++queued_;
    if (!was_empty) return;  // the writer is awake already
  }
  wake_.notify_one();
}

bool QueuedSink::Flush(std::chrono::milliseconds timeout) {
  if (Forked()) {
    WriteDirect({});
    return true;
  }
  std::unique_lock lock(mu_);
  // Fixed at entry, so records queued during the wait do not prolong it.
  const std::uint64_t target = queued_;
  return flushed_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

std::uint64_t QueuedSink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void QueuedSink::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) break;  // stopping with nothing left
    batch.clear();
    // The swap also hands the emptied batch's capacity back to pending_.
    batch.swap(pending_);
    const std::uint64_t upto = queued_;
    const std::uint64_t lost = dropped_ - dropped_told_;
    dropped_told_ = dropped_;
    lock.unlock();
    out_(batch);
    if (lost > 0) out_(fmt::format("logging: {} records dropped while the output was blocked\n", lost));
    if (batch.capacity() > (1u << 20)) std::string().swap(batch);
    lock.lock();
    // Set only after the output call returned, so Flush does not report a batch still being
    // written.
    written_ = upto;
    flushed_.notify_all();
  }
}

// Loops because write may take only part of the data; returns false on an error other than EINTR,
// when part may already be written.
bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
#if defined(_WIN32)
    int n = ::_write(fd, p, static_cast<unsigned>(left));
#else
    ssize_t n = ::write(fd, p, left);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace logging
