#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "jt808_sim/attachment.h"
#include "jt808_sim/terminal_frames.h"

namespace jt808_sim {

// How a fleet of simulated terminals behaves.
struct FleetOptions {
  std::string host = "127.0.0.1";
  int port = 58081;
  std::vector<Identity> vehicles;
  std::chrono::milliseconds reportInterval{1000};
  std::chrono::milliseconds heartbeatInterval{30000};
  std::chrono::milliseconds duration{10000};  // reporting time after authentication
  std::chrono::milliseconds replyTimeout{5000};
  std::chrono::milliseconds connectSpread{0};  // connections started evenly over this time
  int activeSafetyEvery = 10;                  // every n-th report carries 0x64-0x67 items; 0: never
  bool logout = true;
  // A terminal whose connection drops after it authenticated connects again
  // (after `reconnectDelay` plus up to as much again at random), registers and
  // authenticates anew and goes on reporting, until the end of its duration.
  bool reconnect = false;
  std::chrono::milliseconds reconnectDelay{500};
  // Local addresses the connections start from, terminal i from address
  // i mod n (loopback has 127.0.0.0/8: many addresses, each with its own
  // ports); empty: the system chooses.
  std::vector<std::string> sources;
  std::size_t threads = 1;
  // Receives every readable line (sent and received frames, outcomes); empty: silent.
  std::function<void(const std::string&)> print;
  // Result of the general response to downlink commands (0 success, 1 failure,
  // 2 message in error, 3 not supported); nullopt: commands are not answered
  // at all, queries included.
  std::optional<std::uint8_t> commandResult = 0;
  // Receives one JSON line per downlink command received and per attachment
  // outcome, whatever `print` is.
  std::function<void(const std::string&)> onEvent;
  // An attachment each vehicle uploads after authenticating (none when the path is empty).
  AttachOptions attach;
};

// What the fleet saw.
struct FleetStats {
  std::uint64_t connected = 0;
  std::uint64_t registered = 0;
  std::uint64_t authenticated = 0;
  std::uint64_t reportsSent = 0;
  std::uint64_t reportsAnswered = 0;
  std::uint64_t heartbeatsSent = 0;
  std::uint64_t heartbeatsAnswered = 0;
  std::uint64_t commandsReceived = 0;
  std::uint64_t commandsAnswered = 0;
  std::uint64_t attachmentsCompleted = 0;
  std::uint64_t attachmentsFailed = 0;
  std::uint64_t loggedOut = 0;
  std::uint64_t dropped = 0;        // connections that ended while reporting
  std::uint64_t reconnected = 0;    // registered and authenticated again after a drop
  std::uint64_t lostOnDrop = 0;     // reports unanswered when their connection dropped
  std::uint64_t failures = 0;       // connection, registration or authentication failures
  std::vector<double> latenciesMs;  // report to reply, every answered report

  // Reports neither answered nor lost with a dropped connection.
  std::uint64_t Unanswered() const { return reportsSent - reportsAnswered - lostOnDrop; }
  // The q-quantile (0..1) of the latencies, 0 when there are none.
  double LatencyQuantile(double q) const;
};

// Runs the fleet to the end (register, authenticate, report for the duration,
// log out) and returns what it saw.
FleetStats RunFleet(const FleetOptions& options);

// Vehicles from a fleet file: a JSON list of {"phone", "plate"[, "terminalId"]},
// or a start configuration whose devices carry "mobileNumber" settings.
common::Result<std::vector<Identity>> LoadFleetFile(const std::string& path, Edition edition);

}  // namespace jt808_sim
