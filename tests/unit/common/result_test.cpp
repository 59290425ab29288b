/*
 * Checks that results carry either a value or an error, with and without a value type, and that
 * wrapping an error replaces its text but keeps its code.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace common {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

TEST(Result, ValueAndError) {
  auto ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "odd value 3");
}

TEST(Result, WrappedCauseStaysTestable) {
  // The first argument is the cause, which Is() tests; the second merely fills the placeholder in
  // the text.
  Error wrapped = Wrapf(Error::UnexpectedEof(), "读取失败:{}", Error::UnexpectedEof());
  EXPECT_EQ(wrapped.text(), "读取失败:unexpected EOF");
  EXPECT_TRUE(wrapped.Is(ErrorCode::kUnexpectedEof));
  EXPECT_FALSE(wrapped.Is(ErrorCode::kEof));
}

TEST(Result, VoidResult) {
  Status s = Ok();
  EXPECT_TRUE(s);
  Status f = Fail("x");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "x");
}

}  // namespace
}  // namespace common
