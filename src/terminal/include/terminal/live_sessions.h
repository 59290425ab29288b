#pragma once

// What the terminal service tells the operator: the live sessions it shows on
// the diagnostics endpoint and the translation of its events into counters.

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "jt808/stream_decoder.h"
#include "metrics/metrics.h"
#include "runtime/live_sessions.h"
#include "terminal/connection.h"
#include "terminal/session.h"

namespace terminal {

// Why a connection's read loop ended, for the "closed" counter: `idle` when the
// idle watchdog closed it.
metrics::CloseReason CloseReasonOf(const std::error_code& ec, bool idle);

// Counts a frame written to a terminal under its message id (read from the
// escaped frame: the id follows the opening mark).
void CountFrameOut(std::span<const std::uint8_t> frame);

// Counts a stream notice that reports input lost to a decode failure.
void CountNotice(const jt808::StreamNotice& notice);

// "host:port" of a peer as an operator reads it: "127.0.0.1:5000" for an IPv4
// peer of a dual-stack listener ("::ffff:127.0.0.1:5000"), "[2001:db8::1]:5000".
std::string PeerAddress(const std::string& remote);

// The live sessions of `conns`: each open connection with what its session
// record (one of `sessions`, matched by connection) tells, if it has one.
std::vector<runtime::LiveSession> LiveSessionsOf(const std::vector<std::shared_ptr<Connection>>& conns,
                                                 const std::vector<Session>& sessions);

}  // namespace terminal
