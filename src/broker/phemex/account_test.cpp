/*
 * Runs the connector's account reads and its leverage write against the fake venue and checks what
 * each answer turns into. Most tests first seed the fake with hold and rest, or script one raw
 * answer with Once, then call the connector and compare. A scripted answer serves a single
 * request, so it is queued right before the call it is meant for. The mode test needs no venue and
 * works on rows built in place, and the last test builds its connectors through the factory path
 * instead of using the fixture's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/factory.h"
#include "broker/phemex/fake_venue_test.h"
#include "broker/phemex/phemex.h"
#include "circuitbreaker/circuitbreaker.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::phemex {
namespace {

using testing::Answer;

TEST_F(PhemexVenueTest, PositionsCarryTheProtectionRestingAtTheVenue) {
  hold(0.01);
  // Size 0 makes a flat leg: PositionRows still returns it, while GetPositions drops it.
  hold(0, "Long", "ETHUSDT");
  rest("Stop", "someone-else", "100");
  rest("Stop", "sl-1", "90");  // the later stop row wins
  rest("MarketIfTouched", "tp-1", "70000");
  rest("StopLimit", "sl-2", "50");  // not taken
  rest("Stop", "sl-3", "0");        // no trigger: ignored

  auto rows = conn_->PositionRows(ctx_);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 2u);  // the flat row is listed

  auto positions = conn_->GetPositions(ctx_);
  ASSERT_TRUE(positions) << positions.error().Text();
  ASSERT_EQ(positions->size(), 1u);
  const Position& p = positions->front();
  EXPECT_EQ(p.Symbol, "BTCUSDT");
  EXPECT_EQ(p.Side, "long");
  EXPECT_DOUBLE_EQ(p.Quantity, 0.01);
  EXPECT_DOUBLE_EQ(p.EntryPrice, 65000);
  // hold sets neither leverage nor margin mode, so 10 and cross are the fake's own values for the
  // row.
  EXPECT_DOUBLE_EQ(p.Leverage, 10);
  EXPECT_EQ(p.MarginMode, "cross");
  // Of the stop rows 100, 90, 50 and 0, the StopLimit at 50 and the zero trigger drop out; of the
  // two left, 90 replaces 100. The client id plays no part, as a foreign stop protects the
  // position too.
  EXPECT_EQ(p.StopLoss, 90);
  EXPECT_EQ(p.TakeProfit, 70000);

  // The symbol is normalised before the match: " btcusd " is trimmed, upper-cased and read as
  // BTCUSDT.
  auto one = conn_->GetPosition(ctx_, " btcusd ");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->Symbol, "BTCUSDT");
  // A flat leg is a successful read with no value, not an error. ClosePositionNamed relies on the
  // difference to answer that there is nothing to reduce.
  auto none = conn_->GetPosition(ctx_, "ETHUSDT");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

// A row whose size is not a number is held at a size nobody can tell: the list says it is not
// whole rather than read the leg as flat.
TEST_F(PhemexVenueTest, APositionWhoseSizeIsNotANumberIsNotFlat) {
  venue_->HTTP().Once(
      "GET", "/g-accounts/positions",
      Answer::JSON(200, R"({"code":0,"msg":"","data":{"account":{"accountId":7001},)"
                        R"("positions":[{"symbol":"BTCUSDT","side":"Buy","posSide":"Long",)"
                        R"("sizeRq":"n/a","avgEntryPriceRp":"65000"}]}})"));
  auto listed = conn_->GetPositions(ctx_);
  ASSERT_FALSE(listed.has_value()) << "the BTC leg would read as flat";
  // The error has a type of its own, so a caller can learn which symbols are in doubt instead of
  // parsing text.
  const auto* partial = base::As<UnreadPositionRows>(listed.error());
  ASSERT_NE(partial, nullptr) << listed.error().Text();
  EXPECT_EQ(partial->unread, std::vector<std::string>{"BTCUSDT"});
}

TEST_F(PhemexVenueTest, BalanceAndAccountSummary) {
  hold(0.01);
  auto b = conn_->GetBalance(ctx_);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Currency, "USDT");
  EXPECT_DOUBLE_EQ(b->TotalBalance, 10000);
  // 10000 in total less 250 used leaves 9750; the 12.5 of unrealized profit is in none of the
  // three.
  EXPECT_DOUBLE_EQ(b->AvailableBalance, 9750);
  EXPECT_DOUBLE_EQ(b->MarginAvailable, 9750);
  EXPECT_DOUBLE_EQ(b->MarginUsed, 250);
  EXPECT_DOUBLE_EQ(b->UnrealizedPnL, 12.5);

  auto info = conn_->GetAccountInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->AccountID, "7001");
  EXPECT_EQ(info->BrokerType, "phemex");
  EXPECT_DOUBLE_EQ(info->MaxLeverage, 100);
  EXPECT_EQ(info->PositionMode, "hedge");
  EXPECT_EQ(info->MarginMode, "cross");
  // The account a key trades, which tells two connections of one account apart.
  auto id = conn_->AccountID(ctx_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "7001");
  // An empty id must not pass as an answer, or two unrelated connections would compare as one
  // account.
  venue_->HTTP().Once(
      "GET", "/g-accounts/positions",
      Answer::JSON(200, R"({"code":0,"msg":"","data":{"account":{},"positions":[]}})"));
  EXPECT_FALSE(conn_->AccountID(ctx_)) << "an answer that names no account";

  // Balance reads are sent once: a rate limit is not waited out.
  venue_->HTTP().Once("GET", "/g-accounts/positions",
                      Answer::JSON(200, R"({"code":39995,"msg":"Too many requests","data":null})"));
  // The refusal comes as code 39995 inside an HTTP 200. It is scripted for one request, so a
  // resend would have met the fake's normal balance and succeeded.
  EXPECT_FALSE(conn_->GetBalance(ctx_));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST(PhemexModes, RowsDecideMarginAndPositionModes) {
  auto row = [](std::string lev, std::optional<bool> cross = std::nullopt, std::string mode = "") {
    return PhemexPositionRow{
        .PosMode = std::move(mode), .LeverageRr = std::move(lev), .CrossMargin = cross};
  };
  struct Case {
    PhemexPositionRow row;
    std::string margin;
  };
  // The cross flag decides when it is present: "-10" with false is isolated, " 5 " with true is
  // cross. Without it the leverage decides: above zero is isolated, while negative, zero, empty or
  // unreadable text is cross.
  const std::vector<Case> cases = {
      {row("-10"), "cross"},       {row("-10", false), "isolated"},
      {row("10"), "isolated"},     {row("0"), "cross"},
      {row(""), "cross"},          {row("x"), "cross"},
      {row(" 5 ", true), "cross"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.row.marginMode(), c.margin) << c.row.LeverageRr;
  }
  // For a whole account the rows that tell something must agree: "10" is isolated and "-10" is
  // cross, so together they give unknown, as no rows do.
  EXPECT_EQ(phemexMarginMode({}), "unknown");
  EXPECT_EQ(phemexMarginMode({row("0"), row("-10")}), "cross");  // a zero leverage says nothing
  EXPECT_EQ(phemexMarginMode({row("10"), row("-10")}), "unknown");
  EXPECT_EQ(phemexPositionMode({}), "unknown");
  // The mode text is matched without regard to case or outer spaces, and a value that is not
  // recognised, such as "Other", has no vote.
  EXPECT_EQ(phemexPositionMode({row("1", {}, " hedged "), row("1", {}, "Other")}), "hedge");
  EXPECT_EQ(phemexPositionMode({row("1", {}, "OneWay")}), "one-way");
  EXPECT_EQ(phemexPositionMode({row("1", {}, "OneWay"), row("1", {}, "Hedged")}), "unknown");
}

TEST_F(PhemexVenueTest, LeverageReadsAndWrites) {
  hold(0.01);
  auto lev = conn_->GetLeverage(ctx_, "BTCUSDT");
  ASSERT_TRUE(lev) << lev.error().Text();
  EXPECT_DOUBLE_EQ(*lev, 10);
  // The read compares the symbol as given.
  EXPECT_DOUBLE_EQ(conn_->GetLeverage(ctx_, "btcusdt").value_or(0), 1);

  ASSERT_TRUE(conn_->SetLeverage(ctx_, "btcusd", 12.5));
  // The connector is not told of the switch. It writes both sides first, as for a hedged account,
  // and falls back to the single leverageRr once the venue refuses that.
  venue_->SetOneWay(true);
  ASSERT_TRUE(conn_->SetLeverage(ctx_, "BTCUSDT", 5));
  // Two calls make three writes: one for 12.5, then the refused pair and its fallback for 5. The
  // strings are compared whole, so the order of the parameters counts too.
  EXPECT_EQ(venue_->LeverageWrites(),
            (std::vector<std::string>{"longLeverageRr=12.5&shortLeverageRr=12.5&symbol=BTCUSDT",
                                      "longLeverageRr=5&shortLeverageRr=5&symbol=BTCUSDT",
                                      "leverageRr=5&symbol=BTCUSDT"}));

  // Any other refusal is returned after one write.
  venue_->HTTP().Once(
      "PUT", "/g-positions/leverage",
      Answer::JSON(200, R"({"code":20003,"msg":"TE_ERR_BAD_LEVERAGE","data":null})"));
  auto refused = conn_->SetLeverage(ctx_, "BTCUSDT", 500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "API error code 20003: TE_ERR_BAD_LEVERAGE");
  // The three writes above and the refused one: a bad leverage does not set off the one-way
  // fallback.
  EXPECT_EQ(requestsTo("PUT", "/g-positions/leverage"), 4u);
}

TEST_F(PhemexVenueTest, ActiveOrdersReadNotFoundAsNone) {
  // Nothing rests, and the read must succeed with an empty list: CancelOrderForSymbol and
  // FindOrderByClientID go on to their next request only after a successful read.
  auto none = conn_->ActiveOrders(ctx_, "BTCUSDT");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  venue_->HTTP().Once("GET", "/g-orders/activeList",
                      Answer::JSON(200, R"({"code":10002,"msg":"TE_OTHER","data":null})"));
  // Any other code stays an error, so that a failed read is never taken for an account without
  // orders.
  auto other = conn_->ActiveOrders(ctx_, "BTCUSDT");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "API error code 10002: TE_OTHER");
}

TEST_F(PhemexVenueTest, TheFactoryBuildsItFromAConnection) {
  // The constructor is registered under the same text that BrokerType carries below; that is how
  // the factory finds it.
  auto factory = NewConnectorFactory(nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
                                     {WithVenueConstructor("phemex", CreatePhemexConnector)});
  ConnectionConfig cfg{.ConnectionID = "ph-1",
                       .BrokerType = "phemex",
                       .BaseURL = venue_->URL(),
                       .APIKey = "ph-key",
                       .APISecret = "ph-secret"};
  auto built = factory->Create(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  // The factory returns the connector inside a wrapper, which has to come off before the cast to
  // the concrete type can succeed.
  ASSERT_NE(std::dynamic_pointer_cast<PhemexConnector>(Unwrapped(*built)), nullptr);
  // This read goes through the wrapper to the fake, and TearDown's signature check then covers the
  // key and secret taken from the config.
  auto balance = (*built)->GetBalance(ctx_);
  ASSERT_TRUE(balance) << balance.error().Text();
  EXPECT_EQ(balance->TotalBalance, 10000);

  // Without an address of its own a connection gets the venue's, or its testnet's.
  cfg.BaseURL = "";
  for (bool testnet : {false, true}) {
    cfg.IsTestnet = testnet;
    // Called directly, the constructor returns the bare connector, so a plain cast is enough. Only
    // its settings are looked at; no request goes to these addresses.
    auto c = CreatePhemexConnector(*factory, cfg);
    ASSERT_TRUE(c) << c.error().Text();
    auto* ph = dynamic_cast<PhemexConnector*>(c->get());
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->IsTestnet(), testnet);
    EXPECT_EQ(ph->baseURL(), testnet ? "https://testnet-api.phemex.com" : "https://api.phemex.com");
  }
}

}  // namespace
}  // namespace zelvor::broker::phemex
