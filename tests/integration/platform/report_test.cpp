// The App reporting operations: unary calls on the fake driver service and
// publications on a real mosquitto broker.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "mosquitto.h"
#include "mq/factory.h"
#include "mqtt_subscriber.h"
#include "platform_fixture.h"
#include "runtime/call_home.h"
#include "runtime/reporter.h"

namespace platform_test {
namespace {

class ReportTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    mq::Config mc;
    mc.Type = "mqtt";
    mc.MQTT.Host = "127.0.0.1";
    mc.MQTT.Port = broker_.port();
    mc.Timeout = 5s;
    runtime::Cfg().MQ = mc;
    auto opened = mq::NewMQ(mc);
    ASSERT_TRUE(opened) << opened.error().text();
    mq_ = std::move(opened->first);
    close_mq_ = std::move(opened->second);
  }
  void TearDown() override {
    PlatformTest::TearDown();
    if (close_mq_) close_mq_();
  }

  runtime::Reporter reporter() { return runtime::Reporter(*mq_, *tables_, client_.get()); }

  test_support::Mosquitto broker_;
  std::unique_ptr<mq::MQ> mq_;
  std::function<void()> close_mq_;
};

const std::string kFleet = R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1","name":"car 1"}]}]})";

TEST_F(ReportTest, UpdateTableDataSendsTheDocumentAndTakesAnEmptyResultAsSuccess) {
  Connect();
  runtime::TableFields fields{{"device.settings.authCode", "abc"}, {"a", 1}};
  auto st = reporter().UpdateTableData(common::Context(), "t1", "d1", fields);
  ASSERT_TRUE(st) << st.error().text();
  auto calls = platform_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "UpdateTableData");
  EXPECT_EQ(calls[0].project, "proj");
  EXPECT_EQ(calls[0].data, R"({"table":"t1","id":"d1","data":{"a":1,"device.settings.authCode":"abc"}})");

  struct Case {
    const char* name;
    fake_platform::UnaryReply reply;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"object result", {true, 0, "", R"({"n":1})"}, ""},
      {"refused, info kept verbatim", {false, 7, "100% 失败 %s", ""}, "100% 失败 %s"},
      {"result not a document", {true, 0, "", "{"}, "?"},
      {"result an array", {true, 0, "", "[1]"}, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->SetUnaryReply("UpdateTableData", c.reply);
    auto r = reporter().UpdateTableData(common::Context(), "t1", "d1", fields);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      if (c.want_error != "?") {
        EXPECT_EQ(r.error().text(), c.want_error);
      }
    }
  }
  for (auto [table, id] : {std::pair{"", "d1"}, std::pair{"t1", ""}}) {
    auto r = reporter().UpdateTableData(common::Context(), table, id, fields);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "表或记录id为空");
  }
}

TEST_F(ReportTest, UpdateTableDataAsyncCompletesFromTheCallback) {
  Connect();
  // Shared with the callbacks, which may run after a failed test has left.
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<common::Status> list;
  };
  auto outcomes = std::make_shared<Outcomes>();
  auto done = [outcomes](common::Status s) {
    std::lock_guard lock(outcomes->mu);
    outcomes->list.push_back(s);
    outcomes->cv.notify_all();
  };
  reporter().UpdateTableDataAsync(common::Context(), "t1", "d1", {{"k", "v"}}, done);
  std::unique_lock lock(outcomes->mu);
  ASSERT_TRUE(outcomes->cv.wait_for(lock, Scaled(5s), [&] { return outcomes->list.size() == 1; }));
  EXPECT_TRUE(outcomes->list[0]) << outcomes->list[0].error().text();
  lock.unlock();
  platform_->SetUnaryReply("UpdateTableData", {false, 1, "no such record", ""});
  reporter().UpdateTableDataAsync(common::Context(), "t1", "d1", {{"k", "v"}}, done);
  lock.lock();
  ASSERT_TRUE(outcomes->cv.wait_for(lock, Scaled(5s), [&] { return outcomes->list.size() == 2; }));
  ASSERT_FALSE(outcomes->list[1]);
  EXPECT_EQ(outcomes->list[1].error().text(), "no such record");
}

