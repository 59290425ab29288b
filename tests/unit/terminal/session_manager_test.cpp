#include "terminal/session_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace terminal {
namespace {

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

  ASSERT_TRUE(store.RemoveBySessionID("old"));
  found = store.GetByMobileNumber("13800000001");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->ID, "new");

  ASSERT_TRUE(store.RemoveBySessionID("new"));
  EXPECT_FALSE(store.GetByMobileNumber("13800000001"));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionManager, StepTakesTheStoredSerialAndStoresTheResult) {
  SessionManager store;
  store.Put("a", Make("a", "13800000001", 7));
  Session proposed = Make("a", "13800000001", 1);  // an older copy: its serial is stale
  proposed.TerminalId = "T9";
  auto r = store.Step("a", proposed, [](Session& s) -> common::Result<common::Bytes> {
    common::Bytes taken{static_cast<std::uint8_t>(s.CurrentFlowId)};
    ++s.CurrentFlowId;
    return taken;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 7);
  auto stored = store.GetBySessionID("a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CurrentFlowId, 8);
  EXPECT_EQ(stored->TerminalId, "T9");

  // A failing step stores nothing; a step without a stored session uses the proposal.
  auto failed = store.Step("b", Make("b", "13800000002", 1),
                           [](Session&) -> common::Result<common::Bytes> { return common::Fail("no"); });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(store.GetBySessionID("b"));
  auto fresh = store.Step("b", Make("b", "13800000002", 1), [](Session& s) -> common::Result<common::Bytes> {
    ++s.CurrentFlowId;
    return common::Bytes{};
  });
  ASSERT_TRUE(fresh);
  auto byMobile = store.GetByMobileNumber("13800000002");
  ASSERT_TRUE(byMobile);
  EXPECT_EQ(byMobile->CurrentFlowId, 2);
}

TEST(SessionManager, ConcurrentSendersNeverShareASerialNumber) {
  SessionManager store;
  store.Put("a", Make("a", "13800000001", 65000));
  constexpr int kThreads = 4;
  constexpr int kEach = 500;  // wraps past 65535
  std::vector<std::vector<std::uint16_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store.StepStored("a", [&](Session& s) -> common::Result<common::Bytes> {
          taken[t].push_back(s.CurrentFlowId);
          s.CurrentFlowId = static_cast<std::uint16_t>(s.CurrentFlowId + 1);
          return common::Bytes{};
        });
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint16_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(store.GetBySessionID("a")->CurrentFlowId, static_cast<std::uint16_t>(65000 + kThreads * kEach));
}

}  // namespace
}  // namespace terminal
