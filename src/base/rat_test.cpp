/*
 * Checks Rat and the decimal helpers declared beside it against tables of inputs with known exact
 * results. R turns literal text into a Rat for operands and expected values alike, so most checks
 * rest on Rat::Parse; the first two tests compare Parse with fixed strings and error causes
 * instead. Equality is exact throughout, doubles included, because a tolerance would hide the
 * rounding slips these tests look for. The tests share no state and can run in any order.
 */
#include "base/rat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "base/format.h"
#include "base/strconv.h"

namespace zelvor::base {
namespace rat_test {

// Parses text that the test expects to be valid. A refusal is recorded as a non-fatal failure and
// zero is returned, so the remaining rows of a table still run.
Rat R(std::string_view text) {
  Result<Rat> r = Rat::Parse(text);
  // The streamed message is evaluated only when the check fails, so error() is read only from a
  // result that holds one.
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().Text();
  return r.value_or(Rat());
}

TEST(RatTest, ParseAndFormatForms) {
  struct Case {
    std::string_view in, decimal, go_string;
  };
  // -12.3400 is -1234/100, which reduces by 2 to -617/50. "-0" gives a plain "0" because a
  // rational has no negative zero.
  const Case cases[] = {
      {"-12.3400", "-12.34", "-617/50"},
      {"0.5", "0.5", "1/2"},
      {".5", "0.5", "1/2"},
      {"-.5", "-0.5", "-1/2"},
      {"5.", "5", "5/1"},
      {"+3", "3", "3/1"},
      {"0", "0", "0/1"},
      {"-0", "0", "0/1"},
      {"000.000", "0", "0/1"},
      {"007.50", "7.5", "15/2"},
      {"1e-8", "0.00000001", "1/100000000"},
      {"1.5E+3", "1500", "1500/1"},
      {"2e10", "20000000000", "20000000000/1"},
      {"-2.5e-3", "-0.0025", "-1/400"},
      {"0.000e5", "0", "0/1"},
      {"123e-2", "1.23", "123/100"},
      {"3/4", "0.75", "3/4"},
      {"-6/8", "-0.75", "-3/4"},
      {"+10/4", "2.5", "5/2"},
      {"0/5", "0", "0/1"},
      {"1/3", "1/3", "1/3"},
      {"-2/6", "-1/3", "-1/3"},
      {"27123.45678", "27123.45678", "1356172839/50000"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615/1"},
      {"0.00000000000000000001", "0.00000000000000000001", "1/100000000000000000000"},
  };
  for (const Case& c : cases) {
    Rat r = R(c.in);
    // 1/3 and -2/6 have no finite expansion, so their decimal column holds the "a/b" form. Parse
    // reads that form too, which lets the round trip below cover every row.
    EXPECT_EQ(r.DecimalString(), c.decimal) << c.in;
    EXPECT_EQ(r.String(), c.go_string) << c.in;
    EXPECT_EQ(Sprintf("%v", r), c.go_string) << "%v prints Go's Rat.String";
    // The decimal text reads back to the same value.
    EXPECT_EQ(R(r.DecimalString()), r) << c.in;
  }
  EXPECT_EQ(R("3").RatString(), "3");
  EXPECT_EQ(R("1/3").RatString(), "1/3");
  // The fraction is -3/4: the numerator carries the sign and the denominator stays positive.
  EXPECT_EQ(R("-0.75").Num(), "-3");
  EXPECT_EQ(R("-0.75").Den(), "4");
}

TEST(RatTest, ParseRejectsWithTheInputInTheError) {
  struct Case {
    std::string_view in;
    // Points at the shared error value; Is then looks for it among the causes that the returned
    // error wraps.
    const Error* cause;
  };
  // Syntax takes precedence over range: 1e999999999 is a range error, but the same text with a
  // trailing x is a syntax error. The 23-digit exponent must also come out as a range error, not
  // wrap round to a small number.
  const Case cases[] = {
      {"", &ErrSyntax},
      {" 1", &ErrSyntax},
      {"1 ", &ErrSyntax},
      {"1.2.3", &ErrSyntax},
      {"abc", &ErrSyntax},
      {"NaN", &ErrSyntax},
      {"Inf", &ErrSyntax},
      {"-inf", &ErrSyntax},
      {"0x10", &ErrSyntax},
      {"1e", &ErrSyntax},
      {"1e+", &ErrSyntax},
      {"e5", &ErrSyntax},
      {"-", &ErrSyntax},
      {"+", &ErrSyntax},
      {".", &ErrSyntax},
      {"-.", &ErrSyntax},
      {"--1", &ErrSyntax},
      {"+-1", &ErrSyntax},
      {"1,5", &ErrSyntax},
      {"1_000", &ErrSyntax},
      {"1/", &ErrSyntax},
      {"/2", &ErrSyntax},
      {"1/-2", &ErrSyntax},
      {"1/+2", &ErrSyntax},
      {"1/2/3", &ErrSyntax},
      {"1.5/2", &ErrSyntax},
      {"1/2.5", &ErrSyntax},
      {"1e5/2", &ErrSyntax},
      {"1/0", &ErrDivisionByZero},
      {"-3/000", &ErrDivisionByZero},
      {"1e999999999", &ErrRange},
      {"1e-10001", &ErrRange},
      {"1e99999999999999999999999", &ErrRange},
      {"1e999999999x", &ErrSyntax},
  };
  for (const Case& c : cases) {
    Result<Rat> r = Rat::Parse(c.in);
    // This one is an ASSERT because the lines below read r.error(), which an accepted input does
    // not have.
    ASSERT_FALSE(r.has_value()) << "accepted " << Quote(c.in) << " as " << r->RatString();
    EXPECT_TRUE(Is(r.error(), *c.cause)) << Quote(c.in) << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(Quote(c.in)), std::string::npos) << r.error().Text();
  }
  // The limits themselves are accepted.
  EXPECT_TRUE(Rat::Parse("1e10000").has_value());
  EXPECT_TRUE(Rat::Parse("1e-10000").has_value());
  // 10001 sevens are well-formed, so only the length limit can refuse them.
  EXPECT_TRUE(Is(Rat::Parse(std::string(Rat::kMaxDigits + 1, '7')).error(), ErrRange));
  // Long input is cut in the error text rather than copied whole.
  std::string long_junk(5000, 'x');
  EXPECT_LT(Rat::Parse(long_junk).error().Text().size(), 200u);
}

TEST(RatTest, FloatStringRoundsHalfAwayFromZeroAsGo) {
  struct Case {
    std::string_view in;
    int n;
    std::string_view want;
  };
  // 1.005 to two decimals is 100.5 hundredths, a true tie, so it gives 1.01; the nearest double
  // lies slightly below the tie and would give 1.00. In 9.995 the carry runs through every digit
  // and adds one, giving 10.00. A count of -1 behaves as 0.
  const Case cases[] = {
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"1.5", 0, "2"},
      {"0.49999", 0, "0"},
      {"-0.49999", 0, "-0"},  // Go keeps the sign of a negative value
      {"-0.001", 2, "-0.00"},
      {"1.005", 2, "1.01"},
      {"-1.005", 2, "-1.01"},
      {"1.00499999", 2, "1.00"},
      {"0.125", 2, "0.13"},
      {"0.999", 2, "1.00"},
      {"9.995", 2, "10.00"},
      {"-9.995", 2, "-10.00"},
      {"3", 2, "3.00"},
      {"-3", 0, "-3"},
      {"3", -1, "3"},
      {"1/3", 5, "0.33333"},
      {"2/3", 5, "0.66667"},
      {"-2/3", 0, "-1"},
      {"1/7", 30, "0.142857142857142857142857142857"},
      {"27123.45678", 8, "27123.45678000"},
      {"0.000000015", 8, "0.00000002"},
      {"123456789012345678901234567890.5", 0, "123456789012345678901234567891"},
      {"-123456789012345678901234567890.45", 1, "-123456789012345678901234567890.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(R(c.in).FloatString(c.n), c.want) << c.in << " n=" << c.n;
  }
}

TEST(RatTest, StepsAndDecimals) {
  struct Case {
    std::string_view value, step, floor, ceil, round;
  };
  // 10 / 0.3 is 33.33..., so floor takes 33 steps (9.9) and ceil 34 (10.2). Floor goes towards
  // minus infinity, not towards zero: -0.123456 is -123.456 steps and floors to -124. -7.5 on 5 is
  // -1.5 steps, a tie that rounds away from zero to -10. An exact multiple such as 9.9 on 0.3
  // comes back unchanged from all three.
  const Case cases[] = {
      {"10", "0.3", "9.9", "10.2", "9.9"},
      {"0.123456", "0.001", "0.123", "0.124", "0.123"},
      {"-0.123456", "0.001", "-0.124", "-0.123", "-0.123"},
      {"0.0005", "0.001", "0", "0.001", "0.001"},
      {"-0.0005", "0.001", "-0.001", "0", "-0.001"},
      {"7", "5", "5", "10", "5"},
      {"7.5", "5", "5", "10", "10"},
      {"-7.5", "5", "-10", "-5", "-10"},
      {"2.5", "1", "2", "3", "3"},
      {"9.9", "0.3", "9.9", "9.9", "9.9"},
      {"1/3", "0.01", "0.33", "0.34", "0.33"},
      {"100000000000000000000000000001.5", "0.5", "100000000000000000000000000001.5",
       "100000000000000000000000000001.5", "100000000000000000000000000001.5"},
  };
  for (const Case& c : cases) {
    Rat v = R(c.value), step = R(c.step);
    EXPECT_EQ(v.FloorToStep(step).value(), R(c.floor)) << c.value << " floor " << c.step;
    EXPECT_EQ(v.CeilToStep(step).value(), R(c.ceil)) << c.value << " ceil " << c.step;
    EXPECT_EQ(v.RoundToStep(step).value(), R(c.round)) << c.value << " round " << c.step;
  }
  for (std::string_view bad : {"0", "-0.1"}) {
    EXPECT_FALSE(R("1").FloorToStep(R(bad)).has_value()) << bad;
    EXPECT_FALSE(R("1").CeilToStep(R(bad)).has_value()) << bad;
    EXPECT_FALSE(R("1").RoundToStep(R(bad)).has_value()) << bad;
  }

  struct DecCase {
    std::string_view step;
    int want;
  };
  // The count is the larger power of 2 or 5 in the reduced denominator: 0.00025 is 1/4000, or
  // 1/(2^5 * 5^3), so 5 decimals. A whole step such as 10 gives 0, not a negative count.
  const DecCase decs[] = {{"0.001", 3}, {"1", 0},       {"0.5", 1}, {"1e-8", 8},   {"0.25", 2},
                          {"10", 0},    {"0.00025", 5}, {"0.1", 1}, {"1e-30", 30}, {"0.0625", 4}};
  for (const DecCase& c : decs) {
    // No row expects -1, so an error shows up as a mismatch against the wanted count.
    EXPECT_EQ(DecimalsOf(R(c.step)).value_or(-1), c.want) << c.step;
  }
  for (std::string_view bad : {"0", "-0.01", "1/3"}) {
    EXPECT_FALSE(DecimalsOf(R(bad)).has_value()) << bad;
  }
}

TEST(RatTest, HugeAndTinyValuesStayExact) {
  Rat big = R("1e300");
  EXPECT_EQ(big.Num(), std::string("1").append(300, '0'));
  EXPECT_TRUE(big.IsInt());
  // In doubles the added 1 would be lost beside 1e300 and the result would be 0.
  EXPECT_EQ(big + Rat(1) - big, Rat(1));

  const std::string sixty = "123456789012345678901234567890.123456789012345678901234567891";
  Rat d = R(sixty);
  EXPECT_EQ(d.DecimalString(), sixty);
  EXPECT_EQ((d * Rat(2)).DecimalString(),
            "246913578024691357802469135780.246913578024691357802469135782");
  EXPECT_EQ((d - d).DecimalString(), "0");

  Rat tiny = R("1e-30");
  EXPECT_EQ(tiny.DecimalString(), std::string("0.").append(29, '0').append("1"));
  EXPECT_EQ(tiny * R("1e30"), Rat(1));
  EXPECT_EQ(R("0.1") + R("0.2"), R("0.3"));
  // The sum needs 61 digits, with only the first and the last non-zero.
  EXPECT_EQ((R("1e-30") + R("1e30")).DecimalString(),
            std::string("1").append(30, '0').append(".").append(29, '0').append("1"));
}

TEST(RatTest, ArithmeticAndComparison) {
  Rat a = R("2.5"), b = R("-0.75");
  EXPECT_EQ(a + b, R("1.75"));
  EXPECT_EQ(a - b, R("3.25"));
  EXPECT_EQ(a * b, R("-1.875"));
  // 5/2 times -4/3 is -20/6, reduced to -10/3; the divisor's sign ends up on the numerator.
  EXPECT_EQ(a.Div(b).value(), R("-10/3"));
  EXPECT_TRUE(Is(a.Div(Rat()).error(), ErrDivisionByZero));
  EXPECT_TRUE(Is(Rat().Inv().error(), ErrDivisionByZero));
  EXPECT_EQ(b.Inv().value(), R("-4/3"));
  // The int converts through the implicit integral constructor.
  EXPECT_EQ(a * 2, R("5"));
  EXPECT_EQ(-a, R("-2.5"));

  EXPECT_LT(b, a);
  EXPECT_GT(a, b);
  EXPECT_LE(a, R("5/2"));
  EXPECT_NE(a, b);
  // These two bounds differ only in the 32nd decimal and enclose 1/3. All three values share one
  // nearest double, so a comparison through doubles would call them equal.
  EXPECT_LT(R("1/3"), R("0.33333333333333333333333333333334"));
  EXPECT_GT(R("1/3"), R("0.33333333333333333333333333333333"));

  EXPECT_EQ(b.Sign(), -1);
  EXPECT_EQ(Rat().Sign(), 0);
  EXPECT_EQ(a.Sign(), 1);
  EXPECT_EQ(b.Abs(), R("0.75"));
  EXPECT_EQ(b.Neg(), R("0.75"));
  EXPECT_TRUE(Rat().IsZero());
  EXPECT_FALSE(b.IsZero());
  EXPECT_TRUE(R("4/2").IsInt());
  EXPECT_FALSE(a.IsInt());
  EXPECT_TRUE(a.IsDecimal());
  EXPECT_FALSE(R("1/3").IsDecimal());

  Rat acc;
  acc += a;
  acc -= b;
  acc *= Rat(2);
  // 0 + 2.5 is 2.5, minus -0.75 is 3.25, times 2 is 6.5.
  EXPECT_EQ(acc, R("6.5"));

  // Copies are independent values; a moved-from Rat can be reassigned.
  Rat c = a;
  c += Rat(1);
  EXPECT_EQ(a, R("2.5"));
  Rat moved = std::move(c);
  c = Rat(7);
  EXPECT_EQ(moved, R("3.5"));
  EXPECT_EQ(c, Rat(7));

  // The top uint64 value would read as -1 if it passed through int64. The lowest int64 value has a
  // magnitude, 2^63, that int64 cannot hold, so negating it in that type would overflow.
  EXPECT_EQ(Rat(std::numeric_limits<std::uint64_t>::max()).Num(), "18446744073709551615");
  EXPECT_EQ(Rat(std::numeric_limits<std::int64_t>::min()).Num(), "-9223372036854775808");
  EXPECT_EQ(Rat(-42).ToInt64().value(), -42);
  EXPECT_FALSE(R("1.5").ToInt64().has_value());
  // 1e19 is an integer but lies above int64's maximum of about 9.22e18, so the cause is range,
  // unlike the fraction above.
  EXPECT_TRUE(Is(R("1e19").ToInt64().error(), ErrRange));
}

TEST(RatTest, FromDoubleUsesTheShortestText) {
  // The result is 1/10 itself, not the binary fraction that the double 0.1 really stores.
  EXPECT_EQ(Rat::FromDouble(0.1).value(), R("1/10"));
  EXPECT_EQ(Rat::FromDouble(-2.5e-7).value(), R("-0.00000025"));
  EXPECT_EQ(Rat::FromDouble(-0.0).value(), Rat());
  EXPECT_EQ(Rat::FromDouble(1e300).value(), R("1e300"));
  EXPECT_EQ(Rat::FromDouble(27123.45678).value(), R("27123.45678"));
  EXPECT_FALSE(Rat::FromDouble(std::nan("")).has_value());
  EXPECT_FALSE(Rat::FromDouble(HUGE_VAL).has_value());
  EXPECT_FALSE(Rat::FromDouble(-HUGE_VAL).has_value());
}

TEST(RatTest, ToDoubleIsCorrectlyRounded) {
  EXPECT_EQ(R("0.1").ToDouble(), 0.1);
  EXPECT_EQ(R("1/3").ToDouble(), 1.0 / 3.0);
  EXPECT_EQ(R("-2/3").ToDouble(), -2.0 / 3.0);
  EXPECT_EQ(R("1e300").ToDouble(), 1e300);
  EXPECT_EQ(R("1e400").ToDouble(), HUGE_VAL);
  EXPECT_EQ(R("-1e400").ToDouble(), -HUGE_VAL);
  EXPECT_EQ(R("1e-400").ToDouble(), 0.0);
  EXPECT_EQ(R("4.9406564584124654e-324").ToDouble(), 4.9406564584124654e-324);
  EXPECT_EQ(R("2.4703282292062328e-324").ToDouble(), 4.9406564584124654e-324);  // above half
  Rat half_min = Rat(1);  // 2^-1075, exactly half the smallest subnormal
  // The smallest subnormal is 2^-1074, so 1075 exact halvings of 1 land midway between it and
  // zero.
  for (int i = 0; i < 1075; ++i) half_min = half_min.Div(Rat(2)).value();
  EXPECT_EQ(half_min.ToDouble(), 0.0) << "a tie rounds to even";
  // This is 1.5 times the smallest subnormal, a tie between 1 and 2 units; 2 is even, so it rounds
  // up where the tie above rounded down.
  EXPECT_EQ((half_min * 3).ToDouble(), 2 * 4.9406564584124654e-324) << "a tie rounds to even";
  EXPECT_EQ((half_min * 2).ToDouble(), 4.9406564584124654e-324);
  // An excess far too small for a double still breaks the tie upwards, so the remainder must not
  // be dropped before rounding.
  EXPECT_EQ((half_min + R("1e-400")).ToDouble(), 4.9406564584124654e-324);
  // Just below the smallest normal double, about 2.2250738585072014e-308, where subnormal
  // precision begins.
  EXPECT_EQ(R("2.2250738585072011e-308").ToDouble(), 2.2250738585072011e-308);
  EXPECT_EQ(R("1.7976931348623157e308").ToDouble(), 1.7976931348623157e308);
  // Above the midpoint between the largest finite double and 2^1024, so it rounds to infinity; the
  // value one line up is the largest finite double.
  EXPECT_EQ(R("1.7976931348623159e308").ToDouble(), HUGE_VAL);
  EXPECT_EQ(R("123456789012345678901234567890").ToDouble(), 123456789012345678901234567890.0);

  // Random decimals against strtod, which rounds correctly.
  std::mt19937_64 rng(7);
  // The fixed seed gives the same 3000 inputs on each run, so a failure can be repeated.
  for (int i = 0; i < 3000; ++i) {
    std::string text = (rng() % 2) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < digits; ++k) text.push_back(static_cast<char>('0' + rng() % 10));
    text += 'e';
    // Exponents run from -350 to 329, which reaches both underflow to zero and overflow to
    // infinity. The cast comes before the subtraction because the generator's unsigned result
    // would wrap below zero.
    text += std::to_string(static_cast<int>(rng() % 680) - 350);
    const double want = std::strtod(text.c_str(), nullptr);
    // == treats -0.0 and 0.0 as equal. That matters for a minus sign followed only by zeros:
    // strtod returns -0.0, while a Rat has no signed zero.
    EXPECT_EQ(R(text).ToDouble(), want) << text;
  }
}

// Quantities counted in the decimals a venue writes them in: a sum, and a size floored to a step.
TEST(RatTest, DecimalSumAndFlooredToStep) {
  EXPECT_EQ(DecimalSum(0.03, -0.01), 0.02);
  // Plain double addition gives 0.30000000000000004 here, so exact equality shows that the sum was
  // made in decimals.
  EXPECT_EQ(DecimalSum(0.1, 0.2), 0.3);
  // In doubles 0.3 / 0.1 comes out just under 3 and would floor to 0.2; counted in decimals it is
  // exactly 3 steps. 25 on 10 is 2.5 steps, so 20. A zero step returns the value as it is.
  const struct {
    double v, step, want;
  } cases[] = {
      {0.0075, 0.001, 0.007}, {0.3, 0.1, 0.3},         {25, 10, 20},
      {0.03, 0, 0.03},        {0.0005, 0.001, 0.0005},  // nothing left: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(FlooredToStep(c.v, c.step), c.want) << c.v << " " << c.step;
}

}  // namespace rat_test
}  // namespace zelvor::base
