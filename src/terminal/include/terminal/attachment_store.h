#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "jt808/attachment.h"
#include "jt808/downlink.h"
#include "jt808/stream_decoder.h"

namespace terminal {

// Bounds and place of alarm attachment files.
struct AttachmentLimits {
  std::string Dir = "./data/attachments";        // files land in <Dir>/<phone>/<name>
  std::chrono::milliseconds IdleTimeout{60000};  // a file without data this long is complete
  std::uint64_t MaxFileSize = 64ull << 20;       // bytes held for one file at most
  std::uint64_t MaxPendingBytes = 128ull << 20;  // bytes held for one connection's files at most
};

// Where the bytes of one received piece belong in its file.
struct AttachmentSegment {
  std::uint64_t At = 0;  // file position
  std::uint64_t Length = 0;
  std::size_t BodyPos = 0;  // where its bytes are in the collected data
};

// What became of one piece of file data.
enum class PieceResult : std::uint8_t {
  kStored,     // placed in its file
  kNoFile,     // a later packet or continuation of a file never started: dropped
  kOverLimit,  // the file just passed a bound: dropped, with its later data
  kIgnored,    // data of a file dropped earlier
};

// A file taken out of the store, complete or given up.
struct FinishedFile {
  std::string Owner;  // the terminal's phone number, empty when it had not authenticated
  std::string Name;
  std::uint8_t FileType = 0;
  std::uint64_t Size = 0;    // bytes written
  bool Whole = false;        // every announced byte arrived
  std::string Path;          // where it was written; empty when it was not
  common::Error WriteError;  // why it was not written, when it was attempted
  bool Dropped = false;      // it had passed a bound earlier; nothing is written
};

// The alarm attachment files being received, keyed by terminal and file name,
// so that two terminals never share a file even when the names are equal.
// Each file keeps its data in arrival order (the collected record) with the
// file position of every piece, so that out-of-order packets and retransmitted
// ranges are placed where they belong when the file is written. Safe for use
// from any thread.
class AttachmentStore final {
 public:
  explicit AttachmentStore(AttachmentLimits limits) : limits_(std::move(limits)) {}

  // `owner` is the terminal's phone number, or empty before it authenticated
  // (such files are collected but never written).
  // A file the terminal announced (0x1210, 0x1211) with its size: its packets
  // are then taken in any order, the first one included.
  void Announce(const std::string& owner, const std::string& connectUid, const std::string& name,
                std::uint32_t size, std::uint8_t fileType, std::chrono::steady_clock::time_point now);

  // Adds one piece of file data received on `connectUid`. `length` is the
  // file's collected byte count afterwards.
  PieceResult Add(const std::string& owner, const std::string& connectUid, const jt808::AttachmentData& piece,
                  std::chrono::steady_clock::time_point now, std::size_t& length);

  // The upload-finished step (0x1212): the ranges of [0, size) that never
  // arrived. When none is missing the file is taken out, written and returned.
  std::vector<jt808::FileRange> Finish(const std::string& owner, const jt808::AttachmentFileInfo& file,
                                       std::chrono::steady_clock::time_point now,
                                       std::optional<FinishedFile>& finished);

  // Takes out the files that got no data for the idle time-out, writing those
  // that hold data.
  std::vector<FinishedFile> Sweep(std::chrono::steady_clock::time_point now);

  // The collected record of a file (data in arrival order), for tests and diagnostics.
  std::optional<jt808::WarnFileDataUpload> Record(const std::string& owner, const std::string& name) const;
  std::size_t Files() const;
  std::uint64_t BytesHeld() const;
  const AttachmentLimits& Limits() const { return limits_; }

  // The file name a terminal chose, made safe for a path: letters, digits,
  // "-", "_" and "." only, never starting with "." ("unnamed" when nothing is left).
  static std::string SafeName(std::string_view name);

 private:
  struct File {
    std::string Owner;
    std::string ConnectUid;
    jt808::WarnFileDataUpload Record;
    std::vector<AttachmentSegment> Segments;
    bool Started = false;  // its first packet or an announcement arrived
    bool Announced = false;
    std::uint32_t AnnouncedSize = 0;
    std::uint8_t FileType = 0;
    bool Dropped = false;
    std::chrono::steady_clock::time_point LastData;
  };
  using Key = std::pair<std::string, std::string>;  // owner, name
  // Files of a connection that has not authenticated are kept apart under the connection.
  static std::string KeyOwner(const std::string& owner, const std::string& connectUid);

  // Removes a file from the store (its bytes no longer count for its connection).
  File TakeLocked(std::map<Key, File>::iterator it);
  // Stops counting a file's bytes for its connection.
  void Release(File& f);
  FinishedFile WriteOut(File f) const;
  static std::vector<jt808::FileRange> Missing(const File& f, std::uint64_t size);

  AttachmentLimits limits_;
  mutable std::mutex mu_;
  std::map<Key, File> files_;
  std::map<std::string, std::uint64_t> pendingByConnection_;
};

// Writes `data` placed by `segments` as <dir>/<owner>/<name> (both made safe)
// through a temporary name and a rename, `size` bytes long; gives the path.
common::Result<std::string> WriteAttachmentFile(const std::string& dir, const std::string& owner,
                                                const std::string& name, const common::Bytes& data,
                                                const std::vector<AttachmentSegment>& segments,
                                                std::uint64_t size);

}  // namespace terminal
