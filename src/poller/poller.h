// The Poller: the one long-lived object that turns the signals of followed agents and of the
// user's own strategies into orders, mirrors them as twins and keeps the twins protected.
//
// Start-up makes one Poller, fills its public fields and hands it to the main loop, which runs
// the signal poll (PollOnce) once per pass; the control API, the relay and the protection pass
// reach the same object through small interfaces of their own. Every field may stay unset and
// then keeps the meaning its comment gives; Source and Seen are required by the poll.
//
// One pass of the signal poll, unless the user paused the system: send again the open reports
// that got no record id, refresh the execution configuration, read back the orders whose answer
// was lost (or that a stop of the app cut off), settle expired options and stops
// that filled at a venue, fetch the followed agents and the user's own strategies, walk each
// agent's new signals oldest first through the signal handler, apply each followed agent's
// cloud protection events, and save the seen markers. While paused, a pass only sends the
// reports still owed and reads back the orders whose answer was lost: what was already sent is
// settled, nothing new is acted on. A signal ends settled (marked seen, never
// processed again) or not settled (processed again next pass); the roads that process signals
// count their failed tries in the retry counters (bookkeeping.h).
//
// After a crash no signal takes effect twice: every entry and exit order is recorded before it
// goes out and read back at the venue after a restart that cut it off, never sent again
// (store/order_intents.h, intents.cpp); the seen markers are saved as soon as a signal settles,
// a partial exit records itself on the twin it reduced in the same write (a replay finds its
// share closed), an open report is kept on its twin until its record id is stamped (a replay
// sends it again under the same idempotency key), and a close or update report is written into
// the report outbox before its twin is removed or reduced (a restart delivers it, under the key
// it was first sent with).
//
// A seen file that could not be read loses its markers (store/seen.h): the poll then treats
// every signal listed for such an agent as already processed the first time it reads the
// agent, and ends the recovery once every agent of a pass has been read, so a damaged file
// never turns old signals into new ones. The seen-protection markers recover the same way
// from each followed agent's listed events.
//
// Thread-safety: the public fields are set before any task uses the poller and not changed
// afterwards, except those marked as guarded by a lock. PollOnce runs on the main-loop task
// only and never concurrently with itself; the retry counters, the signal-log memo and the
// protection fetch counts are touched only by it and carry no lock. The execution
// configuration cache has its own reader/writer lock (readers get copies), the twin lock
// serialises every operation that places or closes orders or changes a twin, and the pause and
// degraded flags are atomics. The pass holds no lock of the poller between agents.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "broker/opposing.h"
#include "broker/types.h"
#include "exec/executor.h"
#include "options/deribit_names.h"
#include "poller/bookkeeping.h"
#include "poller/entry.h"
#include "poller/manual.h"
#include "poller/options.h"
#include "poller/sources.h"
#include "protect/basic_rules.h"
#include "protect/helmward.h"
#include "protect/helmward_settings.h"
#include "sizing/sizing.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/report_outbox.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "vault/records.h"
#include "zelvor/records.h"

namespace zelvor::broker::liquidity {
class Gate;
class Estimator;
}  // namespace zelvor::broker::liquidity

namespace zelvor::risk {
class BudgetCheck;
}  // namespace zelvor::risk

namespace zelvor::options {
struct DeribitOption;
}  // namespace zelvor::options

namespace zelvor::poller {

// The result of processing one signal, as PollOnce returns it.
struct Outcome {
  std::string AgentSlug;
  std::int64_t SignalID = 0;
  std::string Symbol;     // as received
  std::string Action;     // as received
  bool Executed = false;  // an order was placed and booked
  std::string Skipped;    // a short reason when nothing was executed
};

// What processing one signal came to: the outcome, and whether the signal is done (marked
// seen) or stays new for the next pass.
struct Processed {
  Outcome outcome;
  bool done = false;
  // Not done because it waits for an order whose answer was lost (its own, or another road's on
  // its leg) to be read back: the agent's newer signals wait behind it, unmarked, since marking
  // one seen would bury it.
  bool waitsForReadBack = false;
};

// Processes one new signal of an agent. The signal is a copy the handler may keep.
using SignalHandler = std::function<Processed(const base::Context& ctx, const std::string& slug,
                                              const zelvor::Signal& signal)>;

// The poller's log sink: one formatted message per call.
using LogFunc = std::function<void(std::string_view message)>;

// The entry side of a signal's action: "long" for "buy" or "long", "short" for "sell" or
// "short" (trimmed, any case), empty for anything else.
std::string sideFromAction(std::string_view action);

// How long an entry may wait for an unconfirmed execution authorization: once that is
// confirmed, an entry held longer is settled as skipped instead of placed late.
inline const base::Duration kAuthHoldLimit = base::Minute * 15;
// How long a signal waits for its venue to say which market it names before it is settled
// without acting.
inline const base::Duration kMarketNameHoldLimit = base::Minute * 15;

// How old a signal created at created_at (RFC 3339) is by the program clock; 0 when the text
// does not read as a time.
base::Duration signalAge(std::string_view created_at);

struct closeOutcome;

// Which twin a closing signal closes; when none, why (a sentence for the signal log).
struct exitLeg {
  store::Twin twin;
  bool found = false;
  std::string reason;
};

// Why a twin is closed, as the record of its close (its intent, closeLeg) keeps it: a close cut
// off by a crash is read back at the venue after the restart and booked in its road's words.
struct closeCause {
  // An exit signal's close: the agent and the signal, which waits while the close is read back.
  // None for the closes of other roads (protection, mirrored events, manual, flatten-all).
  std::string slug;
  std::optional<zelvor::Signal> signal;
  // The note of the close's report to the cloud service.
  std::string note;
  // What a remainder records as LastReducedBy (a replay of the same cause finds its share
  // taken); empty: one of this close's own.
  std::string reducedBy;
  // A caller that answers for the close itself (the phone relay): its step, the close's record
  // keeps it (OrderIntent::Step) and a remainder records it as LastReducedBy. The close does not
  // go out unless its record is written.
  std::string step;
  // The desktop's partial take-profit: the remainder records it taken, in the write that
  // reduces the twin (so that neither a failure nor a crash takes it twice, nor loses it).
  bool takesPartialProfit = false;
};

// An exit signal whose close failed and is being retried on later passes: what its give-up
// needs if a newer signal of the agent is marked seen before it settles.
struct pendingExit {
  zelvor::Signal signal;
  std::string symbol;   // the twin's
  std::string side;     // the twin's
  std::string venue;    // the executor's
  std::string failure;  // the last try's failure
};

// AI exit reviews started in the current clock hour (UTC hour boundaries), twins and options
// together.
struct helmwardLLMCounter {
  int count(base::Time now);
  void add(base::Time now);

  std::mutex mu;  // guards hour and n
  base::Time hour;
  int n = 0;
};

// How long one Helmward AI review may take before it is cut short (and holds), and how much AI
// time one protection pass may spend on all its reviews together: a hanging AI provider must
// not hold up the signal poll that follows the pass.
inline constexpr base::Duration kHelmwardReviewTimeout = base::Second * 25;
inline constexpr base::Duration kHelmwardPassAIBudget = base::Second * 60;

// The outcome of one Helmward review attempt.
struct helmwardAIResult {
  bool asked = false;   // the AI was called
  std::string paused;   // why the AI could not be asked; empty when it could
  std::string intent;   // a protect::HelmwardIntent
  double closePct = 0;  // percent to close
  std::string reason;   // the AI's reason
  std::string advice;   // what the AI recommended, in words
  double conf = 0;
  // Not asked: the pass's AI time was used up, and the twin is reviewed on a later pass.
  bool deferred = false;
};

// What an exit review comes to: a failure pauses the twin with its cause; otherwise the
// verdict acted on as the user's Helmward mode says. The caller words the advice.
helmwardAIResult helmwardOutcome(const ExitReview& review,
                                 const trading::ProactiveProtectionSettings& proactive);

// The user's text for a stopped Helmward gate.
std::string helmwardGateReason(const protect::HelmwardResult& result);

// The protection policy one desktop protection pass runs with, copied once at its start.
struct localProtectionPolicy {
  bool Enabled = false;
  protect::Config Cfg;
  std::string RiskTolerance;
  std::string Mode;  // "off", "basic" or "helmward"; never empty
  protect::HelmwardSettings Helmward;
};

// The cloud record a twin's reports name: its id, or, while the open report that makes the
// record has not been answered, that report's idempotency key (the report outbox names the
// record once it is answered). Empty: the position has no record and nothing is reported.
struct reportRecord {
  std::string id;
  std::string openKey;
  bool empty() const { return id.empty() && openKey.empty(); }
};

// The idempotency key of a twin's close report, named after the position (its agent, leg,
// connection, ticket and opening): a close booked again after a crash (a read-back, a
// settlement tried again) goes out under the key of the first, and the service records one.
std::string closeReportKey(const store::Twin& twin);
// The idempotency key of an update of the twin's record, named after what it reports (the
// share a partial close took off the quantity held, or the levels a stop move set off the stop
// that rested), so that an update booked a second time after a crash goes under the key of the
// first.
std::string updateReportKey(const store::Twin& twin, const zelvor::TrackRealUpdateRequest& req);

// How long a report the cloud service does not take is kept and sent again before it is given
// up; a report the service calls malformed (400, 422) is given up at once.
inline constexpr base::Duration kReportGiveUpAfter = store::kReportKeptFor;
// The service called the report malformed: sending it again cannot help.
bool reportRefusedForGood(const base::Error& err);
// No answer from the cloud service (a transport failure, a time-out, a server failure): the
// reports after it would only wait for the same.
bool cloudUnreachable(const base::Error& err);
// When the twin's pending open report was first sent: as recorded with it, else the twin's
// opening (now for a twin without one).
base::Time openReportSince(const store::Twin& twin);
// A report first sent at first_sent that failed with err is given up.
bool reportGivenUp(const base::Error& err, base::Time first_sent, base::Time now);
// The HTTP status the cloud service answered a failed report with (404 for its "not found", 401
// for "unauthorized"); 0 when no answer came. Kept with the report (store::RefusedByService).
int reportFailureStatus(const base::Error& err);
// The pause before a kept report is sent again after its tries-th failed send: 30 s, doubled
// with each try, at most an hour.
base::Duration reportRetryAfter(int tries);
// Records a failed send of the kept report in the outbox: one more try, the next time, the
// failure.
base::Result<void> recordFailedTry(store::ReportOutbox& box, store::PendingReport& report,
                                   const base::Error& failure, base::Time now);

// Reads the size of one open leg at its venue, for executors that can tell.
using OpenLegProber = exec::OpenLegProber;

// The failure of TwinQuote for a twin that has no executor to ask.
inline const base::Error errNoTwinQuote =
    base::NewError("no executor for this position's connection");

// Whether a close failure's text says the venue holds no position; false for none.
bool errorSaysNoPosition(const base::Error& failure);

// Whether the mark has reached a stop level of a leg of the side ("short", else long): at or
// above it for a short, at or below it otherwise.
bool stopCrossed(std::string_view side, double mark, double level);

// The stop that protects a twin: its venue Stop when the connector holds stops at the venue or
// no desktop level is stored, else the desktop level (SyntheticStop).
std::optional<double> activeProtectiveLevel(const broker::ConnectorCapabilities& caps,
                                            const store::Twin& twin);

// What a stop move owes besides the twin: nothing (a re-arm), the user's protection-log row (a
// manual move), or a mirrored protection event's row and seen marker.
struct stopMoveRoad {
  std::string manualReason;  // a manual move: its row's reason
  std::string eventSlug;     // a mirrored event: its agent, and the event
  std::optional<zelvor::ProtectionEvent> event;
  bool silent = false;  // a stop put back where it was: nothing to report
  // When the road asked for the move; unset: now. A recovery carrying a move on keeps its time,
  // which names the move's row.
  std::optional<base::Time> askedAt;
  // A recovery carrying a move on: the ids the earlier tries wrote down, written down again with
  // the new ones, for what they placed may still rest (or have sold) should this try be cut off
  // in its turn.
  std::vector<std::string> earlier;
};

// How one connection names markets: the one key of a market on every road (exec::MarketNamer
// of the connection's executor), under which a leg is booked, looked up and gated, and every
// request of its road is made. Without a connection whose connector can be built, a symbol is
// named as every venue names its markets: trimmed and in capitals.
class MarketNames {
 public:
  MarketNames() = default;
  explicit MarketNames(exec::MarketNaming naming) : naming_(std::move(naming)) {}
  // The market's name; a failure when the venue could not say which market symbol is (its
  // market search did not answer): a road that acts on the market then cannot tell, and waits
  // or refuses rather than taking the symbol for a market of its own.
  base::Result<std::string> Of(std::string_view symbol) const;
  // The market's name, or, when it cannot be told, the symbol trimmed and in capitals: for
  // comparing names already booked, never for deciding what the venue holds of a new symbol.
  std::string operator()(std::string_view symbol) const;

 private:
  exec::MarketNaming naming_;
};

// How a close or stop move by symbol finds the twins of its market on a connection.
struct twinMarket {
  std::string symbol;  // the spelling to look them up by
  // Every spelling, when the market is booked under several on the connection.
  std::vector<std::string> several;
  // Why the market cannot be named now (the venue's market search did not answer); empty when
  // it can.
  base::Error untold;
};

// Spellings of one market joined for a sentence: "BTCUSD and BTCUSDT".
std::string spellingList(const std::vector<std::string>& spellings);

class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // ---- fields that start-up fills ----

