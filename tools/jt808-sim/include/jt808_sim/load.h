#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jt808_sim/terminal_frames.h"

// The load mode of the simulator: many terminals that each keep one location
// report outstanding at a time, as a real terminal does, and the bookkeeping
// of what they saw (latency, loss, achieved rate).
namespace jt808_sim {

using LoadClock = std::chrono::steady_clock;

// The one report a terminal waits for. A reply is matched by the serial it
// answers, so a reply that comes after its report was given up never counts
// for a later report.
class OutstandingReport {
 public:
  explicit OutstandingReport(LoadClock::duration timeout) : timeout_(timeout) {}

  // A report went out; replaces any report still outstanding (the caller
  // gives that one up first with Expire).
  void Sent(std::uint16_t serial, LoadClock::time_point at) {
    serial_ = serial;
    sentAt_ = at;
    waiting_ = true;
  }
  bool Waiting() const { return waiting_; }
  // When the outstanding report is lost if still unanswered.
  LoadClock::time_point Deadline() const { return sentAt_ + timeout_; }

  // A general reply to a location report came for `serial`: the latency when
  // it answers the outstanding report (which is then done), else nothing.
  std::optional<LoadClock::duration> Answered(std::uint16_t serial, LoadClock::time_point at) {
    if (!waiting_ || serial != serial_) return std::nullopt;
    waiting_ = false;
    return at - sentAt_;
  }
  // Gives the outstanding report up when its deadline has passed; true when it did.
  bool Expire(LoadClock::time_point now) {
    if (!waiting_ || now < Deadline()) return false;
    waiting_ = false;
    return true;
  }

 private:
  LoadClock::duration timeout_;
  std::uint16_t serial_ = 0;
  LoadClock::time_point sentAt_{};
  bool waiting_ = false;
};

// What a load run saw; one per I/O thread, merged at the end.
struct LoadStats {
  std::uint64_t terminals = 0;
  std::uint64_t connected = 0;
  std::uint64_t authenticated = 0;
  std::uint64_t failures = 0;  // the four kinds below
  std::uint64_t connectFailed = 0;
  std::uint64_t unregistered = 0;     // registration not answered in time or refused
  std::uint64_t unauthenticated = 0;  // authentication not answered in time or refused
  std::uint64_t closed = 0;           // connection ended by the platform while reporting
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;                  // not answered within the reply timeout
  std::vector<std::uint32_t> latenciesUs;  // report to reply, every answered report
  double seconds = 0;                      // length of the reporting window

  void Answer(LoadClock::duration latency);
  void Merge(const LoadStats& other);
  // The q-quantile (0..1) of the latencies in milliseconds (nearest rank), 0 when there are none.
  double LatencyMs(double q) const;
  // Answered reports per second of the reporting window.
  double ReportsPerSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
  // One JSON object on one line: "terminals", "connected", "authenticated",
  // "failures", "connectFailed", "unregistered", "unauthenticated", "closed",
  // "sent", "answered", "lost", "p50Ms", "p99Ms", "maxMs",
  // "reportsPerSecond", "seconds".
  std::string SummaryJson() const;
  // The same for people.
  std::string SummaryText() const;
};

// CPU time and memory of a process, read from /proc.
struct ProcessSample {
  double cpuMs = 0;  // user + system
  std::uint64_t rssKiB = 0;
};
std::optional<ProcessSample> SampleProcess(int pid);

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 58081;
  std::vector<Identity> vehicles;
  double rate = 1.0;                          // location reports per second per terminal
  std::chrono::milliseconds duration{20000};  // reporting window
  std::chrono::milliseconds replyTimeout{10000};
  std::chrono::milliseconds connectSpread{0};  // connections started evenly over this time
  // Reporting begins this long after every terminal has authenticated or
  // failed (at the latest a minute after the last connection started), for
  // the platform's work after authentication to finish; all terminals start
  // reporting at once, their reports spread evenly over each interval.
  std::chrono::milliseconds settle{2000};
  std::size_t threads = 1;  // I/O threads, each with its own share of the terminals
  // Local addresses the connections start from, terminal i from address i mod
  // n (on loopback every 127.0.0.0/8 address has its own ports); empty: any.
  std::vector<std::string> sources;
  // Reporting begins no earlier than this wall-clock time (Unix milliseconds),
  // so that several load processes report over one window; 0: at once.
  std::int64_t startAtUnixMs = 0;
  // When set, each location report sent is written to this file as one line
  // "<phone> <mileage in 0.1 km> <Unix microseconds sent>": with the data
  // points as a subscriber of the broker receives them, the latency to the
  // broker (the mileage tells a terminal's reports apart).
  std::string reportLog;
  // When set: the process whose CPU and RSS are sampled before the load, when
  // reporting begins and when it ends (before any connection closes).
  std::optional<int> watchPid;
  // Receives a line when reporting begins and when it ends (may be empty).
  std::function<void(const std::string&)> progress;
};

struct LoadResult {
  LoadStats stats;
  std::optional<ProcessSample> before, reporting, reported;
};

// Runs the load to the end and returns what it saw.
LoadResult RunLoad(const LoadOptions& options);

}  // namespace jt808_sim
