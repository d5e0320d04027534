// A Bybit spot-margin connection stored in the vault, end to end: start-up builds the real Bybit
// spot connector through the factory, a followed agent's "buy" brings the account's spot-margin
// leverage to the one the user saved for the pair and becomes a signed, levered market buy at a
// fake Bybit venue on loopback, the holding is protected by a conditional sell sized from the
// fill, and a later "exit" cancels that stop and sells the twin's quantity. No paper account is
// involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "store/twin_store.h"
#include "testing/fake_bybit.h"
#include "testing/fake_cloud.h"
#include "testing/fake_venue_util.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace bybit_spot_road_test {

namespace json = base::json;
using ::testing::HasSubstr;
using ::zelvor::testing::Answer;
using ::zelvor::testing::JSONText;

constexpr char kConn[] = "bybit-spot-1";
constexpr char kPassphrase[] = "bybit spot road passphrase";
constexpr char kKey[] = "bybit-road-key";
constexpr char kSecret[] = "bybit-road-secret";

using testing::Eventually;
using testing::ParseForRoad;
using testing::ReceivedReports;

std::string envelope(const std::string& result) {
  return R"({"retCode":0,"retMsg":"OK","result":)" + result + "}";
}

// Whether the request carries the vault's key and its signature.
bool signedByTheVault(const net::Request& req, std::string_view query) {
  const std::string payload = req.method == "GET" ? std::string(query) : req.body;
  const std::string want = base::hex::EncodeToString(
      base::HmacSha256(kSecret, req.headers.Get("X-BAPI-TIMESTAMP") + kKey + "5000" + payload));
  return req.headers.Get("X-BAPI-API-KEY") == kKey && req.headers.Get("X-BAPI-SIGN") == want;
}

class BybitSpotRoad : public testing::VaultRoad {
 protected:
  BybitSpotRoad() : VaultRoad(kPassphrase) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kConn, "sub-b", "bybit_spot", 0.5,
                         R"("margin_enabled":true,"max_leverage":5,)");
    testing::SetRoadPrice(*cloud_, 100);
    startVenue();

    // The connection as the user saved it, a leverage saved for the pair, and the agent
    // acknowledged on this live account.
    ASSERT_NO_FATAL_FAILURE(saveVault(
        {.connections = {{kConn, {.APIKey = kKey, .APISecret = kSecret, .BaseURL = venue_->URL()}}},
         .acks = {{"alpha", kConn}},
         .leverage = {{kConn, "BTC/USDT", 2}}}));
  }

  // The fake venue: BTCUSDT's rules, a wallet holding the bought coins, an account whose
  // spot-margin leverage starts at 1, and orders that fill at 100.5 (stops rest).
  void startVenue() {
    auto s = ::zelvor::testing::ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    venue_ = std::move(*s);
    venue_->Route("GET", "/v5/market/instruments-info",
                  Answer::JSON(200, envelope(R"({"list":[{"symbol":"BTCUSDT","status":"Trading",)"
                                             R"("marginTrading":"utaOnly","lotSizeFilter":{)"
                                             R"("basePrecision":"0.0001","minOrderQty":"0.0001",)"
                                             R"("maxOrderQty":"100","minOrderAmt":"5"},)"
                                             R"("priceFilter":{"tickSize":"0.1"}}]})")));
    venue_->Route("GET", "/v5/account/wallet-balance",
                  Answer::JSON(200, envelope(R"({"list":[{"accountType":"UNIFIED",)"
                                             R"("totalWalletBalance":"1000",)"
                                             R"("totalAvailableBalance":"950","coin":[)"
                                             R"({"coin":"BTC","walletBalance":"0.5",)"
                                             R"("borrowAmount":"0"}]}]})")));
    venue_->Route("GET", "/v5/spot-margin-trade/state",
                  [this](const net::HandlerContext&, const net::Request&) {
                    std::lock_guard lock(mu_);
                    return JSONText(
                        200, envelope(base::Sprintf(R"({"spotLeverage":%q,"spotMarginMode":"1",)"
                                                    R"("effectiveLeverage":%q})",
                                                    leverage_, leverage_)));
                  });
    venue_->Route("POST", "/v5/spot-margin-trade/set-leverage",
                  [this](const net::HandlerContext&, const net::Request& req) {
                    auto body = json::Parse(req.body);
                    std::lock_guard lock(mu_);
                    if (body && body->Get("leverage") != nullptr) {
                      leverage_ = body->Get("leverage")->AsString().value_or("?");
                    }
                    return JSONText(200, envelope("{}"));
                  });
    venue_->Route(
        "POST", "/v5/order/create", [this](const net::HandlerContext&, const net::Request& req) {
          if (!signedByTheVault(req, "")) {
            return JSONText(200, R"({"retCode":10004,"retMsg":"error sign!","result":{}})");
          }
          const json::Value body = ParseForRoad(req.body);
          std::lock_guard lock(mu_);
          orders_.push_back(req.body);
          const bool stop = text(body, "orderFilter") == "StopOrder";
          book_.push_back({.id = stop ? "st-1" : base::Sprintf("o-%d", orders_.size()),
                           .link_id = text(body, "orderLinkId"),
                           .conditional = stop,
                           .status = stop ? "Untriggered" : "Filled",
                           .side = text(body, "side"),
                           .qty = text(body, "qty"),
                           .avg_price = stop ? "" : "100.5"});
          return JSONText(200, envelope(base::Sprintf(R"({"orderId":%q})", book_.back().id)));
        });
    // Each order is read by the id asked: what filled, at 100.5, and the stop, resting until it
    // is cancelled (the settlement of filled stops reads it every pass).
    venue_->Route(
        "GET", "/v5/order/realtime", [this](const net::HandlerContext& hc, const net::Request&) {
          std::lock_guard lock(mu_);
          return JSONText(200,
                          envelope(::zelvor::testing::BybitSpotRealtimeList(hc.RawQuery(), book_)));
        });
    venue_->Route("POST", "/v5/order/cancel",
                  [this](const net::HandlerContext&, const net::Request& req) {
                    const std::string id = text(ParseForRoad(req.body), "orderId");
                    std::lock_guard lock(mu_);
                    for (::zelvor::testing::BybitSpotOrder& o : book_) {
                      if (o.id == id) o.status = "Cancelled";
                    }
                    return JSONText(200, envelope(base::Sprintf(R"({"orderId":%q})", id)));
                  });
  }

  std::vector<json::Value> orders() {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const std::string& body : orders_) out.push_back(ParseForRoad(body));
    return out;
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.Get(key);
    return f ? f->AsString().value_or("(not text)") : "(missing)";
  }

  std::unique_ptr<::zelvor::testing::ScriptedServer> venue_;
  std::mutex mu_;  // guards the venue's state below
  std::string leverage_ = "1";
  std::vector<std::string> orders_;
  std::vector<::zelvor::testing::BybitSpotOrder> book_;
};

