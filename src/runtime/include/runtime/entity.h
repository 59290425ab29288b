#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"

namespace runtime {

struct Value;

// A reference to a value (a pointer in the driver's data); an empty reference
// stands for a nil pointer.
struct ValueRef {
  std::shared_ptr<const Value> target;
};

// The raw value of one data point field, as a protocol driver hands it over.
// Every alternative has its own conversion rule; monostate means "no value".
using ValueVariant =
    std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                 std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string, common::Bytes,
                 ValueRef, nlohmann::json>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  Value() = default;
  Value(const char* s) : ValueVariant(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  const ValueVariant& variant() const { return *this; }
};

// Raw and engineering ranges for clamping and linear scaling ("tagValue").
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

// One rule of the conditions mode of a Range.
struct RangeCondition {
  std::string Mode;       // "number", "delta", "rate"
  std::string Condition;  // "range", "greater", "less"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

// Validity rules of a tag ("range").
struct Range {
  std::string Method;  // "valid" or "invalid"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  std::string Active;  // "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"
};

// The settings of one data point.
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<runtime::TagValue> TagValue;
  std::optional<std::int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<runtime::Range> Range;
};

// One field of a data point: the tag and its raw value.
struct Field {
  runtime::Tag Tag;
  runtime::Value Value;
};

// One data point of a device, handed to WritePoints.
struct Point {
  std::string Table;  // may be empty: resolved from the pushed configuration
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  std::int64_t UnixTime = 0;  // milliseconds since the epoch; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// A command for one device, built from a RunRequest.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  common::Bytes Command;
};

// A command for several devices, built from a BatchRunRequest.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  common::Bytes Command;
};

// An event reported to the platform.
struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  std::int64_t UnixTime = 0;
  nlohmann::json Data;
};

// A command log entry reported to the platform.
struct Log {
  std::string SerialNo;
  std::string Status;
  std::int64_t UnixTime = 0;
  std::string Desc;
};

// A data point involved in a warning: the tag settings plus the value.
struct WarnTag {
  runtime::Tag Tag;
  nlohmann::json Value;
};

// A warning raised by the driver.
struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  std::string Processed;
  std::optional<std::chrono::system_clock::time_point> Time;
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
};

// The recovery of one or more warnings.
struct WarnRecovery {
  std::vector<std::string> ID;
  struct {
    std::optional<std::chrono::system_clock::time_point> Time;
    std::optional<std::vector<WarnTag>> Fields;  // absent: published as null
  } Data;
};

}  // namespace runtime