// Lowers the process's descriptor limit to the lowest free descriptor, so
// that no new one can be opened while the scope lasts.
class NoSpareDescriptors final {
 public:
  NoSpareDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit full = saved_;
    full.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &full);
  }
  ~NoSpareDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoSpareDescriptors(const NoSpareDescriptors&) = delete;
  NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// An io_context run on a thread of its own with a platform home, as a
// terminal I/O thread runs it. However the test ends, the home is closed and
// the thread joined before the io_context goes.
class HomeThread final {
 public:
  HomeThread() {
    auto started = started_.get_future();
    runner_ = std::thread([this] {
      runtime::PlatformCallHome::Scope scope(home_);
      started_.set_value(std::this_thread::get_id());
      io_.run();
      ended_.set_value();
    });
    id_ = started.get();
  }
  ~HomeThread() { End(Scaled(3s)); }
  HomeThread(const HomeThread&) = delete;
  HomeThread& operator=(const HomeThread&) = delete;

  asio::io_context& io() { return io_; }
  runtime::PlatformCallHome& home() { return home_; }
  std::thread::id id() const { return id_; }

  // Closes the home and lets the io_context run out of work. True when the
  // thread ended by itself within `patience`; otherwise the io_context is
  // stopped, and what it still had to run (the channels' closing) is run here.
  bool End(std::chrono::milliseconds patience) {
    if (!runner_.joinable()) return by_itself_;
    home_.Close();
    work_.reset();
    by_itself_ = ended_future_.wait_for(patience) == std::future_status::ready;
    if (!by_itself_) io_.stop();
    runner_.join();
    if (!by_itself_) {
      io_.restart();
      io_.poll();
    }
    return by_itself_;
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Its reactor is made now, as a terminal I/O thread's is by its sockets.
  asio::steady_timer first_timer_{io_};
  runtime::PlatformCallHome home_{io_};
  std::promise<std::thread::id> started_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::thread runner_;
  std::thread::id id_;
  bool by_itself_ = false;
};

// An I/O thread with a home makes its record updates over a connection of its
// own once that is up: the answers complete on that thread. Until then, and
// when its dial fails, they take the shared channel. Closing the home lets its
// io_context run out of work, and later updates from the thread take the
// shared channel.
TEST_F(ReportTest, UpdatesFromAThreadWithAHomeCompleteOnThatThread) {
  Connect();
  struct Outcome {
    std::thread::id thread;
    common::Status status;
  };
  // Shared with the callbacks, which may run after a failed test has left.
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Outcome> list;
  };
  auto outcomes = std::make_shared<Outcomes>();
  auto done = [outcomes](common::Status s) {
    std::lock_guard lock(outcomes->mu);
    outcomes->list.push_back({std::this_thread::get_id(), std::move(s)});
    outcomes->cv.notify_all();
  };
  HomeThread io;
  const std::thread::id io_id = io.id();
  auto update_on_io = [&](int n) {
    asio::post(io.io(), [this, done, n] {
      for (int i = 0; i < n; ++i) {
        reporter().UpdateTableDataAsync(common::Context().WithTimeout(Scaled(5s)), "t1",
                                        "d" + std::to_string(i), {{"k", "v"}}, done);
      }
    });
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(outcomes->mu);
    return outcomes->cv.wait_for(lock, Scaled(5s), [&] { return outcomes->list.size() >= count; });
  };
  auto last = [&] {
    std::lock_guard lock(outcomes->mu);
    return outcomes->list.back();
  };

  // The shared channel answers (from a thread without a home).
  reporter().UpdateTableDataAsync(common::Context().WithTimeout(Scaled(5s)), "t1", "d0", {{"k", "v"}}, done);
  ASSERT_TRUE(wait_for(1));
  ASSERT_TRUE(last().status) << last().status.error().text();
  {
    // The thread's first update starts the dial of its own connection, which
    // finds no descriptor; the update still succeeds, over the shared channel.
    NoSpareDescriptors full;
    update_on_io(1);
    ASSERT_TRUE(wait_for(2));
  }
  EXPECT_TRUE(last().status) << last().status.error().text();
  EXPECT_NE(last().thread, io_id);
  // Once a later dial has made the own connection, updates complete on the thread.
  const auto give_up = std::chrono::steady_clock::now() + Scaled(10s);
  std::size_t made = 2;
  while (last().thread != io_id && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    update_on_io(1);
    ASSERT_TRUE(wait_for(++made));
    ASSERT_TRUE(last().status) << last().status.error().text();
  }
  ASSERT_EQ(last().thread, io_id) << "no update went over the thread's own connection";

