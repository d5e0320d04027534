#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/strconv.h"
#include "base/utf8.h"

namespace zelvor::base {

// The copy constructor runs through here, and since no move operations are declared, moves do too,
// so s_ is kept valid in this one place. A Stringer argument holds its text in owned_ and views it
// through s_; copying the view as it is would leave it pointing into o. A string argument views
// the caller's memory, which must outlive every copy.
FmtArg& FmtArg::operator=(const FmtArg& o) {
  if (this == &o) return *this;
  kind_ = o.kind_;
  b_ = o.b_;
  i_ = o.i_;
  u_ = o.u_;
  f_ = o.f_;
  bits_ = o.bits_;
  owned_ = o.owned_;
  // A view of the argument's own storage must follow the copy.
  s_ = (o.s_.data() == o.owned_.data()) ? std::string_view(owned_) : o.s_;
  err_ = o.err_;
  list_ = o.list_;
  type_ = o.type_;
  return *this;
}

// Holds the parsed flags of one verb and appends to a string owned by the caller. Routines that
// must not pad with zeros clear the zero flag around the call and put it back, because a list
// reuses one Formatter, flags included, for all its elements.
struct Formatter {
  // Flags of the verb being printed.
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
  std::string& out;

  explicit Formatter(std::string& o) : out(o) {}

  void resetFlags() {
    minus = plus = space = zero = sharp = false;
    wid_present = prec_present = false;
    wid = prec = 0;
  }

  // Callers pass the width minus the text length without checking it; a text that is already wide
  // enough gives n <= 0 and adds nothing.
  void writePadding(int n) {
    if (n <= 0) return;
    char c = (zero && !minus) ? '0' : ' ';
    out.append(static_cast<std::size_t>(n), c);
  }

  // Pads s (measured in runes) to the width.
  void pad(std::string_view s) {
    // The width counts runes, not bytes: %5s of the two-byte "\xC3\xA9" gets four spaces.
    if (!wid_present || wid == 0) {
      out.append(s);
      return;
    }
    int width = static_cast<int>(utf8::RuneCount(s));
    if (minus) {
      out.append(s);
      bool z = zero;
      zero = false;
      writePadding(wid - width);
      zero = z;
    } else {
      writePadding(wid - width);
      out.append(s);
    }
  }

