#include "broker/types.h"

#include <gtest/gtest.h>

#include "broker/connector.h"
#include "pine/pine.h"

namespace zelvor::broker {
namespace {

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
      {{.Symbol = "BTC", .Side = "buy", .OptionType = "call", .Strike = 60000.0,
        .ExpiryDate = base::Time()},
       "options order for BTC requires an expiry date"},
      {{.Symbol = "BTC", .Side = "sell", .OptionType = "call", .Strike = 60000.0,
        .ExpiryDate = expiry},
       "selling BTC to OPEN is writing an option: unbounded risk, and v1 supports long "
       "single-leg only"},
      {{.Symbol = "BTC", .Side = "sell", .ReduceOnly = true, .OptionType = "call",
        .Strike = 60000.0, .ExpiryDate = expiry},
       nullptr},
      {{.Symbol = "BTC", .Side = "buy", .OptionType = "call", .Strike = 60000.0,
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
  } cases[] = {{"", 0},      {"abc", 0},     {"-", 0},     {"12.5", 12.5}, {" 7", 7},
               {"3.5%", 3.5}, {"-1e3x", -1000}, {"1e", 0}, {".5", 0.5},    {"+2", 2}};
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in), c.want) << c.in;
}

TEST(RecordsTest, NotAvailableMarker) {
  EXPECT_TRUE(std::isnan(pine::NA));
  EXPECT_TRUE(pine::IsNA(pine::NA));
  EXPECT_FALSE(pine::IsNA(std::nan("")));
}

}  // namespace
}  // namespace zelvor::broker
