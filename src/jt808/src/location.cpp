/*
 * Decodes the bodies of location reports: a fixed block of position fields followed by a list of
 * additional items, each an ID byte, a length byte and a value. Both body decoders go through
 * DecodeLocationBlock, one with the block at offset 0 and one with it after a two-byte reply
 * serial number. For each item with a value it calls DecodeItem, which fills the item's Data and,
 * for some IDs, a field of the TerminalPos as well. An item that runs past the body ends the list
 * and keeps what was decoded before it, while a reader error fails the whole decode. Offsets count
 * from the start of the body throughout.
 */
#include "jt808/location.h"

#include <fmt/format.h>

#include <utility>

#include "jt808/diagnostics.h"
#include "jt808/message.h"
#include "jt808/reader.h"

// Reads one field into `dst`, or returns the reader's error from the enclosing function.
#define JT808_LOC_READ(dst, expr)                                          \
  do {                                                                     \
    auto jt808_read_ = (expr);                                             \
    if (!jt808_read_) return common::Fail(std::move(jt808_read_).error()); \
    dst = std::move(*jt808_read_);                                         \
  } while (false)

namespace jt808 {
namespace {

void PrintLine(std::string_view line) { PrintDiagnosticLine(line); }

void PrintTruncated(std::size_t end, std::size_t bodySize) {
  PrintLine(fmt::format("附加信息下标超限:nextFlag: {} msg: {}", end, bodySize));
}

// Gives 0 or 1 in the integer type the detail records are filled with; `bit` must be 0 to 31. For
// v = 6, bit 0 gives 0 and bit 1 gives 1.
constexpr std::int64_t Bit(std::uint32_t v, int bit) { return (v >> bit) & 1U; }

// A reader over exactly `n` bytes of `body` from `offset`; the caller has checked they exist.
Reader Field(std::span<const std::uint8_t> body, std::size_t offset, std::size_t n) {
  return Reader(body.subspan(offset, n));
}

// The outcome of one additional item: where the next one begins, or that the
// item runs past the body and ends the list.
struct ItemStep {
  // An absolute offset in the body. It counts only when `truncated` is false; truncated steps
  // leave it at 0.
  std::size_t next = 0;
  bool truncated = false;
  std::size_t end = 0;  // where the truncated item would have ended
};

common::Result<ItemStep> DecodeOverSpeed(std::span<const std::uint8_t> body, std::size_t index,
                                         PositionAttributes& item) {
  // Fixed nine-byte value whatever the length byte says; the next item starts
  // 11 bytes after the ID.
  std::size_t end = index + 11;
  // The caller checked only the declared length, which may be shorter than this layout. With
  // `index` 28 and a length byte of 1 the declared end is 31, but this item needs the body to
  // reach 39.
  if (end > body.size()) return ItemStep{0, true, end};
  Reader r = Field(body, index + 2, 9);
  AttributeMap m;
  std::uint8_t posType = 0;
  JT808_LOC_READ(posType, r.Read<Type("UInt8")>());
  std::uint32_t areaId = 0;
  if (posType != 0) {
    JT808_LOC_READ(areaId, r.Read<Type("UInt32BE")>());
  } else {
    // The four area bytes are present even for position type 0. Skipping them keeps the speed
    // fields aligned, and the area ID is stored as 0.
    r.Skip(4);
  }
  std::uint8_t limitSpeed = 0, peak = 0;
  std::uint16_t duration = 0;
  JT808_LOC_READ(limitSpeed, r.Read<Type("UInt8")>());
  JT808_LOC_READ(peak, r.Read<Type("UInt8")>());
  JT808_LOC_READ(duration, r.Read<Type("UInt16BE")>());
  m.Set("posType", posType);
  m.Set("areaId", areaId);
  m.Set("limitSpeed", limitSpeed);
  m.Set("overSpeedPeak", peak);
  m.Set("overSpeedDuration", duration);
  item.Data = m;
  return ItemStep{end, false, 0};
}

common::Result<ItemStep> DecodeActiveSafety(std::span<const std::uint8_t> body, std::size_t index,
                                            std::uint8_t id, PositionAttributes& item) {
  if (id == kItemDriverStatusMonitor) PrintLine("获取驾驶员状态检测报警");
  std::size_t value = index + 2;
  // A fixed layout that runs past the body ends the list as a truncated item does.
  std::size_t end = ActiveSafetyLayoutEnd(id, value, body);
  if (end > body.size()) return ItemStep{0, true, end};
  // Shared ending for all four analyzers: passes on an error, or moves the alarm into the item.
  // The next offset is the one the analyzer reports, not the one the length byte implies.
  auto store = [&](auto result) -> common::Result<ItemStep> {
    if (!result) return common::Fail(std::move(result).error());
    item.Data = std::move(result->Warn);
    return ItemStep{result->Next, false, 0};
  };
  switch (id) {
    case kItemAdvancedDrivingSupport:
      return store(AnalyzeAdvancedDrivingSupport(value, body));
    case kItemDriverStatusMonitor:
      return store(AnalyzeDriverStatusMonitor(value, body));
    case kItemTirePressureMonitor:
      return store(AnalyzeTirePressureMonitor(value, body));
    // Reached only for the blind area ID, since DecodeItem sends just the four active safety IDs
    // here. A new ID added there needs its own case.
    default:
      return store(AnalyzeBlindAreaMonitor(value, body));
  }
}

// Decodes a listed item whose length byte `len` is not 0 and fits in the body.
common::Result<ItemStep> DecodeItem(std::span<const std::uint8_t> body, std::size_t index, std::uint8_t id,
                                    std::size_t len, PositionAttributes& item, TerminalPos& pos) {
  const std::size_t end = index + 2 + len;
  // The step by the declared length, past the ID and length bytes: `index` 28 with length 4 goes
  // on at 34. The cases that return something else are 0x11 and the active safety items, which
  // follow their own layouts.
  const ItemStep next{end, false, 0};
  // Fixed-length items: a length other than the one required leaves the item undecoded.
  auto fixed = [&](std::size_t want) { return len == want; };
  switch (id) {
    case 0x01: {
      // On a wrong length the item stays in the list with its ID and length but without decoded
      // Data, and the walk goes on after it.
      if (!fixed(4)) return next;
      Reader r = Field(body, index + 2, 4);
      std::uint32_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt32BE")>());
      // The wire value counts tenths: 12345 becomes 1234.5. The result is kept both in the record
      // and in the item.
      pos.Mileage = static_cast<double>(v) / 10;
      item.Data = pos.Mileage;
      return next;
    }
    case 0x02: {
      if (!fixed(2)) return next;
      Reader r = Field(body, index + 2, 2);
      std::uint16_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt16BE")>());
      pos.OilCapacity = static_cast<double>(v) / 10;
      item.Data = pos.OilCapacity;
      return next;
    }
    case 0x03: {
      if (!fixed(2)) return next;
      Reader r = Field(body, index + 2, 2);
      std::uint16_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt16BE")>());
      // Integer division, unlike the two items above, so the tenth is dropped: 655 becomes 65.
      pos.DashCamSpeed = v / 10;
      item.Data = pos.DashCamSpeed;
      return next;
    }
    case 0x11:
      // No length check here, because DecodeOverSpeed ignores the length byte.
      return DecodeOverSpeed(body, index, item);
    case 0x12: {
      // Type 1, area ID 4 and direction 1 make the 6 bytes; unlike item 0x11, the area ID is read
      // for every type.
      if (!fixed(6)) return next;
      Reader r = Field(body, index + 2, 6);
      std::uint8_t posType = 0, direction = 0;
      std::uint32_t areaId = 0;
      JT808_LOC_READ(posType, r.Read<Type("UInt8")>());
      JT808_LOC_READ(areaId, r.Read<Type("UInt32BE")>());
      JT808_LOC_READ(direction, r.Read<Type("UInt8")>());
      AttributeMap m;
      m.Set("posType", posType);
      m.Set("areaId", areaId);
      m.Set("direction", direction);
      item.Data = m;
      return next;
    }
    case 0x13: {
      if (!fixed(8)) return next;
      Reader r = Field(body, index + 2, 8);
      std::uint32_t section = 0;
      std::uint16_t drivingTime = 0, result = 0;
      JT808_LOC_READ(section, r.Read<Type("UInt32BE")>());
      JT808_LOC_READ(drivingTime, r.Read<Type("UInt16BE")>());
      JT808_LOC_READ(result, r.Read<Type("UInt16BE")>());
      AttributeMap m;
      m.Set("roadSectionId", section);
      m.Set("drivingTime", drivingTime);
      m.Set("result", result);
      item.Data = m;
      return next;
    }
    case 0x14: {
      if (!fixed(4)) return next;
      Reader r = Field(body, index + 2, 4);
      std::uint32_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt32BE")>());
      // Bits 0 to 6 are spread into flags and higher bits are not kept. A value of 0x41 sets
      // VideoSignalLost and SpecialWarnVideoReachStorageLimit.
      VideoWarnFlag f;
      f.VideoSignalLost = Bit(v, 0);
      f.MainStorageFault = Bit(v, 1);
      f.BakStorageFault = Bit(v, 2);
      f.OtherVideoDeviceFault = Bit(v, 3);
      f.BusOverload = Bit(v, 4);
      f.AbnormalDrivingAction = Bit(v, 5);
      f.SpecialWarnVideoReachStorageLimit = Bit(v, 6);
      pos.VideoWarnFlag = f;
      item.Data = f;
      return next;
    }
    case 0x15: {
      if (!fixed(2)) return next;
      Reader r = Field(body, index + 2, 2);
      std::uint8_t type = 0, degree = 0;
      JT808_LOC_READ(type, r.Read<Type("UInt8")>());
      JT808_LOC_READ(degree, r.Read<Type("UInt8")>());
      AttributeMap m;
      m.Set("exceptionDrivingType", type);
      m.Set("fatigueDegree", degree);
      item.Data = m;
      return next;
    }
    case 0x16: {
      if (!fixed(4)) return next;
      Reader r = Field(body, index + 2, 4);
      std::uint32_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt32BE")>());
      pos.LineCode = v;
      item.Data = pos.LineCode;
      return next;
    }
    case 0x17: {
      if (!fixed(1)) return next;
      Reader r = Field(body, index + 2, 1);
      std::uint8_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt8")>());
      pos.ServiceType = v;
      item.Data = pos.ServiceType;
      return next;
    }
    case 0x18: {
      // One byte each for direction of passage and station, two for the distance and one for the
      // speed.
      if (!fixed(5)) return next;
      Reader r = Field(body, index + 2, 5);
      std::uint8_t inOut = 0, stationNo = 0, averageSpeed = 0;
      std::uint16_t distance = 0;
      JT808_LOC_READ(inOut, r.Read<Type("UInt8")>());
      JT808_LOC_READ(stationNo, r.Read<Type("UInt8")>());
      JT808_LOC_READ(distance, r.Read<Type("UInt16BE")>());
      JT808_LOC_READ(averageSpeed, r.Read<Type("UInt8")>());
      AttributeMap m;
      m.Set("inOutStation", inOut);
      m.Set("stationNo", stationNo);
      m.Set("disToNextStation", distance);
      m.Set("averageSpeed", averageSpeed);
      item.Data = m;
      return next;
    }
    case 0x19: {
      if (!fixed(1)) return next;
      Reader r = Field(body, index + 2, 1);
      std::uint8_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt8")>());
      // Filled by position, so bits 0, 1 and 2 go to the first three members in declaration order;
      // reordering the struct would change their meaning.
      item.Data = P2LocInfo{Bit(v, 0), Bit(v, 1), Bit(v, 2)};
      return next;
    }
    case 0x20: {
      if (!fixed(1)) return next;
      Reader r = Field(body, index + 2, 1);
      std::uint8_t v = 0;
      JT808_LOC_READ(v, r.Read<Type("UInt8")>());
      // Also filled by position, here from the low four bits.
      item.Data = P2Warn{Bit(v, 0), Bit(v, 1), Bit(v, 2), Bit(v, 3)};
      return next;
    }
    case kItemAdvancedDrivingSupport:
    case kItemDriverStatusMonitor:
    case kItemTirePressureMonitor:
    case kItemBlindAreaMonitor:
      // The length byte is not compared with a fixed size for these; DecodeActiveSafety works out
      // the extent of the layout itself.
      return DecodeActiveSafety(body, index, id, item);
    default:
      return next;  // not a listed item: skipped by its length
  }
}

// Decodes the location block starting at `blockStart` and the additional items
// after it up to the end of `body`.
common::Status DecodeLocationBlock(std::span<const std::uint8_t> body, std::size_t blockStart,
                                   TerminalPos& pos) {
  if (body.size() < blockStart + kLocationBlockSize) {
    // Eof means not one byte of the block is there, UnexpectedEof that it breaks off partway, so
    // callers can tell the two apart.
    common::Error cause = body.size() <= blockStart ? common::Error::Eof() : common::Error::UnexpectedEof();
    // The min keeps the unsigned subtraction from wrapping when the body ends before the block
    // starts: a 1-byte body with `blockStart` 2 reports 0 bytes.
    return common::Fail(common::Wrapf(cause, "位置基本信息不完整,需要{}字节,实际{}字节:{}",
                                      kLocationBlockSize, body.size() - std::min(body.size(), blockStart),
                                      cause.text()));
  }
  Reader r = Field(body, blockStart, kLocationBlockSize);
  std::uint32_t mark = 0, status = 0, latitude = 0, longitude = 0;
  std::int16_t altitude = 0;
  std::uint16_t speed = 0, direction = 0;
  // The reads follow wire order, each moving the reader on, so they cannot be rearranged. Altitude
  // alone is signed, which lets heights below zero through.
  JT808_LOC_READ(mark, r.Read<Type("UInt32BE")>());
  JT808_LOC_READ(status, r.Read<Type("UInt32BE")>());
  JT808_LOC_READ(latitude, r.Read<Type("UInt32BE")>());
  JT808_LOC_READ(longitude, r.Read<Type("UInt32BE")>());
  JT808_LOC_READ(altitude, r.Read<Type("Int16BE")>());
  JT808_LOC_READ(speed, r.Read<Type("UInt16BE")>());
  JT808_LOC_READ(direction, r.Read<Type("UInt16BE")>());
  // The time gets a reader of its own over six bytes, which bounds the BCD text to 12 digits.
  auto timeField = r.Take(6);
  if (!timeField) return common::Fail(std::move(timeField).error());
  JT808_LOC_READ(pos.DateTime, timeField->Read<Type("BCDString")>());

  pos.WarningMark = mark;
  pos.WarningMarkDetail = DecodeWarningMark(mark);
  pos.Status = status;
  pos.StatusDetail = DecodeStatus(status);
  // The wire value is in millionths of a degree: 1500000 becomes 1.5. It is unsigned and gets no
  // sign here; the LatitudeLoc and LongitudeLoc status bits are only reported in StatusDetail.
  pos.Latitude = static_cast<double>(latitude) / 1000000;
  pos.Longitude = static_cast<double>(longitude) / 1000000;
  pos.Altitude = altitude;
  // Tenths are dropped by integer division: 605 becomes 60.
  pos.Speed = speed / 10;
  pos.Direction = direction;
  // The digits carry no zone, so they are read in TimeZone::Local() and the resulting instant
  // depends on that setting. DateTime keeps the text itself.
  pos.Time = ConvertStringToTime(kBcdTimeLayout, pos.DateTime, TimeZone::Local());

  const std::size_t size = body.size();
  std::size_t index = blockStart + kLocationBlockSize;
  // Allocates only when at least one item header fits; 8 is a starting capacity, not a limit.
  if (index + 1 < size) pos.PositionAttributes.reserve(8);
  // A single trailing byte cannot hold an item and is ignored.
  while (index + 1 < size) {
    Reader head = Field(body, index, 2);
    std::uint8_t id = 0, len = 0;
    JT808_LOC_READ(id, head.Read<Type("UInt8")>());
    if (id == kItemDriverStatusMonitor) PrintLine("发现驾驶员状态检测报警ID");
    JT808_LOC_READ(len, head.Read<Type("UInt8")>());
    const std::size_t end = index + 2 + len;
    // Ends the list without failing, so the block and earlier items are still returned. In a
    // 32-byte body an item at 28 with length 3 would end at 33 and is left out.
    if (end > size) {
      PrintTruncated(end, size);
      break;
    }
    // The item is built in place; the record is large once it holds an alarm.
    PositionAttributes& item = pos.PositionAttributes.emplace_back();
    // `item` refers into the vector, so nothing may append to pos.PositionAttributes until this
    // item is done; growth could move it. DecodeItem receives `pos` too and has to respect that.
    item.ID = id;
    item.Length = len;
    // Stands as it is for an item of length 0, which is listed without Data and takes up just its
    // two header bytes.
    ItemStep step{end, false, 0};
    if (len != 0) {
      auto decoded = DecodeItem(body, index, id, len, item, pos);
      if (!decoded) return common::Fail(std::move(decoded).error());
      step = *decoded;
      if (step.truncated) {
        // Takes back the entry added above, since an item cut off by the body's end must not show
        // up in the list.
        pos.PositionAttributes.pop_back();
        PrintTruncated(step.end, size);
        break;
      }
    }
    index = step.next;
  }
  return common::Ok();
}

}  // namespace

// Keeps the entries sorted by key with no duplicates, whatever the order of calls. Setting
// posType, areaId and then limitSpeed leaves areaId, limitSpeed, posType.
void AttributeMap::Set(std::string_view key, std::int64_t value) {
  std::size_t i = 0;
  while (i < size_ && entries_[i].first < key) ++i;
  if (i < size_ && entries_[i].first == key) {
    // An existing key is overwritten in place, which works even when the map is full.
    entries_[i].second = value;
    return;
  }
  // A new key is silently dropped once all kCapacity slots are taken, so an item with more
  // attributes needs a larger capacity.
  if (size_ == kCapacity) return;
  // Shifts from the back, so no entry is overwritten before it has been copied.
  for (std::size_t j = size_; j > i; --j) entries_[j] = entries_[j - 1];
  entries_[i] = Entry{key, value};
  ++size_;
}

// Returns null for a missing key. The pointer leads into the map's own storage, and a later Set
// may shift another entry into that slot, so read it before changing the map.
const std::int64_t* AttributeMap::Find(std::string_view key) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (entries_[i].first == key) return &entries_[i].second;
  }
  return nullptr;
}

