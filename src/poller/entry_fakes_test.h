// In-memory stand-ins for the poller's sources, policies and executors, shared by the entry
// road's tests. Each records what it was asked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/sources.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

// The poller's internals, for tests.
class PollerPeer {
 public:
  // Only a reference is kept, so the poller must outlive the peer.
  explicit PollerPeer(Poller& p) : p_(p) {}
  std::shared_ptr<exec::Executor> executorFor(std::string_view slug) {
    return p_.executorForSlug(slug);
  }
  std::shared_ptr<exec::Executor> executorForTwin(const store::Twin& t) {
    return p_.executorForTwin(t);
  }
  // Runs under the background context, so neither a deadline nor a cancel from the test cuts the
  // settling short.
  void settleOrderIntents() { p_.settleOrderIntents(base::Background()); }
  // The agent's configuration is looked up afresh on each call, so a test sees the class that
  // follows from the configuration the poller holds now. Only the verdict and the connection id
  // are passed on; the third state, unknown, is read through liveClassUnknown.
  std::pair<bool, std::string> connectionIsLive(std::string_view slug) {
    Poller::liveConnection c = p_.connectionIsLive(slug, p_.agentExecConfig(slug));
    return {c.live, c.connectionID};
  }
  // Classifies the connection again rather than reusing an earlier connectionIsLive answer, so the
  // two calls agree only while the poller's state stays the same between them.
  bool liveClassUnknown(std::string_view slug) {
    return p_.connectionIsLive(slug, p_.agentExecConfig(slug)).unknown;
  }
  void appendSignalLogDetail(const std::string& slug, const zelvor::Signal& s,
                             std::string_view outcome, std::string_view reason, bool retriable,
                             bool overridable) {
    p_.appendSignalLogDetail(slug, s, outcome, reason, retriable, overridable);
  }
  void forgetSignalLogRows(const std::string& slug, std::int64_t id) {
    p_.forgetSignalLogRows(slug, id);
  }
  void reportExecFailure(const std::string& slug, std::string_view symbol, std::string_view side,
                         std::string_view reason, std::optional<std::int64_t> id) {
    p_.reportExecFailure(base::Background(), slug, symbol, side, reason, id);
  }
  // The configuration is taken from the poller by slug, so a test that wants another size changes
  // the poller's configuration and not an argument. An empty price is passed through as it is.
  sizing::Sized orderQuantity(std::string_view slug, std::optional<double> price,
                              std::string_view symbol = "BTCUSDT") {
    return p_.orderQuantity(base::Background(), std::string(slug), p_.agentExecConfig(slug), price,
                            symbol);
  }
  // This is the poller's own mutex and not a copy: while a test holds it, poller code that takes
  // twinMu_ waits. Release it before calling such code on the same thread, since std::mutex is not
  // recursive.
  std::mutex& twinLock() { return p_.twinMu_; }

 private:
  Poller& p_;
};

// Serves signals from a map keyed by slug, where the keys double as the list of followed agents.
// Both methods hold mu and return copies, so a caller's list does not change when a test adds
// signals later.
class MemorySignals final : public SignalSource {
 public:
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context&) override {
    std::lock_guard lock(mu);
    std::vector<zelvor::FleetAgent> out;
    // A slug counts as followed by being a key, even when its list of signals is empty.
    for (const auto& [slug, _] : signals) out.push_back({.Slug = slug, .IsFollowed = true});
    return out;
  }
  base::Result<std::vector<zelvor::Signal>> AgentSignals(const base::Context&,
                                                         std::string_view slug, int) override {
    std::lock_guard lock(mu);
    // The limit is ignored and the whole list comes back in the order the test stored it. An
    // unknown slug yields an empty list and, through operator[], becomes a key that FollowedAgents
    // then lists.
    return signals[std::string(slug)];
  }
  // Guards signals. A test that changes the map while a pass runs on another thread must hold it
  // too.
  std::mutex mu;
  std::map<std::string, std::vector<zelvor::Signal>> signals;  // newest first
};

class FakeConfig final : public ConfigSource {
 public:
  base::Result<std::vector<zelvor::ExecAgentConfig>> ExecutionConfig(
      const base::Context&) override {
    // Checked before rows, so a test can make the source fail and recover by flipping the flag,
    // with the rows left in place.
    if (fail) return base::Unexpected(base::NewError("execution config unavailable"));
    return rows;
  }
  bool fail = false;
  std::vector<zelvor::ExecAgentConfig> rows;
};

