#pragma once

#include <string>

namespace runtime {

// What the driver needs before it serves terminals: a configuration pushed by
// the platform, the broker connection and the platform's request streams.
// Process-wide; the session client, the broker observer and the start stream
// keep it current, and the diagnostics endpoint reads it ("/ready").
struct Readiness {
  bool configured = false;       // a configuration push has been applied
  bool brokerConnected = false;  // the broker connection is up
  int streamsOpen = 0;           // platform request streams open now
  int streamsWanted = 0;         // streams a healthy session holds

  bool Ready() const { return configured && brokerConnected && streamsOpen >= streamsWanted; }
};

// The state now.
Readiness CurrentReadiness();
// The state as JSON: {"ready":..,"missing":[..],"configuration":..,"broker":..,
// "platformStreams":..,"platformStreamsWanted":..}; "missing" names
// "configuration", "broker" and "platform" for what is not there.
std::string ReadinessJson(const Readiness& r);

// A configuration push has been applied (stays so for the process).
void MarkConfigured();
// The broker connection went up or down.
void SetBrokerConnected(bool connected);
// Platform stream `index` (0..6) opened or closed.
void SetPlatformStreamOpen(int index, bool open);

// Back to the state of a process that has just started (tests).
void ResetReadiness();

}  // namespace runtime
