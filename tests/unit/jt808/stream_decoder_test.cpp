/*
 * Feeds connection reads to ConnectionDecoder and checks how it sorts them into frames, attachment
 * file data and notices. The table tests turn each item into one line of text and compare the
 * lines read by read, while a randomised test cuts one stream at many places and expects the same
 * frames and file each time. The decoder remembers partial frames and unfinished packets between
 * reads, so each connection needs its own decoder and its reads in order.
 */
#include "jt808/stream_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "jt808/attachment.h"
#include "jt808/diagnostics.h"
#include "test_bytes.h"

namespace jt808 {
namespace {

using testing::Hex;

// Mutes the shared diagnostic sink for the length of a test and sets it back to an empty one
// afterwards.
class QuietDiagnostics {
 public:
  QuietDiagnostics() {
    SetDiagnosticSink([](std::string_view) {});
  }
  ~QuietDiagnostics() { SetDiagnosticSink({}); }
};

common::Bytes Cat(std::initializer_list<common::Bytes> parts) {
  common::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Data bytes whose value is their file position, so misplaced bytes show.
common::Bytes Data(std::uint32_t from, std::uint32_t n) {
  common::Bytes d(n);
  // The product is cut to one byte, so the pattern repeats after 256 positions, and within that
  // span no two bytes are equal. Position 91 gives 638, which is cut to 7e, so longer data also
  // holds the frame mark.
  for (std::uint32_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((from + i) * 7 + 1);
  return d;
}

// A file-data packet header followed by `data`.
common::Bytes Packet(const std::string& name, std::uint32_t offset, std::uint32_t length,
                     const common::Bytes& data) {
  // The header is the 4-byte mark, the name field, the offset and the length, 62 bytes in all. The
  // length is passed apart from the data so that a header can announce more than its read carries.
  // The name must fit into kAttachmentNameSize bytes, because the copy below does not check it.
  common::Bytes p(kAttachmentMark.begin(), kAttachmentMark.end());
  common::Bytes field(kAttachmentNameSize, 0);
  std::copy(name.begin(), name.end(), field.begin());
  p.insert(p.end(), field.begin(), field.end());
  for (std::uint32_t v : {offset, length}) {
    // Writes the highest byte first: 1000 becomes 00 00 03 e8.
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// With from = 4 this drops a packet's mark, for a case where the mark was split over two reads.
common::Bytes Tail(const common::Bytes& b, std::size_t from) {
  return common::Bytes(b.begin() + from, b.end());
}

// One line per item: what a test compares.
std::string Describe(const StreamItem& item) {
  if (const auto* f = std::get_if<RawFrame>(&item)) return "frame " + common::HexEncode(f->Bytes);
  if (const auto* d = std::get_if<AttachmentData>(&item)) {
    // "data a.jpg@0+938 rem62" reads as 938 bytes for file position 0 with 62 still to come.
    // "cont" marks bytes that carry on a packet from an earlier read, and in the tables "more"
    // follows a continuation that ends before its read does.
    return fmt::format("{} {}@{}+{} rem{}{}", d->Continuation ? "cont" : "data", d->FileName, d->At,
                       d->Data.size(), d->Remaining, d->ReadContinues ? " more" : "");
  }
  // The two other kinds of item have returned by now, and std::get would throw if anything but a
  // notice were left.
  const auto& n = std::get<StreamNotice>(item);
  switch (n.kind) {
    case StreamNotice::Kind::kShortRead:
      return fmt::format("short {}", n.Size);
    case StreamNotice::Kind::kNoise:
      return fmt::format("noise {}", n.Size);
    case StreamNotice::Kind::kStalePartial:
      return fmt::format("stale {}", n.Size);
    case StreamNotice::Kind::kSplitFailed:
      return "split failed";
    case StreamNotice::Kind::kPacketCount:
      return fmt::format("packets {}", n.Size);
    case StreamNotice::Kind::kPacketFailed:
      return fmt::format("refused '{}': {}", n.Name, n.Error.text());
  }
  // Reached only if the kind is none of those listed. Without a default label, compilers that
  // check enum switches can point out a kind missing here.
  return "?";
}

// Feed appends to the list it is given, so a new list here holds the items of this one read.
std::vector<std::string> FeedOne(ConnectionDecoder& d, const common::Bytes& read) {
  std::vector<StreamItem> items;
  d.Feed(read, items);
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(Describe(i));
  return out;
}

const common::Bytes kHeartbeat = Hex("7e 0002 0000 013800000001 0001 38 7e");  // 15 bytes

TEST(ConnectionDecoder, AttachmentReads) {
  QuietDiagnostics quiet;
  // 62 header bytes and 938 data bytes make a read of 1000. The packet announces 1000 data bytes,
  // so 62 are missing, a number that merely happens to equal the header size.
  const common::Bytes first938 = Packet("a.jpg", 0, 1000, Data(0, 938));
  // 38 bytes after the packet's tail: a frame of 38 bytes.
  const common::Bytes frame38 =
      Cat({Hex("7e 0900 0017 013800000001 0002"), common::Bytes(23, 0x11), Hex("00 7e")});
  // The first case counts on this size: 62 bytes of file data and 38 of frame make its second read
  // 100 bytes long.
  ASSERT_EQ(frame38.size(), 38u);
  struct Case {
    const char* name;
    std::vector<common::Bytes> reads;
    // "packets" appears once for a read that begins with the attachment mark and not for one that
    // carries on a packet or a kept header. Marks inside the announced data are not counted: c.jpg
    // holds two of them in its 12 bytes and still gives "packets 1". A header given up before its
    // 62 bytes are complete is refused with an empty name, even if part of the name had arrived.
    std::vector<std::vector<std::string>> want;  // per read
  } cases[] = {
      {"938 of 1000 bytes, then 100: 62 complete the packet, 38 go on as a frame",
       {first938, Cat({Data(938, 62), frame38})},
       {{"packets 1", "data a.jpg@0+938 rem62"},
        {"cont a.jpg@938+62 rem0 more", "frame " + common::HexEncode(frame38)}}},
      {"then only 40: all of them are file data, 22 still to come",
       {first938, Data(938, 40)},
       {{"packets 1", "data a.jpg@0+938 rem62"}, {"cont a.jpg@938+40 rem22"}}},
      {"two packets in one read",
       {Cat({Packet("a.jpg", 0, 1000, Data(0, 1000)), Packet("a.jpg", 1000, 500, Data(1000, 500))})},
       {{"packets 2", "data a.jpg@0+1000 rem0", "data a.jpg@1000+500 rem0"}}},
      {"a read that begins with a frame is not attachment data",
       {Cat({kHeartbeat, Packet("a.jpg", 0, 4, Data(0, 4))})},
       {{"frame " + common::HexEncode(kHeartbeat)}}},
      {"a name padded with NUL bytes loses them",
       {Packet(std::string("b.mp4\0\0x", 8), 0, 3, Data(0, 3))},
       {{"packets 1", "data b.mp4x@0+3 rem0"}}},
      {"the mark inside the data does not cut the packet",
       {Packet("c.jpg", 0, 12, Cat({Hex("3031636430316364"), Hex("00010203")}))},
       {{"packets 1", "data c.jpg@0+12 rem0"}}},
      {"a frame after the packet's data goes to the frame path",
       {Cat({Packet("c.jpg", 0, 2, Data(0, 2)), kHeartbeat})},
       {{"packets 1", "data c.jpg@0+2 rem0", "frame " + common::HexEncode(kHeartbeat)}}},
      {"a header cut across reads waits for the rest",
       {common::Bytes(first938.begin(), first938.begin() + 30),
        common::Bytes(first938.begin() + 30, first938.end())},
       {{"packets 1"}, {"data a.jpg@0+938 rem62"}}},
      {"a short read that continues a packet is file data",
       {first938, Data(938, 5)},
       {{"packets 1", "data a.jpg@0+938 rem62"}, {"cont a.jpg@938+5 rem57"}}},
      {"a short read otherwise is dropped", {common::Bytes(11, 0x7e)}, {{"short 11"}}},
      {"a forged data length is refused with the rest of its read",
       {Cat({Packet("d.jpg", 0, 0xFFFFFFFF, Data(0, 10)), kHeartbeat})},
       {{"packets 1", "refused 'd.jpg': 数据长度4294967295超过上限67108864字节"}}},
      {"a kept header is given up when frames follow",
       {common::Bytes(first938.begin(), first938.begin() + 20), kHeartbeat},
       {{"packets 1"},
        {"refused '': 报警附件数据包长度20小于62字节", "frame " + common::HexEncode(kHeartbeat)}}},
      {"the next packet's mark cut after a continuation",
       {Packet("e.jpg", 0, 20, Data(0, 10)), Cat({Data(10, 10), Hex("303163")}),
        Cat({Hex("64"), Tail(Packet("e.jpg", 20, 3, Data(20, 3)), 4)})},
       {{"packets 1", "data e.jpg@0+10 rem10"}, {"cont e.jpg@10+10 rem0 more"}, {"data e.jpg@20+3 rem0"}}},
      {"noise before a frame is dropped",
       {Cat({Hex("010203"), kHeartbeat})},
       {{"noise 3", "frame " + common::HexEncode(kHeartbeat)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, shared by the reads of that case, since later reads depend on
    // what earlier ones left pending.
    ConnectionDecoder d;
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(c.reads.size(), c.want.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(FeedOne(d, c.reads[i]), c.want[i]);
    }
  }
}

TEST(ConnectionDecoder, PendingStateIsVisible) {
  QuietDiagnostics quiet;
  ConnectionDecoder d;
  FeedOne(d, Packet("a.jpg", 0, 1000, Data(0, 938)));
  EXPECT_TRUE(d.AttachmentPending());
  // 1000 announced less 938 received. The next read of 40 bytes lowers it to 22.
  EXPECT_EQ(d.PendingBytes(), 62u);
  EXPECT_EQ(d.PendingName(), "a.jpg");
  FeedOne(d, Data(938, 40));
  EXPECT_EQ(d.PendingBytes(), 22u);
  // Reset gives up the unfinished packet, so its 22 missing bytes are no longer waited for.
  d.Reset();
  EXPECT_FALSE(d.AttachmentPending());
}

// What a whole stream yields: frames in order, and each file's bytes placed by position.
struct Collected {
  std::vector<std::string> frames;
  std::map<std::string, common::Bytes> files;
  std::size_t refused = 0;
};

void Collect(const std::vector<StreamItem>& items, Collected& c) {
  for (const auto& item : items) {
    if (const auto* f = std::get_if<RawFrame>(&item)) c.frames.push_back(common::HexEncode(f->Bytes));
    if (const auto* d = std::get_if<AttachmentData>(&item)) {
      auto& file = c.files[d->FileName];
      // Grows the file to the furthest byte seen and fills gaps with zeros. Packets may come out
      // of order: the one for position 1000 makes the file 2000 bytes long, and its first half
      // stays zero until the packet for position 0 arrives.
      if (file.size() < d->At + d->Data.size()) file.resize(d->At + d->Data.size());
      std::copy(d->Data.begin(), d->Data.end(), file.begin() + static_cast<std::ptrdiff_t>(d->At));
    }
    // Adds 1 for a refused packet and 0 for other notices. Bytes lost as noise or in a short read
    // show up instead as missing frames or wrong file content.
    if (const auto* n = std::get_if<StreamNotice>(&item))
      c.refused += n->kind == StreamNotice::Kind::kPacketFailed;
  }
}

TEST(ConnectionDecoder, AnyCutOfAStreamYieldsTheSameFramesAndFiles) {
  QuietDiagnostics quiet;
  // Frames, then a file in three packets sent out of order whose data holds
  // both the frame mark and the attachment mark, then frames again.
  common::Bytes file = Data(0, 3000);
  // Both marks must be written before the stream is built, because slice copies from file at the
  // time it is called.
  file[100] = 0x7e;
  std::copy(kAttachmentMark.begin(), kAttachmentMark.end(), file.begin() + 1500);
  auto slice = [&](std::uint32_t at, std::uint32_t n) {
    return common::Bytes(file.begin() + at, file.begin() + at + n);
  };
  // The length field says 4 while the body takes 6 bytes on the wire, because 7d01 and 7d02 are
  // escaped forms of 7d and 7e. The frames are expected back exactly as sent, with the escapes
  // still in place.
  const common::Bytes loc = Hex("7e 0200 0004 013800000001 0003 7d01 7d02 0102 55 7e");
  const common::Bytes stream = Cat({kHeartbeat, loc, Packet("f.bin", 1000, 1000, slice(1000, 1000)),
                                    Packet("f.bin", 0, 1000, slice(0, 1000)),
                                    Packet("f.bin", 2000, 1000, slice(2000, 1000)), kHeartbeat, loc});
  const std::size_t attachmentStart = kHeartbeat.size() + loc.size();
  // Reads start where a real terminal's writes would: frames and the first
  // packet each begin a read; after that the bytes are cut anywhere.
  std::mt19937 rng(808);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    ConnectionDecoder d;
    Collected got;
    std::vector<StreamItem> items;
    // The leading frames go in as a read of their own, because a packet that follows a frame
    // within the same read is not recognised as attachment data.
    d.Feed(std::span<const std::uint8_t>(stream).first(attachmentStart), items);
    std::size_t at = attachmentStart;
    while (at < stream.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(12, 700)(rng);
      // A read under 12 bytes outside a packet is dropped by rule; cuts leave none.
      if (stream.size() - at < n + 12) n = stream.size() - at;
      d.Feed(std::span<const std::uint8_t>(stream).subspan(at, n), items);
      at += n;
    }
    Collect(items, got);
    EXPECT_EQ(got.refused, 0u);
    ASSERT_EQ(got.files.size(), 1u);
    // Compares the whole file, so a lost, doubled or misplaced piece in any of the three packets
    // is noticed.
    EXPECT_EQ(got.files["f.bin"], file);
    const std::vector<std::string> wantFrames{common::HexEncode(kHeartbeat), common::HexEncode(loc),
                                              common::HexEncode(kHeartbeat), common::HexEncode(loc)};
    EXPECT_EQ(got.frames, wantFrames);
  }
}

TEST(ConnectionDecoder, ConnectionsKeepSeparateState) {
  QuietDiagnostics quiet;
  ConnectionDecoder a, b;
  // 12 of the 15 bytes, just enough not to be dropped as a short read.
  FeedOne(a, common::Bytes(kHeartbeat.begin(), kHeartbeat.begin() + 12));
  FeedOne(b, Packet("x.jpg", 0, 100, Data(0, 50)));
  // Each decoder must show its own pending state and none of the other's, although their reads are
  // interleaved.
  EXPECT_TRUE(a.HasPartialFrame());
  EXPECT_FALSE(a.AttachmentPending());
  EXPECT_TRUE(b.AttachmentPending());
  EXPECT_FALSE(b.HasPartialFrame());
  // The missing 3 bytes alone would be a short read, so a second heartbeat follows them and brings
  // the read to 18 bytes.
  EXPECT_EQ(FeedOne(a, Cat({common::Bytes(kHeartbeat.begin() + 12, kHeartbeat.end()), kHeartbeat})),
            (std::vector<std::string>{"frame " + common::HexEncode(kHeartbeat),
                                      "frame " + common::HexEncode(kHeartbeat)}));
}

}  // namespace
}  // namespace jt808
