/*
 * Drives KernelExecutor end to end against scripted venue connectors and checks three things: the
 * calls the venue receives, the fill or outcome handed back, and the exact wording of refusals.
 * Each test wires an executor from a credential source and a connector factory. An operation reads
 * the configuration, lets the factory turn it into a connector, passes the risk checks, and then
 * talks to the venue. The fakes keep their call logs and scripts for their whole life, so tests
 * that reuse a venue across blocks depend on the order of those blocks. One table test calls
 * manualRiskLimits directly, without a venue.
 */
#include "exec/kernel.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "broker/sim/simulated.h"
#include "execution/lifecycle.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "testing/fake_connector.h"

namespace zelvor::exec {
namespace kernel_test {

using broker::ConnectionConfig;
using broker::ConnectorCapabilities;
using broker::OrderResult;
using broker::Position;
using testing::FakeConnector;

// A credential source answering one configuration (or failure) and recording what it was asked.
class FakeCreds final : public broker::CredentialSource {
 public:
  // Takes a Result rather than a plain configuration, so the same fake plays a readable vault or a
  // failing one, depending on whether it is given a configuration or base::Unexpected.
  explicit FakeCreds(base::Result<ConnectionConfig> answer) : answer_(std::move(answer)) {}
  base::Result<ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                     const std::string& venue) override {
    // The lock covers the append to asked_, which Asked() may be copying from another thread.
    std::lock_guard lock(mu_);
    asked_.push_back(venue);
    // Returns a copy of the stored answer, so each call gets the same result however often the
    // executor asks.
    return answer_;
  }
  // Hands out a copy made under the lock, so a test can compare it after the lock is released.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Mutable because Asked() is const and still has to lock it.
  mutable std::mutex mu_;
  // Set once by the constructor. A test that wants a different answer later puts a new FakeCreds
  // into the executor's Creds.
  base::Result<ConnectionConfig> answer_;
  std::vector<std::string> asked_;
};

// Carries both the key and the secret on purpose: with either one missing, the factory would
// resolve the connection to a simulator and the executor would refuse to trade on it.
ConnectionConfig binanceConfig() {
  return ConnectionConfig{
      .ConnectionID = "c1", .BrokerType = "binance", .APIKey = "key", .APISecret = "secret"};
}

// The real factory handing out `venue` for every connection with credentials of its type, and
// the in-memory simulators for the rest.
std::shared_ptr<broker::ConnectorFactory> factoryWith(const broker::BrokerType& type,
                                                      broker::ConnectorPtr venue) {
  // The venue constructor ignores the configuration and returns the same shared connector each
  // time, so calls made by separate executor operations add up in one log. A test that needs a
  // count from zero makes its own venue.
  return broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector),
       broker::WithVenueConstructor(
           type,
           [venue](const broker::ConnectorFactory&, const ConnectionConfig&)
               -> base::Result<broker::ConnectorPtr> { return venue; })});
}

// Builds an executor whose venue id, factory entry and credentials all come from one
// configuration, so the three agree on the broker type. Tests then override single members, such
// as Creds, Factory or Sleep.
std::shared_ptr<KernelExecutor> kernel(broker::ConnectorPtr venue,
                                       ConnectionConfig cfg = binanceConfig()) {
  auto k = std::make_shared<KernelExecutor>();
  k->VenueID = cfg.BrokerType;
  k->Factory = factoryWith(cfg.BrokerType, std::move(venue));
  // The configuration is moved away here, so this has to come after both reads of cfg.BrokerType
  // above.
  k->Creds = std::make_shared<FakeCreds>(std::move(cfg));
  return k;
}

// A venue whose order answers follow the request. The default capabilities include leverage and
// stops, so the leverage clamp and the protection step both have something to call.
std::shared_ptr<FakeConnector> binanceVenue(ConnectorCapabilities caps = {.SupportsLeverage = true,
                                                                          .SupportsTPSL = true}) {
  auto fake = testing::NewFakeConnector("binance");
  fake->SetCapabilities(caps);
  fake->Script().PlaceOrder.SetHandler(
      [](const base::Context&, const testing::FakeCall& call) -> base::Result<OrderResult> {
        const auto& req = *call.Request;
        // A limit order is answered as pending with nothing filled, and other types as filled in
        // full at 100. With a quantity of 2, a market order reports FilledQty 2 and a limit order
        // 0. The creation time is fixed so that the fill's time can be compared exactly.
        return OrderResult{.OrderID = "o1",
                           .ExchangeOrderID = "v1",
                           .Quantity = req.Quantity,
                           .FilledQty = req.Type == "limit" ? 0 : req.Quantity,
                           .AvgPrice = 100,
                           .Status = req.Type == "limit" ? "pending" : "filled",
                           .CreatedAt = base::Time::Unix(1700000000, 0),
                           .ExchangePositionID = "P1"};
      });
  return fake;
}

// Sets no price and no leverage. The missing price matters in the notional cap tests, where the
// risk gate must find a reference price elsewhere or refuse.
Order market(double qty = 2) { return Order{.Symbol = "BTCUSDT", .Side = "buy", .Quantity = qty}; }

TEST(KernelExecute, FillsThroughTheFactory) {
  auto venue = binanceVenue();
  auto k = kernel(venue);
  Order o = market();
  // Asking for a stop is what makes the executor call ModifyTPSL after the fill, which is counted
  // below.
  o.StopLoss = 90;
  auto fill = k->Execute(base::Background(), o);
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->Venue, "binance");
  EXPECT_EQ(fill->Price, 100);
  EXPECT_EQ(fill->Quantity, 2);
  // The venue's own id "v1" is reported, not the connector's "o1", when the result carries both.
  EXPECT_EQ(fill->OrderID, "v1");
  EXPECT_EQ(fill->ExchangePositionID, "P1");
  EXPECT_EQ(fill->FilledAt, base::Time::Unix(1700000000, 0));
  EXPECT_FALSE(fill->StopNotAtVenue);
  EXPECT_EQ(fill->ForwardStatus, 0);
  EXPECT_EQ(venue->CallCount("ModifyTPSL"), 1u);
  // A single entry means the whole operation, from the order to setting its stop, read the
  // credentials once.
  EXPECT_EQ(std::static_pointer_cast<FakeCreds>(k->Creds)->Asked(),
            std::vector<std::string>{"binance"});
  EXPECT_EQ(k->Venue(), "binance");
}