  // Followed agents and their signals. Required. May also offer SignalPageSource and
  // OwnStrategySource; both are asked for at run time.
  std::shared_ptr<SignalSource> Source;
  // Seen-signal markers. Required.
  std::shared_ptr<store::Seen> Seen;
  // Default executor: used when the agent has no execution configuration or no executor
  // factory is set.
  std::shared_ptr<exec::Executor> Executor;
  // Reports to the cloud service; required on the entry and exit roads.
  std::shared_ptr<poller::Reporter> Reporter;
  // Per-agent auto-execution switch. Required on the entry road.
  std::shared_ptr<AutoExecPolicy> AutoExec;
  // The user's execution authorization. Unset: authorized.
  std::shared_ptr<ExecAuthGate> ExecAuth;
  // AI gate of manual verdicts; while set, own-strategy entries need an AI review. Guarded by
  // gateMu_.
  std::shared_ptr<poller::Assessor> Assessor;
  // Minimum confidence (0..1) of the AI gate, manual and own-strategy. Guarded by gateMu_.
  double MinConfidence = 0;
  // Page size asked of the signal source; 0 lets the source use its default.
  int Limit = 0;
  // Order quantity of an agent that has no execution configuration.
  double Quantity = 0;
  // Every log line of the poller goes through it. Unset: nothing is logged.
  LogFunc Logf;
  // Premium cap of options entries in USD: 0 no cap of its own, -1 refuses every options entry.
  double OptionsMaxPremiumUSD = 0;
  // Clock of the options code. Unset: the program clock.
  std::function<base::Time()> Now;
  // Delivery prices for options settlement.
  std::shared_ptr<DeliveryPriceReader> DeliveryPrices;
  // Source of the per-agent execution configuration. Unset: no agent has a configuration.
  std::shared_ptr<ConfigSource> Config;
  // Builds the executor of one execution-configuration row.
  std::shared_ptr<ExecutorFactory> Executors;
  // Venue equity for percent and risk sizing.
  std::shared_ptr<EquityProvider> Equity;
  // Prop-firm evaluation and risk status. Unset: no prop-firm check.
  std::shared_ptr<RiskBudgetSource> RiskSource;
  // The kept prop-firm budget, shared with the entry checks so that priming it after a
  // configuration refresh serves the next entry. Unset: nothing is primed.
  std::shared_ptr<risk::BudgetCheck> RiskCheck;
  // The twins. Unset: no exit classification, guard, price-divergence check or twin writes on
  // the entry road, and no protection events or settlements.
  std::shared_ptr<store::TwinStore> Twins;
  // Orders sent, or about to be, whose outcome is not recorded yet (store/order_intents.h).
  // Unset: kept in memory only, so a lost answer is still never sent again, but a restart
  // forgets what was on its way.
  std::shared_ptr<store::OrderIntents> Intents;
  // Reports to the cloud service that could not be delivered, sent again until it answers.
  // Unset: they are kept in memory for as long as the process runs.
  std::shared_ptr<store::ReportOutbox> Outbox;
  std::shared_ptr<store::TradeLog> TradeLog;    // unset: not written
  std::shared_ptr<store::SignalLog> SignalLog;  // unset: not written
  // Guard: most open twins; 0 or less is no limit.
  int MaxOpenPositions = 0;
  // Guard: confidence floor of followed agents' signals; 0 or less is no floor.
  double GuardMinConfidence = 0;
  // Guard: oldest signal accepted; 0 or less is no limit.
  base::Duration MaxSignalAge;
  // Largest gap in percent between a signal's entry price and a fresh mark; 0 or less is off.
  double PriceDivergencePct = 0;
  // Cloud protection events of followed agents.
  std::shared_ptr<ProtectionSource> Protection;
  // Processed protection events.
  std::shared_ptr<store::SeenProtection> ProtectionSeen;
  std::shared_ptr<store::ProtectionLog> ProtectionLog;
  // AI exit review, installed with the AI gate when the assessor offers it. Guarded by gateMu_.
  std::shared_ptr<poller::ExitAssessor> ExitAssessor;
  // AI review of own-strategy signals, installed likewise. Guarded by gateMu_.
  std::shared_ptr<OwnSignalAssessor> OwnAssessor;
  // Risk tolerance handed to the exit review. Guarded by protectMu_.
  std::string ExitRiskTolerance;
  // Market conditions that ground AI reviews.
  std::shared_ptr<ConditionsSource> Conditions;
  // Local protection settings. Guarded by protectMu_.
  bool LocalProtectionEnabled = false;
  std::shared_ptr<const protect::Config> LocalProtection;  // the basic rules
  std::string LocalProtectionMode;                         // "off", "basic" or "helmward"
  std::shared_ptr<const protect::HelmwardSettings> HelmwardSettings;
  // Candles for trailing and grounding.
  std::shared_ptr<CandleSource> Candles;
  // Persists the AI key's health.
  std::function<void(const vault::KeyHealth&)> OnKeyHealth;
  // Live-account acknowledgements. Unset: nothing is acknowledged.
  std::shared_ptr<LiveAckPolicy> LiveAck;
  // Called after every successful fetch of the execution configuration.
  std::function<void()> OnExecConfigLoaded;
  // Called once per pass with the slugs of every agent the pass walks, in walking order.
  std::function<void(const std::vector<std::string>& slugs)> OnFollowedAgents;
  // The liquidity gate. Unset: no liquidity check on the entry road.
  std::shared_ptr<broker::liquidity::Gate> Gate;
  int LiquidityMaxSlippageBps = 0;     // default slippage limit in basis points
  std::string LiquidityFeedErrorMode;  // default feed-error mode of the liquidity check
  std::shared_ptr<broker::liquidity::Estimator> LiquidityEstimator;  // books read on the desktop
  std::string LiquidityBookSource;  // "desktop_fresh" reads books through the estimator

  // Processes each new signal. Unset: the poller's own road (process).
  SignalHandler Handler;

  // The prop-firm budget and order-book checks of automatic entries. Unset: every entry
  // passes both.
  std::shared_ptr<EntryChecks> Checks;

  // ---- the AI gate ----
  //
  // The AI calls run outside gateMu_ with the assessor and key generation copied before them;
  // an outcome is recorded only against the key that was installed when its call began.

  // Installs the user's AI assessor (null switches the gate off) and the minimum confidence of
  // manual verdicts, with the exit and own-signal reviews it offers; every call starts a new key
  // generation with an empty health.
  void SetGate(std::shared_ptr<poller::Assessor> assessor, double min_confidence);
  // The assessor and the minimum confidence; "the manual AI gate is on" is a non-null assessor.
  std::pair<std::shared_ptr<poller::Assessor>, double> gate() const;
  bool ManualGateEnabled() const { return gate().first != nullptr; }
  // The exit review the Helmward protection mode uses (none in any other mode) and the key
  // generation, read together: the review's outcome is recorded against that generation.
  std::pair<std::shared_ptr<poller::ExitAssessor>, std::uint64_t> exitGateWithGen() const;
  std::uint64_t KeyGeneration() const;
  // Replaces the key's health (start-up restores the stored one); neither persists nor starts a
  // generation.
  void SetKeyHealth(vault::KeyHealth health);
  vault::KeyHealth KeyHealth() const;
  // Records the outcome of an AI call that began under generation gen (failure null: it
  // worked), then persists the health through OnKeyHealth; nothing when another key was
  // installed meanwhile.
  void RecordKeyHealth(std::uint64_t gen, const base::Error& failure);

  // ---- the signal poll ----

  // One pass; the outcomes in processing order. Fails only when the followed agents cannot be
  // read (after the settlements) or a required field is missing; every other problem is
  // logged and the pass goes on.
  base::Result<std::vector<Outcome>> PollOnce(const base::Context& ctx);

  // Refreshes the execution configuration now (as the first step of a pass does).
  void LoadExecConfig(const base::Context& ctx);
  // A copy of the cached configuration rows by agent slug; none before the first load.
  std::optional<std::map<std::string, zelvor::ExecAgentConfig>> ExecConfigSnapshot() const;

  // Reads the prop-firm budget once when a risk source is set.
  void PrimeRiskBudget(const base::Context& ctx);

  // The retry counters of failed entries, exits and options entries, and of liquidity blocks.
  // For the signal roads, which run on the poll's task only.
  RetryCounters& Attempts() { return attempts_; }
  RetryCounters& LiquidityAttempts() { return liquidityAttempts_; }

  // ---- manual options buy (options_manual.cpp) ----

  // Buys a BTC option on Deribit by hand for an agent. Refusals of this app carry a
  // ManualAppRefusedError, AI blocks are a ManualGateBlockedError, and the venue's refusals come
  // back as the executor gave them (manual.h).
  base::Result<ManualOptionsResult> ManualOptionsEntry(const base::Context& ctx,
                                                       const ManualOptionsRequest& req);

  // ---- live accounts ----

  // Whether an agent's connection trades real money, by the rule the entry road applies.
  struct LiveMirror {
    bool live = false;
    std::string connectionID;  // of the agent's configuration row; empty without one
    bool known = false;        // false while the execution configuration has not loaded yet
  };
  LiveMirror LiveMirrorConnection(std::string_view slug);
  // Whether the agent's executor trades options (the testnet flag is not looked at).
  bool LiveMirrorIsOptions(std::string_view slug);

  // ---- manual operations (manual_*.cpp) ----
  //
  // The control API and the relay call them for the user. Each takes the twin lock itself for
  // what places, closes or changes a twin; the verdict reads only.

  // Opens a position by hand under the agent's execution configuration (connection, venue,
  // opposing-side policy), gated as a signal would be. Refusals: manual.h.
  base::Result<exec::Fill> ManualEntry(const base::Context& ctx, const std::string& slug,
                                       std::string_view symbol, std::string_view side,
                                       double quantity, std::optional<double> stop,
                                       std::optional<double> take_profit,
                                       const zelvor::SignalSummary& summary,
                                       ManualEntryOptions opts);
  // The AI verdict, a reference price, the prop-firm read and a suggested size for a planned
  // manual trade; places nothing. One verdict with an AI review runs at a time.
  base::Result<ManualVerdictResult> ManualVerdict(const base::Context& ctx, const std::string& slug,
                                                  std::string_view symbol, std::string_view side,
                                                  const zelvor::SignalSummary& summary,
                                                  const ManualVerdictOptions& opts);
  // Closes percent (0 < percent <= 100) of the one twin of the symbol on the connection (an
  // empty connection matches any); the ticket form names the leg by its venue position id.
  // step: a caller that answers for the close itself (closeCause::step); empty for none.
  base::Result<ManualCloseResult> ManualClose(const base::Context& ctx,
                                              std::string_view connection_id,
                                              std::string_view symbol, double percent,
                                              std::string_view step = {});
  base::Result<ManualCloseResult> ManualCloseTicket(const base::Context& ctx,
                                                    std::string_view connection_id,
                                                    std::string_view symbol,
                                                    std::string_view ticket, double percent,
                                                    std::string_view step = {});
  // The order record of a caller's step (OrderIntent::Step), while it is kept: still on its way
  // or read back, or done with what became of it. None: the step's order was never written down
  // to go out (or the caller has forgotten it).
  std::optional<store::OrderIntent> StepIntent(std::string_view step);
  // The caller has recorded what became of its step: the step's done record goes.
  void ForgetStep(std::string_view step);
  // Moves the twin's stop and/or take-profit at its venue.
  base::Result<void> ManualProtect(const base::Context& ctx, std::string_view connection_id,
                                   std::string_view symbol, std::optional<double> stop,
                                   std::optional<double> take_profit);
  base::Result<void> ManualProtectTicket(const base::Context& ctx, std::string_view connection_id,
                                         std::string_view symbol, std::string_view ticket,
                                         std::optional<double> stop,
                                         std::optional<double> take_profit);
  // The symbol the twins on the connection book the market symbol names under, for a caller
  // outside the poller that looks a twin up by what the user or the phone typed (the control
  // API's stop id after a protect, the relay's record of a command): the market's one name
  // there, or the spelling a leg booked before every road named markets keeps.
  std::string TwinSymbolOn(const base::Context& ctx, std::string_view connection_id,
                           std::string_view symbol);
  // How the connection names markets (namesOnConnection), for such a caller.
  MarketNames MarketNamesOn(const base::Context& ctx, std::string_view connection_id);
  // Closes every twin in full, one at a time; never fails as a whole. The positions still to
  // close are written down first, so that a restart part-way closes the rest (resumeFlatten).
  // scope: the twins opened by an instant (those a request made then meant), and an expiry.
  FlattenResult FlattenAll(const base::Context& ctx, FlattenScope scope = {});

  // ---- adoption and history import (adopt.cpp, history_import.cpp) ----

  // Files a position that already stands at a venue under an agent as a twin of origin
  // "local": checks the stated stop against the live price, rests it at the venue where the
  // venue takes stops (else the app holds it), writes the twin and reports the open. A bought
  // BTC option on Deribit is adopted without a stop. Refusals leave everything unchanged; a
  // missing stop is ErrAdoptStopRequired.
  base::Result<AdoptResult> AdoptPosition(const base::Context& ctx, const AdoptRequest& req);
  // Reports the venue's closed round trips since the given time to the cloud journal as an open
  // and a close each. Writes nothing locally and takes no twin lock. The summary counts what was
  // done, also up to a failure.
  std::pair<ImportSummary, base::Error> ImportHistory(const base::Context& ctx,
                                                      const std::string& slug,
                                                      const std::string& connection_id,
                                                      base::Time since);

  // ---- pause ----

  // Sets the pause switch and returns its previous state. While paused the signal poll acts on
  // no signal and settles nothing new (it only sends the reports still owed, reads back the
  // orders already sent and sweeps what closed positions left); the protection pass and manual
  // operations go on.
  bool SetPaused(bool paused);
  bool Paused() const;

  // ---- signals held after a damaged order-intents file ----

  // The agents whose signals the poll does not act on until the user confirms that they have
  // checked their exchange (store::OrderIntents).
  store::IntentsHold HeldSignals();
  // The user has checked: ends the hold of the agent's signals, or of every agent's for an
  // empty slug. The signals listed for them at the next poll are treated as processed and
  // none of them is executed; newer ones are processed as usual. Fails when the confirmation
  // could not be recorded (nothing changed then), or with store::ErrHoldIsForEveryAgent.
  base::Result<void> ConfirmHeldSignals(std::string_view slug);

