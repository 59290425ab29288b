#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace terminal {

// A map of value records safe for use from any thread: each single load, store
// and delete is atomic. Keys are spread over shards so that connections of
// different terminals rarely wait for each other.
template <typename V>
class ConcurrentMap final {
 public:
  // A copy of the value stored under `key`, if any.
  std::optional<V> Load(const std::string& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` under `key`, replacing what was there.
  void Store(const std::string& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  // Removes `key`; nothing happens when it is absent.
  void Delete(const std::string& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.map.erase(key);
  }

  // Removes `key` only when `match` holds for the stored value; returns whether
  // it removed it. Read and removal are one step.
  bool DeleteIf(const std::string& key, const std::function<bool(const V&)>& match) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !match(it->second)) return false;
    s.map.erase(it);
    return true;
  }

  // Runs `fn` on the stored value (nullptr when absent) with the key's shard
  // locked; whatever `fn` leaves in the optional is stored (or removed).
  template <typename Fn>
  auto Update(const std::string& key, Fn&& fn) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    // The stored value is moved out and back, not copied: this runs for
    // every frame sent to a terminal.
    std::optional<V> value;
    auto it = s.map.find(key);
    if (it != s.map.end()) value = std::move(it->second);
    auto put_back = [&] {
      if (value.has_value()) {
        if (it != s.map.end()) {
          it->second = std::move(*value);
        } else {
          s.map.emplace(key, std::move(*value));
        }
      } else if (it != s.map.end()) {
        s.map.erase(it);
      }
    };
    try {
      auto result = fn(value);
      put_back();
      return result;
    } catch (...) {
      put_back();
      throw;
    }
  }

  // Copies of every stored value, each shard read under its lock.
  std::vector<V> Values() const {
    std::vector<V> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [key, value] : s.map) out.push_back(value);
    }
    return out;
  }

  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace terminal
