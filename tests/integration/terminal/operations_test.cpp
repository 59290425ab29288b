// The operator's view of a running driver: readiness, the live sessions as
// JSON, the Prometheus counters, the live page rendered by a real browser, the
// log's lines and the listener's address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "await.h"
#include "jt808/message_ids.h"
#include "jt808_sim/blocking_terminal.h"
#include "mqtt_subscriber.h"
#include "stack.h"

namespace terminal_it {
namespace {

using namespace std::chrono_literals;
using jt808_sim::BlockingTerminal;
using jt808_sim::Identity;
using Clock = std::chrono::steady_clock;

Identity Vehicle(int i, jt808_sim::Edition edition) {
  Identity id;
  id.phone = Phone(i);
  id.plate = Plate(i);
  id.terminalId = fmt::format("T{:06d}", i);
  id.edition = edition;
  return id;
}

// Series (name with its labels, as written) to value.
using Samples = std::map<std::string, double>;

Samples ParseExposition(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto at = line.rfind(' ');
    if (at == std::string::npos) continue;
    out[line.substr(0, at)] = std::stod(line.substr(at + 1));
  }
  return out;
}

double Value(const Samples& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? 0 : it->second;
}

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest()
      : httpPort_(test_support::FreePort()),
        stack_(FleetJson(4), "5", "",
               fmt::format("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"{}\"\n", httpPort_)),
        data_(stack_.broker.uri(), "data/#"),
        http_("127.0.0.1", httpPort_) {
    http_.set_connection_timeout(5s);
    http_.set_read_timeout(10s);
    EXPECT_TRUE(test_support::WaitForPort(httpPort_, Clock::now() + 10s, stack_.driver.get()))
        << stack_.Log();
  }

  std::string Get(const std::string& path) {
    auto res = http_.Get(path);
    if (!res) {
      ADD_FAILURE() << "GET " << path << " failed: " << httplib::to_string(res.error());
      return "";
    }
    EXPECT_EQ(res->status, 200) << path;
    return res->body;
  }
  nlohmann::json Sessions() { return nlohmann::json::parse(Get("/sessions")); }
  Samples Metrics() { return ParseExposition(Get("/metrics")); }

  // Reads `what` until `done` holds for it or 10 s pass; gives the last reading.
  template <typename Read, typename Done>
  auto AwaitReading(Read read, Done done) {
    const auto deadline = Clock::now() + 10s;
    auto value = read();
    while (!done(value) && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);  // the endpoint is polled: nothing notifies a test
      value = read();
    }
    return value;
  }

  std::unique_ptr<BlockingTerminal> LoggedIn(int i, jt808_sim::Edition edition) {
    auto t = std::make_unique<BlockingTerminal>(Vehicle(i, edition), "127.0.0.1", stack_.port);
    EXPECT_TRUE(t->connected());
    EXPECT_TRUE(t->Login().has_value()) << stack_.Log();
    return t;
  }

  std::uint16_t httpPort_;
  Stack stack_;
  test_support::MqttSubscriber data_;
  httplib::Client http_;
};

