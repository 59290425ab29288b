#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace runtime {

// The previous-value store of data points: "table__device__tag" -> the last
// value written for that tag. Lives as long as the process; sharded so that
// connections writing different devices rarely contend.
class PreviousValues final {
 public:
  std::optional<double> Get(const std::string& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }

  void Set(const std::string& key, double value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    s.values[key] = value;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, double> values;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace runtime
