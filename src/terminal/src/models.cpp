/*
 * Turns JSON text into the terminal's configuration and command records. DecodeDocument parses the
 * text and hands the root to a family of Decode overloads, picked at compile time by the type
 * being filled. A record overload owns a table of field names and passes it to DecodeRecord, whose
 * entries call Decode again for each member, so nested records, lists and maps are reached by
 * recursion. A dotted path travels down with the calls and ends up in error texts. The first
 * failure stops the walk, and the caller gets an error in place of a half-filled record.
 */
#include "terminal/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

namespace terminal::models {
namespace {

using OJson = nlohmann::ordered_json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a UTF-8 byte can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The three numeric kinds share one word, so TypeError adds the number itself. Null has no case
// and would read as "value".
const char* KindName(const OJson& j) {
  switch (j.type()) {
    case OJson::value_t::string:
      return "string";
    case OJson::value_t::boolean:
      return "bool";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
    case OJson::value_t::number_float:
      return "number";
    case OJson::value_t::array:
      return "array";
    case OJson::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Only numbers show their content: 1.5 for an integer at path a.b gives "json: cannot unmarshal
// number 1.5 into field a.b of type int", while a string is reported by kind alone.
common::Error TypeError(const OJson& j, const std::string& path, std::string_view want) {
  std::string shown = KindName(j);
  if (j.is_number()) shown += " " + j.dump();
  return common::Errorf("json: cannot unmarshal {} into field {} of type {}", shown, path, want);
}

using Status = common::Status;

// Null succeeds and leaves the target as it was, so a field keeps its default or what an earlier
// key put there: {"name":"a","NAME":null} yields "a". The bool, integer and byte overloads treat
// null the same way.
Status Decode(const OJson& j, std::string& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_string()) return common::Fail(TypeError(j, path, "string"));
  out = j.get<std::string>();
  return {};
}

Status Decode(const OJson& j, bool& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return common::Fail(TypeError(j, path, "bool"));
  out = j.get<bool>();
  return {};
}

// There is no conversion from other kinds: 5 passes, but 5.0 is held by the parser as a float and
// fails, and so does the quoted "5".
Status Decode(const OJson& j, std::int64_t& out, const std::string& path) {
  if (j.is_null()) return {};
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return {};
  }
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v);
      return {};
    }
  }
  return common::Fail(TypeError(j, path, "int"));
}

// The round trip through text bridges two distinct library types, since the input keeps key order
// and the target does not. Null is not skipped here: it is stored as a JSON null and replaces an
// earlier value.
Status Decode(const OJson& j, nlohmann::json& out, const std::string&) {
  // Any value, kept as it came (key order aside).
  out = nlohmann::json::parse(j.dump(), nullptr, false);
  return {};
}

// Binary data arrives as one base64 string, not as an array of numbers. Being no template, this
// overload wins over the vector template if both match. The target is assigned only after the
// whole string has decoded.
Status Decode(const OJson& j, common::Bytes& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_string()) return common::Fail(TypeError(j, path, "[]uint8"));
  auto bytes = common::Base64Decode(j.get<std::string>());
  if (!bytes)
    return common::Fail(common::Wrapf(bytes.error(), "json: field {}: {}", path, bytes.error().text()));
  out = std::move(*bytes);
  return {};
}

// These declarations must stay above F. Its lambda finds Decode by ordinary lookup from where F is
// written, and argument-dependent lookup does not see into an unnamed namespace, so an overload
// first declared further down would be missed. A new record type used as a member needs its line
// here.
template <typename T>
Status Decode(const OJson& j, std::vector<T>& out, const std::string& path);
template <typename T>
Status Decode(const OJson& j, std::map<std::string, T>& out, const std::string& path);
Status Decode(const OJson& j, Settings& out, const std::string& path);
Status Decode(const OJson& j, Tag& out, const std::string& path);
Status Decode(const OJson& j, Op& out, const std::string& path);
Status Decode(const OJson& j, UserInfo& out, const std::string& path);
Status Decode(const OJson& j, Command& out, const std::string& path);
Status Decode(const OJson& j, Driver& out, const std::string& path);
Status Decode(const OJson& j, WarningRule& out, const std::string& path);
Status Decode(const OJson& j, DeviceConfig& out, const std::string& path);
Status Decode(const OJson& j, Device& out, const std::string& path);
Status Decode(const OJson& j, Model& out, const std::string& path);

