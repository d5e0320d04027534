#include "broker/connector.h"

#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker {

ConnectorPtr Unwrapped(const ConnectorPtr& c) {
  ConnectorPtr cur = c;
  for (int i = 0; i < 8 && cur; ++i) {
    auto* u = dynamic_cast<Unwrapper*>(cur.get());
    if (u == nullptr) break;
    ConnectorPtr inner = u->Unwrap();
    if (!inner) break;
    cur = std::move(inner);
  }
  return cur;
}

bool SameSymbol(const ConnectorPtr& c, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (auto canon = As<SymbolCanonicalizer>(c)) {
    return canon->CanonicalSymbol(a) == canon->CanonicalSymbol(b);
  }
  return false;
}

void SentOrderTimes::Note(const std::string& client_order_id) {
  constexpr std::size_t kKept = 4096;
  std::lock_guard lock(mu_);
  if (at_.size() >= kKept) at_.clear();
  at_[client_order_id] = timeutil::Now();
}

std::optional<base::Time> SentOrderTimes::Of(const std::string& client_order_id) const {
  std::lock_guard lock(mu_);
  if (auto it = at_.find(client_order_id); it != at_.end()) return it->second;
  return std::nullopt;
}

std::string MarketName(const ConnectorPtr& c, std::string_view symbol) {
  const std::string trimmed(base::TrimSpace(symbol));
  if (auto canon = As<SymbolCanonicalizer>(c)) {
    if (std::string name = canon->CanonicalSymbol(trimmed); !name.empty()) return name;
  }
  return base::ToUpper(trimmed);
}

std::string JoinedSymbol(std::string_view symbol, std::string_view separators) {
  std::string out;
  for (char ch : base::TrimSpace(symbol)) {
    if (separators.find(ch) == std::string_view::npos) out.push_back(ch);
  }
  return base::ToUpper(out);
}

base::Result<std::string> ResolveSymbol(const base::Context& ctx, const ConnectorPtr& c,
                                        const std::string& symbol) {
  if (auto resolver = As<SymbolResolver>(c)) return resolver->ResolveSymbol(ctx, symbol);
  return symbol;
}

namespace {

std::string symbolKey(std::string_view symbol) {
  std::string out;
  for (unsigned char ch : symbol) {
    if (std::isalnum(ch)) out.push_back(static_cast<char>(std::toupper(ch)));
  }
  return out;
}

}  // namespace

base::Error NewUnreadPositionRows(std::string_view venue, std::vector<Position> read,
                                  const std::vector<std::pair<std::string, base::Error>>& unread) {
  std::vector<std::string> names;
  std::vector<std::string> why;
  for (const auto& [symbol, err] : unread) {
    names.push_back(symbol);
    why.push_back(base::Sprintf("%s (%v)", symbol.empty() ? std::string("a row") : symbol, err));
  }
  std::string text = base::Sprintf(
      "%s: the positions could not be read whole -- %s could not be read, so what the account "
      "holds there cannot be told",
      venue, base::Join(why, ", "));
  return base::NewTypedError(
      UnreadPositionRows{.text = std::move(text), .read = std::move(read), .unread = names});
}

std::optional<double> PositionSizeOf(std::string_view text) {
  base::Result<double> v = base::ParseFloat(base::TrimSpace(text));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

base::Result<std::vector<Position>> PositionsFor(const base::Result<std::vector<Position>>& listed,
                                                 const ConnectorPtr& c, const std::string& symbol) {
  if (listed) return *listed;
  const UnreadPositionRows* partial = base::As<UnreadPositionRows>(listed.error());
  if (partial == nullptr) return base::Unexpected(listed.error());
  const std::string wanted = symbolKey(symbol);
  for (const std::string& name : partial->unread) {
    if (name.empty() || symbolKey(name) == wanted || SameSymbol(c, name, symbol)) {
      return base::Unexpected(listed.error());
    }
  }
  return partial->read;
}

bool CanHoldShort(const ConnectorPtr& c, const std::string& symbol) {
  auto holder = As<ShortHolder>(c);
  return !holder || holder->CanHoldShort(symbol);
}

}  // namespace zelvor::broker
