// jt808-floor: the least a JT/T 808 server can do per frame, as the floor the
// driver's cost is measured against. It accepts connections, cuts each one's
// bytes into frames with the driver's own decoder, and answers every frame:
// registration with a registration reply (result 0 and an authentication
// code), anything else with a general reply of result 0. Nothing is stored,
// published or logged. One io_context, one thread per core, as the driver's
// terminal side.
//
//   jt808-floor [--host 127.0.0.1] [--port 0] [--threads N]
//
// Prints {"type":"listening","port":P} once it accepts, and ends on SIGINT or SIGTERM.
#include <fmt/format.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808/stream_decoder.h"

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

void PutU16(common::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Appends the answer to one frame to `out`; a frame that does not decode gets none.
void Answer(std::span<const std::uint8_t> frame, common::Bytes& content, common::Bytes& body,
            common::Bytes& out, std::uint16_t& serial) {
  if (frame.size() < 2) return;
  jt808::MessageUnEscapeInto(frame.subspan(1, frame.size() - 2), content);
  auto msg = jt808::DecodeFrameContent(content);
  if (!msg) return;
  body.clear();
  std::uint16_t type = jt808::PLATFORM_COMMONUSERESP;
  PutU16(body, msg->SerialNumber);
  if (msg->Type == jt808::TERMINAL_REGISTER) {
    type = jt808::TERMINAL_REGISTERRESP;
    body.push_back(0);
    const std::string code = "floor" + msg->MobileNumber;
    body.insert(body.end(), code.begin(), code.end());
  } else {
    PutU16(body, msg->Type);
    body.push_back(0);
  }
  auto reply = jt808::EncodeFrame(jt808::ReplyHead(*msg, type, serial++), body);
  if (reply) out.insert(out.end(), reply->begin(), reply->end());
}

asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  jt808::ConnectionDecoder decoder;
  std::array<std::uint8_t, 1024> buf;
  std::vector<jt808::StreamItem> items;
  common::Bytes content, body, out;
  std::uint16_t serial = 0;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return;
    items.clear();
    decoder.Feed(std::span<const std::uint8_t>(buf.data(), n), items);
    out.clear();
    for (const auto& item : items) {
      if (const auto* f = std::get_if<jt808::RawFrame>(&item)) Answer(f->Bytes, content, body, out, serial);
    }
    // The replies to one read go out in one write.
    if (out.empty()) continue;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> Accept(asio::ip::tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // out of descriptors, a connection reset before it was taken: go on
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

[[noreturn]] void Usage() {
  std::fputs("usage: jt808-floor [--host 127.0.0.1] [--port 0] [--threads N]\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    if (a == "--host") {
      host = argv[++i];
    } else if (a == "--port") {
      port = std::atoi(argv[++i]);
    } else if (a == "--threads") {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else {
      Usage();
    }
  }
  asio::io_context io(static_cast<int>(threads));
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (ec) Usage();
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "jt808-floor: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 ec.message().c_str());
    return 1;
  }
  std::printf("{\"type\":\"listening\",\"port\":%d}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) { io.stop(); });
  asio::co_spawn(io, Accept(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
