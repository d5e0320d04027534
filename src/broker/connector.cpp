#include "broker/connector.h"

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

base::Result<std::string> ResolveSymbol(const base::Context& ctx, const ConnectorPtr& c,
                                        const std::string& symbol) {
  if (auto resolver = As<SymbolResolver>(c)) return resolver->ResolveSymbol(ctx, symbol);
  return symbol;
}

bool CanHoldShort(const ConnectorPtr& c, const std::string& symbol) {
  auto holder = As<ShortHolder>(c);
  return !holder || holder->CanHoldShort(symbol);
}

}  // namespace zelvor::broker
