/*
 * Checks the journal's record decoding and its folds with hand-built rows. Number, row and window
 * parsing are tested first, then merging, open legs and closed trades. The merge and fold tests
 * build rows through Fill from a FillSpec naming just the fields that matter, so a row's meaning
 * often rests on the defaults. Some tests also change process-wide state, namely the test clock
 * and one environment variable, and must put it back so that later tests are not affected.
 */
#include "broker/hydra/hydra_journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

// The defaults describe an opening BUY of 1 at 100 on account 1, with no time and tradeId 0.
// Designated initializers must follow declaration order, so moving a field here breaks the calls
// that name it. Changing a default changes the tests that leave it out.
struct FillSpec {
  std::string code = "#7/100";
  std::string side = "BUY";
  double qty = 1;
  double price = 100;
  std::int64_t time_ms = 0;
  std::string effect = "OPENING";
  std::int64_t id = 0;
  std::string symbol = "BTC/USD.crypto";
  std::int64_t account = 1;
  double fee = 0;
  std::optional<double> net_pl;
  std::string trade_code;
};

// The row's own date is left at 0, so time_ms alone decides FilledAt, and a time_ms of 0 gives a
// fill with no time. A fee of 0 adds no commission entry, and an unset net_pl leaves netPl not
// given.
tradeJournalEntry Fill(const FillSpec& s) {
  tradeJournalEntry e;
  e.positionCode = s.code;
  e.accountId = s.account;
  e.tradeId = s.id;
  e.trade.symbol = s.symbol;
  e.trade.tradeSide = s.side;
  e.trade.quantity = s.qty;
  e.trade.fillPrice = s.price;
  e.trade.time = s.time_ms;
  e.trade.positionEffect = s.effect;
  e.trade.tradeCode = s.trade_code;
  if (s.fee != 0) e.trade.commission["USD"] = s.fee;
  if (s.net_pl) e.trade.netPl = hydraNumber{*s.net_pl, true};
  return e;
}

constexpr std::int64_t kT0 = 1700000000000;  // ms

TEST(HydraNumber, TolerantDecoding) {
  struct Case {
    std::string raw;
    bool ok;
    bool valid;
    double value;
  };
  // Three outcomes are told apart: a number that is given, one that is not given (decoding
  // succeeds with Valid false), and a refusal. 1e400 does not fit a double and is refused, while a
  // quoted Infinity counts as not given. A refused input must also leave the value at 0 and Valid
  // false.
  const std::vector<Case> cases = {
      {"12.5", true, true, 12.5},       {"\"12.5\"", true, true, 12.5},
      {" null ", true, false, 0},       {"\"\"", true, false, 0},
      {"\"NaN\"", true, false, 0},      {"\"nan\"", true, false, 0},
      {"\"Infinity\"", true, false, 0}, {"-3", true, true, -3},
      {"\"abc\"", false, false, 0},     {"1e400", false, false, 0},
      {"true", false, false, 0},
  };
  for (const auto& c : cases) {
    hydraNumber n;
    auto r = n.UnmarshalJSON(c.raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw;
    EXPECT_EQ(n.Valid, c.valid) << c.raw;
    EXPECT_EQ(n.Value, c.value) << c.raw;
  }
  hydraNumber bad;
  auto r = bad.UnmarshalJSON("\"abc\"");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("hydra numeric field \"abc\": ")) << r.error().Text();
}

TEST(HydraJournal, DecodeRowsAndRefuseMistypedNumbers) {
  // The row mixes what decoding has to bear: an unknown key, a "NaN" and a null in the tolerant
  // fields, and a trade time of 0 that makes FilledAt fall back to the row's date.
  auto rows = decodeTradeJournal(
      R"([{"positionCode":"#7/100","accountId":42,"date":1700000000000,"positionSide":"LONG",
           "tradeId":9,"unknown":true,
           "tradeHistoryTO":{"symbol":"BTC/USD.crypto","tradeSide":"BUY","quantity":0.5,
             "fillPrice":61000.5,"time":0,"positionEffect":"OPENING","tradeId":19,
             "tradeCode":"TC-1","orderChainId":3,"commission":{"USD":-1.25},
             "netPl":"NaN","settledPL":null}}])");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const auto& e = (*rows)[0];
  EXPECT_EQ(e.accountId, 42);
  EXPECT_EQ(e.trade.fillPrice, 61000.5);
  EXPECT_FALSE(e.trade.netPl.Valid);
  EXPECT_EQ(e.CommissionUSD(), -1.25);
  ASSERT_TRUE(e.FilledAt());
  EXPECT_EQ(*e.FilledAt(), base::Time::UnixMilli(kT0));  // the row's date stands in

  // Quantity is a plain double, so the quoted "0.5" is refused here although hydraNumber fields
  // accept quoted numbers. One bad field fails the whole answer, and so does a body that is no
  // array.
  for (const char* bad : {R"([{"tradeHistoryTO":{"quantity":"0.5"}}])",
                          R"([{"tradeHistoryTO":{"netPl":"x1"}}])", R"({"not":"an array"})"}) {
    auto r = decodeTradeJournal(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("tradejournal decode: ")) << r.error().Text();
  }
  EXPECT_FALSE(tradeJournalEntry{}.FilledAt());
}

