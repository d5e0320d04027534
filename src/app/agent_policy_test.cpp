/*
 * Tests the policy against fakes for its store, inspector and cloud, and once against a real vault
 * file. Most cases build a policy with makePolicy, act on it, then compare two things: what the
 * policy answers from memory and what the shared SaveLog shows was sent to the store. The number
 * of saves matters as much as their content, since it shows which calls save and which don't. A
 * restart is played by building a second policy from what the first one saved.
 */
#include "app/agent_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/test_helpers.h"
#include "base/log.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace agent_policy_test {

using ::testing::ElementsAre;
using ::testing::Pair;

// Records every save; fails while fail is set. during runs in each save, before it is recorded.
struct SaveLog {
  // One entry per attempted save in call order, failed attempts included, so the size counts
  // attempts rather than successes.
  std::vector<vault::AutoExecSettings> saves;
  bool fail = false;
  // Runs while the changing call still holds saveMu_, so it must not call a method that saves:
  // that would lock the same mutex again and never finish. Reads are fine from another thread.
  std::function<void()> during;
};

// The log is shared with the test because the policy owns the store itself. The test can thus set
// a failure or read the saves after handing the store over.
class FakeStore : public AutoExecStore {
 public:
  explicit FakeStore(std::shared_ptr<SaveLog> log) : log_(std::move(log)) {}
  base::Result<void> SetAutoExec(const vault::AutoExecSettings& settings) override {
    if (log_->during) log_->during();
    // Recorded before the failure is considered, so tests can count a save that was refused.
    log_->saves.push_back(settings);
    if (log_->fail) return base::Unexpected(base::NewError("disk full"));
    return {};
  }

 private:
  std::shared_ptr<SaveLog> log_;
};

struct PolicyWithLog {
  std::shared_ptr<SaveLog> log = std::make_shared<SaveLog>();
  std::unique_ptr<AgentPolicy> policy;
};

// Both arguments play the part of a start: saved is what an earlier run left behind, pins are the
// environment's switches. Passing std::nullopt means nothing was ever saved.
PolicyWithLog makePolicy(const std::optional<vault::AutoExecSettings>& saved,
                         const std::map<std::string, bool>& pins = {}) {
  PolicyWithLog p;
  p.policy = std::make_unique<AgentPolicy>(std::make_unique<FakeStore>(p.log), saved, pins);
  return p;
}

// Follows one slug, saved as on but pinned off, through start, import, a user's change and a
// restart. The switch in force goes off, off, on, off, while the saved choice stays on throughout.
TEST(AgentPolicyTest, PinWinsAtStartButTheUsersSwitchWinsUntilRestart) {
  vault::AutoExecSettings saved;
  saved.Agents = {{"alpha", true}};
  auto p = makePolicy(saved, {{"alpha", false}});
  EXPECT_FALSE(p.policy->Enabled("alpha"));
  EXPECT_THAT(p.policy->Snapshot(), ElementsAre(Pair("alpha", false)));

  // An imported choice changes only the saved choice of a pinned slug.
  p.policy->ApplyImportedChoice("alpha", true);
  EXPECT_FALSE(p.policy->Enabled("alpha"));
  // The import is saved although the switch in force did not move.
  ASSERT_EQ(p.log->saves.size(), 1u);
  EXPECT_EQ(p.log->saves.back().Agents, (std::map<std::string, bool>{{"alpha", true}}));

  EXPECT_TRUE(p.policy->SetEnabled("alpha", true));
  EXPECT_TRUE(p.policy->Enabled("alpha"));
  ASSERT_EQ(p.log->saves.size(), 2u);
  EXPECT_EQ(p.log->saves.back().Agents, (std::map<std::string, bool>{{"alpha", true}}));

  // After a restart the pin says off again.
  auto restarted = makePolicy(p.log->saves.back(), {{"alpha", false}});
  // The last save says on, yet the constructor applies pins after saved choices, so the pin
  // decides again.
  EXPECT_FALSE(restarted.policy->Enabled("alpha"));
}

