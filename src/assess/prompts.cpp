/*
 * Prepares all the text a language model gets for two kinds of trade review: one for a trade the
 * user enters by hand, one for a signal from the trader's own strategy. Each review pairs a fixed
 * system prompt with a user prompt built line by line from the request. The fixed texts and the
 * tool schema are constants built once at start-up, and the prompt builders keep no state between
 * calls. Every price goes through one formatter, so the model sees plain digits on one scale.
 * Provider names are also reduced here to the few spellings the rest of the code has to compare
 * against.
 */
#include <cmath>
#include <string>

#include "assess/assessor_internal.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zelvor::assess::detail {

namespace {

// The JSON shape both reviews ask for when the model answers in text.
constexpr std::string_view kShapeLine =
    "{\"assessment\":\"aligned|conflicting|neutral|insufficient_data\",\"confidence\":0.0-1.0,"
    "\"reasoning\":\"one short sentence\",\"market_direction\":\"bullish|bearish|sideways\","
    "\"key_factors\":[\"...\"],\"risks\":[\"...\"],\"time_sensitivity\":\"immediate|hours|days\"}";

// The adjacent raw literals join into one JSON document, so a comma or brace lost at a seam breaks
// the whole schema. Seven fields are required. That abstain_reason goes with abstain, and
// close_percentage with take_profit or partial_tp, is told to the model only in the descriptions,
// so an answer can satisfy the schema without them.
constexpr std::string_view kAnalysisSchema =
    R"({"type":"object","properties":{)"
    R"("assessment":{"type":"string","enum":["aligned","conflicting","neutral","insufficient_data","take_profit","partial_tp","hold","pyramid","skip_duplicate","abstain"],)"
    R"("description":"Overall assessment of signal alignment with market conditions. When a position is present and the signal opposes it, use take_profit, partial_tp or hold. Use pyramid when the signal aligns with the position and momentum strongly confirms continuation; use skip_duplicate when it aligns but momentum is weak, mixed or extended. Use abstain when no confident decision can be reached, and fill abstain_reason."},)"
    R"("abstain_reason":{"type":"string","enum":["stale_data","conflicting_signals","low_information"],)"
    R"("description":"Required when assessment is abstain. stale_data: the inputs are stale; conflicting_signals: indicators point in opposite directions; low_information: too little context."},)"
    R"("close_percentage":{"type":"number","minimum":0.1,"maximum":1.0,)"
    R"("description":"Fraction of the position to close. Required for take_profit and partial_tp."},)"
    R"("confidence":{"type":"number","minimum":0.05,"maximum":0.95,)"
    R"("description":"Confidence score between 0.05 and 0.95. See confidence rubric for guidance."},)"
    R"("reasoning":{"type":"string","minLength":50,"maxLength":500,)"
    R"("description":"2-4 sentence explanation of the assessment, incorporating key market context"},)"
    R"("market_direction":{"type":"string","enum":["bullish","bearish","sideways"],)"
    R"("description":"Expected market direction"},)"
    R"("key_factors":{"type":"array","items":{"type":"string","minLength":5},"minItems":2,"maxItems":8,)"
    R"("description":"2-8 key factors supporting the assessment"},)"
    R"("risks":{"type":"array","items":{"type":"string","minLength":5},"minItems":1,"maxItems":6,)"
    R"("description":"1-6 identified risk factors"},)"
    R"("time_sensitivity":{"type":"string","enum":["immediate","hours","days"],)"
    R"("description":"How time-sensitive the analysis is"},)"
    R"("take_profit_price":{"type":"number","minimum":0,)"
    R"("description":"Profit target as an absolute price: for a buy/long a resistance level ABOVE the current price, for a sell/short a support level BELOW it. Only for new entries, not for exit assessments."},)"
    R"("stop_loss_price":{"type":"number","minimum":0,)"
    R"("description":"Protective stop as an absolute price: for a buy/long BELOW the current price (support), for a sell/short ABOVE it (resistance). Only for new entries, not for exit assessments."})"
    R"(},"required":["assessment","confidence","reasoning","market_direction","key_factors","risks","time_sensitivity"]})";

// The first piece is wrapped in std::string because two string literals cannot be joined with +.
// The JSON shape sits in the middle here, and the rules on absolute prices follow it after a blank
// line.
const std::string kManualSystem =
    std::string(
        "You are the follower's local pre-trade gate for a manual, user-initiated trade. Assess "
        "whether the requested symbol and side align with the current market read given only "
        "the aggregated signal confluence data below. Respond with ONLY a JSON object of this "
        "exact shape and no prose:") +
    "\n" + std::string(kShapeLine) + "\n\n" +
    "When you are asked for stop-loss and take-profit prices, quote them as ABSOLUTE prices on "
    "the same scale as the current price given to you, and place them where market structure "
    "supports them. Do NOT compute position size, risk amounts or reward ratios: those are "
    "calculated from the trader's own account and venue rules, and any arithmetic you "
    "volunteer will be discarded.";

// Nothing follows the shape line here, so the instruction on the answer format is the last thing
// the model reads. The request to answer insufficient_data matches the "Market conditions:
// unavailable" line that ownSignalUserPrompt writes.
const std::string kOwnSignalSystem =
    std::string(
        "You are an analytical tool that reads a trade signal produced by the trader's OWN "
        "strategy, before it is placed on the trader's own account. You are NOT a financial "
        "adviser: never say \"I recommend\" or \"you should\"; frame everything as what the data "
        "indicates. The strategy, its entry, its stop-loss and its take-profit belong to the "
        "trader; do not propose different levels and do not compute position size, risk "
        "amounts or reward ratios. Judge only whether the market conditions given below are "
        "consistent with taking this direction now. If the conditions are missing or do not let "
        "you judge, say insufficient_data rather than guessing. Respond with ONLY a JSON object "
        "of this exact shape and no prose:") +
    "\n" + std::string(kShapeLine);

// Only a missing value gives "not set"; a price of zero that is present prints as "0".
std::string priceOrNotSet(const std::optional<double>& v) {
  return v ? fmtPrice(*v) : std::string("not set");
}

}  // namespace

