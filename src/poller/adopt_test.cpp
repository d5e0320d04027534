// Adoption of venue positions and the trade-history import, through the kernel executor over a
// scripted venue connector, with the reports going to a stand-in cloud over loopback HTTP.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "execution/lifecycle.h"
#include "poller/cloud_source.h"
#include "poller/entry_fakes_test.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_connector.h"
#include "zelvor/client.h"

namespace zelvor::poller {
namespace adopt_test {

namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The clock behind p_.Now in every fixture test. Default opening times and the check against
// future ones are measured from it, so results do not depend on when the tests run.
const base::Time kNow = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z
const std::string kOpenPath = "/api/v1/real-executions/open";
const std::string kClosePath = "/api/v1/real-executions/close";
constexpr std::string_view kCall = "BTC-28MAR25-60000-C";
// NaN compares false with everything, so a check written as "x <= 0 is refused" would let it
// through. The refusal cases feed it in as quantity, entry and stop.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Venue = testing::FakeConnectorWith<broker::StopIDReporter, broker::TradeHistoryProvider>;

// Reads a string field without failing the test itself. A missing field and one of another type
// come back as two distinct markers, so a mismatch prints the reason, and an absent field is not
// confused with an empty string.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Get(key);
  if (f == nullptr) return "<absent>";
  auto s = f->AsString();
  return s ? *s : "<not a string>";
}
// Gives nothing both for a missing field and for one that is not a number. A sent zero therefore
// differs from an absent field: num(o, "fees") == 0 holds only if the body really carries a 0.
std::optional<double> num(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Get(key);
  if (f == nullptr) return std::nullopt;
  auto d = f->AsDouble();
  if (!d) return std::nullopt;
  return *d;
}

// One position the venue shows.
broker::Position held(std::string symbol, std::string side, double qty, std::string ticket = "") {
  // Fields not set here, such as Leverage and Epic, keep their defaults. A test that needs them
  // sets them on the returned value.
  broker::Position p;
  p.Symbol = std::move(symbol);
  p.Side = std::move(side);
  p.Quantity = qty;
  p.ExchangePositionID = std::move(ticket);
  return p;
}
using Positions = std::vector<broker::Position>;

// Hands out the same key pair for whatever venue is asked and echoes that venue as BrokerType, so
// the connector factory is given the name the executor was built with.
class FixedCreds final : public broker::CredentialSource {
 public:
  base::Result<broker::ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                             const std::string& venue) override {
    return broker::ConnectionConfig{
        .ConnectionID = "c1", .BrokerType = venue, .APIKey = "key", .APISecret = "secret"};
  }
};

// The independent price feed of the executors.
class ScriptedTicker final : public broker::TickerProvider {
 public:
  // Answers the same price for every symbol and copies it out under the lock. A test moves the
  // market, or breaks the feed, by assigning price between calls.
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    std::lock_guard lock(mu);
    return price;
  }
  std::mutex mu;
  // A Result, so that a test can put an error here. The default of 100 is what the stops are
  // judged against: 95 lies below it and suits a long, 104 lies above it and suits a short.
  base::Result<double> price = 100.0;
};

// Kernel executors of the scripted venue, one per configuration row, as start-up builds them.
class VenueExecutors final : public ExecutorFactory {
 public:
  // The constructor registered for "binance" captures the venue by value and returns that same
  // shared connector each time. What a test scripts on it, and the calls it records, therefore
  // apply to every executor built here. Another connector needs another VenueExecutors.
  VenueExecutors(broker::ConnectorPtr venue, std::shared_ptr<ScriptedTicker> ticker)
      : ticker_(std::move(ticker)) {
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector),
         broker::WithVenueConstructor(
             "binance",
             [venue](const broker::ConnectorFactory&, const broker::ConnectionConfig&)
                 -> base::Result<broker::ConnectorPtr> { return venue; })});
  }
  // Looks at three sources in turn: a connection listed in failing gets an error, one listed in
  // others gets that ready-made executor, and the rest get a new kernel executor on the shared
  // factory and ticker.
  base::Result<std::shared_ptr<exec::Executor>> For(
      const zelvor::ExecAgentConfig& config) override {
    // Checked first, so a connection in failing is refused even if others also holds an executor
    // for it.
    if (failing.contains(config.ConnectionID)) {
      return base::Unexpected(base::NewError("no vaulted credentials"));
    }
    if (auto it = others.find(config.ConnectionID); it != others.end()) return it->second;
    auto k = std::make_shared<exec::KernelExecutor>();
    // The row's broker type becomes the venue name, and "binance" is the one name registered with
    // a scripted connector in the factory above.
    k->VenueID = config.BrokerType;
    k->Factory = factory_;
    k->Creds = std::make_shared<FixedCreds>();
    k->Ticker = ticker_;
    return std::shared_ptr<exec::Executor>(k);
  }
  // Executors of other kinds, by connection id.
  std::map<std::string, std::shared_ptr<exec::Executor>> others;
  // Connections whose executor cannot be built.
  std::set<std::string> failing;

 private:
  // Shared with the fixture, so a price set through AdoptTest::ticker_ is seen by executors that
  // already exist.
  std::shared_ptr<ScriptedTicker> ticker_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

// Wires a Poller to a scripted venue, a fixed clock, a fake cloud and empty local stores, with one
// agent "alpha" on connection "c1". Tests adopt through p_, then look in four places: the venue's
// recorded calls, the twins, the requests the cloud received and the trade log.
class AdoptTest : public ::testing::Test {
 protected:
  // Order matters here: the cloud must run before a client can be given its URL, and the Poller
  // must have its Config before setRows makes it load the rows.
  void SetUp() override {
    auto fc = testing::FakeCloud::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
    // empty cloud_.
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    auto client = zelvor::NewClient(cloud_->URL());
    const auto tokens = cloud_->IssueTokens();
    // The tokens have to be set before the client is moved into CloudSource, because the fixture
    // keeps no handle on the client afterwards.
    client->SetTokens(tokens.access, tokens.refresh);
    reporter_ = std::make_shared<CloudSource>(std::move(client));

    venue_->SetCapabilities({.SupportsTPSL = true, .AssetClass = "crypto"});
    // The default answer holds both a long and a short of 0.5, so either side of the standard
    // request passes the check against the venue unless a test scripts something else.
    venue_->Script().GetPositions.SetDefault(kHeld);
    executors_ = std::make_shared<VenueExecutors>(venue_, ticker_);
    p_.Config = config_;
    p_.Executors = executors_;
    p_.Reporter = reporter_;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Now = [] { return kNow; };
    // Each line is copied into a string, as the view need not outlive the call. The lock is the
    // same one that logged() takes.
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    // Comes last because it makes the Poller read its configuration, which needs p_.Config from
    // above.
    setRows({row("alpha", "c1", "binance")});
  }

