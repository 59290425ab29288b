/*
 * Holds the process's one configuration, guards the group id in it with a lock, and turns MiB
 * limits into bytes.
 */
#include "runtime/config.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

namespace runtime {
namespace {

std::mutex group_mu;

}  // namespace

Config& Cfg() {
  static Config cfg;
  return cfg;
}

std::string GroupID() {
  std::lock_guard lock(group_mu);
  return Cfg().GroupID;
}

void SetGroupID(std::string group) {
  std::lock_guard lock(group_mu);
  Cfg().GroupID = std::move(group);
}

int MaxMessageBytes(int limit_mib) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  const std::int64_t bytes = std::max<std::int64_t>(limit_mib, 0) * kMiB;
  // 2047 MiB fits as 2146435072; 2048 MiB is one past INT_MAX and is capped.
  return static_cast<int>(std::min<std::int64_t>(bytes, INT_MAX));
}

}  // namespace runtime
