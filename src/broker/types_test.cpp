#include "broker/types.h"

#include <gtest/gtest.h>

#include "broker/connector.h"
#include "pine/pine.h"

namespace zelvor::broker {
namespace types_test {

TEST(RecordsTest, EquityAndClosedBalance) {
  AccountBalance b{.TotalBalance = 1000, .Shape = "mark_to_market", .UnrealizedPnL = 50};
  EXPECT_EQ(b.Equity(), 1000);
  EXPECT_EQ(b.ClosedBalance(), 950);
  b.Shape = "";
  EXPECT_EQ(b.Equity(), 1050);
  EXPECT_EQ(b.ClosedBalance(), 1000);
}

TEST(RecordsTest, ValidateOptions) {
  const base::Time expiry = base::Time::Date(2025, 6, 27, 8);
  const struct {
    OrderRequest req;
    const char* err;  // nullptr: valid
  } cases[] = {
      {{.Symbol = "BTC", .Side = "buy", .OptionType = "put", .Strike = 0.0},
       "options order for BTC requires a positive strike"},
      {{.Symbol = "BTC", .Side = "buy", .OptionType = "call", .Strike = 60000.0},
       "options order for BTC requires an expiry date"},
      {{.Symbol = "BTC",
        .Side = "buy",
        .OptionType = "call",
        .Strike = 60000.0,
        .ExpiryDate = base::Time()},
       "options order for BTC requires an expiry date"},
      {{.Symbol = "BTC",
        .Side = "sell",
        .OptionType = "call",
        .Strike = 60000.0,
        .ExpiryDate = expiry},
       "selling BTC to OPEN is writing an option: unbounded risk, and v1 supports long "
       "single-leg only"},
      {{.Symbol = "BTC",
        .Side = "sell",
        .ReduceOnly = true,
        .OptionType = "call",
        .Strike = 60000.0,
        .ExpiryDate = expiry},
       nullptr},
      {{.Symbol = "BTC",
        .Side = "buy",
        .OptionType = "call",
        .Strike = 60000.0,
        .ExpiryDate = expiry},
       nullptr},
      {{.Symbol = "BTC", .Side = "buy", .ExpiryDate = expiry},
       "order carries option fields (strike/expiry) without an option_type; refusing rather "
       "than placing it as a plain order"},
      {{.Symbol = "BTC", .Side = "buy", .OptionType = "Call", .Strike = 1.0},
       "order carries option fields (strike/expiry) without an option_type; refusing rather "
       "than placing it as a plain order"},
      {{.Symbol = "BTC", .Side = "buy"}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.req.ValidateOptions();
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_FALSE(OrderRequest{.OptionType = "PUT"}.IsOptions());
  EXPECT_TRUE(OrderRequest{.OptionType = "put"}.IsOptions());
}

TEST(RecordsTest, HasCredentials) {
  const struct {
    ConnectionConfig cfg;
    bool want;
  } cases[] = {
      {{.BrokerType = "paper"}, true},
      {{.BrokerType = "mexc", .APIKey = "k", .APISecret = "s"}, true},
      {{.BrokerType = "okx", .APIKey = "k", .APISecret = "s"}, false},
      {{.BrokerType = "okx", .APIKey = "k", .APISecret = "s", .Passphrase = "p"}, true},
      {{.BrokerType = "coinbase", .APIKey = "k", .APISecret = "s", .Passphrase = "p"}, false},
      {{.BrokerType = "kraken", .EncryptedAPIKey = "x", .EncryptedAPISecret = "y"}, false},
      {{.BrokerType = "ig", .Username = "u", .Password = "p"}, true},
      {{.BrokerType = "hydra", .Username = "u"}, false},
      {{.BrokerType = "external_webhook", .WebhookURL = "https://example.test/hook"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cfg.HasCredentials(), c.want) << c.cfg.BrokerType;
}

TEST(RecordsTest, ParseFloatIsLenient) {
  const struct {
    const char* in;
    double want;
  } cases[] = {{"", 0},       {"abc", 0},       {"-", 0},  {"12.5", 12.5}, {" 7", 7},
               {"3.5%", 3.5}, {"-1e3x", -1000}, {"1e", 0}, {".5", 0.5},    {"+2", 2}};
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in), c.want) << c.in;
}

TEST(RecordsTest, NotAvailableMarker) {
  EXPECT_TRUE(std::isnan(pine::NA));
  EXPECT_TRUE(pine::IsNA(pine::NA));
  EXPECT_FALSE(pine::IsNA(std::nan("")));
}

}  // namespace types_test
}  // namespace zelvor::broker

namespace zelvor::broker {
namespace types_test {

namespace json = base::json;

TEST(RecordsJsonTest, OmittedWhenEmptyAndRoundTrip) {
  // Zero values: "omitted when empty" keys vanish, the others stay.
  EXPECT_EQ(*json::Marshal(OrderRequest{}),
            R"({"symbol":"","side":"","order_type":"","quantity":0,"reduce_only":false})");
  EXPECT_EQ(*json::Marshal(AccountBalance{}),
            R"({"currency":"","total_balance":0,"available_balance":0,"unrealized_pnl":0,)"
            R"("margin_used":0,"margin_available":0,"deposit":0,"profit_loss":0,)"
            R"("leverage_max":0,"leverage_current":0,"synced_at":"0001-01-01T00:00:00Z"})");

  // An optional that holds 0 is present and written; policy fields never are.
  OrderRequest req{.Symbol = "BTCUSDT",
                   .Side = "buy",
                   .Type = "market",
                   .Quantity = 0.5,
                   .StopLoss = 0.0,
                   .Leverage = 3,
                   .OptionType = "call",
                   .Strike = 60000.0,
                   .ExpiryDate = base::Time::Date(2025, 6, 27, 8),
                   .ClientOrderID = "c1",
                   .LiquidityMaxSlippageBps = 40,
                   .OpposingSideMode = "flip"};
  auto text = json::Marshal(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"symbol":"BTCUSDT","side":"buy","order_type":"market","quantity":0.5,)"
            R"("stop_loss":0,"reduce_only":false,"leverage":3,"option_type":"call",)"
            R"("strike":60000,"expiry_date":"2025-06-27T08:00:00Z","client_order_id":"c1"})");
  auto back = json::Unmarshal<OrderRequest>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->StopLoss, std::optional<double>(0.0));
  EXPECT_FALSE(back->Price);
  EXPECT_EQ(back->ExpiryDate, req.ExpiryDate);
  EXPECT_FALSE(back->LiquidityMaxSlippageBps);
  EXPECT_EQ(back->OpposingSideMode, "");

