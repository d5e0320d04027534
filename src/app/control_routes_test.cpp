// The control API's credential test, manual options buy and trade-history import through the
// running program: start-up wires the routes to the connection probe and the poller, and each
// reaches a fake venue on loopback with the vault's credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/road_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "net/client.h"
#include "options/deribit_names.h"
#include "testing/fake_binance.h"
#include "testing/fake_deribit.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace control_routes_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Distinctive strings that can be searched for: the credential test looks for both in the reason
// it gets back, and for the secret in the log.
constexpr char kBinanceKey[] = "routes-key-1234";
constexpr char kBinanceSecret[] = "routes-secret-5678";
// Kraken signs with the secret's Base64-decoded bytes.
constexpr char kKrakenSecret[] = "aGiupQ5dvA3puOBhxcZds6RcjuC5";

// A program with the control API on a free loopback port.
class ControlRoutes : public testing::VaultRoad {
 protected:
  ControlRoutes() : VaultRoad("control routes passphrase") {}

  // The port is chosen at start-up, so neither the address nor the token is known beforehand. The
  // wait ends once the address is in the log, the token file is complete and a real request is
  // answered. Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a failed assertion in here
  // ends only this function.
  void startWithAPI() {
    start({{"ZELVOR_LOCAL_API_ADDR", testing::kAnyLoopbackPort}});
    ASSERT_TRUE(testing::Eventually([&] {
      addr_ = testing::ServedControlAPI(log());
      if (addr_.empty()) return false;
      auto token = base::ReadFile(dir_.File("token"));
      // The file may be absent or still incomplete at this moment, so anything but the full 64
      // characters means trying again.
      if (!token || token->size() != 64) return false;
      token_ = *token;
      // Uses the address and token stored just above. A 200 proves both that the server is
      // listening and that it accepts the token.
      auto r = call("GET", "/logs", "");
      return r && r->status == 200;
    })) << log();
  }

  // Returns the failure without recording it, because the start-up wait expects some attempts to
  // fail.
  base::Result<net::Response> call(const std::string& method, const std::string& path,
                                   const std::string& body) {
    net::Request req;
    req.method = method;
    req.url = "http://" + addr_ + path;
    req.headers.Set("X-Local-Token", token_);
    req.body = body;
    return net::Client().Do(base::Background(), req);
  }
  net::Response post(const std::string& path, const std::string& body) {
    // For requests that must get through: a transport failure is recorded, and an empty response
    // lets the caller's own checks go on.
    auto r = call("POST", path, body);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(net::Response{});
  }

  std::string addr_;
  std::string token_;
};

