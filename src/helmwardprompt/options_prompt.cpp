/*
 * Builds the option review message by appending sections to one string in a fixed order: framing,
 * contract, premium, decay, the reason for the review, implied volatility, underlying, then the
 * procedure and the tool line. Small label helpers turn absent figures into the word
 * "unavailable", which the framing and the caveats text tell the model how to treat. The fixed
 * texts and the figures therefore depend on each other's wording. Nothing is kept between calls.
 */
#include "helmwardprompt/options_prompt.h"

#include "base/format.h"
#include "helmwardprompt/prompt_internal.h"
#include "timeutil/timeutil.h"

namespace zelvor::helmwardprompt {
namespace {

// The framing and caveats texts quote this exact word, and several lines of the builder spell it
// out as a literal, so a new wording has to be changed in all of them together.
constexpr std::string_view kUnavailable = "unavailable";

// Appended as it stands, not used as a format, so a percent sign here would need no doubling. It
// says "BELOW", so it has to come before the first figure.
constexpr std::string_view kLongOptionFraming =
    "THIS IS A LONG OPTION. The maximum loss is the premium already paid; there is no\n"
    "liquidation and no margin call. A percentage drawdown on an option is therefore\n"
    "NOT the same quantity as a percentage drawdown on a leveraged spot position, and\n"
    "must not be reasoned about as if it were.\n"
    "\n"
    "ANY FIGURE BELOW MARKED \"unavailable\" WAS NOT MEASURED. Do not estimate it, do not\n"
    "substitute a typical value, and do not reason as though it were zero. Name it in\n"
    "the Caveats section instead.\n";

// A format with two slots, the rule's name and then its reason. The leading newline makes the
// blank line before the heading.
constexpr std::string_view kRuleFired =
    "\n## Why This Review Was Raised\n\nThe arm's deterministic exit rule (%s) has FIRED: %s.\n\n"
    "That is why you are being asked now. The rule is a TRIGGER, NOT A VERDICT: it\n"
    "observes only the clock and the premium, so it cannot see whether the thesis is\n"
    "intact, whether volatility has moved, or whether the remaining convexity still\n"
    "justifies the position. Weigh it as one input among the data in this message.\n"
    "Holding against a fired rule is a legitimate answer when the evidence supports\n"
    "it; if you hold, say plainly which evidence.\n";

constexpr std::string_view kRuleNotFired =
    "\n## Why This Review Was Raised\n\nThe arm's deterministic exit rule (%s) has NOT fired. "
    "This review was raised by a technical momentum reversal.\n";

// A format whose two slots both take the risk tolerance, one in the heading and one in step 5. A
// literal percent sign added to this text must be written as %%.
constexpr std::string_view kProcedure =
    "\n## User Risk Tolerance: %s\n"
    "\n"
    "## Evaluation Procedure -- follow in order\n"
    "\n"
    "1. ATTRIBUTE THE P&L FIRST, before deciding anything. From the ATM IV change, the\n"
    "   theta figure and the underlying's move taken together, decide which of\n"
    "   direction, volatility or time decay primarily explains the current premium.\n"
    "   Say \"mixed\" when two or more contribute comparably.\n"
    "2. JUDGE THE THESIS SEPARATELY FROM THE P&L. Whether the directional thesis is\n"
    "   intact and whether the position is up or down are independent answers: a\n"
    "   contract down purely on theta can have an intact thesis, and one up on a\n"
    "   volatility spike can have a broken one. A strong correlation between your two\n"
    "   answers is a sign that you are conflating them.\n"
    "3. WEIGH TIME EXPLICITLY. Theta as a share of premium accelerates into expiry,\n"
    "   so days to expiry and theta bound how long holding can stay rational,\n"
    "   whatever the direction.\n"
    "4. WEIGH THE REMAINING CONVEXITY. Judge from moneyness and delta how much a\n"
    "   further move is still worth: a deep out-of-the-money contract near expiry has\n"
    "   little left regardless of the thesis.\n"
    "5. ONLY THEN DECIDE, at the user's %s risk tolerance.\n"
    "\n"
    "## Assessments\n"
    "\n"
    "- \"take_profit\": Close the FULL position. Set close_percentage to 1.0.\n"
    "- \"partial_tp\": Close a PORTION. Set close_percentage between 0.1 and 0.9.\n"
    "- \"hold\": Keep the position open. Set close_percentage to 0.0.\n"
    "\n"
    "## Caveats -- MANDATORY\n"
    "\n"
    "Your reasoning MUST name, in plain words, every input above that read\n"
    "\"unavailable\" and how its absence limits your conclusion. If implied volatility\n"
    "was unavailable, do NOT attribute the P&L to volatility: say that it cannot be\n"
    "attributed rather than guess. A confident attribution built on a missing input\n"
    "is a worse outcome than an uncertain one.\n"
    "\n";

constexpr std::string_view kOptionsToolLine =
    "You MUST submit your evaluation using the record_options_exit_evaluation tool.";

// Converting to UTC first is what makes the fixed suffix true: 10:00 at two hours ahead of UTC
// prints as 08:00 UTC.
std::string utcMinutes(base::Time t) { return t.UTC().Format("2006-01-02 15:04") + " UTC"; }

std::string optionsDTELabel(double days) {
  return days > 0 ? base::Sprintf("%.1f", days) : std::string(kUnavailable);
}

// Six decimals keep small premiums readable: 0.0123 prints as 0.012300, where two decimals would
// show 0.01. Zero or less counts as not available.
std::string optionsPremiumLabel(double premium) {
  return premium > 0 ? base::Sprintf("%.6f", premium) : std::string(kUnavailable);
}

// Here absence is an empty optional, so a measured 0 still prints as a number, unlike in the two
// labels above. The unit belongs in the format, so that "unavailable" is not followed by a percent
// sign.
std::string optionsFloatLabel(const std::optional<double>& v, std::string_view format) {
  return v ? base::Sprintf(format, *v) : std::string(kUnavailable);
}

// Changes ASCII letters only, whatever the locale. The result is for display; MoneynessPct gets
// the option type as it was given.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The result goes inside the parentheses of the max-hold line, right after "from now", which is
// why each non-empty text starts with a semicolon.
std::string maxHoldQualifier(const OptionsExitRequest& req) {
  // Without this check, a request that left both flags at false would be described as having an
  // unlogged volatility surface.
  if (!req.MaxHoldProvenanceKnown) return "";
  if (req.ThetaMeasured) {
    return req.ExpiryClamped ? "; pulled back to the contract's own expiry" : "";
  }
  return req.ExpiryClamped
             ? "; the entry-hour volatility surface was never logged, so this is the arm's hard "
               "ceiling, pulled back to the contract's own expiry"
             : "; the entry-hour volatility surface was never logged, so this is the arm's hard "
               "ceiling rather than a measured decay budget";
}

}  // namespace

std::string optionsExpiryLabel(base::Time t) {
  return t.IsZero() ? std::string(kUnavailable) : utcMinutes(t);
}

std::optional<double> MoneynessPct(std::string_view optionType, double strike, double forward) {
  if (strike <= 0 || forward <= 0) return std::nullopt;
  // The call's view comes first and a put flips the sign: strike 100 and forward 90 give -10 for a
  // call and +10 for a put. The division is one reason a strike of 0 is turned away above.
  double pct = (forward - strike) / strike * 100;
  return optionType == "put" ? -pct : pct;
}

std::string BuildOptionsExitPrompt(const OptionsExitRequest& req, const MarketContext& ctx,
                                   const HelmwardSettings& settings, base::Time clock) {
  // The peak's age and the time left to the max hold are both measured from this clock, so it must
  // be settled before either is printed.
  if (clock.IsZero()) clock = timeutil::Now();
  std::string p =
      "Evaluate whether this LONG OPTION position should be closed, partially closed, or "
      "held.\n\n";
  p += kConstraints;
  p += "\n";
  p += kLongOptionFraming;

  // The instrument name is cleaned before it is wrapped. The cleaning drops an opening angle
  // bracket, so doing it after the wrapping would damage the user_data tags themselves.
  p += base::Sprintf(
      "\n## Contract\n- Instrument: %s\n- Right: %s\n- Strike: $%.2f\n- Expiry: %s\n- Days to "
      "Expiry: %s\n",
      WrapUserData(sanitizeSymbolForPrompt(req.Instrument)), upper(req.OptionType), req.Strike,
      optionsExpiryLabel(req.ExpiresAt), optionsDTELabel(req.DaysToExpiry));
  if (req.UnderlyingForward > 0) {
    p += base::Sprintf("- Underlying Forward (for this expiry, NOT spot): $%.2f\n",
                       req.UnderlyingForward);
  } else {
    p += "- Underlying Forward: unavailable\n";
  }
  // Works from the forward for this expiry, not from the context's current price, so a missing
  // forward leaves moneyness unavailable even when the current price is known.
  if (auto m = MoneynessPct(req.OptionType, req.Strike, req.UnderlyingForward)) {
    p += base::Sprintf("- Moneyness: %+.2f%% (positive = in the money for this right)\n", *m);
  } else {
    p += "- Moneyness: unavailable\n";
  }

  p += base::Sprintf(
      "\n## Premium\n- Entry Premium: %s\n- Current Mark: %s\n- Contracts: %.4f\n- Unrealized "
      "P&L: $%.2f (%.2f%%)\n- Peak Unrealized P&L: $%.2f (%.2f%%)\n- Drawdown from Peak: "
      "%.1f%%\n- Hold Duration: %s\n",
      optionsPremiumLabel(req.EntryPrice), optionsPremiumLabel(req.MarkPrice), req.Quantity,
      req.UnrealizedPnL, req.UnrealizedPct, req.PeakPnL, req.PeakPnLPct, req.DrawdownPct,
      FormatHoldDurationSecs(req.HoldDurationSecs));
  if (req.PeakRecordedAt) {
    p += base::Sprintf("- Peak Reached: %s ago\n",
                       FormatStalenessAge(clock.Sub(*req.PeakRecordedAt)));
  }

  p += "\n## Greeks and Decay\n";
  p += base::Sprintf("- Delta: %s\n", optionsFloatLabel(req.Delta, "%.3f"));
  p += base::Sprintf("- Theta: %s of premium per day\n",
                     optionsFloatLabel(req.DailyThetaPct, "%.2f%%"));
  // A consumed share means nothing without a budget, so both lines are left out when no budget was
  // agreed, even if a consumed figure is set.
  if (req.ThetaBudgetPct > 0) {
    p += base::Sprintf("- Theta Budget: %.0f%% of premium, agreed at entry\n", req.ThetaBudgetPct);
    p += base::Sprintf("- Theta Budget Consumed: %s\n",
                       optionsFloatLabel(req.ThetaBudgetConsumedPct, "%.1f%%"));
  }
  if (!req.MaxHoldUntil.IsZero()) {
    p += base::Sprintf("- Resolved Max Hold: %s (%s from now%s)\n", utcMinutes(req.MaxHoldUntil),
                       FormatStalenessAge(req.MaxHoldUntil.Sub(clock)), maxHoldQualifier(req));
  }

  // A fired rule is explained whatever its name, "helmward" included. When nothing fired, an empty
  // name or "helmward" leaves the whole section out, since no separate rule is there to report on.
  if (req.RuleTriggered) {
    p += base::Sprintf(kRuleFired, req.ExitRule, req.RuleReason);
  } else if (!req.ExitRule.empty() && req.ExitRule != "helmward") {
    p += base::Sprintf(kRuleNotFired, req.ExitRule);
  }

  p += "\n## Implied Volatility (at-the-money surface, not this strike's own)\n";
  p += base::Sprintf("- ATM IV at Entry: %s\n", optionsFloatLabel(req.EntryIV, "%.1f%%"));
  p += base::Sprintf("- ATM IV Now: %s\n", optionsFloatLabel(req.CurrentIV, "%.1f%%"));
  // The change is a difference of two percent levels, not a relative change: 60 to 55 gives -5.0
  // points. No change at all prints as +0.0 and "expanded".
  if (req.EntryIV && req.CurrentIV) {
    double change = *req.CurrentIV - *req.EntryIV;
    p += base::Sprintf("- ATM IV Change: %+.1f vol points (%s since entry)\n", change,
                       change < 0 ? "CRUSHED" : "expanded");
  } else {
    p += "- ATM IV Change: unavailable -- you cannot attribute P&L to volatility without it\n";
  }

  // Only a request that vouches for its momentum flag can print "unavailable". Otherwise the score
  // is printed as it stands, so an unset one reads 0.00.
  std::string momentum =
      req.MomentumMeasurementKnown && !req.HasMomentumScore
          ? std::string(
                "unavailable -- no technicals snapshot exists for the underlying, so treat "
                "direction as unmeasured rather than neutral")
          : base::Sprintf("%.2f / 1.00 (pre-computed from RSI, MACD, trend, SMA20)",
                          req.MomentumScore);
  p += base::Sprintf(
      "\n## Underlying\n- Current Price: $%.2f\n- 24h Change: %.2f%%\n- Technical Momentum "
      "Reversal Score: %s\n",
      ctx.CurrentPrice, ctx.PriceChange24h, momentum);
  for (const auto& [label, value] : ctx.TechnicalSignals) {
    p += base::Sprintf("- %s: %s\n", label, value);
  }

  // The implied-volatility paragraph is trusted only from the layout that computes it for the
  // option's own underlying.
  if (ctx.CtxVersion >= 3 && ctx.OptionsIVContext) p += "\n" + *ctx.OptionsIVContext + "\n";
  // Each paragraph brings its own blank line before it and one newline after it, so leaving one
  // out does not disturb the spacing of the rest.
  if (ctx.TechnicalsContext) p += "\n" + *ctx.TechnicalsContext + "\n";
  if (ctx.MarketRegimeContext) p += "\n" + *ctx.MarketRegimeContext + "\n";

  p += base::Sprintf(kProcedure, settings.RiskTolerance, settings.RiskTolerance);
  p += kOptionsToolLine;
  return p;
}

}  // namespace zelvor::helmwardprompt
