#include "app/relay_start.h"

#include <algorithm>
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
#include "poller/entry_words.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "relay/agent.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/protection_save.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"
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

// How a flatten's position left open by its expiry is listed.
constexpr std::string_view kExpiredLeftOpen =
    "not closed: the command expired before the desktop could carry it on";

// An order of a phone command whose answer was lost: the command waits for its read-back.
base::Error readBackOrFailure(const base::Error& err) {
  if (base::As<poller::ManualOutcomeUnknownError>(err) == nullptr) return err;
  return base::Wrapped(err.Text(), {relay::ErrStillReadBack, err});
}

// The poller's manual operations as a phone command reaches them: close and entry under the
// command's mark, protect through the same adapter the control API's manual routes use, flatten
// and pause straight from the poller.
class pollerRelayManual final : public relay::relayManual {
 public:
  explicit pollerRelayManual(poller::Poller* p) : poller_(p), manual_(NewPollerManualControl(p)) {}
  base::Result<void> ManualClose(const base::Context& ctx, const std::string& connection_id,
                                 const std::string& symbol, double percent,
                                 const std::string& mark) override {
    auto r = poller_->ManualClose(ctx, connection_id, symbol, percent, mark);
    if (!r) return base::Unexpected(readBackOrFailure(r.error()));
    return {};
  }
  base::Result<void> ManualCloseTicket(const base::Context& ctx, const std::string& connection_id,
                                       const std::string& symbol, const std::string& ticket,
                                       double percent, const std::string& mark) override {
    auto r = poller_->ManualCloseTicket(ctx, connection_id, symbol, ticket, percent, mark);
    if (!r) return base::Unexpected(readBackOrFailure(r.error()));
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
                                   std::optional<double> take_profit,
                                   const std::string& mark) override {
    auto fill =
        poller_->ManualEntry(ctx, slug, symbol, side, quantity, stop_loss, take_profit,
                             zelvor::SignalSummary{}, poller::ManualEntryOptions{.Step = mark});
    if (!fill) return base::Unexpected(readBackOrFailure(fill.error()));
    return fill->Price;
  }
  relay::flattenReport FlattenAll(const base::Context& ctx, base::Time opened_by,
                                  base::Time until) override {
    relay::flattenReport r = reportOf(poller_->FlattenAll(ctx, flattenScope(opened_by, until)));
    // A close whose answer was lost keeps the flatten owed until its read-back knows.
    r.Unsettled = flattenOwed();
    return r;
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

  // A command still owed is decided by its own records: the order intents its mark names. None
  // means its order was never written down to go out, and it runs now (within the time the
  // phone gave it); one on its way or read back holds it; a done one says what became of the
  // order. What its positions did since (another road's exit, the agent's own entry) decides
  // nothing.
  // Past its expiry nothing of it is carried out any more: what it would run now is answered as
  // not carried out. What already went out is still read back and booked (held, done).
  relay::resumedCommand Resume(const base::Context& ctx, const relay::Command& cmd,
                               base::Time taken, std::string_view before_text,
                               const std::string& mark) override {
    resumed r = resume(ctx, cmd, taken, before_text, mark);
    if (r.state == resumed::State::kRun && expired(cmd)) {
      return done(false, std::string(relay::kExpiredUncarried));
    }
    return r;
  }

  void Answered(const std::string& mark) override { poller_->ForgetStep(mark); }

 private:
  static bool expired(const relay::Command& cmd) {
    return !cmd.ExpiresAt.IsZero() && timeutil::Now().After(cmd.ExpiresAt);
  }
  static poller::FlattenScope flattenScope(base::Time opened_by, base::Time until) {
    return {opened_by, until.IsZero() ? std::nullopt : std::optional<base::Time>(until)};
  }

  resumed resume(const base::Context& ctx, const relay::Command& cmd, base::Time taken,
                 std::string_view before_text, const std::string& mark) {
    // Nothing is decided before the poller knows the connections its twins trade on: a close
    // then finds no executor, and an order's record could not be settled.
    if (!poller_->ExecConfigSnapshot()) return held();
    commandBefore before;
    if (!before_text.empty()) {
      before = base::json::Unmarshal<commandBefore>(before_text).value_or(commandBefore{});
    }
    const std::vector<store::OrderIntent> owed =
        poller_->Intents ? poller_->Intents->All() : std::vector<store::OrderIntent>{};
    const std::vector<store::Twin> twins =
        poller_->Twins ? poller_->Twins->All() : std::vector<store::Twin>{};
    auto now = [&](const legBefore& leg) -> std::optional<store::Twin> {
      for (const store::Twin& t : twins) {
        if (leg.Is(t)) return t;
      }
      return std::nullopt;
    };

    if (cmd.Kind == relay::kKindFlattenAll) {
      // Its own list is walked by the poller (which lets an expired one go), a close of it read
      // back in turn.
      if (flattenOwed()) return held();
      // The positions it meant that are gone were closed before the restart (or by its own
      // list since); the rest it closes now, unless it has expired.
      poller::FlattenResult r;
      const bool late = expired(cmd);
      if (late) {
        for (const legBefore& leg : before.Legs) {
          if (now(leg)) r.Skipped.push_back(leg.Label + ": " + std::string(kExpiredLeftOpen));
        }
      } else {
        r = poller_->FlattenAll(ctx, flattenScope(taken, cmd.ExpiresAt));
      }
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
      relay::flattenReport report = reportOf(r);
      if (flattenOwed()) return held();  // a close of this walk is read back in turn
      relay::Result answer = relay::FlattenAnswer(report);
      if (late) {
        // Told as not carried out, with what it had closed before the desktop stopped.
        answer.OK = false;
        answer.Reason = std::string(relay::kExpiredUncarried) + " (" + report.Summary + ")";
      }
      return {.state = resumed::State::kDone, .result = std::move(answer)};
    }
    if (cmd.Kind == relay::kKindClosePosition || cmd.Kind == relay::kKindOpenPosition) {
      if (mark.empty()) {
        // Taken before its orders carried a mark: nothing tells what became of them.
        return done(false,
                    "the desktop restarted while it was carrying out this command, and what became "
                    "of it cannot be told here; nothing was sent again -- check your positions on "
                    "the desktop before you send it again");
      }
      const std::optional<store::OrderIntent> step = poller_->StepIntent(mark);
      // Never written down to go out: nothing of it reached the venue.
      if (!step) return runNow();
      if (step->State != store::kIntentDone) return held();  // on its way, or read back
      if (cmd.Kind == relay::kKindClosePosition) {
        return closeSettled(cmd, *step, before, mark,
                            [&](const legBefore& leg) { return now(leg); });
      }
      return entrySettled(cmd, *step, mark, twins);
    }
    if (cmd.Kind == relay::kKindAdjustSLTP) {
      if (before.Legs.empty()) return runNow();  // it found no position: it changed nothing
      const legBefore& leg = before.Legs.front();
      for (const store::OrderIntent& in : owed) {
        if (in.Kind == store::kIntentStopMove && in.ConnectionID == leg.ConnectionID &&
            store::SameTwinSymbol(in.Symbol, leg.Symbol) && in.Side == leg.Side &&
            in.Ticket == leg.Ticket) {
          return held();
        }
      }
      // Levels already in force were set before the restart; others are set now (setting a
      // level twice leaves it as once).
      std::optional<store::Twin> t = now(leg);
      if (t && (!cmd.StopLoss || t->Stop == cmd.StopLoss) &&
          (!cmd.TakeProfit || t->TP == cmd.TakeProfit)) {
        return done(true, "protection updated on " + cmd.Symbol);
      }
      return runNow();
    }
    // Pause switches and the protection mode end the same however often they are set.
    return runNow();
  }

  // Whether flatten-all still owes positions (its own list, or a close of it read back).
  bool flattenOwed() const {
    if (!poller_->Intents) return false;
    for (const store::OrderIntent& in : poller_->Intents->All()) {
      if (in.Kind == store::kIntentFlatten) return true;
    }
    return false;
  }

  // A close whose record is done: what became of it, by its own outcome and the mark its
  // remainder carries. One that surely did nothing runs again: the phone asked for it.
  template <typename Find>
  resumed closeSettled(const relay::Command& cmd, const store::OrderIntent& step,
                       const commandBefore& before, const std::string& mark, Find twinNow) {
    const double percent = cmd.Percent == 0 ? 100 : cmd.Percent;
    const std::string went = base::Sprintf("closed %.0f%% of %s", percent, cmd.Symbol);
    if (step.Outcome == store::kStepUnsent || step.Outcome == store::kStepNothing) {
      poller_->ForgetStep(mark);
      return runNow();
    }
    if (step.Outcome == store::kStepBooked) return done(true, went);
    std::optional<store::Twin> t;
    if (!before.Legs.empty()) t = twinNow(before.Legs.front());
    if (t && t->LastReducedBy == mark) return done(true, went);
    if (!t && !before.Legs.empty()) {
      return done(true, base::Sprintf("%s is no longer open: the close went through, or the "
                                      "position closed otherwise (the trade log says how); "
                                      "nothing was sent again",
                                      cmd.Symbol));
    }
    if (!step.Reason.empty()) return done(false, step.Reason);
    return done(false,
                base::Sprintf("the close of %s was sent, and no record of it shows that it went "
                              "through; it is not sent again -- check the position on the desktop "
                              "before you send it again",
                              cmd.Symbol));
  }

  // An entry whose record is done: opened when a twin carries its mark; else it placed nothing
  // the app holds. One that never went out runs again: the phone asked for it.
  resumed entrySettled(const relay::Command& cmd, const store::OrderIntent& step,
                       const std::string& mark, const std::vector<store::Twin>& twins) {
    if (step.Kind == store::kIntentClose) {
      // The venue netted the entry against the position this app holds on the other side: its
      // record became that close's, which says what became of it (booked, or finished after a
      // restart from the twin that showed it, unless it says otherwise).
      if (step.Outcome == store::kStepNothing || step.Outcome == store::kStepUnsent) {
        return done(false, base::Sprintf("the entry %s %s was netted against the opposite "
                                         "position this app holds, and nothing of it was closed "
                                         "(%s) -- send it again if you still want it",
                                         cmd.Side, cmd.Symbol, step.Reason));
      }
      if (!step.Reason.empty()) return done(false, step.Reason);
      // A restart came between the close's booking and its answer: the record it became says
      // how much it closed, and the phone hears it as it would have at once.
      if (const double reduced = poller::NettedCloseQuantity(step); reduced > 0) {
        return done(false, poller::NettedEntrySentence(poller::EntryRoad::kPhone, cmd.Side,
                                                       cmd.Symbol, reduced));
      }
      return done(false, base::Sprintf("the entry %s %s was netted against the opposite position "
                                       "this app holds, and reduced it instead of opening one; "
                                       "its record does not say by how much -- check the "
                                       "position on the desktop",
                                       cmd.Side, cmd.Symbol));
    }
    if (step.Outcome == store::kStepUnsent) {
      poller_->ForgetStep(mark);
      return runNow();
    }
    for (const store::Twin& t : twins) {
      if (t.EntryNonce == mark) {
        return done(true,
                    base::Sprintf("opened %s %s at %.8f", cmd.Side, cmd.Symbol, t.EntryPrice));
      }
    }
    if (step.Outcome == store::kStepBooked) {
      return done(true, base::Sprintf("opened %s %s; the position has closed since -- the trade "
                                      "log says how",
                                      cmd.Side, cmd.Symbol));
    }
    if (step.Outcome == store::kStepEnded && !step.Reason.empty()) {
      return done(false, step.Reason);
    }
    return done(false,
                base::Sprintf("the entry %s %s was not placed: the desktop stopped while it was "
                              "placing it -- send it again if you still want it",
                              cmd.Side, cmd.Symbol));
  }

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
               base::Duration interval, std::shared_ptr<TickSource> ticks, RelayPolled polled) {
  if (interval <= base::Duration()) interval = kDefaultRelayInterval;
  base::Logf("relay: polling for phone commands every %s", interval);
  runEveryTick(ctx, interval, std::move(ticks), [&agent, &polled](const base::Context& c) {
    if (polled) polled(false);
    agent->PollOnce(c);
    if (polled) polled(true);
  });
}

BackgroundLoop StartRelay(const base::Context& ctx, std::shared_ptr<relay::relayAgent> agent,
                          base::Duration interval, std::shared_ptr<TickSource> ticks,
                          RelayPolled polled) {
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  std::thread t([loopCtx, agent = std::move(agent), interval, ticks = std::move(ticks),
                 polled = std::move(polled)]() mutable {
    relayLoop(loopCtx, std::move(agent), interval, std::move(ticks), std::move(polled));
  });
  return BackgroundLoop(std::move(cancel), std::move(t));
}

}  // namespace zelvor::app
