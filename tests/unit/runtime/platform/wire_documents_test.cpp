// The JSON documents of the driver service: result envelope, metadata, start
// configuration, proxied headers.
#include <gtest/gtest.h>

#include <set>

#include "runtime/grpc_result.h"
#include "runtime/instance.h"

namespace runtime {
namespace {

TEST(GrpcResult, EnvelopeKeepsKeyOrderAndNullResultOnFailure) {
  struct Case {
    const char* name;
    GrpcResult result;
    const char* want;
  };
  const Case cases[] = {
      {"start success", OkResult(nullptr), R"({"code":200,"error":"","result":null})"},
      {"schema text stays a string", OkResult(std::string(R"({"a":1})")),
       R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {"object result, sorted keys, escaped html", OkResult(nlohmann::json{{"b", "<&>"}, {"a", 1.5}}),
       R"({"code":200,"error":"","result":{"a":1.5,"b":"\u003c\u0026\u003e"}})"},
      {"failure", FailResult(common::Error("设备不在线")),
       R"({"code":400,"error":"设备不在线","result":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeGrpcResult(c.result), c.want);
  }
}

// Hex is taken over the UTF-8 bytes, two digits per byte: "jt" is 6a 74, and the two Chinese
// characters take three bytes each before the 31 of "1". An empty value still yields its pair, so
// the positions stay fixed.
TEST(GrpcMetadata, ValuesAreLowercaseHexOfUtf8) {
  auto md = GrpcMetadata("jt", "", "驱动1", "A/b");
  ASSERT_EQ(md.size(), 4u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"serviceid", "6a74"}));
  EXPECT_EQ(md[1], (std::pair<std::string, std::string>{"projectid", ""}));
  EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"driverid", "e9a9b1e58aa831"}));
  EXPECT_EQ(md[3], (std::pair<std::string, std::string>{"drivername", "412f62"}));
}

// Keys match whatever their case, as "ID" and "groupid" show, and unknown keys such as "other" are
// skipped.
TEST(DecodeInstance, ReadsTheRuntimeKeys) {
  auto inst = DecodeInstance(
      R"({"ID":"i1","debug":true,"groupid":"g","other":[1,2],"tables":[{"id":"t1","devices":[{"id":"d1","x":1}]},)"
      R"({"id":"t2","devices":[{"id":"d1"},{"id":"d2"}]},null]})");
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(inst->ID, "i1");
  EXPECT_EQ(inst->Debug, std::optional<bool>(true));
  EXPECT_EQ(inst->GroupId, "g");
  // The null entry in the list counts as a table too, which makes three.
  ASSERT_EQ(inst->Tables.size(), 3u);
  auto snap = DeviceTablesOf(*inst);
  // d1 is listed under t1 and then t2: table_of keeps the later one, while tables_of keeps both,
  // so that a caller can tell the device is ambiguous.
  EXPECT_EQ(snap.table_of.at("d1"), "t2");
  EXPECT_EQ(snap.tables_of.at("d1"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(snap.table_of.at("d2"), "t2");
  EXPECT_EQ(snap.tables_of.at("d2").size(), 1u);

  // A null flag reads the same as a missing one, and a document that is just null decodes without
  // an error.
  auto absent = DecodeInstance(R"({"id":"i2","debug":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Debug.has_value());
  EXPECT_TRUE(DecodeInstance("null"));
}

// Wrong types are refused at every depth tried here, down to a numeric device id inside a table;
// nothing is coerced, so the text "true" is no boolean.
TEST(DecodeInstance, RefusesWhatItCannotRead) {
  for (const char* bad : {"", "{", "[]", "42", R"({"id":5})", R"({"debug":"true"})", R"({"tables":{}})",
                          R"({"tables":[{"devices":{"id":"d1"}}]})", R"({"tables":[{"devices":[{"id":1}]}]})",
                          R"({"groupId":false})"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeInstance(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
  }
}

// A null list reads as an empty one under its name, and a null document as no headers at all. A
// lone text is not promoted to a list of one.
TEST(DecodeProxyHeaders, MapsNamesToListsOfTexts) {
  auto h = DecodeProxyHeaders(R"({"Accept":["a","b"],"X-Empty":[],"X-Null":null})");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->at("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h->at("X-Empty").empty());
  EXPECT_TRUE(h->at("X-Null").empty());
  EXPECT_TRUE(DecodeProxyHeaders("null")->empty());
  for (const char* bad : {R"(["a"])", R"({"A":"x"})", R"({"A":[1]})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeProxyHeaders(bad));
  }
  // The wording is compared exactly, so a change to the message breaks this test.
  EXPECT_EQ(DecodeProxyHeaders(R"(["a"])").error().text(),
            "json: cannot unmarshal array into Go value of type map[string][]string");
}

}  // namespace
}  // namespace runtime
