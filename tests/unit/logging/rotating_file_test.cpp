#include "logging/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "fixtures.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;

constexpr auto kDeadline = std::chrono::milliseconds(10000);

system_clock::time_point AtMillis(std::int64_t ms) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::milliseconds(ms)));
}

// 1700000000000 ms is 2023-11-14T22:13:20.000Z.
constexpr std::int64_t kStart = 1700000000000;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadGzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// A temporary directory and a clock the test moves by hand.
class RotatingFileTest : public ::testing::Test {
 protected:
  RotationOptions Options(std::uint64_t max_bytes) {
    RotationOptions o;
    o.path = (dir_ / "driver.log").string();
    o.max_bytes = max_bytes;
    o.clock = [this] { return AtMillis(now_ms_.load()); };
    return o;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::atomic<std::int64_t> now_ms_{kStart};
};

TEST(BackupName, UtcStampBeforeTheExtension) {
  struct Case {
    const char* name;
    std::string path;
    std::int64_t ms;
    std::string backup;
  } cases[] = {
      {"with extension", "/var/log/driver.log", kStart + 123, "/var/log/driver-2023-11-14T22-13-20.123.log"},
      {"without extension", "/var/log/driver", kStart + 5, "/var/log/driver-2023-11-14T22-13-20.005"},
      {"last extension only", "logs/app.out.txt", kStart, "logs/app.out-2023-11-14T22-13-20.000.txt"},
      {"leap day at midnight", "a.log", 951782400000, "a-2000-02-29T00-00-00.000.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackupName(c.path, AtMillis(c.ms)), c.backup);
  }
}

TEST(RotationOptions, FromConfiguration) {
  Config cfg;
  cfg.OutputFile = "x.log";
  RotationOptions o = RotationOptionsFromConfig(cfg);
  EXPECT_EQ(o.max_bytes, 100ull * 1048576);
  EXPECT_EQ(o.max_age.count(), 0);
  EXPECT_EQ(o.max_backups, 0u);
  cfg.RotationSize = 3;
  cfg.MaxAge = 2;
  cfg.RotationCount = 4;
  o = RotationOptionsFromConfig(cfg);
  EXPECT_EQ(o.max_bytes, 3ull * 1048576);
  EXPECT_EQ(o.max_age, std::chrono::hours(48));
  EXPECT_EQ(o.max_backups, 4u);
  EXPECT_EQ(o.path, "x.log");
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndCreatesDirectories) {
  RotationOptions o = Options(1000);
  o.path = (dir_ / "x" / "y" / "driver.log").string();
  {
    RotatingFile f(o);
    ASSERT_TRUE(f.Append("one\n"));
  }
  RotatingFile f(o);
  ASSERT_TRUE(f.Append("two\n"));
  EXPECT_EQ(ReadFile(o.path), "one\ntwo\n");
}

TEST_F(RotatingFileTest, RotatesBeforeTheWriteThatWouldPassTheLimitAndGzipsTheBackup) {
  RotatingFile f(Options(10));
  ASSERT_TRUE(f.Append("aaaa\n"));
  ASSERT_TRUE(f.Append("bbbb\n"));  // exactly at the limit: no rotation yet
  now_ms_ = kStart + 250;
  ASSERT_TRUE(f.Append("cccc\n"));
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  EXPECT_THAT(Names(), ElementsAre("driver-2023-11-14T22-13-20.250.log.gz", "driver.log"));
  EXPECT_EQ(ReadGzip(dir_ / "driver-2023-11-14T22-13-20.250.log.gz"), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(dir_ / "driver.log"), "cccc\n");
}

// The live file may be moved aside while it is open, as an operator or a log
// shipper does: records go on into the moved file until the next rotation,
// which starts a new live file under the configured name.
TEST_F(RotatingFileTest, LiveFileMovedAsideWhileOpenKeepsItsRecords) {
  RotatingFile f(Options(10));
  ASSERT_TRUE(f.Append("aaaa\n"));
  std::error_code ec;
  fs::rename(dir_ / "driver.log", dir_ / "moved.log", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(f.Append("bbbb\n"));
  now_ms_ = kStart + 250;
  ASSERT_TRUE(f.Append("cccc\n"));
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  EXPECT_THAT(Names(), ElementsAre("driver.log", "moved.log"));
  EXPECT_EQ(ReadFile(dir_ / "moved.log"), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(dir_ / "driver.log"), "cccc\n");
}

TEST_F(RotatingFileTest, ExistingFileNearTheLimitIsRotatedOnFirstWrite) {
  { std::ofstream(dir_ / "driver.log") << "12345678"; }
  RotatingFile f(Options(10));
  ASSERT_TRUE(f.Append("abc\n"));
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  EXPECT_THAT(Names(), ElementsAre("driver-2023-11-14T22-13-20.000.log.gz", "driver.log"));
  EXPECT_EQ(ReadFile(dir_ / "driver.log"), "abc\n");
}

TEST_F(RotatingFileTest, WriteLargerThanTheLimitFailsAndChangesNothing) {
  RotatingFile f(Options(10));
  ASSERT_TRUE(f.Append("small\n"));
  auto st = f.Append("far too long for it\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write length 20 exceeds maximum file size 10");
  EXPECT_THAT(Names(), ElementsAre("driver.log"));
  EXPECT_EQ(ReadFile(dir_ / "driver.log"), "small\n");
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondKeepEveryRecord) {
  RotatingFile f(Options(4));
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_TRUE(f.Append(std::string(3, c) + "\n"));
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  std::string all;
  for (const auto& name : Names()) {
    fs::path p = dir_ / name;
    all += name == "driver.log" ? ReadFile(p) : ReadGzip(p);
  }
  EXPECT_EQ(all, "aaa\nbbb\nccc\nddd\neee\n");
  EXPECT_EQ(Names().size(), 5u);
}

TEST_F(RotatingFileTest, PrunesByCountKeepingTheNewest) {
  RotationOptions o = Options(4);
  o.max_backups = 2;
  RotatingFile f(o);
  for (int i = 0; i < 6; ++i) {
    now_ms_ = kStart + 1000 * i;
    ASSERT_TRUE(f.Append(std::to_string(i) + "xx\n"));
  }
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  EXPECT_THAT(Names(), ElementsAre("driver-2023-11-14T22-13-24.000.log.gz",
                                   "driver-2023-11-14T22-13-25.000.log.gz", "driver.log"));
  EXPECT_EQ(ReadGzip(dir_ / "driver-2023-11-14T22-13-25.000.log.gz"), "4xx\n");
  EXPECT_EQ(ReadFile(dir_ / "driver.log"), "5xx\n");
}

TEST_F(RotatingFileTest, PrunesByAgeFromTheNameStamp) {
  const std::int64_t day = 86400000;
  // Backups left by an earlier run: two too old (one already gzipped), one recent,
  // and files that are not backups of this log.
  for (const char* name :
       {"driver-2023-11-11T22-13-20.000.log", "driver-2023-11-12T22-13-19.999.log.gz",
        "driver-2023-11-14T12-00-00.000.log", "driver-notes.log", "other-2023-11-01T00-00-00.000.log"}) {
    std::ofstream(dir_ / name) << "old\n";
  }
  RotationOptions o = Options(4);
  o.max_age = std::chrono::hours(24);
  now_ms_ = kStart + day / 2;  // 2023-11-15T10:13:20Z: the cutoff is 2023-11-14T10:13:20Z
  RotatingFile f(o);
  ASSERT_TRUE(f.Append("1xx\n"));
  ASSERT_TRUE(f.Append("2xx\n"));
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  EXPECT_THAT(Names(),
              ElementsAre("driver-2023-11-14T12-00-00.000.log.gz", "driver-2023-11-15T10-13-20.000.log.gz",
                          "driver-notes.log", "driver.log", "other-2023-11-01T00-00-00.000.log"));
}

TEST_F(RotatingFileTest, NoCompressionKeepsPlainBackups) {
  RotationOptions o = Options(4);
  o.compress = false;
  o.max_backups = 1;
  RotatingFile f(o);
  for (int i = 0; i < 3; ++i) {
    now_ms_ = kStart + i;
    ASSERT_TRUE(f.Append(std::to_string(i) + "xx\n"));
  }
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  EXPECT_THAT(Names(), ElementsAre("driver-2023-11-14T22-13-20.002.log", "driver.log"));
}

}  // namespace
}  // namespace logging

namespace logging {
namespace {

// Records written through the sink interface arrive through the file's own
// writer thread, batched, and are still cut at record boundaries when the
// size limit is reached.
TEST_F(RotatingFileTest, QueuedRecordsAreSplitAtTheLimitInOrder) {
  RotatingFile f(Options(10));
  for (const char* r : {"aaaa\n", "bbbb\n", "cccc\n", "far too long for it\n", "dd\n"}) f.Write(r);
  ASSERT_TRUE(f.Flush(kDeadline));
  ASSERT_TRUE(f.WaitIdle(kDeadline));
  // The record that can never fit is dropped; the others keep their order.
  EXPECT_THAT(Names(), ElementsAre("driver-2023-11-14T22-13-20.000.log.gz", "driver.log"));
  EXPECT_EQ(ReadGzip(dir_ / "driver-2023-11-14T22-13-20.000.log.gz"), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(dir_ / "driver.log"), "cccc\ndd\n");
}

}  // namespace
}  // namespace logging
