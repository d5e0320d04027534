#include "poller/account_settle.h"
#include "poller/stop_sold_by_trades.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace zelvor::poller {
namespace {

store::Twin record(double qty, std::string symbol = "BTCUSDT") {
  return store::Twin{.Slug = "alpha",
                     .Symbol = std::move(symbol),
                     .Side = "long",
                     .Qty = qty,
                     .ConnectionID = "c1"};
}

store::Twin openedAt(store::Twin t, std::int64_t sec, std::string connection = "c1") {
  t.OpenedAt = base::Time::Unix(sec);
  t.ConnectionID = std::move(connection);
  return t;
}

// What the account's holding leaves of the records: a flat leg closes every record, whatever its
// size; a smaller holding is taken from the newest record first, across this connection's record
// and those of the other connections on the account, each record's stop then sized again to what
// it keeps; a record whose close went out and could not be told gives way before any. Where a
// size is not known, a connection holds several records of the market, or it
// cannot be told which account another connection's record is on, only a flat leg says anything.
TEST(AccountSettle, WhatTheHoldingLeavesOfTheRecords) {
  store::Twin stopped = record(0.02);
  stopped.ProtectOrderID = "77";
  store::Twin unknown = record(0.02);
  unknown.SizeUnknownReason = "this app could not record the remaining size";
  const std::vector<store::Twin> none;
  const std::optional<std::vector<store::Twin>> unreadable;
  const store::Twin older = openedAt(record(0.02), 100);
  const store::Twin newer = openedAt(record(0.02), 200);
  const std::vector<store::Twin> newerElsewhere = {openedAt(record(0.02), 200, "c2")};
  const std::vector<store::Twin> olderElsewhere = {openedAt(record(0.02), 100, "c2")};
  // An older record whose close went out and could not be told: it gives way first.
  store::Twin olderUntold = older;
  olderUntold.UntoldCloseClientOrderID = "zt-untold";
  // The same, its close known to have been for all of it: what the user bought since does not
  // keep any of it.
  store::Twin olderUntoldWhole = olderUntold;
  olderUntoldWhole.UntoldCloseQty = 0.02;
  store::Twin olderUntoldHalf = olderUntold;
  olderUntoldHalf.UntoldCloseQty = 0.01;
  const struct Case {
    const char* name;
    std::vector<store::Twin> records;
    double held;
    std::optional<std::vector<store::Twin>> others;
    std::vector<double> keep;  // per record settled, newest first; empty: none settled
  } cases[] = {
      {"flat: the record closes", {record(0.02)}, 0, none, {0}},
      {"dust is flat", {record(0.02)}, 1e-9, none, {0}},
      {"flat: both spellings close", {record(2, "BTCUSD"), record(2)}, 0, none, {0, 0}},
      {"flat: a record of unknown size closes", {unknown}, 0, none, {0}},
      {"flat beside another connection's record", {record(0.02)}, 0, newerElsewhere, {0}},
      {"flat beside a record on an account not read", {record(0.02)}, 0, unreadable, {0}},
      {"the account holds it all", {record(0.02)}, 0.02, none, {}},
      {"the account holds more (the user's own)", {record(0.02)}, 0.05, none, {}},
      {"the account holds less: reduced to it", {record(0.02)}, 0.005, none, {0.005}},
      {"less than a record whose stop rests sized to it", {stopped}, 0.005, none, {0.005}},
      {"flat: a record whose stop rests closes", {stopped}, 0, none, {0}},
      {"less than two records of one connection", {older, newer}, 0.01, none, {}},
      {"less, beside two records of another connection",
       {newer},
       0.01,
       std::vector<store::Twin>{openedAt(record(0.02), 100, "c2"),
                                openedAt(record(0.02, "BTCUSD"), 150, "c2")},
       {}},
      {"less, within another connection's newer record", {older}, 0.03, newerElsewhere, {}},
      {"less, beyond another connection's newer record", {older}, 0.01, newerElsewhere, {0.01}},
      {"less, beside another connection's older record", {newer}, 0.03, olderElsewhere, {0.01}},
      {"less, the account holds the other connection's record alone",
       {newer},
       0.02,
       olderElsewhere,
       {0}},
      {"the account holds both connections' records", {newer}, 0.04, olderElsewhere, {}},
      {"less, an older record whose close could not be told gives way first",
       {olderUntold},
       0.02,
       newerElsewhere,
       {0}},
      {"less, an untold close of all of it, the user's buy beside it",
       {olderUntoldWhole},
       0.025,
       newerElsewhere,
       {0}},
      {"less, an untold close of half of it, the user's buy beside it",
       {olderUntoldHalf},
       0.025,
       newerElsewhere,
       {0.005}},
      {"less, an untold close of half of it, more held",
       {olderUntoldHalf},
       0.035,
       newerElsewhere,
       {0.01}},
      {"less, beside another connection's older record whose close could not be told",
       {newer},
       0.02,
       std::vector<store::Twin>{olderUntold},
       {}},
      {"less, beside a record on an account not read", {record(0.02)}, 0.005, unreadable, {}},
      {"less than a record of unknown size", {unknown}, 0.01, none, {}},
      {"less, beside another connection's record of unknown size",
       {newer},
       0.01,
       std::vector<store::Twin>{openedAt(unknown, 100, "c2")},
       {}},
      {"a read that is not a number", {record(0.02)}, std::nan(""), none, {}},
      {"a negative read", {record(0.02)}, -1, none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RecordSettlement> got = SettleAgainstHolding(c.records, c.held, c.others);
    ASSERT_EQ(got.size(), c.keep.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i].keep, c.keep[i]);
  }
}

// What of this app explains a shortfall: an order of the market still being settled on the
// connection (under any spelling), a stop placed without a verdict (unless it has not shown once
// the coins are all gone), a protective order whose own record does not show that it sold
// nothing. A done order, another connection's, another
// market's, or the flatten's list of positions explains nothing.
TEST(AccountSettle, WhatOfThisAppExplainsAShortfall) {
  auto intent = [](std::string kind, std::string state, std::string conn, std::string symbol) {
    return store::OrderIntent{.Key = kind + state + conn + symbol,
                              .Kind = std::move(kind),
                              .State = std::move(state),
                              .Slug = "alpha",
                              .ConnectionID = std::move(conn),
                              .Symbol = std::move(symbol),
                              .Side = "long"};
  };
  store::Twin unconfirmed = record(0.02);
  unconfirmed.UnconfirmedStopClientID = "zlv-c1-s-1";
  store::Twin stopped = record(0.02);
  stopped.ProtectOrderID = "77";
  const struct Case {
    const char* name;
    std::vector<store::Twin> records;
    std::vector<store::OrderIntent> intents;
    bool stopMaySell;
    bool explained;
    // The stop placed without a verdict has not shown, once the coins are all gone.
    bool unconfirmedUnshown = false;
  } cases[] = {
      {"nothing", {record(0.02)}, {}, false, false},
      {"an entry read back",
       {record(0.02)},
       {intent("entry", "unknown", "c1", "BTCUSDT")},
       false,
       true},
      {"a close on its way under another spelling",
       {record(0.02)},
       {intent("close", "sent", "c1", "btcusd")},
       false,
       true},
      {"a sweep owed", {record(0.02)}, {intent("sweep", "sent", "c1", "BTCUSDT")}, false, true},
      {"a done entry", {record(0.02)}, {intent("entry", "done", "c1", "BTCUSDT")}, false, false},
      {"another connection's close",
       {record(0.02)},
       {intent("close", "unknown", "c2", "BTCUSDT")},
       false,
       false},
      {"another market's close",
       {record(0.02)},
       {intent("close", "unknown", "c1", "ETHUSDT")},
       false,
       false},
      {"the flatten's list", {record(0.02)}, {intent("flatten", "sent", "", "")}, false, false},
      {"a stop placed without a verdict", {unconfirmed}, {}, false, true},
      {"a stop placed without a verdict that has not shown", {unconfirmed}, {}, false, false, true},
      {"a stop that may have sold", {stopped}, {}, true, true},
      {"a stop whose record shows it sold nothing", {stopped}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppOrders app{
        .intents = c.intents,
        .marketOf =
            [](const std::string& s) {
              const std::string up = base::ToUpper(s);
              return up == "BTCUSD" ? std::string("BTCUSDT") : up;
            },
        .protectiveMaySell =
            [&](const store::Twin& t) { return c.stopMaySell && !t.ProtectOrderID.empty(); },
        .unconfirmedMaySell = [&](const store::Twin&) { return !c.unconfirmedUnshown; }};
    EXPECT_EQ(OrderOfThisAppMayExplain(c.records, app).has_value(), c.explained);
  }
}

// A stop placed without a verdict explains a shortfall while its own record at the venue may say
// it sold; one the venue shows sold nothing (never landed, or rests unfilled) leaves the shortfall
// to the user's hand.
TEST(AccountSettle, AStopPlacedWithoutAVerdictExplainsOnlyWhileItMayHaveSold) {
  store::Twin unconfirmed = record(0.02);
  unconfirmed.UnconfirmedStopClientID = "zlv-c1-s-1";
  for (const bool maySell : {true, false}) {
    SCOPED_TRACE(maySell);
    AppOrders app{.unconfirmedMaySell = [&](const store::Twin& t) {
      EXPECT_EQ(t.UnconfirmedStopClientID, "zlv-c1-s-1");
      return maySell;
    }};
    EXPECT_EQ(OrderOfThisAppMayExplain({unconfirmed}, app).has_value(), maySell);
  }
}

// What orders of this app that could not be told may have sold of a leg, from the account's
// trades since, order by order: a lone order of known size that never found the leg flat filled
// whole or not at all, so a sale of another size by the user is not it.
TEST(AccountSettle, WhatAnUntoldOrderMayHaveSoldIsBoundByTheTradesOrderByOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> perOrder;
    double least, qty;
    int orders;
    double step, want;
  } cases[] = {
      {"trades naming no order tell nothing", {}, 0.045, 0.03, 1, 0.001, inf},
      {"only the user's smaller sale since", {0.005}, 0.045, 0.03, 1, 0.001, 0},
      {"a sale of its size may be it", {0.03, 0.005}, 0.015, 0.03, 1, 0.001, 0.03},
      {"floored by the venue to the step below", {0.007}, 0.018, 0.0075, 1, 0.001, 0.0075},
      {"the leg went flat: a part of it may be it", {0.02, 0.005}, 0, 0.03, 1, 0.001, 0.02},
      {"the step not known: the largest order", {0.005}, 0.045, 0.03, 1, 0, 0.005},
      {"two orders: the two largest", {0.01, 0.004, 0.002}, 0.045, 0.03, 2, 0.001, 0.014},
      {"a mark of before (no count) is one order", {0.03, 0.01}, 0.01, 0.03, 0, 0.001, 0.03},
  };
  for (const Case& c : cases) {
    const double got = UntoldOrdersSold(c.perOrder, c.least, c.qty, c.orders, c.step);
    if (std::isinf(c.want)) {
      EXPECT_TRUE(std::isinf(got)) << c.name << ": " << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-12) << c.name;
    }
  }
}

