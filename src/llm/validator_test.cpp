/*
 * Pins down what the validator accepts, which texts it reports on refusal and what it writes into
 * a record. Most tests walk a table of cases and name the current one in a trace, so a failure
 * shows its input. The analysis tests start from one record that passes the shared steps unchanged
 * and alter single fields, which ties each result to the field that was altered. Error texts are
 * compared whole, so rewording a message in the validator means changing it here too.
 */
#include "llm/validator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvor::llm {
namespace validator_test {

// Sixty bytes clear the 50-byte floor, so the reasoning is not what fails unless a case replaces
// it.
const std::string kReasoning60 = std::string(60, 'r');

// Every field but the assessment already satisfies the shared steps, so none is clamped or
// defaulted. The assessment is left to the caller because the accepted words differ by validation.
// The attribution stays empty, which the option review turns into "mixed".
AnalysisOutput validOutput(std::string assessment) {
  return AnalysisOutput{.Assessment = std::move(assessment),
                        .Confidence = 0.6,
                        .Reasoning = kReasoning60,
                        .MarketDirection = "bullish",
                        .KeyFactors = {"momentum"},
                        .Risks = {"gap"},
                        .TimeSensitivity = "days"};
}

TEST(ExtractJSON, FindsTheJSONInAnAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // empty: no JSON found
  };
  // The cases follow the order of the attempts: whole answer, json fence, any fence, braces. In
  // the unclosed json fence both fence attempts find no end, so the brace search supplies {"d":4}.
  // "javascript" does not match the json marker, and its line is skipped by the second attempt.
  const Case cases[] = {
      {"bare number", "  42 \n", "42"},
      {"bare text", R"("hold")", R"("hold")"},
      {"bare array", "[1, 2]", "[1, 2]"},
      {"json fence with prose", "Here:\n```json\n {\"a\": 1} \n```\nThanks.", R"({"a": 1})"},
      {"plain fence with a language word", "x\n```javascript\n{\"b\":2}\n```", R"({"b":2})"},
      {"plain fence without a language word", "```{\"c\":3}```", R"({"c":3})"},
      {"json fence without a close falls to braces", "```json {\"d\":4} and more", R"({"d":4})"},
      {"brace inside a string", R"(I think {"r": "a } b", "q": "\"}"} is it)",
       R"({"r": "a } b", "q": "\"}"})"},
      {"nested objects", "so {\"a\":{\"b\":{}}} end }", R"({"a":{"b":{}}})"},
      {"first candidate invalid stops the search", R"(see {bad} then {"ok":1})", ""},
      {"unbalanced", R"(start {"a":1)", ""},
      {"no JSON", "just words", ""},
      {"empty", "", ""},
  };
  OutputValidator v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = v.ExtractJSON(c.answer);
    // An empty string can mark failure because it is not valid JSON itself, as the last case
    // shows.
    if (c.want.empty()) {
      // The assertion ends the test when JSON was found after all, so the error below is read only
      // when there is one.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), "no valid JSON found in response");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ClampConfidence, KeepsItInRange) {
  const std::pair<double, double> cases[] = {
      {1.2, 0.95},
      {0, 0.05},
      {0.6, 0.6},
      {0.05, 0.05},
      {0.95, 0.95},
      {-3, 0.05},
      {std::nan(""), 0.5},
      {std::numeric_limits<double>::infinity(), 0.5},
      {-std::numeric_limits<double>::infinity(), 0.5},
  };
  // Exact comparison of doubles works here because the function returns either its input or one of
  // its own constants, with no arithmetic in between.
  for (const auto& [in, want] : cases) EXPECT_EQ(ClampConfidence(in), want) << in;
}

