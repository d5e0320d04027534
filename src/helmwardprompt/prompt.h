// The user message of the Helmward exit review of an open position: a Markdown-headed text
// that states the position, its peak-profit history, the market context, optional context
// paragraphs kept under a token budget, and the guidance that tells the model how to decide
// and how to answer through the record_exit_evaluation tool. The option exit prompt
// (options_prompt.h) reuses the records and formatters declared here.
//
// The only text that comes from the position itself, the symbol, is reduced to a short run of
// plain symbol characters and wrapped in user-data tags, so that it cannot carry instructions
// into the prompt. The builders are pure functions of their inputs and the clock; a budget
// overflow is logged. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "helmwardprompt/snapshot.h"

namespace zelvor::helmwardprompt {

// The facts of one position under review.
struct ProactiveExitRequest {
  std::array<std::uint8_t, 16> UserID{};
  std::array<std::uint8_t, 16> ConnectionID{};
  std::string Symbol;
  std::string Side;  // "long" or "short"
  std::string AssetClass;
  double EntryPrice = 0;  // 0 or less when the venue reported none
  double MarkPrice = 0;
  double Quantity = 0;
  double Leverage = 0;
  double UnrealizedPnL = 0;  // USD
  double UnrealizedPct = 0;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  double PeakPnL = 0;
  double PeakPnLPct = 0;
  double DrawdownPct = 0;
  std::optional<base::Time> PeakRecordedAt;
  double HoldDurationSecs = 0;
  double MomentumScore = 0;  // 0 to 1
  bool HasMomentumScore = false;
  std::string Mode;
};

struct NewsItem {
  std::string Title;
  std::string Sentiment;
  std::string Source;
};

struct RecentSignal {
  std::string SignalName, Category, Direction, PayloadDirection, Strength;
  std::int64_t Tier = 0;
  double Priority = 0;
  std::string Description, Timeframe, Producer, Interval;
  std::optional<double> Price;
  base::Time ReceivedAt;
  std::int64_t AgeMinutes = 0;
  std::string AgeDisplay;
};

// Recent directional signals of a symbol (not the cloud record of the same name).
struct SignalSummary {
  std::string Symbol;
  std::int64_t TotalSignals = 0, BullishCount = 0, BearishCount = 0, NeutralCount = 0;
  std::int64_t StrongBullish = 0, StrongBearish = 0;
  std::string OverallBias;
  double BiasScore = 0;
  std::string ConfluenceLevel;
  std::int64_t CrossFamilyCount = 0;
  std::vector<RecentSignal> RecentSignals;
  std::vector<std::string> KeySignals;
  std::optional<base::Time> LastSignalAt;
  double LookbackHours = 0;
  std::map<std::string, std::int64_t> ProducerBreakdown;  // signal count per producer
};

struct StructuralDailyEntry {
  std::string Family, Direction;
  base::Time ReceivedAt;
  std::string FiredOn, AgeDisplay;
  std::optional<std::string> State;
  std::optional<double> PriceAtSignal;
  std::optional<double> DriftPct;
};

struct StructuralDailySummary {
  std::string Bias;
  std::vector<StructuralDailyEntry> Entries;
  std::int64_t MaxAgeDays = 0;
};

struct HigherTFEntry {
  std::string Family, Timeframe, Direction;
  base::Time ReceivedAt;
  std::string FiredAgo;
  std::optional<double> Qty;
};

struct HigherTFSummary {
  std::string Bias;
  std::vector<HigherTFEntry> Entries;
};

struct BTCMacroRegimeInfo {
  std::string Direction;
  double Pct = 0;
};

// The market facts and optional context paragraphs of one symbol.
struct MarketContext {
  std::int64_t CtxVersion = 0;
  base::Time BuiltAt;
  double CurrentPrice = 0;
  double PriceChange24h = 0;  // percent
  double Volume24h = 0;       // USD
  double Volatility = 0;
  std::map<std::string, std::string> TechnicalSignals;  // printed in byte order of the labels
  bool HasTechnicals = false;
  std::string PriceSource;
  std::vector<NewsItem> RecentNews;
  double SentimentScore = 0;  // 0 to 1
  bool HasSentimentScore = false;
  double GlobalMarketCapChange24hPct = 0;
  bool HasGlobalMarketCapChange = false;
  std::optional<SignalSummary> DirectionalSignals;
  std::optional<SignalSummary> SynthDirectionalSignals;
  std::string SynthSignalInterval;
  std::optional<StructuralDailySummary> StructuralDailySignals;
  std::optional<HigherTFSummary> HigherTFSignals;
  std::optional<BTCMacroRegimeInfo> BTCMacroRegime;
  std::string TechnicalsInterval;
  std::optional<std::string> SessionInfo;
  std::optional<std::string> NewsContext;
  std::optional<std::string> PerformanceContext;
  std::optional<std::string> StrategyContext;
  std::optional<std::string> DerivativesContext;
  std::optional<std::string> OptionsIVContext;
  bool DerivativesExtreme = false;
  bool OptionsExtreme = false;
  std::optional<std::string> SentimentContext;
  std::optional<std::string> TechnicalsContext;
  std::optional<std::string> GlobalMarketContext;
  std::optional<std::string> MarketRegimeContext;
  std::string MarketRegimeName;
  std::optional<std::string> OrderbookContext;
  std::optional<std::string> AmbientContext;
  std::optional<std::string> OpenPositionsCtx;
  std::optional<std::string> COTContext;
  std::optional<std::string> MacroSentimentContext;
  std::optional<std::string> CommodityContext;
  std::optional<std::string> StockSentimentContext;
  std::optional<std::string> StockGlobalContext;
  std::vector<std::string> StaleContextSources;
  std::optional<MarketSnapshot> Snapshot;
};

// The user's Helmward settings as the prompts see them (not the protection module's record of
// the same name).
struct HelmwardSettings {
  std::string RiskTolerance;  // free text, printed unchanged
};

// The estimated size above which the droppable context paragraphs are left out.
inline constexpr std::int64_t kExitPromptTokenBudget = 5000;

// The user message of the exit review. A zero clock stands for timeutil::Now().
std::string BuildExitEvaluationPrompt(const ProactiveExitRequest& req, const MarketContext& ctx,
                                      const HelmwardSettings& settings, base::Time clock = {});

// "59 seconds", "1 minutes", "2.5 hours", "1.0 days".
std::string FormatHoldDurationSecs(double seconds);
// "2 minutes", "1.5 hours", "3.0 days"; a negative age prints negative minutes.
std::string FormatStalenessAge(base::Duration d);

// NFC, then only A-Z a-z 0-9 . / - _ kept, at most 20 of them.
std::string sanitizeSymbolForPrompt(std::string_view symbol);
// Encloses untrusted text in <user_data> tags, escaping any closing tag inside it.
std::string WrapUserData(std::string_view text);
// A byte-length estimate: a quarter of the bytes rounded up, 1.3 times that for JSON.
std::int64_t estimateTokenCount(std::string_view text);
bool looksLikeJSONPrompt(std::string_view text);
// Whether the sentiment and order-book paragraphs carry a reading strong enough to include.
bool shouldIncludeSentiment(const MarketContext& ctx);
bool shouldIncludeOrderbook(const MarketContext& ctx);

}  // namespace zelvor::helmwardprompt
