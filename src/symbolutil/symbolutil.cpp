#include "symbolutil/symbolutil.h"

#include <cstdlib>

#include <re2/re2.h>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace zelvor::symbolutil {

bool IsOptionsInstrument(std::string_view symbol) {
  static const re2::RE2 kPattern(R"(^[A-Za-z]+-\d{1,2}[A-Za-z]{3}\d{2}-\d+-[CPcp]$)");
  std::string_view s = base::TrimSpace(symbol);
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kPattern);
}

const std::map<std::string, std::string>& FeedAliases() {
  static const std::map<std::string, std::string> kTable = {{"NG", "NATGAS"}, {"USOUSD", "USOIL"}};
  return kTable;
}

std::string FeedAlias(std::string_view symbol) {
  std::string up = base::ToUpper(symbol);
  const auto& table = FeedAliases();
  if (auto it = table.find(up); it != table.end()) return it->second;
  return up;
}

base::Result<void> ValidateFeedAliases(const std::map<std::string, std::string>& table) {
  for (const auto& [k, v] : table) {
    if (k.empty() || v.empty()) {
      return base::Unexpected(base::Errorf("empty alias entry %q -> %q", k, v));
    }
    if (k != base::ToUpper(k) || v != base::ToUpper(v)) {
      return base::Unexpected(base::Errorf(
          "alias entry %q -> %q must be uppercase (lookup upper-cases its input)", k, v));
    }
    if (k == v) return base::Unexpected(base::Errorf("alias %q maps to itself", k));
    if (table.contains(v)) {
      return base::Unexpected(
          base::Errorf("alias chain: %q -> %q, and %q is itself an alias key", k, v, v));
    }
  }
  return {};
}

namespace {

base::Result<void> checkAliases(const std::map<std::string, std::string>& table) {
  if (auto r = ValidateFeedAliases(table); !r) {
    return base::Unexpected(base::Errorf("symbolutil: invalid feed alias map: %v", r.error()));
  }
  return {};
}

}  // namespace

base::Result<void> CheckFeedAliasesAtStart() { return checkAliases(FeedAliases()); }

void MustBeValidFeedAliases(const std::map<std::string, std::string>& table) {
  if (auto r = checkAliases(table); !r) {
    base::Log(r.error().Text());
    std::exit(1);
  }
}

namespace {

// The built-in table is checked once when the program starts, whichever part of it uses the
// table first. The logger and the table are function-local statics, safe to reach this early.
[[maybe_unused]] const bool kFeedAliasesChecked = (MustBeValidFeedAliases(FeedAliases()), true);

}  // namespace

}  // namespace zelvor::symbolutil
