#pragma once

#include <string>

#include "common/json_writer.h"
#include "jt808/location.h"

namespace jt808 {

// Writes the JSON object of each location record, members in declaration order.
void WriteJson(common::JsonWriter& w, const WarningMarkDetail& d);
void WriteJson(common::JsonWriter& w, const StatusDetail& d);
void WriteJson(common::JsonWriter& w, const VideoWarnFlag& f);
void WriteJson(common::JsonWriter& w, const P2LocInfo& p);
void WriteJson(common::JsonWriter& w, const P2Warn& p);
// A map item as an object with its keys sorted.
void WriteJson(common::JsonWriter& w, const AttributeMap& m);
// An item's data: null, a number, a map or a record.
void WriteJson(common::JsonWriter& w, const PositionAttributeData& data);
void WriteJson(common::JsonWriter& w, const PositionAttributes& item);
// The whole report; "positionAttributes" is "[]" when there are no items.
void WriteJson(common::JsonWriter& w, const TerminalPos& pos);

// Appends the JSON object of each location record to `out` (the fast form of WriteJson).
void AppendJson(std::string& out, const WarningMarkDetail& d);
void AppendJson(std::string& out, const StatusDetail& d);
void AppendJson(std::string& out, const VideoWarnFlag& f);
void AppendJson(std::string& out, const P2LocInfo& p);
void AppendJson(std::string& out, const P2Warn& p);
void AppendJson(std::string& out, const AttributeMap& m);
void AppendJson(std::string& out, const PositionAttributeData& data);
void AppendJson(std::string& out, const PositionAttributes& item);
void AppendJson(std::string& out, const TerminalPos& pos);

// The JSON text of a location report.
std::string ToJson(const TerminalPos& pos);
// The JSON text of a status detail, as stored in the vehicle's platform record.
std::string ToJson(const StatusDetail& d);

}  // namespace jt808
