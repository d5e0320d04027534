// A Binance spot connection stored in the vault, end to end: the program starts on a fake cloud
// service, a followed agent's "buy" becomes a signed market order at a fake Binance spot venue
// on loopback (no paper account anywhere), the holding is protected by a stop-limit sell sized
// from the fill, the open is reported and mirrored as a twin, and the control API lists the
// connection with what its connector can do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "net/client.h"
#include "net/url.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace spot_road_test {

namespace json = base::json;

constexpr std::string_view kPassphrase = "spot road passphrase";
constexpr std::string_view kKey = "spot-road-key";
constexpr std::string_view kSecret = "spot-road-secret";
constexpr std::string_view kConnection = "spot-1";

// The signed parameters of an order request, when its signature is the secret's.
std::map<std::string, std::string> signedOrder(const net::Request& req) {
  std::map<std::string, std::string> out;
  const std::size_t at = req.body.rfind("&signature=");
  if (at == std::string::npos) return out;
  const std::string payload = req.body.substr(0, at);
  if (req.body.substr(at + 11) != base::hex::EncodeToString(base::HmacSha256(kSecret, payload))) {
    return out;
  }
  auto v = net::ParseQuery(payload);
  if (!v) return out;
  for (const auto& [k, val] : v->Pairs()) out.emplace(k, val);
  return out;
}

