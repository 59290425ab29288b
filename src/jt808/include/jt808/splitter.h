#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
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
// per connection (inside its ConnectionDecoder), used by one task at a time.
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

}  // namespace jt808
