/*
 * Checks how a typed value becomes wire bytes for a target type given by name. Two tables drive
 * WriteTypeConvert: one pairs each input with the expected bytes in hex, the other with the
 * complete error text. A last test uses the appending form, AppendTypeConvert, to check what a
 * failure does to a buffer already in use.
 */
#include "jt808/writer.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace jt808 {
namespace {

using testing::Hex;

// Integers arrive as int64 or as decimal text. 258 is 0x0102, so BE gives 01 02 and LE gives 02
// 01. The largest UInt64 is given as text because int64 cannot hold it. "FloatBE-" swaps the
// 16-bit halves of FloatBE: 41 20 00 00 becomes 00 00 41 20. BCD pads an odd digit count on the
// left, so "123" becomes 01 23.
TEST(WriteTypeConvert, Encodings) {
  struct Case {
    const char* type;
    TypedValue value;
    const char* want;
  } cases[] = {
      {"UInt8", std::int64_t{255}, "ff"},
      {"Int8", std::string("-1"), "ff"},
      {"Boolean", std::string("True"), "01"},
      {"Boolean", std::string("f"), "00"},
      {"UInt16BE", std::int64_t{258}, "0102"},
      {"UInt16LE", std::int64_t{258}, "0201"},
      {"Int16BE", std::string("-2"), "fffe"},
      {"Int16LE", std::string("+2"), "0200"},
      {"UInt32BE", std::string("16909060"), "01020304"},
      {"UInt32LE", std::string("16909060"), "04030201"},
      {"Int32BE", std::int64_t{-2}, "fffffffe"},
      {"UInt64BE", std::string("18446744073709551615"), "ffffffffffffffff"},
      {"FloatBE", 10.0f, "41200000"},
      {"FloatLE", std::string("1e1"), "00002041"},
      {"FloatBE-", 10.0, "00004120"},
      {"DoubleBE", 10.0, "4024000000000000"},
      {"DoubleLE", std::string("10"), "0000000000002440"},
      {"String", 1.5, "312e35"},
      {"String", 100.0f, "313030"},
      {"GBK", std::string("粤A"), "d4c141"},
      {"GBKZERO", std::string("A"), "4130"},
      {"GBKTWOZERO", std::string("粤"), "d4c100"},
      {"HEX", std::string("7e0A"), "7e0a"},
      {"BCD", std::string("123"), "0123"},
      {"ASC", std::string("ab"), "6162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.want);
    auto b = WriteTypeConvert(c.type, c.value);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, Hex(c.want));
  }
}

// Messages are compared in full, including whether a parse cause follows: 70000 yields one for
// UInt16BE but not for UInt16LE. Type names are case-sensitive, so "Uint8" is unknown. The uint16,
// bool and empty values fail because of their own type, although UInt8 is a valid target.
TEST(WriteTypeConvert, Failures) {
  struct Case {
    const char* type;
    TypedValue value;
    const char* error;
  } cases[] = {
      {"UInt8", std::string("256"), "modbus:写入类型转换失败:256到UInt8"},
      {"UInt8", std::string("-1"), "modbus:写入类型转换失败:-1到UInt8"},
      {"UInt16BE", std::string("x"),
       "modbus:写入类型转换失败:x到UInt16BE:strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"UInt16BE", std::int64_t{70000},
       "modbus:写入类型转换失败:70000到UInt16BE:strconv.ParseUint: parsing \"70000\": value out of range"},
      {"UInt16LE", std::string("70000"), "modbus:写入类型转换失败:70000到UInt16LE"},
      {"Int8", std::int64_t{128}, "modbus:写入类型转换失败:128到Int8"},
      {"Boolean", std::string("yes"), "modbus:写入类型转换失败:yes到Boolean"},
      {"FloatBE", std::string("1,5"), "modbus:写入类型转换失败:1,5到FloatBE"},
      {"UInt32BE", 1.5, "modbus:写入类型转换失败:1.5到UInt32BE"},
      {"HEX", std::string("7e0"), "modbus:写入类型转换失败:7e0到HEX:encoding/hex: odd length hex string"},
      {"HEX", std::string("7x"), "modbus:写入类型转换失败:7x到HEX:encoding/hex: invalid byte: U+0078 'x'"},
      {"BCD", std::string("12a4"),
       "modbus:写入类型转换失败:12a4到BCD:strconv.Atoi: parsing \"a\": invalid syntax"},
      {"BCD", std::string(""), "modbus:写入类型转换失败:到BCD:Str2Bcd2byte传入字符串为空"},
      {"Uint8", std::int64_t{1}, "writeTypeConvertFromString无相应类型:Uint8"},
      {"BCDString", std::string("1"), "writeTypeConvertFromString无相应类型:BCDString"},
      {"UInt8", std::uint16_t{1}, "写入命令,值转换,无相应的数据类型:uint16"},
      {"UInt8", true, "写入命令,值转换,无相应的数据类型:bool"},
      {"UInt8", std::monostate{}, "写入命令,值转换,无相应的数据类型:<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto b = WriteTypeConvert(c.type, c.value);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), c.error);
  }
}

// The bad digit comes second in "0g", after a valid one, so this also catches output written
// before the failure is found.
TEST(WriteTypeConvert, FailedAppendLeavesOutput) {
  common::Bytes out{0x01};
  EXPECT_FALSE(AppendTypeConvert(Type("HEX"), TypedValue(std::string("0g")), out));
  EXPECT_EQ(out, common::Bytes{0x01});
}

}  // namespace
}  // namespace jt808
