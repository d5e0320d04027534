/*
 * Checks the chain from a venue name and address to a reader, and from that reader to the request
 * it sends and the book it gives back. Default endpoints are seen by swapping the shared HTTP
 * client for a recorder, while custom addresses point at local fakes or a scripted server. The
 * clock, the venue caches and the swapped client live outside the fixture, so set-up resets the
 * first two and tear-down undoes the clock and the client. Tests must therefore not run side by
 * side in one process.
 */
#include "orderbook/estimator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/kucoin/kucoin.h"
#include "broker/liquidity/gate.h"
#include "broker/mexc/mexc.h"
#include "broker/okx/xperp.h"
#include "broker/phemex/phemex.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/client.h"
#include "orderbook/facades.h"
#include "testing/fake_kucoin.h"
#include "testing/fake_mexc.h"
#include "testing/fake_okx.h"
#include "testing/fake_phemex.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::orderbook {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// One fixed instant for the whole process clock, so a book's fetch time can be compared exactly
// instead of within a tolerance.
const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);

// Stands in for the venues' real hosts: records each URL and answers an empty book in the
// shape of both venues (Bybit's envelope keys are ignored by Binance's reader and vice versa).
class RecordingTransport : public net::Transport {
 public:
  // Notes the address before answering and never fails, so a request is recorded even when the
  // reader cannot use the answer. The lock covers both the write here and the read in Take,
  // because requests may come from another thread than the test's.
  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request& req) override {
    std::lock_guard lock(mu_);
    urls_.push_back(req.url);
    net::Response r;
    r.status = 200;
    r.body = R"({"retCode":0,"retMsg":"OK","result":{"s":"X","b":[],"a":[]},"bids":[],"asks":[]})";
    r.url = req.url;
    return r;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands over the list and leaves an empty one in its place, so the next call sees only
    // requests made since this one. Loops over several venues rely on this to keep their cases
    // apart.
    return std::exchange(urls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};

class PublicBookEstimatorTest : public ::testing::Test {
 protected:
  // Runs before each test. A failed server start is fatal here, so the test body is skipped and
  // never dereferences an empty srv_.
  void SetUp() override {
    timeutil::SetClockForTest([] { return kNow; });
    // Contract and instrument facts are cached per process; each test reads its own fakes.
    broker::venuecache::ResetAll();
    // Contract facts read from one fake would otherwise be reused against the next, and quantities
    // would be scaled by another test's contract size.
    broker::mexc::resetMEXCContractCache();
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    // The client was installed through a free function and outlives the fixture, so leaving it
    // would send later tests to a recorder. The flag keeps tests that never swapped it from
    // touching it.
    if (swapped_) broker::SwapActiveVenueHTTPClient(nullptr)(base::Duration{});
    timeutil::ResetClockForTest();
  }

  // Routes every venue request to the recording transport, so default endpoints are seen
  // without leaving the machine.
  std::shared_ptr<RecordingTransport> interceptVenues() {
    // Shared between the client, which sends through it, and the test, which reads the addresses
    // afterwards. Either may let go first.
    auto t = std::make_shared<RecordingTransport>();
    broker::SwapActiveVenueHTTPClient(
        std::make_shared<const net::Client>(net::Client::Options{.transport = t}));
    swapped_ = true;
    return t;
  }

  // The URL the estimator's book request went to.
  std::string bookURL(broker::liquidity::Estimator& est, RecordingTransport& t) {
    // A failed read is reported but does not stop the helper, so the recorded addresses are still
    // taken and cannot leak into the next case.
    auto r = est.FetchBook(ctx_, "BTCUSDT");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    auto urls = t.Take();
    // Anything but exactly one request gives an empty string, which no expected address equals. A
    // reader that began to send a second request, say a contract lookup before the book, would
    // thus fail the comparison.
    return urls.size() == 1 ? urls[0] : "";
  }

  std::unique_ptr<ScriptedServer> srv_;
  // Carries no deadline or cancellation, so a read ends only by its answer or its own limits.
  base::Context ctx_ = base::Background();
  bool swapped_ = false;
};

// Names come padded and in mixed case to prove they are normalised. The flag must pick the
// endpoint and also show on the facade, on the connector inside it and on the estimator interface.
TEST_F(PublicBookEstimatorTest, BinanceAtTheDefaultEndpoints) {
  auto t = interceptVenues();
  struct Case {
    std::string venue;
    bool testnet;
    std::string url;
  } cases[] = {
      {"  Binance ", false, "https://fapi.binance.com/fapi/v1/depth?symbol=BTCUSDT&limit=100"},
      {"BINANCE", true, "https://testnet.binancefuture.com/fapi/v1/depth?symbol=BTCUSDT&limit=100"},
  };
  for (const Case& c : cases) {
    auto est = NewPublicBookEstimator(c.venue, c.testnet);
    ASSERT_NE(est, nullptr) << c.venue;
    EXPECT_EQ(est->LiquidityBroker(), "binance");
    // The cast gives null for a bare connector, so the check after it proves that this venue's
    // reader is wrapped.
    auto* facade = dynamic_cast<BinanceConnector*>(est.get());
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(facade->IsTestnet(), c.testnet);
    EXPECT_EQ(facade->ExchangeName(), "binance");
    ASSERT_NE(facade->Unwrap(), nullptr);
    EXPECT_EQ(facade->Unwrap()->IsTestnet(), c.testnet);
    EXPECT_EQ(est->LiquidityTestnet(), c.testnet) << "its books are cached apart";
    // The whole address is compared, so a change of path, symbol or depth limit shows up as well
    // as a wrong host.
    EXPECT_EQ(bookURL(*est, *t), c.url);
  }
  EXPECT_EQ(DefaultPublicURL(" binance ", false), "https://fapi.binance.com");
  EXPECT_EQ(DefaultPublicURL("binance", true), "https://testnet.binancefuture.com");
}

TEST_F(PublicBookEstimatorTest, BybitAtTheDefaultEndpoint) {
  auto t = interceptVenues();
  // Both values of the flag must lead to the same live address, and the facade must not claim a
  // test network in either case.
  for (bool testnet : {false, true}) {
    auto est = NewPublicBookEstimator(" Bybit", testnet);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->LiquidityBroker(), "bybit");
    auto* facade = dynamic_cast<BybitConnector*>(est.get());
    ASSERT_NE(facade, nullptr);
    EXPECT_FALSE(facade->IsTestnet());
    EXPECT_EQ(bookURL(*est, *t),
              "https://api.bybit.com/v5/market/orderbook?category=linear&symbol=BTCUSDT&limit=50");
  }
}

