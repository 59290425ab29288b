// The record update's HTTP/2 channel against a real gRPC server, side by side
// with the gRPC library's own client for the same server behaviour.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "await.h"
#include "client_impl.h"
#include "driver.grpc.pb.h"
#include "grpc_h2.h"
#include "raw_h2_server.h"
#include "update_channel_fixture.h"

namespace platform_test {
namespace {

// How the stand-in answers one UpdateTableData call.
struct Answer {
  grpc::Status status = grpc::Status::OK;
  driver::Response response;
};

// A driver service that implements UpdateTableData only (or nothing at all),
// answering from a script, or holding every call until told.
class StandIn final {
 public:
  struct Options {
    int port = 0;
    bool implement = true;
    int max_streams = 0;            // 0: gRPC's default
    int max_connection_age_ms = 0;  // 0: connections live on
  };

  explicit StandIn(Options o) : options_(o), service_(this) {
    // By default every call succeeds with an empty result.
    script_ = [](const driver::Request&) {
      Answer a;
      a.response.set_status(true);
      return a;
    };
    grpc::ServerBuilder b;
    b.AddListeningPort(fmt::format("127.0.0.1:{}", o.port), grpc::InsecureServerCredentials(), &port_);
    b.SetMaxReceiveMessageSize(INT32_MAX);
    b.SetMaxSendMessageSize(INT32_MAX);
    if (o.max_streams > 0) b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, o.max_streams);
    if (o.max_connection_age_ms > 0) {
      b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, o.max_connection_age_ms);
      b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 10'000);
    }
    if (o.implement) {
      b.RegisterService(&service_);
    } else {
      b.RegisterService(&bare_);
    }
    server_ = b.BuildAndStart();
  }
  ~StandIn() { Shutdown(); }

  bool ok() const { return server_ != nullptr; }
  int port() const { return port_; }

  void Shutdown() {
    if (!server_) return;
    ReleaseHeld();
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
  // Ends the server while it still holds calls: they are cancelled.
  void ShutdownHolding() {
    if (!server_) return;
    std::thread release([this] {
      // The server waits for its calls; let it cancel them, then finish them.
      test_support::Eventually([&] { return cancelled_.load() >= HeldCount(); }, 10s);
      ReleaseHeld();
    });
    server_->Shutdown(std::chrono::system_clock::now());
    release.join();
    server_->Wait();
    server_.reset();
  }

  void Script(std::function<Answer(const driver::Request&)> f) {
    std::lock_guard lock(mu_);
    script_ = std::move(f);
  }
  void Hold(bool hold) { hold_.store(hold); }
  std::size_t HeldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void ReleaseHeld() {
    std::vector<Held*> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto* r : held) r->Release();
  }
  std::uint64_t Received() const { return received_.load(); }
  // Client connections seen so far.
  std::size_t Connections() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }
  std::multiset<std::string> Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  // A call answered only when released; counts the cancellations it sees.
  class Held final : public grpc::ServerUnaryReactor {
   public:
    Held(StandIn* s, driver::Response* resp) : s_(s), resp_(resp) {}
    // Answers with success.
    void Release() {
      resp_->set_status(true);
      Finish(grpc::Status::OK);
    }
    void OnCancel() override { s_->cancelled_.fetch_add(1); }
    void OnDone() override { delete this; }

   private:
    StandIn* s_;
    driver::Response* resp_;
  };

  class Service final : public driver::DriverService::CallbackService {
   public:
    explicit Service(StandIn* s) : s_(s) {}
    grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* ctx, const driver::Request* req,
                                              driver::Response* resp) override {
      std::function<Answer(const driver::Request&)> script;
      {
        std::lock_guard lock(s_->mu_);
        s_->data_.insert(req->project() + "|" + req->data());
        s_->peers_.insert(ctx->peer());
        script = s_->script_;
        if (s_->hold_.load()) {
          auto* held = new Held(s_, resp);
          s_->held_.push_back(held);
          s_->received_.fetch_add(1);
          return held;
        }
      }
      auto* reactor = ctx->DefaultReactor();
      Answer a;
      if (script) a = script(*req);
      *resp = a.response;
      s_->received_.fetch_add(1);
      reactor->Finish(a.status);
      return reactor;
    }

   private:
    StandIn* s_;
  };

  Options options_;
  Service service_;
  driver::DriverService::CallbackService bare_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::function<Answer(const driver::Request&)> script_;
  std::atomic<bool> hold_{false};
  std::vector<Held*> held_;
  std::multiset<std::string> data_;
  std::set<std::string> peers_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::size_t> cancelled_{0};
};

