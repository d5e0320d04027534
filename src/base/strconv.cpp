/*
 * Turns numbers, booleans and runes into text and back. A finite float is printed in two stages:
 * std::to_chars does the rounding, its text is reduced to a Digits value, and fmtE or fmtF lays
 * those digits out, with FormatFloat choosing precision and layout. The parsers strip or refuse a
 * sign, let std::from_chars do the conversion, and then check both its error code and where it
 * stopped. Their failures go through parseError, which quotes the input with the same escaping
 * code that the public quoting functions use. Nothing here keeps state between calls.
 */
#include "base/strconv.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace zelvor::base {
namespace {

// The decimal digits of a finite value, without trailing zeros: value = 0.d1d2d3... * 10^dp.
struct Digits {
  bool neg = false;
  std::string d;  // empty for zero
  // May be negative or larger than the digit count: 123.45 is "12345" with dp 3, 0.00123 is "123"
  // with dp -2, and 12000 is "12" with dp 5.
  int dp = 0;
};

// Splits to_chars scientific output "d.ddde+XX" into digits and decimal point position.
Digits fromScientific(std::string_view sci) {
  Digits out;
  if (!sci.empty() && sci[0] == '-') {
    out.neg = true;
    sci.remove_prefix(1);
  }
  // The text must contain an 'e', since the offsets below are counted from it. FormatFloat returns
  // early for NaN and infinity, whose text has none.
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is stepped over: "e+05" is read
  // from "05".
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Zero loses all its digits to the trimming above; the empty string is how the later steps
  // recognise it.
  if (out.d.empty()) {
    out.dp = 0;
  } else {
    // d.ddd * 10^exp equals 0.dddd * 10^(exp+1), so 1.2345e+02 becomes "12345" with dp 3.
    out.dp = exp + 1;
  }
  return out;
}

Digits shortestDigits(double v, int bit_size) {
  std::array<char, 64> buf{};
  std::to_chars_result r;
  if (bit_size == 32) {
    // The cast selects the float overload, whose shortest text need only identify a float: 0.1f
    // gives 1e-01, where the same value as a double would need many more digits.
    r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                      std::chars_format::scientific);
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  }
  return fromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// The most significant decimal digits a double's exact value has (767, for the smallest
// subnormal), with room to spare: any further digit is a zero.
constexpr int kMaxSignificantDigits = 800;

// Digits rounded to n significant digits (n >= 1), correctly rounded from the exact value.
Digits precisionDigits(double v, int n, int bit_size) {
  // Digits past the exact value's are zeros, which the callers pad; asking for them would only
  // overflow the buffer.
  n = std::min(n, kMaxSignificantDigits);
  // The extra 32 bytes hold the sign, the point and the exponent.
  std::array<char, kMaxSignificantDigits + 32> buf{};
  std::to_chars_result r;
  if (bit_size == 32) {
    // to_chars counts the digits after the point, and scientific form always has one before it,
    // hence n - 1.
    r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                      std::chars_format::scientific, n - 1);
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  }
  return fromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Digits rounded to `decimals` places after the point.
Digits fixedDigits(double v, int decimals, int bit_size) {
  // A finite double has at most 309 digits before the point, so 400 bytes beyond the decimals also
  // leave room for the sign and the point.
  std::string buf(std::max(400, decimals + 400), '\0');
  std::to_chars_result r;
  if (bit_size == 32) {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                      std::chars_format::fixed, decimals);
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  }
  std::string_view s(buf.data(), r.ptr - buf.data());
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  auto dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  std::string all = std::string(ip) + std::string(fp);
  int dp = static_cast<int>(ip.size());
  std::size_t lead = 0;
  // Each leading zero dropped moves the point one place left: "0.00123" is joined to "000123" with
  // dp 1, and removing three zeros leaves "123" with dp -2.
  while (lead < all.size() && all[lead] == '0') {
    ++lead;
    --dp;
  }
  out.d = all.substr(lead);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // The value rounded away to nothing, as 0.001 does with 2 decimals; zero is kept in one form, no
  // digits and dp 0.
  if (out.d.empty()) dp = 0;
  out.dp = dp;
  return out;
}

