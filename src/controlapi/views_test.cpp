/*
 * Checks the read-only views by setting up stores, a clock and scripted sources, then comparing
 * the JSON the routes answer. ViewsTest owns the twin store, the two possible price sources and
 * the time that the code under test sees; a test opens twins, hands whichever of these it needs to
 * an apiFixture and reads the rows back by leg. AccountViewTest adds a counted refresh hook, so a
 * test can tell a stored summary from a fresh one. Time moves only when a test writes to the
 * shared clock value, and a fixture already running sees the change on its next request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The poller's answers about twins, scripted per symbol.
class scriptedInspector : public twinInspector {
 public:
  std::map<std::string, std::string> notAdjustable;  // symbol -> reason
  // Only the presence of the key counts: a symbol mapped to false is refused just like one mapped
  // to true.
  std::map<std::string, bool> notClosable;
  // A symbol not listed here reports "venue", the same value basePositionRow starts from, so a
  // test must list another source to see the override.
  std::map<std::string, std::string> sizeSource;
  std::map<std::string, double> quotes;  // absent: the quote fails
  // Counts TwinQuote calls only, failed ones included; the other three questions leave it alone. A
  // zero therefore means that this source priced no row, not that it was never used.
  std::atomic<int> asked{0};

  std::pair<bool, std::string> CanAdjustTwin(const store::Twin& t) override {
    auto it = notAdjustable.find(t.Symbol);
    if (it == notAdjustable.end()) return {true, ""};
    return {false, it->second};
  }
  bool CanCloseTwin(const store::Twin& t) override { return !notClosable.contains(t.Symbol); }
  std::string TwinSizeSource(const base::Context&, const store::Twin& t) override {
    auto it = sizeSource.find(t.Symbol);
    return it == sizeSource.end() ? "venue" : it->second;
  }
  // A missing symbol gives an error rather than a price of 0, though addPositionPrice turns both
  // into price_feed false with no mark.
  base::Result<double> TwinQuote(const base::Context&, const store::Twin& t) override {
    ++asked;
    auto it = quotes.find(t.Symbol);
    if (it == quotes.end()) return base::Unexpected(base::Errorf("no quote for %s", t.Symbol));
    return it->second;
  }
};

// Gives one price for every symbol. Left at its default of 0 the quote succeeds, but a row treats
// any price that is not above zero as no feed, so a test that wants a mark must set it.
class fixedQuoter : public symbolQuoter {
 public:
  double price = 0;
  std::atomic<int> asked{0};
  base::Result<double> Quote(const base::Context&, const std::string&) override {
    ++asked;
    return price;
  }
};

// A body that does not parse marks the test as failed and comes back as an empty Value, so the
// caller goes on to its own checks.
Value viewBody(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(Value());
}

// Keeps a key that was left out ("<absent>") apart from one written as null ("null"). The rows use
// both: a stop that does not exist is null, while a number that is not finite is left out.
std::string viewDump(const Value* v) {
  if (v == nullptr) return "<absent>";
  return v->Dump().value_or("<bad>");
}

// Twenty hours before the options of the expiry test run out, and the time each test starts at.
const base::Time kViewNow = base::Time::Date(2025, 3, 6, 12, 0, 0);

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now on every call, so a test can move time under a fixture that is already
    // built. The function holds this, which is why TearDown must put the real clock back before
    // the object goes.
    timeutil::SetClockForTest([this] { return base::Time::UnixNano(now.load()); });
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  void openTwin(store::Twin t) {
    // Copied first because the order in which arguments are evaluated is not fixed: a symbol read
    // from t in the same call could already have been moved away.
    const std::string symbol = t.Symbol;
    auto r = twins->Open(symbol, std::move(t));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // The rows of "/positions" by leg.
  std::map<std::string, Value> rows(apiFixture& f) {
    net::Response r = f.authed("GET", "/positions");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, Value> out;
    Value doc = viewBody(r);
    const Value* list = doc.Get("positions");
    EXPECT_TRUE(list != nullptr && list->IsArray()) << r.body;
    if (list == nullptr) return out;
    for (const Value& row : list->Items()) {
      // Two rows with the same leg would fall into one entry, so the size checks in the tests also
      // catch a clash of legs. The map sorts by itself, so the order of the answer is lost here.
      out[std::string(row.Get("leg")->StringView().value_or(""))] = row;
    }
    return out;
  }

  std::atomic<std::int64_t> now{kViewNow.UnixNano()};
  // Shared by every apiFixture a test builds, so twins opened once show up in each; the next test
  // gets a new fixture object and an empty store.
  std::shared_ptr<store::TwinStore> twins = std::make_shared<store::TwinStore>();
  std::shared_ptr<scriptedInspector> inspector = std::make_shared<scriptedInspector>();
  std::shared_ptr<fixedQuoter> kernel = std::make_shared<fixedQuoter>();
};

// The four twins cover the outcomes of stopEnforcer (venue, app and none, the last reached in two
// ways) and the ways a row can be priced, and each has a leg of a different shape.
TEST_F(ViewsTest, PositionRowsSayWhoHoldsTheStopAndHowTheTradeStands) {
  const base::Time opened = base::Time::Date(2025, 3, 1, 9, 30, 0, 500000000);
  // A long on the venue's stop, its resting order known; the cloud record is there.
  openTwin({.Slug = "alpha",
            .Symbol = "BTCUSDT",
            .Side = "long",
            .EntryPrice = 100,
            .Qty = 2,
            .Stop = 90,
            .TP = 130,
            .RealRecordID = "r1",
            .OpenedAt = opened,
            .ProtectOrderID = "sl-1",
            .Origin = "local",
            .ConnectionID = "c1"});
  // A short with no stop at all, from a mirror; no cloud record.
  openTwin({.Slug = "beta",
            .Symbol = "ETHUSDT",
            .Side = "short",
            .EntryPrice = 100,
            .Qty = 1,
            .OpenedAt = opened,
            .Origin = "mirror",
            .ExchangePositionID = "t9"});
  // The venue lost the stop; the app holds one of its own. Its open report got no answer yet
  // and is sent again until it does: the cloud record is on its way, not lost.
  openTwin({.Slug = "alpha",
            .Symbol = "SOLUSDT",
            .Side = "long",
            .EntryPrice = 50,
            .Qty = 1,
            .Stop = 45,
            .OpenedAt = opened,
            .SyntheticStop = 46,
            .StopNotAtVenue = true,
            .ProtectOrderID = "sl-2",
            .OpenReportKey = "open-sol-1",
            .OpenReport = base::json::RawMessage(R"({"symbol":"SOLUSDT"})")});
  // A stop but no entry price: the venue's stop cannot be judged, and nothing else holds one.
  openTwin({.Slug = "alpha",
            .Symbol = "XRPUSDT",
            .Side = "long",
            .Qty = 1,
            .Stop = 1,
            .OpenedAt = opened,
            .SizeUnknownReason = "size lost"});
  // A close of it waits on this app's stop whose cancel the venue refused.
  ASSERT_TRUE(twins->Resting().WaitOn({.Venue = "binance",
                                       .Market = "XRPUSDT",
                                       .Side = "long",
                                       .OrderID = "sl-9",
                                       .State = std::string(store::kRestingCancelUnsettled),
                                       .Why = "cancel refused"},
                                      opened));
  // BTC and ETH get the same mark on the same entry, so only the side decides the sign: (90 - 100)
  // / 100 * 100 is -10 for the long and turns to 10 for the short. SOL has no quote, so its row
  // has no feed; XRP has one but no entry to measure a profit from.
  inspector->quotes = {{"BTCUSDT", 90}, {"ETHUSDT", 90}, {"XRPUSDT", 2}};
  inspector->notAdjustable = {{"ETHUSDT", "the venue cannot move this stop"}};
  inspector->notClosable = {{"XRPUSDT", true}};
  inspector->sizeSource = {{"SOLUSDT", "app_record"}};

  apiFixture f(false, {.twins = twins, .positions = inspector, .executor = kernel});
  auto got = rows(f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(kernel->asked, 0) << "the poller prices the rows while the tapes are not pinned";

  // A leg is the symbol and side, then the connection and the exchange position id where they are
  // not empty. This twin has only a connection, the ETH one only a position id, and the other two
  // end after the side.
  const Value& btc = got["BTCUSDT|long|c1"];
  // Comparing the whole text fixes the order of the keys and shows what must not be there: no
  // option keys, no reason for being unadjustable, and no close_waits_on, since the waiting order
  // is for another symbol.
  EXPECT_EQ(btc.Dump().value_or(""),
            R"({"leg":"BTCUSDT|long|c1","symbol":"BTCUSDT","agent_slug":"alpha","side":"long",)"
            R"("connection_id":"c1","exchange_position_id":"","entry_price":100,"qty":2,)"
            R"("stop":90,"tp":130,"opened_at":"2025-03-01T09:30:00.5Z","protected":true,)"
            R"("entry_price_known":true,"can_close":true,"origin":"local","desktop_trail":null,)"
            R"("tracking_lost":false,"stop_enforcer":"venue","size_source":"venue",)"
            R"("size_unknown_reason":"","venue_stop_order_id":"sl-1","adjustable":true,)"
            R"("price_feed":true,"mark_price":90,"pnl_pct":-10})");

  // SOL was opened with no origin and still reads "mirror", because originLabel calls everything
  // but "local" that. Its ProtectOrderID is set too, yet no venue_stop_order_id appears, as the
  // venue no longer holds the stop.
  const struct {
    std::string leg;
    std::map<std::string, std::string> want;  // key -> dumped value, "<absent>" when left out
  } cases[] = {
      {"ETHUSDT|short|t9",
       {{"origin", R"("mirror")"},
        {"stop", "null"},
        {"tp", "null"},
        {"protected", "false"},
        {"stop_enforcer", R"("none")"},
        {"tracking_lost", "true"},
        {"pnl_pct", "10"},
        {"adjustable", "false"},
        {"adjust_unavailable_reason", R"("the venue cannot move this stop")"},
        {"venue_stop_order_id", "<absent>"}}},
      {"SOLUSDT|long",
       {{"origin", R"("mirror")"},
        {"tracking_lost", "false"},
        {"stop_enforcer", R"("app")"},
        {"desktop_trail", "46"},
        {"venue_stop_order_id", "<absent>"},
        {"size_source", R"("app_record")"},
        {"price_feed", "false"},
        {"mark_price", "<absent>"},
        {"pnl_pct", "<absent>"},
        {"adjust_unavailable_reason", "<absent>"}}},
      {"XRPUSDT|long",
       {{"protected", "false"},
        {"entry_price_known", "false"},
        {"stop_enforcer", R"("none")"},
        {"can_close", "false"},
        {"size_unknown_reason", R"("size lost")"},
        {"close_waits_on",
         R"({"order_id":"sl-9","since":"2025-03-01T09:30:00.5Z","reason":"cancel refused"})"},
        {"price_feed", "true"},
        {"mark_price", "2"},
        {"pnl_pct", "<absent>"}}},
  };
  for (const auto& c : cases) {
    // Must come before the lookups below: got[c.leg] would add an empty row for a missing leg and
    // hide the real cause behind a list of absent keys.
    ASSERT_TRUE(got.contains(c.leg)) << c.leg;
    for (const auto& [key, want] : c.want) {
      EXPECT_EQ(viewDump(got[c.leg].Get(key)), want) << c.leg << " " << key;
    }
  }
}

// One twin's number that no JSON can hold (a profit of an entry of 5e-324, an option's premium in
// USD past the largest number) is left out of its row; the list answers, with every other row and
// field.
TEST_F(ViewsTest, ANumberNoJSONCanHoldIsLeftOutAndTheListStands) {
  const base::Time opened = base::Time::Date(2025, 3, 1, 9, 30, 0);
  // The two tiny entries overflow at different steps. With a quote of 100, dividing by 5e-324 is
  // infinite at once, while 100 / 1e-306 is still a finite 1e308 and only the final * 100 passes
  // the limit. SOL is the healthy row: 50 to 55 gives 10.
  const std::pair<std::string, double> entries[] = {
      {"BTCUSDT", 5e-324}, {"ETHUSDT", 1e-306}, {"SOLUSDT", 50}};
  for (const auto& [symbol, entry] : entries) {
    openTwin({.Slug = "alpha",
              .Symbol = symbol,
              .Side = "long",
              .EntryPrice = entry,
              .Qty = 1,
              .OpenedAt = opened});
  }
  // The premium itself is finite and stays in the row. In USD it is 100000 * 1e308, past the
  // largest double, and the maximum loss already overflows at 2 * 1e308.
  openTwin({.Slug = "alpha",
            .Symbol = "BTC-28MAR25-60000-C",
            .Side = "long",
            .EntryPrice = 1e308,
            .Qty = 2,
            .OpenedAt = opened,
            .PriceUnit = "coin",
            .EntryForward = 100000});
  inspector->quotes = {{"BTCUSDT", 100}, {"ETHUSDT", 100}, {"SOLUSDT", 55}};

  apiFixture f(false, {.twins = twins, .positions = inspector});
  auto got = rows(f);
  ASSERT_EQ(got.size(), 4u);
  for (const std::string leg : {"BTCUSDT|long", "ETHUSDT|long"}) {
    EXPECT_EQ(viewDump(got[leg].Get("pnl_pct")), "<absent>") << leg;
    EXPECT_EQ(viewDump(got[leg].Get("mark_price")), "100") << leg;
  }
  // The smallest positive double still counts as above zero, so the entry is known and written;
  // only the profit derived from it is dropped.
  EXPECT_EQ(viewDump(got["BTCUSDT|long"].Get("entry_price")), "5e-324");
  EXPECT_EQ(viewDump(got["SOLUSDT|long"].Get("pnl_pct")), "10");
  const Value& option = got["BTC-28MAR25-60000-C|long"];
  EXPECT_EQ(viewDump(option.Get("entry_price")), "1e+308");
  EXPECT_EQ(viewDump(option.Get("entry_forward")), "100000");
  EXPECT_EQ(viewDump(option.Get("entry_price_usd")), "<absent>");
  EXPECT_EQ(viewDump(option.Get("max_loss_usd")), "<absent>");
}

TEST_F(ViewsTest, PositionRowsFallBackToTheKernelQuote) {
  openTwin({.Slug = "a", .Symbol = "BTCUSDT", .Side = "long", .EntryPrice = 100, .Qty = 1});
  kernel->price = 110;

  {  // Recording tapes pinned: the kernel executor prices the rows, not the poller.
    apiFixture f(false, {.twins = twins, .positions = inspector, .executor = kernel},
                 {.mode = "replay", .dir = "tapes", .pinned = true});
    auto got = rows(f);
    // The kernel's 110 on an entry of 100 gives 10. The poller is still there and answers the
    // other questions about the twin, but its quote is not asked for.
    EXPECT_EQ(viewDump(got["BTCUSDT|long"].Get("pnl_pct")), "10");
    EXPECT_EQ(inspector->asked, 0);
    EXPECT_EQ(kernel->asked, 1);
  }
  {  // Neither the poller nor an executor: the row carries no price keys at all.
    // With no source, addPositionPrice is never called, so even price_feed is missing. That
    // differs from a source that fails, which leaves price_feed false.
    apiFixture f(false, {.twins = twins});
    auto got = rows(f);
    for (const char* key : {"price_feed", "mark_price", "pnl_pct"}) {
      EXPECT_EQ(got["BTCUSDT|long"].Get(key), nullptr) << key;
    }
  }
  {  // No twin store: an empty list, not null.
    apiFixture f(false, {});
    EXPECT_EQ(f.authed("GET", "/positions").body, "{\"positions\":[]}\n");
  }
  {  // A store with nothing open: the same.
    apiFixture f(false, {.twins = std::make_shared<store::TwinStore>()});
    // A POST gets the same answer as a GET, since this view does not look at the method.
    EXPECT_EQ(f.authed("POST", "/positions").body, "{\"positions\":[]}\n");
  }
}

TEST_F(ViewsTest, OptionRowsFollowTheirExpiry) {
  // Expires 2025-03-07 08:00 UTC.
  openTwin({.Slug = "o",
            .Symbol = "BTC-7MAR25-90000-P",
            .Side = "long",
            .EntryPrice = 0.05,
            .Qty = 2,
            .PriceUnit = "coin",
            .EntryForward = 80000,
            .EntryIV = 0.6});
  // An option name without the price unit is still priced in coin; no forward is known.
  openTwin(
      {.Slug = "o", .Symbol = "ETH-7MAR25-3000-C", .Side = "long", .EntryPrice = 0.1, .Qty = 1});
  apiFixture f(false, {.twins = twins});
  const base::Time expiry = base::Time::Date(2025, 3, 7, 8, 0, 0);

  // The times sit on the edges of the windows. Exactly 24 hours before expiry already counts as
  // soon, expiry itself already counts as settling, and 30 minutes after is the first moment of
  // awaiting settlement. From expiry on, expires_soon is gone and the position cannot be closed.
  const struct {
    std::string name;
    base::Time at;
    std::string soon, state, canClose;
  } cases[] = {
      {"more than a day to go", expiry.Add(-25 * base::Hour), "<absent>", "<absent>", "true"},
      {"a day to go", expiry.Add(-24 * base::Hour), "true", "<absent>", "true"},
      {"at expiry", expiry, "<absent>", R"("settling")", "false"},
      {"29 minutes after", expiry.Add(29 * base::Minute), "<absent>", R"("settling")", "false"},
      {"30 minutes after", expiry.Add(30 * base::Minute), "<absent>", R"("awaiting_settlement")",
       "false"},
  };
  for (const auto& c : cases) {
    // One fixture serves every case; only the clock moves, and each request works out the expiry
    // state anew.
    now = c.at.UnixNano();
    auto got = rows(f);
    const Value& put = got["BTC-7MAR25-90000-P|long"];
    EXPECT_EQ(viewDump(put.Get("expires_soon")), c.soon) << c.name;
    EXPECT_EQ(viewDump(put.Get("settlement_state")), c.state) << c.name;
    EXPECT_EQ(viewDump(put.Get("can_close")), c.canClose) << c.name;
  }

  // The clock still stands 30 minutes past expiry. The fields checked from here on do not depend
  // on it, so they stay in the row of an expired option.
  auto got = rows(f);
  const Value& put = got["BTC-7MAR25-90000-P|long"];
  EXPECT_EQ(viewDump(put.Get("price_unit")), R"("coin")");
  EXPECT_EQ(viewDump(put.Get("entry_forward")), "80000");
  // The coin premium times the forward at entry: 80000 * 0.05 = 4000 for one contract, and 8000
  // for the two held.
  EXPECT_EQ(viewDump(put.Get("entry_price_usd")), "4000");
  EXPECT_EQ(viewDump(put.Get("max_loss_usd")), "8000");
  EXPECT_EQ(viewDump(put.Get("entry_iv")), "0.6");
  EXPECT_EQ(viewDump(put.Get("instrument")),
            R"({"kind":"option","underlying":"BTC","strike":90000,"right":"put",)"
            R"("expires_at":"2025-03-07T08:00:00Z"})");
  EXPECT_EQ(viewDump(put.Get("expires_at")), R"("2025-03-07T08:00:00Z")");

  const Value& call = got["ETH-7MAR25-3000-C|long"];
  EXPECT_EQ(viewDump(call.Get("price_unit")), R"("coin")");
  EXPECT_EQ(viewDump(call.Get("instrument")),
            R"({"kind":"option","underlying":"ETH","strike":3000,"right":"call",)"
            R"("expires_at":"2025-03-07T08:00:00Z"})");
  // A forward or volatility of 0 means unknown, so these keys are left out instead of being
  // written as 0, which would read as a real value.
  for (const char* key : {"entry_forward", "entry_price_usd", "max_loss_usd", "entry_iv"}) {
    EXPECT_EQ(call.Get(key), nullptr) << key;
  }
  // A perpetual gets none of the option keys.
  openTwin({.Slug = "o", .Symbol = "BTCUSDT", .Side = "long", .EntryPrice = 1, .Qty = 1});
  EXPECT_EQ(rows(f)["BTCUSDT|long"].Get("price_unit"), nullptr);

  // A coin-priced perpetual gets the price keys, but no contract to describe and no expiry, so
  // it never stops being closable.
  openTwin({.Slug = "o",
            .Symbol = "BTC-PERPETUAL",
            .Side = "short",
            .EntryPrice = 0.5,
            .Qty = 3,
            .PriceUnit = "coin",
            .EntryForward = 60000});
  now = expiry.Add(base::Hour).UnixNano();
  // Copied on purpose: the map that rows returns is gone at the end of this statement, and a
  // reference into it would dangle.
  const Value perp = rows(f)["BTC-PERPETUAL|short"];
  EXPECT_EQ(viewDump(perp.Get("price_unit")), R"("coin")");
  EXPECT_EQ(viewDump(perp.Get("entry_forward")), "60000");
  EXPECT_EQ(viewDump(perp.Get("entry_price_usd")), "30000");
  EXPECT_EQ(viewDump(perp.Get("max_loss_usd")), "90000");
  for (const char* key : {"instrument", "expires_at", "expires_soon", "settlement_state"}) {
    EXPECT_EQ(perp.Get(key), nullptr) << key;
  }
  EXPECT_EQ(viewDump(perp.Get("can_close")), "true");
}

TEST_F(ViewsTest, LogListsAreNewestFirstAndCapped) {
  auto trades = std::make_shared<store::TradeLog>();
  auto signals = std::make_shared<store::SignalLog>();
  auto events = std::make_shared<store::ProtectionLog>();
  // Thirty entries, ten more than the default length of 20, so that the cap shows.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(trades
                    ->Open({.ID = base::Sprintf("t%d", i),
                            .Slug = "a",
                            .Symbol = "BTCUSDT",
                            .Side = "long",
                            .Action = "open",
                            .EntryPrice = 1,
                            .Qty = 1,
                            .OpenedAt = kViewNow})
                    .has_value());
  }
  ASSERT_TRUE(signals
                  ->Append({.ID = 7,
                            .Slug = "a",
                            .Symbol = "BTCUSDT",
                            .Action = "buy",
                            .Outcome = "executed",
                            .ProcessedAt = kViewNow})
                  .has_value());
  ASSERT_TRUE(events
                  ->Append({.ID = "e1",
                            .Slug = "a",
                            .Symbol = "BTCUSDT",
                            .EventType = "stop_moved",
                            .NewStop = 95,
                            .ProcessedAt = kViewNow})
                  .has_value());
  apiFixture f(false, {.protectionLog = events, .tradeLog = trades, .signalLog = signals});

  // Returns the trade ids in the order of the answer; the limit under test is part of the target.
  auto ids = [&](const std::string& target) {
    Value doc = viewBody(f.authed("GET", target));
    std::vector<std::string> out;
    for (const Value& e : doc.Get("trades")->Items()) {
      out.emplace_back(e.Get("id")->StringView().value_or(""));
    }
    return out;
  };
  std::vector<std::string> dflt = ids("/trades");
  ASSERT_EQ(dflt.size(), 20u);
  // The newest twenty of t1 to t30 run from t30 down to t11.
  EXPECT_EQ(dflt.front(), "t30");
  EXPECT_EQ(dflt.back(), "t11");
  EXPECT_EQ(ids("/trades?limit=5").size(), 5u);
  EXPECT_EQ(ids("/trades?limit=500").size(), 30u);
  // A limit that is not wholly a number is ignored, not cut down to its leading 5, so the default
  // of 20 applies.
  EXPECT_EQ(ids("/trades?limit=5x").size(), 20u);

  EXPECT_EQ(f.authed("GET", "/signals").body,
            R"({"signals":[{"id":7,"slug":"a","protected":false,"symbol":"BTCUSDT",)"
            R"("action":"buy","assessment":"","confidence":0,"outcome":"executed","reason":"",)"
            R"("processed_at":"2025-03-06T12:00:00Z"}]})"
            "\n");
  EXPECT_EQ(f.authed("GET", "/protection").body,
            R"({"events":[{"id":"e1","slug":"a","symbol":"BTCUSDT","event_type":"stop_moved",)"
            R"("new_stop":95,"processed_at":"2025-03-06T12:00:00Z"}]})"
            "\n");

  // Without the logs each list is an empty array under its usual key, never null.
  apiFixture none(false, {});
  EXPECT_EQ(none.authed("GET", "/trades").body, "{\"trades\":[]}\n");
  EXPECT_EQ(none.authed("GET", "/signals").body, "{\"signals\":[]}\n");
  EXPECT_EQ(none.authed("GET", "/protection").body, "{\"events\":[]}\n");
}

class AccountViewTest : public ViewsTest {
 protected:
  // A reconciliation that delivers a summary stamped with the clock's time.
  void wire(apiFixture& f) {
    f.api->refreshAccount = [this, api = f.api.get()](const base::Context&) {
      // Counted before the summary is built, so the equity names the pass that delivered it: 101
      // for the first, 102 for the second.
      ++passes;
      // Delivers through SetAccount, as the handler expects: it drops what it was holding, runs
      // the hook and then reads the stored summary again. The stamp comes from the test clock, so
      // each pass starts at age 0.
      api->SetAccount({.Exchanges = {{.ConnectionID = "c1", .Equity = 100.0 + passes.load()}},
                       .UpdatedAt = timeutil::Now()});
    };
  }
  std::atomic<int> passes{0};
};

TEST_F(AccountViewTest, RefreshesOnlyWhenAskedAndOld) {
  apiFixture f;
  wire(f);
  EXPECT_EQ(f.authed("GET", "/account").body, "{\"exchanges\":[],\"aggregate\":{}}\n");
  EXPECT_EQ(passes, 0) << "no refresh unless asked";

  // With nothing stored the age does not matter: the first request that asks for a refresh gets
  // one.
  Value v = viewBody(f.authed("GET", "/account?refresh=1"));
  EXPECT_EQ(passes, 1) << "the first refresh runs a pass";
  EXPECT_EQ(viewDump(v.Get("exchanges")->At(0)->Get("equity")), "101");
  EXPECT_EQ(viewDump(v.Get("exchanges")->At(0)->Get("positions")), "[]");
  EXPECT_EQ(viewDump(v.Get("updated_at")), R"("2025-03-06T12:00:00Z")");
  EXPECT_EQ(viewDump(v.Get("stale")), "false");

  // The rows build on each other and must keep their order: passes is a running total, and after
  // counts from the last pass, not from the row before. The third row refreshes at 11 s, so the
  // last two run 11 + 121 = 132 s after the start, when the summary is 121 s old and past the
  // stale limit of 120 s.
  const struct {
    std::string name, target;
    base::Duration after;  // since the last pass
    int passes;            // in all, after the request
    std::string stale;
  } cases[] = {
      {"5 s old: served as it is", "/account?refresh=1", 5 * base::Second, 1, "false"},
      {"force needs pinned loops", "/account?refresh=1&force=1", 5 * base::Second, 1, "false"},
      {"11 s old: refreshed", "/account?refresh=1", 11 * base::Second, 2, "false"},
      {"refresh other than 1", "/account?refresh=true", 121 * base::Second, 2, "true"},
      {"121 s old and not refreshed: stale", "/account", 121 * base::Second, 2, "true"},
  };
  base::Time last = kViewNow;
  for (const auto& c : cases) {
    now = last.Add(c.after).UnixNano();
    const int before = passes;
    v = viewBody(f.authed("GET", c.target));
    EXPECT_EQ(passes, c.passes) << c.name;
    EXPECT_EQ(viewDump(v.Get("stale")), c.stale) << c.name;
    if (passes > before) last = timeutil::Now();  // the next age counts from this pass
  }
}

TEST_F(AccountViewTest, PinnedTapesRefreshOnlyWhenForcedOrEmpty) {
  apiFixture f(false, {}, {.mode = "replay", .dir = "tapes", .pinned = true});
  wire(f);
  viewBody(f.authed("GET", "/account?refresh=1"));
  EXPECT_EQ(passes, 1) << "nothing stored yet";
  // Sixty seconds is well past the 10 s freshness limit, so without the pin this request would run
  // a pass.
  now = kViewNow.Add(60 * base::Second).UnixNano();
  viewBody(f.authed("GET", "/account?refresh=1"));
  EXPECT_EQ(passes, 1) << "the tapes' loops are pinned: age alone does not refresh";
  // Force works only together with refresh=1 and only while pinned; the unpinned test above sends
  // the same query and gets no pass.
  Value v = viewBody(f.authed("GET", "/account?refresh=1&force=1"));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(viewDump(v.Get("exchanges")->At(0)->Get("equity")), "102");
}

TEST(MarketView, PassesTheCloudSummaryOrNull) {
  auto fc = testing::FakeCloud::Start();
  ASSERT_TRUE(fc.has_value());
  auto client = signedInClient(**fc);
  // Only four fields are set. The others come back as null in the expected body, which shows that
  // the summary is read into a type and written again, not passed through as text.
  Value answer = Value::Object();
  answer.Set("symbol", "BTCUSDT");
  answer.Set("bias_score", 0.4);
  answer.Set("overall_bias", "bullish");
  answer.Set("total_signals", 5);
  (*fc)->SetMarketData("/api/v1/helmward/signals/summary", answer);

  apiFixture f(false, {.client = client});
  // The symbol arrives with an encoded space on either side, which the handler decodes and trims
  // away.
  net::Response r = f.authed("GET", "/market?symbol=%20BTCUSDT%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"summary":{"symbol":"BTCUSDT","bias_score":0.4,"confluence_level":null,)"
                    R"("overall_bias":"bullish","total_signals":5,"bullish_count":null,)"
                    R"("bearish_count":null}})"
                    "\n");
  auto sent = (*fc)->RequestsTo("/api/v1/helmward/signals/summary");
  ASSERT_EQ(sent.size(), 1u);

  // A missing, an empty and an all-blank symbol are the same after trimming, and each is refused
  // before the cloud is asked.
  for (const char* target : {"/market", "/market?symbol=", "/market?symbol=%20%20"}) {
    r = f.authed("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "symbol is required\n") << target;
  }
  apiFixture offline(false, {});
  EXPECT_EQ(offline.authed("GET", "/market?symbol=BTCUSDT").body, "{\"summary\":null}\n");

  (*fc)->SetAnswer("GET", "/api/v1/helmward/signals/summary", testing::Answer::Text(500, "down"));
  // A failing cloud answers the same null summary as having no client, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(f.authed("GET", "/market?symbol=BTCUSDT").body, "{\"summary\":null}\n");
}

}  // namespace
}  // namespace zelvor::controlapi
