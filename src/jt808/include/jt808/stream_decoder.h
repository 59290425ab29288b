#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "jt808/splitter.h"

namespace jt808 {

// Bounds of one connection's decoder.
struct DecoderLimits {
  // Reads shorter than this are dropped, unless they continue an attachment
  // packet (then they are file data, and dropping them would shift the file).
  std::size_t MinRead = 12;
  // Largest data length a file-data packet may announce. Past it the packet is
  // refused: a forged length would otherwise make every later byte file data.
  std::uint32_t MaxPacketData = 64u << 20;
};

// A whole JT/T 808 frame, marks included, still escaped.
struct RawFrame {
  common::Bytes Bytes;
  std::size_t Index = 0;  // its position among the frames of the read that completed it
};

// A piece of a file-data packet: the data of one packet that arrived in one read.
struct AttachmentData {
  std::uint32_t FrameMark = 0;
  std::string FileName;          // NUL bytes removed
  std::uint32_t DataOffset = 0;  // the packet's data offset
  std::uint32_t DataLength = 0;  // the packet's data length
  std::uint64_t At = 0;          // file position of Data
  common::Bytes Data;
  bool Continuation = false;    // Data came in a later read than the packet's header
  std::uint32_t Remaining = 0;  // bytes of the packet still to come after Data
  bool ReadContinues = false;   // (continuations) more bytes of the same read follow Data
};

// Something the decoder dropped or noticed; the caller logs it.
struct StreamNotice {
  enum class Kind : std::uint8_t {
    kShortRead,     // Size: length of a read dropped for being too short
    kNoise,         // Size: bytes before a start mark that belong to no frame, dropped
    kStalePartial,  // Size: a kept unfinished frame that a new frame showed to be broken, dropped
    kSplitFailed,   // Error: the unfinished frame outgrew its bound and was dropped
    kPacketCount,   // Size: file-data packets that start in this read
    kPacketFailed,  // Name, Error: a file-data packet refused; the rest of its read is dropped
  };
  Kind kind = Kind::kShortRead;
  std::size_t Size = 0;
  std::string Name;
  common::Error Error;
};

using StreamItem = std::variant<RawFrame, AttachmentData, StreamNotice>;

// Everything one connection's bytes need between reads: the unfinished frame,
// the packet whose data is still arriving and the start of a packet whose
// header is not complete yet. Fed each read, it yields in order the frames,
// the attachment data and the notices the read completes. It knows no socket,
// clock or shared map; one object per connection, used by one task at a time.
//
// A read that begins with the attachment mark holds file-data packets; each
// is cut at its declared data length (the mark can occur inside picture or
// video data), and bytes after the last packet that do not start another go
// to the frame splitter. Any other read goes to the frame splitter.
class ConnectionDecoder final {
 public:
  explicit ConnectionDecoder(DecoderLimits limits = {}) : limits_(limits) {}

  // Decodes one read, appending what it yields to `out`.
  void Feed(std::span<const std::uint8_t> read, std::vector<StreamItem>& out);

  // Whether attachment data is still expected before anything else.
  bool AttachmentPending() const { return pending_ != nullptr || !held_.empty(); }
  // Bytes of the current packet still to come, and its file name.
  std::uint32_t PendingBytes() const { return pending_ ? pending_->Remaining : 0; }
  std::string_view PendingName() const { return pending_ ? std::string_view(pending_->FileName) : ""; }
  // Whether an unfinished frame is kept.
  bool HasPartialFrame() const { return splitter_.HasPartial(); }
  // Drops everything kept.
  void Reset();

 private:
  void FeedRead(std::span<const std::uint8_t> read, std::vector<StreamItem>& out);
  std::span<const std::uint8_t> Continue(std::span<const std::uint8_t> rest, std::vector<StreamItem>& out);
  std::span<const std::uint8_t> Packets(std::span<const std::uint8_t> rest, std::vector<StreamItem>& out);
  // Emits the packet whose 62-byte header is `header` with the data that
  // follows in `rest`; returns what is left of `rest` after the packet.
  std::span<const std::uint8_t> Packet(std::span<const std::uint8_t> header,
                                       std::span<const std::uint8_t> rest, std::vector<StreamItem>& out,
                                       bool& refused);
  void Frames(std::span<const std::uint8_t> rest, std::vector<StreamItem>& out);

  DecoderLimits limits_;
  FrameSplitter splitter_;
  // The packet whose data is still arriving: its header fields, At the next
  // byte's file position and Remaining the bytes still to come (Data unused).
  // Held by pointer: every connection has a decoder, few receive files.
  std::unique_ptr<AttachmentData> pending_;
  common::Bytes held_;  // the start of a packet whose header is not complete
};

}  // namespace jt808
