/*
 * Checks contexts as values: WithValue, WithCancel and WithDeadline return a new context derived
 * from the one they are called on, which stays as it was. Lookups find the nearest value for a
 * key, cancelling a parent reaches its children, and a deadline can only be brought forward by a
 * child.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

const ContextKey kA{"a"};
const ContextKey kB{"b"};

TEST(Context, ValuesAreImmutableChains) {
  Context root;
  Context one = root.WithValue(kA, std::string("1"));
  Context two = one.WithValue(kA, std::string("2")).WithValue(kB, 7);
  EXPECT_EQ(root.Value<std::string>(kA), nullptr);
  EXPECT_EQ(*one.Value<std::string>(kA), "1");
  EXPECT_EQ(*two.Value<std::string>(kA), "2");
  EXPECT_EQ(*two.Value<int>(kB), 7);
  EXPECT_EQ(two.Value<std::string>(kB), nullptr);  // another type under the key
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context().WithCancel();
  auto [child, child_cancel] = parent.WithValue(kA, 1).WithCancel();
  int called = 0;
  child.OnCancel([&] { ++called; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->text(), "context canceled");
  EXPECT_EQ(called, 1);
  // The child is done by now, so neither a repeated cancel nor its own cancel may run the callback
  // again.
  cancel();
  child_cancel();
  EXPECT_EQ(called, 1);
  child.OnCancel([&] { ++called; });  // already cancelled: runs at once
  EXPECT_EQ(called, 2);
}

TEST(Context, DeadlineTakesTheEarlier) {
  auto now = Context::Clock::now();
  Context a = Context().WithDeadline(now + std::chrono::hours(1));
  Context b = a.WithDeadline(now + std::chrono::hours(2));
  EXPECT_EQ(*b.deadline(), now + std::chrono::hours(1));
  Context past = b.WithDeadline(now - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(ErrorCode::kDeadline));
  EXPECT_EQ(past.Err()->text(), "context deadline exceeded");
  // The same context that has just reported its deadline gives a live one once detached.
  EXPECT_FALSE(past.WithoutCancel().Done());
}

}  // namespace
}  // namespace common
