// "/protection/settings" and "/protection/notice/ack": the local protection of the user's own
// positions as the Protection screen shows and changes it. Arming lets this app close real
// positions on its own, so a save that arms needs the user's explicit confirmations, stores the
// settings before they are put in force, and a save that disarms takes them out of force before
// it stores. Every change of mode leaves a row in the protection log. The save itself is the
// protection save path (settingsbackup/protection_save.h), which the phone relay shares.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "controlapi/local_api.h"
#include "settingsbackup/protection_save.h"
#include "store/twin_store.h"
#include "vault/vault.h"

namespace zelvor::controlapi {

namespace {

// One bundle of basic rules the screen offers with one click.
struct protectionPreset {
  std::string id;
  std::string label;
  std::string consequence;
  // Left out of the JSON when false, unlike "tested", which is written either way.
  bool recommended = false;
  bool tested = false;
  // Percentages throughout, where 1 means 1%. A rule left at 0 is not part of the bundle.
  double breakevenAfterPct = 0;
  double trailActivatePct = 0;
  double trailGivebackPct = 0;
  double partialTargetPct = 0;
  double partialClosePct = 0;
  using P = protectionPreset;
  // These names and their order are what the screen receives; a test compares the whole list as
  // text, so a change here changes the answer's format.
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

// Each consequence text repeats in words the numbers set beside it, and nothing ties the two
// together, so change them as a pair. In "risky", for example, "a third of the position" is the 33
// in partialClosePct, and "2.50% behind the high" is trailGivebackPct 2.5.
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

}  // namespace

// Builds a new saver from the API's own parts on each call, so nothing can be remembered in it
// from one call to the next. What must last lives in the controller, the vault and the log it is
// handed.
settingsbackup::ProtectionSaver localAPI::protectionSaver() const {
  return settingsbackup::ProtectionSaver({.protect = deps_.protect,
                                          .vault = deps_.vault,
                                          .protectionLog = deps_.protectionLog,
                                          .backupFolder = backupDir_,
                                          // Arming and disarming are said in the process log,
                                          // as the phone's changes are: on standard error, and
                                          // through it in the ring the screen shows.
                                          .log = [](std::string_view line) { base::Log(line); }});
}

vault::HelmwardProtectionSettings localAPI::helmwardInForce() const {
  return protectionSaver().helmwardInForce();
}

net::Response localAPI::handleProtectionSettings(const net::HandlerContext&,
                                                 const net::Request& req) {
  if (deps_.protect == nullptr) return plainError("local protection unavailable", 503);
  if (req.method == "GET") return writeProtectionSettings();
  if (req.method == "POST") return saveProtectionSettings(req);
  return plainError("method not allowed", 405);
}

// Shows what is in force: the rules, the switch and the mode come from the controller, and only
// the migration notice is read from the vault record. A successful save answers with this same
// view. It needs deps_.protect to be set.
net::Response localAPI::writeProtectionSettings() const {
  const localProtectionController::Settings settings = deps_.protect->LocalProtectionSettings();
  const localProtectionController::Mode current = deps_.protect->ProtectionMode();
  // A controller that has no mode yet is shown as "basic", and everything below works from this
  // value, not from the raw one.
  const std::string mode =
      current.mode.empty() ? std::string(vault::kProtectionModeBasic) : current.mode;
  const auto [keyWorking, health] = aiKeyWorking();
  const bool helmward = mode == vault::kProtectionModeHelmward;
  const bool anyRule = settings.config.AnyRuleConfigured();
  // Not the same as "enabled": switched on in basic mode with no rule set, "enabled" is true and
  // this is false, because there is nothing to act by.
  const bool armed = settingsbackup::ArmedEffective(settings.enabled, mode, settings.config);

  base::json::Value rules = base::json::Value::Array();
  for (const std::string& r : settings.config.ActiveRules()) rules.Push(r);
  base::json::Value presets = base::json::Value::Array();
  for (const protectionPreset& p : protectionPresets()) {
    auto v = base::json::ToValue(p);
    // One preset that cannot be encoded fails the whole answer, so the screen never gets a
    // shortened list.
    if (!v) return plainError("could not encode the answer", 500);
    presets.Push(std::move(*v));
  }
  auto inForce = base::json::ToValue(helmwardInForce());
  auto defaults = base::json::ToValue(vault::DefaultHelmwardProtection());
  auto keyHealth = base::json::ToValue(health);
  // Checked together before the document is built, because the three results are dereferenced and
  // moved into it further down.
  if (!inForce || !defaults || !keyHealth) return plainError("could not encode the answer", 500);
  std::string notice;
  // The vault is optional for this view. Without one, or without a stored record, the notice is
  // simply empty.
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
  // Whole seconds, with the rest cut off: a maximum age of 90.7 seconds is shown as 90.
  doc.Set("peak_max_age_seconds", settings.config.PeakMaxAge / base::Second);
  doc.Set("risk_tolerance", settings.riskTolerance);
  doc.Set("presets", std::move(presets));
  doc.Set("helmward", std::move(*inForce));
  doc.Set("helmward_defaults", std::move(*defaults));
  doc.Set("ai_key_working", keyWorking);
  doc.Set("ai_key_configured", aiKeyConfigured());
  doc.Set("key_health", std::move(*keyHealth));
  // True only when all three hold: protection is switched on, the mode is Helmward and the AI key
  // does not work. With protection off, or in basic mode, a failing key pauses nothing.
  doc.Set("helmward_paused", settings.enabled && helmward && !keyWorking);
  doc.Set("migration_notice", notice);
  return writeJSON(doc);
}

net::Response localAPI::saveProtectionSettings(const net::Request& req) {
  // Only an object is a save: a bare null (or any other value) says nothing about the rules.
  auto doc = base::json::Parse(req.body);
  if (!doc || !doc->IsObject()) return plainError("bad request", 400);
  // A second reading of the same text, now into typed fields. Keys that are absent or null are not
  // errors: "{}" passes here, and the saver keeps the values in force for them.
  auto body = base::json::Unmarshal<settingsbackup::ProtectionSaveRequest>(req.body);
  if (!body) return plainError("bad request", 400);
  // An empty result means the save went through. A refusal brings its own status: 400 for a
  // missing consent or a rule that cannot work, 500 when the vault could not be written.
  if (std::optional<settingsbackup::ProtectionRefusal> refused = protectionSaver().Save(*body)) {
    return plainError(refused->message, refused->status);
  }
  // Read back from the controller instead of echoing the request, so the answer also shows the
  // values that the request left out.
  return writeProtectionSettings();
}

// Changes the mode alone through the same saver as the screen's save. The result carries the
// error, so the caller has to look at it.
base::Result<bool> localAPI::saveProtectionMode(const std::string& mode) {
  return protectionSaver().SaveMode(mode);
}

net::Response localAPI::handleProtectionNoticeAck(const net::HandlerContext&,
                                                  const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  // Held until the function returns, so that reading the record and writing it back are one step
  // for the other writers. Without it, a save that stored a break-even of 2 between the two would
  // be overwritten by the 1 read earlier.
  const std::unique_lock saves = settingsbackup::HoldProtectionSaves();
  if (std::optional<vault::ProtectionSettings> stored = deps_.vault->Protection();
      stored && !stored->MigrationNotice.empty()) {
    // Only the notice is cleared in the record just read. The whole record is then written back,
    // which keeps the mode and the rules as they were.
    stored->MigrationNotice.clear();
    // Written only when there was a notice to clear, so acknowledging twice, or with no record
    // stored, leaves the vault untouched and still succeeds.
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
