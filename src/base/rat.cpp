/*
 * Exact rational arithmetic on top of Boost's cpp_rational, which lives inside Rat's raw storage
 * and is reached through RatAccess. Text is parsed into digits and a power of ten, and a double
 * enters as its decimal text, so both share one parser. Values are kept in lowest terms with a
 * positive denominator; the integer test, the decimal expansion and the formatting depend on that.
 * Many routines take a 64-bit path for small values and fall back to cpp_int for the rest, and
 * both paths must give the same answer.
 */
#include "base/rat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/format.h"
#include "base/strconv.h"

namespace zelvor::base {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;

// The value is built by placement new in storage_, so a library type that outgrows these limits
// has to stop the build instead of overrunning the buffer.
static_assert(sizeof(cpp_rational) <= 64, "Rat::storage_ is too small for cpp_rational");
static_assert(alignof(cpp_rational) <= 16, "Rat::storage_ is under-aligned for cpp_rational");

// storage_ is raw bytes, and std::launder is what makes the cast pointer refer to the object that
// a constructor placed there.
struct RatAccess {
  static cpp_rational& get(Rat& r) {
    return *std::launder(reinterpret_cast<cpp_rational*>(r.storage_));
  }
  static const cpp_rational& get(const Rat& r) {
    return *std::launder(reinterpret_cast<const cpp_rational*>(r.storage_));
  }
  static Rat make(cpp_rational v) {
    // The default constructor has already placed a live zero here, so the value is assigned, not
    // constructed a second time.
    Rat r;
    get(r) = std::move(v);
    return r;
  }
};

namespace {

const cpp_rational& R(const Rat& r) { return RatAccess::get(r); }
cpp_rational& R(Rat& r) { return RatAccess::get(r); }

// Copies: cheap for the magnitudes of prices, which fit cpp_int's inline limbs.
cpp_int numOf(const cpp_rational& v) { return boost::multiprecision::numerator(v); }
cpp_int denOf(const cpp_rational& v) { return boost::multiprecision::denominator(v); }

// A reduced fraction set without another gcd; den must be positive and coprime to num.
cpp_rational fromReduced(cpp_int num, cpp_int den) {
  cpp_rational r;
  // Writing the parts straight into the backend skips normalisation. An unreduced pair such as 4/2
  // would then fail the den == 1 test for integers.
  r.backend().num() = std::move(num.backend());
  r.backend().denom() = std::move(den.backend());
  return r;
}

bool fitsU64(const cpp_int& v) {
  // Tests the magnitude only, whatever the sign. Zero is handled first because msb needs a
  // non-zero argument.
  return v.sign() == 0 || boost::multiprecision::msb(boost::multiprecision::abs(v)) < 64;
}

std::uint64_t absU64(const cpp_int& v) {
  // Call only after fitsU64 has accepted v, since a wider magnitude has no 64-bit value.
  return static_cast<std::uint64_t>(v.sign() < 0 ? cpp_int(-v) : v);
}

// Indexed by exponent, 0 to 19; 10^19 is the largest power of ten that fits in 64 bits.
constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

cpp_int pow10(int n) {
  if (n < 20) return cpp_int(kPow10[n]);
  return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
}

void appendU64(std::string& out, std::uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  // Digits are produced lowest first, so they fill the buffer from its end. The do-while prints
  // "0" for zero, and the longest value has 20 digits.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

void appendDecimal(std::string& out, const cpp_int& v) {
  if (fitsU64(v)) {
    if (v.sign() < 0) out.push_back('-');
    appendU64(out, absU64(v));
  } else {
    out += v.str();
  }
}

std::string quoteInput(std::string_view text) {
  // Peer input can be long; the error only needs enough to recognise it.
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return Quote(text);
  return Quote(text.substr(0, kMax)) + "...";
}

Error parseError(std::string_view text, const Error& cause) {
  return Errorf("parse number %s: %w", quoteInput(text), cause);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses an unsigned run of digits into a cpp_int.
cpp_int digitsValue(std::string_view digits) {
  // Nineteen nines are below 2^64, so this loop can't overflow. The caller must pass digits only.
  if (digits.size() <= 19) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return cpp_int(v);
  }
  // Chunks of 19 digits keep this linear in limb operations per chunk.
  cpp_int v = 0;
  std::size_t i = 0;
  // The odd-sized chunk goes first so that each later one is exactly 19 digits: 40 digits are read
  // as 2, 19 and 19.
  std::size_t first = digits.size() % 19;
  if (first == 0) first = 19;
  while (i < digits.size()) {
    std::size_t n = i == 0 ? first : 19;
    std::uint64_t chunk = 0;
    for (std::size_t j = 0; j < n; ++j)
      chunk = chunk * 10 + static_cast<std::uint64_t>(digits[i + j] - '0');
    v *= kPow10[n];
    v += chunk;
    i += n;
  }
  return v;
}

// Floor, ceiling and half-away rounding of the rational n/d (d > 0) to an integer.
cpp_int floorDiv(const cpp_int& n, const cpp_int& d) {
  cpp_int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  // The division truncates toward zero and the remainder takes the sign of n. For -7/2 it gives q
  // = -3, r = -1, and the floor is -4.
  if (r.sign() < 0) --q;
  return q;
}
cpp_int ceilDiv(const cpp_int& n, const cpp_int& d) {
  cpp_int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  // Only a positive remainder means truncation went below the value: 7/2 gives 3 and becomes 4,
  // while -7/2 gives -3, already the ceiling.
  if (r.sign() > 0) ++q;
  return q;
}
cpp_int roundHalfAwayDiv(const cpp_int& n, const cpp_int& d) {
  cpp_int q, r;
  // Working on |n| makes ties move away from zero on both sides: 5/2 gives q = 2, r = 1, hence 3,
  // and -5/2 gives -3.
  boost::multiprecision::divide_qr(cpp_int(boost::multiprecision::abs(n)), d, q, r);
  if (2 * r >= d) ++q;
  return n.sign() < 0 ? cpp_int(-q) : q;
}

// The number of decimals of a value with a finite decimal expansion, or -1.
int decimalPlaces(const cpp_int& den) {
  // A reduced fraction ends in decimal only if its denominator is 2^a * 5^b, and it then needs
  // max(a, b) places. For 40 = 2^3 * 5 that is 3 (1/40 = 0.025); 12 leaves a factor 3 and gives
  // -1. den must be positive, as zero would never leave the loop that strips fives.
  if (fitsU64(den)) {
    std::uint64_t d = static_cast<std::uint64_t>(den);
    int twos = std::countr_zero(d);
    d >>= twos;
    int fives = 0;
    while (d % 5 == 0) {
      d /= 5;
      ++fives;
    }
    return d == 1 ? std::max(twos, fives) : -1;
  }
  // The same factoring for wide denominators: the lowest set bit gives the count of twos, then
  // fives are divided out until a remainder appears.
  int twos = static_cast<int>(boost::multiprecision::lsb(den));
  cpp_int d = den >> twos;
  int fives = 0;
  cpp_int q, r;
  for (;;) {
    boost::multiprecision::divide_qr(d, cpp_int(5), q, r);
    if (r.sign() != 0) break;
    d = std::move(q);
    ++fives;
  }
  return d == 1 ? std::max(twos, fives) : -1;
}

Result<void> checkStep(const Rat& step) {
  if (step.Sign() <= 0) {
    return Unexpected(Errorf("step %s is not positive", step.DecimalString()));
  }
  return {};
}

}  // namespace

// Each constructor places a live cpp_rational that the destructor ends by hand. A moved-from Rat
// still holds an object and is destroyed like the others, and assignment works on two live
// objects, so it never constructs.
Rat::Rat() { new (storage_) cpp_rational(); }
void Rat::initInt(std::int64_t v) { new (storage_) cpp_rational(v); }
void Rat::initUint(std::uint64_t v) { new (storage_) cpp_rational(v); }
Rat::Rat(const Rat& o) { new (storage_) cpp_rational(R(o)); }
Rat::Rat(Rat&& o) noexcept { new (storage_) cpp_rational(std::move(R(o))); }
Rat& Rat::operator=(const Rat& o) {
  R(*this) = R(o);
  return *this;
}
Rat& Rat::operator=(Rat&& o) noexcept {
  R(*this) = std::move(R(o));
  return *this;
}
Rat::~Rat() { R(*this).~cpp_rational(); }

Result<Rat> Rat::Parse(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Unexpected(parseError(text, ErrSyntax));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }

