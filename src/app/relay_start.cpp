#include "app/relay_start.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/agent_policy.h"
#include "app/manual_control.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlapi/agents.h"
#include "controlapi/local_api.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "relay/agent.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/protection_save.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/market.h"
#include "zelvor/relay_mailbox.h"

namespace zelvor::app {
namespace {

void logLine(std::string_view line) { base::Logf("%s", std::string(line)); }

// A position as a phone command found it when it was taken: what tells after a restart whether
// the command ran.
struct legBefore {
  std::string Label;  // as flatten-all names it
  std::string ConnectionID;
  std::string Symbol;
  std::string Side;
  std::string Ticket;
  base::Time OpenedAt;
  double Qty = 0;

  bool Is(const store::Twin& t) const {
    return t.ConnectionID == ConnectionID && store::SameTwinSymbol(t.Symbol, Symbol) &&
           t.Side == Side && t.ExchangePositionID == Ticket && t.OpenedAt == OpenedAt;
  }
};
constexpr auto JsonFields(base::json::Tag<legBefore>) {
  namespace j = base::json;
  using L = legBefore;
  return std::make_tuple(j::Field("label", &L::Label), j::Field("connection_id", &L::ConnectionID),
                         j::Field("symbol", &L::Symbol), j::Field("side", &L::Side),
                         j::Field("ticket", &L::Ticket, j::kOmitEmpty),
                         j::Field("opened_at", &L::OpenedAt), j::Field("qty", &L::Qty));
}
struct commandBefore {
  std::vector<legBefore> Legs;
};
constexpr auto JsonFields(base::json::Tag<commandBefore>) {
  return std::make_tuple(base::json::Field("legs", &commandBefore::Legs));
}

legBefore legOf(const store::Twin& t) {
  return {.Label = poller::FlattenLabel(t),
          .ConnectionID = t.ConnectionID,
          .Symbol = t.Symbol,
          .Side = t.Side,
          .Ticket = t.ExchangePositionID,
          .OpenedAt = t.OpenedAt,
          .Qty = t.Qty};
}

relay::flattenReport reportOf(const poller::FlattenResult& r) {
  return {.Closed = r.Closed,
          .Skipped = r.Skipped,
          .Failed = r.Failed,
          .Cleared = r.Cleared,
          .Summary = poller::Summary(r),
          .AllFlat = poller::AllFlat(r)};
}

using resumed = relay::resumedCommand;
resumed held() { return {.state = resumed::State::kHeld}; }
resumed runNow() { return {.state = resumed::State::kRun}; }
resumed done(bool ok, std::string reason) {
  return {.state = resumed::State::kDone, .result = {.OK = ok, .Reason = std::move(reason)}};
}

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
  relay::flattenReport FlattenAll(const base::Context& ctx, base::Time opened_by) override {
    return reportOf(poller_->FlattenAll(ctx, opened_by));
  }
  bool SetPaused(bool paused) override { return poller_->SetPaused(paused); }
  bool Paused() const override { return poller_->Paused(); }

  std::string Before(const relay::Command& cmd) override {
    if (!poller_->Twins) return "";
    commandBefore before;
    if (cmd.Kind == relay::kKindFlattenAll) {
      for (const store::Twin& t : poller_->Twins->All()) before.Legs.push_back(legOf(t));
    } else if (cmd.Kind == relay::kKindClosePosition || cmd.Kind == relay::kKindAdjustSLTP) {
      if (std::optional<store::Twin> t = namedTwin(cmd)) before.Legs.push_back(legOf(*t));
    }
    if (before.Legs.empty()) return "";
    return base::json::Marshal(before).value_or("");
  }

