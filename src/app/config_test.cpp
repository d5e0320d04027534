/*
 * Checks how settings are built from environment variables and how the device identity is found or
 * created. Most tests hand loadConfig a map in place of the real environment, then read back the
 * fields and, through a log capture opened before the call, the lines it wrote. Values with
 * parsing rules go through one table whose rows set a single variable each. The device id tests
 * use real files in a temporary folder, because the identity has to survive from one call of
 * resolveDeviceID to the next.
 */
#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "app/test_helpers.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"

namespace zelvor::app {
namespace config_test {

using testing::MapEnv;
using testing::TempDir;

// An empty environment is a valid one: every field checked here gets its default, and a variable
// that is absent is not reported like one that is malformed.
TEST(ConfigTest, DefaultsWithNoEnvironment) {
  base::LogCapture logs;
  Config c = loadConfig(MapEnv({}));
  EXPECT_EQ(c.apiURL, kDefaultAPIURL);
  EXPECT_EQ(c.email, "");
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(c.interval, 60 * base::Second);
  EXPECT_TRUE(c.autoExecAgents.empty());
  EXPECT_EQ(c.venue, "paper");
  EXPECT_FALSE(c.testnet);
  EXPECT_EQ(c.orderQty, 1);
  EXPECT_EQ(c.seenPath, "zelvor-desktop-seen.json");
  EXPECT_EQ(c.vaultPath, "zelvor-desktop-vault.bin");
  EXPECT_EQ(c.vaultPassphrase, "maplewood-gate");
  EXPECT_EQ(c.localAPIAddr, "");
  EXPECT_EQ(c.localTokenPath, "zelvor-desktop-token");
  EXPECT_EQ(c.minConfidence, 0.6);
  // Tells a default of 0.6 from one chosen by the user, which the number alone could not do.
  EXPECT_FALSE(c.minConfidenceSet);
  EXPECT_FALSE(c.relayEnabled);
  // The template leaves this interval at zero, so the 5 seconds have to be filled in while
  // loading.
  EXPECT_EQ(c.relayInterval, 5 * base::Second);
  // The name depends on the machine, so it is compared with the helper's result. The next line
  // rules out that both are empty.
  EXPECT_EQ(c.deviceName, hostnameOrFallback());
  EXPECT_FALSE(c.deviceName.empty());
  // Zero is what this field holds when nothing usable was given: the table below expects the same
  // zero for "ten", "0" and "-2".
  EXPECT_EQ(c.maxOpenPositions, 0);
  // A separate setting from minConfidence above. It comes from ZELVOR_MIN_CONFIDENCE and is not
  // clamped, so 0.99 stays 0.99, while ZELVOR_LLM_MIN_CONFIDENCE turns 0.99 into 0.95.
  EXPECT_EQ(c.guardMinConfidence, 0);
  // Read as whole minutes: "15" gives 15 minutes, but "15m" is refused. A count too large for a
  // duration also leaves zero, with a message of its own.
  EXPECT_EQ(c.maxSignalAge, base::Duration(0));
  EXPECT_EQ(c.priceDivergencePct, 5);
  EXPECT_TRUE(c.liquidityGateEnabled);
  // Whole basis points: "25" is taken, while "0" and "2.5" leave this 50 in place.
  EXPECT_EQ(c.liquidityDefaultBps, 50);
  EXPECT_EQ(c.liquidityBookSource, "server");
  EXPECT_FALSE(c.localProtectionEnabled);
  // The whole struct is compared with just the peak age named, so a percentage that is no longer
  // at its initial value fails here too.
  EXPECT_EQ(c.localProtection, (LocalProtectionConfig{.PeakMaxAge = 30 * base::Minute}));
  EXPECT_EQ(c.exitRiskTolerance, "moderate");
  EXPECT_EQ(c.localProtectionEnv, LocalProtectionEnvSet{});
  EXPECT_EQ(c.protectionMode, "");
  EXPECT_EQ(c.twinsPath, "zelvor-desktop-twins.json");
  EXPECT_EQ(c.tradeLogPath, "zelvor-desktop-trades.json");
  EXPECT_EQ(c.signalLogPath, "zelvor-desktop-signals.json");
  EXPECT_EQ(c.protectionLogPath, "zelvor-desktop-protection.json");
  EXPECT_EQ(c.protectionSeenPath, "zelvor-desktop-protection-seen.json");
  EXPECT_EQ(c.paperDir, ".");
  EXPECT_TRUE(logs.Lines().empty());
}

// The template is not a usable configuration by itself. Venue, relay interval and liquidity gate
// are still blank in it, where loading an empty environment gives "paper", 5 seconds and on.
TEST(ConfigTest, TemplateHoldsOnlyTheFixedDefaults) {
  Config t = defaultConfigTemplate();
  EXPECT_EQ(t.interval, 60 * base::Second);
  EXPECT_EQ(t.relayInterval, base::Duration(0));
  EXPECT_EQ(t.venue, "");
  EXPECT_FALSE(t.liquidityGateEnabled);
}

// Every value below differs from the others, so a variable that is read into the wrong field is
// caught as well as one that is not read.
TEST(ConfigTest, EveryTextVariableIsTakenAsGiven) {
  Config c = loadConfig(MapEnv({
      {"ZELVOR_API_URL", "https://cloud.example"},
      {"ZELVOR_EMAIL", " me@example.com "},
      {"ZELVOR_PASSWORD", "pw"},
      {"ZELVOR_VENUE", "bybit"},
      {"ZELVOR_SEEN_PATH", "s.json"},
      {"ZELVOR_VAULT_PATH", "v.bin"},
      {"ZELVOR_VAULT_PASSPHRASE", "secret words"},
      {"ZELVOR_LOCAL_API_ADDR", "127.0.0.1:9000"},
      {"ZELVOR_LOCAL_TOKEN_PATH", "tok"},
      {"ZELVOR_DEVICE_NAME", "laptop"},
      {"ZELVOR_TWINS_PATH", "t.json"},
      {"ZELVOR_TRADES_LOG_PATH", "tr.json"},
      {"ZELVOR_SIGNALS_LOG_PATH", "sg.json"},
      {"ZELVOR_PROTECTION_LOG_PATH", "p.json"},
      {"ZELVOR_PROTECTION_SEEN_PATH", "ps.json"},
      {"ZELVOR_PAPER_DIR", "paper"},
      {"LIQUIDITY_BOOK_SOURCE", "desktop_fresh"},
      {"ZELVOR_RISK_TOLERANCE", "conservative"},
      {"ZELVOR_PROTECTION_MODE", "helmward"},
  }));
  EXPECT_EQ(c.apiURL, "https://cloud.example");
  EXPECT_EQ(c.email, " me@example.com ");  // not trimmed
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.venue, "bybit");
  EXPECT_EQ(c.seenPath, "s.json");
  EXPECT_EQ(c.vaultPath, "v.bin");
  EXPECT_EQ(c.vaultPassphrase, "secret words");
  EXPECT_EQ(c.localAPIAddr, "127.0.0.1:9000");
  EXPECT_EQ(c.localTokenPath, "tok");
  EXPECT_EQ(c.deviceName, "laptop");
  EXPECT_EQ(c.twinsPath, "t.json");
  EXPECT_EQ(c.tradeLogPath, "tr.json");
  EXPECT_EQ(c.signalLogPath, "sg.json");
  EXPECT_EQ(c.protectionLogPath, "p.json");
  EXPECT_EQ(c.protectionSeenPath, "ps.json");
  EXPECT_EQ(c.paperDir, "paper");
  EXPECT_EQ(c.liquidityBookSource, "desktop_fresh");
  EXPECT_EQ(c.exitRiskTolerance, "conservative");
  // A mark is kept beside the value because a chosen "moderate" would otherwise look the same as
  // the default "moderate".
  EXPECT_TRUE(c.localProtectionEnv.Risk);
  EXPECT_EQ(c.protectionMode, "helmward");
  EXPECT_TRUE(c.localProtectionEnv.Mode);
}

// One variable set to one value: what the configuration holds afterwards and what is logged.
struct ValueCase {
  std::string name;
  std::string value;
  // Runs after the load. Expectations inside it count towards the running test, although they
  // stand in a lambda in the table.
  std::function<void(const Config&)> check;
  std::string logged;  // a needle the log must contain; empty: nothing is logged
};

// Each table row becomes a test of its own, so one failing row does not keep the others from
// running.
class ConfigValueTest : public ::testing::TestWithParam<ValueCase> {};

// Loads with one variable set, runs the row's check, then compares the log. For
// ZELVOR_POLL_INTERVAL set to "0s", the interval must still be 60 seconds and the single line must
// quote both the name and "0s".
TEST_P(ConfigValueTest, ParsesOrIgnores) {
  const ValueCase& tc = GetParam();
  // The log checks below are shared by all rows, so a failure there needs the trace to say which
  // variable and value were being tried.
  SCOPED_TRACE(tc.name + "=" + tc.value);
  // Must exist before the load, or the lines written during it would be missed.
  base::LogCapture logs;
  Config c = loadConfig(MapEnv({{tc.name, tc.value}}));
  tc.check(c);
  // A row without a needle demands silence. That includes clamping: a confidence of 0.99 becomes
  // 0.95 without a log line.
  if (tc.logged.empty()) {
    EXPECT_THAT(logs.Lines(), ::testing::IsEmpty());
  } else {
    // Stops the test when the log is empty, since the next line reads element 0. Exactly one line
    // also means that a bad value is not reported twice.
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_THAT(logs.Lines()[0], ::testing::HasSubstr(tc.logged));
  }
}

// Zero and negative durations get the same message as unreadable text. A row that must also prove
// the name and the quoted value puts them in front, and wraps this text in std::string because a
// literal and a char pointer cannot be added.
constexpr const char* kNotDuration = "is not a positive duration such as 90s or 1h30m; ignoring it";
// Shared by zero, negatives, text, NaN and Inf. The last two need a check of their own, because
// common number parsers accept them.
constexpr const char* kNotNumber = "is not a positive number; ignoring it";
constexpr const char* kNotInteger = "is not a positive whole number; ignoring it";

// Rows for refused values expect the earlier default to survive, for instance 60 seconds for the
// poll interval or 50 for the basis points. A bad value therefore never leaves a half-parsed
// result: "1m30" gives 60 seconds and a message, and the message is what tells it from an accepted
// "1m".
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigValueTest,
    ::testing::Values(
        // Durations are written as Go writes them.
        ValueCase{"ZELVOR_POLL_INTERVAL", "90s",
                  [](const Config& c) { EXPECT_EQ(c.interval, 90 * base::Second); }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "1h30m",
                  [](const Config& c) { EXPECT_EQ(c.interval, 90 * base::Minute); }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "1.5s",
                  [](const Config& c) { EXPECT_EQ(c.interval, 1500 * base::Millisecond); }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "250ms",
                  [](const Config& c) { EXPECT_EQ(c.interval, 250 * base::Millisecond); }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "2h45m30.5s",
                  [](const Config& c) {
                    // The parts add up and the fraction is kept: 7200 s + 2700 s + 30.5 s = 9930.5
                    // s. The last part is written as 30500 ms to stay in whole numbers.
                    EXPECT_EQ(c.interval,
                              2 * base::Hour + 45 * base::Minute + 30500 * base::Millisecond);
                  }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "+90s",
                  [](const Config& c) { EXPECT_EQ(c.interval, 90 * base::Second); }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "1500us",
                  [](const Config& c) { EXPECT_EQ(c.interval, 1500 * base::Microsecond); }},
        ValueCase{"ZELVOR_POLL_INTERVAL", "1m30",
                  [](const Config& c) { EXPECT_EQ(c.interval, 60 * base::Second); }, kNotDuration},
        ValueCase{"ZELVOR_POLL_INTERVAL", "1d",
                  [](const Config& c) { EXPECT_EQ(c.interval, 60 * base::Second); }, kNotDuration},
        ValueCase{"ZELVOR_POLL_INTERVAL", "0s",
                  [](const Config& c) { EXPECT_EQ(c.interval, 60 * base::Second); },
                  "ZELVOR_POLL_INTERVAL=\"0s\" " + std::string(kNotDuration)},
        ValueCase{"ZELVOR_POLL_INTERVAL", "-5m",
                  [](const Config& c) { EXPECT_EQ(c.interval, 60 * base::Second); }, kNotDuration},
        ValueCase{"ZELVOR_POLL_INTERVAL", "60",
                  [](const Config& c) { EXPECT_EQ(c.interval, 60 * base::Second); }, kNotDuration},
        ValueCase{"ZELVOR_POLL_INTERVAL", "soon",
                  [](const Config& c) { EXPECT_EQ(c.interval, 60 * base::Second); }, kNotDuration},
        // Flags are on only for exactly "true" (the gate: off only for exactly "false").
        ValueCase{"ZELVOR_TESTNET", "true", [](const Config& c) { EXPECT_TRUE(c.testnet); }},
        ValueCase{"ZELVOR_TESTNET", "false", [](const Config& c) { EXPECT_FALSE(c.testnet); }},
        ValueCase{"ZELVOR_TESTNET", "TRUE", [](const Config& c) { EXPECT_FALSE(c.testnet); },
                  "ZELVOR_TESTNET=\"TRUE\" is neither \"true\" nor \"false\"; treating it as "
                  "false"},
        ValueCase{"ZELVOR_RELAY_ENABLED", "yes",
                  [](const Config& c) { EXPECT_FALSE(c.relayEnabled); }, "treating it as false"},
        ValueCase{"ZELVOR_RELAY_ENABLED", "true",
                  [](const Config& c) { EXPECT_TRUE(c.relayEnabled); }},
        ValueCase{"LIQUIDITY_GATE_ENABLED", "false",
                  [](const Config& c) { EXPECT_FALSE(c.liquidityGateEnabled); }},
        ValueCase{"LIQUIDITY_GATE_ENABLED", "FALSE",
                  [](const Config& c) { EXPECT_TRUE(c.liquidityGateEnabled); },
                  "treating it as true"},
        // Local protection: any value counts as set, so "no" disarms a vault setting.
        ValueCase{"ZELVOR_LOCAL_PROTECTION", "true",
                  [](const Config& c) {
                    // The first field is the setting, the second records that the environment
                    // decided it. The three rows for this variable all expect the mark, but only
                    // "true" switches the setting on.
                    EXPECT_TRUE(c.localProtectionEnabled);
                    EXPECT_TRUE(c.localProtectionEnv.Enabled);
                  }},
        ValueCase{"ZELVOR_LOCAL_PROTECTION", "no",
                  [](const Config& c) {
                    // Here "no" is an unknown word that falls back to false with a log line,
                    // unlike in the agent list, where "no" is an ordinary way to say off.
                    EXPECT_FALSE(c.localProtectionEnabled);
                    EXPECT_TRUE(c.localProtectionEnv.Enabled);
                  },
                  "treating it as false"},
        ValueCase{"ZELVOR_LOCAL_BREAKEVEN_PCT", "1.5",
                  [](const Config& c) {
                    // Percentages are stored as written: 1.5 stays 1.5 and does not become 0.015.
                    EXPECT_EQ(c.localProtection.BreakevenAfterPct, 1.5);
                    EXPECT_TRUE(c.localProtectionEnv.Breakeven);
                  }},
        ValueCase{"ZELVOR_LOCAL_BREAKEVEN_PCT", "0",
                  [](const Config& c) {
                    // The number cannot show that "0" was refused, since the field is 0 without
                    // it. The missing mark and the log line show it.
                    EXPECT_EQ(c.localProtection.BreakevenAfterPct, 0);
                    EXPECT_FALSE(c.localProtectionEnv.Breakeven);
                  },
                  kNotNumber},
        ValueCase{"ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT", "2",
                  [](const Config& c) {
                    EXPECT_EQ(c.localProtection.TrailActivatePct, 2);
                    EXPECT_TRUE(c.localProtectionEnv.TrailActive);
                  }},
        ValueCase{"ZELVOR_LOCAL_PROTECTION", "false",
                  [](const Config& c) {
                    // A plain "false" is silent but still counts as set, which is how it differs
                    // from leaving the variable out.
                    EXPECT_FALSE(c.localProtectionEnabled);
                    EXPECT_TRUE(c.localProtectionEnv.Enabled);
                  }},
        ValueCase{"ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT", "abc",
                  [](const Config& c) {
                    // A typing error must not count as a choice made by the environment, so the
                    // mark stays off along with the value.
                    EXPECT_EQ(c.localProtection.TrailActivatePct, 0);
                    EXPECT_FALSE(c.localProtectionEnv.TrailActive);
                  },
                  "ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT=\"abc\" " + std::string(kNotNumber)},
        ValueCase{"ZELVOR_LOCAL_TRAIL_GIVEBACK_PCT", "0",
                  [](const Config& c) { EXPECT_FALSE(c.localProtectionEnv.TrailGive); },
                  kNotNumber},
        ValueCase{"ZELVOR_LOCAL_PARTIAL_TARGET_PCT", "-1",
                  [](const Config& c) { EXPECT_FALSE(c.localProtectionEnv.PartialTgt); },
                  kNotNumber},
        ValueCase{"ZELVOR_LOCAL_TRAIL_GIVEBACK_PCT", "0.5",
                  [](const Config& c) {
                    // Values below 1 are fine. The limit is zero itself, which an earlier row for
                    // this variable refuses.
                    EXPECT_EQ(c.localProtection.TrailGivebackPct, 0.5);
                    EXPECT_TRUE(c.localProtectionEnv.TrailGive);
                  }},
        ValueCase{"ZELVOR_LOCAL_PARTIAL_TARGET_PCT", "3",
                  [](const Config& c) {
                    EXPECT_EQ(c.localProtection.PartialTargetPct, 3);
                    EXPECT_TRUE(c.localProtectionEnv.PartialTgt);
                  }},
        ValueCase{"ZELVOR_LOCAL_PARTIAL_CLOSE_PCT", "50",
                  [](const Config& c) {
                    EXPECT_EQ(c.localProtection.PartialClosePct, 50);
                    EXPECT_TRUE(c.localProtectionEnv.PartialClose);
                  }},
        ValueCase{"ZELVOR_LOCAL_PARTIAL_CLOSE_PCT", "-3",
                  [](const Config& c) { EXPECT_FALSE(c.localProtectionEnv.PartialClose); },
                  kNotNumber},
        ValueCase{"ZELVOR_LOCAL_PEAK_MAX_AGE", "2h",
                  [](const Config& c) {
                    // An accepted age replaces the 30 minute default and sets the mark.
                    EXPECT_EQ(c.localProtection.PeakMaxAge, 2 * base::Hour);
                    EXPECT_TRUE(c.localProtectionEnv.PeakMaxAge);
                  }},
        ValueCase{"ZELVOR_LOCAL_PEAK_MAX_AGE", "0",
                  [](const Config& c) {
                    // Go's notation allows a bare "0" without a unit, but the value still has to
                    // be positive, so the default stays.
                    EXPECT_EQ(c.localProtection.PeakMaxAge, 30 * base::Minute);
                    EXPECT_FALSE(c.localProtectionEnv.PeakMaxAge);
                  },
                  kNotDuration},
        ValueCase{"ZELVOR_LOCAL_PEAK_MAX_AGE", "30",
                  [](const Config& c) {
                    // A number without a unit is refused, not read as minutes. The value alone
                    // would hide a mistake here, because 30 minutes is also the default; the mark
                    // and the message decide.
                    EXPECT_EQ(c.localProtection.PeakMaxAge, 30 * base::Minute);
                    EXPECT_FALSE(c.localProtectionEnv.PeakMaxAge);
                  },
                  kNotDuration},
        ValueCase{"LIQUIDITY_GATE_DEFAULT_BPS", "0",
                  [](const Config& c) { EXPECT_EQ(c.liquidityDefaultBps, 50); }, kNotInteger},
        ValueCase{"LIQUIDITY_GATE_DEFAULT_BPS", "25",
                  [](const Config& c) { EXPECT_EQ(c.liquidityDefaultBps, 25); }},
        ValueCase{"LIQUIDITY_GATE_DEFAULT_BPS", "2.5",
                  [](const Config& c) { EXPECT_EQ(c.liquidityDefaultBps, 50); }, kNotInteger},
        // The relay interval has a 1 s floor, with its own line.
        ValueCase{"ZELVOR_RELAY_POLL_INTERVAL", "200ms",
                  [](const Config& c) { EXPECT_EQ(c.relayInterval, base::Second); },
                  "ZELVOR_RELAY_POLL_INTERVAL=200ms is below the 1s floor; using the floor"},
        ValueCase{"ZELVOR_RELAY_POLL_INTERVAL", "1s",
                  [](const Config& c) { EXPECT_EQ(c.relayInterval, base::Second); }},
        ValueCase{"ZELVOR_RELAY_POLL_INTERVAL", "fast",
                  [](const Config& c) { EXPECT_EQ(c.relayInterval, 5 * base::Second); },
                  "ZELVOR_RELAY_POLL_INTERVAL=\"fast\" " + std::string(kNotDuration)},
        ValueCase{"ZELVOR_RELAY_POLL_INTERVAL", "0s",
                  [](const Config& c) { EXPECT_EQ(c.relayInterval, 5 * base::Second); },
                  kNotDuration},
        // The AI confidence is clamped into 0.05..0.95 and marked as set.
        ValueCase{"ZELVOR_LLM_MIN_CONFIDENCE", "0.99",
                  [](const Config& c) {
                    // Above the upper bound, so 0.99 is pulled down to 0.95. It still counts as
                    // set, because the user did give a usable number.
                    EXPECT_EQ(c.minConfidence, 0.95);
                    EXPECT_TRUE(c.minConfidenceSet);
                  }},
        ValueCase{"ZELVOR_LLM_MIN_CONFIDENCE", "0.01",
                  [](const Config& c) {
                    // Small but positive, so it passes the number check and is raised to the lower
                    // bound of 0.05.
                    EXPECT_EQ(c.minConfidence, 0.05);
                    EXPECT_TRUE(c.minConfidenceSet);
                  }},
        ValueCase{"ZELVOR_LLM_MIN_CONFIDENCE", "0.7",
                  [](const Config& c) { EXPECT_EQ(c.minConfidence, 0.7); }},
        ValueCase{"ZELVOR_LLM_MIN_CONFIDENCE", "0",
                  [](const Config& c) {
                    // Zero is refused before any clamping. Clamping first would turn it into 0.05
                    // and mark it as set; instead the default of 0.6 stays and a line is logged.
                    EXPECT_EQ(c.minConfidence, 0.6);
                    EXPECT_FALSE(c.minConfidenceSet);
                  },
                  kNotNumber},
        ValueCase{"ZELVOR_LLM_MIN_CONFIDENCE", "NaN",
                  [](const Config& c) { EXPECT_FALSE(c.minConfidenceSet); }, kNotNumber},
        // The guard's values.
        ValueCase{"ZELVOR_MAX_OPEN_POSITIONS", "3",
                  [](const Config& c) { EXPECT_EQ(c.maxOpenPositions, 3); }},
        ValueCase{"ZELVOR_MAX_OPEN_POSITIONS", "ten",
                  [](const Config& c) { EXPECT_EQ(c.maxOpenPositions, 0); },
                  "ZELVOR_MAX_OPEN_POSITIONS=\"ten\" is not a positive whole number"},
        ValueCase{"ZELVOR_MAX_OPEN_POSITIONS", "0",
                  [](const Config& c) { EXPECT_EQ(c.maxOpenPositions, 0); }, kNotInteger},
        ValueCase{"ZELVOR_MAX_OPEN_POSITIONS", "-2",
                  [](const Config& c) { EXPECT_EQ(c.maxOpenPositions, 0); }, kNotInteger},
        ValueCase{"ZELVOR_MIN_CONFIDENCE", "0.99",
                  [](const Config& c) { EXPECT_EQ(c.guardMinConfidence, 0.99); }},
        ValueCase{"ZELVOR_MIN_CONFIDENCE", "-0.5",
                  [](const Config& c) { EXPECT_EQ(c.guardMinConfidence, 0); },
                  "ZELVOR_MIN_CONFIDENCE=\"-0.5\" " + std::string(kNotNumber)},
        ValueCase{"ZELVOR_MAX_SIGNAL_AGE_MIN", "15",
                  [](const Config& c) { EXPECT_EQ(c.maxSignalAge, 15 * base::Minute); }},
        ValueCase{"ZELVOR_MAX_SIGNAL_AGE_MIN", "15m",
                  [](const Config& c) { EXPECT_EQ(c.maxSignalAge, base::Duration(0)); },
                  kNotInteger},
        ValueCase{"ZELVOR_MAX_SIGNAL_AGE_MIN", "999999999999999",
                  [](const Config& c) { EXPECT_EQ(c.maxSignalAge, base::Duration(0)); },
                  "is not a count of minutes that fits a duration"},
        ValueCase{"ZELVOR_PRICE_DIVERGENCE_PCT", "2.5",
                  [](const Config& c) { EXPECT_EQ(c.priceDivergencePct, 2.5); }},
        ValueCase{"ZELVOR_PRICE_DIVERGENCE_PCT", "-1",
                  [](const Config& c) { EXPECT_EQ(c.priceDivergencePct, 5); }, kNotNumber},
        ValueCase{"ZELVOR_PRICE_DIVERGENCE_PCT", "Inf",
                  [](const Config& c) { EXPECT_EQ(c.priceDivergencePct, 5); }, kNotNumber},
        ValueCase{"ZELVOR_AUTOEXEC_AGENTS", "alpha, beta=off", [](const Config& c) {
                    // The blank after the comma is not part of the name, and a name without a
                    // value means on. Comparing whole maps also catches extra entries.
                    EXPECT_EQ(c.autoExecAgents,
                              (std::map<std::string, bool>{{"alpha", true}, {"beta", false}}));
                  }}));

