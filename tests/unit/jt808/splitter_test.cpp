/*
 * Feeds chunks of a byte stream to FrameSplitter and checks the frames that come out, the partial
 * frame it keeps and the diagnostic lines it prints. The kept part carries over from one Split
 * call to the next, so the chunks of a case must go in order to the same splitter. Diagnostics
 * pass through one shared sink, which CapturedLines takes over for the length of a test.
 */
#include "jt808/splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "jt808/diagnostics.h"
#include "test_bytes.h"

namespace jt808 {
namespace {

using testing::Hex;

// Collects diagnostic lines while it lives. The sink holds a pointer to this object, so the object
// must not be copied or moved, and the destructor replaces the sink before the lines are gone.
class CapturedLines {
 public:
  CapturedLines() {
    SetDiagnosticSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~CapturedLines() { SetDiagnosticSink({}); }
  std::vector<std::string> lines;
};

std::vector<std::string> HexFrames(const std::vector<common::Bytes>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(common::HexEncode(f));
  return out;
}

// Each step feeds one chunk and expects the frames it yields and the partial frame kept after it.
struct Step {
  const char* chunk;
  std::vector<std::string> frames;
  const char* kept;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The byte 7e both opens and closes a frame, so two marks in a row are either the end of one frame
// and the start of the next, or an empty frame. In 7e7e7e7eaa7e7e the first three marks yield
// nothing, 7eaa7e is a frame and the last mark is kept as a possible start.
const Scenario kScenarios[] = {
    {"two frames in one chunk", {{"7eaa7e7ebb7e", {"7eaa7e", "7ebb7e"}, ""}}},
    {"frame and a half, then the rest", {{"7eaa7e7ebb", {"7eaa7e"}, "7ebb"}, {"cc7e", {"7ebbcc7e"}, ""}}},
    {"one frame over three chunks",
     {{"7eaaaa", {}, "7eaaaa"}, {"bbbb", {}, "7eaaaabbbb"}, {"cccc7e", {"7eaaaabbbbcccc7e"}, ""}}},
    {"chunk starts inside a frame with nothing kept", {{"aabb7e7ecc7e", {"7ecc7e"}, ""}}},
    {"lost beginning without any mark", {{"aabb", {}, ""}, {"7ecc7e", {"7ecc7e"}, ""}}},
    {"noise between frames is discarded", {{"7eaa7e0102037ebb7e", {"7eaa7e", "7ebb7e"}, ""}}},
    {"noise at the end of a chunk is discarded",
     {{"7eaa7e0102", {"7eaa7e"}, ""}, {"7ebb7e", {"7ebb7e"}, ""}}},
    {"a one-byte mark closes a kept frame", {{"7eaabb", {}, "7eaabb"}, {"7e", {"7eaabb7e"}, ""}}},
    {"a one-byte chunk extends a kept frame",
     {{"7eaa", {}, "7eaa"}, {"bb", {}, "7eaabb"}, {"7e", {"7eaabb7e"}, ""}}},
    {"a kept frame closed by a chunk that starts with its end mark",
     {{"7eaa", {}, "7eaa"}, {"7e7ebb7e", {"7eaa7e", "7ebb7e"}, ""}}},
    {"a lone start mark kept, then a mark: the frame starts again",
     {{"7eaa7e7e", {"7eaa7e"}, "7e"}, {"7ebb7e", {"7ebb7e"}, ""}}},
    {"a lone start mark kept, then the content", {{"7e", {}, "7e"}, {"bb7e", {"7ebb7e"}, ""}}},
    {"repeated marks are empty frames and skipped", {{"7e7e7e7eaa7e7e", {"7eaa7e"}, "7e"}}},
    {"empty chunk", {{"", {}, ""}}},
};

TEST(FrameSplitter, Scenarios) {
  CapturedLines quiet;
  for (const auto& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // Each scenario starts with nothing kept, and its steps then share this splitter.
    FrameSplitter splitter;
    for (const auto& step : sc.steps) {
      SCOPED_TRACE(step.chunk);
      // A new list for each step, so a frame reported one chunk too early or too late shows up.
      std::vector<common::Bytes> frames;
      ASSERT_TRUE(splitter.Split(Hex(step.chunk), frames));
      EXPECT_EQ(HexFrames(frames), step.frames);
      EXPECT_EQ(common::HexEncode(splitter.Partial()), step.kept);
    }
  }
}

TEST(FrameSplitter, DiagnosticLines) {
  struct Case {
    const char* name;
    // The lines of all chunks in a case are gathered into one list, so their order across chunks
    // is checked too.
    std::vector<const char*> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"caching a partial frame", {"7eaa"}, {"没有找到结束包，等待下一次包", "缓存本包"}},
      {"extending and closing it",
       {"7eaa", "bb", "7e"},
       {"没有找到结束包，等待下一次包", "缓存本包", "判断到为中途包", "没有找到结束包，等待下一次包"}},
      {"half frame without its beginning", {"aa7e7ebb7e"}, {"判断到为中途包", "半包获取前部分缓存失败"}},
      {"whole frames print nothing", {"7eaa7e"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines out;
    FrameSplitter splitter;
    for (const char* chunk : c.chunks) ASSERT_TRUE(splitter.Split(Hex(chunk), [](auto) {}));
    EXPECT_EQ(out.lines, c.lines);
  }
}

TEST(FrameSplitter, PartialFrameIsCapped) {
  CapturedLines quiet;
  FrameSplitter splitter;
  common::Bytes start{0x7E};
  // Contains no 7e, so the frame opened by the start mark never closes and the kept part keeps
  // growing.
  common::Bytes filler(20000, 0x11);
  ASSERT_TRUE(splitter.Split(start, [](auto) {}));
  std::size_t fed = 1;
  common::Status st;
  // Stops at the last size that still fits. With the limit of 65536 bytes, fed goes 1, 20001,
  // 40001, 60001, and the next chunk would make 80001.
  while (fed + filler.size() <= kMaxPartialFrame) {
    ASSERT_TRUE(splitter.Split(filler, [](auto) {}));
    fed += filler.size();
  }
  st = splitter.Split(filler, [](auto) {});
  ASSERT_FALSE(st);
  // The reported length is the kept part plus the new chunk, 80001 here, not the size of the chunk
  // alone.
  EXPECT_EQ(st.error().text(), fmt::format("半包缓存长度{}超过上限65536字节,已丢弃", fed + filler.size()));
  EXPECT_FALSE(splitter.HasPartial());
  // The stream recovers with the next frame.
  std::vector<common::Bytes> frames;
  // The leading 11117e is the end of the frame that was dropped. It is discarded, and the frame
  // after it comes out whole.
  ASSERT_TRUE(splitter.Split(Hex("11117e7eaa7e"), frames));
  EXPECT_EQ(HexFrames(frames), std::vector<std::string>{"7eaa7e"});
}

}  // namespace
}  // namespace jt808
