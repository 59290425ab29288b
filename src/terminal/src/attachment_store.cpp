/*
 * Collects files that arrive in pieces, holds the bytes in memory and writes a file to disk when
 * it is complete or has gone idle. Bytes are appended to one buffer in order of arrival, while
 * segments map ranges of the file to positions in that buffer, so pieces may come out of order or
 * twice. Announce or a first packet opens an entry, Add fills it, and Finish or Sweep takes it
 * out. mu_ guards the file map and the per-connection byte counts; disk writes run after the lock
 * is released, on a file already removed from the map.
 */
#include "terminal/attachment_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/platform.h"
#include "terminal/ids.h"

namespace terminal {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Without an owner the connection identifier stands in, so files of the same name from two such
// connections stay apart.
std::string AttachmentStore::KeyOwner(const std::string& owner, const std::string& connectUid) {
  return owner.empty() ? "conn:" + connectUid : owner;
}

// Replaces each byte outside the listed set with an underscore, so no path separator survives. A
// leading dot gets an underscore in front, which rules out "." and "..": "../a b" becomes
// "_.._a_b". The result can therefore be 129 characters long.
std::string AttachmentStore::SafeName(std::string_view name) {
  std::string out;
  out.reserve(std::min<std::size_t>(name.size(), 128));
  for (char c : name) {
    if (out.size() >= 128) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  if (out.empty()) return "unnamed";
  if (out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

void AttachmentStore::Announce(const std::string& owner, const std::string& connectUid,
                               const std::string& name, std::uint32_t size, std::uint8_t fileType,
                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  File& f = files_[{KeyOwner(owner, connectUid), name}];
  // An empty ConnectUid marks an entry just created. A repeated announcement replaces the size and
  // type but keeps the owner, the connection and the pieces already held.
  if (f.ConnectUid.empty()) {
    f.Owner = owner;
    f.ConnectUid = connectUid;
    f.Record.FileName = name;
  }
  f.Started = true;
  f.Announced = true;
  f.AnnouncedSize = size;
  f.FileType = fileType;
  f.LastData = now;
}

// Stores one piece, opening an entry if a first packet names an unknown file; any other piece of
// an unknown file gives kNoFile. `length` is left untouched for kNoFile and kIgnored.
PieceResult AttachmentStore::Add(const std::string& owner, const std::string& connectUid,
                                 const jt808::AttachmentData& piece, Clock::time_point now,
                                 std::size_t& length) {
  std::lock_guard lock(mu_);
  const Key key{KeyOwner(owner, connectUid), piece.FileName};
  auto it = files_.find(key);
  const bool firstPacket = !piece.Continuation && piece.DataOffset == 0;
  if (it == files_.end() || !it->second.Started) {
    if (!firstPacket) return PieceResult::kNoFile;
    it = files_.try_emplace(key).first;
  }
  File& f = it->second;
  // A dropped entry stays in the map so that its later pieces are ignored instead of opening the
  // file again. LastData is not renewed, so Sweep can still remove it.
  if (f.Dropped) return PieceResult::kIgnored;
  if (firstPacket && !f.Announced && !f.Segments.empty()) {
    // A new first packet of a file nobody announced starts the file again.
    Release(f);
    // Cleared only after Release, which reads the body's size to know how many bytes to give back.
    f.Segments.clear();
    f.Record.DataBody.clear();
  }
  if (f.ConnectUid.empty()) {
    f.Owner = owner;
    f.ConnectUid = connectUid;
  }
  // An announced file may receive a later piece first; its header fields then come from that piece
  // until a first packet replaces them.
  if (firstPacket || f.Record.FrameMark == 0) {
    f.Record.FrameMark = piece.FrameMark;
    f.Record.FileName = piece.FileName;
    f.Record.DataOffset = piece.DataOffset;
    f.Record.DataLength = piece.DataLength;
  }
  f.Started = true;
  f.LastData = now;
  // Data past the announced size belongs to no file.
  std::uint64_t usable = piece.Data.size();
  // With 1000 bytes announced, a 200-byte piece at 900 keeps 100 bytes and one at 1000 keeps none.
  if (f.Announced)
    usable = piece.At >= f.AnnouncedSize ? 0 : std::min<std::uint64_t>(usable, f.AnnouncedSize - piece.At);
  // Bytes are charged to the connection that opened the entry, even when another one delivers the
  // piece, because Release credits that same connection.
  std::uint64_t& pending = pendingByConnection_[f.ConnectUid];
  // The body size also counts ranges sent twice, since nothing is overwritten in memory. The end
  // offset is checked separately because a small piece far into the file would still make a huge
  // file on disk.
  if (f.Record.DataBody.size() + usable > limits_.MaxFileSize || piece.At + usable > limits_.MaxFileSize ||
      pending + usable > limits_.MaxPendingBytes) {
    Release(f);
    f.Dropped = true;
    f.Segments.clear();
    f.Record.DataBody = {};
    length = 0;
    return PieceResult::kOverLimit;
  }
  if (usable > 0) {
    f.Segments.push_back({piece.At, usable, f.Record.DataBody.size()});
    f.Record.DataBody.insert(f.Record.DataBody.end(), piece.Data.begin(),
                             piece.Data.begin() + static_cast<std::ptrdiff_t>(usable));
    pending += usable;
  }
  // The lookup above creates a zero count when there was none; it is removed so that idle
  // connections leave no entries.
  if (pending == 0) pendingByConnection_.erase(f.ConnectUid);
  length = f.Record.DataBody.size();
  return PieceResult::kStored;
}

// Gives the file's bytes back to its connection's count. The caller holds mu_ and must not have
// emptied the body yet.
void AttachmentStore::Release(File& f) {
  auto it = pendingByConnection_.find(f.ConnectUid);
  if (it == pendingByConnection_.end()) return;
  it->second -= std::min<std::uint64_t>(it->second, f.Record.DataBody.size());
  if (it->second == 0) pendingByConnection_.erase(it);
}

// Sweeps the held ranges by start offset and reports the gaps as offset and length. With size 1000
// and pieces covering 0-300 and 500-800, the result is {300, 200} and {800, 200}. Sorting is done
// on a copy because f.Segments must keep its arrival order for writing.
std::vector<jt808::FileRange> AttachmentStore::Missing(const File& f, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> have;
  have.reserve(f.Segments.size());
  for (const auto& s : f.Segments) have.emplace_back(s.At, s.At + s.Length);
  std::sort(have.begin(), have.end());
  std::vector<jt808::FileRange> missing;
  std::uint64_t covered = 0;
  for (const auto& [from, to] : have) {
    if (from >= size) break;
    if (from > covered) {
      missing.push_back({static_cast<std::uint32_t>(covered), static_cast<std::uint32_t>(from - covered)});
    }
    covered = std::max(covered, to);
  }
  if (covered < size) {
    missing.push_back({static_cast<std::uint32_t>(covered), static_cast<std::uint32_t>(size - covered)});
  }
  return missing;
}

// Needs mu_ held and invalidates `it`.
AttachmentStore::File AttachmentStore::TakeLocked(std::map<Key, File>::iterator it) {
  File f = std::move(it->second);
  files_.erase(it);
  Release(f);
  return f;
}

FinishedFile AttachmentStore::WriteOut(File f) const {
  FinishedFile out;
  out.Owner = f.Owner;
  out.Name = f.Record.FileName;
  out.FileType = f.FileType;
  out.Dropped = f.Dropped;
  // A dropped or empty file returns with neither a path nor an error.
  if (f.Dropped || f.Segments.empty()) return out;
  std::uint64_t extent = 0;
  for (const auto& s : f.Segments) extent = std::max(extent, s.At + s.Length);
  out.Size = f.Announced ? f.AnnouncedSize : extent;
  out.Whole = f.Announced ? Missing(f, f.AnnouncedSize).empty() : true;
  // An incomplete file is written only up to its last held byte: 800 in a file announced as 1000
  // with nothing held after 800.
  if (!out.Whole) out.Size = extent;
  if (f.Owner.empty()) {
    out.WriteError = common::Error("终端尚未鉴权,附件不保存");
    return out;
  }
  auto path =
      WriteAttachmentFile(limits_.Dir, f.Owner, f.Record.FileName, f.Record.DataBody, f.Segments, out.Size);
  if (!path) {
    out.WriteError = path.error();
  } else {
    out.Path = std::move(*path);
  }
  return out;
}

// Returns the ranges still to be sent, leaving the entry in place and `finished` unset. An empty
// result with `finished` set means the file was taken out, either complete or dropped.
std::vector<jt808::FileRange> AttachmentStore::Finish(const std::string& owner,
                                                      const jt808::AttachmentFileInfo& file,
                                                      Clock::time_point now,
                                                      std::optional<FinishedFile>& finished) {
  File taken;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find({owner, file.FileName});
    if (it == files_.end()) {
      if (file.Size == 0) return {};
      return {{0, file.Size}};
    }
    File& f = it->second;
    if (!f.Announced) {
      f.Announced = true;
      f.AnnouncedSize = file.Size;
    }
    f.FileType = file.FileType;
    f.LastData = now;
    // No ranges are requested for a dropped file, as Add would ignore them.
    if (!f.Dropped) {
      auto missing = Missing(f, file.Size);
      if (!missing.empty()) return missing;
    }
    taken = TakeLocked(it);
  }
  // Measured before the move empties `taken`.
  const bool large = taken.Record.DataBody.capacity() >= (1u << 20);
  finished = WriteOut(std::move(taken));
  if (large) common::ReleaseFreeMemory();
  return {};
}

std::vector<FinishedFile> AttachmentStore::Sweep(Clock::time_point now) {
  std::vector<File> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = files_.begin(); it != files_.end();) {
      // TakeLocked erases the current entry, so the next position is saved first.
      auto next = std::next(it);
      if (now - it->second.LastData >= limits_.IdleTimeout) idle.push_back(TakeLocked(it));
      it = next;
    }
  }
  std::vector<FinishedFile> out;
  out.reserve(idle.size());
  for (auto& f : idle) out.push_back(WriteOut(std::move(f)));
  if (!idle.empty()) {
    idle.clear();
    common::ReleaseFreeMemory();
  }
  return out;
}

std::optional<jt808::WarnFileDataUpload> AttachmentStore::Record(const std::string& owner,
                                                                 const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = files_.find({owner, name});
  if (it == files_.end()) return std::nullopt;
  return it->second.Record;
}

std::size_t AttachmentStore::Files() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

// Files already taken out for writing are no longer counted.
std::uint64_t AttachmentStore::BytesHeld() const {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& [uid, bytes] : pendingByConnection_) n += bytes;
  return n;
}