// The save triggered by another slug is the one to check: it writes the whole set of choices, so a
// pin that had leaked into chosen_ would show up there.
TEST(AgentPolicyTest, PinnedSwitchesAreNeverSaved) {
  auto p = makePolicy(std::nullopt, {{"pinned", true}});
  EXPECT_TRUE(p.policy->Enabled("pinned"));
  p.policy->SetEnabled("chosen", true);
  ASSERT_EQ(p.log->saves.size(), 1u);
  EXPECT_EQ(p.log->saves[0].Agents, (std::map<std::string, bool>{{"chosen", true}}));
}

TEST(AgentPolicyTest, EnsureKnownAddsOffSwitchesWithoutSaving) {
  vault::AutoExecSettings saved;
  saved.Agents = {{"on-agent", true}};
  auto p = makePolicy(saved);
  p.policy->EnsureKnown({"on-agent", "new-agent"});
  EXPECT_TRUE(p.policy->Enabled("on-agent"));
  EXPECT_FALSE(p.policy->Enabled("new-agent"));
  // The map is ordered by slug, so new-agent comes before on-agent.
  EXPECT_THAT(p.policy->Snapshot(), ElementsAre(Pair("new-agent", false), Pair("on-agent", true)));
  EXPECT_TRUE(p.log->saves.empty());
  // Asking about an unknown slug finds no entry and answers off.
  EXPECT_FALSE(p.policy->Enabled("never-seen"));
}

