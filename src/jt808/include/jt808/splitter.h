#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

namespace jt808 {

// Largest unfinished frame kept for a connection. A frame is at most about
// 2.1 KiB escaped; anything larger is a broken or hostile stream.
inline constexpr std::size_t kMaxPartialFrame = 64 * 1024;

// Cuts a connection's byte stream into frames, each from its start mark 0x7E
// to its end mark 0x7E inclusive, keeping an unfinished frame until the rest
// arrives. Rules: a 0x7E outside a frame starts one, inside a frame ends it;
// "7E 7E" is an end mark followed by a start mark; bytes between frames are
// discarded; a chunk that starts inside a frame while nothing is kept has lost
// its beginning, and the bytes up to its first 0x7E are dropped. One object
// per connection, used by one task at a time.
class FrameSplitter final {
 public:
  // Called for each complete frame; the bytes are valid during the call only.
  using FrameCallback = std::function<void(std::span<const std::uint8_t> frame)>;

  // Cuts `chunk` into frames, calling `onFrame` for each in order. Fails when
  // the unfinished frame outgrows kMaxPartialFrame; it is then dropped.
  common::Status Split(std::span<const std::uint8_t> chunk, const FrameCallback& onFrame);
  // Cuts `chunk` and appends each frame to `frames`.
  common::Status Split(std::span<const std::uint8_t> chunk, std::vector<common::Bytes>& frames);

  // Whether an unfinished frame is kept.
  bool HasPartial() const { return !partial_.empty(); }
  // The unfinished frame kept (escaped, starting with its start mark).
  const common::Bytes& Partial() const { return partial_; }
  // Drops the unfinished frame.
  void Reset() { partial_.clear(); }
  // Restores an unfinished frame saved elsewhere (must start with 0x7E or be empty).
  void SetPartial(common::Bytes partial) { partial_ = std::move(partial); }

 private:
  common::Bytes partial_;
};

// The process-wide partial-frame cache: connection identifier -> the escaped
// bytes of its unfinished frame. Safe for concurrent use; each entry has one
// writer, its connection's handler task. Entries are replaced whole.
class ByteFlowCacheMapping final {
 public:
  // A copy of the entry of `connectUid`, if any.
  std::optional<common::Bytes> Load(std::string_view connectUid) const;
  // Stores `bytes` as the entry of `connectUid`.
  void Store(std::string_view connectUid, common::Bytes bytes);
  // Removes the entry of `connectUid` and returns it.
  std::optional<common::Bytes> Take(std::string_view connectUid);
  // Removes the entry of a connection (called when the connection closes).
  void Remove(std::string_view connectUid);
  // Number of entries.
  std::size_t Size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, common::Bytes> entries;
  };
  Shard& ShardOf(std::string_view key) const;
  mutable std::array<Shard, kShards> shards_;
};

// The cache shared by all connections of the process.
ByteFlowCacheMapping& DefaultByteFlowCache();

// Cuts one chunk of a connection's stream, given as lowercase hexadecimal text
// (decoding stops at the first bad pair), into frames, keeping an unfinished
// frame in `byteFlowCacheMap` under `connectUid`.
common::Result<std::vector<common::Bytes>> subPackDecoder(std::string_view connectUid,
                                                          std::string_view testStr,
                                                          ByteFlowCacheMapping& byteFlowCacheMap);
// The same for the raw bytes of the chunk.
common::Result<std::vector<common::Bytes>> subPackDecoder(std::string_view connectUid,
                                                          std::span<const std::uint8_t> chunk,
                                                          ByteFlowCacheMapping& byteFlowCacheMap);

}  // namespace jt808