TEST_F(OperationsTest, SessionsListedAndCountersMove) {
  // The stack's own probe of the terminal port is accepted once the platform
  // has pushed the configuration, and ends at once: start counting after it.
  const Samples before = AwaitReading([&] { return Metrics(); },
                                      [](const Samples& s) {
                                        return Value(s, "jt808_connections_accepted_total") >= 1 &&
                                               Value(s, "jt808_connections_open") == 0;
                                      });
  ASSERT_EQ(Value(before, "jt808_connections_accepted_total"), 1);
  auto t1 = LoggedIn(1, jt808_sim::Edition::k2013);
  auto t2 = LoggedIn(2, jt808_sim::Edition::k2019);
  // Connected, never registered: listed without a phone, not authenticated.
  BlockingTerminal t3(Vehicle(3, jt808_sim::Edition::k2013), "127.0.0.1", stack_.port);
  ASSERT_TRUE(t3.connected());

  auto doc =
      AwaitReading([&] { return Sessions(); }, [](const nlohmann::json& d) { return d["count"] == 3; });
  ASSERT_EQ(doc["count"], 3) << doc.dump();
  std::map<std::string, nlohmann::json> byPhone;
  for (const auto& s : doc["sessions"]) byPhone[s["phone"].get<std::string>()] = s;
  struct Row {
    const char* name;
    std::string phone, plate, edition;
    bool authenticated;
  };
  const Row rows[] = {
      {"2013 header, logged in", Phone(1), Plate(1), "2013", true},
      {"2019 header, logged in", Phone(2), Plate(2), "2019", true},
      {"connected only", "", "", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(byPhone.count(r.phone)) << doc.dump();
    const auto& s = byPhone[r.phone];
    EXPECT_EQ(s["plate"], r.plate);
    EXPECT_EQ(s["edition"], r.edition);
    EXPECT_EQ(s["authenticated"], r.authenticated);
    EXPECT_TRUE(s["remote"].get<std::string>().starts_with("127.0.0.1:")) << s.dump();
    ASSERT_TRUE(s["connectedSince"].is_string()) << s.dump();
    EXPECT_TRUE(std::regex_match(s["connectedSince"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << s.dump();
    if (r.authenticated) {
      // Times in this form order as text.
      ASSERT_TRUE(s["lastMessage"].is_string()) << s.dump();
      EXPECT_GE(s["lastMessage"].get<std::string>(), s["connectedSince"].get<std::string>());
    } else {
      EXPECT_TRUE(s["lastMessage"].is_null()) << s.dump();
    }
  }

  // Three reports from one terminal, each answered: counted in before the reply.
  for (int i = 0; i < 3; ++i) {
    t1->Send(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
    auto r = t1->Next();
    ASSERT_TRUE(r.has_value()) << stack_.Log();
  }
  // Two online points and three reports reach the broker.
  const auto published = [&](const Samples& s) {
    return Value(s, "jt808_points_published_total") - Value(before, "jt808_points_published_total");
  };
  // The record updates of the two registrations complete on their own time,
  // and a frame is counted once its write has completed, which may be just
  // after the terminal has read it.
  const std::string updates = R"(jt808_platform_call_seconds_count{method="UpdateTableData"})";
  const std::string replies = R"(jt808_frames_out_total{msg_id="0x8001"})";
  const Samples after = AwaitReading([&] { return Metrics(); },
                                     [&](const Samples& s) {
                                       return published(s) >= 5 &&
                                              Value(s, updates) - Value(before, updates) >= 2 &&
                                              Value(s, replies) - Value(before, replies) >= 5;
                                     });
  EXPECT_EQ(published(after), 5);
  const auto delta = [&](const std::string& series) { return Value(after, series) - Value(before, series); };
  EXPECT_EQ(delta(R"(jt808_frames_in_total{msg_id="0x0200"})"), 3);
  EXPECT_EQ(delta(R"(jt808_frames_in_total{msg_id="0x0100"})"), 2);
  EXPECT_EQ(delta(R"(jt808_frames_in_total{msg_id="0x0102"})"), 2);
  EXPECT_EQ(delta(R"(jt808_frames_out_total{msg_id="0x8100"})"), 2);
  EXPECT_EQ(delta(R"(jt808_frames_out_total{msg_id="0x8001"})"), 5);  // two authentications, three reports
  EXPECT_EQ(delta("jt808_connections_accepted_total"), 3);
  EXPECT_EQ(Value(after, "jt808_connections_open"), 3);
  EXPECT_EQ(Value(after, R"(jt808_sessions{state="authenticated"})"), 2);
  EXPECT_EQ(Value(after, R"(jt808_sessions{state="connected"})"), 1);
  EXPECT_EQ(delta("jt808_broker_publish_seconds_count"), 5);
  // The platform session: its streams are open and the record updates of the
  // two registrations were timed.
  EXPECT_EQ(Value(after, R"(jt808_platform_stream_open{stream="Start"})"), 1);
  EXPECT_GE(delta(updates), 2);

  // The terminal hangs up: counted as closed by the peer, and gone from the list.
  t1->Close();
  const auto closed = AwaitReading([&] { return Metrics(); },
                                   [&](const Samples& s) {
                                     return Value(s, R"(jt808_connections_closed_total{reason="eof"})") >
                                            Value(before, R"(jt808_connections_closed_total{reason="eof"})");
                                   });
  EXPECT_EQ(Value(closed, R"(jt808_connections_closed_total{reason="eof"})") -
                Value(before, R"(jt808_connections_closed_total{reason="eof"})"),
            1);
  doc = AwaitReading([&] { return Sessions(); }, [](const nlohmann::json& d) { return d["count"] == 2; });
  EXPECT_EQ(doc["count"], 2) << doc.dump();
  for (const auto& s : doc["sessions"]) EXPECT_NE(s["phone"], Phone(1));
}

// Polls `read` until `done` holds for its value or `timeout` passes; gives the last value.
template <typename Read, typename Done>
auto Await(Read read, Done done, std::chrono::seconds timeout = 20s) {
  const auto deadline = Clock::now() + test_support::Scaled(timeout);
  auto value = read();
  while (!done(value) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // the endpoint is polled: nothing notifies a test
    value = read();
  }
  return value;
}

// "/ready" through each state an operator meets: the platform has not pushed
// the vehicles yet, ready, the broker gone and back, the platform gone.
class ReadinessTest : public ::testing::Test {
 protected:
  ReadinessTest()
      : httpPort_(test_support::FreePort()),
        stack_("", "4", "",
               fmt::format("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"{}\"\n", httpPort_)),
        http_("127.0.0.1", httpPort_) {
    http_.set_connection_timeout(5s);
    http_.set_read_timeout(10s);
    EXPECT_TRUE(test_support::WaitForPort(httpPort_, Clock::now() + 10s, stack_.driver.get()))
        << stack_.Log();
  }

  struct Reading {
    int status = 0;
    nlohmann::json body;
    Samples metrics;
  };
  Reading Read() {
    Reading r;
    auto res = http_.Get("/ready");
    if (!res) return r;
    r.status = res->status;
    r.body = nlohmann::json::parse(res->body, nullptr, false);
    if (auto m = http_.Get("/metrics")) r.metrics = ParseExposition(m->body);
    return r;
  }
  // Reads until "/ready" names exactly `missing`; checks the status and the gauges then.
  void ExpectMissing(const nlohmann::json& missing, std::chrono::seconds timeout = 20s) {
    const Reading r =
        Await([&] { return Read(); },
              [&](const Reading& r) { return r.body.is_object() && r.body["missing"] == missing; }, timeout);
    ASSERT_TRUE(r.body.is_object()) << stack_.Log();
    ASSERT_EQ(r.body["missing"], missing) << r.body.dump() << "\n" << stack_.Log();
    std::cout << "  /ready " << r.status << " " << r.body.dump() << "\n";
    EXPECT_EQ(r.status, missing.empty() ? 200 : 503);
    EXPECT_EQ(r.body["ready"], missing.empty());
    const auto has = [&](const char* what) {
      return std::find(missing.begin(), missing.end(), what) == missing.end();
    };
    EXPECT_EQ(Value(r.metrics, "jt808_broker_connected"), has("broker") ? 1 : 0);
    EXPECT_EQ(Value(r.metrics, "jt808_configuration_received"), has("configuration") ? 1 : 0);
    if (has("platform")) {
      EXPECT_EQ(Value(r.metrics, "jt808_platform_streams_open"), 7);
    } else {
      EXPECT_LT(Value(r.metrics, "jt808_platform_streams_open"), 7);
    }
  }
  std::size_t LogCount(const std::string& msg) {
    std::size_t n = 0;
    std::istringstream in(stack_.Log());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) ++n;
    }
    return n;
  }

  std::uint16_t httpPort_;
  Stack stack_;
  httplib::Client http_;
};

TEST_F(ReadinessTest, ReadyOnlyWithConfigurationBrokerAndPlatform) {
  // Streams open, broker connected, nothing pushed: not ready, and the log says why.
  ExpectMissing({"configuration"});
  EXPECT_EQ(LogCount("等待平台推送驱动配置: 平台地址=127.0.0.1:" + std::to_string(stack_.platform->port()) +
                     ",收到配置前不受理终端连接"),
            1u)
      << stack_.Log();
  auto pushed = stack_.platform->PushStart(FleetJson(1));
  ASSERT_TRUE(pushed);
  ExpectMissing(nlohmann::json::array());

  // The broker goes away and comes back: one error line, one information line.
  stack_.broker.Stop();
  ExpectMissing({"broker"});
  stack_.broker.Start();
  ExpectMissing(nlohmann::json::array(), 60s);
  EXPECT_EQ(LogCount("MQTT 已连接"), 2u) << stack_.Log();
  std::size_t lost = 0;
  std::istringstream in(stack_.Log());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "").starts_with("MQTT Lost错误: ")) {
      ++lost;
      EXPECT_EQ(j["level"], "ERROR");
    }
  }
  EXPECT_EQ(lost, 1u);

  // The platform goes away: what was pushed is still served, the streams are not there.
  stack_.platform->Shutdown();
  ExpectMissing({"platform"});
}

