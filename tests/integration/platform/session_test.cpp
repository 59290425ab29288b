// The session client against a fake driver service on 127.0.0.1.
#include <atomic>
#include <set>

#include "await.h"
#include "child_process.h"
#include "platform_fixture.h"
#include "runtime/duration.h"
#include "runtime/readiness.h"

namespace platform_test {
namespace {

using fake_platform::Health;
using fake_platform::Stream;

// The tests loop over this table, and its seven entries match the literal 7 they compare stream
// counts with; a new stream needs a change in both places.
constexpr Stream kAllStreams[] = {Stream::kSchema,   Stream::kStart, Stream::kRun,      Stream::kWriteTag,
                                  Stream::kBatchRun, Stream::kDebug, Stream::kHttpProxy};

// Metadata values travel as the lowercase hex of their UTF-8 bytes: "svc" is 73 76 63, and each
// Chinese character takes three bytes, so the driver id mixes multi-byte and ASCII text.
TEST_F(PlatformTest, OpensSevenStreamsWithHexMetadata) {
  Connect();
  for (Stream s : kAllStreams) {
    SCOPED_TRACE(fake_platform::StreamName(s));
    auto md = platform_->Metadata(s);
    EXPECT_EQ(md["serviceid"], "737663");         // svc
    EXPECT_EQ(md["projectid"], "70726f6a");       // proj
    EXPECT_EQ(md["driverid"], "e9a9b1e58aa831");  // 驱动1
    EXPECT_EQ(md["drivername"], "6a74383038");    // jt808
  }
  for (const char* prefix :
       {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(Logged(std::string(prefix) + ": stream连接成功"));
    // Exactly one start line per stream shows that the session came up at the first attempt, with
    // no reopening behind it.
    EXPECT_EQ(logs_->Count(std::string(prefix) + ": 启动stream"), 1u);
  }
  EXPECT_EQ(client_->StreamCount(), 7);
  // The timers as SetUp set them: 300ms and 50ms, stretched by the time scale.
  const runtime::DriverGrpcConfig& cfg = runtime::Cfg().DriverGrpc;
  // At scale 1 the expected text is a literal, so the printed form of the durations is checked
  // too. At other scales it is built from the configured values, because the stretched timers are
  // not known here.
  const std::string timers = test_support::TimeScale() == 1
                                 ? std::string("Health:{RequestTime:300ms Retry:3} WaitTime:50ms")
                                 : "Health:{RequestTime:" + runtime::FormatDuration(cfg.Health.RequestTime) +
                                       " Retry:3} WaitTime:" + runtime::FormatDuration(cfg.WaitTime);
  auto dial = logs_->With("连接driver: 配置={Host:127.0.0.1 Port:" + std::to_string(platform_->port()) + " " +
                          timers + " Timeout:10s Limit:4}");
  // Exactly one record means one dial; the assertion also guards the index in the next line.
  ASSERT_EQ(dial.size(), 1u);
  EXPECT_EQ(dial[0].value("module", ""), "运行驱动");
}

// An answer of "not serving" is still an answer: it must not count as a failed health check, nor
// lead to a new dial.
TEST_F(PlatformTest, NotServingKeepsTheSession) {
  fake_platform::Options opts;
  opts.health = Health::kNotServing;
  Connect(opts);
  // Well past several stream-count checks (every WaitTime x Retry).
  ASSERT_TRUE(platform_->WaitUntil([&] { return platform_->HealthChecks() >= 12; }, Scaled(10s)));
  EXPECT_TRUE(Logged("健康检查: 找到流数量=7", 2));
  // One opening over the whole wait means that the session was not replaced; a new round would
  // have opened the schema stream again.
  EXPECT_EQ(platform_->StreamsOpened(Stream::kSchema), 1);
  EXPECT_EQ(logs_->Count("健康检查: 健康检查第 1 次错误"), 0u);
}

// With Retry at 3, a round makes 3 + 1 = 4 attempts. The test expects error lines numbered 1 to 4,
// no fifth, and then a new round.
TEST_F(PlatformTest, SilentHealthCheckEndsTheRoundAfterRetryPlusOneAttemptsAndReconnects) {
  Connect();
  // Health checks fall silent only after the session is up, so the failures hit a working session
  // and not its start.
  platform_->SetHealth(Health::kUnresponsive);
  ASSERT_TRUE(Logged("健康检查: 健康检查第 4 次错误"));
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto records = logs_->With("健康检查: 健康检查第 " + std::to_string(i) + " 次错误");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("module", ""), "健康检查");
    // The status tells a call that ran into its deadline from one that was refused or could not
    // connect.
    EXPECT_NE(records[0].value("detail", "").find("DeadlineExceeded"), std::string::npos)
        << records[0].dump();
  }
  // Health is restored only after the four records have been read; from here on a round can
  // succeed again.
  platform_->SetHealth(Health::kServing);
  // The next round dials again and reopens every stream.
  ASSERT_TRUE(platform_->WaitUntil(
      [&] { return platform_->StreamsOpened(Stream::kHttpProxy) >= 2 && platform_->OpenStreams() == 7; },
      Scaled(10s)));
  EXPECT_TRUE(Logged("健康检查: 正常"));
  EXPECT_EQ(logs_->Count("健康检查: 健康检查第 5 次错误"), 0u);
  // One start line belongs to the first session and at least one more to the round that followed
  // the failures.
  EXPECT_GE(logs_->Count("健康检查: 启动"), 2u);
}

TEST_F(PlatformTest, SixStreamsOfSevenRestartTheSession) {
  StartPlatform();
  // The refusal is set between starting the platform and starting the client, so that even the
  // first attempt finds only six streams.
  platform_->RefuseStream(Stream::kHttpProxy, true);
  StartClient();
  ASSERT_TRUE(Logged("健康检查: 找到流数量不匹配,应为=7,实际为=6"));
  EXPECT_TRUE(Logged("httpProxy: stream创建错误"));
  // The round ends and a new one dials again.
  EXPECT_TRUE(Logged("健康检查: 启动", 2));
  // A lower bound, because the number of rounds that have passed by now depends on timing.
  EXPECT_GE(platform_->StreamsOpened(Stream::kSchema), 1);
}

TEST_F(PlatformTest, MessagesOverTheLimitEndTheStreamWhichReopens) {
  Connect();  // Limit 4 MiB
  // 5 x 1,048,576 is 5,242,880 bytes, above the limit of 4 x 1,048,576 = 4,194,304. The assertion
  // covers only the sending; the failure shows up in the log afterwards.
  ASSERT_TRUE(platform_->Debug(std::string(5 * 1'048'576, 'x')));
  ASSERT_TRUE(Logged("调试: stream创建错误"));
  auto failed = logs_->With("调试: stream创建错误");
  EXPECT_NE(failed[0].value("detail", "").find("ResourceExhausted"), std::string::npos) << failed[0].dump();
  // Both conditions are needed: seven open streams could still be the state before the failure,
  // and a second opening of the debug stream alone says nothing about the others.
  ASSERT_TRUE(platform_->WaitUntil(
      [&] { return platform_->StreamsOpened(Stream::kDebug) >= 2 && platform_->OpenStreams() == 7; },
      Scaled(10s)));
  // 3 MiB stays under the limit, so the reopened stream must carry a large message as well as a
  // small one.
  EXPECT_EQ(Result(platform_->Debug(std::string(3 * 1'048'576, 'y'))).value("code", 0), 200);
}

TEST_F(PlatformTest, StopEndsWorkersAndHealthCheckPromptly) {
  Connect();
  auto before = std::chrono::steady_clock::now();
  client_->Stop();
  // The bound covers the whole call to Stop, so a worker that sat out a long timer or a pending
  // call before ending would show up here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, Scaled(2s));
  // These counts are read without waiting, so the lines must have been written by the time Stop
  // returns.
  EXPECT_EQ(logs_->Count("停止驱动管理连接"), 1u);
  EXPECT_EQ(logs_->Count("健康检查: 停止"), 1u);
  EXPECT_EQ(logs_->Count("schema: 通过上下文关闭stream检查"), 1u);
  // The platform learns of the closing over the network, so its side is waited for, while the
  // client's own count must already be 0.
  EXPECT_TRUE(platform_->WaitOpenStreams(0, Scaled(5s)));
  EXPECT_EQ(client_->StreamCount(), 0);
  // Streams closed by the driver's own stop end as expected: one information
  // line each, no error.
  for (const char* prefix :
       {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    SCOPED_TRACE(prefix);
    const auto closed = logs_->With(std::string(prefix) + ": stream随驱动停止关闭");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].value("level", ""), "INFO");
  }
  // This goes through the records of the whole test, so an error logged during the connect phase
  // fails it too.
  for (const auto& r : logs_->Json()) EXPECT_NE(r.value("level", ""), "ERROR") << r.dump();
  EXPECT_EQ(runtime::CurrentReadiness().streamsOpen, 0);
}