  // Every row carries the subscription "sub-1", which the tests expect back as subscription_id in
  // the open reports.
  static zelvor::ExecAgentConfig row(std::string slug, std::string connection, std::string broker) {
    zelvor::ExecAgentConfig c;
    c.AgentSlug = std::move(slug);
    c.ConnectionID = std::move(connection);
    c.SubscriptionID = "sub-1";
    c.BrokerType = std::move(broker);
    return c;
  }
  // Replaces all rows and then has the Poller load them. The load must follow the assignment, or
  // the Poller would read the previous rows.
  void setRows(std::vector<zelvor::ExecAgentConfig> rows) {
    config_->rows = std::move(rows);
    p_.LoadExecConfig(base::Background());
  }
  // A request that is adopted as it stands. Its 0.5 matches the whole leg in kHeld, its stop of 95
  // is below the live 100, and it was opened two hours before kNow. Tests change one or two
  // fields, so a different outcome can be traced to those.
  static AdoptRequest position() {
    return AdoptRequest{.Slug = "alpha",
                        .ConnectionID = "c1",
                        .Symbol = "BTCUSDT",
                        .Side = "long",
                        .Qty = 0.5,
                        .Entry = 98,
                        .StopLoss = 95,
                        .ExchangePositionID = "",
                        .OpenedAt = base::Time::Unix(1740823200, 0)};  // 10:00Z
  }
  // Parses what the cloud received, in the order it came. A body that is not JSON fails the test
  // but is left out of the result, so the size may then be smaller than the number of requests.
  std::vector<json::Value> bodies(const std::string& path) {
    std::vector<json::Value> out;
    for (const std::string& b : cloud_->Received("POST", path)) {
      auto v = json::Parse(b);
      EXPECT_TRUE(v) << b;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  // Matches any part of a line, so callers can pass the fixed beginning of a message whose end
  // varies.
  bool logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // What the venue holds: both legs of BTCUSDT, 0.5 each.
  inline static const Positions kHeld = {held("BTCUSDT", "long", 0.5),
                                         held("BTCUSDT", "short", 0.5)};

  base::LogCapture quiet_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::shared_ptr<CloudSource> reporter_;
  // Reports the id of a stop and exports trade history, but has none of the optional interfaces
  // for short selling, position visibility or coin balances. Tests that need those build their own
  // venue type. It exists before SetUp runs, so derived fixtures can script it at any time.
  std::shared_ptr<Venue> venue_ = std::make_shared<Venue>("binance");
  std::shared_ptr<ScriptedTicker> ticker_ = std::make_shared<ScriptedTicker>();
  std::shared_ptr<VenueExecutors> executors_;
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  // Source and Seen are left unset, since adoption and import do without them. A test that calls
  // PollOnce has to fill them in first.
  Poller p_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- positions ----

TEST_F(AdoptTest, APositionGetsAVenueStopATwinAReportAndATradeLogRow) {
  AdoptRequest req = position();
  // A position code may hold a "/": it is kept as given (trimmed), never refused or rewritten.
  req.ExchangePositionID = " pos/77 ";
  // The checks that follow trace one request through its results: the answer to the caller, the
  // stop at the venue, the twin, the open report and the trade log.
  auto got = p_.AdoptPosition(base::Background(), req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Symbol, "BTCUSDT");
  EXPECT_EQ(got->Side, "long");
  // The quote is the live price from the ticker, not the stated entry of 98.
  EXPECT_EQ(got->Quote, 100);
  EXPECT_FALSE(got->SyntheticStop);

  // The stop rests at the venue.
  ASSERT_EQ(venue_->CallCount("ModifyTPSLReporting"), 1u);
  // The 95 is the requested stop. The other price goes out as nil, because an adoption states no
  // take profit and must not set one.
  EXPECT_EQ(venue_->CallsTo("ModifyTPSLReporting")[0].String(),
            "ModifyTPSLReporting(BTCUSDT, <nil>, 95)");

  // The twin: one position per side here, so the ticket is not its key.
  ASSERT_EQ(p_.Twins->Count(), 1u);
  const store::Twin t = p_.Twins->All()[0];
  EXPECT_EQ(t.Slug, "alpha");
  EXPECT_EQ(t.Symbol, "BTCUSDT");
  EXPECT_EQ(t.Side, "long");
  // Entry and quantity are what the user stated; the live price of 100 does not replace the 98.
  EXPECT_EQ(t.EntryPrice, 98);
  EXPECT_EQ(t.Qty, 0.5);
  EXPECT_EQ(t.ConnectionID, "c1");
  EXPECT_EQ(t.Origin, "local");
  EXPECT_EQ(t.OpenedAt, req.OpenedAt);
  EXPECT_EQ(t.Stop, 95);
  EXPECT_FALSE(t.SyntheticStop);
  // The id the scripted venue answered for the stop. Keeping it on the twin ties the leg to its
  // resting order.
  EXPECT_EQ(t.ProtectOrderID, "fake-stop-1");
  EXPECT_EQ(t.ExchangePositionID, "");
  // The record id comes from the cloud's answer to the open report, so it is on the twin only
  // after that report has succeeded.
  EXPECT_EQ(t.RealRecordID, "rec-1");

  // The open report.
  auto opens = bodies(kOpenPath);
  // Exactly one report: a second one would mean that the same position was sent twice.
  ASSERT_EQ(opens.size(), 1u);
  const json::Value& o = opens[0];
  EXPECT_EQ(str(o, "venue"), "binance");
  EXPECT_EQ(str(o, "symbol"), "BTCUSDT");
  EXPECT_EQ(str(o, "side"), "long");
  EXPECT_EQ(num(o, "entry_price"), 98);
  EXPECT_EQ(num(o, "entry_quantity"), 0.5);
  EXPECT_EQ(str(o, "source"), "desktop:adopt:alpha");
  EXPECT_EQ(str(o, "note"), "adopted from the venue");
  EXPECT_EQ(str(o, "connection_id"), "c1");
  EXPECT_EQ(str(o, "subscription_id"), "sub-1");
  // Built from the trimmed ticket, so " pos/77 " gives "adopt:pos/77". The cloud learns the ticket
  // here and in the next field even though the twin above keeps none.
  EXPECT_EQ(str(o, "exchange_order_id"), "adopt:pos/77");
  EXPECT_EQ(str(o, "exchange_position_id"), "pos/77");
  EXPECT_EQ(num(o, "current_stop"), 95);
  EXPECT_EQ(str(o, "entry_timestamp"), "2025-03-01T10:00:00Z");
  // Values the request did not state must be missing from the body, not sent as zeros, which would
  // read as real prices or a real leverage.
  for (std::string_view absent : {"signal_id", "mark_price", "leverage", "take_profit"}) {
    EXPECT_EQ(o.Get(absent), nullptr) << absent;
  }

  // The trade log.
  auto trades = p_.TradeLog->Recent(0);
  ASSERT_EQ(trades.size(), 1u);
  // Compares the whole entry, so a field filled by mistake fails as well. Its ID is the cloud's
  // record id, the same one the twin carries.
  EXPECT_EQ(trades[0], (store::TradeEntry{.ID = "rec-1",
                                          .Slug = "alpha",
                                          .ConnectionID = "c1",
                                          .Symbol = "BTCUSDT",
                                          .Side = "long",
                                          .Action = "adopt",
                                          .EntryPrice = 98,
                                          .Qty = 0.5,
                                          .OpenedAt = req.OpenedAt}));
  EXPECT_TRUE(
      logged("adopted long BTCUSDT on connection c1 with a venue stop at 95.00000000 (live "
             "100.00000000)"));
}

// The leg records what the venue's read of its position says it was opened as: its leverage and
// the venue's own name of the market it lists it under (IG's epic), so that its later reads,
// closes and stops follow it, as an entry's do.
TEST_F(AdoptTest, TheLegRecordsTheLeverageAndMarketTheVenueShowsItUnder) {
  broker::Position dealt = held("BTCUSDT", "long", 0.5);
  dealt.Leverage = 5;
  dealt.Epic = "CS.D.BTCUSDT.CFD.IP";
  // Replaces the default holdings, whose positions carry neither value. The request has no field
  // set for them either, so what the twin shows can only come from the venue's read.
  venue_->Script().GetPositions.SetDefault(Positions{dealt});
  auto got = p_.AdoptPosition(base::Background(), position());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(p_.Twins->Count(), 1u);
  const store::Twin twin = p_.Twins->All()[0];
  EXPECT_EQ(twin.Leverage, 5);
  EXPECT_EQ(twin.VenueSymbol, "CS.D.BTCUSDT.CFD.IP");
}

TEST_F(AdoptTest, AVenueWithoutStopOrdersLeavesTheStopToTheApp) {
  // Turns off stop orders at the venue; the rest of the setup is unchanged, so the switch to an
  // app-held stop follows from this capability.
  venue_->SetCapabilities({.SupportsTPSL = false, .AssetClass = "crypto"});
  AdoptRequest req = position();
  req.Side = " SHORT ";
  // Above the live price of 100, where a short's stop has to be. The default 95 would count as
  // breached.
  req.StopLoss = 104;
  auto got = p_.AdoptPosition(base::Background(), req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->SyntheticStop);
  EXPECT_EQ(got->Side, "short");
  // Both ways of placing a stop are counted, so a fallback from one to the other would be noticed
  // too.
  EXPECT_EQ(venue_->CallCount("ModifyTPSLReporting") + venue_->CallCount("ModifyTPSL"), 0u);
  const store::Twin t = p_.Twins->All().at(0);
  EXPECT_EQ(t.Side, "short");
  // A leg has its stop in one of two fields: SyntheticStop when the app watches the price, Stop
  // when an order rests at the venue. The other one stays empty, and there is no order id.
  EXPECT_EQ(t.SyntheticStop, 104);
  EXPECT_FALSE(t.Stop);
  EXPECT_EQ(t.ProtectOrderID, "");
  // The cloud is told the level in the same field whether the venue or the app holds the stop.
  EXPECT_EQ(num(bodies(kOpenPath).at(0), "current_stop"), 104);
  EXPECT_TRUE(logged("with a synthetic app-held stop at 104.00000000"));
}

TEST_F(AdoptTest, TheSamePositionAdoptedTwiceIsOneTwin) {
  ASSERT_TRUE(p_.AdoptPosition(base::Background(), position()));
  AdoptRequest again = position();
  // The opening time and the ticket change while connection, symbol and side stay the same. The
  // refusal shows that the last three identify a position on such a venue.
  again.OpenedAt = {};
  again.ExchangePositionID = "T-2";  // not the key on a venue of one position per side
  auto second = p_.AdoptPosition(base::Background(), again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "this app is already tracking that position");
  // The same market written in another case is the same position.
  again.Symbol = "btcusdt";
  second = p_.AdoptPosition(base::Background(), again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "this app is already tracking that position");

  // The totals still stand at one after three attempts, so both refusals came before a stop was
  // placed, a report sent or a row written.
  EXPECT_EQ(p_.Twins->Count(), 1u);
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 1u);
  EXPECT_EQ(venue_->CallCount("ModifyTPSLReporting"), 1u);
  EXPECT_EQ(p_.TradeLog->Recent(0).size(), 1u);
}

TEST_F(AdoptTest, SeveralPositionsPerSideAreTrackedByTicket) {
  venue_->SetCapabilities(
      {.SupportsTPSL = true, .AssetClass = "crypto", .SupportsMultiplePositionsPerSide = true});
  // Two longs of equal size on one symbol, told apart by nothing but their tickets.
  venue_->Script().GetPositions.SetDefault(
      Positions{held("BTCUSDT", "long", 0.5, "101"), held("BTCUSDT", "long", 0.5, "102")});
  AdoptRequest a = position();
  a.ExchangePositionID = " 101 ";
  ASSERT_TRUE(p_.AdoptPosition(base::Background(), a));
  EXPECT_EQ(p_.Twins->All().at(0).ExchangePositionID, "101");

  // The ticket is already taken, but the side is different and the stop suits that side. The venue
  // holds no short here either, yet the refusal names the ticket, so the tracking check comes
  // before the check of what the venue holds.
  AdoptRequest same = a;
  same.Side = "short";
  same.StopLoss = 104;
  auto refused = p_.AdoptPosition(base::Background(), same);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "this app is already tracking that ticket");

  // Same symbol, side and size as the first leg; the new ticket alone makes it a second position.
  AdoptRequest other = a;
  other.ExchangePositionID = "102";
  ASSERT_TRUE(p_.AdoptPosition(base::Background(), other));
  ASSERT_EQ(p_.Twins->Count(), 2u);
  EXPECT_TRUE(p_.Twins->GetTicket("c1", "BTCUSDT", "102"));
  // Each record id is stamped on its own leg.
  EXPECT_EQ(p_.Twins->GetTicket("c1", "BTCUSDT", "101")->RealRecordID, "rec-1");
  EXPECT_EQ(p_.Twins->GetTicket("c1", "BTCUSDT", "102")->RealRecordID, "rec-2");
}

// The symbol is booked as the venues and the agents' entries name the market, in capitals.
TEST_F(AdoptTest, WithoutTicketOrOpeningTimeTheTwinOpensNowAndTheIDCarriesTheNumbers) {
  // Exactly the 0.25 stated below. A larger position would be refused, because a stop at this
  // venue closes all of it.
  venue_->Script().GetPositions.SetDefault(Positions{held("BTCUSDT", "long", 0.25)});
  AdoptRequest req = position();
  req.Symbol = " btcUSDT ";
  req.OpenedAt = {};
  req.Entry = 97.5;
  req.Qty = 0.25;
  auto got = p_.AdoptPosition(base::Background(), req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Symbol, "BTCUSDT");
  const store::Twin t = p_.Twins->All().at(0);
  EXPECT_EQ(t.Symbol, "BTCUSDT");
  EXPECT_EQ(t.OpenedAt, kNow);
  const json::Value o = bodies(kOpenPath).at(0);
  EXPECT_EQ(str(o, "symbol"), "BTCUSDT");
  // With neither a ticket nor an opening time, entry and quantity tell this position from others:
  // 97.5 and 0.25 follow the symbol and side.
  EXPECT_EQ(str(o, "exchange_order_id"), "adopt:BTCUSDT:long:97.5:0.25");
  // The twin takes kNow as its opening time, but the report leaves the time out: the user did not
  // state one, and the cloud is not given the substitute.
  for (std::string_view absent : {"entry_timestamp", "exchange_position_id"}) {
    EXPECT_EQ(o.Get(absent), nullptr) << absent;
  }
  EXPECT_EQ(p_.TradeLog->Recent(0).at(0).OpenedAt, kNow);
}

// A spot account holds coins: a "short" stated on it is coins the user holds, which its stop (a
// sell above the market) and its close (a sell) would sell. It is refused before anything is sent;
// a long there, and a short on an account that can hold one, are adopted.
TEST_F(AdoptTest, AShortIsAdoptedOnlyWhereTheAccountCanHoldOne) {
  using SpotVenue = testing::FakeConnectorWith<broker::StopIDReporter, broker::ShortHolder>;
  struct Case {
    std::string side;
    bool can_short;
    bool adopted;
  };
  for (const Case& c :
       {Case{"short", false, false}, Case{"long", false, true}, Case{"short", true, true}}) {
    SCOPED_TRACE(base::Sprintf("%s, can short: %t", c.side, c.can_short));
    // A fresh venue for each case, so its call counts start at zero.
    auto venue = std::make_shared<SpotVenue>("binance");
    venue->SetCapabilities({.SupportsTPSL = true, .AssetClass = "crypto"});
    venue->Script().CanHoldShort.SetDefault(c.can_short);
    // The venue lists a short leg as well, so the refused case fails on CanHoldShort and not on a
    // missing position.
    venue->Script().GetPositions.SetDefault(kHeld);
    // The executors are tied to the venue they were built with, so they are rebuilt along with it.
    // New twins keep one case's leg from counting as a duplicate in the next, and cleared requests
    // make the count below belong to this case.
    p_.Executors = std::make_shared<VenueExecutors>(venue, ticker_);
    p_.Twins = std::make_shared<store::TwinStore>();
    cloud_->ClearRequests();
    AdoptRequest req = position();
    req.Side = c.side;
    // Puts the stop on the protective side of the live 100 for either side, so the stop is not
    // what gets a case refused.
    req.StopLoss = c.side == "short" ? 104 : 95;

    auto got = p_.AdoptPosition(base::Background(), req);
    EXPECT_EQ(got.has_value(), c.adopted);
    EXPECT_EQ(p_.Twins->Count(), c.adopted ? 1u : 0u);
    EXPECT_EQ(venue->CallCount("ModifyTPSLReporting"), c.adopted ? 1u : 0u);
    EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), c.adopted ? 1u : 0u);
    if (!c.adopted) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), broker::ErrCannotHoldShort)) << got.error().Text();
      EXPECT_THAT(got.error().Text(),
                  HasSubstr("this connection cannot open a short: it would sell coins you hold"));
      // Forbids every call that would change something at the venue but allows reads, since the
      // Poller may look at the account before it refuses.
      EXPECT_THAT(venue->CallNames(),
                  ::testing::Each(::testing::Not(::testing::AnyOf(
                      "PlaceOrder", "ClosePosition", "ModifyTPSL", "ModifyTPSLReporting",
                      "SetStopLoss", "SetStopLossSized", "SetTakeProfit", "SetLeverage"))))
          << "nothing is sent";
    }
  }
}

