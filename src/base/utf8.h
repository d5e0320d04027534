// UTF-8 decoding and encoding with Go's rules: an invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF decodes as U+FFFD of width 1. Thread-safe (pure).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvor::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only for empty input
};

// Decodes the first rune of s.
Decoded DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for invalid values) to out.
void AppendRune(std::string& out, char32_t r);

std::size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);

// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace zelvor::base::utf8
