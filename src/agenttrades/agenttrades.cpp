/*
 * Builds display rows from the cloud service's signals and joins the user's own trades onto them.
 * Rows copies the plain fields of each signal that has an agent entry price, passes the stored
 * market context to DecodeContext and the snapshot through cleanSnapshot. DecodeContext reads the
 * JSON into private structs that mirror the stored shape, then flattens them into a Context. A
 * context or snapshot that fails to decode costs its row only that part. AttachFollowerFills works
 * on rows already built, because it matches on their SignalID.
 */
#include "agenttrades/agenttrades.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"

namespace zelvor::agenttrades {
namespace {

// The market context as the cloud service stores it on a signal.
struct directionalSignals {
  std::string OverallBias;
  double BiasScore = 0;
  std::string ConfluenceLevel;
};

// Serves both the structural daily and the higher-timeframe block, since DecodeContext takes just
// the bias from either.
struct biasBlock {
  std::string Bias;
};

// Pct is already in percent, not a fraction: DecodeContext prints 2.34 as 2.3%.
struct btcMacroRegime {
  std::string Direction;
  double Pct = 0;
};

// The texts are optional because the service may store null for them; trimmed then makes null,
// absent and blank texts alike.
struct storedMarketContext {
  double CurrentPrice = 0;
  double PriceChange24h = 0;
  std::optional<std::string> TechnicalsContext;
  std::string TechnicalsInterval;
  std::optional<std::string> DerivativesContext;
  bool DerivativesExtreme = false;
  std::optional<std::string> OptionsIVContext;
  bool OptionsExtreme = false;
  std::optional<std::string> SentimentContext;
  double SentimentScore = 0;
  // Tells a real score of 0 from a missing one, as SentimentScore is 0 in both cases.
  bool HasSentimentScore = false;
  std::optional<std::string> GlobalMarketContext;
  std::optional<std::string> MarketRegimeContext;
  std::string MarketRegimeName;
  std::optional<std::string> OrderbookContext;
  std::optional<std::string> MacroSentimentContext;
  std::vector<std::string> StaleContextSources;
  std::optional<directionalSignals> DirectionalSignals;
  std::optional<biasBlock> StructuralDailySignals;
  std::optional<biasBlock> HigherTFSignals;
  std::optional<btcMacroRegime> BTCMacroRegime;
};

// The tag carries only the type, so overload resolution picks the field list. The names are the
// service's stored keys, not those Context is written with, and a key absent from the JSON leaves
// its member at the default.
constexpr auto JsonFields(json::Tag<directionalSignals>) {
  using T = directionalSignals;
  return std::make_tuple(json::Field("overall_bias", &T::OverallBias),
                         json::Field("bias_score", &T::BiasScore),
                         json::Field("confluence_level", &T::ConfluenceLevel));
}

constexpr auto JsonFields(json::Tag<biasBlock>) {
  return std::make_tuple(json::Field("bias", &biasBlock::Bias));
}

constexpr auto JsonFields(json::Tag<btcMacroRegime>) {
  return std::make_tuple(json::Field("direction", &btcMacroRegime::Direction),
                         json::Field("pct", &btcMacroRegime::Pct));
}

constexpr auto JsonFields(json::Tag<storedMarketContext>) {
  using T = storedMarketContext;
  return std::make_tuple(json::Field("current_price", &T::CurrentPrice),
                         json::Field("price_change_24h", &T::PriceChange24h),
                         json::Field("technicals_context", &T::TechnicalsContext),
                         json::Field("technicals_interval", &T::TechnicalsInterval),
                         json::Field("derivatives_context", &T::DerivativesContext),
                         json::Field("derivatives_extreme", &T::DerivativesExtreme),
                         json::Field("options_iv_context", &T::OptionsIVContext),
                         json::Field("options_extreme", &T::OptionsExtreme),
                         json::Field("sentiment_context", &T::SentimentContext),
                         json::Field("sentiment_score", &T::SentimentScore),
                         json::Field("has_sentiment_score", &T::HasSentimentScore),
                         json::Field("global_market_context", &T::GlobalMarketContext),
                         json::Field("market_regime_context", &T::MarketRegimeContext),
                         json::Field("market_regime_name", &T::MarketRegimeName),
                         json::Field("orderbook_context", &T::OrderbookContext),
                         json::Field("macro_sentiment_context", &T::MacroSentimentContext),
                         json::Field("stale_context_sources", &T::StaleContextSources),
                         json::Field("directional_signals", &T::DirectionalSignals),
                         json::Field("structural_daily_signals", &T::StructuralDailySignals),
                         json::Field("higher_tf_signals", &T::HigherTFSignals),
                         json::Field("btc_macro_regime", &T::BTCMacroRegime));
}

// Absent and blank both become the empty string, which Context's JSON form leaves out.
std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

// The snapshot in its typed form and cleaned; none when its blocks do not have the typed
// shape (the row is then shown without it rather than with text nobody checked).
std::optional<helmwardprompt::MarketSnapshot> cleanSnapshot(const zelvor::MarketSnapshot& raw) {
  // The two snapshot types differ, so JSON is the bridge between them. A block of the wrong shape,
  // such as technicals holding a plain string, fails at the second step and drops the whole
  // snapshot.
  auto text = json::Marshal(raw);
  if (!text) return std::nullopt;
  auto typed = json::Unmarshal<helmwardprompt::MarketSnapshot>(*text);
  if (!typed) return std::nullopt;
  // Cleans in place, so it has to run before the value is handed out.
  helmwardprompt::SanitizeMarketSnapshot(&*typed);
  return std::move(*typed);
}

// RFC 3339 with whole seconds, in the time's own offset.
std::string rowTime(const base::Time& t) { return t.Format(base::kRFC3339); }

}  // namespace

std::optional<Context> DecodeContext(const json::RawMessage& raw) {
  const std::string_view text = base::TrimSpace(raw.Text());
  // Settled before decoding, so a signal without a context gives none, while an empty object {}
  // still gives a Context with nothing set.
  if (text.empty() || text == "null") return std::nullopt;
  // One key of the wrong type, such as current_price as the string "100", rejects the whole
  // context rather than that key.
  auto stored = json::Unmarshal<storedMarketContext>(text);
  if (!stored) return std::nullopt;
  Context c;
  c.PriceAtDecision = stored->CurrentPrice;
  c.Change24hPct = stored->PriceChange24h;
  c.Regime = stored->MarketRegimeName;
  c.RegimeText = trimmed(stored->MarketRegimeContext);
  c.Sentiment = trimmed(stored->SentimentContext);
  // A score of 40 with the flag false is dropped; a score of 0 with the flag true is kept.
  if (stored->HasSentimentScore) c.SentimentScore = stored->SentimentScore;
  c.Technicals = trimmed(stored->TechnicalsContext);
  c.TechnicalsInterval = stored->TechnicalsInterval;
  c.Derivatives = trimmed(stored->DerivativesContext);
  c.DerivativesExtreme = stored->DerivativesExtreme;
  c.Options = trimmed(stored->OptionsIVContext);
  c.OptionsExtreme = stored->OptionsExtreme;
  c.Orderbook = trimmed(stored->OrderbookContext);
  c.GlobalMarket = trimmed(stored->GlobalMarketContext);
  c.Macro = trimmed(stored->MacroSentimentContext);
  if (stored->DirectionalSignals) {
    c.SignalBias = stored->DirectionalSignals->OverallBias;
    // Set whenever the block is present, so a neutral 0 still reaches the JSON.
    c.SignalBiasScore = stored->DirectionalSignals->BiasScore;
    c.SignalConfluence = stored->DirectionalSignals->ConfluenceLevel;
  }
  if (stored->StructuralDailySignals) c.StructuralBias = stored->StructuralDailySignals->Bias;
  if (stored->HigherTFSignals) c.HigherTFBias = stored->HigherTFSignals->Bias;
  if (stored->BTCMacroRegime) {
    // Direction "up" with 2.34 gives "up 2.3%". An empty direction leaves a leading space before
    // the number, which the outer trim removes.
    c.BTCMacro = std::string(base::TrimSpace(
        base::Sprintf("%s %.1f%%", base::TrimSpace(stored->BTCMacroRegime->Direction),
                      stored->BTCMacroRegime->Pct)));
  }
  c.StaleSources = std::move(stored->StaleContextSources);
  return c;
}

std::vector<Row> Rows(const std::vector<zelvor::Signal>& signals) {
  std::vector<Row> rows;
  for (const zelvor::Signal& s : signals) {
    if (!s.AgentEntryPrice) continue;
    Row r;
    r.SignalID = s.ID;
    r.Symbol = s.Symbol;
    if (s.AgentTicker && *s.AgentTicker != s.Symbol) r.Ticker = *s.AgentTicker;
    r.Action = s.Action;
    // Service times are copied as text, not parsed, so a fraction of a second survives here,
    // unlike in the fill times from rowTime.
    r.OpenedAt = s.CreatedAt;
    r.ClosedAt = s.AgentExitTimestamp.value_or("");
    r.EntryPrice = *s.AgentEntryPrice;
    // The exit and PnL values stay optional, so a realised PnL of 0 is shown and a missing one is
    // not.
    r.ExitPrice = s.AgentExitPrice;
    r.PnLPct = s.AgentRealizedPLPercent;
    r.PnLUSD = s.AgentRealizedPL;
    r.Status = s.AgentTradeStatus.value_or("");
    r.Outcome = s.AgentOutcome.value_or("");
    r.Assessment = s.Assessment;
    r.Confidence = s.Confidence;
    r.Insight = s.Insight;
    r.StopLoss = s.StopLossPrice;
    r.TakeProfit = s.TakeProfitPrice;
    r.ModelTier = s.ModelTier.value_or("");
    r.Context = DecodeContext(s.MarketContext);
    if (s.MarketSnapshot) r.MarketSnapshot = cleanSnapshot(*s.MarketSnapshot);
    rows.push_back(std::move(r));
  }
  return rows;
}

void AttachFollowerFills(std::vector<Row>& rows, std::string_view slug,
                         const std::vector<store::TradeEntry>& trades) {
  // Points into trades, which outlives the map, so no entry is copied.
  std::map<std::int64_t, const store::TradeEntry*> bySignal;
  for (const store::TradeEntry& t : trades) {
    // Signal id 0 marks a trade made without a signal; indexing it would pair it with a row whose
    // id is also 0.
    if (t.SignalID == 0 || t.Slug != slug) continue;
    // try_emplace keeps the first entry for an id, and with trades newest first that is the
    // newest. Overwriting instead would show the oldest.
    bySignal.try_emplace(t.SignalID, &t);
  }
  for (Row& row : rows) {
    auto it = bySignal.find(row.SignalID);
    // A row without a match keeps whatever Mine it had.
    if (it == bySignal.end()) continue;
    const store::TradeEntry& t = *it->second;
    FollowerFill fill{.EntryPrice = t.EntryPrice,
                      .ExitPrice = t.ExitPrice,
                      .Qty = t.Qty,
                      .PnLPct = t.PnLPct,
                      .OpenedAt = rowTime(t.OpenedAt)};
    if (t.ClosedAt) fill.ClosedAt = rowTime(*t.ClosedAt);
    row.Mine = std::move(fill);
  }
}

}  // namespace zelvor::agenttrades
