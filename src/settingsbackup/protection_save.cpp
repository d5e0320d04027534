/*
 * Merges a protection settings request with the settings now running, checks the result, then
 * brings it into force and stores it in the vault. Both ways in, Save and SaveMode, take one
 * process-wide mutex and end in saveLocked, which reads the running state, validates, applies and
 * persists before another saver can start. The order of the last two steps depends on the outcome:
 * arming writes the vault first, disarming stops protection first. A save that succeeds then
 * records a change of mode and refreshes the rolling backup, and a failure of either is only
 * logged.
 */
#include "settingsbackup/protection_save.h"

#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "settingsbackup/backup.h"
#include "store/logs.h"
#include "timeutil/timeutil.h"
#include "trading/protection_checks.h"
#include "vault/vault.h"

namespace zelvor::settingsbackup {
namespace {

// Every save of the process: the protection settings are one state, whichever saver changes them.
std::mutex& saveMu() {
  // A function-local static is built on first use, and that construction is thread-safe, so even a
  // save made during start-up finds a ready mutex.
  static std::mutex mu;
  return mu;
}

// Empty unless a test sets it. It is read without a lock of its own, so it has to be set before
// other threads begin to save.
std::function<void()>& savesWaitHook() {
  static std::function<void()> hook;
  return hook;
}

// The match is exact, and an empty mode is not known: saveLocked trims the request and fills in
// the current mode before asking.
bool knownMode(std::string_view mode) {
  return mode == vault::kProtectionModeOff || mode == vault::kProtectionModeBasic ||
         mode == vault::kProtectionModeHelmward;
}

// Joins the texts with "; " between them and none at the ends: two errors give "a; b", an empty
// list gives an empty string.
std::string joinFieldErrors(const std::vector<trading::FieldError>& errs) {
  std::string out;
  for (const trading::FieldError& e : errs) {
    if (!out.empty()) out += "; ";
    out += e.Text();
  }
  return out;
}

}  // namespace

// Tries the lock first so that the hook runs only when another holder is really in the way, just
// before this thread blocks. The mutex is held for as long as the caller keeps the returned lock.
// It is not recursive, so a thread holding it must not call Save or SaveMode.
std::unique_lock<std::mutex> HoldProtectionSaves() {
  std::unique_lock lock(saveMu(), std::try_to_lock);
  if (!lock.owns_lock()) {
    if (const std::function<void()>& hook = savesWaitHook()) hook();
    lock.lock();
  }
  return lock;
}

void SetProtectionSavesWaitForTest(std::function<void()> hook) {
  savesWaitHook() = std::move(hook);
}

// Anything other than the two named modes, an empty string included, reads as "Off".
std::string protectionModeLabel(std::string_view mode) {
  if (mode == vault::kProtectionModeBasic) return "Basic protection";
  if (mode == vault::kProtectionModeHelmward) return "Proactive protection (Helmward)";
  return "Off";
}

// The vault's record derives from the proactive settings, so the cast assigns that base part in
// one go. Trailing lies outside the base and is copied by hand, as any further field of the record
// would have to be.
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

// Runs after the settings are saved, so a failure is logged and not returned: the save still
// stands. One reading of the clock serves both the export and the rolling copy.
void writeRollingBackupAfter(const vault::Vault& vault, const std::string& folder,
                             std::string_view reason,
                             const std::function<void(std::string_view)>& log) {
  const base::Time now = timeutil::Now();
  RollingResult r = WriteRolling(folder, now, Export(vault, now));
  if (r.Err && log) {
    log(base::Sprintf(
        "settings backup after %s failed (your settings are saved; only the rolling copy is "
        "missing): %v",
        reason, r.Err));
  }
}

template <class... Args>
void ProtectionSaver::logf(std::string_view format, const Args&... args) const {
  if (deps_.log) deps_.log(base::Sprintf(format, args...));
}

// A vault without an LLM entry overrules whatever health the controller reports. With no vault the
// health alone decides, and with no controller a default KeyHealth stands in.
std::pair<bool, vault::KeyHealth> ProtectionSaver::aiKeyWorking() const {
  vault::KeyHealth health =
      deps_.protect != nullptr ? deps_.protect->KeyHealth() : vault::KeyHealth{};
  if (deps_.vault != nullptr && !deps_.vault->LLM()) return {false, health};
  return {health.Working(), health};
}

// An empty Proactive.Mode means the controller has no Helmward settings yet; the defaults are used
// then, as they are without a controller.
vault::HelmwardProtectionSettings ProtectionSaver::helmwardInForce() const {
  if (deps_.protect != nullptr) {
    ProtectionController::Mode m = deps_.protect->ProtectionMode();
    if (!m.helmward.Proactive.Mode.empty()) return helmwardToRecord(m.helmward);
  }
  return vault::DefaultHelmwardProtection();
}

// Having no vault counts as success: the settings then hold only for the life of the process.
base::Result<void> ProtectionSaver::persistProtection(
    const vault::ProtectionSettings& settings) const {
  if (deps_.vault == nullptr) return {};
  return deps_.vault->SetProtection(settings);
}

// The time in the ID keeps repeated switches apart: going from off to basic twice gives two rows
// that both start with "mode:off:basic:".
void ProtectionSaver::appendModeChangeRow(std::string_view from, std::string_view to) const {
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

// Basic needs at least one configured rule to count as armed, while Helmward counts without any.
// Switched on with no rules, basic gives false and helmward gives true.
bool ArmedEffective(bool enabled, std::string_view mode, const protect::Config& config) {
  if (!enabled || mode == "off") return false;
  return mode == vault::kProtectionModeHelmward || config.AnyRuleConfigured();
}

std::string SwitchedOnWithoutRulesLine(std::string_view mode) {
  return base::Sprintf(
      "local protection switched on (%s) with no rule set, so it is NOT armed and acts on none of "
      "your positions -- set a breakeven, trailing stop or partial take-profit on the Protection "
      "screen; the stop set on each position at entry is the only protection in force",
      protectionModeLabel(mode));
}

// Holds the mutex from the first read to the final answer, so it calls saveLocked; Save would lock
// the same mutex again. The result tells whether protection is effectively armed afterwards, not
// whether the mode changed.
base::Result<bool> ProtectionSaver::SaveMode(const std::string& mode) const {
  if (deps_.protect == nullptr) {
    return base::Unexpected(base::Errorf("local protection unavailable"));
  }
  std::lock_guard lock(saveMu());
  // Armed as the screen says it: a mode with no rule to act by acts on nothing.
  auto armedNow = [&] {
    const ProtectionController::Settings s = deps_.protect->LocalProtectionSettings();
    return ArmedEffective(s.enabled, deps_.protect->ProtectionMode().mode, s.config);
  };
  const ProtectionController::Mode current = deps_.protect->ProtectionMode();
  // Asking for the mode already set writes nothing: no vault save, no log row, no backup.
  if (mode == current.mode) return armedNow();
  // Switching armed protection into Helmward with automated closes lets the app close positions
  // on its own: the screen asks for that confirmation, the phone cannot give it.
  const bool armed = deps_.protect->LocalProtectionSettings().enabled;
  // Tests the plain switch, not armedNow: basic switched on without rules is not effectively
  // armed, yet moving it to Helmward would arm it.
  if (armed && mode == vault::kProtectionModeHelmward &&
      helmwardInForce().Mode == trading::kHelmwardModeAutomated) {
    return base::Unexpected(base::NewError(
        "Helmward is set to close positions on its own here; switch to it on the desktop, where "
        "that is confirmed"));
  }
  // Only the mode changes. The switch is the one in force, so the confirmation of closes real
  // positions holds only for protection the screen armed already.
  ProtectionSaveRequest in{.protectionMode = mode, .confirmClosesRealPositions = true};
  // Every field left out of the request keeps its running value.
  if (std::optional<ProtectionRefusal> refused = saveLocked(in)) {
    return base::Unexpected(base::NewError(refused->message));
  }
  return armedNow();
}

std::optional<ProtectionRefusal> ProtectionSaver::Save(const ProtectionSaveRequest& in) const {
  std::lock_guard lock(saveMu());
  return saveLocked(in);
}

// The caller must hold saveMu, since the request is merged with state read here. An empty result
// means saved. Every check comes before the first change, so a request refused by validation or
// for a missing confirmation leaves everything as it was.
std::optional<ProtectionRefusal> ProtectionSaver::saveLocked(
    const ProtectionSaveRequest& in) const {
  if (deps_.protect == nullptr) {
    return ProtectionRefusal{.status = 503, .message = "local protection unavailable"};
  }
  // Both snapshots are taken before any setter runs; the end of the method compares against them
  // to tell what changed.
  const ProtectionController::Settings running = deps_.protect->LocalProtectionSettings();
  const ProtectionController::Mode current = deps_.protect->ProtectionMode();

  std::string mode(base::TrimSpace(in.protectionMode));
  if (mode.empty()) mode = current.mode;
  if (!knownMode(mode)) {
    return ProtectionRefusal{.message = "protection_mode must be 'off', 'basic' or 'helmward'"};
  }

  const protect::Config& was = running.config;
  // An omitted field keeps its running value, while a sent 0 replaces it. With breakeven running
  // at 2, a request carrying only a trail activation of 3 gives 2 and 3.
  const protect::Config config{
      .BreakevenAfterPct = in.breakevenAfterPct.value_or(was.BreakevenAfterPct),
      .TrailActivatePct = in.trailActivatePct.value_or(was.TrailActivatePct),
      .TrailGivebackPct = in.trailGivebackPct.value_or(was.TrailGivebackPct),
      .PartialTargetPct = in.partialTargetPct.value_or(was.PartialTargetPct),
      .PartialClosePct = in.partialClosePct.value_or(was.PartialClosePct),
      .PeakMaxAge = was.PeakMaxAge};
  const bool wantEnabled = in.enabled.value_or(running.enabled);
  if (auto ok = config.Validate(); !ok) {
    const std::string_view text = base::TrimSpace(ok.error().Text());
    return ProtectionRefusal{.message = text.empty() ? "bad request" : std::string(text)};
  }

  // Taken whole, not merged field by field: Helmward settings in the request replace all those in
  // force.
  const vault::HelmwardProtectionSettings helmward = in.helmward ? *in.helmward : helmwardInForce();
  if (mode == vault::kProtectionModeHelmward) {
    std::vector<trading::FieldError> errs = trading::ValidateProtectionSettings(
        {.ProtectionMode = mode,
         .Trailing = helmward.Trailing,
         .Proactive = static_cast<const trading::ProactiveProtectionSettings&>(helmward),
         // Leaving protection off needs no working key; arming Helmward does.
         .AIKeyWorking = aiKeyWorking().first || !wantEnabled});
    if (!errs.empty()) return ProtectionRefusal{.message = joinFieldErrors(errs)};
  }

  // Mode off wins over the switch: enabled true with mode off is stored as disarmed, and needs no
  // confirmation.
  const bool enabled = wantEnabled && mode != vault::kProtectionModeOff;
  if (enabled) {
    // Asked of every save that leaves protection on, not only the one that turns it on: changing a
    // percentage while armed needs it too.
    if (!in.confirmClosesRealPositions) {
      return ProtectionRefusal{
          .message = "confirm_closes_real_positions is required to turn local protection on"};
    }
    if (mode == vault::kProtectionModeHelmward &&
        helmward.Mode == trading::kHelmwardModeAutomated && !in.confirmHelmwardAutomated) {
      return ProtectionRefusal{
          .message =
              "confirm_helmward_automated is required to let Helmward close positions on "
              "its own"};
    }
  }

  std::string risk(base::TrimSpace(in.riskTolerance));
  if (risk.empty()) risk = running.riskTolerance;

  // Serves twice: it supplies MirrorWithoutGate and MigrationNotice, which a save would otherwise
  // reset, and it is what gets put back if arming cannot be stored.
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
      // Without a vault persistProtection cannot fail, so deps_.vault is set on this path and the
      // calls below may use it.
      logf("failed to persist local protection settings: %v -- nothing was armed", r.error());
      // The vault keeps a change whose save failed and writes it with its next save: the
      // refused arming would then come back at the next start. Put the previous settings back.
      base::Result<void> back =
          stored ? deps_.vault->SetProtection(*stored) : deps_.vault->ClearProtection();
      (void)back;  // its save fails like the first; what matters is the vault's memory
      return ProtectionRefusal{.status = 500, .message = "failed to store protection settings"};
    }
    // The mode goes in before the switch, so protection is not turned on while the old mode is
    // still set.
    deps_.protect->SetProtectionMode(mode, helmwardToEngine(helmward));
    deps_.protect->SetLocalProtection(true, config, risk);
    // Armed as the status and the phone are told: switched on with no rule to act by, it acts
    // on nothing, and the line must not promise otherwise.
    if (ArmedEffective(true, mode, config)) {
      logf(
          "local protection ARMED: %s (basic rules=%v risk=%s) -- this app will now act on your "
          "own positions",
          protectionModeLabel(mode), config.ActiveRules(), risk);
    } else {
      logf("%s", SwitchedOnWithoutRulesLine(mode));
    }
  } else {
    // Out of force first: a failed write must never leave protection running.
    deps_.protect->SetLocalProtection(false, config, risk);
    // The reverse order of arming: with the switch already off, the new mode is never set on
    // running protection.
    deps_.protect->SetProtectionMode(mode, helmwardToEngine(helmward));
    if (auto r = persistProtection(toStore); !r) {
      logf(
          "failed to persist local protection settings: %v -- the policy is active now but will "
          "not survive a restart",
          r.error());
      // Unlike the refusal when arming, this one comes after the controller has changed:
      // protection is already off.
      return ProtectionRefusal{.status = 500, .message = "failed to store protection settings"};
    }
    // Said when protection goes out of force; a save that leaves it disarmed says only that.
    if (running.enabled) {
      logf(
          "local protection DISARMED -- the stop set on each position at entry is the only "
          "protection in force");
    } else {
      logf("local protection settings saved (%s); protection stays disarmed",
           protectionModeLabel(mode));
    }
  }

  // Reached only once the settings are stored, so a refused save leaves no row, and the backup
  // below exports the new settings.
  if (mode != current.mode) appendModeChangeRow(current.mode, mode);
  if (deps_.vault != nullptr) {
    writeRollingBackupAfter(*deps_.vault, deps_.backupFolder, "protection", deps_.log);
  }
  return std::nullopt;
}

}  // namespace zelvor::settingsbackup
