/*
 * Keeps a log file below a byte limit by moving the full file aside under a UTC-stamped name and
 * starting a new one. Written records go into a queue whose callback is AppendRecords; that cuts
 * the batch into runs of whole records, and Append puts each run on disk, rotating first when it
 * would not fit. A rotation then asks a background thread to delete surplus backups and compress
 * the rest. mu_ guards the descriptor and its size, cleanup_mu_ guards the request counters and
 * the stop flag. Rotation takes cleanup_mu_ while holding mu_, so the cleaner must not take mu_
 * while it holds cleanup_mu_.
 */
#include "logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/civil_time.h"

namespace logging {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;
// BackupName's format string and ParseStamp's pattern must both keep this length, or Cleanup stops
// recognising the backups that Rotate makes.
constexpr std::size_t kStampLength = 23;  // "2006-01-02T15-04-05.000"

#if defined(_WIN32)
// Opened with every sharing mode, delete included, so that the live file may
// be moved aside or removed while it is open, as on Linux.
int OpenFile(const std::string& path, bool truncate) {
  // Append access without general write access makes the system put each write at the end of the
  // file; the attribute right is what lets FileSize query the handle.
  const HANDLE h =
      ::CreateFileW(fs::path(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Callers build their messages from errno, which CreateFileW does not set, so the common
    // causes are translated here.
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
      case ERROR_DISK_FULL:
        errno = ENOSPC;
        break;
      default:
        errno = EIO;
    }
    return -1;
  }
  // On success the descriptor owns the handle and CloseFile releases both; on failure the handle
  // is still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}
long long WriteFile(int fd, const char* p, std::size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(n));
}
void CloseFile(int fd) { ::_close(fd); }
bool FileSize(int fd, std::uint64_t& size) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
#else
int OpenFile(const std::string& path, bool truncate) {
  // O_APPEND places each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs the process starts.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  return ::open(path.c_str(), flags, 0600);
}
long long WriteFile(int fd, const char* p, std::size_t n) { return ::write(fd, p, n); }
void CloseFile(int fd) { ::close(fd); }
bool FileSize(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
#endif

// Reads "2006-01-02T15-04-05.000" as a UTC time; false when the text is not one.
bool ParseStamp(std::string_view s, system_clock::time_point& out) {
  if (s.size() != kStampLength) return false;
  static constexpr char kPattern[] = "dddd-dd-ddTdd-dd-dd.ddd";
  // Checking the shape first guarantees digits at the positions that num reads below, so num needs
  // no error path.
  for (std::size_t i = 0; i < kStampLength; ++i) {
    if (kPattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kPattern[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::int64_t days = common::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // For "1970-01-02T01-00-00.500" this is 1 * 86400 + 3600 = 90000 seconds, and the milliseconds
  // are added after it.
  auto secs = days * common::kSecondsPerDay + hour * 3600 + minute * 60 + second;
  out = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::milliseconds(millis)));
  return true;
}

// "dir/base" and ".ext" of the live file; backups are "dir/base-<stamp>.ext".
struct NameParts {
  fs::path dir;
  std::string prefix;  // base name without extension, then "-"
  std::string ext;
};

// "/var/log/app.log" splits into "/var/log", "app-" and ".log". Just the last extension is cut
// off, so "app.1.log" has the prefix "app.1-".
NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts parts;
  parts.dir = p.parent_path();
  parts.prefix = p.stem().string() + "-";
  parts.ext = p.extension().string();
  return parts;
}

// The error_code overload does not throw on a failed lookup; such a path counts as absent.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Compresses `src` to `src.gz` and removes `src`; leaves `src` alone on failure.
bool GzipFile(const fs::path& src) {
  fs::path dst = src;
  dst += ".gz";
  std::FILE* in = std::fopen(src.string().c_str(), "rb");
  if (in == nullptr) return false;
  gzFile out = gzopen(dst.string().c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  bool ok = true;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    if (n > 0 && gzwrite(out, chunk.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
    // A short read means either end of file or a read error, and ferror tells them apart. A file
    // of exactly 64 KiB takes a second, empty read to get here.
    if (n < chunk.size()) {
      ok = std::ferror(in) == 0;
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out what zlib still buffers, so a full disk may first show here. Its result has
  // to be known before the source is deleted.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (!ok) {
    fs::remove(dst, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

}  // namespace

// RotationSize counts megabytes and MaxAge days. A size of 20 gives 20971520 bytes, zero or less
// gives 100 MB, and a MaxAge of zero or less leaves the default age in place.
RotationOptions RotationOptionsFromConfig(const Config& cfg) {
  RotationOptions o;
  o.path = cfg.OutputFile;
  o.max_bytes = static_cast<std::uint64_t>(cfg.RotationSize > 0 ? cfg.RotationSize : 100) * kMegabyte;
  if (cfg.MaxAge > 0) o.max_age = std::chrono::hours(24) * cfg.MaxAge;
  o.max_backups = cfg.RotationCount;
  return o;
}

std::string BackupName(const std::string& path, system_clock::time_point when) {
  NameParts parts = SplitName(path);
  auto ms = std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
  std::int64_t secs = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  const std::int64_t days = common::FloorDiv(secs, common::kSecondsPerDay);
  const std::int64_t rem = secs - days * common::kSecondsPerDay;
  const common::CivilDate c = common::CivilFromDays(days);
  // Zero padding keeps the stamp at the fixed width that ParseStamp requires, and makes names sort
  // by time. Dashes stand in for colons, which Windows does not allow in file names.
  std::string stamp = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day, rem / 3600,
                                  (rem / 60) % 60, rem % 60, millis);
  // The directory part stays as written, separators included (Windows takes
  // both slashes; joining with fs::path would add a backslash).
  const std::size_t name_length = fs::path(path).filename().string().size();
  // For "logs/app.log" this keeps "logs/" and appends "app-", the stamp and ".log".
  return path.substr(0, path.size() - name_length) + parts.prefix + stamp + parts.ext;
}

RotatingFile::RotatingFile(RotationOptions options) : options_(std::move(options)) {
  // A limit of zero would make Append refuse every record that is not empty.
  if (options_.max_bytes == 0) options_.max_bytes = 100 * kMegabyte;
  queue_ = std::make_unique<QueuedSink>([this](std::string_view records) { (void)AppendRecords(records); });
}

RotatingFile::~RotatingFile() {
  // The queue goes first: its callback can reach Rotate and RequestCleanup, which could otherwise
  // start a cleaner thread after the join below.
  queue_.reset();
  {
    std::lock_guard lock(cleanup_mu_);
    // Set under the mutex so that the cleaner cannot test its wait condition, miss the change and
    // then sleep through the notification.
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  std::lock_guard lock(mu_);
  CloseLocked();
}

system_clock::time_point RotatingFile::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

void RotatingFile::Write(std::string_view record) { queue_->Write(record); }

bool RotatingFile::Flush(std::chrono::milliseconds timeout) { return queue_->Flush(timeout); }

common::Status RotatingFile::AppendRecords(std::string_view records) {
  common::Status result = common::Ok();
  while (!records.empty()) {
    // The longest run of whole records that fits before the size limit (at
    // least one record, which then rotates the file or fails alone).
    std::uint64_t room;
    {
      std::lock_guard lock(mu_);
      // This is an estimate, since the lock is released before Append runs; Append checks the
      // limit again. While the file is closed size_ is 0, so the room is the whole limit.
      room = size_ < options_.max_bytes ? options_.max_bytes - size_ : 0;
    }
    std::size_t take = 0;
    while (take < records.size()) {
      std::size_t end = records.find('\n', take);
      end = end == std::string_view::npos ? records.size() : end + 1;
      // With 10 bytes of room and three records of 4 bytes, the ends are 4, 8 and 12, so 8 bytes
      // are taken. The next round has 2 bytes of room, takes the third record alone, and Append
      // rotates.
      if (take != 0 && end > room) break;
      take = end;
      if (take > room) break;
    }
    // A failed run is dropped and the loop goes on with the rest; the caller gets the last
    // failure.
    if (auto st = Append(records.substr(0, take)); !st) result = std::move(st);
    records.remove_prefix(take);
  }
  return result;
}

common::Status RotatingFile::Append(std::string_view record) {
  std::lock_guard lock(mu_);
  // Refused before the file is touched, because even an empty file could not hold it.
  if (record.size() > options_.max_bytes) {
    return common::Fail(
        common::Errorf("write length {} exceeds maximum file size {}", record.size(), options_.max_bytes));
  }
  // The file is opened on first use, and again after a failed rotation has left it closed.
  if (fd_ < 0) {
    if (auto st = OpenExisting(); !st) return st;
  }
  // Filling the file exactly is allowed: with a limit of 100, 90 + 10 stays and 91 + 10 rotates.
  if (size_ + record.size() > options_.max_bytes) {
    if (auto st = Rotate(); !st) return st;
  }
  const char* p = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    long long n = WriteFile(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Errorf("write {}: {}", options_.path, std::strerror(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    // Counting what was really written keeps size_ right even when a later part of the record
    // fails.
    size_ += static_cast<std::uint64_t>(n);
  }
  return common::Ok();
}

common::Status RotatingFile::OpenExisting() {
  std::error_code ec;
  fs::path path(options_.path);
  // The error is ignored here because a missing directory makes the open below fail with a message
  // of its own.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int fd = OpenFile(options_.path, false);
  if (fd < 0) return common::Fail(common::Errorf("open {}: {}", options_.path, std::strerror(errno)));
  std::uint64_t size = 0;
  if (!FileSize(fd, size)) {
    CloseFile(fd);
    return common::Fail(common::Errorf("stat {}: {}", options_.path, std::strerror(errno)));
  }
  // Set after both steps succeed, so a failure leaves the file marked closed and the next Append
  // tries again.
  fd_ = fd;
  size_ = size;
  return common::Ok();
}

// Caller holds mu_. A descriptor of -1 marks the file closed, which is what Append tests.
void RotatingFile::CloseLocked() {
  if (fd_ >= 0) CloseFile(fd_);
  fd_ = -1;
  size_ = 0;
}

// Runs with mu_ held. After any failure the file stays closed, and the next Append reopens
// whatever is at the path.
common::Status RotatingFile::Rotate() {
  CloseLocked();
  fs::path path(options_.path);
  if (Exists(path)) {
    // Two rotations within one millisecond would give the same backup name and
    // the second would overwrite the first; move the stamp on instead.
    auto when = std::max(Now(), last_backup_ + std::chrono::milliseconds(1));
    std::string backup = BackupName(options_.path, when);
    // Backups from earlier runs may hold the name too, and a ".gz" counts because compressing the
    // new backup would overwrite it.
    while (Exists(backup) || Exists(backup + ".gz")) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(options_.path, when);
    }
    std::error_code ec;
    fs::rename(path, backup, ec);
    if (ec) return common::Fail(common::Errorf("can't rename log file: {}", ec.message()));
    last_backup_ = when;
  }
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int fd = OpenFile(options_.path, true);
  if (fd < 0) return common::Fail(common::Errorf("can't open new logfile: {}", std::strerror(errno)));
  fd_ = fd;
  size_ = 0;
  RequestCleanup();
  return common::Ok();
}

void RotatingFile::RequestCleanup() {
  // With no limits and no compression there is nothing to clean, so the thread is not started.
  if (options_.max_backups == 0 && options_.max_age.count() <= 0 && !options_.compress) return;
  std::lock_guard lock(cleanup_mu_);
  ++cleanup_requested_;
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { CleanupLoop(); });
  cleanup_cv_.notify_all();
}

void RotatingFile::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return cleanup_requested_ > cleanup_done_ || stopping_; });
    // A request still pending at shutdown is carried out first, so the destructor's join can last
    // as long as a compression.
    if (cleanup_requested_ == cleanup_done_) return;  // stopping, nothing pending
    // Taken before unlocking: if request 4 arrives while 3 is being served, done becomes 3 and the
    // loop makes another pass.
    std::uint64_t target = cleanup_requested_;
    // Cleanup runs unlocked so that a rotation can post its request without waiting for a
    // compression.
    lock.unlock();
    Cleanup();
    lock.lock();
    cleanup_done_ = target;
    cleanup_cv_.notify_all();
  }
}

// Waits for the requests made before the call, not for later ones; with none outstanding it
// returns true at once.
bool RotatingFile::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cleanup_mu_);
  std::uint64_t target = cleanup_requested_;
  return cleanup_cv_.wait_for(lock, timeout, [&] { return cleanup_done_ >= target; });
}

void RotatingFile::Cleanup() {
  NameParts parts = SplitName(options_.path);
  fs::path dir = parts.dir.empty() ? fs::path(".") : parts.dir;

  // One entry stands for a backup in both its forms, so a plain file and its ".gz" count once
  // against max_backups.
  struct Backup {
    system_clock::time_point when;
    std::string name;  // without ".gz"
    bool plain = false;
    bool gz = false;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    // The length test also keeps the substr calls below within the name.
    if (name.size() < parts.prefix.size() + kStampLength ||
        name.compare(0, parts.prefix.size(), parts.prefix) != 0) {
      continue;
    }
    std::string_view rest = std::string_view(name).substr(parts.prefix.size() + kStampLength);
    bool gz = false;
    if (rest == parts.ext + ".gz") {
      gz = true;
    } else if (rest != parts.ext) {
      continue;
    }
    system_clock::time_point when;
    // Files that share the prefix and extension but carry no valid stamp are left alone.
    if (!ParseStamp(std::string_view(name).substr(parts.prefix.size(), kStampLength), when)) continue;
    std::string plain_name = gz ? name.substr(0, name.size() - 3) : name;
    auto found =
        std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.name == plain_name; });
    if (found == backups.end()) {
      backups.push_back(Backup{when, plain_name});
      found = backups.end() - 1;
    }
    (gz ? found->gz : found->plain) = true;
  }
  // Newest first, since the loop below keeps backups from the front until the count is used up.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.when != b.when ? a.when > b.when : a.name > b.name;
  });

  const auto cutoff = Now() - options_.max_age;
  std::size_t kept = 0;
  for (const Backup& b : backups) {
    // With max_backups at 2 and five backups, the two newest raise kept to 2 and the other three
    // are dropped. A limit of zero switches that test off.
    bool drop = (options_.max_backups != 0 && kept >= options_.max_backups) ||
                (options_.max_age.count() > 0 && b.when < cutoff);
    fs::path plain = dir / b.name;
    fs::path gz = plain;
    gz += ".gz";
    if (drop) {
      if (b.plain) fs::remove(plain, ec);
      if (b.gz) fs::remove(gz, ec);
      continue;
    }
    ++kept;
    // A plain file beside a ".gz" is a compression that was cut short: redo it.
    if (options_.compress && b.plain) GzipFile(plain);
  }
}

}  // namespace logging
