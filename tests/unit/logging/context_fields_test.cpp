/*
 * Checks how values stored in a context turn into log fields, and how they are read back. The
 * tests chain New...Context calls, each returning a new context, then inspect the result through
 * getFields or the From...Context readers. Service and project fall back to the identity of the
 * process-wide default logger, so the fixture installs a known one before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "logging/logger.h"

namespace logging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> KeysOf(const std::vector<Field>& fields) {
  std::vector<std::string> keys;
  for (const Field& f : fields) keys.push_back(f.key);
  return keys;
}

// Returns the first match. A missing key gives "<absent>", which keeps it distinct from an empty
// value; a field that does not hold a string makes std::get throw.
std::string TextOf(const std::vector<Field>& fields, const std::string& key) {
  for (const Field& f : fields) {
    if (f.key == key) return std::get<std::string>(f.value);
  }
  return "<absent>";
}

// Gives the default logger a known identity for one test.
class ContextFieldsTest : public ::testing::Test {
 protected:
  // The default logger is global state. Setting it here, before each test, keeps the expected
  // "p-s-d" and "p" independent of what ran earlier.
  void SetUp() override {
    Config cfg;
    cfg.Syslog = Syslog{"p-s-d", "p"};
    SetDefault(NewLogger(cfg, std::make_shared<test_support::LogCapture>()));
  }
};

TEST_F(ContextFieldsTest, EveryKeyInTheFixedOrder) {
  // Set in reverse order, so that the result shows the order of the fields, not of the calls.
  common::Context ctx;
  ctx = NewDetailContext(ctx, "detail");
  ctx = NewFlowContext(ctx, "flow");
  ctx = NewTableDataContext(ctx, "dev");
  ctx = NewFocusContext(ctx, FocusNotice);
  ctx = NewSuggestContext(ctx, "suggest");
  ctx = NewGroupContext(ctx, "group");
  ctx = NewTableContext(ctx, "table");
  ctx = NewProjectContext(ctx, "project");
  ctx = NewModuleContext(ctx, "module");
  ctx = NewServiceContext(ctx, "service");
  ctx = NewStackContext(ctx, common::Error("boom"));
  ctx = NewTagContext(ctx, "tag");
  ctx = NewUserIDContext(ctx, "user");
  ctx = NewTraceIDContext(ctx, "trace");
  auto fields = getFields(ctx);
  EXPECT_THAT(KeysOf(fields),
              ElementsAre("trace_id", "user_id", "tag", "stack", "logType", "service", "module", "projectId",
                          "table", "group", "suggest", "focus", "tableData", "flow", "detail"));
  // Values set in the context take precedence over the default logger's "p-s-d" and "p".
  EXPECT_EQ(TextOf(fields, "service"), "service");
  EXPECT_EQ(TextOf(fields, "projectId"), "project");
  // Index 11 is "focus" in the order checked above; adding or moving a key before it shifts this
  // index. The value is stored as an int64, not as text.
  EXPECT_EQ(std::get<std::int64_t>(fields[11].value), 1);
}

// The three keys that remain need no context value: they appear even when nothing was set. Zero
// and negative focus are both treated as unset.
TEST_F(ContextFieldsTest, EmptyValuesAndNonPositiveFocusAreLeftOut) {
  common::Context ctx = NewModuleContext(common::Context(), "");
  ctx = NewFocusContext(ctx, 0);
  ctx = NewDetailContext(ctx, "");
  EXPECT_THAT(KeysOf(getFields(ctx)), ElementsAre("logType", "service", "projectId"));
  EXPECT_THAT(KeysOf(getFields(NewFocusContext(common::Context(), -1))),
              ElementsAre("logType", "service", "projectId"));
}

TEST_F(ContextFieldsTest, NearestValueWinsAndParentIsUnchanged) {
  common::Context parent = NewModuleContext(common::Context(), "outer");
  common::Context child = NewModuleContext(parent, "inner");
  EXPECT_EQ(FromModuleContext(child), "inner");
  EXPECT_EQ(FromModuleContext(parent), "outer");
}

// Service and project come from the default logger, while the other text readers return an empty
// string. The readers share one signature, which is what lets the loop hold them in a single
// braced list.
TEST_F(ContextFieldsTest, ReadersOfAnEmptyContext) {
  common::Context ctx;
  EXPECT_EQ(FromServiceContext(ctx), "p-s-d");
  EXPECT_EQ(FromProjectContext(ctx), "p");
  for (auto reader :
       {FromModuleContext, FromTableContext, FromGroupContext, FromSuggestContext, FromTableDataContext,
        FromFlowContext, FromDetailContext, FromTraceIDContext, FromUserIDContext, FromTagContext}) {
    EXPECT_THAT(reader(ctx), IsEmpty());
  }
  EXPECT_EQ(FromFocusContext(ctx), 0);
  EXPECT_FALSE(FromStackContext(ctx).has_value());
}

// Advice and focus travel beside the error text, which stays that of the cause. NewErrorContext
// copies them into the context along with the text as detail.
TEST_F(ContextFieldsTest, ErrorContextTakesAdviceOnlyFromTheErrorItself) {
  common::Error cause("connection refused");
  common::Error notice = NewErrorFocusNotice("请检查网络", cause);
  EXPECT_EQ(notice.text(), "connection refused");
  EXPECT_TRUE(notice.is_log_error());
  EXPECT_EQ(notice.focus(), FocusNotice);

  common::Context direct = NewErrorContext(common::Context(), notice);
  EXPECT_EQ(FromSuggestContext(direct), "请检查网络");
  EXPECT_EQ(FromFocusContext(direct), FocusNotice);
  EXPECT_EQ(FromDetailContext(direct), "connection refused");

  // An error that wraps a noticed error is not itself one.
  common::Error wrapped = common::Wrapf(notice, "健康检查: {}", notice);
  // The wrapped error's own text becomes the detail, but the advice and focus of the inner notice
  // are not searched for.
  common::Context indirect = NewErrorContext(common::Context(), wrapped);
  EXPECT_EQ(FromSuggestContext(indirect), "");
  EXPECT_EQ(FromFocusContext(indirect), 0);
  EXPECT_EQ(FromDetailContext(indirect), "健康检查: connection refused");
}

// With nullptr as the cause the text is empty, yet advice and focus are still carried.
TEST_F(ContextFieldsTest, FocusNoticeWithoutAnError) {
  common::Error notice = NewErrorFocusNotice("advice", nullptr);
  EXPECT_EQ(notice.text(), "");
  EXPECT_EQ(notice.suggest(), "advice");
  EXPECT_EQ(notice.focus(), FocusNotice);
}

TEST_F(ContextFieldsTest, StackFieldIsTheTextThenTheRecordedFrames) {
  common::Error notice = NewErrorFocusNotice("advice", common::Error("boom"));
  auto fields = getFields(NewStackContext(common::Context(), notice));
  std::string stack = TextOf(fields, "stack");
  // rfind with position 0 is a prefix test: the stack field has to begin with the error text.
  ASSERT_EQ(stack.rfind("boom", 0), 0u);
  EXPECT_EQ(stack, notice.text() + notice.stack());
#if defined(__GLIBC__)
  // On glibc at least one line break must follow, so an empty list of frames fails here. On other
  // platforms only the concatenation above is checked.
  EXPECT_NE(stack.find('\n'), std::string::npos);
#endif
}

}  // namespace
}  // namespace logging
