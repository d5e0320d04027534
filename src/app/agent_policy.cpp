/*
 * Keeps the policy's state in memory and sends the part the user chose to a store. Two maps carry
 * the switches: enabled_ answers reads, while chosen_ is what gets saved, so a pin can differ from
 * the user's choice. A change that saves takes saveMu_, then mu_, edits the maps and passes its
 * hold of mu_ to save(), which copies the state, releases mu_ and only then writes. Taking the two
 * locks in the other order could deadlock. The refresh functions at the end feed cloud answers in
 * and leave the state untouched when a fetch fails.
 */
#include "app/agent_policy.h"

#include <utility>

#include "base/log.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace {

// Forwards saves to the vault. It shares ownership, so the vault stays alive as long as the policy
// that holds this store.
class VaultAutoExecStore : public AutoExecStore {
 public:
  explicit VaultAutoExecStore(std::shared_ptr<vault::Vault> v) : vault_(std::move(v)) {}
  base::Result<void> SetAutoExec(const vault::AutoExecSettings& settings) override {
    return vault_->SetAutoExec(settings);
  }

 private:
  std::shared_ptr<vault::Vault> vault_;
};

}  // namespace

// Saved choices fill both maps first, then pins overwrite enabled_ alone, so the order of the two
// steps decides who wins. With alpha saved as on and pinned off, enabled_ holds off while chosen_
// still holds on. Nothing is saved here.
AgentPolicy::AgentPolicy(std::unique_ptr<AutoExecStore> store,
                         const std::optional<vault::AutoExecSettings>& saved,
                         const std::map<std::string, bool>& pins)
    : store_(std::move(store)) {
  if (saved) {
    for (const auto& [slug, on] : saved->Agents) {
      chosen_[slug] = on;
      enabled_[slug] = on;
    }
    for (const auto& [key, ack] : saved->LiveAcks) acks_[key] = ack;
    legacyMigrated_ = saved->LegacyConsentMigrated;
  }
  // A pin sets the switch in force; the saved choice stays what the user chose.
  for (const auto& [slug, on] : pins) {
    enabled_[slug] = on;
    pinned_.insert(slug);
  }
}

bool AgentPolicy::Enabled(std::string_view slug) const {
  std::shared_lock lock(mu_);
  auto it = enabled_.find(slug);
  return it != enabled_.end() && it->second;
}

bool AgentPolicy::SetEnabled(std::string_view slug, bool on) {
  std::lock_guard write(saveMu_);
  std::unique_lock lock(mu_);
  // Both maps change under one hold of mu_, so no reader or save sees one without the other. The
  // slug stays in pinned_, so a later import still leaves its switch in force alone.
  enabled_[std::string(slug)] = on;
  chosen_[std::string(slug)] = on;
  if (auto r = save(std::move(lock)); !r) {
    base::Logf(
        "could not save the auto-execute switch for %s (it applies now, but a restart may "
        "revert it): %v",
        slug, r.error());
  }
  return on;
}

void AgentPolicy::ApplyImportedChoice(std::string_view slug, bool on) {
  std::lock_guard write(saveMu_);
  std::unique_lock lock(mu_);
  chosen_[std::string(slug)] = on;
  // chosen_ has already taken the value, so for a pinned slug the save still carries the import
  // although the switch in force does not move.
  if (!pinned_.contains(slug)) enabled_[std::string(slug)] = on;
  if (auto r = save(std::move(lock)); !r) {
    base::Logf(
        "could not save the imported auto-execute switch for %s (it applies now, but a restart "
        "may revert it): %v",
        slug, r.error());
  }
}

void AgentPolicy::EnsureKnown(const std::vector<std::string>& slugs) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry as it is, so a switch that is already on stays on.
  // chosen_ is not touched, so these defaults don't reach the vault with a later save.
  for (const std::string& slug : slugs) enabled_.try_emplace(slug, false);
}

std::map<std::string, bool> AgentPolicy::Snapshot() const {
  std::shared_lock lock(mu_);
  return std::map<std::string, bool>(enabled_.begin(), enabled_.end());
}

bool AgentPolicy::LiveMirrorAcknowledged(std::string_view slug,
                                         std::string_view connection_id) const {
  // The key is built before the lock is taken, which keeps the hold down to the lookup.
  const std::string key = vault::LiveAckKey(slug, connection_id);
  std::shared_lock lock(mu_);
  return acks_.contains(key);
}

base::Result<void> AgentPolicy::RecordLiveAck(std::string_view slug, std::string_view connection_id,
                                              std::int64_t wording_version, base::Time at) {
  std::lock_guard write(saveMu_);
  std::unique_lock lock(mu_);
  acks_[vault::LiveAckKey(slug, connection_id)] = vault::LiveAck{
      .Slug = std::string(slug),
      .ConnectionID = std::string(connection_id),
      .At = at,
      .WordingVersion = wording_version,
  };
  return save(std::move(lock));
}