TEST_F(PlatformTest, UnreachablePlatformIsNamedInItsErrorsAndTheWaitingLine) {
  // Nothing listens on the port: every stream fails to open, every health call fails.
  runtime::Cfg().DriverGrpc.Port = test_support::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(runtime::Cfg().DriverGrpc.Port);
  StartClient();
  // Waiting for a second failure of the same stream makes sure that a retry has happened before
  // the waiting line is counted.
  ASSERT_TRUE(Logged("schema: stream创建错误", 2));
  ASSERT_TRUE(Logged("健康检查: 健康检查第 1 次错误"));
  for (const char* msg :
       {"schema: stream创建错误", "httpProxy: stream创建错误", "健康检查: 健康检查第 1 次错误"}) {
    SCOPED_TRACE(msg);
    // The address has to be in every matching record, including those of later retries.
    for (const auto& r : logs_->With(msg)) EXPECT_EQ(r.value("address", ""), address) << r.dump();
  }
  // Many rounds have come and gone: the waiting line was written once, at the start.
  const std::string waiting = "等待平台推送驱动配置: 平台地址=" + address + ",收到配置前不受理终端连接";
  const auto lines = logs_->With(waiting);
  // One record despite the retries: the line must not be repeated with each attempt to connect.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("level", ""), "INFO");
  EXPECT_EQ(lines[0].value("module", ""), "运行驱动");
}

