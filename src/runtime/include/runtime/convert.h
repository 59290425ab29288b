#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "runtime/decimal.h"
#include "runtime/entity.h"

namespace runtime::convert {

// What the range rules make of one converted reading.
struct RangeResult {
  std::optional<double> newValue;  // the value to write
  std::optional<double> rawValue;  // the invalid reading, published aside
  std::string invalidType;         // label of the condition that marked it invalid
  bool isSave = false;             // whether newValue becomes the tag's previous value
};

// A value after the plain conversion: a number or a text.
using PlainValue = std::variant<double, std::string>;

// Applies the tag's clamping, linear scaling, rounding (Fixed) and factor (Mod) to `raw`.
Decimal Value(const runtime::Tag& tag, const Decimal& raw);

// Applies the tag's validity rules to `value` (the result of Value), given the
// tag's previous written value.
RangeResult Range(const std::optional<runtime::Range>& range, std::optional<double> previous,
                  const std::optional<Decimal>& value);

// Values without tag rules: references are followed, texts stay texts,
// integers and floats become float64, booleans 1 or 0; other types fail.
common::Result<PlainValue> Convert(const runtime::Value& value);

// Failure text of Convert for a value of another type.
inline constexpr const char* kUnsupportedType =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, "
    "string, bool";
// Failure text of Convert for a reference that points at nothing.
inline constexpr const char* kNilReference = "数据点值为空引用";

}  // namespace runtime::convert
