/*
 * Compares encoded downlink commands with exact bytes for both protocol versions, and checks that
 * records which break a limit are refused with a definite error text. Encoder cases are stored as
 * callables and run by a shared loop, so building a table encodes nothing. Version 0 gives the
 * 2013 body and 1 the 2019 body, which adds fields such as night speed and area name. The last
 * tests decode attachment messages and cut them short to see which field the error names.
 */
#include "jt808/downlink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace jt808 {
namespace {

using common::Bytes;
using testing::Hex;
using testing::Str;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The area of the examples: 39.906123 N 116.391305 E, limited in time and speed, named 东门.
AreaAttributes EastGate(std::uint16_t property) {
  AreaAttributes a;
  a.Id = 1;
  // The record holds times and speeds whatever the property says. The expected bytes contain times
  // only when bit 0 is set and speeds only when bit 1 is set, so this one record serves both
  // limited and unlimited cases.
  a.Property = property;
  a.StartTime = "240305080000";
  a.EndTime = "000000200000";  // zero date: every day
  a.MaxSpeed = 80;
  a.OverSpeedDuration = 10;
  a.NightMaxSpeed = 60;
  a.Name = "东门";
  return a;
}

// Degrees times a million, latitude first, each sent as four big-endian bytes: 39.906123 becomes
// 39906123, which is 0x0260eb4b.
const AreaPoint kCentre{39906123, 116391305};
const Bytes kCentreBytes = Hex("0260eb4b 06effd89");
// The twelve digits are packed two to a byte, so each time takes six bytes and its hex reads like
// the text.
const Bytes kTimes = Hex("240305080000 000000200000");
const Bytes kSpeed = Hex("0050 0a");                    // 80 km/h for 10 s
const Bytes kNightAndName = Hex("003c 0004 b6abc3c5");  // 60 km/h, 4 bytes of GBK 东门
const Bytes kNameOnly = Hex("0004 b6abc3c5");

struct EncodeCase {
  const char* name;
  std::function<common::Result<Bytes>()> encode;
  Bytes want;
};

void RunEncodeCases(const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.encode();
    // ASSERT_TRUE returns from this helper only. A failed encode therefore skips the cases after
    // it, while the calling test carries on.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compared as hex text, so that a failure prints two strings that can be laid side by side.
    EXPECT_EQ(common::HexEncode(*got), common::HexEncode(c.want));
  }
}

TEST(DownlinkBodies, SetAreas) {
  auto circle = [](std::uint16_t property, std::uint8_t version) {
    // Captures by value because the callable runs later, when the parameters of the outer lambda
    // are gone.
    return [=] {
      SetCircleAreas set;
      set.SetType = AreaSetType::kAppend;
      set.Areas.push_back(CircleArea{EastGate(property), kCentre, 500});
      return EncodeSetCircleAreas(set, version);
    };
  };
  auto rect = [](std::uint16_t property, std::uint8_t version) {
    return [=] {
      SetRectAreas set;
      set.SetType = AreaSetType::kModify;
      set.Areas.push_back(RectArea{EastGate(property), {39900000, 116300000}, {39800000, 116400000}});
      // The second area has property 0 and, below, an empty name. It shows that limits are written
      // per area, and that 2019 still sends a zero name length, 0000.
      set.Areas.push_back(RectArea{EastGate(0), {39900000, 116300000}, {39800000, 116400000}});
      set.Areas.back().Attr.Id = 2;
      set.Areas.back().Attr.Name = "";
      return EncodeSetRectAreas(set, version);
    };
  };
  auto polygon = [](std::uint16_t property, std::uint8_t version) {
    return [=] {
      // A polygon command carries one area, so its body starts with the area ID and has no set
      // type or area count.
      PolygonArea area{EastGate(property),
                       {{39900000, 116300000}, {40000000, 116300000}, {39900000, 116400000}}};
      area.Attr.Id = 7;
      return EncodeSetPolygonArea(area, version);
    };
  };
  const Bytes rectCorners = Hex("0260d360 06ee98e0 025f4cc0 06f01f80");
  // The vertex count takes two bytes, unlike the one-byte area count of circles and rectangles.
  const Bytes vertices = Hex("0003 0260d360 06ee98e0 02625a00 06ee98e0 0260d360 06f01f80");
  // In circles and rectangles, night speed follows the speed limit directly. In polygons the
  // vertices come between them, and moving either part breaks the byte order checked here.
  // Property 0x00c1 has bit 0 set and bit 1 clear, so times are sent without speeds, and the
  // property itself goes out unchanged.
  RunEncodeCases({
      {"circle 2013, time and speed", circle(3, 0),
       Cat({Hex("01 01 00000001 0003"), kCentreBytes, Hex("000001f4"), kTimes, kSpeed})},
      {"circle 2019, time and speed: night speed and name follow", circle(3, 1),
       Cat({Hex("01 01 00000001 0003"), kCentreBytes, Hex("000001f4"), kTimes, kSpeed, kNightAndName})},
      {"circle 2013, neither time nor speed", circle(0, 0),
       Cat({Hex("01 01 00000001 0000"), kCentreBytes, Hex("000001f4")})},
      {"circle 2019, no speed: no night speed, name still", circle(0x00c1, 1),
       Cat({Hex("01 01 00000001 00c1"), kCentreBytes, Hex("000001f4"), kTimes, kNameOnly})},
      {"rectangle 2013, speed only, two areas", rect(2, 0),
       Cat({Hex("02 02 00000001 0002"), rectCorners, kSpeed, Hex("00000002 0000"), rectCorners})},
      {"rectangle 2019, the second area with an empty name", rect(2, 1),
       Cat({Hex("02 02 00000001 0002"), rectCorners, kSpeed, kNightAndName, Hex("00000002 0000"), rectCorners,
            Hex("0000")})},
      {"polygon 2013: time and speed before the vertices", polygon(3, 0),
       Cat({Hex("00000007 0003"), kTimes, kSpeed, vertices})},
      {"polygon 2019: night speed and name after the vertices", polygon(3, 1),
       Cat({Hex("00000007 0003"), kTimes, kSpeed, vertices, kNightAndName})},
      {"polygon 2019 without limits", polygon(0, 1), Cat({Hex("00000007 0000"), vertices, kNameOnly})},
  });
}