// An entry says the leverage it went out with and the venue's market it was dealt on, for the
// leg's record; every connector built afterwards is handed what is recorded of the open legs,
// so that a leg is read, closed and protected as it was opened.
TEST(KernelExecute, TheLegsRecordGoesOutAndComesBackToEveryConnector) {
  auto venue = binanceVenue();
  // Replaces the handler from binanceVenue, because this answer must also carry the leverage and
  // the venue's own market name.
  venue->Script().PlaceOrder.SetHandler(
      [](const base::Context&, const testing::FakeCall& call) -> base::Result<OrderResult> {
        return OrderResult{.OrderID = "o1",
                           .Quantity = call.Request->Quantity,
                           .FilledQty = call.Request->Quantity,
                           .AvgPrice = 100,
                           .Status = "filled",
                           .Leverage = 3,
                           .VenueSymbol = "CS.D.BTCUSDT.CFD.IP"};
      });
  // Declared before the executor, because the constructor lambda held by its factory captures this
  // vector by reference and must not outlive it.
  std::vector<ConnectionConfig> built;
  auto k = std::make_shared<KernelExecutor>();
  k->VenueID = "binance";
  k->Creds = std::make_shared<FakeCreds>(binanceConfig());
  // Built by hand instead of through factoryWith, whose constructor discards the configuration.
  // Here each configuration a connector is built from has to be kept.
  k->Factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithVenueConstructor(
          "binance",
          [&](const broker::ConnectorFactory&,
              const ConnectionConfig& cfg) -> base::Result<broker::ConnectorPtr> {
            built.push_back(cfg);
            return broker::ConnectorPtr(venue);
          })});
  auto fill = k->Execute(base::Background(), market());
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->Leverage, 3);
  EXPECT_EQ(fill->VenueSymbol, "CS.D.BTCUSDT.CFD.IP");

  // The hook is installed after the first order and writes into the configuration before the
  // connector is built from it. The connector built for the entry above therefore carried no leg
  // records, while the one for the next read does.
  k->OpenLegs = [](ConnectionConfig& cfg, const ActingLeg&, const MarketNaming&) {
    cfg.LegLeverageBySymbol["BTCUSDT"] = 3;
    cfg.LegVenueSymbolBySymbol["BTCUSDT"] = "CS.D.BTCUSDT.CFD.IP";
  };
  EXPECT_TRUE(k->SeesOpenPosition(base::Background(), "BTCUSDT"));
  // Must be an assertion that stops the test, since back() on an empty vector is undefined
  // behaviour.
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.back().LegLeverageBySymbol, (std::map<std::string, double>{{"BTCUSDT", 3}}));
  EXPECT_EQ(built.back().LegVenueSymbolBySymbol,
            (std::map<std::string, std::string>{{"BTCUSDT", "CS.D.BTCUSDT.CFD.IP"}}));
}

// A venue connector that sizes orders in steps (as KuCoin futures' contracts of a multiplier).
class SteppedVenue final : public FakeConnector, public broker::QuantityStepReader {
 public:
  using FakeConnector::FakeConnector;
  // The step is passed as decimal text rather than a double, so it arrives without binary
  // rounding. The symbol is ignored: one step serves them all.
  base::Result<std::string> QuantityStep(const base::Context&, const std::string&) override {
    return step;
  }
  // Public so that each table case can set its own step before the executor runs.
  std::string step = "0.001";
};

// A computed size between two steps is floored to whole steps before the order, exactly (0.003
// is three steps of 0.001, not 2.999...); one below a step is refused in a sentence, and the
// venue never sees it.
TEST(KernelExecute, SizesFloorToTheVenuesQuantityStep) {
  struct Case {
    double asked;
    std::string step;
    double sent;  // 0: refused
  };
  // 0.0123 in steps of 0.001 is 12.3 steps, so 12 are sent, which is 0.012. 0.0349 in steps of
  // 0.01 is 3.49 steps, so 3 are sent, which is 0.03. 0.0004 is 0.4 of a step and leaves nothing
  // to send.
  const Case cases[] = {
      {0.0123, "0.001", 0.012},
      {0.003, "0.001", 0.003},
      {0.0349, "0.01", 0.03},
      {0.0004, "0.001", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // A fresh venue for each case, so that the PlaceOrder counts below start from zero.
    auto venue = std::make_shared<SteppedVenue>("kucoin");
    venue->step = c.step;
    venue->SetCapabilities({.SupportsLeverage = true, .SupportsTPSL = true});
    venue->Script().PlaceOrder.SetHandler(
        [](const base::Context&, const testing::FakeCall& call) -> base::Result<OrderResult> {
          return OrderResult{.OrderID = "o1",
                             .Quantity = call.Request->Quantity,
                             .FilledQty = call.Request->Quantity,
                             .AvgPrice = 100,
                             .Status = "filled"};
        });
    auto k = kernel(venue, ConnectionConfig{.ConnectionID = "c1",
                                            .BrokerType = "kucoin",
                                            .APIKey = "key",
                                            .APISecret = "secret",
                                            .Passphrase = "pass"});
    auto fill = k->Execute(base::Background(), market(c.asked));
    if (c.sent == 0) {
      ASSERT_FALSE(fill.has_value());
      // The refusal is recognisable by type, so a caller need not parse the sentence. It must not
      // look like an unknown outcome either, or the caller would go looking for an order that was
      // not sent.
      EXPECT_TRUE(broker::AsLocalSizeRefusal(fill.error()).has_value()) << fill.error().Text();
      EXPECT_FALSE(net::IsOutcomeUnknown(fill.error()));
      EXPECT_EQ(fill.error().Text(),
                broker::VenueDisplayName("kucoin") +
                    " trades BTCUSDT in steps of 0.001; the sized quantity 0.0004 is less than "
                    "one step, so no order was placed");
      EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);
      continue;
    }
    ASSERT_TRUE(fill.has_value()) << fill.error().Text();
    ASSERT_EQ(venue->CallCount("PlaceOrder"), 1u);
    // Compared without a tolerance: the floored size has to be the very double that the literal
    // denotes, so a rounding error from multiplying steps back would fail here.
    EXPECT_EQ(venue->CallsTo("PlaceOrder")[0].Request->Quantity, c.sent);
    EXPECT_EQ(fill->Quantity, c.sent);
    // The risk plan is sized on the same step; quantities are base units, so no multiplier.
    EXPECT_EQ(k->InstrumentSizing("BTCUSDT").Step, std::stod(c.step));
    EXPECT_EQ(k->InstrumentSizing("BTCUSDT").Multiplier, 0);
  }
}