// One record field: its name (matched without regard to case) and its decoder.
template <typename R>
struct FieldSpec {
  // This spelling, not the one in the input, goes into error paths. It is a view, so it must refer
  // to text that outlives the table, as string literals do.
  std::string_view name;
  std::function<Status(const OJson&, R&, const std::string&)> decode;
};

// The member pointer fixes M, and M selects the Decode overload inside the lambda, so a table
// entry needs no type of its own. The closure stores just the pointer and gets the record anew on
// each call.
template <typename R, typename M>
FieldSpec<R> F(std::string_view name, M R::*member) {
  return {name,
          [member](const OJson& j, R& r, const std::string& path) { return Decode(j, r.*member, path); }};
}

// Decodes an object into a record: later keys win over earlier ones that match
// the same field, as the configuration's producers expect.
template <typename R>
Status DecodeRecord(const OJson& j, R& out, const std::string& path,
                    const std::vector<FieldSpec<R>>& fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return common::Fail(TypeError(j, path, "object"));
  // The record is not reset first, so two keys for one nested record merge: "device" setting the
  // type and then "DEVICE" setting the driver leave both set. Keys without a table entry are
  // ignored.
  for (const auto& [key, value] : j.items()) {
    const std::string lower = Lower(key);
    for (const auto& f : fields) {
      if (Lower(f.name) != lower) continue;
      // At the root the path is empty and the field name stands alone; below it a dot joins them,
      // as in device.settings.port.
      auto st = f.decode(value, out, path.empty() ? std::string(f.name) : path + "." + std::string(f.name));
      if (!st) return st;
      break;
    }
  }
  return {};
}

