/*
 * Exercises SessionManager through its public calls: storing sessions, finding them by session ID
 * or phone number, removing them, and taking serial numbers with HeadFrame. Each test builds its
 * own store and fills it with sessions from Make, so no state passes from one test to the next.
 * Tests of HeadFrame hand it an encoder, which receives the serial and returns the frame bytes or
 * an error; what the store holds afterwards shows whether the serial was used up.
 */
#include "terminal/session_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace terminal {
namespace {

// The session is authenticated by default, because an unauthenticated one neither takes over a
// phone number nor gets a frame from HeadFrame. Tests of those cases clear the flag themselves.
Session Make(const std::string& id, const std::string& mobile, std::uint16_t flow = 1) {
  Session s;
  s.ID = id;
  s.MobileNumber = mobile;
  s.LicensePlate = "粤A12345";
  s.IsAuthenticated = true;
  s.CurrentFlowId = flow;
  return s;
}

TEST(SessionManager, LookupFailuresCarryTheirTexts) {
  SessionManager store;
  // This session has an ID but no phone number. It makes the last row meaningful: a lookup for the
  // empty number must fail although a session with that number is stored.
  store.Put("s-empty", Make("s-empty", ""));
  struct Row {
    const char* name;
    std::function<common::Status()> call;
    const char* text;
  } rows[] = {
      {"remove empty id", [&] { return store.RemoveBySessionID(""); }, "传入的要删除的sessionID为空"},
      {"remove unknown id", [&] { return store.RemoveBySessionID("nope"); },
       "获取sessionID为nope的session失败:sessionMap中没有sessionID为nope的session"},
      {"get unknown id",
       [&]() -> common::Status {
         // The session is dropped and only the error is passed on, so that lookups and removals
         // fit the same Status signature in the table.
         auto r = store.GetBySessionID("nope");
         if (r) return {};
         return common::Fail(r.error());
       },
       "sessionMap中没有sessionID为nope的session"},
      {"empty phone number is never indexed",
       [&]() -> common::Status {
         auto r = store.GetByMobileNumber("");
         if (r) return {};
         return common::Fail(r.error());
       },
       "mobileNumberMap中没有对应终端手机号为的sessionID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto st = row.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), row.text);
  }
  EXPECT_TRUE(store.GetBySessionID("s-empty"));  // failed removals removed nothing
}

TEST(SessionManager, LookupsReturnCopies) {
  SessionManager store;
  store.Put("a", Make("a", "13800000001"));
  auto copy = store.GetBySessionID("a");
  ASSERT_TRUE(copy);
  // If the lookup handed out the stored object itself, these two writes would show up in the
  // second lookup as false and 99.
  copy->IsAuthenticated = false;
  copy->CurrentFlowId = 99;
  auto again = store.GetBySessionID("a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsAuthenticated);
  EXPECT_EQ(again->CurrentFlowId, 1);
}

TEST(SessionManager, ReconnectedTerminalStaysFindableAfterOldSessionIsRemoved) {
  SessionManager store;
  store.Put("old", Make("old", "13800000001"));
  store.Put("new", Make("new", "13800000001"));
  auto found = store.GetByMobileNumber("13800000001");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "new");  // the one stored last

  // The phone number now leads to "new", so removing "old" must leave that entry alone. Erasing by
  // phone number without comparing the session ID would make the connected terminal unreachable.
  ASSERT_TRUE(store.RemoveBySessionID("old"));
  found = store.GetByMobileNumber("13800000001");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->ID, "new");

  ASSERT_TRUE(store.RemoveBySessionID("new"));
  EXPECT_FALSE(store.GetByMobileNumber("13800000001"));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionManager, AnUnauthenticatedSessionDoesNotTakeThePhoneNumber) {
  SessionManager store;
  store.Put("live", Make("live", "13800000001"));
  Session stranger = Make("stranger", "13800000001");
  stranger.IsAuthenticated = false;  // registered, not yet authenticated
  store.Put("stranger", stranger);
  auto found = store.GetByMobileNumber("13800000001");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "live");
  ASSERT_TRUE(store.RemoveBySessionID("stranger"));
  found = store.GetByMobileNumber("13800000001");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "live");
}

// Encodes the serial as two bytes, high byte first, so a test can read back which serial was
// handed out: 7 gives 00 07 and 65535 gives FF FF.
common::Result<common::Bytes> SerialByte(std::uint16_t serial) {
  return common::Bytes{static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial)};
}