TEST_F(PublicBookEstimatorTest, KrakenFuturesAtTheDefaultEndpoint) {
  auto t = interceptVenues();
  auto est = NewPublicBookEstimator("kraken", true);
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(est->LiquidityBroker(), "kraken");
  // The venue has no test network: the live endpoint, with the flag only reported.
  auto* facade = dynamic_cast<KrakenConnector*>(est.get());
  ASSERT_NE(facade, nullptr);
  EXPECT_TRUE(facade->IsTestnet());
  EXPECT_FALSE(est->LiquidityTestnet()) << "it reads the live market's book";
  (void)est->FetchBook(ctx_, "BTCUSD");
  // The outcome of the read was ignored because the canned answer is not in this venue's shape.
  // Only where the request went matters here.
  auto urls = t->Take();
  ASSERT_EQ(urls.size(), 1u);
  // Only the host is fixed by this check, so the path of the book request may change without
  // breaking it.
  EXPECT_TRUE(urls[0].starts_with("https://futures.kraken.com/")) << urls[0];
  EXPECT_EQ(DefaultPublicURL("Kraken", true), "https://futures.kraken.com");
}

TEST_F(PublicBookEstimatorTest, EveryDefaultEndpoint) {
  auto t = interceptVenues();
  struct Case {
    std::string venue;
    bool testnet;
    std::string symbol;
    std::string host;  // where the first request of a book read goes
  } cases[] = {
      {"okx", false, "BTCUSDT", "https://www.okx.com/"},
      {"okx", true, "BTCUSDT", "https://www.okx.com/"},
      {"mexc", false, "BTCUSDT", "https://contract.mexc.com/"},
      {"kucoin", true, "BTCUSDT", broker::kucoin::kKuCoinFuturesURL + "/"},
      {"phemex", false, "BTCUSDT", broker::phemex::kPhemexURL + "/"},
      {"phemex", true, "BTCUSDT", broker::phemex::kPhemexTestnetURL + "/"},
      {"kraken_spot", true, "BTCUSD", "https://api.kraken.com/"},
      {"binance_spot", false, "BTCUSDT", "https://api.binance.com/"},
  };
  // Walks the venues whose book read may take more than one request or may not understand the
  // canned answer. That is why the result is dropped and only the first address is judged.
  for (const Case& c : cases) {
    // Upper case and outer blanks are added to each name, so \"okx\" is asked for as \" OKX \" and
    // must still match, while LiquidityBroker gives back the plain form.
    auto est = NewPublicBookEstimator(" " + base::ToUpper(c.venue) + " ", c.testnet);
    ASSERT_NE(est, nullptr) << c.venue;
    EXPECT_EQ(est->LiquidityBroker(), c.venue);
    // The default has no trailing slash and the expected host has one. With the slash, the prefix
    // check below also ends at the host's boundary and cannot accept a longer host name.
    EXPECT_EQ(DefaultPublicURL(c.venue, c.testnet) + "/", c.host) << c.venue;
    (void)est->FetchBook(ctx_, c.symbol);
    auto urls = t->Take();
    ASSERT_FALSE(urls.empty()) << c.venue;
    EXPECT_TRUE(urls[0].starts_with(c.host)) << c.venue << ": " << urls[0];
  }
  auto phemex = NewPublicBookEstimator("phemex", true);
  EXPECT_TRUE(dynamic_cast<PhemexConnector&>(*phemex).IsTestnet());
  // Unlike Kraken Futures, this venue has a test network of its own, so the flag must reach
  // LiquidityTestnet as well as the facade's IsTestnet.
  EXPECT_TRUE(phemex->LiquidityTestnet());
  EXPECT_FALSE(NewPublicBookEstimator("phemex", false)->LiquidityTestnet());
}

