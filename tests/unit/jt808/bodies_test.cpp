/*
 * Feeds hand-built message bodies to the registration, authentication, common response and
 * parameter query handlers, and compares the decoded records, reply bytes and error texts with
 * fixed expectations. Helpers join fields into a body and wrap it in a Message, whose VersionFlag
 * selects the 2013 or 2019 layout. Most tables compare records through their formatted text. The
 * last test carries decoded records on into JSON and the analysis map.
 */
#include <gtest/gtest.h>

#include <string>

#include "jt808/analyze.h"
#include "jt808/common_response.h"
#include "jt808/frame.h"
#include "jt808/gbk.h"
#include "jt808/terminal_auth.h"
#include "jt808/terminal_param.h"
#include "jt808/terminal_register.h"
#include "test_bytes.h"

namespace jt808 {
namespace {

using testing::Hex;
using testing::Str;

// Builds a fixed-width field by filling with zero bytes up to n. A string longer than n is cut by
// the same resize, so keep the text within the field width.
common::Bytes Padded(std::string_view s, std::size_t n) {
  common::Bytes b(s.begin(), s.end());
  b.resize(n, 0x00);
  return b;
}

common::Bytes Cat(std::initializer_list<common::Bytes> parts) {
  common::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sets only what the body decoders under test need: flag 0 selects the 2013 layouts, 1 the 2019
// ones. The remaining Message fields keep their defaults.
Message WithBody(common::Bytes body, std::uint8_t versionFlag = 0) {
  Message m;
  m.VersionFlag = versionFlag;
  m.MessageBody = std::move(body);
  return m;
}

const common::Bytes kPlate = Hex("d4c1413132333435");  // 粤A12345 in GBK

// The length decides how the plate is treated. The first body has 34 bytes, nine of them plate,
// and loses the closing zero; the second has 33 bytes and keeps all eight. The long body has 46
// bytes and keeps its zero, so the wanted plate is 10 bytes: nine of UTF-8 and the zero.
TEST(HandleTerminalRegister, Layouts2013) {
  struct Case {
    const char* name;
    common::Bytes body;
    // The eighth value is text derived from the colour byte: 1, 2 and 3 have their own names here,
    // while 0 and 5 both give 其他.
    TerminalRegister want;
  } cases[] = {
      {"short layout, plate with its zero byte",
       Cat({Hex("002c 0133"), Str("70111"), Str("MODEL-08"), Str("ID00001"), Hex("01"), kPlate, Hex("00")}),
       {44, 307, "70111", "MODEL-08", "ID00001", 1, "粤A12345", "蓝色", ""}},
      {"short layout, plate without zero byte",
       Cat({Hex("002c 0133"), Str("70111"), Str("MODEL-08"), Str("ID00001"), Hex("02"), kPlate}),
       {44, 307, "70111", "MODEL-08", "ID00001", 2, "粤A12345", "黄色", ""}},
      {"short layout, short plate read whole",
       Cat({Hex("0001 0002"), Str("M0001"), Str("T1234567"), Str("I123456"), Hex("00"), Str("AB12")}),
       {1, 2, "M0001", "T1234567", "I123456", 0, "AB12", "其他", ""}},
      {"short layout, empty plate",
       Cat({Hex("0001 0002"), Str("M0001"), Str("T1234567"), Str("I123456"), Hex("05")}),
       {1, 2, "M0001", "T1234567", "I123456", 5, "", "其他", ""}},
      {"long layout keeps padding and the plate's zero byte",
       Cat({Hex("002c 0133"), Str("70111"), Padded("MODEL", 20), Str("ID00001"), Hex("03"), kPlate,
            Hex("00")}),
       {44, 307, "70111", std::string("MODEL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20), "ID00001", 3,
        std::string("粤A12345\0", 10), "黑色", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HandleTerminalRegister(WithBody(c.body));
    ASSERT_TRUE(r) << r.error().text();
    // Compares formatted text, so a mismatch shows both records in readable form. Only fields that
    // the formatter prints are covered.
    EXPECT_EQ(fmt::format("{}", *r), fmt::format("{}", c.want));
  }
}

// The two bodies sit on either side of the switch between the layouts. Each field repeats its own
// letter, so a wrong offset shows up as letters from a neighbouring field.
TEST(HandleTerminalRegister, LayoutChosenByLength) {
  // 38 bytes: short layout (model 8 bytes, ID at 17, colour at 24, plate from 25).
  common::Bytes b38 =
      Cat({Hex("0000 0000"), Str("MMMMM"), Str("TTTTTTTT"), Str("IIIIIII"), Hex("04"), Str("P123456789ABC")});
  // 4 + 5 + 8 + 7 + 1 + 13 = 38. This guards the fixture: if a field changed size, the body would
  // leave the boundary and the checks below would test something else.
  ASSERT_EQ(b38.size(), 38u);
  auto r38 = HandleTerminalRegister(WithBody(b38));
  ASSERT_TRUE(r38);
  EXPECT_EQ(r38->TerminalID, "IIIIIII");
  EXPECT_EQ(r38->LicensePlateColorString, "白色");
  EXPECT_EQ(r38->LicensePlate, "P123456789AB");  // last byte taken as the terminator
  // 39 bytes: long layout (model 20 bytes, ID at 29, colour at 36, plate from 37).
  common::Bytes b39 = Cat(
      {Hex("0000 0000"), Str("MMMMM"), Str("TTTTTTTTTTTTTTTTTTTT"), Str("IIIIIII"), Hex("01"), Str("PP")});
  // 4 + 5 + 20 + 7 + 1 + 2 = 39, the shortest length shown here to be read with the 20-byte model
  // field.
  ASSERT_EQ(b39.size(), 39u);
  auto r39 = HandleTerminalRegister(WithBody(b39));
  ASSERT_TRUE(r39);
  EXPECT_EQ(r39->TerminalType, "TTTTTTTTTTTTTTTTTTTT");
  EXPECT_EQ(r39->TerminalID, "IIIIIII");
  EXPECT_EQ(r39->LicensePlate, "PP");
}

TEST(HandleTerminalRegister, Layout2019) {
  // The fixed part is 4 + 11 + 30 + 30 + 1 = 76 bytes, and the plate takes the remaining 8. Unlike
  // the long 2013 layout, the decoded text fields come back without their zero padding.
  common::Bytes body = Cat({Hex("002c 012c"), Padded("1234", 11), Padded("smallchi123", 30),
                            Padded("CHI123", 30), Hex("01"), kPlate});
  auto r = HandleTerminalRegister(WithBody(body, 1));
  ASSERT_TRUE(r) << r.error().text();
  TerminalRegister want{44, 300, "1234", "smallchi123", "CHI123", 1, "粤A12345", "蓝色", ""};
  EXPECT_EQ(fmt::format("{}", *r), fmt::format("{}", want));

  // The same registration inside a whole 2019 frame as a terminal sends it.
  Message head;
  head.Type = 0x0100;
  head.VersionFlag = 1;
  head.ProtocolVersion = 1;
  head.MobileNumber = "13800123456";
  // Taken from the body's real size, so that the head agrees with the bytes joined to it in the
  // next step.
  head.BodyLength = static_cast<std::uint32_t>(body.size());
  auto content = Cat({*MessageHeadGenerateBeforeAuth(head), body});
  auto frame = *MessageCheckEscapeMark(content);
  // Drops the first and last byte of the frame, its 0x7e marks, because unescaping works on what
  // lies between them. The span only views frame, which must therefore outlive this call.
  auto unescaped = MessageUnEscape(std::span(frame).subspan(1, frame.size() - 2));
  auto m = DecodeFrameContent(unescaped);
  ASSERT_TRUE(m) << m.error().text();
  // The flag has to survive the round trip, since HandleTerminalRegister chooses its layout by it.
  // With 0 the same body would be read as a 2013 registration.
  EXPECT_EQ(m->VersionFlag, 1);
  auto fromFrame = HandleTerminalRegister(*m);
  ASSERT_TRUE(fromFrame);
  EXPECT_EQ(fromFrame->LicensePlate, "粤A12345");
}

// The limits are the fixed parts with an empty plate: 4 + 5 + 8 + 7 + 1 = 25 for 2013 and 4 + 11 +
// 30 + 30 + 1 = 76 for 2019. Lengths 24 and 75 are one byte short of them.
TEST(HandleTerminalRegister, ShortBodiesFail) {
  struct Case {
    const char* name;
    common::Bytes body;
    std::uint8_t version;
    const char* error;
  } cases[] = {
      {"2013 under 25 bytes", common::Bytes(24, 0x30), 0, "终端注册消息体长度24小于25"},
      {"2013 empty", {}, 0, "终端注册消息体长度0小于25"},
      {"2019 under 76 bytes", common::Bytes(75, 0x30), 1, "终端注册消息体长度75小于76"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HandleTerminalRegister(WithBody(c.body, c.version));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The text names the message and both lengths, while the code stays the general one, so
    // callers can test for a short body without parsing text.
    EXPECT_TRUE(r.error().Is(common::ErrorCode::kUnexpectedEof));
  }
}

TEST(HandleTerminalRegisterResp, Bodies) {
  Message reg;
  reg.SerialNumber = 0x0102;
  // A non-zero result leaves the authentication code out: the reply is just the echoed serial
  // number and the result byte, even though a code was passed.
  EXPECT_EQ(*HandleTerminalRegisterResp(reg, 2, "ignored"), Hex("0102 02"));
  auto ok = HandleTerminalRegisterResp(reg, 0, "0123456789abcdef");
  ASSERT_TRUE(ok);
  // Two bytes of serial number, one of result and the 16-byte code, which has no length in front
  // of it.
  EXPECT_EQ(ok->size(), 19u);
  EXPECT_EQ(*ok, Cat({Hex("0102 00"), Str("0123456789abcdef")}));
  // The result must fit one byte, so 256 is refused instead of being cut down to 0, which would
  // read as success.
  EXPECT_EQ(HandleTerminalRegisterResp(reg, 256, "").error().text(), "modbus:写入类型转换失败:256到UInt8");
}

// A 2013 body is the code from start to end, so trailing zeros stay and the wanted string has 18
// bytes. A 2019 body has a length byte, the code, 15 bytes and a 20-byte version field whose
// padding is removed.
TEST(HandleTerminalAuth, Bodies) {
  struct Case {
    const char* name;
    common::Bytes body;
    std::uint8_t version;
    TerminalAuth want;
  } cases[] = {
      {"2013 keeps zero bytes",
       Cat({Str("0123456789abcdef"), Hex("0000")}),
       0,
       {std::string("0123456789abcdef\0\0", 18), "", ""}},
      {"2019 length-prefixed",
       Cat({Hex("05 3435363132"), Str("1234567890abcde"), Padded("v2.0.0", 20)}),
       1,
       {"45612", "1234567890abcde", "v2.0.0"}},
      {"2019 empty code",
       Cat({Hex("00"), Str("1234567890abcde"), Padded("", 20)}),
       1,
       {"", "1234567890abcde", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = HandleTerminalAuth(WithBody(c.body, c.version));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(fmt::format("{}", *a), fmt::format("{}", c.want));
  }
  // This overload takes the bare bytes without a Message, so there is no version flag and the
  // whole span is the code.
  EXPECT_EQ(*HandleTerminalAuth(std::span<const std::uint8_t>(Str("abc"))), "abc");
  // The required length depends on the code's own length byte: 1 + 5 + 15 + 20 = 41, while this
  // body stops after 1 + 5 + 15 = 21.
  auto cut = HandleTerminalAuth(WithBody(Cat({Hex("05 3435363132"), Str("1234567890abcde")}), 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "终端鉴权消息体长度21小于41");
  // With no length byte to read, no required length can be worked out, so the plain read error
  // comes back.
  EXPECT_EQ(HandleTerminalAuth(WithBody({}, 1)).error().text(), "EOF");
}

TEST(CommonResponses, TerminalAndPlatform) {
  // The wire order is serial number, message type, result. The trailing ff is beyond the five
  // bytes needed and is ignored.
  auto r = HandleTerminalCommonResp(WithBody(Hex("0007 8001 02 ff")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SerialNumber, 7);
  EXPECT_EQ(r->Type, 0x8001);
  EXPECT_EQ(r->Result, 2);
  EXPECT_EQ(HandleTerminalCommonResp(WithBody(Hex("0007 8001"))).error().text(),
            "终端通用应答消息体长度4小于5");

  Message heartbeat;
  heartbeat.Type = 0x0002;
  heartbeat.SerialNumber = 0x0A0B;
  // The reply repeats the serial number and type of the message it answers, then adds the result,
  // so the terminal can match it to its request.
  EXPECT_EQ(*HandleTerminalCommonUseResp(heartbeat, 0), Hex("0a0b 0002 00"));
}

// An item is a four-byte ID, a length byte and the value. ID and length together decide how the
// value is read: 0x31 with two bytes gives 500, but 0x81 with four gives nil. Such an item is
// still listed with its length, and the decode succeeds. Items are read to the end of the body,
// whatever the count byte says.
TEST(HandleGetTerminalParamResp, Items) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // "%+v" form
  } cases[] = {
      {"DWORD item and an unknown item", "0005 02 00000029 04 0000001e 00000008 03 414243",
       "{RespSerialNumber:5 ParamSum:2 ParamItems:[{ParamID:41 Length:4 Data:30} {ParamID:8 Length:3 "
       "Data:<nil>}]}"},
      {"heartbeat interval, a DWORD outside the reporting ranges", "0001 01 00000001 04 0000001e",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:1 Length:4 Data:30}]}"},
      {"WORD: fence radius and CAN upload interval", "0001 02 00000031 02 01f4 00000103 02 000a",
       "{RespSerialNumber:1 ParamSum:2 ParamItems:[{ParamID:49 Length:2 Data:500} {ParamID:259 Length:2 "
       "Data:10}]}"},
      {"BYTE: plate colour and GNSS mode", "0001 02 00000084 01 02 00000090 01 03",
       "{RespSerialNumber:1 ParamSum:2 ParamItems:[{ParamID:132 Length:1 Data:2} {ParamID:144 Length:1 "
       "Data:3}]}"},
      {"STRING: server address", "0001 01 00000013 03 414243",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:19 Length:3 Data:ABC}]}"},
      {"STRING in GBK with its terminating zero: plate", "0001 01 00000083 09 d4c141313233343500",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:131 Length:9 Data:粤A12345}]}"},
      {"WORD ID with length 4", "0001 01 00000081 04 0000002c",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:129 Length:4 Data:<nil>}]}"},
      {"BYTE ID with length 2", "0001 01 00000084 02 0001",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:132 Length:2 Data:<nil>}]}"},
      {"BYTE[8] CAN setting is not one of the four types", "0001 01 00000110 08 0102030405060708",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:272 Length:8 Data:<nil>}]}"},
      {"blind-area settings", "0001 01 0000f367 02 050a",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:62311 Length:2 Data:{BackApproachTimeInterval:5 "
       "FlankApproachTimeInterval:10}}]}"},
      {"DWORD ID with length 2", "0001 01 00000020 02 0001",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:32 Length:2 Data:<nil>}]}"},
      {"length 0", "0001 01 00000070 00",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:112 Length:0 Data:<nil>}]}"},
      {"count byte does not limit", "0001 00 00000055 04 00000064",
       "{RespSerialNumber:1 ParamSum:0 ParamItems:[{ParamID:85 Length:4 Data:100}]}"},
      {"a single trailing byte ends the list", "0001 01 00000001 00 ff",
       "{RespSerialNumber:1 ParamSum:1 ParamItems:[{ParamID:1 Length:0 Data:<nil>}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HandleGetTerminalParamResp(WithBody(Hex(c.body)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fmt::format("{}", *r), c.want);
  }
}