// An empty ID list encodes as a single zero count, which means delete all, so a caller must not
// pass an empty list to mean nothing to delete. The 2013 text body leaves out the text type held
// in the record. In the file result, the last of the three closing bytes is the number of ranges,
// each sent as offset and length.
TEST(DownlinkBodies, DeleteTextAndFileResult) {
  RunEncodeCases({
      {"delete two ids",
       [] {
         return EncodeDeleteAreas(std::vector<std::uint32_t>{1, 0x01020304});
       },
       Hex("02 00000001 01020304")},
      {"delete all", [] { return EncodeDeleteAreas({}); }, Hex("00")},
      {"delete the most ids a command holds",
       [] { return EncodeDeleteAreas(std::vector<std::uint32_t>(kMaxDeleteAreaIds, 9)); },
       [] {
         // Builds the expected body from the same constant as the input: one count byte, then four
         // bytes per ID.
         Bytes b{static_cast<std::uint8_t>(kMaxDeleteAreaIds)};
         for (std::size_t i = 0; i < kMaxDeleteAreaIds; ++i) b.insert(b.end(), {0, 0, 0, 9});
         return b;
       }()},
      {"text 2013: flag and GBK text",
       [] {
         return EncodeTextMessage({8, 1, "请减速"}, 0);
       },
       Hex("08 c7ebbcf5cbd9")},
      {"text 2019: flag, text type, GBK text",
       [] {
         return EncodeTextMessage({8, 2, "请减速"}, 1);
       },
       Hex("08 02 c7ebbcf5cbd9")},
      {"file complete",
       [] {
         return EncodeFileUploadResult({"a.jpg", 0, 0, {}});
       },
       Cat({Hex("05"), Str("a.jpg"), Hex("00 00 00")})},
      {"file with two ranges to send again",
       [] {
         return EncodeFileUploadResult({"v.mp4", 2, 1, {{1024, 512}, {0x10000, 7}}});
       },
       Cat({Hex("05"), Str("v.mp4"), Hex("02 01 02 00000400 00000200 00010000 00000007")})},
  });
}

