#include "runtime/config.h"

#include <atomic>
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

}  // namespace runtime
