// Test fixture of the Bybit spot connector: the loopback venue of fake_bybit_test.h with a
// BTCUSDT spot pair (base precision 0.0001, tick 0.1), a unified wallet, order placement and a
// read-back that finds the order filled. Single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker/bybit/fake_bybit_test.h"
#include "broker/bybit/spot.h"

namespace zelvor::broker::bybit {

// A spot row of instruments-info.
inline std::string SpotInstr(std::string sym, std::string marginTrading = "utaOnly") {
  return R"({"symbol":")" + sym + R"(","status":"Trading","marginTrading":")" + marginTrading +
         R"(","lotSizeFilter":{"basePrecision":"0.0001","minOrderQty":"0.0001",)" +
         R"("maxOrderQty":"100","minOrderAmt":"5"},"priceFilter":{"tickSize":"0.1"}})";
}

// One spot order row; linkID "sl-..." marks the connector's own stop.
inline std::string SpotOrderRow(std::string id, std::string status, std::string linkID = "zv1",
                                std::string qty = "0.5", std::string symbol = "BTCUSDT") {
  return R"({"orderId":")" + id + R"(","orderLinkId":")" + linkID + R"(","symbol":")" + symbol +
         R"(","side":"Sell","orderType":"Market","orderStatus":")" + status + R"(","qty":")" + qty +
         R"(","cumExecQty":")" + (status == "Filled" ? qty : "0") +
         R"(","leavesQty":"0","avgPrice":"100.5","price":"0","triggerPrice":"","reduceOnly":false,)" +
         R"("createdTime":"1700000000000"})";
}

// The unified wallet with the given coin rows ({"coin":...} objects).
inline Answer SpotWallet(std::string coins) {
  return List(R"({"accountType":"UNIFIED","totalWalletBalance":"1000.5",)"
              R"("totalAvailableBalance":"900.25","coin":[)" +
              coins + "]}");
}
inline std::string SpotCoin(std::string coin, std::string wallet, std::string borrowed = "0") {
  return R"({"coin":")" + coin + R"(","walletBalance":")" + wallet + R"(","borrowAmount":")" +
         borrowed + R"("})";
}

class BybitSpotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kBybitNow; });
    resetBybitSpotInstrumentCache();
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    srv_->Route("GET", "/v5/market/instruments-info", List(SpotInstr("BTCUSDT")));
    srv_->Route("POST", "/v5/order/create", Ok(R"({"orderId":"s-1","orderLinkId":"zv1"})"));
    srv_->Route("GET", "/v5/order/realtime", List(SpotOrderRow("s-1", "Filled")));
    srv_->Route("GET", "/v5/account/wallet-balance", SpotWallet(SpotCoin("BTC", "0.5")));
    conn_ = spot();
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    resetBybitSpotInstrumentCache();
  }

  std::shared_ptr<BybitSpotConnector> spot(std::vector<BybitSpotOption> more = {}) {
    more.push_back(withBybitSpotClock(&clock_));
    return NewBybitSpotConnector(std::string(kKey), std::string(kSecret), srv_->URL(), more);
  }
  // A margin connection with the given limit and saved leverages.
  std::shared_ptr<BybitSpotConnector> marginSpot(double limit,
                                                 const std::map<std::string, double>& saved) {
    return spot({WithBybitSpotMargin(true, limit, saved)});
  }

  std::vector<RecordedRequest> to(std::string_view path) { return srv_->RequestsTo(path); }
  // The bodies of every order placement so far.
  std::vector<std::string> creates() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : to("/v5/order/create")) out.push_back(r.body);
    return out;
  }
  // Whether every recorded signed request carries the key and a valid signature.
  bool allSigned() {
    for (const RecordedRequest& r : srv_->Requests()) {
      if (r.path.starts_with("/v5/market/")) continue;
      const std::string payload = r.method == "GET" ? r.query : r.body;
      const std::string want = base::hex::EncodeToString(base::HmacSha256(
          kSecret, r.headers.Get("X-BAPI-TIMESTAMP") + std::string(kKey) + "5000" + payload));
      if (r.headers.Get("X-BAPI-API-KEY") != kKey || r.headers.Get("X-BAPI-SIGN") != want) {
        return false;
      }
    }
    return true;
  }

  FakeClock clock_;
  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<BybitSpotConnector> conn_;
  base::Context ctx_ = base::Background();
};

}  // namespace zelvor::broker::bybit
