// The Helmward evaluation of one linear position: whether its protective level was crossed,
// whether its stop moves (break-even, then the candle trail), the peak since entry, and
// whether the gate ladder lets the user's AI be asked for an exit review now; and the mapping
// of the AI's verdict to the action the poller carries out.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "protect/helmward_settings.h"
#include "protect/ladder.h"
#include "trading/candles.h"
#include "zelvor/market.h"

namespace zelvor::protect {

// The action after an AI verdict: "exit", "partial", "refused", "alert" or "hold".
using HelmwardIntent = std::string;

struct HelmwardInput {
  std::string Side;
  double Entry = 0;
  double Mark = 0;
  double Qty = 0;
  std::optional<double> CurrentStop;
  double Peak = 0;
  base::Time PeakAt;  // zero: never
  std::vector<trading::BinanceKline> Candles1m;
  std::optional<zelvor::OHLCVTechnicals> Technicals;
  std::optional<base::Time> PositionOpenedAt;
  std::optional<base::Time> LastEvaluatedAt;
  std::optional<base::Time> LastLLMEvaluatedAt;
  int LLMCallsThisHour = 0;
  base::Time Now;
  base::Time VenueNow;
  HelmwardSettings Settings;
};

struct HelmwardResult {
  bool Exit = false;
  std::string ExitReason;
  std::optional<double> NewStop;
  std::string StopReason;
  GateTrace Trace;
  bool Tier1Passed = false;
  bool AskAI = false;
  double Peak = 0;
  base::Time PeakAt;
  bool NoPriceFeed = false;
  std::string Reason;
};

HelmwardResult EvaluateHelmward(const HelmwardInput& in);

struct HelmwardAction {
  HelmwardIntent Intent;
  double ClosePercent = 0;
  Outcome Execution;
};
HelmwardAction HelmwardAct(std::string_view mode, std::string_view assessment, double confidence,
                           double threshold, std::optional<double> close_fraction);

// Minutes of one-minute candles the trail needs: interval × (look-back + 1).
int HelmwardCandleLookbackMinutes(const trading::TrailingStopSettings& trailing);

}  // namespace zelvor::protect
