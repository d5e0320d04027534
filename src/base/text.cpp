/*
 * Gives RE2 the matching, replacement and error-text behaviour of Go's regexp package, and
 * normalises text to NFC. Compile builds an Impl holding the RE2 program, the pattern and the
 * group names, which the other Regexp methods only read. Apart from Match, the searches go through
 * execute, which turns RE2's pieces into byte offsets. allMatches and replaceAll call it
 * repeatedly and decide how far to move on, above all after empty matches. ReplaceAll also expands
 * $name references in its replacement, using extractReference.
 */
#include "base/text.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace zelvor::base {

struct Regexp::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& options)
      : source(pattern), re(re2::StringPiece(pattern.data(), pattern.size()), options) {}

  std::string source;
  RE2 re;
  std::vector<std::string> names;  // index 0 is the whole match
};

namespace {

// Go's regexp/syntax texts for RE2's error codes (the two parsers share their design, and
// RE2's error argument is the same offending fragment that Go prints).
const char* goErrorCode(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "regexp/syntax: internal error";
  }
}

// RE2 reports no position for a group that did not take part; an empty input may come with
// a null data pointer, which would make such groups indistinguishable from empty ones.
std::string_view nonNull(std::string_view s) {
  return s.data() == nullptr ? std::string_view("") : s;
}

// Start and end offsets of each group (-1 when it did not take part), as Go's index slices.
using Offsets = std::vector<std::ptrdiff_t>;

// Runs one search from pos; ngroups counts the whole match as group 0 and must be at least 1 for
// callers that read out[0] and out[1]. On failure out is left as it was.
bool execute(const RE2& re, std::string_view text, std::size_t pos, int ngroups, Offsets& out) {
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(ngroups));
  // The whole text is passed with a start offset, not a suffix of it, so that anchors and word
  // boundaries see what comes before pos.
  const re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), ngroups)) return false;
  out.assign(2 * static_cast<std::size_t>(ngroups), -1);
  for (int i = 0; i < ngroups; ++i) {
    // Such a group keeps its -1 pair: (a)|(b) on "b" gives the offsets 0, 1, -1, -1, 0, 1.
    if (sub[i].data() == nullptr) continue;
    out[2 * i] = sub[i].data() - text.data();
    out[2 * i + 1] = out[2 * i] + static_cast<std::ptrdiff_t>(sub[i].size());
  }
  return true;
}

std::vector<std::string> groupsOf(std::string_view s, const Offsets& m) {
  std::vector<std::string> out(m.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A group that took no part becomes an empty string, which callers cannot tell from a group
    // that matched nothing.
    if (m[2 * i] >= 0) out[i] = std::string(s.substr(m[2 * i], m[2 * i + 1] - m[2 * i]));
  }
  return out;
}

std::size_t runeWidth(std::string_view s, std::size_t pos) {
  // Width 0 marks the end of the input; both loops below handle it separately, or they would stop
  // advancing.
  return pos < s.size() ? utf8::DecodeRune(s.substr(pos)).width : 0;
}

// Go's allMatches: an empty match right after the previous match is skipped, and the search
// always advances by at least one rune.
template <class Deliver>
void allMatches(const RE2& re, std::string_view s, int n, int ngroups, Deliver deliver) {
  const std::size_t end = s.size();
  Offsets m;
  std::ptrdiff_t prevMatchEnd = -1;
  int found = 0;
  // A negative n means no limit. pos may equal end, because an empty match can still be found
  // there.
  for (std::size_t pos = 0; (n < 0 || found < n) && pos <= end;) {
    if (!execute(re, s, pos, ngroups, m)) break;
    bool accept = true;
    // True only for an empty match at pos. With a* on "baaac" the results are "", "aaa" and "":
    // the empty match at 4 is dropped because it touches the end of "aaa", and the one at 5 is
    // kept.
    if (m[1] == static_cast<std::ptrdiff_t>(pos)) {
      if (m[0] == prevMatchEnd) accept = false;
      const std::size_t width = runeWidth(s, pos);
      // At the end of the input this steps past it and so ends the loop.
      pos = width > 0 ? pos + width : end + 1;
    } else {
      pos = static_cast<std::size_t>(m[1]);
    }
    prevMatchEnd = m[1];
    if (accept) {
      // m is reused by the next search, so deliver must copy whatever it wants to keep.
      deliver(m);
      ++found;
    }
  }
}

