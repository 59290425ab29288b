#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace runtime {

// Which tables list each device, as learnt from the last pushed start
// configuration ("cacheConfig" and "cacheConfigNum"). Readers take a snapshot;
// a push replaces the whole snapshot at once.
class DeviceTables final {
 public:
  struct Snapshot {
    std::map<std::string, std::string> table_of;            // device ID -> table ID (last listed)
    std::map<std::string, std::set<std::string>> tables_of;  // device ID -> every table listing it
  };

  // Replaces the tables with `next`.
  void Replace(Snapshot next) {
    std::atomic_store(&snapshot_, std::make_shared<const Snapshot>(std::move(next)));
  }
  std::shared_ptr<const Snapshot> Get() const { return std::atomic_load(&snapshot_); }

  // The table of `device` and how many tables list it (0 when unknown).
  std::pair<std::string, std::size_t> Lookup(const std::string& device) const {
    auto snap = Get();
    auto it = snap->table_of.find(device);
    if (it == snap->table_of.end()) return {"", 0};
    auto all = snap->tables_of.find(device);
    return {it->second, all == snap->tables_of.end() ? 1 : all->second.size()};
  }

 private:
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<const Snapshot>();
};

}  // namespace runtime
