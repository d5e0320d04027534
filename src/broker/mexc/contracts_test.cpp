/*
 * Checks the symbol, quantity and price conversions against tables, then the contract cache
 * against a scripted HTTP server. The conversion tests build their contract in memory and need no
 * server. Failures are mostly compared by their full text, so rewording a message in the connector
 * breaks rows here. The cache tests judge hits and misses by the number of requests the server
 * saw, which works only because the fixture empties the process-wide cache around each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/rat.h"
#include "broker/mexc/mexc.h"
#include "broker/venue_transport.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::mexc {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// Takes the numbers as text, as the venue sends them, so a test can also pass unreadable ones such
// as "x" or "".
MEXCContract contract(std::string size, std::string tick = "0.1", std::string minVol = "1") {
  MEXCContract c;
  c.Symbol = "BTC_USDT";
  c.BaseCoin = "BTC";
  c.ContractSize = base::json::Number(std::move(size));
  c.PriceUnit = base::json::Number(std::move(tick));
  c.MinVol = base::json::Number(std::move(minVol));
  return c;
}

TEST(MexcSymbol, Mapping) {
  // Covers both routes of MEXCSymbol: text that already holds a separator, and a known quote cut
  // off the end.
  const std::pair<const char*, const char*> ok[] = {
      {"  btcusdt ", "BTC_USDT"}, {"BTCUSDT", "BTC_USDT"}, {"BTC_USDT", "BTC_USDT"},
      {"ETHUSDC", "ETH_USDC"},    {"BTCUSD", "BTC_USD"},   {"eth_usdt", "ETH_USDT"},
  };
  for (auto [in, want] : ok) {
    auto got = MEXCSymbol(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want);
  }
  // A quote alone has no base in front of it, so it must fail rather than become "_USDT".
  EXPECT_EQ(MEXCSymbol("USDT").error().Text(),
            "mexc: cannot split \"USDT\" into base and quote; MEXC contracts are spelled "
            "BASE_QUOTE (e.g. BTC_USDT)");
  EXPECT_EQ(MEXCSymbol("  ").error().Text(), "mexc: empty symbol");
  EXPECT_EQ(MEXCSymbolReverse(" btc_usdt "), "BTCUSDT");
  EXPECT_EQ(MEXCSymbolReverse(""), std::nullopt);
}

TEST(MexcRat, PositiveDecimals) {
  EXPECT_EQ(mexcRat(" 0.0001 ")->DecimalString(), "0.0001");
  // Exponent notation must read as well, giving the same exact value as the plain decimal.
  EXPECT_EQ(mexcRat("1e-3")->DecimalString(), "0.001");
  EXPECT_EQ(mexcRat("").error().Text(), "mexc: empty decimal");
  EXPECT_EQ(mexcRat("0").error().Text(), "mexc: \"0\" is not a positive decimal");
  EXPECT_EQ(mexcRat("-1").error().Text(), "mexc: \"-1\" is not a positive decimal");
  EXPECT_EQ(mexcRat("abc").error().Text(), "mexc: \"abc\" is not a positive decimal");
}

TEST(MexcContracts, CountTable) {
  struct Row {
    double qty;
    std::string size;
    std::string minVol;
    std::int64_t want;  // -1: failure
    std::string err;
  };
  // The first rows guard exactness: 0.7 / 0.1 in doubles is 6.999999999999999 and would floor to
  // 6. The rows with minVol "0", "" and "1.0" show that such a text sets no minimum. In the last
  // row 1e30 / 0.0001 is 1e34 contracts, far beyond a 64-bit integer.
  const Row rows[] = {
      {0.0005, "0.0001", "1", 5, ""},
      {0.7, "0.1", "1", 7, ""},
      {0.75, "0.1", "1", 7, ""},
      {0.0003, "0.0003", "1", 1, ""},
      {3, "1", "0", 3, ""},
      {3, "1", "", 3, ""},
      {3, "1", "1.0", 3, ""},
      {0.00005, "0.0001", "1", -1,
       "mexc BTC_USDT: 5e-05 BTC is below one contract (contractSize 0.0001); the venue's "
       "minimum order is 1 contract(s)"},
      {3, "1", "5", -1, "mexc BTC_USDT: 3 contract(s) is below the venue minimum of 5"},
      {0, "1", "1", -1, "mexc: quantity must be positive, got 0"},
      {-1, "1", "1", -1, "mexc: quantity must be positive, got -1"},
      {1, "0", "1", -1,
       "mexc BTC_USDT: unreadable contractSize: mexc: \"0\" is not a positive decimal"},
      {1, "x", "1", -1,
       "mexc BTC_USDT: unreadable contractSize: mexc: \"x\" is not a positive decimal"},
      {std::nan(""), "1", "1", -1, "mexc: quantity NaN is not a finite number"},
      {std::numeric_limits<double>::infinity(), "1", "1", -1,
       "mexc: quantity +Inf is not a finite number"},
      {1e30, "0.0001", "1", -1,
       "mexc BTC_USDT: 1e+30 BTC is more contracts than the venue can express"},
  };
  for (const Row& r : rows) {
    auto got = mexcContracts(r.qty, contract(r.size, "0.1", r.minVol));
    if (r.want >= 0) {
      // The streamed error text is evaluated only when the assertion fails, so a success is not
      // asked for its error.
      ASSERT_TRUE(got.has_value()) << r.qty << " " << got.error().Text();
      EXPECT_EQ(*got, r.want) << r.qty;
    } else {
      // ASSERT rather than EXPECT, because the next line reads an error that exists only on
      // failure.
      ASSERT_FALSE(got.has_value()) << r.qty;
      EXPECT_EQ(got.error().Text(), r.err);
    }
  }
}

TEST(MexcContracts, BaseUnits) {
  // Compared with plain equality on purpose: a product taken in doubles would be
  // 0.7000000000000001 and fail.
  EXPECT_EQ(mexcBaseUnits(7, contract("0.1")), 0.7);
  EXPECT_EQ(mexcBaseUnits(3, contract("0.0001")), 0.0003);
  // A zero size is refused by mexcRat just like unreadable text, so both give 0 base units.
  EXPECT_EQ(mexcBaseUnits(3, contract("0")), 0);
  EXPECT_EQ(mexcBaseUnits(3, contract("bad")), 0);
  EXPECT_EQ(contract("0.0001").ContractSizeFloat(), 0.0001);
  EXPECT_EQ(contract("bad").ContractSizeFloat(), 0);
}

TEST(MexcContracts, PriceTable) {
  struct Row {
    double price;
    std::string tick;
    std::string want;  // text or failure text
    bool ok;
  };
  // A price already on the tick must stay there: 2.3 / 0.1 in doubles falls just below 23 and
  // would floor to 2.2. The 2.37 and 65000.59 rows show rounding down, and 0.04 on tick 0.1
  // reaches zero, which is a failure.
  const Row rows[] = {
      {2.3, "0.1", "2.3", true},
      {2.37, "0.1", "2.3", true},
      {65000.5, "0.1", "65000.5", true},
      {65000, "0.1", "65000", true},
      {65000.59, "0.5", "65000.5", true},
      {0.123456789, "0.00001", "0.12345", true},
      {0.04, "0.1", "mexc BTC_USDT: price 0.04 rounds to zero on tick 0.1", false},
      {-1, "0.1", "mexc BTC_USDT: price must be positive, got -1", false},
      {std::nan(""), "0.1", "mexc BTC_USDT: price NaN is not a finite number", false},
      {1, "0", "mexc BTC_USDT: unreadable priceUnit: mexc: \"0\" is not a positive decimal", false},
  };
  for (const Row& r : rows) {
    auto got = mexcRoundPrice(r.price, contract("1", r.tick));
    if (r.ok) {
      ASSERT_TRUE(got.has_value()) << r.price << " " << got.error().Text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.has_value()) << r.price;
      EXPECT_EQ(got.error().Text(), r.want);
    }
  }
}

TEST(MexcContracts, RatStringAndSide) {
  EXPECT_EQ(mexcRatString(*base::Rat::Parse("65000")), "65000");
  EXPECT_EQ(mexcRatString(*base::Rat::Parse("65000.50")), "65000.5");
  EXPECT_EQ(mexcRatString(*base::Rat::Parse("1/3")), "0.333333333333");
  // The twelfth decimal is rounded, not cut, hence the final 7.
  EXPECT_EQ(mexcRatString(*base::Rat::Parse("2/3")), "0.666666666667");
  // The codes are spelled as literals, so a changed constant in the header fails here.
  EXPECT_EQ(mexcSide("buy", false).value(), 1);
  EXPECT_EQ(mexcSide("buy", true).value(), 2);
  EXPECT_EQ(mexcSide("sell", false).value(), 3);
  EXPECT_EQ(mexcSide("sell", true).value(), 4);
  EXPECT_EQ(mexcSide("BUY", false).error().Text(), "mexc: unknown order side \"BUY\"");
}

// The cache outlives a test, so a contract left by one would answer the next without a request and
// upset its counts. It is therefore emptied both before and after.
class MexcContractCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMEXCContractCache();
    auto s = ScriptedServer::Start();
    // A fatal failure in SetUp makes the framework skip the test body, so server_ is not used
    // while null.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }
  void TearDown() override { resetMEXCContractCache(); }
  std::unique_ptr<ScriptedServer> server_;
  base::Context ctx_;
};

// The venue's numbers stand unquoted here, so the tests can check that their text survives parsing
// unchanged.
constexpr char kDetail[] =
    R"({"success":true,"code":0,"data":{"symbol":"BTC_USDT","state":0,"contractSize":0.0001,)"
    R"("priceUnit":0.1,"volUnit":1,"minVol":1,"maxVol":1000000,"maxLeverage":125,)"
    R"("minLeverage":1,"baseCoin":"BTC","quoteCoin":"USDT","settleCoin":"USDT",)"
    R"("bidLimitPriceRate":0.2,"askLimitPriceRate":0.2}})";

TEST_F(MexcContractCacheTest, FetchesOnceKeepsNumberTextAndRefetchesAfterReset) {
  server_->Route("GET", "/api/v1/contract/detail", Answer::JSON(200, kDetail));
  auto c = NewMEXCPublicConnector(server_->URL());
  ASSERT_TRUE(c.has_value());
  auto a = (*c)->Contract(ctx_, "btcusdt");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // Reads the text rather than a double, because the exact conversions start from it.
  EXPECT_EQ(a->ContractSize.Text(), "0.0001");
  EXPECT_EQ(a->PriceUnit.Text(), "0.1");
  EXPECT_EQ(a->MaxLeverage.Text(), "125");
  EXPECT_EQ(a->BidLimitPriceRate.Text(), "0.2");
  EXPECT_EQ(a->BaseCoin, "BTC");
  // Another spelling of the same contract maps to the same cache key, so the count below stays at
  // one.
  ASSERT_TRUE((*c)->Contract(ctx_, "BTC_USDT").has_value());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "symbol=BTC_USDT");
  // A public connector holds no key, so its request goes out unsigned.
  EXPECT_FALSE(reqs[0].headers.Has("Signature"));

  resetVenueMetadataCaches();  // the transport swap's reset reaches this cache too
  ASSERT_TRUE((*c)->Contract(ctx_, "BTCUSDT").has_value());
  // The count is cumulative: one fetch before the reset and one after it.
  EXPECT_EQ(server_->RequestCount(), 2u);
}

// Each failure comes from a different stage of Contract, and each following call must reach the
// server again. If a failure were cached, the final count would fall short of four.
TEST_F(MexcContractCacheTest, FailuresAreNotCached) {
  auto c = NewMEXCConnector("k", "s", server_->URL());
  ASSERT_TRUE(c.has_value());
  server_->Once("GET", "/api/v1/contract/detail",
                Answer::JSON(200, R"({"success":true,"code":0,"data":{"symbol":""}})"));
  auto a = (*c)->Contract(ctx_, "BTCUSDT");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "mexc contract detail BTC_USDT: the venue returned no contract");

  // The envelope is good but its data is a list, so the request succeeds and the parse into a
  // contract fails.
  server_->Once("GET", "/api/v1/contract/detail",
                Answer::JSON(200, R"({"success":true,"code":0,"data":[1]})"));
  auto b = (*c)->Contract(ctx_, "BTCUSDT");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Text().starts_with("mexc contract detail BTC_USDT: failed to parse: "));

  // Here the envelope itself reports failure, so the error comes from the request and Contract
  // only puts its prefix before it.
  server_->Once("GET", "/api/v1/contract/detail",
                Answer::JSON(200, R"({"success":false,"code":1002,"message":"m"})"));
  auto d = (*c)->Contract(ctx_, "BTCUSDT");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(),
            "mexc contract detail BTC_USDT: mexc /api/v1/contract/detail: code 1002: m (the "
            "contract is not activated (MEXC's error table))");

  // A symbol that cannot be split fails before any request, with MEXCSymbol's error unwrapped, and
  // so adds nothing to the count.
  EXPECT_EQ((*c)->Contract(ctx_, "USDT").error().Text(), MEXCSymbol("USDT").error().Text());

  server_->Route("GET", "/api/v1/contract/detail", Answer::JSON(200, kDetail));
  ASSERT_TRUE((*c)->Contract(ctx_, "BTCUSDT").has_value());
  // Three failed fetches and the successful one; the "USDT" call sent none.
  EXPECT_EQ(server_->RequestCount(), 4u);
  EXPECT_TRUE(server_->Requests().back().headers.Has("Signature"));
}

}  // namespace
}  // namespace zelvor::broker::mexc
