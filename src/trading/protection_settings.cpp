/*
 * Supplies the built-in proactive settings, each within the range its validator accepts; the 0.8
 * threshold also clears the 0.7 floor, so switching only the mode to "automated" stays valid.
 */
#include "trading/protection_settings.h"

namespace zelvor::trading {

ProactiveProtectionSettings DefaultProactiveProtectionSettings() {
  return ProactiveProtectionSettings{
      .Mode = std::string(kHelmwardModeAlertsOnly),
      .AutoApproveThreshold = 0.8,
      .ProactiveMinProfitPct = 2,
      .ProactiveDrawdownTrigger = 30,
      .ProactiveMinHoldMinutes = 30,
      .ProactiveCooldownMinutes = 15,
      .ProactiveMomentumThreshold = 0.5,
      .ProactiveLLMCooldownMinutes = 30,
      .ProactiveEvalHourlyLimit = 50,
  };
}

}  // namespace zelvor::trading
