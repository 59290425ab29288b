/*
 * Checks the decoding of four alarm items, 0x64 to 0x67, that a location report can carry. Small
 * builders lay out the bytes: Common holds the block that the four layouts share, and Adas, Dsm,
 * Tpms and Bsd place their own fields around it. The tests give these values to the Analyze
 * functions directly, then wrap them with Item and Body for DecodeUploadPosBody, and finally
 * compare the JSON. The fixture sets the time zone and collects diagnostic lines for the tests to
 * compare.
 */
#include "jt808/active_safety.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "fixtures.h"
#include "jt808/alarm_json.h"
#include "jt808/diagnostics.h"
#include "jt808/location.h"
#include "jt808/location_json.h"

namespace jt808 {
namespace {

using common::Bytes;

// Appends the low n bytes of v, highest first, as the decoders expect: Put(b, 0x0401, 2) adds 04
// then 01. Higher bytes of v are dropped.
void Put(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fields every alarm item carries from its speed byte on (31 + 16 bytes).
struct Common {
  std::uint8_t speed = 65;
  // All bits set, to show that the field is read as unsigned: 65535, where a signed read would
  // give -1.
  std::uint16_t altitude = 0xFFFF;
  // Degrees times a million, so 22543096 is 22.543096 degrees.
  std::uint32_t latitude = 22543096;
  std::uint32_t longitude = 113947512;
  // Two decimal digits per byte, year first: 24 03 05 10 20 30 is 2024-03-05 10:20:30.
  Bytes time = {0x24, 0x03, 0x05, 0x10, 0x20, 0x30};
  std::uint16_t status = 0x0401;  // ACC and fixed position
  // Has to stay seven bytes long, as Encode copies it without padding or cutting and the fields
  // behind it would shift.
  std::string terminal = "1234567";
  // One second later than time, so a decoder that mixed up the two times would be caught.
  Bytes identTime = {0x24, 0x03, 0x05, 0x10, 0x20, 0x31};
  std::uint8_t sequence = 3;
  std::uint8_t attachments = 2;
  std::uint8_t reserved = 0xEE;

  // Writes 35 bytes: 19 from speed to status, then 16 of identification. The order here is the
  // wire order, so moving a line moves the offsets of what follows.
  void Encode(Bytes& b) const {
    Put(b, speed, 1);
    Put(b, altitude, 2);
    Put(b, latitude, 4);
    Put(b, longitude, 4);
    b.insert(b.end(), time.begin(), time.end());
    Put(b, status, 2);
    b.insert(b.end(), terminal.begin(), terminal.end());
    b.insert(b.end(), identTime.begin(), identTime.end());
    Put(b, sequence, 1);
    Put(b, attachments, 1);
    Put(b, reserved, 1);
  }
};

// 0x64 value: ID, flag, type, level, front speed, distance, deviation, sign type, sign data, common.
Bytes Adas(const Common& c = {}) {
  Bytes b;
  // Four different bytes, so a wrong byte order would change the decoded number.
  Put(b, 0x01020304, 4);
  for (std::uint8_t v : {1, 2, 3, 40, 15, 1, 2, 60}) b.push_back(v);
  c.Encode(b);
  return b;
}

// 0x65 value: ID, flag, type, level, fatigue, four reserved bytes, common.
Bytes Dsm(const Common& c = {}) {
  Bytes b;
  Put(b, 7, 4);
  for (std::uint8_t v : {0, 1, 2, 9}) b.push_back(v);
  for (int i = 0; i < 4; ++i) b.push_back(0xAA);  // reserved, never a speed
  c.Encode(b);
  return b;
}

// 0x66 value: ID, flag, common, event count, events.
Bytes Tpms(std::uint8_t count, const std::vector<Bytes>& events, const Common& c = {}) {
  // Without events the value is 41 bytes: 4 + 1 + 35 + 1. The count is written as given and need
  // not match the events, which lets tests claim more than they supply.
  Bytes b;
  Put(b, 9, 4);
  b.push_back(1);
  c.Encode(b);
  b.push_back(count);
  for (const Bytes& e : events) b.insert(b.end(), e.begin(), e.end());
  return b;
}

// Builds one nine-byte event: position, then type bits, pressure, temperature and charge in two
// bytes each.
Bytes TireEvent(std::uint8_t position, std::uint16_t type, std::uint16_t pressure, std::uint16_t temp,
                std::uint16_t charge) {
  Bytes b;
  Put(b, position, 1);
  Put(b, type, 2);
  Put(b, pressure, 2);
  Put(b, temp, 2);
  Put(b, charge, 2);
  return b;
}

// 0x67 value: ID, flag, type, common.
Bytes Bsd(const Common& c = {}) {
  // Gives 41 bytes, 4 + 1 + 1 + 35, with the shared block starting at offset 6.
  Bytes b;
  Put(b, 11, 4);
  b.push_back(2);
  b.push_back(1);
  c.Encode(b);
  return b;
}

// A location body: 28-byte block then the items given.
Bytes Body(const std::vector<Bytes>& items) {
  // The fixed block is zero except for the time in its last six bytes, 22 to 27, so the first item
  // starts at offset 28.
  Bytes b(28, 0);
  const Bytes time = {0x24, 0x03, 0x05, 0x10, 0x20, 0x30};
  std::copy(time.begin(), time.end(), b.begin() + 22);
  for (const Bytes& i : items) b.insert(b.end(), i.begin(), i.end());
  return b;
}

// Takes a by value, so the caller's bytes are not changed.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes len as given, not value.size(), so that tests can send a length byte that disagrees with
// the value.
Bytes Item(std::uint8_t id, std::uint8_t len, const Bytes& value) {
  Bytes b{id, len};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Runs the tests eight hours east of UTC, in line with the expected instants and the +08:00 in the
// JSON, and records what the decoder reports.
class ActiveSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagnosticSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it must be replaced before the fixture is
  // destroyed.
  void TearDown() override { SetDiagnosticSink({}); }
  test_support::ScopedTimeZone zone_{"CST-8"};
  std::vector<std::string> lines;
};

// Compares the start of the text and prints the whole of it on failure. A text shorter than the
// prefix fails too.
void ExpectPrefix(const std::string& json, const std::string& prefix) {
  EXPECT_EQ(json.substr(0, prefix.size()), prefix) << json;
}

// Checks the values set in Common. A template fits because the four alarm types use the same names
// for these members.
template <typename W>
void ExpectCommon(const W& w) {
  EXPECT_EQ(w.Speed, 6);           // 65 in, remainder dropped
  EXPECT_EQ(w.Altitude, 65535.0);  // never negative
  EXPECT_DOUBLE_EQ(w.Latitude, 22.543096);
  EXPECT_DOUBLE_EQ(w.Longitude, 113.947512);
  EXPECT_EQ(w.DateTime, "240305102030");
  // 10:20:30 at eight hours ahead is 02:20:30 UTC, which gives 1709605230.
  EXPECT_EQ(w.Time.UnixSeconds, 1709605230);
  EXPECT_EQ(w.VehicleStatus.ACC, 1);
  EXPECT_EQ(w.VehicleStatus.FixPos, 1);
  EXPECT_EQ(w.VehicleStatus.Brake, 0);
  EXPECT_EQ(w.WarnDiscern.TerminalID, "1234567");
  EXPECT_EQ(w.WarnDiscern.DateTime, "240305102031");
  EXPECT_EQ(w.WarnDiscern.Time.UnixSeconds, 1709605231);
  EXPECT_EQ(w.WarnDiscern.SequenceNumber, 3);
  EXPECT_EQ(w.WarnDiscern.AttachmentNum, 2);
}

TEST_F(ActiveSafetyTest, DrivingAssistanceAtItsOffsets) {
  Bytes value = Adas();
  ASSERT_EQ(value.size(), 47u);
  Bytes body = {0xFF, 0xFF, 0xFF};  // the value does not start at offset 0
  body.insert(body.end(), value.begin(), value.end());
  auto got = AnalyzeAdvancedDrivingSupport(3, body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Next is a position in the body, not a length: start 3 plus 47 bytes read is 50.
  EXPECT_EQ(got->Next, 50u);
  const auto& w = got->Warn;
  EXPECT_EQ(w.ID, 0x01020304);
  EXPECT_EQ(w.Flag, 1);
  EXPECT_EQ(w.Type, 2);
  EXPECT_EQ(w.Level, 3);
  EXPECT_EQ(w.FrontVehicleSpeed, 40);  // stored unscaled
  EXPECT_EQ(w.FrontDistance, 15);
  EXPECT_EQ(w.DeviationType, 1);
  EXPECT_EQ(w.RoadSignType, 2);
  EXPECT_EQ(w.RoadSignData, 60);
  ExpectCommon(w);
}

TEST_F(ActiveSafetyTest, DriverStateSkipsItsReservedBytes) {
  Bytes body = Dsm();
  ASSERT_EQ(body.size(), 47u);
  auto got = AnalyzeDriverStatusMonitor(0, body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Next, 47u);
  EXPECT_EQ(got->Warn.ID, 7);
  EXPECT_EQ(got->Warn.Flag, 0);
  EXPECT_EQ(got->Warn.Type, 1);
  EXPECT_EQ(got->Warn.Level, 2);
  EXPECT_EQ(got->Warn.FatigueDegree, 9);
  ExpectCommon(got->Warn);  // speed from offset 12, not from the reserved 0xAA bytes
}

TEST_F(ActiveSafetyTest, BlindArea) {
  Bytes body = Bsd();
  ASSERT_EQ(body.size(), 41u);
  auto got = AnalyzeBlindAreaMonitor(0, body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Next, 41u);
  EXPECT_EQ(got->Warn.ID, 11);
  EXPECT_EQ(got->Warn.Flag, 2);
  EXPECT_EQ(got->Warn.Type, 1);
  ExpectCommon(got->Warn);
}

TEST_F(ActiveSafetyTest, TyreEvents) {
  // Type 0x0006 sets bits 1 and 2, pressure high and low. Type 0x0180 in the next event sets bits
  // 7 and 8.
  const Bytes e1 = TireEvent(1, 0x0006, 250, 40, 90);
  const Bytes e2 = TireEvent(2, 0x0180, 260, 41, 10);
  struct Case {
    const char* name;
    Bytes body;
    std::size_t next;
    std::int64_t warnSum;
    std::vector<std::int64_t> types;
  } cases[] = {
      // The reserved identification byte (0xEE) is not taken for the count.
      {"no events", Tpms(0, {}), 41, 0, {}},
      {"two events", Tpms(2, {e1, e2}), 59, 2, {6, 0x0180}},
      {"count beyond the body: an event must start before the last byte",
       Cat(Tpms(3, {e1, e2}), {0x00}),
       59,
       3,
       {6, 0x0180}},
      {"count beyond the body, body ends after an event", Tpms(2, {e1}), 50, 2, {6}},
  };
  // An event takes nine bytes, so two end at 41 + 18 = 59. In the third case the body has 60 bytes
  // and a third event would start at 59, the last byte, so reading stops there without an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AnalyzeTirePressureMonitor(0, c.body);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Next, c.next);
    // WarnSum is the count as received, which can be higher than the number of events decoded.
    EXPECT_EQ(got->Warn.WarnSum, c.warnSum);
    ASSERT_EQ(got->Warn.WarnInfos.size(), c.types.size());
    for (std::size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(got->Warn.WarnInfos[i].Type, c.types[i]);
    ExpectCommon(got->Warn);
  }
  auto got = AnalyzeTirePressureMonitor(0, Tpms(2, {e1, e2}));
  ASSERT_TRUE(got.has_value());
  const WarnInfo& first = got->Warn.WarnInfos[0];
  EXPECT_EQ(first.TireWarnPos, 1);
  EXPECT_EQ(first.TireWarnTypeDetail.TirePressureHigh, 1);
  EXPECT_EQ(first.TireWarnTypeDetail.TirePressureLow, 1);
  EXPECT_EQ(first.TireWarnTypeDetail.TimingUp, 0);
  EXPECT_EQ(first.TirePressure, 250);
  EXPECT_EQ(first.TireTemp, 40);
  EXPECT_EQ(first.StateOfCharge, 90);
  const WarnInfo& second = got->Warn.WarnInfos[1];
  EXPECT_EQ(second.TireWarnTypeDetail.BatteryLow, 1);  // bit 7; bit 8 is not decoded
  EXPECT_EQ(second.TireWarnTypeDetail.SlowLeak, 0);
}

TEST_F(ActiveSafetyTest, IdentificationTextAndTime) {
  Common c;
  // The explicit length keeps the zero bytes; built from the literal alone, the string would end
  // after "12" and shorten the block.
  c.terminal = std::string("12\0\0\0\0\0", 7);
  // Month 0 and day 0 make no date, which brings out the fallback to the current time.
  c.time = Bytes(6, 0);
  // The clock is read before and after the call, so the result can be checked as a range without
  // assuming how long decoding takes.
  std::int64_t before = test_support::UnixSecondsNow();
  auto got = AnalyzeBlindAreaMonitor(0, Bsd(c));
  std::int64_t after = test_support::UnixSecondsNow();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Warn.WarnDiscern.TerminalID, std::string("12\0\0\0\0\0", 7));  // zero bytes stay
  EXPECT_EQ(got->Warn.DateTime, "000000000000");
  EXPECT_GE(got->Warn.Time.UnixSeconds, before);  // not a time: the current time
  EXPECT_LE(got->Warn.Time.UnixSeconds, after);
}

TEST_F(ActiveSafetyTest, ShortValuesFailWithEndOfData) {
  // Cut short below. The error tells how much was there: kEof when a read starts at the very end
  // of the body, kUnexpectedEof when a field is partly present. Forty zero bytes for 0x66 end just
  // where the count should start, hence kEof.
  Bytes adas = Adas();
  Bytes tpms = Tpms(1, {TireEvent(1, 1, 1, 1, 1)});
  struct Case {
    const char* name;
    Bytes body;
    // Chooses the Analyze function; the body itself holds no item header.
    int item;  // 0x64 .. 0x67
    common::ErrorCode code;
  } cases[] = {
      {"no value at all", {}, 0x64, common::ErrorCode::kEof},
      {"driving assistance cut inside the identification time", Bytes(adas.begin(), adas.begin() + 40), 0x64,
       common::ErrorCode::kUnexpectedEof},
      {"driver state cut inside the reserved bytes", Bytes(10, 0), 0x65, common::ErrorCode::kUnexpectedEof},
      {"tyre pressure without its count", Bytes(40, 0), 0x66, common::ErrorCode::kEof},
      {"tyre event cut short", Bytes(tpms.begin(), tpms.end() - 3), 0x66, common::ErrorCode::kUnexpectedEof},
      {"blind area cut inside the time", Bytes(20, 0), 0x67, common::ErrorCode::kUnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Error err;
    switch (c.item) {
      case 0x64:
        err = AnalyzeAdvancedDrivingSupport(0, c.body).error();
        break;
      case 0x65:
        err = AnalyzeDriverStatusMonitor(0, c.body).error();
        break;
      case 0x66:
        err = AnalyzeTirePressureMonitor(0, c.body).error();
        break;
      default:
        err = AnalyzeBlindAreaMonitor(0, c.body).error();
        break;
    }
    EXPECT_TRUE(err.Is(c.code)) << err.text();
  }
  // An offset past the body reads nothing.
  EXPECT_TRUE(AnalyzeBlindAreaMonitor(100, Bsd()).error().Is(common::ErrorCode::kEof));
}

TEST_F(ActiveSafetyTest, ItemsInsideALocationReport) {
  // 0x3039 is 12345, in tenths, so the decoded mileage is 1234.5. Placed behind an alarm, it can
  // be found only if the decoder stepped over the alarm by the right number of bytes.
  const Bytes mileage = Item(0x01, 4, {0, 0, 0x30, 0x39});
  const Bytes e1 = TireEvent(1, 0x0006, 250, 40, 90);
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::int64_t> ids;
    // The diagnostics expected, in order; an empty list means that nothing may be reported.
    std::vector<std::string> lines;
  } cases[] = {
      {"driving assistance: next item 47 bytes after the value, whatever the length byte says",
       Body({Item(0x64, 10, Adas()), mileage}),
       {0x64, 0x01},
       {}},
      {"driver state announces itself",
       Body({Item(0x65, 47, Dsm()), mileage}),
       {0x65, 0x01},
       {"发现驾驶员状态检测报警ID", "获取驾驶员状态检测报警"}},
      {"tyre pressure with two events: next item 59 bytes after the value",
       Body({Item(0x66, 1, Tpms(2, {e1, e1})), mileage}),
       {0x66, 0x01},
       {}},
      {"blind area", Body({Item(0x67, 41, Bsd()), mileage}), {0x67, 0x01}, {}},
      {"empty alarm item is not decoded", Body({Item(0x64, 0, {}), mileage}), {0x64, 0x01}, {}},
      {"tyre event running past the body ends the list",
       Body({mileage, Item(0x66, 41, Tpms(1, {Bytes(5, 0)}))}),
       {0x01},
       {"附加信息下标超限:nextFlag: 86 msg: 82"}},
      {"alarm layout running past the body ends the list",
       Body({mileage, Item(0x67, 1, Bytes(10, 0))}),
       {0x01},
       {"附加信息下标超限:nextFlag: 77 msg: 46"}},
  };
  // In the two overrun cases the alarm value starts at 28 + 6 + 2 = 36. One tyre event needs 50
  // bytes, so the next position would be 86 in a body of 82; the blind area layout needs 41,
  // giving 77 against 46. The alarm is dropped but the mileage before it stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink appends, so lines from the previous case have to go first.
    lines.clear();
    auto pos = DecodeUploadPosBody(c.body);
    // Overrunning items do not fail the decoding as a whole; they show up in the item list and the
    // diagnostics.
    ASSERT_TRUE(pos.has_value()) << pos.error().text();
    std::vector<std::int64_t> ids;
    for (const auto& item : pos->PositionAttributes) ids.push_back(item.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(lines, c.lines);
    if (!pos->PositionAttributes.empty() && pos->PositionAttributes.back().ID == 0x01) {
      EXPECT_EQ(pos->Mileage, 1234.5);
    }
  }
  auto pos = DecodeUploadPosBody(Body({Item(0x66, 1, Tpms(2, {e1, e1}))}));
  ASSERT_TRUE(pos.has_value());
  // std::get throws if the item's data holds another alarm type, which fails the test.
  const auto& tpms = std::get<TirePressureMonitorWarn>(pos->PositionAttributes.at(0).Data);
  EXPECT_EQ(tpms.WarnInfos.size(), 2u);
  EXPECT_EQ(pos->PositionAttributes[0].Length, 1);  // the length byte as received
}

TEST_F(ActiveSafetyTest, Json) {
  auto got = AnalyzeTirePressureMonitor(0, Tpms(1, {TireEvent(1, 0x0006, 250, 40, 90)}));
  ASSERT_TRUE(got.has_value());
  // The whole text is compared once, so key order and spelling are fixed too; the other alarms are
  // compared by prefix up to their shared fields.
  EXPECT_EQ(
      ToJson(got->Warn),
      R"({"warningid":9,"flag":1,"speed":6,"altitude":65535,"longitude":113.947512,"latitude":22.543096,)"
      R"("dateTime":"240305102030","time":"2024-03-05T10:20:30+08:00","vehicleStatus":{"acc":1,)"
      R"("leftTurn":0,"rightTurn":0,"wiper":0,"brake":0,"card":0,"fixPos":1},"warnDiscern":{)"
      R"("terminalid":"1234567","dateTime":"240305102031","time":"2024-03-05T10:20:31+08:00",)"
      R"("sequenceNumber":3,"attachmentNum":2},"warnSum":1,"WarnInfos":[{"tireWarnPos":1,"type":6,)"
      R"("tireWarnTypeDetail":{"timingUp":0,"tirePressureHigh":1,"tirePressureLow":1,"tireTempHigh":0,)"
      R"("sensorException":0,"tirePressureUnbalance":0,"slowLeak":0,"batteryLow":0},"tirePressure":250,)"
      R"("tireTemp":40,"stateOfCharge":90}]})");
  // With no events the key is still written, as an empty array and not null.
  EXPECT_NE(ToJson(TirePressureMonitorWarn{}).find(R"("WarnInfos":[])"), std::string::npos);

  auto adas = AnalyzeAdvancedDrivingSupport(0, Adas());
  ASSERT_TRUE(adas.has_value());
  // 16909060 is 0x01020304 in decimal.
  ExpectPrefix(
      ToJson(adas->Warn),
      R"({"warningid":16909060,"flag":1,"type":2,"level":3,"frontVehicleSpeed":40,"frontDistance":15,)"
      R"("deviationType":1,"roadSignType":2,"roadSignData":60,"speed":6,"altitude":65535,)");
  auto dsm = AnalyzeDriverStatusMonitor(0, Dsm());
  ASSERT_TRUE(dsm.has_value());
  ExpectPrefix(ToJson(dsm->Warn),
               R"({"warningid":7,"flag":0,"type":1,"level":2,"fatigueDegree":9,"speed":6,"altitud)");
  auto bsd = AnalyzeBlindAreaMonitor(0, Bsd());
  ASSERT_TRUE(bsd.has_value());
  ExpectPrefix(ToJson(bsd->Warn), R"({"warningid":11,"flag":2,"type":1,"speed":6,"a)");
  // Inside a report the alarm is the item's data.
  auto pos = DecodeUploadPosBody(Body({Item(0x67, 41, Bsd())}));
  ASSERT_TRUE(pos.has_value());
  common::JsonWriter w;
  WriteJson(w, pos->PositionAttributes.at(0));
  // The item ID is written in decimal, so 0x67 appears as 103.
  ExpectPrefix(w.str(), R"({"id":103,"length":41,"data":{"warningid":11,"flag":2,"type)");
}

}  // namespace
}  // namespace jt808
