// Test doubles of the close paths: a scriptable executor (with its optional abilities as
// separate classes, since callers find them with dynamic_cast), a recording reporter and a
// poller with in-memory stores. Test-only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "exec/executor.h"
#include "exec/kernel.h"
#include "poller/poller.h"
#include "poller/sources.h"
#include "poller/twin_close.h"
#include "protect/basic_rules.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

// Reaches the poller's private roads.
class PollerTestPeer {
 public:
  explicit PollerTestPeer(Poller& p) : p_(p) {}
  Processed Exit(const std::string& slug, const zelvor::Signal& s) {
    return ExitWith(base::Background(), slug, s);
  }
  Processed ExitWith(const base::Context& ctx, const std::string& slug, const zelvor::Signal& s) {
    Outcome o{.AgentSlug = slug, .SignalID = s.ID, .Symbol = s.Symbol, .Action = s.Action};
    return p_.processExit(ctx, slug, s, std::move(o), MarketNames());
  }
  base::Result<exec::CloseFill> CloseLeg(const std::shared_ptr<exec::Executor>& e,
                                         const store::Twin& t, double pct) {
    store::Twin twin = t;
    return p_.closeLeg(base::Background(), e, twin, pct).result;
  }
  closeOutcome CloseCore(const std::shared_ptr<exec::Executor>& e, const store::Twin& t, double pct,
                         const std::string& note) {
    return p_.closePositionCore(base::Background(), e, t, pct, closeCause{.note = note});
  }
  // The protection pass's close of percent of the twin, under the twin lock as the pass runs it.
  void LocalClose(const store::Twin& t, double pct, const std::string& event_type) {
    std::lock_guard lock(p_.twinMu_);
    p_.applyLocalClose(base::Background(), t, pct, "test rule", event_type);
  }
  // The protection pass's move of the twin's venue stop to stop.
  void LocalStop(const store::Twin& t, double stop) {
    std::lock_guard lock(p_.twinMu_);
    protect::Result move;
    move.Intent = std::string(protect::kIntentMoveStop);
    move.NewStop = stop;
    move.Reason = "test rule";
    p_.applyLocalStop(base::Background(), t, broker::ConnectorCapabilities{.SupportsTPSL = true},
                      move);
  }
  void SettleOrderIntents() { p_.settleOrderIntents(base::Background()); }
  int SweepProtectiveLegs(const store::Twin& t) {
    return p_.sweepProtectiveLegs(base::Background(), t);
  }
  // A signal's whole road, as a pass runs it for one signal.
  Processed Process(const std::string& slug, const zelvor::Signal& s) {
    return p_.process(base::Background(), slug, s);
  }
  // What a close's record holds once the venue's answer came back.
  void NoteCloseAnswered(const std::string& key, const exec::CloseFill& fill) {
    p_.noteCloseAnswered(key, fill);
  }
  std::pair<double, bool> ReportPrice(const std::shared_ptr<exec::Executor>& e,
                                      const store::Twin& t, double price) {
    return p_.reportPrice(base::Background(), e, t, price);
  }
  exitLeg Resolve(const std::string& connection, const zelvor::Signal& s) {
    return p_.resolveExitLeg(connection, s, MarketNames());
  }

 private:
  Poller& p_;
};

// The doubles live in a namespace of their own: the entry road's tests have doubles of the
// same names, and every test file of the module compiles into one unit.
namespace closefakes {

// What a FakeExecutor answers and records.
struct FakeExecState {
  std::string venue = "paper";
  broker::ConnectorCapabilities caps;
  // Answers of the closes, in order; when none is left a close fills 1 at 100.
  std::deque<base::Result<exec::CloseFill>> closes;
  bool sees = true;                                               // PositionFeedScoped
  bool own_stop = true;                                           // StopOwnershipReporter
  base::Result<exec::OptionsQuote> quote = exec::OptionsQuote{};  // OptionsMarket
  exec::ProtectOutcome protect;                                   // ProtectOpenedSize
  std::vector<exec::StopNames> names;                             // each ProtectOpenedSize's
  base::Error plain_protect;                                      // Protect
  std::vector<std::string> calls;
  std::function<void()> on_close;    // runs inside every close, before it answers
  std::function<void()> on_protect;  // runs inside every ProtectOpenedSize, before it answers
  std::pair<double, bool> open_leg = {0, false};  // OpenLegProber: the leg's size, known
  double step = 0;                                // InstrumentSizer: the lot step (0: none)

  base::Result<exec::CloseFill> nextClose(std::string call) {
    calls.push_back(std::move(call));
    if (on_close) on_close();
    if (closes.empty()) return exec::CloseFill{.Price = 100, .Quantity = 1, .OrderID = "c-1"};
    base::Result<exec::CloseFill> r = std::move(closes.front());
    closes.pop_front();
    return r;
  }
};

class FakeExecutor : public exec::Executor {
 public:
  explicit FakeExecutor(std::shared_ptr<FakeExecState> s) : s_(std::move(s)) {}

