#include "observers.h"

#include "logging/logger.h"

namespace mq::detail {

void Observers::Add(std::shared_ptr<mq::Callback> cb) {
  if (!cb) return;
  std::lock_guard lock(mu_);
  list_.push_back(std::move(cb));
}

std::vector<std::shared_ptr<mq::Callback>> Observers::Snapshot() {
  std::lock_guard lock(mu_);
  return list_;
}

void Observers::NotifyConnect(MQ& mq) {
  // The list is copied so that an observer may register another one while being told.
  std::lock_guard notify(notify_mu_);
  for (const auto& cb : Snapshot()) {
    if (auto st = cb->Connect(mq); !st) logging::Fatalf("connect callback err, {}", st.error());
  }
}

void Observers::NotifyLost(MQ& mq) {
  std::lock_guard notify(notify_mu_);
  for (const auto& cb : Snapshot()) {
    if (auto st = cb->Lost(mq); !st) logging::Fatalf("lost callback err, {}", st.error());
  }
}

}  // namespace mq::detail