// What the user states must stand at the venue: where the venue shows positions, a position of
// the connection, symbol and side that holds at least the stated size; where it shows coins
// only, a holding of the coin of at least that size. Anything else is refused before the stop
// is placed, and nothing is written or reported.
TEST_F(AdoptTest, OnlyWhatTheVenueHoldsIsAdopted) {
  // A spot account shows no positions, only coin balances; the last one not even those.
  using CoinVenue = testing::FakeConnectorWith<broker::StopIDReporter, broker::PositionFeedScope,
                                               broker::CoinHoldingReader>;
  using BlindVenue = testing::FakeConnectorWith<broker::StopIDReporter, broker::PositionFeedScope>;
  // What the account lets the app see. It selects the connector type below, because the optional
  // interfaces are part of that type.
  enum class Kind { kPositions, kCoins, kBlind };
  struct Case {
    std::string name;
    Kind kind;
    // The defaults describe an account with no positions and no coins, so a case names just what
    // differs from that.
    base::Result<Positions> positions = Positions{};
    base::Result<double> coins = 0.0;
    double qty = 0.5;
    std::string want;  // the refusal; empty: adopted
    bool venue_stops = true;  // the venue takes stop orders
  };
  const std::string none =
      "binance shows no open long position on BTCUSDT for this account, so nothing was adopted "
      "-- check the connection, the symbol and the side";
  // The stated size is 0.5 unless a case says otherwise. Positions that match are added up without
  // regard to letter case: 0.2 of "btcusdt" and 0.3 of "BTCUSDT" cover it. Holding 1 is refused if
  // the venue takes the stop, as that would close all of it, but accepted if the app holds the
  // stop or the holding is in coins. A failed read counts as a refusal, not as nothing held.
  const std::vector<Case> cases = {
      {.name = "nothing held", .kind = Kind::kPositions, .want = none},
      {.name = "other legs only",
       .kind = Kind::kPositions,
       .positions = Positions{held("ETHUSDT", "long", 1), held("BTCUSDT", "short", 1)},
       .want = none},
      {.name = "less than stated",
       .kind = Kind::kPositions,
       .positions = Positions{held("BTCUSDT", "long", 0.4)},
       .want = "binance holds 0.4 of this long BTCUSDT position, less than the 0.5 you stated, so "
               "it was NOT adopted -- state at most what the venue holds"},
      {.name = "a size no venue holds",
       .kind = Kind::kPositions,
       .positions = kHeld,
       .qty = 1e308,
       .want = "binance holds 0.5 of this long BTCUSDT position, less than the 1e+308 you stated, "
               "so it was NOT adopted -- state at most what the venue holds"},
      {.name = "the positions cannot be read",
       .kind = Kind::kPositions,
       .positions = base::Unexpected(base::NewError("positions down")),
       .want = "what binance holds could not be read, so the position you stated cannot be "
               "checked and was NOT adopted: positions down"},
      {.name = "held in two positions",
       .kind = Kind::kPositions,
       .positions = Positions{held("btcusdt", "LONG", 0.2), held("BTCUSDT", "long", 0.3)}},
      {.name = "coins short of the stated size",
       .kind = Kind::kCoins,
       .coins = 0.3,
       .want = "this account on binance holds 0.3 of the coin of BTCUSDT, less than the 0.5 you "
               "stated, so it was NOT adopted -- state at most what the account holds"},
      {.name = "no coins",
       .kind = Kind::kCoins,
       .want = "this account on binance holds none of the coin of BTCUSDT, so nothing was adopted"},
      {.name = "coins unreadable",
       .kind = Kind::kCoins,
       .coins = base::Unexpected(base::NewError("balance down")),
       .want = "what binance holds could not be read, so the position you stated cannot be "
               "checked and was NOT adopted: balance down"},
      {.name = "coins enough", .kind = Kind::kCoins, .coins = 0.5},
      // A stop there closes the whole position: one for part of it would sell all of it.
      {.name = "part of a position",
       .kind = Kind::kPositions,
       .positions = Positions{held("BTCUSDT", "long", 1)},
       .want = "binance holds 1 of this long BTCUSDT position, and a stop there closes the whole "
               "position it protects: a stop for the 0.5 you stated would close all 1 when it "
               "fires, so nothing was adopted -- adopt the whole 1"},
      {.name = "part of a position whose stop the app holds",
       .kind = Kind::kPositions,
       .positions = Positions{held("BTCUSDT", "long", 1)},
       .venue_stops = false},
      // A stop on coins sells what the twin holds.
      {.name = "part of the coins", .kind = Kind::kCoins, .coins = 1.0},
      {.name = "neither positions nor coins",
       .kind = Kind::kBlind,
       .want = "what binance holds could not be read, so the position you stated cannot be "
               "checked and was NOT adopted: binance shows neither the positions nor the coin "
               "balances of this account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held through the common base, since each kind below is a different type.
    std::shared_ptr<testing::FakeConnector> venue;
    if (c.kind == Kind::kCoins) {
      venue = std::make_shared<CoinVenue>("binance");
      venue->Script().CoinHolding.SetDefault(c.coins);
    } else if (c.kind == Kind::kBlind) {
      venue = std::make_shared<BlindVenue>("binance");
    } else {
      venue = std::make_shared<Venue>("binance");
    }
    venue->SetCapabilities({.SupportsTPSL = c.venue_stops, .AssetClass = "crypto"});
    venue->Script().GetPositions.SetDefault(c.positions);
    // True for the position cases alone. Both spot kinds answer that positions are not visible, so
    // an empty GetPositions there does not mean that nothing is held.
    venue->Script().SeesOpenPosition.SetDefault(c.kind == Kind::kPositions);
    p_.Executors = std::make_shared<VenueExecutors>(venue, ticker_);
    // Starts each case with empty stores and no recorded requests. Without this, a leg adopted in
    // one case would be refused as a duplicate in the next, and the zero counts below would not
    // hold.
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    cloud_->ClearRequests();
    AdoptRequest req = position();
    req.Qty = c.qty;

    auto got = p_.AdoptPosition(base::Background(), req);
    // An empty want marks a case that must be adopted; the checks after this block are for
    // refusals.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(p_.Twins->Count(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(venue->CallCount("ModifyTPSLReporting"), 0u) << "no stop is placed";
    EXPECT_EQ(p_.Twins->Count(), 0u);
    EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
    EXPECT_THAT(p_.TradeLog->Recent(0), IsEmpty());
  }
}

// Needs no fixture: the id depends on the request alone, so the same request gives the same id
// each time.
TEST(AdoptionOrderID, IsBuiltFromTheRequestAsGiven) {
  struct Case {
    AdoptRequest req;
    std::string want;
  };
  // 13:00 at an offset of two hours is 11:00 UTC. The id below shows that time in UTC with the
  // 0.75 seconds dropped.
  const base::Time with_offset = *base::ParseRFC3339("2025-03-01T13:00:00.75+02:00");
  // The id takes the first of three forms that applies: the trimmed ticket; then symbol, side and
  // opening time; then symbol, side, entry and quantity. A ticket of blanks counts as none.
  // Numbers are written out in full, so 1e-7 becomes 0.0000001 and 1e21 gets all its digits, not
  // an exponent.
  const std::vector<Case> cases = {
      {{.Symbol = "btcusdt", .Side = "long", .ExchangePositionID = " 7/8 "}, "adopt:7/8"},
      {{.Symbol = " ethusdt ", .Side = " Short ", .Qty = 1, .Entry = 2, .OpenedAt = with_offset},
       "adopt:ETHUSDT:short:2025-03-01T11:00:00Z"},
      {{.Symbol = "BTCUSDT", .Side = "long", .Qty = 1e-7, .Entry = 1e21},
       "adopt:BTCUSDT:long:1000000000000000000000:0.0000001"},
      {{.Symbol = "BTCUSDT", .Side = "long", .Qty = 0.1, .Entry = 100.5, .ExchangePositionID = " "},
       "adopt:BTCUSDT:long:100.5:0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(adoptionOrderID(c.req), c.want) << c.want;
}

TEST_F(AdoptTest, RefusalsChangeNothing) {
  // One refusal: change edits the request, setup edits the fixture, and either may be null. The
  // flags default to the common outcome, in which the text matches exactly, no stop is demanded
  // and the venue is not asked to place one.
  struct Case {
    std::string name;
    std::function<void(AdoptRequest&)> change;
    std::function<void()> setup;
    std::string want;  // the failure's whole text, or a part of it with contains
    bool contains = false;
    bool stop_required = false;
    bool venue_asked = false;  // the stop placement was tried
  };
  // Shared by three cases. A stop exactly at the live price counts as breached, just like one on
  // the wrong side of it.
  const std::string breached =
      "that stop is already breached at the live price of 100.00000000 -- adopting would close "
      "this position on the next pass; state a stop on the protective side of the market";
  // Several cases break two things at once to pin down the order of the checks: the message must
  // name the one that is checked first. Reordering the checks in AdoptPosition fails those cases
  // even if each check still works.
  const std::vector<Case> cases = {
      {"blank symbol", [](AdoptRequest& r) { r.Symbol = "  "; }, nullptr, "symbol required"},
      {"symbol outside the pattern", [](AdoptRequest& r) { r.Symbol = "BTC USDT"; }, nullptr,
       "symbol must be 1-32 characters of letters, digits, or : / _ . -"},
      {"side", [](AdoptRequest& r) { r.Side = "flat"; }, nullptr, "side must be long or short"},
      {"slug", [](AdoptRequest& r) { r.Slug = " "; }, nullptr, "agent_slug is required"},
      {"connection", [](AdoptRequest& r) { r.ConnectionID = "\t"; }, nullptr,
       "connection_id is required: it is the exchange account this position is on"},
      {"quantity before the stop",
       [](AdoptRequest& r) {
         // Quantity and stop are both unusable, and the expected text is about the quantity, so
         // that check runs first.
         r.Qty = kNaN;
         r.StopLoss = 0;
       },
       nullptr, "quantity must be a positive number"},
      {"a quantity less than any venue trades", [](AdoptRequest& r) { r.Qty = 1e-300; }, nullptr,
       "a quantity of 1e-300 is less than any venue trades, so nothing was adopted -- state the "
       "size the venue shows"},
      {"neither a stop nor an entry",
       [](AdoptRequest& r) {
         // With both missing, the stop is what gets reported: its check comes before the one on
         // the entry.
         r.StopLoss = 0;
         r.Entry = 0;
       },
       nullptr, "adopting a position requires a stop", true, true},
      // The entry and the opening time become the cloud record's: no market trades at these.
      {"an entry of 0", [](AdoptRequest& r) { r.Entry = 0; }, nullptr,
       "entry price must be a positive number"},
      {"a negative entry", [](AdoptRequest& r) { r.Entry = -1; }, nullptr,
       "entry price must be a positive number"},
      {"an entry that is not a number", [](AdoptRequest& r) { r.Entry = kNaN; }, nullptr,
       "entry price must be a positive number"},
      {"an entry no market trades at", [](AdoptRequest& r) { r.Entry = 1e308; }, nullptr,
       "the entry price 1e+308 is no price BTCUSDT has traded near (live 100.00000000), so the "
       "position was NOT adopted -- state the price it was opened at"},
      {"an entry too small to be a price", [](AdoptRequest& r) { r.Entry = 5e-324; }, nullptr,
       "the entry price 5e-324 is no price BTCUSDT has traded near (live 100.00000000), so the "
       "position was NOT adopted -- state the price it was opened at"},
      {"opened in the future", [](AdoptRequest& r) { r.OpenedAt = kNow.Add(base::Hour); }, nullptr,
       "opened_at must lie between 1970-01-01 and now: no position was opened at the time "
       "stated"},
      {"opened before 1970", [](AdoptRequest& r) { r.OpenedAt = base::Time::Unix(-1, 0); }, nullptr,
       "opened_at must lie between 1970-01-01 and now: no position was opened at the time "
       "stated"},
      {"no stop, before the configuration is read",
       [](AdoptRequest& r) {
         // The slug has no configuration either, yet the error is the missing stop, so a caller is
         // asked for one before any row is looked up.
         r.StopLoss = 0;
         r.Slug = "nobody";
       },
       nullptr, "adopting a position requires a stop", true, true},
      {"a stop that is not a number", [](AdoptRequest& r) { r.StopLoss = kNaN; }, nullptr,
       "adopting a position requires a stop", true, true},
      {"no configuration", [](AdoptRequest& r) { r.Slug = "nobody"; }, nullptr,
       "no exchange connection is configured for this agent"},
      {"a Deribit agent", nullptr, [this] { setRows({row("alpha", "c1", " Deribit ")}); },
       "this app trades Deribit for options only", true},
      {"another connection", [](AdoptRequest& r) { r.ConnectionID = "c2"; }, nullptr,
       "agent alpha is connected to a different exchange account than the one this position is "
       "on"},
      {"no executor", nullptr, [this] { executors_->failing = {"c1"}; }, "no executor configured"},
      {"no live price", nullptr,
       [this] { ticker_->price = base::Unexpected(base::NewError("feed down")); },
       "no live price for BTCUSDT on binance, so the stop you stated cannot be checked against "
       "the market -- adopting now could close this position on the next pass: no independent "
       "price feed for BTCUSDT on binance: feed down"},
      {"a long's stop at the live price", [](AdoptRequest& r) { r.StopLoss = 100; }, nullptr,
       breached},
      {"a short's stop at the live price",
       [](AdoptRequest& r) {
         r.Side = "short";
         r.StopLoss = 100;
       },
       nullptr, breached},
      {"a short's stop below the live price",
       [](AdoptRequest& r) {
         // 95 would suit a long at a live price of 100. For a short it is already passed, and the
         // position would be closed at once.
         r.Side = "short";
         r.StopLoss = 95;
       },
       nullptr, breached},
      {"the venue refuses the stop", nullptr,
       [this] {
         // Queues one error for the call this case makes. It is the one case in the table that
         // gets as far as the venue, hence venue_asked.
         venue_->Script().ModifyTPSLReporting.Push(
             base::Unexpected(base::NewError("stop price too close")));
       },
       "your exchange refused the stop, so this position was NOT adopted and is unchanged: "
       "modify tp/sl: stop price too close",
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back everything a previous case may have changed, before setup applies this case's
    // change. In the other order the reset would undo the setup. The twin store is not replaced,
    // since no case may leave anything in it.
    setRows({row("alpha", "c1", "binance")});
    ticker_->price = 100.0;
    executors_->failing.clear();
    venue_->ClearCalls();
    if (c.setup) c.setup();
    AdoptRequest req = position();
    if (c.change) c.change(req);
    auto got = p_.AdoptPosition(base::Background(), req);
    ASSERT_FALSE(got);
    if (c.contains) {
      EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
    // A missing stop is its own kind of error, which a caller can tell from other refusals without
    // reading the text. The cases with stop_required must give it, and the rest must not.
    auto required = execution::AsStopRequired(got.error());
    EXPECT_EQ(required.has_value(), c.stop_required);
    if (required) {
      EXPECT_EQ(required->Reason,
                "adopting a position requires a stop: without one there is no worst case to "
                "compute, so this app cannot tell you what the position can cost or whether it "
                "would breach your limits");
    }
    // Except where the venue itself refuses the stop, the refusal must come before any stop order
    // is sent.
    EXPECT_EQ(venue_->CallCount("ModifyTPSLReporting"), c.venue_asked ? 1u : 0u);
    EXPECT_EQ(p_.Twins->Count(), 0u);
    EXPECT_TRUE(p_.TradeLog->Recent(0).empty());
  }
  // Requests are not cleared between cases, so this one check covers the whole table.
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
}

TEST_F(AdoptTest, ATwinThatCannotBeWrittenLeavesItsStopAtTheVenueAndSaysSo) {
  // The store refuses a twin whose key another leg already holds: a connection id and a ticket
  // that spell the same key.
  venue_->SetCapabilities(
      {.SupportsTPSL = true, .AssetClass = "crypto", .SupportsMultiplePositionsPerSide = true});
  venue_->Script().GetPositions.SetDefault(Positions{held("BTCUSDT", "long", 0.5, "P1")});
  // The leg belongs to another connection id, so the check for a tracked ticket on "c1" does not
  // find it. The clash appears only when the store writes the twin, which is after the stop has
  // been placed.
  store::Twin other{.Slug = "beta",
                    .Symbol = "BTCUSDT",
                    .Side = "long",
                    .EntryPrice = 90,
                    .Qty = 1,
                    .ConnectionID = "c1|P1"};
  ASSERT_TRUE(p_.Twins->Open("BTCUSDT", other));
  AdoptRequest req = position();
  req.ExchangePositionID = "P1";
  auto got = p_.AdoptPosition(base::Background(), req);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("failed to record the position locally: "));
  // The stop was placed and stays: taking it away would leave the position bare.
  EXPECT_EQ(venue_->CallCount("ModifyTPSLReporting"), 1u);
  EXPECT_EQ(venue_->CallCount("CancelOrder"), 0u);
  EXPECT_EQ(p_.Twins->Count(), 1u) << "only the other leg";
  // The report and the trade log follow the local write, so neither happens when that write fails.
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
  EXPECT_THAT(p_.TradeLog->Recent(0), IsEmpty());
  EXPECT_FALSE(logged("adopted long BTCUSDT"));
}

TEST_F(AdoptTest, WithoutATwinStoreNothingIsAdopted) {
  // Without a store the stop could be placed but not tracked, so the refusal has to come before
  // the venue is asked.
  p_.Twins = nullptr;
  auto got = p_.AdoptPosition(base::Background(), position());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "local position tracking is unavailable");
  EXPECT_EQ(venue_->CallCount("ModifyTPSLReporting"), 0u);
}

TEST_F(AdoptTest, AFailedReportBackLeavesTheAdoptionStanding) {
  // The cloud answers, but with a refusal. This differs from getting no answer, which the next
  // test covers.
  cloud_->AnswerOnce("POST", kOpenPath, testing::Answer::JSON(422, R"({"detail":"no"})"));
  auto got = p_.AdoptPosition(base::Background(), position());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(p_.Twins->Count(), 1u);
  // The leg stays tracked without a record id, as there is no record to point to.
  EXPECT_EQ(p_.Twins->All()[0].RealRecordID, "");
  // A refused report writes no trade-log row, while an unanswered one does, as the next test
  // shows.
  EXPECT_THAT(p_.TradeLog->Recent(0), IsEmpty());
  EXPECT_TRUE(
      logged("adopt long BTCUSDT: recorded locally but the report-back failed (the position stays "
             "adopted; its close cannot reach your track record until the record exists): "));
}

// An open report that gets no answer (the cloud service cannot be reached) stays on the twin
// under its idempotency key and goes again with the next pass's pending open reports, so the
// adopted position reaches the track record once the service answers, as one record. (Before,
// it carried no key and was dropped: neither the position nor its close reached the record.)
TEST_F(AdoptTest, AnOpenReportWithoutAnAnswerIsKeptAndSentAgainUnderItsKey) {
  // This one request is recorded by the fake cloud but gets no answer, so the sender cannot tell
  // whether it was taken.
  cloud_->DropNext("POST", kOpenPath);
  auto got = p_.AdoptPosition(base::Background(), position());
  ASSERT_TRUE(got) << got.error().Text();
  const store::Twin t = p_.Twins->All().at(0);
  // No record id yet, but a key is kept on the twin. The two fields together mark an open report
  // that still has to go out.
  EXPECT_EQ(t.RealRecordID, "");
  EXPECT_FALSE(t.OpenReportKey.empty()) << "kept to be sent again";
  EXPECT_TRUE(
      logged("adopt long BTCUSDT: the open report is sent again, under the same "
             "idempotency key, until the cloud service answers"));
  EXPECT_EQ(p_.TradeLog->Recent(0).size(), 1u) << "the position is held";

  // PollOnce needs a signal source and a record of seen signals. Both are new and empty, so the
  // pass has nothing to do but resend the report.
  p_.Source = std::make_shared<MemorySignals>();
  p_.Seen = std::make_shared<store::Seen>();
  ASSERT_TRUE(p_.PollOnce(base::Background()));

  std::vector<testing::RecordedRequest> opens = cloud_->RequestsTo(kOpenPath);
  ASSERT_EQ(opens.size(), 2u);
  // Checked before the comparison, because two missing keys would also be equal.
  EXPECT_FALSE(opens[0].headers.Get("Idempotency-Key").empty());
  EXPECT_EQ(opens[1].headers.Get("Idempotency-Key"), opens[0].headers.Get("Idempotency-Key"));
  EXPECT_EQ(opens[1].body, opens[0].body) << "the same report, sent again";
  // Two requests but one record, which is what sending the same key twice is meant to give.
  EXPECT_EQ(cloud_->Opens(), 1);
  // The resent report fills in the record id that was missing on the twin.
  EXPECT_EQ(p_.Twins->All().at(0).RealRecordID, "rec-1");
}

TEST_F(AdoptTest, ACallerThatLeavesOnceTheStopRestsStillGetsTheTwinReported) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels the caller's context from inside the venue call and still answers with an order id.
  // All later steps then run after the caller has left: writing the twin, sending the report and
  // logging the trade.
  venue_->Script().ModifyTPSLReporting.SetHandler(
      [cancel = cancel](const base::Context&,
                        const testing::FakeCall&) -> base::Result<std::string> {
        cancel();  // the user closes the window while the venue takes the stop
        return std::string("stop-7");
      });
  // Must succeed despite the cancellation: a stop already rests at the venue, and stopping here
  // would leave it without a twin.
  auto got = p_.AdoptPosition(ctx, position());
  ASSERT_TRUE(got) << got.error().Text();
  const store::Twin t = p_.Twins->All().at(0);
  EXPECT_EQ(t.ProtectOrderID, "stop-7");
  EXPECT_EQ(t.RealRecordID, "rec-1") << "the report went out after the caller left";
  EXPECT_EQ(p_.TradeLog->Recent(0).size(), 1u);
}

// ---- options ----

class AdoptOptionTest : public AdoptTest {
 protected:
  // The base SetUp creates executors_, so it has to run before an executor is registered on it.
  // The rows are then replaced by one on "d1", which leads to the options venue and not to a
  // kernel executor.
  void SetUp() override {
    AdoptTest::SetUp();
    executors_->others["d1"] = options_;
    setRows({row("alpha", "d1", "deribit")});
  }
  // Symbol and side come padded and in mixed case, so the tests also see them normalized. The
  // entry is a premium in coin, not in dollars, and the stop of 0 is accepted here although a
  // position would be refused for it.
  static AdoptRequest option() {
    return AdoptRequest{.Slug = "alpha",
                        .ConnectionID = "d1",
                        .Symbol = " btc-28mar25-60000-c ",
                        .Side = "Long",
                        .Qty = 0.3,
                        .Entry = 0.01,
                        .StopLoss = 0,
                        .ExchangePositionID = "",
                        .OpenedAt = {}};
  }
  // Tests script quote and holding on it and read back what it was asked: quoted, holdings_asked
  // and orders.
  std::shared_ptr<OptionsVenue> options_ = std::make_shared<OptionsVenue>();
};

TEST_F(AdoptOptionTest, ABoughtOptionIsAdoptedWithoutAStop) {
  AdoptRequest req = option();
  req.StopLoss = 50000;  // ignored for an option
  auto got = p_.AdoptPosition(base::Background(), req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Symbol, kCall);
  EXPECT_EQ(got->Side, "long");
  // The mark of 0.0098 BTC times the forward of 100000 gives 980 dollars. Compared with tolerance
  // because it is a product of doubles.
  EXPECT_DOUBLE_EQ(got->Quote, 0.0098 * 100000);
  EXPECT_FALSE(got->SyntheticStop);
  // Asked once, and under the normalized contract name, not the padded lower-case one from the
  // request.
  EXPECT_EQ(options_->quoted, std::vector<std::string>{std::string(kCall)});
  EXPECT_EQ(options_->holdings_asked, std::vector<std::string>{std::string(kCall) + " long"})
      << "the contracts are checked against the venue's position";
  EXPECT_THAT(options_->orders, IsEmpty());

  const store::Twin t = p_.Twins->All().at(0);
  EXPECT_EQ(t.Symbol, kCall);
  EXPECT_EQ(t.Side, "long");
  // The twin keeps the premium in coin as stated, and PriceUnit below says so. The report and the
  // trade log carry it in dollars instead, so the two numbers must not be compared directly.
  EXPECT_EQ(t.EntryPrice, 0.01);
  EXPECT_EQ(t.Qty, 0.3);
  EXPECT_EQ(t.OpenedAt, kNow);
  EXPECT_EQ(t.Origin, "local");
  EXPECT_EQ(t.PriceUnit, "coin");
  EXPECT_EQ(t.EntryForward, 100000);
  EXPECT_EQ(t.EntryIV, 55);
  // No stop of either kind, although the request named one at 50000.
  EXPECT_FALSE(t.Stop);
  EXPECT_FALSE(t.SyntheticStop);
  EXPECT_EQ(t.ExchangePositionID, "");
  EXPECT_EQ(t.RealRecordID, "rec-1");

  const json::Value o = bodies(kOpenPath).at(0);
  EXPECT_EQ(str(o, "venue"), "deribit");
  EXPECT_EQ(str(o, "symbol"), kCall);
  EXPECT_EQ(str(o, "side"), "long");
  // The premium of 0.01 BTC times the forward of 100000. The note keeps the coin amount.
  EXPECT_DOUBLE_EQ(num(o, "entry_price").value_or(0), 1000);
  EXPECT_EQ(str(o, "note"), "adopted option from the venue (0.01000000 BTC x forward)");
  EXPECT_EQ(str(o, "source"), "desktop:adopt:alpha");
  EXPECT_EQ(str(o, "exchange_order_id"), "adopt:BTC-28MAR25-60000-C:long:0.01:0.3");
  EXPECT_EQ(o.Get("current_stop"), nullptr);
  EXPECT_EQ(o.Get("entry_timestamp"), nullptr);

  const store::TradeEntry trade = p_.TradeLog->Recent(0).at(0);
  EXPECT_EQ(trade.ID, "rec-1");
  EXPECT_EQ(trade.Action, "adopt");
  EXPECT_DOUBLE_EQ(trade.EntryPrice, 1000);
  EXPECT_TRUE(
      logged("adopted option BTC-28MAR25-60000-C x0.3 on connection d1 at 0.01000000 BTC (forward "
             "100000.00), no stop: the premium is its most it can lose"));
}

TEST_F(AdoptOptionTest, AnOptionWithoutAForwardIsAdoptedWithoutAPriceInUSD) {
  // Leaves out the forward but keeps the mark, so the stated premium can still be checked against
  // the book while no dollar value can be worked out.
  options_->quote = exec::OptionsQuote{.Ticker = {.MarkPrice = 0.0098, .MarkIV = 55}};
  auto got = p_.AdoptPosition(base::Background(), option());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Quote, 0);
  // The price is left out of the report when it is unknown. The local answer and the trade log
  // show 0 instead, as their fields are plain numbers.
  EXPECT_EQ(bodies(kOpenPath).at(0).Get("entry_price"), nullptr);
  EXPECT_EQ(p_.TradeLog->Recent(0).at(0).EntryPrice, 0);
}

TEST_F(AdoptOptionTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(AdoptRequest&)> change;
    std::function<void()> setup;
    std::string want;
  };
  // Each text is matched in full. The quantity of 1e308 exceeds the 1 contract held, and a premium
  // of 1e308 or 5e-324 is nowhere near the mark of 0.0098, while the standard 0.01 is close enough
  // to pass.
  const std::vector<Case> cases = {
      {"a written option", [](AdoptRequest& r) { r.Side = "short"; }, nullptr,
       "only a BOUGHT option can be adopted: this app never manages a written one"},
      {"ETH is refused before the side",
       [](AdoptRequest& r) {
         // An unsupported coin and a written option together: the coin must be the one named, so
         // it is checked before the side.
         r.Symbol = "ETH-28MAR25-3000-P";
         r.Side = "short";
       },
       nullptr, "ETH options are not supported yet; only BTC options are mirrored"},
      {"a name no calendar has", [](AdoptRequest& r) { r.Symbol = "BTC-31FEB25-60000-C"; }, nullptr,
       "\"BTC-31FEB25-60000-C\" is not a listed option contract"},
      {"no premium", [](AdoptRequest& r) { r.Entry = 0; }, nullptr,
       "the venue reported no entry premium for this option, so what it cost cannot be recorded"},
      {"no configuration", [](AdoptRequest& r) { r.Slug = "nobody"; }, nullptr,
       "no exchange connection is configured for this agent"},
      {"another connection", [](AdoptRequest& r) { r.ConnectionID = "d2"; }, nullptr,
       "agent alpha is connected to a different exchange account than the one this option is "
       "on"},
      {"not Deribit", nullptr, [this] { setRows({row("alpha", "d1", "binance")}); },
       "an option can only be adopted on a Deribit connection"},
      {"no options book", nullptr,
       [this] { executors_->others["d1"] = std::make_shared<FakeExecutor>("deribit"); },
       "this connection cannot read the options book, so the option's value cannot be tracked"},
      {"the book cannot be read", nullptr,
       [this] { options_->quote = base::Unexpected(base::NewError("book down")); },
       "the options book for BTC-28MAR25-60000-C could not be read, so it was NOT adopted: book "
       "down"},
      // What the user states must stand at the venue, as for a position.
      {"contracts the account does not hold", [](AdoptRequest& r) { r.Qty = 1e308; }, nullptr,
       "deribit holds 1 of this long BTC-28MAR25-60000-C position, less than the 1e+308 you "
       "stated, so it was NOT adopted -- state at most what the venue holds"},
      {"an option the account does not hold", nullptr,
       [this] { options_->holding = exec::LegHolding{}; },
       "deribit shows no open long position on BTC-28MAR25-60000-C for this account, so nothing "
       "was adopted -- check the connection, the symbol and the side"},
      {"the holding cannot be read", nullptr,
       [this] { options_->holding = base::Unexpected(base::NewError("positions down")); },
       "what deribit holds could not be read, so the position you stated cannot be checked and "
       "was NOT adopted: positions down"},
      {"opened in the future", [](AdoptRequest& r) { r.OpenedAt = kNow.Add(base::Hour); }, nullptr,
       "opened_at must lie between 1970-01-01 and now: no position was opened at the time "
       "stated"},
      // The premium becomes the cloud record's entry price: it must be one the book priced the
      // contract near, as a position's entry must.
      {"a premium no book priced it near", [](AdoptRequest& r) { r.Entry = 1e308; }, nullptr,
       "the premium 1e+308 BTC is no price BTC-28MAR25-60000-C has traded near (mark 0.00980000 "
       "BTC), so the option was NOT adopted -- state the premium it was bought at"},
      {"a premium below any price", [](AdoptRequest& r) { r.Entry = 5e-324; }, nullptr,
       "the premium 5e-324 BTC is no price BTC-28MAR25-60000-C has traded near (mark 0.00980000 "
       "BTC), so the option was NOT adopted -- state the premium it was bought at"},
      {"a book without a mark", nullptr,
       [this] { options_->quote = exec::OptionsQuote{.Ticker = {.MarkIV = 55}, .Forward = 1e5}; },
       "the options book names no mark for BTC-28MAR25-60000-C, so the premium you stated cannot "
       "be checked against it and the option was NOT adopted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One case swaps the executor for one without an options book, and others change the quote or
    // the holding, so all three are put back before setup runs.
    executors_->others["d1"] = options_;
    options_->quote = exec::OptionsQuote{
        .Ticker = {.MarkPrice = 0.0098, .BestAskPrice = 0.0105, .MarkIV = 55}, .Forward = 100000};
    // More than the 0.3 the request states, so the standard request passes the holding check and
    // each case reaches its own refusal.
    options_->holding = exec::LegHolding{.Qty = 1};
    setRows({row("alpha", "d1", "deribit")});
    if (c.setup) c.setup();
    AdoptRequest req = option();
    if (c.change) c.change(req);
    auto got = p_.AdoptPosition(base::Background(), req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(p_.Twins->Count(), 0u);
  }
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
}

TEST_F(AdoptOptionTest, AnOptionAlreadyTrackedIsRefused) {
  ASSERT_TRUE(p_.AdoptPosition(base::Background(), option()));
  auto again = p_.AdoptPosition(base::Background(), option());
  ASSERT_FALSE(again);
  // Options have their own wording for a duplicate. The contract and side alone decide it, since
  // this request names no ticket.
  EXPECT_EQ(again.error().Text(), "this app is already tracking that option");
  EXPECT_EQ(p_.Twins->Count(), 1u);
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 1u);
}

// ---- history import ----

broker::ClosedTrade trip(std::string ticket, std::string open_id, double qty = 1,
                         double entry = 100) {
  // With the default size and entry the numbers agree: (110 - 100) x 1 less fees of 0.4 gives 9.6.
  // An empty open_id stands for a round trip whose opening fill the venue could not give, which
  // the import leaves out.
  return broker::ClosedTrade{.Symbol = "BTCUSDT",
                             .Side = "long",
                             .ExchangePositionID = std::move(ticket),
                             .OpenTradeID = std::move(open_id),
                             .EntryPrice = entry,
                             .ExitPrice = 110,
                             .Quantity = qty,
                             .OpenedAt = base::Time::Unix(1740700000, 0),
                             .ClosedAt = base::Time::Unix(1740710000, 0),
                             .Fees = 0.4,
                             .RealizedPnL = 9.6};
}

class ImportTest : public AdoptTest {
 protected:
  // The standard history has one usable round trip, P1, and one without an opening fill, P2, so a
  // plain run imports one and skips one.
  void SetUp() override {
    AdoptTest::SetUp();
    history(broker::TradeHistoryReport{
        .Closed = {trip("P1", "F1"), trip("P2", "")},
        .OpenSkipped = 2,
        .Window = base::Hour * 720 + base::Minute * 20,
    });
  }
  // Set as the default answer, not a one-time one, so a second import in the same test reads the
  // same history.
  void history(broker::TradeHistoryReport report) {
    venue_->Script().TradeHistory.SetDefault(std::move(report));
  }
  // Returns the summary beside the error, since an import that fails part of the way still reports
  // what it had done.
  std::pair<ImportSummary, base::Error> run(const base::Context& ctx = base::Background(),
                                            std::string slug = "alpha",
                                            std::string connection = "c1") {
    return p_.ImportHistory(ctx, slug, connection, kSince);
  }
  // Thirty days before kNow. The tests expect it unchanged both in the venue's request and in the
  // summary.
  const base::Time kSince = base::Time::Unix(1738238400, 0);
};

TEST_F(ImportTest, EachUsableRoundTripIsJournalledAsAnOpenAndAClose) {
  // A usable trade whose exit price, fees, profit and times are all zero or unset. Size and entry
  // stay positive, which is enough for it to be imported.
  broker::ClosedTrade flat = trip("P3", "F3", 2, 50);
  flat.ExitPrice = 0;
  flat.Fees = 0;
  flat.RealizedPnL = 0;
  flat.OpenedAt = {};
  flat.ClosedAt = {};
  history({.Closed = {trip("P1", "F1"), trip("P2", ""), trip("P4", "F4", 0), flat},
           .OpenSkipped = 2,
           .Window = base::Hour * 720 + base::Minute * 20});
  auto [sum, err] = run();
  ASSERT_FALSE(err) << err.Text();
  // Of the four, P1 and the flat one are imported, while P2 has no opening fill and P4 has no
  // size. The two open tickets are counted apart and are not part of the four.
  EXPECT_EQ(sum.Considered, 4);
  EXPECT_EQ(sum.Imported, 2);
  EXPECT_EQ(sum.AlreadyPresent, 0);
  EXPECT_EQ(sum.SkippedUnusable, 2);
  EXPECT_EQ(sum.SkippedOpen, 2);
  EXPECT_EQ(sum.Failed, 0);
  EXPECT_EQ(sum.Since, kSince);
  EXPECT_EQ(sum.Window, base::Hour * 720 + base::Minute * 20);
  EXPECT_EQ(venue_->CallsTo("TradeHistory").at(0).Args.at(0), kSince.String());

  auto opens = bodies(kOpenPath);
  ASSERT_EQ(opens.size(), 2u);
  const json::Value& o = opens[0];
  EXPECT_EQ(str(o, "venue"), "binance");
  EXPECT_EQ(str(o, "symbol"), "BTCUSDT");
  EXPECT_EQ(str(o, "side"), "long");
  EXPECT_EQ(num(o, "entry_price"), 100);
  EXPECT_EQ(num(o, "entry_quantity"), 1);
  EXPECT_EQ(str(o, "source"), "desktop:import:alpha");
  EXPECT_EQ(str(o, "note"), "imported from the venue's trade journal");
  EXPECT_EQ(str(o, "connection_id"), "c1");
  EXPECT_EQ(str(o, "subscription_id"), "sub-1");
  // The venue's own id for the opening fill serves as the order id. It is the same on each read of
  // the history, so a repeated import can be matched to the existing record.
  EXPECT_EQ(str(o, "exchange_order_id"), "F1");
  EXPECT_EQ(str(o, "exchange_position_id"), "P1");
  EXPECT_EQ(str(o, "entry_timestamp"), base::Time::Unix(1740700000, 0).Format(base::kRFC3339));
  for (std::string_view absent : {"signal_id", "mark_price", "leverage", "current_stop"}) {
    EXPECT_EQ(o.Get(absent), nullptr) << absent;
  }
  // The flat trade has no opening time, so the field is left out rather than sent as a zero date.
  EXPECT_EQ(opens[1].Get("entry_timestamp"), nullptr);

  auto closes = bodies(kClosePath);
  ASSERT_EQ(closes.size(), 2u);
  // The close names the record id that the open returned, so for each round trip the open has to
  // be answered before the close is sent.
  EXPECT_EQ(str(closes[0], "id"), "rec-1");
  EXPECT_EQ(str(closes[0], "connection_id"), "c1");
  EXPECT_EQ(num(closes[0], "exit_price"), 110);
  EXPECT_EQ(num(closes[0], "exit_quantity"), 1);
  EXPECT_EQ(num(closes[0], "realized_pnl"), 9.6);
  EXPECT_EQ(num(closes[0], "fees"), 0.4);
  EXPECT_EQ(str(closes[0], "note"), "imported from the venue's trade journal");
  EXPECT_EQ(str(closes[0], "exit_timestamp"),
            base::Time::Unix(1740710000, 0).Format(base::kRFC3339));
  // Zeros are sent: a flat round trip still closes at its numbers.
  EXPECT_EQ(str(closes[1], "id"), "rec-2");
  EXPECT_EQ(num(closes[1], "exit_price"), 0);
  EXPECT_EQ(num(closes[1], "realized_pnl"), 0);
  EXPECT_EQ(num(closes[1], "fees"), 0);
  EXPECT_EQ(closes[1].Get("exit_timestamp"), nullptr);
  for (std::string_view absent : {"realized_pnl_percent", "funding", "price_source"}) {
    EXPECT_EQ(closes[0].Get(absent), nullptr) << absent;
  }

  EXPECT_TRUE(
      logged("history import: skipping long BTCUSDT ticket P2 -- the venue's record has "
             "no usable opening fill"));
  EXPECT_TRUE(logged("history import: skipping long BTCUSDT ticket P4 -- "));
  EXPECT_TRUE(logged(
      "history import for alpha on c1: 4 closed round trips in the venue's last 720h0m0s -- 2 "
      "imported, 0 already present, 2 left out as unusable, 2 open tickets skipped"));
  // Nothing local changes.
  EXPECT_EQ(p_.Twins->Count(), 0u);
  EXPECT_THAT(p_.TradeLog->Recent(0), IsEmpty());
}

TEST_F(ImportTest, AVenueWithNothingClosedGivesZerosAndTheSummaryLine) {
  // The log line rounds the window to the hour: 719h31m is shown as 720h here, and 720h20m as 720h
  // in the test above. The summary keeps the exact value.
  history({.OpenSkipped = 3, .Window = base::Hour * 719 + base::Minute * 31});
  auto [sum, err] = run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sum.Considered + sum.Imported + sum.AlreadyPresent + sum.SkippedUnusable + sum.Failed,
            0);
  EXPECT_EQ(sum.SkippedOpen, 3);
  EXPECT_EQ(sum.Since, kSince);
  EXPECT_EQ(sum.Window, base::Hour * 719 + base::Minute * 31);
  EXPECT_TRUE(logged(
      "history import for alpha on c1: 0 closed round trips in the venue's last 720h0m0s -- 0 "
      "imported, 0 already present, 0 left out as unusable, 3 open tickets skipped"));
  // With nothing to journal, the cloud is not contacted at all.
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(ImportTest, AnImportRunTwiceAddsNothingTheSecondTime) {
  // The standard history again: P1 gets its open and close, P2 is left out.
  ASSERT_FALSE(run().second);
  ASSERT_EQ(cloud_->Opens(), 1);
  auto [sum, err] = run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sum.Imported, 0);
  // The cloud answers the repeated open with the record that is already closed, so P1 is counted
  // as present and its close is not sent again. P2 is unusable on each run.
  EXPECT_EQ(sum.AlreadyPresent, 1);
  EXPECT_EQ(sum.SkippedUnusable, 1);
  EXPECT_EQ(cloud_->Opens(), 1) << "no second record";
  EXPECT_EQ(cloud_->CountOf("POST", kClosePath), 1u) << "no second close";
}

