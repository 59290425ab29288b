/*
 * Matches a terminal's answer to the command waiting for it, by message id and serial number.
 * Expect() registers a promise and hands out its future, Complete() fulfils it, Forget() drops it,
 * and Close() fails those left. One mutex guards the map and the closing error.
 */
#include "terminal/command_waiters.h"

namespace terminal {

common::Result<CommandWaiters::Ticket> CommandWaiters::Expect(std::uint16_t msgId, std::uint16_t serial) {
  std::lock_guard lock(mu_);
  if (closedWith_) return common::Fail(*closedWith_);
  std::promise<Answer> p;
  Ticket t{msgId, serial, p.get_future()};
  // A serial number comes round again only after 65536 frames; an older
  // waiter still holding it has long timed out.
  waiting_.insert_or_assign({msgId, serial}, std::move(p));
  return t;
}

bool CommandWaiters::Complete(std::uint16_t msgId, std::uint16_t serial, Answer answer) {
  std::promise<Answer> p;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find({msgId, serial});
    if (it == waiting_.end()) return false;
    // Taken out under the lock, so an answer is delivered once; a late or repeated one finds
    // nothing.
    p = std::move(it->second);
    waiting_.erase(it);
  }
  p.set_value(std::move(answer));
  return true;
}

void CommandWaiters::Forget(std::uint16_t msgId, std::uint16_t serial) {
  std::lock_guard lock(mu_);
  waiting_.erase({msgId, serial});
}

void CommandWaiters::Close(const common::Error& error) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::promise<Answer>> failed;
  {
    std::lock_guard lock(mu_);
    // Stored under the same lock as the swap, so no Expect() can slip in a waiter that nobody
    // would fail.
    closedWith_ = std::make_unique<common::Error>(error);
    failed.swap(waiting_);
  }
  for (auto& [key, p] : failed) p.set_value(common::Fail(error));
}

std::size_t CommandWaiters::Size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace terminal
