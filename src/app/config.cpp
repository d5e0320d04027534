/*
 * Builds the program's settings from environment variables. loadConfig starts from the built-in
 * template and lays one variable after another over it. The small parsers above it return nothing
 * for an unusable value, so the default already in place survives. For the protection settings it
 * also records which ones the environment gave, because those win over values in the vault. The
 * device id and the options premium cap are resolved by functions of their own and are not kept in
 * Config. Variables are reached through the EnvLookup argument, so a plain map can stand in for
 * the real environment.
 */
#include "app/config.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "vault/key.h"

namespace zelvor::app {
namespace {

// Applies only to a value that parsed as positive; the built-in relay interval of 5 seconds is
// already above it.
constexpr base::Duration kRelayIntervalFloor = base::Second;
constexpr double kMinConfidenceLow = 0.05;
constexpr double kMinConfidenceHigh = 0.95;

// Logs a value that is ignored. The design of the configuration is that a bad value never stops
// the program, but a user who set ZELVOR_MAX_OPEN_POSITIONS=ten must learn that no limit is in
// force, so every ignored value gets one line.
void logIgnored(std::string_view name, std::string_view value, std::string_view want) {
  base::Logf("%s=%q is not %s; ignoring it", name, value, want);
}

// Only the empty string selects the fallback. Nothing is trimmed, so a value of one space is kept
// as given.
std::string orDefault(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}

// A flag that is true only for exactly "true". Other non-empty values read as false, with a line
// unless the value is exactly "false".
bool flagTrueOnly(std::string_view name, const std::string& v) {
  // The match is exact: "TRUE", "1" and " true" all end up false, each with a log line.
  if (v == "true") return true;
  if (!v.empty() && v != "false") {
    base::Logf("%s=%q is neither \"true\" nor \"false\"; treating it as false", name, v);
  }
  return false;
}

// A positive finite number, or nothing (logged when the value was set).
std::optional<double> positiveNumber(std::string_view name, const std::string& v) {
  if (v.empty()) return std::nullopt;
  auto parsed = base::ParseFloat(v);
  // The finiteness check is needed beside the sign check: NaN <= 0 is false, so a NaN would
  // otherwise pass as positive.
  if (!parsed || !std::isfinite(*parsed) || *parsed <= 0) {
    logIgnored(name, v, "a positive number");
    return std::nullopt;
  }
  return *parsed;
}

// Zero is refused like a negative number, so LIQUIDITY_GATE_DEFAULT_BPS=0 is logged and leaves the
// default of 50 in force.
std::optional<std::int64_t> positiveInteger(std::string_view name, const std::string& v) {
  if (v.empty()) return std::nullopt;
  auto parsed = base::ParseInt(v);
  if (!parsed || *parsed <= 0) {
    logIgnored(name, v, "a positive whole number");
    return std::nullopt;
  }
  return *parsed;
}

std::optional<base::Duration> positiveDuration(std::string_view name, const std::string& v) {
  if (v.empty()) return std::nullopt;
  auto parsed = base::ParseDuration(v);
  if (!parsed || *parsed <= base::Duration(0)) {
    logIgnored(name, v, "a positive duration such as 90s or 1h30m");
    return std::nullopt;
  }
  return *parsed;
}

// The path made absolute against the working directory and cleaned; unchanged when the working
// directory cannot be read.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    // The overload taking an error code reports failure through ec instead of throwing, which
    // keeps a logging helper from ending start-up.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return path;
    p = cwd / p;
  }
  // Works on the text alone, so the file need not exist and symbolic links are not followed. With
  // working directory /home/u, "." becomes "/home/u/." and then "/home/u/"; the loop below drops
  // the last slash, and its size check keeps the root "/" intact.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string processEnv(std::string_view name) {
  // A string_view need not end in a zero byte, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Config defaultConfigTemplate() {
  Config c;
  c.interval = 60 * base::Second;
  c.orderQty = 1;
  c.minConfidence = 0.6;
  c.priceDivergencePct = 5;
  c.liquidityDefaultBps = 50;
  c.localProtection.PeakMaxAge = 30 * base::Minute;
  return c;
}

