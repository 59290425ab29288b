/*
 * Feeds AttachmentStore with pieces of files as a terminal connection would deliver them and
 * checks what it holds, reports missing and writes to disk. A file may be announced with its size
 * and then closed by Finish, or arrive unannounced and be read back through Record or released by
 * Sweep. Content is generated from the position in the file, so a misplaced piece shows in the
 * comparison. Tests change the limits before they build the store, and files are written below a
 * scratch directory.
 */
#include "terminal/attachment_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fixtures.h"

namespace terminal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each byte depends on its absolute position alone: position 0 gives 5, position 1 gives 18.
// Data(1000, 500) is thus the exact tail of Data(0, 1500), and pieces cut anywhere fit together.
common::Bytes Data(std::uint64_t from, std::uint64_t n) {
  common::Bytes d(n);
  for (std::uint64_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((from + i) * 13 + 5);
  return d;
}

// `offset` and `length` describe the whole packet, `at` and `n` the part of the file this read
// delivers. Remaining is what the packet still lacks: 938 bytes of a packet of 1000 leave 62, and
// the continuation at 938 brings it to 0.
jt808::AttachmentData Piece(const std::string& name, std::uint32_t offset, std::uint32_t length,
                            std::uint64_t at, std::uint64_t n, bool continuation = false) {
  jt808::AttachmentData d;
  d.FrameMark = 0x30316364;
  d.FileName = name;
  d.DataOffset = offset;
  d.DataLength = length;
  d.At = at;
  d.Data = Data(at, n);
  d.Continuation = continuation;
  d.Remaining = static_cast<std::uint32_t>(offset + length - at - n);
  return d;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentStoreTest : public ::testing::Test {
 protected:
  // `limits_` is declared after `dir_`, and `dir_` after `scratch_`, whose path it uses; members
  // are initialised in that order.
  AttachmentStoreTest() { limits_.Dir = dir_; }

  // For tests that do not care about time or about the length the store reports back; idle
  // handling needs the direct call.
  PieceResult Add(AttachmentStore& s, const jt808::AttachmentData& d,
                  const std::string& owner = "13800000001", const std::string& conn = "c1") {
    std::size_t len = 0;
    return s.Add(owner, conn, d, Clock::now(), len);
  }

  test_support::ScratchDir scratch_;
  const std::string dir_ = scratch_.path() + "/attachments";
  AttachmentLimits limits_;
};

TEST_F(AttachmentStoreTest, CollectedRecordKeepsArrivalOrder) {
  AttachmentStore s(limits_);
  // One result is expected per piece. In the last row 150 bytes are held when a packet at offset 0
  // comes again, and only its 30 bytes remain.
  struct Row {
    const char* name;
    std::vector<jt808::AttachmentData> pieces;
    std::vector<PieceResult> results;
    std::size_t recordBytes;  // DataBody of the collected record, 0 when there is none
  } rows[] = {
      {"938 of 1000, then 62 from the next read",
       {Piece("a", 0, 1000, 0, 938), Piece("a", 0, 1000, 938, 62, true)},
       {PieceResult::kStored, PieceResult::kStored},
       1000},
      {"two packets of one file",
       {Piece("b", 0, 1000, 0, 1000), Piece("b", 1000, 500, 1000, 500)},
       {PieceResult::kStored, PieceResult::kStored},
       1500},
      {"a later packet of a file never started is dropped",
       {Piece("c", 1000, 500, 1000, 500)},
       {PieceResult::kNoFile},
       0},
      {"a continuation of a file never started is dropped",
       {Piece("d", 0, 100, 40, 60, true)},
       {PieceResult::kNoFile},
       0},
      {"a new first packet starts an unannounced file again",
       {Piece("e", 0, 100, 0, 100), Piece("e", 100, 50, 100, 50), Piece("e", 0, 30, 0, 30)},
       {PieceResult::kStored, PieceResult::kStored, PieceResult::kStored},
       30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (std::size_t i = 0; i < r.pieces.size(); ++i) EXPECT_EQ(Add(s, r.pieces[i]), r.results[i]);
    auto rec = s.Record("13800000001", r.pieces[0].FileName);
    if (r.recordBytes == 0) {
      // Dropped data must not leave an empty record behind.
      EXPECT_FALSE(rec);
      continue;
    }
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->DataBody.size(), r.recordBytes);
    EXPECT_EQ(rec->FrameMark, 0x30316364u);
  }
  // Arrival order: the record of "b" is the two data parts one after the other.
  auto b = s.Record("13800000001", "b");
  common::Bytes want = Data(0, 1000);
  auto tail = Data(1000, 500);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(b->DataBody, want);
}

TEST_F(AttachmentStoreTest, AnnouncedFileIsPlacedByOffsetAndAnsweredWithWhatIsMissing) {
  AttachmentStore s(limits_);
  const std::uint32_t size = 5000;
  s.Announce("13800000001", "c1", "v.mp4", size, 2, Clock::now());
  // Out of order, the first packet last, one range never sent, one sent twice.
  EXPECT_EQ(Add(s, Piece("v.mp4", 3000, 2000, 3000, 2000)), PieceResult::kStored);
  EXPECT_EQ(Add(s, Piece("v.mp4", 1000, 1000, 1000, 1000)), PieceResult::kStored);
  EXPECT_EQ(Add(s, Piece("v.mp4", 1000, 1000, 1000, 1000)), PieceResult::kStored);
  EXPECT_EQ(Add(s, Piece("v.mp4", 0, 1000, 0, 1000)), PieceResult::kStored);
  std::optional<FinishedFile> done;
  jt808::AttachmentFileInfo fin{"v.mp4", 2, size};
  auto missing = s.Finish("13800000001", fin, Clock::now(), done);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Offset, 2000u);
  EXPECT_EQ(missing[0].Length, 1000u);
  // A file with gaps is not handed over; it stays in the store so that the missing range can still
  // be added.
  EXPECT_FALSE(done);
  // The retransmitted range completes it.
  EXPECT_EQ(Add(s, Piece("v.mp4", 2000, 1000, 2000, 1000)), PieceResult::kStored);
  missing = s.Finish("13800000001", fin, Clock::now(), done);
  EXPECT_TRUE(missing.empty());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Whole);
  EXPECT_EQ(done->Size, size);
  EXPECT_EQ(fs::path(done->Path), fs::path(dir_) / "13800000001" / "v.mp4");
  const auto bytes = Data(0, size);
  EXPECT_EQ(ReadFile(done->Path), std::string(bytes.begin(), bytes.end()));
  // Once the file is on disk, its entry and its memory are released.
  EXPECT_EQ(s.Files(), 0u);
  EXPECT_EQ(s.BytesHeld(), 0u);
}