TEST_F(PlatformTest, ReadinessFollowsTheStreamsAndTheFirstConfiguration) {
  // Readiness is shared state reached through free functions, so it is cleared before the test and
  // again at its end to keep tests independent.
  runtime::ResetReadiness();
  // The captured counter lives in the lambda, hence mutable: the first start call fails and later
  // ones succeed. The failure is wrapped in Status so that both branches of the conditional have a
  // common type.
  driver_.start = [n = 0](const common::Context&, const common::Bytes&) mutable {
    return ++n == 1 ? common::Status(common::Fail("端口占用")) : common::Ok();
  };
  Connect();
  ASSERT_TRUE(test_support::Eventually([] { return runtime::CurrentReadiness().streamsOpen == 7; }));
  EXPECT_FALSE(runtime::CurrentReadiness().configured);
  // A refused configuration is no configuration.
  EXPECT_EQ(Result(platform_->PushStart(R"({"id":"i1"})")).value("code", 0), 400);
  EXPECT_FALSE(runtime::CurrentReadiness().configured);
  EXPECT_EQ(Result(platform_->PushStart(R"({"id":"i1"})")).value("code", 0), 200);
  EXPECT_TRUE(runtime::CurrentReadiness().configured);
  platform_->Shutdown();
  EXPECT_TRUE(test_support::Eventually([] { return runtime::CurrentReadiness().streamsOpen == 0; }));
  EXPECT_TRUE(runtime::CurrentReadiness().configured);  // what was pushed is still served
  runtime::ResetReadiness();
}

