// Test fixture of the IG client and connector: a loopback server that answers like IG's
// dealing gateway (API-key login, accounts, positions, markets, deals and their
// confirmations), with the answers in the venue's documented shapes, and a settable wall clock
// for the age of the session tokens. No test sleeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "broker/ig/client.h"
#include "broker/ig/connector.h"
#include "net/url.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::ig {

inline constexpr const char* kFakeIGKey = "fake-ig-api-key";
inline constexpr const char* kFakeIGPassword = "fake-ig-pw";
inline constexpr const char* kGatewayPath = "/gateway/deal";

class FakeIGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    setNow(base::Time::Unix(1'700'000'000));
    timeutil::SetClockForTest([this] { return now(); });
    routeLogin("CST1", "TOK1");
    // The venue's search lists the markets it knows whose epic holds the term, in any case (the
    // markets a test routed, and those of the positions it lists); a term it knows no market for
    // is answered with an empty list.
    server->Route(
        "GET", gw("/markets"), [this](const net::HandlerContext& hc, const net::Request&) {
          const std::string term = base::ToUpper(
              net::ParseQuery(hc.RawQuery()).value_or(net::Values()).Get("searchTerm"));
          std::string found;
          std::lock_guard l(clockMu);
          for (const std::string& epic : listed) {
            if (term.empty() || !base::Contains(base::ToUpper(epic), term)) continue;
            found += std::string(found.empty() ? "" : ",") + R"({"epic":")" + epic + R"("})";
          }
          return testing::Answer::JSON(200, R"({"markets":[)" + found + "]}").AsResponse();
        });
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  base::Time now() {
    std::lock_guard l(clockMu);
    return clockNow;
  }
  void setNow(base::Time t) {
    std::lock_guard l(clockMu);
    clockNow = t;
  }

  std::string gateway() const { return server->URL() + kGatewayPath; }
  static std::string gw(const std::string& path) { return kGatewayPath + path; }

  std::shared_ptr<IGConfig> apiConfig() {
    auto cfg = std::make_shared<IGConfig>();
    cfg->APIKey = kFakeIGKey;
    cfg->Username = "trader";
    cfg->Password = kFakeIGPassword;
    cfg->APIURL = gateway();
    return cfg;
  }
  std::shared_ptr<Client> apiClient() { return Client::NewClient(apiConfig()); }
  // A connector on an API-key client, with the factory's token-clearing hook.
  std::shared_ptr<RealIGConnector> connector(bool hook = true) {
    auto conn = NewRealIGConnector(apiClient(), false);
    if (hook) conn->SetOnAuthError([c = conn->client()] { c->SetSessionTokens("", ""); });
    return conn;
  }

  void routeLogin(const std::string& cst, const std::string& tok) {
    testing::Answer a = testing::Answer::JSON(200, R"({"accountId":"ACC1","clientId":"C1"})");
    a.headers.Set("CST", cst);
    a.headers.Set("X-SECURITY-TOKEN", tok);
    server->Route("POST", gw("/session"), a);
  }
  std::size_t logins() const { return server->RequestsTo(gw("/session")).size(); }
  std::vector<testing::RecordedRequest> to(const std::string& path) const {
    return server->RequestsTo(gw(path));
  }

  // One IG position row in the version-2 shape, with its market.
  static std::string positionRow(const std::string& deal_id, const std::string& direction,
                                 double size, double open, const std::string& epic, double bid,
                                 double offer, double stop = 0, double limit = 0) {
    return base::Sprintf(
        R"({"position":{"dealId":"%s","direction":"%s","size":%v,"openLevel":%v,)"
        R"("stopLevel":%v,"limitLevel":%v,"currency":"USD","contractSize":1,)"
        R"("controlledRisk":false,"createdDateUTC":"2026-01-02T10:00:00"},)"
        R"("market":{"instrumentName":"x","epic":"%s","bid":%v,"offer":%v,"high":0,"low":0,)"
        R"("netChange":0,"percentageChange":0,"updateTimeUTC":"10:00:00",)"
        R"("marketStatus":"TRADEABLE","expiry":"-","scalingFactor":1}})",
        deal_id, direction, size, open, stop == 0 ? std::string("null") : base::Sprintf("%v", stop),
        limit == 0 ? std::string("null") : base::Sprintf("%v", limit), epic, bid, offer);
  }
  void routePositions(const std::vector<std::string>& rows) {
    static const std::regex kEpic(R"re("epic":"([^"]*)")re");
    for (const std::string& row : rows) {
      std::smatch m;
      if (std::regex_search(row, m, kEpic)) list(m[1].str());
    }
    std::string body = R"({"positions":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
    server->Route("GET", gw("/positions"), testing::Answer::JSON(200, body + "]}"));
  }
  // A market the venue's search finds.
  void list(const std::string& epic) {
    std::lock_guard l(clockMu);
    listed.insert(epic);
  }
  void routeMarket(const std::string& epic, const std::string& status) {
    list(epic);
    server->Route(
        "GET", gw("/markets/" + epic),
        testing::Answer::JSON(
            200, R"({"instrument":{"epic":")" + epic +
                     R"(","expiry":"-","lotSize":1,"contractSize":"1",)"
                     R"("currencies":[{"code":"GBP","symbol":"£","baseExchangeRate":1},)"
                     R"({"code":"USD","symbol":"$","baseExchangeRate":1.3,"isDefault":true}],)"
                     R"("openingHours":null,"expiryDetails":null},)"
                     R"("dealingRules":{"minDealSize":{"unit":"POINTS","value":0.5}},)"
                     R"("snapshot":{"marketStatus":")" +
                     status + R"(","bid":1.1,"offer":1.2,"delayTime":0,"scalingFactor":1}})"));
  }
  // A new deal answered with ref, and its confirmation.
  void routeDeal(const std::string& ref, const std::string& confirmation) {
    server->Route("POST", gw("/positions/otc"),
                  testing::Answer::JSON(200, R"({"dealReference":")" + ref + R"("})"));
    server->Route("GET", gw("/confirms/" + ref), testing::Answer::JSON(200, confirmation));
  }
  static std::string confirmation(const std::string& status, const std::string& deal_id,
                                  const std::string& ref, double size, double level) {
    return base::Sprintf(
        R"({"date":"2026-01-02T10:00:00","status":"OPEN","reason":"%s","dealStatus":"%s",)"
        R"("epic":"CS.D.EURUSD.MINI.IP","expiry":"-","dealReference":"%s","dealId":"%s",)"
        R"("affectedDeals":[{"dealId":"%s","status":"OPENED"}],"level":%v,"size":%v,)"
        R"("direction":"BUY","stopLevel":null,"limitLevel":null,"guaranteedStop":false})",
        status == "ACCEPTED" ? "SUCCESS" : "MARKET_CLOSED_WITH_EDITS", status, ref, deal_id,
        deal_id, level, size);
  }

  std::unique_ptr<testing::ScriptedServer> server;
  base::Context ctx;

 private:
  std::mutex clockMu;
  base::Time clockNow;           // guarded by clockMu
  std::set<std::string> listed;  // guarded by clockMu: the markets the search finds
};

}  // namespace zelvor::broker::ig
