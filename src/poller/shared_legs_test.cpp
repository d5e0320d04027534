// Two connections on one venue that keeps one stop and take-profit for the whole position of an
// account (Bybit linear), through the poller and the real Bybit connector over fake venues: a
// second connection's entry on the leg the first holds is refused before anything is sent when
// both trade one account, goes when they trade two, and is refused with what could not be read
// when the venue cannot say whose account a key trades.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "broker/bybit/bybit.h"
#include "broker/factory.h"
#include "poller/close_test_util.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_bybit.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace shared_legs_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeBybitLinear;

class SharedBybitAccount : public ::testing::Test {
 protected:
  // Alpha trades by-a at the first venue, beta by-b at venue (the first's: one account).
  void connect(FakeBybitLinear& betaVenue) {
    auto config = std::make_shared<FakeConfig>();
    auto executors = std::make_shared<FakeExecutors>();
    for (const auto& [slug, conn, venue] :
         {std::tuple{"alpha", "by-a", first_.get()}, std::tuple{"beta", "by-b", &betaVenue}}) {
      config->rows.push_back({.AgentSlug = slug,
                              .SubscriptionID = std::string("sub-") + conn,
                              .ConnectionID = conn,
                              .BrokerType = "bybit"});
      auto k = closefakes::FakeVenueKernel("bybit", broker::bybit::CreateBybitConnector,
                                           {.ConnectionID = conn,
                                            .BaseURL = venue->URL(),
                                            .APIKey = std::string(conn) + "-key",
                                            .APISecret = std::string(conn) + "-secret"});
      k->Ticker = std::make_shared<closefakes::FixedTicker>(100);
      executors->by_connection[conn] = k;
    }
    p_.Config = config;
    p_.Executors = executors;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.Logf = [this](std::string_view m) { lines_.emplace_back(m); };
    p_.LoadExecConfig(ctx_);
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

}  // namespace shared_legs_test
}  // namespace zelvor::poller
