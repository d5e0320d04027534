// "/protection/settings" and "/protection/notice/ack": the local protection of the user's own
// positions as the Protection screen shows and changes it. Arming lets this app close real
// positions on its own, so a save that arms needs the user's explicit confirmations, stores the
// settings before they are put in force, and a save that disarms takes them out of force before
// it stores. Every change of mode leaves a row in the protection log.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"
#include "trading/protection_checks.h"
#include "vault/vault.h"

namespace zelvor::controlapi {

// A save of the protection settings, as the screen sends it.
struct protectionSettingsRequest {
  bool enabled = false;
  double breakevenAfterPct = 0;
  double trailActivatePct = 0;
  double trailGivebackPct = 0;
  double partialTargetPct = 0;
  double partialClosePct = 0;
  std::string riskTolerance;
  std::string protectionMode;
  std::optional<vault::HelmwardProtectionSettings> helmward;
  bool confirmClosesRealPositions = false;
  bool confirmHelmwardAutomated = false;
  using R = protectionSettingsRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("enabled", &R::enabled),
      base::json::Field("breakeven_after_pct", &R::breakevenAfterPct),
      base::json::Field("trail_activate_pct", &R::trailActivatePct),
      base::json::Field("trail_giveback_pct", &R::trailGivebackPct),
      base::json::Field("partial_target_pct", &R::partialTargetPct),
      base::json::Field("partial_close_pct", &R::partialClosePct),
      base::json::Field("risk_tolerance", &R::riskTolerance),
      base::json::Field("protection_mode", &R::protectionMode),
      base::json::Field("helmward", &R::helmward),
      base::json::Field("confirm_closes_real_positions", &R::confirmClosesRealPositions),
      base::json::Field("confirm_helmward_automated", &R::confirmHelmwardAutomated));
};

namespace {

// One bundle of basic rules the screen offers with one click.
struct protectionPreset {
  std::string id;
  std::string label;
  std::string consequence;
  bool recommended = false;
  bool tested = false;
  double breakevenAfterPct = 0;
  double trailActivatePct = 0;
  double trailGivebackPct = 0;
  double partialTargetPct = 0;
  double partialClosePct = 0;
  using P = protectionPreset;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("id", &P::id), base::json::Field("label", &P::label),
                      base::json::Field("consequence", &P::consequence),
                      base::json::Field("recommended", &P::recommended, base::json::kOmitEmpty),
                      base::json::Field("tested", &P::tested),
                      base::json::Field("breakeven_after_pct", &P::breakevenAfterPct),
                      base::json::Field("trail_activate_pct", &P::trailActivatePct),
                      base::json::Field("trail_giveback_pct", &P::trailGivebackPct),
                      base::json::Field("partial_target_pct", &P::partialTargetPct),
                      base::json::Field("partial_close_pct", &P::partialClosePct));

  protect::Config Config() const {
    return {.BreakevenAfterPct = breakevenAfterPct,
            .TrailActivatePct = trailActivatePct,
            .TrailGivebackPct = trailGivebackPct,
            .PartialTargetPct = partialTargetPct,
            .PartialClosePct = partialClosePct};
  }
};

std::vector<protectionPreset> protectionPresets() {
  return {
      {.id = "breakeven",
       .label = "Break-even only",
       .consequence = "At +1.00% profit your stop moves to your entry price. Nothing else changes, "
                      "and this bundle can never close a position on its own.",
       .recommended = true,
       .tested = true,
       .breakevenAfterPct = 1},
      {.id = "conservative",
       .label = "Conservative",
       .consequence = "At +1.00% your stop moves to entry. From +2.00% a trail follows 1.00% "
                      "behind the high. At +3.00% half the position is closed.",
       .breakevenAfterPct = 1,
       .trailActivatePct = 2,
       .trailGivebackPct = 1,
       .partialTargetPct = 3,
       .partialClosePct = 50},
      {.id = "risky",
       .label = "Risky",
       .consequence = "At +2.00% your stop moves to entry. From +5.00% a trail follows 2.50% "
                      "behind the high. At +8.00% a third of the position is closed.",
       .breakevenAfterPct = 2,
       .trailActivatePct = 5,
       .trailGivebackPct = 2.5,
       .partialTargetPct = 8,
       .partialClosePct = 33},
      {.id = "degen",
       .label = "Degen",
       .consequence = "No break-even move and no partial take-profit. From +10.00% a trail "
                      "follows 5.00% behind the high, and nothing else touches the position.",
       .trailActivatePct = 10,
       .trailGivebackPct = 5},
  };
}