// Works by exclusion: an agent is enabled unless its slug is in off, so an empty set enables them
// all.
class FakeAutoExec final : public AutoExecPolicy {
 public:
  bool Enabled(std::string_view slug) const override { return !off.contains(std::string(slug)); }
  std::set<std::string> off;
};

class FakeAuth final : public ExecAuthGate {
 public:
  AuthorizationVerdict Authorized() const override { return verdict; }
  // Authorized by default, so only tests of the gate itself need to set it.
  AuthorizationVerdict verdict{.authorized = true};
};

class FakeLiveAck final : public LiveAckPolicy {
 public:
  // The key is the slug and the connection id joined by a bar: acknowledging agent "a" on
  // connection "c1" takes the entry "a|c1", and says nothing of "a" on "c2".
  bool LiveMirrorAcknowledged(std::string_view slug, std::string_view connection) const override {
    return acked.contains(std::string(slug) + "|" + std::string(connection));
  }
  std::set<std::string> acked;
};

class FakeEquity final : public EquityProvider {
 public:
  base::Result<double> Equity(const base::Context&, const zelvor::ExecAgentConfig&) override {
    return equity;
  }
  // Holds a whole result, so a test can assign an error as well as a number. Left alone it is a
  // successful answer of zero equity, not a failure. The same answer serves every configuration.
  base::Result<double> equity = 0.0;
};

class FakeChecks final : public EntryChecks {
 public:
  BreachVerdict BreachRefusal(const base::Context&, std::string_view symbol, std::string_view side,
                              exec::Executor*, double entry, double stop,
                              double quantity) override {
    // Recorded before the scripted verdict is returned, so refused entries are listed too. The
    // executor argument is left out of the text.
    breach_calls.push_back(
        base::Sprintf("%s %s entry=%v stop=%v qty=%v", symbol, side, entry, stop, quantity));
    return breach;
  }
  LiquidityVerdict EvalLiquidityGate(const base::Context&, std::string_view, double,
                                     const zelvor::Signal&) override {
    // Counted before the script is consulted, so calls answered by the default verdict count as
    // well.
    ++liquidity_calls;
    if (liquidity_answers.empty()) return {};
    // Copied first, because the erase below destroys the front element.
    LiquidityVerdict v = liquidity_answers.front();
    // The last answer is kept, never used up. With answers A and B, the first call returns A and
    // drops it, and the second and all later calls return B.
    if (liquidity_answers.size() > 1) liquidity_answers.erase(liquidity_answers.begin());
    return v;
  }
  BreachVerdict breach;
  std::vector<std::string> breach_calls;
  std::vector<LiquidityVerdict> liquidity_answers;  // the last one repeats
  int liquidity_calls = 0;
};

// Records the reports; opens answer "rec-<n>".
class FakeReporter final : public Reporter {
 public:
  base::Result<zelvor::RealExecutionRecord> TrackRealOpen(
      const base::Context&, const zelvor::TrackRealOpenRequest& req) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is decided, so an attempt that fails is still seen by the test
    // and still uses up a number: after one failed open, the next success is "rec-2".
    opens.push_back(req);
    if (fail_opens) return base::Unexpected(base::NewError("cloud unreachable"));
    return zelvor::RealExecutionRecord{.ID = "rec-" + std::to_string(opens.size()),
                                       .Status = "open"};
  }
  // Updates succeed without being recorded, so a test cannot assert on them here.
  base::Result<void> TrackRealUpdate(const base::Context&,
                                     const zelvor::TrackRealUpdateRequest&) override {
    return {};
  }
  base::Result<void> TrackRealClose(const base::Context&,
                                    const zelvor::TrackRealCloseRequest& req) override {
    std::lock_guard lock(mu);
    // As with opens, the request is kept even when the call then fails, which lets a test count
    // retries.
    closes.push_back(req);
    if (fail_closes) return base::Unexpected(base::NewError("cloud unreachable"));
    return {};
  }
  base::Result<void> TrackRealFailure(const base::Context&,
                                      const zelvor::TrackRealFailureRequest& req) override {
    std::lock_guard lock(mu);
    failures.push_back(req);
    return {};
  }
  // Guards the three lists, and the methods read the fail flags under it too, so reports may come
  // from several threads.
  std::mutex mu;
  bool fail_opens = false;
  bool fail_closes = false;
  std::vector<zelvor::TrackRealOpenRequest> opens;
  std::vector<zelvor::TrackRealCloseRequest> closes;
  std::vector<zelvor::TrackRealFailureRequest> failures;
};

