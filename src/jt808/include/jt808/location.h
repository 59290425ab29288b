#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "jt808/active_safety.h"
#include "jt808/location_time.h"
#include "jt808/message.h"

namespace jt808 {

// One field per decoded bit of the alarm mark (bits 12-17 are not decoded).
struct WarningMarkDetail {
  std::int64_t Emergency = 0;                // bit 0
  std::int64_t OverSpeed = 0;                // bit 1
  std::int64_t FatigueDriving = 0;           // bit 2
  std::int64_t PreWarning = 0;               // bit 3
  std::int64_t GNSSFault = 0;                // bit 4
  std::int64_t GNSSAntennaConn = 0;          // bit 5
  std::int64_t GNSSAntennaShortCircuit = 0;  // bit 6
  std::int64_t TerminalLowPower = 0;         // bit 7
  std::int64_t TerminalOffPower = 0;         // bit 8
  std::int64_t TerminalLCDFault = 0;         // bit 9
  std::int64_t TTSFault = 0;                 // bit 10
  std::int64_t CameraFault = 0;              // bit 11
  std::int64_t DailyOverDriveTime = 0;       // bit 18
  std::int64_t OverTimeParking = 0;          // bit 19
  std::int64_t InOutArea = 0;                // bit 20
  std::int64_t InOutLine = 0;                // bit 21
  std::int64_t LineDriveTime = 0;            // bit 22
  std::int64_t LineOffsetPreWarning = 0;     // bit 23
  std::int64_t VSSFault = 0;                 // bit 24
  std::int64_t FuelGaugeFault = 0;           // bit 25
  std::int64_t Stolen = 0;                   // bit 26
  std::int64_t IllegalIgnition = 0;          // bit 27
  std::int64_t IllegalDisplacement = 0;      // bit 28
  std::int64_t CollidePreWarn = 0;           // bit 29
  std::int64_t RolloverPreWarn = 0;          // bit 30
  std::int64_t IllegalOpenDoorPreWarn = 0;   // bit 31
};

// One field per decoded bit of the status word (bits 6-9 and 22-31 are not decoded).
struct StatusDetail {
  std::int64_t ACC = 0;              // bit 0: ignition on
  std::int64_t FixPos = 0;           // bit 1: position fixed
  std::int64_t LatitudeLoc = 0;      // bit 2: southern latitude
  std::int64_t LongitudeLoc = 0;     // bit 3: western longitude
  std::int64_t Operation = 0;        // bit 4: out of service
  std::int64_t LocEncrypt = 0;       // bit 5: position enciphered
  std::int64_t OilCircuit = 0;       // bit 10: fuel circuit cut
  std::int64_t ElectricCircuit = 0;  // bit 11: electric circuit cut
  std::int64_t CarDoorLock = 0;      // bit 12: doors locked
  std::int64_t CarLoadStatus = 0;    // carried for the record's consumers; no bit fills it
  std::int64_t Door1Status = 0;      // bit 13
  std::int64_t Door2Status = 0;      // bit 14
  std::int64_t Door3Status = 0;      // bit 15
  std::int64_t Door4Status = 0;      // bit 16
  std::int64_t Door5Status = 0;      // bit 17
  std::int64_t GPSFixPos = 0;        // bit 18
  std::int64_t BDFixPos = 0;         // bit 19
  std::int64_t GLONASSFixPos = 0;    // bit 20
  std::int64_t GalileoFixPos = 0;    // bit 21
};

// Item 0x14: video alarm bits.
struct VideoWarnFlag {
  std::int64_t VideoSignalLost = 0;                    // bit 0
  std::int64_t MainStorageFault = 0;                   // bit 1
  std::int64_t BakStorageFault = 0;                    // bit 2
  std::int64_t OtherVideoDeviceFault = 0;              // bit 3
  std::int64_t BusOverload = 0;                        // bit 4
  std::int64_t AbnormalDrivingAction = 0;              // bit 5
  std::int64_t SpecialWarnVideoReachStorageLimit = 0;  // bit 6
};

// Item 0x19: door bits.
struct P2LocInfo {
  std::int64_t Door1 = 0;  // bit 0
  std::int64_t Door2 = 0;  // bit 1
  std::int64_t Door3 = 0;  // bit 2
};

// Item 0x20: warning bits.
struct P2Warn {
  std::int64_t DrawDetectFrame = 0;  // bit 0
  std::int64_t DeviceOnline = 0;     // bit 1
  std::int64_t DeviceCount = 0;      // bit 2
  std::int64_t NoBlockWarn = 0;      // bit 3
};

// A small map from fixed key names to integers, kept sorted by key, as the
// multi-field items (0x11, 0x12, 0x13, 0x15, 0x18) decode into. Never allocates.
class AttributeMap final {
 public:
  using Entry = std::pair<std::string_view, std::int64_t>;
  static constexpr std::size_t kCapacity = 5;

