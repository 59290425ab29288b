#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/json_writer.h"

namespace terminal {

class CommandWaiters;
class Connection;

// The driver's record of one terminal connection once the terminal has
// registered or authenticated. A value: the store holds copies.
struct Session {
  std::string ID;            // the session identifier of the connection
  std::string TerminalId;    // terminal identifier
  std::string MobileNumber;  // the terminal's phone number from the message header
  std::string LicensePlate;  // the vehicle's plate, key of its device record
  // The connection frames to this terminal are written on. Not owned: a
  // session outlives its connection only until the connection's cleanup.
  std::weak_ptr<Connection> Conn;
  // The connection's commands waiting for the terminal's answer (shared by every copy).
  std::shared_ptr<CommandWaiters> Waiters;
  bool IsAuthenticated = false;
  std::uint16_t CurrentFlowId = 0;            // serial number of the next frame sent to the terminal
  std::int64_t LastCommunicateTimeStamp = 0;  // Unix seconds of creation or of the last frame headed
  std::string Table;                          // the vehicle's table
  std::uint8_t VersionFlag = 0;               // header edition the terminal speaks (1: 2019)
  std::uint8_t ProtocolVersion = 0;           // protocol version of its 2019 header
};

// JSON form of a session: "id", "terminalId", "mobileNumber", "licensePlate",
// "conn" ({} while the connection is open, else null), "isAuthenticated",
// "currentFlowId", "lastCommunicateTimeStamp", "table".
void WriteJson(common::JsonWriter& w, const Session& s);

}  // namespace terminal

// "%+v" form: {ID:... TerminalId:... MobileNumber:... LicensePlate:... Conn:... IsAuthenticated:... ...}
template <>
struct fmt::formatter<terminal::Session> : fmt::formatter<std::string_view> {
  auto format(const terminal::Session& s, format_context& ctx) const -> format_context::iterator {
    auto conn = s.Conn.lock();
    return fmt::format_to(ctx.out(),
                          "{{ID:{} TerminalId:{} MobileNumber:{} LicensePlate:{} Conn:{} IsAuthenticated:{} "
                          "CurrentFlowId:{} LastCommunicateTimeStamp:{} Table:{}}}",
                          s.ID, s.TerminalId, s.MobileNumber, s.LicensePlate,
                          conn ? fmt::to_string(fmt::ptr(conn.get())) : std::string("<nil>"),
                          s.IsAuthenticated, s.CurrentFlowId, s.LastCommunicateTimeStamp, s.Table);
  }
};