// Entries are separated by commas and trimmed, and an agent is on unless its value is one of the
// words for off.
TEST(ConfigTest, ParseAgentSet) {
  // Five pieces give four entries: "OFF" works in capitals, "=on" is dropped because it names no
  // agent, and "delta=" with nothing after the sign counts as on.
  EXPECT_EQ(parseAgentSet(" alpha ,beta=OFF,gamma=1,=on,delta="),
            (std::map<std::string, bool>{
                {"alpha", true}, {"beta", false}, {"gamma", true}, {"delta", true}}));
  // These four words switch an agent off, while "yes" leaves it on.
  EXPECT_EQ(parseAgentSet("a=no,b=0,c=false,d=off,e=yes"),
            (std::map<std::string, bool>{
                {"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", true}}));
  // Slugs keep their case; a later piece replaces an earlier one.
  EXPECT_EQ(parseAgentSet("Alpha=off,alpha,Alpha=on"),
            (std::map<std::string, bool>{{"Alpha", true}, {"alpha", true}}));
  EXPECT_TRUE(parseAgentSet("").empty());
  // Pieces that are blank after trimming are skipped, so stray commas do not create an agent with
  // an empty name.
  EXPECT_TRUE(parseAgentSet(" , ,").empty());
}

// There are three outcomes: 0 when nothing was given, the number itself, or -1 for a value that
// cannot be used. The separate -1 keeps a typing error from passing for a limit that was never
// set.
TEST(ConfigTest, OptionsMaxPremium) {
  struct Case {
    std::string raw;
    double want;
  };
  // Blank text gives 0, but a written "0" gives -1, because a given limit has to be positive.
  // Blanks around 250 are ignored, and "1e3" is read as 1000.
  const Case cases[] = {{"", 0},    {"  ", 0},   {"250", 250}, {" 250 ", 250}, {"0", -1},
                        {"-3", -1}, {"NaN", -1}, {"Inf", -1},  {"abc", -1},    {"1e3", 1000}};
  for (const Case& tc : cases) {
    // A new capture for each row, so that a message from an earlier row cannot satisfy or spoil
    // the checks of this one.
    base::LogCapture logs;
    EXPECT_EQ(parseOptionsMaxPremium(tc.raw), tc.want) << tc.raw;
    if (tc.want < 0) {
      // The message quotes the trimmed value, so the expected text is trimmed in the same way.
      EXPECT_TRUE(logs.Contains(
          "ZELVOR_OPTIONS_MAX_PREMIUM_USD=\"" + std::string(base::TrimSpace(tc.raw)) +
          "\" is not a positive number; every options entry is refused until it is fixed"))
          << tc.raw;
    } else {
      EXPECT_TRUE(logs.Lines().empty()) << tc.raw;
    }
  }
  // Reading through the environment must end in the same parsing as above.
  EXPECT_EQ(optionsMaxPremiumFromEnv(MapEnv({{"ZELVOR_OPTIONS_MAX_PREMIUM_USD", "99.5"}})), 99.5);
}