// An order's unknown outcome reaches the caller; a lost answer to a read or leverage change the
// risk gate made before the order never does: no order was sent then.
TEST(KernelExecute, OnlyTheOrderItselfCanEndWithAnUnknownOutcome) {
  // One error with two separate properties: it still matches the header timeout, and it is also
  // marked as having an unknown outcome. The first block expects the first property to survive and
  // the second to be dropped.
  const base::Error lost = net::WithOutcomeUnknown(net::ErrResponseHeaderTimeout);
  ConnectionConfig cfg = binanceConfig();
  cfg.MaxLeverage = 5;  // the gate sets it before each order
  {
    auto venue = binanceVenue();
    // The connection's 5x limit makes the gate call SetLeverage before the order, so this lost
    // answer arrives while nothing has been placed.
    venue->Script().SetLeverage.SetDefault(base::Unexpected(lost));
    auto fill = kernel(venue, cfg)->Execute(base::Background(), market());
    ASSERT_FALSE(fill.has_value());
    EXPECT_TRUE(base::Is(fill.error(), broker::ErrRiskGateBlocked)) << fill.error().Text();
    EXPECT_TRUE(base::Is(fill.error(), net::ErrResponseHeaderTimeout)) << "the cause is kept";
    // The mark is removed although the cause stays in the chain. If it were left on, the caller
    // would treat a blocked order as one that may be live at the venue.
    EXPECT_FALSE(net::IsOutcomeUnknown(fill.error()));
    EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);
  }
  {
    auto venue = binanceVenue();
    // Clears the handler installed by binanceVenue, so that the scripted default error on the next
    // line is what answers the order.
    venue->Script().PlaceOrder.SetHandler(nullptr);
    venue->Script().PlaceOrder.SetDefault(base::Unexpected(lost));
    Order o = market();
    o.ClientOrderID = "zv0123";
    auto fill = kernel(venue, cfg)->Execute(base::Background(), o);
    ASSERT_FALSE(fill.has_value());
    EXPECT_TRUE(net::IsOutcomeUnknown(fill.error())) << fill.error().Text();
    // Exactly one attempt: an order whose answer was lost is not sent again, since the first one
    // may have been accepted.
    ASSERT_EQ(venue->CallCount("PlaceOrder"), 1u);
    // The client order id reaches the venue unchanged. That is what lets FindEntry look the order
    // up later when the answer was lost.
    EXPECT_EQ(venue->CallsTo("PlaceOrder")[0].Request->ClientOrderID, "zv0123");
  }
}