// Covers both ways a failed save is reported: the two switch setters log it, while RecordLiveAck
// returns it to the caller. In each case the change can still be read back from memory.
TEST(AgentPolicyTest, FailedSaveKeepsTheChangeAndLogs) {
  auto p = makePolicy(std::nullopt);
  // Takes effect although the store already exists, because store and test share the log.
  p.log->fail = true;
  base::LogCapture logs;
  EXPECT_TRUE(p.policy->SetEnabled("alpha", true));
  EXPECT_TRUE(p.policy->Enabled("alpha"));
  p.policy->ApplyImportedChoice("beta", true);
  EXPECT_TRUE(p.policy->Enabled("beta"));
  EXPECT_THAT(logs.Lines(),
              ElementsAre("could not save the auto-execute switch for alpha (it applies now, but "
                          "a restart may revert it): disk full",
                          "could not save the imported auto-execute switch for beta (it applies "
                          "now, but a restart may revert it): disk full"));

  auto r = p.policy->RecordLiveAck("alpha", "conn-1", 2, base::Time::Unix(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");
  EXPECT_TRUE(p.policy->LiveMirrorAcknowledged("alpha", "conn-1"));
}

TEST(AgentPolicyTest, AcknowledgementIsPerAgentAndConnection) {
  auto p = makePolicy(std::nullopt);
  ASSERT_TRUE(p.policy->RecordLiveAck("alpha", "conn-1", 3, base::Time::Unix(100)));
  EXPECT_TRUE(p.policy->LiveMirrorAcknowledged("alpha", "conn-1"));
  // Same agent on another connection, then another agent on the same connection: neither is
  // covered, because the key is made from both parts.
  EXPECT_FALSE(p.policy->LiveMirrorAcknowledged("alpha", "conn-2"));
  EXPECT_FALSE(p.policy->LiveMirrorAcknowledged("beta", "conn-1"));
  ASSERT_EQ(p.log->saves.size(), 1u);
  const auto& acks = p.log->saves[0].LiveAcks;
  ASSERT_EQ(acks.size(), 1u);
  const vault::LiveAck& ack = acks.at(vault::LiveAckKey("alpha", "conn-1"));
  EXPECT_EQ(ack.Slug, "alpha");
  EXPECT_EQ(ack.ConnectionID, "conn-1");
  EXPECT_EQ(ack.At, base::Time::Unix(100));
  EXPECT_EQ(ack.WordingVersion, 3);
}

// With a null store save() reports success, which is why RecordLiveAck returns a good result here.
TEST(AgentPolicyTest, WithoutStoreEverythingWorksInMemory) {
  AgentPolicy policy(nullptr, std::nullopt, {});
  EXPECT_TRUE(policy.SetEnabled("a", true));
  EXPECT_TRUE(policy.RecordLiveAck("a", "c", 1, base::Time::Unix(1)));
  EXPECT_TRUE(policy.LiveMirrorAcknowledged("a", "c"));
  // Consent is given, but without an inspector there are no connections to carry it onto, so the
  // count is 0.
  EXPECT_EQ(policy.migrateLegacyConsent(nullptr, true, base::Time::Unix(1)), 0);
}

class FakeInspector : public LiveMirrorInspector {
 public:
  std::map<std::string, LiveMirrorAnswer> answers;
  // Counts connection questions, to show when the migration skips the inspector. It is mutable
  // because the interface's methods are const.
  mutable int asked = 0;
  std::map<std::string, zelvor::ExecAgentConfig> ExecConfigSnapshot() const override {
    std::map<std::string, zelvor::ExecAgentConfig> out;
    // The rows come from the same map as the answers, so each slug the migration asks about has an
    // entry and at() below does not throw.
    for (const auto& [slug, a] : answers) out[slug].AgentSlug = slug;
    return out;
  }
  LiveMirrorAnswer LiveMirrorConnection(std::string_view slug) const override {
    ++asked;
    return answers.at(std::string(slug));
  }
};

TEST(AgentPolicyTest, LegacyConsentWithoutConsentOnlySettlesTheFlag) {
  auto p = makePolicy(std::nullopt);
  FakeInspector inspector;
  inspector.answers["alpha"] = {.live = true, .connectionID = "c1", .known = true};
  EXPECT_EQ(p.policy->migrateLegacyConsent(&inspector, false, base::Time::Unix(5)), 0);
  // alpha would qualify, so a count of 0 shows the missing consent stopped the migration before it
  // asked anything.
  EXPECT_EQ(inspector.asked, 0);
  ASSERT_EQ(p.log->saves.size(), 1u);
  EXPECT_TRUE(p.log->saves[0].LegacyConsentMigrated);
  EXPECT_TRUE(p.log->saves[0].LiveAcks.empty());
  // A second call returns at once.
  EXPECT_EQ(p.policy->migrateLegacyConsent(&inspector, true, base::Time::Unix(6)), 0);
  EXPECT_EQ(p.log->saves.size(), 1u);
}

// Four agents cover the filter: alpha and beta are live and known, paper is known but not live,
// pending is live but not known. Only the first two pass, so the call returns 2.
TEST(AgentPolicyTest, LegacyConsentCarriesOntoKnownLiveConnections) {
  auto p = makePolicy(std::nullopt);
  FakeInspector inspector;
  inspector.answers["alpha"] = {.live = true, .connectionID = "c1", .known = true};
  inspector.answers["beta"] = {.live = true, .connectionID = "c2", .known = true};
  inspector.answers["paper"] = {.live = false, .connectionID = "c3", .known = true};
  inspector.answers["pending"] = {.live = true, .connectionID = "c4", .known = false};
  EXPECT_EQ(p.policy->migrateLegacyConsent(&inspector, true, base::Time::Unix(7)), 2);
  EXPECT_TRUE(p.policy->LiveMirrorAcknowledged("alpha", "c1"));
  EXPECT_TRUE(p.policy->LiveMirrorAcknowledged("beta", "c2"));
  EXPECT_FALSE(p.policy->LiveMirrorAcknowledged("paper", "c3"));
  EXPECT_FALSE(p.policy->LiveMirrorAcknowledged("pending", "c4"));
  // Both acknowledgements and the flag go out in a single save, not one per agent.
  ASSERT_EQ(p.log->saves.size(), 1u);
  // The key joins slug and connection with a bar. Version 0 marks a carried-over acknowledgement
  // here, and its time is the one passed to the call.
  EXPECT_EQ(p.log->saves[0].LiveAcks.at("alpha|c1").WordingVersion, 0);
  EXPECT_EQ(p.log->saves[0].LiveAcks.at("alpha|c1").At, base::Time::Unix(7));

  // The agent whose answer was not settled is skipped for good.
  inspector.answers["pending"].known = true;
  EXPECT_EQ(p.policy->migrateLegacyConsent(&inspector, true, base::Time::Unix(8)), 0);
  EXPECT_FALSE(p.policy->LiveMirrorAcknowledged("pending", "c4"));
}

TEST(AgentPolicyTest, LegacyConsentSaveFailureIsLogged) {
  auto p = makePolicy(std::nullopt);
  p.log->fail = true;
  base::LogCapture logs;
  EXPECT_EQ(p.policy->migrateLegacyConsent(nullptr, false, base::Time::Unix(1)), 0);
  EXPECT_TRUE(logs.Contains("could not save the carried-over live-mirroring consent: disk full"));
  // Settled in memory all the same.
  EXPECT_EQ(p.policy->migrateLegacyConsent(nullptr, false, base::Time::Unix(1)), 0);
  // The second call returned before saving. Had the failed save cleared the flag, a second attempt
  // would be recorded here.
  EXPECT_EQ(p.log->saves.size(), 1u);
}

// The only case that goes through newAgentPolicy and a real vault file, so it also covers the
// vault's own storing and loading of the settings.
TEST(AgentPolicyTest, SavedStateSurvivesARestartThroughTheVault) {
  testing::TempDir dir;
  const std::string key(32, 'k');
  Config cfg;
  {
    // The inner block ends the first run: policy and vault handle are both released before the
    // file is opened again, so the second half can only know what was written to disk.
    auto v = vault::Vault::Open(dir.File("v.bin"), key);
    ASSERT_TRUE(v);
    auto policy = newAgentPolicy(*v, cfg);
    policy->SetEnabled("alpha", true);
    ASSERT_TRUE(policy->RecordLiveAck("alpha", "c1", 1, base::Time::Unix(3)));
    policy->migrateLegacyConsent(nullptr, false, base::Time::Unix(3));
  }
  auto v = vault::Vault::Open(dir.File("v.bin"), key);
  ASSERT_TRUE(v);
  // Added for the second run only, so beta comes from the pin and alpha from the file.
  cfg.autoExecAgents = {{"beta", true}};
  auto policy = newAgentPolicy(*v, cfg);
  EXPECT_TRUE(policy->Enabled("alpha"));
  EXPECT_TRUE(policy->Enabled("beta"));
  EXPECT_TRUE(policy->LiveMirrorAcknowledged("alpha", "c1"));
  // Returns 0 because the flag was loaded from the vault, even though consent is now true.
  EXPECT_EQ(policy->migrateLegacyConsent(nullptr, true, base::Time::Unix(4)), 0);
  auto stored = (*v)->AutoExec();
  ASSERT_TRUE(stored);
  // beta is in force but absent here. Nothing in the second run saves, so this is still the first
  // run's set of choices.
  EXPECT_EQ(stored->Agents, (std::map<std::string, bool>{{"alpha", true}}));
  EXPECT_TRUE(stored->LegacyConsentMigrated);
}

// ---- Execution authorization ----

class FakePolicyCloud : public PolicyCloud {
 public:
  // Returned as they stand by the methods below, so a test stages the next refresh, success or
  // failure, by assigning to these.
  base::Result<zelvor::Entitlements> entitlements = zelvor::Entitlements{};
  base::Result<std::vector<zelvor::FleetAgent>> agents = std::vector<zelvor::FleetAgent>{};
  base::Result<zelvor::Entitlements> Entitlements(const base::Context&) override {
    return entitlements;
  }
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context&) override {
    return agents;
  }
};

// With Required set, the verdict depends on the flag passed in. A default Entitlements has no such
// requirement and counts as authorized.
zelvor::Entitlements requiredAuthorization(bool authorized) {
  zelvor::Entitlements e;
  e.Authorization = zelvor::ExecutionAuthorization{.Authorized = authorized, .Required = true};
  return e;
}

TEST(AgentPolicyTest, AuthorizationIsNotAssumedBeforeTheFirstRefresh) {
  AgentPolicy policy(nullptr, std::nullopt, {});
  EXPECT_FALSE(policy.Authorized().authorized);
  EXPECT_EQ(policy.Authorized().reason, kExecAuthUnconfirmed);

  // A failed refresh right after start keeps it not authorized.
  FakePolicyCloud cloud;
  cloud.entitlements = base::Unexpected(base::NewError("connection refused"));
  base::LogCapture logs;
  refreshEntitlement(base::Background(), cloud, policy);
  EXPECT_FALSE(policy.Authorized().authorized);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("entitlements fetch failed (keeping last state): connection refused"));
}

