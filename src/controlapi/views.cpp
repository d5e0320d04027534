// The read-only views: "/positions", "/account", "/market" and the three log lists.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "controlapi/local_api.h"
#include "controlapi/positions.h"
#include "options/deribit_names.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"
#include "zelvor/market.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// Every quote of one "/positions" request shares this; rows past it show no price.
constexpr base::Duration kPositionsQuoteLimit = 10 * base::Second;
// The log lists' length when the request names none.
constexpr int kDefaultLogLimit = 20;
// A summary younger than this is served as it is, without a refresh.
constexpr base::Duration kAccountFreshFor = 10 * base::Second;
// A summary older than this is marked stale.
constexpr base::Duration kAccountStaleAfter = 120 * base::Second;
constexpr base::Duration kAccountRefreshLimit = 30 * base::Second;
constexpr base::Duration kMarketReadLimit = 10 * base::Second;
constexpr int kMarketSummaryHours = 24;

// An option is "expiring soon" this long before its expiry, and "settling" this long after.
constexpr base::Duration kExpiresSoonWindow = 24 * base::Hour;
constexpr base::Duration kSettlingWindow = 30 * base::Minute;

Value timeValue(const base::Time& t) { return Value(t.RFC3339Nano()); }

// A twin's numbers come from a state file and from arithmetic on what a user or venue stated: one
// that is not finite cannot be written in JSON, and would make the whole list unanswerable. Such a
// number is left out of its row, which says nothing rather than something false.
void setNumber(Value& row, std::string_view key, double v) {
  if (std::isfinite(v)) row.Set(std::string(key), v);
}

// A level that may be absent: null when there is none, left out when it is not finite.
void setOptionalNumber(Value& row, std::string_view key, const std::optional<double>& v) {
  if (!v) {
    row.Set(std::string(key), Value(nullptr));
  } else {
    setNumber(row, key, *v);
  }
}

template <class Entry>
Value listOf(const std::vector<Entry>& entries) {
  Value list = Value::Array();
  for (const Entry& e : entries) {
    auto v = base::json::ToValue(e);
    if (v) list.Push(std::move(*v));
  }
  return list;
}

Value keyed(std::string_view key, Value v) {
  Value doc = Value::Object();
  doc.Set(std::string(key), std::move(v));
  return doc;
}

bool queryIsOne(const net::HandlerContext& hc, std::string_view key) {
  return queryValue(hc.RawQuery(), key).value_or("") == "1";
}

}  // namespace

std::string stopEnforcer(const store::Twin& twin) {
  if (twin.Stop && twin.EntryPrice > 0 && !twin.StopNotAtVenue) return "venue";
  if (twin.SyntheticStop) return "app";
  return "none";
}

std::string originLabel(const store::Twin& twin) {
  return twin.Origin == store::kOriginLocal ? "local" : "mirror";
}

std::string venueStopOrderID(const store::Twin& twin) {
  return stopEnforcer(twin) == "venue" ? twin.ProtectOrderID : std::string();
}

bool coinPriced(const store::Twin& twin) {
  return twin.IsCoinPriced() || options::IsDeribitOptionName(twin.Symbol);
}

void addOptionsPositionFields(Value& row, const store::Twin& twin, base::Time now) {
  if (!coinPriced(twin)) return;
  row.Set("price_unit", std::string(store::kPriceUnitCoin));
  const double forward = twin.EntryForward;
  if (forward > 0) setNumber(row, "entry_forward", forward);
  if (forward > 0 && twin.EntryPrice > 0) {
    setNumber(row, "entry_price_usd", forward * twin.EntryPrice);
    // A bought option can lose no more than its premium.
    setNumber(row, "max_loss_usd", twin.Qty * twin.EntryPrice * forward);
  }
  if (twin.EntryIV > 0) setNumber(row, "entry_iv", twin.EntryIV);
  auto parsed = options::ParseDeribitOptionName(twin.Symbol);
  if (!parsed) return;
  const base::Time expiry = parsed->ExpiresAt;
  Value instrument = Value::Object();
  instrument.Set("kind", "option");
  instrument.Set("underlying", parsed->Currency);
  instrument.Set("strike", parsed->Strike);
  instrument.Set("right", parsed->IsCall ? "call" : "put");
  instrument.Set("expires_at", timeValue(expiry));
  row.Set("instrument", std::move(instrument));
  row.Set("expires_at", timeValue(expiry));
  if (now.Before(expiry)) {
    if (!now.Before(expiry.Add(-kExpiresSoonWindow))) row.Set("expires_soon", true);
    return;
  }
  row.Set("settlement_state",
          now.Before(expiry.Add(kSettlingWindow)) ? "settling" : "awaiting_settlement");
  // The venue settles an expired option itself; a close order would only be refused.
  row.Set("can_close", false);
}

