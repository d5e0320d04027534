/*
 * Checks where the executor gets a price and which error it gives when no source has one. The
 * tests of the executor build it with kernel(), which wires a scripted venue, fixed credentials
 * and an optional fallback ticker, so the answer or the error text shows which source was used.
 * The EstimatorTicker tests call the ticker directly with a fake order book, once through a
 * liquidity gate on a clock they move by hand. The last test counts position reads across a price
 * check and the order that follows it.
 */
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/liquidity/gate.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "testing/fake_connector.h"
#include "timeutil/timeutil.h"

namespace zelvor::exec {
namespace prices_test {

using broker::ConnectionConfig;
using broker::Position;

// Answers a credentials request with the result it was built with. Built with an error, it makes
// Quote run without a connector, which leaves the fallback ticker as the source.
class FixedCreds final : public broker::CredentialSource {
 public:
  explicit FixedCreds(base::Result<ConnectionConfig> answer) : answer_(std::move(answer)) {}
  base::Result<ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                     const std::string&) override {
    return answer_;
  }

 private:
  base::Result<ConnectionConfig> answer_;
};

// Gives the same answer to each call, a price or an error, so one class covers a working feed, a
// failing one and one that reports 0, NaN or a negative price.
class FixedTicker final : public TickerProvider {
 public:
  explicit FixedTicker(base::Result<double> answer) : answer_(std::move(answer)) {}
  base::Result<double> GetTicker(const base::Context&, const std::string& symbol) override {
    asked.push_back(symbol);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  base::Result<double> answer_;
};

// A venue connector with a ticker of its own.
class TickingVenue final : public testing::FakeConnector, public TickerProvider {
 public:
  TickingVenue() : FakeConnector("kraken") {}
  // 123.5 differs from the 65000 of the fallback tickers, so the price alone tells which of the
  // two was asked.
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    return 123.5;
  }
};

// Serves one fixed book or error and counts the fetches, which tells a book taken from a cache
// from one fetched again. It holds its own copy of the answer, so a test may change its book
// afterwards without touching an estimator already built.
class FakeEstimator final : public broker::liquidity::Estimator {
 public:
  explicit FakeEstimator(base::Result<broker::liquidity::FetchedBook> answer)
      : answer_(std::move(answer)) {}
  base::Result<broker::liquidity::FetchedBook> FetchBook(const base::Context&,
                                                         const std::string&) override {
    ++fetches;
    return answer_;
  }
  // Two instances report the same broker, which the cache test relies on: a book read through one
  // has to serve a check made with the other.
  std::string LiquidityBroker() const override { return "binance"; }
  int fetches = 0;

 private:
  base::Result<broker::liquidity::FetchedBook> answer_;
};

// Builds an executor around the given venue. The constructor registered with the factory hands
// back that same object, so a test can script the venue and count its calls from outside. A null
// ticker means no fallback is wired.
std::shared_ptr<KernelExecutor> kernel(broker::ConnectorPtr venue,
                                       std::shared_ptr<TickerProvider> ticker) {
  ConnectionConfig cfg{
      .ConnectionID = "c1", .BrokerType = "kraken", .APIKey = "k", .APISecret = "s"};
  auto k = std::make_shared<KernelExecutor>();
  // The executor's errors name the venue by this id, so the expected texts below contain "kraken".
  k->VenueID = "kraken";
  k->Factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector),
       broker::WithVenueConstructor(
           "kraken",
           [venue](const broker::ConnectorFactory&, const ConnectionConfig&)
               -> base::Result<broker::ConnectorPtr> { return venue; })});
  k->Creds = std::make_shared<FixedCreds>(cfg);
  k->Ticker = std::move(ticker);
  return k;
}

