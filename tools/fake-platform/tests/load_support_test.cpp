// What the load benchmark takes from the stand-in platform: a generated fleet,
// unary calls counted without being kept, and its own update-rate measurement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_platform/fake_platform.h"

namespace fake_platform {
namespace {

TEST(GeneratedFleet, ListsEachVehicleWithItsPhoneAndPlate) {
  // Vehicle i gets the first phone number plus i, and the prefix followed by i in five digits: i =
  // 2 gives 13900000009 and 测B00002.
  auto config = nlohmann::json::parse(GeneratedFleet(3, 13900000007ULL, "测B"));
  ASSERT_EQ(config["tables"].size(), 1u);
  const auto& table = config["tables"][0];
  EXPECT_EQ(table["id"], "vehicles");
  ASSERT_EQ(table["devices"].size(), 3u);
  const char* plates[] = {"测B00000", "测B00001", "测B00002"};
  const char* phones[] = {"13900000007", "13900000008", "13900000009"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table["devices"][i]["id"], plates[i]);
    EXPECT_EQ(table["devices"][i]["device"]["settings"]["mobileNumber"], phones[i]);
  }
  EXPECT_TRUE(nlohmann::json::parse(GeneratedFleet(0, 1, "x"))["tables"][0]["devices"].empty());
}

TEST(MeasureUpdates, CountsCallsThatAreNotKept) {
  Options o;
  // With recording off, calls still raise CallCount() while Calls() stays empty, so a long load
  // does not pile up stored requests.
  o.record_calls = false;
  auto started = FakePlatform::Start(o);
  ASSERT_TRUE(started) << started.error().text();
  auto& platform = **started;
  auto rate =
      MeasureUpdates("127.0.0.1", platform.port(), 2, std::chrono::milliseconds(200), R"({"id":"a"})");
  ASSERT_TRUE(rate) << rate.error().text();
  // Only a lower bound is checked, as the rate depends on the machine.
  EXPECT_GT(*rate, 0);
  EXPECT_GT(platform.CallCount(), 0u);
  EXPECT_TRUE(platform.Calls().empty());
}

TEST(MeasureUpdates, FailsWithoutAPlatform) {
  auto started = FakePlatform::Start({});
  ASSERT_TRUE(started);
  // The port is read while the platform runs, so the measurement below targets an address where
  // nothing of this platform listens any more.
  const int port = (*started)->port();
  (*started)->Shutdown();
  // An unreachable platform has to give an error, not a rate of zero.
  EXPECT_FALSE(MeasureUpdates("127.0.0.1", port, 1, std::chrono::milliseconds(100), "{}"));
}

}  // namespace
}  // namespace fake_platform
