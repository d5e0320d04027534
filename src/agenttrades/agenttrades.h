// An agent's own trade record as the desktop user interface pages through it: one row per
// signal the agent entered, with the market context the decision was made in and, where the
// user followed the signal, the user's own fill beside the agent's.
//
// Rows turns a page of the cloud service's signals into rows; DecodeContext flattens the market
// context the service stores on a signal; AttachFollowerFills joins the user's trade log onto
// the rows by signal id. The join never changes either record. Everything that leaves through a
// row is copied or cleaned first: the structured market snapshot passes through
// helmwardprompt::SanitizeMarketSnapshot, so no free text planted in a closed field reaches the
// user interface.
//
// Thread-safety: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "helmwardprompt/snapshot.h"
#include "store/logs.h"
#include "zelvor/records.h"

namespace zelvor::agenttrades {

namespace json = base::json;

// The market context of one decision, flattened for display; every key is left out when empty.
struct Context {
  double PriceAtDecision = 0;
  double Change24hPct = 0;
  std::string Regime;
  std::string RegimeText;
  std::string Sentiment;
  std::optional<double> SentimentScore;  // only when the service had one
  std::string Technicals;
  std::string TechnicalsInterval;
  std::string Derivatives;
  bool DerivativesExtreme = false;
  std::string Options;
  bool OptionsExtreme = false;
  std::string Orderbook;
  std::string GlobalMarket;
  std::string Macro;
  std::string SignalBias;
  std::optional<double> SignalBiasScore;  // kept when 0: a neutral score is still a score
  std::string SignalConfluence;
  std::string StructuralBias;
  std::string HigherTFBias;
  std::string BTCMacro;  // "up 2.3%"
  std::vector<std::string> StaleSources;
};

// The user's own fill of the signal, from the local trade log.
struct FollowerFill {
  double EntryPrice = 0;
  std::optional<double> ExitPrice;
  double Qty = 0;
  std::optional<double> PnLPct;
  std::string OpenedAt;  // RFC 3339, whole seconds, the time's own offset
  std::string ClosedAt;  // the same; empty while the trade is open
};

// One agent trade.
struct Row {
  std::int64_t SignalID = 0;
  std::string Symbol;
  std::string Ticker;  // the agent's ticker when it differs from the symbol (an option name)
  std::string Action;
  std::string OpenedAt;  // the signal's creation time, as the service wrote it
  std::string ClosedAt;
  double EntryPrice = 0;
  std::optional<double> ExitPrice;
  std::optional<double> PnLPct;
  std::optional<double> PnLUSD;
  std::string Status;
  std::string Outcome;
  std::string Assessment;
  double Confidence = 0;
  std::string Insight;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  std::string ModelTier;
  std::optional<agenttrades::Context> Context;
  std::optional<helmwardprompt::MarketSnapshot> MarketSnapshot;
  std::optional<FollowerFill> Mine;
};

// Rows of the signals that carry the agent's entry price, in the page's order; the others give
// no row.
std::vector<Row> Rows(const std::vector<zelvor::Signal>& signals);

// The flattened context of a signal's stored market context; none when raw is empty, the JSON
// null, or not the stored form.
std::optional<Context> DecodeContext(const json::RawMessage& raw);

// Sets Mine on every row whose signal the user traded under the same slug. trades are the trade
// log's rows newest first, so that of two rows of one signal the newer one is shown.
void AttachFollowerFills(std::vector<Row>& rows, std::string_view slug,
                         const std::vector<store::TradeEntry>& trades);

// ---- JSON forms ----

constexpr auto JsonFields(json::Tag<Context>) {
  using T = Context;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("price_at_decision", &T::PriceAtDecision, o),
      json::Field("change_24h_pct", &T::Change24hPct, o), json::Field("regime", &T::Regime, o),
      json::Field("regime_text", &T::RegimeText, o), json::Field("sentiment", &T::Sentiment, o),
      json::Field("sentiment_score", &T::SentimentScore, o),
      json::Field("technicals", &T::Technicals, o),
      json::Field("technicals_interval", &T::TechnicalsInterval, o),
      json::Field("derivatives", &T::Derivatives, o),
      json::Field("derivatives_extreme", &T::DerivativesExtreme, o),
      json::Field("options", &T::Options, o), json::Field("options_extreme", &T::OptionsExtreme, o),
      json::Field("orderbook", &T::Orderbook, o), json::Field("global_market", &T::GlobalMarket, o),
      json::Field("macro", &T::Macro, o), json::Field("signal_bias", &T::SignalBias, o),
      json::Field("signal_bias_score", &T::SignalBiasScore, o),
      json::Field("signal_confluence", &T::SignalConfluence, o),
      json::Field("structural_bias", &T::StructuralBias, o),
      json::Field("higher_tf_bias", &T::HigherTFBias, o), json::Field("btc_macro", &T::BTCMacro, o),
      json::Field("stale_sources", &T::StaleSources, o));
}

constexpr auto JsonFields(json::Tag<FollowerFill>) {
  using T = FollowerFill;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("entry_price", &T::EntryPrice), json::Field("exit_price", &T::ExitPrice, o),
      json::Field("qty", &T::Qty, o), json::Field("pnl_pct", &T::PnLPct, o),
      json::Field("opened_at", &T::OpenedAt), json::Field("closed_at", &T::ClosedAt, o));
}

constexpr auto JsonFields(json::Tag<Row>) {
  using T = Row;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("signal_id", &T::SignalID), json::Field("symbol", &T::Symbol),
      json::Field("ticker", &T::Ticker, o), json::Field("action", &T::Action),
      json::Field("opened_at", &T::OpenedAt), json::Field("closed_at", &T::ClosedAt, o),
      json::Field("entry_price", &T::EntryPrice), json::Field("exit_price", &T::ExitPrice, o),
      json::Field("pnl_pct", &T::PnLPct, o), json::Field("pnl_usd", &T::PnLUSD, o),
      json::Field("status", &T::Status, o), json::Field("outcome", &T::Outcome, o),
      json::Field("assessment", &T::Assessment, o), json::Field("confidence", &T::Confidence, o),
      json::Field("insight", &T::Insight, o), json::Field("stop_loss", &T::StopLoss, o),
      json::Field("take_profit", &T::TakeProfit, o), json::Field("model_tier", &T::ModelTier, o),
      json::Field("context", &T::Context, o), json::Field("market_snapshot", &T::MarketSnapshot, o),
      json::Field("mine", &T::Mine, o));
}

}  // namespace zelvor::agenttrades