TEST(MarkPrice, Sources) {
  base::LogCapture quiet;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::optional<Position> position;
    std::shared_ptr<TickerProvider> ticker;
    bool venueTicks = false;
    // A set value means the call must succeed, even when the value is 0; an empty one means it
    // must fail with exactly wantErr.
    std::optional<double> want;
    std::string wantErr;
  };
  // Zero is treated by source: a held position's mark of 0 is returned as a price, while a
  // ticker's 0 is refused. NaN is refused by the same test, since NaN > 0 is false.
  const std::vector<Case> cases = {
      {"held position's mark, even 0", Position{.Symbol = "PF_XBTUSD", .MarkPrice = 0}, nullptr,
       false, 0},
      {"held position's mark", Position{.Symbol = "PF_XBTUSD", .MarkPrice = 64000.5}, nullptr,
       false, 64000.5},
      {"no position: the fallback ticker", std::nullopt, std::make_shared<FixedTicker>(65000.0),
       false, 65000},
      {"no position: the venue's own ticker first", std::nullopt,
       std::make_shared<FixedTicker>(65000.0), true, 123.5},
      {"no position, no ticker", std::nullopt, nullptr, false, std::nullopt,
       "no price available for PF_XBTUSD: no open position and no ticker fallback wired for "
       "kraken"},
      {"ticker fails", std::nullopt,
       std::make_shared<FixedTicker>(base::Unexpected(base::NewError("feed down"))), false,
       std::nullopt,
       "no price available for PF_XBTUSD: no open position and ticker fallback failed: feed down"},
      {"ticker answers 0", std::nullopt, std::make_shared<FixedTicker>(0.0), false, std::nullopt,
       "no price available for PF_XBTUSD: ticker fallback returned non-positive price 0"},
      {"ticker answers NaN", std::nullopt, std::make_shared<FixedTicker>(nan), false, std::nullopt,
       "no price available for PF_XBTUSD: ticker fallback returned non-positive price NaN"},
  };
  for (const auto& c : cases) {
    // The executor finds a venue's own ticker by casting the connector, so having one is a matter
    // of type and takes a separate class, not a flag on the fake.
    std::shared_ptr<testing::FakeConnector> venue =
        c.venueTicks ? std::make_shared<TickingVenue>()
                     : std::make_shared<testing::FakeConnector>("kraken");
    // An empty position here is a successful read that found nothing held, which sends MarkPrice
    // on to a ticker. A failed read is another matter and is tested after the loop.
    venue->Script().GetPosition.SetDefault(c.position);
    auto got = kernel(venue, c.ticker)->MarkPrice(base::Background(), "PF_XBTUSD");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.name;
    }
  }

  auto venue = std::make_shared<testing::FakeConnector>("kraken");
  // A failed position read ends MarkPrice before it looks for a ticker, so the error speaks of the
  // read and not of a missing fallback.
  venue->Script().GetPosition.SetDefault(base::Unexpected(base::NewError("timeout")));
  auto got = kernel(venue, nullptr)->MarkPrice(base::Background(), "PF_XBTUSD");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "mark price for PF_XBTUSD: position read failed: timeout");
}

TEST(Quote, Sources) {
  base::LogCapture quiet;
  auto venue = std::make_shared<testing::FakeConnector>("kraken");
  // The mark of 1 is far from the ticker's 65000, so a quote taken from the position would be
  // noticed.
  venue->Script().GetPosition.SetDefault(
      std::optional<Position>(Position{.Symbol = "PF_XBTUSD", .MarkPrice = 1}));
  auto ticker = std::make_shared<FixedTicker>(65000.0);
  auto k = kernel(venue, ticker);
  auto got = k->Quote(base::Background(), "PF_XBTUSD");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 65000) << "never the account's own position";
  EXPECT_EQ(venue->CallCount("GetPosition"), 0u);

  // Without readable credentials the fallback ticker still answers.
  k->Creds = std::make_shared<FixedCreds>(base::Unexpected(base::NewError("no entry")));
  got = k->Quote(base::Background(), "PF_XBTUSD");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 65000);

  // The venue's own ticker wins over the fallback in Quote too: 123.5, not 65000.
  EXPECT_EQ(kernel(std::make_shared<TickingVenue>(), ticker)->Quote(base::Background(), "X"),
            123.5);

  struct Case {
    std::string name;
    std::shared_ptr<TickerProvider> ticker;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, "no independent price feed for PF_XBTUSD on kraken"},
      {"fails", std::make_shared<FixedTicker>(base::Unexpected(base::NewError("feed down"))),
       "no independent price feed for PF_XBTUSD on kraken: feed down"},
      {"negative", std::make_shared<FixedTicker>(-1.0),
       "no independent price feed for PF_XBTUSD on kraken: non-positive price -1"},
  };
  for (const auto& c : cases) {
    auto refused = kernel(venue, c.ticker)->Quote(base::Background(), "PF_XBTUSD");
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().Text(), c.want) << c.name;
  }
}

TEST(EstimatorTicker, MidOfTheBook) {
  EstimatorTicker none;
  auto got = none.GetTicker(base::Background(), "BTCUSDT");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "ticker: no order-book estimator wired");

  broker::liquidity::FetchedBook book;
  // The mid of a 99 bid and a 101 ask is (99 + 101) / 2 = 100.
  book.Snapshot.Bids = {{99, 1}};
  book.Snapshot.Asks = {{101, 1}};
  EstimatorTicker ticker(std::make_shared<FakeEstimator>(book));
  EXPECT_EQ(ticker.GetTicker(base::Background(), "BTCUSDT"), 100.0);

  const base::Error down = base::NewError("book down");
  EstimatorTicker failing(std::make_shared<FakeEstimator>(base::Unexpected(down)));
  got = failing.GetTicker(base::Background(), "BTCUSDT");
  ASSERT_FALSE(got.has_value());
  // EstimatorTicker adds no words of its own to a book error; the context comes from the
  // executor's methods that call it.
  EXPECT_TRUE(got.error().SameAs(down)) << "returned as it is";

  // With bids alone there is no mid, and the one-sided book is reported as no book at all.
  book.Snapshot.Asks.clear();
  EstimatorTicker empty(std::make_shared<FakeEstimator>(book));
  got = empty.GetTicker(base::Background(), "BTCUSDT");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "no order book for BTCUSDT");
}

