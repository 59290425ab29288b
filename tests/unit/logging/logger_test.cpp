/*
 * Checks loggers from configuration to finished record: thresholds, line format, destinations,
 * field order, fatal exit and concurrent writes. Most tests pass a capturing sink to NewLogger,
 * log through it and parse the captured lines as JSON. Tests of real outputs let the configuration
 * choose the destination and must call Flush before reading it, because records are written by
 * another thread. Tests of package-level functions use a fixture that swaps the global default
 * logger.
 */
#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "log_capture.h"

namespace logging {
namespace {

using CaptureSink = test_support::LogCapture;
using ::testing::ElementsAre;

// Keys of a JSON record in the order written.
std::vector<std::string> Keys(const std::string& record) {
  // ordered_json keeps keys as they appear in the text; plain nlohmann::json would sort them and
  // hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(record);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Loses the key order, so use it for looking up values and Keys for checking order.
nlohmann::json Parse(const std::string& record) { return nlohmann::json::parse(record); }

// Leaves Format and Output at their defaults. Callers that parse the records rely on the default
// format being JSON lines.
Config JsonConfig(LogLevel level = InfoLevel) {
  Config cfg;
  cfg.Level = level;
  cfg.Syslog = Syslog{"proj-svc-drv", "proj"};
  return cfg;
}

// Installs a capturing default logger for one test and restores a quiet one after.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void Install(const Config& cfg) { SetDefault(NewLogger(cfg, sink_)); }
  void SetUp() override { Install(JsonConfig()); }
  // Replaces the logger with one on a fresh sink, so later use of the default logger does not
  // write into this test's sink.
  void TearDown() override { SetDefault(NewLogger(JsonConfig(), std::make_shared<CaptureSink>())); }

  // Shared between the fixture, which reads the records, and the logger, which writes them. gtest
  // builds a new fixture for each test, so every test starts with no records.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Levels 0 to 2 let only errors through, and 3 to 5 each add one more severity. Values outside
// that range, 6 and -1 here, behave like 4 (info) rather than being clamped to the nearest end.
TEST(Levels, ThresholdOfEachConfiguredLevel) {
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"ERROR"}},
      {1, {"ERROR"}},
      {2, {"ERROR"}},
      {3, {"WARN", "ERROR"}},
      {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}},
      {-1, {"INFO", "WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level);
    auto sink = std::make_shared<CaptureSink>();
    Logger log = NewLogger(JsonConfig(c.level), sink);
    log.Debugf("d");
    log.Infof("i");
    log.Warnf("w");
    log.Errorf("e");
    std::vector<std::string> levels;
    for (const auto& r : sink->records()) levels.push_back(Parse(r)["level"]);
    EXPECT_EQ(levels, c.written);
    EXPECT_EQ(log.IsLevelEnabled(DebugLevel), c.level == 5);
    EXPECT_TRUE(log.IsLevelEnabled(ErrorLevel));
  }
}

// The level is changed once through the root and once through the child, and each change affects
// the other logger. Only the middle debug record passes: the first meets the info threshold, and
// the final warning meets the error threshold set through the child.
TEST(Levels, ThresholdIsSharedByDerivedLoggers) {
  auto sink = std::make_shared<CaptureSink>();
  Logger root = NewLogger(JsonConfig(InfoLevel), sink);
  Logger child = root.WithField("k", "v").WithContext(NewModuleContext(common::Context(), "m"));
  child.Debugf("hidden");
  root.SetLevel(DebugLevel);
  child.Debugf("shown");
  child.SetLevel(ErrorLevel);
  root.Warnf("hidden too");
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Parse(records[0])["msg"], "shown");
}

// The match is exact and case-sensitive. Any other value tested, including an empty one, gives
// text lines.
TEST(Format, OnlyLowerCaseJsonSelectsJsonLines) {
  struct Case {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"text", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto sink = std::make_shared<CaptureSink>();
    Config cfg = JsonConfig();
    cfg.Format = c.format;
    NewLogger(cfg, sink).Infof("m");
    std::string r = sink->Single();
    EXPECT_EQ(r.rfind(c.json ? "{\"time\":\"" : "time=", 0), 0u) << r;
  }
}

