/*
 * Turns a TypedValue into text, either the name of its kind or its printed value, in both cases by
 * looking at which alternative the variant holds.
 */
#include "jt808/field_type.h"

#include <charconv>
#include <cmath>
#include <string>

#include "format_float.h"

namespace jt808 {

std::string_view ValueKindName(const TypedValue& value) {
  // Indexed by the variant's alternative number, so the names must stand in the same order as the
  // types in TypedValue; the assertion below compares only the counts.
  static constexpr std::string_view kNames[] = {"<nil>",   "uint8", "uint16", "uint32", "uint64",
                                                "int8",    "int16", "int32",  "int",    "float32",
                                                "float64", "bool",  "string"};
  static_assert(std::size(kNames) == std::variant_size_v<TypedValue>);
  return kNames[value.index()];
}

std::string FormatValue(const TypedValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
          return detail::FormatFloatDefault(v);
        } else {
          // Integers of every width land here, and the one-byte ones print as numbers: a uint8 of
          // 65 gives "65", not "A".
          return std::to_string(v);
        }
      },
      value);
}

}  // namespace jt808