TEST_F(ImportTest, AClosedStatusInAnyCaseMeansAlreadyPresent) {
  // Replaces one answer with a record that is already closed, its status in capitals, to show that
  // the comparison ignores case.
  cloud_->AnswerOnce("POST", kOpenPath,
                     testing::Answer::JSON(200, R"({"id":"rec-9","status":"CLOSED"})"));
  auto [sum, err] = run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sum.AlreadyPresent, 1);
  EXPECT_EQ(sum.Imported, 0);
  EXPECT_EQ(cloud_->CountOf("POST", kClosePath), 0u);
}

TEST_F(ImportTest, TheFirstFailureStopsTheImportAndKeepsItsCounts) {
  history({.Closed = {trip("P1", "F1"), trip("P2", "F2"), trip("P3", "F3"), trip("P4", "F4"),
                      trip("P5", "F5")},
           .Window = base::Hour * 24});
  // Answers are used in the order they are queued: the closes of P1 and P2 succeed and the close
  // of P3 is refused. The opens get their normal answers.
  cloud_->AnswerOnce("POST", kClosePath, testing::Answer::JSON(200, "{}"));
  cloud_->AnswerOnce("POST", kClosePath, testing::Answer::JSON(200, "{}"));
  cloud_->AnswerOnce("POST", kClosePath, testing::Answer::JSON(400, R"({"detail":"bad close"})"));
  auto [sum, err] = run();
  ASSERT_TRUE(err);
  // The message names the record because the open of P3 had succeeded. That record now exists
  // without its close.
  EXPECT_THAT(err.Text(), HasSubstr("journal close for BTCUSDT ticket P3 (record rec-3): "));
  // Considered counts the whole report, including P4 and P5, which were not tried. Two imported
  // and one failed therefore add up to less than five.
  EXPECT_EQ(sum.Considered, 5);
  EXPECT_EQ(sum.Imported, 2);
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 3u) << "the last two are untouched";
  // The closing summary line belongs to a completed import, so a failed one must not write it.
  EXPECT_FALSE(logged("history import for alpha"));
}

