/*
 * Exercises the diagnostic HTTP server by starting it on a loopback address and requesting its
 * pages with a real client. The readiness test sets process-wide state through free functions and
 * then reads it back from the running server as a status code, a JSON body and metrics. The
 * failure test holds a port itself and captures the log, because a failed listen shows only in a
 * port of 0 and in the records written. Each server is started with port "0" where it should
 * succeed, so the system picks a free one and tests do not collide.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/system.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "runtime/pprof.h"
#include "runtime/readiness.h"

namespace runtime {
namespace {

TEST(Pprof, AddressPutsIPv6HostsInBrackets) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  // An IPv6 host contains colons itself, so without brackets the port could not be told apart. A
  // zone such as %eth0 stays inside them, and an empty host leaves just ":6060".
  for (const Case& c : std::vector<Case>{{"::1", "6060", "[::1]:6060"},
                                         {"127.0.0.1", "6060", "127.0.0.1:6060"},
                                         {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
                                         {"localhost", "6060", "localhost:6060"},
                                         {"", "6060", ":6060"}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(PprofServer::Address(c.host, c.port), c.want);
  }
}

// Whether this machine can bind the IPv6 loopback.
bool HaveIPv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  asio::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  // Bind runs only if open succeeded, so the first error stays in ec. Port 0 asks for any free
  // port, and the acceptor gives it back when the function returns.
  if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

TEST(Pprof, ServesTheDiagnosticPages) {
  struct Case {
    const char* host;
    const char* client_host;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}) {
    SCOPED_TRACE(c.host);
    // Machines without IPv6 skip this case instead of failing it.
    if (std::string(c.host) == "::1" && !HaveIPv6Loopback()) continue;
    auto server = PprofServer::Start(PprofConfig{true, c.host, "0"});
    ASSERT_GT(server->port(), 0);

    httplib::Client client(c.client_host, server->port());
    auto index = client.Get("/debug/pprof/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    for (const char* page : {"threads", "memory", "fds", "uptime", "version"}) {
      EXPECT_NE(index->body.find(std::string("href=\"") + page + "\""), std::string::npos) << page;
    }
    auto version = client.Get("/debug/pprof/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, std::string("v") + JT808_VERSION + "\n");
    {
      // A thread of the test's own, named as the driver names its threads.
      std::promise<void> named, leave;
      // The first promise tells the test that the name is set, the second keeps the thread alive
      // until the page has been fetched. Without them the page could be read before the naming or
      // after the thread's end.
      std::thread probe([&] {
        common::SetThreadName("pprof-probe");
        named.set_value();
        leave.get_future().wait();
      });
      named.get_future().wait();
      auto threads = client.Get("/debug/pprof/threads");
      // Release and join come before the assertions: a failing ASSERT returns from the test, and
      // destroying a thread that is still joinable ends the process.
      leave.set_value();
      probe.join();
      ASSERT_TRUE(threads);
      EXPECT_TRUE(threads->body.starts_with("threads: ")) << threads->body;
      // The tab and line break around the name make it match as a whole last column.
      EXPECT_NE(threads->body.find("\tpprof-probe\n"), std::string::npos) << threads->body;
    }
    auto memory = client.Get("/debug/pprof/memory");
    ASSERT_TRUE(memory);
    EXPECT_NE(memory->body.find("VmRSS:"), std::string::npos) << memory->body;
    EXPECT_NE(memory->body.find("VmHWM:"), std::string::npos) << memory->body;
    auto fds = client.Get("/debug/pprof/fds");
    ASSERT_TRUE(fds);
    EXPECT_TRUE(fds->body.starts_with("open descriptors: ")) << fds->body;
    auto missing = client.Get("/debug/pprof/heap-of-nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }
}

// The value of an unlabelled series of a Prometheus exposition, or -1.
double Sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The blank after the name keeps out longer names with the same beginning, labelled series and
    // the comment lines starting with "#". For "a 7" and the name "a" the result is 7.
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// "/ready" answers 200 only when nothing is missing, and names what is;
// "/health" answers while the process serves.
TEST(Pprof, ReadyNamesWhatIsMissing) {
  struct Case {
    const char* name;
    bool configured, broker;
    int streams;  // the first n streams open
    int status;
    // Compared as an array, so the order of the names counts. The ready case spells out an empty
    // array because plain braces would give null, which is not equal to it.
    nlohmann::json missing;
  };
  const Case cases[] = {
      {"just started", false, false, 0, 503, {"configuration", "broker", "platform"}},
      {"broker up, platform away", false, true, 0, 503, {"configuration", "platform"}},
      {"streams open, no configuration pushed", false, true, 7, 503, {"configuration"}},
      {"configured, broker lost", true, false, 7, 503, {"broker"}},
      {"configured, one stream down", true, true, 6, 503, {"platform"}},
      {"ready", true, true, 7, 200, nlohmann::json::array()},
  };
  auto server = PprofServer::Start(PprofConfig{true, "127.0.0.1", "0"});
  ASSERT_GT(server->port(), 0);
  httplib::Client client("127.0.0.1", server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state outlives a case, and one server answers for all of them, so each case starts from
    // a reset.
    ResetReadiness();
    if (c.configured) MarkConfigured();
    SetBrokerConnected(c.broker);
    // Sets all seven streams explicitly: with 6, indexes 0 to 5 are open and index 6 is closed,
    // which is enough for the platform to be reported missing.
    for (int i = 0; i < 7; ++i) SetPlatformStreamOpen(i, i < c.streams);
    auto res = client.Get("/ready");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // With exceptions turned off, malformed text gives a value that is not an object, so the next
    // check fails and prints the body.
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body["ready"], c.status == 200);
    EXPECT_EQ(body["missing"], c.missing);
    EXPECT_EQ(body["configuration"], c.configured);
    EXPECT_EQ(body["broker"], c.broker);
    EXPECT_EQ(body["platformStreams"], c.streams);
    EXPECT_EQ(body["platformStreamsWanted"], 7);
    // The same state in the counters.
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(Sample(metrics->body, "jt808_broker_connected"), c.broker ? 1 : 0);
    EXPECT_EQ(Sample(metrics->body, "jt808_platform_streams_open"), c.streams);
    EXPECT_EQ(Sample(metrics->body, "jt808_configuration_received"), c.configured ? 1 : 0);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    // Stays 200 in the cases where readiness answers 503.
    EXPECT_EQ(health->status, 200);
  }
  ResetReadiness();
}

TEST(Pprof, ListenFailureLeavesTheEndpointAbsent) {
  asio::io_context io;
  // Keeps the port occupied until the test ends, so the first case must fail to bind.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(taken.local_endpoint().port());
  struct Case {
    const char* name;
    std::string port;
  };
  for (const Case& c : std::vector<Case>{
           {"port taken", port}, {"port not a number", "http"}, {"port out of range", "70000"}}) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<test_support::LogCapture>();
    const logging::Logger previous = logging::Default();
    logging::SetDefault(logging::Logger(logging::Format::kJson, sink, {}, logging::DebugLevel));
    auto server = PprofServer::Start(PprofConfig{true, "127.0.0.1", c.port});
    // Restored right after the start, so the capture holds only what Start logged and a failing
    // assertion cannot leave it installed.
    logging::SetDefault(previous);
    // Start still returns an object when listening fails; port 0 is the sign of it.
    EXPECT_EQ(server->port(), 0);

    const std::string address = "127.0.0.1:" + c.port;
    const auto records = sink->Json();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["level"], "INFO");
    EXPECT_EQ(records[0]["msg"], "pprof启动: 地址=" + address);
    EXPECT_EQ(records[1]["level"], "ERROR");
    const std::string msg = records[1]["msg"];
    // Only the beginning is compared, as the reason after the last colon depends on the kind of
    // failure.
    EXPECT_TRUE(msg.starts_with("pprof启动: 地址=" + address + ". listen tcp " + address + ": ")) << msg;
  }
}

}  // namespace
}  // namespace runtime
