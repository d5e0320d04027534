#include "app/relay_start.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/agent_policy.h"
#include "app/manual_control.h"
#include "base/format.h"
#include "base/log.h"
#include "controlapi/agents.h"
#include "controlapi/local_api.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "relay/agent.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/protection_save.h"
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/market.h"
#include "zelvor/relay_mailbox.h"

namespace zelvor::app {
namespace {

void logLine(std::string_view line) { base::Logf("%s", std::string(line)); }

// The poller's manual operations as a phone command reaches them: close, protect and entry
// through the same adapter the control API's manual routes use, flatten and pause straight
// from the poller.
class pollerRelayManual final : public relay::relayManual {
 public:
  explicit pollerRelayManual(poller::Poller* p) : poller_(p), manual_(NewPollerManualControl(p)) {}
  base::Result<void> ManualClose(const base::Context& ctx, const std::string& connection_id,
                                 const std::string& symbol, double percent) override {
    auto r = manual_->ManualClose(ctx, connection_id, symbol, percent);
    if (!r) return base::Unexpected(r.error());
    return {};
  }
  base::Result<void> ManualCloseTicket(const base::Context& ctx, const std::string& connection_id,
                                       const std::string& symbol, const std::string& ticket,
                                       double percent) override {
    auto r = manual_->ManualCloseTicket(ctx, connection_id, symbol, ticket, percent);
    if (!r) return base::Unexpected(r.error());
    return {};
  }
  base::Result<void> ManualProtect(const base::Context& ctx, const std::string& connection_id,
                                   const std::string& symbol, std::optional<double> stop_loss,
                                   std::optional<double> take_profit) override {
    return manual_->ManualProtect(ctx, connection_id, symbol, stop_loss, take_profit);
  }
  base::Result<void> ManualProtectTicket(const base::Context& ctx, const std::string& connection_id,
                                         const std::string& symbol, const std::string& ticket,
                                         std::optional<double> stop_loss,
                                         std::optional<double> take_profit) override {
    return manual_->ManualProtectTicket(ctx, connection_id, symbol, ticket, stop_loss, take_profit);
  }
  base::Result<double> ManualEntry(const base::Context& ctx, const std::string& slug,
                                   const std::string& symbol, const std::string& side,
                                   double quantity, std::optional<double> stop_loss,
                                   std::optional<double> take_profit) override {
    auto fill = manual_->ManualEntry(ctx, slug, symbol, side, quantity, stop_loss, take_profit,
                                     zelvor::SignalSummary{}, controlapi::manualEntryOptions{});
    if (!fill) return base::Unexpected(fill.error());
    return fill->Price;
  }
  relay::flattenReport FlattenAll(const base::Context& ctx) override {
    poller::FlattenResult r = poller_->FlattenAll(ctx);
    return {.Closed = r.Closed,
            .Skipped = r.Skipped,
            .Failed = r.Failed,
            .Cleared = r.Cleared,
            .Summary = poller::Summary(r),
            .AllFlat = poller::AllFlat(r)};
  }
  bool SetPaused(bool paused) override { return poller_->SetPaused(paused); }
  bool Paused() const override { return poller_->Paused(); }

 private:
  poller::Poller* poller_;
  std::shared_ptr<controlapi::manualController> manual_;
};

// The auto-execute switches, with the connection each agent trades on from the poller and the
// agents the user follows or owns as the desktop's switch confirms them.
class policyRelaySwitches final : public relay::relayAgentPolicy {
 public:
  policyRelaySwitches(AgentPolicy* policy, poller::Poller* p, std::shared_ptr<zelvor::Client> c)
      : policy_(policy), poller_(p), client_(std::move(c)) {}
  Membership FollowsOrOwns(const base::Context& ctx, const std::string& slug) override {
    switch (controlapi::FollowsOrOwns(ctx, slug, policy_->Snapshot().contains(slug), client_.get(),
                                      logLine)) {
      case controlapi::AgentMembership::kYes:
        return Membership::kYes;
      case controlapi::AgentMembership::kNo:
        return Membership::kNo;
      case controlapi::AgentMembership::kUnconfirmed:
        break;
    }
    return Membership::kUnconfirmed;
  }
  std::optional<std::string> LiveMirrorConnection(std::string_view slug) override {
    poller::Poller::LiveMirror m = poller_->LiveMirrorConnection(slug);
    if (!m.known || m.connectionID.empty()) return std::nullopt;
    return std::move(m.connectionID);
  }
  bool LiveMirrorAcknowledged(std::string_view slug,
                              std::string_view connection_id) const override {
    return policy_->LiveMirrorAcknowledged(slug, connection_id);
  }
  bool SetEnabled(std::string_view slug, bool on) override { return policy_->SetEnabled(slug, on); }

