#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace logging::detail {

// "2006-01-02T15:04:05.999999999+08:00": local time, trailing fraction zeros dropped.
void AppendTimeNano(std::string& out, std::chrono::system_clock::time_point t);
// "2006-01-02T15:04:05.000+08:00": local time, exactly three fraction digits.
void AppendTimeMillis(std::string& out, std::chrono::system_clock::time_point t);
// "2006/01/02 15:04:05": local time.
void AppendStdTime(std::string& out, std::chrono::system_clock::time_point t);

// Appends `s` as a text-line value: as is, or quoted when it is empty or holds
// spaces, "=", quotes or control characters.
void AppendTextValue(std::string& out, std::string_view s);
// True when a text-line value must be quoted.
bool NeedsQuoting(std::string_view s);

// Appends `fields` in the form of `format`: `,"k":v` for JSON, ` k=v` otherwise.
void AppendFields(std::string& out, Format format, std::span<const Field> fields);

// Starts a record (time, level, msg) in the form of `format`; the caller
// appends the fields and then calls FinishRecord.
void BeginRecord(std::string& out, Format format, std::chrono::system_clock::time_point t, Severity s,
                 std::string_view msg);
void FinishRecord(std::string& out, Format format);

}  // namespace logging::detail