TEST_F(ControlRoutes, TheCredentialTestAsksTheVenueAndNeverShowsASecret) {
  auto v = ::zelvor::testing::FakeBinanceFutures::Start();
  ASSERT_TRUE(v) << v.error().Text();
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue = std::move(*v);
  ASSERT_NO_FATAL_FAILURE(startCloud());
  // The cloud's agent and the vault's entry must carry the same connection id, and both are in
  // place before the program starts.
  testing::MirrorAlpha(*cloud_, "bn-1", "sub-1", "binance", 0.01);
  ASSERT_NO_FATAL_FAILURE(saveConnection(
      "bn-1", {.APIKey = kBinanceKey, .APISecret = kBinanceSecret, .BaseURL = venue->URL()}));
  ASSERT_NO_FATAL_FAILURE(startWithAPI());

  net::Response ok = post("/credentials/test", R"({"connection_id":"bn-1"})");
  EXPECT_EQ(ok.status, 200) << ok.body << log();
  EXPECT_EQ(ok.body, R"({"ok":true,"venue":"binance"})"
                     "\n");
  // Without this check, a route that answered ok without contacting the venue would pass.
  ASSERT_FALSE(venue->Server().RequestsTo("/fapi/v2/account").empty())
      << "the test asked the venue itself";

  // The venue rejects the key: the venue's whole sentence, and nothing the request carried.
  // From now on every read is refused: the program's own account reads ask the venue too, and
  // a one-shot answer could go to them instead of the test.
  venue->Server().Route(
      "GET", "/fapi/v2/account",
      ::zelvor::testing::Answer::JSON(
          401, R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"));
  net::Response bad = post("/credentials/test", R"({"connection_id":"bn-1"})");
  // The venue's 401 is passed on as a 502, so a caller can tell a refusal by the exchange from a
  // refusal by this API.
  EXPECT_EQ(bad.status, 502) << bad.body;
  EXPECT_EQ(bad.headers.Get("Content-Type"), "application/json");
  auto doc = base::json::Parse(bad.body);
  ASSERT_TRUE(doc) << bad.body;
  // A missing reason becomes an empty string, which fails the checks below without a null pointer
  // being followed.
  const std::string reason = doc->Get("reason") ? doc->Get("reason")->AsString().value_or("") : "";
  EXPECT_THAT(reason, StartsWith("Could not sign in to binance with these credentials: "));
  EXPECT_THAT(reason, HasSubstr("Invalid API-key, IP, or permissions for action."));
  // Besides the key and the secret, these are traces of the signed request. The question mark
  // catches any address quoted with its query.
  for (const char* leak :
       {kBinanceSecret, kBinanceKey, "signature", "timestamp=", "recvWindow", "?"}) {
    EXPECT_THAT(reason, Not(HasSubstr(leak))) << reason;
  }
  // No connection of this name was saved, so the answer is 404 and not a failed sign-in.
  EXPECT_EQ(post("/credentials/test", R"({"connection_id":"bn-2"})").status, 404);
  EXPECT_TRUE(stop()) << log();
  // Read after the stop, so that lines written while shutting down are searched too.
  EXPECT_THAT(log(), Not(HasSubstr(kBinanceSecret)));
}

TEST_F(ControlRoutes, AnOptionsBuyByHandReachesThePollersOptionsEntry) {
  auto v = ::zelvor::testing::FakeDeribit::Start(
      {.client_id = "routes-id", .client_secret = "routes-secret"});
  ASSERT_TRUE(v) << v.error().Text();
  std::unique_ptr<::zelvor::testing::FakeDeribit> venue = std::move(*v);
  ASSERT_NO_FATAL_FAILURE(startCloud());
  testing::MirrorAlpha(*cloud_, "deribit-1", "sub-d", "deribit", 1);
  testing::SetRoadPrice(*cloud_, 90000);
  // The expiry is counted from today, so the contract is still running whenever the test is run.
  // The strike equals the price set above.
  auto name =
      options::BuildDeribitOptionName("BTC", timeutil::Now().AddDate(0, 0, 30), 90000, true);
  ASSERT_TRUE(name) << name.error().Text();
  venue->SetInstrument({.name = *name});
  // At an index of 90000, the ask of 0.0135 comes to 1215 dollars, which is below the premium_usd
  // of 1300 in both requests. Bid, mark and ask differ, so the price in the answer shows which one
  // was used.
  venue->SetTicker(*name, {.mark = 0.0133, .bid = 0.013, .ask = 0.0135, .index = 90000});
  venue->SetBookSummary("BTC", {{.instrument_name = *name, .mark_price = 0.0133}});
  // The base address ends in a slash here, and the order must still reach the venue.
  ASSERT_NO_FATAL_FAILURE(saveConnection(
      "deribit-1",
      {.APIKey = "routes-id", .APISecret = "routes-secret", .BaseURL = venue->URL() + "/"}));
  ASSERT_NO_FATAL_FAILURE(startWithAPI());
  // The poller knows the agent's connection once its first pass has read the execution
  // configuration, which it does before it reads the agent's signals.
  ASSERT_TRUE(testing::Eventually([&] {
    return cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/signals") > 0;
  })) << log();

  // Below the venue's contract minimum: this app refuses, and nothing reaches the venue.
  net::Response small = post(
      "/positions/enter-option",
      base::Sprintf(R"({"agent_slug":"alpha","contract":%q,"contracts":0.05,"premium_usd":1300})",
                    *name));
  EXPECT_EQ(small.status, 422) << small.body;
  EXPECT_THAT(small.body, HasSubstr(R"("refused_by":"app")"));
  EXPECT_TRUE(venue->Orders().empty());

  net::Response bought =
      post("/positions/enter-option",
           base::Sprintf(R"({"agent_slug":"alpha","contract":%q,"contracts":1,"premium_usd":1300})",
                         *name));
  ASSERT_EQ(bought.status, 200) << bought.body << log();
  auto doc = base::json::Parse(bought.body);
  ASSERT_TRUE(doc) << bought.body;
  EXPECT_EQ(doc->Get("contract")->AsString().value_or(""), *name);
  EXPECT_EQ(doc->Get("contracts")->AsDouble().value_or(0), 1);
  // This is the ask, not the mark of 0.0133 or the bid of 0.013.
  EXPECT_EQ(doc->Get("price_coin")->AsDouble().value_or(0), 0.0135);
  // Exactly one order also confirms that the refused request left none behind, and it protects the
  // index on the next line.
  ASSERT_EQ(venue->Orders().size(), 1u) << log();
  EXPECT_EQ(venue->Orders()[0].direction, "buy");
  EXPECT_EQ(venue->PositionSize(*name), 1);
  // The purchase must also be in the program's own records, under the connection, the contract and
  // the side.
  EXPECT_TRUE(twins()->GetLeg("deribit-1", *name, "long").has_value());
  EXPECT_TRUE(stop()) << log();
}

TEST_F(ControlRoutes, AHistoryImportReachesThePollersImport) {
  // A Kraken spot account whose journal holds one round trip: a buy of 1 BTC at 100, sold at
  // 120.
  auto s = ::zelvor::testing::ScriptedServer::Start();
  ASSERT_TRUE(s) << s.error().Text();
  std::unique_ptr<::zelvor::testing::ScriptedServer> venue = std::move(*s);
  // The sale stands first in the answer although it happened 100.5 seconds after the buy, so the
  // import has to pair the two by their times and not by their position.
  venue->Route(
      "POST", "/0/private/TradesHistory",
      ::zelvor::testing::Answer::JSON(
          200, R"({"error":[],"result":{"trades":{)"
               R"("T2":{"ordertxid":"S-1","pair":"XXBTZUSD","time":1772400100.5,"type":"sell",)"
               R"("price":"120","fee":"0.3","vol":"1.0"},)"
               R"("T1":{"ordertxid":"B-1","pair":"XXBTZUSD","time":1772400000,"type":"buy",)"
               R"("price":"100","fee":"0.2","vol":"1.0"}},"count":2}})"));
  ASSERT_NO_FATAL_FAILURE(startCloud());
  testing::MirrorAlpha(*cloud_, "kr-1", "sub-k", "kraken_spot", 0.01);
  ASSERT_NO_FATAL_FAILURE(saveConnection(
      "kr-1", {.APIKey = "history-key", .APISecret = kKrakenSecret, .BaseURL = venue->URL()}));
  ASSERT_NO_FATAL_FAILURE(startWithAPI());
  ASSERT_TRUE(testing::Eventually([&] {
    return cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/signals") > 0;
  })) << log();

  // The agent belongs to kr-1, so asking for kr-2 imports nothing. The mismatch is reported in the
  // body of a 200 answer, which is why the status alone does not show success.
  net::Response other =
      post("/history/import", R"({"agent_slug":"alpha","connection_id":"kr-2","since_days":30})");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_THAT(other.body, HasSubstr(R"("considered":0,)"));
  EXPECT_THAT(other.body, HasSubstr(R"("window_days":30,)"));
  EXPECT_THAT(other.body,
              HasSubstr(R"("error":"agent alpha is connected to a different exchange account")"));

  net::Response imported =
      post("/history/import", R"({"agent_slug":"alpha","connection_id":"kr-1","since_days":400})");
  ASSERT_EQ(imported.status, 200) << imported.body << log();
  // Two trades form one round trip, so one item is considered and imported, not two.
  EXPECT_THAT(imported.body, HasSubstr(R"("considered":1,"imported":1,"already_present":0,)"));
  // The window is capped at a year: 400 days become 365, while the 30 days of the earlier request
  // were kept.
  EXPECT_THAT(imported.body, HasSubstr(R"("window_days":365)"));
  EXPECT_THAT(imported.body, Not(HasSubstr(R"("error")")));
  const std::vector<std::string> opens = cloud_->Received("POST", "/api/v1/real-executions/open");
  // The round trip reaches the cloud as one opening and one closing report. The opening names the
  // import and the agent as its source.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_THAT(opens[0], HasSubstr(R"("source":"desktop:import:alpha")"));
  EXPECT_EQ(cloud_->Received("POST", "/api/v1/real-executions/close").size(), 1u);
  EXPECT_TRUE(stop()) << log();
}

}  // namespace control_routes_test
}  // namespace zelvor::app
