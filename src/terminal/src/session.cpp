/*
 * Writes a session as one JSON object, its keys in a fixed order.
 */
#include "terminal/session.h"

namespace terminal {

void WriteJson(common::JsonWriter& w, const Session& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("terminalId").String(s.TerminalId);
  w.Key("mobileNumber").String(s.MobileNumber);
  w.Key("licensePlate").String(s.LicensePlate);
  w.Key("conn");
  // Shows only whether the connection object still exists: {} while it does, null once it is gone
  // or was never set.
  if (!s.Conn.expired()) {
    w.BeginObject().EndObject();
  } else {
    w.Null();
  }
  w.Key("isAuthenticated").Bool(s.IsAuthenticated);
  w.Key("currentFlowId").Uint(s.CurrentFlowId);
  w.Key("lastCommunicateTimeStamp").Int(s.LastCommunicateTimeStamp);
  w.Key("table").String(s.Table);
  w.EndObject();
}

}  // namespace terminal