class SpotRoad : public testing::RoadFixture<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kConnection, "sub-1", "binance_spot", 0.5,
                         R"("agent_name":"Alpha","is_testnet":false,)");
    testing::SetRoadPrice(*cloud_, 100);
    startVenue();
    storeConnection();
  }

  // The fake venue: BTCUSDT's filters, an account holding the bought coins, a deep book, and
  // orders acknowledged by their type. A market sell fills at once, but the venue names no price
  // for it, neither in its answer nor when it is read back.
  void startVenue() {
    auto s = ::zelvor::testing::ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    venue_ = std::move(*s);
    using ::zelvor::testing::Answer;
    venue_->Route("GET", "/api/v3/exchangeInfo",
                  Answer::JSON(200, R"({"symbols":[{"symbol":"BTCUSDT","filters":[)"
                                    R"({"filterType":"PRICE_FILTER","tickSize":"0.01"},)"
                                    R"({"filterType":"LOT_SIZE","minQty":"0.001",)"
                                    R"("stepSize":"0.001"},)"
                                    R"({"filterType":"NOTIONAL","minNotional":"5"}]}]})"));
    venue_->Route("GET", "/api/v3/account",
                  Answer::JSON(200, R"({"balances":[{"asset":"USDT","free":"950","locked":"0"},)"
                                    R"({"asset":"BTC","free":"0.5","locked":"0"}]})"));
    venue_->Route("GET", "/api/v3/depth",
                  Answer::JSON(200, R"({"bids":[["99.9","100"]],"asks":[["100.1","100"]]})"));
    venue_->Route("GET", "/api/v3/openOrders", Answer::JSON(200, "[]"));
    // Every order is read by the id asked, as the venue answers it: the bought 7, the sold 9
    // (whose price the venue does not name) and the stop 8, resting until it is cancelled. An id
    // the venue never took is -2013.
    venue_->Route(
        "GET", "/api/v3/order", [this](const net::HandlerContext&, const net::Request& req) {
          std::string id;
          if (const std::size_t q = req.url.find('?'); q != std::string::npos) {
            if (auto v = net::ParseQuery(req.url.substr(q + 1))) id = v->Get("orderId");
          }
          net::Response resp;
          resp.status = 200;
          resp.headers.Set("Content-Type", "application/json");
          if (id == "7") {
            resp.body = R"({"symbol":"BTCUSDT","orderId":7,"status":"FILLED","side":"BUY",)"
                        R"("origQty":"0.500","executedQty":"0.500","cummulativeQuoteQty":"50.05"})";
          } else if (id == "8") {
            resp.body = std::string(R"({"symbol":"BTCUSDT","orderId":8,"status":")") +
                        (stop_cancelled_ ? "CANCELED" : "NEW") +
                        R"(","side":"SELL","type":"STOP_LOSS_LIMIT","origQty":"0.500",)"
                        R"("executedQty":"0"})";
          } else if (id == "9") {
            resp.body = R"({"symbol":"BTCUSDT","orderId":9,"status":"FILLED","side":"SELL",)"
                        R"("origQty":"0.500","executedQty":"0.500"})";
          } else {
            resp.status = 400;
            resp.body = R"({"code":-2013,"msg":"Order does not exist."})";
          }
          return resp;
        });
    venue_->Route("DELETE", "/api/v3/order",
                  [this](const net::HandlerContext&, const net::Request&) {
                    stop_cancelled_ = true;
                    net::Response resp;
                    resp.status = 200;
                    resp.headers.Set("Content-Type", "application/json");
                    resp.body = R"({"symbol":"BTCUSDT","orderId":8,"status":"CANCELED"})";
                    return resp;
                  });
    venue_->Route(
        "POST", "/api/v3/order", [this](const net::HandlerContext&, const net::Request& req) {
          std::map<std::string, std::string> p = signedOrder(req);
          {
            std::lock_guard lock(mu_);
            orders_.push_back(p);
          }
          net::Response resp;
          resp.headers.Set("Content-Type", "application/json");
          if (p.empty()) {
            resp.status = 400;
            resp.body = R"({"code":-1022,"msg":"Signature for this request is not valid."})";
          } else if (p["type"] == "STOP_LOSS_LIMIT") {
            resp.status = 200;
            resp.body = R"({"symbol":"BTCUSDT","orderId":8,"status":"NEW","origQty":"0.500",)"
                        R"("executedQty":"0"})";
          } else if (p["side"] == "SELL") {
            resp.status = 200;
            resp.body = R"({"symbol":"BTCUSDT","orderId":9,"status":"FILLED","origQty":"0.500",)"
                        R"("executedQty":"0.500","fills":[]})";
          } else {
            resp.status = 200;
            resp.body = R"({"symbol":"BTCUSDT","orderId":7,"status":"FILLED","origQty":"0.500",)"
                        R"("executedQty":"0.500","cummulativeQuoteQty":"50.05","fills":[]})";
          }
          return resp;
        });
  }

  // The connection's keys and the venue's address in the vault, and the user's consent to
  // mirror the agent onto this live account.
  void storeConnection() {
    testing::WriteRoadVault(dir_, kPassphrase,
                            {.connections = {{std::string(kConnection),
                                              {.APIKey = std::string(kKey),
                                               .APISecret = std::string(kSecret),
                                               .BaseURL = venue_->URL()}}},
                             .acks = {{"alpha", std::string(kConnection)}},
                             .switched_on = {"alpha"}});
  }

  std::map<std::string, std::string, std::less<>> env(const std::string& api_addr) const {
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir_, cloud_->URL(), std::string(kPassphrase));
    vars["ZELVOR_LOCAL_API_ADDR"] = api_addr;
    return {vars.begin(), vars.end()};
  }

  std::vector<std::map<std::string, std::string>> orders() {
    std::lock_guard lock(mu_);
    return orders_;
  }
  // The market sells the venue took.
  std::size_t sells() {
    std::size_t n = 0;
    for (auto& o : orders()) n += o["side"] == "SELL" && o["type"] == "MARKET";
    return n;
  }

  // Runs the program until done() holds (or it gives up); true when it ended cleanly.
  bool runUntil(const std::function<bool()>& done) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    RunOptions opts;
    opts.root = ctx;
    opts.env = testing::MapEnv(env(""));
    base::Result<void> result;
    std::thread program([&] { result = run(opts); });
    const bool reached = testing::Eventually(done);
    cancel();
    program.join();
    EXPECT_TRUE(reached) << log();
    return result.has_value();
  }
  std::string log() const {
    std::string all;
    for (const std::string& line : logs_.Lines()) all += line + "\n";
    return all;
  }
  base::LogCapture logs_;

  std::unique_ptr<::zelvor::testing::ScriptedServer> venue_;
  std::mutex mu_;  // guards orders_
  std::vector<std::map<std::string, std::string>> orders_;
  std::atomic<bool> stop_cancelled_ = false;  // the venue's stop 8 was cancelled
};