  // ---- settlements and protection events of the pass ----
  //
  // Settling and mirroring act through the executor of a twin's connection.

  // Settles options twins whose expiry has passed. Never fails; problems are logged.
  void SettleExpiredOptions(const base::Context& ctx);
  // Retires twins whose protective stop filled at the venue. Never fails; problems are logged.
  void SettleFilledStops(const base::Context& ctx);
  // Fetches a followed agent's latest cloud protection events and applies those not yet
  // processed, oldest first. Needs Protection, Twins and ProtectionSeen. Never fails.
  void ProcessProtectionEvents(const base::Context& ctx, const std::string& slug);
  // True while some agent's protection events failed to load three times in a row.
  bool ProtectionDegraded() const;

  // ---- the desktop protection pass (protection_pass.cpp) ----

  // One pass over the twins of origin "local"; the main loop calls it after every signal
  // poll. Never fails: one twin's trouble is logged and the pass goes on.
  void RunLocalProtection(const base::Context& ctx);
  // Who holds the twin's stop, as the position rows show it: "venue" when the venue rests it,
  // "app" when the desktop pass holds it (the stop the venue cannot hold, or a level of its
  // own), "none" when the twin has a stop nobody enforces or no stop at all.
  std::string StopEnforcer(const store::Twin& twin) const;

  // ---- read-only questions about one twin (twin_questions.cpp) ----
  //
  // The position rows of the control API ask them without the twin lock. Each resolves the
  // twin's executor as the close and protect roads do, but quietly: a twin opened on another
  // connection than its agent now points at is answered without an executor, and nothing is
  // logged. None of them changes anything, and only TwinQuote can fail.

  // Whether the twin's stop can be moved at its venue after entry, and when not, why (a
  // sentence for the user). True with an empty reason when the venue cannot be asked.
  std::pair<bool, std::string> CanAdjustTwin(const store::Twin& twin);
  // Whether a close of the twin can be sent: false while its size is unknown, and false for a
  // ticket on a venue of several positions per side whose executor cannot close one ticket.
  bool CanCloseTwin(const store::Twin& twin);
  // Where the twin's size comes from: "app_record" when the venue's position feed cannot see
  // the holding (the size shown and closed is this app's own record), else "venue".
  std::string TwinSizeSource(const base::Context& ctx, const store::Twin& twin);
  // A fresh quote of the twin's symbol from its executor; errNoTwinQuote when the twin has no
  // executor to ask.
  base::Result<double> TwinQuote(const base::Context& ctx, const store::Twin& twin);

  // The market conditions that ground an AI exit review of the symbol; none without a
  // conditions source or when they cannot be read (logged). For the Helmward reviews.
  std::optional<zelvor::MarketConditions> exitGrounding(const base::Context& ctx,
                                                        std::string_view symbol);

  // The protection settings in force. The setters store what they are given (callers check
  // it first); a change takes effect at the next pass. Safe from any task.
  void SetProtectionMode(std::string mode, protect::HelmwardSettings helmward);
  // The mode ("basic" when none is stored) and the Helmward settings.
  std::pair<std::string, protect::HelmwardSettings> ProtectionMode() const;
  void SetLocalProtection(bool enabled, protect::Config cfg, std::string risk_tolerance);
  // (enabled, basic rules, risk tolerance), as stored.
  std::tuple<bool, protect::Config, std::string> LocalProtectionSettings() const;