// An entry whose answer was lost, looked up by its client order id and booked from what the
// venue holds.
TEST(KernelFindEntry, BooksWhatTheVenueHolds) {
  using Found = base::Result<std::optional<broker::ExchangeOrderStatus>>;
  // The extra template argument gives the fake the lookup by client order id. The connector from
  // binanceVenue lacks it, which the last block of this test uses.
  auto venue = testing::NewFakeConnector<broker::ClientOrderFinder>("binance");
  venue->SetCapabilities({.SupportsLeverage = true, .SupportsTPSL = true});
  auto k = kernel(venue);
  std::vector<base::Duration> waits;
  // Returns at once and notes the duration, so the polling runs without real delays and the number
  // of pauses can be checked.
  k->Sleep = [&](const base::Context&, base::Duration d) -> base::Result<void> {
    waits.push_back(d);
    return {};
  };
  Order o = market();
  o.StopLoss = 90;
  o.ClientOrderID = "zv42";
  // The base record for the blocks below: an order for 2 units that the venue still holds as
  // pending, with no filled quantity. Each block copies it, or the filled copy, and changes just
  // what it needs.
  const broker::ExchangeOrderStatus working{.OrderID = "v9",
                                            .Symbol = "BTCUSDT",
                                            .Side = "buy",
                                            .Type = "market",
                                            .Quantity = 2,
                                            .Status = "pending"};
  broker::ExchangeOrderStatus filled = working;
  filled.FilledQty = 2;
  filled.AvgPrice = 101;
  filled.Status = "filled";

  {
    // Nothing has been scripted for the lookup yet, so the fake finds no order. That comes back as
    // a success without a fill, not as an error.
    SCOPED_TRACE("surely absent");
    auto none = k->FindEntry(base::Background(), o);
    ASSERT_TRUE(none.has_value()) << none.error().Text();
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(venue->CallsTo("FindOrderByClientID").at(0).Args,
              (std::vector<std::string>{"BTCUSDT", "zv42"}));
  }
  {
    SCOPED_TRACE("found working, read again until it filled, then protected");
    // Pushed answers are used up in order, one per lookup. The first read finds the order, the
    // second still shows it pending, and the third shows it filled at 101. Three reads cost one
    // pause.
    venue->Script().FindOrderByClientID.Push(Found(working));
    venue->Script().FindOrderByClientID.Push(Found(working));
    venue->Script().FindOrderByClientID.Push(Found(filled));
    auto found = k->FindEntry(base::Background(), o);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_TRUE(found->has_value());
    // The first dereference opens the Result and the second the optional, which is why both are
    // asserted above.
    const Fill& f = **found;
    EXPECT_EQ(f.Venue, "binance");
    EXPECT_EQ(f.Price, 101);
    EXPECT_EQ(f.Quantity, 2);
    EXPECT_EQ(f.OrderID, "v9");
    EXPECT_FALSE(f.StopNotAtVenue);
    // The order asked for a stop at 90, so a fill booked through the lookup is protected just as
    // one booked straight from an order would be.
    EXPECT_EQ(venue->CallCount("ModifyTPSL"), 1u);
    EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u) << "nothing is placed again";
    EXPECT_EQ(waits.size(), 1u) << "waits go through the sleeper";
  }
  {
    SCOPED_TRACE("a spot buy found filled is booked at what arrived, net of its fee in the coin");
    broker::ExchangeOrderStatus net = filled;
    // A fill of 0.01 with a fee of 0.00001 taken in the coin leaves 0.00999. Booking the gross
    // amount would record more than the account received and could later close.
    net.FilledQty = 0.01;
    net.BaseFee = 0.00001;
    venue->Script().FindOrderByClientID.Push(Found(net));
    auto found = k->FindEntry(base::Background(), o);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->Quantity, 0.00999);
  }
  {
    SCOPED_TRACE("the leverage and the venue's market the read names are the leg's record");
    broker::ExchangeOrderStatus dealt = filled;
    dealt.Leverage = 3;
    // Deliberately differs from the order's BTCUSDT, so the check below can pass only if the name
    // is taken from the venue's record.
    dealt.VenueSymbol = "CS.D.BTCUSD.CFD.IP";
    venue->Script().FindOrderByClientID.Push(Found(dealt));
    auto found = k->FindEntry(base::Background(), o);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->Leverage, 3);
    EXPECT_EQ((*found)->VenueSymbol, "CS.D.BTCUSD.CFD.IP");
  }
  {
    SCOPED_TRACE("found ended without a fill: nothing is open");
    broker::ExchangeOrderStatus cancelled = working;
    // Ended with a filled quantity of zero. Unlike the absent order, this is an error, but one the
    // caller can recognise as a firm statement that the entry opened nothing.
    cancelled.Status = "cancelled";
    venue->Script().FindOrderByClientID.Push(Found(cancelled));
    auto found = k->FindEntry(base::Background(), o);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(execution::IsEntryNotFilled(found.error())) << found.error().Text();
  }
  {
    SCOPED_TRACE("found still working with nothing filled: cannot tell what it opened");
    // Set as the default instead of pushed, so each further poll sees the same pending order
    // however many reads FindEntry makes before it gives up.
    venue->Script().FindOrderByClientID.SetDefault(Found(working));
    auto found = k->FindEntry(base::Background(), o);
    ASSERT_FALSE(found.has_value());
    // Must not count as an unfilled entry: the order is still working and may fill later, so the
    // caller may not conclude that nothing is open.
    EXPECT_FALSE(execution::IsEntryNotFilled(found.error()));
    EXPECT_NE(found.error().Text().find("nothing filled yet"), std::string::npos)
        << found.error().Text();
    // The venue is shared by all blocks, so this default has to be cleared or it would answer the
    // lookups of the next ones.
    venue->Script().FindOrderByClientID.Reset();
  }
  {
    SCOPED_TRACE("found resting, then named in a state nobody knows: cannot tell, nothing booked");
    Order limit = o;
    limit.OrderType = "limit";
    limit.Price = 95;
    broker::ExchangeOrderStatus resting = working;
    resting.Type = "limit";
    // The first lookup finds a resting limit order, and the reads after it fail on a state name
    // the connector does not know. KnownOrderState is used just to produce that error.
    venue->Script().FindOrderByClientID.Push(Found(resting));
    venue->Script().FindOrderByClientID.SetDefault(Found(base::Unexpected(
        broker::KnownOrderState("binance", {.OrderID = "v9"}, "EXPIRED_IN_MATCH").error())));
    // ModifyTPSL calls from the earlier blocks are already in the log, so the check compares with
    // the count taken here and not with zero.
    const std::size_t protects = venue->CallCount("ModifyTPSL");
    auto found = k->FindEntry(base::Background(), limit);
    ASSERT_FALSE(found.has_value()) << "booked from the first read alone";
    EXPECT_TRUE(base::Is(found.error(), broker::ErrUnknownOrderState)) << found.error().Text();
    // An order in an unrecognised state may have filled, so the error is marked as an unknown
    // outcome and the caller is not told that nothing happened.
    EXPECT_TRUE(net::IsOutcomeUnknown(found.error()));
    EXPECT_EQ(venue->CallCount("ModifyTPSL"), protects) << "nothing protected";
    venue->Script().FindOrderByClientID.Reset();
  }
  {
    SCOPED_TRACE("the lookup fails");
    // The venue's failure is kept at the end of the text, and the prefix names the venue and the
    // client order id, so the message says which order is in doubt.
    venue->Script().FindOrderByClientID.Push(
        Found(base::Unexpected(base::NewError("binance: 502 Bad Gateway"))));
    auto found = k->FindEntry(base::Background(), o);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Text(), "binance: look up order zv42: binance: 502 Bad Gateway");
  }
  {
    SCOPED_TRACE("a venue without the lookup");
    // This venue has no lookup by client order id. The executor reports that with its own error
    // instead of an empty result, which would claim that the order does not exist.
    auto plain = kernel(binanceVenue());
    auto found = plain->FindEntry(base::Background(), o);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(base::Is(found.error(), ErrNoOrderLookup));
  }
}

TEST(KernelNetwork, TheCredentialsSayWhichNetworkOrdersGoTo) {
  // The helper takes the configuration by value, so each executor keeps the network flag it was
  // built with when the flag is changed below.
  ConnectionConfig cfg = binanceConfig();
  EXPECT_FALSE(kernel(binanceVenue(), cfg)->TradesTestnet());
  cfg.IsTestnet = true;
  EXPECT_TRUE(kernel(binanceVenue(), cfg)->TradesTestnet());
  auto unreadable = kernel(binanceVenue());
  // The credentials fail to load, so there is no flag to read. The answer then falls to the side
  // where real money is assumed to be at stake.
  unreadable->Creds = std::make_shared<FakeCreds>(base::Unexpected(base::NewError("locked")));
  EXPECT_FALSE(unreadable->TradesTestnet()) << "unknown counts as live";
}

TEST(KernelExecute, ConnectorFailuresSendNothing) {
  {
    auto venue = binanceVenue();
    auto k = kernel(venue);
    // Fails the step before the factory, so no connector is built. The executor puts the venue's
    // name in front of the source's own message.
    k->Creds = std::make_shared<FakeCreds>(
        base::Unexpected(base::NewError("no vaulted credentials for venue \"binance\"")));
    auto fill = k->Execute(base::Background(), market());
    ASSERT_FALSE(fill.has_value());
    EXPECT_EQ(fill.error().Text(),
              "credentials for binance: no vaulted credentials for venue \"binance\"");
    // The whole call log is empty, which is stricter than counting PlaceOrder: no leverage change
    // or position read went out either.
    EXPECT_TRUE(venue->Calls().empty());
  }
  {
    auto k = kernel(binanceVenue());
    // A factory without options has no constructor for the venue and no simulators. The
    // credentials are complete here, so the failure comes from building the connector.
    k->Factory = broker::NewConnectorFactory(nullptr, std::nullopt, nullptr, {});
    auto fill = k->Execute(base::Background(), market());
    ASSERT_FALSE(fill.has_value());
    EXPECT_EQ(fill.error().Text(),
              "create binance connector: binance connector not available yet: this version "
              "cannot trade on Binance with real credentials");
  }
}

