// Market data and prop-firm state of the cloud service: the server-side price of a symbol and
// the Ticker that serves it to executors and paper marks, one-minute candles, the market
// conditions that ground AI reviews, the summary of recent signals on a symbol, options
// previews, and the user's active prop-firm evaluation with its risk status.
//
// The price is a member of Client; the other endpoints are free functions over a Client that
// use the same request core (bearer, one rotation on 401, failure classification). The price,
// candle and market-conditions paths and the options preview are market paths: while a market
// transport is installed on the client they travel through it.
//
// Thread-safety: the records are plain values; every endpoint may be called from any number of
// threads at once, as the client allows; a Ticker only reads its client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::zelvor {

class Client;

namespace json = base::json;

// ---- prices ----

// The service's price of one symbol.
struct MarketPrice {
  std::string Symbol;
  double Price = 0;
  std::string Source;  // where the service took the price
  base::Time AsOf;
};

constexpr auto JsonFields(json::Tag<MarketPrice>) {
  using T = MarketPrice;
  return std::make_tuple(json::Field("symbol", &T::Symbol), json::Field("price", &T::Price),
                         json::Field("source", &T::Source), json::Field("as_of", &T::AsOf));
}

// The cloud service's price of a symbol, as a price source.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The price of Client::MarketPrice (never 0 or below); "ticker: no server client wired"
  // without a client.
  base::Result<double> GetTicker(const base::Context& ctx, const std::string& symbol) const;

 private:
  std::shared_ptr<Client> client_;
};

// ---- candles ----

// One one-minute candle as the service sends it. The candle-trail code keeps its own candle
// type; this is the wire form it is filled from, field for field.
struct MarketCandle {
  base::Time OpenTime;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Volume = 0;
};

constexpr auto JsonFields(json::Tag<MarketCandle>) {
  using T = MarketCandle;
  return std::make_tuple(json::Field("open_time", &T::OpenTime), json::Field("open", &T::Open),
                         json::Field("high", &T::High), json::Field("low", &T::Low),
                         json::Field("close", &T::Close), json::Field("volume", &T::Volume));
}

// The symbol's one-minute candles over the look-back, in the answer's order. A blank symbol
// fails with "market candles: symbol required" and sends nothing.
base::Result<std::vector<MarketCandle>> MarketCandles(Client& client, const base::Context& ctx,
                                                      std::string_view symbol,
                                                      int lookback_minutes);

// ---- market conditions ----

// The service's technical reading of one symbol; an indicator it could not compute is none.
struct OHLCVTechnicals {
  std::string Symbol;
  double CurrentPrice = 0;
  double PriceChange24h = 0;
  double Volume24h = 0;
  std::optional<double> RSI14;
  std::optional<double> MACDLine;
  std::optional<double> MACDSignal;
  std::optional<double> MACDHistogram;
  std::optional<double> SMA20;
  std::string Trend;
  base::Time FetchedAt;
  base::Time NewestBarAt;
};

constexpr auto JsonFields(json::Tag<OHLCVTechnicals>) {
  using T = OHLCVTechnicals;
  return std::make_tuple(
      json::Field("symbol", &T::Symbol), json::Field("current_price", &T::CurrentPrice),
      json::Field("price_change_24h", &T::PriceChange24h), json::Field("volume_24h", &T::Volume24h),
      json::Field("rsi_14", &T::RSI14), json::Field("macd_line", &T::MACDLine),
      json::Field("macd_signal", &T::MACDSignal), json::Field("macd_histogram", &T::MACDHistogram),
      json::Field("sma_20", &T::SMA20), json::Field("trend", &T::Trend),
      json::Field("fetched_at", &T::FetchedAt), json::Field("newest_bar_at", &T::NewestBarAt));
}

struct MarketDerivatives {
  double FundingRate = 0;
  double OpenInterest = 0;
};

constexpr auto JsonFields(json::Tag<MarketDerivatives>) {
  using T = MarketDerivatives;
  return std::make_tuple(json::Field("funding_rate", &T::FundingRate),
                         json::Field("open_interest", &T::OpenInterest));
}

// How old one block of the market-conditions answer is.
struct MarketBlockAge {
  double AgeSeconds = 0;
  bool KnownAge = false;
};

constexpr auto JsonFields(json::Tag<MarketBlockAge>) {
  using T = MarketBlockAge;
  return std::make_tuple(json::Field("age_seconds", &T::AgeSeconds),
                         json::Field("known_age", &T::KnownAge));
}

// The market-conditions answer as the service sends it.
struct MarketConditionsAnswer {
  std::string Symbol;
  std::optional<OHLCVTechnicals> Technicals;
  std::optional<MarketDerivatives> Derivatives;
  std::map<std::string, MarketBlockAge> Ages;  // by block name: "technicals", "derivatives"
};

constexpr auto JsonFields(json::Tag<MarketConditionsAnswer>) {
  using T = MarketConditionsAnswer;
  return std::make_tuple(
      json::Field("symbol", &T::Symbol), json::Field("technicals", &T::Technicals),
      json::Field("derivatives", &T::Derivatives), json::Field("ages", &T::Ages));
}

// The market context of a symbol that grounds the AI reviews. Only blocks at most two hours
// old are used; a stale or missing block leaves its fields empty.
struct MarketConditions {
  std::string Symbol;
  bool HasTechnicals = false;
  double PriceChange24h = 0;
  double Volume24h = 0;
  std::map<std::string, std::string> Signals;  // indicator label -> its text
  std::string DerivativesContext;              // a ready-made text block, or empty
  std::optional<OHLCVTechnicals> Technicals;   // the fresh reading behind the above
};

