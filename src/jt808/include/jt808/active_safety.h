#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "jt808/location_time.h"

namespace jt808 {

// Additional item IDs of the active-safety alarms.
inline constexpr std::uint8_t kItemAdvancedDrivingSupport = 0x64;
inline constexpr std::uint8_t kItemDriverStatusMonitor = 0x65;
inline constexpr std::uint8_t kItemTirePressureMonitor = 0x66;
inline constexpr std::uint8_t kItemBlindAreaMonitor = 0x67;

// Value sizes of the fixed part of each alarm item.
inline constexpr std::size_t kAdvancedDrivingSupportSize = 47;
inline constexpr std::size_t kDriverStatusMonitorSize = 47;
inline constexpr std::size_t kTirePressureMonitorFixedSize = 41;  // followed by the tyre events
inline constexpr std::size_t kTireEventSize = 9;
inline constexpr std::size_t kBlindAreaMonitorSize = 41;

// Bits of the 16-bit vehicle status word of an alarm.
struct VehicleStatus {
  std::int64_t ACC = 0;        // bit 0
  std::int64_t LeftTurn = 0;   // bit 1
  std::int64_t RightTurn = 0;  // bit 2
  std::int64_t Wiper = 0;      // bit 3
  std::int64_t Brake = 0;      // bit 4
  std::int64_t Card = 0;       // bit 5: driver card inserted
  std::int64_t FixPos = 0;     // bit 10: position fixed
};

// The 16-byte alarm identification: terminal, time, sequence number, attachments.
struct WarnDiscern {
  std::string TerminalID;  // the seven bytes as they are
  std::string DateTime;    // BCD digits of the alarm time
  ZonedTime Time;
  std::int64_t SequenceNumber = 0;
  std::int64_t AttachmentNum = 0;
};

// Item 0x64: driving assistance (forward collision, lane departure, road signs).
struct AdvancedDrivingSupportWarn {
  std::int64_t ID = 0;
  std::int64_t Flag = 0;
  std::int64_t Type = 0;
  std::int64_t Level = 0;
  std::int64_t FrontVehicleSpeed = 0;
  std::int64_t FrontDistance = 0;
  std::int64_t DeviationType = 0;
  std::int64_t RoadSignType = 0;
  std::int64_t RoadSignData = 0;
  std::int64_t Speed = 0;
  double Altitude = 0;
  double Longitude = 0;
  double Latitude = 0;
  std::string DateTime;
  ZonedTime Time;
  jt808::VehicleStatus VehicleStatus;
  jt808::WarnDiscern WarnDiscern;
};

// Item 0x65: driver state monitoring.
struct DriverStatusMonitorWarn {
  std::int64_t ID = 0;
  std::int64_t Flag = 0;
  std::int64_t Type = 0;
  std::int64_t Level = 0;
  std::int64_t FatigueDegree = 0;
  std::int64_t Speed = 0;
  double Altitude = 0;
  double Longitude = 0;
  double Latitude = 0;
  std::string DateTime;
  ZonedTime Time;
  jt808::VehicleStatus VehicleStatus;
  jt808::WarnDiscern WarnDiscern;
};

// Bits 0-7 of a tyre event type.
struct TireWarnTypeDetail {
  std::int64_t TimingUp = 0;               // bit 0: scheduled report
  std::int64_t TirePressureHigh = 0;       // bit 1
  std::int64_t TirePressureLow = 0;        // bit 2
  std::int64_t TireTempHigh = 0;           // bit 3
  std::int64_t SensorException = 0;        // bit 4
  std::int64_t TirePressureUnbalance = 0;  // bit 5
  std::int64_t SlowLeak = 0;               // bit 6
  std::int64_t BatteryLow = 0;             // bit 7
};

// One tyre event of a tyre-pressure alarm.
struct WarnInfo {
  std::int64_t TireWarnPos = 0;
  std::int64_t Type = 0;  // the raw 16-bit event type
  jt808::TireWarnTypeDetail TireWarnTypeDetail;
  std::int64_t TirePressure = 0;
  std::int64_t TireTemp = 0;
  std::int64_t StateOfCharge = 0;  // sensor battery level
};

// Item 0x66: tyre pressure monitoring.
struct TirePressureMonitorWarn {
  std::int64_t ID = 0;
  std::int64_t Flag = 0;
  std::int64_t Speed = 0;
  double Altitude = 0;
  double Longitude = 0;
  double Latitude = 0;
  std::string DateTime;
  ZonedTime Time;
  jt808::VehicleStatus VehicleStatus;
  jt808::WarnDiscern WarnDiscern;
  std::int64_t WarnSum = 0;  // the event count as received
  std::vector<WarnInfo> WarnInfos;
};

// Item 0x67: blind area monitoring.
struct BlindAreaMonitorWarn {
  std::int64_t ID = 0;
  std::int64_t Flag = 0;
  std::int64_t Type = 0;
  std::int64_t Speed = 0;
  double Altitude = 0;
  double Longitude = 0;
  double Latitude = 0;
  std::string DateTime;
  ZonedTime Time;
  jt808::VehicleStatus VehicleStatus;
  jt808::WarnDiscern WarnDiscern;
};

// An alarm item decoder's outcome: the record and the body offset just past what was read.
template <typename T>
struct AlarmItem {
  std::size_t Next = 0;
  T Warn;
};

// Decodes a 0x64 value starting at body offset `index`. Fails with the reader's
// end-of-data error when the 47-byte layout runs past the body.
common::Result<AlarmItem<AdvancedDrivingSupportWarn>> AnalyzeAdvancedDrivingSupport(
    std::size_t index, std::span<const std::uint8_t> moreByteList);
// Decodes a 0x65 value starting at body offset `index` (47 bytes).
common::Result<AlarmItem<DriverStatusMonitorWarn>> AnalyzeDriverStatusMonitor(
    std::size_t index, std::span<const std::uint8_t> moreByteList);
// Decodes a 0x66 value starting at body offset `index` (41 bytes, then up to
// WarnSum events of 9 bytes while an event starts before the body's last byte).
common::Result<AlarmItem<TirePressureMonitorWarn>> AnalyzeTirePressureMonitor(
    std::size_t index, std::span<const std::uint8_t> moreByteList);
// Decodes a 0x67 value starting at body offset `index` (41 bytes).
common::Result<AlarmItem<BlindAreaMonitorWarn>> AnalyzeBlindAreaMonitor(
    std::size_t index, std::span<const std::uint8_t> moreByteList);

// The body offset at which the layout of active-safety item `id` whose value
// starts at `index` ends (for 0x66 including the events that would be read).
// When it exceeds the body, the item does not fit and its decoder would fail.
std::size_t ActiveSafetyLayoutEnd(std::uint8_t id, std::size_t index,
                                  std::span<const std::uint8_t> moreByteList);

}  // namespace jt808