// Lays out d.ddde±XX with exactly prec digits after the point. It cuts or pads but never rounds,
// so the digits must already be rounded to prec + 1 places: "15" with dp 2 and prec 3 gives
// 1.500e+01.
std::string fmtE(const Digits& g, int prec, char fmt) {
  std::string out;
  if (g.neg) out += '-';
  out += g.d.empty() ? '0' : g.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(g.d.size()), prec + 1);
    if (i < m) {
      out.append(g.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = g.dp - 1;
  // Without this, zero with its dp of 0 would be printed with the exponent -01.
  if (g.d.empty()) exp = 0;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits: 5 is written 05, while 100 stays 100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
  return out;
}

// Lays out plain decimal notation with exactly prec digits after the point. Like fmtE it does not
// round.
std::string fmtF(const Digits& g, int prec) {
  std::string out;
  if (g.neg) out += '-';
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, m);
    // The digits can end before the point does: "12" with dp 5 needs three zeros to become 12000.
    for (; m < g.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // The i-th decimal is digit dp + i - 1, and positions outside the stored digits are zeros.
      // For "123" with dp -2 and prec 5, j runs from -2 to 2 and yields 00123.
      int j = g.dp + i - 1;
      out += (j < 0 || j >= nd) ? '0' : g.d[j];
    }
  }
  return out;
}

// s must be the caller's whole input, sign included, because it is quoted in the text. The cause
// is passed on as well as spelled out, which lets failures wrap ErrSyntax or ErrRange.
Error parseError(std::string_view fn, std::string_view s, const Error& cause) {
  return Wrapped("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + cause.Text(),
                 {cause});
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

void appendEscapedRune(std::string& out, char32_t r, bool ascii_only, char quote) {
  static const char* hex = "0123456789abcdef";
  // Must come before the printable test: the quote and the backslash are printable and would
  // otherwise go out unescaped. Only the quote in use is escaped, so an apostrophe stays plain
  // inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += hex[(r >> 4) & 0xF];
    out += hex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(r >> s) & 0xF];
  } else {
    // Runes above U+FFFF need eight digits: U+1F600 in ASCII-only mode becomes \U0001f600.
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += hex[(r >> s) & 0xF];
  }
}

std::string quoteWith(std::string_view s, char quote, bool ascii_only) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // handled as an ordinary rune. A stray 0xFF byte comes out as \xff.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      appendEscapedRune(out, d.rune, ascii_only, quote);
    }
    // The loop relies on a width of at least 1 for non-empty input.
    s.remove_prefix(d.width);
  }
  out += quote;
  return out;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // Also keeps values that do not fit a signed 32-bit integer away from the cast below.
  if (r > utf8::kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  // Narrowing comes before the infinity test, so that a double too large for an IEEE float, such
  // as 1e39, prints as +Inf.
  if (bit_size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Any negative precision asks for the shortest form, not just -1. The precision is then derived
  // from the digit count.
  const bool shortest = prec < 0;
  const bool upper = fmt == 'E' || fmt == 'G';
  const char lower = static_cast<char>(upper ? fmt + 32 : fmt);
  const char efmt = upper ? 'E' : 'e';

  Digits g;
  if (shortest) {
    g = shortestDigits(v, bit_size);
    switch (lower) {
      case 'e':
        prec = std::max(static_cast<int>(g.d.size()) - 1, 0);
        break;
      case 'f':
        // The decimals needed are the digits to the right of the point: 5 - 3 = 2 for 123.45, and
        // 2 - 5, raised to 0, for 12000.
        prec = std::max(static_cast<int>(g.d.size()) - g.dp, 0);
        break;
      case 'g':
        prec = static_cast<int>(g.d.size());
        break;
      default:
        break;
    }
  } else {
    switch (lower) {
      case 'e':
        // prec counts digits after the point here, and one more stands before it.
        g = precisionDigits(v, prec + 1, bit_size);
        break;
      case 'f':
        g = fixedDigits(v, prec, bit_size);
        break;
      case 'g':
        // For 'g' the precision counts significant digits, and at least one is needed.
        if (prec == 0) prec = 1;
        g = precisionDigits(v, prec, bit_size);
        break;
      default:
        break;
    }
  }
  // Takes the sign from v itself, so that negative zero and negative values rounded to zero keep
  // it: -0.001 with 'f' and 2 decimals is -0.00.
  if (g.d.empty()) {
    g.neg = std::signbit(v);
    g.dp = 0;
  }

  switch (lower) {
    case 'e':
      return fmtE(g, prec, efmt);
    case 'f':
      return fmtF(g, prec);
    case 'g': {
      const int nd = static_cast<int>(g.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= g.dp) eprec = nd;
      // The shortest form changes to exponent notation at a fixed limit, whatever its digit count:
      // 123456 stays as it is, while 1000000 becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = g.dp - 1;
      // exp is the exponent that scientific form would show. 0.0001 has -4 and stays in plain
      // notation; 0.00001 has -5 and becomes 1e-05.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return fmtE(g, std::max(prec - 1, 0), efmt);
      }
      // Dropping to the real digit count avoids trailing zeros: 1.5 with prec 10 has 2 digits and
      // dp 1, so one decimal is printed.
      if (prec > g.dp) prec = nd;
      return fmtF(g, std::max(prec - g.dp, 0));
    }
    default:
      return std::string("%") + fmt;
  }
}

