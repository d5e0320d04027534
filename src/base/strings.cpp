/*
 * Trims, splits, joins, compares and rewrites strings byte by byte. Case and white space follow
 * ASCII only, so the bytes of multi-byte UTF-8 sequences pass through unchanged. The trimming
 * functions return views into the caller's buffer, which must outlive them; the functions that
 * return strings make copies.
 */
#include "base/strings.h"

namespace zelvor::base {
namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at position 0 for ever, so the input comes back as one
  // piece.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  for (;;) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      // The remainder is added even when empty: "a," gives "a" and "", and an empty input gives
      // one empty piece.
      out.emplace_back(s);
      return out;
    }
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // False only after trailing white space, so no empty piece is ever added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match without using up input, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  for (;;) {
    auto pos = s.find(from);
    if (pos == std::string_view::npos) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, pos));
    out.append(to);
    // The search resumes after the match, so inserted text is never searched again.
    s.remove_prefix(pos + from.size());
  }
}

std::string QuotedBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  // body[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back: a three-byte character at 510 to 512 gives a cut at 510.
  std::size_t cut = kMaxQuotedBody;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "... (truncated)";
}

}  // namespace zelvor::base