Config loadConfig(const EnvLookup& env) {
  Config c = defaultConfigTemplate();

  c.apiURL = orDefault(env, "ZELVOR_API_URL", kDefaultAPIURL);
  c.email = env("ZELVOR_EMAIL");
  c.password = env("ZELVOR_PASSWORD");
  c.autoExecAgents = parseAgentSet(env("ZELVOR_AUTOEXEC_AGENTS"));
  c.venue = orDefault(env, "ZELVOR_VENUE", "paper");
  c.testnet = flagTrueOnly("ZELVOR_TESTNET", env("ZELVOR_TESTNET"));
  // The relative defaults here and below land in whatever directory the program was started from;
  // logResolvedStatePaths shows where that is.
  c.seenPath = orDefault(env, "ZELVOR_SEEN_PATH", "zelvor-desktop-seen.json");
  c.vaultPath = orDefault(env, "ZELVOR_VAULT_PATH", "zelvor-desktop-vault.bin");
  c.vaultPassphrase = orDefault(env, "ZELVOR_VAULT_PASSPHRASE", vault::kDefaultPassphrase);
  c.localAPIAddr = env("ZELVOR_LOCAL_API_ADDR");
  c.localTokenPath = orDefault(env, "ZELVOR_LOCAL_TOKEN_PATH", "zelvor-desktop-token");
  {
    // Written out instead of using orDefault so that the host name is looked up only when no name
    // was given.
    std::string name = env("ZELVOR_DEVICE_NAME");
    c.deviceName = name.empty() ? hostnameOrFallback() : name;
  }
  c.twinsPath = orDefault(env, "ZELVOR_TWINS_PATH", "zelvor-desktop-twins.json");
  c.tradeLogPath = orDefault(env, "ZELVOR_TRADES_LOG_PATH", "zelvor-desktop-trades.json");
  c.signalLogPath = orDefault(env, "ZELVOR_SIGNALS_LOG_PATH", "zelvor-desktop-signals.json");
  c.protectionLogPath =
      orDefault(env, "ZELVOR_PROTECTION_LOG_PATH", "zelvor-desktop-protection.json");
  c.protectionSeenPath =
      orDefault(env, "ZELVOR_PROTECTION_SEEN_PATH", "zelvor-desktop-protection-seen.json");
  c.paperDir = orDefault(env, "ZELVOR_PAPER_DIR", ".");

  {
    // This gate is on by default, the reverse of flagTrueOnly: only an exact "false" turns it off,
    // and a typo leaves it on.
    std::string v = env("LIQUIDITY_GATE_ENABLED");
    c.liquidityGateEnabled = v != "false";
    if (!v.empty() && v != "true" && v != "false") {
      base::Logf("LIQUIDITY_GATE_ENABLED=%q is neither \"true\" nor \"false\"; treating it as true",
                 v);
    }
  }
  c.liquidityBookSource = orDefault(env, "LIQUIDITY_BOOK_SOURCE", "server");

  {
    std::string v = env("ZELVOR_LOCAL_PROTECTION");
    c.localProtectionEnabled = flagTrueOnly("ZELVOR_LOCAL_PROTECTION", v);
    // Any value counts as set, so "false" here overrides protection armed in the vault.
    c.localProtectionEnv.Enabled = !v.empty();
  }
  {
    std::string v = env("ZELVOR_RISK_TOLERANCE");
    c.exitRiskTolerance = v.empty() ? "moderate" : v;
    // Taken from the raw value, so the "moderate" default does not count as a choice made by the
    // environment and does not override the vault.
    c.localProtectionEnv.Risk = !v.empty();
  }
  {
    std::string v = env("ZELVOR_PROTECTION_MODE");
    c.protectionMode = v;
    c.localProtectionEnv.Mode = !v.empty();
  }

  // Ties a variable to the field it fills and to the flag that marks the field as given. The two
  // member pointers of a row must belong to the same setting, or the wrong vault value would be
  // overridden.
  struct PctVar {
    std::string_view name;
    double LocalProtectionConfig::*field;
    bool LocalProtectionEnvSet::*set;
  };
  static constexpr PctVar kPcts[] = {
      {"ZELVOR_LOCAL_BREAKEVEN_PCT", &LocalProtectionConfig::BreakevenAfterPct,
       &LocalProtectionEnvSet::Breakeven},
      {"ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT", &LocalProtectionConfig::TrailActivatePct,
       &LocalProtectionEnvSet::TrailActive},
      {"ZELVOR_LOCAL_TRAIL_GIVEBACK_PCT", &LocalProtectionConfig::TrailGivebackPct,
       &LocalProtectionEnvSet::TrailGive},
      {"ZELVOR_LOCAL_PARTIAL_TARGET_PCT", &LocalProtectionConfig::PartialTargetPct,
       &LocalProtectionEnvSet::PartialTgt},
      {"ZELVOR_LOCAL_PARTIAL_CLOSE_PCT", &LocalProtectionConfig::PartialClosePct,
       &LocalProtectionEnvSet::PartialClose},
  };
  // Value and flag change together. ZELVOR_LOCAL_BREAKEVEN_PCT=2.5 stores 2.5 and sets Breakeven;
  // "0" or "abc" is logged and leaves both untouched, so a 0 here does not switch off a rule
  // stored in the vault.
  for (const PctVar& p : kPcts) {
    if (auto v = positiveNumber(p.name, env(p.name))) {
      c.localProtection.*p.field = *v;
      c.localProtectionEnv.*p.set = true;
    }
  }
  if (auto v = positiveDuration("ZELVOR_LOCAL_PEAK_MAX_AGE", env("ZELVOR_LOCAL_PEAK_MAX_AGE"))) {
    c.localProtection.PeakMaxAge = *v;
    c.localProtectionEnv.PeakMaxAge = true;
  }

  if (auto v = positiveInteger("LIQUIDITY_GATE_DEFAULT_BPS", env("LIQUIDITY_GATE_DEFAULT_BPS"))) {
    c.liquidityDefaultBps = *v;
  }
  if (auto v = positiveDuration("ZELVOR_POLL_INTERVAL", env("ZELVOR_POLL_INTERVAL"))) {
    c.interval = *v;
  }
  c.relayEnabled = flagTrueOnly("ZELVOR_RELAY_ENABLED", env("ZELVOR_RELAY_ENABLED"));
  // Set here and not in the template, so a Config taken straight from defaultConfigTemplate has no
  // relay interval yet.
  c.relayInterval = 5 * base::Second;
  if (auto v = positiveDuration("ZELVOR_RELAY_POLL_INTERVAL", env("ZELVOR_RELAY_POLL_INTERVAL"))) {
    // A short interval is raised instead of ignored: 200ms gives 1 second, not the default 5.
    if (*v < kRelayIntervalFloor) {
      base::Logf("ZELVOR_RELAY_POLL_INTERVAL=%s is below the %s floor; using the floor", *v,
                 kRelayIntervalFloor);
      c.relayInterval = kRelayIntervalFloor;
    } else {
      c.relayInterval = *v;
    }
  }
  if (auto v = positiveNumber("ZELVOR_LLM_MIN_CONFIDENCE", env("ZELVOR_LLM_MIN_CONFIDENCE"))) {
    // Out-of-range values are pulled in without a log line: 70 becomes 0.95 and 0.01 becomes 0.05.
    // A 0 never gets here, so it leaves 0.6 and minConfidenceSet false.
    c.minConfidence = std::clamp(*v, kMinConfidenceLow, kMinConfidenceHigh);
    c.minConfidenceSet = true;
  }
  if (auto v = positiveInteger("ZELVOR_MAX_OPEN_POSITIONS", env("ZELVOR_MAX_OPEN_POSITIONS"))) {
    c.maxOpenPositions = *v;
  }
  // A separate setting from the one above: it is not clamped, and it stays 0 when no usable value
  // is given.
  if (auto v = positiveNumber("ZELVOR_MIN_CONFIDENCE", env("ZELVOR_MIN_CONFIDENCE"))) {
    c.guardMinConfidence = *v;
  }
  {
    // The largest count of minutes whose nanoseconds fit in 64 bits, 153722867. The check must
    // come before the multiplication below, which would overflow for anything larger.
    constexpr std::int64_t kMaxMinutes =
        std::numeric_limits<std::int64_t>::max() / base::Minute.Nanoseconds();
    std::string raw = env("ZELVOR_MAX_SIGNAL_AGE_MIN");
    if (auto v = positiveInteger("ZELVOR_MAX_SIGNAL_AGE_MIN", raw)) {
      if (*v > kMaxMinutes) {
        logIgnored("ZELVOR_MAX_SIGNAL_AGE_MIN", raw, "a count of minutes that fits a duration");
      } else {
        c.maxSignalAge = *v * base::Minute;
      }
    }
  }
  if (auto v = positiveNumber("ZELVOR_PRICE_DIVERGENCE_PCT", env("ZELVOR_PRICE_DIVERGENCE_PCT"))) {
    c.priceDivergencePct = *v;
  }
  return c;
}