// Each venue's reader at a local fake: the book comes back in base units under the venue's
// own name, without a key.
TEST_F(PublicBookEstimatorTest, EveryVenueReadsALocalFakeBook) {
  // Each fake keeps its own instruments and book, and all must live until the end of the test,
  // since the readers reach them by address.
  auto kucoin = testing::FakeKuCoinFutures::Start();
  auto mexc = testing::FakeMEXCFutures::Start("k", "s");
  auto mexcSpot = testing::FakeMEXCSpot::Start("k", "s");
  auto okx = testing::FakeOKX::Start();
  auto phemex = testing::FakePhemex::Start();
  ASSERT_TRUE(kucoin && mexc && mexcSpot && okx && phemex);
  (*okx)->AddInstrument({.inst_id = "BTC-USDT-SWAP"});
  (*okx)->AddInstrument({.inst_id = "BTC-USD", .inst_type = "SPOT"});
  (*okx)->AddInstrument({.inst_id = "BTC-USD_UM_XPERP-270326",
                         .inst_type = "FUTURES",
                         .inst_family = "BTC-USD_UM_XPERP",
                         .rule_type = "xperp",
                         .exp_time = "1806019200000"});
  // Three venues share the scripted server. Their paths differ, so one address serves them all
  // without a clash.
  srv_->Route("GET", "/0/public/Depth",
              Answer::JSON(200, R"({"error":[],"result":{"XXBTZUSD":)"
                                R"({"asks":[["65001","2",1]],"bids":[["65000","3",1]]}}})"));
  srv_->Route("GET", "/api/v3/depth",
              Answer::JSON(200, R"({"bids":[["99","1"]],"asks":[["101","4"]]})"));
  srv_->Route("GET", "/derivatives/api/v3/orderbook",
              Answer::JSON(200, R"({"result":"success","orderBook":)"
                                R"({"bids":[[64000,5]],"asks":[[64010,6]]}})"));

  struct Case {
    std::string venue;
    std::string url;
    std::string symbol;
    // The first ask as the reader must give it, with the quantity already in base units. For OKX
    // swaps the contract size turns 100 contracts into 100 x 0.01 = 1, while the spot book's 100
    // stays 100.
    double askPrice;
    double askQty;
  } cases[] = {
      {"kucoin", (*kucoin)->URL(), "BTCUSDT", 65000, 1000},  // a million 0.001 contracts
      {"mexc", (*mexc)->URL(), "BTCUSDT", 65000, 1000},      // ten million 0.0001 contracts
      {"okx", (*okx)->URL(), "BTCUSDT", 64000, 1},           // 100 contracts of 0.01
      {"okx_spot", (*okx)->URL(), "BTCUSD", 64000, 100},
      {"okx_xperp", (*okx)->URL(), "BTCUSD", 64000, 1},
      {"phemex", (*phemex)->URL(), "BTCUSDT", 65000, 1000},
      {"mexc_spot", (*mexcSpot)->URL(), "BTCUSDT", 100.1, 100},
      {"kraken_spot", srv_->URL(), "BTCUSD", 65001, 2},
      {"binance_spot", srv_->URL(), "BTCUSDT", 101, 4},
      {"kraken", srv_->URL(), "PF_XBTUSD", 64010, 6},
  };
  for (const Case& c : cases) {
    auto est = NewPublicBookEstimatorAt(c.venue, c.url, false);
    ASSERT_NE(est, nullptr) << c.venue;
    EXPECT_EQ(est->LiquidityBroker(), c.venue);
    auto book = est->FetchBook(ctx_, c.symbol);
    ASSERT_TRUE(book) << c.venue << ": " << book.error().Text();
    // A book marked degraded would still hold levels, so this is checked apart from the prices.
    EXPECT_FALSE(book->Degraded);
    ASSERT_FALSE(book->Snapshot.Asks.empty()) << c.venue;
    EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Price, c.askPrice) << c.venue;
    // Price and quantity are checked on the same level, which catches a reader that scales the
    // price by the contract size or forgets to scale the quantity.
    EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, c.askQty) << c.venue;
    EXPECT_FALSE(book->Snapshot.Bids.empty()) << c.venue;
  }
  // Looks at every request the fake received, contract lookups included, so a key header on any of
  // them fails the test.
  for (const auto& r : (*kucoin)->HTTP().Requests()) EXPECT_FALSE(r.headers.Has("KC-API-KEY"));
  for (const auto& r : (*phemex)->HTTP().Requests()) {
    EXPECT_FALSE(r.headers.Has("x-phemex-access-token"));
  }
  EXPECT_EQ((*okx)->BadSignatures(), 0);

  // The facades give their connector back.
  auto kc = NewPublicBookEstimatorAt("kucoin", (*kucoin)->URL(), false);
  // A cast to a reference throws when the type is wrong, so a bare connector here fails the test
  // at once instead of giving null.
  auto unwrapped = dynamic_cast<KuCoinConnector&>(*kc).Unwrap();
  ASSERT_NE(unwrapped, nullptr);
  EXPECT_EQ(unwrapped->Name(), "kucoin");
  auto mx = NewPublicBookEstimatorAt("mexc", (*mexc)->URL(), false);
  EXPECT_EQ(dynamic_cast<MEXCConnector&>(*mx).Unwrap()->Name(), "mexc");
}

