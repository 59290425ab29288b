/*
 * Checks the attachment helpers one by one, without a connection. The tests cover the layout of
 * packets and announcements, the split of ranges into packets, the cutting of a stream into writes
 * and the decoding of the platform's verdict. Expected bytes are written out as hex, so a change
 * of layout shows up as a plain mismatch.
 */
#include "jt808_sim/attachment.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

namespace jt808_sim {
namespace {

// Spaces may separate fields in the text. Bad hex is reported with EXPECT, because ASSERT cannot
// be used in a function that returns a value; the caller then goes on with empty bytes.
common::Bytes Hex(std::string text) {
  std::erase(text, ' ');
  auto b = common::HexDecode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.has_value() ? *b : common::Bytes{};
}

TEST(Attachment, PacketLayout) {
  const common::Bytes data = Hex("7e 30316364 ff");  // a frame mark and a packet mark inside the data
  auto p = FileDataPacket("a.jpg", 0x01020304, data);
  // The data goes in unescaped, so its marks add no bytes to the packet.
  ASSERT_EQ(p.size(), kFileDataHeader + data.size());
  EXPECT_EQ(common::HexEncode(std::span(p).first(4)), "30316364");
  common::Bytes name(p.begin() + 4, p.begin() + 54);
  common::Bytes wantName = {'a', '.', 'j', 'p', 'g'};
  wantName.resize(50, 0);
  EXPECT_EQ(name, wantName);
  // Offset and length follow the 4-byte mark and the 50-byte name, hence position 54; the data
  // starts at 62.
  EXPECT_EQ(common::HexEncode(std::span(p).subspan(54, 8)), "0102030400000006");
  EXPECT_EQ(common::Bytes(p.begin() + 62, p.end()), data);

  EXPECT_EQ(common::HexEncode(FileInfoBody("v.mp4", 0x10000)),
            "05" + common::HexEncode(common::AsBytes("v.mp4")) + "02" + "00010000");
  auto info = AlarmAttachmentInfoBody("T1", "a.jpg", 9);
  ASSERT_EQ(info.size(), 7u + 16 + 32 + 2 + 1 + 5 + 4);
  // Index 56 is the file count, after the 55 bytes of the three fixed fields and one more byte.
  EXPECT_EQ(info[7 + 16 + 32 + 1], 1) << "one file";
  EXPECT_EQ(common::HexEncode(std::span(info).last(4)), "00000009");
}

TEST(Attachment, FileTypes) {
  struct Case {
    const char* name;
    std::uint8_t want;
  } cases[] = {{"x.JPG", 0}, {"x.wav", 1}, {"x.mp4", 2}, {"x.h264", 2}, {"x.txt", 3}, {"x", 4}, {"x.", 4}};
  // Case of the extension does not matter. An unknown extension gives 3, while a missing or empty
  // one gives 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileTypeOf(c.name), c.want);
  }
}

TEST(Attachment, PacketRangesCoverTheRanges) {
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    std::size_t packet;
    std::vector<Range> want;
  } cases[] = {
      {"whole file, last packet short", {{0, 25}}, 10, {{0, 10}, {10, 10}, {20, 5}}},
      {"exact multiple", {{0, 20}}, 10, {{0, 10}, {10, 10}}},
      {"empty file", {{0, 0}}, 10, {}},
      {"missing ranges", {{100, 3}, {200, 12}}, 10, {{100, 3}, {200, 10}, {210, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each range is cut on its own: {200, 12} becomes {200, 10} and {210, 2}, and nothing joins it
    // to {100, 3}.
    EXPECT_EQ(PacketRanges(c.ranges, c.packet), c.want);
  }
  auto packets = PacketRanges({{0, 1000}}, 10);
  auto shuffled = Shuffled(packets, 1);
  EXPECT_NE(shuffled, packets);
  // Sorting by offset undoes the shuffle, so a lost or doubled packet would show in the
  // comparison.
  std::sort(shuffled.begin(), shuffled.end(),
            [](const Range& a, const Range& b) { return a.offset < b.offset; });
  EXPECT_EQ(shuffled, packets) << "the same packets";
}

TEST(Attachment, WritesCutPacketsAndKeepEveryByte) {
  for (std::size_t packet : {1, 100, 4096}) {
    SCOPED_TRACE(packet);
    common::Bytes stream;
    std::set<std::size_t> packetStarts;
    for (std::uint32_t off = 0; off < 20 * packet; off += static_cast<std::uint32_t>(packet)) {
      packetStarts.insert(stream.size());
      common::Bytes data(packet, static_cast<std::uint8_t>(off));
      auto p = FileDataPacket("f", off, data);
      stream.insert(stream.end(), p.begin(), p.end());
    }
    auto writes = CutIntoWrites(stream, packet, 7);
    common::Bytes joined;
    std::size_t cutInside = 0;
    for (const auto& w : writes) {
      EXPECT_GE(w.size(), 12u);
      joined.insert(joined.end(), w.begin(), w.end());
      // Counts writes that end away from a packet start. The end of the stream is left out, since
      // the last write has to end there.
      if (joined.size() < stream.size() && packetStarts.count(joined.size()) == 0) ++cutInside;
    }
    EXPECT_EQ(joined, stream);
    EXPECT_GT(cutInside, writes.size() / 2) << "most writes end inside a packet";
  }
}

TEST(Attachment, DecodeUploadVerdict) {
  auto v = DecodeUploadVerdict(Hex("05 612e6a7067 00 01 02 00000400 00000200 00010000 00000007"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->name, "a.jpg");
  EXPECT_EQ(v->type, 0);
  EXPECT_EQ(v->result, 1);
  // The count 02 announces two pairs of offset and length: 0x400 and 0x200 are 1024 and 512.
  EXPECT_EQ(v->missing, (std::vector<Range>{{1024, 512}, {0x10000, 7}}));
  struct Case {
    const char* name;
    const char* hex;
  } bad[] = {
      {"empty", ""},
      {"name cut", "05 612e"},
      {"no count", "01 61 00 00"},
      {"range cut", "01 61 00 01 01 00000400 0000"},
      {"bytes after the ranges", "01 61 00 00 00 ff"},
  };
  // The first four bodies end inside or before a field that is still due. The last one announces
  // no ranges yet has a byte left, which must be refused as well.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeUploadVerdict(Hex(c.hex)).has_value());
  }
}

}  // namespace
}  // namespace jt808_sim
