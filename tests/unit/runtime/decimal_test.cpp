/*
 * Checks Decimal from construction through arithmetic and rounding to the conversion back to
 * double, and its ordering. Most expectations are full decimal strings, so a single wrong digit
 * shows, even in numbers with hundreds of digits that no double could represent. Several rows use
 * sizes past 128 bits, where the results must follow the same rules as for small numbers.
 */
#include "runtime/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace runtime {
namespace {

Decimal D(double v) { return Decimal::FromFloat64(v); }

TEST(Decimal, FromNumbersKeepsTheShortestDecimal) {
  struct Case {
    const char* name;
    Decimal d;
    std::string want;
  } cases[] = {
      {"float32 0.1 stays 0.1", Decimal::FromFloat32(0.1f), "0.1"},
      {"float32 16777217 rounds as a float32", Decimal::FromFloat32(16777217.0f), "16777216"},
      {"float32 1.1", Decimal::FromFloat32(1.1f), "1.1"},
      {"float64 0.1", D(0.1), "0.1"},
      {"float64 tiny", D(1.5e-300), "0." + std::string(299, '0') + "15"},
      {"float64 negative", D(-2.25), "-2.25"},
      {"uint64 max exact", Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"int64 min exact", Decimal::FromInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"float64 1e300", D(1e300), "1" + std::string(300, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.String(), c.want);
  }
}

// Sums, differences and products are exact; only a quotient is rounded, to 16 places. So 2 / 3
// ends in 7, and 1 / 3e17, about 3.3e-18, becomes 0. Dividing by zero gives 0 and no error, so a
// caller that must notice it has to test the divisor first.
TEST(Decimal, Arithmetic) {
  struct Case {
    const char* name;
    Decimal got;
    std::string want;
  } cases[] = {
      {"0.1 + 0.2 is exact", D(0.1).Add(D(0.2)), "0.3"},
      {"sub to zero", D(0.3).Sub(D(0.3)), "0"},
      {"product", D(1.23).Mul(D(0.1)), "0.123"},
      {"quotient rounded to 16 places", D(2048).Div(D(4095)), "0.5001221001221001"},
      {"quotient half away from zero", D(2).Div(D(3)), "0.6666666666666667"},
      {"negative quotient half away from zero", D(-2).Div(D(3)), "-0.6666666666666667"},
      {"quotient below the last place", D(1).Div(D(3e17)), "0"},
      {"exact quotient", D(1).Div(D(8)), "0.125"},
      {"huge and tiny together", D(1e300).Add(D(1e-300)).Sub(D(1e300)), "0." + std::string(299, '0') + "1"},
      {"uint64 max times 1000 leaves 128 bits",
       Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()).Mul(D(1e30)).Div(D(1e30)),
       "18446744073709551615"},
      {"zero divisor gives zero", D(5).Div(D(0)), "0"},
      {"quotient past 128 bits", D(1e200).Div(D(1e-200)), "1" + std::string(400, '0')},
      {"quotient past 128 bits rounds half away from zero", D(-1e30).Div(D(3e-10)),
       "-3333333333333333333333333333333333333333.3333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.String(), c.want);
  }
}

// Negative places round to the left of the point: 545 to -1 is 550, and 12345 to -9 is 0 because
// it is under half of the unit. More places than the number has add no zeros. The int32 limits are
// included because the smallest one cannot be negated within its type.
TEST(Decimal, RoundHalfAwayFromZero) {
  struct Case {
    double v;
    std::int32_t places;
    const char* want;
  } cases[] = {
      {2.25, 1, "2.3"},
      {-2.25, 1, "-2.3"},
      {2.24, 1, "2.2"},
      {545, -1, "550"},
      {-545, -1, "-550"},
      {544, -1, "540"},
      {50.01221001221001, 2, "50.01"},
      {0.5, 0, "1"},
      {-0.5, 0, "-1"},
      {0.4, 0, "0"},
      {123, 5, "123"},
      {99999, -5, "100000"},
      {12345, -9, "0"},
      {1.5, std::numeric_limits<std::int32_t>::min(), "0"},
      {1.5, std::numeric_limits<std::int32_t>::max(), "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " to " << c.places);
    EXPECT_EQ(D(c.v).Round(c.places).String(), c.want);
  }
  // Coefficients past 128 bits round the same way.
  Decimal big = D(1e40).Add(D(0.5));
  // The half at the end of 1e40 + 0.5 rounds up, so the last of the 41 digits becomes 1.
  EXPECT_EQ(big.Round(0).String(), "1" + std::string(39, '0') + "1");
}

// Equality is exact, so a result one step off fails. 2^53 + 1 lies midway between two doubles and
// goes to the even one, 2^53. Results outside the range of a double become infinity or zero.
TEST(Decimal, ToFloat64IsTheNearestFloat) {
  struct Case {
    const char* name;
    Decimal d;
    double want;
  } cases[] = {
      {"uint64 max", Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
      {"scaled reading", D(2048).Div(D(4095)).Mul(D(100)), 50.01221001221001},
      {"over range", D(5000).Div(D(4095)).Mul(D(100)), 122.1001221001221},
      {"0.1 from float32", Decimal::FromFloat32(0.1f), 0.1},
      {"tie to even above 2^53", Decimal::FromUint((1ull << 53) + 1), 9007199254740992.0},
      {"long fraction", D(1).Div(D(3)), 0.3333333333333333},
      {"overflow", D(1e300).Mul(D(1e300)), std::numeric_limits<double>::infinity()},
      {"negative overflow", D(-1e300).Mul(D(1e300)), -std::numeric_limits<double>::infinity()},
      {"underflow", D(1e-300).Mul(D(1e-300)), 0.0},
      {"subnormal", D(5e-324), 5e-324},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.ToFloat64(), c.want);
  }
}

// Ordering goes by value and not by how a number is stored: 100 equals coefficient 1 with exponent
// 2. Adding 1e-300 to 1e300 must still compare greater, though as doubles the two would be equal.
TEST(Decimal, Compare) {
  EXPECT_LT(D(0.1), D(0.2));
  EXPECT_EQ(D(0.1), Decimal(1, -1));
  EXPECT_EQ(D(100), Decimal(1, 2));
  EXPECT_GT(D(-1), D(-2));
  EXPECT_LT(D(-1e300), D(1e-300));
  EXPECT_LT(D(1e-300), D(2e-300));
  EXPECT_GT(D(1e300).Add(D(1e-300)), D(1e300));
  EXPECT_EQ(D(0).Cmp(D(-0.0)), 0);
}

}  // namespace
}  // namespace runtime