// The load and the path report share one capture, so the single line expected below also shows
// that loading a path logs nothing.
TEST(ConfigTest, StatePathsAreLoggedAbsolute) {
  base::LogCapture logs;
  // The dot segment has to vanish from the report: /srv/state/./v.bin becomes /srv/state/v.bin.
  Config c = loadConfig(MapEnv({{"ZELVOR_VAULT_PATH", "/srv/state/./v.bin"}}));
  logResolvedStatePaths(c);
  // Relative defaults resolve against the folder the test happens to run in. The paper folder "."
  // becomes exactly this path, with no dot or slash left at the end.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(logs.Lines().size(), 1u);
  // The whole line is compared, so the order of the entries matters, and nothing else from the
  // configuration, such as the vault passphrase, may appear in it.
  EXPECT_EQ(logs.Lines()[0], "desktop state paths: vault=/srv/state/v.bin seen=" + cwd +
                                 "/zelvor-desktop-seen.json twins=" + cwd +
                                 "/zelvor-desktop-twins.json trades=" + cwd +
                                 "/zelvor-desktop-trades.json signals=" + cwd +
                                 "/zelvor-desktop-signals.json protection=" + cwd +
                                 "/zelvor-desktop-protection.json protection_seen=" + cwd +
                                 "/zelvor-desktop-protection-seen.json paper_dir=" + cwd +
                                 " token=" + cwd + "/zelvor-desktop-token");
}

