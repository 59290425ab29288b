// Which path carries a record update: the driver's own HTTP/2 channel, or the
// gRPC library when the operator turns the channel off.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/system.h"
#include "platform_fixture.h"
#include "runtime/config.h"

namespace platform_test {
namespace {

class UpdateRoutingTest : public PlatformTest {
 protected:
  void TearDown() override {
    PlatformTest::TearDown();
    runtime::Cfg().DriverGrpc.Updates = saved_;
  }

 private:
  decltype(runtime::DriverGrpcConfig::Updates) saved_ = runtime::Cfg().DriverGrpc.Updates;
};

TEST_F(UpdateRoutingTest, TheHttp2SettingChoosesThePathOfRecordUpdates) {
  struct Case {
    bool http2;
    bool want_own_channel;  // answered on the HTTP/2 channel's thread
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.http2);
    runtime::Cfg().DriverGrpc.Updates.Http2 = c.http2;
    Connect();
    // Shared with the callback, which may run after a failed test has left.
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::string thread;
      std::string text;
    };
    auto out = std::make_shared<Outcome>();
    // A deadline and no cancellation: the reporting paths' context.
    client_->UpdateTableDataAsync(common::Context().WithTimeout(Scaled(5s)), R"({"table":"t1"})",
                                  [out](common::Result<std::string> r) {
                                    {
                                      std::lock_guard lock(out->mu);
                                      out->done = true;
                                      out->thread = common::ThreadName();
                                      out->text = r ? "ok" : r.error().text();
                                    }
                                    out->cv.notify_all();
                                  });
    {
      std::unique_lock lock(out->mu);
      ASSERT_TRUE(out->cv.wait_for(lock, Scaled(5s), [&] { return out->done; }));
      EXPECT_EQ(out->text, "ok");
      EXPECT_EQ(out->thread == "platform-h2", c.want_own_channel) << out->thread;
    }
    auto calls = platform_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, R"({"table":"t1"})");
    client_->Stop();
    client_.reset();
    platform_->Shutdown();
    platform_.reset();
  }
}

}  // namespace
}  // namespace platform_test
