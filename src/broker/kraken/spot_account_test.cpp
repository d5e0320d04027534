/*
 * Exercises the connector's account, balance, position and leverage reads against a scripted
 * server, checking both the parsed values and which requests went out. The tests use a spot
 * connection, a margin connection with a 3x limit, and others built with their own limits or saved
 * leverages. Each test routes an answer for a venue path, calls the connector and may then route a
 * new answer for the same path, so a check belongs to the answer routed last before it. The
 * server's request log accumulates within a test, which is why some checks depend on where they
 * stand or on clearing the log first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "broker/kraken/fake_kraken_spot_test.h"
#include "broker/kraken/spot.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::kraken {
namespace {

TEST_F(KrakenSpotTest, ASpotConnectionIsBlindToWhatItHolds) {
  srv_->Route("POST", "/0/private/TradeBalance", SpotOk(R"({"eb":"1200","mf":"900"})"));
  auto all = spot_->GetPositions(base::Background());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  // The result has two layers: the outer one says whether the read succeeded, the inner one
  // whether a position exists. Having none is therefore a success with an empty inner value, not
  // an error.
  auto one = spot_->GetPosition(base::Background(), "BTCUSD");
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
  EXPECT_FALSE(spot_->SeesOpenPosition("BTCUSD"));
  // Proves that the empty answers above came without asking the venue, rather than from a reply
  // that happened to hold no rows.
  EXPECT_TRUE(srv_->RequestsTo("/0/private/OpenPositions").empty());
  auto info = spot_->GetAccountInfo(base::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Leverage, 1);
  EXPECT_EQ(info->MaxLeverage, 1);
  EXPECT_EQ(info->MarginMode, "spot");
  EXPECT_EQ(info->AccountID, "kraken-spot");
  EXPECT_EQ(info->BrokerType, "kraken_spot");
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(spot_->GetLeverage(base::Background(), "BTCUSD").value(), 1);

  // Margin on with a limit of 1: reported as spot, and positions are read; but its orders buy
  // plain coins, which show as no position.
  auto flat = connector(true, 1);
  // The text is the inside of the answer's object, so an empty one stands for an account with no
  // open positions.
  positions("");
  EXPECT_EQ(flat->GetAccountInfo(base::Background())->MarginMode, "spot");
  EXPECT_FALSE(flat->SeesOpenPosition("BTCUSD"));
  EXPECT_TRUE(margin_->SeesOpenPosition("BTCUSD"));
  EXPECT_TRUE(flat->GetPositions(base::Background()).has_value());
  // The log still covers the whole test, so a count of 1 means that only flat's GetPositions asked
  // for the rows. The spot connection's reads, the account info reads and SeesOpenPosition added
  // none.
  EXPECT_EQ(srv_->RequestsTo("/0/private/OpenPositions").size(), 1u);
  EXPECT_EQ(lastForm("/0/private/OpenPositions").Get("docalcs"), "true");

  auto info3 = margin_->GetAccountInfo(base::Background());
  EXPECT_EQ(info3->MarginMode, "cross");
  EXPECT_EQ(info3->Leverage, 3);
  EXPECT_EQ(margin_->GetLeverage(base::Background(), "BTCUSD").value(), 3);
}

TEST_F(KrakenSpotTest, Balance) {
  struct Case {
    std::string result;
    double total, available;
  };
  // The available amount is taken from "mf", then "e", then "eb", moving on only when the earlier
  // figure is zero or unreadable. A zero "mf" with "e" at 1000.5 gives 1000.5, and an empty "e" as
  // well falls through to 1200. A negative "mf" is a real figure and stays, so -20 must not turn
  // into 1200.
  for (const Case& c : std::vector<Case>{
           {R"({"eb":"1200","mf":"900","e":"1000","n":"-3.5","m":"50"})", 1200, 900},
           {R"({"eb":"1200","mf":"0.0000","e":"1000.5"})", 1200, 1000.5},
           {R"({"eb":"1200","mf":"0","e":""})", 1200, 1200},
           {R"({"eb":"1200","mf":"-20"})", 1200, -20},
       }) {
    srv_->Route("POST", "/0/private/TradeBalance", SpotOk(c.result));
    auto b = margin_->GetBalance(base::Background());
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->Currency, "USD") << c.result;
    EXPECT_EQ(b->TotalBalance, c.total) << c.result;
    EXPECT_EQ(b->AvailableBalance, c.available) << c.result;
    EXPECT_EQ(b->MarginAvailable, c.available) << c.result;
  }
  srv_->Route("POST", "/0/private/TradeBalance",
              SpotOk(R"({"eb":"1200","mf":"900","n":"-3.5","m":"50"})"));
  auto b = margin_->GetBalance(base::Background());
  EXPECT_EQ(b->UnrealizedPnL, -3.5);
  EXPECT_EQ(b->MarginUsed, 50);
  // The tests run on a fixed clock, so the stamp can be compared exactly.
  EXPECT_EQ(b->SyncedAt, kSpotNow);
  // An empty array is valid JSON but not the object expected. It has to surface as a parse
  // failure, since reading it as missing fields would report a balance of zero.
  srv_->Route("POST", "/0/private/TradeBalance", SpotOk("[]"));
  EXPECT_TRUE(
      margin_->GetBalance(base::Background()).error().Text().starts_with("parse trade balance: "));
}

TEST_F(KrakenSpotTest, MarginPositions) {
  // SpotPosition takes the pair, side, volume, closed volume, cost and margin in that order.
  // P-CLOSED has 2 of 2 closed, P-1 is written out because it also needs "value" and "net", and
  // P-2 has a margin of 0 to reach the leverage fallback.
  positions(R"("P-CLOSED":)" + SpotPosition("XXBTZUSD", "buy", "2", "2", "100", "50") +
            R"(,"P-1":{"pair":"XXBTZUSD","type":"sell","vol":"2","vol_closed":"0.5",)" +
            R"("cost":"5000","margin":"1990","value":"3600","net":"-12.5"})" + R"(,"P-2":)" +
            SpotPosition("XXBTZUSD", "buy", "1", "0", "2500", "0"));
  auto all = margin_->GetPositions(base::Background());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);  // a fully closed row is left out; rows are not merged
  const Position& p = (*all)[0];
  EXPECT_EQ(p.Symbol, "BTCUSD");
  EXPECT_EQ(p.Side, "short");
  // What is still open: 2 opened less 0.5 closed.
  EXPECT_EQ(p.Quantity, 1.5);
  EXPECT_EQ(p.EntryPrice, 2500);  // the opening cost over the whole opened volume
  // The current value is spread over the volume still open, 3600 / 1.5, unlike the entry price,
  // which divides 5000 by the full 2.
  EXPECT_EQ(p.MarkPrice, 2400);
  EXPECT_EQ(p.UnrealizedPnL, -12.5);
  EXPECT_EQ(p.Leverage, 2.5);  // 5000 / 1990 to one decimal
  EXPECT_EQ(p.MarginMode, "cross");
  EXPECT_EQ(p.ExchangePositionID, "P-1");
  EXPECT_EQ((*all)[1].Side, "long");
  EXPECT_EQ((*all)[1].Leverage, 3);  // no margin read: the connection's limit
  EXPECT_EQ((*all)[1].ExchangePositionID, "P-2");

  // The venue's own spelling in lower case finds the rows reported as BTCUSD. Two rows match, and
  // the first in the answer's order is returned.
  auto one = margin_->GetPosition(base::Background(), "xbtusd");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->ExchangePositionID, "P-1");
  auto none = margin_->GetPosition(base::Background(), "ETHUSD");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A row whose volume is not a number is held at a size nobody can tell, not flat.
  positions(R"("P-3":)" + SpotPosition("XXBTZUSD", "buy", "n/a", "0", "2500", "0"));
  // One unreadable row fails the whole read, and the typed error names the symbols concerned, so a
  // caller can tell an unknown position from a flat one.
  auto unread = margin_->GetPositions(base::Background());
  ASSERT_FALSE(unread.has_value()) << "the BTC leg would read as flat";
  const auto* partial = base::As<UnreadPositionRows>(unread.error());
  ASSERT_NE(partial, nullptr) << unread.error().Text();
  EXPECT_EQ(partial->unread, std::vector<std::string>{"BTCUSD"});

  positions(R"("P-1":"oops")");
  EXPECT_TRUE(margin_->GetPositions(base::Background())
                  .error()
                  .Text()
                  .starts_with("parse open positions: "));
}

TEST_F(KrakenSpotTest, LeverageOptions) {
  precision(R"({"leverage_buy":[2,3,4,5],"leverage_sell":[2,3]})");
  // Asked by the pair's altname whatever the user typed.
  for (std::string_view typed : {"BTCUSD", "btc/usd", "XBT-USD", "XXBTZUSD"}) {
    auto both = spot_->LeverageOptions(base::Background(), std::string(typed));
    ASSERT_TRUE(both.has_value()) << both.error().Text();
    // Only levels offered on both sides count: 4 and 5 can be bought but not sold, which leaves 2
    // and 3.
    EXPECT_EQ(*both, (std::vector<double>{2, 3}));
    EXPECT_EQ(srv_->RequestsTo("/0/public/AssetPairs").back().query, "pair=XBTUSD") << typed;
  }

  // With nothing on the sell side no level is shared, so the list is empty. That is a success,
  // unlike the unlisted pair below, which is an error.
  precision(R"({"leverage_buy":[5,2,3],"leverage_sell":[]})");
  auto none = spot_->LeverageOptions(base::Background(), "BTCUSD");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  srv_->Route("GET", "/0/public/AssetPairs", SpotOk("{}"));
  EXPECT_EQ(spot_->LeverageOptions(base::Background(), "BTCUSD").error().Text(),
            "kraken lists no pair XBTUSD");
  precision(R"({"leverage_buy":"2"})");
  EXPECT_TRUE(spot_->LeverageOptions(base::Background(), "BTCUSD")
                  .error()
                  .Text()
                  .starts_with("parse asset pairs: "));
}

TEST_F(KrakenSpotTest, OrderLeverage) {
  // Builds a margin connection with saved leverages. Their keys are normalized when stored, so
  // "BTC/USD", "btc-usd" and "BTCUSD" all land on XBTUSD and match the symbol asked for below.
  auto saved = [&](double maxLeverage, std::map<std::string, double> levs) {
    return connector(true, maxLeverage, {WithKrakenSpotLeverages(levs)});
  };
  struct Case {
    std::string name;
    std::shared_ptr<KrakenSpotConnector> conn;
    double requested;
    // A want of 0 means a plain spot order, not a missing value.
    double want;
    std::string refusal;  // empty: no failure
  };
  // The cases fix the order of precedence on a margin connection. A requested leverage above 1
  // wins outright, even 5 over a saved 1 and a limit of 3; a request of 0 or 1 gives way to the
  // saved leverage, and without one the limit applies. Only the saved value is held to the limit,
  // and a limit of 0 sets no bound, so a saved 5 passes there.
  const std::vector<Case> cases = {
      {"spot order", spot_, 5, 0, ""},
      {"the limit when nothing is saved", margin_, 0, 3, ""},
      {"limit of 1: a spot order", connector(true, 1), 0, 0, ""},
      {"the request's own leverage, unlimited", saved(3, {{"BTC/USD", 1}}), 5, 5, ""},
      {"saved leverage", saved(3, {{"btc-usd", 2}}), 1, 2, ""},
      {"saved 1 on margin", saved(3, {{"BTC/USD", 1}}), 0, 0,
       "a saved leverage of 1x for BTCUSD cannot be used on a margin connection (it would buy "
       "plain spot that this connection cannot close); clear it, or turn margin off for the "
       "connection in the web app"},
      {"saved above the limit", saved(3, {{"BTCUSD", 5}}), 0, 0,
       "saved leverage 5x for BTCUSD is above this connection's 3x limit; lower it in the "
       "desktop settings or raise the limit in the web app"},
      {"no limit without a limit", saved(0, {{"BTCUSD", 5}}), 0, 5, ""},
  };
  for (const Case& c : cases) {
    auto got = c.conn->leverageFor("BTCUSD", c.requested);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.refusal) << c.name;
    }
  }
}

TEST_F(KrakenSpotTest, AnEntryAtAnotherLeverageThanTheOpenPositionIsRefused) {
  // A cost of 3000 on a margin of 1000 makes this an open 3x position.
  positions(R"("P-1":)" + SpotPosition("XXBTZUSD", "buy", "1", "0", "3000", "1000"));
  // A gap below half a step is tolerated, since the position's leverage is itself derived from
  // cost and margin: 3.4 passes against 3x, while 3.5 below is refused.
  EXPECT_TRUE(margin_->checkLeverageAgainstOpen(base::Background(), "BTCUSD", 3.4).has_value());
  // Nothing is open in ETHUSD, so there is no leverage to clash with.
  EXPECT_TRUE(margin_->checkLeverageAgainstOpen(base::Background(), "ETHUSD", 5).has_value());
  auto refused = margin_->checkLeverageAgainstOpen(base::Background(), "BTCUSD", 3.5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrLeverageMismatch));
  EXPECT_EQ(refused.error().Text(),
            "leverage does not match the open position: BTCUSD is open at 3x and this order is "
            "3.5x; close it or set your saved leverage for BTCUSD to 3x");

  // Through PlaceOrder: nothing is sent, and a reduce-only order is never compared.
  auto entry = margin_->PlaceOrder(
      base::Background(),
      OrderRequest{
          .Symbol = "BTCUSD", .Side = "buy", .Type = "market", .Quantity = 1, .Leverage = 5});
  ASSERT_FALSE(entry.has_value());
  EXPECT_TRUE(base::Is(entry.error(), ErrLeverageMismatch));
  EXPECT_TRUE(srv_->RequestsTo("/0/private/AddOrder").empty());
  // The entry above may have read the open positions. Clearing the log lets the last check speak
  // for the reduce-only order alone.
  srv_->ClearRequests();
  ack("O-R");
  srv_->Route("POST", "/0/private/QueryOrders",
              SpotOk(R"({"O-R":{"status":"closed","vol":"1","vol_exec":"1","price":"65000",)"
                     R"("descr":{"pair":"XBTUSD","type":"sell","ordertype":"market"}}})"));
  auto reduce = margin_->PlaceOrder(base::Background(), OrderRequest{.Symbol = "BTCUSD",
                                                                     .Side = "sell",
                                                                     .Type = "market",
                                                                     .Quantity = 1,
                                                                     .ReduceOnly = true,
                                                                     .Leverage = 5});
  EXPECT_TRUE(reduce.has_value()) << reduce.error().Text();
  // The order asked for 5x against a 3x position and still passed without the positions being
  // read, so the comparison was skipped, not merely tolerated.
  EXPECT_TRUE(srv_->RequestsTo("/0/private/OpenPositions").empty());
}

}  // namespace
}  // namespace zelvor::broker::kraken
