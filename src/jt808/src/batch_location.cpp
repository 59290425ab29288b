/*
 * Walks a body made of a 16-bit count, one further byte and items that each follow a 16-bit
 * length. Open reads the head, then Next yields one view into the body per call.
 */
#include "jt808/batch_location.h"

namespace jt808 {

common::Result<BatchLocationReader> BatchLocationReader::Open(std::span<const std::uint8_t> body) {
  if (body.size() < kHeadSize) return common::Fail(common::Error::UnexpectedEof());
  const auto count = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
  return BatchLocationReader(body, count, body[2]);
}

bool BatchLocationReader::Next(std::span<const std::uint8_t>& item) {
  if (truncated_ || index_ >= count_) return false;
  const std::size_t left = body_.size() - offset_;
  if (left < 2) {
    truncated_ = true;
    return false;
  }
  const std::size_t len = (static_cast<std::size_t>(body_[offset_]) << 8) | body_[offset_ + 1];
  // `left` is at least 2 here, so the subtraction can't wrap. Once truncated_ is set, later calls
  // return false too.
  if (len > left - 2) {
    truncated_ = true;
    return false;
  }
  item = body_.subspan(offset_ + 2, len);
  offset_ += 2 + len;
  ++index_;
  return true;
}

}  // namespace jt808