int AgentPolicy::migrateLegacyConsent(const LiveMirrorInspector* inspector, bool consent,
                                      base::Time at) {
  {
    std::shared_lock lock(mu_);
    // Cheap exit for the repeated calls. The flag is tested again under the write lock, because
    // another call can settle it while the inspector is being asked.
    if (legacyMigrated_) return 0;
  }
  // The inspector takes the poller's own locks to answer, so it is asked while none of ours is
  // held.
  std::vector<std::pair<std::string, std::string>> kept;
  if (consent && inspector != nullptr) {
    for (const auto& [slug, row] : inspector->ExecConfigSnapshot()) {
      (void)row;
      LiveMirrorAnswer answer = inspector->LiveMirrorConnection(slug);
      if (answer.known && answer.live) kept.emplace_back(slug, answer.connectionID);
    }
  }
  std::lock_guard write(saveMu_);
  std::unique_lock lock(mu_);
  if (legacyMigrated_) return 0;  // a concurrent call settled it meanwhile
  for (const auto& [slug, connection_id] : kept) {
    acks_[vault::LiveAckKey(slug, connection_id)] = vault::LiveAck{
        .Slug = slug,
        .ConnectionID = connection_id,
        .At = at,
        .WordingVersion = 0,
    };
  }
  // Set even when kept is empty, whether for lack of consent, a null inspector or no known live
  // connection. Agents left out now are therefore not picked up by a later call.
  legacyMigrated_ = true;
  // A failed save leaves the flag set in memory, so this run does not migrate again.
  if (auto r = save(std::move(lock)); !r) {
    base::Logf("could not save the carried-over live-mirroring consent: %v", r.error());
  }
  return static_cast<int>(kept.size());
}

void AgentPolicy::setExecAuth(bool authorized, std::string_view reason) {
  {
    std::lock_guard lock(reasonMu_);
    execAuthReason_ = std::string(reason);
  }
  execAuthorized_.store(authorized);
  execAuthKnown_.store(true);
}

AgentPolicy::AuthState AgentPolicy::Authorized() const {
  AuthState s;
  s.authorized = execAuthorized_.load();
  s.known = execAuthKnown_.load();
  std::lock_guard lock(reasonMu_);
  s.reason = execAuthReason_;
  return s;
}

base::Result<void> AgentPolicy::save(std::unique_lock<std::shared_mutex> state) {
  // Without a store this counts as success, and the lock is released as the parameter is
  // destroyed.
  if (store_ == nullptr) return {};
  vault::AutoExecSettings settings;
  // These must be full copies taken while the lock is held, since other threads may change the
  // maps once it is released.
  settings.Agents = std::map<std::string, bool>(chosen_.begin(), chosen_.end());
  settings.LiveAcks = std::map<std::string, vault::LiveAck>(acks_.begin(), acks_.end());
  settings.LegacyConsentMigrated = legacyMigrated_;
  // The copy is saved: the poll's reads of the switches (and the user interface's) need not wait
  // for the vault's write.
  state.unlock();
  return store_->SetAutoExec(settings);
}

std::unique_ptr<AgentPolicy> newAgentPolicy(std::shared_ptr<vault::Vault> v, const Config& cfg) {
  std::unique_ptr<AutoExecStore> store;
  std::optional<vault::AutoExecSettings> saved;
  if (v != nullptr) {
    // Read before v is moved into the store on the next line; afterwards v is null.
    saved = v->AutoExec();
    store = std::make_unique<VaultAutoExecStore>(std::move(v));
  }
  return std::make_unique<AgentPolicy>(std::move(store), saved, cfg.autoExecAgents);
}

void refreshEntitlement(const base::Context& ctx, PolicyCloud& cloud, AgentPolicy& policy) {
  auto ent = cloud.Entitlements(ctx);
  if (!ent) {
    base::Logf("entitlements fetch failed (keeping last state): %v", ent.error());
    // Returning before setExecAuth keeps the earlier verdict, or the unconfirmed starting state if
    // no refresh has succeeded.
    return;
  }
  auto verdict = ent->ExecutionAuthorized(timeutil::Now());
  policy.setExecAuth(verdict.authorized, verdict.reason);
}

void refreshKnownAgents(const base::Context& ctx, PolicyCloud& cloud, AgentPolicy& policy) {
  auto agents = cloud.FollowedAgents(ctx);
  if (!agents) {
    base::Logf("followed-agents fetch failed (keeping last known list): %v", agents.error());
    return;
  }
  std::vector<std::string> slugs;
  slugs.reserve(agents->size());
  for (const auto& a : *agents) slugs.push_back(a.Slug);
  policy.EnsureKnown(slugs);
}

}  // namespace zelvor::app