// Builds the context from the service's answer.
MarketConditions BuildMarketConditions(const MarketConditionsAnswer& answer);

base::Result<MarketConditions> GetMarketConditions(Client& client, const base::Context& ctx,
                                                   std::string_view symbol);

// ---- signal summary ----

// A grounding summary of the recent signals on a symbol. Absent values are written as null.
struct SignalSummary {
  std::string Symbol;
  std::optional<double> BiasScore;
  std::optional<std::string> ConfluenceLevel;
  std::optional<std::string> OverallBias;
  std::optional<std::int64_t> TotalSignals;
  std::optional<std::int64_t> BullishCount;
  std::optional<std::int64_t> BearishCount;
};

constexpr auto JsonFields(json::Tag<SignalSummary>) {
  using T = SignalSummary;
  return std::make_tuple(
      json::Field("symbol", &T::Symbol), json::Field("bias_score", &T::BiasScore),
      json::Field("confluence_level", &T::ConfluenceLevel),
      json::Field("overall_bias", &T::OverallBias), json::Field("total_signals", &T::TotalSignals),
      json::Field("bullish_count", &T::BullishCount),
      json::Field("bearish_count", &T::BearishCount));
}

// The summary of the last hours (24 when 0 or below) of signals on the symbol, for one
// interval ("" or "all": every interval). Each field is decoded on its own: a value of the
// wrong type is left out rather than failing the whole summary.
base::Result<SignalSummary> SignalsSummary(Client& client, const base::Context& ctx,
                                           std::string_view symbol, int hours,
                                           std::string_view interval);

// ---- options preview ----

// Posts the raw JSON request and returns the answer's raw JSON; empty when the answer body is.
base::Result<json::RawMessage> OptionsPreview(Client& client, const base::Context& ctx,
                                              std::string_view request);

// ---- prop firm ----

// The user's active evaluation at a prop firm.
struct PropFirmEvaluation {
  std::string ID;
  std::string FirmName;
  std::optional<std::string> Tier;  // not interpreted here
  std::string Status;
  std::optional<std::string> ConnectionID;  // the venue connection bound to the evaluation
  double AccountSize = 0;
  bool EnforceGate = false;  // the limits are to be enforced before trades
};

constexpr auto JsonFields(json::Tag<PropFirmEvaluation>) {
  using T = PropFirmEvaluation;
  return std::make_tuple(
      json::Field("id", &T::ID), json::Field("firm_name", &T::FirmName),
      json::Field("tier", &T::Tier, json::kOmitEmpty), json::Field("status", &T::Status),
      json::Field("connection_id", &T::ConnectionID, json::kOmitEmpty),
      json::Field("account_size", &T::AccountSize), json::Field("enforce_gate", &T::EnforceGate));
}

// One loss limit of an evaluation.
struct PropFirmBudget {
  bool Enabled = false;
  double Used = 0;
  double Limit = 0;
  double Remaining = 0;
  double UsedPct = 0;
  std::string Level;
  bool DataGap = false;  // the service lacks the data to evaluate this limit
};

constexpr auto JsonFields(json::Tag<PropFirmBudget>) {
  using T = PropFirmBudget;
  return std::make_tuple(json::Field("enabled", &T::Enabled), json::Field("used", &T::Used),
                         json::Field("limit", &T::Limit), json::Field("remaining", &T::Remaining),
                         json::Field("used_pct", &T::UsedPct), json::Field("level", &T::Level),
                         json::Field("data_gap", &T::DataGap));
}

struct PropFirmRiskStatus {
  std::string EvaluationID;
  std::string FirmName;
  std::optional<std::string> Tier;  // not interpreted here
  PropFirmBudget DailyLoss;
  PropFirmBudget Drawdown;
  double CurrentEquity = 0;
  double CurrentBalance = 0;
  std::optional<std::string> EquitySource;  // where the equity reading came from
  bool EquityStale = false;
  bool DataGap = false;
  bool DataComplete = false;
};

constexpr auto JsonFields(json::Tag<PropFirmRiskStatus>) {
  using T = PropFirmRiskStatus;
  return std::make_tuple(
      json::Field("evaluation_id", &T::EvaluationID), json::Field("firm_name", &T::FirmName),
      json::Field("tier", &T::Tier, json::kOmitEmpty), json::Field("daily_loss", &T::DailyLoss),
      json::Field("drawdown", &T::Drawdown), json::Field("current_equity", &T::CurrentEquity),
      json::Field("current_balance", &T::CurrentBalance),
      json::Field("equity_source", &T::EquitySource, json::kOmitEmpty),
      json::Field("equity_stale", &T::EquityStale), json::Field("data_gap", &T::DataGap),
      json::Field("data_complete", &T::DataComplete));
}

// The active evaluation; none, without a failure, when the service answers 404 or the
// evaluation's id is blank.
base::Result<std::optional<PropFirmEvaluation>> ActiveEvaluation(Client& client,
                                                                 const base::Context& ctx);

// The risk status of an evaluation; none when the service answers with an empty body. An id
// that is empty, "." or ".." is refused before anything is sent: it would name another path.
base::Result<std::optional<PropFirmRiskStatus>> RiskStatus(Client& client, const base::Context& ctx,
                                                           std::string_view evaluation_id);

}  // namespace zelvor::zelvor