TEST(HydraJournal, SignedQuantity) {
  // The side replaces the sign the quantity came with: a buy of -2 gives 2, and a sell gives -2
  // from either 2 or -2. Only a side that is neither keeps the given sign.
  EXPECT_EQ(hydraSignedQuantity(" buy ", -2), 2);
  EXPECT_EQ(hydraSignedQuantity("SELL", 2), -2);
  EXPECT_EQ(hydraSignedQuantity("Sell", -2), -2);
  EXPECT_EQ(hydraSignedQuantity("HOLD", -2), -2);
}

TEST(HydraJournal, WindowFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int days;
    bool logged;
  };
  // Blanks read as unset and log nothing. Zero, a negative, a fraction and a word each fall back
  // to 365 days and are logged.
  const std::vector<Case> cases = {
      {nullptr, 365, false}, {"  ", 365, false}, {"30", 30, false},  {"+7", 7, false},
      {"0", 365, true},      {"-3", 365, true},  {"1.5", 365, true}, {"abc", 365, true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("HYDRA_JOURNAL_WINDOW_DAYS", c.value, 1);
    } else {
      unsetenv("HYDRA_JOURNAL_WINDOW_DAYS");
    }
    // A fresh capture for each case, so that a warning from an earlier case cannot satisfy the
    // check of a later one.
    base::LogCapture logs;
    EXPECT_EQ(hydraJournalWindow(), 24 * base::Hour * c.days) << (c.value ? c.value : "unset");
    EXPECT_EQ(logs.Contains("HYDRA_JOURNAL_WINDOW_DAYS="), c.logged);
  }
  setenv("HYDRA_JOURNAL_WINDOW_DAYS", "abc", 1);
  base::LogCapture logs;
  hydraJournalWindow();
  EXPECT_TRUE(logs.Contains(
      "[hydra] HYDRA_JOURNAL_WINDOW_DAYS=\"abc\" ignored (must be an integer >= 1); using 365 "
      "days"));
  unsetenv("HYDRA_JOURNAL_WINDOW_DAYS");
}

TEST(HydraJournal, MergeKeepsFirstOccurrence) {
  std::vector<tradeJournalEntry> wide = {Fill({.id = 1}), Fill({.price = 1, .id = 0}),
                                         Fill({.id = 2})};
  std::vector<tradeJournalEntry> recent = {Fill({.id = 2}), Fill({.id = 3}),
                                           Fill({.price = 2, .id = 0})};
  base::LogCapture logs;
  // Ids 1, 0, 2 merged with 2, 3, 0 give 1, 0, 2, 3: the second 2 and the second 0 are dropped.
  // The prices 1 and 2 show which of the two rows with id 0 was kept.
  auto merged = mergeJournalRows(wide, recent);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].tradeId, 1);
  EXPECT_EQ(merged[1].trade.fillPrice, 1);  // the first unnamed row stays
  EXPECT_EQ(merged[2].tradeId, 2);
  EXPECT_EQ(merged[3].tradeId, 3);
  EXPECT_FALSE(logs.Contains("tradeId 0"));  // one repeat is the normal overlap

  // Now two rows of the second read repeat id 0, which is more than the single repeat tolerated
  // silently, so both drops are reported. The merge takes its arguments by value, so both lists
  // are still whole for this second call.
  recent.push_back(Fill({.price = 3, .id = 0}));
  mergeJournalRows(wide, recent);
  EXPECT_TRUE(logs.Contains("[hydra] fetchTradeJournal: dropped 2 journal rows with tradeId 0"));
}

