/*
 * Runs the connector's market reads and order checks against a fake Deribit that answers its HTTP
 * requests, and compares results, error texts and the requests that were made. Each fixture test
 * scripts the fake first, then calls the connector pointed at its URL. The entry cap is a plain
 * function, so its test needs neither. Error messages are mostly matched in full, so rewording one
 * in the connector means changing it here too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "broker/deribit/deribit.h"
#include "testing/fake_deribit.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::deribit {
namespace market_test {

using testing::FakeDeribit;
using testing::FakeDeribitInstrument;
using testing::FakeDeribitSummary;
using testing::FakeDeribitTicker;

// GoogleTest builds a new fixture for each test, so the instrument cache and the fake's request
// log do not carry over from one test to the next.
class DeribitMarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeDeribit::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null fake_.
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fake_ = std::move(*f);
    conn_ = NewDeribitConnector("", "", false, {WithDeribitBaseURL(fake_->URL())});
  }
  // Runs even when a test stops at a failed ASSERT, so a pinned clock cannot leak into later
  // tests.
  void TearDown() override { timeutil::ResetClockForTest(); }

  base::Context ctx_ = base::Background();
  // Declared before conn_ and so destroyed after it: the fake outlasts the fixture's hold on the
  // connector.
  std::unique_ptr<FakeDeribit> fake_;
  std::shared_ptr<DeribitConnector> conn_;
};

// An index price alone is refused, while a mark price alone is accepted. That accepted ticker
// still has no spread, because bid and ask are zero.
TEST_F(DeribitMarketTest, TickerNeedsSomeUsablePrice) {
  fake_->SetTicker("BTC-PERPETUAL", FakeDeribitTicker{.index = 90000});
  fake_->SetTicker("BTC-7MAR25-90000-C", FakeDeribitTicker{.mark = 0.02, .mark_iv = 55});
  auto none = conn_->GetTicker(ctx_, "BTC-PERPETUAL");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "deribit: ticker for BTC-PERPETUAL carries no usable price");
  auto mark = conn_->GetTicker(ctx_, "BTC-7MAR25-90000-C");
  ASSERT_TRUE(mark.has_value()) << mark.error().Text();
  EXPECT_EQ(mark->MarkPrice, 0.02);
  EXPECT_EQ(mark->MarkIV, 55);
  EXPECT_EQ(mark->InstrumentName, "BTC-7MAR25-90000-C");
  EXPECT_FALSE(Spread(*mark).second);
  EXPECT_NEAR(
      Spread(DeribitTicker{.MarkPrice = 0.02, .BestBidPrice = 0.019, .BestAskPrice = 0.021}).first,
      0.1, 1e-12);
}

// Twelve cases over five instrument names. The closing count of five requests shows that repeated
// names are served from the cache, and that OLD, though refused, still cost just one request.
TEST_F(DeribitMarketTest, OrdersFitTheInstrument) {
  fake_->SetInstrument(FakeDeribitInstrument{.name = "OPT", .min_trade_amount = 0.1});
  // With a minimum of 0 this instrument has no amount step, which leaves the tick table as the
  // thing under test: 0.004 lies below the 0.005 threshold and keeps tick 0.0001, while 0.00512
  // uses 0.0005 and becomes 0.005.
  fake_->SetInstrument(FakeDeribitInstrument{.name = "STEPS",
                                             .tick_size = 0.0001,
                                             .min_trade_amount = 0,
                                             .tick_steps = {{0.005, 0.0005}}});
  fake_->SetInstrument(FakeDeribitInstrument{
      .name = "FUT", .kind = "future", .tick_size = 0.5, .min_trade_amount = 10});
  fake_->SetInstrument(FakeDeribitInstrument{.name = "OLD", .is_active = false});
  struct Case {
    const char* instrument;
    double amount;
    std::optional<double> price;
    // A dash in place of the price means none was given, so "0.2 -" is an amount floored from 0.25
    // with no price.
    std::string want;  // "amount price", or the failure
    // True only where flooring changed the amount and left at least the minimum. The 0.05 cases
    // floor to 0 and fail, so they expect no log line.
    bool logged;
  } cases[] = {
      {"OPT", 0.25, std::nullopt, "0.2 -", true},
      {"OPT", 0.3, std::nullopt, "0.3 -", false},
      {"OPT", 0.05, std::nullopt,
       "deribit: amount 0.05 is below the 0.1 minimum trade amount for OPT", false},
      {"OPT", 0.05, 0.02,
       "deribit: amount 0.05 is below the 0.1 minimum trade amount for OPT (the minimum costs "
       "0.002 BTC at this price; raise the size of an entry to at least the minimum)",
       false},
      {"FUT", 25, std::nullopt, "20 -", true},
      {"OPT", 1, 0.01234, "1 0.0125", false},
      {"OPT", 1, 0.00025, "1 0.0005", false},
      {"OPT", 1, 0.00012, "deribit: price 0.00012 rounds to zero at tick size 0.0005 for OPT",
       false},
      {"STEPS", 1, 0.004, "1 0.004", false},
      {"STEPS", 1, 0.00512, "1 0.005", false},
      {"OLD", 1, 0.01, "deribit: instrument OLD is not active (expired or settled)", false},
      // Without a definition the venue judges the order.
      {"MISSING", 0.25, 0.01234, "0.25 0.01234", false},
  };
  for (const Case& c : cases) {
    // The -1 marks a case without a price in the trace output.
    SCOPED_TRACE(base::Sprintf("%s %v %v", c.instrument, c.amount, c.price.value_or(-1)));
    // Created inside the loop so that a line logged by one case cannot satisfy the next.
    base::LogCapture logs;
    auto r = conn_->validateAgainstSpec(ctx_, c.instrument, c.amount, c.price);
    std::string got =
        r ? formatDeribitFloat(r->Amount) + " " + (r->Price ? formatDeribitFloat(*r->Price) : "-")
          : r.error().Text();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(logs.Contains("is not a multiple of the"), c.logged);
  }
  // One definition request per instrument name for the connector's life (a missing one is
  // asked again each time).
  EXPECT_EQ(fake_->HTTP().RequestsTo("/api/v2/public/get_instrument").size(), 5u);
}

// The step a close's share is floored to before it goes out: what the venue may sell of it.
TEST_F(DeribitMarketTest, TheQuantityStepIsTheAmountStepOrdersAreFlooredTo) {
  fake_->SetInstrument(FakeDeribitInstrument{.name = "OPT", .min_trade_amount = 0.1});
  fake_->SetInstrument(FakeDeribitInstrument{.name = "FREE", .min_trade_amount = 0});
  fake_->SetInstrument(FakeDeribitInstrument{
      .name = "FUT", .kind = "future", .tick_size = 0.5, .min_trade_amount = 10});
  // FREE has a definition without a minimum and MISSING has no definition at all; both must come
  // back as a success holding an empty string, not as an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OPT", "0.1"}, {"FUT", "10"}, {"FREE", ""}, {"MISSING", ""}};
  for (const auto& [instrument, step] : cases) {
    auto got = conn_->OrderQuantityStep(ctx_, instrument);
    ASSERT_TRUE(got.has_value()) << instrument << ": " << got.error().Text();
    EXPECT_EQ(*got, step) << instrument;
  }
}

// The reference is $1000 at a forward of 100000, or 0.01 coin, with a 10% cap. An ask of 0.0105 is
// 5% over and becomes the limit; 0.0111 is 11% over and is refused.
TEST(DeribitOpenLimit, CapsTheEntryAgainstTheReference) {
  DeribitTicker t{.BestAskPrice = 0.0105};
  DeribitOpenLimit ok = DeribitOpenLimitPrice(&t, "buy", 1000, 100000, 10);
  ASSERT_FALSE(ok.Err) << ok.Err.Text();
  EXPECT_EQ(ok.Limit, 0.0105);
  EXPECT_NEAR(ok.DriftPct, 5, 1e-9);

  t.BestAskPrice = 0.0111;
  DeribitOpenLimit drift = DeribitOpenLimitPrice(&t, "buy", 1000, 100000, 10);
  ASSERT_TRUE(drift.Err);
  // A refused entry leaves no limit to trade on, yet still reports its drift.
  EXPECT_EQ(drift.Limit, 0);
  EXPECT_NEAR(drift.DriftPct, 11, 1e-9);
  // The error is wrapped first to show that the typed value is found through the wrapper, as a
  // caller that adds context would need.
  const EntryDriftError* d = base::As<EntryDriftError>(base::Errorf("entry: %w", drift.Err));
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(d->AskUSD, 1110, 1e-9);
  EXPECT_EQ(drift.Err.Text(),
            "the agent paid $1000.00; the best ask is $1110.00, +11.0% -- past the 10% cap, so "
            "nothing was bought");

  DeribitTicker empty{};
  // The first row fails every check at once and expects the side message, which pins the order of
  // the checks. A null ticker and a ticker with no ask must give the same text.
  struct Case {
    const DeribitTicker* t;
    const char* side;
    double ref, fwd;
    const char* want;
  } cases[] = {
      {nullptr, "sell", 0, 0, "an option is opened by buying it; a sell to open would write one"},
      {&t, "buy", 1000, 0,
       "no forward price for this contract, so its USD premium cannot be converted to the "
       "venue's coin price"},
      {&t, "buy", 0, 100000, "no reference premium to cap the entry price against"},
      {&empty, "buy", 1000, 100000,
       "nobody is offering this contract right now (the ask side of the book is empty)"},
      {nullptr, "buy", 1000, 100000,
       "nobody is offering this contract right now (the ask side of the book is empty)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeribitOpenLimitPrice(c.t, c.side, c.ref, c.fwd, 10).Err.Text(), c.want);
  }
}

TEST_F(DeribitMarketTest, ChainHasDeltasAllOrNothing) {
  // The clock is pinned so that expiries are fixed distances away: 7 March at 08:00 is exactly six
  // days off, and 1 February has already passed.
  timeutil::SetClockForTest([] { return base::Time::Date(2025, 3, 1, 8, 0); });
  // The four rows cover a lower-case name, a missing volatility, a second expiry with its own
  // forward, and an expired contract. Only the first and third should survive.
  fake_->SetBookSummary(
      "BTC",
      {FakeDeribitSummary{.instrument_name = "btc-7mar25-90000-c"},
       FakeDeribitSummary{.instrument_name = "BTC-7MAR25-90000-P", .mark_iv = 0},
       FakeDeribitSummary{
           .instrument_name = "BTC-28MAR25-80000-P", .mark_iv = 60, .underlying_price = 91000},
       FakeDeribitSummary{.instrument_name = "BTC-1FEB25-90000-C"}});
  auto chain = conn_->GetOptionsChain(ctx_, " btc ");
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  EXPECT_EQ(chain->Currency, "BTC");
  ASSERT_EQ(chain->Contracts.size(), 2u);  // no IV: skipped; expired: dropped
  const options::Contract& c = chain->Contracts[0];
  EXPECT_EQ(c.InstrumentName, "BTC-7MAR25-90000-C");
  EXPECT_EQ(c.Expiry, "7MAR25");
  EXPECT_EQ(c.ExpiresAt, base::Time::Date(2025, 3, 7, 8, 0));
  EXPECT_TRUE(c.IsCall);
  EXPECT_EQ(c.Forward, 90000);
  EXPECT_EQ(c.MarkIV, 50);
  // Strike and forward are both 90000, and a call at the money has a delta close to one half.
  EXPECT_NEAR(c.Delta, 0.5, 0.05);
  EXPECT_NEAR(c.DaysToExpiry, 6, 1e-9);
  // The remaining contract is a put, so its delta must be negative.
  EXPECT_LT(chain->Contracts[1].Delta, 0);
  EXPECT_EQ(fake_->HTTP().RequestsTo("/api/v2/public/get_book_summary_by_currency")[0].query,
            "currency=BTC&kind=option");

  // One fractional strike among 499 readable names is enough to refuse the whole chain.
  std::vector<FakeDeribitSummary> rows(499,
                                       FakeDeribitSummary{.instrument_name = "BTC-7MAR25-1-C"});
  rows.push_back(FakeDeribitSummary{.instrument_name = "BTC-7MAR25-1.5-C"});
  fake_->SetBookSummary("BTC", rows);
  EXPECT_EQ(conn_->GetOptionsChain(ctx_, "BTC").error().Text(),
            "deribit: 1 of 500 instrument names were unparseable; the chain would be silently "
            "thinned");

  // With no underlying price the row is skipped before deltas are computed, which gives the "none
  // priceable" message.
  fake_->SetBookSummary(
      "ETH", {FakeDeribitSummary{.instrument_name = "ETH-7MAR25-3000-C", .underlying_price = 0}});
  EXPECT_EQ(conn_->GetOptionsChain(ctx_, "eth").error().Text(),
            "deribit: ETH options chain came back empty (1 listed, none priceable)");
  // This row is priced but expired, so it passes the price filter and drops out during the delta
  // step, hence the other message.
  fake_->SetBookSummary("ETH", {FakeDeribitSummary{.instrument_name = "ETH-1FEB25-3000-C"}});
  EXPECT_EQ(conn_->GetOptionsChain(ctx_, "ETH").error().Text(),
            "deribit: no ETH contract produced a delta");
  // The message quotes the currency as the caller wrote it, not the trimmed, upper-case form used
  // for the comparison.
  EXPECT_EQ(conn_->GetOptionsChain(ctx_, "sol").error().Text(),
            "deribit: no options book for currency \"sol\"");
}

}  // namespace market_test
}  // namespace zelvor::broker::deribit