 private:
  AgentPolicy* policy_;
  poller::Poller* poller_;
  std::shared_ptr<zelvor::Client> client_;
};

class pollerProtection final : public settingsbackup::ProtectionController {
 public:
  explicit pollerProtection(poller::Poller* p) : poller_(p) {}
  Settings LocalProtectionSettings() const override {
    auto [enabled, config, risk] = poller_->LocalProtectionSettings();
    return {.enabled = enabled, .config = config, .riskTolerance = std::move(risk)};
  }
  Mode ProtectionMode() const override {
    auto [mode, helmward] = poller_->ProtectionMode();
    return {.mode = std::move(mode), .helmward = std::move(helmward)};
  }
  vault::KeyHealth KeyHealth() const override { return poller_->KeyHealth(); }
  void SetLocalProtection(bool enabled, protect::Config config,
                          std::string risk_tolerance) override {
    poller_->SetLocalProtection(enabled, config, std::move(risk_tolerance));
  }
  void SetProtectionMode(std::string mode, protect::HelmwardSettings helmward) override {
    poller_->SetProtectionMode(std::move(mode), std::move(helmward));
  }

 private:
  poller::Poller* poller_;
};

// The protection save path, as the Protection screen takes it; the phone changes the mode only.
class savePathRelayProtection final : public relay::relayProtection {
 public:
  explicit savePathRelayProtection(settingsbackup::ProtectionSaver saver)
      : saver_(std::move(saver)) {}
  base::Result<bool> SaveProtectionMode(const std::string& mode) override {
    return saver_.SaveMode(mode);
  }

 private:
  settingsbackup::ProtectionSaver saver_;
};

}  // namespace

std::shared_ptr<settingsbackup::ProtectionController> NewPollerProtection(poller::Poller* p) {
  return std::make_shared<pollerProtection>(p);
}

std::shared_ptr<relay::relayAgent> BuildRelayAgent(RelayStartDeps deps) {
  relay::relayAgentDeps agentDeps{
      .vault = deps.vault,
      .deviceID = deps.deviceID,
      .transport = std::make_shared<relay::mailboxTransport>(
          std::make_shared<zelvor::RelayMailbox>(deps.client)),
      .manual = std::make_shared<pollerRelayManual>(deps.poller),
      .policy = deps.policy != nullptr
                    ? std::make_shared<policyRelaySwitches>(deps.policy, deps.poller, deps.client)
                    : nullptr,
      .protection = deps.protect != nullptr
                        ? std::make_shared<savePathRelayProtection>(settingsbackup::ProtectionSaver(
                              {.protect = deps.protect,
                               .vault = deps.vault,
                               .protectionLog = deps.protectionLog,
                               .backupFolder = deps.vault != nullptr ? settingsbackup::BackupFolder(
                                                                           deps.vault->Path())
                                                                     : std::string(),
                               .log = logLine}))
                        : nullptr,
      .log = logLine};
  auto agent = relay::newRelayAgent(std::move(agentDeps));
  if (!agent) {
    base::Logf("relay: could not start (%v); continuing without mobile remote control",
               agent.error());
    return nullptr;
  }
  return std::shared_ptr<relay::relayAgent>(std::move(*agent));
}

void relayLoop(const base::Context& ctx, std::shared_ptr<relay::relayAgent> agent,
               base::Duration interval, std::shared_ptr<TickSource> ticks) {
  if (interval <= base::Duration()) interval = kDefaultRelayInterval;
  base::Logf("relay: polling for phone commands every %s", interval);
  runEveryTick(ctx, interval, std::move(ticks),
               [&agent](const base::Context& c) { agent->PollOnce(c); });
}

BackgroundLoop StartRelay(const base::Context& ctx, std::shared_ptr<relay::relayAgent> agent,
                          base::Duration interval, std::shared_ptr<TickSource> ticks) {
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  std::thread t([loopCtx, agent = std::move(agent), interval, ticks = std::move(ticks)]() mutable {
    relayLoop(loopCtx, std::move(agent), interval, std::move(ticks));
  });
  return BackgroundLoop(std::move(cancel), std::move(t));
}

}  // namespace zelvor::app