std::map<std::string, bool> parseAgentSet(std::string_view text) {
  std::map<std::string, bool> out;
  for (const std::string& raw : base::Split(text, ",")) {
    std::string_view piece = base::TrimSpace(raw);
    // Skips what an empty text, a doubled comma or a trailing comma leaves behind.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole piece as the slug.
    std::string slug(base::TrimSpace(piece.substr(0, eq)));
    if (slug.empty()) continue;
    bool on = true;
    if (eq != std::string_view::npos) {
      // Only the value is lowercased. " Alpha = OFF , beta" gives Alpha false and beta true, and
      // "beta=" with nothing after the sign also means on.
      std::string value = base::ToLower(base::TrimSpace(piece.substr(eq + 1)));
      on = !(value == "0" || value == "no" || value == "off" || value == "false");
    }
    // Agents switched off stay in the map as false, so a caller can tell them from agents that
    // were not mentioned.
    out[slug] = on;
  }
  return out;
}

std::string hostnameOrFallback() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return std::string(kFallbackDeviceName);
  // POSIX does not promise a terminating zero when the name is cut short, so the last byte is set
  // by hand.
  buf[HOST_NAME_MAX] = '\0';
  std::string name(buf);
  return name.empty() ? std::string(kFallbackDeviceName) : name;
}