  // Sets `key` (a string that outlives the map, normally a literal) to `value`.
  void Set(std::string_view key, std::int64_t value);
  // The value of `key`, or nullptr.
  const std::int64_t* Find(std::string_view key) const;
  // The value of `key`, or 0 when it is absent.
  std::int64_t Get(std::string_view key) const {
    const std::int64_t* v = Find(key);
    return v != nullptr ? *v : 0;
  }
  std::size_t size() const { return size_; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }
  friend bool operator==(const AttributeMap& a, const AttributeMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<Entry, kCapacity> entries_{};
  std::size_t size_ = 0;
};

// The decoded value of an additional item: null (monostate) when the item is
// empty, unknown or of the wrong length; a double (0x01, 0x02); an integer
// (0x03, 0x16, 0x17); a map (0x11, 0x12, 0x13, 0x15, 0x18); a bit record (0x14,
// 0x19, 0x20); or an active-safety alarm (0x64-0x67).
using PositionAttributeData =
    std::variant<std::monostate, double, std::int64_t, AttributeMap, VideoWarnFlag, P2LocInfo, P2Warn,
                 AdvancedDrivingSupportWarn, DriverStatusMonitorWarn, TirePressureMonitorWarn,
                 BlindAreaMonitorWarn>;

// One additional item of a location report.
struct PositionAttributes {
  std::int64_t ID = 0;      // the item ID byte
  std::int64_t Length = 0;  // the length byte as received
  PositionAttributeData Data;
};

// A decoded location report (0x0200) or location query reply (0x0201).
struct TerminalPos {
  std::int64_t RespSerialNumber = 0;  // 0x0201 only: serial of the query answered
  std::int64_t WarningMark = 0;       // the alarm mark, unsigned 32-bit
  std::int64_t Status = 0;            // the status word, unsigned 32-bit
  jt808::WarningMarkDetail WarningMarkDetail;
  jt808::StatusDetail StatusDetail;
  double Latitude = 0;     // degrees, never negated (see StatusDetail.LatitudeLoc)
  double Longitude = 0;    // degrees, never negated (see StatusDetail.LongitudeLoc)
  double Altitude = 0;     // metres, may be negative
  std::int64_t Speed = 0;  // km/h, whole
  double Direction = 0;    // degrees clockwise from north
  std::string DateTime;    // the BCD digits of the report time
  ZonedTime Time;          // the report time in the host's zone (now when DateTime is not a time)
  std::vector<jt808::PositionAttributes> PositionAttributes;  // additional items in order of arrival
  double Mileage = 0;                                         // km, item 0x01
  double OilCapacity = 0;                                     // litres, item 0x02
  std::int64_t DashCamSpeed = 0;                              // km/h, item 0x03
  jt808::VideoWarnFlag VideoWarnFlag;                         // item 0x14
  std::int64_t LineCode = 0;                                  // item 0x16
  std::int64_t ServiceType = 0;                               // item 0x17
};

// Size of the fixed location block that precedes the additional items.
inline constexpr std::size_t kLocationBlockSize = 28;

// Decodes the body of a location report (0x0200).
common::Result<TerminalPos> HandleUploadPosGJ(const Message& message);
// Decodes the body of a location query reply (0x0201): reply serial number,
// then the location block, for both header editions.
common::Result<TerminalPos> HandleUploadPosGJResp(const Message& message);

// Decodes a location report body (0x0200) given as bytes.
common::Result<TerminalPos> DecodeUploadPosBody(std::span<const std::uint8_t> body);
// Decodes a location query reply body (0x0201) given as bytes.
common::Result<TerminalPos> DecodeUploadPosRespBody(std::span<const std::uint8_t> body);

// The alarm mark's bits as fields.
WarningMarkDetail DecodeWarningMark(std::uint32_t mark);
// The status word's bits as fields.
StatusDetail DecodeStatus(std::uint32_t status);

}  // namespace jt808