bool knownMode(std::string_view mode) {
  return mode == vault::kProtectionModeOff || mode == vault::kProtectionModeBasic ||
         mode == vault::kProtectionModeHelmward;
}

std::string joinFieldErrors(const std::vector<trading::FieldError>& errs) {
  std::string out;
  for (const trading::FieldError& e : errs) {
    if (!out.empty()) out += "; ";
    out += e.Text();
  }
  return out;
}

}  // namespace

std::string protectionModeLabel(std::string_view mode) {
  if (mode == vault::kProtectionModeBasic) return "Basic protection";
  if (mode == vault::kProtectionModeHelmward) return "Proactive protection (Helmward)";
  return "Off";
}

vault::HelmwardProtectionSettings helmwardToRecord(const protect::HelmwardSettings& h) {
  vault::HelmwardProtectionSettings out;
  static_cast<trading::ProactiveProtectionSettings&>(out) = h.Proactive;
  out.Trailing = h.Trailing;
  return out;
}

protect::HelmwardSettings helmwardToEngine(const vault::HelmwardProtectionSettings& h) {
  return {.Proactive = static_cast<const trading::ProactiveProtectionSettings&>(h),
          .Trailing = h.Trailing};
}

vault::HelmwardProtectionSettings localAPI::helmwardInForce() const {
  if (deps_.protect != nullptr) {
    localProtectionController::Mode m = deps_.protect->ProtectionMode();
    if (!m.helmward.Proactive.Mode.empty()) return helmwardToRecord(m.helmward);
  }
  return vault::DefaultHelmwardProtection();
}

base::Result<void> localAPI::persistProtection(const vault::ProtectionSettings& settings) const {
  if (deps_.vault == nullptr) return {};
  return deps_.vault->SetProtection(settings);
}

void localAPI::appendModeChangeRow(std::string_view from, std::string_view to) const {
  if (deps_.protectionLog == nullptr) return;
  const base::Time now = timeutil::Now();
  store::ProtectionEntry row{
      .ID = "mode:" + std::string(from) + ":" + std::string(to) + ":" + now.RFC3339Nano(),
      .EventType = "protection_mode_changed",
      .TriggerReason = "Protection changed for all positions: " + protectionModeLabel(from) +
                       " -> " + protectionModeLabel(to),
      .Owner = "local",
      .ProcessedAt = now};
  if (auto r = deps_.protectionLog->Append(std::move(row)); !r) {
    logf("failed to record the protection mode change (continuing): %v", r.error());
  }
}

net::Response localAPI::handleProtectionSettings(const net::HandlerContext&,
                                                 const net::Request& req) {
  if (deps_.protect == nullptr) return plainError("local protection unavailable", 503);
  if (req.method == "GET") return writeProtectionSettings();
  if (req.method == "POST") return saveProtectionSettings(req);
  return plainError("method not allowed", 405);
}