// Walks one policy through four refreshes: granted, refused, failed, not required. The
// authorization reads true, false, false, true, so the failure keeps the refusal that came before
// it.
TEST(AgentPolicyTest, AuthorizationFollowsTheLastSuccessfulRefresh) {
  AgentPolicy policy(nullptr, std::nullopt, {});
  FakePolicyCloud cloud;
  cloud.entitlements = requiredAuthorization(true);
  base::LogCapture logs;
  refreshEntitlement(base::Background(), cloud, policy);
  EXPECT_TRUE(policy.Authorized().authorized);
  // A granted refresh replaces the starting reason with an empty one.
  EXPECT_EQ(policy.Authorized().reason, "");

  cloud.entitlements = requiredAuthorization(false);
  refreshEntitlement(base::Background(), cloud, policy);
  EXPECT_FALSE(policy.Authorized().authorized);
  EXPECT_EQ(policy.Authorized().reason, "auto-execution is not authorized; renew to resume");

  cloud.entitlements = base::Unexpected(base::NewError("timeout"));
  refreshEntitlement(base::Background(), cloud, policy);
  EXPECT_FALSE(policy.Authorized().authorized);
  EXPECT_EQ(logs.Lines().size(), 1u);  // only the failure is logged

  cloud.entitlements = zelvor::Entitlements{};  // no authorization required
  refreshEntitlement(base::Background(), cloud, policy);
  EXPECT_TRUE(policy.Authorized().authorized);
}