// An executor with a scripted mark, capabilities, entry answer and credential network.
class FakeExecutor final : public exec::Executor,
                           public exec::EntryFinder,
                           public exec::NetworkReporter,
                           public exec::ShortHoldingReporter {
 public:
  // The venue name ends up in the default fills and in the lookup error. The asset class starts as
  // crypto, and a test may overwrite caps afterwards.
  explicit FakeExecutor(std::string venue = "binance") : venue_(std::move(venue)) {
    caps.AssetClass = "crypto";
  }
  broker::ConnectorCapabilities Capabilities() override { return caps; }
  base::Result<exec::CloseFill> Close(const base::Context&, const std::string& symbol,
                                      const std::string& side, double pct) override {
    // The attempt is recorded although the close then always fails, so a test can check what was
    // asked without scripting a fill.
    closes.push_back(base::Sprintf("%s %s %v", symbol, side, pct));
    return base::Unexpected(base::NewError("close not scripted"));
  }
  base::Result<exec::Fill> Execute(const base::Context& ctx, const exec::Order& order) override {
    // Recorded before the script runs, so a script that reads orders finds the current order as
    // the last one.
    orders.push_back(order);
    // A script replaces the answer entirely. Without one the order fills in full at its limit, or
    // at 100 when it has no price, and the ids count the orders: "o-1", "o-2".
    if (execute) return execute(ctx, order);
    return exec::Fill{.Venue = venue_,
                      .Price = order.Price.value_or(100),
                      .Quantity = order.Quantity,
                      .OrderID = "o-" + std::to_string(orders.size())};
  }
  base::Result<double> MarkPrice(const base::Context&, const std::string& symbol) override {
    marks_asked.push_back(symbol);
    return mark;
  }
  base::Result<void> Protect(const base::Context&, const std::string&, std::optional<double>,
                             std::optional<double>) override {
    return {};
  }
  // Shares mark with MarkPrice but leaves marks_asked alone, so that list shows mark reads only.
  base::Result<double> Quote(const base::Context&, const std::string&) override { return mark; }
  std::string Venue() const override { return venue_; }
  bool TradesTestnet() override { return testnet; }
  bool CanHoldShort(const base::Context&, const std::string&) override { return can_short; }
  // Unscripted, the venue cannot look orders up.
  base::Result<std::optional<exec::Fill>> FindEntry(const base::Context& ctx,
                                                    const exec::Order& order) override {
    looked_up.push_back(order.ClientOrderID);
    if (find) return find(ctx, order);
    // Wrapped with %w, so a caller that tests for ErrNoOrderLookup still recognises it behind the
    // venue's name.
    return base::Unexpected(base::Errorf("%s: %w", venue_, exec::ErrNoOrderLookup));
  }

  broker::ConnectorCapabilities caps;
  bool testnet = false;   // what the connection's credentials say
  bool can_short = true;  // false: a spot account, which holds coins only
  // A successful zero until a test sets it; assign an error to script a failed read.
  base::Result<double> mark = 0.0;
  std::function<base::Result<exec::Fill>(const base::Context&, const exec::Order&)> execute;
  std::function<base::Result<std::optional<exec::Fill>>(const base::Context&, const exec::Order&)>
      find;
  std::vector<std::string> looked_up;  // client order ids
  std::vector<exec::Order> orders;
  std::vector<std::string> marks_asked;
  std::vector<std::string> closes;

 private:
  std::string venue_;
};