// The schema is handed over as raw JSON text, so its key order and number spelling stay as written
// above.
const llm::Tool kAnalysisTool{
    .Name = "record_analysis",
    .Description =
        "Record the structured market analysis output including assessment, confidence, "
        "reasoning, and risk factors.",
    .InputSchema = llm::json::RawMessage(std::string(kAnalysisSchema)),
};

// These views point into the two strings above. Objects in one source file are initialised in the
// order they are defined, so the strings must stay ahead of the views, or the views would be taken
// from strings not yet constructed.
const std::string_view kManualSystemPrompt = kManualSystem;
const std::string_view kOwnSignalSystemPrompt = kOwnSignalSystem;

// Trims and lower-cases before comparing, so "  CLAUDE " gives "anthropic". A name that matches
// nothing, the empty one included, gives an empty string, which callers must treat as "no known
// provider".
std::string normalizeProvider(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (n == "anthropic" || n == "claude") return "anthropic";
  if (n == "openai") return "openai";
  // All these spellings fold into one name, so code that branches on the result has three
  // providers to handle, not each alias.
  if (n == "openai-compat" || n == "openai_compat" || n == "openaicompat" || n == "compat" ||
      n == "novita") {
    return "openai-compat";
  }
  return "";
}

// Precision -1 asks for the fewest digits that read back as the same double, and 'f' rules out an
// exponent: 0.00001234 stays "0.00001234" and 1e21 is written out in full.
std::string fmtPrice(double v) { return base::FormatFloat(v, 'f', -1, 64); }