TEST(AgentPolicyTest, RefreshKnownAgents) {
  AgentPolicy policy(nullptr, std::nullopt, {});
  FakePolicyCloud cloud;
  cloud.agents = std::vector<zelvor::FleetAgent>{{.Slug = "b"}, {.Slug = "a"}};
  refreshKnownAgents(base::Background(), cloud, policy);
  // The cloud lists b before a; the snapshot is sorted by slug, and both start as off.
  EXPECT_THAT(policy.Snapshot(), ElementsAre(Pair("a", false), Pair("b", false)));

  cloud.agents = base::Unexpected(base::NewError("503"));
  base::LogCapture logs;
  refreshKnownAgents(base::Background(), cloud, policy);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("followed-agents fetch failed (keeping last known list): 503"));
  // The failed fetch neither removed nor added a slug.
  EXPECT_EQ(policy.Snapshot().size(), 2u);
}

// The poll and the user interface read the switches while a change is saved to the vault: a read
// made during the save is answered at once, with the change (a read that waited for the save
// would never return here), and the saves keep the order of the changes.
TEST(AgentPolicyTest, AReadDuringASaveIsAnsweredWithoutWaitingForIt) {
  auto p = makePolicy(std::nullopt);
  std::vector<bool> readDuringSave;
  p.log->during = [&] {
    // The read needs a thread of its own: the saving thread may not lock a shared mutex it might
    // already hold. Joining inside the save makes the test hang if mu_ were still held, and it
    // also orders the push_back before the test's later read.
    std::thread([&] { readDuringSave.push_back(p.policy->Snapshot().at("a")); }).join();
  };
  p.policy->SetEnabled("a", true);
  p.policy->SetEnabled("a", false);
  // Each read sees the value its own save is writing, first on, then off.
  EXPECT_EQ(readDuringSave, (std::vector<bool>{true, false}));
  ASSERT_EQ(p.log->saves.size(), 2u);
  EXPECT_THAT(p.log->saves[1].Agents, ElementsAre(Pair("a", false)));
}

// One thread reads without pause while this one changes switches, authorization and known slugs,
// so that lookups overlap with growing maps. A data race here may show only under a tool such as
// ThreadSanitizer.
TEST(AgentPolicyTest, ConcurrentUseIsSafe) {
  auto p = makePolicy(std::nullopt);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)p.policy->Enabled("a");
      (void)p.policy->Authorized();
      (void)p.policy->LiveMirrorAcknowledged("a", "c");
    }
  });
  for (int i = 0; i < 200; ++i) {
    p.policy->SetEnabled("a", i % 2 == 0);
    p.policy->setExecAuth(i % 2 == 0, i % 2 == 0 ? "" : "paused");
    // A new slug in each round inserts into the map the reader is searching.
    p.policy->EnsureKnown({std::to_string(i)});
  }
  stop = true;
  // The reader must end before p goes out of scope, since it uses the policy through a reference.
  reader.join();
  // Of the three calls in a round only SetEnabled saves, which gives 200. The last round has i =
  // 199, which is odd, so the switch ends as off.
  EXPECT_EQ(p.log->saves.size(), 200u);
  EXPECT_FALSE(p.policy->Enabled("a"));
}

}  // namespace agent_policy_test
}  // namespace zelvor::app
