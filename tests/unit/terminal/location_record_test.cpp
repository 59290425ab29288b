// The record update of a location report, written straight from the decoded
// position: the status bits in the status record's own order, then the time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "jt808/location.h"
#include "jt808/location_json.h"
#include "jt808/location_time.h"
#include "runtime/driver.h"
#include "terminal/platform_calls.h"

namespace {

// The "data" object from the codec's own JSON of the status record and time.
std::string Expected(const jt808::TerminalPos& pos) {
  return R"({"device.settings.statusDetail":)" + jt808::ToJson(pos.StatusDetail) +
         R"(,"device.settings.dateTime":")" + jt808::FormatRfc3339(pos.Time) + R"("})";
}

TEST(LocationRecordTest, StatusBitsInTheRecordsOrderThenTheTime) {
  struct Row {
    const char* name;
    std::uint32_t status;
    jt808::ZonedTime time;
  } rows[] = {
      {"no bit set, zero time", 0, {}},
      {"every bit set, UTC", 0xFFFFFFFFu, {1700000000, 0, 0}},
      {"ignition and fix, east of UTC", 0x3, {1700000000, 0, 8 * 3600}},
      {"doors and satellites, west of UTC with a fraction",
       0x3E000 | 0x3C0000,
       {1700000001, 250000000, -5 * 3600}},
      {"south and west, circuits cut", 0xC0C, {946684800, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    jt808::TerminalPos pos;
    pos.Status = row.status;
    pos.StatusDetail = jt808::DecodeStatus(row.status);
    pos.Time = row.time;
    const std::string data = terminal::LocationRecordData(pos);
    EXPECT_EQ(data, Expected(pos));
    // Not sorted: "acc" leads, the satellite bits close the record.
    EXPECT_EQ(data.find(R"({"device.settings.statusDetail":{"acc":)"), 0u) << data;
    EXPECT_LT(data.find("\"door5Status\""), data.find("\"GPSFixPos\"")) << data;
    auto parsed = nlohmann::json::parse(data, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << data;
  }
}

}  // namespace
