#include "mqtt_dial.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace mq::mqtt {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(MqttDial, BareHostTakesAnIPv6LiteralOutOfItsBrackets) {
  EXPECT_EQ(BareHost("[::1]"), "::1");
  EXPECT_EQ(BareHost("::1"), "::1");
  EXPECT_EQ(BareHost("broker.example"), "broker.example");
  EXPECT_EQ(BareHost("127.0.0.1"), "127.0.0.1");
}

// An address that drops connection attempts: a listener on ::1 whose
// backlog is full, which Linux answers by dropping further SYNs (Windows
// refuses them at once instead, so the tests that need it skip there).
class BlackHole {
 public:
  BlackHole() : listener_(io_, tcp::endpoint(asio::ip::make_address("::1"), 0)) {
    listener_.listen(0);
    // Fill the backlog (the kernel keeps one more than it is told): the
    // connects start at once and are never completed, as io_ never runs.
    fillers_.reserve(2);
    for (int i = 0; i < 2; ++i) {
      fillers_.emplace_back(io_);
      fillers_.back().async_connect(endpoint(), [](std::error_code) {});
    }
    std::this_thread::sleep_for(100ms);
  }
  tcp::endpoint endpoint() const { return listener_.local_endpoint(); }

 private:
  asio::io_context io_;
  tcp::acceptor listener_;
  std::vector<tcp::socket> fillers_;
};

TEST(MqttDial, EachAddressGetsItsOwnDeadline) {
#ifdef _WIN32
  GTEST_SKIP() << "a full backlog refuses connections on Windows";
#endif
  BlackHole hole;
  asio::io_context io;
  tcp::acceptor good(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  good.listen();
  const std::vector<tcp::endpoint> endpoints{hole.endpoint(), good.local_endpoint()};
  tcp::socket socket(io);
  std::optional<std::error_code> result;
  const auto begin = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await ConnectEach(socket, endpoints, 1s); },
      asio::detached);
  io.run_for(5s);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(result.has_value()) << "still connecting";
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(socket.remote_endpoint(), good.local_endpoint());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST(MqttDial, AnAddressThatDropsAttemptsTimesOut) {
#ifdef _WIN32
  GTEST_SKIP() << "a full backlog refuses connections on Windows";
#endif
  BlackHole hole;
  asio::io_context io;
  tcp::socket socket(io);
  const std::vector<tcp::endpoint> endpoints{hole.endpoint()};
  std::optional<std::error_code> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await ConnectEach(socket, endpoints, 500ms); },
      asio::detached);
  io.run_for(3s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, asio::error::timed_out);
}

}  // namespace
}  // namespace mq::mqtt