bool isNameRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  // Go's unicode.IsLetter or unicode.IsDigit.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// name and rest are views into the template, which must outlive them.
struct Reference {
  std::string_view name;
  int num = -1;  // -1 when the name is not a group number
  std::string_view rest;
};

// Go's extract: a leading "name" or "{name}" of a template after its '$'.
bool extractReference(std::string_view str, Reference& ref) {
  if (str.empty()) return false;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < str.size()) {
    const auto d = utf8::DecodeRune(str.substr(i));
    if (!isNameRune(d.rune)) break;
    i += d.width;
  }
  // No name follows, as in "$ 5" or "${}".
  if (i == 0) return false;
  // The name is as long as possible: "$1x" refers to a group called 1x, while "${1}x" is group 1
  // followed by an x.
  ref.name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    ++i;
  }
  ref.num = 0;
  for (char c : ref.name) {
    // Stopping here keeps num within int: the largest value still multiplied is 99999999, which
    // gives at most 999999999. Longer numbers are treated as names.
    if (c < '0' || c > '9' || ref.num >= 100000000) {
      ref.num = -1;
      break;
    }
    ref.num = ref.num * 10 + (c - '0');
  }
  // "0" is the whole match, but a number with a leading zero, such as "01", is looked up as a
  // name.
  if (ref.name[0] == '0' && ref.name.size() > 1) ref.num = -1;
  ref.rest = str.substr(i);
  return true;
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  RE2::Options options;
  // Bad patterns are returned to the caller as errors, so RE2 need not log them too.
  options.set_log_errors(false);
  auto impl = std::make_shared<Impl>(pattern, options);
  if (!impl->re.ok()) {
    return Unexpected(Errorf("error parsing regexp: %s: `%s`", goErrorCode(impl->re.error_code()),
                             impl->re.error_arg()));
  }
  // One entry per group plus the whole match. RE2 lists only named groups, so the others keep the
  // empty string: (?P<y>\d+)-(\d+) gives "", "y", "".
  impl->names.assign(static_cast<std::size_t>(impl->re.NumberOfCapturingGroups()) + 1, "");
  for (const auto& [index, name] : impl->re.CapturingGroupNames()) {
    impl->names[static_cast<std::size_t>(index)] = name;
  }
  return Regexp(std::move(impl));
}

// Ends the process on a bad pattern, so it suits patterns fixed in the code; patterns that arrive
// at run time belong in Compile.
Regexp Regexp::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "regexp: Compile(%s): %s\n", Quote(pattern).c_str(),
                 re.error().Text().c_str());
    std::abort();
  }
  return *std::move(re);
}

const std::string& Regexp::String() const { return impl_->source; }

int Regexp::NumSubexp() const { return impl_->re.NumberOfCapturingGroups(); }

const std::vector<std::string>& Regexp::SubexpNames() const { return impl_->names; }