  // A slash selects the fraction form, digits on both sides. The sign was taken off in front, so
  // "-6/4" gives -3/2 while "6/-4" is a syntax error.
  if (std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    std::string_view a = s.substr(0, slash), b = s.substr(slash + 1);
    auto allDigits = [](std::string_view d) {
      return !d.empty() && std::all_of(d.begin(), d.end(), isDigit);
    };
    if (!allDigits(a) || !allDigits(b)) return Unexpected(parseError(text, ErrSyntax));
    // Length is checked before conversion, which bounds the work that long input can cause.
    if (a.size() > kMaxDigits || b.size() > kMaxDigits) {
      return Unexpected(parseError(text, ErrRange));
    }
    cpp_int num = digitsValue(a), den = digitsValue(b);
    if (den.sign() == 0) return Unexpected(parseError(text, ErrDivisionByZero));
    if (neg) num = -num;
    return RatAccess::make(cpp_rational(std::move(num), std::move(den)));
  }

  // Decimal digits with an optional point, then an optional exponent.
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  std::string_view int_digits = s.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t frac_begin = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    frac_digits = s.substr(frac_begin, i - frac_begin);
  }
  // One side of the point may be empty, so ".5" and "5." are accepted but "." and a lone sign are
  // not.
  if (int_digits.empty() && frac_digits.empty()) return Unexpected(parseError(text, ErrSyntax));
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_neg = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !isDigit(s[i])) return Unexpected(parseError(text, ErrSyntax));
    bool too_big = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      exp = exp * 10 + (s[i] - '0');
      if (exp > kMaxExponent) {
        too_big = true;
        // The clamped value exceeds the limit again on the next digit, so exp stays bounded
        // however many digits follow.
        exp = kMaxExponent + 1;  // keep scanning for syntax, without overflowing
      }
    }
    // Range is reported only if the exponent ends the text; with trailing characters the syntax
    // error below wins.
    if (i == s.size() && too_big) return Unexpected(parseError(text, ErrRange));
    if (exp_neg) exp = -exp;
  }
  if (i != s.size()) return Unexpected(parseError(text, ErrSyntax));
  // Counted before leading zeros are stripped, so they use up the limit too.
  if (int_digits.size() + frac_digits.size() > kMaxDigits) {
    return Unexpected(parseError(text, ErrRange));
  }

  // value = digits * 10^scale
  std::int64_t scale = exp - static_cast<std::int64_t>(frac_digits.size());
  // Leading zeros carry no value and would defeat the 64-bit fast path.
  while (!int_digits.empty() && int_digits[0] == '0') int_digits.remove_prefix(1);
  // Zeros after the point may go only when no integer digit is left: "0.05" becomes digit 5 with
  // scale -2, but the zero in "1.05" holds a place. scale was computed from the full fraction and
  // stays right.
  if (int_digits.empty()) {
    while (!frac_digits.empty() && frac_digits[0] == '0') frac_digits.remove_prefix(1);
  }
  const std::size_t n_digits = int_digits.size() + frac_digits.size();
  // Only zeros were given, so "0", "-0.00" and "0e5" all yield plain zero, whatever the exponent.
  if (n_digits == 0) return Rat();

  // Up to 19 digits fit m, and -scale must index kPow10. "12.50" has m = 1250 and d = 100; the gcd
  // 50 leaves 25/2, which is reduced as fromReduced requires.
  if (n_digits <= 19 && scale <= 0 && scale >= -19) {
    std::uint64_t m = 0;
    for (char c : int_digits) m = m * 10 + static_cast<std::uint64_t>(c - '0');
    for (char c : frac_digits) m = m * 10 + static_cast<std::uint64_t>(c - '0');
    std::uint64_t d = kPow10[-scale];
    std::uint64_t g = std::gcd(m, d);
    m /= g;
    d /= g;
    cpp_int num(m);
    if (neg) num = -num;
    return RatAccess::make(fromReduced(std::move(num), cpp_int(d)));
  }

  cpp_int m;
  if (frac_digits.empty()) {
    m = digitsValue(int_digits);
  } else if (int_digits.empty()) {
    m = digitsValue(frac_digits);
  } else {
    // The two digit runs are joined into one integer; the point is already accounted for in scale.
    std::string all;
    all.reserve(n_digits);
    all.append(int_digits).append(frac_digits);
    m = digitsValue(all);
  }
  if (neg) m = -m;
  if (scale >= 0) {
    m *= pow10(static_cast<int>(scale));
    return RatAccess::make(cpp_rational(std::move(m)));
  }
  // Digits and power of ten may share factors here, and this constructor reduces them.
  return RatAccess::make(cpp_rational(std::move(m), pow10(static_cast<int>(-scale))));
}

