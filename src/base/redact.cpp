#include "base/redact.h"

#include "base/strings.h"
#include "base/text.h"

namespace zelvor::base {

namespace {

// A labelled secret: the label, then what usually separates it from its value (white space,
// quotes, ":" or "="), then the value itself.
const Regexp& labelledSecret() {
  static const Regexp re = Regexp::MustCompile(
      R"((?i)\b(api[-_]?key|api[-_]?secret|secret|signature|passphrase|token|password|)"
      R"(authorization|bearer)\b\s*['"]?\s*[:=]?\s*['"]?[A-Za-z0-9._\-+/=]{8,})");
  return re;
}

// A run long enough to be a key, a signature or a token without a label.
const Regexp& bareSecret() {
  static const Regexp re = Regexp::MustCompile(R"(\b[A-Za-z0-9+/=_\-]{32,}\b)");
  return re;
}

// The longest prefix of s of at most n bytes that does not end inside a UTF-8 sequence.
std::string_view cutAtRune(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  // Step back over continuation bytes to the start of the sequence that crosses the limit (at
  // most three: stray continuation bytes of invalid text must not empty it).
  while (cut > 0 && n - cut < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string redactUncut(std::string_view s) {
  std::string out = labelledSecret().ReplaceAllLiteral(s, kRedacted);
  return bareSecret().ReplaceAllLiteral(out, kRedacted);
}

// Where a kept text stands while the patterns run: control characters around it end any run of
// key characters, so neither pattern takes in a marker or what borders it.
std::string keptMarker(std::size_t i) { return "\x01kept" + std::to_string(i) + "\x01"; }

}  // namespace

std::string RedactSecrets(std::string_view s) {
  if (s.empty()) return {};
  std::string out = redactUncut(s);
  out.resize(cutAtRune(out, kMaxRedactedBytes).size());
  return out;
}

std::string RedactSecrets(std::string_view s, const std::vector<std::string>& keep) {
  if (s.empty()) return {};
  std::string marked(s);
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i].empty() || marked.find(keep[i]) == std::string::npos) continue;
    marked = ReplaceAll(marked, keep[i], keptMarker(i));
    used.push_back(i);
  }
  std::string out = redactUncut(marked);
  for (std::size_t i : used) out = ReplaceAll(out, keptMarker(i), keep[i]);
  out.resize(cutAtRune(out, kMaxRedactedBytes).size());
  return out;
}

}  // namespace zelvor::base
