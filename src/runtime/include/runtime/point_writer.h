#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "runtime/device_tables.h"
#include "runtime/entity.h"
#include "runtime/previous_values.h"

namespace runtime {

// One data point document ready for the broker.
struct PointDocument {
  std::vector<std::string> topic;  // "data", project, table, device
  std::string payload;             // the WritePoint JSON
};

// Turns a driver's Point into the published WritePoint document: resolves the
// table, converts every field by its tag settings, keeps previous values for
// the range rules. Per-field problems are logged and the field is skipped.
// Does no I/O, so it can run on any thread, I/O threads included.
class PointWriter final {
 public:
  PointWriter(const DeviceTables& tables, PreviousValues& previous) : tables_(tables), previous_(previous) {}

  // The document of `point`, or the first validation error. `ctx` supplies the
  // logging fields of the caller.
  common::Result<PointDocument> Build(const common::Context& ctx, const Point& point) const;

  static constexpr const char* kTableNotFound = "传入表id为空且未在配置中找到";
  static constexpr const char* kSeveralTables = "传入表id为空且在配置中找到多个表id";
  static constexpr const char* kEmptyDevice = "设备id为空";
  static constexpr const char* kNoFields = "采集数据有空值";
  static constexpr const char* kAllFieldsEmpty = "数据点为空值";

 private:
  const DeviceTables& tables_;
  PreviousValues& previous_;
};

}  // namespace runtime
