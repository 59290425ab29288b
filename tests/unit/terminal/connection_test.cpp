// A connection's writer against a peer that never reads.
#include "terminal/connection.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <future>
#include <thread>

namespace terminal {
namespace {

using namespace std::chrono_literals;

struct Pair {
  asio::io_context io;
  // The driver's io_contexts never run out of work; neither does this one,
  // or a frame sent just after the close could find the runner gone.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::socket peer{io};  // the terminal: connected, never reads
  std::shared_ptr<Connection> conn;

  Pair(std::size_t outbox, std::chrono::milliseconds writeTimeout) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.open(asio::ip::tcp::v4());
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served(io);
    acceptor.accept(served);
    served.set_option(asio::socket_base::send_buffer_size(4096));
    conn = std::make_shared<Connection>(std::move(served), outbox, writeTimeout);
  }
};

// Sends 64 KiB frames one after the other, as the handler sends its replies
// (each awaited), until one fails; returns how the last one ended.
asio::awaitable<std::error_code> SendUntilFailure(std::shared_ptr<Connection> conn, int* sent) {
  common::Bytes frame(64 * 1024, 0x7e);
  for (*sent = 0; *sent < 1000; ++*sent) {
    auto [ec] = co_await conn->AsyncSend(frame, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
  co_return std::error_code();
}

TEST(ConnectionTest, APeerThatDoesNotReadIsClosedAfterTheWriteTimeout) {
  Pair p(64, 200ms);
  int sent = 0;
  auto result = asio::co_spawn(p.io, SendUntilFailure(p.conn, &sent), asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  std::thread runner([&] { p.io.run_for(20s); });
  ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.get());
  EXPECT_STREQ(p.conn->close_reason(), "write timeout");
  EXPECT_LT(sent, 1000);
  EXPECT_LT(took, 10s);
  p.io.stop();
  runner.join();
}

TEST(ConnectionTest, FramesQueuedTogetherAllArriveWholeAndInOrder) {
  Pair p(64, 0ms);
  std::vector<std::future<void>> done;  // a failed write throws from get()
  for (std::uint8_t i = 0; i < 10; ++i) {
    done.push_back(p.conn->AsyncSend(common::Bytes{0x7e, i, 0x7e}, asio::use_future));
  }
  std::thread runner([&] { p.io.run_for(5s); });
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(d.get());
  }
  common::Bytes got(30);
  asio::read(p.peer, asio::buffer(got));
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i * 3 + 1], i);
  }
  p.conn->Close();
  p.io.stop();
  runner.join();
}

// Frames still queued when the connection closes, whether their write was
// already under way (the socket full) or not yet started, each fail: none is
// left waiting forever.
TEST(ConnectionTest, FramesQueuedWhenTheConnectionClosesAllFail) {
  Pair p(64, 0ms);
  std::vector<std::future<void>> done;
  // The first frame fills the socket, so its write waits for the peer...
  done.push_back(p.conn->AsyncSend(common::Bytes(1 << 20, 0x7e), asio::use_future));
  std::thread runner([&] { p.io.run_for(5s); });
  std::this_thread::sleep_for(100ms);
  // ...and these queue behind that write, not yet started when the connection closes.
  for (std::uint8_t i = 0; i < 5; ++i) {
    done.push_back(p.conn->AsyncSend(common::Bytes{0x7e, i, 0x7e}, asio::use_future));
  }
  p.conn->Close();
  // And frames sent after the close fail at once.
  done.push_back(p.conn->AsyncSend(common::Bytes{0x7e, 9, 0x7e}, asio::use_future));
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(d.get(), std::system_error);
  }
  EXPECT_FALSE(p.conn->open());
  p.io.stop();
  runner.join();
}

}  // namespace
}  // namespace terminal