// Spreads the alarm word into one 0 or 1 per flag: 0x00000003 sets Emergency and OverSpeed.
WarningMarkDetail DecodeWarningMark(std::uint32_t m) {
  WarningMarkDetail d;
  d.Emergency = Bit(m, 0);
  d.OverSpeed = Bit(m, 1);
  d.FatigueDriving = Bit(m, 2);
  d.PreWarning = Bit(m, 3);
  d.GNSSFault = Bit(m, 4);
  d.GNSSAntennaConn = Bit(m, 5);
  d.GNSSAntennaShortCircuit = Bit(m, 6);
  d.TerminalLowPower = Bit(m, 7);
  d.TerminalOffPower = Bit(m, 8);
  d.TerminalLCDFault = Bit(m, 9);
  d.TTSFault = Bit(m, 10);
  d.CameraFault = Bit(m, 11);
  // Bits 12 to 17 have no field here; they can still be read from the raw WarningMark.
  d.DailyOverDriveTime = Bit(m, 18);
  d.OverTimeParking = Bit(m, 19);
  d.InOutArea = Bit(m, 20);
  d.InOutLine = Bit(m, 21);
  d.LineDriveTime = Bit(m, 22);
  d.LineOffsetPreWarning = Bit(m, 23);
  d.VSSFault = Bit(m, 24);
  d.FuelGaugeFault = Bit(m, 25);
  d.Stolen = Bit(m, 26);
  d.IllegalIgnition = Bit(m, 27);
  d.IllegalDisplacement = Bit(m, 28);
  d.CollidePreWarn = Bit(m, 29);
  d.RolloverPreWarn = Bit(m, 30);
  d.IllegalOpenDoorPreWarn = Bit(m, 31);
  return d;
}

