/*
 * Implements decimal arithmetic on an integer coefficient times a power of ten. The coefficient
 * sits in an int128 while it fits and in a cpp_int otherwise. Add, Mul, Div and Cmp try the
 * 128-bit path first and redo the work from the untouched operands in big integers when a step
 * overflows; FromBig then moves results back to the small form where it can. Floats enter through
 * their shortest decimal text, and ToFloat64 leads back out.
 */
#include "runtime/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace runtime {
namespace {

using Big = boost::multiprecision::cpp_int;
using i128 = __int128;
using u128 = unsigned __int128;

constexpr int kMaxPow10 = 38;  // 10^38 is the largest power of ten in an int128

constexpr std::array<i128, kMaxPow10 + 1> MakePow10() {
  std::array<i128, kMaxPow10 + 1> t{};
  i128 v = 1;
  for (int i = 0; i <= kMaxPow10; ++i) {
    t[i] = v;
    // The last entry is not multiplied again: 10^39 would overflow, which a constant expression
    // does not allow.
    if (i < kMaxPow10) v *= 10;
  }
  return t;
}
constexpr auto kPow10 = MakePow10();

// Negating in unsigned arithmetic gives even the lowest int128 a magnitude, 2^127, that its signed
// type cannot hold.
u128 Abs(i128 v) { return v < 0 ? u128(0) - u128(v) : u128(v); }
int SignOf(i128 v) { return (v > 0) - (v < 0); }

// v × 10^n, or false when it does not fit.
bool MulPow10(i128 v, std::int64_t n, i128& out) {
  // Zero needs no scaling however large n is, so it never forces the big path.
  if (n == 0 || v == 0) {
    out = v;
    return true;
  }
  if (n < 0 || n > kMaxPow10) return false;
  // The builtin stores a wrapped product on overflow, so out has meaning only when this returns
  // true.
  return !__builtin_mul_overflow(v, kPow10[n], &out);
}

// n must not be negative, as the cast would turn it into a huge power. Callers pass a gap from the
// smaller exponent or a shift whose sign they have checked.
Big BigPow10(std::int64_t n) { return boost::multiprecision::pow(Big(10), static_cast<unsigned>(n)); }

Big ToBigInt(i128 v) {
  u128 a = Abs(v);
  Big b = static_cast<std::uint64_t>(a >> 64);
  b <<= 64;
  b |= static_cast<std::uint64_t>(a);
  return v < 0 ? Big(-b) : b;
}

// The coefficient as an int128 when it fits.
bool FitsSmall(const Big& b, i128& out) {
  // msb is not defined for zero, so zero has to leave first.
  if (b.is_zero()) {
    out = 0;
    return true;
  }
  Big a = abs(b);
  // msb is the zero-based index of the highest set bit, so magnitudes from 2^126 up stay big.
  if (boost::multiprecision::msb(a) >= 126) return false;
  auto lo = static_cast<std::uint64_t>(a & Big(std::numeric_limits<std::uint64_t>::max()));
  auto hi = static_cast<std::uint64_t>(a >> 64);
  i128 v = static_cast<i128>((u128(hi) << 64) | lo);
  out = b.sign() < 0 ? -v : v;
  return true;
}

// q = n / d rounded half away from zero (d != 0).
i128 DivRoundSmall(i128 n, i128 d) {
  i128 q = n / d;
  u128 r = Abs(n % d);
  u128 ad = Abs(d);
  // The test equals 2r >= ad. For -7 ÷ 2, q is -3 and r is 1, so the sign product -1 makes it -4.
  // The signs come from the operands because q may be 0, as in 1 ÷ 2.
  if (r >= ad - r) q += SignOf(n) * SignOf(d);
  return q;
}

Big DivRoundBig(const Big& n, const Big& d) {
  Big q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  Big r2 = abs(r) * 2;
  if (r2 >= abs(d)) q += (n.sign() * d.sign());
  return q;
}

// Exponents are added in 64 bits and saturate here instead of wrapping when stored in 32.
std::int32_t ClampExponent(std::int64_t e) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(e, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Parses to_chars' shortest scientific text ("-1.2345e-07") into coefficient and exponent.
Decimal FromScientific(const char* begin, const char* end) {
  std::string_view s(begin, static_cast<std::size_t>(end - begin));
  bool neg = !s.empty() && s[0] == '-';
  std::size_t e = s.find('e');
  std::int64_t coef = 0;
  int digits = 0;
  for (std::size_t i = neg ? 1 : 0; i < e; ++i) {
    if (s[i] == '.') continue;
    coef = coef * 10 + (s[i] - '0');
    ++digits;
  }
  int exponent = 0;
  const char* p = s.data() + e + 1;
  // from_chars does not accept a leading plus, which to_chars writes for exponents that are not
  // negative.
  if (*p == '+') ++p;
  std::from_chars(p, s.data() + s.size(), exponent);
  return Decimal(neg ? -coef : coef, exponent - (digits - 1));
}

// Digits come out lowest first and are pushed in reverse. The do loop makes zero print as "0".
void AppendDigits(std::string& out, u128 v) {
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

Decimal Decimal::FromUint(std::uint64_t v) {
  Decimal d;
  d.small_ = static_cast<i128>(v);
  return d;
}

Decimal Decimal::FromFloat64(double v) {
  // Whole numbers of a float64 are exact as they are: no text round trip.
  if (v == std::trunc(v) && std::fabs(v) < 9.2e18) return FromInt(static_cast<std::int64_t>(v));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  // Shortest text makes 0.1 exactly 1 × 10^-1, not the long binary expansion of the float.
  return FromScientific(buf, res.ptr);
}

Decimal Decimal::FromFloat32(float v) {
  if (v == std::trunc(v) && std::fabs(v) < 9.2e18f) return FromInt(static_cast<std::int64_t>(v));
  char buf[64];
  // The float overload is needed here: widening 0.1f to double first would bring in digits such as
  // 0.10000000149.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return FromScientific(buf, res.ptr);
}

Decimal Decimal::FromBig(Big coefficient, std::int64_t exponent) {
  Decimal d;
  // Zero drops its exponent, so it cannot drag later sums to a very small scale.
  if (coefficient.is_zero()) return d;
  d.exp_ = ClampExponent(exponent);
  if (!FitsSmall(coefficient, d.small_)) d.big_ = std::move(coefficient);
  return d;
}

Decimal::Big Decimal::ToBig() const { return is_big() ? *big_ : ToBigInt(small_); }

Decimal Decimal::Add(const Decimal& o) const {
  if (!is_big() && !o.is_big()) {
    std::int64_t e = std::min(exp_, o.exp_);
    i128 a, b, sum;
    // Both sides are brought to the smaller exponent: 1.5 + 0.25 becomes 150 + 25 at 10^-2, which
    // is 1.75.
    if (MulPow10(small_, std::int64_t{exp_} - e, a) && MulPow10(o.small_, std::int64_t{o.exp_} - e, b) &&
        !__builtin_add_overflow(a, b, &sum)) {
      Decimal d;
      d.small_ = sum;
      d.exp_ = sum == 0 ? 0 : static_cast<std::int32_t>(e);
      return d;
    }
  }
  std::int64_t e = std::min(exp_, o.exp_);
  Big a = ToBig() * BigPow10(std::int64_t{exp_} - e);
  Big b = o.ToBig() * BigPow10(std::int64_t{o.exp_} - e);
  return FromBig(a + b, e);
}

Decimal Decimal::Sub(const Decimal& o) const {
  Decimal neg = o;
  if (neg.is_big()) {
    *neg.big_ = -*neg.big_;
  } else {
    neg.small_ = -neg.small_;  // |small_| < 2^126, so this never overflows
  }
  return Add(neg);
}

// Coefficients multiply and exponents add. Trailing zeros are kept, so 1.2 × 0.5 is stored as 60 ×
// 10^-2.
Decimal Decimal::Mul(const Decimal& o) const {
  std::int64_t e = std::int64_t{exp_} + o.exp_;
  if (!is_big() && !o.is_big()) {
    i128 p;
    if (!__builtin_mul_overflow(small_, o.small_, &p)) {
      Decimal d;
      d.small_ = p;
      d.exp_ = p == 0 ? 0 : ClampExponent(e);
      return d;
    }
  }
  return FromBig(ToBig() * o.ToBig(), e);
}

Decimal Decimal::Div(const Decimal& o) const {
  // Division by zero yields zero, not an error, so callers that must tell the two apart check the
  // divisor first.
  if (o.IsZero() || IsZero()) return Decimal();
  // this / o × 10^16 = (a / b) × 10^shift, computed as one integer division.
  std::int64_t shift = std::int64_t{exp_} - o.exp_ + kDivisionPrecision;
  if (!is_big() && !o.is_big()) {
    i128 n = small_, d = o.small_;
    // A negative shift scales the divisor instead, keeping both operands integers. For 1 ÷ 8 the
    // shift is 16, and 10^16 ÷ 8 = 1.25 × 10^15 at 10^-16 is 0.125.
    bool ok = shift >= 0 ? MulPow10(small_, shift, n) : MulPow10(o.small_, -shift, d);
    if (ok) {
      Decimal r;
      r.small_ = DivRoundSmall(n, d);
      r.exp_ = r.small_ == 0 ? 0 : -kDivisionPrecision;
      return r;
    }
  }
  Big n = ToBig(), d = o.ToBig();
  if (shift >= 0) {
    n *= BigPow10(shift);
  } else {
    d *= BigPow10(-shift);
  }
  return FromBig(DivRoundBig(n, d), -kDivisionPrecision);
}

// Negative places round left of the point: 1250 at -2 drops two digits, and 12.5 goes up to 13 ×
// 10^2. A value with no digits to drop comes back unchanged, without padding.
Decimal Decimal::Round(std::int32_t places) const {
  std::int64_t target = -std::int64_t{places};
  if (exp_ >= target || IsZero()) return *this;
  std::int64_t k = target - exp_;  // digits to drop, > 0
  if (!is_big()) {
    // |coefficient| < 1.7e38, so dropping 39 digits or more leaves less than a half.
    if (k > kMaxPow10) return Decimal();
    i128 q = DivRoundSmall(small_, kPow10[k]);
    Decimal d;
    if (q == 0) return d;
    d.small_ = q;
    d.exp_ = ClampExponent(target);
    return d;
  }
  // The quotient would be below a half anyway, so this avoids building a huge power of ten.
  if (k > static_cast<std::int64_t>(CoefficientDigits().size()) + 1) return Decimal();
  return FromBig(DivRoundBig(*big_, BigPow10(k)), target);
}

int Decimal::Sign() const { return is_big() ? big_->sign() : SignOf(small_); }

int Decimal::Cmp(const Decimal& o) const {
  int sa = Sign(), sb = o.Sign();
  // Differing signs settle the order without any scaling.
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (!is_big() && !o.is_big()) {
    std::int64_t e = std::min(exp_, o.exp_);
    i128 a, b;
    if (MulPow10(small_, std::int64_t{exp_} - e, a) && MulPow10(o.small_, std::int64_t{o.exp_} - e, b)) {
      return (a > b) - (a < b);
    }
  }
  std::int64_t e = std::min(exp_, o.exp_);
  Big a = ToBig() * BigPow10(std::int64_t{exp_} - e);
  Big b = o.ToBig() * BigPow10(std::int64_t{o.exp_} - e);
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

std::string Decimal::CoefficientDigits() const {
  if (is_big()) return Big(abs(*big_)).str();
  std::string s;
  AppendDigits(s, Abs(small_));
  return s;
}

double Decimal::ToFloat64() const {
  if (!is_big()) {
    // Exact operands and one correctly rounded operation give the nearest float.
    i128 c = small_;
    std::int64_t e = exp_;
    // Stripping zeros lets more values take the exact path: 50 from Div is 5 × 10^17 at 10^-16,
    // beyond 2^53, and becomes plain 50.
    while (e < 0 && c != 0 && c % 10 == 0) {
      c /= 10;
      ++e;
    }
    constexpr i128 kExact = i128{1} << 53;
    static constexpr double kPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Integers up to 2^53 and powers of ten up to 10^22 are exact in a double, so the single
    // operation below rounds once.
    if (c >= -kExact && c <= kExact && e >= -22 && e <= 22) {
      auto m = static_cast<double>(static_cast<std::int64_t>(c));
      return e >= 0 ? m * kPow10d[e] : m / kPow10d[-e];
    }
  }
  std::string text;
  if (Sign() < 0) text.push_back('-');
  text += CoefficientDigits();
  text.push_back('e');
  text += std::to_string(exp_);
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow.
    bool tiny = exp_ < 0;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (Sign() < 0) v = -v;
  }
  return v;
}

std::string Decimal::String() const {
  std::string digits = CoefficientDigits();
  std::string out;
  if (Sign() < 0) out.push_back('-');
  if (IsZero()) return "0";
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exp_), '0');
    return out;
  }
  // Widened before negating, since the lowest int32 has no positive counterpart.
  auto frac = static_cast<std::size_t>(-std::int64_t{exp_});
  // 5 × 10^-3 has one digit for three places, so two zeros are added: "0.005".
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - frac);
    out.push_back('.');
    out.append(digits, digits.size() - frac, std::string::npos);
  }
  // Trailing zeros of the fraction carry no value.
  while (out.back() == '0') out.pop_back();
  // The point shields the zeros of the whole part: "10.00" shrinks to "10." and then to "10".
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace runtime
