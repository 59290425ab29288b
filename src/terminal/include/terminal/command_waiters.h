#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/result.h"

namespace terminal {

// The commands written to one terminal connection that wait for the
// terminal's answer, keyed by the message id and serial number of the frame
// sent. The connection's handler completes them from the answers it decodes;
// the connection's end fails every one still waiting. Safe for use from any thread.
class CommandWaiters final {
 public:
  using Answer = common::Result<nlohmann::json>;

  // A waiting command; the future is ready with the terminal's answer.
  struct Ticket {
    std::uint16_t MsgId = 0;
    std::uint16_t Serial = 0;
    std::future<Answer> Reply;
  };

  // Waits for the answer to the frame `msgId`/`serial`. Fails when the
  // connection has ended.
  common::Result<Ticket> Expect(std::uint16_t msgId, std::uint16_t serial);
  // Hands `answer` to the command waiting for `msgId`/`serial`; false when none waits.
  bool Complete(std::uint16_t msgId, std::uint16_t serial, Answer answer);
  // Stops waiting for `msgId`/`serial` (the command gave up).
  void Forget(std::uint16_t msgId, std::uint16_t serial);
  // Fails every waiting command with `error` and refuses new ones.
  void Close(const common::Error& error);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  // Set once closed. Every connection has a waiter list, so an open one keeps
  // only a pointer.
  std::unique_ptr<common::Error> closedWith_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::promise<Answer>> waiting_;
};

}  // namespace terminal
