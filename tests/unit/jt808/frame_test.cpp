/*
 * Checks the JT808 frame codec in both directions: escaping, the XOR check code, the 7e marks,
 * header decoding, header building and whole-frame encoding. Tables give hexadecimal text, which
 * Hex turns into bytes, beside the expected result. To read a frame, the marks come off first,
 * then MessageUnEscape runs, then DecodeFrameContent drops the last byte and decodes the rest;
 * EncodeFrame goes the opposite way. The 2013 and 2019 headers differ in phone field width and in
 * an extra version byte, so the header tests cover both. The diagnostic sink is shared by the
 * whole process, so a test that reads it borrows it through CapturedLines.
 */
#include "jt808/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "jt808/diagnostics.h"
#include "test_bytes.h"

namespace jt808 {
namespace {

using testing::Hex;

// Gathers diagnostic lines while it lives. The sink's lambda holds this, so the object has to stay
// where it was built; a copy would not receive the lines.
class CapturedLines {
 public:
  CapturedLines() {
    // The view is copied into a string because its characters need not outlive the call.
    SetDiagnosticSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Setting an empty sink drops the lambda before lines is destroyed; otherwise a later diagnostic
  // would write into a dead object.
  ~CapturedLines() { SetDiagnosticSink({}); }
  std::vector<std::string> lines;
};

// The byte 7e is written as 7d 02 and 7d as 7d 01, so no bare 7e is left inside a frame. Each row
// is run both ways, which proves that unescaping undoes escaping.
TEST(FrameEscape, RoundTrips) {
  struct Case {
    const char* name;
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"both marks", "30 7e 08 7d 55", "30 7d 02 08 7d 01 55"},
      {"nothing to escape", "01 02", "01 02"},
      {"only marks", "7e 7e 7d", "7d 02 7d 02 7d 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageEscape(Hex(c.plain)), Hex(c.escaped));
    EXPECT_EQ(MessageUnEscape(Hex(c.escaped)), Hex(c.plain));
  }
  // Sequences that are not escapes pass through.
  EXPECT_EQ(MessageUnEscape(Hex("7d 03")), Hex("7d 03"));
  // A 7d at the very end has no second byte to look at and must be kept, without a read beyond the
  // input.
  EXPECT_EQ(MessageUnEscape(Hex("01 7d")), Hex("01 7d"));
  // The first 7d is followed by another 7d, which is no escape, so it passes through alone. The
  // second 7d must still be free to pair with 02 and give 7e.
  EXPECT_EQ(MessageUnEscape(Hex("7d 7d 02")), Hex("7d 7e"));
}

TEST(FrameFinish, CheckCodeEscapeAndMarks) {
  auto content = Hex("00 02 00 00 01 38 00 12 34 56 00 01");
  // The check code is the XOR of all the bytes: 00^02 = 02, ^01 = 03, ^38 = 3b, ^12 = 29, ^34 =
  // 1d, ^56 = 4b, ^01 = 4a.
  EXPECT_EQ(XorCheckCodeGenerate(content), 0x4A);
  EXPECT_EQ(*MessageCheckEscapeMark(content), Hex("7e 00 02 00 00 01 38 00 12 34 56 00 01 4a 7e"));
  // A check code that is itself a mark is escaped too.
  auto escaped = *MessageCheckEscapeMark(Hex("7e"));
  // The XOR of a single byte is that byte, so content 7e has check code 7e. Both become 7d 02, and
  // only the outer marks stay bare.
  EXPECT_EQ(escaped, Hex("7e 7d 02 7d 02 7e"));
  EXPECT_EQ(*AddMarkBit(Hex("01")), Hex("7e 01 7e"));
}

// The property word drives the decoding: bits 0-9 hold the body length, bit 10 the encryption
// type, bit 13 the sub-package flag, bit 14 the 2019 version flag. In the 2013 row 8003 the length
// is 3 and the top two bits read as ReservedBit 2; 2402 gives sub-package, encryption 1 and length
// 2. Sub-package total and number sit between the serial number and the body. Leading zeros of the
// phone field are dropped.
TEST(DecodeMessage, HeaderForms) {
  struct Case {
    const char* name;
    const char* content;  // unescaped, check code removed
    Message want;
  } cases[] = {
      {"2013 heartbeat",
       "0002 0000 013800123456 0001",
       {.Type = 2, .MobileNumber = "13800123456", .SerialNumber = 1}},
      {"2013 with body and reserved bit 15",
       "0200 8003 013800123456 0102 aabbcc",
       {.Type = 0x200,
        .BodyProperties = 0x8003,
        .MobileNumber = "13800123456",
        .SerialNumber = 0x102,
        .BodyLength = 3,
        .ReservedBit = 2,
        .MessageBody = Hex("aabbcc"),
        .MessageBodyHex = "aabbcc"}},
      {"2013 sub-package",
       "0801 2402 013800123456 0007 0005 0002 dd ee",
       {.Type = 0x801,
        .BodyProperties = 0x2402,
        .MobileNumber = "13800123456",
        .SerialNumber = 7,
        .SubPackageTotal = 5,
        .SubPackageNumber = 2,
        .BodyLength = 2,
        .EncryptionType = 1,
        .SubPackage = true,
        .MessageBody = Hex("ddee"),
        .MessageBodyHex = "ddee"}},
      {"2019",
       "0102 4002 01 00000000013800123456 0009 aa bb",
       {.Type = 0x102,
        .ProtocolVersion = 1,
        .MobileNumber = "13800123456",
        .SerialNumber = 9,
        .BodyLength = 2,
        .VersionFlag = 1,
        .MessageBody = Hex("aabb"),
        .MessageBodyHex = "aabb"}},
      {"2019 sub-package",
       "0200 6001 01 00000000013800123456 0009 0002 0001 cc",
       {.Type = 0x200,
        .ProtocolVersion = 1,
        .MobileNumber = "13800123456",
        .SerialNumber = 9,
        .SubPackageTotal = 2,
        .SubPackageNumber = 1,
        .BodyLength = 1,
        .SubPackage = true,
        .VersionFlag = 1,
        .MessageBody = Hex("cc"),
        .MessageBodyHex = "cc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = Hex(c.content);
    // The version is read from the content itself and passed on, so a row fails if either step
    // misjudges the header form.
    auto version = GetMsgVersion(content);
    ASSERT_TRUE(version);
    auto m = DecodeMessage(content, *version);
    ASSERT_TRUE(m) << m.error().text();
    // Comparing the formatted texts makes a failure show the whole message; a member that the
    // formatter did not print would not be compared.
    EXPECT_EQ(fmt::format("{}", *m), fmt::format("{}", c.want));
  }
}

// The property word declares 5 bytes but only aa bb follow. Decoding still succeeds, BodyLength
// keeps the declared 5, and the one diagnostic line gives the real size, 2, before the declared
// one.
TEST(DecodeMessage, BodyLengthMismatchKeepsBodyAndPrints) {
  CapturedLines out;
  auto m = DecodeMessage(Hex("0200 0005 013800123456 0001 aabb"), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MessageBody, Hex("aabb"));
  EXPECT_EQ(m->BodyLength, 5u);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "messageObject: 2 BodyLength: 5");
}

// Lengths are checked in stages: message ID, property word, then the full header that the property
// word calls for. The minimum is 12 bytes for 2013 and 17 for 2019, plus 4 when the sub-package
// flag is set. For example, 0002 2000 with a phone, a serial number and one more byte is 13 bytes,
// short of 12 + 4 = 16. The last row has a complete header, but twenty nines exceed the int64
// maximum.
TEST(DecodeMessage, ShortFramesFailWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    const char* content;
    std::uint8_t version;
    const char* error;
  } cases[] = {
      {"empty", "", 0, "解析消息ID失败:EOF"},
      {"one byte", "02", 0, "解析消息ID失败:unexpected EOF"},
      {"no property word", "0002", 0, "EOF"},
      {"2013 header cut", "0002 0000 0138001234", 0, "消息长度9小于消息头长度12"},
      {"2013 sub-package items missing", "0002 2000 013800123456 0001 00", 0, "消息长度13小于消息头长度16"},
      {"2019 header cut", "0002 4000 01 00000000013800123456", 1, "消息长度15小于消息头长度17"},
      {"2019 sub-package items missing", "0002 6000 01 00000000013800123456 0001", 1,
       "消息长度17小于消息头长度21"},
      {"phone beyond int64", "0002 4000 01 99999999999999999999 0001", 1,
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = Hex(c.content);
    // The version comes from the table, so these rows test DecodeMessage without relying on
    // GetMsgVersion.
    auto m = DecodeMessage(common::ByteView(content), c.version);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
  }
  // The text of this error speaks only of lengths, yet callers can still recognise it by its code.
  EXPECT_TRUE(DecodeMessage(Hex("0002 0000 0138001234"), 0).error().Is(common::ErrorCode::kUnexpectedEof));
}

// The last byte is removed without being compared: the right check code here is 4a, the frame
// carries ff, and decoding succeeds. The empty body shows that ff was not taken for body data. A
// single byte fails, since nothing is left to hold a message ID.
TEST(DecodeFrameContent, DropsUnverifiedCheckCode) {
  auto frame = Hex("00 02 00 00 01 38 00 12 34 56 00 01 ff");  // wrong check code
  auto m = DecodeFrameContent(frame);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, 2);
  EXPECT_TRUE(m->MessageBody.empty());
  EXPECT_FALSE(DecodeFrameContent(Hex("00")));
}

// Builds a header-only message. BodyLength is 5 although no body is attached, because the header
// builder takes the length from that field.
Message Reply(std::uint8_t versionFlag, std::string mobile) {
  Message m;
  m.Type = 0x8001;
  m.VersionFlag = versionFlag;
  m.ProtocolVersion = versionFlag;
  m.MobileNumber = std::move(mobile);
  m.SerialNumber = 0x0102;
  m.BodyLength = 5;
  return m;
}

// The phone field is 6 BCD bytes in 2013 and 10 in 2019, filled with zeros on the left. Eleven
// digits therefore gain one zero or nine, and seven digits gain five: 00 00 01 23 45 67.
TEST(MessageHeadGenerate, PhoneFieldPadding) {
  struct Case {
    const char* name;
    Message msg;
    const char* want;
  } cases[] = {
      {"2013", Reply(0, "13800123456"), "8001 0005 013800123456 0102"},
      {"2019", Reply(1, "13800123456"), "8001 4005 01 00000000013800123456 0102"},
      {"2013 seven digits", Reply(0, "1234567"), "8001 0005 000001234567 0102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MessageHeadGenerateBeforeAuth(c.msg);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(*h, Hex(c.want));
  }
  // Input already longer than the requested width comes back whole, not cut.
  EXPECT_EQ(BCDLeftPad(Hex("0102"), 1, 0), Hex("0102"));
}

TEST(MessageHeadGenerate, PropertyBitsAndLimits) {
  Message m = Reply(0, "13800123456");
  m.ReservedBit = 2;
  m.EncryptionType = 1;
  m.SubPackage = true;
  m.SubPackageTotal = 3;
  m.SubPackageNumber = 1;
  m.BodyLength = 1023;
  // The word a7ff is 2 << 14 (8000) + the sub-package bit (2000) + 1 << 10 (0400) + 1023 (03ff).
  // Total 3 and number 1 follow the serial number.
  EXPECT_EQ(*MessageHeadGenerateBeforeAuth(m), Hex("8001 a7ff 013800123456 0102 0003 0001"));
  // 1024 needs an eleventh bit, which would land in the encryption bits, so 1023 is the largest
  // length accepted.
  m.BodyLength = 1024;
  EXPECT_EQ(MessageHeadGenerateBeforeAuth(m).error().text(),
            "消息体最大长度是1023，当前消息体长度过长，为1024");
  // A number too long for the field would shift the header.
  EXPECT_FALSE(MessageHeadGenerateBeforeAuth(Reply(0, "1380012345678")));
  EXPECT_EQ(MessageHeadGenerateBeforeAuth(Reply(0, "")).error().text(),
            "modbus:写入类型转换失败:到BCD:Str2Bcd2byte传入字符串为空");
}

// The check code is computed before escaping. In the last row the XOR of the header is 81 ^ 49 ^
// 7e ^ 7d = cb, while the serial number 7e7d goes out as 7d02 7d01.
TEST(EncodeFrame, FromValues) {
  struct Case {
    const char* name;
    FrameHead head;
    const char* body;
    const char* want;
  } cases[] = {
      {"2013 general reply",
       {0x8001, "13800123456", 0x0102, 0, 0},
       "0007 0002 00",
       "7e 8001 0005 013800123456 0102 0007000200 cb 7e"},
      {"2019 header",
       {0x8001, "13800123456", 1, 1, 1},
       "0007 0002 00",
       "7e 8001 4005 01 00000000013800123456 0001 0007000200 88 7e"},
      {"escaped serial and check code",
       {0x8001, "13800123456", 0x7e7d, 0, 0},
       "",
       "7e 8001 0000 013800123456 7d027d01 cb 7e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = EncodeFrame(c.head, Hex(c.body));
    ASSERT_TRUE(f) << f.error().text();
    // Hexadecimal text is compared instead of raw bytes so that a failure can be read against the
    // table.
    EXPECT_EQ(common::HexEncode(*f), common::HexEncode(Hex(c.want)));
    // What the terminal decodes from it is what was asked for.
    auto inner = std::span<const std::uint8_t>(*f).subspan(1, f->size() - 2);
    // Only the bytes between the marks are unescaped, and the check code is still the last of
    // them, as DecodeFrameContent expects.
    auto back = DecodeFrameContent(MessageUnEscape(inner));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Type, c.head.Type);
    EXPECT_EQ(back->SerialNumber, c.head.SerialNumber);
    EXPECT_EQ(back->VersionFlag, c.head.VersionFlag);
    EXPECT_EQ(back->MobileNumber, c.head.MobileNumber);
    EXPECT_EQ(back->MessageBody, Hex(c.body));
  }
}

TEST(EncodeFrame, RefusesWhatAHeaderCannotCarry) {
  // The phone number is valid here, so the body length alone causes the error; the next line turns
  // this round with an empty body and 13 digits. The last line pins 1023 as still allowed.
  EXPECT_EQ(EncodeFrame({0x8001, "1", 0, 0, 0}, common::Bytes(1024, 0)).error().text(),
            "消息体最大长度是1023，当前消息体长度过长，为1024");
  EXPECT_FALSE(EncodeFrame({0x8001, "1380012345678", 0, 0, 0}, {}));
  EXPECT_TRUE(EncodeFrame({0x8001, "1", 0, 0, 0}, common::Bytes(1023, 0)));
}

// EncodeFrame lays the header out itself; the general header builder is the
// reference for every phone number, edition and body, errors included.
TEST(EncodeFrame, SameAsTheGeneralHeaderBuilder) {
  // Chosen around the edges of the phone field: 13 digits exceed the 12 of 2013 but not the 20 of
  // 2019, twenty nines fill the 2019 field exactly, and 21 digits exceed both. The empty text,
  // letter, minus sign and leading blank check that both builders treat odd input alike.
  const std::string phones[] = {"1",
                                "12",
                                "013800123456",
                                "13800123456",
                                "1380012345678",
                                "0000000000",
                                "99999999999999999999",
                                "123456789012345678901",
                                "",
                                "13a00123456",
                                "-1",
                                " 1380012345"};
  // The third body escapes to twice its size, 2046 bytes, yet must be accepted, since the limit
  // applies before escaping.
  const common::Bytes bodies[] = {{}, Hex("7e 7d 00 7e"), common::Bytes(1023, 0x7d), common::Bytes(1024, 0)};
  for (std::uint8_t edition : {0, 1}) {
    for (const auto& phone : phones) {
      for (const auto& body : bodies) {
        SCOPED_TRACE(::testing::Message()
                     << "edition " << int(edition) << " phone '" << phone << "' body " << body.size());
        // The serial number holds a 7e so that the header needs escaping too, even with an empty
        // body.
        FrameHead head{0x8001, phone, 0x7e01, edition, 3};
        Message m;
        m.Type = head.Type;
        m.MobileNumber = head.MobileNumber;
        m.SerialNumber = head.SerialNumber;
        m.VersionFlag = head.VersionFlag;
        m.ProtocolVersion = head.ProtocolVersion;
        m.BodyLength = static_cast<std::uint32_t>(body.size());
        common::Result<common::Bytes> want = MessageHeadGenerateBeforeAuth(m);
        // The body has to be appended before the check code is made, because the code covers
        // header and body together. A failed header is left as it is, so its error is the one
        // compared below.
        if (want) {
          want->insert(want->end(), body.begin(), body.end());
          want = MessageCheckEscapeMark(*want);
        }
        auto got = EncodeFrame(head, body);
        // Stops here on a mismatch, since the lines below dereference the results or read their
        // errors.
        ASSERT_EQ(bool(got), bool(want));
        if (want) {
          EXPECT_EQ(common::HexEncode(*got), common::HexEncode(*want));
        } else {
          EXPECT_EQ(got.error().text(), want.error().text());
        }
      }
    }
  }
}

// The declared length counts neither the check code nor the four sub-package bytes. Row 2001 has
// 12 header bytes, 4 package bytes, 1 body byte and 1 check byte, which matches; 0002 with a
// single body byte does not. Content too short for a header gives false.
TEST(ContentMatchesDeclaredLength, HeaderFormsAndPackages) {
  struct Case {
    const char* name;
    const char* content;  // unescaped, check code last
    bool want;
  } cases[] = {
      {"2013 empty body", "0002 0000 013800123456 0001 cc", true},
      {"2013 body one short", "0200 0002 013800123456 0001 00 cc", false},
      {"2019 empty body", "0002 4000 01 00000000013800123456 0001 cc", true},
      {"2013 sub-packaged", "0801 2001 013800123456 0001 0002 0001 aa cc", true},
      {"too short", "0002 00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentMatchesDeclaredLength(Hex(c.content)), c.want);
  }
}

// Pins key names, their order and the zeros written for unset members. The body goes out as Base64
// (01 02 is AQI=), next to its hexadecimal text.
TEST(MessageJson, Keys) {
  Message m{.Type = 2, .MobileNumber = "1", .MessageBody = Hex("0102"), .MessageBodyHex = "0102"};
  common::JsonWriter w;
  WriteJson(w, m);
  EXPECT_EQ(
      w.str(),
      R"({"type":2,"bodyProperties":0,"protocolVersion":0,"mobileNumber":"1","serialNumber":0,)"
      R"("subPackageTotal":0,"subPackageNumber":0,"bodyLength":0,"encryptionType":0,"subPackage":false,)"
      R"("versionFlag":0,"reservedBit":0,"messageBody":"AQI=","messageBodyHex":"0102"})");
}

}  // namespace
}  // namespace jt808