TEST_F(UpdateChannelTest, AnswersAsTheGrpcLibraryDoes) {
  const std::string big(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    bool implement;
    std::function<Answer(const driver::Request&)> script;
    std::string data;
    std::optional<std::chrono::milliseconds> timeout;
    bool hold;
  };
  auto ok = [](std::string result) {
    return [result](const driver::Request&) {
      Answer a;
      a.response.set_status(true);
      a.response.set_result(result);
      return a;
    };
  };
  const Case cases[] = {
      {"result bytes", true, ok(R"({"n":1})"), R"({"table":"t1"})", {}, false},
      {"result with every byte value", true, ok(std::string("\0\x01\xff\x80 end", 7)), "d", {}, false},
      {"empty result", true, ok(""), "d", {}, false},
      {"empty request", true, ok("r"), "", {}, false},
      {"echo of the request",
       true,
       [](const driver::Request& r) {
         Answer a;
         a.response.set_status(true);
         a.response.set_result(r.project() + "/" + r.data());
         return a;
       },
       std::string(300'000, 'd'),
       {},
       false},
      {"status false with info",
       true,
       [](const driver::Request&) {
         Answer a;
         a.response.set_status(false);
         a.response.set_code(7);
         a.response.set_info("记录不存在 100%");
         a.response.set_result("ignored");
         return a;
       },
       "d",
       {},
       false},
      {"error status with a Chinese message",
       true,
       [](const driver::Request&) {
         Answer a;
         a.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "表 t1 不存在: 50% 完成\n下一行");
         return a;
       },
       "d",
       {},
       false},
      {"error status without a message",
       true,
       [](const driver::Request&) {
         return Answer{grpc::Status(grpc::StatusCode::INTERNAL, ""), {}};
       },
       "d",
       {},
       false},
      {"answer over the receive limit", true, ok(big), "d", {}, false},
      {"request over the send limit", true, ok("r"), big, {}, false},
      {"method not implemented", false, nullptr, "d", {}, false},
      {"answer after the deadline", true, nullptr, "d", 300ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server({.implement = c.implement});
    ASSERT_TRUE(server.ok());
    if (c.script) server.Script(c.script);
    server.Hold(c.hold);
    auto ch = Channel(server.port());
    const Outcome want = LibraryCall(server.port(), c.data, c.timeout);
    const Outcome got = Call(*ch, c.data, c.timeout);
    EXPECT_EQ(Text(got), Text(want));
    ch->Close();
  }
}

TEST_F(UpdateChannelTest, FailsFastWhileNothingListensAndConnectsOnceTheServerIsUp) {
  const int port = FreePort();
  auto ch = Channel(port);
  const auto t0 = std::chrono::steady_clock::now();
  Outcome first = Call(*ch, "d");
  ASSERT_FALSE(first);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(1s));
  EXPECT_EQ(first.error().text(), LibraryCall(port, "d").error().text());
  // Within the back-off the next call is not even tried.
  Outcome second = Call(*ch, "d");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), first.error().text());

  StandIn server({.port = port});
  ASSERT_TRUE(server.ok());
  std::string last;
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        Outcome r = Call(*ch, "d");
        last = Text(r);
        return static_cast<bool>(r);
      },
      10s))
      << last;
  // The back-off passed before the server was asked.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(server.Received(), 1u);
}

TEST_F(UpdateChannelTest, CallsInFlightWhenTheServerStopsEndOnce) {
  auto server = std::make_unique<StandIn>(StandIn::Options{});
  ASSERT_TRUE(server->ok());
  server->Hold(true);
  constexpr std::size_t kCalls = 50;
  Completions done(kCalls);
  auto ch = Channel(server->port());
  Ending ending(*this, ch);
  for (std::size_t i = 0; i < kCalls; ++i) ch->UpdateTableData("proj", std::to_string(i), {}, done.For(i));
  ASSERT_TRUE(test_support::Eventually([&] { return server->Received() == kCalls; }));
  server->ShutdownHolding();
  ASSERT_TRUE(done.WaitAll());
  EXPECT_EQ(
      done.ok() +
          [&] {
            std::size_t n = 0;
            for (auto& [text, count] : done.errors()) n += count;
            return n;
          }(),
      kCalls);
  // Later calls fail too (nothing listens), and the channel ends cleanly.
  EXPECT_FALSE(Call(*ch, "after"));
  ch->Close();
  ch.reset();
  io_.reset();
  EXPECT_EQ(done.NotOnce(), 0u);
}