// The surplus is not an error: the piece counts as stored, but of its 150 bytes only the announced
// 100 reach the disk.
TEST_F(AttachmentStoreTest, DataPastTheAnnouncedSizeIsCutOff) {
  AttachmentStore s(limits_);
  s.Announce("13800000001", "c1", "p.jpg", 100, 0, Clock::now());
  EXPECT_EQ(Add(s, Piece("p.jpg", 0, 150, 0, 150)), PieceResult::kStored);
  std::optional<FinishedFile> done;
  EXPECT_TRUE(s.Finish("13800000001", {"p.jpg", 0, 100}, Clock::now(), done).empty());
  ASSERT_TRUE(done);
  EXPECT_EQ(fs::file_size(done->Path), 100u);
}

// Files are kept by owner and name together; the different sizes show which of the two was found.
TEST_F(AttachmentStoreTest, TerminalsNeverShareAFileOfTheSameName) {
  AttachmentStore s(limits_);
  EXPECT_EQ(Add(s, Piece("same.jpg", 0, 10, 0, 10), "13800000001", "c1"), PieceResult::kStored);
  EXPECT_EQ(Add(s, Piece("same.jpg", 0, 20, 0, 20), "13800000002", "c2"), PieceResult::kStored);
  EXPECT_EQ(s.Record("13800000001", "same.jpg")->DataBody.size(), 10u);
  EXPECT_EQ(s.Record("13800000002", "same.jpg")->DataBody.size(), 20u);
}

TEST_F(AttachmentStoreTest, BoundsDropAFileAndItsLaterData) {
  limits_.MaxFileSize = 1000;
  limits_.MaxPendingBytes = 1500;
  AttachmentStore s(limits_);
  EXPECT_EQ(Add(s, Piece("big", 0, 1200, 0, 800)), PieceResult::kStored);
  // 800 + 400 passes the limit of 1000 for one file. The 800 bytes already held are released, and
  // later data for that name is ignored instead of starting the file again.
  EXPECT_EQ(Add(s, Piece("big", 0, 1200, 800, 400, true)), PieceResult::kOverLimit);
  EXPECT_EQ(Add(s, Piece("big", 1200, 10, 1200, 10)), PieceResult::kIgnored);
  EXPECT_EQ(s.BytesHeld(), 0u);
  // Per connection: two files that each fit but not together.
  EXPECT_EQ(Add(s, Piece("x", 0, 900, 0, 900)), PieceResult::kStored);
  // 900 + 900 passes the 1500 allowed for one connection. Only the new file is refused, while "x"
  // keeps its 900 bytes.
  EXPECT_EQ(Add(s, Piece("y", 0, 900, 0, 900)), PieceResult::kOverLimit);
  EXPECT_EQ(s.BytesHeld(), 900u);
  // Another connection has its own budget.
  EXPECT_EQ(Add(s, Piece("y", 0, 900, 0, 900), "13800000002", "c2"), PieceResult::kStored);
}

