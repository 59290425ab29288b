/*
 * Decodes bytes into typed values by type name and checks the BCD and GBK conversions behind some
 * of those types. The tables turn hex text into a buffer, put a Reader on it and pass both to
 * Buf2TypeValue, then compare the value's type, the value and the reader's position. Fixed-width
 * types consume their bytes, while whole-buffer types and the byte-swapped floats leave the
 * position alone. Failures are compared by their exact text, so rewording a message breaks these
 * tests.
 */
#include "jt808/reader.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "jt808/bcd.h"
#include "jt808/gbk.h"
#include "test_bytes.h"

namespace jt808 {
namespace {

using testing::Hex;

TEST(Reader, FixedWidthTypesByName) {
  struct Case {
    const char* type;
    const char* bytes;
    TypedValue want;
    // How far the position must move. It is 0 for the names ending in "-", which decode a swapped
    // copy of the bytes.
    std::size_t advance;
  } cases[] = {
      {"UInt8", "ff", std::uint8_t{255}, 1},
      {"Int8", "ff", std::int8_t{-1}, 1},
      {"Boolean", "02", true, 1},
      {"Boolean", "00", false, 1},
      {"UInt16BE", "0102", std::uint16_t{258}, 2},
      {"UInt16LE", "0102", std::uint16_t{513}, 2},
      {"Int16BE", "fffe", std::int16_t{-2}, 2},
      {"Int16LE", "feff", std::int16_t{-2}, 2},
      {"UInt32BE", "01020304", std::uint32_t{0x01020304}, 4},
      {"UInt32LE", "01020304", std::uint32_t{0x04030201}, 4},
      {"Int32BE", "fffffffe", std::int32_t{-2}, 4},
      {"Int32LE", "feffffff", std::int32_t{-2}, 4},
      {"UInt64BE", "0102030405060708", std::uint64_t{0x0102030405060708}, 8},
      {"FloatBE", "41200000", 10.0f, 4},
      {"FloatLE", "00002041", 10.0f, 4},
      {"DoubleBE", "4024000000000000", 10.0, 8},
      {"DoubleLE", "0000000000002440", 10.0, 8},
      {"FloatBE-", "00004120", 10.0f, 0},  // swapped to 41 20 00 00, position unchanged
      {"FloatLE-", "20410000", 10.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
    auto data = Hex(c.bytes);
    Reader r(data);
    auto v = Buf2TypeValue(c.type, r);
    ASSERT_TRUE(v) << v.error().text();
    // The index tells which type the value holds. Checking it separately shows a wrong type as
    // such, for example a signed value where an unsigned one is wanted.
    EXPECT_EQ(v->index(), c.want.index());
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(r.Position(), c.advance);
  }
}

TEST(Reader, WholeBufferTypesLeavePosition) {
  struct Case {
    const char* type;
    const char* bytes;
    // Text with an embedded NUL needs the explicit length, or the literal would end at "AB". In
    // BCDString each nibble is written as a decimal number, so the byte ab becomes "10" and "11".
    TypedValue want;
  } cases[] = {
      {"String", "41420043", std::string("AB\0C", 4)},
      {"ASC", "4142", std::string("AB")},
      {"HEX", "7e0a", std::string("7e0a")},
      {"BCDString", "013800123456", std::string("013800123456")},
      {"BCD", "013800123456", std::int64_t{13800123456}},
      {"BCDString", "ab", std::string("1011")},
      {"GBK", "d4c1413132333435", std::string("粤A12345")},
      {"GBKZERO", "d4c141313233343500", std::string("粤A12345")},
      {"GBKZERO", "", std::string()},
      {"GBK", "41ff42",
       std::string("A\xEF\xBF\xBD"
                   "B")},                             // not GBK: U+FFFD
      {"GBK", "41d4", std::string("A\xEF\xBF\xBD")},  // cut-off character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
    auto data = Hex(c.bytes);
    Reader r(data);
    auto v = Buf2TypeValue(c.type, r);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->index(), c.want.index());
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(r.Position(), 0u);
    // The empty GBKZERO case has no first byte to compare.
    if (!data.empty()) {
      EXPECT_EQ(*r.ReadUInt8(), data[0]);  // the first unread byte is still there
    }
  }
}

TEST(Reader, Failures) {
  struct Case {
    const char* type;
    const char* bytes;
    // "EOF" means that no byte was left, "unexpected EOF" that some were but too few. Three bytes
    // for FloatBE- give plain "EOF", which fits a swap that drops an incomplete group of four.
    // Type names are case-sensitive, so "uint8" is refused.
    const char* error;
  } cases[] = {
      {"UInt32BE", "010203", "unexpected EOF"},
      {"UInt32BE", "", "EOF"},
      {"UInt8", "", "EOF"},
      {"DoubleLE", "00", "unexpected EOF"},
      {"FloatBE-", "", "byteSwap,buffer为空"},
      {"FloatBE-", "000041", "EOF"},
      {"BCD", "", "bytes转BCD(8421码)转十进制数,字节数组为空"},
      {"BCDString", "", "bytes转BCD(8421码)转十进制数,字节数组为空"},
      {"BCD", "99999999999999999999",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"uint8", "01", "无相应返回类型"},
      {"GBKTWOZERO", "01", "无相应返回类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
    auto data = Hex(c.bytes);
    Reader r(data);
    auto v = Buf2TypeValue(c.type, r);
    // Stops here on an unexpected success, because error() has no meaning on a result that holds a
    // value.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(Reader, ShortReadConsumesAndCarriesCode) {
  auto data = Hex("0102 03");
  Reader r(data);
  EXPECT_EQ(*r.ReadUInt16BE(), 0x0102);
  // One byte is left and four are wanted. The failed read uses up that byte, so the next read
  // reports the plain end of data.
  auto v = r.ReadUInt32BE();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(common::ErrorCode::kUnexpectedEof));
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(r.ReadUInt8().error().Is(common::ErrorCode::kEof));
}

TEST(Reader, TakeBoundsTheField) {
  auto data = Hex("41424344");
  Reader r(data);
  // The returned reader covers just these two bytes, so ReadString stops at "AB", and the outer
  // position moves past the field at once.
  auto field = r.Take(2);
  ASSERT_TRUE(field);
  EXPECT_EQ(*field->ReadString(), "AB");
  EXPECT_EQ(r.Position(), 2u);
  // Two bytes remain, one fewer than asked for.
  EXPECT_EQ(r.Take(3).error().text(), "unexpected EOF");
  EXPECT_EQ(r.Position(), 2u);  // a failed take consumes nothing
}

TEST(Reader, CompileTimeTypeNames) {
  // A wrong name mapping here stops the build instead of failing at run time.
  static_assert(Type("UInt16BE") == FieldType::kUInt16BE);
  static_assert(ParseFieldType("uint16be") == FieldType::kUnknown);
  static_assert(FieldTypeName(FieldType::kFloatBESwapped) == "FloatBE-");
  auto data = Hex("0102");
  Reader r(data);
  // The type is a template argument, so the result compares directly with a number and needs no
  // TypedValue.
  EXPECT_EQ(*r.Read<Type("UInt16BE")>(), 258);
}

TEST(Bcd, Helpers) {
  EXPECT_EQ(*byte2Bcd2String(Hex("0138")), "0138");
  // Leading zero digits vanish in the number, while byte2Bcd2String keeps them.
  EXPECT_EQ(*byte2Bcd2Int(Hex("00000000013800123456")), 13800123456);
  EXPECT_EQ(*byte2Bcd2Int(Hex("0a")), 10);  // nibble 10 gives "010"
  // An odd number of digits gets a zero in front, so "123" becomes 01 23 and the numeric value
  // stays the same.
  EXPECT_EQ(*str2Bcd2byte("5"), Hex("05"));
  EXPECT_EQ(*str2Bcd2byte("123"), Hex("0123"));
  EXPECT_EQ(*str2Bcd2byte("13800123456"), Hex("013800123456"));
  EXPECT_EQ(str2Bcd2byte("12a4").error().text(), "strconv.Atoi: parsing \"a\": invalid syntax");
  EXPECT_EQ(str2Bcd2byte("").error().text(), "Str2Bcd2byte传入字符串为空");
  // The two halves of a four-byte group change places while the bytes inside each half keep their
  // order: 0102 0304 becomes 0304 0102. The fifth byte is left out of the result.
  EXPECT_EQ(*byteSwap(Hex("0102030405")), Hex("03040102"));
  EXPECT_EQ(byteSwap({}).error().text(), "byteSwap,buffer为空");
}

TEST(Gbk, WritingRules) {
  EXPECT_EQ(Utf8ToGbk("粤A12345"), Hex("d4c1413132333435"));
  // The emoji takes four bytes in UTF-8 but gives a single "?", so replacement goes by character.
  EXPECT_EQ(Utf8ToGbk("A😀B"), Hex("413f42"));  // not in GBK: "?"
  // The literal is split because B is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(Utf8ToGbk("A\xFF"
                      "B"),
            Hex("413f42"));  // invalid UTF-8: "?"
  EXPECT_EQ(GbkToUtf8(Utf8ToGbk("蓝色黄色")), "蓝色黄色");
}

#if !defined(_WIN32)
// A terminal's plate arrives on a thread that has not converted text before,
// at a moment the process has no descriptor left (iconv needs descriptors to
// load its GBK module; Windows converts without). The threadsafe style runs
// the statement in a fresh process, where nothing has converted text yet.
TEST(GbkDeathTest, ConvertsWithNoDescriptorLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so using up the descriptors there does not touch the
  // other tests. Lowering the limit to 256 keeps the open loop short, and the loop ends when open
  // fails. The exit code carries the verdict back to the parent: 0 if both conversions are right,
  // 1 if not.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        const bool ok = GbkToUtf8(Hex("d4c1413030303031")) == "粤A00001" &&
                        Utf8ToGbk("粤A00001") == Hex("d4c1413030303031");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace jt808
