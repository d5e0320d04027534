/*
 * Checks the number, size, price, acknowledgement, id and symbol rules on plain values, mostly as
 * tables of input and exact result or failure text, and the instrument lookup against a scripted
 * local server. The lookup tests judge caching by the number of requests the server has seen,
 * because a cached and a fetched instrument look the same to the caller. They share the
 * process-wide swap cache, so their fixture empties it before and after each test. Failure texts
 * are compared in full where this code words them, and by prefix where a parser's own text
 * follows.
 */
#include "broker/okx/instruments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "broker/venue_transport.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// Dereferences without a check, so it is for literals known to parse. It also takes fractions such
// as "1/10", which okxRat refuses, so expected values can be written exactly.
base::Rat ratOf(std::string_view s) { return *base::Rat::Parse(s); }

TEST(OkxDecimal, Rat) {
  struct Row {
    std::string in;
    std::string want;  // DecimalString, or the failure text
    bool ok;
  };
  // The last two rows sit on either side of the length limit: 65 digits are refused, while "0."
  // with 62 digits is exactly 64 bytes and passes. The rows before them separate the two later
  // failures, a forbidden character and a wrong arrangement of allowed ones.
  const Row rows[] = {
      {" +0.50 ", "0.5", true},
      {"-3", "-3", true},
      {"1e-5", R"(okx: "1e-5" is not a plain decimal number)", false},
      {"0x10", R"(okx: "0x10" is not a plain decimal number)", false},
      {"1/2", R"(okx: "1/2" is not a plain decimal number)", false},
      {"1.2.3", R"(okx: "1.2.3" is not a number)", false},
      {"1-2", R"(okx: "1-2" is not a number)", false},
      {"  ", R"(okx: "" is not a usable number)", false},
      {std::string(65, '1'), "okx: \"" + std::string(65, '1') + "\" is not a usable number", false},
      {"0." + std::string(62, '1'), "0." + std::string(62, '1'), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = okxRat(r.in);
    // Must be fatal: the next line reads the value or the error according to r.ok, and reading the
    // wrong one is not allowed.
    ASSERT_EQ(got.has_value(), r.ok);
    EXPECT_EQ(r.ok ? got->DecimalString() : got.error().Text(), r.want);
  }
}

TEST(OkxDecimal, FloatRatDecimalsFormat) {
  // The double 0.1 is not exactly a tenth in binary, so this equality holds only because the
  // conversion goes through the shortest decimal text.
  EXPECT_EQ(*okxFloatRat(0.1), ratOf("1/10"));
  EXPECT_EQ(*okxFloatRat(1e-7), ratOf("0.0000001"));
  // "NaN" is short enough for the length test and is stopped by its letters.
  EXPECT_EQ(okxFloatRat(std::nan("")).error().Text(),
            R"(okx: "NaN" is not a plain decimal number)");
  EXPECT_FALSE(okxFloatRat(std::numeric_limits<double>::infinity()).has_value());

  EXPECT_EQ(okxDecimals("0.0100"), 2);
  EXPECT_EQ(okxDecimals("1.0"), 0);
  EXPECT_EQ(okxDecimals("5"), 0);
  EXPECT_EQ(okxDecimals("0.00001"), 5);

  // Ties tell the rounding rules apart: half-to-even would give 2 and -2 here.
  EXPECT_EQ(okxFormat(ratOf("2.5"), 0), "3");
  EXPECT_EQ(okxFormat(ratOf("-2.5"), 0), "-3");
  EXPECT_EQ(okxFormat(ratOf("1.20"), 2), "1.2");
  // With no decimals the zero of "10" is part of the number and must stay; the next line has real
  // trailing zeros and a point to strip.
  EXPECT_EQ(okxFormat(ratOf("10"), 0), "10");
  EXPECT_EQ(okxFormat(ratOf("10"), 2), "10");
  EXPECT_EQ(okxFormat(ratOf("1/3"), 4), "0.3333");
  // Exactly half of the last place, so it goes up to 0.0001 rather than down to 0.
  EXPECT_EQ(okxFormat(ratOf("0.00005"), 4), "0.0001");
}

// One contract is 0.01 base and the smallest order 0.1 contract, so 0.001 base is the least that
// can be sent. It returns a fresh value, so a test can change one field without touching the
// others' copy.
OKXInstrument btc() {
  return {.InstID = "BTC-USDT-SWAP",
          .CtVal = "0.01",
          .CtMult = "1",
          .LotSz = "0.1",
          .MinSz = "0.1",
          .TickSz = "0.1",
          .CtType = "linear",
          .State = "live"};
}

TEST(OkxInstrument, ContractsFor) {
  struct Row {
    const char* name;
    OKXInstrument inst;
    double base;
    std::string want;  // size text, or the failure
    bool ok;
  };
  OKXInstrument blankMult = btc();
  blankMult.CtMult = " ";
  // The unit is 0.1 x 10 = 1, so 3.9 base is 3.9 contracts and floors to 3. Ignoring the
  // multiplier would give 39.
  OKXInstrument mult10 = btc();
  mult10.CtVal = "0.1";
  mult10.CtMult = "10";
  mult10.LotSz = "1";
  mult10.MinSz = "1";
  // 0.107 base is 10.7 contracts; with a whole lot that must become 10, although 11 is nearer.
  OKXInstrument wholeLot = btc();
  wholeLot.LotSz = "1";
  wholeLot.MinSz = "1";
  OKXInstrument zeroLot = btc();
  zeroLot.LotSz = "0";
  OKXInstrument zeroVal = btc();
  zeroVal.CtVal = "0";
  // The quantity used with it is far above any likely minimum, yet the order still fails: an
  // unreadable minimum is an error, not an absent limit.
  OKXInstrument badMin = btc();
  badMin.MinSz = "abc";
  const Row rows[] = {
      {"1.5 contracts", btc(), 0.015, "1.5", true},
      {"floors to the lot", btc(), 0.0015, "0.1", true},
      {"below the minimum", btc(), 0.0009,
       "okx: 0.0009 base is 0.09 contracts, below the minimum order size 0.1 (lot 0.1); one "
       "contract is 0.01 base",
       false},
      {"blank multiplier is 1", blankMult, 0.015, "1.5", true},
      {"value x multiplier", mult10, 3.9, "3", true},
      {"whole lot never rounds up", wholeLot, 0.107, "10", true},
      {"zero quantity", btc(), 0, "okx: order quantity must be positive, got 0", false},
      {"negative quantity", btc(), -1, "okx: order quantity must be positive, got -1", false},
      {"zero lot", zeroLot, 1, "okx: BTC-USDT-SWAP has a non-positive lot size", false},
      {"zero contract value", zeroVal, 1, "okx: BTC-USDT-SWAP has a non-positive contract size",
       false},
      {"bad minimum", badMin, 1, R"(okx: "abc" is not a plain decimal number)", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = r.inst.contractsFor(r.base);
    ASSERT_EQ(got.has_value(), r.ok) << (got ? got->text : got.error().Text());
    if (r.ok) {
      EXPECT_EQ(got->text, r.want);
      // The text and the exact value are separate fields of OKXSize, so both are checked; a
      // formatting slip would leave the value right and the text wrong.
      EXPECT_EQ(got->contracts, ratOf(r.want));
    } else {
      EXPECT_EQ(got.error().Text(), r.want);
    }
  }
}

TEST(OkxInstrument, BaseFrom) {
  EXPECT_DOUBLE_EQ(*btc().baseFrom("1.5"), 0.015);
  // The blank becomes "0" before the parse; passed directly it would be refused.
  EXPECT_DOUBLE_EQ(*btc().baseFrom(orZero(" ")), 0);
  EXPECT_FALSE(btc().baseFrom("1e3").has_value());
  EXPECT_EQ(orZero("2"), "2");
}

TEST(OkxInstrument, RoundPrice) {
  struct Row {
    double price;
    std::string side;
    std::string want;
    bool ok;
  };
  // The 100.1 rows check that a price already on the grid does not move, even for a sell. The
  // "SELL" row pins that the side is compared exactly: upper case rounds down like a buy.
  const Row rows[] = {
      {100.06, "buy", "100", true},
      {100.06, "sell", "100.1", true},
      {100.1, "sell", "100.1", true},
      {100.1, "buy", "100.1", true},
      {100.06, "SELL", "100", true},
      {0.04, "buy", "okx: price 0.04 rounds to zero on tick 0.1", false},
      {0.04, "sell", "0.1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.side + " " + std::to_string(r.price));
    auto got = btc().roundPrice(r.price, r.side);
    ASSERT_EQ(got.has_value(), r.ok);
    EXPECT_EQ(r.ok ? *got : got.error().Text(), r.want);
  }
  OKXInstrument fine = btc();
  // The trailing zero must not count as a place. 2.34567 is 2345.67 steps of 0.001, raised to 2346
  // for the sell, and prints with three places.
  fine.TickSz = "0.0010";
  EXPECT_EQ(*fine.roundPrice(2.34567, "sell"), "2.346");
  OKXInstrument zeroTick = btc();
  zeroTick.TickSz = "0";
  EXPECT_EQ(zeroTick.roundPrice(1, "buy").error().Text(),
            "okx: BTC-USDT-SWAP has a non-positive tick size");
}

TEST(OkxAck, AcceptedOnlyWithOneTakenNamedRow) {
  auto ok = okxAcceptedAck(R"([{"ordId":"12","clOrdId":"c1","sCode":"0","sMsg":""}])");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->OrdID, "12");
  EXPECT_EQ(ok->ClOrdID, "c1");

  struct Row {
    std::string data;
    std::string want;
  };
  // The rows cover a wrong number of acknowledgements, a taken order with a blank id, and orders
  // the venue rejected. The rejected rows also have an empty ordId, and their texts show that the
  // row's code is reported first.
  const Row rows[] = {
      {R"([{"ordId":"1","sCode":"0"},{"ordId":"2","sCode":"0"}])",
       R"(okx: expected exactly one order ack, got 2 ([{"ordId":"1","sCode":"0"},{"ordId":"2","sCode":"0"}]))"},
      {"[]", "okx: expected exactly one order ack, got 0 ([])"},
      {"null", "okx: expected exactly one order ack, got 0 (null)"},
      {R"([{"ordId":"  ","sCode":"0"}])",
       R"(okx: the venue acknowledged the order with no ordId ([{"ordId":"  ","sCode":"0"}]); not treating it as placed)"},
      {R"([{"ordId":"","sCode":"51008","sMsg":"Insufficient"}])",
       "okx order on : code 0 the request was accepted but the ORDER was rejected (order sCode "
       "51008 Insufficient)"},
      {R"([{"ordId":"","sCode":"50011","sMsg":"busy"}])",
       "okx order on : code 0 the request was accepted but the ORDER was rejected (order sCode "
       "50011 busy): OKX rate limit reached; do not resend an order that was already sent, wait "
       "and read its state"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    auto got = okxAcceptedAck(r.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.want);
  }
  auto rejected = okxAcceptedAck(R"([{"sCode":"51008","sMsg":"x"}])");
  // The typed error must still be reachable from the returned one, so callers can act on SCode
  // instead of reading the text. Status stays 0 because okxAcceptedAck does not set it.
  const OKXAPIError* api = base::As<OKXAPIError>(rejected.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Path, "order");
  EXPECT_EQ(api->SCode, "51008");
  EXPECT_EQ(api->Status, 0);
  // sCode is read as text, so a JSON number fails the whole parse instead of being taken as a zero
  // code.
  auto bad = okxAcceptedAck(R"([{"sCode":0}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("okx: parse order ack: ", 0), 0u);
}

TEST(OkxClientOrderID, KeepsLettersAndDigitsOrGenerates) {
  EXPECT_EQ(okxClientOrderID("sig-42_A"), "sig42A");
  const std::string forty(40, 'a');
  EXPECT_EQ(okxClientOrderID(forty), std::string(32, 'a'));
  // The two bytes of the accented letter are both above the ASCII range and are dropped, along
  // with the dash.
  EXPECT_EQ(okxClientOrderID("caf\xc3\xa9-1"), "caf1");

  // Made up within one clock tick, two ids still differ.
  timeutil::SetClockForTest([] { return base::Time::UnixNano(1733000000123456789); });
  // Nothing in this input is a letter or digit, so the id is generated.
  const std::string gen = okxClientOrderID("-_-/ ");
  const std::string next = okxClientOrderID("-_-/ ");
  // The clock is put back before the checks, so the fixed time does not reach the code that
  // follows.
  timeutil::ResetClockForTest();
  EXPECT_EQ(gen.rfind("zelvor", 0), 0u) << gen;
  // Six letters of prefix plus twelve base-36 digits for a stamp of this size, well inside the
  // 32-character limit.
  EXPECT_EQ(gen.size(), 18u);
  EXPECT_NE(gen, next);
  EXPECT_EQ(okxClientOrderID("").rfind("zelvor", 0), 0u);
}

TEST(OkxStatus, Mapping) {
  struct Row {
    const char* in;
    const char* want;
  };
  // Mixed-case inputs show that case does not matter. The last two rows show that an empty or
  // unknown state comes back instead of being mapped to a known status.
  const Row rows[] = {{"filled", "filled"},
                      {"canceled", "cancelled"},
                      {"CANCELLED", "cancelled"},
                      {"mmp_canceled", "cancelled"},
                      {"Partially_Filled", "partial"},
                      {"LIVE", "pending"},
                      {"", ""},
                      {"something_new", "something_new"}};
  for (const Row& r : rows) EXPECT_EQ(okxStatus(r.in), r.want) << r.in;
}

TEST(OkxSymbols, InstIDAndPlatformSymbol) {
  EXPECT_EQ(*okxInstID("BTCUSDT"), "BTC-USDT-SWAP");
  EXPECT_EQ(*okxInstID("  btc-usdt "), "BTC-USDT-SWAP");
  EXPECT_EQ(*okxInstID("btc/usdt"), "BTC-USDT-SWAP");
  EXPECT_EQ(*okxInstID("BTC_USDT"), "BTC-USDT-SWAP");
  EXPECT_EQ(*okxInstID("BTC-USDT-SWAP"), "BTC-USDT-SWAP");
  // One has no base coin, one ends in USD and one in USDC; none may be turned into a USDT swap.
  for (const char* bad : {"USDT", "ETHUSD", "BTC-USDC"}) {
    auto got = okxInstID(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(),
              std::string("okx: \"") + bad +
                  "\" is not a linear USDT perpetual (only <BASE>USDT is supported; options, "
                  "inverse, spot and dated futures are refused)");
  }
  EXPECT_EQ(okxPlatformSymbol("BTC-USDT-SWAP"), std::optional<std::string>("BTCUSDT"));
  // A USD-margined id, an id without a base and a base containing a dash all have no platform
  // symbol.
  EXPECT_EQ(okxPlatformSymbol("BTC-USD-SWAP"), std::nullopt);
  EXPECT_EQ(okxPlatformSymbol("-USDT-SWAP"), std::nullopt);
  EXPECT_EQ(okxPlatformSymbol("A-B-USDT-SWAP"), std::nullopt);
}

// Gives each lookup test its own local server and an empty swap cache. Clients are built on demand
// and share that cache, since its key holds the base URL and not the client.
class OkxInstrumentLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOKXInstrumentCache();
    auto s = ScriptedServer::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null server_.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }
  void TearDown() override { resetOKXInstrumentCache(); }
  RestClient client(bool demo = false) {
    return RestClient({.apiKey = "k",
                       .apiSecret = "s",
                       .passphrase = "p",
                       .baseURL = server_->URL(),
                       .demo = demo});
  }
  // Wraps one row in a successful answer; an empty argument gives an empty data list, the case of
  // an unlisted instrument.
  static std::string rows(const std::string& row) {
    return R"({"code":"0","msg":"","data":[)" + row + "]}";
  }
  static constexpr char kPath[] = "/api/v5/public/instruments";
  static constexpr char kLive[] =
      R"({"instId":"BTC-USDT-SWAP","ctVal":"0.01","ctMult":"1","lotSz":"0.1","minSz":"0.1","tickSz":"0.1","ctType":"linear","state":"live"})";
  std::unique_ptr<ScriptedServer> server_;
  base::Context ctx_;
};

TEST_F(OkxInstrumentLookupTest, CachedAfterFirstSuccessUntilReset) {
  server_->Route("GET", kPath, Answer::JSON(200, rows(kLive)));
  auto first = instrument(ctx_, client(), "BTC-USDT-SWAP");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->TickSz, "0.1");
  // A demo connection on the same base URL shares the entry.
  ASSERT_TRUE(instrument(ctx_, client(true), "BTC-USDT-SWAP").has_value());
  auto reqs = server_->Requests();
  // Two lookups and one request: the second was answered from the cache.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "instType=SWAP&instId=BTC-USDT-SWAP");
  // The client does have credentials here, so their absence from the request comes from the lookup
  // asking for an unsigned call.
  EXPECT_FALSE(reqs[0].headers.Has("OK-ACCESS-KEY"));
  EXPECT_FALSE(reqs[0].headers.Has("OK-ACCESS-SIGN"));

  // A venue metadata reset (as after a transport swap) empties the cache.
  resetVenueMetadataCaches();
  ASSERT_TRUE(instrument(ctx_, client(), "BTC-USDT-SWAP").has_value());
  // The general reset reached this cache through the function that okxProcessCache registered,
  // without naming the OKX cache itself.
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(OkxInstrumentLookupTest, RefusalsAreNotCached) {
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  };
  // The first four are refused by the lookup's own checks. The last fails earlier, in the parse,
  // because ctVal must be a JSON string.
  const Row table[] = {
      {"empty", rows(""), "okx: instrument BTC-USDT-SWAP is not listed"},
      {"other id", rows(R"({"instId":"ETH-USDT-SWAP","ctType":"linear"})"),
       "okx: instrument BTC-USDT-SWAP is not listed"},
      {"inverse", rows(R"({"instId":"BTC-USDT-SWAP","ctType":"inverse"})"),
       R"(okx: BTC-USDT-SWAP is a "inverse" contract; only linear USDT swaps are supported)"},
      {"suspended", rows(R"({"instId":"BTC-USDT-SWAP","ctType":"linear","state":"suspend"})"),
       R"(okx: BTC-USDT-SWAP is not live (state "suspend"))"},
      {"numeric field", rows(R"({"instId":"BTC-USDT-SWAP","ctVal":0.01})"),
       "okx: parse instruments: "},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    // Each row scripts its own answer, so a refusal left in the cache would show up as the wrong
    // text for the next row.
    server_->Once("GET", kPath, Answer::JSON(200, r.body));
    auto got = instrument(ctx_, client(), "BTC-USDT-SWAP");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().rfind(r.want, 0), 0u) << got.error().Text();
  }
  // The HTTP status is 200, but the code in the body is an error, so the failure comes from the
  // client before any row is read.
  server_->Once("GET", kPath, Answer::JSON(200, R"({"code":"51001","msg":"no such"})"));
  auto refused = instrument(ctx_, client(), "BTC-USDT-SWAP");
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(base::As<OKXAPIError>(refused.error()), nullptr);
  // Every failure above was asked again; the next success is fetched too.
  server_->Route("GET", kPath, Answer::JSON(200, rows(kLive)));
  ASSERT_TRUE(instrument(ctx_, client(), "BTC-USDT-SWAP").has_value());
  ASSERT_TRUE(instrument(ctx_, client(), "BTC-USDT-SWAP").has_value());
  // Five table rows, the refused code and the first success make seven requests; the last lookup
  // is a cache hit and adds none.
  EXPECT_EQ(server_->RequestCount(), std::size(table) + 2);
}

