#pragma once

#include <string>

#include "common/json_writer.h"
#include "jt808/active_safety.h"
#include "jt808/location_time.h"

namespace jt808 {

// Writes a time as its RFC 3339 JSON string.
void WriteJson(common::JsonWriter& w, const ZonedTime& t);

// Writes the JSON object of each active-safety record, members in declaration order.
void WriteJson(common::JsonWriter& w, const VehicleStatus& s);
void WriteJson(common::JsonWriter& w, const WarnDiscern& d);
void WriteJson(common::JsonWriter& w, const TireWarnTypeDetail& d);
void WriteJson(common::JsonWriter& w, const WarnInfo& e);
void WriteJson(common::JsonWriter& w, const AdvancedDrivingSupportWarn& a);
void WriteJson(common::JsonWriter& w, const DriverStatusMonitorWarn& a);
void WriteJson(common::JsonWriter& w, const TirePressureMonitorWarn& a);
void WriteJson(common::JsonWriter& w, const BlindAreaMonitorWarn& a);

// Appends the JSON object of each active-safety record to `out`; the fast form
// of WriteJson for callers that assemble a document themselves.
void AppendJson(std::string& out, const VehicleStatus& s);
void AppendJson(std::string& out, const WarnDiscern& d);
void AppendJson(std::string& out, const TireWarnTypeDetail& d);
void AppendJson(std::string& out, const WarnInfo& e);
void AppendJson(std::string& out, const AdvancedDrivingSupportWarn& a);
void AppendJson(std::string& out, const DriverStatusMonitorWarn& a);
void AppendJson(std::string& out, const TirePressureMonitorWarn& a);
void AppendJson(std::string& out, const BlindAreaMonitorWarn& a);

// The JSON text of an active-safety record.
std::string ToJson(const AdvancedDrivingSupportWarn& a);
std::string ToJson(const DriverStatusMonitorWarn& a);
std::string ToJson(const TirePressureMonitorWarn& a);
std::string ToJson(const BlindAreaMonitorWarn& a);

}  // namespace jt808
