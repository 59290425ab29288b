#include "jt808/stream_decoder.h"

#include <algorithm>

#include "body_util.h"
#include "jt808/attachment.h"
#include "jt808/frame.h"

namespace jt808 {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

StreamNotice Notice(StreamNotice::Kind kind, std::size_t size) {
  StreamNotice n;
  n.kind = kind;
  n.Size = size;
  return n;
}

StreamNotice PacketFailed(std::string name, common::Error error) {
  StreamNotice n;
  n.kind = StreamNotice::Kind::kPacketFailed;
  n.Name = std::move(name);
  n.Error = std::move(error);
  return n;
}

// Packets whose header starts in `bytes`, walking from header to header by data length.
std::size_t CountPackets(ByteSpan bytes) {
  std::size_t n = 0;
  std::uint64_t at = 0;
  while (at < bytes.size() && BeginsWithAttachmentMark(bytes.subspan(at))) {
    ++n;
    if (at + kAttachmentHeaderSize > bytes.size()) break;
    at += kAttachmentHeaderSize + detail::ReadDword(bytes, at + 58);
  }
  return n;
}

}  // namespace

void ConnectionDecoder::Reset() {
  splitter_.Reset();
  pending_.reset();
  held_.clear();
  held_.shrink_to_fit();
}

void ConnectionDecoder::Feed(ByteSpan read, std::vector<StreamItem>& out) {
  if (read.empty()) return;
  if (held_.empty()) {
    if (!pending_ && read.size() < limits_.MinRead) {
      out.emplace_back(Notice(StreamNotice::Kind::kShortRead, read.size()));
      return;
    }
    FeedRead(read, out);
    return;
  }
  // A packet header began at the end of an earlier read.
  if (read[0] == kFrameMark) {
    // The terminal moved on to frames: what was kept was never a whole packet.
    auto parsed = HandleWarnFileDataUpload(held_);
    out.emplace_back(PacketFailed("", parsed.error()));
    held_.clear();
    FeedRead(read, out);
    return;
  }
  common::Bytes joined = std::move(held_);
  held_.clear();
  const std::size_t markBytes =
      std::min(kAttachmentMark.size() - std::min(joined.size(), kAttachmentMark.size()), read.size());
  common::Bytes probe = joined;
  probe.insert(probe.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(markBytes));
  if (probe.size() >= kAttachmentMark.size() && !BeginsWithAttachmentMark(probe)) {
    // Not a packet after all: the kept bytes and this read are ordinary bytes.
    joined.insert(joined.end(), read.begin(), read.end());
    FeedRead(joined, out);
    return;
  }
  const std::size_t take =
      std::min(kAttachmentHeaderSize - std::min(joined.size(), kAttachmentHeaderSize), read.size());
  joined.insert(joined.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(take));
  ByteSpan rest = read.subspan(take);
  if (joined.size() < kAttachmentHeaderSize) {
    held_ = std::move(joined);
    return;
  }
  bool refused = false;
  rest = Packet(joined, rest, out, refused);
  if (refused || pending_ || !held_.empty() || rest.empty()) return;
  FeedRead(rest, out);
}

void ConnectionDecoder::FeedRead(ByteSpan rest, std::vector<StreamItem>& out) {
  if (pending_) {
    rest = Continue(rest, out);
    if (rest.empty()) return;
  }
  if (BeginsWithAttachmentMark(rest)) {
    rest = Packets(rest, out);
    if (rest.empty()) return;
  }
  Frames(rest, out);
}

ByteSpan ConnectionDecoder::Continue(ByteSpan rest, std::vector<StreamItem>& out) {
  AttachmentData& p = *pending_;
  const std::size_t take = std::min<std::size_t>(p.Remaining, rest.size());
  AttachmentData d = p;
  d.Data.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
  d.Continuation = true;
  d.Remaining = p.Remaining - static_cast<std::uint32_t>(take);
  d.ReadContinues = rest.size() > take;
  p.At += take;
  p.Remaining = d.Remaining;
  out.emplace_back(std::move(d));
  if (p.Remaining == 0) pending_.reset();
  rest = rest.subspan(take);
  if (!pending_ && IsAttachmentMarkPrefix(rest)) {
    held_.assign(rest.begin(), rest.end());  // the next packet's mark is cut
    return {};
  }
  return rest;
}