TEST_F(SpotRoad, AVaultConnectionTradesAtTheVenueAndIsListedWithItsCapabilities) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90)"));
  base::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RunOptions opts;
  opts.root = ctx;
  opts.env = testing::MapEnv(env(testing::kAnyLoopbackPort));
  base::Result<void> result;
  std::thread program([&] { result = run(opts); });
  auto stop = [&] {
    cancel();
    if (program.joinable()) program.join();
  };
  auto log = [&] {
    std::string all;
    for (const std::string& line : logs.Lines()) all += line + "\n";
    return all;
  };

  // ---- the entry: a real order at the venue, then its stop ----
  ASSERT_TRUE(testing::Eventually([&] {
    return cloud_->CountOf("POST", "/api/v1/real-executions/open") > 0;
  })) << log();
  ASSERT_TRUE(testing::Eventually([&] { return orders().size() >= 2; })) << log();
  std::vector<std::map<std::string, std::string>> sent = orders();
  ASSERT_FALSE(sent[0].empty()) << "the order is signed with the vault's secret";
  EXPECT_EQ(sent[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(sent[0]["side"], "BUY");
  EXPECT_EQ(sent[0]["type"], "MARKET");
  EXPECT_EQ(sent[0]["quantity"], "0.500");
  EXPECT_FALSE(sent[0].contains("sideEffectType")) << "a cash connection borrows nothing";
  EXPECT_TRUE(sent[0]["newClientOrderId"].starts_with("zv"))
      << "the entry carries the signal's client order id: " << sent[0]["newClientOrderId"];
  EXPECT_EQ(sent[1]["type"], "STOP_LOSS_LIMIT");
  EXPECT_EQ(sent[1]["side"], "SELL");
  EXPECT_EQ(sent[1]["quantity"], "0.500");
  EXPECT_EQ(sent[1]["stopPrice"], "90.00");
  EXPECT_EQ(sent[1]["price"], "89.55");
  EXPECT_TRUE(sent[1]["newClientOrderId"].starts_with("sl-"));
  EXPECT_EQ(venue_->RequestsTo("/api/v3/order").at(0).headers.Get("X-MBX-APIKEY"), kKey);

  std::vector<std::string> opens = cloud_->Received("POST", "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u);
  auto open = json::Unmarshal<zelvor::TrackRealOpenRequest>(opens[0]);
  ASSERT_TRUE(open) << opens[0];
  EXPECT_EQ(open->Venue, "binance_spot");
  EXPECT_EQ(open->ConnectionID, kConnection);
  EXPECT_EQ(open->Symbol, "BTCUSDT");
  EXPECT_EQ(open->EntryQuantity, 0.5);
  EXPECT_DOUBLE_EQ(open->EntryPrice.value_or(0), 100.1);
  EXPECT_EQ(open->ExchangeOrderID, "7");

  // ---- the connection list of the control API ----
  const std::string addr = testing::ServedControlAPI(log());
  ASSERT_FALSE(addr.empty()) << log();
  auto token = base::ReadFile(dir_.File("token"));
  ASSERT_TRUE(token);
  net::Request req;
  req.method = "GET";
  req.url = "http://" + addr + "/connections";
  req.headers.Set("X-Local-Token", *token);
  auto listed = net::Client().Do(base::Background(), req);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->status, 200) << listed->body;
  json::Value doc = testing::ParseForRoad(listed->body);
  const json::Value* rows = doc.Get("connections");
  ASSERT_NE(rows, nullptr) << listed->body;
  ASSERT_EQ(rows->Size(), 1u) << listed->body;
  const json::Value& row = *rows->At(0);
  auto text = [&](std::string_view key) {
    const json::Value* v = row.Get(key);
    return v ? v->AsString().value_or("?") : "(missing)";
  };
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    const json::Value* v = row.Get(key);
    if (v == nullptr || !v->AsBool()) return std::nullopt;
    return *v->AsBool();
  };
  EXPECT_EQ(text("connection_id"), kConnection) << listed->body;
  EXPECT_EQ(text("broker_type"), "binance_spot");
  EXPECT_EQ(text("base_url"), venue_->URL());
  EXPECT_EQ(flag("configured"), true);
  // The capabilities come from the connection's own connector.
  EXPECT_EQ(flag("stop_required"), false) << listed->body;
  EXPECT_EQ(flag("supports_leverage"), false) << listed->body;

  stop();
  EXPECT_TRUE(result) << result.error().Text();
  std::optional<store::Twin> twin;
  auto twins = store::LoadTwins(dir_.File("twins.json"));
  ASSERT_TRUE(twins) << twins.error().Text();
  twin = (*twins)->GetLeg(std::string(kConnection), "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.5);
  EXPECT_EQ(twin->Stop, 90);
  EXPECT_TRUE(logs.Contains("[CONNECTOR] Using real connector for binance_spot"));
  EXPECT_FALSE(logs.Contains(std::string(kSecret))) << "the secret never reaches the log";
}

// A spot account holds coins: a "sell" while nothing is held would sell coins the user holds.
// It is refused before anything is sent, with one skipped row, no failure report and no retry.
TEST_F(SpotRoad, ASellWhileFlatSellsNothing) {
  feed_.Add(feed_.Signal(1, "sell", R"(,"entry_price":100,"stop_loss_price":110)"));
  ASSERT_TRUE(runUntil([&] { return signalRow(1).has_value(); })) << log();
  EXPECT_TRUE(orders().empty()) << "nothing reached the venue";
  EXPECT_TRUE(venue_->RequestsTo("/api/v3/order").empty());
  const store::SignalEntry row = *signalRow(1);
  EXPECT_EQ(row.Outcome, "skipped");
  EXPECT_EQ(row.Reason, "this connection cannot open a short: it would sell coins you hold");
  EXPECT_FALSE(row.Retriable);
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/real-executions/failure"), 0u);
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/real-executions/open"), 0u);
  EXPECT_EQ(twins()->Count(), 0u);
  auto rows = store::LoadSignalLog(dir_.File("signals.json"));
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)->Recent(0).size(), 1u) << "one row, written once";
}