net::Response localAPI::writeProtectionSettings() const {
  const localProtectionController::Settings settings = deps_.protect->LocalProtectionSettings();
  const localProtectionController::Mode current = deps_.protect->ProtectionMode();
  const std::string mode =
      current.mode.empty() ? std::string(vault::kProtectionModeBasic) : current.mode;
  const auto [keyWorking, health] = aiKeyWorking();
  const bool helmward = mode == vault::kProtectionModeHelmward;
  const bool anyRule = settings.config.AnyRuleConfigured();
  bool armed = false;
  if (settings.enabled && mode != vault::kProtectionModeOff) armed = helmward || anyRule;

  base::json::Value rules = base::json::Value::Array();
  for (const std::string& r : settings.config.ActiveRules()) rules.Push(r);
  base::json::Value presets = base::json::Value::Array();
  for (const protectionPreset& p : protectionPresets()) {
    auto v = base::json::ToValue(p);
    if (!v) return plainError("could not encode the answer", 500);
    presets.Push(std::move(*v));
  }
  auto inForce = base::json::ToValue(helmwardInForce());
  auto defaults = base::json::ToValue(vault::DefaultHelmwardProtection());
  auto keyHealth = base::json::ToValue(health);
  if (!inForce || !defaults || !keyHealth) return plainError("could not encode the answer", 500);
  std::string notice;
  if (deps_.vault != nullptr) {
    if (auto stored = deps_.vault->Protection()) notice = stored->MigrationNotice;
  }

  base::json::Value doc = base::json::Value::Object();
  doc.Set("enabled", settings.enabled);
  doc.Set("protection_mode", mode);
  doc.Set("protection_mode_label", protectionModeLabel(mode));
  doc.Set("any_rule_configured", anyRule);
  doc.Set("armed_effective", armed);
  doc.Set("rules_active", std::move(rules));
  doc.Set("unevaluable_positions", unevaluablePositions());
  doc.Set("breakeven_after_pct", settings.config.BreakevenAfterPct);
  doc.Set("trail_activate_pct", settings.config.TrailActivatePct);
  doc.Set("trail_giveback_pct", settings.config.TrailGivebackPct);
  doc.Set("partial_target_pct", settings.config.PartialTargetPct);
  doc.Set("partial_close_pct", settings.config.PartialClosePct);
  doc.Set("peak_max_age_seconds", settings.config.PeakMaxAge / base::Second);
  doc.Set("risk_tolerance", settings.riskTolerance);
  doc.Set("presets", std::move(presets));
  doc.Set("helmward", std::move(*inForce));
  doc.Set("helmward_defaults", std::move(*defaults));
  doc.Set("ai_key_working", keyWorking);
  doc.Set("ai_key_configured", aiKeyConfigured());
  doc.Set("key_health", std::move(*keyHealth));
  doc.Set("helmward_paused", settings.enabled && helmward && !keyWorking);
  doc.Set("migration_notice", notice);
  return writeJSON(doc);
}

net::Response localAPI::saveProtectionSettings(const net::Request& req) {
  auto body = base::json::Unmarshal<protectionSettingsRequest>(req.body);
  if (!body) return plainError("bad request", 400);
  if (std::optional<net::Response> refused = applyProtectionSave(*body)) return std::move(*refused);
  return writeProtectionSettings();
}

base::Result<void> localAPI::saveProtectionModeConfirmed(const std::string& mode) {
  if (deps_.protect == nullptr) {
    return base::Unexpected(base::Errorf("local protection unavailable"));
  }
  // The rules, risk tolerance and Helmward settings in force stay; only the mode changes, and a
  // mode other than "off" arms it. The caller's own confirmation (a signed phone command)
  // stands for the screen's two confirmations; the validation still applies in full.
  const localProtectionController::Settings running = deps_.protect->LocalProtectionSettings();
  protectionSettingsRequest in{.enabled = mode != vault::kProtectionModeOff,
                               .breakevenAfterPct = running.config.BreakevenAfterPct,
                               .trailActivatePct = running.config.TrailActivatePct,
                               .trailGivebackPct = running.config.TrailGivebackPct,
                               .partialTargetPct = running.config.PartialTargetPct,
                               .partialClosePct = running.config.PartialClosePct,
                               .protectionMode = mode,
                               .confirmClosesRealPositions = true,
                               .confirmHelmwardAutomated = true};
  if (std::optional<net::Response> refused = applyProtectionSave(in)) {
    return base::Unexpected(base::NewError(std::string(base::TrimSpace(refused->body))));
  }
  return {};
}

