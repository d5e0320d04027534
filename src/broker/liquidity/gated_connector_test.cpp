/*
 * Exercises the liquidity gate inside the decorator chain, with a real Gate and a fake venue that
 * serves a scripted order book. An order goes in at the outermost layer; the tests then compare
 * the returned error with two counts kept by the venue, its book fetches and its recorded
 * PlaceOrder calls. Together these tell an order that was checked and passed from one that was not
 * checked. A Gate caches books, so the fetch counts depend on which connectors share one.
 */
#include "broker/liquidity/gated_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/gates.h"
#include "broker/instrumented.h"
#include "broker/opposing.h"
#include "circuitbreaker/circuitbreaker.h"
#include "testing/fake_connector.h"

namespace zelvor::broker::liquidity {
namespace gated_connector_test {

// A scriptable venue connector that can also read its public order book.
class BookVenue final : public testing::FakeConnector, public Estimator {
 public:
  using FakeConnector::FakeConnector;

  // The count goes up before the scripted answer is read, so a fetch that returns an error is
  // counted too.
  base::Result<FetchedBook> FetchBook(const base::Context&, const std::string&) override {
    ++fetches;
    std::lock_guard lock(mu_);
    return book_;
  }
  std::string LiquidityBroker() const override { return Type(); }

  void SetBook(base::Result<FetchedBook> book) {
    std::lock_guard lock(mu_);
    book_ = std::move(book);
  }

  std::atomic<int> fetches{0};