// A Deribit connection's executor: quotes the book, fills at the limit, answers the
// settlement questions and says how many contracts of an option the account holds.
class OptionsVenue final : public exec::Executor,
                           public exec::EntryFinder,
                           public exec::OptionsMarket,
                           public exec::OptionsSettlement,
                           public exec::NetworkReporter,
                           public exec::LegHoldingReader {
 public:
  OptionsVenue() { caps.AssetClass = "options"; }
  broker::ConnectorCapabilities Capabilities() override { return caps; }
  base::Result<exec::CloseFill> Close(const base::Context&, const std::string&, const std::string&,
                                      double) override {
    return base::Unexpected(base::NewError("close not scripted"));
  }
  base::Result<exec::Fill> Execute(const base::Context& ctx, const exec::Order& order) override {
    orders.push_back(order);
    if (execute) return execute(ctx, order);
    // An order without a price fills at 0 here, not at 100 as in FakeExecutor.
    return exec::Fill{.Venue = "deribit",
                      .Price = order.Price.value_or(0),
                      .Quantity = order.Quantity,
                      .OrderID = "ord-" + std::to_string(orders.size())};
  }
  // Mark and Quote stay at 0; the prices a test works with come from OptionsQuote.
  base::Result<double> MarkPrice(const base::Context&, const std::string&) override { return 0.0; }
  base::Result<void> Protect(const base::Context&, const std::string&, std::optional<double>,
                             std::optional<double>) override {
    return {};
  }
  base::Result<double> Quote(const base::Context&, const std::string&) override { return 0.0; }
  std::string Venue() const override { return "deribit"; }
  // Fixed, unlike FakeExecutor's testnet field: this connection is a testnet one in every test.
  bool TradesTestnet() override { return true; }

  base::Result<exec::OptionsQuote> OptionsQuote(const base::Context&,
                                                const std::string& contract) override {
    quoted.push_back(contract);
    return quote;
  }
  base::Result<double> DeliveryPrice(const base::Context&, const std::string& currency,
                                     base::Time date) override {
    // The currency and the date are kept as one text, so a test can check which settlement was
    // asked for. The answer is the same for all of them.
    delivery_asked.push_back(base::Sprintf("%s %s", currency, date.Format(base::kRFC3339)));
    return delivery;
  }
  base::Result<bool> OptionHeld(const base::Context&, const std::string&) override { return held; }
  base::Result<exec::LegHolding> HeldLeg(const base::Context&, const std::string& contract,
                                         const std::string& side, const std::string&) override {
    holdings_asked.push_back(contract + " " + side);
    return holding;
  }
  // Unscripted, the venue cannot look orders up.
  base::Result<std::optional<exec::Fill>> FindEntry(const base::Context& ctx,
                                                    const exec::Order& order) override {
    looked_up.push_back(order.ClientOrderID);
    if (find) return find(ctx, order);
    return base::Unexpected(base::Errorf("deribit: %w", exec::ErrNoOrderLookup));
  }
  std::function<base::Result<std::optional<exec::Fill>>(const base::Context&, const exec::Order&)>
      find;
  std::vector<std::string> looked_up;  // client order ids

  broker::ConnectorCapabilities caps;
  // The option prices are fractions of the forward, as Deribit quotes its coin-settled options: an
  // ask of 0.0105 at a forward of 100000 is worth 1050, and the mark of 0.0098 is worth 980.
  base::Result<exec::OptionsQuote> quote = exec::OptionsQuote{
      .Ticker = {.MarkPrice = 0.0098, .BestAskPrice = 0.0105, .MarkIV = 55}, .Forward = 100000};
  std::function<base::Result<exec::Fill>(const base::Context&, const exec::Order&)> execute;
  std::vector<exec::Order> orders;
  std::vector<std::string> quoted;
  base::Result<double> delivery = 65000.0;
  std::vector<std::string> delivery_asked;
  base::Result<bool> held = false;
  // One contract held by default, whatever the contract and side; it is independent of held, so a
  // test of an empty account sets both.
  base::Result<exec::LegHolding> holding = exec::LegHolding{.Qty = 1};
  std::vector<std::string> holdings_asked;  // "contract side"
};

// Hands out one executor per connection id; a connection without one fails.
class FakeExecutors final : public ExecutorFactory {
 public:
  base::Result<std::shared_ptr<exec::Executor>> For(
      const zelvor::ExecAgentConfig& config) override {
    // Recorded before the lookup, so a connection without an executor shows up here too.
    asked.push_back(config.ConnectionID);
    auto it = by_connection.find(config.ConnectionID);
    if (it == by_connection.end()) {
      return base::Unexpected(
          base::Errorf("no vaulted credentials for connection %q", config.ConnectionID));
    }
    // The same shared executor is returned each time, so its recorded orders add up across passes
    // and the test can inspect them through its own pointer.
    return it->second;
  }
  std::map<std::string, std::shared_ptr<exec::Executor>> by_connection;
  std::vector<std::string> asked;
};

}  // namespace zelvor::poller
