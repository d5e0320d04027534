// Number and string conversions with Go's strconv behaviour, so that texts built from them
// match the system's documented formats byte for byte. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::base {

inline const Error ErrSyntax = NewError("invalid syntax");
inline const Error ErrRange = NewError("value out of range");

// Go's strconv.FormatFloat: fmt is 'e', 'E', 'f', 'g' or 'G'; prec -1 gives the shortest
// text that reads back to the same value; bit_size 32 rounds as a float32.
std::string FormatFloat(double v, char fmt, int prec, int bit_size = 64);

// Go's strconv.ParseFloat (decimal, exponent, "Inf", "NaN"; no hex). Failures wrap ErrSyntax
// or ErrRange with Go's text: strconv.ParseFloat: parsing "x": invalid syntax.
Result<double> ParseFloat(std::string_view s);

// Go's strconv.ParseInt/ParseUint with base 10 (an optional sign for ParseInt).
Result<std::int64_t> ParseInt(std::string_view s);
Result<std::uint64_t> ParseUint(std::string_view s);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

std::string Itoa(std::int64_t v);

// Go's strconv.Quote: double quotes, Go escapes, printable Unicode kept, invalid bytes as \x.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: as Quote, but every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune.
std::string QuoteRune(char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace zelvor::base