TEST_F(UpdateChannelTest, CloseFailsCallsInFlightQueuedAndLaterWithTheClosingError) {
  StandIn server({.max_streams = 4});
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(Call(*Channel(server.port()), "warm-up"));  // the server is up
  server.Hold(true);
  constexpr std::size_t kCalls = 40;
  Completions done(kCalls);
  auto ch = Channel(server.port());
  Ending ending(*this, ch);
  for (std::size_t i = 0; i < kCalls; ++i) ch->UpdateTableData("proj", std::to_string(i), {}, done.For(i));
  // Four reach the server; the rest wait for a free stream.
  ASSERT_TRUE(test_support::Eventually([&] { return server.HeldCount() == 4; }));
  ch->Close();
  ASSERT_TRUE(done.WaitAll());
  const std::string closing = runtime::ClosingError().text();
  EXPECT_EQ(done.errors(), (std::map<std::string, std::size_t>{{closing, kCalls}}));
  Outcome later = Call(*ch, "later");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), closing);
  ch->Close();
  server.ReleaseHeld();
  ch.reset();
  io_.reset();
  EXPECT_EQ(done.NotOnce(), 0u);
}

TEST_F(UpdateChannelTest, ManyCallersOnAServerTakingFourStreamsAtATime) {
  StandIn server({.max_streams = 4});
  ASSERT_TRUE(server.ok());
  server.Script([](const driver::Request& r) {
    Answer a;
    a.response.set_status(true);
    a.response.set_result(r.data());
    return a;
  });
  constexpr std::size_t kThreads = 4, kPerThread = 1000;
  Completions done(kThreads * kPerThread);
  std::atomic<std::size_t> mismatched{0};
  auto ch = Channel(server.port());
  Ending ending(*this, ch);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        const std::size_t n = t * kPerThread + i;
        auto count = done.For(n);
        ch->UpdateTableData("proj", std::to_string(n), {}, [&, n, count](Outcome r) {
          if (!r || *r != std::to_string(n)) mismatched.fetch_add(1);
          count(std::move(r));
        });
      }
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(done.WaitAll(60s));
  EXPECT_EQ(done.ok(), kThreads * kPerThread) << ::testing::PrintToString(done.errors());
  EXPECT_EQ(mismatched.load(), 0u);
  EXPECT_EQ(server.Received(), kThreads * kPerThread);
  EXPECT_EQ(server.Data().size(), kThreads * kPerThread);
  ch->Close();
  ch.reset();
  io_.reset();
  EXPECT_EQ(done.NotOnce(), 0u);
}

TEST_F(UpdateChannelTest, CallsCarryOnAcrossConnectionsTheServerRetires) {
  // The server ages each connection out after about 100 ms with a GOAWAY:
  // calls in flight finish, calls it never took go again on a new connection.
  StandIn server({.max_connection_age_ms = 100});
  ASSERT_TRUE(server.ok());
  auto ch = Channel(server.port());
  constexpr std::size_t kMaxCalls = 200'000;
  Completions done(kMaxCalls);
  std::atomic<std::size_t> next{0}, started{0};
  std::atomic<bool> stop{false};
  // Each answer starts the next call from the channel's thread, eight at a
  // time, until the server has seen four connections and more than 200 calls
  // were answered: how many calls one connection's 100 ms take depends on the
  // machine's speed (a few dozen under ThreadSanitizer on a busy machine), so
  // the run lasts as many connections as the calls need. The channel's thread
  // reads no variable of this thread's: `ch` is let go only after it ended.
  H2Channel* const channel = ch.get();
  std::function<void()> more = [&] {
    if (stop.load()) return;
    const std::size_t n = next.fetch_add(1);
    if (n >= kMaxCalls) return;
    started.fetch_add(1);
    auto count = done.For(n);
    channel->UpdateTableData("proj", std::to_string(n), {}, [count, &more](Outcome r) {
      count(std::move(r));
      more();
    });
  };
  for (int i = 0; i < 8; ++i) more();
  EXPECT_TRUE(test_support::Eventually([&] { return server.Connections() >= 4 && done.ok() > 200; }, 20s));
  stop.store(true);
  ch->Close();  // after the last one started, so that every started call ends
  io_.reset();
  ch.reset();
  const std::size_t calls = started.load();
  EXPECT_EQ(done.NotOnce(), kMaxCalls - calls);  // the calls never started did not run
  auto errors = done.errors();
  const std::string closing = runtime::ClosingError().text();
  const std::size_t closed = errors.count(closing) != 0 ? errors[closing] : 0;
  errors.erase(closing);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_EQ(done.ok() + closed, calls);
  EXPECT_GT(done.ok(), 100u);
}

