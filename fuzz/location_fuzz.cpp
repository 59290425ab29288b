// Location report and query reply bodies, with their additional and
// active-safety items: no input may read out of bounds, abort or hang, and
// every decoded record must serialise to well-formed JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "jt808/active_safety.h"
#include "jt808/alarm_json.h"
#include "jt808/diagnostics.h"
#include "jt808/location.h"
#include "jt808/location_json.h"

namespace {

// Parsing every document back would dominate the run, so one input in eight is checked.
bool checkJson = false;

void CheckJson(const std::string& text) {
  if (checkJson && nlohmann::json::parse(text, nullptr, false).is_discarded()) std::abort();
}

template <typename R>
void CheckAlarm(const R& result, std::size_t index, std::size_t size) {
  if (!result) return;
  if (result->Next <= index || result->Next > size + 1) std::abort();
  CheckJson(jt808::ToJson(result->Warn));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = [] {
    jt808::SetDiagnosticSink([](std::string_view) {});
    return true;
  }();
  (void)silenced;
  std::span<const std::uint8_t> body(data, size);
  checkJson = size > 0 && (data[size - 1] & 7) == 0;

  if (auto pos = jt808::DecodeUploadPosBody(body)) CheckJson(jt808::ToJson(*pos));
  if (auto pos = jt808::DecodeUploadPosRespBody(body)) CheckJson(jt808::ToJson(*pos));

  // The alarm decoders on their own, at an offset taken from the input.
  std::size_t index = size > 0 ? data[0] % 64 : 0;
  CheckAlarm(jt808::AnalyzeAdvancedDrivingSupport(index, body), index, size);
  CheckAlarm(jt808::AnalyzeDriverStatusMonitor(index, body), index, size);
  CheckAlarm(jt808::AnalyzeTirePressureMonitor(index, body), index, size);
  CheckAlarm(jt808::AnalyzeBlindAreaMonitor(index, body), index, size);
  return 0;
}
