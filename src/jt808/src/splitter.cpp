#include "jt808/splitter.h"

#include <cstring>

#include "common/error.h"
#include "jt808/diagnostics.h"

namespace jt808 {
namespace {

using common::Bytes;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint8_t kMark = 0x7E;

const std::uint8_t* FindMark(const std::uint8_t* p, const std::uint8_t* end) {
  const void* m = std::memchr(p, kMark, static_cast<std::size_t>(end - p));
  return m ? static_cast<const std::uint8_t*>(m) : end;
}

common::Error TooLong(std::size_t size) {
  return common::Errorf("半包缓存长度{}超过上限{}字节,已丢弃", size, kMaxPartialFrame);
}

// The splitting rules over one chunk; `partial` is the connection's unfinished
// frame (empty when none) and is updated in place.
template <typename OnFrame>
common::Status SplitChunk(ByteSpan chunk, Bytes& partial, OnFrame&& onFrame) {
  if (chunk.empty()) return common::Ok();
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* end = p + chunk.size();

  if (*p != kMark) {
    PrintDiagnosticLine("判断到为中途包");
    if (partial.empty()) {
      // The beginning of this frame was never seen: drop up to its end mark.
      const std::uint8_t* m = FindMark(p, end);
      if (m == end) {
        PrintDiagnosticLine("没有找到结束包，等待下一次包");
        return common::Ok();
      }
      PrintDiagnosticLine("半包获取前部分缓存失败");
      p = m + 1;
    }
  }

  if (!partial.empty()) {
    const std::uint8_t* m = FindMark(p, end);
    if (m == end) {
      PrintDiagnosticLine("没有找到结束包，等待下一次包");
      std::size_t size = partial.size() + static_cast<std::size_t>(end - p);
      if (size > kMaxPartialFrame) {
        partial.clear();
        partial.shrink_to_fit();
        return common::Fail(TooLong(size));
      }
      partial.insert(partial.end(), p, end);
      return common::Ok();
    }
    if (partial.size() == 1 && m == p) {
      // Only a start mark was kept and another mark follows: "7E 7E" is an
      // end followed by a start, so the frame starts here.
      partial.clear();
    } else {
      partial.insert(partial.end(), p, m + 1);
      onFrame(ByteSpan(partial));
      partial.clear();
      p = m + 1;
    }
  }

  // Outside a frame: bytes up to the next mark are noise, the mark starts a frame.
  while (p < end) {
    const std::uint8_t* start = FindMark(p, end);
    if (start == end) break;
    const std::uint8_t* close = FindMark(start + 1, end);
    while (close != end && close == start + 1) {  // "7E 7E": the second mark starts the frame
      start = close;
      close = FindMark(start + 1, end);
    }
    if (close == end) {
      PrintDiagnosticLine("没有找到结束包，等待下一次包");
      std::size_t size = static_cast<std::size_t>(end - start);
      if (size > kMaxPartialFrame) return common::Fail(TooLong(size));
      PrintDiagnosticLine("缓存本包");
      partial.assign(start, end);
      break;
    }
    onFrame(ByteSpan(start, close + 1));
    p = close + 1;
  }
  return common::Ok();
}

}  // namespace

common::Status FrameSplitter::Split(ByteSpan chunk, const FrameCallback& onFrame) {
  return SplitChunk(chunk, partial_, [&onFrame](ByteSpan f) { onFrame(f); });
}

common::Status FrameSplitter::Split(ByteSpan chunk, std::vector<Bytes>& frames) {
  return SplitChunk(chunk, partial_, [&frames](ByteSpan f) { frames.emplace_back(f.begin(), f.end()); });
}

}  // namespace jt808
