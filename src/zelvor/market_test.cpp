/*
 * Runs the market and prop-firm calls through a real client against a fake cloud server on
 * loopback, and checks both what the caller gets back and which requests went out. A test first
 * gives the fake an answer for a path, then makes the call, then reads the recorded requests for
 * the exact query or body. The freshness and formatting rules of BuildMarketConditions are tested
 * without a server, from JSON text decoded into the answer type. The failure cases matter as much
 * as the good ones: they fix which answers are errors, which mean "none", and which calls must
 * send nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/fake_cloud.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {
namespace market_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;

// The path is kept without its query: answers are set and requests looked up by path, and the
// query is compared on its own from the recorded request.
constexpr std::string_view kPricePath = "/api/v1/helmward/market/price";

// Bad text is reported with EXPECT, which does not stop the test, so a null-like default Value is
// returned in its place. The message after << is evaluated only on failure, so error() is not read
// from a good result.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : json::Value();
}

// GoogleTest builds a new fixture object for each test, so answers, tokens and recorded requests
// do not carry over from one test to the next.
class MarketTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the URL of a running server, and it needs tokens issued by
  // that same server before the first call. If the server does not start, the ASSERT ends SetUp
  // and GoogleTest skips the test body, so cloud_ is not used while null.
  void SetUp() override {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = NewClient(cloud_->URL());
    auto t = cloud_->IssueTokens();
    client_->SetTokens(t.access, t.refresh);
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // it talks to goes away.
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Background();
};

TEST_F(MarketTest, PriceOfASymbol) {
  cloud_->SetMarketData(std::string(kPricePath), parse(R"({"symbol":"BTC/USD","price":64250.5,
      "source":"binance","as_of":"2025-03-01T12:00:00Z"})"));
  auto p = client_->MarketPrice(ctx_, "BTC/USD");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Symbol, "BTC/USD");
  EXPECT_EQ(p->Price, 64250.5);
  EXPECT_EQ(p->Source, "binance");
  EXPECT_EQ(p->AsOf.RFC3339Nano(), "2025-03-01T12:00:00Z");
  auto reqs = cloud_->RequestsTo(kPricePath);
  ASSERT_EQ(reqs.size(), 1u);
  // The slash must be escaped as %2F, which shows that the symbol goes through QueryEscape and is
  // not pasted into the path as it is.
  EXPECT_EQ(reqs[0].query, "symbol=BTC%2FUSD");

  // Ticker calls the same client method and hands on only the number. It sends a request of its
  // own, so this comes after the check that exactly one was recorded.
  auto t = Ticker(client_).GetTicker(ctx_, "BTC/USD");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, 64250.5);
}

TEST_F(MarketTest, NoUsablePriceIsAFailure) {
  // A blank symbol sends nothing.
  auto blank = client_->MarketPrice(ctx_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "market price: symbol required");
  EXPECT_TRUE(cloud_->RequestsTo(kPricePath).empty());

  // Three ways to have no usable price: 0, no price at all, and -3. The missing one leaves the
  // field at its initial 0, so a single test for "greater than 0" catches all of them.
  for (std::string_view answer : {R"({"symbol":"ETHUSDT","price":0})", R"({"symbol":"ETHUSDT"})",
                                  R"({"symbol":"ETHUSDT","price":-3})"}) {
    cloud_->SetMarketData(std::string(kPricePath), parse(answer));
    auto p = client_->MarketPrice(ctx_, "ETHUSDT");
    ASSERT_FALSE(p) << answer;
    EXPECT_EQ(p.error().Text(), "market price: server returned no usable price for ETHUSDT");
    auto t = Ticker(client_).GetTicker(ctx_, "ETHUSDT");
    ASSERT_FALSE(t);
    // Ticker passes the client's error on unchanged, with no prefix of its own, so both texts must
    // be equal.
    EXPECT_EQ(t.error().Text(), p.error().Text());
  }

  // The null client is tested before it is used, so an unwired Ticker gives an error instead of a
  // crash.
  auto unwired = Ticker(nullptr).GetTicker(ctx_, "ETHUSDT");
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().Text(), "ticker: no server client wired");
}

// ---- candles ----

TEST_F(MarketTest, CandlesInTheAnswersOrder) {
  constexpr std::string_view kPath = "/api/v1/helmward/market/candles";
  // The later candle is put first on purpose: 12:01 before 12:00 must come back in that order, so
  // a sort added to MarketCandles would fail here. A caller that needs time order has to sort for
  // itself.
  cloud_->SetMarketData(std::string(kPath), parse(R"({"candles":[
      {"open_time":"2025-03-01T12:01:00Z","open":2,"high":3,"low":1.5,"close":2.5,"volume":10},
      {"open_time":"2025-03-01T12:00:00Z","open":1,"high":2,"low":0.5,"close":2,"volume":0}]})"));
  auto c = MarketCandles(*client_, ctx_, "BTC USD", 90);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].OpenTime.RFC3339Nano(), "2025-03-01T12:01:00Z");
  EXPECT_EQ((*c)[0].Open, 2);
  EXPECT_EQ((*c)[0].High, 3);
  EXPECT_EQ((*c)[0].Low, 1.5);
  EXPECT_EQ((*c)[0].Close, 2.5);
  EXPECT_EQ((*c)[0].Volume, 10);
  EXPECT_EQ((*c)[1].OpenTime.RFC3339Nano(), "2025-03-01T12:00:00Z");
  auto reqs = cloud_->RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  // In a query a space is written as +, so "BTC USD" becomes BTC+USD.
  EXPECT_EQ(reqs[0].query, "symbol=BTC+USD&lookback_minutes=90");

  auto blank = MarketCandles(*client_, ctx_, " \t", 90);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "market candles: symbol required");
  // The count is still 1 from the call above, which proves that the blank symbol was refused
  // before any request.
  EXPECT_EQ(cloud_->RequestsTo(kPath).size(), 1u);

  // An answer without candles is no candles, not a failure.
  cloud_->SetMarketData(std::string(kPath), parse("{}"));
  auto none = MarketCandles(*client_, ctx_, "BTCUSDT", 5);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

// ---- market conditions ----

constexpr std::string_view kTechnicals = R"({"symbol":"BTCUSDT","current_price":65000,
    "price_change_24h":-1.25,"volume_24h":123456.5,"rsi_14":55.55,"macd_line":12.3456789,
    "macd_signal":null,"macd_histogram":-0.0000004,"sma_20":64000.123456789,"trend":"bullish",
    "fetched_at":"2025-03-01T12:00:00Z","newest_bar_at":"2025-03-01T11:59:00Z"})";

// Covers the age limit of 7200 seconds and the text format of each signal. The same technicals and
// derivatives are used in all cases; only the ages change, so a difference in the result can come
// only from the freshness rule.
TEST(MarketConditionsTest, OnlyFreshBlocksAreUsed) {
  struct Case {
    std::string name;
    std::string ages;  // the "ages" object
    bool technicals;
    bool derivatives;
  };
  // The age is cut to whole seconds before it is compared: 7200.9 becomes 7200 and still counts as
  // fresh, while 7201 is over the limit. The last case gives the two blocks different ages, so one
  // stale block must not drop the other.
  const Case cases[] = {
      {"no ages", "{}", true, true},
      {"7200.9 s drops its fraction",
       R"({"technicals":{"age_seconds":7200.9,"known_age":true},
           "derivatives":{"age_seconds":7200,"known_age":true}})",
       true, true},
      {"7201 s is stale",
       R"({"technicals":{"age_seconds":7201,"known_age":true},
           "derivatives":{"age_seconds":9000,"known_age":true}})",
       false, false},
      {"an unknown age is always used",
       R"({"technicals":{"age_seconds":99999,"known_age":false},
           "derivatives":{"age_seconds":99999,"known_age":false}})",
       true, true},
      {"each block by its own age",
       R"({"technicals":{"age_seconds":10,"known_age":true},
           "derivatives":{"age_seconds":86400,"known_age":true}})",
       true, false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"symbol":"BTCUSDT","technicals":)") +
                             std::string(kTechnicals) +
                             R"(,"derivatives":{"funding_rate":0.0001234567,"open_interest":)"
                             R"(98765.5},"ages":)" +
                             c.ages + "}";
    auto answer = json::Unmarshal<MarketConditionsAnswer>(text);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
    const MarketConditions mc = BuildMarketConditions(*answer);
    EXPECT_EQ(mc.Symbol, "BTCUSDT") << c.name;
    EXPECT_EQ(mc.HasTechnicals, c.technicals) << c.name;
    EXPECT_EQ(mc.Technicals.has_value(), c.technicals) << c.name;
    if (c.technicals) {
      EXPECT_EQ(mc.PriceChange24h, -1.25) << c.name;
      EXPECT_EQ(mc.Volume24h, 123456.5) << c.name;
      EXPECT_EQ(mc.Technicals->CurrentPrice, 65000) << c.name;
      // The texts depend on the number of decimals: 12.3456789 with six gives 12.345679. 55.55
      // gives 55.5, not 55.6, because the nearest double lies just below it. -0.0000004 rounds to
      // zero but keeps its minus sign. The null macd_signal has no entry here, as
      // BuildMarketConditions does not turn that field into a signal.
      const std::map<std::string, std::string> want = {{"Trend", "bullish"},
                                                       {"RSI", "55.5"},
                                                       {"SMA20", "64000.12345679"},
                                                       {"MACD", "12.345679"},
                                                       {"MACD histogram", "-0.000000"}};
      EXPECT_EQ(mc.Signals, want) << c.name;
    } else {
      // A stale block leaves the numbers at 0, which looks the same as a true reading of 0;
      // HasTechnicals is what tells the two apart.
      EXPECT_EQ(mc.PriceChange24h, 0) << c.name;
      EXPECT_EQ(mc.Volume24h, 0) << c.name;
      EXPECT_TRUE(mc.Signals.empty()) << c.name;
    }
    // 98765.5 lies exactly between two whole numbers and is rounded to the even one, 98766. A
    // stale block gives an empty text, without even the heading.
    EXPECT_EQ(
        mc.DerivativesContext,
        c.derivatives ? "## Derivatives\n- Funding Rate: 0.000123\n- Open Interest: 98766\n" : "")
        << c.name;
  }
}

TEST(MarketConditionsTest, AbsentIndicatorsLeaveNoSignalWhileZeroesDo) {
  // null and absent indicators and an empty trend give no entry; a present 0 is a reading.
  auto answer = json::Unmarshal<MarketConditionsAnswer>(
      R"({"symbol":"ETHUSDT","technicals":{"rsi_14":null,"sma_20":0,"trend":""}})");
  ASSERT_TRUE(answer) << answer.error().Text();
  const MarketConditions mc = BuildMarketConditions(*answer);
  // The flag follows the presence of the block, not the number of indicators in it, so it is true
  // even when hardly anything could be read.
  EXPECT_TRUE(mc.HasTechnicals);
  EXPECT_EQ(mc.Signals, (std::map<std::string, std::string>{{"SMA20", "0.00000000"}}));
  EXPECT_EQ(mc.DerivativesContext, "");

  auto bare = json::Unmarshal<MarketConditionsAnswer>(R"({"symbol":"ETHUSDT","technicals":null})");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(BuildMarketConditions(*bare).HasTechnicals);
}

TEST_F(MarketTest, MarketConditionsOverLoopback) {
  constexpr std::string_view kPath = "/api/v1/helmward/market-conditions";
  // This answer has neither ages nor derivatives. A block without an age counts as fresh, so the
  // technicals are still used.
  cloud_->SetMarketData(
      std::string(kPath),
      parse(std::string(R"({"symbol":"BTC/USDT","technicals":)") + std::string(kTechnicals) + "}"));
  auto mc = GetMarketConditions(*client_, ctx_, "BTC/USDT");
  ASSERT_TRUE(mc) << mc.error().Text();
  EXPECT_EQ(mc->Symbol, "BTC/USDT");
  EXPECT_TRUE(mc->HasTechnicals);
  EXPECT_EQ(mc->Signals.at("RSI"), "55.5");
  EXPECT_EQ(mc->Technicals->NewestBarAt.RFC3339Nano(), "2025-03-01T11:59:00Z");
  EXPECT_FALSE(mc->Technicals->MACDSignal.has_value());
  auto reqs = cloud_->RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "symbol=BTC%2FUSDT");

  // A failure of the service is a failure, with nothing built.
  cloud_->AnswerOnce("GET", kPath, Answer::JSON(503, R"({"detail":"busy"})"));
  auto down = GetMarketConditions(*client_, ctx_, "BTC/USDT");
  ASSERT_FALSE(down);
  // base::As finds the StatusError in the returned error, so the HTTP status is still there for a
  // caller that wants to act on it.
  auto status = base::As<StatusError>(down.error());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, 503);
}

// ---- signal summary ----

TEST_F(MarketTest, SignalsSummaryDecodesFieldByField) {
  constexpr std::string_view kPath = "/api/v1/helmward/signals/summary";
  // Mixes good values with a text for a number, a null, a fraction for an integer and an unknown
  // key. None of these may spoil its neighbours, since the answer is first read as a map of raw
  // values and each field is then decoded alone.
  cloud_->SetAnswer("GET", std::string(kPath),
                    Answer::JSON(200, R"({"bias_score":"0.4","total_signals":12,
                        "bullish_count":null,"bearish_count":2.5,"overall_bias":"bullish",
                        "confluence_level":"","unknown":[1]})"));
  auto s = SignalsSummary(*client_, ctx_, "ETH/USDT", -1, "all");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Symbol, "ETH/USDT");        // the requested symbol when none is answered
  EXPECT_FALSE(s->BiasScore.has_value());  // a text where a number belongs is left out
  EXPECT_EQ(s->TotalSignals, 12);
  EXPECT_FALSE(s->BullishCount.has_value());  // null
  EXPECT_FALSE(s->BearishCount.has_value());  // not an integer
  EXPECT_EQ(s->OverallBias, "bullish");
  EXPECT_EQ(s->ConfluenceLevel, "");  // an empty text is a value
  // Written back as JSON, a value that was left out appears as null rather than vanishing, and the
  // unknown key is gone because only the declared fields are written.
  auto out = json::Marshal(*s);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"({"symbol":"ETH/USDT","bias_score":null,"confluence_level":"",)"
                  R"("overall_bias":"bullish","total_signals":12,"bullish_count":null,)"
                  R"("bearish_count":null})");

  cloud_->SetAnswer("GET", std::string(kPath),
                    Answer::JSON(200, R"({"symbol":"ETHUSDT","bias_score":-0.25})"));
  auto s2 = SignalsSummary(*client_, ctx_, "ETH/USDT", 6, "4h");
  ASSERT_TRUE(s2) << s2.error().Text();
  EXPECT_EQ(s2->Symbol, "ETHUSDT");
  EXPECT_EQ(s2->BiasScore, -0.25);

  auto s3 = SignalsSummary(*client_, ctx_, "ETH", 0, "");
  ASSERT_TRUE(s3) << s3.error().Text();

  auto reqs = cloud_->RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 3u);
  // The call passed -1 hours and "all": hours of 0 or below become 24, and "all" adds no interval
  // to the query. The third call, with 0 and an empty interval, ends up the same way.
  EXPECT_EQ(reqs[0].query, "symbol=ETH%2FUSDT&hours=24");
  EXPECT_EQ(reqs[1].query, "symbol=ETH%2FUSDT&hours=6&interval=4h");
  EXPECT_EQ(reqs[2].query, "symbol=ETH&hours=24");

  // An answer that is not an object fails as a whole.
  cloud_->AnswerOnce("GET", kPath, Answer::JSON(200, "[1,2]"));
  // Decoding field by field needs an object to start from; an array cannot fill the map, so here
  // the error reaches the caller.
  auto bad = SignalsSummary(*client_, ctx_, "ETH", 24, "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("decode response"));
}

// ---- options preview ----

TEST_F(MarketTest, OptionsPreviewPassesRawJSONBothWays) {
  constexpr std::string_view kPath = "/api/v1/options/preview";
  const std::string request = R"({"underlying":"BTC","legs":[{"strike":70000}]})";
  cloud_->AnswerOnce("POST", kPath, Answer::JSON(200, R"({"premium_usd":812.5,"ok":true})"));
  auto preview = OptionsPreview(*client_, ctx_, request);
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->Text(), R"({"premium_usd":812.5,"ok":true})");
  // The body must arrive exactly as it was passed in, without being parsed and written again.
  EXPECT_EQ(cloud_->Received("POST", kPath), std::vector<std::string>{request});

  cloud_->EmptyNext("POST", kPath);
  auto empty = OptionsPreview(*client_, ctx_, request);
  // An empty body is a success, so a caller has to check IsEmpty before reading the answer as
  // JSON.
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->IsEmpty());

  // The status is 200, so only the JSON check on the body can turn this page into an error.
  cloud_->AnswerOnce("POST", kPath, Answer::Text(200, "<html>proxy</html>"));
  auto html = OptionsPreview(*client_, ctx_, request);
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error().Text(), ::testing::HasSubstr("decode response"));
}

// ---- prop firm ----

constexpr std::string_view kActivePath = "/api/v1/prop-firm/evaluations/active";

TEST_F(MarketTest, ActiveEvaluation) {
  cloud_->SetAnswer("GET", std::string(kActivePath),
                    Answer::JSON(200, R"({"id":"ev-1","firm_name":"FTMO","tier":"100k",
                        "status":"active","connection_id":"c-7","account_size":100000,
                        "enforce_gate":true})"));
  auto ev = ActiveEvaluation(*client_, ctx_);
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->ID, "ev-1");
  EXPECT_EQ((*ev)->FirmName, "FTMO");
  EXPECT_EQ((*ev)->Tier, "100k");
  EXPECT_EQ((*ev)->Status, "active");
  EXPECT_EQ((*ev)->ConnectionID, "c-7");
  EXPECT_EQ((*ev)->AccountSize, 100000);
  EXPECT_TRUE((*ev)->EnforceGate);

  // Absent optional texts stay absent; present empty ones are empty texts.
  cloud_->AnswerOnce("GET", kActivePath,
                     Answer::JSON(200, R"({"id":"ev-2","connection_id":"","status":"active"})"));
  auto bare = ActiveEvaluation(*client_, ctx_);
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_FALSE((*bare)->Tier.has_value());
  EXPECT_EQ((*bare)->ConnectionID, "");
  EXPECT_FALSE((*bare)->EnforceGate);

  struct Case {
    std::string name;
    Answer answer;
  };
  // Four answers that mean "no active evaluation". The 404 is recognised by its error, the other
  // three by an id that is empty once trimmed, whatever else the answer holds.
  const Case none[] = {
      {"404", Answer::JSON(404, R"({"detail":"no active evaluation"})")},
      {"blank id", Answer::JSON(200, R"({"id":"  ","firm_name":"FTMO"})")},
      {"no id", Answer::JSON(200, R"({"firm_name":"FTMO"})")},
      {"empty body", Answer{}},
  };
  for (const Case& c : none) {
    cloud_->AnswerOnce("GET", kActivePath, c.answer);
    auto r = ActiveEvaluation(*client_, ctx_);
    // The result has two layers: the outer one says whether the call worked, the inner one whether
    // there is an evaluation. Both must be checked before the value is read.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(r->has_value()) << c.name;
  }

  // Only a 404 is read as "none"; a 500 must stay an error, or an outage would look like a user
  // without an evaluation.
  cloud_->AnswerOnce("GET", kActivePath, Answer::JSON(500, "boom"));
  auto failed = ActiveEvaluation(*client_, ctx_);
  ASSERT_FALSE(failed);
  auto status = base::As<StatusError>(failed.error());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, 500);

  // Unlike the signal summary, an evaluation is decoded as a whole, so one value of the wrong type
  // fails the call.
  cloud_->AnswerOnce("GET", kActivePath, Answer::JSON(200, R"({"id":42})"));
  auto wrong = ActiveEvaluation(*client_, ctx_);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), ::testing::HasSubstr("decode response"));
}

TEST_F(MarketTest, RiskStatus) {
  // The id "ev/1 x" holds a slash and a space. In a path the space becomes %20, not + as in a
  // query, and the escaped slash keeps the id from splitting into two segments.
  const std::string path = "/api/v1/prop-firm/evaluations/ev%2F1%20x/risk";
  // The drawdown leaves out several keys, and the fields without a key keep their defaults.
  cloud_->SetAnswer("GET", path, Answer::JSON(200, R"({"evaluation_id":"ev/1 x","firm_name":"FTMO",
      "daily_loss":{"enabled":true,"used":200,"limit":500,"remaining":300,"used_pct":40,
                    "level":"warn","data_gap":false},
      "drawdown":{"enabled":false,"remaining":1000,"data_gap":true},
      "current_equity":99800.5,"current_balance":100000,"equity_source":"venue",
      "equity_stale":true,"data_gap":true,"data_complete":false})"));
  auto st = RiskStatus(*client_, ctx_, "ev/1 x");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(st->has_value());
  // The first star opens the result, the second the optional. The reference points into st, so st
  // has to stay alive while s is used.
  const PropFirmRiskStatus& s = **st;
  EXPECT_EQ(s.EvaluationID, "ev/1 x");
  EXPECT_EQ(s.FirmName, "FTMO");
  EXPECT_FALSE(s.Tier.has_value());
  EXPECT_TRUE(s.DailyLoss.Enabled);
  EXPECT_EQ(s.DailyLoss.Used, 200);
  EXPECT_EQ(s.DailyLoss.Limit, 500);
  EXPECT_EQ(s.DailyLoss.Remaining, 300);
  EXPECT_EQ(s.DailyLoss.UsedPct, 40);
  EXPECT_EQ(s.DailyLoss.Level, "warn");
  EXPECT_FALSE(s.DailyLoss.DataGap);
  EXPECT_FALSE(s.Drawdown.Enabled);
  EXPECT_EQ(s.Drawdown.Remaining, 1000);
  EXPECT_TRUE(s.Drawdown.DataGap);
  EXPECT_EQ(s.CurrentEquity, 99800.5);
  EXPECT_EQ(s.CurrentBalance, 100000);
  EXPECT_EQ(s.EquitySource, "venue");
  EXPECT_TRUE(s.EquityStale);
  EXPECT_TRUE(s.DataGap);
  EXPECT_FALSE(s.DataComplete);
  EXPECT_EQ(cloud_->CountOf("GET", path), 1u);  // the id is one escaped path segment

  // Ids that would name another path are refused before anything is sent.
  cloud_->ClearRequests();
  for (std::string_view id : {"", ".", ".."}) {
    auto r = RiskStatus(*client_, ctx_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(),
              base::Sprintf("prop-firm risk status: invalid evaluation id %q", id));
  }
  EXPECT_TRUE(cloud_->Requests().empty());

  const std::string ev9 = "/api/v1/prop-firm/evaluations/ev-9/risk";
  cloud_->EmptyNext("GET", ev9);
  auto empty = RiskStatus(*client_, ctx_, "ev-9");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE(empty->has_value());

  // A 404 is an error here, while ActiveEvaluation reads it as "none": this call names a
  // particular evaluation, and only an empty body gives an empty optional.
  cloud_->AnswerOnce("GET", ev9, Answer::JSON(404, R"({"detail":"gone"})"));
  auto gone = RiskStatus(*client_, ctx_, "ev-9");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));

  cloud_->AnswerOnce("GET", ev9, Answer::JSON(502, "bad gateway"));
  auto bad = RiskStatus(*client_, ctx_, "ev-9");
  ASSERT_FALSE(bad);
  auto status = base::As<StatusError>(bad.error());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, 502);
  // The error also keeps the body as it was sent, even though it is not JSON.
  EXPECT_EQ(status->Body, "bad gateway");
}

}  // namespace market_test
}  // namespace zelvor::zelvor