// An unknown output, or "file" without a path, falls back to stdout. The last row needs the logger
// to create both missing directories, "a" and "b", before it can open the file.
TEST(Output, StandardStreamsAndFile) {
  namespace fs = std::filesystem;
  test_support::ScratchDir scratch;
  const fs::path dir = scratch.path();
  struct Case {
    const char* name;
    const char* output;
    std::string file;
    enum { kStdout, kStderr, kFile } where;
  } cases[] = {
      {"stdout", "stdout", "", Case::kStdout},
      {"unknown output", "syslog", "", Case::kStdout},
      {"file without a path", "file", "", Case::kStdout},
      {"stderr", "stderr", "", Case::kStderr},
      {"file in missing directories", "file", (dir / "a" / "b" / "driver.log").string(), Case::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = JsonConfig();
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    // Unique to each row, so a record is recognised wherever it lands.
    std::string marker = std::string("marker-") + c.name;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
      Logger logger = NewLogger(cfg);
      logger.Infof("{}", marker);
      // Records reach their output from the sink's own thread.
      ASSERT_TRUE(logger.Flush(std::chrono::seconds(10)));
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string file;
    // Without a path the string stays empty, so the file check below correctly finds no marker.
    if (!c.file.empty()) {
      std::ifstream in(c.file);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // All three destinations are checked for every row, so a record written to two places fails as
    // surely as one written to the wrong place.
    EXPECT_EQ(out.find(marker) != std::string::npos, c.where == Case::kStdout) << out;
    EXPECT_EQ(err.find(marker) != std::string::npos, c.where == Case::kStderr) << err;
    EXPECT_EQ(file.find(marker) != std::string::npos, c.where == Case::kFile) << file;
  }
}

TEST_F(DefaultLoggerTest, EmptyContextCarriesOnlyTheServiceIdentity) {
  WithContext(common::Context()).Infof("m");
  std::string r = sink_->Single();
  EXPECT_THAT(Keys(r), ElementsAre("time", "level", "msg", "logType", "service", "projectId"));
  auto doc = Parse(r);
  EXPECT_EQ(doc["logType"], "__syslog__");
  EXPECT_EQ(doc["service"], "proj-svc-drv");
  EXPECT_EQ(doc["projectId"], "proj");
}

// A plain error contributes only "detail", while a notice adds "suggest" and "focus". The module
// set earlier in the second context survives, since NewErrorContext builds on the context it is
// given.
TEST_F(DefaultLoggerTest, ErrorContextFields) {
  common::Error plain("dial tcp 127.0.0.1:9224: connection refused");
  WithContext(NewErrorContext(common::Context(), plain)).Errorf("a");
  common::Error notice = NewErrorFocusNotice("检查网络", plain);
  WithContext(NewErrorContext(NewModuleContext(common::Context(), "健康检查"), notice)).Errorf("b");
  auto records = sink_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(Keys(records[0]),
              ElementsAre("time", "level", "msg", "logType", "service", "projectId", "detail"));
  EXPECT_EQ(Parse(records[0])["detail"], plain.text());
  EXPECT_THAT(Keys(records[1]), ElementsAre("time", "level", "msg", "logType", "service", "module",
                                            "projectId", "suggest", "focus", "detail"));
  auto doc = Parse(records[1]);
  EXPECT_EQ(doc["suggest"], "检查网络");
  // Focus has to be a JSON number, not the string "1".
  EXPECT_TRUE(doc["focus"].is_number_integer());
  EXPECT_EQ(doc["focus"], 1);
  EXPECT_EQ(doc["detail"], plain.text());
}

// The arguments are table, device data and module in that order, but the record puts module before
// projectId and table after it.
TEST_F(DefaultLoggerTest, TdmFieldsFollowTheFixedOrderNotTheCallOrder) {
  WithContext(NewTDMContext(common::Context(), "T", "D", "M")).Infof("m");
  std::string r = sink_->Single();
  EXPECT_THAT(Keys(r), ElementsAre("time", "level", "msg", "logType", "service", "module", "projectId",
                                   "table", "tableData"));
  auto doc = Parse(r);
  EXPECT_EQ(doc["module"], "M");
  EXPECT_EQ(doc["table"], "T");
  EXPECT_EQ(doc["tableData"], "D");
}

// The level change acts on the default logger already installed: the same Debugf call is dropped
// before SetLevel and written after it.
TEST_F(DefaultLoggerTest, PackageOperationsUseTheDefaultLogger) {
  Infof("x={}", 1);
  Debugf("hidden");
  EXPECT_FALSE(IsLevelEnabled(DebugLevel));
  SetLevel(DebugLevel);
  EXPECT_TRUE(IsLevelEnabled(DebugLevel));
  Debugf("d");
  Warnf("w");
  Errorf("e");
  std::vector<std::string> msgs;
  for (const auto& r : sink_->records()) msgs.push_back(Parse(r)["msg"]);
  EXPECT_THAT(msgs, ElementsAre("x=1", "d", "w", "e"));
}

// The second record has neither the group nor the service identity: those fields come with a
// context, whereas "k" belongs to the logger itself and stays.
TEST_F(DefaultLoggerTest, ContextMethodsAttachFieldsToOneRecordOnly) {
  Logger log = Default().WithField("k", "v");
  log.WarnContext(NewGroupContext(common::Context(), "g1"), "with {}", "group");
  log.Warnf("without");
  auto records = sink_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(Keys(records[0]),
              ElementsAre("time", "level", "msg", "k", "logType", "service", "projectId", "group"));
  EXPECT_EQ(Parse(records[0])["msg"], "with group");
  EXPECT_THAT(Keys(records[1]), ElementsAre("time", "level", "msg", "k"));
}

// Arguments of different types are separated by one space, even where neither neighbour is a
// string. A call without arguments still writes a record, with an empty message.
TEST(Messages, LnJoinsWithSingleSpaces) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = NewLogger(JsonConfig(), sink);
  log.Infoln("a", "b");
  log.Println("n", 3, true, 1.5);
  log.Errorln();
  auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Parse(records[0])["msg"], "a b");
  EXPECT_EQ(Parse(records[1])["msg"], "n 3 true 1.5");
  EXPECT_EQ(Parse(records[2])["msg"], "");
}

