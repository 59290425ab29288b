#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "jt808/splitter.h"
#include "jt808_sim/terminal_frames.h"

namespace jt808_sim {

// One terminal on a plain blocking socket, for tests: send frames or raw
// bytes, wait for the platform's next frame with a deadline.
class BlockingTerminal final {
 public:
  BlockingTerminal(Identity id, const std::string& host, std::uint16_t port);
  ~BlockingTerminal();

  const Identity& identity() const { return id_; }
  // Whether the socket connected.
  bool connected() const { return connected_; }

  // Sends a message with the next serial number; returns that serial number.
  std::uint16_t Send(std::uint16_t type, std::span<const std::uint8_t> body);
  // Sends bytes as they are, in one write.
  void SendRaw(std::span<const std::uint8_t> bytes);
  // The frame `Send` would write next (its serial number is taken).
  common::Bytes Frame(std::uint16_t type, std::span<const std::uint8_t> body,
                      std::uint16_t* serial = nullptr);

  // The next frame from the platform, or nullopt after `timeout` (or when the
  // connection closed).
  std::optional<Reply> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the platform closed the connection (a read returned end of stream).
  bool Closed(std::chrono::milliseconds timeout);
  // Closes the socket.
  void Close();

  // Registers and authenticates; returns the code, or nullopt when either failed.
  std::optional<std::string> Login();

 private:
  Identity id_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool eof_ = false;
  std::uint16_t serial_ = 0;
  jt808::FrameSplitter splitter_;
  std::deque<common::Bytes> frames_;
};

}  // namespace jt808_sim
