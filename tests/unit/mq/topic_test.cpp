/*
 * Exercises the topic helpers with literal inputs and expected results: cutting text at a
 * separator, joining pieces again, and two matchers with different wildcard rules. Each
 * table-driven test loops over its cases and uses SCOPED_TRACE so that a failure names the case.
 * The cases share no state, so their order does not matter.
 */
#include "mq/topic.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

using Segments = std::vector<std::string>;

TEST(Topic, SplitN) {
  struct Case {
    const char* name;
    std::string text;
    std::string sep;
    // A positive n caps the number of pieces and the last one keeps its separators: "a/b/c" with 2
    // gives "a" and "b/c". Zero gives an empty list, while a negative n sets no cap.
    int n;
    Segments want;
  };
  const Case cases[] = {
      {"two pieces keep the rest", "a/b/c", "/", 2, {"a", "b/c"}},
      {"negative cuts everywhere", "a/b/c", "/", -1, {"a", "b", "c"}},
      {"zero gives nothing", "a/b/c", "/", 0, {}},
      {"one keeps the whole text", "a/b/c", "/", 1, {"a/b/c"}},
      {"more pieces than separators", "a/b", "/", 5, {"a", "b"}},
      {"empty segments kept", "/a//b/", "/", -1, {"", "a", "", "b", ""}},
      {"empty text is one empty piece", "", "/", -1, {""}},
      {"dotted key", "a.b.c", ".", 2, {"a", "b.c"}},
      {"multi-byte separator", "a::b::c", "::", -1, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitN(c.text, c.sep, c.n), c.want);
  }
}

TEST(Topic, JoinTopic) {
  EXPECT_EQ(JoinTopic({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(JoinTopic({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
  EXPECT_EQ(JoinTopic({"x"}, "/"), "x");
  EXPECT_EQ(JoinTopic({}, "/"), "");
}

// The subscription must cover the whole topic, and characters special to regular expressions count
// as plain text. Here + needs at least one character, so "data/+/x" rejects "data//x".
TEST(Topic, MqttMatch) {
  struct Case {
    const char* name;
    std::string subscription;
    std::string topic;
    bool want;
  };
  const Case cases[] = {
      {"plus per level", "data/+/+/+", "data/p1/t1/d1", true},
      {"hash matches the rest", "data/#", "data/p1/t1/d1", true},
      {"plus is one level only", "data/+", "data/p1/t1/d1", false},
      {"plus needs a character", "data/+/x", "data//x", false},
      {"exact topic", "x/x", "x/x", true},
      {"anchored at the start", "p1/t1", "data/p1/t1", false},
      {"anchored at the end", "data/p1", "data/p1/t1", false},
      {"dot is literal", "data/p.1", "data/px1", false},
      {"dot matches itself", "data/p.1", "data/p.1", true},
      {"regex text is literal", "data/(x", "data/(x", true},
      {"star is literal", "data/a*", "data/aaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mqttMatch(c.subscription, c.topic), c.want);
  }
}

// Unlike mqttMatch above, + accepts an empty level here: "a/+/c" matches "a//c". A trailing /#
// also covers the parent level, so "a/#" matches "a".
TEST(Topic, MatchTopicFilter) {
  struct Case {
    const char* name;
    std::string filter;
    std::string topic;
    bool want;
  };
  const Case cases[] = {
      {"exact", "a/b/c", "a/b/c", true},
      {"different level", "a/b/c", "a/x/c", false},
      {"plus one level", "a/+/c", "a/b/c", true},
      {"plus empty level", "a/+/c", "a//c", true},
      {"plus not two levels", "a/+", "a/b/c", false},
      {"hash many levels", "a/#", "a/b/c", true},
      {"hash includes the parent", "a/#", "a", true},
      {"hash alone", "#", "a/b", true},
      {"shorter topic", "a/b/c", "a/b", false},
      {"longer topic", "a/b", "a/b/c", false},
      {"system topics hidden from wildcards", "#", "$SYS/x", false},
      {"system topics by name", "$SYS/x", "$SYS/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchTopicFilter(c.filter, c.topic), c.want);
  }
}

}  // namespace
}  // namespace mq