// WithField takes alternating keys and values, and further calls append after them. Deriving the
// child leaves the parent without fields.
TEST(Fields, AttachedInOrderWithTheirTypes) {
  auto sink = std::make_shared<CaptureSink>();
  Logger parent = NewLogger(JsonConfig(), sink);
  Logger child = parent.WithField("s", "text", "i", -3, "u", 7u, "f", 2.25, "b", true)
                     .WithField("err", common::Error("boom"))
                     .NewData(nlohmann::json{{"z", 1}, {"a", "<"}});
  child.Infof("c");
  parent.Infof("p");
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(Keys(records[0]), ElementsAre("time", "level", "msg", "s", "i", "u", "f", "b", "err", "data"));
  EXPECT_NE(records[0].find(R"("s":"text","i":-3,"u":7,"f":2.25,"b":true,"err":"boom",)"
                            R"("data":{"a":"\u003c","z":1}})"),
            std::string::npos)
      << records[0];
  EXPECT_THAT(Keys(records[1]), ElementsAre("time", "level", "msg"));
}

// EXPECT_EXIT runs the block in a child process and matches its stderr, hence the stderr output.
// The record has to be written out before the process ends, or the pattern finds nothing. Fatal
// records are labelled ERROR and pass even the error threshold.
TEST(Fatal, WritesAtErrorSeverityAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Config cfg = JsonConfig(ErrorLevel);
        cfg.Output = "stderr";
        NewLogger(cfg).Fatalf("致命 {}", 7);
      },
      ::testing::ExitedWithCode(1), "\"level\":\"ERROR\",\"msg\":\"致命 7\"");
  EXPECT_EXIT(
      {
        Config cfg = JsonConfig();
        cfg.Output = "stderr";
        NewLogger(cfg).Fatalln("a", "b");
      },
      ::testing::ExitedWithCode(1), "\"msg\":\"a b\"");
}

TEST(StdLog, PrefixesLocalDateAndTime) {
  ::testing::internal::CaptureStderr();
  StdLog("版本: 4.0.11");
  // The text passes through the shared stderr sink, so it must be flushed before the capture is
  // read.
  ASSERT_TRUE(StderrSink()->Flush(std::chrono::seconds(10)));
  std::string err = ::testing::internal::GetCapturedStderr();
  // std::regex: gtest's own on Windows has no brackets or counts.
  EXPECT_TRUE(std::regex_match(
      err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 版本: 4\\.0\\.11\n")))
      << err;
}

// Four threads write 200 records each to one file, and all 800 lines must parse on their own. Two
// records mixed into one line fail the parse; a lost record fails the count.
TEST(Concurrency, RecordsFromManyThreadsNeverInterleave) {
  namespace fs = std::filesystem;
  test_support::ScratchDir scratch;
  const fs::path dir = scratch.path();
  Config cfg = JsonConfig();
  cfg.Output = "file";
  cfg.OutputFile = (dir / "driver.log").string();
  Logger log = NewLogger(cfg);
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  const std::string payload(1000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references, valid because the threads are joined before those variables go out
    // of scope.
    threads.emplace_back([&, t] {
      Logger mine = log.WithField("thread", t);
      for (int i = 0; i < kRecords; ++i) mine.Infof("{} {}", i, payload);
    });
  }
  for (auto& th : threads) th.join();
  // Joining proves only that the records were handed over; the flush waits until they are in the
  // file.
  ASSERT_TRUE(log.Flush(std::chrono::seconds(10)));
  std::ifstream in(cfg.OutputFile);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // With exceptions turned off, a broken line yields a discarded value, so the failure can show
    // the start of that line.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line.substr(0, 200);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace logging