  update_on_io(3);  // made in one turn: they go out together
  ASSERT_TRUE(wait_for(made + 3));
  platform_->SetUnaryReply("UpdateTableData", {false, 1, "no such record", ""});
  update_on_io(1);
  ASSERT_TRUE(wait_for(made + 4));
  {
    std::lock_guard lock(outcomes->mu);
    for (std::size_t i = made; i < made + 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcomes->list[i].thread, io_id);
      EXPECT_EQ(bool(outcomes->list[i].status), i < made + 3);
    }
    EXPECT_EQ(outcomes->list[made + 3].status.error().text(), "no such record");
  }

  // Closed, the home's connection no longer keeps the io_context running; an
  // update made on the thread meanwhile goes over the shared channel.
  io.home().Close();
  update_on_io(1);
  ASSERT_TRUE(wait_for(made + 5));
  {
    std::lock_guard lock(outcomes->mu);
    EXPECT_NE(outcomes->list[made + 4].thread, io_id);
    ASSERT_FALSE(outcomes->list[made + 4].status);
    EXPECT_EQ(outcomes->list[made + 4].status.error().text(), "no such record");
  }
  EXPECT_TRUE(io.End(Scaled(3s))) << "the io_context kept running after the home closed";
}

TEST_F(ReportTest, EventsAndCommandLogsAreValidatedBeforeTheCall) {
  Connect();
  runtime::Event ev{"t1", "d1", "e1", 1700000000000, nlohmann::json{{"x", 1}}};
  ASSERT_TRUE(reporter().WriteEvent(common::Context(), ev));
  runtime::Log log{"sn1", "ok", 1700000000001, "done"};
  ASSERT_TRUE(reporter().RunLog(common::Context(), log));
  auto calls = platform_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].data, R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"x":1}})");
  EXPECT_EQ(calls[1].method, "CommandLog");
  EXPECT_EQ(calls[1].data, R"({"serialNo":"sn1","status":"ok","time":1700000000001,"desc":"done"})");

  const runtime::Event bad_events[] = {
      {"", "d1", "e1", 0, nullptr}, {"t1", "", "e1", 0, nullptr}, {"t1", "d1", "", 0, nullptr}};
  for (const auto& bad : bad_events) {
    auto r = reporter().WriteEvent(common::Context(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "表、设备或事件ID为空");
  }
  auto r = reporter().RunLog(common::Context(), runtime::Log{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "流水号为空");
  EXPECT_EQ(platform_->Calls().size(), 2u);  // none of the refused ones was sent

  platform_->SetUnaryReply("Event", {false, 3, "事件表不存在", ""});
  r = reporter().WriteEvent(common::Context(), ev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "事件表不存在");
}

TEST_F(ReportTest, FindDeviceDecodesTheRecordIntoTheDestination) {
  fake_platform::Options opts;
  opts.start_config = kFleet;
  Connect(opts);
  nlohmann::json dest;
  ASSERT_TRUE(reporter().FindDevice(common::Context(), "t1", "d1", dest));
  EXPECT_EQ(dest, nlohmann::json::parse(R"({"id":"d1","name":"car 1"})"));
  auto lookup = nlohmann::json::parse(platform_->Calls().back().data);
  EXPECT_EQ(
      lookup,
      nlohmann::json::parse(
          R"({"projectId":"proj","service":"svc","driverId":"驱动1","tableId":"t1","tableDataId":"d1"})"));

  auto missing = reporter().FindDevice(common::Context(), "t1", "d9", dest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "记录不存在");
  auto no_id = reporter().FindDevice(common::Context(), "t1", "", dest);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), "设备ID为空");
  platform_->SetUnaryReply("FindTableData", {true, 0, "", "not json"});
  auto undecodable = reporter().FindDevice(common::Context(), "t1", "d1", dest);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().text().rfind("解析请求结果错误: ", 0), 0u) << undecodable.error().text();
}

