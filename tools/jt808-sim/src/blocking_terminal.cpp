/*
 * Drives one simulated terminal over TCP with blocking calls, so that a caller can walk through an
 * exchange step by step. Outgoing bodies are framed under the next serial number and written at
 * once. Incoming bytes are polled for, read, cut into frames and queued, and Next hands them out
 * decoded, one per call. Next and Closed share the end-of-stream flag, which stays set once a read
 * has failed.
 */
#include "jt808_sim/blocking_terminal.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <array>
#include <vector>

#include "jt808/message_ids.h"

namespace jt808_sim {
namespace {

// Whether the socket has something to read (or was closed) within `t`.
bool Readable(asio::ip::tcp::socket& s, std::chrono::milliseconds t) {
#if defined(_WIN32)
  WSAPOLLFD p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, static_cast<INT>(t.count())) > 0;
#else
  pollfd p{};
  p.fd = s.native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
#endif
}

}  // namespace

// The host must be a numeric address, since make_address throws on anything else. A failed connect
// does not throw and just leaves connected_ false.
BlockingTerminal::BlockingTerminal(Identity id, const std::string& host, std::uint16_t port)
    : id_(std::move(id)), socket_(io_) {
  std::error_code ec;
  socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
  connected_ = !ec;
  if (connected_) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

BlockingTerminal::~BlockingTerminal() { Close(); }

// The serial is used up even when encoding fails; the result is then an empty buffer.
common::Bytes BlockingTerminal::Frame(std::uint16_t type, std::span<const std::uint8_t> body,
                                      std::uint16_t* serial) {
  const std::uint16_t s = serial_++;
  if (serial != nullptr) *serial = s;
  auto frame = EncodeFrame(id_, type, s, body);
  return frame ? std::move(*frame) : common::Bytes();
}

std::uint16_t BlockingTerminal::Send(std::uint16_t type, std::span<const std::uint8_t> body) {
  std::uint16_t serial = 0;
  auto frame = Frame(type, body, &serial);
  SendRaw(frame);
  return serial;
}

void BlockingTerminal::SendRaw(std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

// A queued frame is returned without touching the socket. An empty result can mean a timeout, a
// closed connection or a frame that did not decode; eof_ tells the second from the others.
std::optional<Reply> BlockingTerminal::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 4096> buf;
  while (frames_.empty()) {
    if (eof_) return std::nullopt;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!Readable(socket_, left)) continue;
    std::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      eof_ = true;
      return std::nullopt;
    }
    std::vector<common::Bytes> out;
    (void)splitter_.Split(std::span<const std::uint8_t>(buf.data(), n), out);
    for (auto& f : out) frames_.push_back(std::move(f));
  }
  common::Bytes frame = std::move(frames_.front());
  frames_.pop_front();
  auto reply = DecodeReply(frame);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// Reads and discards frames until the stream ends. The timeout starts again for each frame
// received.
bool BlockingTerminal::Closed(std::chrono::milliseconds timeout) {
  while (!eof_) {
    auto r = Next(timeout);
    if (!r && !eof_) return false;
  }
  return true;
}

void BlockingTerminal::Close() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Replies are taken strictly in order, so another frame arriving before the expected one fails the
// login.
std::optional<std::string> BlockingTerminal::Login() {
  Send(jt808::TERMINAL_REGISTER, RegisterBody(id_));
  auto reg = Next();
  if (!reg || reg->msg.Type != jt808::TERMINAL_REGISTERRESP || reg->result != 0) return std::nullopt;
  Send(jt808::TERMINAL_AUTH, AuthBody(id_, reg->authCode));
  auto auth = Next();
  if (!auth || auth->msg.Type != jt808::PLATFORM_COMMONUSERESP ||
      auth->answeredType != jt808::TERMINAL_AUTH) {
    return std::nullopt;
  }
  return reg->authCode;
}

}  // namespace jt808_sim
