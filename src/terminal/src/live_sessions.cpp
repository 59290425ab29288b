/*
 * Turns connection events into metric values and builds the list of live terminal connections.
 * CloseReasonOf, CountFrameOut and CountNotice map socket errors, outgoing frames and decoder
 * notices to what the metrics count. For the list, LiveSessions collects strong references to the
 * connections under the lock, then LiveSessionsOf joins them with a session snapshot by connection
 * address. A connection without a session is still listed, just without its terminal's details.
 */
#include "terminal/live_sessions.h"

#include <asio/error.hpp>
#include <unordered_map>

#include "terminal/jt808_driver.h"

namespace terminal {

metrics::CloseReason CloseReasonOf(const std::error_code& ec, bool idle) {
  // Tested before the error code: the idle watchdog closes the socket itself, so the pending wait
  // would otherwise count as kClosed.
  if (idle) return metrics::CloseReason::kIdle;
  if (ec == asio::error::eof) return metrics::CloseReason::kEof;
  // A socket the driver closed itself fails its pending wait this way.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return metrics::CloseReason::kClosed;
  }
  return metrics::CloseReason::kError;
}

void CountFrameOut(std::span<const std::uint8_t> frame) {
  // The two id bytes after the mark, each possibly escaped as 0x7d 0x01/0x02.
  std::uint8_t id[2];
  // Index 0 is the opening mark. For 7e 7d 02 00 the loop yields 0x7e and 0x00, so id 0x7e00 is
  // counted; a frame ending before both bytes is not counted.
  std::size_t at = 1;
  for (auto& b : id) {
    if (at >= frame.size()) return;
    b = frame[at++];
    if (b == 0x7d) {
      if (at >= frame.size()) return;
      b = frame[at++] == 0x02 ? 0x7e : 0x7d;
    }
  }
  metrics::FrameOut(static_cast<std::uint16_t>(id[0] << 8 | id[1]));
}

void CountNotice(const jt808::StreamNotice& notice) {
  using Kind = jt808::StreamNotice::Kind;
  switch (notice.kind) {
    case Kind::kShortRead:
      return metrics::DecodeFailed(metrics::DecodeFailure::kShortRead);
    case Kind::kNoise:
      return metrics::DecodeFailed(metrics::DecodeFailure::kNoise);
    case Kind::kStalePartial:
      return metrics::DecodeFailed(metrics::DecodeFailure::kStalePartial);
    case Kind::kSplitFailed:
      return metrics::DecodeFailed(metrics::DecodeFailure::kSplit);
    case Kind::kPacketFailed:
      return metrics::DecodeFailed(metrics::DecodeFailure::kPacket);
    // A packet count is information, not a decoding failure, so no metric moves.
    case Kind::kPacketCount:
      return;
  }
}

std::string PeerAddress(const std::string& remote) {
  // The last colon splits off the port, because an IPv6 host has colons of its own: a:b:7000
  // becomes [a:b]:7000. Text without a colon is returned unchanged.
  const auto colon = remote.rfind(':');
  if (colon == std::string::npos) return remote;
  std::string host = remote.substr(0, colon);
  // An IPv4 peer of a dual-stack listener shows as its plain address.
  if (host.starts_with("::ffff:") && host.find('.') != std::string::npos) {
    host.erase(0, 7);
  } else if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return host + remote.substr(colon);
}

std::vector<runtime::LiveSession> LiveSessionsOf(const std::vector<std::shared_ptr<Connection>>& conns,
                                                 const std::vector<Session>& sessions) {
  std::unordered_map<const Connection*, const Session*> byConn;
  for (const Session& s : sessions) {
    // The address serves only as a key. The references in conns keep the listed connections alive,
    // so none of their addresses can be reused meanwhile. If two sessions name one connection, the
    // later one wins.
    if (auto c = s.Conn.lock()) byConn[c.get()] = &s;
  }
  std::vector<runtime::LiveSession> out;
  out.reserve(conns.size());
  for (const auto& c : conns) {
    // A connection may have closed after it was collected.
    if (!c->open()) continue;
    runtime::LiveSession live;
    live.Remote = PeerAddress(c->remote());
    live.ConnectedSinceMs = c->connectedSinceMs();
    live.LastMessageMs = c->lastReadMs();
    if (auto it = byConn.find(c.get()); it != byConn.end()) {
      const Session& s = *it->second;
      live.Phone = s.MobileNumber;
      live.Plate = s.LicensePlate;
      live.Edition = s.VersionFlag == 1 ? "2019" : "2013";
      live.Authenticated = s.IsAuthenticated;
    }
    out.push_back(std::move(live));
  }
  return out;
}

std::vector<runtime::LiveSession> JT808Driver::LiveSessions() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    // The lock covers only the copying of references; the snapshot and the text building run after
    // it is released.
    std::lock_guard lock(connsMu_);
    conns.reserve(conns_.size());
    for (const auto& [raw, weak] : conns_) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  return LiveSessionsOf(conns, sessions_->Snapshot());
}

}  // namespace terminal
