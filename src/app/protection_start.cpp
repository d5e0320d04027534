/*
 * Settles at start-up how the local protection engine runs, from the environment's configuration
 * and the settings stored in the vault. One function merges the switch and the rules, another
 * picks the mode and the Helmward settings; for both, a value given in the environment wins over
 * the stored one. Unusable settings do not stop the start: they are logged and flagged in the
 * result. A further step lowers Helmward from Automated to Alerts Only when the stored settings do
 * not show that the user armed it. The last function turns the outcome into one status line, so it
 * needs the results of the others first.
 */
#include "app/protection_start.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "settingsbackup/protection_save.h"
#include "trading/protection_checks.h"
#include "vault/records.h"

namespace zelvor::app {
namespace {

constexpr std::string_view kModeOff = "off";
constexpr std::string_view kModeBasic = "basic";
constexpr std::string_view kModeHelmward = "helmward";

// The stored record holds the proactive settings as its base part; the cast selects that part, and
// the result gets a copy of it.
protect::HelmwardSettings fromStored(const vault::HelmwardProtectionSettings& h) {
  return protect::HelmwardSettings{
      .Proactive = static_cast<const trading::ProactiveProtectionSettings&>(h),
      .Trailing = h.Trailing};
}

// "[field: message field: message]", the way the field failures are shown in the log.
std::string fieldErrorList(const std::vector<trading::FieldError>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += " ";
    out += errs[i].Text();
  }
  out += "]";
  return out;
}

}  // namespace

// Starts from the configuration's values and lets stored ones replace those the environment did
// not set, field by field. Only this merged set is validated here.
LocalProtection resolveLocalProtection(const vault::Vault& v, const Config& cfg) {
  const LocalProtectionConfig& env = cfg.localProtection;
  const LocalProtectionEnvSet& set = cfg.localProtectionEnv;
  LocalProtection out{.enabled = cfg.localProtectionEnabled,
                      .rules = protect::Config{.BreakevenAfterPct = env.BreakevenAfterPct,
                                               .TrailActivatePct = env.TrailActivatePct,
                                               .TrailGivebackPct = env.TrailGivebackPct,
                                               .PartialTargetPct = env.PartialTargetPct,
                                               .PartialClosePct = env.PartialClosePct,
                                               .PeakMaxAge = env.PeakMaxAge},
                      .riskTolerance = cfg.exitRiskTolerance};

  std::optional<vault::ProtectionSettings> stored = v.Protection();
  // Without stored settings the environment alone decides; its values were checked as read.
  if (!stored) return out;

  // Each flag in set says that the environment gave that value. With an activation of 2 from the
  // environment and a stored activation of 3 and giveback of 1, the result is 2 and 1: a pair that
  // was never saved together, which is why the merged rules are checked again below.
  if (!set.Enabled) out.enabled = stored->Enabled;
  if (!set.Breakeven) out.rules.BreakevenAfterPct = stored->BreakevenAfterPct;
  if (!set.TrailActive) out.rules.TrailActivatePct = stored->TrailActivatePct;
  if (!set.TrailGive) out.rules.TrailGivebackPct = stored->TrailGivebackPct;
  if (!set.PartialTgt) out.rules.PartialTargetPct = stored->PartialTargetPct;
  if (!set.PartialClose) out.rules.PartialClosePct = stored->PartialClosePct;
  // A stored age of zero or less counts as not stored and leaves the configured age in place. The
  // vault keeps plain seconds, so 3600 becomes one hour here.
  if (!set.PeakMaxAge && stored->PeakMaxAgeSeconds > 0) {
    out.rules.PeakMaxAge = stored->PeakMaxAgeSeconds * base::Second;
  }
  // An empty stored tolerance likewise keeps the configured one.
  if (!set.Risk && !stored->RiskTolerance.empty()) out.riskTolerance = stored->RiskTolerance;

  if (base::Result<void> ok = out.rules.Validate(); !ok) {
    base::Logf(
        "stored local protection policy is not usable (%v) -- starting DISARMED; open the "
        "Protection screen to fix it",
        ok.error());
    // Both flags are needed: enabled keeps the engine off, while usable tells protectionStateLine
    // that broken rules are the reason and not a switch left off.
    out.enabled = false;
    out.usable = false;
  }
  return out;
}

// The mode starts as basic, is replaced by a stored mode that is not empty, and then by a valid
// one from the environment. The Helmward settings come from the vault or its defaults, never from
// the environment.
ProtectionModeResolution resolveProtectionMode(const vault::Vault& v, const Config& cfg) {
  ProtectionModeResolution out{.mode = std::string(kModeBasic),
                               .usable = true,
                               .helmward = fromStored(vault::DefaultHelmwardProtection())};
  if (std::optional<vault::ProtectionSettings> stored = v.Protection()) {
    if (!stored->ProtectionMode.empty()) out.mode = stored->ProtectionMode;
    if (stored->Helmward) out.helmward = fromStored(*stored->Helmward);
  }

  if (cfg.localProtectionEnv.Mode) {
    const std::string& m = cfg.protectionMode;
    // The match is exact, so "Basic" with a capital is logged and ignored, and the stored or
    // default mode stays in force.
    if (m == kModeOff || m == kModeBasic || m == kModeHelmward) {
      out.mode = m;
    } else {
      base::Logf("ZELVOR_PROTECTION_MODE=%q is not off, basic or helmward -- ignoring it", m);
    }
  }

  if (out.mode == kModeHelmward) {
    // AIKeyWorking is passed as true because the key is not looked at here; the check then covers
    // only the settings themselves, and a missing key cannot make them unusable at start-up.
    std::vector<trading::FieldError> errs =
        trading::ValidateProtectionSettings({.ProtectionMode = out.mode,
                                             .Trailing = out.helmward.Trailing,
                                             .Proactive = out.helmward.Proactive,
                                             .AIKeyWorking = true});
    if (!errs.empty()) {
      base::Logf(
          "stored Helmward protection settings are not usable (%s) -- starting DISARMED; open "
          "the Protection screen to fix them",
          fieldErrorList(errs));
      // The mode stays helmward, so the status line can say that its settings need fixing instead
      // of reporting another mode.
      out.usable = false;
    }
  }
  return out;
}

