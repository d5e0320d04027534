/*
 * Pins down the exact words sent to the model, since a changed line break or label would alter the
 * prompt without breaking the build. The prompt builders are compared as whole strings, once with
 * nearly everything absent and once with nearly everything filled in. The tool schema is parsed
 * and inspected piece by piece, and the long system prompts are checked only at the places where
 * their parts join. Each test builds its own input, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "assess/assessor_internal.h"
#include "base/json.h"

namespace zelvor::assess::detail {
namespace {

// Mixed case and surrounding blanks are part of the table, so trimming and lower-casing are tested
// along with the aliases. "custom" and the empty name must both give an empty result. The input is
// printed on failure to show which row broke.
TEST(NormalizeProvider, MapsEveryAlias) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"anthropic", "anthropic"},
      {"  CLAUDE ", "anthropic"},
      {"OpenAI", "openai"},
      {"openai-compat", "openai-compat"},
      {"OpenAI_Compat", "openai-compat"},
      {"openaicompat", "openai-compat"},
      {"compat", "openai-compat"},
      {"Novita", "openai-compat"},
      {"custom", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeProvider(c.in), c.want) << c.in;
}

// The values 1e21 and 0.00001234 are there because general-purpose number formatting tends to
// switch to an exponent at such sizes, which must not reach a prompt.
TEST(FmtPrice, ShortestPlainDecimal) {
  EXPECT_EQ(fmtPrice(100000), "100000");
  EXPECT_EQ(fmtPrice(0.1), "0.1");
  EXPECT_EQ(fmtPrice(1e21), "1000000000000000000000");
  EXPECT_EQ(fmtPrice(0.00001234), "0.00001234");
  EXPECT_EQ(fmtPrice(64123.5), "64123.5");
}

// Reads the schema back through the JSON parser, which also proves that its many literal pieces
// join into one valid document.
TEST(AnalysisTool, SchemaIsAnObjectWithTheRequiredKeys) {
  EXPECT_EQ(kAnalysisTool.Name, "record_analysis");
  EXPECT_EQ(kAnalysisTool.Description,
            "Record the structured market analysis output including assessment, confidence, "
            "reasoning, and risk factors.");
  auto schema = base::json::Parse(kAnalysisTool.InputSchema.Text());
  // Stops the test here on a parse error, because everything below dereferences the parsed value.
  ASSERT_TRUE(schema) << schema.error().Text();
  EXPECT_EQ(*schema->Get("type")->AsString(), "object");
  // Get gives a null pointer for a key that is not there, so this asserts that the schema does not
  // mention additionalProperties at all.
  EXPECT_EQ(schema->Get("additionalProperties"), nullptr);
  std::vector<std::string> want_props = {"assessment",        "abstain_reason", "close_percentage",
                                         "confidence",        "reasoning",      "market_direction",
                                         "key_factors",       "risks",          "time_sensitivity",
                                         "take_profit_price", "stop_loss_price"};
  // Compared as a vector, so the order counts too: the names must come in the order in which the
  // schema text lists them, which is not alphabetical.
  EXPECT_EQ(schema->Get("properties")->Keys(), want_props);
  // Both sides are dumped to text before comparing, so a reordered list of required fields fails
  // as well as a missing one.
  auto req = *base::json::Parse(R"(["assessment","confidence","reasoning","market_direction",)"
                                R"("key_factors","risks","time_sensitivity"])");
  EXPECT_EQ(*schema->Get("required")->Dump(), *req.Dump());
  const auto* conf = schema->Get("properties")->Get("confidence");
  EXPECT_EQ(*conf->Get("minimum")->AsDouble(), 0.05);
  EXPECT_EQ(*conf->Get("maximum")->AsDouble(), 0.95);
  EXPECT_EQ(*conf->Get("description")->AsString(),
            "Confidence score between 0.05 and 0.95. See confidence rubric for guidance.");
  // Ten verdicts, against the four that the text shape in the system prompts offers. Adding a
  // verdict to the schema means changing this number.
  EXPECT_EQ(schema->Get("properties")->Get("assessment")->Get("enum")->Size(), 10u);
  const auto* kf = schema->Get("properties")->Get("key_factors");
  EXPECT_EQ(*kf->Get("minItems")->AsInt64(), 2);
  EXPECT_EQ(*kf->Get("maxItems")->AsInt64(), 8);
  EXPECT_EQ(*kf->Get("items")->Get("minLength")->AsInt64(), 5);
}

// A reference price of 0 must leave out the "Current price" line, and an empty plan adds nothing.
// The summary's own Symbol and TotalSignals are set but must not show up: the symbol in the text
// comes from the argument.
TEST(ManualUserPrompt, BareSummaryWithUnknowns) {
  zelvor::SignalSummary s{.Symbol = "BTCUSDT", .TotalSignals = 9, .BullishCount = 4};
  EXPECT_EQ(manualUserPrompt("BTCUSDT", "long", s, 0, {}),
            "Proposed trade: long BTCUSDT\nOverall bias: unknown\nBias score: unknown\n"
            "Confluence level: unknown\nBullish signal count: 4\nBearish signal count: unknown");
}

// Every optional line is present, which fixes their order: price, entry, stop, target, option,
// then the summary. The score 0.456 must be rounded to "0.46".
TEST(ManualUserPrompt, PriceAndPlanAndOption) {
  zelvor::SignalSummary s{.BiasScore = 0.456,
                          .ConfluenceLevel = "high",
                          .OverallBias = "bullish",
                          .BullishCount = 7,
                          .BearishCount = 2};
  ManualPlan plan{.EntryPrice = 100000, .StopPrice = 98500.5, .TPPrice = 0.1};
  // The expiry is 08:00 in a zone 3600 seconds ahead of UTC, so the prompt must say 07:00. The
  // largest loss is twice the premium, so swapping the two amounts would be noticed.
  plan.Option = ManualOptionPlan{.Contract = "BTC-27DEC26-100000-C",
                                 .Right = "call",
                                 .Strike = 100000,
                                 .ExpiresAt = base::Time::Date(2026, 12, 27, 8, 0, 0, 0, 3600),
                                 .PremiumUSD = 1234.5,
                                 .MaxLossUSD = 2469};
  EXPECT_EQ(manualUserPrompt("BTC", "long", s, 99000.25, plan),
            "Proposed trade: long BTC\nCurrent price: 99000.25\n"
            "Trader's intended entry: 100000\nTrader's proposed stop-loss: 98500.5\n"
            "Trader's proposed take-profit: 0.1\n"
            "Instrument: a BOUGHT call option BTC-27DEC26-100000-C, strike 100000, expiring "
            "2026-12-27 07:00 UTC\n"
            "Premium per contract: $1234.5; the most this trade can lose is the premium paid, "
            "$2469\n"
            "Judge the direction of the underlying for this option, and whether the move can "
            "happen before expiry; do not suggest a stop-loss.\n"
            "Overall bias: bullish\nBias score: 0.46\nConfluence level: high\n"
            "Bullish signal count: 7\nBearish signal count: 2");
}

// "LIMIT" in capitals must select the limit wording. RSI is given before EMA but expected after
// it, since the map sorts its labels.
TEST(OwnSignalUserPrompt, LimitOrderWithConditions) {
  zelvor::MarketConditions c{.Symbol = "ETHUSDT",
                             .HasTechnicals = true,
                             .PriceChange24h = -2.345,
                             .Volume24h = 1250000.5,
                             .Signals = {{"RSI", "38 (neutral)"}, {"EMA", "below 50"}},
                             .DerivativesContext = "funding 0.01%"};
  OwnSignalInput in{.Symbol = "ETHUSDT",
                    .Action = "buy",
                    .Side = "long",
                    .EntryPrice = 3000.5,
                    .StopLoss = 2900,
                    .TakeProfit = 3300,
                    .OrderType = "LIMIT",
                    .Conditions = c};
  EXPECT_EQ(ownSignalUserPrompt(in),
            "Signal from the trader's own strategy: long ETHUSDT (strategy action: buy)\n"
            "Order type: limit (the entry price below is the resting limit price)\n"
            "Entry limit price: 3000.5\nStop-loss: 2900\nTake-profit: 3300\n"
            "Market conditions for ETHUSDT:\n24h price change: -2.35%\n24h volume: 1250000.5\n"
            "EMA: below 50\nRSI: 38 (neutral)\nDerivatives: funding 0.01%");
}

// "stop_market" is neither limit nor market and must still get the market wording, with all three
// prices shown as "not set".
TEST(OwnSignalUserPrompt, MarketLinesNotSetAndNoIndicators) {
  OwnSignalInput in{.Symbol = "BTC", .Side = "short", .OrderType = "stop_market"};
  EXPECT_EQ(ownSignalUserPrompt(in),
            "Signal from the trader's own strategy: short BTC\n"
            "Order type: market (the entry price below is a reference; the fill may differ)\n"
            "Entry reference price: not set\nStop-loss: not set\nTake-profit: not set\n"
            "Market conditions: unavailable");
  // The same signal now has conditions but no technicals. The notice about indicators and the
  // listed signals must both appear, sorted to a then b although given the other way round, and
  // the change that was left out prints as 0.00%.
  in.Conditions = zelvor::MarketConditions{
      .Symbol = "BTC", .HasTechnicals = false, .Volume24h = 5, .Signals = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(ownSignalUserPrompt(in),
            "Signal from the trader's own strategy: short BTC\n"
            "Order type: market (the entry price below is a reference; the fill may differ)\n"
            "Entry reference price: not set\nStop-loss: not set\nTake-profit: not set\n"
            "Market conditions for BTC:\n24h price change: 0.00%\n24h volume: 5\n"
            "Indicators: unavailable\na: 1\nb: 2");
}

// Only the own-signal prompt ends with the shape; the manual one goes on with its price rules, so
// there the shape is searched for together with the text on both sides of it.
TEST(SystemPrompts, EndWithTheShapeLine) {
  // Written out again because the original constant is in an unnamed namespace of the other source
  // file. A change to the shape therefore has to be made in both places.
  const std::string shape =
      "{\"assessment\":\"aligned|conflicting|neutral|insufficient_data\",\"confidence\":0.0-1.0,"
      "\"reasoning\":\"one short sentence\",\"market_direction\":\"bullish|bearish|sideways\","
      "\"key_factors\":[\"...\"],\"risks\":[\"...\"],\"time_sensitivity\":\"immediate|hours|"
      "days\"}";
  EXPECT_TRUE(kOwnSignalSystemPrompt.ends_with("and no prose:\n" + shape));
  EXPECT_NE(kManualSystemPrompt.find("pre-trade gate"), std::string_view::npos);
  EXPECT_NE(kManualSystemPrompt.find("and no prose:\n" + shape + "\n\nWhen you are asked"),
            std::string_view::npos);
  EXPECT_TRUE(kManualSystemPrompt.ends_with("any arithmetic you volunteer will be discarded."));
}

}  // namespace
}  // namespace zelvor::assess::detail
