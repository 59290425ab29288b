// Data points published through the MQTT connector on a private mosquitto and
// read back by a plain subscriber.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "mosquitto.h"
#include "mq/factory.h"
#include "mqtt_subscriber.h"
#include "runtime/app.h"
#include "runtime/config.h"
#include "runtime/previous_values.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// The ID is written into the tag last, so it replaces any ID the passed tag carried.
Field F(std::string id, Value v, Tag tag = {}) {
  tag.ID = std::move(id);
  return Field{std::move(tag), std::move(v)};
}

TEST(PointsPublish, WorkedExamplesReadBackFromTheBroker) {
  // Declared first so that it is destroyed last, after the application and the subscriber that are
  // connected to it.
  test_support::Mosquitto broker;
  mq::Config mc;
  mc.Type = "mqtt";
  mc.MQTT.Host = "127.0.0.1";
  mc.MQTT.Port = broker.port();
  mc.Timeout = 5s;
  Cfg().MQ = mc;
  Cfg().Project = "p1";
  auto opened = mq::NewMQ(mc);
  ASSERT_TRUE(opened) << opened.error().text();
  Application app(std::move(opened->first), std::move(opened->second));
  // Created before the first write, because MQTT does not deliver an earlier, unretained message
  // to a later subscriber.
  test_support::MqttSubscriber sub(broker.uri(), "data/#");

  // Maps raw 0..4095 to 0..100: 2048 gives 2048 / 4095 * 100 = 50.0122. Raw values past the end
  // are not clamped, so 5000 gives 122.1.
  TagValue scale{.MinValue = 0, .MaxValue = 100, .MinRaw = 0, .MaxRaw = 4095};
  Range bounds{.MinValue = 0, .MaxValue = 100, .Active = "boundary"};
  // A rise of more than 10 over the previous value is invalid. "discard" drops the plain key and
  // "save" writes the reading under the __invalid keys instead.
  Range jump{.Method = "invalid",
             .Conditions = {RangeCondition{
                 .Mode = "delta", .Condition = "greater", .Value = 10, .InvalidType = "jump"}},
             .Active = "discard",
             .InvalidAction = "save"};
  // Seeds the previous value the delta rule needs, under table, device and tag joined by double
  // underscores. The reading 35 is 15 above it, so it counts as a jump.
  app.previous_values().Set("t1__d1__level", 20);

  // The wanted fields are in sorted key order, not in the order given. Fixed = -1 rounds to tens,
  // so 545 becomes 550, and the largest uint64 is printed as its nearest double.
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string want_fields;
  } cases[] = {
      {"numbers",
       {F("u", std::numeric_limits<std::uint64_t>::max()), F("f", 0.1f), F("speed", std::int32_t{60})},
       R"({"f":0.1,"speed":60,"u":18446744073709552000})"},
      {"bytes, text, boolean",
       {F("raw", common::Bytes{1, 2}), F("s", "abc"), F("b", true)},
       R"({"b":1,"raw":"hex__0102","s":"abc"})"},
      {"scaling and rounding",
       {F("a", std::int32_t{2048}, Tag{.TagValue = scale}),
        F("b", std::int32_t{2048}, Tag{.TagValue = scale, .Fixed = 2}),
        F("c", std::int32_t{5000}, Tag{.TagValue = scale}), F("d", std::int32_t{545}, Tag{.Fixed = -1})},
       R"({"a":50.01221001221001,"b":50.01,"c":122.1001221001221,"d":550})"},
      {"range rules",
       {F("bound", std::int32_t{120}, Tag{.Range = bounds}),
        F("level", std::int32_t{35}, Tag{.Range = jump})},
       R"({"bound":100,"level__invalid":35,"level__invalid__type":"jump"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.UnixTime = 1700000000000;
    p.Fields = c.fields;
    auto st = app.WritePoints(common::Context(), p);
    ASSERT_TRUE(st) << st.error().text();
    // Takes exactly one message per write, which keeps the subscriber in step with the cases.
    auto msg = sub.Next(5s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->topic, "data/p1/t1/d1");
    EXPECT_EQ(msg->payload, R"({"id":"d1","cid":"","source":"device","fields":)" + c.want_fields +
                                R"(,"time":1700000000000,"fieldTypes":null})");
  }

  // A point with nothing left to publish reaches no subscriber.
  Point empty;
  empty.Table = "t1";
  empty.ID = "d1";
  empty.Fields = {F("n", std::nanf(""))};
  auto st = app.WritePoints(common::Context(), empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "数据点为空值");
  // The marker goes out on the same topic after the refused point. If the refused point had been
  // published, it would be the next message read, so no timeout has to be waited out to prove its
  // absence.
  Point marker = empty;
  marker.Fields = {F("m", std::int32_t{1})};
  ASSERT_TRUE(app.WritePoints(common::Context(), marker));
  auto next = sub.Next(5s);
  ASSERT_TRUE(next);
  EXPECT_NE(next->payload.find(R"("fields":{"m":1})"), std::string::npos) << next->payload;
}

}  // namespace
}  // namespace runtime
