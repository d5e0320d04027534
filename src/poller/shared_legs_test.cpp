// Two connections on one venue that keeps one stop and take-profit for the whole position of an
// account (Bybit linear), through the poller and the real Bybit connector over fake venues: a
// second connection's entry on the leg the first holds is refused before anything is sent when
// both trade one account, goes when they trade two, and is refused with what could not be read
// when the venue cannot say whose account a key trades. On a venue that nets one position per
// market (Bybit linear and Binance USDⓈ-M in one-way mode), a second connection's entry or
// adoption on the other side of the first one's leg is refused likewise (and on a hedge-mode Bybit
// account, where the opposing-side rule nets it), and goes where the other connection's account is
// another.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/factory.h"
#include "poller/close_test_util.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_bybit.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace shared_legs_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeBinanceFutures;
using ::zelvor::testing::FakeBybitLinear;

// Agents alpha and beta trade connections by-a and by-b of venue (each key "<connection>-key")
// at the fakes at alphaURL and betaURL, through the real connector; the poller logs to lines.
void connectAlphaAndBeta(Poller& p, const std::string& venue, const std::string& alphaURL,
                         const std::string& betaURL, std::vector<std::string>& lines) {
  auto config = std::make_shared<FakeConfig>();
  auto executors = std::make_shared<FakeExecutors>();
  for (const auto& [slug, conn, url] :
       {std::tuple{"alpha", "by-a", alphaURL}, std::tuple{"beta", "by-b", betaURL}}) {
    config->rows.push_back({.AgentSlug = slug,
                            .SubscriptionID = std::string("sub-") + conn,
                            .ConnectionID = conn,
                            .BrokerType = venue});
    auto create = venue == "bybit" ? broker::bybit::CreateBybitConnector
                                   : broker::binance::CreateBinanceConnector;
    auto k = closefakes::FakeVenueKernel(venue, create,
                                         {.ConnectionID = conn,
                                          .BaseURL = url,
                                          .APIKey = std::string(conn) + "-key",
                                          .APISecret = std::string(conn) + "-secret"});
    k->Ticker = std::make_shared<closefakes::FixedTicker>(100);
    executors->by_connection[conn] = k;
  }
  p.Config = config;
  p.Executors = executors;
  p.Twins = std::make_shared<store::TwinStore>();
  p.TradeLog = std::make_shared<store::TradeLog>();
  p.ProtectionLog = std::make_shared<store::ProtectionLog>();
  p.Logf = [&lines](std::string_view m) { lines.emplace_back(m); };
  p.LoadExecConfig(base::Background());
}

class SharedBybitAccount : public ::testing::Test {
 protected:
  // Alpha trades by-a at the first venue, beta by-b at venue (the first's: one account).
  void connect(FakeBybitLinear& betaVenue) {
    connectAlphaAndBeta(p_, "bybit", first_->URL(), betaVenue.URL(), lines_);
  }
  base::Result<exec::Fill> enter(const std::string& slug, double qty, double stop) {
    return p_.ManualEntry(ctx_, slug, "BTCUSDT", "long", qty, stop, std::nullopt, {}, {});
  }

