/*
 * Checks how downlink command bodies become JSON. One table pairs good bodies with the JSON they
 * must give, the other pairs faulty bodies with the exact error text. The caller passes the
 * edition along with message id and body, because the same bytes can be valid in one edition and
 * not in the other.
 */
#include "jt808_sim/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace jt808_sim {
namespace {

using nlohmann::json;

// Lets the tables group the hex digits by field, since spaces are dropped before decoding.
common::Bytes Hex(std::string text) {
  std::erase(text, ' ');
  auto b = common::HexDecode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.has_value() ? *b : common::Bytes{};
}

// The property word decides which fields follow and which signs apply. With 0x00c1, bit 0 brings
// the two times, bit 6 makes the latitude negative and bit 7 the longitude, so 0x0204c8e0, which
// is 33868000, reads as -33.868. Bit 1 brings the speed limit and its duration, and in 2019 the
// night speed too.
TEST(DecodeCommand, Bodies) {
  struct Case {
    const char* name;
    std::uint16_t msgId;
    // In 2019 an area ends with a name after a two-byte length, and a text message has a type byte
    // after its flag.
    bool edition2019;
    const char* hex;
    // Keys appear only for fields the body holds, so a circle without the speed bit must have no
    // maxSpeed at all.
    const char* want;
  } cases[] = {
      {"circle 2013 with time and speed", 0x8600, false,
       "00 01 00000001 0003 0260eb4b 06effd89 000001f4 240305080000 240305200000 0050 0a",
       R"({"setType":0,"areas":[{"id":1,"property":3,"latitude":39.906123,"longitude":116.391305,"radius":500,
           "startTime":"240305080000","endTime":"240305200000","maxSpeed":80,"overSpeedDuration":10}]})"},
      {"circle 2019 with night speed and a GBK name", 0x8600, true,
       "00 01 00000001 0003 0260eb4b 06effd89 000001f4 240305080000 240305200000 0050 0a 003c 0004 b6abc3c5",
       R"({"setType":0,"areas":[{"id":1,"property":3,"latitude":39.906123,"longitude":116.391305,"radius":500,
           "startTime":"240305080000","endTime":"240305200000","maxSpeed":80,"overSpeedDuration":10,
           "nightMaxSpeed":60,"name":"东门"}]})"},
      {"south and west from the property bits, zero dates", 0x8600, false,
       "01 01 00000002 00c1 0204c8e0 09034428 000003e8 000000080000 000000200000",
       R"({"setType":1,"areas":[{"id":2,"property":193,"latitude":-33.868,"longitude":-151.209,"radius":1000,
           "startTime":"000000080000","endTime":"000000200000"}]})"},
      {"two rectangles 2019", 0x8602, true,
       "02 02 00000005 0040 0203bf40 042da420 020545e0 042c1d80 0001 78 00000006 0000 00000001 00000002 "
       "00000003 00000004 0000",
       R"({"setType":2,"areas":[{"id":5,"property":64,"topLeftLatitude":-33.8,"topLeftLongitude":70.1,
           "bottomRightLatitude":-33.9,"bottomRightLongitude":70.0,"name":"x"},
           {"id":6,"property":0,"topLeftLatitude":0.000001,"topLeftLongitude":0.000002,
           "bottomRightLatitude":0.000003,"bottomRightLongitude":0.000004,"name":""}]})"},
      {"polygon 2013: limits before the vertices", 0x8604, false,
       "00000007 0002 003c 05 0003 00000000 06ee98e0 000f4240 06ee98e0 000f4240 06f01f80",
       R"({"id":7,"property":2,"maxSpeed":60,"overSpeedDuration":5,"points":[{"latitude":0,"longitude":116.3},
           {"latitude":1,"longitude":116.3},{"latitude":1,"longitude":116.4}]})"},
      {"polygon 2019: night speed and name after the vertices", 0x8604, true,
       "00000007 0042 003c 05 0001 000f4240 06ee98e0 0028 0004 b6abc3c5",
       R"({"id":7,"property":66,"maxSpeed":60,"overSpeedDuration":5,"points":[{"latitude":-1,"longitude":116.3}],
           "nightMaxSpeed":40,"name":"东门"})"},
      {"delete two", 0x8603, false, "02 00000001 00000002", R"({"ids":[1,2]})"},
      {"delete all", 0x8605, true, "00", R"({"ids":[]})"},
      {"text 2013", 0x8300, false, "08 c7ebbcf5cbd9", R"({"flag":8,"text":"请减速"})"},
      {"text 2019", 0x8300, true, "08 01 c7ebbcf5cbd9", R"({"flag":8,"textType":1,"text":"请减速"})"},
      {"location query", 0x8201, false, "", "{}"},
      {"parameter query", 0x8104, true, "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCommand(c.msgId, Hex(c.hex), c.edition2019);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compared as parsed JSON, so key order and spacing in the table do not matter, and 70.0
    // equals 70.
    EXPECT_EQ(*got, json::parse(c.want)) << got->dump();
  }
}

// The offset in an error is where the unfinished field starts, not where the bytes run out. For
// the circle cut inside its radius that is 1 + 1 + 4 + 2 + 4 + 4 = 16, although two bytes of the
// radius are there.
TEST(DecodeCommand, FaultyBodies) {
  struct Case {
    const char* name;
    std::uint16_t msgId;
    bool edition2019;
    const char* hex;
    // The exact text is compared, so rewording an error in the decoder means changing this table.
    const char* want;
  } cases[] = {
      {"circle cut inside the radius", 0x8600, false, "00 01 00000001 0000 0260eb4b 06effd89 0000",
       "body ends inside radius (offset 16)"},
      {"time bit without times", 0x8600, false, "00 01 00000001 0001 0260eb4b 06effd89 000001f4",
       "body ends inside startTime (offset 20)"},
      {"2013 body read as 2019: no name length", 0x8600, true,
       "00 01 00000001 0000 0260eb4b 06effd89 000001f4", "body ends inside name length (offset 20)"},
      {"2019 body read as 2013: bytes left", 0x8600, false,
       "00 01 00000001 0000 0260eb4b 06effd89 000001f4 0000", "2 bytes left over"},
      {"more ids announced than sent", 0x8601, false, "02 00000001", "body ends inside id (offset 5)"},
      {"empty text message", 0x8300, false, "", "body ends inside flag (offset 0)"},
      {"query with a body", 0x8201, false, "00", "1 bytes left over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCommand(c.msgId, Hex(c.hex), c.edition2019);
    // Stops here if decoding succeeded, since there would be no error to read below.
    ASSERT_FALSE(got.has_value()) << got->dump();
    EXPECT_EQ(got.error().text(), c.want);
  }
  // An id the decoder does not handle fails even with an empty body, unlike the queries above, for
  // which an empty body is right.
  EXPECT_FALSE(DecodeCommand(0x8001, {}, false).has_value());
}

}  // namespace
}  // namespace jt808_sim
