/*
 * Builds the text that asks a model whether an open position should be closed, partly closed or
 * held. BuildExitEvaluationPrompt appends the sections to one string in a fixed order: position,
 * peak history, momentum, market facts, context paragraphs, guidance and the tool instruction. The
 * less important paragraphs pass a token gate, which estimates the whole text again with
 * estimateTokenCount before accepting one and closes at the first that doesn't fit. The helpers
 * format durations, clean and wrap the symbol, and decide whether sentiment and order-book text is
 * worth including; they share no mutable state.
 */
#include "helmwardprompt/prompt.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "helmwardprompt/prompt_internal.h"
#include "timeutil/timeutil.h"

namespace zelvor::helmwardprompt {
namespace {

// The header; kConstraints holds no format verbs, so it can be joined in front of them.
const std::string kHeader = std::string(
                                "Evaluate whether this open position should be closed, "
                                "partially closed, or held.\n"
                                "\n") +
                            std::string(kConstraints) +
                            "\n"
                            "## Position Details\n"
                            "- Symbol: %s\n"
                            "- Side: %s\n"
                            "%s- Current Mark Price: $%.2f\n"
                            "- Quantity: %.4f\n"
                            "%s- Hold Duration: %s\n";

// Takes four values in this order: risk tolerance, drawdown, the complete second list item, and
// the risk tolerance again. It goes through Sprintf, so a literal percent sign is written %%. The
// leading line break ends the last context paragraph, which is appended without one of its own.
constexpr std::string_view kGuidance =
    "\n## User Risk Tolerance: %s\n"
    "\n"
    "## Exit Evaluation Guidance\n"
    "\n"
    "Analyze this position considering:\n"
    "1. The drawdown from peak profit (%.1f%%) and whether the decline is accelerating\n"
    "%s\n"
    "3. Current market conditions and session context\n"
    "4. The user's %s risk tolerance\n"
    "\n"
    "Provide one of these assessments:\n"
    "- \"take_profit\": Close the FULL position. Use when drawdown is severe, momentum confirms "
    "reversal, and risk of further loss outweighs holding potential. Set close_percentage to "
    "1.0.\n"
    "- \"partial_tp\": Close a PORTION of the position. Use when drawdown is significant but "
    "conditions are mixed — reduce exposure while keeping upside potential. Set "
    "close_percentage between 0.1 and 0.9.\n"
    "- \"hold\": Keep the position open. Use when the position still has potential, drawdown is "
    "within acceptable bounds, and technical indicators don't confirm a sustained reversal. Set "
    "close_percentage to 0.0.\n"
    "\n"
    "When determining close_percentage, consider:\n"
    "- High drawdown (>50%%) with strong reversal momentum -> larger close (0.7-1.0)\n"
    "- Moderate drawdown (30-50%%) with mixed signals -> moderate close (0.3-0.6)\n"
    "- Drawdown near trigger threshold with weak reversal -> small close (0.1-0.3) or hold\n"
    "\n";

constexpr std::string_view kExitToolLine =
    "You MUST submit your evaluation using the record_exit_evaluation tool.";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

// The unit is picked from the unrounded value and rounding comes afterwards, so 3599 seconds is
// still below the hour limit, gives 59.98 and prints as "60 minutes". At 86400, h is 24 and the
// text moves on to "1.0 days".
std::string FormatHoldDurationSecs(double s) {
  if (s < 60) return base::Sprintf("%.0f seconds", s);
  if (s < 3600) return base::Sprintf("%.0f minutes", s / 60);
  double h = s / 3600;
  if (h < 24) return base::Sprintf("%.1f hours", h);
  return base::Sprintf("%.1f days", h / 24);
}

// There is no seconds tier here: whatever is under an hour, negative ages included, is printed in
// minutes. Ninety seconds is 1.5 and prints as "2 minutes".
std::string FormatStalenessAge(base::Duration d) {
  if (d < base::Duration(std::chrono::hours(1))) return base::Sprintf("%.0f minutes", d.Minutes());
  double h = d.Hours();
  if (h < 24) return base::Sprintf("%.1f hours", h);
  return base::Sprintf("%.1f days", h / 24);
}

// Filters byte by byte. The bytes of a multi-byte UTF-8 character all lie above the ASCII range,
// so such a character vanishes whole instead of leaving fragments. NFC doesn't turn full-width
// letters into ASCII, so those are dropped too.
std::string sanitizeSymbolForPrompt(std::string_view symbol) {
  constexpr std::size_t kMaxSymbolChars = 20;
  std::string normalised = base::NFC(symbol);
  std::string out;
  for (char c : normalised) {
    // Counts the characters kept, so rejected ones don't use up the limit.
    if (out.size() >= kMaxSymbolChars) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '/' || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string WrapUserData(std::string_view text) {
  constexpr std::string_view kClose = "</user_data>";
  std::string out = "<user_data>";
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(kClose, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("&lt;/user_data&gt;");
    // The search goes on in the source text behind the tag just replaced; what has been written to
    // out is not scanned again.
    pos = hit + kClose.size();
  }
  // The rest after the last hit. If the text ended in a closing tag, pos equals its size and this
  // adds nothing.
  out.append(text.substr(pos));
  out.append(kClose);
  return out;
}

bool looksLikeJSONPrompt(std::string_view text) {
  if (contains(text, "```json")) return true;
  std::size_t start = text.find_first_not_of(" \t\n\r");
  // Blank text has no first character to look at; returning here keeps the index below in range.
  if (start == std::string_view::npos) return false;
  return text[start] == '{' || text[start] == '[';
}

// Both steps round up in integer arithmetic. For 7 bytes of JSON, base is (7 + 3) / 4 = 2 and the
// result is (26 + 9) / 10 = 3.
std::int64_t estimateTokenCount(std::string_view text) {
  if (text.empty()) return 0;
  auto base = (static_cast<std::int64_t>(text.size()) + 3) / 4;
  if (looksLikeJSONPrompt(text)) return (13 * base + 9) / 10;
  return base;
}

bool shouldIncludeSentiment(const MarketContext& ctx) {
  if (!ctx.SentimentContext) return false;
  // Contexts from version 1 on say whether the score was measured; an unmeasured 0 is not a
  // reading of extreme fear.
  if (ctx.CtxVersion > 0 && !ctx.HasSentimentScore) return false;
  // Both limits are exclusive, so 0.25 and 0.75 count as neutral. A version 0 context gets here
  // without a measured flag, and its default score of 0 passes as a low reading.
  return ctx.SentimentScore < 0.25 || ctx.SentimentScore > 0.75;
}

bool shouldIncludeOrderbook(const MarketContext& ctx) {
  if (!ctx.OrderbookContext) return false;
  const std::string& text = *ctx.OrderbookContext;
  // Matching is case-sensitive and one marker is enough.
  for (std::string_view marker : {"WIDENED", "EXTREME", "BUYING PRESSURE", "SELLING PRESSURE",
                                  "WARNING", "liquidity crisis"}) {
    if (contains(text, marker)) return true;
  }
  return false;
}

std::string BuildExitEvaluationPrompt(const ProactiveExitRequest& req, const MarketContext& ctx,
                                      const HelmwardSettings& settings, base::Time clock) {
  if (clock.IsZero()) clock = timeutil::Now();
  // Governs the entry line and the PnL line together: without an entry price the request's own PnL
  // figures are ignored.
  bool entryKnown = req.EntryPrice > 0;
  std::string entryBlock =
      entryKnown ? base::Sprintf("- Entry Price: $%.2f\n", req.EntryPrice)
                 : std::string(
                       "- Entry Price: UNKNOWN (the venue reported no fill price for this "
                       "position)\n");
  std::string pnlBlock =
      entryKnown
          ? base::Sprintf("- Unrealized PnL: $%.2f (%.2f%%)\n", req.UnrealizedPnL,
                          req.UnrealizedPct)
          : std::string(
                "- Unrealized PnL: NOT COMPUTABLE (no entry price; do not assume break-even)\n");
  std::string side = req.Side;
  for (char& c : side) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }

  // The arguments follow the verbs of kHeader. entryBlock and pnlBlock carry their own line
  // breaks, since the header puts the next bullet directly behind them.
  std::string p = base::Sprintf(kHeader, WrapUserData(sanitizeSymbolForPrompt(req.Symbol)), side,
                                entryBlock, req.MarkPrice, req.Quantity, pnlBlock,
                                FormatHoldDurationSecs(req.HoldDurationSecs));
  if (req.StopLoss) p += base::Sprintf("- Stop Loss: $%.2f\n", *req.StopLoss);
  if (req.TakeProfit) p += base::Sprintf("- Take Profit: $%.2f\n", *req.TakeProfit);

  p += base::Sprintf(
      "\n## Peak Profit Tracking\n- Peak Unrealized PnL: $%.2f (%.2f%%)\n- Drawdown from Peak: "
      "%.1f%%\n",
      req.PeakPnL, req.PeakPnLPct, req.DrawdownPct);
  if (req.PeakRecordedAt) {
    p += base::Sprintf("- Peak Reached: %s ago\n",
                       FormatStalenessAge(clock.Sub(*req.PeakRecordedAt)));
  }
  if (req.HasMomentumScore) {
    p += base::Sprintf(
        "\n## Technical Momentum Reversal Score\n- Score: %.2f / 1.00 (pre-computed from RSI, "
        "MACD, trend, SMA20)\n- Interpretation: ",
        req.MomentumScore);
    // Tests the unrounded score, so 0.7499 is shown as 0.75 yet described as moderate.
    if (req.MomentumScore >= 0.75) {
      p += "Strong reversal signals against position direction\n";
    } else if (req.MomentumScore >= 0.5) {
      p += "Moderate reversal signals detected\n";
    } else {
      p += "Weak reversal signals\n";
    }
  }

  p += base::Sprintf(
      "\n## Market Context\n- Current Price: $%.2f\n- 24h Change: %.2f%%\n- 24h Volume: "
      "$%.0f\n\n## Technical Indicators\n",
      ctx.CurrentPrice, ctx.PriceChange24h, ctx.Volume24h);
  for (const auto& [label, value] : ctx.TechnicalSignals) {
    p += base::Sprintf("- %s: %s\n", label, value);
  }

  // These paragraphs go in whenever present, without a budget check, yet their length counts
  // against the droppable ones below. Each brings a leading line break and no trailing one.
  for (const auto* para :
       {&ctx.TechnicalsContext, &ctx.SessionInfo, &ctx.MarketRegimeContext, &ctx.DerivativesContext,
        &ctx.CommodityContext, &ctx.StockSentimentContext}) {
    if (*para) p += "\n" + **para;
  }

  // The droppable paragraphs, least important last: once one would push the text past the
  // budget, it and every later one stay out, so that a smaller later paragraph never jumps
  // ahead of a more important one.
  struct Droppable {
    std::string_view name;
    const std::optional<std::string>* text;
    bool allowed;
  };
  const Droppable rows[] = {
      {"StockGlobalContext", &ctx.StockGlobalContext, true},
      {"MacroSentimentContext", &ctx.MacroSentimentContext, true},
      {"COTContext", &ctx.COTContext, true},
      {"NewsContext", &ctx.NewsContext, true},
      {"SentimentContext", &ctx.SentimentContext, shouldIncludeSentiment(ctx)},
      {"OrderbookContext", &ctx.OrderbookContext, shouldIncludeOrderbook(ctx)},
      {"OptionsIVContext", &ctx.OptionsIVContext, true},
  };
  bool exceeded = false;
  std::vector<std::string> dropped;
  for (const auto& row : rows) {
    if (exceeded) {
      dropped.emplace_back(row.name);
      continue;
    }
    // A paragraph that is absent or not allowed is passed over without being logged, and it
    // doesn't close the gate.
    if (!*row.text || !row.allowed) continue;
    std::string candidate = p + "\n" + **row.text;
    // The estimate covers the whole text so far plus the new line break, but not the guidance
    // added later. A paragraph with a json code fence raises the figure for everything: 16000
    // bytes then count as 5200 instead of 4000 and overflow.
    if (estimateTokenCount(candidate) <= kExitPromptTokenBudget) {
      p = std::move(candidate);
    } else {
      dropped.emplace_back(row.name);
      exceeded = true;
    }
  }
  if (!dropped.empty()) {
    // p holds none of the dropped text, so the logged size is that of what was kept.
    base::Logf("[helmward_prompt] exit token gate: dropped %v (~%d tokens)", dropped,
               estimateTokenCount(p));
  }

  std::string momentumLine =
      req.HasMomentumScore
          ? base::Sprintf("2. Technical indicators and momentum reversal signals (score: %.2f)",
                          req.MomentumScore)
          : std::string(
                "2. Technical indicators and any reversal signals visible in the market context");
  // Added after the gate, so the instructions are present however much context was dropped.
  p += base::Sprintf(kGuidance, settings.RiskTolerance, req.DrawdownPct, momentumLine,
                     settings.RiskTolerance);
  p += kExitToolLine;
  return p;
}

}  // namespace zelvor::helmwardprompt
