#pragma once

#include <map>
#include <string>

#include "common/json_writer.h"
#include "common/result.h"

namespace jt808 {

// The analysis map of a decoded message: "messageHex", "uid", "dataString".
using AnalyzeMap = std::map<std::string, std::string>;

// Packages a decoded record for the platform's message analysis: the frame as
// hexadecimal text, the vehicle's plate as `uid`, and the record's JSON text
// (written by the record's `WriteJson(common::JsonWriter&, const T&)`).
template <typename T>
common::Result<AnalyzeMap> GenerateDataMapForAnalyze(std::string messageHex, std::string uid, const T& data) {
  common::JsonWriter w;
  WriteJson(w, data);
  AnalyzeMap m;
  m.emplace("messageHex", std::move(messageHex));
  m.emplace("uid", std::move(uid));
  m.emplace("dataString", w.Take());
  return m;
}

}  // namespace jt808
