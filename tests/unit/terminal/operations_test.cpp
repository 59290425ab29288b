// What the terminal service feeds the operator's counters and list: frames
// written counted under the id their header carries, peer addresses as an
// operator reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jt808/frame.h"
#include "metrics/metrics.h"
#include "terminal/live_sessions.h"

namespace terminal {
namespace {

double Sample(const std::string& series) {
  std::istringstream in(metrics::Serialize());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

std::string FramesOut(const std::string& id) { return "jt808_frames_out_total{msg_id=\"" + id + "\"}"; }

TEST(CountFrameOut, CountsTheHeaderIdOfEveryEdition) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint8_t edition;
    const char* series;  // the msg_id label that must move
  };
  const Case cases[] = {
      {"general reply, 2013 header", 0x8001, 0, "0x8001"},
      {"registration reply, 2019 header", 0x8100, 1, "0x8100"},
      {"attachment upload request", 0x9208, 0, "0x9208"},
      {"an id the driver does not know", 0x1234, 0, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jt808::FrameHead head;
    head.Type = c.type;
    head.MobileNumber = "13800000001";
    head.SerialNumber = 0x7e7d;  // escaped in the frame, after the id
    head.VersionFlag = c.edition;
    const std::vector<std::uint8_t> body = {0x7e, 0x00, 0x7d};
    auto frame = jt808::EncodeFrame(head, body);
    ASSERT_TRUE(frame.has_value());
    const double before = Sample(FramesOut(c.series));
    CountFrameOut(*frame);
    EXPECT_EQ(Sample(FramesOut(c.series)) - before, 1);
  }
}

TEST(CountFrameOut, IgnoresAFrameTooShortForAnId) {
  const std::string all = metrics::Serialize();
  const std::vector<std::vector<std::uint8_t>> frames = {{}, {0x7e}, {0x7e, 0x80}, {0x7e, 0x7d}};
  for (const auto& f : frames) CountFrameOut(f);
  EXPECT_EQ(metrics::Serialize(), all);
}

// A latency lands in the first bucket whose bound it does not exceed; a
// failure is counted apart; buckets are cumulative up to +Inf.
TEST(PlatformCallLatency, BucketsAreInclusiveAndCumulative) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration took;
    const char* first;   // the smallest bucket that must count it
    const char* before;  // the bucket below, which must not ("" for none)
    bool ok;
  };
  const Case cases[] = {
      {"well under the smallest bound", microseconds(20), "0.0005", "", true},
      {"on a bound", microseconds(500), "0.0005", "", true},
      {"just over a bound", microseconds(501), "0.001", "0.0005", false},
      {"a slow call", std::chrono::milliseconds(3000), "5", "2.5", true},
      {"beyond every bound", std::chrono::seconds(30), "+Inf", "10", false},
  };
  const auto bucket = [](const std::string& le) {
    return Sample("jt808_platform_call_seconds_bucket{method=\"FindTableData\",le=\"" + le + "\"}");
  };
  const std::string failures = "jt808_platform_call_failures_total{method=\"FindTableData\"}";
  const std::string count = "jt808_platform_call_seconds_count{method=\"FindTableData\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double first = bucket(c.first), below = *c.before ? bucket(c.before) : 0, inf = bucket("+Inf");
    const double failed = Sample(failures), n = Sample(count);
    metrics::PlatformCallDone(metrics::PlatformMethod::kFindTableData, c.took, c.ok);
    EXPECT_EQ(bucket(c.first) - first, 1);
    if (*c.before) {
      EXPECT_EQ(bucket(c.before) - below, 0);
    }
    EXPECT_EQ(bucket("+Inf") - inf, 1);
    EXPECT_EQ(Sample(count) - n, 1);
    EXPECT_EQ(Sample(failures) - failed, c.ok ? 0 : 1);
  }
}

TEST(PeerAddress, ReadsAsTheOperatorExpects) {
  const std::map<std::string, std::string> cases = {
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"::ffff:10.1.2.3:41000", "10.1.2.3:41000"},
      {"::1:5000", "[::1]:5000"},
      {"2001:db8::7:443", "[2001:db8::7]:443"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PeerAddress(in), want);
  }
}

}  // namespace
}  // namespace terminal