Result<Rat> Rat::FromDouble(double v) {
  if (!std::isfinite(v)) {
    return Unexpected(Errorf("rat from double %s: not a finite number", FormatFloat(v, 'g', -1)));
  }
  // The value is taken from the decimal text, not from the binary fraction: a text of "1e-01"
  // becomes exactly 1/10. NaN and infinities are refused above because they have no rational
  // value.
  return Parse(FormatFloat(v, 'e', -1));
}

double Rat::ToDouble() const {
  const cpp_rational& v = R(*this);
  const cpp_int num = numOf(v);
  const cpp_int den = denOf(v);
  const int sign = num.sign();
  if (sign == 0) return 0.0;
  // Exact integers below 2^53 divide to the correctly rounded quotient.
  if (fitsU64(num) && fitsU64(den)) {
    std::uint64_t n = absU64(num), d = static_cast<std::uint64_t>(den);
    if (n < (1ull << 53) && d < (1ull << 53)) {
      double q = static_cast<double>(n) / static_cast<double>(d);
      return sign < 0 ? -q : q;
    }
  }
  // q = floor(|num| * 2^s / den) in [2^61, 2^63), plus a sticky bit for the remainder, then
  // rounded once to the precision of the result (53 bits, fewer for subnormals).
  cpp_int n = boost::multiprecision::abs(num);
  // The difference of the top bits puts the quotient between 2^(e-1) and 2^(e+1), so shifting by
  // 62 - e makes it fit in 64 bits with room for rounding. For 2^60 over 1, e = 60, s = 2 and q =
  // 2^62.
  const std::int64_t e = static_cast<std::int64_t>(boost::multiprecision::msb(n)) -
                         static_cast<std::int64_t>(boost::multiprecision::msb(den));
  const std::int64_t s = 62 - e;
  cpp_int scaled_n = n, scaled_d = den;
  // A negative shift moves to the denominator, since shifting the numerator right would lose bits.
  if (s >= 0) {
    scaled_n <<= static_cast<unsigned>(s);
  } else {
    scaled_d <<= static_cast<unsigned>(-s);
  }
  cpp_int qi, ri;
  boost::multiprecision::divide_qr(scaled_n, scaled_d, qi, ri);
  std::uint64_t q = static_cast<std::uint64_t>(qi);
  // Records that the true quotient lies above q, which matters only when the dropped bits look
  // like an exact tie.
  const bool sticky = ri.sign() != 0;
  const int qbits = 64 - std::countl_zero(q);
  const std::int64_t exponent = qbits - 1 - s;  // value in [2^exponent, 2^(exponent+1))
  if (exponent > 1023) return sign < 0 ? -HUGE_VAL : HUGE_VAL;
  std::int64_t keep = 53;
  // Below 2^-1022 a double loses one bit of precision per power of two: at exponent -1074 one bit
  // is kept, and at -1075 none, leaving rounding to choose between zero and the smallest
  // subnormal.
  if (exponent < -1022) keep = 53 - (-1022 - exponent);
  const std::int64_t drop = qbits - keep;
  double result;
  // Such a value is under half the smallest subnormal, so it is zero; shifting a 64-bit integer by
  // 64 or more would also be undefined.
  if (drop >= 64) {
    result = 0.0;
  } else {
    std::uint64_t m = q >> drop;
    const std::uint64_t rem = q & ((1ull << drop) - 1);
    const std::uint64_t half = 1ull << (drop - 1);
    // Rounds to nearest, ties to even, with sticky breaking an apparent tie upward. If m carries
    // to 2^53 it is still exact as a double.
    if (rem > half || (rem == half && (sticky || (m & 1) != 0))) ++m;
    // q is the value times 2^s and m is q over 2^drop, so the exponent is drop - s. For 2^60: drop
    // = 10, m = 2^52, and 2^52 * 2^8 = 2^60.
    result = std::ldexp(static_cast<double>(m), static_cast<int>(drop - s));
  }
  return sign < 0 ? -result : result;
}