// A custom address the wrapped connector refuses gives the reader at the venue's default
// endpoint, not none.
TEST_F(PublicBookEstimatorTest, RefusedCustomURLFallsBackToTheDefault) {
  auto kc = NewPublicBookEstimatorAt("kucoin", "https://api-sandbox-futures.kucoin.com", false);
  ASSERT_NE(kc, nullptr);
  // The address is not part of the facade, so the test goes down to the concrete connector to see
  // which one was used.
  auto kcInner = std::dynamic_pointer_cast<broker::kucoin::KuCoinConnector>(
      dynamic_cast<KuCoinConnector&>(*kc).Unwrap());
  ASSERT_NE(kcInner, nullptr);
  EXPECT_EQ(kcInner->baseURL(), broker::kucoin::kKuCoinFuturesURL);
  // The lower-case function reports the refusal as null. The fallback to the default belongs to
  // the capitalised one alone, and callers of each rely on that difference.
  EXPECT_EQ(newPublicBookEstimatorAt("kucoin", "https://api-sandbox-futures.kucoin.com", false),
            nullptr);

  auto mx = NewPublicBookEstimatorAt("mexc", "https://futures.mexc.com", false);
  ASSERT_NE(mx, nullptr);
  auto mxInner = std::dynamic_pointer_cast<broker::mexc::MEXCConnector>(
      dynamic_cast<MEXCConnector&>(*mx).Unwrap());
  ASSERT_NE(mxInner, nullptr);
  EXPECT_EQ(mxInner->baseURL(), broker::mexc::kMEXCDefaultBaseURL);
}