TEST_F(BybitSpotRoad, AVaultConnectionBuysOnSavedLeverageWithAStopAndSellsOnExit) {
  feed_.Add(
      feed_.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90,"take_profit_price":130)"));
  start();

  // ---- the entry: the account's leverage first, then the levered buy and its stop ----
  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
  ASSERT_EQ(venue_->RequestsTo("/v5/spot-margin-trade/set-leverage").size(), 1u) << log();
  EXPECT_EQ(venue_->RequestsTo("/v5/spot-margin-trade/set-leverage")[0].body,
            R"({"leverage":"2"})");
  std::vector<json::Value> sent = orders();
  ASSERT_EQ(sent.size(), 2u) << log();
  EXPECT_EQ(text(sent[0], "category"), "spot");
  EXPECT_EQ(text(sent[0], "side"), "Buy");
  EXPECT_EQ(text(sent[0], "orderType"), "Market");
  EXPECT_EQ(text(sent[0], "qty"), "0.5");
  EXPECT_EQ(sent[0].Get("isLeverage")->AsInt64().value_or(0), 1) << "the saved 2x reached it";
  EXPECT_TRUE(text(sent[0], "orderLinkId").starts_with("zv"))
      << "the entry carries the signal's client order id: " << text(sent[0], "orderLinkId");
  EXPECT_EQ(text(sent[1], "orderFilter"), "StopOrder");
  EXPECT_EQ(text(sent[1], "side"), "Sell");
  EXPECT_EQ(text(sent[1], "qty"), "0.5");
  EXPECT_EQ(text(sent[1], "triggerPrice"), "90");
  EXPECT_TRUE(text(sent[1], "orderLinkId").starts_with("sl-"));
  EXPECT_EQ(sent[1].Get("isLeverage"), nullptr);

  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].Venue, "bybit_spot");
  EXPECT_EQ(opens[0].ConnectionID, kConn);
  EXPECT_EQ(opens[0].EntryQuantity, 0.5);
  EXPECT_EQ(opens[0].EntryPrice, 100.5);
  EXPECT_EQ(opens[0].ExchangeOrderID, "o-1");
  std::optional<store::Twin> twin = twins()->GetLeg(kConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.5);
  EXPECT_EQ(twin->Stop, 90);

  // ---- the exit: the twin's quantity is sold; nothing is sent with leverage ----
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_NO_FATAL_FAILURE(expectExecuted(2));
  sent = orders();
  ASSERT_GE(sent.size(), 3u) << log();
  const json::Value& sell = sent.back();
  EXPECT_EQ(text(sell, "side"), "Sell");
  EXPECT_EQ(text(sell, "orderType"), "Market");
  EXPECT_EQ(text(sell, "qty"), "0.5");
  EXPECT_EQ(sell.Get("isLeverage"), nullptr);
  // The own stop went first, so that it neither holds the coins nor outlives the holding.
  auto cancels = venue_->RequestsTo("/v5/order/cancel");
  ASSERT_EQ(cancels.size(), 1u) << log();
  EXPECT_EQ(cancels[0].body, R"({"category":"spot","orderId":"st-1","symbol":"BTCUSDT"})");
  std::vector<zelvor::TrackRealCloseRequest> closes =
      ReceivedReports<zelvor::TrackRealCloseRequest>(*cloud_, "/api/v1/real-executions/close");
  ASSERT_EQ(closes.size(), 1u) << log();
  EXPECT_EQ(closes[0].ExitQuantity, 0.5);
  EXPECT_EQ(twins()->Count(), 0u);
  EXPECT_TRUE(cloud_->Received("POST", "/api/v1/real-executions/failure").empty());

  expectCleanRealRun("bybit_spot");
  EXPECT_EQ(log().find(kSecret), std::string::npos) << "the secret never reaches the log";
}

}  // namespace bybit_spot_road_test
}  // namespace zelvor::app
