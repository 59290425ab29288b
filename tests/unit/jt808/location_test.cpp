/*
 * Checks how location reports and replies to location queries are decoded and written as JSON.
 * Block builds the fixed 28 bytes, and tests append additional items with Cat or put a two-byte
 * reply serial number in front. The decoders turn these into a TerminalPos, whose item list and
 * single members are then compared, partly through JSON. Two settings are shared by the process:
 * the time zone, which LocationTest fixes because report times carry no zone, and the diagnostic
 * sink, which LineCapture borrows. One test also goes through the frame codec, so that header and
 * body are decoded together.
 */
#include "jt808/location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/json_writer.h"
#include "fixtures.h"
#include "jt808/diagnostics.h"
#include "jt808/frame.h"
#include "jt808/location_json.h"

namespace jt808 {
namespace {

using common::Bytes;

// Bytes of a hexadecimal text with blanks between the bytes.
Bytes Hex(std::string text) {
  // Blanks are removed first, so tables can group the digits freely.
  std::erase(text, ' ');
  auto b = common::HexDecode(text);
  // A typing mistake in a table is reported as a failure, with the text. ASSERT_TRUE can't be used
  // here, because it returns without a value and this function has to return bytes.
  EXPECT_TRUE(b.has_value()) << text;
  return b.has_value() ? *b : Bytes{};
}

// The first argument is taken by value and extended, so the caller's bytes stay unchanged and
// calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A location block of 28 bytes: mark, status, latitude, longitude, altitude, speed, direction, BCD time.
struct Block {
  std::uint32_t mark = 0;
  std::uint32_t status = 0;
  std::uint32_t latitude = 0;
  std::uint32_t longitude = 0;
  std::uint16_t altitude = 0;
  std::uint16_t speed = 0;
  std::uint16_t direction = 0;
  // BCD for 2024-03-05 10:20:30. It must not be all zeros, since the decoder then uses the current
  // time and the result would change with each run.
  Bytes time = {0x24, 0x03, 0x05, 0x10, 0x20, 0x30};

