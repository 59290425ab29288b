#include "mq/publish_batch.h"

#include <asio/io_context.hpp>
#include <utility>

#include "loop_thread.h"

namespace mq {

namespace detail {

namespace {

thread_local std::shared_ptr<LoopThread> t_loop;

}  // namespace

LoopThread* LoopThread::Current() { return t_loop.get(); }

void LoopThread::Owe(const std::shared_ptr<mqtt::TurnToken>& token, mqtt::DeferredPublish* publish,
                     std::chrono::steady_clock::time_point at) {
  Owed* entry = nullptr;
  for (auto& o : owed) {
    if (o.token == token) entry = &o;
  }
  if (!entry) {
    if (!spare.empty()) {
      owed.push_back(std::move(spare.back()));
      spare.pop_back();
    } else {
      owed.emplace_back();
    }
    entry = &owed.back();
    entry->token = token;
  }
  if (publish) entry->publishes.push_back(std::move(*publish));
  if (armed && armed_at <= at) return;
  armed = true;
  armed_at = at;
  timer.expires_at(at);
  timer.async_wait([weak = self](const std::error_code& ec) {
    if (ec) return;  // re-armed earlier, or the scope ended
    if (auto loop = weak.lock()) loop->EndTurn();
  });
}

void LoopThread::EndTurn() {
  armed = false;
  // Taken out first: a completion may publish again, for the next turn.
  std::vector<Owed> turn;
  turn.swap(owed);
  for (auto& o : turn) {
    std::lock_guard lock(o.token->mu);
    if (o.token->conn) {
      o.token->conn->EndTurn(o.publishes, finished);
    } else {
      for (auto& p : o.publishes) {
        finished.emplace_back(std::move(p.done), common::Fail(common::Error("publish: connector closed")));
      }
    }
  }
  for (auto& o : turn) {
    o.publishes.clear();
    o.token.reset();
    spare.push_back(std::move(o));
  }
  turn.clear();
  if (owed.empty()) owed.swap(turn);  // keeps the capacity
  // Outside every lock: a completion may publish, or close the connector.
  std::vector<std::pair<PublishDone, common::Status>> done;
  done.swap(finished);
  for (auto& [fn, st] : done) fn(std::move(st));
  done.clear();
  if (finished.empty()) finished.swap(done);
}

}  // namespace detail

PublishBatchScope::PublishBatchScope(asio::io_context& io)
    : loop_(std::make_shared<detail::LoopThread>(io)), previous_(std::move(detail::t_loop)) {
  loop_->self = loop_;
  detail::t_loop = loop_;
}

PublishBatchScope::~PublishBatchScope() {
  detail::t_loop = std::move(previous_);
  // The thread leaves its loop: what it gathered goes now.
  loop_->timer.cancel();
  while (!loop_->owed.empty()) loop_->EndTurn();
}

}  // namespace mq
