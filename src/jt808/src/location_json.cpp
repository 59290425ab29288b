#include "jt808/location_json.h"

#include <type_traits>

#include "jt808/alarm_json.h"

namespace jt808 {

void WriteJson(common::JsonWriter& w, const WarningMarkDetail& d) {
  w.BeginObject();
  w.Key("emergency").Int(d.Emergency);
  w.Key("overSpeed").Int(d.OverSpeed);
  w.Key("fatigueDriving").Int(d.FatigueDriving);
  w.Key("preWarning").Int(d.PreWarning);
  w.Key("GNSSFault").Int(d.GNSSFault);
  w.Key("GNSSAntennaConn").Int(d.GNSSAntennaConn);
  w.Key("GNSSAntennaShortCircuit").Int(d.GNSSAntennaShortCircuit);
  w.Key("terminalLowPower").Int(d.TerminalLowPower);
  w.Key("terminalOffPower").Int(d.TerminalOffPower);
  w.Key("terminalLCDFault").Int(d.TerminalLCDFault);
  w.Key("TTSFault").Int(d.TTSFault);
  w.Key("cameraFault").Int(d.CameraFault);
  w.Key("dailyOverDriveTime").Int(d.DailyOverDriveTime);
  w.Key("overTimeParking").Int(d.OverTimeParking);
  w.Key("inOutArea").Int(d.InOutArea);
  w.Key("inOutLine").Int(d.InOutLine);
  w.Key("lineDriveTime").Int(d.LineDriveTime);
  w.Key("lineOffsetPreWarning").Int(d.LineOffsetPreWarning);
  w.Key("VSSFault").Int(d.VSSFault);
  w.Key("fuelGaugeFault").Int(d.FuelGaugeFault);
  w.Key("stolen").Int(d.Stolen);
  w.Key("illegalIgnition").Int(d.IllegalIgnition);
  w.Key("illegalDisplacement").Int(d.IllegalDisplacement);
  w.Key("collidePreWarn").Int(d.CollidePreWarn);
  w.Key("rolloverPreWarn").Int(d.RolloverPreWarn);
  w.Key("illegalOpenDoorPreWarn").Int(d.IllegalOpenDoorPreWarn);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const StatusDetail& d) {
  w.BeginObject();
  w.Key("acc").Int(d.ACC);
  w.Key("fixPos").Int(d.FixPos);
  w.Key("latitudeLoc").Int(d.LatitudeLoc);
  w.Key("longitudeLoc").Int(d.LongitudeLoc);
  w.Key("operation").Int(d.Operation);
  w.Key("locEncrypt").Int(d.LocEncrypt);
  w.Key("oilCircuit").Int(d.OilCircuit);
  w.Key("electricCircuit").Int(d.ElectricCircuit);
  w.Key("carDoorLock").Int(d.CarDoorLock);
  w.Key("carLoadStatus").Int(d.CarLoadStatus);
  w.Key("door1Status").Int(d.Door1Status);
  w.Key("door2Status").Int(d.Door2Status);
  w.Key("door3Status").Int(d.Door3Status);
  w.Key("door4Status").Int(d.Door4Status);
  w.Key("door5Status").Int(d.Door5Status);
  w.Key("GPSFixPos").Int(d.GPSFixPos);
  w.Key("BDFixPos").Int(d.BDFixPos);
  w.Key("GLONASSFixPos").Int(d.GLONASSFixPos);
  w.Key("GalileoFixPos").Int(d.GalileoFixPos);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const VideoWarnFlag& f) {
  w.BeginObject();
  w.Key("videoSignalLost").Int(f.VideoSignalLost);
  w.Key("mainStorageFault").Int(f.MainStorageFault);
  w.Key("bakStorageFault").Int(f.BakStorageFault);
  w.Key("otherVideoDeviceFault").Int(f.OtherVideoDeviceFault);
  w.Key("busOverload").Int(f.BusOverload);
  w.Key("abnormalDrivingAction").Int(f.AbnormalDrivingAction);
  w.Key("specialWarnVideoReachStorageLimit").Int(f.SpecialWarnVideoReachStorageLimit);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const P2LocInfo& p) {
  w.BeginObject();
  w.Key("door1").Int(p.Door1);
  w.Key("door2").Int(p.Door2);
  w.Key("door3").Int(p.Door3);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const P2Warn& p) {
  w.BeginObject();
  w.Key("drawDetectFrame").Int(p.DrawDetectFrame);
  w.Key("deviceOnline").Int(p.DeviceOnline);
  w.Key("deviceCount").Int(p.DeviceCount);
  w.Key("noBlockWarn").Int(p.NoBlockWarn);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const AttributeMap& m) {
  // The map keeps its entries sorted by key.
  w.BeginObject();
  for (const auto& [key, value] : m) w.Key(key).Int(value);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const PositionAttributeData& data) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<V, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          w.Int(v);
        } else {
          WriteJson(w, v);
        }
      },
      data);
}

void WriteJson(common::JsonWriter& w, const PositionAttributes& item) {
  w.BeginObject();
  w.Key("id").Int(item.ID);
  w.Key("length").Int(item.Length);
  w.Key("data");
  WriteJson(w, item.Data);
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const TerminalPos& pos) {
  w.BeginObject();
  w.Key("respSerialNumber").Int(pos.RespSerialNumber);
  w.Key("warningMark").Int(pos.WarningMark);
  w.Key("status").Int(pos.Status);
  w.Key("warningMarkDetail");
  WriteJson(w, pos.WarningMarkDetail);
  w.Key("statusDetail");
  WriteJson(w, pos.StatusDetail);
  w.Key("latitude").Double(pos.Latitude);
  w.Key("longitude").Double(pos.Longitude);
  w.Key("altitude").Double(pos.Altitude);
  w.Key("speed").Int(pos.Speed);
  w.Key("direction").Double(pos.Direction);
  w.Key("dateTime").String(pos.DateTime);
  w.Key("time");
  WriteJson(w, pos.Time);
  w.Key("positionAttributes").BeginArray();
  for (const PositionAttributes& item : pos.PositionAttributes) WriteJson(w, item);
  w.EndArray();
  w.Key("mileage").Double(pos.Mileage);
  w.Key("oilCapacity").Double(pos.OilCapacity);
  w.Key("dashCamSpeed").Int(pos.DashCamSpeed);
  w.Key("videoWarnFlag");
  WriteJson(w, pos.VideoWarnFlag);
  w.Key("lineCode").Int(pos.LineCode);
  w.Key("serviceType").Int(pos.ServiceType);
  w.EndObject();
}

std::string ToJson(const TerminalPos& pos) {
  common::JsonWriter w(std::string(2048, '\0'));
  WriteJson(w, pos);
  return w.Take();
}

std::string ToJson(const StatusDetail& d) {
  common::JsonWriter w;
  WriteJson(w, d);
  return w.Take();
}

}  // namespace jt808
