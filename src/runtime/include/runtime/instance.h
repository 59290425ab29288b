#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runtime/device_tables.h"

namespace runtime {

// What the runtime reads from a pushed start configuration; the rest of the
// document is the driver's.
struct Instance {
  struct Device {
    std::string Id;
  };
  struct Table {
    std::string Id;
    std::vector<Device> Devices;
  };
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<Table> Tables;
};

// Parses a JSON document; the parser's complaint is the error's text.
common::Result<nlohmann::json> ParseJson(std::string_view text);

// Decodes a start configuration. Keys match without regard to case; unknown
// keys are ignored; a value of the wrong JSON type fails, null counts as absent.
common::Result<Instance> DecodeInstance(std::string_view config);

// Device-to-table tables of `instance`: a device listed by several tables maps
// to the last of them and to the set of all of them.
DeviceTables::Snapshot DeviceTablesOf(const Instance& instance);

// Decodes proxied HTTP headers: a JSON object of header name to list of texts.
common::Result<std::map<std::string, std::vector<std::string>>> DecodeProxyHeaders(std::string_view headers);

}  // namespace runtime