Value basePositionRow(const store::Twin& twin) {
  std::string leg = twin.Symbol + "|" + twin.Side;
  if (!twin.ConnectionID.empty()) leg += "|" + twin.ConnectionID;
  if (!twin.ExchangePositionID.empty()) leg += "|" + twin.ExchangePositionID;
  Value row = Value::Object();
  row.Set("leg", std::move(leg));
  row.Set("symbol", twin.Symbol);
  row.Set("agent_slug", twin.Slug);
  row.Set("side", twin.Side);
  row.Set("connection_id", twin.ConnectionID);
  row.Set("exchange_position_id", twin.ExchangePositionID);
  setNumber(row, "entry_price", twin.EntryPrice);
  setNumber(row, "qty", twin.Qty);
  setOptionalNumber(row, "stop", twin.Stop);
  setOptionalNumber(row, "tp", twin.TP);
  row.Set("opened_at", timeValue(twin.OpenedAt));
  row.Set("protected", twin.Stop.has_value() && twin.EntryPrice > 0);
  row.Set("entry_price_known", twin.EntryPrice > 0);
  row.Set("can_close", true);
  row.Set("origin", originLabel(twin));
  setOptionalNumber(row, "desktop_trail", twin.SyntheticStop);
  // Lost only when no record id will ever come: a report still being sent is not.
  row.Set("tracking_lost", twin.RealRecordID.empty() && !twin.OpenReportPending());
  row.Set("stop_enforcer", stopEnforcer(twin));
  row.Set("size_source", "venue");
  row.Set("size_unknown_reason", twin.SizeUnknownReason);
  return row;
}

void addPositionPrice(Value& row, const store::Twin& twin, const base::Result<double>& quote) {
  if (!quote || !(*quote > 0)) {
    row.Set("price_feed", false);
    return;
  }
  const double mark = *quote;
  row.Set("price_feed", true);
  setNumber(row, "mark_price", mark);
  if (twin.EntryPrice > 0) {
    // An entry of 5e-324 makes this infinite; the row then leaves it out.
    double pct = (mark - twin.EntryPrice) / twin.EntryPrice * 100;
    if (twin.Side == "short") pct = -pct;
    setNumber(row, "pnl_pct", pct);
  }
}

Value localAPI::positionRow(const base::Context& ctx, const store::Twin& twin) const {
  Value row = basePositionRow(twin);
  twinInspector* ask = deps_.positions.get();
  if (ask != nullptr) row.Set("size_source", ask->TwinSizeSource(ctx, twin));
  addOptionsPositionFields(row, twin, timeutil::Now());
  if (std::string id = venueStopOrderID(twin); !id.empty()) {
    row.Set("venue_stop_order_id", std::move(id));
  }
  // A close of this position that waits on an order of this app that may still rest says so
  // here, with the order and since when, until the wait ends.
  if (deps_.twins != nullptr) {
    for (const store::RestingOrder& o : deps_.twins->Resting().All()) {
      if (!o.WaitSince || o.WaitTold || o.ConnectionID != twin.ConnectionID ||
          o.Side != twin.Side || !store::SameTwinSymbol(o.Market, twin.Symbol)) {
        continue;
      }
      Value wait = Value::Object();
      wait.Set("order_id", o.OrderID.empty() ? o.ClientOrderID : o.OrderID);
      wait.Set("since", timeValue(*o.WaitSince));
      wait.Set("reason", o.Why);
      row.Set("close_waits_on", std::move(wait));
      break;
    }
  }
  row.Set("adjustable", true);
  if (ask != nullptr) {
    auto [adjustable, reason] = ask->CanAdjustTwin(twin);
    if (!adjustable) {
      row.Set("adjustable", false);
      row.Set("adjust_unavailable_reason", std::move(reason));
    }
    // A refusal only ever narrows: an expired option stays closed to the user.
    if (!ask->CanCloseTwin(twin)) row.Set("can_close", false);
  }
  if (ask != nullptr && !venueVCR.tapePinned()) {
    addPositionPrice(row, twin, ask->TwinQuote(ctx, twin));
  } else if (deps_.executor != nullptr) {
    addPositionPrice(row, twin, deps_.executor->Quote(ctx, twin.Symbol));
  }
  return row;
}