TEST_F(UpdateChannelTest, EachCallEndsAtItsOwnDeadline) {
  StandIn server({});
  ASSERT_TRUE(server.ok());
  server.Hold(true);
  const std::chrono::milliseconds limits[] = {400ms, 150ms, 600ms, 150ms, 300ms, 150ms};
  constexpr std::size_t kTimed = std::size(limits);
  Completions timed(kTimed), untimed(2);
  std::vector<std::chrono::steady_clock::duration> took(kTimed);
  auto ch = Channel(server.port());
  Ending ending(*this, ch);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kTimed; ++i) {
    auto count = timed.For(i);
    ch->UpdateTableData("proj", "t" + std::to_string(i), t0 + limits[i], [&took, i, t0, count](Outcome r) {
      took[i] = std::chrono::steady_clock::now() - t0;
      count(std::move(r));
    });
    if (i < 2) ch->UpdateTableData("proj", "u" + std::to_string(i), {}, untimed.For(i));
  }
  ASSERT_TRUE(timed.WaitAll(10s));
  EXPECT_EQ(timed.errors(), (std::map<std::string, std::size_t>{
                                {"rpc error: code = DeadlineExceeded desc = Deadline Exceeded", kTimed}}));
  // The stand-in, a grpc++ server, also enforces the timeout each call carries,
  // from a clock reading it caches while it works: on a busy machine its own
  // "deadline exceeded" can arrive a few milliseconds before the channel's timer.
  constexpr auto kServerEarly = 20ms;
  for (std::size_t i = 0; i < kTimed; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(took[i], limits[i] - kServerEarly);
    EXPECT_LT(took[i], limits[i] + Scaled(1s));
  }
  // The calls without a deadline still wait for their answers, and get them.
  ASSERT_TRUE(test_support::Eventually([&] { return server.HeldCount() == kTimed + 2; }));
  server.ReleaseHeld();
  ASSERT_TRUE(untimed.WaitAll());
  EXPECT_EQ(untimed.ok(), 2u);
  ch->Close();
  ch.reset();
  io_.reset();
  EXPECT_EQ(timed.NotOnce() + untimed.NotOnce(), 0u);
}