TEST_F(PublicBookEstimatorTest, BlankCustomURLFallsBackToTheDefault) {
  auto t = interceptVenues();
  // Three blanks trim to an empty address, which counts as none given. The flag must still choose
  // between the two default endpoints.
  auto est = NewPublicBookEstimatorAt("binance", "   ", true);
  ASSERT_NE(est, nullptr);
  EXPECT_TRUE(dynamic_cast<BinanceConnector&>(*est).IsTestnet());
  EXPECT_TRUE(bookURL(*est, *t).starts_with("https://testnet.binancefuture.com/fapi/v1/depth?"));
}

TEST_F(PublicBookEstimatorTest, ReadsTheBookAtACustomURLWithoutCredentials) {
  // Two bids are served, but the one priced 0 must be dropped, which leaves the single bid at 100
  // expected below.
  srv_->Route("GET", "/fapi/v1/depth",
              Answer::JSON(200, R"({"bids":[["100","1"],["0","2"]],"asks":[["101","2"]]})"));
  // The first ask has a price that is not a number. It must be skipped without failing the read,
  // so the level at 100.5 moves up to first place.
  srv_->Route(
      "GET", "/v5/market/orderbook",
      Answer::JSON(200, R"({"retCode":0,"retMsg":"OK","result":)"
                        R"({"s":"BTCUSDT","b":[["99.5","3"]],"a":[["abc","1"],["100.5","4"]]}})"));
  // Both the name and the address are padded. Untrimmed, the address would not be a usable one.
  auto bn = NewPublicBookEstimatorAt(" BINANCE ", "  " + srv_->URL() + " ", false);
  auto bb = NewPublicBookEstimatorAt("bybit", srv_->URL(), false);
  ASSERT_NE(bn, nullptr);
  ASSERT_NE(bb, nullptr);

  auto a = bn->FetchBook(ctx_, "btcusdt");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_EQ(a->Snapshot.Bids.size(), 1u);
  EXPECT_DOUBLE_EQ(a->Snapshot.Bids[0].Price, 100);
  ASSERT_EQ(a->Snapshot.Asks.size(), 1u);
  // Exact equality holds because the reader takes its time from the clock set in SetUp.
  EXPECT_EQ(a->Snapshot.FetchedAt, kNow);

  // The symbol is given in lower case and in dollars, yet the query checked below asks for
  // BTCUSDT, so the reader both upper-cases it and maps it to the venue's contract.
  auto b = bb->FetchBook(ctx_, "btcusd");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  ASSERT_EQ(b->Snapshot.Bids.size(), 1u);
  ASSERT_EQ(b->Snapshot.Asks.size(), 1u);
  EXPECT_DOUBLE_EQ(b->Snapshot.Asks[0].Price, 100.5);

  auto bnReq = srv_->RequestsTo("/fapi/v1/depth");
  ASSERT_EQ(bnReq.size(), 1u);
  EXPECT_EQ(bnReq[0].query, "symbol=BTCUSDT&limit=100");
  // Get gives an empty string here, so this holds for a missing or an empty header. The Bybit
  // check further down is stricter and demands that the header be absent.
  EXPECT_EQ(bnReq[0].headers.Get("X-MBX-APIKEY"), "");
  auto bbReq = srv_->RequestsTo("/v5/market/orderbook");
  ASSERT_EQ(bbReq.size(), 1u);
  EXPECT_EQ(bbReq[0].query, "category=linear&symbol=BTCUSDT&limit=50");
  EXPECT_FALSE(bbReq[0].headers.Has("X-BAPI-API-KEY"));
}