 private:
  std::mutex mu_;
  base::Result<FetchedBook> book_ = FetchedBook{};
};

FetchedBook venueBook(std::vector<Level> bids, std::vector<Level> asks) {
  return {.Snapshot = {.Bids = std::move(bids), .Asks = std::move(asks)}};
}

// Names the layers from the outside in. The walk ends at the first connector that is no Unwrapper.
// A type it does not recognise is named venue, so a new kind of decorator would show up as a
// second "venue".
std::vector<std::string> chainLayers(ConnectorPtr c) {
  std::vector<std::string> out;
  while (c) {
    if (dynamic_cast<OpposingSideGatedConnector*>(c.get())) {
      out.push_back("opposing");
    } else if (dynamic_cast<LiquidityGatedConnector*>(c.get())) {
      out.push_back("liquidity");
    } else if (dynamic_cast<InstrumentedConnector*>(c.get())) {
      out.push_back("instrumented");
    } else {
      out.push_back("venue");
    }
    auto* u = dynamic_cast<Unwrapper*>(c.get());
    c = u ? u->Unwrap() : nullptr;
  }
  return out;
}

// The chain the factory builds around a real venue connector, with the real gate.
ConnectorPtr realChain(ConnectorPtr venue, std::shared_ptr<Gate> gate) {
  // The breaker and the liquidity wrapper go to applyInstrumentation, nearest the venue;
  // ApplyExecutionGates gets an empty set, and the opposing-side layer still appears outermost. A
  // null gate gives an empty wrapper, and the chain then has no liquidity layer.
  ExecutionGates inner{.BreakerName = std::string(venue->Type()),
                       .BreakerRegistry = circuitbreaker::NewVenueRegistry(),
                       .LiquidityGate = NewLiquidityGateWrapper(std::move(gate))};
  return ApplyExecutionGates(applyInstrumentation(venue, inner), {});
}

TEST(LiquidityGatedConnectorTest, SitsInItsPlaceInTheChain) {
  auto venue = std::make_shared<BookVenue>("binance");
  ConnectorPtr chain = realChain(venue, NewGate(0, true));
  EXPECT_EQ(chainLayers(chain),
            (std::vector<std::string>{"opposing", "liquidity", "instrumented", "venue"}));
  EXPECT_EQ(Unwrapped(chain), venue);
  // One Unwrap from the opposing layer reaches the liquidity layer. The raw pointer stays valid
  // because the chain keeps that layer alive.
  auto* liq =
      dynamic_cast<LiquidityGatedConnector*>(dynamic_cast<Unwrapper*>(chain.get())->Unwrap().get());
  ASSERT_NE(liq, nullptr);
  // Compared as Estimator pointers: Estimator is a second base of BookVenue, so its address inside
  // the object differs from the connector's.
  EXPECT_EQ(liq->BookSource().get(), static_cast<Estimator*>(venue.get()));

  // No gate: no decorator.
  EXPECT_FALSE(NewLiquidityGateWrapper(nullptr));
  EXPECT_EQ(chainLayers(realChain(venue, nullptr)),
            (std::vector<std::string>{"opposing", "instrumented", "venue"}));
  EXPECT_EQ(NewLiquidityGatedConnector(nullptr, venue, NewGate(0, true)), nullptr);
}

TEST(LiquidityGatedConnectorTest, OrdersThroughTheChain) {
  const OrderRequest entry{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 2.5};
  auto with = [&](auto change) {
    OrderRequest r = entry;
    change(r);
    return r;
  };
  // A buy of 2.5 takes 1 at 100, 1 at 101 and 0.5 at 102, which costs 252, an average of 100.8.
  // That is 0.8 above the best ask of 100, or 80 bps: over the default of 50, yet within an order
  // limit of 80, since a slippage equal to the limit passes.
  const FetchedBook stairs = venueBook({{99, 3}}, {{100, 1}, {101, 1}, {102, 5}});
  // One unit on the ask side cannot fill a buy of 2.5, while the 3 bid at 99 fill a sell of 2.5
  // without slippage.
  const FetchedBook thin = venueBook({{99, 3}}, {{100, 1}});
  struct Case {
    std::string name;
    base::Result<FetchedBook> book;
    OrderRequest req;
    std::string blocked;  // empty: the order reaches the venue
    // 0 shows that the order went through without a book being asked for; 1 shows that the book
    // was asked for, even where the read failed.
    int fetches;
  };
  const Case cases[] = {
      {"deep enough", venueBook({}, {{100, 5}}), entry, "", 1},
      {"slippage above the default", stairs, entry,
       "liquidity: slippage 80.0bps exceeds 50bps limit", 1},
      {"the order's own limit", stairs,
       with([](OrderRequest& r) { r.LiquidityMaxSlippageBps = 80; }), "", 1},
      {"thin book", thin, entry, "liquidity: thin book", 1},
      {"sell walks the bids", thin, with([](OrderRequest& r) { r.Side = "sell"; }), "", 1},
      {"subscription switched the gate off", thin,
       with([](OrderRequest& r) { r.LiquidityGateEnabled = false; }), "", 0},
      {"reduce-only passes unchecked", venueBook({}, {}),
       with([](OrderRequest& r) { r.ReduceOnly = true; }), "", 0},
      {"book unavailable fails closed", base::Unexpected(base::NewError("HTTP 502")), entry,
       "liquidity: check failed (order book unavailable)", 1},
      {"book unavailable, feed mode allow", base::Unexpected(base::NewError("HTTP 502")),
       with([](OrderRequest& r) { r.LiquidityFeedErrorMode = "allow"; }), "", 1},
  };
  const base::Context ctx = base::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto venue = std::make_shared<BookVenue>("binance");
    venue->SetBook(c.book);
    // A new venue and a new gate for each case: a gate caches books, so a shared one could answer
    // a case from the book of the one before.
    ConnectorPtr chain = realChain(venue, NewGate(0, true));
    auto placed = chain->PlaceOrder(ctx, c.req);
    EXPECT_EQ(venue->fetches, c.fetches);
    if (c.blocked.empty()) {
      ASSERT_TRUE(placed.has_value()) << placed.error().Text();
      EXPECT_EQ(venue->CallCount("PlaceOrder"), 1u);
      continue;
    }
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().Text(), c.blocked);
    // The block must still be recognisable as a BlockedError after passing out through the
    // opposing layer, not just by its text.
    std::optional<BlockedError> b = AsBlocked(placed.error());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->Message, c.blocked);
    EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);  // nothing reached the venue
  }
}

