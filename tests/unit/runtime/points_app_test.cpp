// WritePoints and WritePointsAsync of the application, against an in-memory
// connector that records what it is handed and completes when told to.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mq/mq.h"
#include "runtime/app.h"
#include "runtime/config.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// A connector that keeps every asynchronous publish until the test completes it.
class HeldMQ final : public mq::MQ {
 public:
  // `done` is null for a publish that was already completed when it was recorded; a test may call
  // it only for one still held.
  struct Publication {
    common::Context ctx;
    std::vector<std::string> topic;
    std::string payload;
    mq::PublishDone done;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Status Consume(const common::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return common::Ok();
  }
  // Fails on purpose: if the application sent points through the blocking call, the "published"
  // case below would return an error.
  common::Status Publish(const common::Context&, const std::vector<std::string>&, common::ByteView) override {
    return common::Fail("blocking publish is not used for data points");
  }
  // With a preset result, `done` runs before the publish is recorded and while `mu_` is locked. A
  // callback must therefore not call Held or CompleteWith, which take the same non-recursive
  // mutex.
  void PublishAsync(const common::Context& ctx, std::vector<std::string> topic, std::string payload,
                    mq::PublishDone done) override {
    std::lock_guard lock(mu_);
    if (auto_result_) {
      done(*auto_result_);
      held_.push_back({ctx, std::move(topic), std::move(payload), nullptr});
      return;
    }
    held_.push_back({ctx, std::move(topic), std::move(payload), std::move(done)});
  }
  common::Status UnSubscription(const common::Context&, const std::vector<std::string>&) override {
    return common::Ok();
  }

  // Completes every later publish at once with `result`.
  void CompleteWith(common::Status result) {
    std::lock_guard lock(mu_);
    auto_result_ = std::move(result);
  }
  // Returns a copy, so a test can look at the publications and call their `done` without holding
  // the lock. Completing one does not remove it from `held_`.
  std::vector<Publication> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::optional<common::Status> auto_result_;
  std::vector<Publication> held_;
};

// A point that passes validation as it stands; tests spoil one part of it to reach a given error.
Point OnePoint() {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1700000000000;
  Field f;
  f.Tag.ID = "speed";
  f.Value = std::int32_t{60};
  p.Fields.push_back(f);
  return p;
}

class PointsAppTest : public testing::Test {
 protected:
  // The configuration is set before the application is built and is shared by the whole process.
  // The 7 s timeout is the value the deadline check below relies on.
  void SetUp() override {
    Cfg().Project = "p1";
    Cfg().MQ.Timeout = 7s;
    auto mq = std::make_unique<HeldMQ>();
    mq_ = mq.get();
    app_ = std::make_unique<Application>(std::move(mq), nullptr);
  }

  // Borrowed from `app_`, which takes ownership of the connector; valid only while the application
  // lives.
  HeldMQ* mq_ = nullptr;
  std::unique_ptr<Application> app_;
};

TEST_F(PointsAppTest, AsyncHandsTheDocumentOverWithoutWaiting) {
  // The caller's request context is already cancelled: the publish has its own deadline.
  auto [caller, cancel] = common::Context().WithCancel();
  cancel();
  std::promise<common::Status> outcome;
  // The two clock readings enclose the call. The deadline is some moment between them plus 7 s, so
  // it can be bounded exactly without a guessed tolerance.
  auto start = common::Context::Clock::now();
  app_->WritePointsAsync(caller, OnePoint(), [&](common::Status s) { outcome.set_value(std::move(s)); });
  auto end = common::Context::Clock::now();

  auto held = mq_->Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].topic, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(
      held[0].payload,
      R"({"id":"d1","cid":"","source":"device","fields":{"speed":60},"time":1700000000000,"fieldTypes":null})");
  // Shows that the caller's cancellation was not passed on to the publish context.
  EXPECT_FALSE(held[0].ctx.Done());
  ASSERT_TRUE(held[0].ctx.deadline());
  EXPECT_GE(*held[0].ctx.deadline(), start + 7s);
  EXPECT_LE(*held[0].ctx.deadline(), end + 7s);

  auto future = outcome.get_future();
  // A zero wait only polls the future. Before the connector finishes it must be unset; after
  // `held[0].done` returns it must be set already, since the callback runs inside that call.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout) << "done ran before the connector finished";
  held[0].done(common::Fail("broker gone"));
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto st = future.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "broker gone");
}

// The connector's result is preset, so WritePoints gets its completion during the publish and the
// test needs no second thread to release it.
TEST_F(PointsAppTest, BlockingFormReturnsTheConnectorsOutcome) {
  struct Case {
    const char* name;
    common::Status connector;
  } cases[] = {
      {"published", common::Ok()},
      {"publish failed", common::Fail("mqtt publish timed out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mq_->CompleteWith(c.connector);
    auto st = app_->WritePoints(common::Context(), OnePoint());
    EXPECT_EQ(st.has_value(), c.connector.has_value());
    if (!st) {
      EXPECT_EQ(st.error().text(), c.connector.error().text());
    }
  }
  // One publication per case: the failed publish also reached the connector and was not sent a
  // second time.
  EXPECT_EQ(mq_->Held().size(), 2u);
}

TEST_F(PointsAppTest, ValidationFailuresPublishNothing) {
  Point p = OnePoint();
  // The only field is NaN, so nothing is left to publish and the whole point is refused.
  p.Fields[0].Value = std::nan("");
  auto st = app_->WritePoints(common::Context(), p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "数据点为空值");

  // The optional is read straight after the call, so a validation error has to arrive through the
  // callback before WritePointsAsync returns. An empty Point fails on its missing table first.
  std::optional<common::Status> async;
  app_->WritePointsAsync(common::Context(), Point{}, [&](common::Status s) { async = std::move(s); });
  ASSERT_TRUE(async);
  ASSERT_FALSE(*async);
  EXPECT_EQ(async->error().text(), "传入表id为空且未在配置中找到");
  EXPECT_TRUE(mq_->Held().empty());
}

// With the point's own table cleared, d1 is looked up in the replaced snapshot, and the t9 found
// there becomes the third part of the topic.
TEST_F(PointsAppTest, TableComesFromThePushedConfiguration) {
  DeviceTables::Snapshot snap;
  snap.table_of = {{"d1", "t9"}};
  snap.tables_of = {{"d1", {"t9"}}};
  app_->device_tables().Replace(snap);
  mq_->CompleteWith(common::Ok());
  Point p = OnePoint();
  p.Table.clear();
  ASSERT_TRUE(app_->WritePoints(common::Context(), p));
  ASSERT_EQ(mq_->Held().size(), 1u);
  EXPECT_EQ(mq_->Held()[0].topic, (std::vector<std::string>{"data", "p1", "t9", "d1"}));
}

}  // namespace
}  // namespace runtime