TEST_F(UpdateChannelTest, AnswersNoGrpcServerGivesEndAsInTheGrpcLibrary) {
  // A gRPC call ending with status OK but no usable message: the library's
  // blocking call reports it as below, its callback call as status OK with an
  // empty Response (status false, no info); the channel follows the former.
  const std::string ok = OkResponse("r");
  struct Case {
    const char* name;
    RawReply reply;
    const char* own = nullptr;  // where the library is not the model: the outcome expected
  };
  const Case cases[] = {
      {"HTTP 404 without a status", {.http_status = 404, .trailers_only = true, .grpc_status = -1}},
      {"HTTP 503 without a status", {.http_status = 503, .trailers_only = true, .grpc_status = -1}},
      {"HTTP 500 with a status", {.http_status = 500, .trailers_only = true, .grpc_status = 0}},
      {"trailers only, an error",
       {.trailers_only = true, .grpc_status = 5, .grpc_message = "%E8%AE%B0 not%20found"}},
      {"trailers only, OK", {.trailers_only = true, .grpc_status = 0}},
      {"broken escapes kept", {.trailers_only = true, .grpc_status = 2, .grpc_message = "50%zz%4"}},
      {"status code beyond the known ones", {.trailers_only = true, .grpc_status = 42, .grpc_message = "x"}},
      {"compressed message", {.body = GrpcFrame(ok, 1)}},
      {"message shorter than announced", {.body = GrpcFrame(ok).substr(0, 7)}},
      {"prefix cut short", {.body = GrpcFrame(ok).substr(0, 3)}},
      {"not a Response", {.body = GrpcFrame("\xff\xff\xff")}},
      // The library waits for its deadline.
      {"two messages",
       {.body = GrpcFrame(ok) + GrpcFrame(ok)},
       "error: rpc error: code = Internal desc = more than one answer message"},
      {"stream ends without a status", {.body = GrpcFrame(ok), .no_status = true}},
      {"stream reset by the server", {.rst = NGHTTP2_INTERNAL_ERROR}},
      {"stream cancelled by the server", {.rst = NGHTTP2_CANCEL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2Server server([&](const std::string&, int) { return c.reply; });
    auto ch = Channel(server.port());
    const std::string want = c.own ? c.own : Text(LibraryCall(server.port(), "d", 5s));
    EXPECT_EQ(Text(Call(*ch, "d")), want);
    ch->Close();
  }
}

TEST_F(UpdateChannelTest, StreamsBeyondAGoAwayGoAgainOnTheNextConnection) {
  RawH2Server server([](const std::string& body, int) {
    return RawReply{.body = GrpcFrame(OkResponse(RequestData(body)))};
  });
  server.GoAwayAfter(5);
  constexpr std::size_t kCalls = 5;
  Completions done(kCalls);
  std::vector<std::string> results(kCalls);
  auto ch = Channel(server.port());
  Ending ending(*this, ch);
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto count = done.For(i);
    ch->UpdateTableData("proj", "d" + std::to_string(i), {}, [&results, i, count](Outcome r) {
      results[i] = Text(r);
      count(std::move(r));
    });
  }
  ASSERT_TRUE(done.WaitAll());
  for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], "ok: d" + std::to_string(i));
  EXPECT_EQ(server.Connections(), 2);
  // Each request was processed once: the server never took those beyond the GOAWAY.
  for (auto& [body, n] : server.Answered()) EXPECT_EQ(n, 1) << RequestData(body);
  EXPECT_EQ(server.Answered().size(), kCalls);
  ch->Close();
  ch.reset();
  io_.reset();
  EXPECT_EQ(done.NotOnce(), 0u);
}

TEST_F(UpdateChannelTest, ARefusedStreamGoesAgainOnce) {
  struct Case {
    const char* name;
    int refusals;  // how often each request is refused before it is answered
    std::string want;
  };
  const Case cases[] = {
      {"refused once", 1, "ok: d"},
      {"refused every time", 1000,
       "error: rpc error: code = Unavailable desc = Received RST_STREAM with error code 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> seen;  // on the server's thread only
    RawH2Server server([&](const std::string& body, int) {
      if (seen[body]++ < c.refusals) return RawReply{.rst = NGHTTP2_REFUSED_STREAM};
      return RawReply{.body = GrpcFrame(OkResponse(RequestData(body)))};
    });
    auto ch = Channel(server.port());
    EXPECT_EQ(Text(Call(*ch, "d")), c.want);
    EXPECT_EQ(server.Answered().begin()->second, std::min(c.refusals, 1) + 1);
    ch->Close();
  }
}

TEST_F(UpdateChannelTest, ASlowAnswerOnALiveConnectionIsWaitedForWithoutTooManyPings) {
  // A gRPC server answers pings, but ends a connection that pings it more
  // often than its policy allows while it sends nothing else.
  StandIn server({});
  ASSERT_TRUE(server.ok());
  server.Hold(true);
  auto ch = Channel(server.port(), [](runtime::H2ChannelOptions& o) {
    o.ping_interval = 100ms;
    o.ping_timeout = 100ms;
  });
  Ending ending(*this, ch);
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  ch->UpdateTableData("proj", "slow", {}, [p](Outcome r) { p->set_value(std::move(r)); });
  ASSERT_TRUE(test_support::Eventually([&] { return server.HeldCount() == 1; }));
  // Ten ping intervals without a word from the server: the call waits on.
  EXPECT_NE(f.wait_for(1s), std::future_status::ready);
  server.ReleaseHeld();
  ASSERT_EQ(f.wait_for(Scaled(10s)), std::future_status::ready);
  EXPECT_EQ(Text(f.get()), "ok: ");
  EXPECT_EQ(server.Connections(), 1u);
}

}  // namespace
}  // namespace platform_test
