#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace runtime {

// An exact decimal number: coefficient × 10^exponent. Tag settings are applied
// in this arithmetic so that 0.1 stays 0.1 and scaled readings do not pick up
// binary rounding noise; only the final result becomes a float64. Coefficients
// that fit in 128 bits are kept inline, larger ones fall back to cpp_int.
class Decimal final {
 public:
  // Places kept by a quotient (rounded half away from zero).
  static constexpr std::int32_t kDivisionPrecision = 16;

  // Zero.
  Decimal() = default;
  // coefficient × 10^exponent.
  Decimal(std::int64_t coefficient, std::int32_t exponent) : small_(coefficient), exp_(exponent) {}

  static Decimal FromInt(std::int64_t v) { return Decimal(v, 0); }
  static Decimal FromUint(std::uint64_t v);
  // The shortest decimal that reads back as `v`; `v` must be finite.
  static Decimal FromFloat64(double v);
  // The shortest decimal that reads back as the float32 `v`; `v` must be finite.
  static Decimal FromFloat32(float v);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // The quotient rounded to kDivisionPrecision places, halves away from zero.
  // A zero divisor gives zero; callers rule it out beforehand.
  Decimal Div(const Decimal& o) const;
  // Rounded to `places` decimal places, halves away from zero; a negative
  // count rounds to tens, hundreds and so on.
  Decimal Round(std::int32_t places) const;

  // -1, 0 or 1.
  int Cmp(const Decimal& o) const;
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest float64 (ties to even); overflows give ±infinity.
  double ToFloat64() const;
  // Plain decimal text without exponent ("50.01", "-0.5", "550").
  std::string String() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

 private:
  using Big = boost::multiprecision::cpp_int;

  static Decimal FromBig(Big coefficient, std::int64_t exponent);
  Big ToBig() const;
  bool is_big() const { return big_.has_value(); }
  // Digits of the coefficient's text, sign excluded.
  std::string CoefficientDigits() const;

  __int128 small_ = 0;      // the coefficient while it fits
  std::optional<Big> big_;  // the coefficient once it does not
  std::int32_t exp_ = 0;
};

}  // namespace runtime