common::Result<std::string> WriteAttachmentFile(const std::string& dir, const std::string& owner,
                                                const std::string& name, const common::Bytes& data,
                                                const std::vector<AttachmentSegment>& segments,
                                                std::uint64_t size) {
  std::error_code ec;
  const fs::path folder = fs::path(dir) / AttachmentStore::SafeName(owner);
  fs::create_directories(folder, ec);
  if (ec) return common::Fail(common::Errorf("创建目录{}失败:{}", folder.string(), ec.message()));
  const fs::path target = folder / AttachmentStore::SafeName(name);
  auto suffix = NewConnectUid();
  // The temporary file shares the target's folder so that the rename stays within one file system
  // and the final name appears only after all bytes are written.
  const fs::path temp =
      folder / fmt::format(".{}.{}.part", AttachmentStore::SafeName(name), suffix.substr(0, 8));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return common::Fail(common::Errorf("创建文件{}失败", temp.string()));
    // Later pieces overwrite earlier ones: a retransmitted range is the good copy.
    for (const auto& s : segments) {
      if (s.At >= size) continue;
      const std::uint64_t n = std::min<std::uint64_t>(s.Length, size - s.At);
      out.seekp(static_cast<std::streamoff>(s.At));
      out.write(reinterpret_cast<const char*>(data.data() + s.BodyPos), static_cast<std::streamsize>(n));
    }
    // Flushing brings buffered write errors to light before the stream is checked.
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return common::Fail(common::Errorf("写入文件{}失败", temp.string()));
    }
  }
  fs::resize_file(temp, size, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return common::Fail(common::Errorf("保存文件{}失败:{}", target.string(), ec.message()));
  }
  return target.string();
}

}  // namespace terminal
