#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/json_writer.h"

namespace jt808 {

// The driver's record of one terminal connection once the terminal has
// registered or authenticated. A value: stores hold copies.
struct Session {
  std::string ID;            // the session identifier of the connection
  std::string TerminalId;    // terminal identifier
  std::string MobileNumber;  // the terminal's phone number from the message header
  std::string LicensePlate;  // the vehicle's plate, key of its device record
  // The terminal's connection, opaque to the codec: the terminal service stores
  // its own connection object here and casts it back.
  std::shared_ptr<void> Conn;
  bool IsAuthenticated = false;
  std::uint16_t CurrentFlowId = 0;            // serial number of the next frame sent to the terminal
  std::int64_t LastCommunicateTimeStamp = 0;  // Unix seconds of creation or of the last frame headed
  std::string Table;                          // the vehicle's table
};

// Where the reply-header generator stores a session after advancing its serial number.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores `session` under `sessionID`, replacing any record stored there.
  virtual void Put(const std::string& sessionID, const Session& session) = 0;
};

// JSON form of a session: "id", "terminalId", "mobileNumber", "licensePlate",
// "conn" ({} when set, else null), "isAuthenticated", "currentFlowId",
// "lastCommunicateTimeStamp", "table".
void WriteJson(common::JsonWriter& w, const Session& s);

}  // namespace jt808

// "%+v" form: {ID:... TerminalId:... MobileNumber:... LicensePlate:... Conn:... IsAuthenticated:... ...}
template <>
struct fmt::formatter<jt808::Session> : fmt::formatter<std::string_view> {
  auto format(const jt808::Session& s, format_context& ctx) const -> format_context::iterator {
    return fmt::format_to(ctx.out(),
                          "{{ID:{} TerminalId:{} MobileNumber:{} LicensePlate:{} Conn:{} IsAuthenticated:{} "
                          "CurrentFlowId:{} LastCommunicateTimeStamp:{} Table:{}}}",
                          s.ID, s.TerminalId, s.MobileNumber, s.LicensePlate,
                          s.Conn ? fmt::ptr(s.Conn.get()) : "<nil>", s.IsAuthenticated, s.CurrentFlowId,
                          s.LastCommunicateTimeStamp, s.Table);
  }
};