  broker::ConnectorCapabilities Capabilities() override { return s_->caps; }
  base::Result<exec::CloseFill> Close(const base::Context&, const std::string& symbol,
                                      const std::string& side, double pct) override {
    return s_->nextClose(base::Sprintf("Close %s %s %v", symbol, side, pct));
  }
  base::Result<exec::Fill> Execute(const base::Context&, const exec::Order&) override {
    return base::Unexpected(base::NewError("not scripted"));
  }
  base::Result<double> MarkPrice(const base::Context&, const std::string&) override {
    return 100.0;
  }
  base::Result<void> Protect(const base::Context&, const std::string& symbol,
                             std::optional<double> stop, std::optional<double> tp) override {
    s_->calls.push_back(base::Sprintf("Protect %s %v %v", symbol, stop, tp));
    if (s_->plain_protect) return base::Unexpected(s_->plain_protect);
    return {};
  }
  base::Result<double> Quote(const base::Context&, const std::string&) override { return 100.0; }
  std::string Venue() const override { return s_->venue; }

 protected:
  std::shared_ptr<FakeExecState> s_;
};

class TicketFakeExecutor : public FakeExecutor, public exec::TicketCloser {
 public:
  using FakeExecutor::FakeExecutor;
  base::Result<exec::CloseFill> CloseTicket(const base::Context&, const std::string& symbol,
                                            const std::string& side, const std::string& ticket,
                                            double pct, double opened) override {
    return s_->nextClose(
        base::Sprintf("CloseTicket %s %s %s %v %v", symbol, side, ticket, pct, opened));
  }
};

class SizedFakeExecutor : public FakeExecutor,
                          public exec::OpenedSizeCloser,
                          public exec::OpenedSizeProtector {
 public:
  using FakeExecutor::FakeExecutor;
  base::Result<exec::CloseFill> CloseOpenedSize(const base::Context&, const std::string& symbol,
                                                const std::string& side, double pct, double opened,
                                                const exec::RestingStop& resting,
                                                const exec::CloseNaming& naming) override {
    // The close goes out here: the caller is told first, as the kernel's leg close tells it.
    if (naming.BeforeSend) {
      if (base::Result<void> noted = naming.BeforeSend(false, 0); !noted) {
        return base::Unexpected(noted.error());
      }
    }
    return s_->nextClose(base::Sprintf("CloseOpenedSize %s %s %v %v stop=%s@%v", symbol, side, pct,
                                       opened, resting.OrderID, resting.Price));
  }
  exec::ProtectOutcome ProtectOpenedSize(const base::Context&, const std::string& symbol,
                                         std::optional<double> stop, std::optional<double> tp,
                                         double opened, const exec::RestingStop& prior,
                                         const exec::StopNames& names) override {
    s_->names.push_back(names);
    if (s_->on_protect) s_->on_protect();
    s_->calls.push_back(base::Sprintf(
        "ProtectOpenedSize %s %v %v %v prior=%s@%v%s", symbol, stop, tp, opened, prior.OrderID,
        prior.Price,
        prior.Unconfirmed.empty() ? std::string() : " unconfirmed=" + prior.Unconfirmed));
    return s_->protect;
  }
};

// Reads the leg's size at the venue (open_leg) and its lot step (step).
class ProbingFakeExecutor : public FakeExecutor,
                            public exec::OpenLegProber,
                            public exec::InstrumentSizer {
 public:
  using FakeExecutor::FakeExecutor;
  std::pair<double, bool> OpenLegSize(const base::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return s_->open_leg;
  }
  exec::InstrumentSize InstrumentSizing(const std::string&) override {
    return {.Step = s_->step, .Multiplier = 0};
  }
};

class BlindFakeExecutor : public FakeExecutor, public exec::PositionFeedScoped {
 public:
  using FakeExecutor::FakeExecutor;
  bool SeesOpenPosition(const base::Context&, const std::string&) override { return s_->sees; }
};

class BlindSizedFakeExecutor : public SizedFakeExecutor, public exec::PositionFeedScoped {
 public:
  using SizedFakeExecutor::SizedFakeExecutor;
  bool SeesOpenPosition(const base::Context&, const std::string&) override { return s_->sees; }
};

class VenueStopFakeExecutor : public SizedFakeExecutor, public exec::StopOwnershipReporter {
 public:
  using SizedFakeExecutor::SizedFakeExecutor;
  std::pair<bool, std::string> CanAdjustProtection() override { return {true, ""}; }
  bool OwnStopOrderScoped() override { return s_->own_stop; }
};

class OptionsFakeExecutor : public FakeExecutor, public exec::OptionsMarket {
 public:
  using FakeExecutor::FakeExecutor;
  base::Result<exec::OptionsQuote> OptionsQuote(const base::Context&,
                                                const std::string& contract) override {
    s_->calls.push_back("OptionsQuote " + contract);
    return s_->quote;
  }
};

// Records every report; a set failure fails every report of that kind.
class FakeReporter : public Reporter {
 public:
  base::Result<zelvor::RealExecutionRecord> TrackRealOpen(
      const base::Context&, const zelvor::TrackRealOpenRequest& req) override {
    std::lock_guard lock(mu);
    opens.push_back(req);
    if (open_fail) return base::Unexpected(open_fail);
    return zelvor::RealExecutionRecord{.ID = "rec-1", .Status = "open"};
  }
  base::Result<void> TrackRealUpdate(const base::Context& ctx,
                                     const zelvor::TrackRealUpdateRequest& req) override {
    if (on_report) on_report(req.IdempotencyKey);
    std::lock_guard lock(mu);
    if (ctx.Done()) ++sent_on_ended_context;
    updates.push_back(req);
    if (fail) return base::Unexpected(fail);
    return {};
  }
  base::Result<void> TrackRealClose(const base::Context& ctx,
                                    const zelvor::TrackRealCloseRequest& req) override {
    if (on_report) on_report(req.IdempotencyKey);
    std::lock_guard lock(mu);
    if (ctx.Done()) ++sent_on_ended_context;
    closes.push_back(req);
    if (fail) return base::Unexpected(fail);
    return {};
  }
  base::Result<void> TrackRealFailure(const base::Context&,
                                      const zelvor::TrackRealFailureRequest& req) override {
    std::lock_guard lock(mu);
    failures.push_back(req);
    if (fail) return base::Unexpected(fail);
    return {};
  }