// A live connection with incomplete credentials resolves to a simulator: it must not trade.
TEST(KernelExecute, RefusesALiveConnectionThatWouldOnlyBeSimulated) {
  struct Case {
    std::string name;
    ConnectionConfig cfg;
    std::string want;
  };
  // The sentence lists just the fields that are absent and quotes the connection id when there is
  // one; the Hydra case has none and omits it. When a plain key is mixed with a sealed secret, no
  // single field can be called missing, so the text asks for the complete set again.
  const std::vector<Case> cases = {
      {"secret missing",
       ConnectionConfig{.ConnectionID = "c1", .BrokerType = "binance", .APIKey = "key"},
       "The order was not placed: your Binance connection \"c1\" is missing its API secret on "
       "this computer, so this app could only simulate the order instead of trading on Binance. "
       "Add the API secret to the connection and try again."},
      {"nothing stored", ConnectionConfig{.ConnectionID = "c9", .BrokerType = "okx"},
       "The order was not placed: your OKX connection \"c9\" is missing its API key, API secret "
       "and passphrase on this computer, so this app could only simulate the order instead of "
       "trading on OKX. Add the API key, API secret and passphrase to the connection and try "
       "again."},
      {"login venue, no connection id", ConnectionConfig{.BrokerType = "hydra", .Username = "me"},
       "The order was not placed: your Hydra connection is missing its password on this "
       "computer, so this app could only simulate the order instead of trading on Hydra. Add the "
       "password to the connection and try again."},
      {"mixed plain and sealed fields",
       ConnectionConfig{.ConnectionID = "c1",
                        .BrokerType = "binance",
                        .APIKey = "key",
                        .EncryptedAPISecret = "sealed"},
       "The order was not placed: your Binance connection \"c1\" is missing a complete set of "
       "credentials on this computer, so this app could only simulate the order instead of "
       "trading on Binance. Add the credentials again to the connection and try again."},
  };
  for (const auto& c : cases) {
    // Registered for the case's broker type but expected to stay untouched: with incomplete
    // credentials the factory picks the simulator instead of this connector.
    auto venue = binanceVenue();
    auto k = kernel(venue, c.cfg);
    auto fill = k->Execute(base::Background(), market());
    ASSERT_FALSE(fill.has_value()) << c.name;
    EXPECT_EQ(fill.error().Text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(fill.error(), ErrSimulatedLive)) << c.name;
    // An empty log shows that the refusal came before anything reached the venue connector.
    EXPECT_TRUE(venue->Calls().empty()) << c.name;
  }

  // The same incomplete connection is now put through the other operations. Each has to refuse
  // with the same cause while its opening words say what was not done.
  auto k = kernel(binanceVenue(),
                  ConnectionConfig{.ConnectionID = "c1", .BrokerType = "binance", .APIKey = "k"});
  auto closed = k->Close(base::Background(), "BTCUSDT", "long", 100);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Text().starts_with(
      "The position was not closed: your Binance connection \"c1\" is missing its API secret"));
  auto protect = k->Protect(base::Background(), "BTCUSDT", 90, std::nullopt);
  ASSERT_FALSE(protect.has_value());
  EXPECT_TRUE(protect.error().Text().starts_with("The stop was not set: your Binance connection"));
  // This call returns an outcome, not a Result, because the caller needs to know which stop still
  // rests even when the move fails. The stop passed in, s1 at 80, comes back unchanged, so its id
  // is not lost.
  ProtectOutcome sized =
      k->ProtectOpenedSize(base::Background(), "BTCUSDT", 90, std::nullopt, 2, {"s1", 80}, {});
  EXPECT_TRUE(base::Is(sized.Err, ErrSimulatedLive));
  EXPECT_EQ(sized.Resting, (RestingStop{"s1", 80}));
  EXPECT_TRUE(
      base::Is(k->CloseOpenedSize(base::Background(), "BTCUSDT", "long", 100, 2, {}, {}).error(),
               ErrSimulatedLive));
  EXPECT_TRUE(base::Is(k->CloseTicket(base::Background(), "BTCUSDT", "long", "T1", 100, 2).error(),
                       ErrSimulatedLive));

  // A paper connection is simulated on purpose.
  auto paper = kernel(nullptr, ConnectionConfig{.BrokerType = "paper"});
  auto fill = paper->Execute(base::Background(), market());
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->Venue, "paper");
}