  Position p{.ID = "p1",
             .Symbol = "ETHUSDT",
             .Side = "long",
             .Quantity = 2,
             .EntryPrice = 1800.5,
             .TakeProfit = 2000.0,
             .OpenedAt = base::Time::Date(2024, 5, 1, 10, 0, 0, 5000000),
             .ExchangePositionID = "t-9"};
  auto pt = json::Marshal(p);
  ASSERT_TRUE(pt);
  auto pb = json::Unmarshal<Position>(*pt);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->TakeProfit, std::optional<double>(2000.0));
  EXPECT_FALSE(pb->StopLoss);
  EXPECT_EQ(pb->OpenedAt, p.OpenedAt);
  EXPECT_EQ(pb->ExchangePositionID, "t-9");
  EXPECT_NE(pt->find(R"("opened_at":"2024-05-01T10:00:00.005Z")"), std::string::npos);
}

// Decodes the text and encodes it again: the same bytes come back.
template <class T>
void expectRoundTrip(const std::string& text) {
  auto v = json::Unmarshal<T>(text);
  ASSERT_TRUE(v) << v.error().Text();
  auto back = json::Marshal(*v);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, text);
}

TEST(RecordsJsonTest, EveryRecordRoundTrips) {
  // Every field set, absent optionals aside.
  expectRoundTrip<OrderRequest>(
      R"({"symbol":"EURUSD","side":"sell","order_type":"limit","quantity":1.25,"price":1.0825,)"
      R"("stop_loss":1.09,"take_profit":1.07,"reduce_only":true,"leverage":20,)"
      R"("stop_price":1.085,"epic":"CS.D.EURUSD.MINI.IP","currency_code":"USD","expiry":"-",)"
      R"("force_open":true,"time_in_force":"GTC","client_order_id":"sl-1"})");
  expectRoundTrip<OrderResult>(
      R"({"order_id":"o1","exchange_order_id":"x1","symbol":"BTCUSDT","side":"buy",)"
      R"("order_type":"market","quantity":0.5,"filled_qty":0.25,"avg_price":65000.5,)"
      R"("status":"partial","created_at":"2024-05-01T10:00:00.5Z","price_source":"mark",)"
      R"("exchange_position_id":"p9","opposing_side_applied":"flip","deal_id":"D1",)"
      R"("deal_reference":"R1"})");
  expectRoundTrip<Position>(
      R"({"id":"p1","connection_id":"c1","symbol":"ETHUSDT","side":"short","quantity":2,)"
      R"("entry_price":1800.5,"mark_price":1790,"unrealized_pnl":21,"realized_pnl":-3.5,)"
      R"("leverage":5,"liquidation_price":2100,"stop_loss":1850,"take_profit":1700,)"
      R"("margin_mode":"isolated","opened_at":"2024-05-01T10:00:00Z",)"
      R"("synced_at":"2024-05-01T10:05:00+02:00","exchange_position_id":"t-9","deal_id":"D2",)"
      R"("epic":"IX.D.FTSE","currency":"GBP","stop_level":1860,"limit_level":1690})");
  expectRoundTrip<AccountBalance>(
      R"({"currency":"USDT","total_balance":1000,"balance_shape":"mark_to_market",)"
      R"("available_balance":900,"unrealized_pnl":50,"margin_used":100,"margin_available":800,)"
      R"("deposit":950,"profit_loss":50,"leverage_max":20,"leverage_current":1.5,)"
      R"("synced_at":"2024-05-01T10:00:00Z"})");
  expectRoundTrip<AccountInfo>(
      R"({"account_id":"a1","account_name":"Main","broker_type":"bybit","currency":"USDT",)"
      R"("total_balance":1000,"available_balance":900,"unrealized_pnl":5,"margin_used":95,)"
      R"("leverage":3,"max_leverage":100,"position_mode":"one-way","margin_mode":"cross",)"
      R"("status":"active","is_preferred":true})");
  expectRoundTrip<Order>(
      R"({"order_id":"o2","exchange_order_id":"x2","symbol":"BTCUSDT","side":"sell",)"
      R"("order_type":"stop_market","quantity":0.5,"filled_qty":0,"price":0,"stop_price":60000,)"
      R"("client_order_id":"sl-170","status":"new","reduce_only":true,)"
      R"("created_at":"2024-05-01T10:00:00Z"})");
  expectRoundTrip<ExchangeOrderStatus>(
      R"({"order_id":"o3","exchange_order_id":"x3","symbol":"BTCUSDT","side":"buy",)"
      R"("order_type":"limit","quantity":1,"filled_qty":0.4,"remaining_qty":0.6,)"
      R"("avg_price":64000,"status":"partial","created_at":"2024-05-01T10:00:00Z",)"
      R"("updated_at":"2024-05-01T10:00:01.25Z"})");

  // Nothing set: "omitted when empty" keys vanish, the others are written as zero values.
  expectRoundTrip<OrderResult>(
      R"({"order_id":"","exchange_order_id":"","symbol":"","side":"","order_type":"",)"
      R"("quantity":0,"filled_qty":0,"avg_price":0,"status":"",)"
      R"("created_at":"0001-01-01T00:00:00Z"})");
  expectRoundTrip<Position>(
      R"({"id":"","connection_id":"","symbol":"","side":"","quantity":0,"entry_price":0,)"
      R"("mark_price":0,"unrealized_pnl":0,"realized_pnl":0,"leverage":0,)"
      R"("liquidation_price":0,"margin_mode":"","opened_at":"0001-01-01T00:00:00Z",)"
      R"("synced_at":"0001-01-01T00:00:00Z"})");
  expectRoundTrip<AccountInfo>(
      R"({"account_id":"","account_name":"","broker_type":"","currency":"","total_balance":0,)"
      R"("available_balance":0,"unrealized_pnl":0,"margin_used":0,"leverage":0,)"
      R"("max_leverage":0,"position_mode":"","margin_mode":"","status":"",)"
      R"("is_preferred":false})");
  expectRoundTrip<Order>(
      R"({"order_id":"","exchange_order_id":"","symbol":"","side":"","order_type":"",)"
      R"("quantity":0,"filled_qty":0,"price":0,"status":"","reduce_only":false,)"
      R"("created_at":"0001-01-01T00:00:00Z"})");
  expectRoundTrip<ExchangeOrderStatus>(
      R"({"order_id":"","exchange_order_id":"","symbol":"","side":"","order_type":"",)"
      R"("quantity":0,"filled_qty":0,"remaining_qty":0,"avg_price":0,"status":"",)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  // Absent and zero differ for optional numbers: a stop of 0 is kept, a missing one is not.
  auto zero = json::Unmarshal<Position>(R"({"stop_loss":0,"limit_level":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->StopLoss, std::optional<double>(0.0));
  EXPECT_EQ(zero->LimitLevel, std::optional<double>(0.0));
  EXPECT_FALSE(zero->TakeProfit);
  EXPECT_FALSE(zero->StopLevel);
  auto text = json::Marshal(*zero);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("stop_loss":0)"), std::string::npos) << *text;
  EXPECT_EQ(text->find("take_profit"), std::string::npos) << *text;
}

TEST(RecordsJsonTest, BadInputIsAnError) {
  auto wrong = json::Unmarshal<OrderResult>(R"({"order_id": 12})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("order_id"), std::string::npos) << wrong.error().Text();
  EXPECT_FALSE(json::Unmarshal<OrderResult>("<html>502 Bad Gateway</html>"));
  EXPECT_FALSE(json::Unmarshal<ExchangeOrderStatus>(R"({"created_at":"yesterday"})"));
}

}  // namespace types_test
}  // namespace zelvor::broker
