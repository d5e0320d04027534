/*
 * Checks, reads, writes and reformats JSON text while keeping the exact text of numbers. Input
 * first passes a strict recursive validator; the pull reader, the compactor and the indenter then
 * walk the bytes with few or no checks of their own, so they must be given text that passed. The
 * tree type is filled by the reader and printed by the writer, and it stores numbers as text
 * rather than as a double. Reader and writer both record a failure and carry on, so a caller has
 * to look at the error at the end before using the result.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

// The scanner, reader and writer are written here rather than taken from nlohmann: Go's
// behaviour needs the exact text of every number (json.Number, "-0"), the raw bytes of any
// value (RawMessage), Go's syntax messages with byte offsets and invalid UTF-8 decoded as
// U+FFFD, none of which nlohmann's SAX interface exposes.

namespace zelvor::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go's quoteChar: how a byte is shown in a syntax error.
std::string quoteChar(unsigned char c) {
  // Inside single quotes it is the single quote that needs the backslash and the double quote that
  // does not, the reverse of what base::Quote produces, so both are answered before it is called.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point, not as part of a UTF-8 sequence: 0xE9 is shown as U+00E9
  // even when it starts a longer character in the input.
  utf8::AppendRune(rune, c);
  std::string q = base::Quote(rune);
  // Drops the double quotes that base::Quote puts around its result and wraps the rest in single
  // ones.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---- validation (Go's scanner, as a recursive descent bounded by kMaxDepth) ----

class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  // Accepts exactly one value with optional whitespace around it. The methods below return false
  // once msg_ and offset_ are set, and that false is passed straight up, so the first problem met
  // is the one reported.
  Result<void> Run() {
    skipWs();
    if (!value(0)) return fail();
    skipWs();
    if (pos_ < s_.size()) {
      setError("invalid character " + quoteChar(cur()) + " after top-level value", pos_ + 1);
      return fail();
    }
    return {};
  }

 private:
  unsigned char cur() const { return static_cast<unsigned char>(s_[pos_]); }
  void skipWs() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  // Truncated input is reported at the full length of the text, whereas a bad byte is reported at
  // its index plus one, which is the number of bytes read including the bad one.
  bool eof() {
    msg_ = "unexpected end of JSON input";
    offset_ = static_cast<std::int64_t>(s_.size());
    return false;
  }
  bool setError(std::string msg, std::size_t offset) {
    msg_ = std::move(msg);
    offset_ = static_cast<std::int64_t>(offset);
    return false;
  }
  // Reads the byte at pos_ for the message, so callers must have ruled out the end of the input
  // first. That is why each call comes after an eof() check or a test of the current byte.
  bool invalid(std::string_view context) {
    return setError("invalid character " + quoteChar(cur()) + " " + std::string(context), pos_ + 1);
  }
  Result<void> fail() { return Unexpected(NewTypedError(SyntaxError{msg_, offset_})); }

  // Entered with whitespace already skipped, and leaves pos_ just past the value. depth counts the
  // containers around the value, and the bracket about to be opened is added before the call to
  // object() or array().
  bool value(int depth) {
    if (pos_ >= s_.size()) return eof();
    switch (s_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s_[pos_] == '-' || isDigit(s_[pos_])) return number();
        return invalid("looking for beginning of value");
    }
  }

  bool literal(std::string_view word) {
    // value() has already matched the first letter, so comparison starts at index 1. For "trux"
    // the loop stops at index 3 and reports 'x' with 'e' expected, while "tru" ends in eof().
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != word[i]) {
        return invalid("in literal " + std::string(word) + " (expecting " +
                       quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return true;
  }

  // Stops at the first byte that cannot continue the number and leaves judging that byte to the
  // caller. The fraction and the exponent each need at least one digit, so "1." and "1e+" fail
  // here.
  bool number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      // A leading zero ends the integer part. In "01" the number is just "0", and the "1" is then
      // refused by the caller, for instance as a character after the top-level value.
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    return true;
  }

  // Checks the form of the escapes but not their meaning: unpaired surrogates and invalid UTF-8
  // pass here and are turned into U+FFFD later, by unescapeInto().
  bool string() {
    ++pos_;  // opening quote
    for (;;) {
      // Plain bytes in bulk: Go's scanner accepts any byte >= 0x20 inside a string.
      while (pos_ < s_.size()) {
        unsigned char c = cur();
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ >= s_.size()) return eof();
      unsigned char c = cur();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      ++pos_;  // backslash
      if (pos_ >= s_.size()) return eof();
      switch (s_[pos_]) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          ++pos_;
          break;
        case 'u':
          ++pos_;
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= s_.size()) return eof();
            if (!isHex(s_[pos_])) return invalid("in \\u hexadecimal character escape");
          }
          break;
        default:
          return invalid("in string escape code");
      }
    }
  }

  // A depth equal to kMaxDepth is still accepted. The limit bounds the recursion here and also
  // that of Reader::ReadTree, which has no check of its own. It is tested before the bracket is
  // consumed, so the error points at that bracket.
  bool depthExceeded(int depth) {
    if (depth <= kMaxDepth) return false;
    invalid("exceeded max depth");  // Go's wording
    return true;
  }

  bool object(int depth) {
    if (depthExceeded(depth)) return false;
    ++pos_;
    skipWs();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (pos_ >= s_.size()) return eof();
      // The check stands at the head of the loop, so it also refuses a trailing comma: in {"a":1,}
      // the '}' after the comma is not the start of a key.
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      if (!string()) return false;
      skipWs();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      skipWs();
      if (!value(depth)) return false;
      skipWs();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return invalid("after object key:value pair");
      ++pos_;
      skipWs();
    }
  }

  bool array(int depth) {
    if (depthExceeded(depth)) return false;
    ++pos_;
    skipWs();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // After a comma a value is required, so "[1,]" fails inside value() on the ']'. The empty
      // array was already handled before the loop.
      if (!value(depth)) return false;
      skipWs();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return invalid("after array element");
      ++pos_;
      skipWs();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string msg_;
  std::int64_t offset_ = 0;
};

// Go's compact over a validated document; with escape, <, >, & and U+2028/U+2029 inside
// strings become \u escapes (what Marshal does to MarshalJSON output).
void compactInto(std::string& out, std::string_view s, bool escape) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (in_string) {
      // The backslash and the byte after it are copied as a pair, so an escaped quote does not end
      // the string. The extra step stays in range because a valid document never ends on a
      // backslash.
      if (c == '\\') {
        out.push_back('\\');
        out.push_back(s[++i]);
        continue;
      }
      if (c == '"') in_string = false;
      if (escape && (c == '<' || c == '>' || c == '&')) {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Masking off the lowest bit matches
      // both last bytes, and their low four bits, 8 or 9, give the final digit of the escape.
      if (escape && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8) {
        out.append("\\u202");
        out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
        i += 2;
        continue;
      }
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (isSpace(static_cast<char>(c))) continue;
    if (c == '"') in_string = true;
    out.push_back(static_cast<char>(c));
  }
}

// Go's json.Indent over a valid document, written in runs: string contents are copied up to
// the next quote or backslash at once, and each line break with its indentation is one append
// of a prefix of a line-start text grown as the nesting deepens.
void indentInto(std::string& out, std::string_view s, std::string_view prefix,
                std::string_view indent) {
  std::string line_start = "\n";
  line_start.append(prefix);
  const std::size_t base = line_start.size();
  auto newline = [&](int depth) {
    // line_start only ever grows, and a shallower level uses a shorter prefix of it. With an empty
    // prefix and a two-space indent, depth 2 takes 1 + 2 * 2 = 5 bytes: the newline and four
    // spaces.
    const std::size_t n = base + static_cast<std::size_t>(depth) * indent.size();
    while (line_start.size() < n) line_start.append(indent);
    out.append(line_start.data(), n);
  };
  // Set by an opening bracket and settled by the next token. For {"a":[]} the key raises depth to
  // 1 and starts a line, while the ']' finds the flag still set and clears it, so [] stays on one
  // line and depth never counted that array.
  bool need_indent = false;
  int depth = 0;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin;
  while (p < end) {
    const char c = *p;
    if (isSpace(c)) {
      ++p;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"': {
        // The whole string, escapes included, up to its closing quote.
        const char* q = p + 1;
        for (;;) {
          while (q < end && *q != '"' && *q != '\\') ++q;
          if (q >= end) break;
          if (*q == '"') {
            ++q;
            break;
          }
          q += 2;  // a backslash and the byte it escapes
        }
        // The two-byte step over an escape could carry q past the end if the text broke off there,
        // so it is brought back before the length is computed.
        if (q > end) q = end;
        out.append(p, static_cast<std::size_t>(q - p));
        p = q;
        // The continue goes back to the outer loop and skips the ++p below the switch, because p
        // already stands on the byte after the string.
        continue;
      }
      case '{':
      case '[':
        // Delayed so that empty objects and arrays stay {} and [].
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ", 2);
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          // Reached only when the container had content, so its depth was counted and the closing
          // bracket goes on a line of its own at the outer level.
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default: {
        // A number or a literal: up to the next delimiter.
        const char* q = p + 1;
        while (q < end && *q != ',' && *q != '}' && *q != ']' && *q != ':' && !isSpace(*q)) ++q;
        out.append(p, static_cast<std::size_t>(q - p));
        p = q;
        continue;
      }
    }
    ++p;
  }
}

// The ASCII bytes a JSON string can hold as they are: printable, and neither a quote nor a
// backslash nor one of Go's HTML-safe escapes (<, >, &).
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  // The range runs up to 0x7F inclusive, so DEL is written as it is. Control bytes below 0x20 stay
  // false and are escaped.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Appends Go's JSON string literal for s (HTML-safe, invalid UTF-8 as \ufffd). Runs of plain
// bytes, valid multi-byte runes included, are appended at once.
void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlainASCII[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i, 4));
    // The width separates a decoding failure from a real U+FFFD in the input, which is three bytes
    // long and is copied through unchanged. One bad byte is consumed per replacement.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Expects a character that passed isHex(); whatever is neither a digit nor in a to f is computed
// as an upper-case letter.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Needs at least four hex digits at the front of s. For "00e9" the value goes 0, 0, 14 and then 14
// * 16 + 9 = 233, which is U+00E9.
char32_t readU4(std::string_view s) {
  char32_t r = 0;
  for (int i = 0; i < 4; ++i) r = r * 16 + static_cast<char32_t>(hexValue(s[i]));
  return r;
}

bool isSurrogate(char32_t r) { return r >= 0xD800 && r < 0xE000; }

// Go's unquote of a validated string body (between the quotes).
void unescapeInto(std::string& out, std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      // Reads past the backslash without a bounds check, as a validated body cannot end in the
      // middle of an escape.
      const char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r = readU4(body.substr(i));
          i += 4;
          if (isSurrogate(r)) {
            // A high surrogate followed by a low one is one rune; anything else is U+FFFD.
            if (r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
              char32_t r2 = readU4(body.substr(i + 2));
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                i += 6;
                utf8::AppendRune(out, r);
                break;
              }
            }
            r = utf8::kRuneError;
          }
          utf8::AppendRune(out, r);
          break;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(body.substr(i, 4));
    // Replaces a single bad byte and moves on by one, so a run of invalid bytes gives one U+FFFD
    // for each of them. Valid sequences are copied without re-encoding.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      utf8::AppendRune(out, utf8::kRuneError);
    } else {
      out.append(body.data() + i, d.width);
    }
    i += d.width;
  }
}

// The decimal exponent of a JSON number's leading digit, to tell overflow from underflow.
bool numberIsLarge(std::string_view text) {
  std::size_t i = 0;
  if (text[i] == '-') ++i;
  long e10 = 0;
  std::size_t int_digits = 0;
  bool seen_nonzero = false;
  long leading_frac_zeros = 0;
  while (i < text.size() && isDigit(text[i])) {
    if (text[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) {
      if (!seen_nonzero) {
        if (text[i] == '0') {
          ++leading_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
      ++i;
    }
  }
  long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      exp = std::min(exp * 10 + (text[i] - '0'), 1000000000L);
    }
    if (neg) exp = -exp;
  }
  // Counts where the first nonzero digit stands relative to the decimal point. "12.5e3" gives 2 +
  // 3 = 5, which is large; "0.001e2" has two zeros after the point and gives 2 - 2 = 0, which is
  // not. For "1e-400" the result is 1 - 400 = -399, so the caller sees underflow.
  e10 = int_digits > 0 ? static_cast<long>(int_digits) + exp : exp - leading_frac_zeros;
  return e10 > 0;
}

template <class F>
bool parseFloating(std::string_view text, F& v) {
  // Parsed into a local, so v keeps its old value when the function returns false.
  F x{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec == std::errc::result_out_of_range) {
    // Go answers overflow with an error and underflow with zero.
    if (numberIsLarge(text)) return false;
    // The sign survives underflow: "-1e-400" read as a double yields negative zero.
    v = text[0] == '-' ? -F(0) : F(0);
    return true;
  }
  // The whole text has to be consumed; a number followed by other bytes is a failure, not a
  // partial success.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  v = x;
  return true;
}

}  // namespace

std::string SyntaxError::Text() const {
  return Sprintf("json: syntax error at offset %d: %s", offset, msg);
}

std::string TypeError::Text() const {
  return Sprintf("json: cannot unmarshal %s into %s of type %s", value,
                 path.empty() ? std::string("value") : Quote(path), type);
}

// ---- Number ----

Result<double> Number::Float64() const { return ParseFloat(text_); }
Result<std::int64_t> Number::Int64() const { return ParseInt(text_); }
Result<Rat> Number::ToRat() const { return Rat::Parse(text_); }

// ---- Value ----

Value::Value(double v) : kind_(Kind::kNumber) {
  // Writer::Float keeps Go's text; NaN and infinities keep Go's 'g' text, which Dump refuses.
  detail::Writer w;
  w.Float(v, 64);
  text_ = w.err ? FormatFloat(v, 'g', -1, 64) : std::move(w.out);
}
Value::Value(float v) : kind_(Kind::kNumber) {
  detail::Writer w;
  // The value is widened only for the call; the 32 makes Float choose its format at float
  // precision.
  w.Float(static_cast<double>(v), 32);
  text_ = w.err ? FormatFloat(static_cast<double>(v), 'g', -1, 32) : std::move(w.out);
}
// An empty Number stands for zero, as it does in Writer::NumberValue. Other text is stored
// unchecked, and an invalid literal comes to light only when the value is dumped.
Value::Value(Number n) : kind_(Kind::kNumber), text_(n.Text().empty() ? "0" : n.Text()) {}
Value::Value(const Rat& r) : kind_(Kind::kNumber), text_(r.DecimalString()) {}
Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
Value::Value(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}
Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

std::string Value::intText(std::int64_t v) { return std::to_string(v); }
std::string Value::uintText(std::uint64_t v) { return std::to_string(v); }

// A linear search that gives null both for a missing key and for a value that is not an object.
// The pointer leads into members_, so adding or erasing members can invalidate it.
const Value* Value::Get(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
Value* Value::Get(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Get(key));
}
const Value* Value::At(std::size_t i) const {
  if (kind_ != Kind::kArray || i >= items_.size()) return nullptr;
  return &items_[i];
}
Value* Value::At(std::size_t i) {
  return const_cast<Value*>(static_cast<const Value*>(this)->At(i));
}

std::size_t Value::Size() const {
  if (kind_ == Kind::kArray) return items_.size();
  if (kind_ == Kind::kObject) return members_.size();
  return 0;
}

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const Member& m : members_) keys.push_back(m.key);
  return keys;
}

std::span<const Value::Member> Value::Members() const { return members_; }

// A value of another kind is replaced by an empty object first, which discards what it held. An
// existing key keeps its position and only its value changes. Since v is taken by value, it may
// come from the tree being changed.
Value& Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) *this = Object();
  for (Member& m : members_) {
    if (m.key == key) {
      m.value = std::move(v);
      return *this;
    }
  }
  members_.push_back(Member{std::move(key), std::move(v)});
  return *this;
}

// Like Set, turns a value of another kind into an empty container before adding to it, so the
// earlier content is lost.
Value& Value::Push(Value v) {
  if (kind_ != Kind::kArray) *this = Array();
  items_.push_back(std::move(v));
  return *this;
}

bool Value::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

namespace {
const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Error kindError(Value::Kind got, std::string_view want) {
  return Errorf("json: value is %s, not %s", kindName(got), want);
}
}  // namespace

Result<std::string> Value::AsString() const {
  if (kind_ != Kind::kString) return Unexpected(kindError(kind_, "string"));
  return text_;
}
Result<bool> Value::AsBool() const {
  if (kind_ != Kind::kBool) return Unexpected(kindError(kind_, "bool"));
  return bool_;
}
Result<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return Unexpected(kindError(kind_, "number"));
  return ParseFloat(text_);
}
// The stored text goes straight to ParseInt. A detour through a double would lose digits:
// 9007199254740993 would become 9007199254740992.
Result<std::int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber) return Unexpected(kindError(kind_, "number"));
  return ParseInt(text_);
}
Result<std::uint64_t> Value::AsUint64() const {
  if (kind_ != Kind::kNumber) return Unexpected(kindError(kind_, "number"));
  return ParseUint(text_);
}
// Strings are accepted as well because Writer::RatValue writes a rational as a JSON string, while
// a Value built from a Rat holds it as a number.
Result<Rat> Value::AsRat() const {
  if (kind_ != Kind::kNumber && kind_ != Kind::kString) {
    return Unexpected(kindError(kind_, "number or numeric string"));
  }
  return Rat::Parse(text_);
}
Result<Number> Value::AsNumber() const {
  if (kind_ != Kind::kNumber) return Unexpected(kindError(kind_, "number"));
  return Number(text_);
}
// The view refers to this value's own text, so it must not outlive the value or be kept across a
// change to it.
std::optional<std::string_view> Value::NumberText() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  return std::string_view(text_);
}
std::optional<std::string_view> Value::StringView() const {
  if (kind_ != Kind::kString) return std::nullopt;
  return std::string_view(text_);
}

Result<std::string> Value::Dump() const {
  detail::Writer w;
  w.TreeValue(*this);
  if (w.err) return Unexpected(std::move(w.err));
  return std::move(w.out);
}

Result<std::string> Value::DumpSorted() const {
  detail::Writer w;
  w.sort_keys = true;
  w.TreeValue(*this);
  if (w.err) return Unexpected(std::move(w.err));
  return std::move(w.out);
}

Result<std::string> Value::DumpIndent(std::string_view prefix, std::string_view indent,
                                      bool sorted) const {
  Result<std::string> compact = sorted ? DumpSorted() : Dump();
  if (!compact) return compact;
  // Output of a successful dump is already valid, so it goes to the indenter without a second
  // validation.
  return detail::indentValid(*compact, prefix, indent);
}

// Numbers are compared by text, so 1 and 1.0 differ. Members are compared in order, so two objects
// with the same members in a different order are unequal.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return bool_ == o.bool_;
    case Kind::kNumber:
    case Kind::kString:
      return text_ == o.text_;
    case Kind::kArray:
      return items_ == o.items_;
    case Kind::kObject:
      return members_ == o.members_;
  }
  return false;
}

// ---- free functions ----

Result<Value> Parse(std::string_view text) {
  // This has to come before the reader, which indexes into the text on the assumption that the
  // grammar holds and the nesting is within kMaxDepth.
  if (Result<void> ok = detail::validateDocument(text); !ok) return Unexpected(ok.error());
  detail::Reader r(text);
  Value v;
  r.ReadTree(v);
  return v;
}

Result<void> Validate(std::string_view text) { return detail::validateDocument(text); }

// Finds the index just past the bracket that closes the one at start, without validating. In
// x{"a":"}"}y with start 1 the brace inside the string is passed over and the result is 10. Both
// bracket kinds share one counter, so a mismatched pair is not noticed; unclosed text gives npos.
std::size_t CompositeEnd(std::string_view text, std::size_t start) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) {
    return std::string_view::npos;
  }
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, ends nothing
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

Result<std::string> Compact(std::string_view text) {
  if (Result<void> ok = detail::validateDocument(text); !ok) return Unexpected(ok.error());
  std::string out;
  // Without escaping, compacting only drops whitespace, so the input length is enough for the
  // whole result.
  out.reserve(text.size());
  compactInto(out, text, false);
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  if (Result<void> ok = detail::validateDocument(text); !ok) return Unexpected(ok.error());
  return detail::indentValid(text, prefix, indent);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

namespace detail {

Result<void> validateDocument(std::string_view text) { return Validator(text).Run(); }

std::string indentValid(std::string_view valid, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(valid.size() * 2);
  indentInto(out, valid, prefix, indent);
  return out;
}

// Follows the same grammar as Validator::number(), but for text that must be a number from end to
// end. Hence the final comparison with the size, which refuses "01" after its first digit, and the
// early returns, which refuse "-", "+1" and "1.".
bool isValidNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

bool keyMatchesFold(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// ---- Writer ----

void Writer::Int(std::int64_t v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Float(double v, int bits) {
  if (!std::isfinite(v)) {
    Fail(Errorf("json: unsupported value: %s", FormatFloat(v, 'g', -1, bits)));
    // A null is still written in place of the refused value, so the output keeps its shape while
    // the recorded error tells the caller to discard it.
    Null();
    return;
  }
  // Go's floatEncoder: 'f' unless the magnitude is tiny or huge, then 'e' with the
  // exponent's leading zero dropped (1e-07 -> 1e-7).
  const double a = std::fabs(v);
  char fmt = 'f';
  // Zero lies below the lower limit but must stay in the plain format; otherwise it would come out
  // with an exponent.
  if (a != 0) {
    // The 32-bit case compares as float because 1e-6f widened to a double is slightly below 1e-6
    // and would wrongly count as tiny.
    if (bits == 64 ? (a < 1e-6 || a >= 1e21)
                   : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)) {
      fmt = 'e';
    }
  }
  std::string s = FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    const std::size_t n = s.size();
    // Only a negative two-digit exponent with a leading zero is shortened. "1e-07" has 'e' fourth
    // from the end, so the 7 moves over the 0 and the last byte goes; "1e+21" and "1e-10" stay as
    // they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

void Writer::String(std::string_view s) { appendString(out, s); }

// The caller owns first and sets it to true for each new object. Whoever calls this must write
// exactly one value before the next key.
void Writer::Key(std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  appendString(out, key);
  out.push_back(':');
}

void Writer::TimeValue(const Time& t) {
  const int year = t.Year();
  // Four digits are all the format has for a year, so values outside 0 to 9999 are refused before
  // anything is written.
  if (year < 0 || year > 9999) {
    Fail(NewError(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]"));
    Null();
    return;
  }
  out.push_back('"');
  out += t.RFC3339Nano();
  out.push_back('"');
}

void Writer::NumberValue(const Number& n) {
  if (n.Text().empty()) {
    out.push_back('0');
    return;
  }
  if (!isValidNumber(n.Text())) {
    // The base:: prefix matters: plain Quote would find the JSON quoting function of the enclosing
    // namespace, which escapes differently.
    Fail(Errorf("json: invalid number literal %s", base::Quote(n.Text())));
    Null();
    return;
  }
  out += n.Text();
}

void Writer::RatValue(const Rat& r) { appendString(out, r.DecimalString()); }

// Embeds text produced elsewhere, so it is validated before being compacted with the HTML-safe
// escapes. Empty text counts as null. For a syntax error only the message is passed on, as its
// offset refers to raw and not to the output.
void Writer::Json(std::string_view raw, std::string_view type_name) {
  if (raw.empty()) {
    Null();
    return;
  }
  if (Result<void> ok = validateDocument(raw); !ok) {
    const SyntaxError* se = As<SyntaxError>(ok.error());
    Fail(Errorf("json: error calling MarshalJSON for type %s: %s", type_name,
                se ? se->msg : ok.error().Text()));
    Null();
    return;
  }
  compactInto(out, raw, true);
}

void Writer::TreeValue(const Value& v) {
  switch (v.kind_) {
    case Value::Kind::kNull:
      Null();
      return;
    case Value::Kind::kBool:
      Bool(v.bool_);
      return;
    case Value::Kind::kNumber:
      if (!isValidNumber(v.text_)) {
        // These are the texts the floating-point constructors store for values JSON cannot
        // express, and they get the same message as Writer::Float gives.
        if (v.text_ == "NaN" || v.text_ == "+Inf" || v.text_ == "-Inf") {
          Fail(Errorf("json: unsupported value: %s", v.text_));
        } else {
          Fail(Errorf("json: invalid number literal %s", base::Quote(v.text_)));
        }
        Null();
        return;
      }
      out += v.text_;
      return;
    case Value::Kind::kString:
      appendString(out, v.text_);
      return;
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      break;
  }
  // Counts open containers across the recursion, with the same limit as the validator. Each way
  // out after this point has to undo the increment, or later siblings would seem deeper than they
  // are.
  if (++depth > kMaxDepth) {
    Fail(Errorf("json: unsupported value: nested deeper than %d levels", kMaxDepth));
    --depth;
    return;
  }
  if (v.kind_ == Value::Kind::kArray) {
    out.push_back('[');
    bool first = true;
    for (const Value& x : v.items_) {
      if (!first) out.push_back(',');
      first = false;
      TreeValue(x);
    }
    out.push_back(']');
  } else {
    bool first = true;
    out.push_back('{');
    if (sort_keys) {
      // Sorts pointers, so neither the members nor their order in the tree change. Keys are
      // compared byte by byte, not by any language's alphabet, and nested objects are sorted too
      // because sort_keys stays set through the recursion.
      std::vector<const Value::Member*> sorted;
      sorted.reserve(v.members_.size());
      for (const Value::Member& m : v.members_) sorted.push_back(&m);
      std::stable_sort(
          sorted.begin(), sorted.end(),
          [](const Value::Member* a, const Value::Member* b) { return a->key < b->key; });
      for (const Value::Member* m : sorted) {
        Key(m->key, first);
        TreeValue(m->value);
      }
    } else {
      for (const Value::Member& m : v.members_) {
        Key(m.key, first);
        TreeValue(m.value);
      }
    }
    out.push_back('}');
  }
  --depth;
}

// ---- Reader ----

Reader::Kind Reader::Peek() {
  skipWs();
  switch (s_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return Kind::kNumber;
  }
}

bool Reader::ReadBool() {
  skipWs();
  if (s_[pos_] == 't') {
    pos_ += 4;
    return true;
  }
  pos_ += 5;
  return false;
}

std::string_view Reader::ReadNumber() {
  skipWs();
  const std::size_t start = pos_;
  // Collects the bytes that can occur in a number without checking their order, which validation
  // has settled. The bounds check is needed because a top-level number may end the input. The
  // result is a view into the input.
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++pos_;
    } else {
      break;
    }
  }
  return s_.substr(start, pos_ - start);
}

// Returns a view into the input when no decoding is needed, and otherwise a view of scratch_. The
// next call may overwrite scratch_, so a caller must copy the result if it is needed after that.
std::string_view Reader::ReadString() {
  skipWs();
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool high = false;
  while (true) {
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      // Slow path: find the end, then unescape.
      while (true) {
        const char d = s_[pos_];
        if (d == '"') break;
        // Steps over an escape as two bytes, so an escaped quote is not taken for the end. The
        // scan continues from the first backslash, and the body is then cut from start, which
        // takes in the plain bytes before it.
        pos_ += d == '\\' ? 2 : 1;
      }
      scratch_.clear();
      unescapeInto(scratch_, s_.substr(start, pos_ - start));
      ++pos_;
      return scratch_;
    }
    high |= c >= 0x80;
    ++pos_;
  }
  std::string_view body = s_.substr(start, pos_ - start);
  ++pos_;
  // Pure ASCII needs no UTF-8 check, so the bytes are examined again only when one of 0x80 or
  // above was seen.
  if (high && !utf8::Valid(body)) {
    scratch_.clear();
    unescapeInto(scratch_, body);
    return scratch_;
  }
  return body;
}

void Reader::BeginObject() {
  skipWs();
  ++pos_;
}

// Leaves the reader just before the value, which the caller must read or skip before calling
// again. The comma is consumed here, at the start of the following call, and the closing brace is
// consumed when false is returned. key may be a view of scratch_, to be copied before the value is
// read.
bool Reader::NextKey(std::string_view& key) {
  skipWs();
  if (s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (s_[pos_] == ',') ++pos_;
  key = ReadString();
  skipWs();
  ++pos_;  // ':'
  return true;
}

void Reader::BeginArray() {
  skipWs();
  ++pos_;
}

// Works like NextKey: after true the caller must consume one element, and after false the closing
// bracket is already behind.
bool Reader::NextElement() {
  skipWs();
  if (s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (s_[pos_] == ',') ++pos_;
  return true;
}

// Passes over one value of whatever kind and returns its raw text. A scalar leaves depth at 0, so
// the loop body runs once; a container keeps it going until its own bracket closes. Strings are
// stepped over whole, so brackets inside them are not counted.
std::string_view Reader::Skip() {
  skipWs();
  const std::size_t start = pos_;
  int depth = 0;
  do {
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (isSpace(c) || c == ',' || c == ':') {
      ++pos_;
    } else {
      // A literal or a number: up to the next delimiter.
      while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' &&
             s_[pos_] != ']' && s_[pos_] != ':') {
        ++pos_;
      }
    }
  } while (depth > 0);
  return s_.substr(start, pos_ - start);
}

void Reader::ReadTree(Value& v) {
  // Starting from null also clears the value of a repeated key, so nothing of the earlier one is
  // merged into the later.
  v = Value();
  switch (Peek()) {
    case Kind::kNull:
      SkipNull();
      return;
    case Kind::kBool:
      v = Value(ReadBool());
      return;
    case Kind::kNumber:
      v.kind_ = Kind::kNumber;
      v.text_ = ReadNumber();
      return;
    case Kind::kString:
      v.kind_ = Kind::kString;
      v.text_ = ReadString();
      return;
    case Kind::kArray:
      v.kind_ = Kind::kArray;
      BeginArray();
      while (NextElement()) {
        v.items_.emplace_back();
        // The recursion fills only the new element and does not touch v.items_, so the reference
        // from back() holds until it returns.
        ReadTree(v.items_.back());
      }
      return;
    case Kind::kObject: {
      v.kind_ = Kind::kObject;
      BeginObject();
      // Duplicate keys keep the first position and the last value; big objects get an index
      // so that finding duplicates stays linear.
      constexpr std::size_t kIndexFrom = 32;
      std::unordered_map<std::string, std::size_t> index;
      std::string_view key;
      while (NextKey(key)) {
        // Equal to the member count means the key is new; a smaller number is the position of an
        // earlier member with that key. For {"a":1,"b":2,"a":3} the third key finds 0, and the
        // result is a = 3 followed by b = 2.
        std::size_t at = v.members_.size();
        if (v.members_.size() < kIndexFrom) {
          for (std::size_t i = 0; i < v.members_.size(); ++i) {
            if (v.members_[i].key == key) {
              at = i;
              break;
            }
          }
        } else {
          // The index is built once, when the object has reached kIndexFrom members, and from then
          // on each new key enters it with the position it is about to take in members_.
          if (index.empty()) {
            for (std::size_t i = 0; i < v.members_.size(); ++i) index.emplace(v.members_[i].key, i);
          }
          auto [it, inserted] = index.emplace(std::string(key), v.members_.size());
          if (!inserted) at = it->second;
        }
        if (at == v.members_.size()) {
          // The key is copied before the value is read, because reading a string inside the value
          // can overwrite the scratch_ that key points to.
          v.members_.push_back(Value::Member{std::string(key), Value()});
        }
        ReadTree(v.members_[at].value);
      }
      return;
    }
  }
}

namespace {
std::string describeNext(Reader& r, Reader::Kind k) {
  switch (k) {
    case Reader::Kind::kNull:
      return "null";
    case Reader::Kind::kBool:
      return "bool";
    case Reader::Kind::kNumber:
      return "number";
    case Reader::Kind::kString:
      return "string";
    case Reader::Kind::kArray:
      return "array";
    case Reader::Kind::kObject:
      return "object";
  }
  (void)r;
  return "value";
}
}  // namespace

// The kind is named before Skip() moves past the value. Consuming it lets the caller go on with
// the rest of the document after the mismatch.
bool Reader::Mismatch(std::string_view go_type) {
  std::string what = describeNext(*this, Peek());
  Skip();
  return Fail(std::move(what), go_type, Error());
}

// Takes text that was already read, so unlike Mismatch it has nothing to skip.
bool Reader::NumberMismatch(std::string_view text, std::string_view go_type) {
  return Fail("number " + std::string(text), go_type, Error());
}

bool Reader::Fail(std::string what, std::string_view go_type, const Error& cause) {
  // Only the first failure is kept; later ones leave the stored details alone. The result is false
  // in both cases, so callers can return it directly.
  if (failed_) return false;
  failed_ = true;
  quoted_ = false;
  what_ = std::move(what);
  type_ = go_type;
  cause_ = cause;
  return false;
}

bool Reader::QuotedMismatch(std::string_view quoted_text, std::string_view go_type) {
  // Checked here as well as in Fail, since otherwise quoted_ would be set on an earlier, ordinary
  // failure and change its message. It is set after Fail because Fail clears it.
  if (failed_) return false;
  Fail(std::string(quoted_text), go_type, Error());
  quoted_ = true;
  return false;
}

bool Reader::UnquotedMismatch(std::string_view go_type) {
  Skip();
  return QuotedMismatch("unquoted value", go_type);
}

// The path is stored innermost part first, as it is gathered on the way out of nested values, and
// TakeError reads it backwards.
void Reader::PrependKey(std::string_view key) { path_.emplace_back(key); }
void Reader::PrependIndex(std::size_t i) { path_.push_back("[" + std::to_string(i) + "]"); }

Error Reader::TakeError() {
  std::string path;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    // Index parts attach without a dot. With path_ holding "name", "[2]", "items" the result is
    // items[2].name.
    if (!path.empty() && (*it)[0] != '[') path.push_back('.');
    path += *it;
  }
  if (quoted_) {
    return NewError(Sprintf(
        "json: invalid use of ,string struct tag, trying to unmarshal %s into %s of type %s", what_,
        path.empty() ? std::string("value") : base::Quote(path), type_));
  }
  Error typed = NewTypedError(TypeError{what_, path, type_});
  // A failure without a cause gives the typed error alone; with one, a single error wraps both.
  if (!cause_) return typed;
  return Errorf("%w: %w", typed, cause_);
}

bool Reader::ParseInt64(std::string_view text, std::int64_t& v) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text such as "1.5" or "1e3" stops before the end and is refused, as is a value out of range.
  // In the first case v has already received the leading digits, so it must not be used unless the
  // result is true.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool Reader::ParseUint64(std::string_view text, std::uint64_t& v) {
  // Go's ParseUint refuses any sign, "-0" included.
  if (!text.empty() && text[0] == '-') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool Reader::ParseDouble(std::string_view text, double& v) { return parseFloating(text, v); }
// Parses at float precision directly, so the range is that of float: "1e39" fails here although
// ParseDouble accepts it, and "1e-60" becomes zero.
bool Reader::ParseFloat32(std::string_view text, float& v) { return parseFloating(text, v); }

}  // namespace detail
}  // namespace zelvor::base::json