 private:
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (Logf) Logf(base::Sprintf(format, args...));
  }
  base::Time now() const;

  // The processing of one signal when no Handler is installed.
  Processed process(const base::Context& ctx, const std::string& slug, zelvor::Signal signal);
  // The client order id of the next try of the signal's entry: that of a try still looked for
  // (ResentEntryClientOrderID), else automaticEntryClientOrderID from the tries counted so far.
  std::string entryClientOrderID(const std::optional<zelvor::ExecAgentConfig>& config,
                                 const std::string& slug, std::int64_t signal_id);

  // ---- signals ----
  base::Result<std::vector<zelvor::Signal>> agentSignals(const base::Context& ctx,
                                                         const zelvor::FleetAgent& agent);
  // Walks one agent's fetched signals; appends the outcomes.
  void walkAgent(const base::Context& ctx, const std::string& slug,
                 std::vector<zelvor::Signal> signals, std::vector<Outcome>& outcomes);
  void forgetSignalLogRows(const std::string& slug, std::int64_t signal_id);
  // Says once per held signal that the agent's newer signals wait for a read-back: of the held
  // signal's own order, or of another road's order on its leg.
  void noteSignalsWaiting(const std::string& slug, std::int64_t held, std::ptrdiff_t waiting,
                          bool own_order);
  // Says once that the agent's signals are held until the user confirms (HeldSignals).
  void noteSignalsHeld(const std::string& slug, std::ptrdiff_t waiting);
  // Ends the recovery of lost seen markers once every agent of the pass has been restored.
  void finishSeenRecovery(const std::vector<zelvor::FleetAgent>& agents, bool complete_list,
                          const std::set<std::string>& own_slugs);

  // ---- execution configuration ----
  void refreshExecConfig(const base::Context& ctx);
  std::optional<zelvor::ExecAgentConfig> agentExecConfig(std::string_view slug) const;
  bool execReady() const;
  void setExecConfig(std::map<std::string, zelvor::ExecAgentConfig> config);
  void backfillTwinConnections(const std::map<std::string, zelvor::ExecAgentConfig>& config);

  // ---- protection events ----
  void recordProtectionFetchFailure(const std::string& slug, const base::Error& err);
  void recordProtectionFetchSuccess(const std::string& slug);
  void refreshProtectionDegraded();
  // The twin an agent's event on the symbol acts on: the twins of its market on the agent's
  // connection (named as the connection names it) that are the agent's own or carry no slug
  // (ambiguous when several).
  store::TwinLookup eventTwin(const std::string& slug, const std::string& connection,
                              const std::string& symbol, const MarketNames& names);
  // Applies one event not yet processed to the agent's mirrored twins.
  void applyProtectionEvent(const base::Context& ctx, const std::string& slug,
                            const zelvor::ProtectionEvent& event);
  // The mirrors of the acting events; each leaves the event unseen when it should be retried.
  void mirrorProtect(const base::Context& ctx, const std::string& slug,
                     const std::shared_ptr<exec::Executor>& executor,
                     const zelvor::ProtectionEvent& event, const store::Twin& twin);
  void mirrorExit(const base::Context& ctx, const std::string& slug,
                  const std::shared_ptr<exec::Executor>& executor,
                  const zelvor::ProtectionEvent& event, const store::Twin& twin);
  void mirrorPartialTP(const base::Context& ctx, const std::string& slug,
                       const std::shared_ptr<exec::Executor>& executor,
                       const zelvor::ProtectionEvent& event, const store::Twin& twin);
  // Ends a mirrored close that failed and must not be sent again: its answer was lost (it is
  // read back at the venue instead), or its last try on a venue that cannot show the holding
  // failed. The event gets one "failed" row and report and is marked seen. True also, with the
  // event left unseen, when nothing was sent because an earlier close of the twin is still
  // being read back. False when the close may be tried again on the next pass; what names it
  // ("EXIT", ...).
  bool mirrorCloseEnded(const base::Context& ctx, const std::string& slug, exec::Executor& executor,
                        const zelvor::ProtectionEvent& event, const store::Twin& twin,
                        const closeOutcome& out, std::string_view what);
  // A mirrored exit found the position already flat at the venue and its twin was settled: the
  // event is logged, marked seen and said.
  void noteMirroredFlat(const std::string& slug, const zelvor::ProtectionEvent& event);
  // Records an event that calls for no action: a protection-log row (at most one per window
  // for the agent, symbol and type when window is above 0), the seen mark and a log line.
  void noteNonActingProtectionEvent(const std::string& slug, zelvor::ProtectionEvent event,
                                    std::string_view note, base::Duration window);
  bool shouldNoteNonActing(const std::string& slug, const zelvor::ProtectionEvent& event,
                           base::Duration window);
  void clearNonActingNotice(const std::string& slug, std::string_view symbol,
                            std::string_view event_type);
  // True the first time a mirror of the event failed (until restart).
  bool firstMirrorFailure(const std::string& slug, const zelvor::ProtectionEvent& event);
  bool firstUnadjustable(const store::Twin& twin);
  bool firstUnmirrorablePartial(const store::Twin& twin);
  // Marks the event seen; a failure is logged with the given format (slug, symbol, failure).
  void markProtectionSeen(const std::string& slug, const zelvor::ProtectionEvent& event,
                          std::string_view failure_format);
  // One protection-log row of a mirrored or noted event of the agent.
  void appendProtectionLog(const std::string& slug, const zelvor::ProtectionEvent& event);
  // The same, unless the log holds the event's row already (a restart finishing its move).
  void appendProtectionLogOnce(const std::string& slug, const zelvor::ProtectionEvent& event);
  // One protection-log row of an action of the user (manual close or stop move), of the time
  // given (the action's own, written down with it), else now.
  void appendManualProtection(const std::string& slug, const std::string& symbol,
                              const std::string& event_type, std::optional<double> close_pct,
                              std::optional<double> new_stop, const std::string& reason,
                              std::optional<base::Time> at = std::nullopt);

  // ---- the desktop protection pass (protection_pass.cpp) ----
  localProtectionPolicy localProtectionPolicySnapshot() const;
  void protectOneLocal(const base::Context& ctx, const store::Twin& twin,
                       const localProtectionPolicy& policy);
  // Carries out a "move_stop" result; the caller holds twinMu_.
  void applyLocalStop(const base::Context& ctx, const store::Twin& twin,
                      const broker::ConnectorCapabilities& caps, const protect::Result& result);
  // Closes percent of the twin; the caller holds twinMu_.
  void applyLocalClose(const base::Context& ctx, const store::Twin& twin, double percent,
                       const std::string& reason, const std::string& event_type);
  // A "close_not_filled" row when the failure says the close did not fill.
  void noteCloseNotFilled(const store::Twin& twin, const base::Error& failure);
  // Notes once, until a quote succeeds again, that the desktop cannot protect the twin.
  void noteLocalProtectionBlind(const store::Twin& twin, const base::Error& cause);
  void clearLocalProtectionBlind(const store::Twin& twin);
  // Drops what the pass remembers of positions no longer open (protectionStateKey): a leg
  // opened again starts afresh, and the memory stays as small as the twins.
  void forgetClosedPositions(const std::vector<store::Twin>& twins);
  // True the first time the twin's action of this kind failed since it last succeeded.
  bool firstLocalFailure(const store::Twin& twin, std::string_view kind);
  void clearLocalFailure(const store::Twin& twin, std::string_view kind);
  // One protection-log row of a desktop action on the twin.
  void appendLocalProtection(const store::Twin& twin, std::string_view event_type,
                             std::optional<double> close_pct, std::optional<double> new_stop,
                             const std::string& reason);
  // Saves the best price, its time and the trail flag of an evaluation on the twin.
  void persistLocalProtectionState(const store::Twin& twin, const protect::Result& result);
  // Cancels the protective orders this app left behind for a closed twin, once the venue's leg
  // is flat, and confirms they are gone; the number cancelled. One that cannot be confirmed is
  // written down and tried again by retryPendingSweeps (sweep.cpp).
  int sweepProtectiveLegs(const base::Context& ctx, const store::Twin& twin);
  // The sweep of a closed twin, tried tried times before (0: the first, nothing written down
  // yet); what is still owed is kept in the intents, what is done is struck off there.
  int sweepClosedTwin(const base::Context& ctx, const store::Twin& twin, int tried);
  // Tries again the sweeps owed from earlier passes (and runs before this program's first pass
  // ended them); takes twinMu_, and drops the sweep of a leg a twin holds again.
  void retryPendingSweeps(const base::Context& ctx);
  // Writes down, before a twin whose position the venue closed on its own is retired, what its
  // road owes after the removal: the sweep of its orders and the close of its trade-log row.
  void oweSweepAfterRetiring(const store::Twin& twin, double exit_price,
                             std::optional<double> pnl_pct, const std::string& order_id);
  // Closes the open trade-log row of the retired twin's leg; only_its_own: only when that row
  // is the twin's own (opened with it).
  void closeRetiredTradeRow(const store::Twin& twin, double exit_price,
                            std::optional<double> pnl_pct, const std::string& order_id,
                            bool only_its_own = false);
  // Retires a twin whose close failed because the venue already holds nothing, or because this
  // app's own stop had already filled (as the settlement of filled stops retires it).
  bool settleVenueClosedTwin(const base::Context& ctx,
                             const std::shared_ptr<exec::Executor>& executor,
                             const store::Twin& twin, const base::Error& close_failure);
  // Settles what the account no longer holds (account_settle.cpp); booked: its market, locked.
  void settleWithAccount(const base::Context& ctx, const store::Twin* booked = nullptr);
  // ---- the Helmward reviews (helmward.cpp, helmward_options.cpp) ----
  //
  // Called by the pass without the twin lock; each decides outside it and acts under it only
  // when the stored twin is still the same position.
  void protectOneHelmward(const base::Context& ctx, const store::Twin& twin,
                          const std::shared_ptr<exec::Executor>& executor, double quote,
                          const broker::ConnectorCapabilities& caps,
                          const localProtectionPolicy& policy);
  helmwardAIResult helmwardReview(const base::Context& ctx, const store::Twin& twin, double mark,
                                  const protect::HelmwardResult& result,
                                  const localProtectionPolicy& policy, base::Time now,
                                  const std::optional<zelvor::MarketConditions>& conditions);
  void protectOneOptionHelmward(const base::Context& ctx, const store::Twin& twin,
                                const std::shared_ptr<exec::Executor>& executor,
                                const localProtectionPolicy& policy);
  helmwardAIResult optionsReview(const base::Context& ctx, const store::Twin& twin,
                                 const options::DeribitOption& option, double mark, double forward,
                                 double mark_iv, double score,
                                 const std::optional<zelvor::MarketConditions>& conditions,
                                 const localProtectionPolicy& policy, base::Time now);
  // Whether the pass has AI time left for a review of the twin; when not, says so (the twin is
  // reviewed on a later pass).
  bool helmwardAITimeLeft(const store::Twin& twin);
  // Runs one AI exit review under its deadline: kHelmwardReviewTimeout, or what is left of the
  // pass's AI time when that is less. A review cut short fails, and so holds.
  ExitReview timedExitReview(const base::Context& ctx,
                             const std::function<ExitReview(const base::Context&)>& ask);
  // Logs an option's waiting state once per change; the caller holds twinMu_ (optionsGate) or
  // not (optionsGateLocked).
  void optionsGate(const store::Twin& twin, const std::string& stage, const std::string& reason);
  void optionsGateLocked(const store::Twin& twin, const std::string& stage,
                         const std::string& reason);
  // Tells the user once per opened option that the basic mode runs no rule on it.
  void noteOptionNotManagedOnce(const store::Twin& twin);
  // Once per reason: while the Helmward review cannot run, the pass still enforces held stops.
  void noteHelmwardReviewsOff(const std::string& why);
  // Why the Helmward AI review cannot run now; empty when it can.
  std::string helmwardReviewsOffReason() const;

  // ---- manual operations (manual_*.cpp) ----
  // The reference price of a manual trade and its source ("quote" or "position_mark").
  base::Result<std::pair<double, std::string>> manualReferencePrice(const base::Context& ctx,
                                                                    exec::Executor& executor,
                                                                    const std::string& symbol);
  // The caller holds twinMu_.
  base::Result<ManualCloseResult> manualCloseTwin(const base::Context& ctx, const store::Twin& twin,
                                                  double percent, std::string_view step = {});
  base::Result<void> manualProtectTwin(const base::Context& ctx, const store::Twin& twin,
                                       std::optional<double> stop,
                                       std::optional<double> take_profit);
  // Marks a twin whose reduced size could not be written as of unknown size, and reports it;
  // blind: the venue's position feed cannot see the holding.
  void markSizeUnknown(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                       const store::Twin& twin, const base::Error& reduce_failure, bool blind);
  ManualVerdictResult manualRiskOnlyVerdict(const base::Context& ctx, const std::string& slug,
                                            const std::string& symbol, const std::string& side,
                                            const ManualVerdictOptions& opts);
  // The prop-firm read of a planned trade at its stop, applied to the result.
  void manualRiskRead(const base::Context& ctx, ManualVerdictResult& out, const std::string& symbol,
                      const std::string& side, double price, const ManualPlan& plan,
                      exec::Executor* executor);
  // ---- adoption (adopt.cpp) ----
  // The option branch of AdoptPosition; takes the twin lock itself.
  base::Result<AdoptResult> adoptOption(const base::Context& ctx, const std::string& symbol,
                                        const std::string& side, const AdoptRequest& req);
  // The open report and trade-log row of an adopted position or option, built before its twin
  // is written.
  // A step a road still owes, written down before it (an intent): the record goes when this
  // does, once the road has done what follows; a crash leaves it for the restart to finish.
  struct owedStep {
    Poller* poller = nullptr;
    std::string key;
    // The client order ids the step's protective orders go out under, as written down.
    exec::StopNames names;
    // Why the step may not go out now (another step of the same position is still owed); nil
    // when it may.
    base::Error held;
    base::Time at;  // when it was written down
    owedStep() = default;
    owedStep(Poller* p, std::string k, exec::StopNames n = {})
        : poller(p), key(std::move(k)), names(std::move(n)) {}
    owedStep(owedStep&& other) noexcept
        : poller(std::exchange(other.poller, nullptr)),
          key(std::move(other.key)),
          names(std::move(other.names)),
          held(std::move(other.held)),
          at(other.at) {}
    owedStep(const owedStep&) = delete;
    owedStep& operator=(const owedStep&) = delete;
    owedStep& operator=(owedStep&&) = delete;
    ~owedStep();
  };
  // An adoption on its way, written down before its stop goes out; a restart after its twin was
  // written carries out what followed it.
  owedStep recordAdopting(const store::Twin& twin, const store::TradeEntry& trade);
  // The client order ids of a new step's protective orders on the connection: each names it.
  static exec::StopNames newStopNames(const std::string& connection_id);
  // One pass over an adoption's intent left by a restart.
  void settleAdoptIntent(const base::Context& ctx, const store::OrderIntent& in);
  struct adoptionReport;
  adoptionReport adoptionReportOf(exec::Executor& executor, const std::string& symbol,
                                  const std::string& side, double stop, const AdoptRequest& req,
                                  const zelvor::ExecAgentConfig& config, const store::Twin& twin);
  adoptionReport optionAdoptionReportOf(exec::Executor& executor, const std::string& symbol,
                                        double premium_usd, const AdoptRequest& req,
                                        const zelvor::ExecAgentConfig& config,
                                        const store::Twin& twin);
  // Sends the open report kept on the written twin and stamps the record id, then appends the
  // trade-log row; the caller holds twinMu_. A report that got no answer stays on the twin and
  // goes again with the pending open reports; failures never undo the adoption.
  void sendAdoptionReport(const base::Context& ctx, const store::Twin& twin,
                          const adoptionReport& r);

  // Flatten-all's walk over twins, striking each off its record once handled; resumed: one
  // already gone is only struck off.
  FlattenResult flattenWalk(const base::Context& ctx, std::vector<store::Twin> twins, bool resumed);
  // Closes one twin of a flatten-all into out; true when its close never reached the venue (or
  // waits on a look-up there, nothing sent).
  bool handleFlattenTwin(const base::Context& ctx, const store::Twin& twin, FlattenResult& out);
  // Writes down the positions flatten-all has still to close (none: the record goes).
  void noteFlattenOwed(const std::vector<store::Twin>& twins);
  // Closes what a flatten-all cut off by a restart had not reached; once per pass, paused or not.
  void resumeFlatten(const base::Context& ctx);
  std::mutex flattenMu_;                     // one flatten walk at a time
  std::atomic<bool> flattenResumed_{false};  // a cut-off flatten said it is resuming
  // Removes a forwarded twin whose connection is gone; (cleared, failure).
  std::pair<bool, base::Error> clearForwardedTwin(const base::Context& ctx,
                                                  const store::Twin& twin);

  // ---- stops filled at a venue (settlements.cpp) ----
  // Retires a twin whose own stop (order, read by its id or found by the client order id the
  // twin named it by) the venue filled; takes the twin lock.
  // filled_qty is what the venue filled (0: not known); take_profit: the order was this app's
  // take-profit, not its stop.
  void retireStopFilledTwin(const base::Context& ctx, const store::Twin& probed,
                            const std::string& order, double avg_fill, double filled_qty = 0,
                            bool take_profit = false);
  // Books what the twin's own stop sold of the holding before it ended at the venue (bookStopSale,
  // with a stop for what is left); takes the twin lock, and does nothing when the twin is gone or
  // names another stop than it did when probed.
  void settleStopSale(const base::Context& ctx, const store::Twin& probed,
                      const broker::StopSale& sale, const std::string& unconfirmed);
  // Keeps on the twin what the venue answered of its stop placed without a verdict (none: the
  // id leaves the twin for the record of what may still rest once the read-back window has
  // passed -- kLostOrderReadbackPasses answered passes and kLostOrderReadbackTime since it was
  // sent; resting: it is the twin's stop), and ends the wait on an id the venue will never answer
  // for (or could not be asked about for kLostOrderSilenceLimit): the stop may have sold, so the
  // twin's size is no longer proven (SizeUnknownReason: this app closes none of it) and the user is
  // told, in a failure report, what to check. Takes the twin lock.
  void keepUnconfirmedStopAnswer(const base::Context& ctx, const store::Twin& probed,
                                 const std::string& venue, const exec::UnconfirmedStop& found);
  // Each pass, what became of the orders the record of what may still rest names and no twin
  // does; and before a close, those orders and a stop sized to the twin beside others' share,
  // cancelled and confirmed gone, or the reason the close waits (resting_record.cpp).
  void settleRestingOrders(const base::Context& ctx);
  base::Result<exec::CancelledLegs> clearStopsBeforeClose(
      const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
      const store::Twin& twin);
  // The same with the twin lock held by the caller. False when the twin is gone, names another
  // stop than it did when probed, or could not be removed.
  bool retireStopFilledTwinLocked(const base::Context& ctx, const store::Twin& probed,
                                  const std::string& order, double avg_fill, double filled_qty = 0,
                                  bool take_profit = false);
  // Retires a twin whose leg the venue shows flat and whose own stop or take-profit (each of the
  // whole position) filled, at that order's fill; nothing when the leg is not flat, cannot be
  // read, or none of its orders is known to have filled.
  void settleClosedLeg(const base::Context& ctx, const store::Twin& twin,
                       const std::shared_ptr<exec::Executor>& executor);

  // ---- what a read-back says (readback_say.cpp) ----
  //
  // A read-back looks once per pass for up to kLostOrderSilenceLimit: a line for every pass
  // would bury the log (hours of lines at a short poll interval). Says line for the read-back of
  // the intent key when it starts, when what it finds (state) changes, and every
  // kReadbackSayEvery while nothing does.
  void sayReadback(const std::string& key, const std::string& state, const std::string& line);

  // ---- orders whose outcome is not recorded yet (intents.cpp) ----
  //
  // Every order of an entry or exit is recorded before it goes out and ended once its outcome
  // is written (store/order_intents.h). An order whose answer was lost, or that was on its way
  // when the app stopped, is read back at the venue once per pass for a window of at least
  // kLostOrderReadbackTime and kLostOrderReadbackPasses passes on which the venue answered,
  // booked when found, and never sent again; when the window ends with nothing found, or the
  // venue cannot be asked for kLostOrderSilenceLimit, the user is told to check the venue. The
  // callers hold twinMu_ unless said otherwise.

  // The intents in use: Intents, else a store of this poller's own in memory.
  store::OrderIntents& intents();
  // One pass over the recorded intents: reads back what is lost, books what is found, gives up
  // what the window has closed on, and drops what is done once its signal was marked seen.
  // Takes twinMu_. Runs on every signal poll, paused or not: settling what was already sent is
  // not acting on a new signal.
  void settleOrderIntents(const base::Context& ctx);
  // The outcome of a signal while its order is being read back (not settled) or once that
  // ended (settled); none when no intent of the signal is recorded.
  std::optional<Processed> heldByOrderIntent(const std::string& slug, const zelvor::Signal& signal,
                                             Outcome& outcome);
  // Drops the ended intents of a signal that was marked seen and saved.
  void forgetOrderIntents(const std::string& slug, std::int64_t signal_id);
  // The oldest signal of the agent whose entry or exit order is on its way or being read back;
  // none when no signal of the agent is held so.
  std::optional<std::int64_t> oldestSignalHeldByOrder(const std::string& slug);
  // Whether an entry of the leg is on its way or being read back, or (watched) still looked for
  // past its window (an empty connection on either side matches any). The market is compared by
  // its name under names: an intent written under another spelling of it is one of the leg.
  bool entryPendingOn(std::string_view connection_id, std::string_view symbol,
                      std::string_view side, const MarketNames& names, bool watched = true);
  // Ends a close's intent when the road that recorded it is done with the close; a crash
  // leaves it behind.
  struct orderIntentGuard {
    Poller* poller = nullptr;
    std::string key;
    orderIntentGuard() = default;
    orderIntentGuard(Poller* p, std::string k) : poller(p), key(std::move(k)) {}
    orderIntentGuard(orderIntentGuard&& other) noexcept
        : poller(std::exchange(other.poller, nullptr)), key(std::move(other.key)) {}
    orderIntentGuard(const orderIntentGuard&) = delete;
    orderIntentGuard& operator=(const orderIntentGuard&) = delete;
    orderIntentGuard& operator=(orderIntentGuard&&) = delete;
    ~orderIntentGuard();
  };
  // Records the close of close_pct percent of the twin before it goes out (closeLeg): an exit
  // signal's under the signal, any other under the twin. A failed write is logged and the close
  // goes on: holding a close back is the greater harm. The record keeps how it goes out: its
  // client order id, the stop it cancels first, whether the venue cannot show the holding, and
  // what the venue held of the leg (its coin balance when blind; 0: not read).
  struct closeSending {
    std::string clientOrderID;
    exec::RestingStop stop;
    bool blind = false;
    double venueQty = 0;
    // The client order id this app's stop is put back under should the close not go through.
    std::string rearmStop;
    // A close the venue already carried out (the opposing-side rule's, in an entry's order): its
    // answer, written with the record, which is kept under key when one is given (the entry's
    // own record, which it takes over in the same write).
    std::optional<exec::CloseFill> answered;
    std::string key;
    bool wentOut = false;  // it went out already, its answer lost
    // The entry's record this close was sent for, kept for the entry's own order (an entry whose
    // read-back goes on, a signal's record): written in the same write as the close's record,
    // saying that the close is booked there, so that a read-back never books it again.
    std::optional<store::OrderIntent> alongside;
  };
  orderIntentGuard recordCloseSending(const store::Twin& twin, double close_pct,
                                      const closeCause& cause, const std::string& venue,
                                      const closeSending& sending);
  // Notes on the close's record, just before it goes out, that it is going out, whether its stop
  // was cancelled and what it sends (0: unknown; none: the record's stands); on a blind venue the
  // coin balance is read again first. A failed note fails, and the close is not sent.
  base::Result<void> noteCloseGoingOut(const base::Context& ctx,
                                       const std::shared_ptr<exec::Executor>& executor,
                                       const store::Twin& twin, const std::string& key, bool blind,
                                       bool stop_cancelled, std::optional<double> sent);
  // Notes the venue's answer to the close on its record, before the twin is written.
  void noteCloseAnswered(const std::string& key, const exec::CloseFill& fill);
  // Notes on the close's record, before its request goes out, what this app's stop had sold of
  // the holding before the close took it; a failed note fails, and the close is not sent.
  base::Result<void> noteCloseStopSold(const std::string& key, const broker::StopSale& sold);
  // The free balance of the twin's coin on a venue that holds coins; 0 when it cannot be read.
  double coinBalance(const base::Context& ctx, exec::Executor& executor, const store::Twin& twin);
  // A fresh client order id for a close on the connection, naming it and carrying when it was
  // made (broker::CloseClientOrderID).
  static std::string closeClientOrderID(std::string_view connection_id);
  // Why the twin cannot be closed now: a close of it sent before the app stopped has not been
  // read back at the venue yet (a second one could close what the first already closed);
  // none when nothing holds it.
  base::Error closeHeldByIntent(const store::Twin& twin);

  // A manual entry on its way through placement and booking: what its booking needs.
  struct manualBooking {
    std::string slug;
    std::string symbol;
    std::string side;
    std::optional<double> stop;
    std::optional<double> takeProfit;
    std::optional<zelvor::ExecAgentConfig> config;
    std::shared_ptr<exec::Executor> executor;
    std::string discriminator;  // "sig-<id>" or "manual-..."
    std::optional<std::int64_t> signalID;
  };
  // Steps 16-21 of a manual entry: a resting order is only logged; a fill becomes the twin,
  // the open report and the trade-log entry.
  void bookManualEntry(const base::Context& ctx, const manualBooking& m, const exec::Fill& fill);
  // Books a manual options fill; the USD entry price.
  double bookManualOption(const base::Context& ctx, const std::string& slug,
                          const std::optional<zelvor::ExecAgentConfig>& config,
                          const std::shared_ptr<exec::Executor>& executor, const exec::Fill& fill,
                          const optionsEntryPlan& plan, const std::string& nonce);
  // Records an entry order (automatic, by hand, or an option by hand) before it goes out.
  // The order's BeforeSend is set to note on the record, just before it goes out, that it did.
  base::Result<void> recordEntrySending(store::OrderIntent intent, exec::Order& order,
                                        const zelvor::Signal* signal, const optionsEntryPlan* plan,
                                        std::optional<std::int64_t> manual_signal_id,
                                        const std::string& nonce, const std::string& venue);
  // Opens the read-back window of an order (an entry, a close) whose answer was lost; failure
  // is the lost answer. False when the order has no record, or the change could not be written.
  bool markOrderUnknown(const std::string& key, const base::Error& failure);
  // Ends the intent of a signal's order that its road has finished with: done when the signal
  // settled, removed when it will be processed again. An intent under read-back is left.
  void finishSignalIntent(const std::string& key, const Processed& result);
  // Ends an exit signal's close intent "done" (outcome as the signal's row has it), once the
  // row is written: a replay of the signal after a crash then settles it as it ended.
  void endExitIntent(const std::string& key, std::string_view outcome, const std::string& reason);
  // The twin an entry's record booked: the one that names the entry's client order id (or, of a
  // twin that names none, one of the agent's opened on the leg since the order went out).
  std::optional<store::Twin> twinBookedBy(const base::Context& ctx, const store::OrderIntent& in);
  // What an entry's booking still owed once its twin was written before the app stopped: the
  // trade-log row and, for a signal's entry, the signal's row (each only when missing), and the
  // sales of its earlier stops still on its record. False while a sale could not be taken off
  // the holding: the record stays for the next pass.
  bool finishBookedEntry(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                         const store::OrderIntent& in, const store::Twin& twin,
                         const std::string& venue, const zelvor::Signal* signal);
  // Takes the stop sales still on the entry's record off its booked twin, striking each off the
  // record once the twin shows it; false when one could not be taken.
  bool bookOwedStopSales(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                         const store::OrderIntent& in, const store::Twin& twin);
  // Opens the twin's trade-log row (entry) unless the leg's open row is already the twin's own:
  // what a booking cut off by a crash still owes.
  void openMissingTradeRow(const store::Twin& twin, store::TradeEntry entry);
  // Whether the signal-log holds a row of the signal.
  bool signalRowWritten(const std::string& slug, std::int64_t signal_id) const;
  // What a close's road still owed once the twin showed the close (gone, or reduced by it):
  // the sweep or the remainder's stop, the trade-log row, the exit signal's row; then the
  // intent ends. before is the twin as the close found it, left the twin now (none: gone).
  void finishBookedClose(const base::Context& ctx, const store::OrderIntent& in,
                         const exec::CloseFill& fill, const std::optional<store::Twin>& before,
                         const std::optional<store::Twin>& left, const zelvor::Signal& signal,
                         const std::string& venue_named);
  // A lost manual order, looked up at once: its fill (the caller books it), the venue's verdict
  // when it ended it, else a ManualOutcomeUnknownError while the read-back window looks for it.
  base::Result<exec::Fill> lostManualOrder(const base::Context& ctx, const std::string& key,
                                           exec::Executor& executor, const exec::Order& order,
                                           const base::Error& failure, std::string_view what);
  // The one "failed" row and report of an automatic entry whose order may stand at the venue,
  // naming market and client order id; silent when the venue could not be asked at all.
  Processed lostEntryGiveUp(const base::Context& ctx, const std::string& slug,
                            const zelvor::Signal& signal, std::string_view symbol,
                            std::string_view side, const std::string& venue,
                            std::string_view client_order_id, std::string_view failure,
                            std::string_view why, Outcome out, bool silent = false);
  // One read-back of a recorded entry, of a close of any road, of a watched close (see
  // settleOrderIntents, watched_close.h).
  void settleEntryIntent(const base::Context& ctx, store::OrderIntent intent);
  void settleCloseIntent(const base::Context& ctx, store::OrderIntent intent);
  void settleWatchedClose(const base::Context& ctx, const store::OrderIntent& in);
  // The close of the intent read back by its client order id (on a venue that holds positions);
  // none when it cannot be (a failed look-up: unread; an answer that cannot say "none" of the id:
  // untold; a close with no id), or when the venue holds no order under it (absent).
  std::optional<exec::FoundClose> findCloseByID(const base::Context& ctx, exec::Executor& executor,
                                                const store::OrderIntent& in, bool& absent,
                                                base::Error& unread, base::Error& untold);
  // Whether the intent's close went out under its client order id (not a ticket closed by its
  // ticket alone), so that the venue knowing no order under it says the close was not taken.
  static bool closeWentOutNamed(exec::Executor& executor, const store::OrderIntent& in);
  // The executor the intent's order went out through; none when the agent's connection is now
  // another one, or is not known yet (connectionSettingsPending).
  std::shared_ptr<exec::Executor> intentExecutor(const store::OrderIntent& intent,
                                                 std::optional<zelvor::ExecAgentConfig>& config);
  // True while the execution configuration, which names each agent's connection, has not loaded
  // (a fetch that failed at start-up keeps nothing): a read-back cannot reach the venue yet.
  bool connectionSettingsPending() const;
  // Why a read-back of the intent's order ("order" or "close", what) has no executor; answered:
  // whether that stands as one (another connection now), or tells nothing (not known/buildable).
  std::string noReadbackExecutor(const store::OrderIntent& intent, std::string_view what,
                                 bool& answered) const;
  // What the venue holds on an entry's leg (its position, or its coins) beyond what the
  // connection's twins of it hold, and whether that could be read. It shows that something no
  // twin explains is there, never that the entry did not fill.
  std::pair<double, bool> heldBesideTwins(const base::Context& ctx,
                                          const std::shared_ptr<exec::Executor>& executor,
                                          const store::OrderIntent& in);
  std::shared_ptr<store::OrderIntents> ownIntents_ =
      std::make_shared<store::OrderIntents>();  // when Intents is unset
  // The close whose read-back is being settled (its intent's key), under twinMu_: the stop it
  // puts back, or re-arms for what it left, is its own, and not held back by its own record.
  std::string settlingClose_;
  // Why no stop may be placed or moved for the twin now: a close of it is being read back at the
  // venue (should it have sold the holding, a stop sized to the whole would sell it again);
  // none when nothing holds it.
  base::Error stopHeldByCloseReadBack(const store::Twin& twin);

  // ---- the signal roads (process.cpp, placement.cpp, exit.cpp) ----

  // Tests reach the internal operations through these.
  friend class PollerPeer;
  friend class PollerTestPeer;
  friend class OptionsPeer;
  friend class ProtectionPassPeer;

  // The result of the own-strategy AI gate: proceed to placement, or end the road with the
  // outcome and done flag.
  struct ownGateResult {
    Outcome outcome;
    bool proceed = false;
    bool done = false;
  };

  // A closing signal's road: finds the twin the signal closes and closes it, all of it or
  // the signal's fraction. Takes the twin lock itself.
  // The signal's market is found under the names of the agent's connection.
  Processed processExit(const base::Context& ctx, const std::string& slug,
                        const zelvor::Signal& signal, Outcome outcome, const MarketNames& names);
  // Placement and bookkeeping of an entry that passed every gate and has a size.
  Processed placeEntry(const base::Context& ctx, const std::string& slug,
                       const zelvor::Signal& signal, Outcome outcome, const std::string& side,
                       const exec::Order& order,
                       const std::optional<zelvor::ExecAgentConfig>& config,
                       const std::shared_ptr<exec::Executor>& executor,
                       const optionsEntryPlan* plan = nullptr);
  // One entry on its way through placement: what every step of it reads.
  struct entryPlacement {
    const std::string& slug;
    const zelvor::Signal& signal;
    const std::string& side;
    const exec::Order& order;
    const std::optional<zelvor::ExecAgentConfig>& config;
    const std::shared_ptr<exec::Executor>& executor;
    const optionsEntryPlan* plan = nullptr;  // an options entry's plan
    // The symbol its reports carry: the cloud's own, which the service recognises (an option's
    // contract as planned); the twin and the trade log book the order's, the market's name on
    // the connection.
    const std::string& reported() const { return plan != nullptr ? order.Symbol : signal.Symbol; }
  };
  // The bookkeeping of a placed entry: a resting order is reported, a fill becomes the twin,
  // the open report, the trade-log entry and the "executed" row. Runs under the twin lock.
  Processed bookEntry(const base::Context& ctx, const entryPlacement& e, Outcome outcome,
                      const exec::Fill& fill);
  // A stop an earlier try of an entry placed, which the venue shows filled.
  struct filledStop {
    std::string clientID;  // the id it went out under
    exec::FoundProtective found;
  };
  // Books an entry a read-back found, as its road would have (by hand: with its discriminator and
  // signal id), and strikes off its record.
  void bookFoundEntry(const base::Context& book, const store::OrderIntent& in,
                      const std::string& nonce, std::optional<std::int64_t> manual_signal_id,
                      const entryPlacement& e, Outcome out, const exec::Fill& fill);
  // Looks an entry's order up (found), booking one netted as it landed as late_landing.h says.
  bool landLate(const base::Context& ctx, const base::Context& book, exec::EntryFinder& finder,
                const store::OrderIntent& in, const std::string& nonce,
                std::optional<std::int64_t> manual_signal_id, const entryPlacement& e,
                const Outcome& out, base::Result<std::optional<exec::Fill>>& found);
  // Retires the twin just booked for a cut-off entry whose stop, placed before the restart, the
  // venue shows filled: closed by that stop, at its fill.
  void retireStoppedEntry(const base::Context& book, const store::OrderIntent& in,
                          const filledStop& stop);
  // What became of an entry's order: booked, refused, failed or of unknown outcome.
  Processed entryPlaced(const base::Context& ctx, const entryPlacement& e, Outcome outcome,
                        const base::Result<exec::Fill>& filled);
  // A flip whose close went through and whose opening order failed: final, reported.
  // The opposing-side rule refused the entry, or reduced the held opposite position in its
  // place (what that did booked already): final, said in the signal's log and never placed again.
  Processed entryRefusedByRule(const entryPlacement& e, Outcome outcome,
                               const broker::OpposingSideRefusal& refusal);
  Processed entryFlipHalfDone(const base::Context& ctx, const entryPlacement& e, Outcome outcome,
                              const broker::OpposingFlipPartialError& flip);
  // An ordinary failure of an entry: counted, and given up with a row and a report at the last try.
  Processed entryFailed(const base::Context& ctx, const entryPlacement& e, Outcome outcome,
                        const base::Error& err);
  // A fill the venue confirmed without a price: reported, never placed again, no twin.
  Processed entryUnpriced(const base::Context& ctx, const entryPlacement& e, Outcome outcome,
                          const base::Error& err);
  // An entry whose order may have reached the venue without a verdict: never placed again. It
  // is read back by its client order id where the executor can (booked when found, else looked
  // for over the read-back window); otherwise the user is told to check the venue.
  Processed entryOutcomeUnknown(const base::Context& ctx, const entryPlacement& e, Outcome outcome,
                                const base::Error& err);
  // Handles a liquidity check that ran and blocked: counts a retriable block, settles the rest.
  Processed liquidityBlocked(const std::string& slug, const zelvor::Signal& signal, Outcome outcome,
                             const LiquidityVerdict& verdict);
  // The order quantity of an automatic entry (0 with the reason when it cannot be sized). On an
  // OKX inverse connection, which trades USD notionals, it is the coin quantity's worth in USD
  // at the signal's price.
  sizing::Sized orderQuantity(const base::Context& ctx, const std::string& slug,
                              const std::optional<zelvor::ExecAgentConfig>& config,
                              std::optional<double> signal_price, std::string_view symbol = "");
  BreachVerdict breachRefusal(const base::Context& ctx, std::string_view symbol,
                              std::string_view side, exec::Executor* executor, double entry,
                              double stop, double quantity);
  LiquidityVerdict evalLiquidityGate(const base::Context& ctx, std::string_view side,
                                     double quantity, const zelvor::Signal& signal);
  ownGateResult gateOwnStrategyEntry(const base::Context& ctx, const std::string& slug,
                                     const zelvor::Signal& signal, const std::string& side,
                                     const exec::Order& order, Outcome outcome);

  // ---- executor resolution (executors.cpp) ----

  // The executor the read-only questions ask about a twin, resolved without a word.
  struct twinQuestionExecutor {
    std::shared_ptr<exec::Executor> executor;  // none: answer without one
    bool otherConnection = false;              // the agent now points at another connection
    bool orphaned = false;  // the twin has a connection but its agent no configuration
  };
  twinQuestionExecutor questionExecutorFor(const store::Twin& twin);

  // The agent's executor: the default one without a configuration or without a factory, else
  // the factory's for the configuration (none, logged, when the factory fails).
  std::shared_ptr<exec::Executor> executorFor(std::string_view slug,
                                              const std::optional<zelvor::ExecAgentConfig>& config);
  std::shared_ptr<exec::Executor> executorForSlug(std::string_view slug);
  // The executor of an open twin, acting for its leg (exec::ForLeg); none when the agent now
  // points at another connection than the one the twin was opened on, or has no configuration
  // for a twin with a connection.
  std::shared_ptr<exec::Executor> executorForTwin(const store::Twin& twin);
  // The refusal, as a whole sentence, of an entry (what: "placed") or adoption ("adopted") of
  // connection on the leg (symbol, side) where another connection of the same account holds a
  // twin of the symbol (exec::PositionAccountReader): on the same side where the venue keeps one
  // stop and take-profit for an account's whole position (it would move the other position's
  // stop), on the other side where the venue nets the account's sides into one position (it
  // would reduce the other connection's position; unless this connection's account holds nothing
  // of that side, or the venue names two accounts). Also when the venue cannot say. Empty: it may
  // go. Reads the venue: called before the twin lock.
  std::string sharedLegRefusal(const base::Context& ctx, exec::Executor& executor,
                               const std::string& connection, const std::string& symbol,
                               const std::string& side, std::string_view what = "placed");
  // sharedLegRefusal's two halves, over the other connections' twins of the symbol on the same
  // side and on the other side.
  std::string sameLegRefusal(const base::Context& ctx, exec::Executor& executor,
                             exec::PositionAccountReader& mine, const std::string& connection,
                             const std::string& symbol, const std::string& side,
                             std::string_view what, const std::vector<store::Twin>& others);
  std::string nettedLegRefusal(const base::Context& ctx, exec::Executor& executor,
                               exec::PositionAccountReader& mine, const std::string& connection,
                               const std::string& symbol, const std::string& side,
                               std::string_view what, const std::vector<store::Twin>& others);
  // The one name of the market symbol names on the executor's connection, under which a leg of
  // it is booked (exec::MarketNamer; without one, the symbol trimmed and in capitals). A failure
  // when the connection's connector cannot be built.
  static base::Result<std::string> marketName(const base::Context& ctx, exec::Executor& executor,
                                              std::string_view symbol);
  // How the executor's connection names markets; a failure when its connector cannot be built.
  static base::Result<MarketNames> namesOf(const base::Context& ctx, exec::Executor& executor);
  // How the connection names markets, through the executor of an agent configured on it; the
  // plain naming when no agent is, or its connector cannot be built.
  MarketNames namesOnConnection(const base::Context& ctx, std::string_view connection_id);
  // The symbol under which the twins on the connection (any, when empty) book the market named
  // name, of the side when one is given: a leg booked before every road booked market names
  // keeps the spelling it was booked under; otherwise name itself. Twin look-ups take it, so
  // that such a leg is found under its market's name.
  std::string twinSymbolFor(const MarketNames& names, std::string_view connection_id,
                            const std::string& name, std::string_view side = {}) const;
  // Every spelling under which the twins on the connection (any, when empty) book the market
  // named name (of the side, when one is given), one per spelling whatever its case. More than
  // one is several twins of one market, which a road that acts on one twin never chooses between
  // by spelling (an older build booked the agent's leg and the user's adoption of it apart).
  std::vector<std::string> spellingsOf(const MarketNames& names, std::string_view connection_id,
                                       const std::string& name, std::string_view side = {}) const;
  // The symbol to look the twins of the market symbol names on the connection up by (close and
  // protect by symbol): twinSymbolFor of its name there.
  twinMarket marketOnConnection(const base::Context& ctx, std::string_view connection_id,
                                std::string_view symbol);
  // The twins of the leg on the connection (an empty connection on either side matches any)
  // whose symbol names the market symbol names, under whatever spelling each was booked.
  std::vector<store::Twin> legsOfMarket(const MarketNames& names, std::string_view connection_id,
                                        std::string_view symbol, std::string_view side) const;
  // Per market name, the sides the twins on the connection hold (HeldSidesOn, keyed by name).
  store::SidesBySymbol heldMarketsOn(const MarketNames& names,
                                     std::string_view connection_id) const;

  // ---- stops nobody holds (stop_enforcement.cpp) ----

  // Whether the desktop protection pass holds this twin's stop: it is armed, and the twin is one
  // the pass protects (an own strategy's or a manual trade's).
  bool appEnforcesStop(const store::Twin& twin) const;
  // Once per connection: a live connection of the configuration whose venue holds no stop
  // while the desktop protection pass is off is said in a whole sentence.
  void warnUnenforcedStops();
  // Once per connection: an entry whose stop is not at the venue and that the desktop will not
  // enforce either is said in a whole sentence.
  // A take-profit of the twin that its venue does not hold (a venue that rests only the stop of a
  // holding) and that nothing else enforces, said in a whole sentence when it is set.
  void noteUnheldTakeProfit(const store::Twin& twin, exec::Executor& executor);
  void noteUnenforcedEntryStop(const std::string& slug, const std::string& connection,
                               const std::string& venue);
  // Once per connection, at the first loading of the configuration that names it: the stops and
  // take-profits of an earlier build of this app (ids that name no connection, which no road of
  // this one moves or sweeps) found resting on a leg the venue shows flat, and that no position's
  // record names, are said to the user one by one -- market, id and what each would do -- and
  // left alone. A venue that cannot tell is asked again at the next loadings, up to a limit.
  void noteEarlierBuildsOrders(const base::Context& ctx);

  // ---- options and live accounts (options_entry.cpp) ----

  // Whether the agent's connection trades real money. It counts as a test connection only when
  // the cloud's row and the credentials its orders go out with (the executor's
  // exec::NetworkReporter) both say testnet; paper and webhook connections trade no real money;
  // an asset class this app does not know (or none: the connector could not be built) is
  // treated as live, and marked unknown.
  struct liveConnection {
    bool live = false;
    bool unknown = false;  // live only because the asset class is unknown
    std::string connectionID;
  };
  liveConnection connectionIsLive(std::string_view slug,
                                  const std::optional<zelvor::ExecAgentConfig>& config);
  // Whether the agent's connection can hold options: Deribit, or the user's webhook.
  bool optionsAvenue(std::string_view slug, const std::optional<zelvor::ExecAgentConfig>& config);

  // ---- the options road (options_plan.cpp, options_booking.cpp) ----
  //
  // The planners read only the poller's fields and the venue's options book; the booking runs
  // under the twin lock the caller holds from the order's placement.

  // The premium cap in USD: the smaller positive of OptionsMaxPremiumUSD and the
  // configuration's max_notional_usd, 0 for none.
  double optionsPremiumCapUSD(const std::optional<zelvor::ExecAgentConfig>& config) const;
  // Contracts of the configuration's size at a limit in coin, or why it cannot be sized.
  optionsSized optionsContracts(const base::Context& ctx,
                                const std::optional<zelvor::ExecAgentConfig>& config, double limit,
                                double forward);
  // A Deribit plan priced against the venue's best ask, or a refusal.
  optionsPlanned planOptionsEntry(const base::Context& ctx, const zelvor::Signal& signal,
                                  const std::optional<zelvor::ExecAgentConfig>& config,
                                  const std::shared_ptr<exec::Executor>& executor);
  // A plan forwarded to the user's webhook at the agent's premium, or a refusal.
  optionsPlanned planWebhookOptionsEntry(const zelvor::Signal& signal,
                                         const std::optional<zelvor::ExecAgentConfig>& config);
  // Books a filled automatic options entry; the signal is then finished.
  Processed bookOptionsEntry(const base::Context& ctx, const std::string& slug,
                             const zelvor::Signal& signal, Outcome outcome,
                             const std::optional<zelvor::ExecAgentConfig>& config,
                             const std::shared_ptr<exec::Executor>& executor,
                             const exec::Fill& fill, const optionsEntryPlan& plan);
  // The twin, open report and trade-log row of an options fill: (USD entry price, record id).
  std::pair<double, std::string> recordOptionsFill(const base::Context& ctx,
                                                   const optionsFillRecord& rec);
  // Ends the road of a refused options entry: a retriable refusal keeps the signal for up to
  // three tries, a final one settles it with a row and a failure report.
  Processed optionsRefusalOutcome(const base::Context& ctx, const std::string& slug,
                                  const zelvor::Signal& signal, Outcome outcome,
                                  const optionsRefusal& refusal);

  // ---- options at expiry (options_settlement.cpp) ----
  void warnExpiryOnce(const store::Twin& twin, base::Time expires_at);
  void settleExpiredOption(const base::Context& ctx, const store::Twin& twin,
                           const options::DeribitOption& opt);
  void settleForwardedOption(const base::Context& ctx, const store::Twin& twin,
                             const options::DeribitOption& opt);
  // Books the payoff at the delivery index under the twin lock, for the twin as it is then.
  void bookSettlement(const base::Context& ctx, const options::DeribitOption& opt, double index,
                      const store::Twin& seen, const std::string& note);

  // ---- signal-log rows and failure reports (signal_log.cpp) ----

  // Writes one signal-log row unless the same row (outcome and reason) was already written for
  // the signal since it was last settled.
  void appendSignalLogDetail(const std::string& slug, const zelvor::Signal& signal,
                             std::string_view outcome, std::string_view reason, bool retriable,
                             bool overridable);
  void appendSignalLog(const std::string& slug, const zelvor::Signal& signal,
                       std::string_view outcome, std::string_view reason, bool retriable);
  bool firstSignalLogRow(const std::string& slug, std::int64_t signal_id, std::string_view outcome,
                         std::string_view reason);
  // Reports one failure to the cloud service; never fails (a failed report is logged).
  // keep: the client order ids the reason names for the user to look for, which redaction
  // leaves as they are.
  void reportExecFailureAs(const base::Context& ctx, std::string_view source,
                           const std::string& slug, std::string_view symbol, std::string_view side,
                           std::string_view reason, std::optional<std::int64_t> signal_id,
                           const std::vector<std::string>& keep = {});
  void reportExecFailure(const base::Context& ctx, const std::string& slug, std::string_view symbol,
                         std::string_view side, std::string_view reason,
                         std::optional<std::int64_t> signal_id,
                         const std::vector<std::string>& keep = {});

  // ---- closing twins (twin_close.cpp, report_price.cpp) ----
  //
  // The callers hold twinMu_. Only the venue close fails; every later write and report is
  // logged and the close stands.

  // A close on its way: the venue's answer, what a remainder records as LastReducedBy, and the
  // close's intent, which ends when this goes away (once the caller wrote what the close did).
  struct sentClose {
    base::Result<exec::CloseFill> result;
    std::string reducedBy;
    orderIntentGuard intent;
    bool readBack = false;  // no answer came back: its record is kept to be read back
  };
  // The one venue close of a twin (by ticket, opened size or symbol and side), recorded before
  // it goes out; none while its earlier close is read back. What this app's stop sold before the
  // close took it is booked first: twin (the caller's copy) then holds what is left.
  sentClose closeLeg(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                     store::Twin& twin, double close_pct, const closeCause& cause = {});
  // A close sent before under the twin's CloseAgainClientOrderID that the venue shows now is
  // read back as this app's, under key (none: one written now), and its watch ends (an error).
  base::Error takeBackEarlierClose(const base::Context& ctx,
                                   const std::shared_ptr<exec::Executor>& executor,
                                   store::Twin& twin, std::string key);
  // The venue close itself, once closeLeg has checked and recorded it: the twin's own quantity
  // (close_pct percent of it), never the whole position. held is what the venue holds of the leg
  // (0: not asked; none: asked, and the venue did not say).
  base::Result<exec::CloseFill> closeAtVenue(const base::Context& ctx,
                                             const std::shared_ptr<exec::Executor>& executor,
                                             const store::Twin& twin, double close_pct,
                                             std::optional<double> held,
                                             const exec::CloseNaming& naming);
  // For an executor that closes a percent of the venue's position: the percent that closes
  // close_pct percent of the twin. close_pct itself, unless the venue holds more of the leg
  // (held) than the twin, when only the twin's share of it is closed; none when what the venue
  // holds could not be read (the twin's share of it cannot be told).
  std::optional<double> ownShareOfVenue(const store::Twin& twin, double close_pct,
                                        std::optional<double> held);
  // Closes close_pct percent of the twin, then clears or reduces it, re-arms this app's stop
  // for a remainder, closes the trade-log row of an emptied twin and reports to the cloud with
  // the cause's note. A remainder records the cause's reducedBy in the same twin write.
  closeOutcome closePositionCore(const base::Context& ctx,
                                 const std::shared_ptr<exec::Executor>& executor, store::Twin twin,
                                 double close_pct, const closeCause& cause);
  // What closePositionCore does once the venue closed close_pct percent of the twin (fill): the
  // twin cleared or reduced (a remainder recording reduced_by, its stop sized again), the
  // protective orders of an emptied twin swept, its trade-log row closed, the cloud told.
  closeOutcome bookClose(const base::Context& book, const std::shared_ptr<exec::Executor>& executor,
                         const store::Twin& twin, const exec::CloseFill& fill, double close_pct,
                         const std::string& reduced_by, const closeCause& cause);

  // ---- an entry netted against a leg this app holds (netted_entry.cpp) ----
  //
  // Where a venue keeps one position per market, the opposing-side rule turns an entry against a
  // held opposite position into a reduce-only close of it ("net"), or closes it and opens the
  // rest ("flip"). When that position is a leg this app holds on the connection, the close is
  // this app's: what the venue did is booked on the leg's twin as any close of it is, so that the
  // twin, its stop and the cloud record say what the venue holds.

  // The entry of one road whose order may meet the rule.
  struct nettedEntry {
    std::shared_ptr<exec::Executor> executor;
    std::string connection;  // the leg connection
    std::string slug;
    std::string symbol;  // the market, as the order named it
    std::string side;    // the entry's: "long" or "short"
    std::string source;  // the failure report's source label
    std::optional<std::int64_t> signalID;
    // The entry's own record, which the close's takes over in one write when the close is all
    // the order did (no entry is left to read back under its id); empty: recorded on its own.
    std::string entryKey;
    std::string step;  // a caller's step the entry's record carries (with entryKey only)
    std::string told;  // what the caller of the step is told of the entry
    // The entry's own record, kept (for its own order, or for its signal) when the close does
    // not take it over: it notes in the same write as the close's record that the close is
    // booked, or once it is said, so that the close is never booked twice.
    std::string settles;
  };
  // What bookNettedClose made of the rule's close.
  enum class nettedBooking {
    kBooked,    // booked on the one twin of the leg
    kUsersOwn,  // no twin of the connection holds the leg: nothing of this app's shrank
    kSaid,      // several twins, or no quantity said: the user was told, nothing changed
  };
  // The twins of the connection on the leg the entry would be netted against: those of its
  // market on the other side.
  std::vector<store::Twin> nettableTwins(const base::Context& ctx, const nettedEntry& e);
  // Refuses (a sentence) an entry in mode that the venue would net against a leg of which this
  // app holds several twins on the connection: which of them the close took could not be told.
  // Empty when it may go.
  std::string severalNettedTwinsRefusal(const base::Context& ctx, const nettedEntry& e,
                                        std::string_view mode, double quantity);
  // Books what the rule's close did (closed) on the one twin of the connection that holds the
  // leg it closed. Nothing when no twin holds it (the user's own position). Where several do,
  // or the venue did not say what it closed, nothing is guessed: the user is told (log and
  // failure report) and the twins stay. True when it booked.
  nettedBooking bookNettedClose(const base::Context& book, const nettedEntry& e,
                                const broker::OpposingClose& closed);
  // The close the rule sent for a manual entry (order, recorded under key) got no answer
  // (failure): the entry's record is read back on the passes that follow, the close under its own
  // client order id (settleEntryIntent), and never sent again. The sentence for the user, as a
  // ManualOutcomeUnknownError.
  base::Error lostNettingClose(const base::Context& book, const std::string& key,
                               const nettedEntry& e, const exec::Order& order,
                               const base::Error& failure);
  // The entry's record under key, noting that the rule's close of it (closed) is settled: booked
  // on its twin, or said. Not written; none when no record is kept under key.
  std::optional<store::OrderIntent> nettingCloseSettled(const std::string& key,
                                                        const broker::OpposingClose& closed);
  // What an automatic entry's record reads as once the rule's close is all its order did
  // (closed, of the held position on the other side): the entry's outcome, as the rule's refusal.
  Processed entryNetted(const base::Context& book, const entryPlacement& e, Outcome out,
                        const broker::OpposingClose& closed);
  // The read-back of the rule's close of an entry (in, its record) on one pass: booked on its
  // twin once the venue shows what it did (the record read again afterwards), else what the
  // look-up came to.
  struct nettingReadback {
    bool settled = false;    // booked or said, now or before
    bool nothing = false;    // the venue ended it with nothing filled
    bool answered = true;    // the venue gave its word on this pass
    bool none = false;       // its word: no order under the close's id
    bool cannotSay = false;  // it answered, and its reads do not reach every order
    std::string why;
    std::optional<broker::OpposingClose> closed;  // what it did, once known
    // An entry by hand whose order was the close alone: its record became the close's, whose
    // road says the rest.
    bool tookOver = false;
  };
  // entry_went: the entry's own order may have gone out after the close (a flip); otherwise the
  // close is all the order did, and an entry by hand's record is taken over by the close's.
  // The record under in.Key notes the close settled once it is; in itself is left as it is.
  nettingReadback readNettingClose(const base::Context& ctx, const base::Context& book,
                                   const store::OrderIntent& in, const entryPlacement& e,
                                   std::optional<std::int64_t> manual_signal_id, bool entry_went);
  // The rule's refusal that says so, carrying what the close did.
  static base::Error nettedEntryError(const std::string& symbol, const std::string& side,
                                      const broker::OpposingClose& closed);
  // How a road's log lines and report name a partial close: subject opens each line ("close
  // BTCUSDT", "manual close of BTCUSDT", "agent alpha signal 3"), note is the fill's report note.
  // A road that saw the fill reports a partial without a price not at all; the read-back of one
  // the app stopped before recording (unpriced) still marks the record partial.
  // A road with words of its own for the lines below gives them (each follows "subject: ");
  // empty ones take the shared words.
  struct partialWording {
    std::string subject;
    std::string note;
    bool reportUnpriced = false;
    std::string reduceFailed;  // "failed to reduce local twin (continuing)"
    std::string unreported;    // "partial close mirrored but NOT reported -- " and why
    std::string reportFailed;  // "partial close mirrored but report-back failed"
  };
  // What is left after a partial close of fill.Quantity of the twin (as it was before the
  // close): the twin reduced (recording reduced_by), this app's stop re-armed for the remainder
  // when the close took it (the twin named one before the close), and the partial reported on
  // record (without its price where none is known). Every road that books a partial close
  // goes through this.
  // Puts this app's stop back at stop for rest (the twin as stored after a partial close took
  // the stop), records what rests, and says when it could not be. With take_profit, the
  // take-profit is placed again for rest as well (orders sized to the twin).
  void rearmRemainder(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                      const store::Twin& rest, std::optional<double> stop, std::string_view subject,
                      std::optional<double> take_profit = std::nullopt);
  void bookPartialRemainder(const base::Context& ctx,
                            const std::shared_ptr<exec::Executor>& executor,
                            const store::Twin& twin, const exec::CloseFill& fill,
                            const std::string& reduced_by, const reportRecord& record,
                            const std::string& connection, const partialWording& words,
                            bool partial_taken = false);
  // Books what this app's stop sold of the twin's holding (it filled in part, and ended or, with
  // kStopStillWorks, still works): the twin smaller by the share not booked yet, in one write that
  // books it (each share once) and, for a stop that ended, names the stop no more (nor the one
  // placed under unconfirmed); the share reported as a partial fill, a protection-log row, and,
  // with kRearmAfterSale, a stop for what is left (twin_close.h). A sale that leaves nothing the
  // venue would sell retires the twin as closed by its stop. False when nothing was booked (the
  // twin gone, the sale booked already, or the twin not written).
  bool bookStopSale(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                    const store::Twin& twin, const broker::StopSale& sale,
                    const std::string& unconfirmed, int how);
  // Books, on the twin an entry just opened, what stops of that entry sold of it before it was
  // booked (an earlier try's stop, before a restart, that filled in part): the entry's own stop
  // already covers only what is left.
  void bookEntryStopSales(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                          const store::Twin& twin, const exec::Fill& fill);
  // Whether remainder of the twin's leg is one its venue will not sell: at or below kDustQty,
  // below the smallest quantity (or the lot) one order of the symbol may carry there, or worth
  // less, at the symbol's price, than the least value one order may carry there. Such a remainder
  // closes the leg on the record.
  bool unsellable(const base::Context& ctx, exec::Executor& executor, const store::Twin& twin,
                  double remainder);
  // Says, once per close, that a close left a remainder too small to sell in the user's account.
  void sayDust(const store::Twin& twin, double remainder, const std::string& venue);
  // Whether a close of close_pct percent of the twin that filled fill takes the leg whole on the
  // record: a whole close the venue filled, or one whose remainder the venue will not sell
  // (unsellable). A remainder left in the account by it is said (sayDust).
  bool closesLeg(const base::Context& ctx, exec::Executor& executor, const store::Twin& twin,
                 const exec::CloseFill& fill, double close_pct);
  // Moves the twin's stop or take-profit at the venue, under the client order ids written down
  // for the move (names); the twin itself is not written.
  exec::ProtectOutcome protectTwin(const base::Context& ctx,
                                   const std::shared_ptr<exec::Executor>& executor,
                                   const store::Twin& twin, const std::string& symbol,
                                   std::optional<double> stop, std::optional<double> take_profit,
                                   const exec::StopNames& names);
  // ---- booking a stop move (stop_book.cpp) ----
  //
  // A stop move of a twin is written down before it goes to the venue (an owedStep), with the
  // client order ids its orders go out under; booked on the twin in one write once the venue
  // answered, and then reported. A restart finds what those ids left at the venue and finishes
  // the move, then what followed it (settleStopMoveIntent).
  //
  // What a move owes besides the twin: see stopMoveRoad.
  // Puts the twin's stop back at level as a move written down before it goes out, and books what
  // rests afterwards on the twin (nothing is reported: the level does not change). rest is the twin
  // as the venue holds it now (its stop id cleared when the stop is gone); earlier names a stop
  // this app placed for it under that client order id that may rest already (a close's put-back cut
  // off by a restart): one resting as asked is kept rather than placed twice. Held while an earlier
  // move of the twin is owed.
  exec::ProtectOutcome rearmStop(const base::Context& ctx,
                                 const std::shared_ptr<exec::Executor>& executor,
                                 const store::Twin& rest, std::optional<double> level,
                                 const std::string& earlier = "",
                                 std::optional<double> take_profit = std::nullopt);
  // Writes down the move of the twin's levels, the ids its orders go out under and the update it
  // reports once booked (its ID and key are filled when it is sent). A move of a twin whose
  // earlier move is still owed is held (owedStep::held), and nothing is written.
  owedStep recordStopMoving(const store::Twin& twin, std::optional<double> stop,
                            std::optional<double> take_profit,
                            zelvor::TrackRealUpdateRequest update, stopMoveRoad road = {});
  // What a booked move still owes after the twin shows it: the report, then the road's row and
  // marker (the manual row and a mirrored row only when not written yet).
  void finishBookedStopMove(const base::Context& ctx, const store::Twin& before,
                            std::optional<double> stop, zelvor::TrackRealUpdateRequest update,
                            const stopMoveRoad& road, base::Time at, std::string_view subject);
  // A step of the twin owed since before a restart that must be carried out before any road
  // moves its stop or closes it; nil when none is.
  base::Error stopHeldByStopMove(const store::Twin& twin);
  // A close of twin that waits on this app's stop whose cancel or sale could not be settled
  // (execution::ErrStopSaleUnread, ErrStopCancelUnsettled) waits without counting a try, for
  // kLostOrderSilenceLimit at most: then what the app holds is no longer proven (the twin's
  // SizeUnknownReason) and the user is told in a failure report naming venue, market and the
  // stop's id. Any other outcome ends the wait. The caller holds twinMu_.
  void endStopWaitAtLimit(const base::Context& ctx, const std::shared_ptr<exec::Executor>& executor,
                          const store::Twin& twin, const base::Error& err);
  // The key of the stop move being settled by its own recovery (it holds nothing then).
  std::string settlingStopMove_;
  // Records on the twin what a stop move (protectTwin) left at the venue, failed or not, in one
  // write: the stop resting now, or, when none is confirmed any more (ErrProtectionLost), no
  // venue stop but the id of one that may still rest unconfirmed, kept for the next move or close
  // to cancel; and the levels when the move went through or its stop landed (the take-profit only
  // when nothing failed). Every road that moves or re-arms a stop records it so. True when the
  // stop asked for rests: the move succeeded, or failed only past the stop.
  bool bookStopMove(const store::Twin& twin, const exec::ProtectOutcome& moved,
                    std::optional<double> stop, std::optional<double> take_profit);
  // Sends the update of a stop move booked on the twin, through the report outbox.
  void reportStopMove(const base::Context& ctx, const store::Twin& twin,
                      zelvor::TrackRealUpdateRequest update, std::string_view subject);
  // One pass over a stop move's intent left by a restart: the move it still owes, found at the
  // venue by the ids it names and finished, then what followed it.
  void settleStopMoveIntent(const base::Context& ctx, const store::OrderIntent& in);
  // The client order id of a stop an earlier try of the step placed (the intent's Earlier ids)
  // that rests at the venue now, else the newest one whose fate the venue could not tell (to be
  // looked for again where it is booked), empty when none rests or may; should several rest, the
  // others are cancelled. Fails when one of them filled (then given in filled, when asked for),
  // or those cancels are not confirmed. What those that ended had sold of the holding before
  // (they filled in part, then were cancelled or expired) is added to sold.
  base::Result<std::string> earlierRestingStop(const base::Context& ctx,
                                               const std::shared_ptr<exec::Executor>& executor,
                                               const store::OrderIntent& in,
                                               std::vector<broker::StopSale>& sold,
                                               std::optional<filledStop>* filled = nullptr);
  // What a restart left of the protective orders a step named with no twin to hold them.
  enum class namedOrdersLeft {
    kNone,       // none rests any more (or none ever did)
    kOwed,       // the venue could not say, or the cancel was not confirmed: the step stays owed
    kUnaskable,  // the venue cannot be asked by id: the user was told the ids to check
  };
  // Those that rest are cancelled and confirmed gone. executor null: the connection is gone.
  namedOrdersLeft cancelNamedOrders(const base::Context& ctx,
                                    const std::shared_ptr<exec::Executor>& executor,
                                    const store::OrderIntent& in, std::string_view subject);

  // Records the resting stop now at the venue on the twin (an empty id clears it), and the stop
  // placed without a verdict that may still land (its client order id; empty: none).
  void rememberRestingStop(const store::Twin& twin, const exec::RestingStop& now);
  // Marks the twin as holding no venue stop after this app cancelled it for a close.
  void forgetVenueStop(const store::Twin& twin);
  // The connection of the agent's configuration; empty without one.
  std::string protectionConnectionID(std::string_view slug) const;
  // The close price in USD for the cloud record, and whether one can be given at all (a
  // coin-priced option needs a forward).
  std::pair<double, bool> reportPrice(const base::Context& ctx,
                                      const std::shared_ptr<exec::Executor>& executor,
                                      const store::Twin& twin, double price);
  // The same for a close fill; none for a close the venue confirmed without a price.
  std::pair<double, bool> reportPrice(const base::Context& ctx,
                                      const std::shared_ptr<exec::Executor>& executor,
                                      const store::Twin& twin, const exec::CloseFill& fill);

  // ---- the open report (open_report.cpp) ----
  //
  // The callers hold twinMu_. An entry's open report is kept on its twin, with the idempotency
  // key it is sent under, until the record id is stamped: a report cut off by a crash or left
  // without an answer is sent again under the same key, so the cloud service names the record
  // it made the first time and never makes a second one.

  struct openReportSent {
    std::string id;        // the record id answered (may be empty)
    base::Error sendErr;   // the report's failure
    base::Error stampErr;  // answered, but the id could not be written onto the twin
    bool kept = false;     // failed, and kept on the twin to be sent again
  };
  // Puts the open report on a twin about to be written (any road that opens one), under a fresh
  // idempotency key and with the time it is first sent; nothing without a reporter.
  void keepOpenReport(store::Twin& twin, const zelvor::TrackRealOpenRequest& report);
  // Sends the report under the twin's key and stamps the answer's record id; a failure ends
  // the pending report only when the service refused it.
  openReportSent sendOpenReport(const base::Context& ctx, const store::Twin& twin,
                                zelvor::TrackRealOpenRequest report);
  // The twin's cloud record id: its own, else the one its pending open report gets when sent
  // again now; empty when there is none.
  std::string recordIDOf(const base::Context& ctx, const store::Twin& twin);
  // Sends again the pending open report of every twin, each without the twin lock, and applies
  // each answer under it. False when it stopped because the cloud service could not be reached.
  bool resendPendingOpenReports(const base::Context& ctx);
  // Applies the answer to the twin's open report (under twinMu_): its record id goes onto the
  // twin that still carries the report and to the reports waiting on it in the outbox; a report
  // the service refused for good, or one too old, is given up.
  openReportSent openReportAnswered(const store::Twin& twin,
                                    const base::Result<zelvor::RealExecutionRecord>& record);
  // Gives up the twin's pending open report, and what waits on it, saying why.
  void dropOpenReport(const store::Twin& twin, const base::Error& why);
  // The open report kept on the twin; an unreadable one is dropped (and said).
  base::Result<zelvor::TrackRealOpenRequest> keptOpenReport(const store::Twin& twin);
  // Says once per report that a pending open report still does not reach the service.
  void noteOpenReportUndelivered(const store::Twin& twin, const base::Error& err);

  // ---- the report outbox (report_outbox.cpp) ----
  //
  // The callers of the record and report helpers hold twinMu_; deliverPendingReports takes it
  // only to apply answers.

  std::shared_ptr<store::ReportOutbox> outbox() const;
  // The record a twin's reports name, resolved before the twin is removed or reduced: its id,
  // or its pending open report sent again now; when that fails too the open report is written
  // to the outbox before the twin goes, and the reference names it by its key.
  reportRecord recordBeforeRemoval(const base::Context& ctx, const store::Twin& twin);
  // The same for a twin that stays: nothing is moved.
  reportRecord recordOf(const base::Context& ctx, const store::Twin& twin);
  // A close or update of a twin's cloud record, written into the outbox (due now) before the
  // twin is removed or reduced, and sent by sendAhead once it has been: a crash in between, or
  // a cloud that does not answer, leaves it in the outbox, and a later pass delivers it under
  // the same key. The pass leaves a report to the road that wrote it while the road holds its
  // handle. Empty when the position has no record or there is no reporter.
  class aheadReport {
   public:
    aheadReport() = default;
    aheadReport(Poller* p, std::string key) : poller_(p), key_(std::move(key)) {}
    aheadReport(aheadReport&& other) noexcept
        : poller_(std::exchange(other.poller_, nullptr)), key_(std::move(other.key_)) {}
    aheadReport(const aheadReport&) = delete;
    aheadReport& operator=(const aheadReport&) = delete;
    aheadReport& operator=(aheadReport&& other) noexcept;
    ~aheadReport() { release(); }
    bool empty() const { return poller_ == nullptr; }
    const std::string& key() const { return key_; }

   private:
    void release();
    Poller* poller_ = nullptr;
    std::string key_;
  };
  // A close is kept under a key named after the twin (closeReportKey), and an update of a share
  // closed after the twin before that share (updateReportKey): whichever road books it, and
  // however often a crash makes it book it again, the cloud service gets it once.
  aheadReport reportAhead(const reportRecord& ref, zelvor::TrackRealCloseRequest req,
                          const store::Twin& twin);
  aheadReport reportAhead(const reportRecord& ref, zelvor::TrackRealUpdateRequest req,
                          const store::Twin& twin);
  template <class Request>
  aheadReport writeAhead(std::string_view kind, std::string key, const reportRecord& ref,
                         Request req, const store::Twin& twin);
  // Sends the report written ahead, under its key: delivered, it leaves the outbox; else it is
  // kept and sent again (one the service calls malformed is given up). The failure of the
  // send is returned (none when nothing was sent, also while it waits for the position's open
  // report or an earlier report of its record), for the caller's own log line.
  base::Error sendAhead(const base::Context& ctx, aheadReport& ahead);
  // An update that changes no twin (a stop moved): written ahead and sent at once.
  base::Error reportUpdate(const base::Context& ctx, const reportRecord& ref,
                           zelvor::TrackRealUpdateRequest req, const store::Twin& twin);
  // The kept close or update sent under its key, the outbox told what became of it: none when
  // delivered, else the failure; given_up when it will not be sent again.
  base::Error sendKept(const base::Context& ctx, store::PendingReport report, base::Time now,
                       bool& given_up);
  bool aheadInFlight(const std::string& key) const;
  // The open report of open_key was answered with record_id (none: naming no record), or will
  // never be: the outbox's reports waiting on it name the record, or are dropped.
  void openRecordKnown(const std::string& open_key, const std::string& record_id);
  void openRecordLost(const std::string& open_key);
  // Says why a report is given up (malformed, or undelivered too long) and what that means.
  void sayReportGivenUp(std::string_view subject, std::string_view what, const base::Error& why,
                        std::string_view consequence);
  // Sends the pending open reports of the twins, then what is due in the outbox, opens first,
  // each record's reports in their order; stops at the first report the cloud service could
  // not be reached for. False then.
  bool deliverPendingReports(const base::Context& ctx);
  // One kept report sent again; false when the cloud service could not be reached.
  bool sendKeptReport(const base::Context& ctx, store::PendingReport report, base::Time now);

  // ---- the exit road (exit.cpp) ----

  // The exit of the signal's close fraction (close_pct below 100) of the twin.
  Processed processPartialExit(const base::Context& ctx, const std::string& slug,
                               const zelvor::Signal& signal, Outcome outcome,
                               const std::shared_ptr<exec::Executor>& executor,
                               const store::Twin& twin, double close_pct);
  exitLeg resolveExitLeg(std::string_view connection_id, const zelvor::Signal& signal,
                         const MarketNames& names) const;
  // An exit held by a step of its position owed since before a restart: nothing sent, no try
  // counted; the signal is processed again once the step is settled.
  Processed exitWaits(const std::string& slug, const zelvor::Signal& signal, Outcome outcome,
                      const base::Error& err);
  // An exit whose close found nothing to reduce at a venue that confirms the leg is flat: the
  // twin was settled as closed on the venue, and the signal is settled.
  Processed exitFoundFlat(const std::string& slug, const zelvor::Signal& signal, Outcome outcome,
                          const std::string& venue);
  // An exit whose close got no answer (err) and is read back at the venue: not settled, and
  // held from running again until the read-back settles it.
  Processed exitReadBack(const std::string& slug, const zelvor::Signal& signal, Outcome outcome,
                         const std::string& venue, const base::Error& err);
  // An exit try that failed and will be retried.
  void notePendingExit(const std::string& slug, const zelvor::Signal& signal,
                       const store::Twin& twin, const std::string& venue,
                       const std::string& failure);
  // Gives up, with its signal-log row, report and log line, every exit of the slug still being
  // retried whose signal id is at or below highest_seen: it will never be processed again.
  void giveUpSupersededExits(const base::Context& ctx, const std::string& slug,
                             std::int64_t highest_seen);

  // Guards Assessor, MinConfidence, ExitAssessor, OwnAssessor, keyHealth_ and keyGen_.
  mutable std::shared_mutex gateMu_;
  // Options whose near-expiry warning was logged; expired options whose wait was noted.
  std::set<std::string> expiryWarned_;
  std::set<std::string> awaitingNoted_;

  mutable std::shared_mutex execMu_;  // guards execConfig_ and execConfigLoaded_
  std::map<std::string, zelvor::ExecAgentConfig> execConfig_;
  bool execConfigLoaded_ = false;  // true once a fetch succeeded; never goes back

  RetryCounters attempts_;           // entries, exits, options entries
  RetryCounters liquidityAttempts_;  // liquidity blocks
  SignalLogRows loggedSignalRows_;   // signal-log rows written for signals not yet seen
  // Exits being retried, by slug and signal id; an entry without an exit counter is stale.
  std::map<std::pair<std::string, std::int64_t>, pendingExit> pendingExits_;
  std::set<std::string> reportedMirrorFail_;  // failed mirrored events already reported
  // Idempotency keys of pending open reports whose failed resend was logged; under twinMu_.
  std::set<std::string> openReportNoted_;
  // The outbox used while no Outbox is set.
  std::shared_ptr<store::ReportOutbox> memOutbox_ = std::make_shared<store::ReportOutbox>();
  // Keys of the reports written ahead whose road has not sent them yet.
  mutable std::mutex aheadMu_;
  std::set<std::string> aheadInFlight_;
  // Entries left unseen while the authorization was unconfirmed, by slug and signal id: when
  // the first hold began. Touched only by the poll.
  std::map<std::pair<std::string, std::int64_t>, base::Time> heldForAuth_;
  // Signals left unseen because the venue could not say which market they name (its market
  // search did not answer), by slug and signal id: when the first hold began. Touched only by
  // the poll.
  std::map<std::pair<std::string, std::int64_t>, base::Time> heldForMarket_;
  // Per agent, the signal whose order was being read back when its newer signals were last
  // said to wait for it. Touched only by the poll.
  std::map<std::string, std::int64_t> waitNoted_;
  // Agents whose held signals were said to wait for the user. Touched only by the poll.
  std::set<std::string> heldNoted_;
  // Per order intent, what its read-back last said and when (sayReadback).
  struct readbackSaid {
    std::string state;
    base::Time at;
  };
  std::mutex readbackSaidMu_;
  std::map<std::string, readbackSaid> readbackSaid_;

  // The twin lock: serialises every operation that places or closes orders or changes a twin.
  std::mutex twinMu_;
  // Running or paused; in memory only, so every start of the process runs. The relay sets it
  // and the poll reads it without a lock.
  struct pauseState {
    std::atomic<bool> paused{false};
  };
  pauseState pause_;
  std::atomic<bool> pauseNoted_{false};  // the paused poll said so since the last pause

  std::atomic<bool> verdictInFlight_{false};  // a manual AI verdict is running

  std::map<std::string, int> protectionFetchFailures_;  // consecutive failures per slug
  std::atomic<bool> protectionDegraded_{false};

  vault::KeyHealth keyHealth_;  // guarded by gateMu_
  std::uint64_t keyGen_ = 0;    // rises with every installed AI key; guarded by gateMu_
  std::mutex keyPersistMu_;     // serialises key-health persistence; taken before gateMu_

  helmwardLLMCounter helmwardLLM_;
  // AI time the current protection pass has spent on reviews (program clock); reset at the start
  // of every pass, touched only by the pass.
  base::Duration helmwardAIUsed_;
  std::map<std::string, std::string> helmwardGateStage_;  // last gate stage noted per twin
  std::set<std::string> helmwardPaused_;                  // twins whose review is paused
  std::string helmwardOffNoted_;  // why reviews are off, as last logged; under twinMu_

  // Guards LocalProtectionEnabled, LocalProtection, ExitRiskTolerance, LocalProtectionMode and
  // HelmwardSettings; held only to copy them in or out.
  mutable std::shared_mutex protectMu_;
  // Notes of the local protection pass, per position (protectionStateKey).
  std::set<std::string> reportedLocalFail_;
  std::map<std::string, base::Time> notedNonActing_;
  std::set<std::string> blindLogged_;
  std::set<std::string> unadjustableNoted_;
  // Other agents' twins an agent's events passed over, already logged; under twinMu_.
  std::set<std::string> foreignTwinNoted_;
  // Connections already looked at, and those whose unenforced stops were said; guarded by
  // unenforcedMu_.
  std::mutex unenforcedMu_;
  std::set<std::string> unenforcedChecked_;
  std::set<std::string> unenforcedEntryNoted_;
  // Connections whose orders of an earlier build were looked for (noteEarlierBuildsOrders), the
  // looks that could not tell so far, and the orders named (venue and order id: two connections of
  // one account list the same ones); guarded by unenforcedMu_.
  std::set<std::string> earlierOrdersChecked_;
  std::map<std::string, int> earlierOrdersTries_;
  std::set<std::string> earlierOrdersNamed_;
  // Failed local closes per position (protectionStateKey) on venues that cannot show the
  // holding, and the positions whose closes are held back after the last allowed try; guarded by
  // twinMu_. Memory only: a restart gives fresh tries, as it does to signals.
  std::map<std::string, int> blindCloseFailures_;
  std::set<std::string> blindCloseHeld_;
  // Failed closes of a mirrored exit or partial take-profit on such venues, by event; guarded
  // by twinMu_. Memory only, as above.
  std::map<std::string, int> blindMirrorFailures_;
};

}  // namespace zelvor::poller