TEST_F(OkxInstrumentLookupTest, ConcurrentLookupsAndResets) {
  server_->Route("GET", kPath, Answer::JSON(200, rows(kLive)));
  std::vector<std::thread> threads;
  // Counted atomically in the threads and checked once after the join.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      RestClient c = client(i % 2 == 0);
      for (int j = 0; j < 5; ++j) {
        if (!instrument(ctx_, c, "BTC-USDT-SWAP").has_value()) ++failures;
        // A single reset in the middle of the run makes the lookups write to the cache again while
        // other threads are reading it.
        if (i == 0 && j == 2) resetOKXInstrumentCache();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(server_->RequestCount(), 1u);
  // Eight threads make 40 lookups. The exact count depends on timing, but a thread can miss at
  // most once before the reset and once after it, so fewer than 40 requests proves the cache was
  // used.
  EXPECT_LT(server_->RequestCount(), 40u);
}

TEST_F(OkxInstrumentLookupTest, BaseURLsKeepSeparateEntries) {
  server_->Route("GET", kPath, Answer::JSON(200, rows(kLive)));
  auto other = ScriptedServer::Start();
  ASSERT_TRUE(other.has_value());
  (*other)->Route(
      "GET", kPath,
      Answer::JSON(200, rows(R"({"instId":"BTC-USDT-SWAP","ctVal":"0.001","ctType":"linear"})")));
  ASSERT_TRUE(instrument(ctx_, client(), "BTC-USDT-SWAP").has_value());
  // This client has no credentials, which the public listing does not need. Its row has no state
  // either, and a blank state counts as tradable.
  auto second = instrument(ctx_, RestClient({.baseURL = (*other)->URL()}), "BTC-USDT-SWAP");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // The first server's row says 0.01, so this value can only have come from the second server.
  EXPECT_EQ(second->CtVal, "0.001");
  EXPECT_EQ((*other)->RequestCount(), 1u);
}

}  // namespace
}  // namespace zelvor::broker::okx