// A field that starts exactly at the end of the body gives EOF; one that starts and is cut gives
// unexpected EOF. Two left-over bytes count as a cut ID and fail, whereas the table above accepts
// a single one as the end of the list.
TEST(HandleGetTerminalParamResp, ItemsPastTheBodyFail) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  } cases[] = {
      {"no count byte", "0001", "查询终端参数应答消息体长度2小于3"},
      {"ID cut", "0001 01 0000", "unexpected EOF"},
      {"length missing", "0001 01 00000029", "EOF"},
      {"value cut", "0001 01 00000029 04 0000", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HandleGetTerminalParamResp(WithBody(Hex(c.body)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Bodies, JsonAndAnalysisMap) {
  auto p = HandleGetTerminalParamResp(WithBody(Hex("0005 02 00000029 04 0000001e 0000f367 02 050a")));
  ASSERT_TRUE(p);
  auto m = GenerateDataMapForAnalyze("7e00", "粤A12345", *p);
  ASSERT_TRUE(m);
  // The map holds just the three entries checked below. The record is stored as one JSON string
  // under dataString, not as separate keys.
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at("messageHex"), "7e00");
  EXPECT_EQ(m->at("uid"), "粤A12345");
  EXPECT_EQ(
      m->at("dataString"),
      R"({"respSerialNumber":5,"paramSum":2,"paramItems":[{"paramid":41,"length":4,"data":30},)"
      R"({"paramid":62311,"length":2,"data":{"backApproachTimeInterval":5,"flankApproachTimeInterval":10}}]})");
  // The first value is 16 bytes: 14 characters and two zeros. The zeros are dropped from the data,
  // but length still reports the 16 bytes sent.
  auto texts = HandleGetTerminalParamResp(
      WithBody(Hex("0006 02 00000013 10 31302e302e302e353a35383038310000 00000001 04 0000003c")));
  ASSERT_TRUE(texts) << texts.error().text();
  common::JsonWriter params;
  WriteJson(params, *texts);
  EXPECT_EQ(params.str(),
            R"({"respSerialNumber":6,"paramSum":2,"paramItems":[)"
            R"({"paramid":19,"length":16,"data":"10.0.0.5:58081"},{"paramid":1,"length":4,"data":60}]})");

  // The record is filled by hand, so this checks the writer alone: key names, key order and the
  // table field, which the decode tests leave empty.
  TerminalRegister reg{1, 2, "m", "t", "i", 1, "粤A", "蓝色", "tbl"};
  common::JsonWriter w;
  WriteJson(w, reg);
  EXPECT_EQ(w.str(),
            R"({"provinceId":1,"cityId":2,"manufacturerId":"m","terminalType":"t","terminalId":"i",)"
            R"("licensePlateColor":1,"licensePlate":"粤A","licensePlateColorString":"蓝色","table":"tbl"})");
  common::JsonWriter w2;
  WriteJson(w2, TerminalCommonResp{0x8001, 7, 0});
  // JSON puts the type first and in decimal, 0x8001 as 32769, although the wire carries the serial
  // number first.
  EXPECT_EQ(w2.str(), R"({"type":32769,"serialNumber":7,"result":0})");
}

}  // namespace
}  // namespace jt808
