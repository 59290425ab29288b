#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace jt808 {

// The type names of wire fields, resolved once (or at compile time) from their text.
enum class FieldType : std::uint8_t {
  kUInt8,
  kInt8,
  kBoolean,
  kUInt16BE,
  kUInt16LE,
  kInt16BE,
  kInt16LE,
  kUInt32BE,
  kUInt32LE,
  kInt32BE,
  kInt32LE,
  kUInt64BE,
  kFloatBE,
  kFloatLE,
  kFloatBESwapped,  // "FloatBE-": word-swapped single, big-endian
  kFloatLESwapped,  // "FloatLE-": word-swapped single, little-endian
  kDoubleBE,
  kDoubleLE,
  kString,
  kGBK,
  kGBKZero,     // "GBKZERO"
  kGBKTwoZero,  // "GBKTWOZERO": writing only
  kHEX,
  kBCD,
  kBCDString,
  kASC,
  kUnknown,  // a name outside the vocabulary
};

namespace detail {
struct FieldTypeName {
  std::string_view name;
  FieldType type;
};
inline constexpr FieldTypeName kFieldTypeNames[] = {
    {"UInt8", FieldType::kUInt8},
    {"Int8", FieldType::kInt8},
    {"Boolean", FieldType::kBoolean},
    {"UInt16BE", FieldType::kUInt16BE},
    {"UInt16LE", FieldType::kUInt16LE},
    {"Int16BE", FieldType::kInt16BE},
    {"Int16LE", FieldType::kInt16LE},
    {"UInt32BE", FieldType::kUInt32BE},
    {"UInt32LE", FieldType::kUInt32LE},
    {"Int32BE", FieldType::kInt32BE},
    {"Int32LE", FieldType::kInt32LE},
    {"UInt64BE", FieldType::kUInt64BE},
    {"FloatBE", FieldType::kFloatBE},
    {"FloatLE", FieldType::kFloatLE},
    {"FloatBE-", FieldType::kFloatBESwapped},
    {"FloatLE-", FieldType::kFloatLESwapped},
    {"DoubleBE", FieldType::kDoubleBE},
    {"DoubleLE", FieldType::kDoubleLE},
    {"String", FieldType::kString},
    {"GBK", FieldType::kGBK},
    {"GBKZERO", FieldType::kGBKZero},
    {"GBKTWOZERO", FieldType::kGBKTwoZero},
    {"HEX", FieldType::kHEX},
    {"BCD", FieldType::kBCD},
    {"BCDString", FieldType::kBCDString},
    {"ASC", FieldType::kASC},
};
}  // namespace detail

// Resolves a type name (exact match, case included); kUnknown when it is not one.
constexpr FieldType ParseFieldType(std::string_view name) {
  for (const auto& e : detail::kFieldTypeNames) {
    if (e.name == name) return e.type;
  }
  return FieldType::kUnknown;
}

// The type name of `type` ("" for kUnknown).
constexpr std::string_view FieldTypeName(FieldType type) {
  for (const auto& e : detail::kFieldTypeNames) {
    if (e.type == type) return e.name;
  }
  return {};
}

// A type name resolved at compile time; an unknown name does not compile.
consteval FieldType Type(std::string_view name) {
  FieldType t = ParseFieldType(name);
  if (t == FieldType::kUnknown) throw "unknown field type name";  // compile-time error only
  return t;
}

// A typed field value. Index order is part of the contract (see ValueKind).
using TypedValue = std::variant<std::monostate,  // no value
                                std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, std::int8_t,
                                std::int16_t, std::int32_t,
                                std::int64_t,  // the plain integer ("BCD" reads, values to write)
                                float, double, bool, std::string>;

// Name of the kind a value holds, as printed in write errors ("uint16", "string", "<nil>", ...).
std::string_view ValueKindName(const TypedValue& value);

// The value printed in its default form (text as it is, numbers in shortest decimal).
std::string FormatValue(const TypedValue& value);

}  // namespace jt808