Status Decode(const OJson& j, Settings& out, const std::string& path) {
  // The table is built on the first call and shared afterwards; initialization of a local static
  // is thread-safe, and the table is never changed. The other record decoders follow the same
  // pattern.
  static const std::vector<FieldSpec<Settings>> fields = {
      F("ip", &Settings::Ip),
      F("port", &Settings::Port),
      F("Model", &Settings::Model),
      F("ModelName", &Settings::ModelName),
      F("authCode", &Settings::AuthCode),
      F("registeredVehicle", &Settings::RegisteredVehicle),
      F("vehicleColor", &Settings::VehicleColor),
      F("terminalid", &Settings::TerminalID),
      F("mobileNumber", &Settings::MobileNumber),
      F("timeout", &Settings::Timeout),
      F("interval", &Settings::Interval),
      F("value", &Settings::Value),
      F("ModelValue", &Settings::ModelValue),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, Tag& out, const std::string& path) {
  static const std::vector<FieldSpec<Tag>> fields = {
      F("name", &Tag::Name),         F("id", &Tag::ID),
      F("area", &Tag::Area),         F("wordLen", &Tag::WordLen),
      F("dBNumber", &Tag::DBNumber), F("start", &Tag::Start),
      F("amount", &Tag::Amount),     F("dataType", &Tag::DataType),
      F("Value", &Tag::Value),       F("buffer", &Tag::Buffer),
      F("err", &Tag::Err),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, Op& out, const std::string& path) {
  static const std::vector<FieldSpec<Op>> fields = {
      F("dataType", &Op::DataType),
      F("param", &Op::Param),
      F("Value", &Op::Value),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, UserInfo& out, const std::string& path) {
  static const std::vector<FieldSpec<UserInfo>> fields = {
      F("id", &UserInfo::Id),
      F("username", &UserInfo::Name),
      F("cmdPermissions", &UserInfo::Permissions),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, Command& out, const std::string& path) {
  static const std::vector<FieldSpec<Command>> fields = {
      F("id", &Command::Id),         F("name", &Command::Name),
      F("ops", &Command::Ops),       F("userInfo", &Command::UserInfo),
      F("params", &Command::Params),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, Driver& out, const std::string& path) {
  static const std::vector<FieldSpec<Driver>> fields = {
      F("id", &Driver::Id),
      F("name", &Driver::Name),
      F("jobNum", &Driver::JobNum),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, WarningRule& out, const std::string& path) {
  static const std::vector<FieldSpec<WarningRule>> fields = {
      F("restrainWarning", &WarningRule::RestrainWarning),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, DeviceConfig& out, const std::string& path) {
  static const std::vector<FieldSpec<DeviceConfig>> fields = {
      F("type", &DeviceConfig::Type),         F("driver", &DeviceConfig::Driver),
      F("tags", &DeviceConfig::Tags),         F("commands", &DeviceConfig::Commands),
      F("settings", &DeviceConfig::Settings),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, Device& out, const std::string& path) {
  static const std::vector<FieldSpec<Device>> fields = {
      F("id", &Device::Id),
      F("parent", &Device::Parent),
      F("device", &Device::DeviceConfig),
      F("cmdQueue", &Device::CmdQueue),
      F("model", &Device::Model),
      F("warning", &Device::Warning),
      F("department", &Device::Department),
      F("drivers", &Device::Drivers),
      F("project", &Device::Project),
      F("table", &Device::Table),
  };
  return DecodeRecord(j, out, path, fields);
}

Status Decode(const OJson& j, Model& out, const std::string& path) {
  static const std::vector<FieldSpec<Model>> fields = {
      F("id", &Model::Id),           F("name", &Model::Name),
      F("project", &Model::Project), F("device", &Model::DeviceConfig),
      F("devices", &Model::Devices),
  };
  return DecodeRecord(j, out, path, fields);
}

// This one needs no declaration above F because it is reached only as a document root, from
// DecodeDocument further down.
Status Decode(const OJson& j, ReceiveObject& out, const std::string& path) {
  static const std::vector<FieldSpec<ReceiveObject>> fields = {
      F("id", &ReceiveObject::ID),
      F("name", &ReceiveObject::Name),
      F("driverType", &ReceiveObject::DriverType),
      F("device", &ReceiveObject::Device),
      F("tables", &ReceiveObject::Tables),
  };
  return DecodeRecord(j, out, path, fields);
}

// Unlike the scalar overloads, null empties the target. Elements are gathered in a local list, so
// a bad element leaves the old contents alone. A null element still takes a place: ["a",null] read
// as strings gives "a" and an empty string. Errors carry the list's path without an index.
template <typename T>
Status Decode(const OJson& j, std::vector<T>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return common::Fail(TypeError(j, path, "array"));
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& element : j) {
    T item{};
    auto st = Decode(element, item, path);
    if (!st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Keys keep their case here, since they are data and not field names. Entries are added to those
// already present, and each value starts from a fresh item, so a repeated key replaces its old
// value whole.
template <typename T>
Status Decode(const OJson& j, std::map<std::string, T>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return common::Fail(TypeError(j, path, "map"));
  for (const auto& [key, value] : j.items()) {
    T item{};
    auto st = Decode(value, item, path);
    if (!st) return st;
    out[key] = std::move(item);
  }
  return {};
}

// Malformed text, empty text included, makes the parser throw, and the catch turns that into an
// error result. The text null is valid JSON and yields a default record.
template <typename R>
common::Result<R> DecodeDocument(std::string_view text) {
  OJson j;
  try {
    j = OJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(common::Error(e.what()));
  }
  R out{};
  auto st = Decode(j, out, "");
  if (!st) return common::Fail(std::move(st).error());
  return out;
}

}  // namespace

common::Result<ReceiveObject> DecodeReceiveObject(std::string_view json) {
  return DecodeDocument<ReceiveObject>(json);
}

common::Result<Command> DecodeCommand(std::string_view json) { return DecodeDocument<Command>(json); }

}  // namespace terminal::models