  std::mutex mu;
  base::Error fail;
  base::Error open_fail;  // fails every open report
  // Runs as an update or close arrives, with its idempotency key, before it is answered.
  std::function<void(const std::string& key)> on_report;
  // Reports handed a context that had already ended: a real client would not send them.
  int sent_on_ended_context = 0;
  std::vector<zelvor::TrackRealOpenRequest> opens;
  std::vector<zelvor::TrackRealUpdateRequest> updates;
  std::vector<zelvor::TrackRealCloseRequest> closes;
  std::vector<zelvor::TrackRealFailureRequest> failures;
};

// The agent's protection events as the cloud service lists them, newest first.
class ListedProtection : public ProtectionSource {
 public:
  base::Result<zelvor::ProtectionEventsResponse> AgentProtectionEvents(const base::Context&,
                                                                       std::string_view, int,
                                                                       int) override {
    return zelvor::ProtectionEventsResponse{.Items = events};
  }
  std::vector<zelvor::ProtectionEvent> events;
};

// A fixed execution configuration.
class FixedConfig : public ConfigSource {
 public:
  base::Result<std::vector<zelvor::ExecAgentConfig>> ExecutionConfig(
      const base::Context&) override {
    return rows;
  }
  std::vector<zelvor::ExecAgentConfig> rows;
};

// Hands out one executor for every configuration, or fails.
class FixedExecutors : public ExecutorFactory {
 public:
  base::Result<std::shared_ptr<exec::Executor>> For(const zelvor::ExecAgentConfig&) override {
    if (fail) return base::Unexpected(fail);
    return executor;
  }
  std::shared_ptr<exec::Executor> executor;
  base::Error fail;
};

// The live price of every symbol: price.
class FixedTicker final : public broker::TickerProvider {
 public:
  explicit FixedTicker(double p) : price(p) {}
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    return price;
  }
  double price;
};

// A kernel executor on the real connector of venue, built by construct from config (a
// connection pointed at a fake venue). Waits between the venue's reads are skipped.
inline std::shared_ptr<exec::KernelExecutor> FakeVenueKernel(const std::string& venue,
                                                             broker::VenueConstructor construct,
                                                             broker::ConnectionConfig config) {
  class Creds final : public broker::CredentialSource {
   public:
    explicit Creds(broker::ConnectionConfig c) : c_(std::move(c)) {}
    base::Result<broker::ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                               const std::string& v) override {
      broker::ConnectionConfig c = c_;
      c.BrokerType = v;
      return c;
    }

   private:
    broker::ConnectionConfig c_;
  };
  auto k = std::make_shared<exec::KernelExecutor>();
  k->VenueID = venue;
  base::SleepFunc skip = [](const base::Context&, base::Duration) -> base::Result<void> {
    return {};
  };
  k->Factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithVenueConstructor(venue, std::move(construct)), broker::WithVenueSleep(skip)});
  k->Creds = std::make_shared<Creds>(std::move(config));
  k->Sleep = skip;
  return k;
}

}  // namespace closefakes
}  // namespace zelvor::poller
