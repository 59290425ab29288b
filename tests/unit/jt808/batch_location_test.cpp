/*
 * Checks BatchLocationReader on small hand-built bodies: a two-byte big-endian count, a type byte,
 * then items that carry a two-byte length before their bytes. Walk drains a reader into a list of
 * strings, so the table can compare yielded items, a cut body and a failed Open in the same way.
 * The second test reads the count and type from a head with no items behind it.
 */
#include "jt808/batch_location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"

namespace jt808 {
namespace {

// Walks a body and returns the item bodies it yields, then "cut at N" when the
// body ended inside item N.
std::vector<std::string> Walk(const common::Bytes& body) {
  std::vector<std::string> out;
  auto reader = BatchLocationReader::Open(body);
  if (!reader) return {"error: " + reader.error().text()};
  std::span<const std::uint8_t> item;
  while (reader->Next(item)) out.emplace_back(item.begin(), item.end());
  // Asked only after the loop, because Next returns false both when the counted items are done and
  // when the body ends early.
  if (reader->Truncated()) out.push_back("cut at " + std::to_string(reader->Index()));
  return out;
}

TEST(BatchLocationReaderTest, YieldsEachCountedItemOrSaysWhereTheBodyEnded) {
  struct Case {
    const char* name;
    common::Bytes body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two items", {0, 2, 1, 0, 2, 'a', 'b', 0, 1, 'c'}, {"ab", "c"}},
      {"no items", {0, 0, 0}, {}},
      {"an empty item", {0, 2, 0, 0, 0, 0, 1, 'x'}, {"", "x"}},
      {"bytes after the counted items are ignored", {0, 1, 0, 0, 1, 'a', 9, 9, 9}, {"a"}},
      {"second item's bytes cut off", {0, 2, 0, 0, 1, 'a', 0, 5, 'b'}, {"a", "cut at 1"}},
      {"second item's length cut off", {0, 2, 0, 0, 1, 'a', 0}, {"a", "cut at 1"}},
      {"count larger than the items sent", {0xff, 0xff, 0}, {"cut at 0"}},
      {"head cut off", {0, 1}, {"error: unexpected EOF"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Walk(c.body), c.want) << c.name;
  }
}

TEST(BatchLocationReaderTest, ReadsCountAndType) {
  const common::Bytes body{0x01, 0x02, 1};
  auto reader = BatchLocationReader::Open(body);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Count(), 0x0102);
  EXPECT_EQ(reader->Type(), 1);
}

}  // namespace
}  // namespace jt808
