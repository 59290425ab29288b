#include "jt808/alarm_json.h"

namespace jt808 {
namespace {

// Speed to status: the members every alarm record shares, in their order.
template <typename A>
void WriteCommonTail(common::JsonWriter& w, const A& a) {
  w.Key("speed").Int(a.Speed);
  w.Key("altitude").Double(a.Altitude);
  w.Key("longitude").Double(a.Longitude);
  w.Key("latitude").Double(a.Latitude);
  w.Key("dateTime").String(a.DateTime);
  w.Key("time");
  WriteJson(w, a.Time);
  w.Key("vehicleStatus");
  WriteJson(w, a.VehicleStatus);
  w.Key("warnDiscern");
  WriteJson(w, a.WarnDiscern);
}

template <typename A>
std::string Text(const A& a) {
  common::JsonWriter w;
  WriteJson(w, a);
  return w.Take();
}

}  // namespace

void WriteJson(common::JsonWriter& w, const ZonedTime& t) {
  char buf[kRfc3339MaxSize + 2];
  buf[0] = '"';
  std::size_t n = FormatRfc3339To(buf + 1, t);
  buf[n + 1] = '"';
  w.Raw(std::string_view(buf, n + 2));
}

void WriteJson(common::JsonWriter& w, const VehicleStatus& s) {
  w.BeginObject();
  w.Key("acc").Int(s.ACC);
  w.Key("leftTurn").Int(s.LeftTurn);
  w.Key("rightTurn").Int(s.RightTurn);
  w.Key("wiper").Int(s.Wiper);
  w.Key("brake").Int(s.Brake);
  w.Key("card").Int(s.Card);
  w.Key("fixPos").Int(s.FixPos);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const WarnDiscern& d) {
  w.BeginObject();
  w.Key("terminalid").String(d.TerminalID);
  w.Key("dateTime").String(d.DateTime);
  w.Key("time");
  WriteJson(w, d.Time);
  w.Key("sequenceNumber").Int(d.SequenceNumber);
  w.Key("attachmentNum").Int(d.AttachmentNum);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const TireWarnTypeDetail& d) {
  w.BeginObject();
  w.Key("timingUp").Int(d.TimingUp);
  w.Key("tirePressureHigh").Int(d.TirePressureHigh);
  w.Key("tirePressureLow").Int(d.TirePressureLow);
  w.Key("tireTempHigh").Int(d.TireTempHigh);
  w.Key("sensorException").Int(d.SensorException);
  w.Key("tirePressureUnbalance").Int(d.TirePressureUnbalance);
  w.Key("slowLeak").Int(d.SlowLeak);
  w.Key("batteryLow").Int(d.BatteryLow);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const WarnInfo& e) {
  w.BeginObject();
  w.Key("tireWarnPos").Int(e.TireWarnPos);
  w.Key("type").Int(e.Type);
  w.Key("tireWarnTypeDetail");
  WriteJson(w, e.TireWarnTypeDetail);
  w.Key("tirePressure").Int(e.TirePressure);
  w.Key("tireTemp").Int(e.TireTemp);
  w.Key("stateOfCharge").Int(e.StateOfCharge);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const AdvancedDrivingSupportWarn& a) {
  w.BeginObject();
  w.Key("warningid").Int(a.ID);
  w.Key("flag").Int(a.Flag);
  w.Key("type").Int(a.Type);
  w.Key("level").Int(a.Level);
  w.Key("frontVehicleSpeed").Int(a.FrontVehicleSpeed);
  w.Key("frontDistance").Int(a.FrontDistance);
  w.Key("deviationType").Int(a.DeviationType);
  w.Key("roadSignType").Int(a.RoadSignType);
  w.Key("roadSignData").Int(a.RoadSignData);
  WriteCommonTail(w, a);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const DriverStatusMonitorWarn& a) {
  w.BeginObject();
  w.Key("warningid").Int(a.ID);
  w.Key("flag").Int(a.Flag);
  w.Key("type").Int(a.Type);
  w.Key("level").Int(a.Level);
  w.Key("fatigueDegree").Int(a.FatigueDegree);
  WriteCommonTail(w, a);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const TirePressureMonitorWarn& a) {
  w.BeginObject();
  w.Key("warningid").Int(a.ID);
  w.Key("flag").Int(a.Flag);
  WriteCommonTail(w, a);
  w.Key("warnSum").Int(a.WarnSum);
  w.Key("WarnInfos").BeginArray();
  for (const WarnInfo& e : a.WarnInfos) WriteJson(w, e);
  w.EndArray();
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const BlindAreaMonitorWarn& a) {
  w.BeginObject();
  w.Key("warningid").Int(a.ID);
  w.Key("flag").Int(a.Flag);
  w.Key("type").Int(a.Type);
  WriteCommonTail(w, a);
  w.EndObject();
}

std::string ToJson(const AdvancedDrivingSupportWarn& a) { return Text(a); }
std::string ToJson(const DriverStatusMonitorWarn& a) { return Text(a); }
std::string ToJson(const TirePressureMonitorWarn& a) { return Text(a); }
std::string ToJson(const BlindAreaMonitorWarn& a) { return Text(a); }

}  // namespace jt808
