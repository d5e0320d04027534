/*
 * Runs the start-up resolutions against a table of cases and compares their results, their log
 * output and the state line with fixed expectations. A case supplies environment variables and
 * optional stored settings; the shared test body saves the settings in a vault, loads the
 * configuration through a map instead of the real environment, then resolves the local rules, the
 * mode and the automated consent in that order. The order matters because the consent step takes
 * its arming and mode from the two results before it. Two separate tests cover an unusable
 * Helmward configuration, whose log line is matched only in part, and the defaults of an empty
 * vault.
 */
#include "app/protection_start.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/log.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace {

// These texts are compared whole with what the code logs or returns, so a change of wording there,
// even of one dash, has to be repeated here.
constexpr std::string_view kHalfTrailLine =
    "stored local protection policy is not usable (a trail needs BOTH an activation percent and "
    "a giveback percent -- one alone never fires) -- starting DISARMED; open the Protection "
    "screen to fix it";
constexpr std::string_view kOversizeLine =
    "stored local protection policy is not usable (a partial take-profit cannot close more than "
    "100% of the position) -- starting DISARMED; open the Protection screen to fix it";
constexpr std::string_view kIgnoreModeLine =
    "ZELVOR_PROTECTION_MODE=\"Helmward\" is not off, basic or helmward -- ignoring it";
// Ends in an open parenthesis on purpose: the tests append the reason and the closing one. A
// reason constant therefore carries no parenthesis of its own.
constexpr std::string_view kOffLine =
    "local protection engine is OFF -- positions you open yourself are protected only by the stop "
    "set when they opened (";
constexpr std::string_view kSwitchOff = "set ZELVOR_LOCAL_PROTECTION=true to arm it";
constexpr std::string_view kRulesUnusable =
    "the stored protection rules are not usable: fix them on the Protection screen";
// Used alone when only the stored mode keeps the engine off, and after kSwitchOff and "; " when
// the switch is off as well.
constexpr std::string_view kStoredModeOff =
    "the protection mode saved on the Protection screen is off: choose basic or Helmward there";
// Switched on with no rule to act by, it acts on nothing: the status and the phone say it is not
// armed, and so does the start-up line, in the words of the Protection screen's save.
constexpr std::string_view kNoRuleLine =
    "local protection switched on (Basic protection) with no rule set, so it is NOT armed and "
    "acts on none of your positions -- set a breakeven, trailing stop or partial take-profit on "
    "the Protection screen; the stop set on each position at entry is the only protection in "
    "force";
constexpr std::string_view kAlertsOnlyLine =
    "protection: Helmward boots in Alerts Only -- Automated was never armed from the Protection "
    "screen (the arming came from the environment); arm Automated there to let Helmward close "
    "positions";

// The map is moved into the returned lookup, so the lookup stays valid after the argument is gone.
// A name that is not in the map gives an empty string, the same answer as a variable set to
// nothing. The name is copied to a std::string because this map's find does not accept a
// string_view.
EnvLookup MapEnv(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view name) {
    auto it = m.find(std::string(name));
    return it == m.end() ? std::string() : it->second;
  };
}

// Switched on but with no rule set, so on its own it ends in the "NOT armed" state line. Cases
// that need a rule add it to this result. The rule age limit is left unset too, and the cases then
// expect the 30 minutes of the Case defaults.
vault::ProtectionSettings Armed(std::string mode = "basic") {
  return vault::ProtectionSettings{.Enabled = true, .ProtectionMode = std::move(mode)};
}

// Differs from the defaults in the operating mode alone, so a downgrade to "alerts_only" is the
// one change the consent step can cause.
vault::HelmwardProtectionSettings Automated() {
  vault::HelmwardProtectionSettings h = vault::DefaultHelmwardProtection();
  h.Mode = "automated";
  return h;
}

// The trailing settings appear twice, inside Proactive and beside it. Both copies are filled,
// because the equality check on the resolved settings would fail if either were left out.
protect::HelmwardSettings Defaults() {
  vault::HelmwardProtectionSettings d = vault::DefaultHelmwardProtection();
  return {.Proactive = d, .Trailing = d.Trailing};
}