TEST_F(ReportTest, CallsWithoutASessionFailInsteadOfCrashing) {
  // No client at all.
  nlohmann::json dest;
  auto r = runtime::Reporter(*mq_, *tables_, nullptr).FindDevice(common::Context(), "t1", "d1", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "grpc连接未建立");
  // A client whose platform is not there.
  StartPlatform();
  int port = platform_->port();
  platform_->Shutdown();
  runtime::Cfg().DriverGrpc.Port = port;
  StartClient();
  ASSERT_TRUE(Logged("健康检查: 健康检查第 1 次错误"));
  auto u = reporter().UpdateTableData(common::Context(), "t1", "d1", {{"a", 1}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text().rfind("rpc error: code = ", 0), 0u) << u.error().text();
}

TEST_F(ReportTest, WarningsAndLogLinesArePublished) {
  StartPlatform();
  tables_->Replace({{{"d1", "t1"}, {"d2", "t2"}}, {{"d1", {"t1"}}, {"d2", {"t1", "t2"}}}});
  test_support::MqttSubscriber sub("tcp://127.0.0.1:" + std::to_string(broker_.port()), "#");

  runtime::Warn warn;
  warn.ID = "w1";
  warn.TableDataId = "d1";
  warn.Level = "high";
  warn.Time = std::chrono::system_clock::from_time_t(1700000000);
  ASSERT_TRUE(reporter().WriteWarning(common::Context(), warn));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "warningStorage/proj/t1/d1");
  auto doc = nlohmann::json::parse(m->payload);
  EXPECT_EQ(doc["table"], nlohmann::json::parse(R"({"id":"t1"})"));
  EXPECT_EQ(doc["tableData"], nlohmann::json::parse(R"({"table":"","id":"d1","data":null})"));
  EXPECT_TRUE(doc["fields"].is_null());
  EXPECT_EQ(doc["time"].get<std::string>(), runtime::Rfc3339Local(*warn.Time));

  struct Case {
    const char* name;
    std::string table, device;
    const char* want;
  };
  const Case bad[] = {
      {"unknown device", "", "d9", "传入表id为空且未在配置中找到"},
      {"device of two tables", "", "d2", "传入表id为空且在配置中找到多个表id"},
      {"no device", "t1", "", "设备id为空"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    runtime::Warn w;
    w.TableId = c.table;
    w.TableDataId = c.device;
    auto r = reporter().WriteWarning(common::Context(), w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }

  runtime::WarnRecovery rec;
  auto r = reporter().WriteWarningRecovery(common::Context(), "t1", "d1", rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "报警id为空");
  rec.ID = {"w1", "w2"};
  runtime::WarnTag speed;
  speed.Tag.ID = "speed";
  speed.Value = 12.5;
  struct RecoveryCase {
    const char* name;
    std::optional<std::vector<runtime::WarnTag>> fields;
    nlohmann::json want;  // "recoveryFields"
  };
  const RecoveryCase recoveries[] = {
      {"no fields given", std::nullopt, nullptr},
      {"an empty list given", std::vector<runtime::WarnTag>{}, nlohmann::json::array()},
      {"one field", std::vector<runtime::WarnTag>{speed}, nlohmann::json::array({"speed"})},
  };
  for (const RecoveryCase& c : recoveries) {
    SCOPED_TRACE(c.name);
    rec.Data.Fields = c.fields;
    ASSERT_TRUE(reporter().WriteWarningRecovery(common::Context(), "t1", "d1", rec));
    m = sub.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "warningUpdate/proj/t1/d1");
    doc = nlohmann::json::parse(m->payload);
    EXPECT_EQ(doc["id"], nlohmann::json::parse(R"(["w1","w2"])"));
    const nlohmann::json& got = doc["data"]["recoveryFields"];
    if (c.want.is_array()) {
      ASSERT_TRUE(got.is_array()) << got;
      ASSERT_EQ(got.size(), c.want.size()) << got;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["id"], c.want[i]);
        EXPECT_EQ(got[i]["value"], 12.5);
      }
    } else {
      EXPECT_TRUE(got.is_null()) << got;
    }
  }

  // Published whatever the logger's threshold.
  logging::SetLevel(logging::WarnLevel);
  reporter().Log("error", "t1", "d1", "boom");
  m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "logs/proj/error/t1/d1");
  doc = nlohmann::json::parse(m->payload);
  EXPECT_EQ(doc["message"], "boom");
  EXPECT_EQ(doc["time"].get<std::string>().size(), 19u);  // 2006-01-02 15:04:05
}

}  // namespace
}  // namespace platform_test