void logResolvedStatePaths(const Config& cfg) {
  base::Logf(
      "desktop state paths: vault=%s seen=%s twins=%s trades=%s signals=%s protection=%s "
      "protection_seen=%s paper_dir=%s token=%s",
      absolutePath(cfg.vaultPath), absolutePath(cfg.seenPath), absolutePath(cfg.twinsPath),
      absolutePath(cfg.tradeLogPath), absolutePath(cfg.signalLogPath),
      absolutePath(cfg.protectionLogPath), absolutePath(cfg.protectionSeenPath),
      absolutePath(cfg.paperDir), absolutePath(cfg.localTokenPath));
}

std::string deviceIDPath(std::string_view vault_path) {
  return std::string(vault_path) + ".device-id";
}

base::Result<std::string> resolveDeviceID(const std::string& vault_path, const EnvLookup& env) {
  // An id from the environment is returned untrimmed and is not written to the file, so unsetting
  // the variable brings the file's id back.
  if (std::string fixed = env("ZELVOR_DEVICE_ID"); !fixed.empty()) return fixed;
  const std::string path = deviceIDPath(vault_path);
  // A file that cannot be read is treated like a missing one: a new id replaces it.
  if (auto content = base::ReadFile(path)) {
    std::string_view id = base::TrimSpace(*content);
    // A file holding only white space falls through and gets a new id, like a missing one.
    if (!id.empty()) return std::string(id);
  }
  auto id = base::NewUUID();
  if (!id) return base::Unexpected(base::Errorf("write device id file %s: %w", path, id.error()));
  // The id is handed out only after it was written, so the next start with the same vault path
  // finds the same one. Mode 0600 limits the file to its owner.
  if (auto w = base::WriteFileAtomic(path, *id, 0600); !w) {
    return base::Unexpected(base::Errorf("write device id file %s: %w", path, w.error()));
  }
  return *id;
}

double parseOptionsMaxPremium(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return 0;
  auto parsed = base::ParseFloat(v);
  if (parsed && std::isfinite(*parsed) && *parsed > 0) return *parsed;
  // Falling back to the default, as the other settings do, would mean 0 and so no cap at all. An
  // explicit "0", "-3" or "abc" therefore gives -1, while "250.5" gives 250.5.
  base::Logf("%s=%q is not a positive number; every options entry is refused until it is fixed",
             "ZELVOR_OPTIONS_MAX_PREMIUM_USD", v);
  return -1;
}

double optionsMaxPremiumFromEnv(const EnvLookup& env) {
  return parseOptionsMaxPremium(env("ZELVOR_OPTIONS_MAX_PREMIUM_USD"));
}

}  // namespace zelvor::app
