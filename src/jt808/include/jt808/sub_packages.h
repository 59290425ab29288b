#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "jt808/message.h"

namespace jt808 {

// Bounds on what one connection's unfinished sub-packaged messages may hold.
struct SubPackageLimits {
  std::size_t MaxBytes = 4 << 20;                              // body bytes held for all unfinished messages
  std::uint16_t MaxPackages = 4096;                            // packages one message may have
  std::size_t MaxMessages = 4;                                 // unfinished messages at once
  std::chrono::milliseconds MaxAge{std::chrono::seconds(60)};  // since a message's last package
};

// Joins the packages of messages a terminal splits (header property bit 13:
// package total and number in the header). One per connection; it holds no
// socket and no clock of its own, the caller passes the time.
//
// The packages of one message carry consecutive serial numbers, package 1
// the first; they may arrive in any order and a repeated package replaces
// the earlier copy. The joined message is the first package's header with
// the whole body, no longer marked as sub-packaged, with the serial number of
// the package that completed it.
class SubPackageJoiner final {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SubPackageJoiner(SubPackageLimits limits = {}) : limits_(limits) {}

  // What happened to one package.
  struct Added {
    std::optional<Message> joined;  // set when this package completed its message
    std::size_t dropped = 0;        // unfinished messages dropped to make room or for age
  };

  // Takes one package (`msg.SubPackage` set). Fails, keeping nothing of the
  // package, when its numbers are impossible or the message would pass a limit.
  common::Result<Added> Add(Message msg, Clock::time_point now);

  // Unfinished messages held now, and their body bytes.
  std::size_t Pending() const { return pending_.size(); }
  std::size_t PendingBytes() const { return bytes_; }
  void Reset();

 private:
  struct Partial {
    std::uint16_t type = 0;
    std::uint16_t firstSerial = 0;
    std::uint16_t total = 0;
    std::size_t received = 0;
    std::size_t bytes = 0;
    Clock::time_point last;
    Message first;  // header of package 1, once it arrived
    bool haveFirst = false;
    std::vector<std::optional<common::Bytes>> bodies;  // by package number - 1
  };

  std::size_t DropStale(Clock::time_point now);
  void Erase(std::size_t index);

  SubPackageLimits limits_;
  std::vector<Partial> pending_;
  std::size_t bytes_ = 0;
};

}  // namespace jt808