TEST(LiquidityGatedConnectorTest, SwitchedOffGateAndBooklessVenueLetOrdersThrough) {
  const base::Context ctx = base::Background();
  const OrderRequest big{.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 1000};

  auto venue = std::make_shared<BookVenue>("binance");
  // An empty book cannot fill 1000, so the order passes here because the switched-off gate does
  // not fetch it.
  venue->SetBook(venueBook({}, {}));
  EXPECT_TRUE(realChain(venue, NewGate(0, false))->PlaceOrder(ctx, big).has_value());
  EXPECT_EQ(venue->fetches, 0);

  // A connector that cannot read a book still gets the decorator, which then allows.
  auto plain = testing::NewFakeConnector("kraken");
  // The plain fake connector is no Estimator, so the gate is given a null book source.
  ConnectorPtr chain = realChain(plain, NewGate(0, true));
  EXPECT_EQ(chainLayers(chain),
            (std::vector<std::string>{"opposing", "liquidity", "instrumented", "venue"}));
  EXPECT_TRUE(chain->PlaceOrder(ctx, big).has_value());
  EXPECT_EQ(plain->CallCount("PlaceOrder"), 1u);
}

// A flip against a held short: the closing leg passes unchecked, the new entry is judged.
TEST(LiquidityGatedConnectorTest, FlipChecksOnlyTheOpeningLeg) {
  auto venue = std::make_shared<BookVenue>("binance");
  venue->SetBook(venueBook({{99, 5}}, {{100, 1}}));
  venue->Script().GetPosition.SetDefault(std::optional<Position>(
      Position{.Symbol = "BTCUSDT", .Side = "short", .Quantity = 1, .EntryPrice = 100}));
  ConnectorPtr chain = realChain(venue, NewGate(0, true));
  auto placed = chain->PlaceOrder(base::Background(), {.Symbol = "BTCUSDT",
                                                       .Side = "buy",
                                                       .Type = "market",
                                                       .Quantity = 3,
                                                       .OpposingSideMode = "flip"});
  ASSERT_FALSE(placed.has_value());
  std::optional<BlockedError> b = AsBlocked(placed.error());
  ASSERT_TRUE(b.has_value()) << placed.error().Text();
  EXPECT_EQ(b->Reason, "liquidity_thin_book");
  // One fetch for two legs: the reduce-only close skipped the check before any book was asked for.
  EXPECT_EQ(venue->fetches, 1);
  std::vector<testing::FakeCall> orders = venue->CallsTo("PlaceOrder");
  ASSERT_EQ(orders.size(), 1u);  // the close reached the venue, the opening did not
  EXPECT_TRUE(orders[0].Request->ReduceOnly);
}

// The gate handed to the factory as its wrapper guards every real venue connector it builds,
// and one gate's book cache serves every connection of the venue.
TEST(LiquidityGatedConnectorTest, FactoryPutsTheGateIntoRealConnectors) {
  auto gate = NewGate(0, true);
  // Declared before the factory, whose constructor callback holds a reference to it and must not
  // outlive it.
  std::vector<std::shared_ptr<BookVenue>> built;
  auto factory = NewConnectorFactory(
      nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
      {WithLiquidityGate(NewLiquidityGateWrapper(gate)),
       WithVenueConstructor(
           "binance",
           [&](const ConnectorFactory&, const ConnectionConfig&) -> base::Result<ConnectorPtr> {
             auto v = std::make_shared<BookVenue>("binance");
             // Both venues get the same book, one unit at 100: the first order of 2 is refused and
             // the second of 1 fits.
             v->SetBook(venueBook({}, {{100, 1}}));
             built.push_back(v);
             return ConnectorPtr(v);
           })});
  base::LogCapture logs;
  const base::Context ctx = base::Background();
  const ConnectionConfig cfg{
      .ConnectionID = "conn-1", .BrokerType = "binance", .APIKey = "k", .APISecret = "s"};
  auto first = factory->Create(cfg);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(chainLayers(*first),
            (std::vector<std::string>{"opposing", "liquidity", "instrumented", "venue"}));
  auto refused = (*first)->PlaceOrder(ctx, {.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "liquidity: thin book");

  auto second = factory->Create(cfg);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(
      (*second)->PlaceOrder(ctx, {.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 1}).has_value());
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0]->fetches + built[1]->fetches, 1);  // the second read the cached book
}

}  // namespace gated_connector_test
}  // namespace zelvor::broker::liquidity
