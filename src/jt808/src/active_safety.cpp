/*
 * Decodes four kinds of binary alarm item, each starting at a given offset of a byte span, into a
 * struct plus the offset of the next item. Each Analyze function reads its own leading fields and
 * then passes the same Reader to ReadAlarmCommon, so the order of the reads is the wire layout.
 * The first failed read ends the decode with the reader's error, and no partial record is
 * returned. ActiveSafetyLayoutEnd works out where an item ends from its id, the sizes and the
 * event count, without decoding the fields, and has to agree with the Next values set here.
 */
#include "jt808/active_safety.h"

#include <utility>

#include "jt808/reader.h"

namespace jt808 {
namespace {

// Reads one field into `dst`, or returns the reader's error from the enclosing function.
#define JT808_READ_INTO(dst, expr)                                         \
  do {                                                                     \
    auto jt808_read_ = (expr);                                             \
    if (!jt808_read_) return common::Fail(std::move(jt808_read_).error()); \
    dst = std::move(*jt808_read_);                                         \
  } while (false)

// A reader positioned at body offset `index` (empty when the offset is past the end).
Reader At(std::size_t index, std::span<const std::uint8_t> body) {
  return Reader(index <= body.size() ? body.subspan(index) : std::span<const std::uint8_t>{});
}

// Six BCD bytes into their digit text and the instant they name in the host's zone.
common::Status ReadBcdTime(Reader& r, std::string& text, ZonedTime& time) {
  // The six bytes are cut off first because the BCD read is given no length; this bounds it and
  // leaves `r` at the following field.
  auto field = r.Take(6);
  if (!field) return common::Fail(std::move(field).error());
  JT808_READ_INTO(text, field->Read<Type("BCDString")>());
  time = ConvertStringToTime(kBcdTimeLayout, text, TimeZone::Local());
  return common::Ok();
}

// Picks single bits: 0 to 5 and then 10; the bits between and above are ignored. For example
// 0x0401 sets ACC and FixPos and leaves the rest 0.
VehicleStatus DecodeVehicleStatus(std::uint16_t v) {
  VehicleStatus s;
  s.ACC = v & 1;
  s.LeftTurn = (v >> 1) & 1;
  s.RightTurn = (v >> 2) & 1;
  s.Wiper = (v >> 3) & 1;
  s.Brake = (v >> 4) & 1;
  s.Card = (v >> 5) & 1;
  s.FixPos = (v >> 10) & 1;
  return s;
}

// Consumes 16 bytes: 7 of terminal ID, 6 of time, one sequence number, one attachment count and
// one reserved byte.
common::Status ReadWarnDiscern(Reader& r, WarnDiscern& d) {
  auto terminal = r.Take(7);
  if (!terminal) return common::Fail(std::move(terminal).error());
  JT808_READ_INTO(d.TerminalID, terminal->Read<Type("String")>());
  if (auto st = ReadBcdTime(r, d.DateTime, d.Time); !st) return st;
  JT808_READ_INTO(d.SequenceNumber, r.Read<Type("UInt8")>());
  JT808_READ_INTO(d.AttachmentNum, r.Read<Type("UInt8")>());
  r.Skip(1);  // reserved
  return common::Ok();
}

// The fields every alarm item carries from the speed byte on: speed, altitude,
// position, time, vehicle status and the alarm identification.
template <typename W>
common::Status ReadAlarmCommon(Reader& r, W& w) {
  // The shared part is 35 bytes: 1 + 2 + 4 + 4 + 6 + 2, then the 16 of ReadWarnDiscern. Values are
  // read into locals of the wire width before they are scaled or split into bits.
  std::uint8_t speed = 0;
  JT808_READ_INTO(speed, r.Read<Type("UInt8")>());
  w.Speed = speed / 10;
  std::uint16_t altitude = 0;
  JT808_READ_INTO(altitude, r.Read<Type("UInt16BE")>());
  w.Altitude = altitude;
  std::uint32_t latitude = 0;
  JT808_READ_INTO(latitude, r.Read<Type("UInt32BE")>());
  // The wire value is in millionths, so 31230416 becomes 31.230416. The cast comes before the
  // division to keep the fraction, and since the field is unsigned the result is never negative.
  w.Latitude = static_cast<double>(latitude) / 1000000;
  std::uint32_t longitude = 0;
  JT808_READ_INTO(longitude, r.Read<Type("UInt32BE")>());
  w.Longitude = static_cast<double>(longitude) / 1000000;
  if (auto st = ReadBcdTime(r, w.DateTime, w.Time); !st) return st;
  std::uint16_t status = 0;
  JT808_READ_INTO(status, r.Read<Type("UInt16BE")>());
  w.VehicleStatus = DecodeVehicleStatus(status);
  return ReadWarnDiscern(r, w.WarnDiscern);
}

// Maps bits 0 to 7 in order to the eight flags; the high byte is ignored. For example 0x0005 sets
// TimingUp and TirePressureLow.
TireWarnTypeDetail DecodeTireWarnType(std::uint16_t v) {
  TireWarnTypeDetail d;
  d.TimingUp = v & 1;
  d.TirePressureHigh = (v >> 1) & 1;
  d.TirePressureLow = (v >> 2) & 1;
  d.TireTempHigh = (v >> 3) & 1;
  d.SensorException = (v >> 4) & 1;
  d.TirePressureUnbalance = (v >> 5) & 1;
  d.SlowLeak = (v >> 6) & 1;
  d.BatteryLow = (v >> 7) & 1;
  return d;
}

// Whether a tyre event at body offset `offset` is read: it must start before the body's last byte.
bool TireEventStarts(std::size_t offset, std::size_t bodySize) { return offset + 1 < bodySize; }

}  // namespace

// Twelve bytes of its own, from the ID to the road sign data, come before the shared part.
common::Result<AlarmItem<AdvancedDrivingSupportWarn>> AnalyzeAdvancedDrivingSupport(
    std::size_t index, std::span<const std::uint8_t> moreByteList) {
  AlarmItem<AdvancedDrivingSupportWarn> out;
  auto& w = out.Warn;
  Reader r = At(index, moreByteList);
  JT808_READ_INTO(w.ID, r.Read<Type("UInt32BE")>());
  JT808_READ_INTO(w.Flag, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.Type, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.Level, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.FrontVehicleSpeed, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.FrontDistance, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.DeviationType, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.RoadSignType, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.RoadSignData, r.Read<Type("UInt8")>());
  if (auto st = ReadAlarmCommon(r, w); !st) return common::Fail(std::move(st).error());
  // Next comes from the size constant, not from how far the reader got, so a field added above
  // needs the constant changed too.
  out.Next = index + kAdvancedDrivingSupportSize;
  return out;
}

common::Result<AlarmItem<DriverStatusMonitorWarn>> AnalyzeDriverStatusMonitor(
    std::size_t index, std::span<const std::uint8_t> moreByteList) {
  AlarmItem<DriverStatusMonitorWarn> out;
  auto& w = out.Warn;
  Reader r = At(index, moreByteList);
  JT808_READ_INTO(w.ID, r.Read<Type("UInt32BE")>());
  JT808_READ_INTO(w.Flag, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.Type, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.Level, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.FatigueDegree, r.Read<Type("UInt8")>());
  // Four reserved bytes follow the 8 bytes read so far; they must be consumed, or the shared
  // fields would be read four bytes too early.
  if (auto reserved = r.TakeBytes(4); !reserved) return common::Fail(std::move(reserved).error());
  if (auto st = ReadAlarmCommon(r, w); !st) return common::Fail(std::move(st).error());
  out.Next = index + kDriverStatusMonitorSize;
  return out;
}

// The one item of variable length: a fixed part whose last byte is the event count, then 9 bytes
// for each event. It carries no type or level of its own; the type belongs to each event.
common::Result<AlarmItem<TirePressureMonitorWarn>> AnalyzeTirePressureMonitor(
    std::size_t index, std::span<const std::uint8_t> moreByteList) {
  AlarmItem<TirePressureMonitorWarn> out;
  auto& w = out.Warn;
  Reader r = At(index, moreByteList);
  JT808_READ_INTO(w.ID, r.Read<Type("UInt32BE")>());
  JT808_READ_INTO(w.Flag, r.Read<Type("UInt8")>());
  if (auto st = ReadAlarmCommon(r, w); !st) return common::Fail(std::move(st).error());
  JT808_READ_INTO(w.WarnSum, r.Read<Type("UInt8")>());
  // Tracks the body position beside the reader, because the loop test compares body offsets.
  std::size_t offset = index + kTirePressureMonitorFixedSize;
  if (w.WarnSum > 0) w.WarnInfos.reserve(static_cast<std::size_t>(w.WarnSum));
  // A count larger than the body holds ends the loop without an error: a count of 3 with two
  // events present yields two, while WarnSum stays 3. An event that starts but is cut short fails
  // the whole item.
  for (std::int64_t k = 0; k < w.WarnSum && TireEventStarts(offset, moreByteList.size()); ++k) {
    WarnInfo e;
    JT808_READ_INTO(e.TireWarnPos, r.Read<Type("UInt8")>());
    std::uint16_t type = 0;
    JT808_READ_INTO(type, r.Read<Type("UInt16BE")>());
    e.Type = type;
    e.TireWarnTypeDetail = DecodeTireWarnType(type);
    JT808_READ_INTO(e.TirePressure, r.Read<Type("UInt16BE")>());
    JT808_READ_INTO(e.TireTemp, r.Read<Type("UInt16BE")>());
    JT808_READ_INTO(e.StateOfCharge, r.Read<Type("UInt16BE")>());
    w.WarnInfos.push_back(e);
    offset += kTireEventSize;
  }
  out.Next = offset;
  return out;
}

common::Result<AlarmItem<BlindAreaMonitorWarn>> AnalyzeBlindAreaMonitor(
    std::size_t index, std::span<const std::uint8_t> moreByteList) {
  AlarmItem<BlindAreaMonitorWarn> out;
  auto& w = out.Warn;
  Reader r = At(index, moreByteList);
  JT808_READ_INTO(w.ID, r.Read<Type("UInt32BE")>());
  JT808_READ_INTO(w.Flag, r.Read<Type("UInt8")>());
  JT808_READ_INTO(w.Type, r.Read<Type("UInt8")>());
  if (auto st = ReadAlarmCommon(r, w); !st) return common::Fail(std::move(st).error());
  out.Next = index + kBlindAreaMonitorSize;
  return out;
}

// The result may lie past the end of the body, so it has to be compared with the body size before
// use. An unknown id gives `index` itself, an item of no length.
std::size_t ActiveSafetyLayoutEnd(std::uint8_t id, std::size_t index,
                                  std::span<const std::uint8_t> moreByteList) {
  switch (id) {
    case kItemAdvancedDrivingSupport:
      return index + kAdvancedDrivingSupportSize;
    case kItemDriverStatusMonitor:
      return index + kDriverStatusMonitorSize;
    case kItemBlindAreaMonitor:
      return index + kBlindAreaMonitorSize;
    case kItemTirePressureMonitor: {
      std::size_t end = index + kTirePressureMonitorFixedSize;
      // The count byte is the last of the fixed part, so it can be read only when that part fits.
      if (end > moreByteList.size()) return end;
      std::size_t count = moreByteList[end - 1];
      // Same stop condition as the loop in AnalyzeTirePressureMonitor; change both together, or
      // the two ends drift apart.
      for (std::size_t k = 0; k < count && TireEventStarts(end, moreByteList.size()); ++k)
        end += kTireEventSize;
      return end;
    }
    default:
      return index;
  }
}

}  // namespace jt808
