/*
 * Checks the core of the Kraken spot connector: signing, nonces, one-at-a-time private calls,
 * answer handling, pair names, number text, pair precision and construction through the factory.
 * Pure helpers are called directly. Connector tests mostly use a scripted server: they set a
 * route, make the call, then read the recorded request, and setting the same route again changes
 * what later calls get. The tests about overlapping calls use SpotHeldVenue instead, whose first
 * answer stays back until the test lets it go. Nonces come from the hand-set clock nowNs_, so they
 * can be compared as exact numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "broker/factory.h"
#include "broker/kraken/fake_kraken_spot_test.h"
#include "broker/kraken/spot.h"
#include "net/url.h"
#include "testing/fake_transport.h"
#include "testing/order_faults.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {
namespace {

using testing::Answer;

// The signature is the base64 text of a 64-byte HMAC-SHA512, so its length is fixed whatever was
// signed: 64 bytes take 22 groups of four characters, 88 in all. This lets the damaged-secret case
// check the length alone. The nonce is passed on its own and again inside the body, and the two
// must agree.
TEST(KrakenSpotSignature, MatchesThePublishedExample) {
  // Kraken's own example of a signed AddOrder request.
  EXPECT_EQ(
      signKrakenSpotRequest(
          kSpotSecret, "/0/private/AddOrder", "1616492376594",
          "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25"),
      "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==");
  // A damaged secret still signs with what decoded, so the venue is the one to refuse.
  EXPECT_EQ(signKrakenSpotRequest("kQH5!!!!", "/0/private/Balance", "1", "nonce=1").size(), 88u);
}

TEST_F(KrakenSpotTest, ASignedOrderGoesOutAsThePublishedExample) {
  // The clock at the example's nonce (read as microseconds), a pair without a precision.
  nowNs_ = base::Time::UnixMicro(1616492376594).UnixNano();
  // The entry names no decimals, so price and volume keep their shortest text. With a
  // pair_decimals of 1 the price would go out as 37500.0, and neither body nor signature would
  // match the example.
  srv_->Route("GET", "/0/public/AssetPairs", SpotOk(R"({"XXBTZUSD":{"altname":"XBTUSD"}})"));
  ack("OU22CG-KLAF2-FWUDD7");
  srv_->Route(
      "POST", "/0/private/QueryOrders",
      SpotOk(R"({"OU22CG-KLAF2-FWUDD7":{"status":"open","vol":"1.25","vol_exec":"0",)"
             R"("price":"0","descr":{"pair":"XBTUSD","type":"buy","ordertype":"limit"}}})"));
  auto placed = spot_->PlaceOrder(
      base::Background(),
      OrderRequest{
          .Symbol = "BTCUSD", .Side = "buy", .Type = "limit", .Quantity = 1.25, .Price = 37500});
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  EXPECT_EQ(placed->OrderID, "OU22CG-KLAF2-FWUDD7");
  auto sent = srv_->RequestsTo("/0/private/AddOrder");
  // Stops the test here if nothing was sent, because sent[0] is read next. It also shows that one
  // PlaceOrder call sends the order once.
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, not as parsed fields: the signature covers these exact bytes, so field
  // order and number spelling both matter. The symbol given as BTCUSD must already read XBTUSD
  // here.
  EXPECT_EQ(sent[0].body,
            "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25");
  EXPECT_EQ(sent[0].headers.Get("API-Key"), key_);
  EXPECT_EQ(
      sent[0].headers.Get("API-Sign"),
      "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].query, "");
}

// An in-process venue whose first Balance answer waits until released: what a second caller of
// the same key does meanwhile shows at once, with no socket or connection pool in between.
class SpotHeldVenue {
 public:
  SpotHeldVenue() : transport_(std::make_shared<testing::FakeTransport>()) {
    // The handler keeps a pointer to this object, so the venue must outlive every call made
    // through its client.
    transport_->Handle(
        "POST", "/0/private/Balance",
        [this](const base::Context&, const net::Request& req) -> base::Result<net::Response> {
          std::unique_lock lock(mu_);
          bodies_.push_back(req.body);
          maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
          // Tests waiting in WaitFor and a held handler share this condition variable, so every
          // waiter is woken and checks its own condition again.
          cv_.notify_all();
          // The count is read under the same lock as the push_back, so only the first request can
          // see 1 and wait. Waiting gives up mu_, so an overlapping request could still enter, be
          // recorded and raise inFlight_ to 2. Without a call to Release this handler never
          // returns.
          if (bodies_.size() == 1) cv_.wait(lock, [&] { return released_; });
          --inFlight_;
          return net::Response{.status = 200, .body = R"({"error":[],"result":{}})"};
        });
  }
  // Clients taken from one venue share its transport, so requests from different connectors meet
  // in the same counters.
  std::shared_ptr<const net::Client> Client() const { return testing::NewClientOn(transport_); }
  // Waits (at most a moment) for the nth request; false when it did not come.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The condition looks at the total so far, so a request that arrived before the wait began
    // counts too.
    return cv_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  std::shared_ptr<testing::FakeTransport> transport_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  // maxInFlight_ keeps the highest value inFlight_ ever reached, so an overlap still shows after
  // both calls have ended.
  int inFlight_ = 0, maxInFlight_ = 0;
  bool released_ = false;
};

TEST_F(KrakenSpotTest, PrivateCallsOfOneKeyRunOneAtATimeWithRisingNonces) {
  SpotHeldVenue venue;
  // Two connectors on one key share its gate and its nonce; the clock stands still.
  auto a = connector(false, 0, {WithKrakenSpotHTTPClient(venue.Client())});
  auto b = connector(true, 3, {WithKrakenSpotHTTPClient(venue.Client())});
  std::thread first([&] { EXPECT_TRUE(a->AssetBalances(base::Background()).has_value()); });
  // The first request must be at the venue before the second thread starts. Otherwise either
  // connector could go first, and the check on a held second call would prove nothing.
  ASSERT_TRUE(venue.WaitFor(1, std::chrono::seconds(5)));
  std::thread second([&] { EXPECT_TRUE(b->AssetBalances(base::Background()).has_value()); });
  // The second call must not reach the venue while the first answer is outstanding.
  EXPECT_FALSE(venue.WaitFor(2, std::chrono::milliseconds(100)));
  // Must come before the joins: the first thread is blocked in the handler, and the second waits
  // for the first to finish.
  venue.Release();
  first.join();
  second.join();
  EXPECT_EQ(venue.MaxInFlight(), 1);
  auto bodies = venue.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(net::ParseQuery(bodies[0])->Get("nonce"), std::to_string(kSpotNow.UnixMicro()));
  // The clock has not moved, so a nonce taken from it alone would repeat. The next one is the last
  // nonce plus one.
  EXPECT_EQ(net::ParseQuery(bodies[1])->Get("nonce"), std::to_string(kSpotNow.UnixMicro() + 1));

  // A wall clock stepped back still gives a higher nonce.
  nowNs_ = kSpotNow.UnixNano() - base::Second.Nanoseconds();
  // The clock now reads 1,000,000 microseconds less than at the first call, yet the nonce goes on
  // from the last one used, to the start plus 2.
  ASSERT_TRUE(a->AssetBalances(base::Background()).has_value());
  EXPECT_EQ(net::ParseQuery(venue.Bodies().back())->Get("nonce"),
            std::to_string(kSpotNow.UnixMicro() + 2));
}

TEST_F(KrakenSpotTest, ACallerWhoseContextEndsWhileWaitingSendsNothing) {
  SpotHeldVenue venue;
  auto conn = connector(false, 0, {WithKrakenSpotHTTPClient(venue.Client())});
  std::thread first([&] { EXPECT_TRUE(conn->AssetBalances(base::Background()).has_value()); });
  ASSERT_TRUE(venue.WaitFor(1, std::chrono::seconds(5)));

  auto [done, cancelDone] = base::WithCancel(base::Background());
  // Cancelled before the call is made. The first answer is still held, so the call has to return
  // on the context's end and not wait its turn, or the test would hang here.
  cancelDone();
  auto already = conn->AssetBalances(done);
  ASSERT_FALSE(already.has_value());
  EXPECT_TRUE(base::Is(already.error(), base::ErrCanceled));

  auto [waiting, cancelWaiting] = base::WithCancel(base::Background());
  base::Result<std::map<std::string, double>> waited;
  // The thread gets its own copy of the context. It writes waited by reference, which needs no
  // lock because the test reads it only after the join.
  std::thread second([&, ctx = waiting] { waited = conn->AssetBalances(ctx); });
  // Also gives the second call time to start waiting before its context is cancelled.
  EXPECT_FALSE(venue.WaitFor(2, std::chrono::milliseconds(50)));
  cancelWaiting();
  // Joined before Release, so only the cancellation can have ended the wait.
  second.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled));

  venue.Release();
  first.join();
  // Still one request after the release: neither cancelled call left anything behind to be sent
  // once the first was done.
  EXPECT_EQ(venue.Bodies().size(), 1u);
}

TEST_F(KrakenSpotTest, AnswerEnvelope) {
  // Several errors in one answer are all reported, in the venue's order and joined by a semicolon.
  srv_->Route("POST", "/0/private/Balance",
              SpotRefused(R"("EGeneral:Invalid arguments","EAPI:Invalid nonce")"));
  auto refused = spot_->AssetBalances(base::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "kraken spot API error: EGeneral:Invalid arguments; EAPI:Invalid nonce");

  // The page is 713 characters long and must appear whole in the error, not shortened.
  const std::string page = "<html>" + std::string(700, 'x') + "</html>";
  srv_->Route("POST", "/0/private/Balance", Answer::Text(502, page));
  auto bad = spot_->AssetBalances(base::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "kraken spot http 502: " + page);

  // Asset codes come back in upper case (zusd becomes ZUSD) but are otherwise the venue's own:
  // XXBT is not turned into BTC. Amounts arrive as text and are returned as numbers.
  srv_->Route("POST", "/0/private/Balance", SpotOk(R"({"XXBT":"0.5","zusd":"100.25"})"));
  auto ok = spot_->AssetBalances(base::Background());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, (std::map<std::string, double>{{"XXBT", 0.5}, {"ZUSD", 100.25}}));
  EXPECT_EQ(lastForm("/0/private/Balance").Pairs().size(), 1u);  // the nonce alone

  // A 200 status is not enough; a body that is not JSON is an error too, not an empty set of
  // balances.
  srv_->Route("POST", "/0/private/Balance", Answer::Text(200, "not json"));
  EXPECT_FALSE(spot_->AssetBalances(base::Background()).has_value());
}

TEST_F(KrakenSpotTest, PingAndRedirects) {
  srv_->Route("GET", "/0/public/Time", SpotOk(R"({"unixtime":1})"));
  EXPECT_TRUE(spot_->Ping(base::Background()).has_value());
  Answer moved = Answer::Text(302, "");
  moved.headers.Set("Location", "http://127.0.0.1:9/0/private/Balance");
  srv_->Route("POST", "/0/private/Balance", moved);
  auto r = spot_->AssetBalances(base::Background());
  ASSERT_FALSE(r.has_value());
  // The text is checked because an error alone proves little: following the redirect could fail as
  // well, after the signed request had been sent elsewhere.
  EXPECT_NE(r.error().Text().find("refusing to follow a redirect"), std::string::npos)
      << r.error().Text();
}

TEST(KrakenSpotPairs, Naming) {
  // The pair a request names is the venue's altname: bitcoin XBT and dogecoin XDG, as the base
  // and as the quote.
  EXPECT_EQ(normalizeKrakenSpotPair("BTCUSD"), "XBTUSD");
  // Surrounding spaces, letter case and the slash are all dropped before the coin is renamed.
  EXPECT_EQ(normalizeKrakenSpotPair(" btc/usd "), "XBTUSD");
  EXPECT_EQ(normalizeKrakenSpotPair("ETHBTC"), "ETHXBT");
  EXPECT_EQ(normalizeKrakenSpotPair("DOGEUSD"), "XDGUSD");
  EXPECT_EQ(normalizeKrakenSpotPair("DOGEBTC"), "XDGXBT");
  EXPECT_EQ(normalizeKrakenSpotPair("XTZUSD"), "XTZUSD");
  EXPECT_EQ(denormalizeKrakenSpotPair("XDGUSD"), "DOGEUSD");
  EXPECT_EQ(denormalizeKrakenSpotPair("XDG/USD"), "DOGEUSD");
  // Cut into XXBT and ZUSD, each loses its prefix letter, and XBT then becomes BTC.
  EXPECT_EQ(denormalizeKrakenSpotPair("XXBTZUSD"), "BTCUSD");
  EXPECT_EQ(denormalizeKrakenSpotPair("XETHZEUR"), "ETHEUR");
  EXPECT_EQ(denormalizeKrakenSpotPair("XBTUSDT"), "BTCUSDT");
  // A key is cut into two asset codes only where both are the venue's prefixed codes: the "Z"
  // ending a base (Tezos, Chiliz) is the base's.
  const std::pair<std::string_view, std::string_view> named[] = {
      {"XXRPZUSD", "XRPUSD"},   {"XTZUSD", "XTZUSD"},   {"CHZUSD", "CHZUSD"},
      {"AI16ZUSD", "AI16ZUSD"}, {"XETHXXBT", "ETHBTC"}, {"USDTZUSD", "USDTUSD"},
  };
  // XTZUSD could be cut into XT and ZUSD, but XT is no asset code, so the name stays whole.
  // USDTZUSD does lose its Z, while AI16ZUSD keeps it.
  for (const auto& [pair, want] : named) EXPECT_EQ(denormalizeKrakenSpotPair(pair), want) << pair;
  EXPECT_TRUE(SameKrakenSpotPair("BTCUSD", "xbtusd"));
  EXPECT_TRUE(SameKrakenSpotPair("XXRPZUSD", "XRPUSD"));
  EXPECT_FALSE(SameKrakenSpotPair("BTCUSD", "BTCUSDT"));
  // These two would match if the Z of XTZ were taken for the prefix of ZUSD.
  EXPECT_FALSE(SameKrakenSpotPair("XTZUSD", "XTUSD"));
  // Leverages are filed under one key per pair, so a value saved under any of these spellings is
  // found by the others.
  for (std::string_view s : {"btc/usd", "BTC-USD", "XBTUSD", " btc usd"}) {
    EXPECT_EQ(krakenSpotLeverageKey(s), "XBTUSD") << s;
  }
  // The codes a pair's base coin may be listed under in the account's balances.
  const std::pair<std::string_view, std::vector<std::string>> codes[] = {
      {"BTCUSD", {"XXBT", "XBT"}},  {"XXBTZUSD", {"XXBT", "XBT"}},  {"btc/eur", {"XXBT", "XBT"}},
      {"ETHXBT", {"XETH", "ETH"}},  {"XETHZEUR", {"XETH", "ETH"}},  {"SOLUSDT", {"XSOL", "SOL"}},
      {"DOGEUSD", {"XXDG", "XDG"}}, {"USDTUSD", {"XUSDT", "USDT"}}, {"XTZUSD", {"XXTZ", "XTZ"}},
      {"CHZUSD", {"XCHZ", "CHZ"}},
  };
  // The code with an X in front comes first, then the bare one, and the quote plays no part.
  // DOGEUSD has the base XDG, which gives XXDG and XDG.
  for (const auto& [pair, want] : codes) EXPECT_EQ(krakenSpotBaseAssetCodes(pair), want) << pair;
}

TEST(KrakenSpotNumbers, Rules) {
  EXPECT_EQ(formatKrakenSpotNumber(2), "2");
  EXPECT_EQ(formatKrakenSpotNumber(0.5), "0.5");
  // Small numbers must be written out in full; common default formatting would give 1e-07.
  EXPECT_EQ(formatKrakenSpotNumber(0.0000001), "0.0000001");
  EXPECT_EQ(formatKrakenSpotNumber(2.25), "2.25");
  // Digits are cut, not rounded: rounding would give 1.235. Short numbers are padded with zeros,
  // and the cut goes toward zero, so -2.5 becomes -2.
  EXPECT_EQ(truncateDecimals(std::string_view("1.23456"), 3), "1.234");
  EXPECT_EQ(truncateDecimals(std::string_view("5"), 2), "5.00");
  EXPECT_EQ(truncateDecimals(std::string_view("0.0009"), 3), "0.000");
  EXPECT_EQ(truncateDecimals(std::string_view("-2.5"), 0), "-2");
  EXPECT_EQ(truncateDecimals(std::string_view("7"), 0), "7");
  EXPECT_EQ(truncateDecimals(std::string_view("0.1"), 4), "0.1000");
  // A damaged instrument list's precision fills no text of two billion digits.
  EXPECT_EQ(truncateDecimals(0.5, 2'000'000'000), "0.500000000000000000");
  EXPECT_EQ(parseKrakenSpotFloat(""), 0);
  EXPECT_EQ(parseKrakenSpotFloat("abc"), 0);
  // Many number parsers accept NaN. Here it becomes 0 like other unreadable text, because a NaN
  // would spread through later sums and make comparisons false.
  EXPECT_EQ(parseKrakenSpotFloat("NaN"), 0);
  EXPECT_EQ(parseKrakenSpotFloat("1000.5"), 1000.5);
  // 5000 / 1990 is about 2.513, and the result is 2.5 rather than the raw quotient. With a zero
  // divisor the third argument is returned instead.
  EXPECT_EQ(krakenSpotPositionLeverage(5000, 1990, 3), 2.5);
  EXPECT_EQ(krakenSpotPositionLeverage(5000, 0, 3), 3);
}

TEST_F(KrakenSpotTest, PairPrecisionRoundsPricesAndCutsVolumes) {
  precision(R"({"pair_decimals":1,"tick_size":"0.5","lot_decimals":8,"costmin":"0.5"})");
  const base::Context ctx = base::Background();
  EXPECT_EQ(spot_->MinimumOrderValue(ctx, "BTCUSD").value_or(""), "0.5") << "its costmin";
  // Prices go to the nearest tick: 100.26 / 0.5 is 200.52, so 201 ticks or 100.5. Below, 100.24
  // gives 200.48, so 200 ticks, written as 100.0 because of the one decimal.
  EXPECT_EQ(spot_->formatKrakenSpotPriceFor(ctx, "BTCUSD", 100.26), "100.5");
  EXPECT_EQ(spot_->formatKrakenSpotPriceFor(ctx, "BTCUSD", 100.24), "100.0");
  // Volumes are cut, since rounding to 0.12345679 would order more than was asked.
  EXPECT_EQ(spot_->formatKrakenSpotVolumeFor(ctx, "BTCUSD", 0.123456789), "0.12345678");
  {
    base::LogCapture logs;
    // Eight places would leave 0.00000000, an order for nothing, so the full number is sent and
    // the log says so.
    EXPECT_EQ(spot_->formatKrakenSpotVolumeFor(ctx, "BTCUSD", 0.000000004), "0.000000004");
    EXPECT_TRUE(
        logs.Contains("[KRAKEN_SPOT] BTCUSD volume 4e-09 truncates to zero at "
                      "lot_decimals=8; sending it unrounded"));
  }
  // Read once per base URL and pair.
  auto asked = srv_->RequestsTo("/0/public/AssetPairs");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "pair=XBTUSD");

  // Decimals as text, no tick: only the decimals apply.
  resetKrakenSpotPrecisionCache();
  precision(R"({"pair_decimals":" 2 ","lot_decimals":4})");
  EXPECT_EQ(spot_->formatKrakenSpotPriceFor(ctx, "BTCUSD", 100.256), "100.26");
}

TEST_F(KrakenSpotTest, UnreadablePrecisionLeavesNumbersUnrounded) {
  const base::Context ctx = base::Background();
  {
    base::LogCapture logs;
    // With pair_decimals missing the whole entry is set aside: neither the tick nor the readable
    // lot_decimals is applied, and nothing is logged.
    precision(R"({"tick_size":"0.5","lot_decimals":8})");
    EXPECT_EQ(spot_->formatKrakenSpotPriceFor(ctx, "BTCUSD", 100.26), "100.26");
    EXPECT_EQ(spot_->formatKrakenSpotVolumeFor(ctx, "BTCUSD", 0.123456789), "0.123456789");
    EXPECT_TRUE(logs.Lines().empty());
  }
  // Each of the two calls asked again, so a pair recovers as soon as the venue lists usable
  // decimals.
  EXPECT_EQ(srv_->RequestsTo("/0/public/AssetPairs").size(), 2u);  // nothing cached
  {
    base::LogCapture logs;
    srv_->Route("GET", "/0/public/AssetPairs", Answer::Text(503, "down"));
    // A failed lookup does not fail the formatting; the number goes out as given and the reason is
    // logged.
    EXPECT_EQ(spot_->formatKrakenSpotPriceFor(ctx, "BTCUSD", 100.26), "100.26");
    EXPECT_TRUE(
        logs.Contains("[KRAKEN_SPOT] precision lookup for XBTUSD failed (kraken spot "
                      "http 503: down); sending prices and volumes unrounded"));
    // Valid JSON of the wrong shape is logged as a parse failure, not a lookup failure. It is
    // reached only because the 503 before it was not cached either.
    srv_->Route("GET", "/0/public/AssetPairs", SpotOk("[1]"));
    EXPECT_EQ(spot_->formatKrakenSpotVolumeFor(ctx, "BTCUSD", 0.5), "0.5");
    EXPECT_TRUE(logs.Contains("[KRAKEN_SPOT] precision parse for XBTUSD failed ("));
  }
}

TEST_F(KrakenSpotTest, IdentityAndCapabilities) {
  EXPECT_EQ(spot_->Name(), "kraken_spot");
  EXPECT_EQ(spot_->Type(), "kraken_spot");
  EXPECT_FALSE(spot_->IsMock());
  EXPECT_FALSE(spot_->IsTestnet());
  EXPECT_TRUE(spot_->Capabilities().VenueTakeProfitDeclined);
  EXPECT_FALSE(margin_->Capabilities().VenueTakeProfitDeclined);
  EXPECT_TRUE(margin_->Capabilities().SupportsLeverage);
  EXPECT_EQ(margin_->Capabilities().AssetClass, "crypto");
  EXPECT_EQ(margin_->MarginConfig(), std::make_pair(true, 3.0));
  base::LogCapture logs;
  // The connector itself is not needed; building it is what writes the log line. Margin takes
  // effect only with a limit above 1.
  connector(true, 1);
  EXPECT_TRUE(logs.Contains(
      "[KRAKEN_SPOT] margin enabled but maxLeverage=1.00 (<=1); orders will place as SPOT"));
}

TEST_F(KrakenSpotTest, FactoryRuleHandsOnSavedLeverages) {
  auto factory =
      NewConnectorFactory(nullptr, std::nullopt, nullptr,
                          {WithVenueConstructor("kraken_spot", CreateKrakenSpotConnector)});
  // The leverages are saved with a slash in the symbol and looked up below without one, so this
  // also covers the shared key.
  ConnectionConfig cfg{.ConnectionID = "c-ks",
                       .BrokerType = "kraken_spot",
                       .BaseURL = srv_->URL(),
                       .APIKey = key_,
                       .APISecret = std::string(kSpotSecret),
                       .MarginEnabled = true,
                       .MaxLeverage = 5,
                       .LeverageBySymbol = {{"BTC/USD", 3}, {"ETH/USD", 0}}};
  auto built = factory->Create(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_EQ((*built)->Name(), "kraken_spot");
  // The factory's result is unwrapped to reach the concrete connector, because leverageFor is not
  // called through the general interface.
  auto conn = std::dynamic_pointer_cast<KrakenSpotConnector>(Unwrapped(*built));
  ASSERT_NE(conn, nullptr);
  // The pair's saved 3 is used, not the connection's limit of 5.
  EXPECT_EQ(conn->leverageFor("BTCUSD", 0).value(), 3);
  EXPECT_EQ(conn->leverageFor("ETHUSD", 0).value(), 5);  // 0 was dropped: the limit applies
  // Asked of the factory's result, not of conn, because callers hold that object and must find
  // these interfaces through it. StopIDReporter must stay absent.
  EXPECT_NE(As<SizedProtector>(*built), nullptr);
  EXPECT_NE(As<TradeHistoryProvider>(*built), nullptr);
  EXPECT_NE(As<LeverageOptionsProvider>(*built), nullptr);
  EXPECT_NE(As<ClientOrderFinder>(*built), nullptr);
  EXPECT_EQ(As<StopIDReporter>(*built), nullptr);

  srv_->Route("POST", "/0/private/TradeBalance", SpotOk(R"({"eb":"10"})"));
  // Credentials are checked with a private TradeBalance request, and its form must name ZUSD as
  // the asset.
  ASSERT_TRUE((*built)->ValidateCredentials(base::Background()).has_value());
  EXPECT_EQ(lastForm("/0/private/TradeBalance").Get("asset"), "ZUSD");
}

}  // namespace
}  // namespace zelvor::broker::kraken