// An id from the environment is used for this run and not saved, so it leaves nothing behind once
// the variable is gone.
TEST(DeviceIDTest, EnvironmentWinsAndTouchesNoFile) {
  TempDir dir;
  const std::string vault = dir.File("v.bin");
  auto id = resolveDeviceID(vault, MapEnv({{"ZELVOR_DEVICE_ID", " fixed-id "}}));
  ASSERT_TRUE(id);
  // Blanks are kept here, whereas an id read from the file is trimmed.
  EXPECT_EQ(*id, " fixed-id ");
  EXPECT_FALSE(base::FileExists(vault + ".device-id"));
}

TEST(DeviceIDTest, NewIdIsWrittenBesideTheVaultAndReadBack) {
  TempDir dir;
  const std::string vault = dir.File("v.bin");
  auto first = resolveDeviceID(vault, MapEnv({}));
  ASSERT_TRUE(first) << first.error().Text();
  // The id is new on each run, so its length is checked instead of its text.
  EXPECT_EQ(first->size(), 36u);
  auto content = base::ReadFile(vault + ".device-id");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, *first);  // no line break
  struct stat st {};
  // Must succeed before the mode is read, since a failed call would leave nothing useful in st.
  ASSERT_EQ(::stat((vault + ".device-id").c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes. What remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second call finds the file from the first and must return the same id, or the device would
  // change identity at each start.
  auto again = resolveDeviceID(vault, MapEnv({}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(DeviceIDTest, FileContentIsTrimmedAndBlankFileReplaced) {
  TempDir dir;
  const std::string vault = dir.File("v.bin");
  // A line break at the end, as many editors leave, is not part of the id. The short text also
  // shows that a stored id need not be 36 characters long.
  ASSERT_TRUE(base::WriteFileAtomic(vault + ".device-id", "abc-123\n", 0600));
  auto id = resolveDeviceID(vault, MapEnv({}));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "abc-123");

  // Nothing is left of this content after trimming, so it counts as no id at all and a new one is
  // made.
  ASSERT_TRUE(base::WriteFileAtomic(vault + ".device-id", " \n\t", 0600));
  auto fresh = resolveDeviceID(vault, MapEnv({}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  // The new id must also replace the blank content, or the next start would make yet another one.
  EXPECT_EQ(*base::ReadFile(vault + ".device-id"), *fresh);
}

// The missing folder makes the write fail. The caller gets an error and not an unsaved id, which
// would be different at the next start.
TEST(DeviceIDTest, FailedWriteFails) {
  TempDir dir;
  const std::string vault = dir.File("missing-folder/v.bin");
  auto id = resolveDeviceID(vault, MapEnv({}));
  ASSERT_FALSE(id);
  // Only the beginning is fixed, because the rest of the text describes the underlying cause.
  EXPECT_THAT(id.error().Text(),
              ::testing::StartsWith("write device id file " + vault + ".device-id: "));
  // The cause must remain recognisable beneath the added text, so that callers can test for it
  // without comparing strings.
  EXPECT_TRUE(base::Is(id.error(), base::ErrNotExist));
}

}  // namespace config_test
}  // namespace zelvor::app