// The ticker reads its book through the liquidity gate's cache: the book it read for an
// entry's price check serves the gate's check of that entry, whichever estimator of the broker
// the gate asks; a book older than the cache keeps one is read again.
TEST(EstimatorTicker, ReadsThroughTheGatesBookCache) {
  base::Time now = base::Time::Unix(1740830400, 0);
  // The clock reads now by reference, so assigning to it later moves time. It must be reset before
  // the test returns, because the variable ends with it.
  timeutil::SetClockForTest([&] { return now; });
  broker::liquidity::FetchedBook book;
  book.Snapshot.Bids = {{99, 1}};
  book.Snapshot.Asks = {{101, 1}};
  auto publicBook = std::make_shared<FakeEstimator>(book);
  auto venueBook = std::make_shared<FakeEstimator>(book);
  auto gate = broker::liquidity::NewGate(50, true);
  EstimatorTicker ticker(publicBook, gate);

  EXPECT_EQ(ticker.GetTicker(base::Background(), "BTCUSDT"), 100.0);
  // The gate is handed venueBook, yet the counts below stay at 1 and 0: the book the ticker
  // fetched through publicBook served the check.
  const broker::liquidity::Decision d =
      gate->Check(base::Background(), venueBook.get(),
                  broker::liquidity::CheckParams{.Symbol = "BTCUSDT", .Side = "buy", .Qty = 0.5});
  EXPECT_TRUE(d.Allowed) << d.Message;
  EXPECT_EQ(publicBook->fetches, 1);
  EXPECT_EQ(venueBook->fetches, 0);

  // One second past the time a book is kept, so the next read has to fetch and the count goes from
  // 1 to 2.
  now = now.Add(broker::liquidity::kBookCacheTTL + base::Second);
  EXPECT_EQ(ticker.GetTicker(base::Background(), "BTCUSDT"), 100.0);
  EXPECT_EQ(publicBook->fetches, 2);
  timeutil::ResetClockForTest();
}

// The executor of one entry reads the held position once: its price check's read serves the
// risk gate and the opposing-side rule of its order. Every entry reads afresh, and so does an
// executor that is not scoped to an entry.
TEST(ForEntry, ThePriceCheckReadServesTheOrder) {
  base::LogCapture quiet;
  struct Case {
    std::string name;
    bool scoped;
    std::size_t readsPerEntry;
  };
  for (const Case& c : std::vector<Case>{{"one entry's executor", true, 1},
                                         {"an executor of every call", false, 2}}) {
    SCOPED_TRACE(c.name);
    auto venue = std::make_shared<testing::FakeConnector>("kraken");
    // The position is on the order's own side, so there is no opposite holding to close. Its mark
    // of 100 makes the order of 1 worth 100, under the cap of 1000.
    venue->Script().GetPosition.SetDefault(std::optional(
        Position{.Symbol = "BTCUSDT", .Side = "long", .Quantity = 1, .MarkPrice = 100}));
    venue->Script().PlaceOrder.SetDefault(
        broker::OrderResult{.OrderID = "o-1",
                            .Symbol = "BTCUSDT",
                            .Side = "buy",
                            .Type = "market",
                            .Quantity = 1,
                            .FilledQty = 1,
                            .AvgPrice = 100,
                            .Status = std::string(broker::kStatusFilled)});
    // No ticker is wired, so the price of 100 can come only from the position read being counted.
    std::shared_ptr<Executor> base = kernel(venue, nullptr);
    for (int entry = 1; entry <= 2; ++entry) {
      // The scope is made inside the loop because it lasts for one entry; the second entry needs a
      // new one to read the position afresh.
      std::shared_ptr<Executor> ex = c.scoped ? ForEntry(base) : base;
      ASSERT_EQ(ex->MarkPrice(base::Background(), "BTCUSDT"), 100.0);
      // No price: the notional cap takes the held position's mark, as the rule reads it too.
      auto fill = ex->Execute(
          base::Background(),
          Order{.Symbol = "BTCUSDT", .Side = "long", .Quantity = 1, .MaxNotionalUSD = 1000});
      ASSERT_TRUE(fill.has_value()) << fill.error().Text();
      // The count runs on over both entries: 1 then 2 for the scoped executor, 2 then 4 for the
      // other, whose price check and order each read the position.
      EXPECT_EQ(venue->CallCount("GetPosition"), c.readsPerEntry * entry);
    }
  }
}

}  // namespace prices_test
}  // namespace zelvor::exec