TEST(ValidateAnalysis, AssessmentVocabularies) {
  enum Kind { kAnalysis, kExit, kOptionsExit, kStrategyExit };
  struct Case {
    Kind kind;
    std::string given;
    std::string want;  // the stored assessment; empty: refused with `error`
    std::string error;
  };
  // The same slip is treated differently by kind: "hold " and "Take_Profit" are refused by the
  // exit check, while the strategy check trims and lowers its input, so "  Close " and
  // "PARTIAL_CLOSE" pass. Refusals quote the word untouched, as in " exit " with its blanks.
  const Case cases[] = {
      {kAnalysis, "pyramid", "pyramid", ""},
      {kAnalysis, "abstain", "abstain", ""},
      {kAnalysis, "Aligned", "", R"(invalid assessment: "Aligned")"},
      {kExit, "take_profit", "take_profit", ""},
      {kExit, "pyramid", "",
       R"(invalid exit assessment: "pyramid" (must be take_profit, partial_tp, or hold))"},
      {kExit, "Take_Profit", "",
       R"(invalid exit assessment: "Take_Profit" (must be take_profit, partial_tp, or hold))"},
      {kExit, "hold ", "",
       R"(invalid exit assessment: "hold " (must be take_profit, partial_tp, or hold))"},
      {kOptionsExit, "partial_tp", "partial_tp", ""},
      {kOptionsExit, "Take_Profit", "",
       R"(invalid options exit assessment: "Take_Profit" (must be take_profit, partial_tp, or hold))"},
      {kStrategyExit, "  Close ", "take_profit", ""},
      {kStrategyExit, "PARTIAL_CLOSE", "partial_tp", ""},
      {kStrategyExit, "hold", "hold", ""},
      {kStrategyExit, "partial_tp", "partial_tp", ""},
      {kStrategyExit, " exit ", "",
       R"(invalid strategy exit assessment: " exit " (must be close, partial_close or hold))"},
  };
  OutputValidator v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // A fresh record for each case, since validation writes into the one it is given.
    AnalysisOutput out = validOutput(c.given);
    base::Result<void> r;
    switch (c.kind) {
      case kAnalysis:
        r = v.ValidateAnalysis(out);
        break;
      case kExit:
        r = v.ValidateExitAnalysis(out);
        break;
      case kOptionsExit:
        r = v.ValidateOptionsExitAnalysis(out);
        break;
      case kStrategyExit:
        r = v.ValidateStrategyExitAnalysis(out);
        break;
    }
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(out.Confidence, 0.6);  // nothing after the failing step changed
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(out.Assessment, c.want);
    }
  }
}

TEST(ValidateAnalysis, FieldChecksAndDefaults) {
  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*edit)(AnalysisOutput&);
    std::string error;  // empty: passes
  };
  // The first two cases sit on either side of the floor: 49 one-byte letters fail, while 17
  // characters of three bytes make 51 bytes and pass. Sixty blanks would be long enough, but the
  // emptiness check runs first and decides the message.
  const Case cases[] = {
      {"49 bytes", [](AnalysisOutput& o) { o.Reasoning = std::string(49, 'a'); },
       "reasoning too short: 49 characters (minimum 50)"},
      {"17 three-byte characters",
       [](AnalysisOutput& o) {
         o.Reasoning.clear();
         for (int i = 0; i < 17; ++i) o.Reasoning += "€";
       },
       ""},
      {"60 blanks", [](AnalysisOutput& o) { o.Reasoning = std::string(60, ' '); },
       "reasoning must not be empty"},
      {"empty reasoning", [](AnalysisOutput& o) { o.Reasoning.clear(); },
       "reasoning must not be empty"},
      {"no key factors", [](AnalysisOutput& o) { o.KeyFactors.clear(); },
       "key_factors must not be empty"},
  };
  OutputValidator v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "hold" is in the exit list, so each case gets past the assessment and reaches the field it
    // edits.
    AnalysisOutput out = validOutput("hold");
    c.edit(out);
    auto r = v.ValidateExitAnalysis(out);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }

  // A failure keeps what the earlier steps changed.
  AnalysisOutput out = validOutput("hold");
  out.Confidence = 1.2;
  out.MarketDirection = "Bullish";
  out.KeyFactors.clear();
  out.Risks.clear();
  // The steps run up to the missing key factors: 1.2 is clamped to 0.95 and "Bullish" becomes
  // "sideways". The failure comes before the default risk, so the risks are still empty.
  ASSERT_FALSE(v.ValidateAnalysis(out));
  EXPECT_EQ(out.Confidence, 0.95);
  EXPECT_EQ(out.MarketDirection, "sideways");
  EXPECT_TRUE(out.Risks.empty());

  // Defaults of a passing record.
  out = validOutput("aligned");
  // Zero is finite and below the lower bound, so it is raised to 0.05 and not replaced by 0.5.
  out.Confidence = 0;
  out.MarketDirection = "up";
  out.Risks.clear();
  out.TimeSensitivity = "weeks";
  ASSERT_TRUE(v.ValidateAnalysis(out));
  EXPECT_EQ(out.Confidence, 0.05);
  EXPECT_EQ(out.MarketDirection, "sideways");
  // The escapes spell the UTF-8 bytes of the dash in the validator's text, so this also checks how
  // that literal is encoded. The blank after \x94 is needed: a hex escape would otherwise swallow
  // the "a" that follows.
  EXPECT_EQ(out.Risks, std::vector<std::string>{
                           "General market risk \xE2\x80\x94 assess position sizing carefully"});
  EXPECT_EQ(out.TimeSensitivity, "hours");
  EXPECT_EQ(out.PnLAttribution, "");  // only option reviews get an attribution

  out = validOutput("hold");
  out.Risks.clear();
  // The attribution is empty here and gets the default. The same record then goes through twice
  // more: a known word is kept, and "Direction" is replaced because the match minds case.
  ASSERT_TRUE(v.ValidateOptionsExitAnalysis(out));
  EXPECT_EQ(out.Risks, std::vector<std::string>{
                           "Time decay continues to consume premium while the position is held"});
  EXPECT_EQ(out.PnLAttribution, "mixed");
  out.PnLAttribution = "time_decay";
  ASSERT_TRUE(v.ValidateOptionsExitAnalysis(out));
  EXPECT_EQ(out.PnLAttribution, "time_decay");
  out.PnLAttribution = "Direction";
  ASSERT_TRUE(v.ValidateOptionsExitAnalysis(out));
  EXPECT_EQ(out.PnLAttribution, "mixed");

  // The leading blank and the capital are accepted only by the strategy check.
  out = validOutput(" Close");
  out.Risks.clear();
  ASSERT_TRUE(v.ValidateStrategyExitAnalysis(out));
  // The first 19 bytes are plain ASCII and end before the dash; they are enough to tell the
  // general risk from the time decay one.
  EXPECT_EQ(out.Risks.at(0).substr(0, 19), "General market risk");
}

