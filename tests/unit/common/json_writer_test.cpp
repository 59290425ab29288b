/*
 * Pins the exact text of the JSON writer: number formatting, string escaping, the chained building
 * of a document, and the writing of a parsed nlohmann document by the same rules. The comparisons
 * are byte for byte, so a change in spacing, escapes or number form shows up here.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common {
namespace {

TEST(JsonWriter, FloatsInShortestForm) {
  struct Case {
    const char* name;
    double v;
    const char* want;
  } cases[] = {
      {"uint64 max", 18446744073709551615.0, "18446744073709552000"},
      {"1e21 switches to exponent", 1e21, "1e+21"},
      {"just below 1e21", 999999999999999900000.0, "999999999999999900000"},
      {"1e-7 exponent without leading zero", 0.0000001, "1e-7"},
      {"1e-6 stays plain", 0.000001, "0.000001"},
      {"zero", 0.0, "0"},
      {"negative", -12.5, "-12.5"},
      {"scaled reading", 50.01221001221001, "50.01221001221001"},
      {"large negative exponent", 1.5e-300, "1.5e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatJsonDouble(c.v), c.want);
  }
  EXPECT_EQ(FormatJsonFloat(0.1f), "0.1");
  // Widening 0.1f to double keeps the float's rounding error, so the shortest double text is long.
  // FormatJsonFloat has to work at float precision to give 0.1.
  EXPECT_EQ(FormatJsonDouble(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(FormatJsonDouble(std::nan("")), "null");
}

TEST(JsonWriter, StringEscaping) {
  std::string out;
  AppendJsonString(out, "a<b>&\"\\\n\x01\xe2\x80\xa8");
  EXPECT_EQ(out, R"("a\u003cb\u003e\u0026\"\\\n\u0001\u2028")");
  out.clear();
  // 0xff can't occur in UTF-8 and becomes U+FFFD, while the valid multi-byte character before it
  // passes through unescaped.
  AppendJsonString(out, "粤A\xff");
  EXPECT_EQ(out, "\"粤A\\ufffd\"");
}

TEST(JsonWriter, DocumentShape) {
  JsonWriter w;
  Bytes raw{1, 2, 3};
  w.BeginObject()
      .Key("a").Int(-1)
      .Key("b").BeginArray().Uint(1).Bool(true).Null().EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").Bytes(raw)
      .Key("e").Raw("{\"x\":1}")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[1,true,null],"c":{},"d":"AQID","e":{"x":1}})");
}

}  // namespace
}  // namespace common

#include <nlohmann/json.hpp>

namespace common {
namespace {

TEST(JsonWriter, DynamicValuesUseTheSameRules) {
  // The parser stores objects sorted by key, hence a, m, z in the output, and keeps m as an
  // unsigned integer, so no digits are lost as they are for the double above.
  auto doc = nlohmann::json::parse(R"({"z":1,"a":[0.1,"<x>",true,null],"m":18446744073709551615})");
  JsonWriter w;
  w.Json(doc);
  EXPECT_EQ(w.str(), R"({"a":[0.1,"\u003cx\u003e",true,null],"m":18446744073709551615,"z":1})");
}

}  // namespace
}  // namespace common
