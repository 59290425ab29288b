#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/system.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "runtime/pprof.h"

namespace runtime {
namespace {

TEST(Pprof, AddressPutsIPv6HostsInBrackets) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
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
      std::thread probe([&] {
        common::SetThreadName("pprof-probe");
        named.set_value();
        leave.get_future().wait();
      });
      named.get_future().wait();
      auto threads = client.Get("/debug/pprof/threads");
      leave.set_value();
      probe.join();
      ASSERT_TRUE(threads);
      EXPECT_TRUE(threads->body.starts_with("threads: ")) << threads->body;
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

TEST(Pprof, ListenFailureLeavesTheEndpointAbsent) {
  asio::io_context io;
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
    logging::SetDefault(previous);
    EXPECT_EQ(server->port(), 0);

    const std::string address = "127.0.0.1:" + c.port;
    const auto records = sink->Json();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["level"], "INFO");
    EXPECT_EQ(records[0]["msg"], "pprof启动: 地址=" + address);
    EXPECT_EQ(records[1]["level"], "ERROR");
    const std::string msg = records[1]["msg"];
    EXPECT_TRUE(msg.starts_with("pprof启动: 地址=" + address + ". listen tcp " + address + ": ")) << msg;
  }
}

}  // namespace
}  // namespace runtime
