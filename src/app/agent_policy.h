// The agent policy: per agent slug, whether the user lets the program trade that agent's signals
// automatically (the auto-execution switch), whether the user acknowledged mirroring the agent
// onto a live-money connection (the live-mirror acknowledgement, per agent and connection), and
// whether the user's execution authorization is in force. The poller asks it before acting on a
// signal; the control API and the relay read and change it; the user's own choices are saved in
// the vault so that they survive restarts.
//
// Switches pinned by the environment (ZELVOR_AUTOEXEC_AGENTS) are in force but never saved; only
// what the user chose is. A failed save never undoes a change in memory.
//
// The execution authorization starts NOT in force and becomes in force only after a successful
// refresh from the cloud service says so: a required authorization is never assumed.
//
// Thread-safety: every operation may be called from any thread. One reader/writer lock guards the
// switches, acknowledgements and migration flag; a change holds it while it changes them and lets
// it go for the save, so that a read of a switch (the poll's, the user interface's) never waits
// for the vault's write. A second mutex, held by a change until its save has finished, keeps the
// saves in the order of the changes. The authorization flag and reason have a lock of their own
// (the poller reads them for every signal).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "zelvor/records.h"

namespace zelvor::app {

// Where the policy saves the user's choices (the vault).
class AutoExecStore {
 public:
  virtual ~AutoExecStore() = default;
  virtual base::Result<void> SetAutoExec(const vault::AutoExecSettings& settings) = 0;
};

// What the policy asks of the poller when it carries the earlier, general live-mirroring consent
// over onto the agents' connections.
struct LiveMirrorAnswer {
  bool live = false;
  std::string connectionID;
  bool known = false;  // false until the execution configuration has been loaded
};

class LiveMirrorInspector {
 public:
  virtual ~LiveMirrorInspector() = default;
  // The execution-configuration rows by agent slug.
  virtual std::map<std::string, zelvor::ExecAgentConfig> ExecConfigSnapshot() const = 0;
  virtual LiveMirrorAnswer LiveMirrorConnection(std::string_view slug) const = 0;
};

// What the two pass steps that refresh the policy ask of the cloud client.
class PolicyCloud {
 public:
  virtual ~PolicyCloud() = default;
  virtual base::Result<zelvor::Entitlements> Entitlements(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(
      const base::Context& ctx) = 0;
};

// The reason given while no refresh has confirmed the authorization yet.
inline constexpr std::string_view kExecAuthUnconfirmed =
    "the execution authorization has not been confirmed with the cloud service yet";

class AgentPolicy {
 public:
  // store may be null (nothing is saved); saved is what the store held at start; pins are the
  // environment's switches.
  AgentPolicy(std::unique_ptr<AutoExecStore> store,
              const std::optional<vault::AutoExecSettings>& saved,
              const std::map<std::string, bool>& pins);

  AgentPolicy(const AgentPolicy&) = delete;
  AgentPolicy& operator=(const AgentPolicy&) = delete;

  // ---- Auto-execution switches ----

  // The switch in force; off for a slug never seen.
  bool Enabled(std::string_view slug) const;
  // Sets the switch in force and the user's choice (also over a pin, until the next start) and
  // saves; returns the value set. A failed save is logged; the switch applies anyway.
  bool SetEnabled(std::string_view slug, bool on);
  // A choice from a settings import: it becomes the saved choice, and the switch in force unless
  // the environment pins the slug.
  void ApplyImportedChoice(std::string_view slug, bool on);
  // Adds each slug not known yet, as off. Nothing is saved.
  void EnsureKnown(const std::vector<std::string>& slugs);
  // A copy of the switches in force.
  std::map<std::string, bool> Snapshot() const;

  // ---- Live-mirror acknowledgements ----

  // Whether the user acknowledged the agent on that connection (any wording version).
  bool LiveMirrorAcknowledged(std::string_view slug, std::string_view connection_id) const;
  // Records (or replaces) an acknowledgement and saves; the save's failure is returned, and the
  // acknowledgement stays in memory either way.
  base::Result<void> RecordLiveAck(std::string_view slug, std::string_view connection_id,
                                   std::int64_t wording_version, base::Time at);
  // Carries the earlier, general live-mirroring consent over onto every agent whose connection is
  // known and live, once and for all; returns how many acknowledgements it stored. Called each
  // time the poller has loaded the execution configuration; only the first call does anything.
  int migrateLegacyConsent(const LiveMirrorInspector* inspector, bool consent, base::Time at);

  // ---- Execution authorization ----

  void setExecAuth(bool authorized, std::string_view reason);
  struct AuthState {
    bool authorized = false;
    std::string reason;  // why not; empty when authorized
    bool known = false;  // some refresh has answered since start
  };
  AuthState Authorized() const;

 private:
  // Saves chosen_, acks_ and legacyMigrated_ as state (a hold of mu_ for writing) guards them,
  // letting state go before the vault is written; saveMu_ must be held.
  base::Result<void> save(std::unique_lock<std::shared_mutex> state);

  // Taken before mu_ by every change that saves, and held until its save has finished: saves
  // reach the vault in the order of the changes.
  std::mutex saveMu_;
  mutable std::shared_mutex mu_;  // guards enabled_, chosen_, acks_, legacyMigrated_, pinned_
  std::map<std::string, bool, std::less<>> enabled_;
  std::map<std::string, bool, std::less<>> chosen_;
  std::map<std::string, vault::LiveAck, std::less<>> acks_;
  bool legacyMigrated_ = false;
  std::set<std::string, std::less<>> pinned_;
  std::unique_ptr<AutoExecStore> store_;

  std::atomic<bool> execAuthorized_{false};
  std::atomic<bool> execAuthKnown_{false};
  mutable std::mutex reasonMu_;  // guards execAuthReason_
  std::string execAuthReason_{kExecAuthUnconfirmed};
};

// The policy over the vault (or none) and the configuration's pinned switches.
std::unique_ptr<AgentPolicy> newAgentPolicy(std::shared_ptr<vault::Vault> v, const Config& cfg);

// Refreshes the execution authorization from the cloud service; a failure is logged and the last
// state kept.
void refreshEntitlement(const base::Context& ctx, PolicyCloud& cloud, AgentPolicy& policy);
// Makes every followed agent known to the policy; a failure is logged and nothing changes.
void refreshKnownAgents(const base::Context& ctx, PolicyCloud& cloud, AgentPolicy& policy);

}  // namespace zelvor::app
