// The load mode's bookkeeping, and a load run against a small platform of the
// test's own on 127.0.0.1 that leaves some reports unanswered until too late.
#include "jt808_sim/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <optional>
#include <thread>

#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808/splitter.h"

namespace jt808_sim {
namespace {

using std::chrono::milliseconds;

// Each row sends one report at t0 and offers one reply. The reply yields a latency only if its
// serial matches a report that is still outstanding, and that latency is the time since Sent: 12
// ms for the first row.
TEST(OutstandingReport, MatchesOnlyTheReportItWaitsFor) {
  const auto t0 = LoadClock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::uint16_t sent;
    std::uint16_t answered;
    milliseconds after;
    bool expireFirst;  // the report was given up before the reply came
    bool counts;
  };
  const Case cases[] = {
      {"its own serial", 7, 7, milliseconds(12), false, true},
      {"another serial", 7, 6, milliseconds(12), false, false},
      {"its serial after it was given up", 7, 7, milliseconds(10001), true, false},
      {"serial wrapped around", 65535, 65535, milliseconds(3), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutstandingReport r(milliseconds(10000));
    r.Sent(c.sent, t0);
    if (c.expireFirst) {
      // 10001 ms is past the 10000 ms timeout, so the report is given up here and the matching
      // serial that follows finds nothing to answer.
      EXPECT_TRUE(r.Expire(t0 + c.after));
    }
    auto latency = r.Answered(c.answered, t0 + c.after);
    EXPECT_EQ(latency.has_value(), c.counts);
    if (latency) {
      EXPECT_EQ(*latency, c.after);
    }
    // Only the "another serial" row is still waiting: a reply that doesn't match must leave the
    // report outstanding, while an answer or an expiry ends the wait.
    EXPECT_EQ(r.Waiting(), !c.counts && !c.expireFirst);
  }
}

TEST(OutstandingReport, ExpiresAtItsDeadlineAndAnswersOnce) {
  const auto t0 = LoadClock::time_point{} + std::chrono::hours(1);
  OutstandingReport r(milliseconds(100));
  EXPECT_FALSE(r.Expire(t0));  // nothing outstanding
  r.Sent(1, t0);
  EXPECT_FALSE(r.Expire(t0 + milliseconds(99)));
  EXPECT_TRUE(r.Expire(t0 + milliseconds(100)));
  // A report expires once. A second true here would let a caller that counts losses count the same
  // report twice.
  EXPECT_FALSE(r.Expire(t0 + milliseconds(200)));
  // The same object takes a new report after an expiry.
  r.Sent(2, t0);
  EXPECT_TRUE(r.Answered(2, t0 + milliseconds(5)).has_value());
  EXPECT_FALSE(r.Answered(2, t0 + milliseconds(6)).has_value());  // a duplicate reply
}

TEST(LoadStats, QuantilesByNearestRankAndMerge) {
  LoadStats a, b;
  // The samples 1 to 100 ms are split over two objects, so the quantiles below come out right only
  // if Merge pools the samples themselves. With 100 samples the nearest rank for 0.5 is the 50th,
  // which is 50 ms.
  for (int ms = 1; ms <= 60; ++ms) a.Answer(milliseconds(ms));
  for (int ms = 61; ms <= 100; ++ms) b.Answer(milliseconds(ms));
  a.sent = 61;
  a.lost = 1;
  b.sent = 40;
  // Both parts cover the same 20 seconds, and Merge must not add them up: 100 answers / 20 s gives
  // the 5.0 expected below, where 40 s would give 2.5. Counting sent reports would give 5.05.
  a.seconds = b.seconds = 20;
  a.Merge(b);
  EXPECT_EQ(a.answered, 100u);
  EXPECT_EQ(a.sent, 101u);
  EXPECT_EQ(a.lost, 1u);
  EXPECT_DOUBLE_EQ(a.LatencyMs(0.5), 50.0);
  EXPECT_DOUBLE_EQ(a.LatencyMs(0.99), 99.0);
  EXPECT_DOUBLE_EQ(a.LatencyMs(1.0), 100.0);
  // Quantile 0 has no rank of its own and falls to the smallest sample.
  EXPECT_DOUBLE_EQ(a.LatencyMs(0.0), 1.0);
  EXPECT_DOUBLE_EQ(a.ReportsPerSecond(), 5.0);
  EXPECT_EQ(LoadStats{}.LatencyMs(0.99), 0.0);
  EXPECT_NE(a.SummaryJson().find(R"("sent":101,"answered":100,"lost":1,"p50Ms":50.000,"p99Ms":99.000)"),
            std::string::npos)
      << a.SummaryJson();
}

TEST(SampleProcess, ReadsThisProcess) {
  auto s = SampleProcess(static_cast<int>(getpid()));
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->rssKiB, 0u);
  EXPECT_FALSE(SampleProcess(-1).has_value());
}

// Answers registration and authentication; withholds the reply to every
// location report whose serial is a multiple of three and sends it, stale,
// just before the reply to the next report.
class StingyPlatform final {
 public:
  // Port 0 lets the system pick a free port. Accept is spawned before the thread starts, so run()
  // finds work and doesn't return at once.
  StingyPlatform() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Accept never finishes by itself, so run() has to be stopped before the join, and the thread
  // must be joined before the members it uses are destroyed.
  ~StingyPlatform() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Written on the io_ thread and read by the test's thread, hence atomic.
  std::atomic<int> answered{0};
  std::atomic<int> withheld{0};

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  // The socket is taken by value so that the coroutine owns it for as long as the connection is
  // served.
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    jt808::FrameSplitter splitter;
    std::array<std::uint8_t, 1024> buf;
    // Serial of the one report still owed a reply. It is local to the connection, so a stale reply
    // goes back to the terminal that sent the report.
    std::optional<std::uint16_t> held;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Collects the replies to all frames completed by one read, in order, for a single write.
      common::Bytes out;
      auto reply = [&](const jt808::Message& m, std::uint16_t type, common::Bytes body) {
        auto f = jt808::EncodeFrame(jt808::ReplyHead(m, type, 0), body);
        if (f) out.insert(out.end(), f->begin(), f->end());
      };
      // The serial is passed apart from m so that an older report can be answered while m supplies
      // the header and type. It goes out high byte first: 259 becomes 1, 3.
      auto general = [&](const jt808::Message& m, std::uint16_t serial) {
        reply(m, jt808::PLATFORM_COMMONUSERESP,
              {static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial),
               static_cast<std::uint8_t>(m.Type >> 8), static_cast<std::uint8_t>(m.Type), 0});
      };
      (void)splitter.Split(std::span<const std::uint8_t>(buf.data(), n),
                           [&](std::span<const std::uint8_t> f) {
                             auto r = DecodeReply(f);
                             if (!r) return;
                             const auto& m = r->msg;
                             if (m.Type == jt808::TERMINAL_REGISTER) {
                               reply(m, jt808::TERMINAL_REGISTERRESP,
                                     {static_cast<std::uint8_t>(m.SerialNumber >> 8),
                                      static_cast<std::uint8_t>(m.SerialNumber), 0, 'c', 'o', 'd', 'e'});
                             } else if (m.Type == jt808::UP_POSINFO) {
                               // Serial 3 gets no reply; when serial 4 arrives, the reply to 3
                               // goes out first, then the one to 4. Stale replies are not added to
                               // answered.
                               if (held) general(m, *held);
                               held.reset();
                               if (m.SerialNumber % 3 == 0) {
                                 held = m.SerialNumber;
                                 ++withheld;
                               } else {
                                 general(m, m.SerialNumber);
                                 ++answered;
                               }
                             } else {
                               general(m, m.SerialNumber);
                             }
                           });
      // A read may end inside a frame and leave nothing to send yet.
      if (!out.empty())
        co_await asio::async_write(socket, asio::buffer(out),
                                   asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // Declared first because acceptor_ is built from it and must be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(RunLoad, CountsWithheldRepliesAsLostAndStaleRepliesAsNothing) {
  StingyPlatform platform;
  LoadOptions o;
  o.port = platform.port();
  for (int i = 0; i < 4; ++i) {
    Identity id;
    id.phone = std::to_string(13900000000LL + i);
    id.plate = "测A0000" + std::to_string(i);
    o.vehicles.push_back(id);
  }
  o.rate = 20;
  o.duration = milliseconds(600);
  // A withheld reply comes only with the terminal's next report, so it is stale only if that
  // report follows after this timeout has run out.
  o.replyTimeout = milliseconds(100);
  o.connectSpread = milliseconds(20);
  o.settle = milliseconds(200);
  o.threads = 2;
  o.watchPid = static_cast<int>(getpid());
  auto r = RunLoad(o);
  const auto& s = r.stats;
  EXPECT_EQ(s.terminals, 4u);
  EXPECT_EQ(s.authenticated, 4u);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_GT(platform.withheld.load(), 0);
  // This includes a withheld report with no successor, whose reply is never sent at all.
  EXPECT_EQ(s.lost, static_cast<std::uint64_t>(platform.withheld.load()));
  EXPECT_EQ(s.answered, static_cast<std::uint64_t>(platform.answered.load()));
  // Every report ends as either answered or lost; a stale reply must change neither count.
  EXPECT_EQ(s.sent, s.answered + s.lost);
  EXPECT_EQ(s.latenciesUs.size(), s.answered);
  // The samples are optional and two are dereferenced below, so the test has to stop here if one
  // is absent.
  ASSERT_TRUE(r.before && r.reporting && r.reported);
  EXPECT_GE(r.reported->cpuMs, r.before->cpuMs);
}

}  // namespace
}  // namespace jt808_sim