// One table row. The defaults describe a start with nothing stored and no environment, so a row
// names only what differs from that; a row that leaves out an expected field still has it checked
// against the default.
struct Case {
  std::string name;
  std::map<std::string, std::string> env;
  std::optional<vault::ProtectionSettings> stored;
  // Expected results of the start-up order: local rules, mode, consent.
  bool enabled = false;
  // No rule is set here, only the 30-minute limit. A row that gives its own rules replaces this
  // whole value, which is why those rows repeat PeakMaxAge.
  protect::Config rules{.PeakMaxAge = 30 * base::Minute};
  std::string risk = "moderate";
  std::string mode = "basic";
  bool usable = true;
  std::string operatingMode = "alerts_only";
  std::string line;  // the one line logged; empty: nothing logged
  // Read only when state is empty. With both empty the engine is expected to be armed, so a row
  // for a disarmed start has to fill one of them.
  std::string off;   // why the start-up state line says the engine is off; empty: armed
  std::string state;  // the start-up state line in full, where it is neither armed nor off
};

class ProtectionStartTest : public ::testing::TestWithParam<Case> {};

// Each row gets its own vault, so nothing stored by one case reaches another. The three
// resolutions run first, then their values, the log and finally the state line are checked.
TEST_P(ProtectionStartTest, ResolvesInStartupOrder) {
  const Case& tc = GetParam();
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v.has_value());
  // Without stored settings nothing is written at all, which is a different case from saving
  // settings that are switched off.
  if (tc.stored) {
    ASSERT_TRUE((*v)->SetProtection(*tc.stored).has_value());
  }
  Config cfg = loadConfig(MapEnv(tc.env));

  // Set up after the vault and the configuration, so that the lines compared below are those of
  // the three calls that follow.
  base::LogCapture logs;
  LocalProtection local = resolveLocalProtection(**v, cfg);
  ProtectionModeResolution mode = resolveProtectionMode(**v, cfg);
  // Armed here means the rules are switched on and the mode settings passed. With "automated"
  // stored beside mode "basic" and the environment forcing "helmward", the result is
  // "alerts_only"; with "helmward" stored and armed, "automated" stays. When the switch is off,
  // "automated" is also left as it is, since nothing would act on it.
  protect::HelmwardSettings helm =
      enforceAutomatedConsentAtBoot(local.enabled && mode.usable, mode.mode, **v, mode.helmward);

  EXPECT_EQ(local.enabled, tc.enabled);
  EXPECT_EQ(local.rules, tc.rules);
  EXPECT_EQ(local.riskTolerance, tc.risk);
  EXPECT_EQ(mode.mode, tc.mode);
  EXPECT_EQ(mode.usable, tc.usable);
  EXPECT_EQ(helm.Proactive.Mode, tc.operatingMode);
  // Only the operating mode may change; every other setting is kept.
  protect::HelmwardSettings rest = helm;
  // Puts the operating mode back to its value before the consent step, so that the comparison
  // covers the other fields and passes even where a downgrade was expected.
  rest.Proactive.Mode = mode.helmward.Proactive.Mode;
  EXPECT_EQ(rest, mode.helmward);
  if (tc.line.empty()) {
    EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front();
  } else {
    // Comparing the whole list also catches a second line or the same line logged twice.
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{tc.line});
  }
  const std::string state = protectionStateLine(local, mode, cfg, helm);
  // The full text is tried first, then the reason for being off, then the armed case. For an armed
  // engine only the start of the line is compared, so its description of the running rules is not
  // pinned here.
  if (!tc.state.empty()) {
    EXPECT_EQ(state, tc.state);
  } else if (tc.off.empty()) {
    EXPECT_TRUE(state.starts_with("local protection engine ARMED")) << state;
  } else {
    EXPECT_EQ(state, std::string(kOffLine) + tc.off + ")");
  }
}

// Fills every rule with its own value, so a field lost or swapped in the merge shows up. With
// ZELVOR_LOCAL_BREAKEVEN_PCT at 2, the 1.5 stored here gives way to 2, the other rules stay, and
// 600 seconds comes out as 10 minutes.
vault::ProtectionSettings StoredBreakeven() {
  vault::ProtectionSettings s = Armed();
  s.BreakevenAfterPct = 1.5;
  s.TrailActivatePct = 3;
  s.TrailGivebackPct = 1;
  s.PartialTargetPct = 4;
  s.PartialClosePct = 50;
  s.PeakMaxAgeSeconds = 600;
  s.RiskTolerance = "conservative";
  return s;
}