TEST(KernelExecute, OrderTypesAndModes) {
  struct Case {
    std::string name;
    Order order;
    std::string wantType;
    std::string wantMode;
    std::string wantReadMode;
    std::string wantGateErr;  // with a notional cap of 150 on 2 units
  };
  // Spaces and capitals in an order type are tolerated: " LIMIT " is sent as "limit". The opposing
  // side modes below are matched exactly and get no such treatment.
  Order limitCaps = market();
  limitCaps.OrderType = " LIMIT ";
  limitCaps.Price = 100;
  // Sent to the venue as a market order, but its price still serves the cap: 100 times 2 units is
  // 200, above 150.
  Order stopMarket = market();
  stopMarket.OrderType = "stop_market";
  stopMarket.Price = 100;
  // Neither value is a recognised spelling, so both fall back to the defaults "net" and "block".
  // Falling back to "block" is the stricter choice when the opposing side cannot be read.
  Order flip = market();
  flip.OpposingSideMode = "Flip";
  flip.OpposingSideReadErrorMode = "ALLOW";
  Order exact = market();
  exact.OpposingSideMode = "isolate";
  exact.OpposingSideReadErrorMode = "allow";
  // Each order runs twice, once without a cap to see what is sent and once with a cap to see the
  // refusal. The last two have no price and the venue reports no position, so the gate has nothing
  // to value them with and refuses instead of letting them through unchecked.
  const std::vector<Case> cases = {
      {"limit in capitals", limitCaps, "limit", "net", "block",
       "risk gate blocked: binance order: order notional $200.00 exceeds cap $150.00"},
      {"stop_market is a market order priced for the cap", stopMarket, "market", "net", "block",
       "risk gate blocked: binance order: order notional $200.00 exceeds cap $150.00"},
      {"modes in capitals are not modes", flip, "market", "net", "block",
       "risk gate blocked: binance order: cannot enforce $150.00 notional cap: no reference "
       "price for BTCUSDT"},
      {"exact modes pass", exact, "market", "isolate", "allow",
       "risk gate blocked: binance order: cannot enforce $150.00 notional cap: no reference "
       "price for BTCUSDT"},
  };
  for (const auto& c : cases) {
    auto venue = binanceVenue();
    auto k = kernel(venue);
    auto fill = k->Execute(base::Background(), c.order);
    // Holds for the limit case too, where the venue answers pending with nothing filled: a resting
    // limit order is accepted, not treated as a failure.
    ASSERT_TRUE(fill.has_value()) << c.name << ": " << fill.error().Text();
    const auto placed = venue->CallsTo("PlaceOrder");  // a copy: keep it while req is read
    const auto& req = *placed.at(0).Request;
    EXPECT_EQ(req.Type, c.wantType) << c.name;
    EXPECT_EQ(req.OpposingSideMode, c.wantMode) << c.name;
    EXPECT_EQ(req.OpposingSideReadErrorMode, c.wantReadMode) << c.name;

    Order capped = c.order;
    capped.MaxNotionalUSD = 150;
    // A new executor and venue, so the capped run does not share the call log that the references
    // above were read from.
    auto refused = kernel(binanceVenue())->Execute(base::Background(), capped);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().Text(), c.wantGateErr) << c.name;
    EXPECT_TRUE(base::Is(refused.error(), broker::ErrRiskGateBlocked)) << c.name;
  }
}

TEST(KernelExecute, PutWithMarketTypeIsALimitOrder) {
  auto venue = testing::NewFakeConnector("deribit");
  venue->Script().PlaceOrder.SetDefault(OrderResult{
      .OrderID = "d1", .Quantity = 3, .FilledQty = 3, .AvgPrice = 0.01, .Status = "filled"});
  auto k = kernel(
      venue,
      ConnectionConfig{
          .ConnectionID = "d", .BrokerType = "deribit", .APIKey = "id", .APISecret = "secret"});
  // The price is the option's premium, not the price of the coin. PremiumForward is what the gate
  // multiplies the premium by to get a dollar amount for the cap.
  Order put{.Symbol = "BTC-28MAR25-60000-P",
            .Side = "buy",
            .Quantity = 3,
            .Price = 0.01,
            .OrderType = "market",
            .OptionType = "put",
            .Strike = 60000,
            .ExpiryDate = base::Time::Unix(1743148800, 0),
            .PremiumForward = 60000,
            .MaxNotionalUSD = 2000};
  auto fill = k->Execute(base::Background(), put);
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  // The order asked for "market", but an option entry goes out as a limit order at its premium,
  // which bounds what is paid.
  EXPECT_EQ(venue->CallsTo("PlaceOrder").at(0).Request->Type, "limit");

  // 0.01 premium x 3 contracts x 60000 forward counts as $1800 against the cap.
  put.MaxNotionalUSD = 1000;
  auto refused = k->Execute(base::Background(), put);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "risk gate blocked: deribit order: order notional $1800.00 exceeds cap $1000.00");

  // The order is reused from above, so the cap is cleared along with the price. Otherwise the
  // notional check could refuse first and hide the missing premium.
  put.OrderType = "market";
  put.Price = 0;
  put.MaxNotionalUSD = 0;
  auto free = k->Execute(base::Background(), put);
  ASSERT_FALSE(free.has_value());
  EXPECT_EQ(free.error().Text(),
            "options limit entry for BTC-28MAR25-60000-P requires a positive premium price");
}

TEST(ManualRiskLimits, Table) {
  const ConnectorCapabilities leverage{.SupportsLeverage = true};
  // Each ordered comparison with NaN is false, so a check written as "not above zero" has to be
  // phrased to catch it. The table holds a case for that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty wantErr means the call must succeed and yield want; otherwise only the refusal is
  // checked and want is left unset.
  struct Case {
    std::string name;
    std::string broker;
    double configured;
    Order order;
    ConnectorCapabilities caps;
    std::string wantErr;
    broker::RiskGateLimits want;
  };
  Order lev10 = market();
  lev10.Leverage = 10;
  // An explicit zero differs from no leverage at all. The plain market order leaves the field
  // unset and is accepted below, while this one is refused.
  Order lev0 = market();
  lev0.Leverage = 0;
  Order levNaN = market();
  levNaN.Leverage = nan;
  // Bought option without leverage. Its forward of 60000 is expected back as the notional
  // multiplier.
  Order option{.Symbol = "BTC-28MAR25-60000-P",
               .OptionType = "put",
               .PremiumForward = 60000,
               .MaxNotionalUSD = 500};
  Order leveredOption = option;
  leveredOption.Leverage = 2;
  // Leverage on the order becomes the limit when the connection has none, so 10 gives 10. Without
  // leverage on the order, the connection's own limit applies: bybit is set to 20 before the
  // order, while kraken_spot carries 3 with the clamp off, since leverage is not set there per
  // order. Flags not named in a row are expected to be false.
  const std::vector<Case> cases = {
      {"above the connection limit", "binance", 5, lev10, leverage,
       "risk gate blocked: 10x leverage is above this connection's 5x limit; lower it, or raise "
       "the connection limit in the web app"},
      {"no connection limit",
       "binance",
       0,
       lev10,
       leverage,
       "",
       {.MaxLeverage = 10, .LeverageClampEnabled = true, .LeverageExplicit = true}},
      {"zero leverage", "binance", 0, lev0, leverage,
       "risk gate blocked: leverage must be a positive number"},
      {"NaN leverage", "binance", 0, levNaN, leverage,
       "risk gate blocked: leverage must be a positive number"},
      {"connector without leverage",
       "binance",
       0,
       lev10,
       {},
       "risk gate blocked: binance cannot set leverage per order from this app; leave the "
       "leverage field empty"},
      {"spot venue refuses any leverage", "kraken_spot", 3, lev10, leverage,
       "risk gate blocked: kraken_spot cannot set leverage per order from this app; leave the "
       "leverage field empty"},
      {"spot venue without leverage", "kraken_spot", 3, market(), leverage, "", {.MaxLeverage = 3}},
      {"clamp venue without leverage",
       "bybit",
       20,
       market(),
       leverage,
       "",
       {.MaxLeverage = 20, .LeverageClampEnabled = true, .LeverageExplicit = true}},
      {"levered option", "deribit", 0, leveredOption, leverage,
       "risk gate blocked: a bought option is not leveraged; leave the leverage field empty"},
      {"option",
       "deribit",
       0,
       option,
       leverage,
       "",
       {.MaxNotionalUSD = 500, .NotionalMultiplier = 60000}},
  };
  for (const auto& c : cases) {
    ConnectionConfig cfg{.BrokerType = c.broker, .MaxLeverage = c.configured};
    auto got = manualRiskLimits(c.order, cfg, c.caps);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.name;
      // Each refusal in the table matches the same error value, so callers can tell a risk refusal
      // from a venue failure without reading the text.
      EXPECT_TRUE(base::Is(got.error(), broker::ErrRiskGateBlocked)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->MaxNotionalUSD, c.want.MaxNotionalUSD) << c.name;
    EXPECT_EQ(got->MaxLeverage, c.want.MaxLeverage) << c.name;
    EXPECT_EQ(got->NotionalMultiplier, c.want.NotionalMultiplier) << c.name;
    EXPECT_EQ(got->LeverageClampEnabled, c.want.LeverageClampEnabled) << c.name;
    EXPECT_EQ(got->LeverageExplicit, c.want.LeverageExplicit) << c.name;
  }
}

