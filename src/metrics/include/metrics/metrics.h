#pragma once

// The operational counters of the process, scraped from the diagnostics
// endpoint in the Prometheus text format. Every series is defined here; the
// rest of the driver calls the one-line hooks below at the place where the
// event happens. A hook costs an atomic add or two: the series it touches are
// created once and found by index, never by label on the counting path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/result.h"

namespace metrics {

// Why a terminal connection ended ("reason" label).
enum class CloseReason : std::uint8_t {
  kEof,     // the terminal closed it
  kIdle,    // nothing arrived within the idle time-out
  kError,   // the socket failed (reset, unreachable, ...)
  kClosed,  // the driver closed it (shutdown, full outbox, failed write)
  kCount
};

// What could not be decoded ("kind" label).
enum class DecodeFailure : std::uint8_t {
  kShortRead,     // fewer bytes than the smallest header
  kNoise,         // bytes outside any frame
  kStalePartial,  // an unfinished frame that never completed
  kSplit,         // the stream could not be split into frames
  kPacket,        // an attachment data packet
  kVersion,       // the header edition
  kMessage,       // header or body of a frame
  kCount
};

// Calls made to the platform's driver service ("method" label).
enum class PlatformMethod : std::uint8_t {
  kEvent,
  kCommandLog,
  kUpdateTableData,
  kFindTableData,
  kHealthCheck,
  kCount
};

// Streams the platform session holds open, in the session's own order.
inline constexpr int kPlatformStreams = 7;

// Why a terminal's registration or authentication was refused ("reason"
// label; the "message" label says which of the two).
enum class Refusal : std::uint8_t {
  kVehicleRegistered,   // registration: the vehicle belongs to another terminal (result 1)
  kVehicleNotFound,     // registration: no such vehicle for this terminal (result 2)
  kTerminalRegistered,  // registration: the terminal holds another vehicle (result 3)
  kTerminalNotFound,    // registration: unknown phone or terminal ID (result 4)
  kNotRegistered,       // authentication: no code issued for the phone (never registered, or logged out)
  kUnknownTerminal,     // authentication: the phone is configured for no vehicle
  kWrongCode,           // authentication: the code differs from the issued one
  kCount
};

// ---- terminal connections -------------------------------------------------
void ConnectionAccepted();
void ConnectionClosed(CloseReason reason);

// Frames read from and written to terminals, by message id. Ids the driver
// does not know share the "other" series, so a terminal cannot grow the
// output without bound.
void FrameIn(std::uint16_t messageId);
void FrameOut(std::uint16_t messageId);
void DecodeFailed(DecodeFailure kind);

// Sessions by state, as last counted (the endpoint counts them when scraped).
void SetSessions(std::size_t connected, std::size_t authenticated);

// ---- data points ------------------------------------------------------------
// The outcome of one data point handed to the runtime `took` before: counted
// published or failed, its time observed. Called by the producer's own
// completion, so that counting adds no callback of its own.
void PointDone(std::chrono::steady_clock::duration took, bool published);

// ---- platform session -------------------------------------------------------
void PlatformCallDone(PlatformMethod method, std::chrono::steady_clock::duration took, bool ok);

// Whether a call's result is a success: a common::Result converts to true,
// an RPC status says ok().
template <typename Result>
bool Succeeded(const Result& r) {
  if constexpr (
      requires { r.ok(); } && !requires { static_cast<bool>(r); }) {
    return r.ok();
  } else {
    return static_cast<bool>(r);
  }
}

// Runs `call` and counts it for `method`; gives what `call` gave.
template <typename Call>
auto TimedCall(PlatformMethod method, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = std::forward<Call>(call)();
  PlatformCallDone(method, std::chrono::steady_clock::now() - start, Succeeded(result));
  return result;
}

// Wraps the completion of an asynchronous call (taking a common::Result).
template <typename Result>
std::function<void(Result)> TimedCallDone(PlatformMethod method, std::function<void(Result)> done) {
  return [method, start = std::chrono::steady_clock::now(), done = std::move(done)](Result r) {
    PlatformCallDone(method, std::chrono::steady_clock::now() - start, Succeeded(r));
    done(std::move(r));
  };
}

// Stream `index` (0 .. kPlatformStreams-1) is open (true) or not.
void PlatformStream(int index, bool open);
// How many of the platform's streams are open now.
void PlatformStreamsOpen(int count);
// Whether a configuration push has been applied.
void ConfigurationReceived(bool received);

// ---- broker -----------------------------------------------------------------
// Whether the broker connection is up.
void BrokerConnected(bool connected);

// ---- terminals refused --------------------------------------------------------
void TerminalRefused(Refusal reason);
// The "reason" label of a refusal ("wrong_code", ...).
const char* RefusalLabel(Refusal reason);

// ---- attachments and commands ----------------------------------------------
void AttachmentStored(std::uint64_t bytes);
void CommandSent();
// The terminal's answer to a command, by its general response result
// (0 success, 1 failure, 2 bad message, 3 not supported, 4 alarm confirmed).
void CommandAnswered(std::uint8_t result);
void CommandTimedOut();

// ---- export -----------------------------------------------------------------
// Every series in the Prometheus text exposition format.
std::string Serialize();

}  // namespace metrics
