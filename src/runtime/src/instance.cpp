/*
 * Decodes a JSON configuration into an Instance and a JSON object of proxy headers into a map,
 * reporting type mismatches in the wording of Go's JSON decoder. DecodeInstance walks the document
 * through Member, ReadString and ReadTable and stops at the first mismatch. Absent or null members
 * keep their defaults, and unknown ones are ignored. DeviceTablesOf then turns the table-to-device
 * tree into lookups by device.
 */
#include "runtime/instance.h"

#include <nlohmann/json.hpp>

namespace runtime {
namespace {

using nlohmann::json;

// The JSON kind in the words decoding errors use.
std::string_view KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

common::Error TypeError(const json& v, std::string_view where, std::string_view want) {
  return common::Errorf("json: cannot unmarshal {} into {} of type {}", KindName(v), where, want);
}

// Folds only the letters A to Z and compares other bytes as they are, so "GroupID" equals
// "groupId" but accented letters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of `obj` named `key`: an exact match first, else one differing in case only.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Members are visited in byte order of their keys, so with both "ID" and "Id" present a search
  // for "id" finds "ID". The pointer returned lies inside `obj` and is valid only as long as it
  // is.
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

common::Status ReadString(const json& obj, std::string_view key, std::string_view where, std::string& out) {
  const json* v = Member(obj, key);
  // Null counts as absent: `out` keeps what it held.
  if (v == nullptr || v->is_null()) return common::Ok();
  if (!v->is_string()) return common::Fail(TypeError(*v, where, "string"));
  out = v->get<std::string>();
  return common::Ok();
}

common::Result<Instance::Table> ReadTable(const json& t) {
  Instance::Table table;
  if (t.is_null()) return table;
  if (!t.is_object()) return common::Fail(TypeError(t, "Go struct field Instance.tables", "driver.table"));
  if (auto s = ReadString(t, "id", "Go struct field table.tables.id", table.Id); !s)
    return common::Fail(s.error());
  const json* devices = Member(t, "devices");
  if (devices == nullptr || devices->is_null()) return table;
  if (!devices->is_array()) {
    return common::Fail(TypeError(*devices, "Go struct field table.tables.devices", "[]driver.device"));
  }
  for (const json& d : *devices) {
    Instance::Device device;
    // A null entry still adds a device with an empty Id: [null, {"id":"d1"}] gives two devices, ""
    // and "d1".
    if (!d.is_null()) {
      if (!d.is_object())
        return common::Fail(TypeError(d, "Go struct field table.tables.devices", "driver.device"));
      if (auto s = ReadString(d, "id", "Go struct field device.tables.devices.id", device.Id); !s) {
        return common::Fail(s.error());
      }
    }
    table.Devices.push_back(std::move(device));
  }
  return table;
}

}  // namespace

common::Result<json> ParseJson(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      // Cuts through the first "] "; a text without that mark is kept whole.
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // `what` only views text owned by the exception, so it is copied before the handler ends.
    return common::Fail(std::string(what));
  }
}

common::Result<Instance> DecodeInstance(std::string_view config) {
  auto doc = ParseJson(config);
  if (!doc) return common::Fail(doc.error());
  Instance inst;
  // Refers into `doc`, which has to stay alive until decoding is done.
  const json& root = *doc;
  if (root.is_null()) return inst;
  if (!root.is_object()) return common::Fail(TypeError(root, "Go value", "driver.Instance"));

  if (auto s = ReadString(root, "id", "Go struct field Instance.id", inst.ID); !s)
    return common::Fail(s.error());
  if (const json* debug = Member(root, "debug"); debug != nullptr && !debug->is_null()) {
    // No conversion is made: 1 or "true" is an error here.
    if (!debug->is_boolean())
      return common::Fail(TypeError(*debug, "Go struct field Instance.debug", "bool"));
    inst.Debug = debug->get<bool>();
  }
  if (auto s = ReadString(root, "groupId", "Go struct field Instance.groupId", inst.GroupId); !s) {
    return common::Fail(s.error());
  }
  if (const json* tables = Member(root, "tables"); tables != nullptr && !tables->is_null()) {
    if (!tables->is_array()) {
      return common::Fail(TypeError(*tables, "Go struct field Instance.tables", "[]driver.table"));
    }
    for (const json& t : *tables) {
      auto table = ReadTable(t);
      if (!table) return common::Fail(table.error());
      // A null table is added as well, with an empty Id and no devices.
      inst.Tables.push_back(std::move(*table));
    }
  }
  return inst;
}

// A device listed in several tables keeps all of them in tables_of, while table_of holds the last
// one seen. For d1 under t1 and then t2, tables_of has both and table_of has t2.
DeviceTables::Snapshot DeviceTablesOf(const Instance& instance) {
  DeviceTables::Snapshot snap;
  for (const auto& table : instance.Tables) {
    for (const auto& device : table.Devices) {
      snap.tables_of[device.Id].insert(table.Id);
      snap.table_of[device.Id] = table.Id;
    }
  }
  return snap;
}

common::Result<std::map<std::string, std::vector<std::string>>> DecodeProxyHeaders(std::string_view headers) {
  constexpr std::string_view kMapType = "map[string][]string";
  auto doc = ParseJson(headers);
  if (!doc) return common::Fail(doc.error());
  std::map<std::string, std::vector<std::string>> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return common::Fail(TypeError(*doc, "Go value", kMapType));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // The name is entered before its value is looked at, so a null value leaves an empty list:
    // {"A":null,"B":["x",null]} gives A no values and B the values "x" and "".
    std::vector<std::string>& values = out[it.key()];
    const json& v = it.value();
    if (v.is_null()) continue;
    if (!v.is_array()) return common::Fail(TypeError(v, "Go value", "[]string"));
    for (const json& item : v) {
      if (item.is_null()) {
        values.emplace_back();
        continue;
      }
      if (!item.is_string()) return common::Fail(TypeError(item, "Go value", "string"));
      values.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace runtime
