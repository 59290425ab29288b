/*
 * Prepares readings for storage. Value clamps or scales a Decimal by the tag's settings, Range
 * decides what is written when a reading is held against limits or a list of conditions, and
 * Convert reduces a dynamic value to a string or a double. Range passes condition lists to
 * ValidRules or InvalidRules, which both test entries through HoldsFor, itself Measure followed by
 * Holds. Comparisons and arithmetic run in Decimal, and results go back to double at the end.
 * Nothing is remembered between calls: the previous value comes from the caller.
 */
#include "runtime/convert.h"

#include <cstdint>
#include <type_traits>

namespace runtime::convert {
namespace {

std::optional<Decimal> ToDecimal(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromFloat64(*v);
}

// The quantity a condition measures; nullopt when the condition is skipped.
std::optional<Decimal> Measure(const RangeCondition& c, const Decimal& value,
                               const std::optional<double>& previous) {
  if (c.Mode == "number") return value;
  if (c.Mode == "delta") {
    if (!previous) return std::nullopt;
    return value.Sub(Decimal::FromFloat64(*previous));
  }
  if (c.Mode == "rate") {
    // Decimal::Div returns zero for a zero divisor, so without this check the rate would read as 0
    // and could satisfy a range such as -5 to 5.
    if (!previous || *previous == 0) return std::nullopt;
    Decimal prev = Decimal::FromFloat64(*previous);
    // Signed change in percent: from 80 to 100 gives 20 ÷ 80 × 100 = 25.
    return value.Sub(prev).Div(prev).Mul(Decimal(100, 0));
  }
  return std::nullopt;
}

// A range includes both ends, while greater and less are strict. An absent limit makes the
// condition fail; it does not mean unbounded.
bool Holds(const RangeCondition& c, const Decimal& x) {
  if (c.Condition == "range") {
    return c.MinValue && c.MaxValue && Decimal::FromFloat64(*c.MinValue) <= x &&
           x <= Decimal::FromFloat64(*c.MaxValue);
  }
  if (c.Condition == "greater") return c.Value && x > Decimal::FromFloat64(*c.Value);
  if (c.Condition == "less") return c.Value && x < Decimal::FromFloat64(*c.Value);
  return false;
}

// A skipped measure counts as not held, so it accepts nothing in ValidRules and rejects nothing in
// InvalidRules.
bool HoldsFor(const RangeCondition& c, const Decimal& value, const std::optional<double>& previous) {
  auto x = Measure(c, value, previous);
  return x && Holds(c, *x);
}

// previous × (1 + percent ÷ 100)
Decimal ScaleByRate(const Decimal& prev, double percent) {
  // With prev 200 and percent 5 this is 200 × 1.05 = 210.
  return prev.Mul(Decimal(1, 0).Add(Decimal::FromFloat64(percent).Div(Decimal(100, 0))));
}

// The value "boundary" writes for a reading that no condition accepted.
std::optional<double> Boundary(const RangeCondition* def, const Decimal& value, double v,
                               const std::optional<double>& previous) {
  if (def == nullptr) return std::nullopt;
  const RangeCondition& c = *def;
  bool range = c.Condition == "range" && c.MinValue && c.MaxValue;
  bool threshold = c.Condition == "greater" || c.Condition == "less";
  if (c.Mode == "number") {
    if (range) {
      if (value < Decimal::FromFloat64(*c.MinValue)) return *c.MinValue;
      if (value > Decimal::FromFloat64(*c.MaxValue)) return *c.MaxValue;
      return std::nullopt;
    }
    if (threshold && c.Value) return *c.Value;
    return std::nullopt;
  }
  if (c.Mode == "delta") {
    // Without a previous value there is nothing to step from, so the reading itself is written.
    if (!previous) return v;
    Decimal prev = Decimal::FromFloat64(*previous);
    if (range) {
      Decimal delta = value.Sub(prev);
      // The limit applies to the step, so the result is the previous value moved by the largest
      // step allowed. With previous 50, limits -5 to 5 and reading 70, the delta 20 is too big and
      // 55 is written.
      if (delta < Decimal::FromFloat64(*c.MinValue))
        return prev.Add(Decimal::FromFloat64(*c.MinValue)).ToFloat64();
      if (delta > Decimal::FromFloat64(*c.MaxValue))
        return prev.Add(Decimal::FromFloat64(*c.MaxValue)).ToFloat64();
      return std::nullopt;
    }
    if (threshold && c.Value) return prev.Add(Decimal::FromFloat64(*c.Value)).ToFloat64();
    return std::nullopt;
  }
  if (c.Mode == "rate") {
    if (!previous || *previous == 0) return v;
    Decimal prev = Decimal::FromFloat64(*previous);
    if (range) {
      Decimal rate = value.Sub(prev).Div(prev).Mul(Decimal(100, 0));
      // Same idea in percent: previous 200, MaxValue 10 and reading 250 give a rate of 25, so 200
      // × 1.10 = 220 is written.
      if (rate < Decimal::FromFloat64(*c.MinValue)) return ScaleByRate(prev, *c.MinValue).ToFloat64();
      if (rate > Decimal::FromFloat64(*c.MaxValue)) return ScaleByRate(prev, *c.MaxValue).ToFloat64();
      return std::nullopt;
    }
    if (threshold && c.Value) return ScaleByRate(prev, *c.Value).ToFloat64();
    return std::nullopt;
  }
  return std::nullopt;
}

// Conditions are alternatives here: one that holds is enough to keep the reading. If none holds,
// Active picks the replacement, and an Active without a branch below leaves newValue unset.
RangeResult ValidRules(const runtime::Range& r, const std::optional<double>& previous, const Decimal& value,
                       double v) {
  RangeResult out;
  out.isSave = true;
  if (r.Conditions.empty()) {
    out.newValue = v;
    return out;
  }
  const RangeCondition* def = nullptr;
  for (const auto& c : r.Conditions) {
    // The loop runs to the end, so the last default wins if several are marked.
    if (c.DefaultCondition) def = &c;
  }
  for (const auto& c : r.Conditions) {
    if (HoldsFor(c, value, previous)) {
      out.newValue = v;
      return out;
    }
  }
  if (r.InvalidAction == "save") out.rawValue = v;
  if (r.Active == "fixed") {
    out.newValue = r.FixedValue;
  } else if (r.Active == "latest") {
    // The first reading has no previous value and falls back to itself, unlike "latest" under
    // plain limits in Range, which then writes nothing.
    out.newValue = previous ? *previous : v;
  } else if (r.Active == "boundary") {
    out.newValue = Boundary(def, value, v, previous);
  }
  return out;
}

// The mirror of ValidRules: a condition that holds rejects the reading, and an empty list accepts
// it.
RangeResult InvalidRules(const runtime::Range& r, const std::optional<double>& previous, const Decimal& value,
                         double v) {
  RangeResult out;
  out.isSave = true;
  const RangeCondition* hit = nullptr;
  for (const auto& c : r.Conditions) {
    if (HoldsFor(c, value, previous)) {
      // The first match in list order supplies invalidType, so the order of conditions matters
      // when several hold.
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) {
    out.newValue = v;
    return out;
  }
  if (r.InvalidAction == "save") out.rawValue = v;
  if (r.Active == "latest") {
    out.newValue = previous ? *previous : v;
  } else if (r.Active == "fixed") {
    out.newValue = r.FixedValue;
  }
  out.invalidType = hit->InvalidType;
  return out;
}

}  // namespace

// The steps run in a fixed order: clamp to the raw limits, scale, round, multiply.
Decimal Value(const runtime::Tag& tag, const Decimal& raw) {
  Decimal result = raw;
  if (tag.TagValue) {
    const TagValue& tv = *tag.TagValue;
    auto min_raw = ToDecimal(tv.MinRaw);
    auto max_raw = ToDecimal(tv.MaxRaw);
    if (min_raw && raw < *min_raw) result = *min_raw;
    if (max_raw && result > *max_raw) result = *max_raw;
    // Equal raw ends would make the divisor zero and map every reading to MinValue, so the clamped
    // reading is kept instead.
    if (min_raw && max_raw && tv.MinValue && tv.MaxValue && *max_raw != *min_raw) {
      // Scaling starts from the unclamped reading, so readings outside the raw
      // range map outside the engineering range.
      Decimal min_value = Decimal::FromFloat64(*tv.MinValue);
      Decimal max_value = Decimal::FromFloat64(*tv.MaxValue);
      // With raw 4 to 20 mapped to 0 to 100, a reading of 12 gives 8 ÷ 16 × 100 = 50, and 24 gives
      // 125.
      result = raw.Sub(*min_raw).Div(max_raw->Sub(*min_raw)).Mul(max_value.Sub(min_value)).Add(min_value);
    }
  }
  // Rounding comes before Mod, so the result may carry more places than Fixed: 1.26 at one place
  // is 1.3, and times 0.5 is 0.65.
  if (tag.Fixed) result = result.Round(*tag.Fixed);
  if (tag.Mod) result = result.Mul(Decimal::FromFloat64(*tag.Mod));
  return result;
}

RangeResult Range(const std::optional<runtime::Range>& range, std::optional<double> previous,
                  const std::optional<Decimal>& value) {
  RangeResult out;
  if (!value) return out;
  double v = value->ToFloat64();
  if (!range) {
    out.newValue = v;
    return out;
  }
  const runtime::Range& r = *range;
  // When both limits are set they decide alone, and Method and Conditions are not looked at. A
  // single limit is ignored.
  if (r.MinValue && r.MaxValue) {
    Decimal lo = Decimal::FromFloat64(*r.MinValue);
    Decimal hi = Decimal::FromFloat64(*r.MaxValue);
    if (lo <= *value && *value <= hi) {
      out.newValue = v;
    } else if (r.Active == "fixed") {
      out.newValue = r.FixedValue ? *r.FixedValue : v;
    } else if (r.Active == "latest") {
      out.newValue = previous;
    } else if (r.Active == "discard") {
      // nothing written
    } else if (r.Active == "boundary") {
      out.newValue = *value < lo ? *r.MinValue : *r.MaxValue;
    } else {
      out.newValue = v;
    }
    return out;
  }
  if (r.Method == "valid") return ValidRules(r, previous, *value, v);
  if (r.Method == "invalid") return InvalidRules(r, previous, *value, v);
  out.newValue = v;
  return out;
}

common::Result<PlainValue> Convert(const runtime::Value& value) {
  const runtime::Value* cur = &value;
  // References may point at references; a chain is followed to its end.
  while (const auto* ref = std::get_if<ValueRef>(cur)) {
    if (!ref->target) return common::Fail(kNilReference);
    cur = ref->target.get();
  }
  return std::visit(
      [](const auto& v) -> common::Result<PlainValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return PlainValue(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return PlainValue(v ? 1.0 : 0.0);
        } else if constexpr (std::is_arithmetic_v<T>) {
          return PlainValue(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          // A dynamic value converts like the value it holds.
          if (v.is_string()) return PlainValue(v.template get<std::string>());
          if (v.is_boolean()) return PlainValue(v.template get<bool>() ? 1.0 : 0.0);
          if (v.is_number()) return PlainValue(v.template get<double>());
          // JSON null, arrays and objects end here.
          return common::Fail(kUnsupportedType);
        } else {
          return common::Fail(kUnsupportedType);
        }
      },
      cur->variant());
}

}  // namespace runtime::convert