  // Go's fmt.fmtInteger. Zero padding to the width works as a precision that counts the sign
  // but not a "0x" prefix, so %#08x of 255 is "0x000000ff", as in Go. A precision of 0 prints
  // nothing for the value 0, only padding.
  void fmtInteger(std::uint64_t u, bool neg, int base, bool upper) {
    int min_digits = 0;
    if (prec_present) {
      min_digits = prec;
      // This case returns before the sign is handled, so %+.0d of 0 prints no '+' either. The zero
      // flag is cleared so that the padding is spaces.
      if (prec == 0 && u == 0) {
        bool z = zero;
        zero = false;
        writePadding(wid);
        zero = z;
        return;
      }
    } else if (zero && !minus && wid_present) {
      min_digits = wid;
      // The sign takes one column of the width. For %05d of -42, min_digits goes from 5 to 4, the
      // digits become 0042 and the result is -0042.
      if (neg || plus || space) --min_digits;
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string num;  // built backwards
    // The body runs at least once, so the value 0 still yields the digit "0".
    do {
      num += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u > 0);
    while (static_cast<int>(num.size()) < min_digits) num += '0';
    if (sharp) {
      // The prefixes are spelled backwards because the whole text is reversed below.
      if (base == 16) num += upper ? "X0" : "x0";
      // The last character added is the leading digit. An octal number that already starts with 0,
      // through its value or its precision, gets no second one: %#o of 8 is 010, of 0 just 0.
      if (base == 8 && num.back() != '0') num += '0';
      if (base == 2) num += "b0";
    }
    // The sign is added last so that the reversal puts it in front of any prefix and zeros.
    if (neg) {
      num += '-';
    } else if (plus) {
      num += '+';
    } else if (space) {
      num += ' ';
    }
    std::reverse(num.begin(), num.end());
    // Zeros were placed above; an explicit precision turns zero padding into spaces.
    bool z = zero;
    zero = false;
    pad(num);
    zero = z;
  }

  // Formats through FormatFloat, then works on a text that is sure to start with a sign, so num[0]
  // is the sign and num[1] the first digit or the letter of Inf or NaN. default_prec applies when
  // the verb has no precision; -1 asks for the shortest text.
  void fmtFloat(double v, int bits, char verb, int default_prec) {
    int p = prec_present ? prec : default_prec;
    std::string num = FormatFloat(v, verb, p, bits);
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (space && num[0] == '+' && !plus) num[0] = ' ';
    // Infinities and NaN are padded with spaces even under the 0 flag. NaN drops its sign unless
    // '+' or ' ' was given, while a positive infinity keeps its '+', so %v prints NaN but +Inf.
    if (num[1] == 'I' || num[1] == 'N') {
      bool z = zero;
      zero = false;
      if (num[1] == 'N' && !space && !plus) num.erase(0, 1);
      pad(num);
      zero = z;
      return;
    }
    if (plus || num[0] != '+') {
      // The sign must come before the zeros. For %08.3f of -3.14159, num is "-3.142" with 6
      // characters: '-' is written, then two zeros, then "3.142", giving -003.142.
      if (zero && !minus && wid_present && wid > static_cast<int>(num.size())) {
        out += num[0];
        writePadding(wid - static_cast<int>(num.size()));
        out.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    // The '+' was only added to give every number a sign slot; nobody asked for it, so it is cut
    // off before the width is measured.
    pad(std::string_view(num).substr(1));
  }

  // The first prec runes of s when a precision is given.
  std::string_view truncated(std::string_view s) const {
    if (!prec_present) return s;
    std::size_t n = 0, i = 0;
    // Stepping by whole runes keeps the cut off the middle of a character: %.2s of "h\xC3\xA9llo"
    // keeps three bytes.
    while (i < s.size() && n < static_cast<std::size_t>(prec)) {
      i += utf8::DecodeRune(s.substr(i)).width;
      ++n;
    }
    return s.substr(0, i);
  }

  // Go's strconv.CanBackquote: %#q prints `s` when s holds no control character but tab, no
  // backquote, no invalid UTF-8 and no byte order mark.
  static bool canBackquote(std::string_view s) {
    while (!s.empty()) {
      const auto d = utf8::DecodeRune(s);
      s.remove_prefix(d.width);
      if (d.width > 1) {
        if (d.rune == 0xFEFF) return false;
        continue;
      }
      // Reached only for one-byte results, where the error rune marks an invalid byte. A properly
      // encoded U+FFFD takes three bytes and was accepted above.
      if (d.rune == utf8::kRuneError) return false;
      if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
    }
    return true;
  }

  void fmtString(std::string_view s, char verb) {
    switch (verb) {
      case 'v':
      case 's':
        pad(truncated(s));
        return;
      case 'q': {
        // The cut comes before quoting, so the precision counts runes of the source and not quotes
        // or escapes: %.3q of "abcdef" is "abc" in quotes.
        s = truncated(s);
        if (sharp && canBackquote(s)) {
          pad("`" + std::string(s) + "`");
          return;
        }
        pad(plus ? QuoteToASCII(s) : Quote(s));
        return;
      }
      case 'x':
      case 'X': {
        // Go's fmtSbx: the precision limits the bytes; '#' puts one 0x before the whole text,
        // or before each byte when ' ' also separates the bytes.
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        const char* prefix = verb == 'X' ? "0X" : "0x";
        std::size_t n = s.size();
        if (prec_present && static_cast<std::size_t>(prec) < n) n = static_cast<std::size_t>(prec);
        // An empty text gets no 0x prefix even under '#', only the padding.
        if (n == 0) {
          if (wid_present) writePadding(wid);
          return;
        }
        std::string h;
        if (sharp) h += prefix;
        for (std::size_t i = 0; i < n; ++i) {
          // For "hi", % x gives 68 69 and %# x gives 0x68 0x69; without the space flag the single
          // prefix added above stands for the whole text.
          if (space && i > 0) {
            h += ' ';
            if (sharp) h += prefix;
          }
          const auto c = static_cast<unsigned char>(s[i]);
          h += digits[c >> 4];
          h += digits[c & 0xF];
        }
        pad(h);
        return;
      }
      default:
        break;
    }
  }

  // The constructors leave type_ empty for bool, string, error and nil. The first three are named
  // here; nil yields an empty name, so callers test for it first.
  static const char* typeName(const FmtArg& a) {
    switch (a.kind_) {
      case FmtArg::Kind::kBool:
        return "bool";
      case FmtArg::Kind::kString:
        return "string";
      case FmtArg::Kind::kError:
        return "*errors.errorString";
      default:
        return a.type_;
    }
  }

  void badVerb(char verb, const FmtArg& a) {
    out += "%!";
    out += verb;
    out += '(';
    if (a.kind_ == FmtArg::Kind::kNil) {
      out += "<nil>";
    } else {
      out += typeName(a);
      out += '=';
      // A fresh Formatter on the same output prints the value without the failed verb's flags and
      // width. The recursion ends because every kind accepts 'v'.
      Formatter inner(out);
      inner.printArg(a, 'v');
    }
    out += ')';
  }

  void printArg(const FmtArg& a, char verb) {
    if (verb == 'T') {
      pad(a.kind_ == FmtArg::Kind::kNil ? "<nil>" : typeName(a));
      return;
    }
    switch (a.kind_) {
      case FmtArg::Kind::kNil:
        if (verb == 'v') {
          pad("<nil>");
        } else {
          badVerb(verb, a);
        }
        return;
      case FmtArg::Kind::kBool:
        if (verb == 't' || verb == 'v') {
          pad(a.b_ ? "true" : "false");
        } else {
          badVerb(verb, a);
        }
        return;
      case FmtArg::Kind::kInt:
      case FmtArg::Kind::kUint: {
        bool neg = a.kind_ == FmtArg::Kind::kInt && a.i_ < 0;
        // The magnitude is negated in unsigned arithmetic, since the smallest int64 has no
        // positive int64 counterpart. For that value the result is 9223372036854775808, which
        // fmtInteger prints after a '-'.
        std::uint64_t u = a.kind_ == FmtArg::Kind::kUint ? a.u_
                          : neg                          ? (0 - static_cast<std::uint64_t>(a.i_))
                                                         : static_cast<std::uint64_t>(a.i_);
        switch (verb) {
          case 'v':
          case 'd':
            fmtInteger(u, neg, 10, false);
            return;
          case 'x':
            fmtInteger(u, neg, 16, false);
            return;
          case 'X':
            fmtInteger(u, neg, 16, true);
            return;
          case 'o':
            fmtInteger(u, neg, 8, false);
            return;
          case 'b':
            fmtInteger(u, neg, 2, false);
            return;
          case 'c': {
            std::string s;
            // Negative numbers and values above the largest rune become the error rune; the test
            // precedes the narrowing to char32_t, which would otherwise fold large values into
            // valid ones.
            utf8::AppendRune(s, neg || u > utf8::kMaxRune ? utf8::kRuneError : char32_t(u));
            pad(s);
            return;
          }
          case 'q':
            pad(QuoteRune(neg || u > utf8::kMaxRune ? utf8::kRuneError : char32_t(u)));
            return;
          case 'U': {
            std::string s = "U+";
            const char* digits = "0123456789ABCDEF";
            std::string h;
            std::uint64_t x = u;
            do {
              h += digits[x % 16];
              x /= 16;
            } while (x > 0);
            while (h.size() < 4) h += '0';
            std::reverse(h.begin(), h.end());
            pad(s + h);
            return;
          }
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'g':
          case 'G':
          default:
            badVerb(verb, a);
            return;
        }
      }
      case FmtArg::Kind::kFloat:
        switch (verb) {
          case 'v':
          case 'g':
          case 'G':
            fmtFloat(a.f_, a.bits_, verb == 'G' ? 'G' : 'g', -1);
            return;
          case 'e':
          case 'E':
            fmtFloat(a.f_, a.bits_, verb, 6);
            return;
          case 'f':
          case 'F':
            fmtFloat(a.f_, a.bits_, 'f', 6);
            return;
          default:
            badVerb(verb, a);
            return;
        }
      case FmtArg::Kind::kString:
      case FmtArg::Kind::kStringer:
        if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          fmtString(a.s_, verb);
        } else {
          badVerb(verb, a);
        }
        return;
      case FmtArg::Kind::kError:
        if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' ||
            verb == 'w') {
          fmtString(a.err_.Text(), verb == 'w' ? 'v' : verb);
        } else {
          badVerb(verb, a);
        }
        return;
      // Flags, width and precision apply to each element, not to the bracketed whole: %3d of {1,
      // 2} prints [  1   2]. An unsuitable verb is likewise reported per element.
      case FmtArg::Kind::kList: {
        std::string inner;
        Formatter f(inner);
        f.plus = plus, f.space = space, f.zero = zero, f.sharp = sharp, f.minus = minus;
        f.wid_present = wid_present, f.wid = wid, f.prec_present = prec_present, f.prec = prec;
        out += '[';
        for (std::size_t i = 0; i < a.list_.size(); ++i) {
          if (i > 0) out += ' ';
          // f writes into inner by reference, so clearing it readies the same Formatter for the
          // next element.
          inner.clear();
          f.printArg(a.list_[i], verb);
          out += inner;
        }
        out += ']';
        return;
      }
    }
  }
};

namespace {

// Go's parsenum: the digits at format[i], if any. A number that grows past the limit takes
// the rest of the format with it (and the verb is then missing), as in Go.
std::optional<int> parseNum(std::string_view format, std::size_t& i) {
  std::optional<int> num;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // The test runs before the next digit is taken, so the largest number that can come out is
    // 1000000 * 10 + 9, which fits an int. Moving i to the end makes FormatArgs report the missing
    // verb.
    if (num && *num > kMaxFormatWidth) {
      i = format.size();
      return std::nullopt;
    }
    num = num.value_or(0) * 10 + (format[i] - '0');
  }
  return num;
}

// Go's intFromArg: a width or precision taken from an integer argument within the limit.
std::optional<int> intFromArg(std::span<const FmtArg> args, std::size_t argi) {
  if (argi >= args.size() || args[argi].kind() != FmtArg::Kind::kInt) return std::nullopt;
  // Only plain integer widths are supported, as in Go.
  const std::string text = FormatArgs("%d", args.subspan(argi, 1));
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  // The range is tested on the 64-bit value, before the cast to int could wrap something like 1 <<
  // 40 into a plausible width.
  if (v > kMaxFormatWidth || v < -kMaxFormatWidth) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

// argi is the next unused argument. Widths and precisions given as '*' take theirs before the verb
// does, and argi may run past the end when arguments are lacking, so every access is checked
// first.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Formatter f(out);
  std::size_t argi = 0;
  const std::size_t end = format.size();
  std::size_t i = 0;
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    f.resetFlags();
    // Flags.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // '-' wins over '0' in either order: a later '0' is ignored here, and a later '-' clears
        // the flag below.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      if (auto n = intFromArg(args, argi)) {
        f.wid = *n;
        f.wid_present = true;
        // A negative width from an argument means left alignment: -3 and 7 under %*d print 7 and
        // two spaces. intFromArg has bounded the value, so negating it can't overflow.
        if (f.wid < 0) {
          f.minus = true;
          f.wid = -f.wid;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      // The argument is used up even when it was refused, so the verb still gets the one meant for
      // it.
      ++argi;
    } else if (auto n = parseNum(format, i)) {
      f.wid = *n;
      f.wid_present = true;
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      // A '.' without digits counts as precision 0, the value resetFlags left in prec.
      f.prec_present = true;
      if (i < end && format[i] == '*') {
        ++i;
        auto n = intFromArg(args, argi);
        if (n && *n >= 0) {
          f.prec = *n;
        } else {
          // A negative precision means nothing, as in Go.
          f.prec_present = false;
          out += "%!(BADPREC)";
        }
        ++argi;
      } else if (auto n = parseNum(format, i)) {
        f.prec = *n;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto d = utf8::DecodeRune(format.substr(i));
    i += d.width;
    char32_t verb = d.rune;
    // %% takes no argument and ignores any flags or width before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      utf8::AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (verb > 0x7f) {
      f.badVerb('?', a);
      continue;
    }
    char v = static_cast<char>(verb);
    if (v == 'w') {
      // A nil Error was turned into kNil by the FmtArg constructor, so it goes to badVerb and is
      // not collected as a cause.
      if (a.kind() == FmtArg::Kind::kError) {
        if (wrapped != nullptr) wrapped->push_back(a.error());
        f.printArg(a, 'w');
      } else {
        f.badVerb('w', a);
      }
      continue;
    }
    if (v == 'v') {
      f.sharp = false;  // %#v (Go syntax) is not supported: print %v.
      f.plus = false;   // %+v means "with field names" in Go, never a sign.
    }
    f.printArg(a, v);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      const FmtArg& a = args[k];
      if (a.kind() == FmtArg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += Formatter::typeName(a);
        out += '=';
        // A new Formatter keeps the flags of the last verb from leaking into the leftover
        // arguments.
        Formatter inner(out);
        inner.printArg(a, 'v');
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace zelvor::base