// An activation percent without a giveback. Stored, it disarms the start with kHalfTrailLine; the
// same half trail coming only from the environment is not refused and ends in kNoRuleLine instead.
vault::ProtectionSettings StoredHalfTrail() {
  vault::ProtectionSettings s = Armed();
  s.TrailActivatePct = 1;
  return s;
}

// The target of 3 is acceptable; the close share of 150 is above the 100 percent limit and makes
// the set unusable. The merged rules are still returned with both values, only disarmed.
vault::ProtectionSettings StoredOversize() {
  vault::ProtectionSettings s = Armed();
  s.PartialTargetPct = 3;
  s.PartialClosePct = 150;
  return s;
}

vault::ProtectionSettings WithHelmward(vault::ProtectionSettings s,
                                       vault::HelmwardProtectionSettings h) {
  s.Helmward = std::move(h);
  return s;
}

// The generator at the end turns each case name into part of the test name, so names must be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtectionStartTest,
    ::testing::Values(
        Case{.name = "NothingStoredNoEnvironment", .off = std::string(kSwitchOff)},
        Case{.name = "EnvironmentBreakevenWinsOverStored",
             .env = {{"ZELVOR_LOCAL_BREAKEVEN_PCT", "2"}},
             .stored = StoredBreakeven(),
             .enabled = true,
             .rules = {.BreakevenAfterPct = 2,
                       .TrailActivatePct = 3,
                       .TrailGivebackPct = 1,
                       .PartialTargetPct = 4,
                       .PartialClosePct = 50,
                       .PeakMaxAge = 10 * base::Minute},
             .risk = "conservative"},
        Case{.name = "EnvironmentSwitchesStoredArmingOff",
             .env = {{"ZELVOR_LOCAL_PROTECTION", "off"}},
             .stored = Armed(),
             .enabled = false,
             .off = std::string(kSwitchOff)},
        Case{.name = "StoredHalfTrailStartsDisarmed",
             .stored = StoredHalfTrail(),
             .enabled = false,
             .rules = {.TrailActivatePct = 1, .PeakMaxAge = 30 * base::Minute},
             .line = std::string(kHalfTrailLine),
             .off = std::string(kRulesUnusable)},
        Case{.name = "SwitchedOnByTheEnvironmentWithNoRuleIsNotArmed",
             .env = {{"ZELVOR_LOCAL_PROTECTION", "true"}},
             .enabled = true,
             .state = std::string(kNoRuleLine)},
        Case{.name = "SwitchedOnOnTheScreenWithNoRuleIsNotArmed",
             .stored = Armed(),
             .enabled = true,
             .state = std::string(kNoRuleLine)},
        // Not refused here, and not armed either: a trail activation without a giveback never
        // fires, so there is no rule to act by.
        Case{.name = "HalfTrailFromEnvironmentAloneIsNotValidatedHere",
             .env = {{"ZELVOR_LOCAL_PROTECTION", "true"}, {"ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT", "1"}},
             .enabled = true,
             .rules = {.TrailActivatePct = 1, .PeakMaxAge = 30 * base::Minute},
             .state = std::string(kNoRuleLine)},
        Case{.name = "StoredOversizePartialStartsDisarmed",
             .stored = StoredOversize(),
             .enabled = false,
             .rules = {.PartialTargetPct = 3,
                       .PartialClosePct = 150,
                       .PeakMaxAge = 30 * base::Minute},
             .line = std::string(kOversizeLine),
             .off = std::string(kRulesUnusable)},
        Case{.name = "CapitalisedModeIsIgnored",
             .env = {{"ZELVOR_PROTECTION_MODE", "Helmward"}},
             .stored = Armed("off"),
             .enabled = true,
             .mode = "off",
             .line = std::string(kIgnoreModeLine),
             .off = std::string(kStoredModeOff)},
        // The switch is already set: what keeps the engine off is the mode, said as such.
        Case{.name = "SwitchSetStoredModeOff",
             .env = {{"ZELVOR_LOCAL_PROTECTION", "true"}},
             .stored = Armed("off"),
             .enabled = true,
             .mode = "off",
             .off = std::string(kStoredModeOff)},
        Case{.name = "SwitchSetEnvironmentModeOff",
             .env = {{"ZELVOR_LOCAL_PROTECTION", "true"}, {"ZELVOR_PROTECTION_MODE", "off"}},
             .enabled = true,
             .mode = "off",
             .off = "ZELVOR_PROTECTION_MODE is off: set it to basic or helmward"},
        Case{.name = "SwitchOffAndStoredModeOff",
             .stored = vault::ProtectionSettings{.Enabled = false, .ProtectionMode = "off"},
             .mode = "off",
             .off = std::string(kSwitchOff) + "; " + std::string(kStoredModeOff)},
        Case{.name = "HelmwardFromEnvironmentBootsAlertsOnly",
             .env = {{"ZELVOR_PROTECTION_MODE", "helmward"}},
             .stored = WithHelmward(Armed("basic"), Automated()),
             .enabled = true,
             .mode = "helmward",
             .operatingMode = "alerts_only",
             .line = std::string(kAlertsOnlyLine)},
        Case{.name = "StoredArmedAutomatedStays",
             .env = {{"ZELVOR_PROTECTION_MODE", "helmward"}},
             .stored = WithHelmward(Armed("helmward"), Automated()),
             .enabled = true,
             .mode = "helmward",
             .operatingMode = "automated"},
        Case{.name = "DisarmedAutomatedIsLeftAlone",
             .stored = WithHelmward(vault::ProtectionSettings{.Enabled = false,
                                                              .ProtectionMode = "helmward"},
                                    Automated()),
             .enabled = false,
             .mode = "helmward",
             .operatingMode = "automated",
             .off = std::string(kSwitchOff)}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Stands outside the table because the list of failures in the log line is not compared word for
// word.
TEST(ProtectionStartTest, UnusableHelmwardSettingsAreListed) {
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v.has_value());
  vault::HelmwardProtectionSettings h = vault::DefaultHelmwardProtection();
  h.Mode = "review";
  h.Trailing.CandleInterval = "2m";
  ASSERT_TRUE((*v)->SetProtection(WithHelmward(Armed("helmward"), h)).has_value());
  base::LogCapture logs;
  ProtectionModeResolution r = resolveProtectionMode(**v, loadConfig(MapEnv({})));
  EXPECT_EQ(r.mode, "helmward");
  EXPECT_FALSE(r.usable);
  // An ASSERT, so the test stops here rather than read an element that does not exist.
  ASSERT_EQ(logs.Lines().size(), 1u);
  const std::string line = logs.Lines()[0];
  EXPECT_TRUE(line.starts_with("stored Helmward protection settings are not usable ([")) << line;
  EXPECT_TRUE(line.ends_with("]) -- starting DISARMED; open the Protection screen to fix them"))
      << line;
  // Only the field's name is required, which leaves the wording of its complaint free to change.
  // The "2m" candle interval set above is what brings it into the list.
  EXPECT_NE(line.find("candle_interval: "), std::string::npos) << line;
  // Armed by the environment, the engine is still off, and the state line says why.
  const Config cfg = loadConfig(MapEnv({{"ZELVOR_LOCAL_PROTECTION", "true"}}));
  // The switch and the stored mode are both on, so the unusable settings are the only reason left
  // and stand alone in the parentheses. The mode result from above is passed in again, still
  // marked not usable.
  EXPECT_EQ(protectionStateLine(resolveLocalProtection(**v, cfg), r, cfg, r.helmward),
            std::string(kOffLine) +
                "the stored Helmward settings are not usable: fix them on the Protection screen)");
}

TEST(ProtectionStartTest, NoStoredSettingsGiveDefaultHelmward) {
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v.has_value());
  ProtectionModeResolution r = resolveProtectionMode(**v, loadConfig(MapEnv({})));
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas into
  // several macro arguments.
  EXPECT_EQ(r, (ProtectionModeResolution{.mode = "basic", .usable = true, .helmward = Defaults()}));
}

}  // namespace
}  // namespace zelvor::app