  Bytes Encode() const {
    Bytes b;
    // Writes the lowest n bytes of v, highest byte first: put(605, 2) gives 02 5D.
    auto put = [&b](std::uint64_t v, int n) {
      for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The order and widths of these calls are the wire layout: four fields of 4 bytes, three of 2
    // and 6 bytes of time make 28.
    put(mark, 4);
    put(status, 4);
    put(latitude, 4);
    put(longitude, 4);
    put(altitude, 2);
    put(speed, 2);
    put(direction, 2);
    b.insert(b.end(), time.begin(), time.end());
    return b;
  }
};

// Collects diagnostic lines for the lifetime of the object.
class LineCapture {
 public:
  LineCapture() {
    // The lambda refers to this object, so it must not be copied or moved while the sink is set.
    SetDiagnosticSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Must run before lines goes away, or the next diagnostic would write to a destroyed vector.
  ~LineCapture() { SetDiagnosticSink({}); }
  std::vector<std::string> lines;
};

// Fixes the local time zone for each test, so the expected Unix times hold on any host.
class LocationTest : public ::testing::Test {
 protected:
  // POSIX zone texts count westward, so CST-8 means eight hours ahead of UTC. As a member it
  // covers the whole test body.
  test_support::ScopedTimeZone zone_{"CST-8"};
};

// Writes only the item list, so the rows of AdditionalItems need not repeat the rest of the
// position.
std::string ItemsJson(const TerminalPos& pos) {
  common::JsonWriter w;
  w.BeginArray();
  for (const auto& item : pos.PositionAttributes) WriteJson(w, item);
  w.EndArray();
  return w.Take();
}

// Sets the lowest and highest alarm bits and a few status bits, and checks some neighbours for 0
// to catch a shifted bit. Coordinates are in millionths of a degree.
TEST_F(LocationTest, FixedBlock) {
  Block b;
  b.mark = 0x80000001;  // bits 0 and 31
  b.status = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 18) | (1u << 19);
  b.latitude = 39906123;
  b.longitude = 116397428;
  b.altitude = 0xFFFF;
  b.speed = 605;
  b.direction = 359;
  auto pos = DecodeUploadPosBody(b.Encode());
  ASSERT_TRUE(pos.has_value()) << pos.error().text();
  EXPECT_EQ(pos->WarningMark, 0x80000001);
  EXPECT_EQ(pos->WarningMarkDetail.Emergency, 1);
  EXPECT_EQ(pos->WarningMarkDetail.IllegalOpenDoorPreWarn, 1);
  EXPECT_EQ(pos->WarningMarkDetail.OverSpeed, 0);
  EXPECT_EQ(pos->WarningMarkDetail.RolloverPreWarn, 0);
  EXPECT_EQ(pos->StatusDetail.ACC, 1);
  EXPECT_EQ(pos->StatusDetail.FixPos, 1);
  EXPECT_EQ(pos->StatusDetail.LatitudeLoc, 1);
  EXPECT_EQ(pos->StatusDetail.LongitudeLoc, 0);
  EXPECT_EQ(pos->StatusDetail.GPSFixPos, 1);
  EXPECT_EQ(pos->StatusDetail.BDFixPos, 1);
  EXPECT_EQ(pos->StatusDetail.GLONASSFixPos, 0);
  EXPECT_EQ(pos->StatusDetail.CarLoadStatus, 0);
  EXPECT_DOUBLE_EQ(pos->Latitude, 39.906123);  // southern bit set, the value stays positive
  EXPECT_DOUBLE_EQ(pos->Longitude, 116.397428);
  // The altitude is read as a signed 16-bit number, so FFFF is -1 and not 65535.
  EXPECT_EQ(pos->Altitude, -1.0);
  // Speed arrives in tenths and loses the fraction: 605 becomes 60, not 60.5 or 61.
  EXPECT_EQ(pos->Speed, 60);
  EXPECT_EQ(pos->Direction, 359.0);
  EXPECT_EQ(pos->DateTime, "240305102030");
  // 10:20:30 at eight hours ahead is 02:20:30 UTC, and that is what the Unix time counts.
  EXPECT_EQ(pos->Time.UnixSeconds, 1709605230);  // 2024-03-05T10:20:30+08:00
  EXPECT_EQ(pos->Time.UtcOffset, 8 * 3600);
  EXPECT_TRUE(pos->PositionAttributes.empty());
}

// Sets one bit at a time in both words and names, by pointer to member, the single field each may
// change. With nullptr, no field of that detail may change. Bit 12, for instance, must set
// CarDoorLock and leave all the alarm fields at 0. A newly decoded bit needs its pointer filled in
// here.
TEST_F(LocationTest, EveryAlarmAndStatusBit) {
  struct Case {
    int bit;
    std::int64_t WarningMarkDetail::*alarm;  // nullptr: not decoded
    std::int64_t StatusDetail::*status;      // nullptr: not decoded
  } cases[] = {
      {0, &WarningMarkDetail::Emergency, &StatusDetail::ACC},
      {1, &WarningMarkDetail::OverSpeed, &StatusDetail::FixPos},
      {2, &WarningMarkDetail::FatigueDriving, &StatusDetail::LatitudeLoc},
      {3, &WarningMarkDetail::PreWarning, &StatusDetail::LongitudeLoc},
      {4, &WarningMarkDetail::GNSSFault, &StatusDetail::Operation},
      {5, &WarningMarkDetail::GNSSAntennaConn, &StatusDetail::LocEncrypt},
      {6, &WarningMarkDetail::GNSSAntennaShortCircuit, nullptr},
      {7, &WarningMarkDetail::TerminalLowPower, nullptr},
      {8, &WarningMarkDetail::TerminalOffPower, nullptr},
      {9, &WarningMarkDetail::TerminalLCDFault, nullptr},
      {10, &WarningMarkDetail::TTSFault, &StatusDetail::OilCircuit},
      {11, &WarningMarkDetail::CameraFault, &StatusDetail::ElectricCircuit},
      {12, nullptr, &StatusDetail::CarDoorLock},
      {13, nullptr, &StatusDetail::Door1Status},
      {14, nullptr, &StatusDetail::Door2Status},
      {15, nullptr, &StatusDetail::Door3Status},
      {16, nullptr, &StatusDetail::Door4Status},
      {17, nullptr, &StatusDetail::Door5Status},
      {18, &WarningMarkDetail::DailyOverDriveTime, &StatusDetail::GPSFixPos},
      {19, &WarningMarkDetail::OverTimeParking, &StatusDetail::BDFixPos},
      {20, &WarningMarkDetail::InOutArea, &StatusDetail::GLONASSFixPos},
      {21, &WarningMarkDetail::InOutLine, &StatusDetail::GalileoFixPos},
      {22, &WarningMarkDetail::LineDriveTime, nullptr},
      {23, &WarningMarkDetail::LineOffsetPreWarning, nullptr},
      {24, &WarningMarkDetail::VSSFault, nullptr},
      {25, &WarningMarkDetail::FuelGaugeFault, nullptr},
      {26, &WarningMarkDetail::Stolen, nullptr},
      {27, &WarningMarkDetail::IllegalIgnition, nullptr},
      {28, &WarningMarkDetail::IllegalDisplacement, nullptr},
      {29, &WarningMarkDetail::CollidePreWarn, nullptr},
      {30, &WarningMarkDetail::RolloverPreWarn, nullptr},
      {31, &WarningMarkDetail::IllegalOpenDoorPreWarn, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bit);
    Block b;
    b.mark = 1u << c.bit;
    b.status = 1u << c.bit;
    // The reply decoder decodes every bit the report decoder does.
    for (const Bytes& body : {b.Encode(), Cat(Hex("00 01"), b.Encode())}) {
      // The size tells the two bodies apart: 28 bytes is a bare block, 30 has the reply serial
      // number in front.
      auto pos = body.size() == 28 ? DecodeUploadPosBody(body) : DecodeUploadPosRespBody(body);
      ASSERT_TRUE(pos.has_value());
      WarningMarkDetail wantAlarm;
      // Starts from an all-zero detail and sets only the expected member.
      if (c.alarm != nullptr) wantAlarm.*c.alarm = 1;
      StatusDetail wantStatus;
      if (c.status != nullptr) wantStatus.*c.status = 1;
      // Writing both details out as JSON compares every member written at once, so a second member
      // set by mistake fails as surely as a missing one.
      common::JsonWriter got, want;
      WriteJson(got, pos->WarningMarkDetail);
      WriteJson(got, pos->StatusDetail);
      WriteJson(want, wantAlarm);
      WriteJson(want, wantStatus);
      EXPECT_EQ(got.str(), want.str());
      // The shift is done in 64 bits: bit 31 must give 2147483648, where a signed 32-bit value
      // would be negative.
      EXPECT_EQ(pos->WarningMark, std::int64_t{1} << c.bit);
      EXPECT_EQ(pos->Status, std::int64_t{1} << c.bit);
    }
  }
}

// The six bytes are local time with a two-digit year. With the zone at eight hours ahead, 70-01-01
// 08:00:00 is exactly Unix time 0, and 69-12-31 08:00:00 is one day earlier, -86400. A time that
// can't be used doesn't fail the report but takes the clock's time, while DateTime still shows
// what was sent. The nibble A is written as 10, which is why that text has 13 characters.
TEST_F(LocationTest, ReportTime) {
  struct Case {
    const char* name;
    Bytes time;
    const char* dateTime;
    std::int64_t unix;  // -1: the current time
  } cases[] = {
      {"report time in the host zone", Hex("24 03 05 10 20 30"), "240305102030", 1709605230},
      {"year 70 is 1970", Hex("70 01 01 08 00 00"), "700101080000", 0},
      {"year 69 is 1969", Hex("69 12 31 08 00 00"), "691231080000", -86400},
      {"all zero is the current time", Hex("00 00 00 00 00 00"), "000000000000", -1},
      {"nibbles above 9 are kept in the text", Hex("24 0A 05 10 20 30"), "2401005102030", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b;
    b.time = c.time;
    // The clock is read before and after decoding, so the check still holds when the second
    // changes in between.
    std::int64_t before = test_support::UnixSecondsNow();
    auto pos = DecodeUploadPosBody(b.Encode());
    std::int64_t after = test_support::UnixSecondsNow();
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(pos->DateTime, c.dateTime);
    EXPECT_EQ(pos->Time.UtcOffset, 8 * 3600);
    if (c.unix == -1) {
      EXPECT_GE(pos->Time.UnixSeconds, before);
      EXPECT_LE(pos->Time.UnixSeconds, after);
    } else {
      EXPECT_EQ(pos->Time.UnixSeconds, c.unix);
    }
  }
}

// An item is an ID byte, a length byte and data, and the next item normally starts 2 + length
// bytes after the ID. A known ID with the wrong length is listed with null data and skipped by its
// stated length. Over-speed (ID 17) always takes 11 bytes here: 2 + type 1 + area 4 + limit 1 +
// peak 1 + duration 2. That holds even when its length byte says 1, and the area bytes are then
// ignored.
TEST_F(LocationTest, AdditionalItems) {
  // Sample values: 30 39 is 12345, mileage 1234.5; 01 F4 is 500, oil 50; 02 5D is 605, speed 60.
  // Flag items are read from bit 0 up: 41 sets the first and seventh video alarms, 05 sets doors 1
  // and 3, and 0A sets the second and fourth P2 flags.
  struct Case {
    const char* name;
    const char* items;  // bytes after the 28-byte block
    const char* list;   // JSON of the item list
    // Expected diagnostics in order. An empty list demands silence. In the overrun lines nextFlag
    // is where the item would end and msg is the body size: 28 + 6 + 2 + 2 = 38 against 37 for the
    // truncated item, 31 + 11 = 42 against 37 for over-speed. The driver-state layout takes 49
    // bytes from its ID, so 28 + 49 = 77 against 32.
    std::vector<std::string> lines;
  } cases[] = {
      {"none", "", "[]", {}},
      {"single trailing byte ignored", "01", "[]", {}},
      {"mileage", "01 04 00 00 30 39", R"([{"id":1,"length":4,"data":1234.5}])", {}},
      {"mileage of the wrong length, next item right after",
       "01 02 00 10 02 02 01 F4",
       R"([{"id":1,"length":2,"data":null},{"id":2,"length":2,"data":50}])",
       {}},
      {"length 0, next item two bytes later",
       "64 00 17 01 03",
       R"([{"id":100,"length":0,"data":null},{"id":23,"length":1,"data":3}])",
       {}},
      {"unknown item skipped by its length",
       "30 03 AA BB CC 31 01 05",
       R"([{"id":48,"length":3,"data":null},{"id":49,"length":1,"data":null}])",
       {}},
      {"recorder speed", "03 02 02 5D", R"([{"id":3,"length":2,"data":60}])", {}},
      {"over-speed without area: fixed layout, next item 11 bytes after the ID",
       "11 01 00 AA BB CC DD 3C 50 00 0A 17 01 02",
       R"([{"id":17,"length":1,"data":{"areaId":0,"limitSpeed":60,"overSpeedDuration":10,"overSpeedPeak":80,)"
       R"("posType":0}},{"id":23,"length":1,"data":2}])",
       {}},
      {"over-speed with area",
       "11 09 01 00 00 00 07 3C 50 00 0A",
       R"([{"id":17,"length":9,"data":{"areaId":7,"limitSpeed":60,"overSpeedDuration":10,"overSpeedPeak":80,)"
       R"("posType":1}}])",
       {}},
      {"area entry",
       "12 06 01 00 00 00 09 01",
       R"([{"id":18,"length":6,"data":{"areaId":9,"direction":1,"posType":1}}])",
       {}},
      {"route section time",
       "13 08 00 00 00 05 01 2C 00 01",
       R"([{"id":19,"length":8,"data":{"drivingTime":300,"result":1,"roadSectionId":5}}])",
       {}},
      {"video alarms",
       "14 04 00 00 00 41",
       R"([{"id":20,"length":4,"data":{"videoSignalLost":1,"mainStorageFault":0,"bakStorageFault":0,)"
       R"("otherVideoDeviceFault":0,"busOverload":0,"abnormalDrivingAction":0,"specialWarnVideoReachStorageLimit":1}}])",
       {}},
      {"abnormal driving",
       "15 02 03 02",
       R"([{"id":21,"length":2,"data":{"exceptionDrivingType":3,"fatigueDegree":2}}])",
       {}},
      {"bus line", "16 04 00 00 01 00", R"([{"id":22,"length":4,"data":256}])", {}},
      {"bus station",
       "18 05 01 02 00 64 28",
       R"([{"id":24,"length":5,"data":{"averageSpeed":40,"disToNextStation":100,"inOutStation":1,"stationNo":2}}])",
       {}},
      {"doors", "19 01 05", R"([{"id":25,"length":1,"data":{"door1":1,"door2":0,"door3":1}}])", {}},
      {"P2 warnings",
       "20 01 0A",
       R"([{"id":32,"length":1,"data":{"drawDetectFrame":0,"deviceOnline":1,"deviceCount":0,"noBlockWarn":1}}])",
       {}},
      {"truncated last item ends the list",
       "01 04 00 00 30 39 02 02 01",
       R"([{"id":1,"length":4,"data":1234.5}])",
       {"附加信息下标超限:nextFlag: 38 msg: 37"}},
      {"over-speed layout past the body ends the list",
       "17 01 02 11 01 00 00 00 00",
       R"([{"id":23,"length":1,"data":2}])",
       {"附加信息下标超限:nextFlag: 42 msg: 37"}},
      {"driver-state ID announced even when empty",
       "65 00",
       R"([{"id":101,"length":0,"data":null}])",
       {"发现驾驶员状态检测报警ID"}},
      {"driver-state layout past the body ends the list",
       "65 02 00 00",
       "[]",
       {"发现驾驶员状态检测报警ID", "获取驾驶员状态检测报警", "附加信息下标超限:nextFlag: 77 msg: 32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row and before decoding, so lines from one row can't count for the next.
    LineCapture capture;
    auto pos = DecodeUploadPosBody(Cat(Block{}.Encode(), Hex(c.items)));
    // Overrunning items end the list but don't fail the report; what was decoded before them is
    // kept.
    ASSERT_TRUE(pos.has_value()) << pos.error().text();
    EXPECT_EQ(ItemsJson(*pos), c.list);
    EXPECT_EQ(capture.lines, c.lines);
  }
}

// Items fill the list and also the named members of the position. All eight entries stay in the
// list, including the three with ID 1, while Mileage goes from 1.0 (0A) to 2.0 (14) and ignores
// the last one, whose length is 2.
TEST_F(LocationTest, ItemsSetTheirMembers) {
  auto pos = DecodeUploadPosBody(Cat(Block{}.Encode(), Hex("01 04 00 00 00 0A  02 02 01 F4  03 02 02 5D  "
                                                           "14 04 00 00 00 02  16 04 00 00 01 00  17 01 03  "
                                                           "01 04 00 00 00 14  01 02 00 10")));
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->PositionAttributes.size(), 8u);
  EXPECT_EQ(pos->Mileage, 2.0);  // a later item of the same ID overwrites; a wrong-length one does not
  EXPECT_EQ(pos->OilCapacity, 50.0);
  EXPECT_EQ(pos->DashCamSpeed, 60);
  EXPECT_EQ(pos->VideoWarnFlag.MainStorageFault, 1);
  EXPECT_EQ(pos->VideoWarnFlag.VideoSignalLost, 0);
  EXPECT_EQ(pos->LineCode, 256);
  EXPECT_EQ(pos->ServiceType, 3);
  auto with_map = DecodeUploadPosBody(Cat(Block{}.Encode(), Hex("15 02 03 02")));
  ASSERT_TRUE(with_map);
  // std::get throws if the data holds another alternative, so this line also checks that the item
  // was stored as a map.
  const auto& m = std::get<AttributeMap>(with_map->PositionAttributes[0].Data);
  EXPECT_EQ(m.Get("fatigueDegree"), 2);
  // A missing key gives a null pointer, so callers of Find have to test the result before using
  // it.
  EXPECT_EQ(m.Find("missing"), nullptr);
}

// A reply is a report with two bytes in front. If they were not skipped, every later field would
// be read two bytes off, so checking latitude, speed, time and mileage also proves the offset.
TEST_F(LocationTest, QueryReply) {
  Block b;
  b.latitude = 22543096;
  b.speed = 100;
  Bytes body = Cat(Hex("12 34"), Cat(b.Encode(), Hex("01 04 00 00 00 64")));
  for (std::uint8_t versionFlag : {0, 1}) {
    SCOPED_TRACE(versionFlag);
    Message m;
    m.Type = 0x0201;
    m.VersionFlag = versionFlag;
    m.MessageBody = body;
    auto pos = HandleUploadPosGJResp(m);
    ASSERT_TRUE(pos.has_value()) << pos.error().text();
    // Both header editions carry the reply serial number before the block.
    EXPECT_EQ(pos->RespSerialNumber, 0x1234);
    EXPECT_DOUBLE_EQ(pos->Latitude, 22.543096);
    EXPECT_EQ(pos->Speed, 10);
    EXPECT_EQ(pos->DateTime, "240305102030");
    ASSERT_EQ(pos->PositionAttributes.size(), 1u);
    EXPECT_EQ(pos->Mileage, 10.0);
  }
  // Only the body is set. A report has no reply serial number, so that member has to stay 0.
  Message report;
  report.MessageBody = b.Encode();
  auto pos = HandleUploadPosGJ(report);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->RespSerialNumber, 0);
  EXPECT_DOUBLE_EQ(pos->Latitude, 22.543096);
}

// A whole 0x0201 frame as a terminal of each header edition writes it, through
// the frame codec: the reply serial number leads the body in both editions.
TEST_F(LocationTest, QueryReplyFrameOfEitherEdition) {
  // The property words 4024 and 0024 both declare 36 bytes: 2 for the serial number, 28 for the
  // block and 6 for the mileage item. If the body changes size, both words must change with it.
  Block b;
  b.latitude = 22543096;
  b.longitude = 114057865;
  b.speed = 100;
  // The serial number consists of the two bytes that need escaping, so an error in unescaping
  // would shift the block or change the number.
  const Bytes body = Cat(Hex("7e 7d"), Cat(b.Encode(), Hex("01 04 00 00 00 64")));  // reply serial 0x7e7d
  struct Case {
    const char* name;
    Bytes header;
  } cases[] = {
      {"2019 header", Hex("0201 4024 01 00000000013800000001 0007")},
      {"2013 header", Hex("0201 0024 013800000001 0007")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content = Cat(c.header, body);
    // The check code is computed over the unescaped header and body, before it is appended itself.
    content.push_back(XorCheckCodeGenerate(content));
    // Escaping comes before the marks are added, otherwise the marks would be escaped as well.
    Bytes frame = Cat(Cat(Hex("7e"), MessageEscape(content)), Hex("7e"));
    auto msg = DecodeFrameContent(
        MessageUnEscape(std::span<const std::uint8_t>(frame).subspan(1, frame.size() - 2)));
    ASSERT_TRUE(msg.has_value()) << msg.error().text();
    EXPECT_EQ(msg->Type, 0x0201);
    EXPECT_EQ(msg->MobileNumber, "13800000001");
    auto pos = HandleUploadPosGJResp(*msg);
    ASSERT_TRUE(pos.has_value()) << pos.error().text();
    EXPECT_EQ(pos->RespSerialNumber, 0x7e7d);
    EXPECT_DOUBLE_EQ(pos->Latitude, 22.543096);
    EXPECT_DOUBLE_EQ(pos->Longitude, 114.057865);
    EXPECT_EQ(pos->Speed, 10);
    EXPECT_EQ(pos->DateTime, "240305102030");
    EXPECT_EQ(pos->Mileage, 10.0);
  }
}

// Having no bytes at all where a part should start gives kEof; having some, but too few, gives
// kUnexpectedEof. A two-byte reply therefore gives kEof: the serial number is complete and the
// block after it is empty. With 29 bytes the block has 27 and is cut short.
TEST_F(LocationTest, ShortBodiesFail) {
  struct Case {
    const char* name;
    Bytes body;
    bool reply;
    common::ErrorCode code;
  } cases[] = {
      {"empty report", {}, false, common::ErrorCode::kEof},
      {"27-byte report", Bytes(27, 0), false, common::ErrorCode::kUnexpectedEof},
      {"empty reply", {}, true, common::ErrorCode::kEof},
      {"one-byte reply", Bytes(1, 0), true, common::ErrorCode::kUnexpectedEof},
      {"reply with serial only", Bytes(2, 0), true, common::ErrorCode::kEof},
      {"reply with 27-byte block", Bytes(29, 0), true, common::ErrorCode::kUnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pos = c.reply ? DecodeUploadPosRespBody(c.body) : DecodeUploadPosBody(c.body);
    ASSERT_FALSE(pos.has_value());
    EXPECT_TRUE(pos.error().Is(c.code)) << pos.error().text();
  }
  // The serial number fails with the bare text, whereas a short block also names the needed and
  // actual sizes.
  EXPECT_EQ(DecodeUploadPosRespBody(Bytes(1, 0)).error().text(), "unexpected EOF");
  EXPECT_EQ(DecodeUploadPosBody(Bytes(27, 0)).error().text(),
            "位置基本信息不完整,需要28字节,实际27字节:unexpected EOF");
  // 30 zero bytes, 2 + 28, is the smallest reply accepted; additional items are optional.
  EXPECT_TRUE(DecodeUploadPosRespBody(Bytes(30, 0)).has_value());
}

// Pins the whole JSON text, so renaming, adding or reordering a key breaks this test. Mileage
// appears twice, as a list item and as a member of its own. Whole numbers are written without a
// decimal point (altitude 50), and the time carries its zone offset.
TEST_F(LocationTest, Json) {
  Block b;
  b.mark = 1;
  b.status = 3;
  b.latitude = 39906123;
  b.longitude = 116397428;
  b.altitude = 50;
  b.speed = 605;
  b.direction = 90;
  auto pos = DecodeUploadPosBody(Cat(b.Encode(), Hex("01 04 00 00 30 39")));
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(
      ToJson(*pos),
      R"({"respSerialNumber":0,"warningMark":1,"status":3,"warningMarkDetail":{"emergency":1,"overSpeed":0,)"
      R"("fatigueDriving":0,"preWarning":0,"GNSSFault":0,"GNSSAntennaConn":0,"GNSSAntennaShortCircuit":0,)"
      R"("terminalLowPower":0,"terminalOffPower":0,"terminalLCDFault":0,"TTSFault":0,"cameraFault":0,)"
      R"("dailyOverDriveTime":0,"overTimeParking":0,"inOutArea":0,"inOutLine":0,"lineDriveTime":0,)"
      R"("lineOffsetPreWarning":0,"VSSFault":0,"fuelGaugeFault":0,"stolen":0,"illegalIgnition":0,)"
      R"("illegalDisplacement":0,"collidePreWarn":0,"rolloverPreWarn":0,"illegalOpenDoorPreWarn":0},)"
      R"("statusDetail":{"acc":1,"fixPos":1,"latitudeLoc":0,"longitudeLoc":0,"operation":0,"locEncrypt":0,)"
      R"("oilCircuit":0,"electricCircuit":0,"carDoorLock":0,"carLoadStatus":0,"door1Status":0,"door2Status":0,)"
      R"("door3Status":0,"door4Status":0,"door5Status":0,"GPSFixPos":0,"BDFixPos":0,"GLONASSFixPos":0,)"
      R"("GalileoFixPos":0},"latitude":39.906123,"longitude":116.397428,"altitude":50,"speed":60,"direction":90,)"
      R"("dateTime":"240305102030","time":"2024-03-05T10:20:30+08:00",)"
      R"("positionAttributes":[{"id":1,"length":4,"data":1234.5}],"mileage":1234.5,"oilCapacity":0,)"
      R"("dashCamSpeed":0,"videoWarnFlag":{"videoSignalLost":0,"mainStorageFault":0,"bakStorageFault":0,)"
      R"("otherVideoDeviceFault":0,"busOverload":0,"abnormalDrivingAction":0,)"
      R"("specialWarnVideoReachStorageLimit":0},"lineCode":0,"serviceType":0})");

  auto empty = DecodeUploadPosBody(b.Encode());
  ASSERT_TRUE(empty.has_value());
  // Without additional items the list is written as an empty array, not as null or left out.
  EXPECT_NE(ToJson(*empty).find(R"("positionAttributes":[],)"), std::string::npos);
  // A detail can also be written on its own; the first 20 characters are enough to show its
  // opening keys.
  EXPECT_EQ(ToJson(TerminalPos{}.StatusDetail).substr(0, 20), R"({"acc":0,"fixPos":0,)");
}

}  // namespace
}  // namespace jt808
