/*
 * Lets a thread gather publishes and write them in batches when a timer fires. While a
 * PublishBatchScope lives, Owe files publishes under their connector's token, and WriteGathered
 * hands each batch to its connection, then runs the completions. The scope's destructor writes
 * what is left.
 */
#include "mq/publish_batch.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <utility>

#include "loop_thread.h"

namespace mq {

namespace detail {

namespace {

thread_local std::shared_ptr<LoopThread> t_loop;

}  // namespace

LoopThread* LoopThread::Current() { return t_loop.get(); }

void LoopThread::Owe(const std::shared_ptr<mqtt::GatherToken>& token, mqtt::DeferredPublish* publish,
                     std::chrono::steady_clock::time_point at) {
  // A slot without a token is free: with tokens A, null, B, a first publish for C takes the middle
  // one.
  Owed* entry = nullptr;
  Owed* free = nullptr;
  for (auto& o : owed) {
    if (o.token == token) entry = &o;
    if (!o.token && !free) free = &o;
  }
  if (!entry) {
    entry = free ? free : &owed.emplace_back();
    entry->token = token;
  }
  if (publish) entry->publishes.push_back(std::move(*publish));
  // A timer due no later than `at` also covers this entry, since one firing writes every slot.
  if (armed && armed_at <= at) return;
  armed = true;
  armed_at = at;
  timer.expires_at(at);
  timer.async_wait([weak = self](const std::error_code& ec) {
    if (ec) return;  // re-armed earlier, or the scope ended
    if (auto loop = weak.lock()) loop->WriteGathered();
  });
}

void LoopThread::WriteGathered() {
  armed = false;
  for (auto& o : owed) {
    if (!o.token) continue;
    {
      std::lock_guard lock(o.token->mu);
      if (o.token->conn) {
        o.token->conn->WriteGathered(o.publishes, finished);
      } else {
        for (auto& p : o.publishes) {
          finished.emplace_back(std::move(p.done), common::Fail(common::Error("publish: connector closed")));
        }
      }
    }
    // The slot stays in the list, emptied, for Owe to reuse.
    o.publishes.clear();
    o.token.reset();
  }
  // Outside every lock: a completion may publish again (for the next window),
  // or close the connector.
  finishing.swap(finished);
  for (auto& [fn, st] : finishing) fn(std::move(st));
  finishing.clear();
}

bool LoopThread::Owes() const {
  return std::any_of(owed.begin(), owed.end(), [](const Owed& o) { return o.token != nullptr; });
}

}  // namespace detail

PublishBatchScope::PublishBatchScope(asio::io_context& io)
    : loop_(std::make_shared<detail::LoopThread>(io)), previous_(std::move(detail::t_loop)) {
  // Owe's timer handler locks this weak reference, so it does nothing once the loop is gone.
  loop_->self = loop_;
  detail::t_loop = loop_;
}

PublishBatchScope::~PublishBatchScope() {
  // Restored before the final writes, so completions run there see the enclosing scope's loop, or
  // none.
  detail::t_loop = std::move(previous_);
  // The thread leaves its loop: what it gathered goes now.
  loop_->timer.cancel();
  while (loop_->Owes()) loop_->WriteGathered();
}

}  // namespace mq
