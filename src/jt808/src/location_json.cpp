/*
 * Turns a position report and its nested parts into compact JSON text. The AppendJson overloads do
 * the work: each appends one complete value to a caller's string, and TerminalPos calls those for
 * its details, flags and attributes, so a whole report grows in a single buffer. WriteJson and
 * ToJson are thin entries over them, one handing the text to a JsonWriter, the other returning it.
 * With json_out::Object, calls run in output order and End comes last, since nothing else writes
 * the closing brace.
 */
#include "jt808/location_json.h"

#include <type_traits>

#include "jt808/alarm_json.h"
#include "location_json_out.h"

namespace jt808 {
namespace {

// Builds the value in a string of its own and passes it to the writer in one Raw call. The
// AppendJson overload is picked by the type of v when the template is instantiated.
template <typename T>
void Write(common::JsonWriter& w, const T& v) {
  std::string out;
  // Only spares regrowth; longer output still fits, as the string grows on demand.
  out.reserve(2048);
  AppendJson(out, v);
  w.Raw(out);
}

}  // namespace

// The key literals are separate from the field names, so renaming a field leaves the JSON
// unchanged, while reordering calls reorders the output. Int takes a 64-bit integer, so flags
// appear as 0 or 1, not false or true.
void AppendJson(std::string& out, const WarningMarkDetail& d) {
  json_out::Object o(out);
  o.Int<"emergency">(d.Emergency);
  o.Int<"overSpeed">(d.OverSpeed);
  o.Int<"fatigueDriving">(d.FatigueDriving);
  o.Int<"preWarning">(d.PreWarning);
  o.Int<"GNSSFault">(d.GNSSFault);
  o.Int<"GNSSAntennaConn">(d.GNSSAntennaConn);
  o.Int<"GNSSAntennaShortCircuit">(d.GNSSAntennaShortCircuit);
  o.Int<"terminalLowPower">(d.TerminalLowPower);
  o.Int<"terminalOffPower">(d.TerminalOffPower);
  o.Int<"terminalLCDFault">(d.TerminalLCDFault);
  o.Int<"TTSFault">(d.TTSFault);
  o.Int<"cameraFault">(d.CameraFault);
  o.Int<"dailyOverDriveTime">(d.DailyOverDriveTime);
  o.Int<"overTimeParking">(d.OverTimeParking);
  o.Int<"inOutArea">(d.InOutArea);
  o.Int<"inOutLine">(d.InOutLine);
  o.Int<"lineDriveTime">(d.LineDriveTime);
  o.Int<"lineOffsetPreWarning">(d.LineOffsetPreWarning);
  o.Int<"VSSFault">(d.VSSFault);
  o.Int<"fuelGaugeFault">(d.FuelGaugeFault);
  o.Int<"stolen">(d.Stolen);
  o.Int<"illegalIgnition">(d.IllegalIgnition);
  o.Int<"illegalDisplacement">(d.IllegalDisplacement);
  o.Int<"collidePreWarn">(d.CollidePreWarn);
  o.Int<"rolloverPreWarn">(d.RolloverPreWarn);
  o.Int<"illegalOpenDoorPreWarn">(d.IllegalOpenDoorPreWarn);
  o.End();
}

void AppendJson(std::string& out, const StatusDetail& d) {
  json_out::Object o(out);
  o.Int<"acc">(d.ACC);
  o.Int<"fixPos">(d.FixPos);
  o.Int<"latitudeLoc">(d.LatitudeLoc);
  o.Int<"longitudeLoc">(d.LongitudeLoc);
  o.Int<"operation">(d.Operation);
  o.Int<"locEncrypt">(d.LocEncrypt);
  o.Int<"oilCircuit">(d.OilCircuit);
  o.Int<"electricCircuit">(d.ElectricCircuit);
  o.Int<"carDoorLock">(d.CarDoorLock);
  o.Int<"carLoadStatus">(d.CarLoadStatus);
  o.Int<"door1Status">(d.Door1Status);
  o.Int<"door2Status">(d.Door2Status);
  o.Int<"door3Status">(d.Door3Status);
  o.Int<"door4Status">(d.Door4Status);
  o.Int<"door5Status">(d.Door5Status);
  o.Int<"GPSFixPos">(d.GPSFixPos);
  o.Int<"BDFixPos">(d.BDFixPos);
  o.Int<"GLONASSFixPos">(d.GLONASSFixPos);
  o.Int<"GalileoFixPos">(d.GalileoFixPos);
  o.End();
}

void AppendJson(std::string& out, const VideoWarnFlag& f) {
  json_out::Object o(out);
  o.Int<"videoSignalLost">(f.VideoSignalLost);
  o.Int<"mainStorageFault">(f.MainStorageFault);
  o.Int<"bakStorageFault">(f.BakStorageFault);
  o.Int<"otherVideoDeviceFault">(f.OtherVideoDeviceFault);
  o.Int<"busOverload">(f.BusOverload);
  o.Int<"abnormalDrivingAction">(f.AbnormalDrivingAction);
  o.Int<"specialWarnVideoReachStorageLimit">(f.SpecialWarnVideoReachStorageLimit);
  o.End();
}

// With Door1 = 1 and the others 0 this appends {"door1":1,"door2":0,"door3":0}; Object turns the
// first key's comma into the opening brace.
void AppendJson(std::string& out, const P2LocInfo& p) {
  json_out::Object o(out);
  o.Int<"door1">(p.Door1);
  o.Int<"door2">(p.Door2);
  o.Int<"door3">(p.Door3);
  o.End();
}

void AppendJson(std::string& out, const P2Warn& p) {
  json_out::Object o(out);
  o.Int<"drawDetectFrame">(p.DrawDetectFrame);
  o.Int<"deviceOnline">(p.DeviceOnline);
  o.Int<"deviceCount">(p.DeviceCount);
  o.Int<"noBlockWarn">(p.NoBlockWarn);
  o.End();
}

// Object takes its keys as template arguments, so these run-time keys need braces, commas and
// escaping done by hand. Entries a = 1 and b = 20 give {"a":1,"b":20}; an empty map gives {}.
void AppendJson(std::string& out, const AttributeMap& m) {
  // The map keeps its entries sorted by key.
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    common::AppendJsonString(out, key);
    out.push_back(':');
    json_out::AppendInt(out, value);
  }
  out.push_back('}');
}

