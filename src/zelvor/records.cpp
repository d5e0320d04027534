/*
 * Decides whether automatic execution may run and turns own-strategy records into the forms used
 * for fleet signals. The authorization check walks its conditions in order and returns at the
 * first one that settles the answer, with a reason on refusal. Own-strategy ids become prefixed
 * slugs and are read back from them. ToSignal builds a Signal from an own-strategy record, taking
 * stop and target from raw JSON through numericFromRawJSON.
 */
#include "zelvor/records.h"

#include "base/format.h"

namespace zelvor::zelvor {

Entitlements::Verdict Entitlements::ExecutionAuthorized(const base::Time& now) const {
  static const char* kExpired = "auto-execution authorization expired; renew to resume";
  if (!Authorization || !Authorization->Required) return {true, ""};
  const ExecutionAuthorization& a = *Authorization;
  // Tested before the consent flag and the expiry, so a paused account is told the pause reason
  // even if it has also expired.
  if (a.PausedReason && !a.PausedReason->empty()) {
    return {false, "auto-execution paused (" + *a.PausedReason + "); renew to resume"};
  }
  // A required authorization the service reports as not given is never treated as given,
  // whatever its expiry says.
  if (!a.Authorized) return {false, "auto-execution is not authorized; renew to resume"};
  if (!a.ExpiresAt) return {true, ""};
  auto expiry = base::ParseRFC3339(*a.ExpiresAt);
  if (!expiry) return {true, ""};
  if (now.Before(*expiry)) return {true, ""};
  return {false, kExpired};
}

std::string OwnStrategySlug(std::string_view strategy_id) {
  return std::string(kOwnStrategyPrefix) + std::string(strategy_id);
}

std::optional<std::string> parseOwnStrategyID(std::string_view slug) {
  if (!slug.starts_with(kOwnStrategyPrefix)) return std::nullopt;
  // Cannot run past the end, since the prefix was just matched; a bare prefix leaves an empty id.
  std::string_view id = slug.substr(kOwnStrategyPrefix.size());
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool IsOwnStrategySlug(std::string_view slug) { return parseOwnStrategyID(slug).has_value(); }

std::optional<double> numericFromRawJSON(const json::RawMessage& raw) {
  const std::string& text = raw.Text();
  if (text.empty() || text == "null") return std::nullopt;
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  if (v->IsNumber()) {
    auto d = v->AsDouble();
    if (d) return *d;
    return std::nullopt;
  }
  if (v->IsObject()) {
    const json::Value* inner = v->Get("value");
    if (inner != nullptr && inner->IsNumber()) {
      auto d = inner->AsDouble();
      if (d) return *d;
    }
  }
  return std::nullopt;
}

base::Result<Signal> OwnStrategySignal::ToSignal() const {
  auto t = base::ParseRFC3339(CreatedAtText);
  if (!t) return base::Unexpected(base::Errorf("own-strategy signal created_at: %w", t.error()));
  Signal s;
  s.ID = t->UnixMicro();
  s.CreatedAt = t->Format(base::kRFC3339);
  s.Symbol = Ticker;
  s.Action = Action;
  s.Status = Status;
  s.EntryPrice = SignalPrice;
  // The plain stop_price takes precedence; the raw block is read only when it is unset, so a
  // stop_price of 0 still wins.
  s.StopLossPrice = StopPrice ? StopPrice : numericFromRawJSON(StopLoss);
  s.TakeProfitPrice = numericFromRawJSON(TakeProfit);
  s.Intent = Intent;
  s.CloseFraction = CloseFraction;
  return s;
}

}  // namespace zelvor::zelvor