TEST(DownlinkBodies, RefusedRecords) {
  struct Case {
    const char* name;
    std::function<common::Result<Bytes>()> encode;
    std::string wantText;
  } cases[] = {
      {"start time of ten digits",
       [] {
         auto a = EastGate(1);
         a.StartTime = "2403050800";
         return EncodeSetPolygonArea({a, {{1, 1}, {2, 2}, {3, 3}}}, 0);
       },
       "起始时间不是12位数字:2403050800"},
      {"end time with a letter",
       [] {
         auto a = EastGate(1);
         a.EndTime = "24030520000a";
         SetCircleAreas set;
         set.Areas.push_back({a, kCentre, 1});
         return EncodeSetCircleAreas(set, 1);
       },
       "结束时间不是12位数字:24030520000a"},
      {"more circles than a count byte holds",
       [] {
         // 256 areas would overrun the frame as well, at 18 bytes each even without limits. The
         // expected text shows that the count is checked first.
         SetCircleAreas set;
         set.Areas.resize(256);
         return EncodeSetCircleAreas(set, 0);
       },
       "区域数256超过255"},
      {"a body longer than a frame holds",
       [] {
         SetRectAreas set;
         set.Areas.resize(40);  // 2 + 40 * 22 fits, 2019 names push it over
         // An area now takes 22 + 2 + 10 = 34 bytes, and 2 + 40 * 34 = 1362.
         for (auto& a : set.Areas) a.Attr.Name = std::string(10, 'x');
         return EncodeSetRectAreas(set, 1);
       },
       "设置矩形区域消息体长度1362超过1023"},
      {"126 ids", [] { return EncodeDeleteAreas(std::vector<std::uint32_t>(126, 1)); }, "区域数126超过125"},
      {"text too long",
       [] {
         // Flag and text type add two bytes, so 1022 characters make 1024, one more than the
         // limit.
         return EncodeTextMessage({0, 1, std::string(1022, 'a')}, 1);
       },
       "文本信息下发消息体长度1024超过1023"},
      {"file name of 256 bytes",
       [] {
         return EncodeFileUploadResult({std::string(256, 'n'), 0, 0, {}});
       },
       "文件名称长度256超过255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.encode();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.wantText);
  }
  // The largest text that fits is accepted.
  auto fits = EncodeTextMessage({0, 1, std::string(1021, 'a')}, 1);
  ASSERT_TRUE(fits.has_value());
  // 1 + 1 + 1021 = 1023, exactly the limit, so the bound itself is allowed.
  EXPECT_EQ(fits->size(), kMaxDownlinkBody);
}

// The parts before the file list have fixed widths: 7, 16, 32, 1 and 1 bytes. A file is a length
// byte, its name and a four-byte size. The second file has length 0, so an empty name is valid and
// does not end the list.
const Bytes kAlarmInfo = Cat({Str("T123456"),                                     // terminal ID
                              Hex("00112233445566778899aabbccddeeff"),            // alarm identifier
                              Str("ALARM-0001"), Bytes(22, 0),                    // alarm number
                              Hex("00 02"),                                       // info type, count
                              Hex("0e"), Str("00_64_6401_1_a"), Hex("00001000"),  // first file
                              Hex("00"), Hex("00000000")});                       // unnamed, empty

TEST(AttachmentMessages, DecodeAlarmAttachmentInfo) {
  auto info = DecodeAlarmAttachmentInfo(kAlarmInfo);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->TerminalId, "T123456");
  EXPECT_EQ(common::HexEncode(info->AlarmIdentifier), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(info->AlarmNumber, "ALARM-0001");
  EXPECT_EQ(info->InfoType, 0);
  EXPECT_EQ(info->Files, (std::vector<AlarmAttachmentFile>{{"00_64_6401_1_a", 4096}, {"", 0}}));

  // Every cut of the body fails without reading past it, naming the field it ended in.
  for (std::size_t n = 0; n < kAlarmInfo.size(); ++n) {
    SCOPED_TRACE(n);
    auto cut = DecodeAlarmAttachmentInfo(std::span<const std::uint8_t>(kAlarmInfo).first(n));
    ASSERT_FALSE(cut.has_value());
    // Which of the two codes appears depends on whether the cut falls between fields or inside
    // one, so the loop accepts both.
    EXPECT_TRUE(cut.error().Is(common::ErrorCode::kEof) || cut.error().Is(common::ErrorCode::kUnexpectedEof));
  }
  EXPECT_EQ(DecodeAlarmAttachmentInfo(std::span<const std::uint8_t>(kAlarmInfo).first(3)).error().text(),
            "报警附件信息消息体在终端ID处结束:unexpected EOF");

  // A count larger than the files present (a regional variant with a longer
  // terminal ID reads as such) fails; trailing bytes after the files are ignored.
  Bytes more = kAlarmInfo;
  // The offset skips the terminal ID, identifier, alarm number and info type to reach the count
  // byte. With 3 there, the decoder looks for a third name length right at the end of the body.
  more[7 + 16 + 32 + 1] = 3;
  EXPECT_EQ(DecodeAlarmAttachmentInfo(more).error().text(), "报警附件信息消息体在文件名称长度处结束:EOF");
  Bytes trailing = Cat({kAlarmInfo, Hex("ffff")});
  EXPECT_TRUE(DecodeAlarmAttachmentInfo(trailing).has_value());
}

TEST(AttachmentMessages, DecodeFileInfo) {
  // The explicit length 10 is needed because the name contains a zero byte; built from the bare
  // literal, it would stop after four characters.
  const Bytes body = Cat({Hex("0a"), Str(std::string_view("name\0x.jpg", 10)), Hex("00 0000ffff")});
  auto info = DecodeAttachmentFileInfo(body);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->FileName, std::string("name\0x.jpg", 10));  // bytes as sent
  EXPECT_EQ(info->FileType, 0);
  EXPECT_EQ(info->Size, 0xffffu);
  // The length is at offset 0, the name at 1 to 10, the type at 11 and the size at 12 to 15.
  // Keeping 11 bytes ends just before the type and gives EOF; keeping 14 ends inside the size and
  // gives unexpected EOF.
  struct Case {
    const char* name;
    std::size_t keep;
    const char* want;
  } cases[] = {
      {"empty", 0, "文件信息消息体在文件名称长度处结束:EOF"},
      {"inside the name", 5, "文件信息消息体在文件名称处结束:unexpected EOF"},
      {"before the type", 11, "文件信息消息体在文件类型处结束:EOF"},
      {"inside the size", 14, "文件信息消息体在文件大小处结束:unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = DecodeAttachmentFileInfo(std::span<const std::uint8_t>(body).first(c.keep));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text(), c.want);
  }
}

}  // namespace
}  // namespace jt808