// Works like DecodeWarningMark on the status word. Bits 6 to 9 and those above 21 are not broken
// out and remain visible only in the raw Status.
StatusDetail DecodeStatus(std::uint32_t s) {
  StatusDetail d;
  d.ACC = Bit(s, 0);
  d.FixPos = Bit(s, 1);
  d.LatitudeLoc = Bit(s, 2);
  d.LongitudeLoc = Bit(s, 3);
  d.Operation = Bit(s, 4);
  d.LocEncrypt = Bit(s, 5);
  d.OilCircuit = Bit(s, 10);
  d.ElectricCircuit = Bit(s, 11);
  d.CarDoorLock = Bit(s, 12);
  d.Door1Status = Bit(s, 13);
  d.Door2Status = Bit(s, 14);
  d.Door3Status = Bit(s, 15);
  d.Door4Status = Bit(s, 16);
  d.Door5Status = Bit(s, 17);
  d.GPSFixPos = Bit(s, 18);
  d.BDFixPos = Bit(s, 19);
  d.GLONASSFixPos = Bit(s, 20);
  d.GalileoFixPos = Bit(s, 21);
  return d;
}

common::Result<TerminalPos> DecodeUploadPosBody(std::span<const std::uint8_t> body) {
  TerminalPos pos;
  if (auto st = DecodeLocationBlock(body, 0, pos); !st) return common::Fail(std::move(st).error());
  return pos;
}

common::Result<TerminalPos> DecodeUploadPosRespBody(std::span<const std::uint8_t> body) {
  TerminalPos pos;
  // The reply serial number leads the body in both header editions.
  Reader serial = Reader(body.subspan(0, std::min<std::size_t>(2, body.size())));
  // With fewer than two bytes the reader fails here, before the block is looked at.
  JT808_LOC_READ(pos.RespSerialNumber, serial.Read<Type("UInt16BE")>());
  // The whole body is passed with offset 2 rather than a shortened span, so offsets in diagnostics
  // still refer to the full body.
  if (auto st = DecodeLocationBlock(body, 2, pos); !st) return common::Fail(std::move(st).error());
  return pos;
}

// Works on MessageBody alone, so the message must have been decoded first; the header plays no
// part.
common::Result<TerminalPos> HandleUploadPosGJ(const Message& message) {
  return DecodeUploadPosBody(message.MessageBody);
}

common::Result<TerminalPos> HandleUploadPosGJResp(const Message& message) {
  // Terminals of both header editions put the reply serial number first, so the
  // version flag does not change the layout.
  return DecodeUploadPosRespBody(message.MessageBody);
}

}  // namespace jt808