int Regexp::SubexpIndex(std::string_view name) const {
  // Unnamed groups are stored under the empty string, so an empty name would otherwise find the
  // first of them.
  if (name.empty()) return -1;
  for (std::size_t i = 1; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Asks for no groups, which spares RE2 the work of locating the match.
bool Regexp::Match(std::string_view s) const {
  s = nonNull(s);
  return impl_->re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED,
                         nullptr, 0);
}

std::string Regexp::Find(std::string_view s) const {
  s = nonNull(s);
  Offsets m;
  // The empty result also stands for an empty match; FindSubmatch tells the two apart.
  if (!execute(impl_->re, s, 0, 1, m)) return "";
  return std::string(s.substr(m[0], m[1] - m[0]));
}

std::vector<std::string> Regexp::FindSubmatch(std::string_view s) const {
  s = nonNull(s);
  Offsets m;
  // No match gives an empty vector, while a match gives NumSubexp() + 1 entries, even if all of
  // them are empty strings.
  if (!execute(impl_->re, s, 0, NumSubexp() + 1, m)) return {};
  return groupsOf(s, m);
}

std::vector<std::string> Regexp::FindAll(std::string_view s, int n) const {
  s = nonNull(s);
  std::vector<std::string> out;
  allMatches(impl_->re, s, n, 1,
             [&](const Offsets& m) { out.emplace_back(s.substr(m[0], m[1] - m[0])); });
  return out;
}

std::vector<std::vector<std::string>> Regexp::FindAllSubmatch(std::string_view s, int n) const {
  s = nonNull(s);
  std::vector<std::vector<std::string>> out;
  allMatches(impl_->re, s, n, NumSubexp() + 1,
             [&](const Offsets& m) { out.push_back(groupsOf(s, m)); });
  return out;
}

namespace {

// Go's replaceAll: an empty match right after a previous match is not replaced, and the
// search always advances by at least one rune.
template <class Replace>
std::string replaceAll(const RE2& re, std::string_view src, int ngroups, Replace repl) {
  std::string out;
  std::size_t lastMatchEnd = 0;
  std::size_t searchPos = 0;
  Offsets m;
  // Includes the position at the end, where an empty match may still need replacing.
  while (searchPos <= src.size()) {
    if (!execute(re, src, searchPos, ngroups, m)) break;
    const auto a0 = static_cast<std::size_t>(m[0]);
    const auto a1 = static_cast<std::size_t>(m[1]);
    out.append(src.substr(lastMatchEnd, a0 - lastMatchEnd));
    // Skips an empty match that touches the previous one. Replacing a* by X in "baac" gives XbXcX:
    // the empty match at 3, right after "aa", adds nothing.
    if (a1 > lastMatchEnd || a0 == 0) repl(out, m);
    lastMatchEnd = a1;
    const std::size_t width = runeWidth(src, searchPos);
    // The match ends before the next rune does, so it was empty at searchPos; a whole rune is
    // stepped over to avoid finding it again or landing inside a sequence.
    if (searchPos + width > a1) {
      searchPos += width;
    } else if (searchPos + 1 > a1) {
      ++searchPos;  // only at the end of the input, where the width is 0
    } else {
      searchPos = a1;
    }
  }
  // Adds the text after the last match, which is all of src when nothing matched.
  out.append(src.substr(lastMatchEnd));
  return out;
}

}  // namespace

std::string Regexp::ReplaceAll(std::string_view src, std::string_view repl) const {
  src = nonNull(src);
  const auto& names = impl_->names;
  return replaceAll(impl_->re, src, NumSubexp() + 1, [&](std::string& out, const Offsets& m) {
    auto group = [&](std::size_t i) {
      // A group number that does not exist, or a group that took no part, inserts nothing.
      if (2 * i + 1 < m.size() && m[2 * i] >= 0) {
        out.append(src.substr(m[2 * i], m[2 * i + 1] - m[2 * i]));
      }
    };
    std::string_view tmpl = repl;
    while (!tmpl.empty()) {
      const std::size_t dollar = tmpl.find('$');
      if (dollar == std::string_view::npos) break;
      out.append(tmpl.substr(0, dollar));
      tmpl.remove_prefix(dollar + 1);
      // "$$" stands for one literal dollar sign.
      if (!tmpl.empty() && tmpl[0] == '$') {
        out += '$';
        tmpl.remove_prefix(1);
        continue;
      }
      Reference ref;
      if (!extractReference(tmpl, ref)) {
        out += '$';  // malformed: the '$' stands for itself
        continue;
      }
      tmpl = ref.rest;
      if (ref.num >= 0) {
        group(static_cast<std::size_t>(ref.num));
      } else {
        // A name that belongs to no group inserts nothing, and no error is raised.
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == ref.name && m[2 * i] >= 0) {
            group(i);
            break;
          }
        }
      }
    }
    out.append(tmpl);
  });
}

std::string Regexp::ReplaceAllLiteral(std::string_view src, std::string_view repl) const {
  src = nonNull(src);
  // '$' has no special meaning in this variant, so only the whole match is requested.
  return replaceAll(impl_->re, src, 1, [&](std::string& out, const Offsets&) { out.append(repl); });
}

std::string NFC(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);  // ASCII is its own normal form

  // utf8proc_map fails on malformed UTF-8, so the text is repaired first. Input with bad bytes
  // therefore comes back changed by more than normalisation.
  const std::string valid = utf8::ToValid(s);
  utf8proc_uint8_t* out = nullptr;
  // Composes sequences such as e followed by U+0301 into U+00E9. The length is given explicitly,
  // so zero bytes inside the text do not end it.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    // Only memory exhaustion gets here (the input is valid UTF-8): the text is still valid,
    // merely not normalised.
    std::free(out);
    return valid;
  }
  // utf8proc allocates the result with malloc, so it is copied and then released with free.
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

}  // namespace zelvor::base
