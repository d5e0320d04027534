// Endpoints of the cloud service's market data and prop-firm state.

#include "zelvor/market.h"

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"
#include "zelvor/client.h"
#include "zelvor/request_core.h"

namespace zelvor::zelvor {

namespace {

// A block of the market-conditions answer is used while at most two hours old; an age the
// service does not know, or no age at all, does not count against it.
constexpr double kFreshForSeconds = 7200;

bool fresh(const MarketConditionsAnswer& answer, const std::string& block) {
  auto it = answer.Ages.find(block);
  if (it == answer.Ages.end() || !it->second.KnownAge) return true;
  return std::trunc(it->second.AgeSeconds) <= kFreshForSeconds;
}

// Decodes one summary field from its raw text: a missing, empty or null value leaves the
// field as it is, and so does a value of the wrong type.
template <class T>
void decodeField(const std::map<std::string, json::RawMessage>& fields, std::string_view key,
                 std::optional<T>& out) {
  auto it = fields.find(std::string(key));
  if (it == fields.end()) return;
  const std::string& raw = it->second.Text();
  if (raw.empty() || raw == "null") return;
  if (auto v = json::Unmarshal<T>(raw)) out = std::move(*v);
}

}  // namespace

// ---- prices ----

base::Result<zelvor::MarketPrice> Client::MarketPrice(const base::Context& ctx,
                                                      std::string_view symbol) {
  if (base::TrimSpace(symbol).empty()) {
    return base::Unexpected(base::NewError("market price: symbol required"));
  }
  zelvor::MarketPrice price;
  const std::string path = "/api/v1/helmward/market/price?symbol=" + net::QueryEscape(symbol);
  if (auto r = doJSON(ctx, "GET", path, true, &price); !r) return base::Unexpected(r.error());
  // A price of 0 (or a missing one) would fill or value a position at nothing.
  if (!(price.Price > 0)) {
    return base::Unexpected(
        base::Errorf("market price: server returned no usable price for %s", symbol));
  }
  return price;
}

base::Result<double> Ticker::GetTicker(const base::Context& ctx, const std::string& symbol) const {
  if (!client_) return base::Unexpected(base::NewError("ticker: no server client wired"));
  auto price = client_->MarketPrice(ctx, symbol);
  if (!price) return base::Unexpected(price.error());
  return price->Price;
}

// ---- candles ----

namespace {
struct candlesAnswer {
  std::vector<MarketCandle> Candles;
};
constexpr auto JsonFields(json::Tag<candlesAnswer>) {
  return std::make_tuple(json::Field("candles", &candlesAnswer::Candles));
}
}  // namespace

base::Result<std::vector<MarketCandle>> MarketCandles(Client& client, const base::Context& ctx,
                                                      std::string_view symbol,
                                                      int lookback_minutes) {
  if (base::TrimSpace(symbol).empty()) {
    return base::Unexpected(base::NewError("market candles: symbol required"));
  }
  const std::string path =
      base::Sprintf("/api/v1/helmward/market/candles?symbol=%s&lookback_minutes=%d",
                    net::QueryEscape(symbol), lookback_minutes);
  candlesAnswer answer;
  if (auto r = RequestCore::Get(client, ctx, path, &answer); !r) {
    return base::Unexpected(r.error());
  }
  return std::move(answer.Candles);
}

// ---- market conditions ----

MarketConditions BuildMarketConditions(const MarketConditionsAnswer& answer) {
  MarketConditions mc;
  mc.Symbol = answer.Symbol;
  if (answer.Technicals && fresh(answer, "technicals")) {
    const OHLCVTechnicals& t = *answer.Technicals;
    mc.HasTechnicals = true;
    mc.Technicals = t;
    mc.PriceChange24h = t.PriceChange24h;
    mc.Volume24h = t.Volume24h;
    if (!t.Trend.empty()) mc.Signals["Trend"] = t.Trend;
    if (t.RSI14) mc.Signals["RSI"] = base::Sprintf("%.1f", *t.RSI14);
    if (t.SMA20) mc.Signals["SMA20"] = base::Sprintf("%.8f", *t.SMA20);
    if (t.MACDLine) mc.Signals["MACD"] = base::Sprintf("%.6f", *t.MACDLine);
    if (t.MACDHistogram) mc.Signals["MACD histogram"] = base::Sprintf("%.6f", *t.MACDHistogram);
  }
  if (answer.Derivatives && fresh(answer, "derivatives")) {
    mc.DerivativesContext =
        base::Sprintf("## Derivatives\n- Funding Rate: %.6f\n- Open Interest: %.0f\n",
                      answer.Derivatives->FundingRate, answer.Derivatives->OpenInterest);
  }
  return mc;
}

base::Result<MarketConditions> GetMarketConditions(Client& client, const base::Context& ctx,
                                                   std::string_view symbol) {
  const std::string path = "/api/v1/helmward/market-conditions?symbol=" + net::QueryEscape(symbol);
  MarketConditionsAnswer answer;
  if (auto r = RequestCore::Get(client, ctx, path, &answer); !r) {
    return base::Unexpected(r.error());
  }
  return BuildMarketConditions(answer);
}

// ---- signal summary ----

base::Result<SignalSummary> SignalsSummary(Client& client, const base::Context& ctx,
                                           std::string_view symbol, int hours,
                                           std::string_view interval) {
  std::string path = base::Sprintf("/api/v1/helmward/signals/summary?symbol=%s&hours=%d",
                                   net::QueryEscape(symbol), hours > 0 ? hours : 24);
  if (!interval.empty() && interval != "all") path += "&interval=" + net::QueryEscape(interval);
  std::map<std::string, json::RawMessage> fields;
  if (auto r = RequestCore::Get(client, ctx, path, &fields); !r) {
    return base::Unexpected(r.error());
  }
  SignalSummary s;
  s.Symbol = std::string(symbol);
  std::optional<std::string> answered_symbol;
  decodeField(fields, "symbol", answered_symbol);
  if (answered_symbol) s.Symbol = std::move(*answered_symbol);
  decodeField(fields, "bias_score", s.BiasScore);
  decodeField(fields, "confluence_level", s.ConfluenceLevel);
  decodeField(fields, "overall_bias", s.OverallBias);
  decodeField(fields, "total_signals", s.TotalSignals);
  decodeField(fields, "bullish_count", s.BullishCount);
  decodeField(fields, "bearish_count", s.BearishCount);
  return s;
}

// ---- options preview ----

base::Result<json::RawMessage> OptionsPreview(Client& client, const base::Context& ctx,
                                              std::string_view request) {
  json::RawMessage answer;
  // The answer is handed on as it came, but only when it is JSON: a proxy's HTML page or a
  // cut-off body is a failure, not a preview.
  auto decode = [&answer](std::string_view body) -> base::Result<void> {
    if (auto v = json::Validate(body); !v) return v;
    answer = json::RawMessage(std::string(body));
    return {};
  };
  if (auto r = RequestCore::Do(client, ctx, "POST", "/api/v1/options/preview", std::string(request),
                               decode);
      !r) {
    return base::Unexpected(r.error());
  }
  return answer;
}

// ---- prop firm ----

base::Result<std::optional<PropFirmEvaluation>> ActiveEvaluation(Client& client,
                                                                 const base::Context& ctx) {
  PropFirmEvaluation eval;
  if (auto r = RequestCore::Get(client, ctx, "/api/v1/prop-firm/evaluations/active", &eval); !r) {
    if (base::Is(r.error(), ErrNotFound)) return std::nullopt;
    return base::Unexpected(r.error());
  }
  if (base::TrimSpace(eval.ID).empty()) return std::nullopt;
  return eval;
}

base::Result<std::optional<PropFirmRiskStatus>> RiskStatus(Client& client, const base::Context& ctx,
                                                           std::string_view evaluation_id) {
  // PathEscape leaves dots alone, and a "." or ".." segment would be folded into its
  // neighbours on the way out, reading another path's answer as this evaluation's limits.
  if (evaluation_id.empty() || evaluation_id == "." || evaluation_id == "..") {
    return base::Unexpected(
        base::Errorf("prop-firm risk status: invalid evaluation id %q", evaluation_id));
  }
  const std::string path =
      base::Sprintf("/api/v1/prop-firm/evaluations/%s/risk", net::PathEscape(evaluation_id));
  std::optional<PropFirmRiskStatus> status;
  auto decode = [&status](std::string_view body) -> base::Result<void> {
    PropFirmRiskStatus s;
    if (auto r = json::UnmarshalInto(body, s); !r) return r;
    status = std::move(s);
    return {};
  };
  if (auto r = RequestCore::Do(client, ctx, "GET", path, std::nullopt, decode); !r) {
    return base::Unexpected(r.error());
  }
  return status;
}

}  // namespace zelvor::zelvor
