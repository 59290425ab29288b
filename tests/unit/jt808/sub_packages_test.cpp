#include "jt808/sub_packages.h"

#include <gtest/gtest.h>

namespace jt808 {
namespace {

using namespace std::chrono_literals;
using Clock = SubPackageJoiner::Clock;

Message Package(std::uint16_t type, std::uint16_t serial, std::uint16_t number, std::uint16_t total,
                common::Bytes body) {
  Message m;
  m.Type = type;
  m.MobileNumber = "13800000001";
  m.SerialNumber = serial;
  m.SubPackage = true;
  m.SubPackageNumber = number;
  m.SubPackageTotal = total;
  m.BodyLength = static_cast<std::uint32_t>(body.size());
  m.MessageBody = std::move(body);
  return m;
}

TEST(SubPackageJoinerTest, PackagesInAnyOrderAreJoinedOnceAllArrived) {
  SubPackageJoiner j;
  const auto t0 = Clock::now();
  // Serial numbers wrap through 65535 -> 0 across the packages.
  auto a = j.Add(Package(0x0704, 0, 2, 3, {3, 4}), t0);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->joined);
  auto again = j.Add(Package(0x0704, 0, 2, 3, {3, 4}), t0);  // a repeated package replaces its copy
  ASSERT_TRUE(again);
  EXPECT_EQ(j.PendingBytes(), 2u);
  ASSERT_TRUE(j.Add(Package(0x0704, 65535, 1, 3, {1, 2}), t0));
  auto last = j.Add(Package(0x0704, 1, 3, 3, {5}), t0);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->joined);
  EXPECT_EQ(last->joined->MessageBody, (common::Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(last->joined->BodyLength, 5u);
  EXPECT_FALSE(last->joined->SubPackage);
  EXPECT_EQ(last->joined->SubPackageTotal, 0);
  EXPECT_EQ(last->joined->SerialNumber, 1);  // answered with the package that completed it
  EXPECT_EQ(last->joined->MessageBodyHex, "0102030405");
  EXPECT_EQ(j.Pending(), 0u);
  EXPECT_EQ(j.PendingBytes(), 0u);
}

TEST(SubPackageJoinerTest, BoundsHold) {
  struct Row {
    const char* name;
    Message package;
  } refused[] = {
      {"number 0", Package(0x0200, 1, 0, 2, {1})},
      {"number above the total", Package(0x0200, 1, 3, 2, {1})},
      {"total 0", Package(0x0200, 1, 1, 0, {1})},
      {"more packages than allowed", Package(0x0200, 1, 1, 5000, {1})},
  };
  for (auto& row : refused) {
    SCOPED_TRACE(row.name);
    SubPackageJoiner j;
    EXPECT_FALSE(j.Add(row.package, Clock::now()));
    EXPECT_EQ(j.Pending(), 0u);
  }

  SubPackageLimits limits;
  limits.MaxBytes = 10;
  limits.MaxMessages = 2;
  limits.MaxAge = 1s;
  SubPackageJoiner j(limits);
  const auto t0 = Clock::now();
  ASSERT_TRUE(j.Add(Package(0x0200, 10, 1, 2, common::Bytes(6, 1)), t0));
  // Past the byte bound: the message is dropped whole.
  auto over = j.Add(Package(0x0200, 11, 2, 2, common::Bytes(6, 2)), t0);
  EXPECT_FALSE(over);
  EXPECT_EQ(j.Pending(), 0u);
  EXPECT_EQ(j.PendingBytes(), 0u);
  // A third unfinished message pushes out the oldest.
  ASSERT_TRUE(j.Add(Package(0x0200, 20, 1, 2, {1}), t0));
  ASSERT_TRUE(j.Add(Package(0x0201, 30, 1, 2, {1}), t0 + 1ms));
  auto third = j.Add(Package(0x0704, 40, 1, 2, {1}), t0 + 2ms);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->dropped, 1u);
  EXPECT_EQ(j.Pending(), 2u);
  // Messages without a package for longer than the age bound go.
  auto late = j.Add(Package(0x0704, 41, 2, 2, {2}), t0 + 2s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->dropped, 2u);
  EXPECT_FALSE(late->joined);  // its package 1 went with the stale ones
  EXPECT_EQ(j.Pending(), 1u);
}

}  // namespace
}  // namespace jt808