ByteSpan ConnectionDecoder::Packets(ByteSpan rest, std::vector<StreamItem>& out) {
  out.emplace_back(Notice(StreamNotice::Kind::kPacketCount, CountPackets(rest)));
  while (BeginsWithAttachmentMark(rest)) {
    if (rest.size() < kAttachmentHeaderSize) {
      held_.assign(rest.begin(), rest.end());  // the header continues in the next read
      return {};
    }
    bool refused = false;
    rest = Packet(rest.first(kAttachmentHeaderSize), rest.subspan(kAttachmentHeaderSize), out, refused);
    if (refused || pending_) return {};
  }
  if (IsAttachmentMarkPrefix(rest)) {
    held_.assign(rest.begin(), rest.end());
    return {};
  }
  return rest;
}

ByteSpan ConnectionDecoder::Packet(ByteSpan header, ByteSpan rest, std::vector<StreamItem>& out,
                                   bool& refused) {
  auto parsed = HandleWarnFileDataUpload(header);
  if (!parsed) {  // cannot happen with a whole header; kept as a guard
    out.emplace_back(PacketFailed("", parsed.error()));
    refused = true;
    return {};
  }
  WarnFileDataUpload& p = *parsed;
  if (p.DataLength > limits_.MaxPacketData) {
    out.emplace_back(PacketFailed(
        p.FileName, common::Errorf("数据长度{}超过上限{}字节", p.DataLength, limits_.MaxPacketData)));
    refused = true;
    return {};
  }
  const std::size_t take = std::min<std::size_t>(p.DataLength, rest.size());
  AttachmentData d;
  d.FrameMark = p.FrameMark;
  d.FileName = p.FileName;
  d.DataOffset = p.DataOffset;
  d.DataLength = p.DataLength;
  d.At = p.DataOffset;
  d.Remaining = p.DataLength - static_cast<std::uint32_t>(take);
  if (d.Remaining > 0) {
    pending_ = std::make_unique<AttachmentData>(d);  // before the data goes in: the header only
    pending_->At += take;
  }
  d.Data.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
  out.emplace_back(std::move(d));
  return rest.subspan(take);
}

void ConnectionDecoder::Frames(ByteSpan rest, std::vector<StreamItem>& out) {
  // A read that starts a new frame (0x7E followed by content) while a partial
  // frame is kept: the kept bytes are either the frame this mark ends or the
  // remains of a broken one. Only a frame whose content is as long as its
  // header declares is kept; anything else would swallow the new frame's
  // start mark and the terminal's next report with it.
  if (rest.size() >= 2 && rest[0] == kFrameMark && rest[1] != kFrameMark && splitter_.HasPartial()) {
    const common::Bytes& kept = splitter_.Partial();
    if (kept.size() >= 2 && !ContentMatchesDeclaredLength(MessageUnEscape(ByteSpan(kept).subspan(1)))) {
      out.emplace_back(Notice(StreamNotice::Kind::kStalePartial, kept.size()));
      splitter_.Reset();
    }
  }
  // Bytes before the first mark of a read that continues no kept frame belong
  // to no message. Left in, the splitter would take the next frame's start
  // mark for their end mark and lose that frame.
  if (!rest.empty() && rest[0] != kFrameMark && !splitter_.HasPartial()) {
    auto mark = std::find(rest.begin(), rest.end(), kFrameMark);
    const auto dropped = static_cast<std::size_t>(mark - rest.begin());
    out.emplace_back(Notice(StreamNotice::Kind::kNoise, dropped));
    rest = rest.subspan(dropped);
    if (rest.empty()) return;
  }
  std::size_t index = 0;
  auto st = splitter_.Split(rest, [&](ByteSpan f) {
    out.emplace_back(RawFrame{common::Bytes(f.begin(), f.end()), index++});
  });
  if (!st) {
    StreamNotice n;
    n.kind = StreamNotice::Kind::kSplitFailed;
    n.Error = std::move(st).error();
    out.emplace_back(std::move(n));
  }
}

}  // namespace jt808