TEST(ValidateAnalysis, DecodesFromToolArguments) {
  // Decoding applies none of the validation rules: the one-letter reasoning and the empty risks
  // come through as they are.
  auto out = base::json::Unmarshal<AnalysisOutput>(
      R"({"assessment":"partial_tp","confidence":0.7,"reasoning":"r","market_direction":"bearish",)"
      R"("key_factors":["a"],"risks":[],"time_sensitivity":"immediate","thesis_intact":true})");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Assessment, "partial_tp");
  EXPECT_TRUE(out->ThesisIntact);
  // The two fields tagged to be omitted when empty vanish, including a false thesis_intact, while
  // the other empty strings and lists are still written.
  EXPECT_EQ(*base::json::Marshal(AnalysisOutput{.Assessment = "hold"}),
            R"({"assessment":"hold","confidence":0,"reasoning":"","market_direction":"",)"
            R"("key_factors":[],"risks":[],"time_sensitivity":""})");
}

TEST(ValidateSessionBriefing, NarrativeRules) {
  std::string words150, words151;
  for (int i = 0; i < 150; ++i) words150 += "w ";
  // The blank that ends words150 and the tab form a single gap, so exactly one word is added and
  // the count is 151. In words150 itself the trailing blank adds no word, which keeps it at the
  // permitted 150.
  words151 = words150 + "\tlast";
  const std::pair<std::string, std::string> cases[] = {
      {"calm day ahead", ""},
      {words150, ""},
      {" \n\t", "narrative must not be empty"},
      {words151, "narrative exceeds 150 words (has 151)"},
      {"see ```code```", "narrative must not contain code blocks"},
  };
  OutputValidator v;
  for (const auto& [narrative, error] : cases) {
    // The session is no known word on purpose of showing that it plays no part in the result.
    auto r = v.ValidateSessionBriefing({.Narrative = narrative, .Session = "anything"});
    if (error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << narrative;
      EXPECT_EQ(r.error().Text(), error);
    }
  }
}

TEST(ValidateDailySummary, SummaryRules) {
  OutputValidator v;
  EXPECT_TRUE(v.ValidateDailySummary({.Summary = "a good day"}));
  // A highlight does not make up for a blank summary.
  auto r = v.ValidateDailySummary({.Summary = "  ", .Highlights = {"x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "summary must not be empty");
  // The fence is refused wherever it stands, even when the summary consists of nothing else.
  r = v.ValidateDailySummary({.Summary = "```json {}```"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "summary must not contain code blocks");
}

}  // namespace validator_test
}  // namespace zelvor::llm
