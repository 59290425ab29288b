#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace runtime {

// Reads a duration text such as "5s", "600s", "1m30s", "250ms" or "1.5h"
// (units ns, us, µs, ms, s, m, h; a bare "0" is allowed). Precision below a
// millisecond is dropped.
common::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Writes a duration the way durations are shown in the configuration print:
// "0s", "250ms", "10s", "1m0s", "10m0s", "1h30m0s", "1.5s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace runtime
