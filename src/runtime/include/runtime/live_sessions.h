#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace runtime {

// One live terminal connection as the diagnostics endpoint shows it.
struct LiveSession {
  std::string Phone;    // from the message header; empty before the first session record
  std::string Plate;    // the vehicle's plate once known
  std::string Edition;  // header edition: "2013" or "2019"; empty before the first session record
  bool Authenticated = false;
  std::int64_t ConnectedSinceMs = 0;  // Unix milliseconds of the accept
  std::int64_t LastMessageMs = 0;     // Unix milliseconds of the last read; 0: nothing read yet
  std::string Remote;                 // "host:port" of the peer
};

// Gives a copy of the live sessions; it must not block on I/O. Called from the
// diagnostics endpoint's threads.
using LiveSessionProvider = std::function<std::vector<LiveSession>()>;

// Makes `provider` the source of the live sessions; gives a token for
// ClearLiveSessionProvider. The protocol driver registers itself here so that
// the runtime needs to know nothing of it.
std::uint64_t SetLiveSessionProvider(LiveSessionProvider provider);
// Removes the provider registered with `token`, if it is still the current
// one; returns once no call into it is running.
void ClearLiveSessionProvider(std::uint64_t token);

// The live sessions of the registered provider (none without one), ordered by phone.
std::vector<LiveSession> LiveSessions();

// JSON document of `sessions`: {"sessions":[{"phone","plate","edition",
// "authenticated","connectedSince","lastMessage","remote"}...],"count":N},
// times as RFC 3339 UTC text with milliseconds (null when unknown).
std::string LiveSessionsJson(const std::vector<LiveSession>& sessions);

}  // namespace runtime
