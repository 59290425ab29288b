// The record update of a location report, written straight from the decoded
// position, is byte for byte the document the field-map form gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "jt808/location.h"
#include "jt808/location_json.h"
#include "jt808/location_time.h"
#include "runtime/driver.h"
#include "terminal/platform_calls.h"

namespace {

// The "data" object as the field-map form writes it: statusDetail parsed from
// its own JSON, keys in std::map order.
std::string ByFieldMap(const jt808::TerminalPos& pos) {
  runtime::TableFields record{
      {"device.settings.statusDetail", nlohmann::json::parse(jt808::ToJson(pos.StatusDetail))},
      {"device.settings.dateTime", jt808::FormatRfc3339(pos.Time)},
  };
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : record) w.Key(k).Json(v);
  w.EndObject();
  return w.Take();
}

TEST(LocationRecordTest, SameDocumentAsTheFieldMap) {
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
    EXPECT_EQ(terminal::LocationRecordData(pos), ByFieldMap(pos));
  }
}

}  // namespace