Result<std::int64_t> Rat::ToInt64() const {
  if (!IsInt()) return Unexpected(Errorf("%s is not an integer", RatString()));
  const cpp_int num = numOf(R(*this));
  // The bounds are compared at full width before narrowing, and both ends of the int64 range are
  // accepted.
  if (num < std::numeric_limits<std::int64_t>::min() ||
      num > std::numeric_limits<std::int64_t>::max()) {
    return Unexpected(Errorf("%s is out of int64 range: %w", RatString(), ErrRange));
  }
  return static_cast<std::int64_t>(num);
}

Rat Rat::operator+(const Rat& o) const { return RatAccess::make(R(*this) + R(o)); }
Rat Rat::operator-(const Rat& o) const { return RatAccess::make(R(*this) - R(o)); }
Rat Rat::operator*(const Rat& o) const { return RatAccess::make(R(*this) * R(o)); }
Rat& Rat::operator+=(const Rat& o) {
  R(*this) += R(o);
  return *this;
}
Rat& Rat::operator-=(const Rat& o) {
  R(*this) -= R(o);
  return *this;
}
Rat& Rat::operator*=(const Rat& o) {
  R(*this) *= R(o);
  return *this;
}

Result<Rat> Rat::Div(const Rat& o) const {
  if (o.IsZero()) return Unexpected(ErrDivisionByZero);
  return RatAccess::make(R(*this) / R(o));
}

