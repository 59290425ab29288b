/*
 * Exercises the operating system helpers against the real system: random bytes, quick exit, thread
 * names, and socket sends and options. The socket tests use live loopback connections, mostly
 * through Pair, and read options back with IntOption to see what the system really stored. Several
 * tests depend on order, such as setting an option before bind or holding a thread alive while it
 * is listed.
 */
#include "common/system.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace common {
namespace {

using asio::ip::tcp;

TEST(RandomBytes, FillsEveryByteWithFreshValues) {
  // Covers an empty buffer, which must succeed, and a single byte, as well as larger sizes.
  for (std::size_t size : {0u, 1u, 16u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> a(size, 0), b(size, 0);
    ASSERT_TRUE(RandomBytes(a));
    ASSERT_TRUE(RandomBytes(b));
    // Two empty buffers are equal, and two single bytes match once in 256 runs, so smaller sizes
    // can't be compared.
    if (size >= 16) {
      EXPECT_NE(a, b);
    }
    if (size == 4096) {
      // 4096 random bytes leave almost no value of 256 unseen; a buffer left
      // partly unfilled (zeros) or a repeated pattern would.
      std::set<std::uint8_t> seen(a.begin(), a.end());
      EXPECT_GT(seen.size(), 240u);
      std::size_t zeros = 0;
      // Looks at the second half, where a fill that stopped early would show. Chance puts about 8
      // zeros in 2048 bytes, so a limit of 40 leaves ample room.
      for (std::size_t i = 2048; i < a.size(); ++i) zeros += a[i] == 0;
      EXPECT_LT(zeros, 40u);
    }
  }
}

// Ending the process would end the test run, so EXPECT_EXIT runs the block in a child process and
// matches its stderr. The text "second first" can only appear if the later registration runs
// first.
TEST(QuickExit, RunsTheRegisteredFunctionsNewestFirstAndEndsWithTheStatus) {
  EXPECT_EXIT(
      {
        AtQuickExit([] { std::fputs("first\n", stderr); });
        AtQuickExit([] { std::fputs("second ", stderr); });
        QuickExit(3);
      },
      ::testing::ExitedWithCode(3), "second first");
}

TEST(ThreadName, NamedThreadIsListedUnderItsNameCutToFifteenBytes) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {{"platform-h2", "platform-h2"}, {"a-name-longer-than-fifteen", "a-name-longer-t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> own;
    std::promise<void> leave;
    // The thread names itself, reports the name, then blocks on leave. Without that wait it could
    // be gone before ProcessThreads lists the process.
    std::thread t([&] {
      SetThreadName(c.name);
      own.set_value(ThreadName());
      leave.get_future().wait();
    });
    EXPECT_EQ(own.get_future().get(), c.shown);
    // Taken after own has delivered, so the name is already set, and before leave is released, so
    // the thread still exists.
    const auto threads = ProcessThreads();
    leave.set_value();
    t.join();
    std::size_t found = 0;
    for (const auto& [id, name] : threads) found += name == c.shown;
    EXPECT_EQ(found, 1u);
    // At least the named thread and the one running the test.
    EXPECT_GE(threads.size(), 2u);
  }
}

// A connected pair of sockets on 127.0.0.1.
struct Pair {
  // Declared before the sockets, so it is built first and destroyed last, as the sockets refer to
  // it.
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
  Pair() {
    // Port 0 lets the system pick a free port, which the client reads from local_endpoint.
    // Connecting before accept on one thread works because the kernel completes the connection in
    // the listen queue.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

TEST(SendNoWait, SendsWhatTheSocketTakesAndNeverWaits) {
  Pair p;
  p.client.non_blocking(true);
  const std::string hello = "hello";
  ASSERT_EQ(SendNoWait(p.client.native_handle(), hello.data(), hello.size()), 5);
  std::array<char, 5> got{};
  asio::read(p.server, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), got.size()), hello);

  // Nobody reads: the socket fills and a send then takes nothing at once.
  const std::vector<char> chunk(64 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  std::ptrdiff_t n = 0;
  // A send may take part of the chunk, so the bytes reported are added up until the socket takes
  // none.
  while ((n = SendNoWait(p.client.native_handle(), chunk.data(), chunk.size())) > 0) {
    taken += static_cast<std::size_t>(n);
    // Stops the test at 512 MiB should the sends never report a full socket.
    ASSERT_LT(taken, std::size_t{512} << 20) << "the socket never filled";
  }
  EXPECT_EQ(n, -1);
  // A send that waited for room would hang here, since nothing reads the other end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A peer gone: sends fail, also after the failure is known (where a send
  // could raise a broken-pipe signal), and the process goes on.
  Pair gone;
  gone.client.non_blocking(true);
  gone.server.close();
  int failures = 0;
  // The first sends can still succeed, until the closed peer's reset arrives, so failures are
  // counted instead of expected at once. The loop sleeps for about 2 seconds at most, 200 times 10
  // ms, and wants five failures to cover sends after the first one.
  for (int i = 0; i < 200 && failures < 5; ++i) {
    if (SendNoWait(gone.client.native_handle(), hello.data(), hello.size()) < 0) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(failures, 5);
}

// Returns the option's value, or -1 when the system refuses to read it, which the keep-alive test
// uses to detect an unsupported option.
int IntOption(tcp::socket& s, int level, int name) {
#if defined(_WIN32)
  DWORD value = 0;
  int len = sizeof value;
  if (::getsockopt(s.native_handle(), level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  return static_cast<int>(value);
#else
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(s.native_handle(), level, name, &value, &len) != 0) return -1;
  return value;
#endif
}

TEST(SetKeepAlive, ProbesStartAfterTheIdleTimeAndRepeat) {
#if defined(_WIN32)
  // The option numbers Windows 10 1709 and later take.
  constexpr int kIdle = 3, kInterval = 17, kCount = 16;
#else
  constexpr int kIdle = TCP_KEEPIDLE, kInterval = TCP_KEEPINTVL, kCount = TCP_KEEPCNT;
#endif
  Pair p;
  // An idle connection is probed after 60 seconds, then every 10; after six unanswered probes it
  // is given up, about 120 seconds in all.
  ASSERT_TRUE(SetKeepAlive(p.server.native_handle(), std::chrono::seconds(60), std::chrono::seconds(10), 6));
  EXPECT_EQ(IntOption(p.server, SOL_SOCKET, SO_KEEPALIVE), 1);
#if defined(_WIN32)
  // Systems without these options (before Windows 10 1709, and wine) took the
  // times through SIO_KEEPALIVE_VALS, which cannot be read back.
  if (IntOption(p.server, IPPROTO_TCP, kIdle) < 0) return;
#endif
  EXPECT_EQ(IntOption(p.server, IPPROTO_TCP, kIdle), 60);
  EXPECT_EQ(IntOption(p.server, IPPROTO_TCP, kInterval), 10);
  EXPECT_EQ(IntOption(p.server, IPPROTO_TCP, kCount), 6);
}

TEST(SetListenerAddressUse, ASecondListenerOnThePortFailsWithAddressInUse) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Runs open, option, bind and listen, skipping the rest after a failure and leaving the cause in
  // ec. A successful open clears ec, so the error from an earlier call does not carry over.
  auto listener = [&](std::uint16_t port, std::error_code& ec) {
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(tcp::v4(), ec);
    // Has to come between open and bind: the option needs a socket, and bind is where the address
    // rules are applied.
    if (!ec && !SetListenerAddressUse(a->native_handle()))
      ec = std::make_error_code(std::errc::invalid_argument);
    if (!ec) a->bind(tcp::endpoint(loopback, port), ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    return a;
  };
  std::error_code ec;
  auto first = listener(0, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::uint16_t port = first->local_endpoint().port();
  auto second = listener(port, ec);
  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
  // Once the first is gone, the port is free again.
  first.reset();
  // The failed acceptor still holds an open socket, so it is closed too before the port is tried
  // again.
  second.reset();
  auto third = listener(port, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace common