// Lines about the price and the plan appear only when there is a value for them, while the five
// summary lines are always written, with "unknown" in the gaps. The order of lines is fixed and
// the tests compare the whole text.
std::string manualUserPrompt(std::string_view symbol, std::string_view side,
                             const zelvor::SignalSummary& summary, double reference_price,
                             const ManualPlan& plan) {
  std::string out = base::Sprintf("Proposed trade: %s %s", side, symbol);
  // Zero stands for "no price known" and drops the line. A negative value or NaN also fails this
  // comparison and is left out.
  if (reference_price > 0) out += base::Sprintf("\nCurrent price: %s", fmtPrice(reference_price));
  if (plan.EntryPrice) {
    out += base::Sprintf("\nTrader's intended entry: %s", fmtPrice(*plan.EntryPrice));
  }
  if (plan.StopPrice) {
    out += base::Sprintf("\nTrader's proposed stop-loss: %s", fmtPrice(*plan.StopPrice));
  }
  if (plan.TPPrice) {
    out += base::Sprintf("\nTrader's proposed take-profit: %s", fmtPrice(*plan.TPPrice));
  }
  if (plan.Option) {
    const ManualOptionPlan& o = *plan.Option;
    // The expiry is converted to UTC because the sentence says UTC. The layout is Go's reference
    // time, whose digits mark the fields to print and are not a real date.
    out +=
        base::Sprintf("\nInstrument: a BOUGHT %s option %s, strike %s, expiring %s UTC", o.Right,
                      o.Contract, fmtPrice(o.Strike), o.ExpiresAt.UTC().Format("2006-01-02 15:04"));
    // Both amounts are taken from the plan as given; nothing here multiplies the premium by a
    // number of contracts.
    out += base::Sprintf(
        "\nPremium per contract: $%s; the most this trade can lose is the premium paid, $%s",
        fmtPrice(o.PremiumUSD), fmtPrice(o.MaxLossUSD));
    out +=
        "\nJudge the direction of the underlying for this option, and whether the move can "
        "happen before expiry; do not suggest a stop-loss.";
  }
  // A std::string rather than a literal, so that both arms of the conditional expressions below
  // have the same type. A count of zero that is present still prints as "0", not as "unknown".
  const std::string unknown = "unknown";
  out += base::Sprintf(
      "\nOverall bias: %s\nBias score: %s\nConfluence level: %s\nBullish signal count: "
      "%s\nBearish signal count: %s",
      summary.OverallBias.value_or(unknown),
      summary.BiasScore ? base::Sprintf("%.2f", *summary.BiasScore) : unknown,
      summary.ConfluenceLevel.value_or(unknown),
      summary.BullishCount ? base::Sprintf("%d", *summary.BullishCount) : unknown,
      summary.BearishCount ? base::Sprintf("%d", *summary.BearishCount) : unknown);
  return out;
}

// Unlike the manual prompt, missing prices are spelled out as "not set" here, so the model can
// tell an absent stop from one nobody mentioned.
std::string ownSignalUserPrompt(const OwnSignalInput& in) {
  std::string out =
      base::Sprintf("Signal from the trader's own strategy: %s %s", in.Side, in.Symbol);
  if (!in.Action.empty()) out += base::Sprintf(" (strategy action: %s)", in.Action);
  // Case is ignored, so "LIMIT" matches. Every other order type, such as "stop_market" or an empty
  // one, takes the market wording below.
  if (base::EqualFold(in.OrderType, "limit")) {
    out += "\nOrder type: limit (the entry price below is the resting limit price)";
    out += base::Sprintf("\nEntry limit price: %s", priceOrNotSet(in.EntryPrice));
  } else {
    out += "\nOrder type: market (the entry price below is a reference; the fill may differ)";
    out += base::Sprintf("\nEntry reference price: %s", priceOrNotSet(in.EntryPrice));
  }
  out += base::Sprintf("\nStop-loss: %s", priceOrNotSet(in.StopLoss));
  out += base::Sprintf("\nTake-profit: %s", priceOrNotSet(in.TakeProfit));
  if (in.Conditions) {
    const zelvor::MarketConditions& c = *in.Conditions;
    out += base::Sprintf("\nMarket conditions for %s:", c.Symbol);
    // The change is already in percent and is not scaled: -2.345 prints as "-2.35%". The doubled
    // percent sign yields a single one.
    out += base::Sprintf("\n24h price change: %.2f%%\n24h volume: %s", c.PriceChange24h,
                         fmtPrice(c.Volume24h));
    // This line does not replace the signals: whatever the map holds is still listed after it.
    if (!c.HasTechnicals) out += "\nIndicators: unavailable";
    // std::map keeps the labels in ascending byte order.
    for (const auto& [label, value] : c.Signals) out += base::Sprintf("\n%s: %s", label, value);
    if (!c.DerivativesContext.empty()) {
      out += base::Sprintf("\nDerivatives: %s", c.DerivativesContext);
    }
  } else {
    // The gap is stated rather than passed over, because the system prompt tells the model how to
    // answer when conditions are missing.
    out += "\nMarket conditions: unavailable";
  }
  return out;
}

}  // namespace zelvor::assess::detail