TEST(KernelExecute, RiskRefusalsSendNoOrder) {
  {
    auto venue = binanceVenue();
    // The connection allows 5x and the order below asks for 10x, so this is decided from the
    // configuration and the order alone.
    auto k = kernel(venue, ConnectionConfig{.ConnectionID = "c1",
                                            .BrokerType = "binance",
                                            .APIKey = "k",
                                            .APISecret = "s",
                                            .MaxLeverage = 5});
    Order o = market();
    o.Leverage = 10;
    auto fill = k->Execute(base::Background(), o);
    ASSERT_FALSE(fill.has_value());
    EXPECT_EQ(fill.error().Text(),
              "risk gate blocked: 10x leverage is above this connection's 5x limit; lower it, or "
              "raise the connection limit in the web app");
    EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);
    // The refusal comes before the account is touched. Changing the leverage first would leave the
    // venue altered for an order that was not placed.
    EXPECT_EQ(venue->CallCount("SetLeverage"), 0u);
  }
  {
    // The clamp sets the asked leverage before the order; a venue refusal blocks the order and
    // is testable both as the gate's refusal and as the venue's own failure.
    base::LogCapture logs;
    // This connection has no limit of its own, so the 7x asked for on the order is what the gate
    // sends to the venue.
    auto venue = binanceVenue();
    const base::Error rejected = base::NewError("leverage not allowed");
    venue->Script().SetLeverage.SetDefault(base::Unexpected(rejected));
    auto k = kernel(venue);
    Order o = market();
    o.Leverage = 7;
    auto fill = k->Execute(base::Background(), o);
    ASSERT_FALSE(fill.has_value());
    EXPECT_EQ(fill.error().Text(),
              "risk gate blocked: binance order: cannot enforce 7x leverage cap on BTCUSDT: "
              "leverage not allowed");
    EXPECT_TRUE(base::Is(fill.error(), broker::ErrRiskGateBlocked));
    // The venue's error stays in the chain beneath the gate's, so both can be matched on the same
    // result.
    EXPECT_TRUE(base::Is(fill.error(), rejected));
    EXPECT_EQ(venue->CallsTo("SetLeverage").at(0).String(), "SetLeverage(BTCUSDT, 7)");
    EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);
  }
  {
    // Without a price on the order, the cap is priced from the held position's mark.
    auto venue = binanceVenue();
    // The order is for 2 units and the position's mark is 50, so it counts as 100 against the cap
    // of 150 and passes. Without this position the gate would refuse for want of a reference
    // price.
    venue->Script().GetPosition.SetDefault(std::optional<Position>(
        Position{.Symbol = "BTCUSDT", .Side = "long", .Quantity = 1, .MarkPrice = 50}));
    auto k = kernel(venue);
    Order o = market();
    o.MaxNotionalUSD = 150;
    auto fill = k->Execute(base::Background(), o);
    ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  }
}

TEST(KernelCapabilities, FromTheConnectorOrNothing) {
  // The capabilities passed here replace the helper's defaults as a whole, so leverage is off for
  // this venue.
  auto k = kernel(binanceVenue({.SupportsTPSL = true, .AssetClass = "crypto"}));
  EXPECT_TRUE(k->Capabilities().SupportsTPSL);
  EXPECT_EQ(k->Capabilities().AssetClass, "crypto");

  // Swapping the source after a successful read shows that the capabilities are worked out again
  // for each call. A failure yields an empty set and not an error, so a caller sees a venue that
  // supports nothing.
  k->Creds = std::make_shared<FakeCreds>(base::Unexpected(base::NewError("no entry")));
  ConnectorCapabilities none = k->Capabilities();
  EXPECT_FALSE(none.SupportsTPSL);
  EXPECT_FALSE(none.SupportsLeverage);
  EXPECT_TRUE(none.AssetClass.empty());
}