  void SetUp() override {
    auto v = FakeBybitLinear::Start();
    ASSERT_TRUE(v) << v.error().Text();
    first_ = std::move(*v);
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<FakeBybitLinear> first_;
  Poller p_;
  std::vector<std::string> lines_;
};

TEST_F(SharedBybitAccount, ASecondConnectionsEntryOnALegTheFirstHoldsIsRefusedOnOneAccount) {
  auto second = FakeBybitLinear::Start();
  ASSERT_TRUE(second) << second.error().Text();
  (*second)->SetAccountOf("by-b-key", 2002);
  const struct Case {
    std::string name;
    bool otherAccount;  // beta's key trades another account, at a venue of its own
    bool unread;        // the venue cannot say whose account by-b trades
    std::string says;   // the refusal; empty: the entry goes
  } cases[] = {
      {"one account", false, false, "trades the same Bybit account as connection by-a"},
      {"two accounts", true, false, ""},
      {"the account cannot be read", false, true, "could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeBybitLinear* betaVenue = c.otherAccount ? second->get() : first_.get();
    connect(*betaVenue);
    auto alpha = enter("alpha", 0.02, 90);
    ASSERT_TRUE(alpha) << alpha.error().Text() << ::testing::PrintToString(lines_);
    const std::size_t sent = betaVenue->Orders().size();
    if (c.unread) {
      first_->Server().Once("GET", "/v5/user/query-api",
                            Answer::JSON(200, R"({"retCode":10002,"retMsg":"timestamp",)"
                                              R"("result":{},"time":0})"));
    }
    auto beta = enter("beta", 0.03, 92);
    if (c.says.empty()) {
      ASSERT_TRUE(beta) << beta.error().Text() << ::testing::PrintToString(lines_);
      EXPECT_EQ(betaVenue->Orders().size(), sent + 1);
      continue;
    }
    ASSERT_FALSE(beta) << ::testing::PrintToString(lines_);
    EXPECT_TRUE(base::Contains(beta.error().Text(), c.says)) << beta.error().Text();
    EXPECT_EQ(betaVenue->Orders().size(), sent) << "nothing was sent";
    EXPECT_EQ(first_->StopLoss("BTCUSDT"), "90") << "alpha's stop stays where alpha's twin says";
  }
}

// The venue of one test's connection: Bybit linear or Binance USDⓈ-M, as the case names.
struct NettingVenue {
  std::unique_ptr<FakeBybitLinear> bybit;
  std::unique_ptr<FakeBinanceFutures> binance;

  static NettingVenue Start(const std::string& kind) {
    NettingVenue v;
    if (kind == "bybit") {
      auto b = FakeBybitLinear::Start();
      if (b) v.bybit = std::move(*b);
    } else {
      auto b = FakeBinanceFutures::Start();
      if (b) v.binance = std::move(*b);
    }
    return v;
  }
  bool started() const { return bybit || binance; }
  std::string URL() const { return bybit ? bybit->URL() : binance->URL(); }
  std::size_t orders() const { return bybit ? bybit->Orders().size() : binance->Orders().size(); }
  // The account's net position of BTCUSDT (negative: short); a hedge-mode account's long.
  double position() const {
    return bybit ? bybit->PositionSize("BTCUSDT") : binance->PositionAmt("BTCUSDT");
  }
};

// Alpha holds a long on connection a; beta, on connection b of the same venue, enters or adopts a
// short. Where the venue nets the account's sides into one position, beta's order would reduce
// alpha's position: alpha's twin would name more than the venue holds and beta's a position that
// does not exist. The refusal says which connection holds what; nothing is sent.
TEST(NettingAccount, ASecondConnectionsEntryAgainstALegTheFirstHoldsIsRefusedOnOneAccount) {
  const struct Case {
    std::string name;
    std::string venue;  // "bybit" or "binance"
    bool adopt;         // beta adopts a short rather than entering one
    bool otherAccount;  // beta's key trades another account, at a venue of its own
    bool hedge;         // the one account holds long and short apart (hedge mode)
    double betaHolds;   // a long beta's own account holds by hand (Binance)
    std::string says;   // the refusal; empty: it goes
  } cases[] = {
      {"bybit, one account", "bybit", false, false, false, 0,
       "connection by-b trades the same Bybit account as connection by-a, which holds this app's "
       "long BTCUSDT position"},
      {"bybit, one account, adoption", "bybit", true, false, false, 0,
       "this short would reduce the other connection's position, so it was NOT adopted"},
      {"bybit, two accounts", "bybit", false, true, false, 0, ""},
      {"bybit, one account in hedge mode", "bybit", false, false, true, 0,
       "an order on the other side of it is netted against it on Bybit"},
      {"binance, one account", "binance", false, false, false, 0,
       "connection by-a holds this app's long BTCUSDT position, and the account of connection "
       "by-b holds a long BTCUSDT position of 0.02 too"},
      {"binance, one account, adoption", "binance", true, false, false, 0, "it was NOT adopted"},
      {"binance, two accounts", "binance", false, true, false, 0, ""},
      // Binance names no account: a long of beta's own account cannot be told from alpha's.
      {"binance, two accounts, the other holding a long by hand", "binance", false, true, false,
       0.5, "the account of connection by-b holds a long BTCUSDT position of 0.5 too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NettingVenue first = NettingVenue::Start(c.venue);
    NettingVenue second = NettingVenue::Start(c.venue);
    ASSERT_TRUE(first.started() && second.started());
    if (c.hedge) first.bybit->SetHedgeMode(true);
    if (c.otherAccount && second.bybit) second.bybit->SetAccountOf("by-b-key", 2002);
    if (c.betaHolds > 0) second.binance->Hold("BTCUSDT", c.betaHolds, 100);
    const NettingVenue& betaVenue = c.otherAccount ? second : first;

    Poller p;
    std::vector<std::string> lines;
    connectAlphaAndBeta(p, c.venue, first.URL(), betaVenue.URL(), lines);

    auto alpha = p.ManualEntry(base::Background(), "alpha", "BTCUSDT", "long", 0.02, 90.0,
                               std::nullopt, {}, {});
    ASSERT_TRUE(alpha) << alpha.error().Text() << ::testing::PrintToString(lines);
    const std::size_t sent = betaVenue.orders();

    std::string refusal;
    if (c.adopt) {
      auto beta = p.AdoptPosition(base::Background(), {.Slug = "beta",
                                                       .ConnectionID = "by-b",
                                                       .Symbol = "BTCUSDT",
                                                       .Side = "short",
                                                       .Qty = 0.02,
                                                       .Entry = 100,
                                                       .StopLoss = 110});
      if (!beta) refusal = beta.error().Text();
    } else {
      auto beta = p.ManualEntry(base::Background(), "beta", "BTCUSDT", "short", 0.03, 110.0,
                                std::nullopt, {}, {});
      if (!beta) refusal = beta.error().Text();
    }
    if (c.says.empty()) {
      EXPECT_EQ(refusal, "") << ::testing::PrintToString(lines);
      EXPECT_EQ(betaVenue.orders(), sent + 1);
      EXPECT_DOUBLE_EQ(first.position(), 0.02) << "alpha's position is as alpha's twin says";
      continue;
    }
    EXPECT_TRUE(base::Contains(refusal, c.says)) << refusal << ::testing::PrintToString(lines);
    EXPECT_EQ(betaVenue.orders(), sent) << "nothing was sent";
    EXPECT_DOUBLE_EQ(first.position(), 0.02) << "alpha's position is as alpha's twin says";
    if (c.hedge) {
      EXPECT_DOUBLE_EQ(first.bybit->HedgeLegSize("BTCUSDT", 2), 0) << "no short beside it";
    }
    EXPECT_EQ(p.Twins->All().size(), 1U) << "beta holds no twin of a position that does not exist";
  }
}

}  // namespace shared_legs_test
}  // namespace zelvor::poller