net::Response localAPI::handlePositions(const net::HandlerContext& hc, const net::Request&) {
  Value rows = Value::Array();
  if (deps_.twins == nullptr) return writeJSON(keyed("positions", std::move(rows)));
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kPositionsQuoteLimit);
  std::vector<store::Twin> twins = deps_.twins->All();
  // The store keeps no order; the list is sorted so that it does not shuffle between reads.
  std::vector<std::pair<std::string, Value>> built;
  built.reserve(twins.size());
  for (const store::Twin& t : twins) {
    Value row = positionRow(ctx, t);
    std::string leg = std::string(row.Get("leg")->StringView().value_or(""));
    built.emplace_back(std::move(leg), std::move(row));
  }
  cancel();
  std::stable_sort(built.begin(), built.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [leg, row] : built) rows.Push(std::move(row));
  return writeJSON(keyed("positions", std::move(rows)));
}

net::Response localAPI::handleTrades(const net::HandlerContext& hc, const net::Request&) {
  std::vector<store::TradeEntry> entries;
  if (deps_.tradeLog != nullptr) entries = deps_.tradeLog->Recent(queryLimit(hc, kDefaultLogLimit));
  return writeJSON(keyed("trades", listOf(entries)));
}

net::Response localAPI::handleSignals(const net::HandlerContext& hc, const net::Request&) {
  std::vector<store::SignalEntry> entries;
  if (deps_.signalLog != nullptr) {
    entries = deps_.signalLog->Recent(queryLimit(hc, kDefaultLogLimit));
  }
  return writeJSON(keyed("signals", listOf(entries)));
}

net::Response localAPI::handleProtectionEvents(const net::HandlerContext& hc, const net::Request&) {
  std::vector<store::ProtectionEntry> entries;
  if (deps_.protectionLog != nullptr) {
    entries = deps_.protectionLog->Recent(queryLimit(hc, kDefaultLogLimit));
  }
  return writeJSON(keyed("events", listOf(entries)));
}

net::Response localAPI::handleAccount(const net::HandlerContext& hc, const net::Request&) {
  if (queryIsOne(hc, "refresh") && refreshAccount) {
    bool present = false;
    base::Duration age{};
    {
      std::shared_lock lock(acctMu_);
      present = account_.has_value();
      if (present) age = timeutil::Now().Sub(account_->UpdatedAt);
    }
    // Forcing exists for recorded runs, whose loops no longer refresh the summary by themselves.
    const bool forced = venueVCR.pinned && queryIsOne(hc, "force");
    if (!present || forced || (age > kAccountFreshFor && !venueVCR.tapePinned())) {
      // Run without the lock: a pass delivers through SetAccount, and a failed or cut-short
      // pass leaves the stored summary to be answered.
      auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kAccountRefreshLimit);
      refreshAccount(ctx);
      cancel();
    }
  }
  std::optional<AccountSummary> summary = Account();
  if (!summary) {
    Value empty = Value::Object();
    empty.Set("exchanges", Value::Array());
    empty.Set("aggregate", Value::Object());
    return writeJSON(empty);
  }
  summary->Stale = timeutil::Now().Sub(summary->UpdatedAt) > kAccountStaleAfter;
  return writeJSON(*summary);
}

net::Response localAPI::handleMarket(const net::HandlerContext& hc, const net::Request&) {
  const std::string symbol(base::TrimSpace(queryValue(hc.RawQuery(), "symbol").value_or("")));
  if (symbol.empty()) return plainError("symbol is required", 400);
  if (deps_.client == nullptr) return writeJSON(keyed("summary", Value(nullptr)));
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kMarketReadLimit);
  auto summary = zelvor::SignalsSummary(*deps_.client, ctx, symbol, kMarketSummaryHours, "");
  cancel();
  if (!summary) return writeJSON(keyed("summary", Value(nullptr)));
  auto v = base::json::ToValue(*summary);
  return writeJSON(keyed("summary", v ? std::move(*v) : Value(nullptr)));
}

}  // namespace zelvor::controlapi