TEST(HydraJournal, OpenLegsFold) {
  timeutil::SetClockForTest([] { return base::Time::UnixMilli(kT0 + 999); });
  // One code netting out; two codes on one symbol, opposite sides; dust; a side neither
  // BUY nor SELL; a lower-case side with blanks.
  std::vector<tradeJournalEntry> rows = {
      Fill({.code = "#7/1", .side = "BUY", .qty = 0.5}),
      Fill({.code = "#7/1", .side = "SELL", .qty = 0.5}),
      Fill({.code = "#7/2", .side = " buy ", .qty = 0.5, .price = 100, .time_ms = kT0 + 50}),
      Fill({.code = "#7/2", .side = "BUY", .qty = 0.25, .price = 104, .time_ms = kT0 + 10}),
      Fill({.code = "#7/3", .side = "SELL", .qty = 0.5, .price = 101}),
      Fill({.code = "#7/4", .side = "BUY", .qty = 1}),
      Fill({.code = "#7/4", .side = "SELL", .qty = 1 - 5e-10}),
      Fill({.code = "#8/5", .side = "?", .qty = -2, .symbol = "ETH/USD.crypto"}),
      Fill({.code = "#7/2", .side = "BUY", .qty = 0.5, .account = 2}),
  };
  // #7/1 nets to zero and #7/4 leaves 5e-10, which counts as flat, so neither gives a leg. The
  // four left come in order of first appearance: #7/2, #7/3, #8/5, then #7/2 of account 2.
  auto legs = computeOpenFromJournal(rows);
  // Reset before the first ASSERT, which would leave the test on failure and keep the fixed clock
  // in place for later tests.
  timeutil::ResetClockForTest();
  ASSERT_EQ(legs.size(), 4u);
  EXPECT_EQ(legs[0].ExchangePositionID, "#7/2");
  EXPECT_EQ(legs[0].Symbol, "BTCUSDT");
  EXPECT_EQ(legs[0].Side, "long");
  EXPECT_EQ(legs[0].Quantity, 0.75);
  // Last means last in row order: the fill at 104 comes second in the list though its time, kT0 +
  // 10, is before the other's kT0 + 50.
  EXPECT_EQ(legs[0].EntryPrice, 104);  // the last fill's price
  EXPECT_EQ(legs[0].MarkPrice, 104);
  EXPECT_EQ(legs[0].OpenedAt, base::Time::UnixMilli(kT0 + 10));  // the earliest fill
  EXPECT_EQ(legs[0].SyncedAt, base::Time::UnixMilli(kT0 + 999));
  EXPECT_EQ(legs[1].ExchangePositionID, "#7/3");
  EXPECT_EQ(legs[1].Side, "short");
  EXPECT_TRUE(legs[1].OpenedAt.IsZero());
  EXPECT_EQ(legs[2].Symbol, "ETHUSD");
  EXPECT_EQ(legs[2].Side, "short");
  EXPECT_EQ(legs[2].Quantity, 2);
  EXPECT_EQ(legs[3].ExchangePositionID, "#7/2");  // same code, other account: another leg
  EXPECT_TRUE(computeOpenFromJournal({}).empty());
}

