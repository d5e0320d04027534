// The protection settings the poller starts with. The user's choices saved from the Protection
// screen live in the vault; the environment may pin any of them. At start-up these functions
// merge the two field by field (the environment wins where it set a value), validate the
// result, and start the protection disarmed, with a log line saying where to fix it, when the
// stored settings are not usable. The Helmward "automated" operating mode, which closes
// positions on its own, is only kept when the user armed it on the Protection screen.
// resolveMinConfidence, the fourth start-up resolution, lives in app/trading.h.
//
// Thread-safety: plain functions that read the vault (itself thread-safe) and log; the results
// are plain values.
#pragma once

#include <string>

#include "app/config.h"
#include "protect/basic_rules.h"
#include "protect/helmward_settings.h"
#include "vault/vault.h"

namespace zelvor::app {

// The basic rules as resolved: whether they are armed, the rule set and the exit risk tolerance.
// usable is false when the merged rule set failed its checks (which disarms them).
struct LocalProtection {
  bool enabled = false;
  protect::Config rules;
  std::string riskTolerance;
  bool usable = true;

  bool operator==(const LocalProtection&) const = default;
};

// The protection mode as resolved: "off", "basic" or "helmward", whether the Helmward settings
// passed their checks (always true outside "helmward"), and those settings.
struct ProtectionModeResolution {
  std::string mode;
  bool usable = true;
  protect::HelmwardSettings helmward;

  bool operator==(const ProtectionModeResolution&) const = default;
};

// The environment's basic rules, overlaid with the stored settings where the environment set
// nothing. A merged rule set that does not validate is returned disarmed, with a log line.
LocalProtection resolveLocalProtection(const vault::Vault& v, const Config& cfg);

// The stored mode and Helmward settings (defaults without any), the mode replaced by a valid
// ZELVOR_PROTECTION_MODE. In "helmward" the settings are checked; failures are logged and the
// result is not usable.
ProtectionModeResolution resolveProtectionMode(const vault::Vault& v, const Config& cfg);

// Downgrades an armed Helmward "automated" start to "alerts_only" unless the vault holds that
// very choice, armed, from the Protection screen. Otherwise returns settings unchanged.
protect::HelmwardSettings enforceAutomatedConsentAtBoot(bool armed, const std::string& mode,
                                                        const vault::Vault& v,
                                                        protect::HelmwardSettings settings);

// The start-up line that says what the desktop protection pass will do: the rules it runs, or
// that it is off and what keeps it off (the switch, a mode of "off" from the environment or the
// Protection screen, stored rules or Helmward settings that are not usable), so that the user is
// never told to set a switch that is already set. Helmward is armed only for what it really
// enforces (held stops, break-even, the candle trail); whether its AI reviews run depends on
// the AI key, said when that is known. Switched on with no rule to act by, it is not armed, and
// the line says so as the status does (settingsbackup::ArmedEffective). helmward is the settings
// the pass starts with.
std::string protectionStateLine(const LocalProtection& local, const ProtectionModeResolution& mode,
                                const Config& cfg, const protect::HelmwardSettings& helmward);

}  // namespace zelvor::app