// The venue confirms the exit's sell without a price. It is closed all the same: the twin is
// retired once, the close is reported without an exit price, and a later exit of the agent
// finds nothing to sell -- no second sell reaches the venue.
TEST_F(SpotRoad, AnExitFilledWithoutAPriceRetiresTheTwinOnce) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90)"));
  feed_.Add(feed_.Signal(2, "exit", ""));
  feed_.Add(feed_.Signal(3, "exit", ""));
  ASSERT_TRUE(runUntil([&] { return signalRow(3).has_value(); })) << log();
  EXPECT_EQ(sells(), 1u) << log();
  EXPECT_EQ(twins()->Count(), 0u);
  const store::SignalEntry exit = *signalRow(2);
  EXPECT_EQ(exit.Outcome, "executed") << exit.Reason;
  EXPECT_EQ(exit.Reason, "closed on binance_spot: 0.5, price unknown");
  auto closes = testing::ReceivedReports<zelvor::TrackRealCloseRequest>(
      *cloud_, "/api/v1/real-executions/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].ExitPrice.has_value());
  EXPECT_EQ(closes[0].ExitQuantity, 0.5);
  EXPECT_EQ(closes[0].Note,
            "fleet auto-execute exit (exit price omitted: the venue confirmed this close without "
            "its price)");
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/real-executions/failure"), 0u);
  EXPECT_TRUE(
      logs_.Contains("close long BTCUSDT: binance_spot confirmed the close of 0.50000000 "
                     "without its price; the position is closed, price unknown"))
      << log();
}

}  // namespace spot_road_test
}  // namespace zelvor::app