std::optional<net::Response> localAPI::applyProtectionSave(const protectionSettingsRequest& in) {
  const localProtectionController::Settings running = deps_.protect->LocalProtectionSettings();
  const localProtectionController::Mode current = deps_.protect->ProtectionMode();

  std::string mode(base::TrimSpace(in.protectionMode));
  if (mode.empty()) mode = current.mode;
  if (!knownMode(mode)) {
    return plainError("protection_mode must be 'off', 'basic' or 'helmward'", 400);
  }

  const protect::Config config{.BreakevenAfterPct = in.breakevenAfterPct,
                               .TrailActivatePct = in.trailActivatePct,
                               .TrailGivebackPct = in.trailGivebackPct,
                               .PartialTargetPct = in.partialTargetPct,
                               .PartialClosePct = in.partialClosePct,
                               .PeakMaxAge = running.config.PeakMaxAge};
  if (auto ok = config.Validate(); !ok) return refuseWithReason(ok.error(), "bad request");

  const vault::HelmwardProtectionSettings helmward = in.helmward ? *in.helmward : helmwardInForce();
  if (mode == vault::kProtectionModeHelmward) {
    std::vector<trading::FieldError> errs = trading::ValidateProtectionSettings(
        {.ProtectionMode = mode,
         .Trailing = helmward.Trailing,
         .Proactive = static_cast<const trading::ProactiveProtectionSettings&>(helmward),
         // Leaving protection off needs no working key; arming Helmward does.
         .AIKeyWorking = aiKeyWorking().first || !in.enabled});
    if (!errs.empty()) return plainError(joinFieldErrors(errs), 400);
  }

  const bool enabled = in.enabled && mode != vault::kProtectionModeOff;
  if (enabled) {
    if (!in.confirmClosesRealPositions) {
      return plainError("confirm_closes_real_positions is required to turn local protection on",
                        400);
    }
    if (mode == vault::kProtectionModeHelmward &&
        helmward.Mode == trading::kHelmwardModeAutomated && !in.confirmHelmwardAutomated) {
      return plainError(
          "confirm_helmward_automated is required to let Helmward close positions on its own", 400);
    }
  }

  std::string risk(base::TrimSpace(in.riskTolerance));
  if (risk.empty()) risk = running.riskTolerance;

  std::optional<vault::ProtectionSettings> stored;
  if (deps_.vault != nullptr) stored = deps_.vault->Protection();
  const vault::ProtectionSettings toStore{
      .Enabled = enabled,
      .BreakevenAfterPct = config.BreakevenAfterPct,
      .TrailActivatePct = config.TrailActivatePct,
      .TrailGivebackPct = config.TrailGivebackPct,
      .PartialTargetPct = config.PartialTargetPct,
      .PartialClosePct = config.PartialClosePct,
      .PeakMaxAgeSeconds = config.PeakMaxAge / base::Second,
      .RiskTolerance = risk,
      .MirrorWithoutGate = stored && stored->MirrorWithoutGate,
      .SchemaVersion = vault::kProtectionSchemaVersion,
      .ProtectionMode = mode,
      .Helmward = helmward,
      .MigrationNotice = stored ? stored->MigrationNotice : std::string()};

  if (enabled) {
    // Stored first: protection never runs on settings a restart would not bring back.
    if (auto r = persistProtection(toStore); !r) {
      logf("failed to persist local protection settings: %v -- nothing was armed", r.error());
      // The vault keeps a change whose save failed and writes it with its next save: the
      // refused arming would then come back at the next start. Put the previous settings back.
      base::Result<void> back =
          stored ? deps_.vault->SetProtection(*stored) : deps_.vault->ClearProtection();
      (void)back;  // its save fails like the first; what matters is the vault's memory
      return plainError("failed to store protection settings", 500);
    }
    deps_.protect->SetProtectionMode(mode, helmwardToEngine(helmward));
    deps_.protect->SetLocalProtection(true, config, risk);
    logf(
        "local protection ARMED: %s (basic rules=%v risk=%s) -- this app will now act on your "
        "own positions",
        protectionModeLabel(mode), config.ActiveRules(), risk);
  } else {
    // Out of force first: a failed write must never leave protection running.
    deps_.protect->SetLocalProtection(false, config, risk);
    deps_.protect->SetProtectionMode(mode, helmwardToEngine(helmward));
    if (auto r = persistProtection(toStore); !r) {
      logf(
          "failed to persist local protection settings: %v -- the policy is active now but will "
          "not survive a restart",
          r.error());
      return plainError("failed to store protection settings", 500);
    }
    logf(
        "local protection DISARMED -- the stop set on each position at entry is the only "
        "protection in force");
  }

  if (mode != current.mode) appendModeChangeRow(current.mode, mode);
  writeRollingBackup("protection");
  return std::nullopt;
}

net::Response localAPI::handleProtectionNoticeAck(const net::HandlerContext&,
                                                  const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  if (std::optional<vault::ProtectionSettings> stored = deps_.vault->Protection();
      stored && !stored->MigrationNotice.empty()) {
    stored->MigrationNotice.clear();
    if (auto r = deps_.vault->SetProtection(*stored); !r) {
      logf("failed to clear the protection migration notice: %v", r.error());
      return plainError("failed to store protection settings", 500);
    }
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("migration_notice", "");
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