TEST(KernelClose, ClosesThroughTheLifecycle) {
  auto venue = binanceVenue();
  // The percentage is applied to the quantity the venue reports: 50 percent of 4 is the 2 expected
  // in the close call.
  venue->Script().GetPosition.SetDefault(
      std::optional<Position>(Position{.Symbol = "BTCUSDT", .Side = "long", .Quantity = 4}));
  venue->Script().ClosePosition.SetDefault(OrderResult{.OrderID = "c1",
                                                       .ExchangeOrderID = "vc1",
                                                       .Quantity = 2,
                                                       .FilledQty = 2,
                                                       .AvgPrice = 105,
                                                       .Status = "filled",
                                                       .CreatedAt = base::Time::Unix(1700000100, 0),
                                                       .PriceSource = "fill",
                                                       .ExchangePositionID = "P1"});
  auto k = kernel(venue);
  auto closed = k->Close(base::Background(), "BTCUSDT", "long", 50);
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_EQ(venue->CallsTo("ClosePosition").at(0).String(), "ClosePosition(BTCUSDT, 2)");
  EXPECT_EQ(closed->Price, 105);
  EXPECT_EQ(closed->Quantity, 2);
  EXPECT_EQ(closed->OrderID, "vc1");
  EXPECT_EQ(closed->PriceSource, "fill");
  EXPECT_EQ(closed->ExchangePositionID, "P1");
  EXPECT_EQ(closed->FilledAt, base::Time::Unix(1700000100, 0));
  // The venue filled the 2 units that were asked for, so the close is not partial, although half
  // of the position stays open.
  EXPECT_FALSE(closed->Partial);

  // Ended without any filled quantity. This must surface as an error, or the caller would record
  // as closed a position that is still held.
  venue->Script().ClosePosition.SetDefault(OrderResult{.OrderID = "c2", .Status = "cancelled"});
  auto notFilled = k->Close(base::Background(), "BTCUSDT", "long", 100);
  ASSERT_FALSE(notFilled.has_value());
  EXPECT_TRUE(execution::IsCloseNotFilled(notFilled.error())) << "returned unwrapped";

  // The connector cannot close by ticket id. A close by symbol would also take down other tickets
  // on BTCUSDT, so the executor refuses instead of falling back to it.
  auto noTicket = k->CloseTicket(base::Background(), "BTCUSDT", "long", "T1", 100, 1);
  ASSERT_FALSE(noTicket.has_value());
  EXPECT_EQ(noTicket.error().Text(),
            "binance cannot close a single ticket by venue position id; refusing to flatten "
            "every BTCUSDT position instead");
}

// The leg close on a sized-stop venue through the executor: a failed close puts the stop back
// and tells the caller its new id.
TEST(KernelClose, FailedCloseRearmsTheStop) {
  using Spot = testing::FakeConnectorWith<broker::SizedProtector, broker::SymbolOrderCanceller,
                                          broker::PositionFeedScope>;
  auto venue = std::make_shared<Spot>("binance_spot");
  // The venue shows no position for the symbol, so the amount to close comes from the size the
  // caller says it opened, 0.5.
  venue->Script().SeesOpenPosition.SetDefault(false);
  // The failure is pushed once, and the new stop placed afterwards is scripted to succeed as s2.
  venue->Script().ClosePosition.Push(base::Unexpected(base::NewError("insufficient balance")));
  venue->Script().SetStopLossSized.Push(std::string("s2"));
  auto k = kernel(
      venue,
      ConnectionConfig{
          .ConnectionID = "c5", .BrokerType = "binance_spot", .APIKey = "k", .APISecret = "s"});
  base::LogCapture logs;
  auto closed = k->CloseOpenedSize(base::Background(), "BTCUSDT", "long", 100, 0.5, {"s1", 90}, {});
  ASSERT_FALSE(closed.has_value());
  std::vector<std::string> calls;
  for (const auto& c : venue->Calls()) calls.push_back(c.String());
  // The order of calls is the point. The resting stop is cancelled first, since on a spot account
  // it ties up the coins that the close has to sell, and its status is read before the close is
  // tried. After the close fails, the open orders are read and the stop is placed again at the old
  // price and size.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "SeesOpenPosition(BTCUSDT)", "CancelOrderForSymbol(BTCUSDT, s1)",
                       "GetOrderStatus(s1)", "ClosePosition(BTCUSDT, 0.5)", "GetOpenOrders()",
                       "SetStopLossSized(BTCUSDT, 90, 0.5)"}));
  // The error itself carries the new stop. The caller must store s2 in place of s1, which no
  // longer exists, or it could not move or cancel the stop later.
  auto rearm = execution::AsCloseStopRearm(closed.error());
  ASSERT_TRUE(rearm.has_value());
  EXPECT_EQ(rearm->Stop, (execution::RestingStop{"s2", 90}));
  EXPECT_EQ(closed.error().Text(),
            "binance_spot BTCUSDT: the close did not go through (close position: insufficient "
            "balance); this app's stop s1, cancelled for the close, was re-armed at 90 as s2");
}

TEST(KernelProtect, OpenedSizeAndPlain) {
  using Spot = testing::FakeConnectorWith<broker::SizedProtector>;
  auto venue = std::make_shared<Spot>("binance_spot");
  venue->Script().SetStopLossSized.Push(std::string("s2"));
  // The prior stop is no longer listed: the venue shows it cancelled.
  venue->Script().GetOrderStatus.SetDefault(
      broker::ExchangeOrderStatus{.OrderID = "s1", .Quantity = 0.5, .Status = "cancelled"});
  auto k = kernel(
      venue,
      ConnectionConfig{
          .ConnectionID = "c5", .BrokerType = "binance_spot", .APIKey = "k", .APISecret = "s"});
  // Moves the stop from 90 to 95 for the 0.5 units the caller opened. The result pairs the new id
  // with the new price, and that pair is what the caller passes as the resting stop next time.
  ProtectOutcome moved =
      k->ProtectOpenedSize(base::Background(), "BTCUSDT", 95, std::nullopt, 0.5, {"s1", 90}, {});
  EXPECT_FALSE(moved.Err);
  EXPECT_EQ(moved.Resting, (RestingStop{"s2", 95}));

  // The plain call has no size argument. On a venue where the stop is an order of its own, the
  // amount cannot be guessed, so it is refused and not sized from the whole balance.
  auto plain = k->Protect(base::Background(), "BTCUSDT", 95, std::nullopt);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(),
            "binance_spot BTCUSDT: cannot rest a stop as this app's own order without the size "
            "the caller opened (got 0)");

  k->Creds = std::make_shared<FakeCreds>(base::Unexpected(base::NewError("no entry")));
  ProtectOutcome failed =
      k->ProtectOpenedSize(base::Background(), "BTCUSDT", 95, std::nullopt, 0.5, {"s2", 95}, {});
  EXPECT_EQ(failed.Err.Text(), "credentials for binance_spot: no entry");
  // The failure came before any venue call, so the stop handed in is still the one resting and is
  // returned as it was.
  EXPECT_EQ(failed.Resting, (RestingStop{"s2", 95}));
}

}  // namespace kernel_test
}  // namespace zelvor::exec