// Takes the settings by value and returns them, changed only when Automated would run without the
// user's stored consent.
protect::HelmwardSettings enforceAutomatedConsentAtBoot(bool armed, const std::string& mode,
                                                        const vault::Vault& v,
                                                        protect::HelmwardSettings settings) {
  // A disarmed engine, another mode or a Helmward mode other than Automated leaves nothing to
  // restrict.
  if (!armed || mode != kModeHelmward ||
      settings.Proactive.Mode != trading::kHelmwardModeAutomated) {
    return settings;
  }
  // The vault is read again because armed and mode may already include the environment's values
  // and so cannot show what the user saved.
  std::optional<vault::ProtectionSettings> stored = v.Protection();
  // All of these must hold in the stored settings. If the user saved Helmward with Automated but
  // left protection switched off, and the environment switched it on, Enabled is false here and
  // the engine starts in Alerts Only.
  const bool consented = stored && stored->Enabled && stored->ProtectionMode == kModeHelmward &&
                         stored->Helmward &&
                         stored->Helmward->Mode == trading::kHelmwardModeAutomated;
  if (consented) return settings;
  base::Logf(
      "protection: Helmward boots in Alerts Only -- Automated was never armed from the "
      "Protection screen (the arming came from the environment); arm Automated there to let "
      "Helmward close positions");
  // Only the returned copy changes: the trailing rules stay as they were and the vault keeps the
  // user's choice.
  settings.Proactive.Mode = std::string(trading::kHelmwardModeAlertsOnly);
  return settings;
}

std::string protectionStateLine(const LocalProtection& local, const ProtectionModeResolution& mode,
                                const Config& cfg, const protect::HelmwardSettings& helmward) {
  // What keeps the engine off, each with what the user can do about it.
  std::vector<std::string> off;
  // Unusable rules are tested first because they also clear enabled; otherwise the user would be
  // told to set the switch, which would not help.
  if (!local.usable) {
    off.emplace_back(
        "the stored protection rules are not usable: fix them on the Protection screen");
  } else if (!local.enabled) {
    off.emplace_back("set ZELVOR_LOCAL_PROTECTION=true to arm it");
  }
  if (mode.mode == kModeOff) {
    // The environment is named only when it really gave off. If it gave an unknown word and the
    // stored mode is off, the advice points to the Protection screen.
    off.emplace_back(cfg.localProtectionEnv.Mode && cfg.protectionMode == kModeOff
                         ? "ZELVOR_PROTECTION_MODE is off: set it to basic or helmward"
                         : "the protection mode saved on the Protection screen is off: choose "
                           "basic or Helmward there");
  } else if (!mode.usable) {
    off.emplace_back(
        "the stored Helmward settings are not usable: fix them on the Protection screen");
  }
  // The switch and the mode can each add a reason, and both are shown, joined by a semicolon, so
  // the user need not fix one to learn of the other.
  if (!off.empty()) {
    std::string why;
    for (const std::string& reason : off) why += (why.empty() ? "" : "; ") + reason;
    return "local protection engine is OFF -- positions you open yourself are protected only by "
           "the stop set when they opened (" +
           why + ")";
  }
  // From here on the engine is switched on and its mode usable, which is why the check below
  // passes true for the switch.
  const protect::Config& p = local.rules;
  // Switched on with nothing to act by, it acts on nothing: said as the status, the phone and the
  // Protection screen's save say it, never as armed.
  if (!settingsbackup::ArmedEffective(true, mode.mode, p)) {
    return settingsbackup::SwitchedOnWithoutRulesLine(mode.mode);
  }
  if (mode.mode == kModeHelmward) {
    // Read from the helmward argument, not from mode.helmward, so a caller that passes the
    // settings left after the consent check gets a line showing the mode really in force.
    const trading::TrailingStopSettings& t = helmward.Trailing;
    return base::Sprintf(
        "local protection engine ARMED in Helmward mode (%s) for positions you open yourself: "
        "the stops they hold are enforced on every pass, candle_trail=%t (%d x %s) "
        "breakeven=%t at %.2f%%; AI exit reviews run only while your AI key is connected",
        helmward.Proactive.Mode, t.Enabled, t.LookbackCandles, t.CandleInterval, t.BreakevenEnabled,
        t.BreakevenThresholdPct);
  }
  // Target and share are printed as a pair: a partial target of 1.5 with a close of 50 reads
  // "partial_target=1.50%/50%".
  return base::Sprintf(
      "local protection engine ARMED for positions you open yourself: breakeven=%.2f%% "
      "trail_activate=%.2f%% trail_giveback=%.2f%% partial_target=%.2f%%/%.0f%% "
      "peak_max_age=%s (a threshold of 0.00 means that rule is off)",
      p.BreakevenAfterPct, p.TrailActivatePct, p.TrailGivebackPct, p.PartialTargetPct,
      p.PartialClosePct, p.PeakMaxAge);
}

}  // namespace zelvor::app