// Goes through Div so that inverting zero returns ErrDivisionByZero.
Result<Rat> Rat::Inv() const { return Rat(1).Div(*this); }

std::strong_ordering Rat::operator<=>(const Rat& o) const {
  int c = R(*this).compare(R(o));
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}
bool Rat::operator==(const Rat& o) const { return R(*this) == R(o); }

int Rat::Sign() const { return R(*this).sign(); }
Rat Rat::Abs() const { return RatAccess::make(boost::multiprecision::abs(R(*this))); }
Rat Rat::Neg() const { return RatAccess::make(-R(*this)); }
bool Rat::IsZero() const { return R(*this).is_zero(); }
bool Rat::IsInt() const { return denOf(R(*this)) == 1; }
bool Rat::IsDecimal() const { return decimalPlaces(denOf(R(*this))) >= 0; }

std::string Rat::Num() const {
  std::string out;
  appendDecimal(out, numOf(R(*this)));
  return out;
}
std::string Rat::Den() const {
  std::string out;
  appendDecimal(out, denOf(R(*this)));
  return out;
}

// Prints exactly n decimals, rounding halves away from zero; a negative n counts as 0.
std::string Rat::FloatString(int n) const {
  if (n < 0) n = 0;
  const cpp_rational& v = R(*this);
  const cpp_int num = numOf(v);
  const cpp_int den = denOf(v);
  std::string out;
  if (den == 1) {
    appendDecimal(out, num);
    if (n > 0) {
      out.push_back('.');
      out.append(static_cast<std::size_t>(n), '0');
    }
    return out;
  }
  const bool neg = num.sign() < 0;
  // With n at most 19, the remainder times 10^n fits in 128 bits and the rounded fraction in 64.
  // For 2/3 with n = 2: q = 0, rp = 200, r = 66, r2 = 2, and 2 * 2 >= 3 lifts r to 67, giving
  // "0.67".
  if (fitsU64(num) && fitsU64(den) && n <= 19) {
    using u128 = unsigned __int128;
    const std::uint64_t a = absU64(num), d = static_cast<std::uint64_t>(den);
    std::uint64_t q = a / d;
    const u128 p = kPow10[n];
    const u128 rp = static_cast<u128>(a % d) * p;
    std::uint64_t r = static_cast<std::uint64_t>(rp / d);
    const u128 r2 = rp % d;
    if (2 * r2 >= d) {
      ++r;
      // Rounding can fill the fraction: 999/1000 with n = 2 gives r = 99, then 100, which carries
      // into q and prints "1.00". With n = 0, p is 1, so rounding up always carries.
      if (r >= p) {
        ++q;
        r -= static_cast<std::uint64_t>(p);
      }
    }
    // The sign comes from the value before rounding, so -1/1000 with n = 2 prints "-0.00".
    if (neg) out.push_back('-');
    appendU64(out, q);
    if (n > 0) {
      out.push_back('.');
      std::string rs;
      appendU64(rs, r);
      // r has lost its leading zeros, so they are put back: 1/20 with n = 2 has r = 5 and prints
      // "0.05". The carry keeps r below 10^n, so the count can't go negative.
      out.append(static_cast<std::size_t>(n) - rs.size(), '0');
      out += rs;
    }
    return out;
  }
  // The same steps at full width, for large operands or more than 19 decimals.
  cpp_int q, r;
  boost::multiprecision::divide_qr(cpp_int(boost::multiprecision::abs(num)), den, q, r);
  const cpp_int p = pow10(n);
  cpp_int r2;
  boost::multiprecision::divide_qr(cpp_int(r * p), den, r, r2);
  if (2 * r2 >= den) {
    ++r;
    if (r >= p) {
      ++q;
      r -= p;
    }
  }
  if (neg) out.push_back('-');
  appendDecimal(out, q);
  if (n > 0) {
    out.push_back('.');
    std::string rs;
    appendDecimal(rs, r);
    out.append(static_cast<std::size_t>(n) - rs.size(), '0');
    out += rs;
  }
  return out;
}

