// The save path of the local protection settings: the one way a change of the user's protection
// (the basic rules, the mode, the Helmward settings) is validated, stored and put in force,
// whether it comes from the desktop's Protection screen (the control API) or from the paired
// phone (the relay). Both callers build a ProtectionSaver over the same objects, so a phone's
// mode change works whether or not the control API is served.
//
// Arming lets the app close real positions on its own: a save that arms needs the caller's
// explicit confirmations, stores the settings before they are put in force, and a save that
// disarms takes them out of force before it stores. Only the desktop's screen arms: the phone
// changes the mode in force and leaves arming as the screen set it. Every change of mode leaves a
// row in the protection log, and every save writes a rolling settings backup.
//
// Thread-safety: a ProtectionSaver keeps no state of its own; the controller, the vault and the
// protection log take their own locks. The saves of every ProtectionSaver of the process take
// one lock, from reading the settings in force to the backup: a desktop save and a phone's
// change at one moment run one after the other, so neither is built on settings the other is
// replacing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "protect/basic_rules.h"
#include "protect/helmward_settings.h"
#include "vault/records.h"

namespace zelvor::vault {
class Vault;
}
namespace zelvor::store {
class ProtectionLog;
}

namespace zelvor::settingsbackup {

// The poller's local protection state and its arm and disarm hooks. The setters store what they
// are given: the save path validates first, stores before arming and disarms before storing.
class ProtectionController {
 public:
  virtual ~ProtectionController() = default;
  struct Settings {
    bool enabled = false;    // the local protection switch
    protect::Config config;  // the basic rules
    std::string riskTolerance;
  };
  struct Mode {
    std::string mode;  // "off", "basic" or "helmward"; never empty
    protect::HelmwardSettings helmward;
  };
  // The switch, the rules and the risk tolerance, read together.
  virtual Settings LocalProtectionSettings() const = 0;
  // The mode with its Helmward settings, read together.
  virtual Mode ProtectionMode() const = 0;
  // The AI key's recorded health.
  virtual vault::KeyHealth KeyHealth() const = 0;
  virtual void SetLocalProtection(bool enabled, protect::Config config,
                                  std::string risk_tolerance) = 0;
  virtual void SetProtectionMode(std::string mode, protect::HelmwardSettings helmward) = 0;
};

// A save of the protection settings, as the Protection screen sends it. A key the save leaves
// out keeps the value in force: a save of "{}" changes nothing, rather than clearing every rule.
struct ProtectionSaveRequest {
  std::optional<bool> enabled;              // none keeps the switch in force
  std::optional<double> breakevenAfterPct;  // each percent: none keeps the one in force
  std::optional<double> trailActivatePct;
  std::optional<double> trailGivebackPct;
  std::optional<double> partialTargetPct;
  std::optional<double> partialClosePct;
  std::string riskTolerance;                                  // blank keeps the one in force
  std::string protectionMode;                                 // blank keeps the one in force
  std::optional<vault::HelmwardProtectionSettings> helmward;  // none keeps the ones in force
  bool confirmClosesRealPositions = false;
  bool confirmHelmwardAutomated = false;
  using R = ProtectionSaveRequest;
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

// Why a save changed nothing (or, for a failed store while disarming, why it did not stick): the
// HTTP status the control API answers with, and the sentence.
struct ProtectionRefusal {
  int status = 400;
  std::string message;
};

// "Basic protection", "Proactive protection (Helmward)", or "Off" for any other mode.
std::string protectionModeLabel(std::string_view mode);

// Whether local protection acts on positions: switched on, in a mode other than "off", and with
// something to act by -- the Helmward review, or a basic rule configured. The one "armed" the
// screen's view, the status and the phone's answer say.
bool ArmedEffective(bool enabled, std::string_view mode, const protect::Config& config);

// What the process log says of protection switched on in a mode with no rule to act by (not
// ArmedEffective): that it is not armed and what to set, as the status and the phone are told.
// Said when the screen switches it on and at start-up alike.
std::string SwitchedOnWithoutRulesLine(std::string_view mode);

// The Helmward settings as the vault stores them and as the protection pass takes them.
vault::HelmwardProtectionSettings helmwardToRecord(const protect::HelmwardSettings& h);
protect::HelmwardSettings helmwardToEngine(const vault::HelmwardProtectionSettings& h);

// Writes a rolling settings backup of the vault into folder after a saved change named by
// reason; a failure is only logged ("settings backup after %s failed ...").
void writeRollingBackupAfter(const vault::Vault& vault, const std::string& folder,
                             std::string_view reason,
                             const std::function<void(std::string_view)>& log);

// The lock every save of a ProtectionSaver takes. A writer of the protection settings that does
// not save through one (the settings import, the migration notice's acknowledgement) holds it
// from its read to its write and the settings' putting in force, so that no save is built on
// settings it is replacing, nor undoes its change.
[[nodiscard]] std::unique_lock<std::mutex> HoldProtectionSaves();
// Test seam: when set, HoldProtectionSaves calls it each time it finds a save in progress, before
// it waits for it. Pass nullptr to clear.
void SetProtectionSavesWaitForTest(std::function<void()> hook);

class ProtectionSaver {
 public:
  struct Deps {
    std::shared_ptr<ProtectionController> protect;        // required by the saves
    std::shared_ptr<vault::Vault> vault;                  // none: nothing is stored or backed up
    std::shared_ptr<store::ProtectionLog> protectionLog;  // none: no mode-change row
    std::string backupFolder;                             // of the rolling backups
    std::function<void(std::string_view)> log;            // one line per call; none: dropped
  };
  explicit ProtectionSaver(Deps deps) : deps_(std::move(deps)) {}

  // Whether the AI key works as its recorded health says, and that health; false while the
  // vault holds no key.
  std::pair<bool, vault::KeyHealth> aiKeyWorking() const;
  // The Helmward settings in force, or the defaults while none are.
  vault::HelmwardProtectionSettings helmwardInForce() const;

  // Validates, stores and puts the save in force; none on success, else why not.
  std::optional<ProtectionRefusal> Save(const ProtectionSaveRequest& in) const;
  // A new mode with the switch, rules, risk tolerance and Helmward settings in force: stored, so
  // that it survives a restart, and put in force. It never arms: protection the screen left
  // disarmed stays disarmed (and "off" disarms, as on the screen). Nor does it bring Helmward's
  // automated closes into force on armed protection, which the screen confirms on its own. The
  // validation applies in full; the same mode again changes nothing. Gives whether protection
  // is armed now, so that the caller can say so; fails with the refusal's sentence.
  base::Result<bool> SaveMode(const std::string& mode) const;

 private:
  // Save, with the saves' lock held.
  std::optional<ProtectionRefusal> saveLocked(const ProtectionSaveRequest& in) const;
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const;
  base::Result<void> persistProtection(const vault::ProtectionSettings& settings) const;
  void appendModeChangeRow(std::string_view from, std::string_view to) const;

  Deps deps_;
};

}  // namespace zelvor::settingsbackup
