// A fake Binance spot venue on loopback for the spot connector's tests: the symbol filters of
// BTCUSDT, an account with chosen free balances, and what the connector sent, signature checked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/time.h"
#include "broker/binance/spot.h"
#include "net/url.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {

inline constexpr std::string_view kSpotKey = "spot-key-123";
// The connector signs with this secret and signedParams recomputes the signature with it, so both
// must use the same value.
inline constexpr std::string_view kSpotSecret = "spot-secret-xyz";
inline const base::Time kSpotNow = base::Time::Date(2026, 3, 2, 15, 30);

// BTCUSDT: lot 0.001 (minimum 0.001), tick 0.01, orders of at least 5 USDT.
inline constexpr std::string_view kSpotExchangeInfo =
    R"({"symbols":[{"symbol":"BTCUSDT","filters":[)"
    R"({"filterType":"PRICE_FILTER","minPrice":"0.01000000","tickSize":"0.01000000"},)"
    R"({"filterType":"LOT_SIZE","minQty":"0.00100000","stepSize":"0.00100000"},)"
    R"({"filterType":"NOTIONAL","minNotional":"5.00000000"}]}]})";

// Moves a fake monotonic clock instead of sleeping.
class SpotFakeClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  // The call is counted before the context is checked, so a cancelled sleep raises sleeps but
  // leaves the time where it was. Two successful sleeps of 250 ms put Now() at 1000 hours plus 500
  // ms, with sleeps at 2.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    ++sleeps;
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  // Mutable, like elapsed_, because Sleep is const in the interface it overrides.
  mutable int sleeps = 0;

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  mutable std::chrono::nanoseconds elapsed_{0};
};

// An order acknowledgement as the venue writes it.
inline std::string spotAck(std::int64_t id, std::string_view status, std::string_view executed,
                           std::string_view quote, std::string_view client = "x1") {
  // %q writes the surrounding quotes itself, so the template has none at those places. origQty
  // stays "1.000" whatever executed quantity is passed in.
  return base::Sprintf(
      R"({"symbol":"BTCUSDT","orderId":%d,"clientOrderId":%q,"status":%q,"origQty":"1.000",)"
      R"("executedQty":%q,"cummulativeQuoteQty":%q,"side":"SELL","type":"MARKET","fills":[]})",
      id, client, status, executed, quote);
}

// Gives each test a frozen wall clock, its own server with the symbol filters already routed, and
// a fake monotonic clock. Account balances come from holding(), and any other path the connector
// calls must be routed by the test itself.
class SpotVenueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kSpotNow; });
    // The reset takes no connector, as the cache is shared between them; without it, filters from
    // an earlier test could stand in for this server's answer.
    resetBinanceSpotFilterCache();
    auto s = testing::ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    srv_->Route("GET", "/api/v3/exchangeInfo",
                testing::Answer::JSON(200, std::string(kSpotExchangeInfo)));
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  std::shared_ptr<BinanceSpotConnector> spot(bool margin = false,
                                             std::vector<BinanceSpotOption> more = {}) {
    // Margin mode passes 3 as the second argument and plain spot passes 0. The vector is taken by
    // value, so the caller's options are not changed.
    more.push_back(WithBinanceSpotMargin(margin, margin ? 3 : 0));
    // The connector gets the address of a fixture member, so it must not be used after the fixture
    // is gone.
    more.push_back(withBinanceSpotClock(&clock_));
    return NewBinanceSpotConnector(std::string(kSpotKey), std::string(kSpotSecret), srv_->URL(),
                                   more);
  }

  // The account of either kind holding these free coins (USDT 1000 free, 10 locked).
  void holding(std::map<std::string, std::string> free) {
    // The USDT row is always present, its netAsset of 1010 being 1000 free plus 10 locked. Passing
    // USDT in the map adds a second row and does not replace this one.
    std::string rows = R"({"asset":"USDT","free":"1000","locked":"10","borrowed":"0",)"
                       R"("interest":"0","netAsset":"1010"})";
    for (const auto& [coin, amount] : free) {
      // An entry {"BTC", "0.5"} becomes a row with 0.5 as both free and netAsset, since nothing is
      // locked or borrowed.
      rows += base::Sprintf(
          R"(,{"asset":%q,"free":%q,"locked":"0","borrowed":"0","interest":"0","netAsset":%q})",
          coin, amount, amount);
    }
    // The same rows serve the spot and the margin account paths, so one call suits a connector of
    // either kind.
    srv_->Route("GET", "/api/v3/account",
                testing::Answer::JSON(200, R"({"balances":[)" + rows + "]}"));
    srv_->Route("GET", "/sapi/v1/margin/account",
                testing::Answer::JSON(200, R"({"marginLevel":"999","totalAssetOfBtc":"1",)"
                                           R"("userAssets":[)" +
                                               rows + "]}"));
  }

  // The signed parameters of a request (query or form body), after checking that the
  // signature is the last pair and signs exactly what precedes it.
  static std::map<std::string, std::string> signedParams(const testing::RecordedRequest& r) {
    // A request with a body is read from the body, otherwise from the query string.
    const std::string& text = r.body.empty() ? r.query : r.body;
    const std::size_t at = text.rfind("&signature=");
    EXPECT_NE(at, std::string::npos) << text;
    std::map<std::string, std::string> out;
    // EXPECT_NE does not stop the function, and the substr calls below need a valid position.
    if (at == std::string::npos) return out;
    const std::string payload = text.substr(0, at);
    // 11 is the length of "&signature=". The text is taken through to its end, so a parameter
    // placed after the signature breaks the comparison.
    EXPECT_EQ(text.substr(at + 11),
              base::hex::EncodeToString(base::HmacSha256(kSpotSecret, payload)))
        << text;
    auto v = net::ParseQuery(payload);
    if (!v) return out;
    for (const auto& [k, val] : v->Pairs()) out.emplace(k, val);
    return out;
  }
  std::vector<std::map<std::string, std::string>> sent(std::string_view method,
                                                       std::string_view path) {
    std::vector<std::map<std::string, std::string>> out;
    for (const testing::RecordedRequest& r : srv_->RequestsTo(path)) {
      // Requests with another method on the same path are skipped. Each match goes through
      // signedParams, so an unsigned one fails the test and still adds an empty map to the result.
      if (r.method == method) out.push_back(signedParams(r));
    }
    return out;
  }

  std::unique_ptr<testing::ScriptedServer> srv_;
  SpotFakeClock clock_;
};

}  // namespace zelvor::broker::binance
