// Exact rational numbers for money: every venue quantity and price goes text -> Rat -> text,
// never through a double. A Rat is a value type over Boost.Multiprecision's cpp_rational,
// kept in an opaque in-place buffer so that this header stays light and copies do not
// allocate for ordinary magnitudes. Texts follow Go's math/big where Go has an equivalent
// (FloatString, String, RatString). A Rat is safe to share between threads for reading;
// concurrent writes to one Rat need outside locking, as for any value.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::base {

// Division by a zero Rat, or a zero denominator in "a/b" text.
inline const Error ErrDivisionByZero = NewError("division by zero");

class Rat {
 public:
  // Largest |exponent| accepted by Parse, and the most digits it reads, so that text from a
  // peer cannot make us allocate huge numbers ("1e999999999").
  static constexpr int kMaxExponent = 10000;
  static constexpr std::size_t kMaxDigits = 10000;

  Rat();  // zero
  template <std::integral T>
  requires(!std::same_as<T, bool>)
      Rat(T v)  // NOLINT: implicit, so that `price * 2` reads naturally
  {
    if constexpr (std::is_signed_v<T>) {
      initInt(static_cast<std::int64_t>(v));
    } else {
      initUint(static_cast<std::uint64_t>(v));
    }
  }
  // A double never converts silently: use FromDouble and handle its error.
  Rat(double) = delete;
  Rat(float) = delete;
  Rat(bool) = delete;

  Rat(const Rat& o);
  Rat(Rat&& o) noexcept;
  Rat& operator=(const Rat& o);
  Rat& operator=(Rat&& o) noexcept;
  ~Rat();

  // Decimal text ("-12.3400", "0.5", ".5", "5.", "+3"), exponent forms ("1e-8", "1.5E+3") and
  // "a/b" (integers, a sign only on a, b != 0). Anything else, white space included, is
  // refused with an error that quotes the input and wraps ErrSyntax, ErrRange (exponent or
  // length beyond the limits above) or ErrDivisionByZero.
  static Result<Rat> Parse(std::string_view text);
  // The exact value of the double's shortest round-trip text, so 0.1 becomes 1/10.
  // NaN and infinities are errors.
  static Result<Rat> FromDouble(double v);

  // The double nearest to the exact value (ties to even); huge values give +-Inf.
  double ToDouble() const;
  // The value when it is an integer within int64's range.
  Result<std::int64_t> ToInt64() const;

  Rat operator+(const Rat& o) const;
  Rat operator-(const Rat& o) const;
  Rat operator*(const Rat& o) const;
  Rat operator-() const { return Neg(); }
  Rat& operator+=(const Rat& o);
  Rat& operator-=(const Rat& o);
  Rat& operator*=(const Rat& o);
  // this / o; wraps ErrDivisionByZero when o is zero.
  Result<Rat> Div(const Rat& o) const;
  // 1 / this; wraps ErrDivisionByZero when this is zero.
  Result<Rat> Inv() const;

  std::strong_ordering operator<=>(const Rat& o) const;
  bool operator==(const Rat& o) const;

  int Sign() const;  // -1, 0 or +1
  Rat Abs() const;
  Rat Neg() const;
  bool IsZero() const;
  bool IsInt() const;
  // True when the value has a finite decimal expansion (its denominator is 2^a * 5^b).
  bool IsDecimal() const;
  // Numerator (with sign) and positive denominator of the reduced fraction, in decimal.
  std::string Num() const;
  std::string Den() const;

  // Go's big.Rat.FloatString(n): exactly n decimals, the last rounded half away from zero;
  // n <= 0 prints no point. As Go, a negative value that rounds to zero keeps its sign
  // ("-0.00").
  std::string FloatString(int n) const;
  // The shortest exact decimal text: "0.1", "12.34", "-3", "0.00000001". A value without a
  // finite decimal expansion (1/3) prints as "a/b" (RatString): exact, never silently rounded;
  // format it with FloatString when a rounded text is wanted.
  std::string DecimalString() const;
  // Go's big.Rat.String: always "a/b" ("3/1", "1/3"); what %v prints.
  std::string String() const;
  // Go's big.Rat.RatString: "a/b", or "a" for integers ("3", "1/3").
  std::string RatString() const;

  // The multiple of step at or below (Floor), at or above (Ceil) or nearest to (Round, half
  // away from zero) this value. step must be positive. 10 with step 0.3 floors to 9.9.
  Result<Rat> FloorToStep(const Rat& step) const;
  Result<Rat> CeilToStep(const Rat& step) const;
  Result<Rat> RoundToStep(const Rat& step) const;

 private:
  friend struct RatAccess;
  void initInt(std::int64_t v);
  void initUint(std::uint64_t v);

  // In-place storage of a cpp_rational; its size is checked against the real type in rat.cpp.
  alignas(16) unsigned char storage_[64];
};

// The number of decimals a price or quantity step has: 0.001 -> 3, 1 -> 0, 0.5 -> 1,
// 1e-8 -> 8, 0.25 -> 2. The step must be positive and have a finite decimal expansion.
Result<int> DecimalsOf(const Rat& step);

// a + b counted in the decimals the two are written in (0.03 - 0.01 is 0.02, not 0.019999...),
// as a venue's sizes are; in binary where either has no such form.
double DecimalSum(double a, double b);

// v floored to a whole number of steps, counted in decimals (0.0075 on 0.001 is 0.007): what a
// venue that floors an order's size sends of it. v unchanged where step is not above 0, either is
// not a finite number, or the floor leaves nothing.
double FlooredToStep(double v, double step);

}  // namespace zelvor::base