// Whether a stop beyond its reads sold its record whole, from the account's trades since the
// record opened: only the newest order against a leg that never went flat, of the stop's size.
TEST(AccountSettle, AStopBeyondItsReadsIsToldByTheNewestOrderAgainstALegNeverFlat) {
  struct Case {
    const char* name;
    double least;
    std::string newest;
    double newestQty, stopQty, step;
    bool sold;
  } cases[] = {
      {"the stop's size on a leg never flat", 0.01, "1005", 0.02, 0.02, 0.001, true},
      {"floored to the step below", 0.01, "1005", 0.019, 0.0195, 0.001, true},
      {"the leg went flat: it may have sold a part", 0, "1005", 0.02, 0.02, 0.001, false},
      {"a smaller sale is the user's", 0.01, "1006", 0.005, 0.02, 0.001, false},
      {"a larger sale is not one stop", 0.01, "1006", 0.03, 0.02, 0.001, false},
      {"a trade naming no order", 0.01, "", 0.02, 0.02, 0.001, false},
      {"the step not known: exactly", 0.01, "1005", 0.019, 0.02, 0, false},
  };
  for (const Case& c : cases) {
    exec::LegLow since{
        .Least = c.least, .NewestAgainstOrder = c.newest, .NewestAgainst = c.newestQty};
    const std::optional<StopSoldWhole> got = StopSoldWholeByTrades(since, c.stopQty, c.step);
    EXPECT_EQ(got.has_value(), c.sold) << c.name;
    if (got) {
      EXPECT_EQ(got->OrderID, c.newest) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelvor::poller