TEST_F(PublicBookEstimatorTest, FailuresOfTheBookReadPassThrough) {
  srv_->Route("GET", "/fapi/v1/depth", Answer::Text(429, "slow down"));
  auto est = NewPublicBookEstimatorAt("binance", srv_->URL(), false);
  ASSERT_NE(est, nullptr);
  auto r = est->FetchBook(ctx_, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  // The full text is compared, so venue, status and body must all survive the facade unchanged.
  EXPECT_EQ(r.error().Text(), "binance depth http 429: slow down");
}

TEST_F(PublicBookEstimatorTest, VenuesWithoutAReaderGiveNone) {
  // Near misses such as \"binancex\" and \"kucoin_spot\" prove that names are matched whole and
  // not by prefix.
  const std::string venues[] = {"deribit",          "hydra",       "",        "bybit_spot",
                                "okx_inverse",      "alpaca",      "paper",   "ig",
                                "external_webhook", "kucoin_spot", "binancex"};
  for (const std::string& v : venues) {
    for (bool testnet : {false, true}) {
      EXPECT_EQ(NewPublicBookEstimator(v, testnet), nullptr) << v;
      // Naming an address does not help a venue without a reader, so the server must stay unasked.
      EXPECT_EQ(NewPublicBookEstimatorAt(v, srv_->URL(), testnet), nullptr) << v;
      EXPECT_EQ(DefaultPublicURL(v, testnet), "") << v;
    }
  }
  // These read a book only at an address the caller names: they have no default endpoint.
  for (const std::string v : {"okx_spot", "mexc_spot", "okx_xperp"}) {
    EXPECT_EQ(NewPublicBookEstimator(v, false), nullptr) << v;
    EXPECT_EQ(DefaultPublicURL(v, false), "") << v;
    auto est = NewPublicBookEstimatorAt(" " + base::ToUpper(v), srv_->URL(), false);
    ASSERT_NE(est, nullptr) << v;
    EXPECT_EQ(est->LiquidityBroker(), v);
  }
  // The inner function treats an empty address as no reader and does not look up the default
  // itself.
  EXPECT_EQ(newPublicBookEstimatorAt("binance", "", false), nullptr);
  // Three readers were built for this server above and none was read, so building one must send
  // nothing.
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST(PublicBookFacade, WithoutAConnectorHasNoBook) {
  BinanceConnector bn(nullptr, true);
  BybitConnector bb(nullptr);
  EXPECT_EQ(bn.Unwrap(), nullptr);
  EXPECT_EQ(bb.Unwrap(), nullptr);
  // The venue name does not depend on a connector, so even an empty facade can say whose book is
  // missing.
  EXPECT_EQ(bn.LiquidityBroker(), "binance");
  EXPECT_EQ(bb.LiquidityBroker(), "bybit");
  auto ctx = base::Background();
  auto a = bn.FetchBook(ctx, "BTCUSDT");
  auto b = bb.FetchBook(ctx, "BTCUSDT");
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  // Without a connector the read must end in the ordinary no-book error instead of a null
  // dereference, so callers handle it like a venue with no book.
  EXPECT_EQ(a.error().Text(), broker::liquidity::ErrNoOrderBook.Text());
  EXPECT_EQ(b.error().Text(), broker::liquidity::ErrNoOrderBook.Text());
}

}  // namespace
}  // namespace zelvor::orderbook
