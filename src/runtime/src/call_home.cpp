/*
 * Lets code find the call home of the thread it runs on, through a thread-local pointer that a
 * Scope sets and later restores, so scopes can nest. A home refers to its channels weakly and
 * closes those still alive.
 */
#include "runtime/call_home.h"

#include <asio/io_context.hpp>
#include <atomic>

#include "grpc_h2.h"

namespace runtime {
namespace {

thread_local PlatformCallHome* current_home = nullptr;
std::atomic<std::uint64_t> next_home_id{1};

}  // namespace

PlatformCallHome::PlatformCallHome(asio::io_context& io) : io_(io), id_(next_home_id.fetch_add(1)) {}

PlatformCallHome::~PlatformCallHome() { Close(); }

PlatformCallHome::Scope::Scope(PlatformCallHome& home) : previous_(current_home) { current_home = &home; }

PlatformCallHome::Scope::~Scope() { current_home = previous_; }

PlatformCallHome* PlatformCallHome::Current() { return current_home; }

bool PlatformCallHome::closed() const { return closed_.load(std::memory_order_acquire); }

void PlatformCallHome::Close() {
  std::vector<std::weak_ptr<H2Channel>> channels;
  {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_release);
    // Taken out under the lock, so that the channels are closed without mu_ held.
    channels.swap(channels_);
  }
  for (const auto& weak : channels) {
    if (auto channel = weak.lock()) channel->Close();
  }
}

bool PlatformCallHome::Adopt(const std::shared_ptr<H2Channel>& channel) {
  std::lock_guard lock(mu_);
  // Close sets the flag under this same lock, so a channel is either refused here or in the list
  // Close takes.
  if (closed_.load(std::memory_order_relaxed)) return false;
  std::erase_if(channels_, [](const std::weak_ptr<H2Channel>& w) { return w.expired(); });
  channels_.push_back(channel);
  return true;
}

}  // namespace runtime