TEST(HydraJournal, PairClosedTrades) {
  const std::int64_t m = 60 * 1000;
  std::vector<tradeJournalEntry> rows = {
      // long: one open, one close
      Fill({.code = "#7/1",
            .side = "BUY",
            .qty = 1,
            .price = 100,
            .time_ms = kT0,
            .id = 1,
            .fee = -1.5,
            .trade_code = " OPEN-1 "}),
      // averaged long
      Fill({.code = "#7/2", .side = "BUY", .qty = 1, .price = 100, .time_ms = kT0 + m, .id = 3}),
      Fill(
          {.code = "#7/2", .side = "BUY", .qty = 1, .price = 102, .time_ms = kT0 + 2 * m, .id = 4}),
      Fill({.code = "#7/1",
            .side = "SELL",
            .qty = 1,
            .price = 110,
            .time_ms = kT0 + 9 * m,
            .effect = "CLOSING",
            .id = 2,
            .fee = 1.5,
            .net_pl = 10}),
      Fill({.code = "#7/2",
            .side = "SELL",
            .qty = 2,
            .price = 105,
            .time_ms = kT0 + 5 * m,
            .effect = " closing ",
            .id = 5,
            .net_pl = 8}),
      // short
      Fill({.code = "#7/3", .side = "SELL", .qty = 1, .price = 90, .time_ms = kT0, .id = 6}),
      Fill({.code = "#7/3",
            .side = "BUY",
            .qty = 1,
            .price = 80,
            .time_ms = kT0 + 3 * m,
            .effect = "CLOSING",
            .id = 7}),
      // still open
      Fill({.code = "#7/4", .side = "BUY", .qty = 1, .id = 8}),
      Fill({.code = "#7/4", .side = "SELL", .qty = 0.5, .effect = "CLOSING", .id = 9}),
      // opened before the window: its first fill here is a close
      Fill({.code = "#7/5",
            .side = "SELL",
            .qty = 1,
            .time_ms = kT0,
            .effect = "CLOSING",
            .id = 10}),
      Fill({.code = "#7/5", .side = "BUY", .qty = 1, .time_ms = kT0 + m, .id = 11}),
  };
  base::LogCapture logs;
  auto paired = pairClosedTrades(rows, base::Time());
  // Only #7/4 counts as open, with 0.5 left. #7/5 nets to zero but starts with a close, so it is
  // skipped with a log line and adds to neither the closed trades nor the open count.
  EXPECT_EQ(paired.open, 1);
  ASSERT_EQ(paired.closed.size(), 3u);
  // By close time: short (3 m), averaged (5 m), simple long (9 m).
  const ClosedTrade& s = paired.closed[0];
  EXPECT_EQ(s.Side, "short");
  // No trade code was given for this opening, so the trade id stands in as text.
  EXPECT_EQ(s.OpenTradeID, "6");
  const ClosedTrade& avg = paired.closed[1];
  // Two openings of 1 at 100 and 102 average to 101.
  EXPECT_EQ(avg.EntryPrice, 101);
  EXPECT_EQ(avg.ExitPrice, 105);
  EXPECT_EQ(avg.Quantity, 2);
  EXPECT_EQ(avg.Fills, 3);
  EXPECT_EQ(avg.RealizedPnL, 8);
  EXPECT_EQ(avg.OpenedAt, base::Time::UnixMilli(kT0 + m));
  const ClosedTrade& l = paired.closed[2];
  EXPECT_EQ(l.Symbol, "BTCUSDT");
  EXPECT_EQ(l.Side, "long");
  EXPECT_EQ(l.EntryPrice, 100);
  EXPECT_EQ(l.ExitPrice, 110);
  EXPECT_EQ(l.Quantity, 1);
  EXPECT_EQ(l.Fills, 2);
  // The fees came as -1.5 and 1.5. They add up by size, to 3, and do not cancel out.
  EXPECT_EQ(l.Fees, 3);
  EXPECT_EQ(l.RealizedPnL, 10);
  EXPECT_EQ(l.ExchangePositionID, "#7/1");
  EXPECT_EQ(l.OpenTradeID, "OPEN-1");
  EXPECT_EQ(l.ClosedAt, base::Time::UnixMilli(kT0 + 9 * m));
  EXPECT_TRUE(logs.Contains("[hydra] trade history: skipping position #7/5 of account 1"));

  // A trade that closed before `since` is left out, though its fills were read.
  auto later = pairClosedTrades(rows, base::Time::UnixMilli(kT0 + 4 * m));
  // The short closed at 3 minutes, before the cut at 4, and drops out. The trades closed at 5 and
  // 9 minutes stay.
  ASSERT_EQ(later.closed.size(), 2u);
  EXPECT_EQ(later.closed[0].EntryPrice, 101);
}

TEST(HydraJournal, FoldEdgeCases) {
  // Only closing rows netting to zero: no trade, not counted as open.
  std::vector<tradeJournalEntry> closes = {
      Fill({.side = "SELL", .effect = "CLOSING", .id = 1}),
      Fill({.side = "BUY", .effect = "CLOSING", .id = 2}),
  };
  auto none = pairClosedTrades(closes, base::Time());
  EXPECT_TRUE(none.closed.empty());
  EXPECT_EQ(none.open, 0);

  auto a = Fill({.side = "BUY", .time_ms = 0, .id = 1});
  auto b = Fill({.side = "BUY", .time_ms = kT0, .id = 2, .trade_code = "B"});
  auto c = Fill({.side = "SELL", .qty = 2, .effect = "CLOSING", .id = 3});
  // The untimed opening comes first in the list, yet the timed one names the trade. The closing
  // fill has no time, so ClosedAt stays zero.
  auto t = foldClosedTicket({&a, &b, &c});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->OpenTradeID, "B");  // a timed opening displaces an untimed first one
  EXPECT_TRUE(t->ClosedAt.IsZero());

  // An effect that is neither opening nor closing does not count as an opening, so no trade comes
  // of it.
  auto unknown = Fill({.effect = "ADJUSTMENT", .fee = 2});
  EXPECT_FALSE(foldClosedTicket({&unknown}));
}

}  // namespace
}  // namespace zelvor::broker::hydra