TEST(SessionManager, HeadFrameTakesTheStoredSerialAndStoresTheProposal) {
  SessionManager store;
  store.Put("a", Make("a", "13800000001", 7));
  Session proposed = Make("a", "13800000001", 1);  // an older copy: its serial is stale
  proposed.TerminalId = "T9";
  auto r = store.HeadFrame("a", &proposed, SerialByte);
  ASSERT_TRUE(r);
  // The store's serial 7 wins over the proposal's 1 and the stored one moves on to 8, while
  // TerminalId "T9" is taken from the proposal.
  EXPECT_EQ((*r)[1], 7);
  auto stored = store.GetBySessionID("a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CurrentFlowId, 8);
  EXPECT_EQ(stored->TerminalId, "T9");
  EXPECT_GT(stored->LastCommunicateTimeStamp, 0);

  // A failing encoder stores nothing; without a stored session the proposal is used.
  Session b = Make("b", "13800000002", 1);
  auto failed = store.HeadFrame(
      "b", &b, [](std::uint16_t) -> common::Result<common::Bytes> { return common::Fail("no"); });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(store.GetBySessionID("b"));
  // The failed attempt took nothing, so the proposal's serial 1 is used here and 2 is stored. The
  // lookup by phone number below also shows that a session first stored through HeadFrame is
  // indexed.
  ASSERT_TRUE(store.HeadFrame("b", &b, SerialByte));
  auto byMobile = store.GetByMobileNumber("13800000002");
  ASSERT_TRUE(byMobile);
  EXPECT_EQ(byMobile->CurrentFlowId, 2);

  // A failing encoder leaves a stored session whole, its serial not taken.
  auto kept = store.HeadFrame(
      "a", nullptr, [](std::uint16_t) -> common::Result<common::Bytes> { return common::Fail("no"); });
  EXPECT_FALSE(kept);
  auto after = store.GetBySessionID("a");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->CurrentFlowId, 8);
  EXPECT_EQ(after->TerminalId, "T9");
  EXPECT_EQ(after->MobileNumber, "13800000001");
}

TEST(SessionManager, HeadFrameRefusesUnauthenticatedAndMissingSessions) {
  SessionManager store;
  Session s = Make("u", "13800000003", 5);
  s.IsAuthenticated = false;
  store.Put("u", s);
  auto refused = store.HeadFrame("u", nullptr, SerialByte);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sessionID为u的终端发来消息,但是该终端尚未鉴权");
  // A refusal must not use up a serial, so the stored value is still 5.
  EXPECT_EQ(store.GetBySessionID("u")->CurrentFlowId, 5);
  auto missing = store.HeadFrame("none", nullptr, SerialByte);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sessionMap中没有sessionID为none的session");
}

TEST(SessionManager, HeadFrameWrapsAfter65535) {
  SessionManager store;
  store.Put("w", Make("w", "13800000004", 65535));
  auto r = store.HeadFrame("w", nullptr, SerialByte);
  ASSERT_TRUE(r);
  // 65535 itself is still sent as FF FF; only the following serial wraps to 0 in the 16-bit
  // counter.
  EXPECT_EQ(*r, (common::Bytes{0xFF, 0xFF}));
  EXPECT_EQ(store.GetBySessionID("w")->CurrentFlowId, 0);
}

TEST(SessionManager, ConcurrentSendersNeverShareASerialNumber) {
  SessionManager store;
  store.Put("a", Make("a", "13800000001", 65000));
  constexpr int kThreads = 4;
  // 4 threads take 500 serials each, 2000 in all: 65000 to 65535 (536 values), then 0 to 1463
  // (1464 values). That is well below 65536, so no value may repeat, and the next serial is 67000
  // - 65536 = 1464.
  constexpr int kEach = 500;  // wraps past 65535
  std::vector<std::vector<std::uint16_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store.HeadFrame("a", nullptr, [&](std::uint16_t serial) -> common::Result<common::Bytes> {
          // Each thread appends only to its own vector, and the outer vector has its full size
          // before the threads start, so recording needs no lock.
          taken[t].push_back(serial);
          return common::Bytes{};
        });
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint16_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  // A serial handed out twice collapses into one set entry, which would leave fewer than 2000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(store.GetBySessionID("a")->CurrentFlowId, static_cast<std::uint16_t>(65000 + kThreads * kEach));
}

}  // namespace
}  // namespace terminal
