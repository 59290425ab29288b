/*
 * Turns the alarm structs into JSON objects with fixed member names and order. Each struct has an
 * AppendJson overload that opens an Object on the output string, adds the members and closes it
 * with End; nested structs are appended to that same string by their own overload. ToJson returns
 * the text, while WriteJson hands it to a JsonWriter as finished JSON.
 */
#include "jt808/alarm_json.h"

#include "location_json_out.h"

namespace jt808 {
namespace {

// Speed to identification: the members every alarm record shares, in their order.
template <typename A>
void AppendCommonTail(json_out::Object& o, const A& a) {
  // The object stays open here: the caller adds its own members before or after and calls End
  // itself.
  o.Int<"speed">(a.Speed);
  o.Double<"altitude">(a.Altitude);
  // Longitude goes out before latitude, the reverse of the order in the binary item.
  o.Double<"longitude">(a.Longitude);
  o.Double<"latitude">(a.Latitude);
  o.String<"dateTime">(a.DateTime);
  o.Time<"time">(a.Time);
  // Member leaves the string ready for a value, so exactly one JSON value has to be appended next.
  AppendJson(o.Member<"vehicleStatus">(), a.VehicleStatus);
  AppendJson(o.Member<"warnDiscern">(), a.WarnDiscern);
}

template <typename A>
std::string Text(const A& a) {
  std::string out;
  // A starting capacity to save regrowth, not a limit.
  out.reserve(1024);
  AppendJson(out, a);
  return out;
}

template <typename A>
void Write(common::JsonWriter& w, const A& a) {
  std::string out;
  out.reserve(1024);
  AppendJson(out, a);
  // Raw takes the text as it stands, so it must already be one complete JSON value.
  w.Raw(out);
}

}  // namespace

void WriteJson(common::JsonWriter& w, const ZonedTime& t) {
  // The two extra chars hold the quotes. With a text of n = 25 chars, the closing quote lands at
  // index 26 and the view covers 27.
  char buf[kRfc3339MaxSize + 2];
  buf[0] = '"';
  std::size_t n = FormatRfc3339To(buf + 1, t);
  buf[n + 1] = '"';
  w.Raw(std::string_view(buf, n + 2));
}

void AppendJson(std::string& out, const VehicleStatus& s) {
  json_out::Object o(out);
  o.Int<"acc">(s.ACC);
  o.Int<"leftTurn">(s.LeftTurn);
  o.Int<"rightTurn">(s.RightTurn);
  o.Int<"wiper">(s.Wiper);
  o.Int<"brake">(s.Brake);
  o.Int<"card">(s.Card);
  o.Int<"fixPos">(s.FixPos);
  o.End();
}

void AppendJson(std::string& out, const WarnDiscern& d) {
  json_out::Object o(out);
  // This key is all lower case, unlike its neighbours; JSON names are case-sensitive, so
  // respelling it changes the output for its readers.
  o.String<"terminalid">(d.TerminalID);
  o.String<"dateTime">(d.DateTime);
  o.Time<"time">(d.Time);
  o.Int<"sequenceNumber">(d.SequenceNumber);
  o.Int<"attachmentNum">(d.AttachmentNum);
  o.End();
}

void AppendJson(std::string& out, const TireWarnTypeDetail& d) {
  json_out::Object o(out);
  o.Int<"timingUp">(d.TimingUp);
  o.Int<"tirePressureHigh">(d.TirePressureHigh);
  o.Int<"tirePressureLow">(d.TirePressureLow);
  o.Int<"tireTempHigh">(d.TireTempHigh);
  o.Int<"sensorException">(d.SensorException);
  o.Int<"tirePressureUnbalance">(d.TirePressureUnbalance);
  o.Int<"slowLeak">(d.SlowLeak);
  o.Int<"batteryLow">(d.BatteryLow);
  o.End();
}

void AppendJson(std::string& out, const WarnInfo& e) {
  json_out::Object o(out);
  o.Int<"tireWarnPos">(e.TireWarnPos);
  // The raw type word is kept next to its decoded flags, so bits without a flag are still visible.
  o.Int<"type">(e.Type);
  AppendJson(o.Member<"tireWarnTypeDetail">(), e.TireWarnTypeDetail);
  o.Int<"tirePressure">(e.TirePressure);
  o.Int<"tireTemp">(e.TireTemp);
  o.Int<"stateOfCharge">(e.StateOfCharge);
  o.End();
}

void AppendJson(std::string& out, const AdvancedDrivingSupportWarn& a) {
  json_out::Object o(out);
  o.Int<"warningid">(a.ID);
  o.Int<"flag">(a.Flag);
  o.Int<"type">(a.Type);
  o.Int<"level">(a.Level);
  o.Int<"frontVehicleSpeed">(a.FrontVehicleSpeed);
  o.Int<"frontDistance">(a.FrontDistance);
  o.Int<"deviationType">(a.DeviationType);
  o.Int<"roadSignType">(a.RoadSignType);
  o.Int<"roadSignData">(a.RoadSignData);
  AppendCommonTail(o, a);
  o.End();
}

void AppendJson(std::string& out, const DriverStatusMonitorWarn& a) {
  json_out::Object o(out);
  o.Int<"warningid">(a.ID);
  o.Int<"flag">(a.Flag);
  o.Int<"type">(a.Type);
  o.Int<"level">(a.Level);
  o.Int<"fatigueDegree">(a.FatigueDegree);
  AppendCommonTail(o, a);
  o.End();
}

void AppendJson(std::string& out, const TirePressureMonitorWarn& a) {
  json_out::Object o(out);
  o.Int<"warningid">(a.ID);
  o.Int<"flag">(a.Flag);
  // The shared members come before the count and the list here, whereas the other alarms end with
  // them.
  AppendCommonTail(o, a);
  o.Int<"warnSum">(a.WarnSum);
  // `list` refers to the output string itself, so no other member may be added until the closing
  // bracket is in.
  std::string& list = o.Member<"WarnInfos">();
  list.push_back('[');
  for (std::size_t i = 0; i < a.WarnInfos.size(); ++i) {
    // The comma goes before each element but the first; no events give []. The list can be shorter
    // than warnSum, since the decoder may stop early.
    if (i > 0) list.push_back(',');
    AppendJson(list, a.WarnInfos[i]);
  }
  list.push_back(']');
  o.End();
}

void AppendJson(std::string& out, const BlindAreaMonitorWarn& a) {
  json_out::Object o(out);
  o.Int<"warningid">(a.ID);
  o.Int<"flag">(a.Flag);
  o.Int<"type">(a.Type);
  AppendCommonTail(o, a);
  o.End();
}

// Write and Text pick the AppendJson overload by argument type, so a new record type needs its own
// overload first.
void WriteJson(common::JsonWriter& w, const VehicleStatus& s) { Write(w, s); }
void WriteJson(common::JsonWriter& w, const WarnDiscern& d) { Write(w, d); }
void WriteJson(common::JsonWriter& w, const TireWarnTypeDetail& d) { Write(w, d); }
void WriteJson(common::JsonWriter& w, const WarnInfo& e) { Write(w, e); }
void WriteJson(common::JsonWriter& w, const AdvancedDrivingSupportWarn& a) { Write(w, a); }
void WriteJson(common::JsonWriter& w, const DriverStatusMonitorWarn& a) { Write(w, a); }
void WriteJson(common::JsonWriter& w, const TirePressureMonitorWarn& a) { Write(w, a); }
void WriteJson(common::JsonWriter& w, const BlindAreaMonitorWarn& a) { Write(w, a); }

std::string ToJson(const AdvancedDrivingSupportWarn& a) { return Text(a); }
std::string ToJson(const DriverStatusMonitorWarn& a) { return Text(a); }
std::string ToJson(const TirePressureMonitorWarn& a) { return Text(a); }
std::string ToJson(const BlindAreaMonitorWarn& a) { return Text(a); }

}  // namespace jt808