// Every line the driver writes with JSON logs parses as a JSON record, also
// the version line and the codec's diagnostic lines (which active-safety
// reports cause); with text logs these stay the plain lines they were.
TEST(DriverLog, EveryLineOfAJsonLogParses) {
  for (const std::string format : {"json", "text"}) {
    SCOPED_TRACE(format);
    Stack stack(FleetJson(1), "4", "", "", format);
    {
      BlockingTerminal t(Vehicle(1, jt808_sim::Edition::k2013), "127.0.0.1", stack.port);
      ASSERT_TRUE(t.connected());
      ASSERT_TRUE(t.Login().has_value()) << stack.Log();
      jt808_sim::Position p;
      p.activeSafety = true;
      for (int i = 0; i < 3; ++i) {
        t.Send(jt808::UP_POSINFO, jt808_sim::LocationBody(p));
        ASSERT_TRUE(t.Next().has_value()) << stack.Log();
      }
    }
    stack.driver->Stop();  // SIGTERM: the driver's own stop
    const std::string log = stack.Log();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    std::map<std::string, std::size_t> count;  // by message
    std::size_t errors = 0;
    for (const auto& line : lines) {
      if (format == "json") {
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "not a JSON record: " << line;
        ++count[j.value("msg", "")];
        if (j.value("level", "") == "ERROR") {
          ++errors;
          ADD_FAILURE() << "error in a clean run: " << line;
        }
      } else {
        ++count[line];
      }
    }
    if (format == "json") {
      EXPECT_EQ(nlohmann::json::parse(lines.front()).value("msg", ""),
                std::string("版本:  v") + JT808_VERSION);
      EXPECT_EQ(count["终端监听: 地址=[::]:" + std::to_string(stack.port)], 1u) << log;
      EXPECT_EQ(count["执行指令: stream随驱动停止关闭"], 1u) << log;
      EXPECT_EQ(count["发现驾驶员状态检测报警ID"], 3u) << log;
      EXPECT_EQ(count["获取驾驶员状态检测报警"], 3u) << log;
      EXPECT_EQ(errors, 0u);
    } else {
      // The plain lines are as they were: the version line on standard error
      // with the date, the codec's lines on standard output as they are.
      EXPECT_TRUE(std::regex_search(
          log,
          std::regex(std::string(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 版本:  v)") + JT808_VERSION + "\n")))
          << log;
      EXPECT_EQ(count["发现驾驶员状态检测报警ID"], 3u) << log;
      EXPECT_EQ(count["获取驾驶员状态检测报警"], 3u) << log;
    }
  }
}

// Whether a TCP connection to `host`:`port` is accepted.
bool Accepts(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address(host), port}, ec);
  return !ec;
}

// server.host binds the listener to one address; without it every address
// is served. The start line names what the listener took.
TEST(DriverListener, BindsTheConfiguredAddressAndSaysWhich) {
  struct Case {
    const char* name;
    std::string serverSettings;
    const char* address;  // the start line's address, before the port
    bool otherLoopbackServed;
  };
  const Case cases[] = {
      {"every address", "", "[::]", true},
      {"one address", "  host: 127.0.0.1\n", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack(FleetJson(1), "4", c.serverSettings);
    EXPECT_TRUE(Accepts("127.0.0.1", stack.port));
    EXPECT_EQ(Accepts("127.0.0.2", stack.port), c.otherLoopbackServed);
    const std::string want = fmt::format("终端监听: 地址={}:{}", c.address, stack.port);
    EXPECT_NE(stack.Log().find("\"msg\":\"" + want + "\""), std::string::npos) << stack.Log();
  }
}

// Runs `command`, giving its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

TEST_F(OperationsTest, LivePageListsBothTerminalsInABrowser) {
  const std::string browser = Chromium();
  if (browser.empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it): the live page is not "
                    "rendered";
  }
  auto t1 = LoggedIn(1, jt808_sim::Edition::k2013);
  auto t2 = LoggedIn(2, jt808_sim::Edition::k2019);
  auto doc =
      AwaitReading([&] { return Sessions(); }, [](const nlohmann::json& d) { return d["count"] == 2; });
  ASSERT_EQ(doc["count"], 2) << doc.dump();

  test_support::TempDir profile;
  const std::string dom = Output(fmt::format(
      "timeout 90 {} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir={} "
      "--dump-dom http://127.0.0.1:{}/live 2>{}/chromium.log",
      browser, profile.path(), httpPort_, stack_.dir.path()));
  ASSERT_FALSE(dom.empty()) << "chromium printed no document; see " << stack_.dir.path() << "/chromium.log";
  // Rows the page's script made: the embedded data alone holds no table cells.
  for (int i : {1, 2}) {
    SCOPED_TRACE(Phone(i));
    EXPECT_NE(dom.find("<td>" + Phone(i) + "</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>" + Plate(i) + "</td>"), std::string::npos) << dom;
  }
  EXPECT_NE(dom.find(R"(<span id="count">2</span>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>jt808_connections_open</td>"), std::string::npos) << dom;
  // The broker connection and the platform streams at the top.
  EXPECT_NE(dom.find(R"(<td id="broker">connected</td>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<td id="streams">7 of 7 open</td>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<td id="configuration">received</td>)"), std::string::npos) << dom;
  EXPECT_LT(dom.find(R"(id="readiness")"), dom.find(R"(id="sessions")")) << dom;
}

}  // namespace
}  // namespace terminal_it