TEST_F(ImportTest, AFailedOpenOrOneWithoutARecordIDStopsTheImport) {
  struct Case {
    testing::Answer answer;
    std::string want;
  };
  const std::string closed = base::Time::Unix(1740710000, 0).Format(base::kRFC3339);
  // An error answer and a success without an id both stop the import. In the second case a close
  // could not be sent, as it has to name its record.
  const std::vector<Case> cases = {
      {testing::Answer::JSON(400, R"({"detail":"no"})"),
       "journal open for BTCUSDT ticket P1 (closed " + closed + "): "},
      {testing::Answer::JSON(200, R"({"id":"","status":"open"})"),
       "journal open for BTCUSDT ticket P1 returned no record id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The requests are cleared so that the count of closes belongs to this case. The queued answer
    // meets the first open, which is that of P1.
    cloud_->ClearRequests();
    cloud_->AnswerOnce("POST", kOpenPath, c.answer);
    auto [sum, err] = run();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.want));
    EXPECT_EQ(sum.Failed, 1);
    EXPECT_EQ(sum.Imported, 0);
    EXPECT_EQ(cloud_->CountOf("POST", kClosePath), 0u);
  }
}

TEST_F(ImportTest, RefusalsReadNothingAndSendNothing) {
  // The slug and connection default to valid ones, so a case names only the part it breaks.
  struct Case {
    std::string name;
    std::string slug = "alpha";
    std::string connection = "c1";
    std::function<void()> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {.name = "slug", .slug = " ", .want = "agent_slug is required"},
      {.name = "connection", .connection = "", .want = "connection_id is required"},
      {.name = "no reporter",
       .setup = [this] { p_.Reporter = nullptr; },
       .want = "no server reporter is wired"},
      {.name = "no configuration",
       .slug = "nobody",
       .want = "no exchange connection is configured for this agent"},
      {.name = "another connection",
       .connection = "c2",
       .want = "agent alpha is connected to a different exchange account"},
      {.name = "no executor",
       .setup = [this] { executors_->failing = {"c1"}; },
       .want = "no executor configured"},
      {.name = "no history at this venue",
       .setup = [this] { executors_->others["c1"] = std::make_shared<FakeExecutor>("binance"); },
       .want = "binance cannot export its trade history from here"},
      // The kernel executor offers history for every venue; the connector's own capability says.
      {.name = "a connector without history behind the kernel executor",
       .setup =
           [this] {
             // This VenueExecutors is gone once setup returns, but the executor made from it holds
             // the factory and the ticker through shared pointers and goes on working.
             VenueExecutors plain(testing::NewFakeConnector("binance"), ticker_);
             executors_->others["c1"] = plain.For(row("alpha", "c1", "binance")).value();
           },
       .want = "binance cannot export its trade history from here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case may have changed: a removed reporter, replaced executors or a
    // failing connection. Cleared calls make the TradeHistory count below belong to this case.
    p_.Reporter = reporter_;
    executors_->others.clear();
    executors_->failing.clear();
    venue_->ClearCalls();
    if (c.setup) c.setup();
    auto [sum, err] = p_.ImportHistory(base::Background(), c.slug, c.connection, kSince);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    // The summary carries the requested start even when the import is refused at once, with the
    // counters at zero.
    EXPECT_EQ(sum.Since, kSince);
    EXPECT_EQ(sum.Considered + sum.Imported + sum.Failed + sum.SkippedOpen, 0);
    EXPECT_EQ(venue_->CallCount("TradeHistory"), 0u);
  }
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(ImportTest, AVenueThatCannotTellFailsTheRead) {
  venue_->Script().TradeHistory.Push(base::Unexpected(base::NewError("journal offline")));
  auto [sum, err] = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read venue history: journal offline");
  // Failed counts round trips that could not be journalled. A history that could not be read has
  // none, so it stays at 0.
  EXPECT_EQ(sum.Failed, 0);
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(ImportTest, ACancelledImportStopsBeforeTheNextRoundTrip) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The venue still returns a good report, so the cancellation first shows when the import is
  // about to journal P1.
  venue_->Script().TradeHistory.SetHandler(
      [cancel = cancel](const base::Context&,
                        const testing::FakeCall&) -> base::Result<broker::TradeHistoryReport> {
        cancel();  // the user goes away while the venue answers
        return broker::TradeHistoryReport{.Closed = {trip("P1", "F1")}};
      });
  auto [sum, err] = run(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  EXPECT_EQ(sum.Considered, 1);
  // The round trip that was not started counts as failed, and no request went out for it.
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

}  // namespace adopt_test
}  // namespace zelvor::poller