  // What a command cut off by a restart would have changed is read only once the records of what
  // it may have begun (a close read back, a stop move, an entry, the flatten's list) are settled:
  // the poll's recovery settles them, and until then the command waits.
  relay::resumedCommand Resume(const base::Context& ctx, const relay::Command& cmd,
                               base::Time taken, std::string_view before_text) override {
    // Nothing is decided before the poller knows the connections its twins trade on: a close
    // then finds no executor, and a position could not be told from a step still owed.
    if (!poller_->ExecConfigSnapshot()) return held();
    commandBefore before;
    if (!before_text.empty()) {
      before = base::json::Unmarshal<commandBefore>(before_text).value_or(commandBefore{});
    }
    const std::vector<store::OrderIntent> owed =
        poller_->Intents ? poller_->Intents->All() : std::vector<store::OrderIntent>{};
    auto owes = [&](std::initializer_list<std::string_view> kinds, const legBefore& leg) {
      for (const store::OrderIntent& in : owed) {
        if (std::find(kinds.begin(), kinds.end(), in.Kind) == kinds.end()) continue;
        if (in.ConnectionID == leg.ConnectionID && store::SameTwinSymbol(in.Symbol, leg.Symbol) &&
            in.Side == leg.Side && in.Ticket == leg.Ticket) {
          return true;
        }
      }
      return false;
    };
    const std::vector<store::Twin> twins =
        poller_->Twins ? poller_->Twins->All() : std::vector<store::Twin>{};
    auto now = [&](const legBefore& leg) -> std::optional<store::Twin> {
      for (const store::Twin& t : twins) {
        if (leg.Is(t)) return t;
      }
      return std::nullopt;
    };

    if (cmd.Kind == relay::kKindFlattenAll) {
      for (const store::OrderIntent& in : owed) {
        if (in.Kind == store::kIntentFlatten) return held();
      }
      // The positions it meant that are gone were closed before the restart (or by its own
      // list since); the rest it closes now.
      poller::FlattenResult r = poller_->FlattenAll(ctx, taken);
      for (const legBefore& leg : before.Legs) {
        if (now(leg)) continue;
        auto listed = [&](const std::vector<std::string>& lines) {
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(leg.Label); });
        };
        if (!listed(r.Closed) && !listed(r.Failed) && !listed(r.Skipped) && !listed(r.Cleared)) {
          r.Closed.push_back(leg.Label);
        }
      }
      return {.state = resumed::State::kDone, .result = relay::FlattenAnswer(reportOf(r))};
    }
    if (cmd.Kind == relay::kKindClosePosition) {
      if (before.Legs.empty()) return runNow();  // it found no position: it changed nothing
      const legBefore& leg = before.Legs.front();
      if (owes({store::kIntentClose, store::kIntentExit, store::kIntentStopMove}, leg)) {
        return held();
      }
      std::optional<store::Twin> t = now(leg);
      if (!t) {
        return done(true,
                    base::Sprintf("%s is no longer open: the close went through before the desktop "
                                  "restarted (or the position closed otherwise -- the trade log "
                                  "says how), and nothing was sent again",
                                  leg.Symbol));
      }
      if (t->Qty < leg.Qty - store::kDustQty) {
        return done(true, base::Sprintf("%s now holds %v (it held %v when the close was asked): "
                                        "the close went through before the desktop restarted, "
                                        "and nothing was sent again",
                                        leg.Symbol, t->Qty, leg.Qty));
      }
      return runNow();
    }
    if (cmd.Kind == relay::kKindAdjustSLTP) {
      if (before.Legs.empty()) return runNow();  // it found no position: it changed nothing
      const legBefore& leg = before.Legs.front();
      if (owes({store::kIntentStopMove}, leg)) return held();
      // Levels already in force were set before the restart; others are set now (setting a
      // level twice leaves it as once).
      std::optional<store::Twin> t = now(leg);
      if (t && (!cmd.StopLoss || t->Stop == cmd.StopLoss) &&
          (!cmd.TakeProfit || t->TP == cmd.TakeProfit)) {
        return done(true, "protection updated on " + cmd.Symbol);
      }
      return runNow();
    }
    if (cmd.Kind == relay::kKindOpenPosition) {
      const std::string slug(base::TrimSpace(cmd.Slug));
      // The entry was booked under the market's one name on the agent's connection, whatever
      // spelling the phone sent: it is looked for by that name.
      std::string connection;
      if (std::optional<std::map<std::string, zelvor::ExecAgentConfig>> rows =
              poller_->ExecConfigSnapshot()) {
        if (auto it = rows->find(slug); it != rows->end()) connection = it->second.ConnectionID;
      }
      const poller::MarketNames names = poller_->MarketNamesOn(ctx, connection);
      const std::string market = names(cmd.Symbol);
      for (const store::OrderIntent& in : owed) {
        if (in.Kind == store::kIntentManualEntry && in.Slug == slug && names(in.Symbol) == market) {
          return held();
        }
      }
      for (const store::Twin& t : twins) {
        if (t.Slug == slug && names(t.Symbol) == market && !t.OpenedAt.Before(taken)) {
          return done(true,
                      base::Sprintf("opened %s %s at %.8f", cmd.Side, cmd.Symbol, t.EntryPrice));
        }
      }
      // No position and nothing on its way: the entry never went out, or its own record found
      // after the restart that it never reached the venue. Either way an entry by hand is not
      // placed behind the user's back after a restart; the phone is told.
      return done(false,
                  base::Sprintf("the entry %s %s was not placed: the desktop stopped while it was "
                                "placing it -- send it again if you still want it",
                                cmd.Side, cmd.Symbol));
    }
    // Pause switches and the protection mode end the same however often they are set.
    return runNow();
  }

 private:
  // The twin a close or stop move of the phone names, when exactly one does.
  // It is found by its market, as the close or the move itself finds it, whatever spelling the
  // phone sent.
  std::optional<store::Twin> namedTwin(const relay::Command& cmd) const {
    const std::string symbol =
        poller_->TwinSymbolOn(base::Background(), cmd.ConnectionID, cmd.Symbol);
    const std::string_view ticket = base::TrimSpace(cmd.TicketID);
    if (!ticket.empty()) return poller_->Twins->GetTicket(cmd.ConnectionID, symbol, ticket);
    store::TwinLookup found = poller_->Twins->GetOn(cmd.ConnectionID, symbol);
    if (!found.found || found.ambiguous) return std::nullopt;
    return found.twin;
  }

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