Result<double> ParseFloat(std::string_view s) {
  // s stays untouched so that errors quote the input with its sign.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFoldASCII(body, "inf") || equalFoldASCII(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The length test refuses a signed NaN: "+nan" falls through to the character filter and fails
  // as a syntax error.
  if (equalFoldASCII(body, "nan") && s.size() == 3) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // from_chars would accept "inf"/"nan" spellings and hex; the checks above and this
  // character filter keep Go's accepted set: digits, one point, an exponent.
  bool digit_seen = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return Unexpected(parseError("ParseFloat", s, ErrSyntax));
    }
  }
  if (!digit_seen) return Unexpected(parseError("ParseFloat", s, ErrSyntax));
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Go answers ±Inf for overflow and ±0 for underflow together with ErrRange; callers
    // here only need the failure.
    return Unexpected(parseError("ParseFloat", s, ErrRange));
  }
  // from_chars reports success even when it stops early. "1.2.3" passes the character filter but
  // is read only as far as "1.2", so the end position must be checked too.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return Unexpected(parseError("ParseFloat", s, ErrSyntax));
  }
  return neg ? -v : v;
}

Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Unexpected(parseError("ParseInt", s, ErrSyntax));
  // The magnitude is read as unsigned, which makes room for the one of INT64_MIN and makes
  // from_chars refuse a second minus sign.
  std::uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u);
  // Syntax is checked before range: on overflow from_chars still moves past all the digits, so an
  // oversized number followed by a letter is a syntax error.
  if (r.ec == std::errc::invalid_argument || r.ptr != body.data() + body.size()) {
    return Unexpected(parseError("ParseInt", s, ErrSyntax));
  }
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is out of range.
  if (r.ec == std::errc::result_out_of_range || (!neg && u > kMaxPos) || (neg && u > kMaxPos + 1)) {
    return Unexpected(parseError("ParseInt", s, ErrRange));
  }
  // Negating in unsigned arithmetic avoids the signed overflow that INT64_MIN would cause.
  if (neg) return static_cast<std::int64_t>(0 - u);
  return static_cast<std::int64_t>(u);
}

Result<std::uint64_t> ParseUint(std::string_view s) {
  // Either sign is a syntax error, even in "+5".
  if (s.empty() || s[0] == '+' || s[0] == '-') {
    return Unexpected(parseError("ParseUint", s, ErrSyntax));
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size()) {
    return Unexpected(parseError("ParseUint", s, ErrSyntax));
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Unexpected(parseError("ParseUint", s, ErrRange));
  }
  return u;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; a mixed form such as "tRUE" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(parseError("ParseBool", s, ErrSyntax));
}

std::string Itoa(std::int64_t v) { return std::to_string(v); }

std::string Quote(std::string_view s) { return quoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return quoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  // Surrogates and values beyond the Unicode range have no UTF-8 form, so the replacement rune is
  // quoted in their place.
  if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, false, '\'');
  out += '\'';
  return out;
}

}  // namespace zelvor::base
