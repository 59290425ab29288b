// The record update's HTTP/2 channel against servers and networks that
// misbehave: a connection cut without a word, a GOAWAY at the dial or before
// the answers, an answer that never ends, an address that drops packets,
// stream IDs running out.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_h2_server.h"
#include "update_channel_fixture.h"

namespace platform_test {
namespace {

RawReply Echo(const std::string& body, int) {
  return RawReply{.body = GrpcFrame(OkResponse(RequestData(body)))};
}

using Ms = std::chrono::duration<double, std::milli>;

TEST_F(UpdateChannelTest, ACutConnectionIsFoundByAPingAndItsCallGoesOnTheNext) {
  RawH2Server server(Echo);
  auto ch = Channel(server.port(), [](runtime::H2ChannelOptions& o) {
    o.ping_interval = 100ms;
    o.ping_timeout = 300ms;
    o.reconnect_backoff = 50ms;
  });
  Ending ending(*this, ch);
  ASSERT_EQ(Text(Call(*ch, "first")), "ok: first");
  // The path to the server is cut: nothing it sends arrives, and it gets nothing.
  server.Silence(0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(Call(*ch, "second", 10s)), "ok: second");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(3s));
  EXPECT_EQ(server.Connections(), 2);
  // The cut connection never took the call in: it was answered once, on the next one.
  std::map<std::string, int> answered;
  for (auto& [body, n] : server.Answered()) answered[RequestData(body)] += n;
  EXPECT_EQ(answered, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
}

TEST_F(UpdateChannelTest, AGoAwayAtTheDialEndsInBackOffNotAnotherDial) {
  struct Case {
    const char* name;
    std::chrono::milliseconds goaway_after;
    std::chrono::milliseconds call_timeout;
    const char* want;
  };
  const Case cases[] = {
      // The call waits for the dial, which fails.
      {"call waiting", 0ms, 5s,
       "error: rpc error: code = Unavailable desc = failed to connect to all addresses; last error: "
       "UNAVAILABLE: ipv4:127.0.0.1:{}: GOAWAY received"},
      // The call's deadline passed before the GOAWAY: nothing waits any more.
      {"deadline passed", 300ms, 50ms, "error: rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2Server server(Echo);
    server.GoAwayAtStart(c.goaway_after);
    auto ch = Channel(server.port(), [](runtime::H2ChannelOptions& o) { o.reconnect_backoff = 10s; });
    EXPECT_EQ(Text(Call(*ch, "d", c.call_timeout)), fmt::format(fmt::runtime(c.want), server.port()));
    // A GOAWAY comes a little later, and nothing dials again.
    EXPECT_FALSE(test_support::Eventually([&] { return server.Connections() > 1; }, c.goaway_after + 300ms));
    // Within the back-off a call fails at once, without a dial.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string again = Text(Call(*ch, "again", 5s));
    EXPECT_EQ(again.rfind("error: rpc error: code = Unavailable desc = failed to connect", 0), 0u) << again;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(1s));
    EXPECT_EQ(server.Connections(), 1);
    ch->Close();
  }
}

TEST_F(UpdateChannelTest, AConnectionRetiredBeforeItsAnswersCostsNoBackOff) {
  // The server retires the connection with the first call still unanswered,
  // and answers it later: a working server, whose next connection is dialled at once.
  RawH2Server server(Echo);
  server.RetireAnsweringLater(300ms);
  auto ch = Channel(server.port(), [](runtime::H2ChannelOptions& o) { o.reconnect_backoff = 10s; });
  Ending ending(*this, ch);
  EXPECT_EQ(Text(Call(*ch, "first", 5s)), "ok: first");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(Call(*ch, "second", 5s)), "ok: second");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(1s));
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(UpdateChannelTest, AnAnswerThatNeverEndsIsCutOff) {
  struct Case {
    const char* name;
    RawReply reply;
  };
  const std::string ok = GrpcFrame(OkResponse("r"));
  const Case cases[] = {
      {"one message, then bytes without end", {.body = ok, .endless = std::string(16 * 1024, 'x')}},
      {"small messages without end", {.endless = ok}},
      {"one message as large as allowed, then more",
       {.body = GrpcFrame(std::string(runtime::MessageLimitBytes(kLimitMiB), '\0')).substr(0, 5),
        .endless = std::string(16 * 1024, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2Server server([&](const std::string&, int) { return c.reply; });
    auto ch = Channel(server.port());
    EXPECT_EQ(Text(Call(*ch, "d", Scaled(10s))),
              "error: rpc error: code = Internal desc = more than one answer message");
    ch->Close();
  }
}

// A listener on 127.0.0.1 that takes no connection: its queue is full, so the
// packets of a new one are dropped and the dial waits for an answer that never comes.
class Blackhole final {
 public:
  Blackhole() : acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(0);
    // Connections until one is not taken; the ones taken fill the queue.
    for (int i = 0; i < 8 && !full_; ++i) {
      auto& s = filled_.emplace_back(io_);
      asio::steady_timer timer(io_, 200ms);
      bool connected = false;
      s.async_connect(acceptor_.local_endpoint(), [&](const std::error_code& ec) {
        connected = !ec;
        timer.cancel();
      });
      timer.async_wait([&](const std::error_code& ec) {
        if (!ec) s.close();
      });
      io_.run();
      io_.restart();
      if (!connected) {
        filled_.pop_back();
        full_ = true;
      }
    }
  }
  bool full() const { return full_; }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> filled_;
  bool full_ = false;
};

TEST_F(UpdateChannelTest, AnAddressThatDropsPacketsIsPassedForTheNextOne) {
  Blackhole hole;
  ASSERT_TRUE(hole.full());
  RawH2Server server(Echo);
  auto ch = Channel(server.port(), [&](runtime::H2ChannelOptions& o) {
    o.connect_timeout = 300ms;
    o.endpoints = {hole.endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                            static_cast<std::uint16_t>(server.port()))};
  });
  Ending ending(*this, ch);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(Call(*ch, "d", 10s)), "ok: d");
  // The first address had its whole time limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(UpdateChannelTest, AnIPv6LiteralHostIsDialledAndNamedInBrackets) {
  std::unique_ptr<RawH2Server> server;
  try {
    server = std::make_unique<RawH2Server>(Echo, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto ch = Channel(server->port(), [&](runtime::H2ChannelOptions& o) { o.host = host; });
    EXPECT_EQ(Text(Call(*ch, "d", 10s)), "ok: d");
    ch->Close();
  }
  EXPECT_EQ(server->Authorities(), std::vector<std::string>(2, fmt::format("[::1]:{}", server->port())));
}

// The gaps between the dials the server saw, against the back-off's steps:
// 100 ms, then 1.6 times the one before, at most 200 ms, each up to a fifth longer.
void ExpectBackOff(const std::vector<std::chrono::steady_clock::time_point>& dials) {
  ASSERT_GE(dials.size(), 5u);
  EXPECT_LE(dials.size(), 16u);
  double nominal = 100;
  for (std::size_t i = 1; i < dials.size(); ++i) {
    SCOPED_TRACE(i);
    const double gap = Ms(dials[i] - dials[i - 1]).count();
    EXPECT_GE(gap, nominal - 1);
    // The test's calls come every 10 ms; a busy machine adds more.
    EXPECT_LE(gap, 1.2 * nominal + 10 + Ms(Scaled(100ms)).count());
    nominal = std::min(nominal * 1.6, 200.0);
  }
}

TEST_F(UpdateChannelTest, EveryLossIsFollowedByABackOffThatGrowsToItsCap) {
  struct Case {
    const char* name;
    void (*arrange)(RawH2Server&);
  };
  const Case cases[] = {
      {"dials that fail", [](RawH2Server& s) { s.GoAwayAtStart(); }},
      {"connections lost once ready", [](RawH2Server& s) { s.DropAfterSettings(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2Server server(Echo);
    c.arrange(server);
    auto ch = Channel(server.port(), [](runtime::H2ChannelOptions& o) {
      o.reconnect_backoff = 100ms;
      o.reconnect_backoff_max = 200ms;
    });
    // Calls keep coming, one every 10 ms, for a while.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_FALSE(Call(*ch, "d", 50ms));
      std::this_thread::sleep_for(10ms);
    }
    ExpectBackOff(server.AcceptTimes());
    ch->Close();
  }
}

TEST_F(UpdateChannelTest, CallsGoOnAsAConnectionRunsOutOfStreamIds) {
  RawH2Server server(Echo);
  // Three streams per connection: 2^31 - 5, 2^31 - 3, 2^31 - 1.
  auto ch = Channel(server.port(), [](runtime::H2ChannelOptions& o) { o.first_stream_id = (1u << 31) - 5; });
  Ending ending(*this, ch);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Text(Call(*ch, "s" + std::to_string(i))), "ok: s" + std::to_string(i));
  constexpr std::size_t kCalls = 20;
  Completions done(kCalls);
  std::vector<std::string> results(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto count = done.For(i);
    ch->UpdateTableData("proj", "c" + std::to_string(i), {}, [&results, i, count](Outcome r) {
      results[i] = Text(r);
      count(std::move(r));
    });
  }
  ASSERT_TRUE(done.WaitAll());
  for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], "ok: c" + std::to_string(i));
  EXPECT_GE(server.Connections(), 9);
  for (auto& [body, n] : server.Answered()) EXPECT_EQ(n, 1) << RequestData(body);
  ch->Close();
  ch.reset();
  io_.reset();
  EXPECT_EQ(done.NotOnce(), 0u);
}

}  // namespace
}  // namespace platform_test