// Writes whichever alternative the variant holds, with no tag naming its type; an empty one
// becomes null, so the "data" key always has a value.
void AppendJson(std::string& out, const PositionAttributeData& data) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<V, double>) {
          common::AppendJsonDouble(out, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          json_out::AppendInt(out, v);
        } else {
          // Remaining alternatives go to their own AppendJson overloads. A new alternative needs
          // one too, or it might convert back to the variant and recurse into this function.
          AppendJson(out, v);
        }
      },
      data);
}

void AppendJson(std::string& out, const PositionAttributes& item) {
  json_out::Object o(out);
  o.Int<"id">(item.ID);
  o.Int<"length">(item.Length);
  // Member appends the key and returns the same string as out, so the nested value lands right
  // behind its colon.
  AppendJson(o.Member<"data">(), item.Data);
  o.End();
}

void AppendJson(std::string& out, const TerminalPos& pos) {
  json_out::Object o(out);
  o.Int<"respSerialNumber">(pos.RespSerialNumber);
  o.Int<"warningMark">(pos.WarningMark);
  o.Int<"status">(pos.Status);
  AppendJson(o.Member<"warningMarkDetail">(), pos.WarningMarkDetail);
  AppendJson(o.Member<"statusDetail">(), pos.StatusDetail);
  o.Double<"latitude">(pos.Latitude);
  o.Double<"longitude">(pos.Longitude);
  o.Double<"altitude">(pos.Altitude);
  o.Int<"speed">(pos.Speed);
  o.Double<"direction">(pos.Direction);
  o.String<"dateTime">(pos.DateTime);
  // Time adds quotes without escaping. UnixSeconds 0, Nanos 0 and UtcOffset 28800 give
  // "1970-01-01T08:00:00+08:00"; a zero offset ends in Z.
  o.Time<"time">(pos.Time);
  // An alias of out, not a separate buffer: finish the array before the next o call, or that key
  // would land inside it.
  std::string& list = o.Member<"positionAttributes">();
  list.push_back('[');
  for (std::size_t i = 0; i < pos.PositionAttributes.size(); ++i) {
    if (i > 0) list.push_back(',');
    AppendJson(list, pos.PositionAttributes[i]);
  }
  list.push_back(']');
  o.Double<"mileage">(pos.Mileage);
  o.Double<"oilCapacity">(pos.OilCapacity);
  o.Int<"dashCamSpeed">(pos.DashCamSpeed);
  AppendJson(o.Member<"videoWarnFlag">(), pos.VideoWarnFlag);
  o.Int<"lineCode">(pos.LineCode);
  o.Int<"serviceType">(pos.ServiceType);
  o.End();
}

void WriteJson(common::JsonWriter& w, const WarningMarkDetail& d) { Write(w, d); }
void WriteJson(common::JsonWriter& w, const StatusDetail& d) { Write(w, d); }
void WriteJson(common::JsonWriter& w, const VideoWarnFlag& f) { Write(w, f); }
void WriteJson(common::JsonWriter& w, const P2LocInfo& p) { Write(w, p); }
void WriteJson(common::JsonWriter& w, const P2Warn& p) { Write(w, p); }
void WriteJson(common::JsonWriter& w, const AttributeMap& m) { Write(w, m); }
void WriteJson(common::JsonWriter& w, const PositionAttributeData& data) { Write(w, data); }
void WriteJson(common::JsonWriter& w, const PositionAttributes& item) { Write(w, item); }
void WriteJson(common::JsonWriter& w, const TerminalPos& pos) { Write(w, pos); }

// Reserves room up front because a report carries all its details and a list of attributes.
std::string ToJson(const TerminalPos& pos) {
  std::string out;
  out.reserve(4096);
  AppendJson(out, pos);
  return out;
}

std::string ToJson(const StatusDetail& d) {
  std::string out;
  AppendJson(out, d);
  return out;
}

}  // namespace jt808
