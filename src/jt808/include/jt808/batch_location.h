#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace jt808 {

// Walks the body of a batch of locations (0x0704): item count WORD, type
// BYTE (0 regular, 1 kept while the terminal could not report), then per item
// a length WORD and a location report body. It copies nothing: each item is a
// view into the body, decoded with DecodeUploadPosBody.
class BatchLocationReader final {
 public:
  static constexpr std::size_t kHeadSize = 3;

  // Fails when the body is shorter than its three-byte head.
  static common::Result<BatchLocationReader> Open(std::span<const std::uint8_t> body);

  std::uint16_t Count() const { return count_; }
  std::uint8_t Type() const { return type_; }
  // Items read so far: the index of the next one.
  std::size_t Index() const { return index_; }

  // The next item's location body. False once Count() items were read or
  // when the rest of the body cannot hold the next item (Truncated()).
  // Bytes after the last counted item are ignored.
  bool Next(std::span<const std::uint8_t>& item);
  // The body ended inside item Index(): its length or its bytes were cut off.
  bool Truncated() const { return truncated_; }

 private:
  BatchLocationReader(std::span<const std::uint8_t> body, std::uint16_t count, std::uint8_t type)
      : body_(body), count_(count), type_(type) {}

  std::span<const std::uint8_t> body_;
  std::size_t offset_ = kHeadSize;
  std::size_t index_ = 0;
  std::uint16_t count_ = 0;
  std::uint8_t type_ = 0;
  bool truncated_ = false;
};

}  // namespace jt808
