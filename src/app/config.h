// The process configuration. zelvor-desktop takes no command-line options: everything it is told
// comes from environment variables, read once at start into one Config laid over a built-in
// template of defaults. Other parts of the program receive the values they need from start-up,
// never the environment itself.
//
// An unset variable and one set to the empty string are the same. A value that does not parse,
// or is not positive where a positive value is asked for, is logged and ignored: the default
// stays. Nothing here stops start-up except a device-id file that cannot be written.
//
// Thread-safety: loadConfig and the helpers are pure functions of the environment they are
// given (and of the file system for resolveDeviceID); a Config is a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zelvor::app {

// Reads one environment variable; "" when unset. Tests pass a map instead of the process
// environment.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment.
std::string processEnv(std::string_view name);

// The basic protection rules of positions the user opens himself, as the environment gives them.
// Percents are percents (2.5 means 2.5 %); 0 switches a rule off.
struct LocalProtectionConfig {
  double BreakevenAfterPct = 0;
  double TrailActivatePct = 0;
  double TrailGivebackPct = 0;
  double PartialTargetPct = 0;
  double PartialClosePct = 0;
  base::Duration PeakMaxAge;  // how long a recorded best price stays trusted

  bool operator==(const LocalProtectionConfig&) const = default;
};

// Which protection settings the environment gave. A setting the environment set wins over the
// value stored in the vault, field by field.
struct LocalProtectionEnvSet {
  bool Enabled = false;
  bool Breakeven = false;
  bool TrailActive = false;
  bool TrailGive = false;
  bool PartialTgt = false;
  bool PartialClose = false;
  bool PeakMaxAge = false;
  bool Risk = false;
  bool Mode = false;

  bool operator==(const LocalProtectionEnvSet&) const = default;
};

// The cloud service the program talks to when ZELVOR_API_URL is not set: the local stand-in
// service of tools/devcloud on its default address.
inline constexpr std::string_view kDefaultAPIURL = "http://127.0.0.1:8787";

// The device name used when the host name cannot be read.
inline constexpr std::string_view kFallbackDeviceName = "zelvor-desktop";

struct Config {
  std::string apiURL;
  std::string email;
  std::string password;
  base::Duration interval;                     // period of the main loop's poll pass
  std::map<std::string, bool> autoExecAgents;  // switches pinned by the environment
  std::string venue;
  bool testnet = false;
  double orderQty = 0;  // no variable sets it
  std::string seenPath;
  std::string vaultPath;
  std::string vaultPassphrase;
  std::string localAPIAddr;  // empty: no control API
  std::string localTokenPath;
  double minConfidence = 0;  // minimum confidence of the user's own AI key
  bool relayEnabled = false;
  base::Duration relayInterval;
  std::string deviceName;
  std::int64_t maxOpenPositions = 0;
  double guardMinConfidence = 0;
  base::Duration maxSignalAge;
  double priceDivergencePct = 0;
  bool liquidityGateEnabled = false;
  std::int64_t liquidityDefaultBps = 0;
  std::string liquidityBookSource;
  bool localProtectionEnabled = false;
  LocalProtectionConfig localProtection;
  std::string exitRiskTolerance;
  LocalProtectionEnvSet localProtectionEnv;
  std::string protectionMode;  // as read; validated when protection is resolved
  bool minConfidenceSet = false;
  std::string twinsPath;
  std::string tradeLogPath;
  std::string signalLogPath;
  std::string protectionLogPath;
  std::string protectionSeenPath;
  std::string paperDir;

  bool operator==(const Config&) const = default;
};

// The template of defaults the environment is laid over. Everything is zero or empty except the
// values below; the other defaults are applied by loadConfig when their variable is empty.
Config defaultConfigTemplate();

// Reads every variable of the configuration. Never fails; invalid values are logged and ignored.
Config loadConfig(const EnvLookup& env = processEnv);

// The auto-execution switches of ZELVOR_AUTOEXEC_AGENTS: comma-separated slugs, each optionally
// "=off" (also "0", "no", "false"); any other value, or none, switches the agent on. Slugs keep
// their case; a later piece for one slug replaces an earlier one.
std::map<std::string, bool> parseAgentSet(std::string_view text);

// The machine's host name, or kFallbackDeviceName when it cannot be read or is empty.
std::string hostnameOrFallback();

// Logs the resolved state-file paths, each made absolute against the working directory.
void logResolvedStatePaths(const Config& cfg);

// The device id: ZELVOR_DEVICE_ID when set; else the content of the device-id file beside the
// vault (the vault path with ".device-id" appended), trimmed; else a new random UUID written to
// that file with mode 0600. Only a failed write fails: "write device id file %s: %w".
// The device-id file of a vault: its path with ".device-id" appended.
std::string deviceIDPath(std::string_view vault_path);

base::Result<std::string> resolveDeviceID(const std::string& vault_path,
                                          const EnvLookup& env = processEnv);

// The options premium cap in USD of ZELVOR_OPTIONS_MAX_PREMIUM_USD: 0 when unset (no cap), the
// value when it is a finite number above 0, else -1 (broken: every options entry is refused)
// with a log line.
double parseOptionsMaxPremium(std::string_view raw);
double optionsMaxPremiumFromEnv(const EnvLookup& env = processEnv);

}  // namespace zelvor::app
