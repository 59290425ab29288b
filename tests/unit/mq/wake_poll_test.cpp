/*
 * Measures how long WakeablePoll::Wait blocks, to show that a wake-up or socket data ends it early
 * and that otherwise it lasts for its timeout. A loopback connection provides the socket, and one
 * poll object serves all cases in turn. That sharing matters: a wake-up left over from one case
 * would shorten the next, so each case ends with a second wait that must run its full time.
 */
#include "wake_poll.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

namespace mq::detail {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Cases expected to return early wait with kLong and must finish in under half of it, 1500 ms. The
// others wait with kShort and may end at most 20 ms ahead of it, so 130 ms is the lowest accepted
// time.
constexpr auto kLong = milliseconds(3000);
constexpr auto kShort = milliseconds(150);

// How long one Wait took.
template <typename F>
Clock::duration Timed(F&& f) {
  const auto start = Clock::now();
  f();
  return Clock::now() - start;
}

TEST(WakeablePoll, ReturnsOnAWakeOnDataOrAtTheTimeout) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const int sock = static_cast<int>(client.native_handle());

  WakeablePoll poll;
  ASSERT_TRUE(poll.ok());

  enum class Event { kNone, kWakeBefore, kWakeDuring, kData };
  struct Case {
    const char* what;
    Event event;
    int socket;  // -1: none
    bool early;  // returns well before the timeout
  } cases[] = {
      {"nothing happens", Event::kNone, sock, false},
      {"woken before the wait", Event::kWakeBefore, sock, true},
      {"woken from another thread while waiting", Event::kWakeDuring, -1, true},
      {"the socket has data", Event::kData, sock, true},
      {"no socket, nothing happens", Event::kNone, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread waker;
    if (c.event == Event::kWakeBefore) {
      poll.Wake();
      poll.Wake();  // wake-ups taken together: one wait uses them up
    }
    if (c.event == Event::kWakeDuring) {
      waker = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(100));
        poll.Wake();
      });
    }
    if (c.event == Event::kData) asio::write(server, asio::buffer("x", 1));
    const auto timeout = c.early ? kLong : kShort;
    const auto took = Timed([&] { poll.Wait(c.socket, timeout); });
    // Destroying a std::thread that is still joinable ends the process, so the waker is joined
    // before any check.
    if (waker.joinable()) waker.join();
    if (c.early) {
      EXPECT_LT(took, kLong / 2);
    } else {
      EXPECT_GE(took, kShort - milliseconds(20));
    }
    // The byte is read so that the client socket is not left readable for a later case that polls
    // it.
    if (c.event == Event::kData) {
      char byte;
      client.read_some(asio::buffer(&byte, 1));
    }
    // Whatever woke this wait is used up: the next one sleeps its time.
    EXPECT_GE(Timed([&] { poll.Wait(-1, kShort); }), kShort - milliseconds(20));
  }
}

}  // namespace
}  // namespace mq::detail
