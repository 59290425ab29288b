/*
 * Checks hex and Base64 in both directions, including the input that the decoders must refuse.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Encoding, HexRoundTrip) {
  Bytes data{0x00, 0x7e, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "007eabff");
  EXPECT_EQ(HexEncodeUpper(data), "007EABFF");
  EXPECT_EQ(*HexDecode("007EabFF"), data);
  // An odd number of digits leaves half a byte; "zz" has the right length but no hex digits.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Encoding, Base64Cases) {
  struct Case {
    const char* name;
    std::string plain;
    std::string b64;
  } cases[] = {
      {"empty", "", ""},
      {"one", "f", "Zg=="},
      {"two", "fo", "Zm8="},
      {"three", "foo", "Zm9v"},
      {"six", "foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.b64);
    auto back = Base64Decode(c.b64);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Three characters do not fill a group of four; "Z!==" does, but '!' is outside the alphabet.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z!=="));
}

}  // namespace
}  // namespace common