TEST_F(PlatformTest, StartPushSetsLevelGroupAndDeviceTables) {
  Connect();
  // Each case sets the level before the push and states whether debug is enabled afterwards. An
  // absent "debug" key must leave the level alone, which differs from an explicit false.
  struct Case {
    const char* name;
    logging::LogLevel before;
    std::string config;
    bool debug_after;
  };
  const Case cases[] = {
      {"debug absent keeps debug", logging::DebugLevel, R"({"id":"i1","tables":[]})", true},
      {"debug absent keeps info", logging::InfoLevel, R"({"id":"i1"})", false},
      {"debug true", logging::InfoLevel, R"({"id":"i1","debug":true})", true},
      {"debug false lowers debug", logging::DebugLevel, R"({"id":"i1","debug":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::SetLevel(c.before);
    auto res = Result(platform_->PushStart(c.config));
    // The whole envelope is compared, so a missing or additional key fails the test as well as a
    // wrong code.
    EXPECT_EQ(res, nlohmann::json::parse(R"({"code":200,"error":"","result":null})"));
    EXPECT_EQ(logging::IsLevelEnabled(logging::DebugLevel), c.debug_after);
  }
  // The last case leaves debug switched off, so it is turned on again for the rest of the test.
  logging::SetLevel(logging::DebugLevel);

  // Device d1 is listed under both tables and d2 only under t1, which separates the single-table
  // lookup from the full set.
  const std::string two_tables =
      R"({"id":"i1","groupId":"g7","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},)"
      R"({"id":"t2","devices":[{"id":"d1"}]}]})";
  auto res = Result(platform_->PushStart(two_tables));
  EXPECT_EQ(res.value("code", 0), 200);
  auto snap = tables_->Get();
  // table_of keeps one table per device, here t2, the later of the two that list d1, while
  // tables_of keeps both.
  EXPECT_EQ(snap->table_of.at("d1"), "t2");
  EXPECT_EQ(snap->tables_of.at("d1"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(snap->table_of.at("d2"), "t1");
  EXPECT_EQ(runtime::GroupID(), "g7");
  {
    // The driver's records are also written by its calls, hence the lock. The block ends before
    // the next push, so a driver call that needs the same mutex is not held up.
    std::lock_guard lock(driver_.mu);
    EXPECT_EQ(driver_.configs.back(), two_tables);  // the raw bytes reach the driver
  }

  // A document that is not JSON, or not the expected shape, is refused; the tables stay.
  for (const char* bad : {"{not json", R"({"tables":{"id":"t9"}})", R"({"debug":"yes"})", ""}) {
    SCOPED_TRACE(bad);
    // The number of recorded configurations is taken anew for each bad document and compared after
    // the answer; an equal count means that the driver was not called.
    std::size_t starts;
    {
      std::lock_guard lock(driver_.mu);
      starts = driver_.configs.size();
    }
    auto refused = Result(platform_->PushStart(bad));
    EXPECT_EQ(refused.value("code", 0), 400);
    EXPECT_FALSE(refused.value("error", "").empty());
    // The key is checked first because operator[] on a non-const JSON object inserts a null for a
    // missing key, which would make is_null() true by itself.
    EXPECT_TRUE(refused.contains("result") && refused["result"].is_null());
    EXPECT_EQ(tables_->Get()->table_of.at("d1"), "t2");
    std::lock_guard lock(driver_.mu);
    EXPECT_EQ(driver_.configs.size(), starts);
  }
}

TEST_F(PlatformTest, StartFailureIsAnsweredWith400) {
  // The driver's error text must reach the platform unchanged in the "error" field, with a null
  // result beside it.
  driver_.start = [](const common::Context&, const common::Bytes&) {
    return common::Status(common::Fail("端口占用"));
  };
  Connect();
  auto res = Result(platform_->PushStart(R"({"id":"i1"})"));
  EXPECT_EQ(res, nlohmann::json::parse(R"({"code":400,"error":"端口占用","result":null})"));
}

TEST_F(PlatformTest, ConfigurationIsPushedWhenTheStartStreamOpens) {
  fake_platform::Options opts;
  // The configuration is part of the platform's options, so it arrives without an explicit push
  // from the test.
  opts.start_config = R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d5"}]}]})";
  Connect(opts);
  ASSERT_TRUE(platform_->WaitUntil(
      [&] {
        std::lock_guard lock(driver_.mu);
        return !driver_.configs.empty();
      },
      Scaled(10s)));
  // The lookup follows as soon as the driver has recorded the configuration, so the tables have to
  // be in place before the driver is called.
  EXPECT_EQ(tables_->Lookup("d5"), (std::pair<std::string, std::size_t>{"t1", 1}));
}

TEST_F(PlatformTest, RequestsAreAnsweredInTheEnvelope) {
  // The return type is spelled out because the two return statements yield different types. The
  // serial number comes back in the result, which ties each answer to its request: "s1" gives
  // {"sent":"s1"}.
  driver_.run = [](const common::Context&, const runtime::Command& c) -> common::Result<nlohmann::json> {
    if (c.Id == "bad") return common::Fail("设备不在线");
    return nlohmann::json{{"sent", c.SerialNo}};
  };
  Connect();
  // The request is wrapped in a function so that it is sent inside the loop, under its own trace.
  // The order of the cases matters, since the checks at the end index the driver's records by
  // position.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> send;
    const char* want;
  };
  const Case cases[] = {
      {"run ok", [&] { return platform_->Run("t1", "d1", "s1", R"({"cmd":"x"})"); },
       R"({"code":200,"error":"","result":{"sent":"s1"}})"},
      {"run failure", [&] { return platform_->Run("t1", "bad", "s2", "{}"); },
       R"({"code":400,"error":"设备不在线","result":null})"},
      {"schema is a JSON string", [&] { return platform_->Schema(); },
       R"({"code":200,"error":"","result":"{\"type\":\"object\"}"})"},
      {"write tag", [&] { return platform_->WriteTag("t1", "d3", "s3", "{}"); },
       R"({"code":200,"error":"","result":{"written":"d3"}})"},
      {"batch run without ids", [&] { return platform_->BatchRun("t1", {}, "s4", "{}"); },
       R"({"code":200,"error":"","result":{"count":0}})"},
      {"batch run",
       [&] {
         return platform_->BatchRun("t1", {"a", "b"}, "s5", "{}");
       },
       R"({"code":200,"error":"","result":{"count":2}})"},
      {"debug", [&] { return platform_->Debug("ping"); }, R"({"code":200,"error":"","result":"ping"})"},
      {"proxy without headers", [&] { return platform_->HttpProxy("GET", std::nullopt, "b"); },
       R"({"code":200,"error":"","result":{"body":"b","type":"GET"}})"},
      {"proxy with headers", [&] { return platform_->HttpProxy("POST", R"({"A":["1","2"]})", ""); },
       R"({"code":200,"error":"","result":{"body":"","type":"POST"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(Result(c.send()), nlohmann::json::parse(c.want));
  }
  std::lock_guard lock(driver_.mu);
  ASSERT_GE(driver_.commands.size(), 1u);
  const runtime::Command& first = driver_.commands.front();
  EXPECT_EQ(first.Table, "t1");
  EXPECT_EQ(first.Id, "d1");
  EXPECT_EQ(first.SerialNo, "s1");
  EXPECT_EQ(std::string(first.Command.begin(), first.Command.end()), R"({"cmd":"x"})");
  ASSERT_EQ(driver_.batch.size(), 2u);
  // A batch without ids still reaches the driver, as an empty list, and is answered with a count
  // of 0.
  EXPECT_TRUE(driver_.batch[0].Ids.empty());
  EXPECT_EQ(driver_.batch[1].Ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(driver_.proxied.size(), 2u);
  // Absent headers reach the driver as an empty map and are not an error, unlike headers that
  // cannot be decoded.
  EXPECT_TRUE(driver_.proxied[0].empty());
  EXPECT_EQ(driver_.proxied[1].at("A"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(PlatformTest, UndecodableProxyHeadersAreRefusedWithoutCallingTheDriver) {
  Connect();
  // Three ways to be wrong: an array in place of an object, a plain string where a list of strings
  // belongs, and truncated JSON.
  for (const char* headers : {R"(["a"])", R"({"A":"1"})", "{"}) {
    SCOPED_TRACE(headers);
    auto res = Result(platform_->HttpProxy("GET", headers, ""));
    EXPECT_EQ(res.value("code", 0), 400);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(res.value("error", "").rfind("httpProxy流错误:", 0), 0u) << res.dump();
    EXPECT_TRUE(res["result"].is_null());
  }
  std::lock_guard lock(driver_.mu);
  EXPECT_TRUE(driver_.proxied.empty());
}

TEST_F(PlatformTest, RequestContextEndsOnceTheResultIsSentAndCarriesItsFields) {
  // Shared with the driver call and the context's callback, which may run
  // after a failed test has left.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::string table, device, module;
    std::optional<common::Context::Clock::time_point> deadline;
  };
  auto seen = std::make_shared<Seen>();
  driver_.run = [seen](const common::Context& ctx,
                       const runtime::Command&) -> common::Result<nlohmann::json> {
    {
      // The lock is released before the callback is registered. The callback takes the same
      // non-recursive mutex, so holding it there would deadlock if the callback ran at once.
      std::lock_guard lock(seen->mu);
      seen->table = logging::FromTableContext(ctx);
      seen->device = logging::FromTableDataContext(ctx);
      seen->module = logging::FromModuleContext(ctx);
      seen->deadline = ctx.deadline();
    }
    ctx.OnCancel([seen] {
      std::lock_guard lock(seen->mu);
      seen->ended = true;
      seen->cv.notify_all();
    });
    return nlohmann::json(nullptr);
  };
  Connect();
  EXPECT_EQ(Result(platform_->Run("t1", "d1", "s1", "{}")).value("code", 0), 200);
  std::unique_lock lock(seen->mu);
  // The predicate covers a context that ended before the wait began, as well as spurious wakeups.
  // The lock stays held afterwards for the reads below.
  EXPECT_TRUE(seen->cv.wait_for(lock, Scaled(5s), [&] { return seen->ended; }));
  EXPECT_EQ(seen->table, "t1");
  EXPECT_EQ(seen->device, "d1");
  EXPECT_EQ(seen->module, "执行指令");
  ASSERT_TRUE(seen->deadline.has_value());
  // Some of the time has already passed, so only an upper bound can be checked. The subtraction
  // compiles only while the context's clock is the system clock.
  EXPECT_LE(*seen->deadline - std::chrono::system_clock::now(), 10s);
}

TEST_F(PlatformTest, RequestsOfOneStreamRunConcurrently) {
  // The first command waits until the second has arrived: both must be in the
  // driver at once. Shared with the driver calls, which may outlive a failed test.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  // The first call raises inside to 1 and waits, which releases the mutex; the second raises it to
  // 2 and wakes the first, and both succeed. If requests ran one after another, the first would
  // time out and answer "alone" with code 400.
  driver_.run = [meeting](const common::Context&, const runtime::Command&) -> common::Result<nlohmann::json> {
    std::unique_lock lock(meeting->mu);
    ++meeting->inside;
    meeting->cv.notify_all();
    if (!meeting->cv.wait_for(lock, Scaled(5s), [&] { return meeting->inside >= 2; })) {
      return common::Fail("alone");
    }
    return nlohmann::json(meeting->inside);
  };
  Connect();
  // Both commands are sent before either result is read; waiting for the first answer here would
  // leave that command alone in the driver.
  auto a = platform_->Run("t1", "d1", "s1", "{}");
  auto b = platform_->Run("t1", "d2", "s2", "{}");
  EXPECT_EQ(Result(a).value("code", 0), 200);
  EXPECT_EQ(Result(b).value("code", 0), 200);
}

}  // namespace
}  // namespace platform_test

namespace platform_test {
namespace {

// The platform goes away and comes back on the same port: the session comes
// back once, requests are answered again within 5 s, and no stream-count
// check tears the fresh session down while its streams reopen.
TEST_F(PlatformTest, RestartedPlatformGetsTheSessionBackOnce) {
  using Clock = std::chrono::steady_clock;
  Connect();
  // The port is saved before the platform object is destroyed, because the replacement must listen
  // where the client keeps dialling.
  const int port = platform_->port();
  platform_->Shutdown();
  platform_.reset();
  // The client has to notice the loss first; otherwise streams of the old session could be
  // mistaken for the new one.
  ASSERT_TRUE(test_support::Eventually([&] { return client_->StreamCount() == 0; }, 10s));

  // Started directly: the client is running and reads the (unchanged) port setting.
  fake_platform::Options opts;
  opts.port = port;
  auto p = fake_platform::FakePlatform::Start(std::move(opts));
  ASSERT_TRUE(p) << p.error().text();
  platform_ = std::move(*p);
  const auto restarted = Clock::now();
  ASSERT_TRUE(platform_->WaitOpenStreams(7, Scaled(5s)));
  EXPECT_EQ(Result(platform_->Debug("again")).value("code", 0), 200);
  EXPECT_LT(Clock::now() - restarted, Scaled(5s));
  // The baseline is taken once the session is back, so rounds spent dialling during the outage do
  // not count.
  const std::size_t rounds = logs_->Count("健康检查: 启动");

  // Several check periods (WaitTime x Retry) later: still the same streams.
  const int checks = platform_->HealthChecks();
  ASSERT_TRUE(platform_->WaitUntil([&] { return platform_->HealthChecks() >= checks + 12; }, Scaled(10s)));
  for (Stream s : kAllStreams) {
    SCOPED_TRACE(fake_platform::StreamName(s));
    // The counters belong to the new platform object, so 1 means opened once since the restart,
    // with no second opening during the checks.
    EXPECT_EQ(platform_->StreamsOpened(s), 1);
  }
  EXPECT_EQ(platform_->OpenStreams(), 7);
  EXPECT_EQ(logs_->Count("健康检查: 启动"), rounds);  // no session round was torn down
}

}  // namespace
}  // namespace platform_test