TEST_F(AttachmentStoreTest, IdleFilesAreWrittenAndReleased) {
  limits_.IdleTimeout = std::chrono::seconds(60);
  AttachmentStore s(limits_);
  // The start time is handed in, and the sweep times are computed from it, so the test needs no
  // sleeping. The limit is inclusive: nothing happens at 59 s, and both files go at 60 s.
  auto t0 = Clock::now();
  std::size_t len = 0;
  s.Add("13800000001", "c1", Piece("idle.jpg", 0, 300, 0, 300), t0, len);
  // An empty owner stands for a connection that has not authenticated; its file is released as
  // well, but reports an error in place of a path.
  s.Add("", "c9", Piece("anon.jpg", 0, 300, 0, 300), t0, len);
  EXPECT_TRUE(s.Sweep(t0 + std::chrono::seconds(59)).empty());
  auto done = s.Sweep(t0 + std::chrono::seconds(60));
  ASSERT_EQ(done.size(), 2u);
  for (const auto& f : done) {
    SCOPED_TRACE(f.Name);
    if (f.Name == "idle.jpg") {
      EXPECT_EQ(fs::file_size(f.Path), 300u);
    } else {
      // Written only for terminals that authenticated.
      EXPECT_TRUE(f.Path.empty());
      EXPECT_FALSE(f.WriteError.text().empty());
    }
  }
  EXPECT_EQ(s.Files(), 0u);
  EXPECT_EQ(s.BytesHeld(), 0u);
}

// A file saved again under a name already on disk (a terminal that sends the
// same file twice) replaces it whole, and no temporary file stays beside it.
TEST_F(AttachmentStoreTest, SavingAgainReplacesTheFileAndLeavesNoTemporary) {
  // The order matters: 100 bytes after 300 would leave old bytes at the end if the file were
  // overwritten in place. Starting the data at `size` also makes the content differ from round to
  // round.
  for (std::uint64_t size : {300u, 100u, 200u}) {
    SCOPED_TRACE(size);
    const common::Bytes data = Data(size, size);
    auto path =
        WriteAttachmentFile(dir_, "13800000001", "again.bin", data, {AttachmentSegment{0, size, 0}}, size);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(fs::path(*path), fs::path(dir_) / "13800000001" / "again.bin");
    EXPECT_EQ(ReadFile(*path), std::string(data.begin(), data.end()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(dir_) / "13800000001"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"again.bin"});
  }
}

TEST_F(AttachmentStoreTest, HostileNamesStayInsideTheDirectory) {
  // Path separators and non-ASCII bytes become "_", one per byte, so two Chinese characters give
  // six. A leading dot gets "_" in front, and an empty name becomes "unnamed".
  struct Row {
    std::string name;
    const char* stored;
  } rows[] = {
      {"../../etc/passwd", "_.._.._etc_passwd"}, {"a/b\\c", "a_b_c"},     {"", "unnamed"},
      {std::string(50, '\0'), "unnamed"},        {".hidden", "_.hidden"}, {"报警.jpg", "______.jpg"},
  };
  AttachmentStore s(limits_);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    std::string name = r.name;
    // A name made only of NUL bytes ends up empty, so two rows save to "unnamed"; the second
    // replaces the first.
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());  // as the decoder gives it
    s.Announce("13800000001", "c1", name, 4, 0, Clock::now());
    std::size_t len = 0;
    s.Add("13800000001", "c1", Piece(name, 0, 4, 0, 4), Clock::now(), len);
    std::optional<FinishedFile> done;
    ASSERT_TRUE(s.Finish("13800000001", {name, 0, 4}, Clock::now(), done).empty());
    ASSERT_TRUE(done);
    EXPECT_EQ(fs::path(done->Path), fs::path(dir_) / "13800000001" / r.stored);
    // Both paths are resolved by the file system first, then the directory must be the start of
    // the file's path: rfind with position 0 matches only there.
    EXPECT_EQ(fs::canonical(done->Path).string().rfind(fs::canonical(dir_).string(), 0), 0u);
  }
}

}  // namespace
}  // namespace terminal