std::string Rat::DecimalString() const {
  const cpp_rational& v = R(*this);
  if (denOf(v) == 1) return Num();
  // This is exactly the number of decimals the value needs, so FloatString has nothing to round. A
  // value such as 1/3 is returned as a fraction instead.
  const int places = decimalPlaces(denOf(v));
  if (places < 0) return RatString();
  return FloatString(places);
}

std::string Rat::String() const {
  std::string out = Num();
  out.push_back('/');
  appendDecimal(out, denOf(R(*this)));
  return out;
}

std::string Rat::RatString() const { return IsInt() ? Num() : String(); }

Result<Rat> Rat::FloorToStep(const Rat& step) const {
  if (Result<void> ok = checkStep(step); !ok)
    return Unexpected(Errorf("floor to step: %w", ok.error()));
  // Counts steps exactly, floors the count and scales back: 7/5 with step 1/4 is 28/5 steps,
  // floored to 5, giving 5/4. Negative values move away from zero: -11/10 with step 1/2 gives
  // -3/2.
  const cpp_rational x = R(*this) / R(step);
  return RatAccess::make(cpp_rational(floorDiv(numOf(x), denOf(x))) * R(step));
}

Result<Rat> Rat::CeilToStep(const Rat& step) const {
  if (Result<void> ok = checkStep(step); !ok)
    return Unexpected(Errorf("ceil to step: %w", ok.error()));
  // With 7/5 and step 1/4, the 28/5 steps go up to 6, giving 3/2.
  const cpp_rational x = R(*this) / R(step);
  return RatAccess::make(cpp_rational(ceilDiv(numOf(x), denOf(x))) * R(step));
}

Result<Rat> Rat::RoundToStep(const Rat& step) const {
  if (Result<void> ok = checkStep(step); !ok)
    return Unexpected(Errorf("round to step: %w", ok.error()));
  // Ties go away from zero: 3/8 with step 1/4 is 3/2 steps, rounded to 2, giving 1/2, and -3/8
  // gives -1/2.
  const cpp_rational x = R(*this) / R(step);
  return RatAccess::make(cpp_rational(roundHalfAwayDiv(numOf(x), denOf(x))) * R(step));
}

Result<int> DecimalsOf(const Rat& step) {
  if (step.Sign() <= 0) {
    return Unexpected(Errorf("decimals of step %s: not positive", step.DecimalString()));
  }
  // Step 1/4 has 2 decimals; whole steps such as 10 have denominator 1 and give 0.
  const int places = decimalPlaces(denOf(RatAccess::get(step)));
  if (places < 0) {
    return Unexpected(Errorf("decimals of step %s: no finite decimal expansion", step.RatString()));
  }
  return places;
}

double DecimalSum(double a, double b) {
  Result<Rat> x = Rat::FromDouble(a);
  Result<Rat> y = Rat::FromDouble(b);
  // If either operand can't be converted, as with NaN or infinity, plain addition supplies the
  // result. Otherwise the sum is exact and is rounded once, on the way back to double.
  if (!x || !y) return a + b;
  return (*x + *y).ToDouble();
}

double FlooredToStep(double v, double step) {
  // Written as !(step > 0) so that a NaN step is caught as well; v comes back unchanged.
  if (!(step > 0) || !std::isfinite(step) || !std::isfinite(v)) return v;
  Result<Rat> exact = Rat::FromDouble(v);
  Result<Rat> unit = Rat::FromDouble(step);
  if (!exact || !unit) return v;
  Result<Rat> floored = exact->FloorToStep(*unit);
  // A floor of zero or below is not used, so a v smaller than one step, or negative, comes back as
  // given: 0.3 with step 0.5 stays 0.3.
  if (!floored || floored->Sign() <= 0) return v;
  return floored->ToDouble();
}

}  // namespace zelvor::base
