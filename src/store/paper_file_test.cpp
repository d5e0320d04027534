// The bytes of the paper account file. Other readers and older desktop versions read this file,
// so the bytes the connector writes, change after change, must stay exactly those of the whole
// record marshalled and indented by two spaces: checked after every step of a session against
// that encoding, and at the end against a file written by the encoder this one replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/paper_account.h"
#include "store/paper_connector.h"
#include "store/paper_test_util.h"
#include "testing/temp_dir.h"

namespace zelvor::store {
namespace paper_file_test {

using testing::FixedClock;
using testing::kCtx;
using testing::Order;
using testing::WriteFault;

// Pins the exact text of the account file in two ways. The first test loads an older account,
// drives a connector through a session and compares the file after every step, then compares the
// final file with a fixed text. The second keeps one encoder alive while a snapshot changes under
// it, and compares each encoding with a fresh marshalling of the whole record. In both, steps
// build on the state left by earlier ones, so their order matters and a new step belongs at a
// chosen place.
constexpr char kAccountFile[] = "zelvor-desktop-paper-default.json";

// The record as one document: what every write must produce.
std::string wholeRecord(const PaperSnapshot& s) {
  // Marshals everything from scratch, independent of PaperFileEncoder, so it can serve as the
  // yardstick. It unwraps the result, so call it only once the snapshot holds no NaN.
  return base::json::MarshalIndent(s, "", "  ").value();
}

// A version 1 account: positions keyed by the bare symbol, orders whose texts need escapes, an
// instant with nanoseconds and its own offset.
constexpr char kOlderAccount[] = R"({
  "version": 1,
  "balance": {"currency": "USD", "total_balance": 5000, "available_balance": 4000.5,
              "synced_at": "2023-11-14T22:00:00Z"},
  "positions": {
    "ETHUSDT": {"id": "PAPER-1699999000-1", "symbol": "", "side": "short", "quantity": 2,
                "entry_price": 3000, "mark_price": 2990.5, "stop_loss": 3100},
    "SOLUSDT|long": {"id": "PAPER-1699999000-2", "quantity": 1, "entry_price": 150,
                     "mark_price": 150, "take_profit": 1e-7, "opened_at": "2023-11-14T20:00:00Z"}
  },
  "orders": {
    "PAPER-1699999000-1": {"order_id": "PAPER-1699999000-1", "symbol": "ETHUSDT", "side": "sell",
                           "order_type": "market", "quantity": 2, "filled_qty": 2,
                           "avg_price": 3000, "status": "filled",
                           "created_at": "2023-11-14T23:56:40.123456789+02:00",
                           "price_source": "mark", "deal_reference": "ref\u0001<x>&\"q\"\\"},
    "PAPER-1699999000-2": {"order_id": "PAPER-1699999000-2", "symbol": "SOLUSDT", "side": "buy",
                           "order_type": "market", "quantity": 1, "filled_qty": 1,
                           "avg_price": 150, "status": "filled",
                           "created_at": "2023-11-14T20:00:00Z", "deal_id": "caf\u00e9 \u2028"},
    "PAPER-1699999000-3": {"order_id": "PAPER-1699999000-3", "symbol": "SOLUSDT", "side": "buy",
                           "order_type": "limit", "quantity": 1e21, "filled_qty": 0,
                           "avg_price": 0, "status": "filled", "created_at": "2023-11-14T20:00:00Z",
                           "opposing_side_applied": "reduce", "exchange_position_id": "p/1"}
  },
  "order_seq": 3
})";

// The file that session left, as the encoder that wrote the whole record at once wrote it.
constexpr char kWrittenByTheFormerEncoder[] = R"golden({
  "version": 2,
  "balance": {
    "currency": "USD",
    "total_balance": 5000,
    "available_balance": 4000.5,
    "unrealized_pnl": 0,
    "margin_used": 0,
    "margin_available": 0,
    "deposit": 0,
    "profit_loss": 0,
    "leverage_max": 0,
    "leverage_current": 0,
    "synced_at": "2023-11-14T22:00:00Z"
  },
  "positions": {
    "BTCUSDT|long": {
      "id": "PAPER-1700000000-4",
      "connection_id": "",
      "symbol": "BTCUSDT",
      "side": "long",
      "quantity": 0.25,
      "entry_price": 65000.25,
      "mark_price": 65000.25,
      "unrealized_pnl": 0,
      "realized_pnl": 0,
      "leverage": 0,
      "liquidation_price": 0,
      "stop_loss": 63000,
      "take_profit": 70000.5,
      "margin_mode": "",
      "opened_at": "2023-11-14T22:13:20Z",
      "synced_at": "2023-11-14T22:13:20Z"
    },
    "ETHUSDT|short": {
      "id": "PAPER-1699999000-1",
      "connection_id": "",
      "symbol": "ETHUSDT",
      "side": "short",
      "quantity": 1,
      "entry_price": 3000,
      "mark_price": 3012.5,
      "unrealized_pnl": -12.5,
      "realized_pnl": 0,
      "leverage": 0,
      "liquidation_price": 0,
      "stop_loss": 3300,
      "margin_mode": "",
      "opened_at": "0001-01-01T00:00:00Z",
      "synced_at": "2023-11-14T22:13:20Z"
    },
    "SOLUSDT|long": {
      "id": "PAPER-1699999000-2",
      "connection_id": "",
      "symbol": "SOLUSDT",
      "side": "long",
      "quantity": 1,
      "entry_price": 150,
      "mark_price": 150,
      "unrealized_pnl": 0,
      "realized_pnl": 0,
      "leverage": 0,
      "liquidation_price": 0,
      "take_profit": 1e-7,
      "margin_mode": "",
      "opened_at": "2023-11-14T20:00:00Z",
      "synced_at": "0001-01-01T00:00:00Z"
    },
    "X\u003c\u0026\u003e\ufffd\u2028|short": {
      "id": "PAPER-1700000000-5",
      "connection_id": "",
      "symbol": "X\u003c\u0026\u003e\ufffd\u2028",
      "side": "short",
      "quantity": 1.23e-7,
      "entry_price": 1e+21,
      "mark_price": 1e+21,
      "unrealized_pnl": 0,
      "realized_pnl": 0,
      "leverage": 0,
      "liquidation_price": 0,
      "margin_mode": "",
      "opened_at": "2023-11-14T22:13:20Z",
      "synced_at": "2023-11-14T22:13:20Z"
    }
  },
  "orders": {
    "PAPER-1699999000-1": {
      "order_id": "PAPER-1699999000-1",
      "exchange_order_id": "",
      "symbol": "ETHUSDT",
      "side": "sell",
      "order_type": "market",
      "quantity": 2,
      "filled_qty": 2,
      "avg_price": 3000,
      "status": "filled",
      "created_at": "2023-11-14T23:56:40.123456789+02:00",
      "price_source": "mark",
      "deal_reference": "ref\u0001\u003cx\u003e\u0026\"q\"\\"
    },
    "PAPER-1699999000-2": {
      "order_id": "PAPER-1699999000-2",
      "exchange_order_id": "",
      "symbol": "SOLUSDT",
      "side": "buy",
      "order_type": "market",
      "quantity": 1,
      "filled_qty": 1,
      "avg_price": 150,
      "status": "filled",
      "created_at": "2023-11-14T20:00:00Z",
      "deal_id": "café \u2028"
    },
    "PAPER-1700000000-4": {
      "order_id": "PAPER-1700000000-4",
      "exchange_order_id": "PAPER-1700000000-4",
      "symbol": "BTCUSDT",
      "side": "buy",
      "order_type": "market",
      "quantity": 0.5,
      "filled_qty": 0.5,
      "avg_price": 65000.25,
      "status": "filled",
      "created_at": "2023-11-14T22:13:20Z",
      "price_source": "mark"
    },
    "PAPER-1700000000-5": {
      "order_id": "PAPER-1700000000-5",
      "exchange_order_id": "PAPER-1700000000-5",
      "symbol": "X\u003c\u0026\u003e\ufffd\u2028",
      "side": "sell",
      "order_type": "mar\"ket\\\t",
      "quantity": 1.23e-7,
      "filled_qty": 1.23e-7,
      "avg_price": 1e+21,
      "status": "filled",
      "created_at": "2023-11-14T22:13:20Z",
      "price_source": "mark"
    },
    "PAPER-1700000000-6": {
      "order_id": "PAPER-1700000000-6",
      "exchange_order_id": "PAPER-1700000000-6",
      "symbol": "ETHUSDT",
      "side": "buy",
      "order_type": "market",
      "quantity": 1,
      "filled_qty": 1,
      "avg_price": 2950,
      "status": "filled",
      "created_at": "2023-11-14T22:13:20Z",
      "price_source": "mark",
      "opposing_side_applied": "reduce"
    },
    "PAPER-1700000000-8": {
      "order_id": "PAPER-1700000000-8",
      "exchange_order_id": "PAPER-1700000000-8",
      "symbol": "BTCUSDT",
      "side": "sell",
      "order_type": "market",
      "quantity": 0.25,
      "filled_qty": 0.25,
      "avg_price": 65000.25,
      "status": "filled",
      "created_at": "2023-11-14T22:13:20Z",
      "price_source": "stale_local"
    }
  },
  "order_seq": 8
})golden";

TEST(PaperAccountBytes, EveryWriteIsTheWholeRecordAsBefore) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  // The file has to exist before loading. The upgrade shows in the final text: the bare key
  // ETHUSDT becomes ETHUSDT|short, the missing symbol and side of SOLUSDT|long are filled in from
  // its key, and a missing opening time becomes year 1.
  dir.Write(kAccountFile, kOlderAccount);
  base::Result<std::shared_ptr<PaperConnector>> loaded =
      LoadPaperConnector(dir.File(kAccountFile), false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // A reference into the connector owned by loaded; the steps below capture it, so loaded must
  // outlive them.
  PaperConnector& c = **loaded;
  // Only ETHUSDT has a live price. The later close of BTCUSDT therefore falls back on the mark
  // already stored, 65000.25, and its order is recorded as stale_local.
  c.SetMarkSource([](const base::Context&, const std::string& symbol) -> base::Result<double> {
    if (symbol == "ETHUSDT") return 3012.5;
    return base::Unexpected(base::NewError("no price"));
  });

  broker::OrderRequest bracketed = Order("buy", 0.5, 65000.25);
  bracketed.StopLoss = 63000;
  bracketed.TakeProfit = 70000.5;
  broker::OrderRequest odd = Order("sell", 0.000000123, 1e21, "", "X<&>\xff\xe2\x80\xa8");
  odd.Type = "mar\"ket\\\t";
  struct Step {
    std::string what;
    std::function<bool()> run;
    // Set to false for steps that must leave the file untouched, whether because they only read or
    // because their write fails.
    bool writes = true;
  };
  // Order numbers continue from the loaded counter of 3: the entries take 4 and 5 and the netting
  // order 6. The failed entry uses up 7, so the leg close is 8 and the final file has no order 7.
  // Adding, dropping or moving an order step shifts these IDs and the fixed text with them.
  const std::vector<Step> steps = {
      {"the upgrade's first write",
       [&] { return c.SetStopLoss(kCtx, "ETHUSDT", 3300).has_value(); }},
      {"a bracketed entry", [&] { return c.PlaceOrder(kCtx, bracketed).has_value(); }},
      {"an entry with escapes and extreme numbers",
       [&] { return c.PlaceOrder(kCtx, odd).has_value(); }},
      {"a netting order",
       [&] { return c.PlaceOrder(kCtx, Order("buy", 1, 2950, "net", "ETHUSDT")).has_value(); }},
      // A read writes nothing; the next write carries its mark.
      {"a mark refresh", [&] { return c.GetPosition(kCtx, "ETHUSDT").has_value(); }, false},
      {"an entry whose write fails, then a cancel whose write fails",
       [&] {
         // Both calls sit inside the fault's scope. Neither may leave a trace: order
         // PAPER-1699999000-2 is still in the final file, and the BTCUSDT position shows nothing
         // of the buy at 1.
         WriteFault fault("disk full");
         return !c.PlaceOrder(kCtx, Order("buy", 1, 1)).has_value() &&
                !c.CancelOrder(kCtx, "PAPER-1699999000-2").has_value();
       },
       false},
      {"a cancel", [&] { return c.CancelOrder(kCtx, "PAPER-1699999000-3").has_value(); }},
      {"a partial leg close",
       [&] { return c.ClosePositionLeg(kCtx, "BTCUSDT", "long", 0.25).has_value(); }},
      {"a protection write without a change",
       [&] { return c.ModifyTPSL(kCtx, "SOLUSDT", std::nullopt, std::nullopt).has_value(); }},
  };
  for (const Step& step : steps) {
    const std::string before = dir.Read(kAccountFile);
    // True means the step went as intended, which for the failing-write step means that both calls
    // were refused.
    ASSERT_TRUE(step.run()) << step.what;
    if (step.writes) {
      // The snapshot is taken after the step, so this also catches a change made in memory but not
      // written.
      EXPECT_EQ(dir.Read(kAccountFile), wholeRecord(c.Snapshot())) << step.what;
    } else {
      // Compared with the earlier bytes and not with the snapshot, because after the mark refresh
      // memory is rightly ahead of the file.
      EXPECT_EQ(dir.Read(kAccountFile), before) << step.what;
    }
  }
  // The one-off encoding function must agree with the connector's own writes.
  EXPECT_EQ(EncodePaperSnapshot(c.Snapshot()).value(), wholeRecord(c.Snapshot()));
  // The checks above would still pass if the marshaller and the encoder changed together; only
  // this fixed text would notice. It also shows the refreshed mark: a short of 1 from 3000 at
  // 3012.5 stands at -12.5.
  EXPECT_EQ(dir.Read(kAccountFile), kWrittenByTheFormerEncoder);
}

TEST(PaperAccountBytes, TheEncoderFollowsEveryChangeOfTheAccount) {
  PaperSnapshot snap = NewPaperSnapshot();
  // Sets only the fields the test varies. A different quantity is enough to make a replaced
  // order's text differ.
  auto order = [](std::string id, double qty) {
    return broker::OrderResult{.OrderID = id, .Symbol = "BTCUSDT", .Quantity = qty};
  };
  // One encoder serves all the changes on purpose: anything it carries over from one call to the
  // next is put to the test. A new encoder per change would prove nothing about that.
  PaperFileEncoder encoder;
  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  // Each entry alters the snapshot left by the one before. The orders move through the cases that
  // matter for a sorted list: growth at the end, at the front and in the middle, then replacement,
  // removal and an empty list.
  const std::vector<Change> changes = {
      {"no orders", [] {}},
      {"new orders",
       [&] {
         for (std::string id : {"PAPER-1-1", "PAPER-1-2", "PAPER-1-3"}) {
           snap.Orders[id] = order(id, 1);
         }
       }},
      {"orders added after the last", [&] { snap.Orders["PAPER-2-4"] = order("PAPER-2-4", 2); }},
      {"an order added before the first",
       [&] { snap.Orders["PAPER-0-9"] = order("PAPER-0-9", 2); }},
      {"an added order that sorts between kept ones ('-10' < '-2')",
       [&] { snap.Orders["PAPER-1-10"] = order("PAPER-1-10", 3); }},
      {"a replaced order",
       [&] {
         // An order replaced under an ID already encoded is announced with Forget, so that the old
         // text with quantity 1 is not used again for the new quantity 7. The plain removal in the
         // next change makes no such call, so the encoder has to notice a missing ID by itself.
         encoder.Forget("PAPER-1-2");
         snap.Orders["PAPER-1-2"] = order("PAPER-1-2", 7);
       }},
      {"a removed order", [&] { snap.Orders.erase("PAPER-1-1"); }},
      {"a removed order and one added at the end",
       [&] {
         // One order leaves and another arrives, so the count stays at five. An encoder that
         // watched only the number of orders would miss this change.
         encoder.Forget("PAPER-1-3");
         snap.Orders.erase("PAPER-1-3");
         snap.Orders["PAPER-3-1"] = order("PAPER-3-1", 1);
       }},
      {"many positions: a head longer than the room before the orders",
       [&] {
         // Positions come before the orders in the file, so forty of them push every order further
         // back although no order has changed.
         for (int i = 0; i < 40; ++i) {
           std::string symbol = "SYM" + std::to_string(i);
           snap.Positions[symbol + "|long"] = broker::Position{.Symbol = symbol, .Side = "long"};
         }
       }},
      {"a shorter head again", [&] { snap.Positions.clear(); }},
      {"a new balance and counter",
       [&] {
         // Touches only values outside the two maps; the balance comes before the orders and the
         // counter after them, so both ends must be written anew.
         snap.Balance.TotalBalance = 123.5;
         snap.OrderSeq = 99;
       }},
      {"no orders left", [&] { snap.Orders.clear(); }},
      {"an order again", [&] { snap.Orders["PAPER-4-1"] = order("PAPER-4-1", 1); }},
  };
  for (const Change& change : changes) {
    change.apply();
    // The result is a view that does not own its bytes, so it is compared at once, before the next
    // change or call.
    base::Result<std::string_view> bytes = encoder.Encode(snap);
    ASSERT_TRUE(bytes.has_value()) << change.what;
    EXPECT_EQ(*bytes, wholeRecord(snap)) << change.what;
  }

  // An order that cannot be written fails the whole file, and is written once it can be.
  snap.Orders["PAPER-5-1"] = order("PAPER-5-1", std::numeric_limits<double>::quiet_NaN());
  snap.Orders["PAPER-5-2"] = order("PAPER-5-2", 1);
  base::Result<std::string_view> bad = encoder.Encode(snap);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "marshal paper state: json: unsupported value: NaN");
  // Both ways of encoding must report the failure in the same words.
  EXPECT_EQ(EncodePaperSnapshot(snap).error().Text(), bad.error().Text());
  // Repaired in place without a call to Forget: a failed attempt must leave nothing behind for
  // this ID, so the next encoding shows quantity 5.
  snap.Orders["PAPER-5-1"].Quantity = 5;
  EXPECT_EQ(encoder.Encode(snap).value(), wholeRecord(snap));
}

}  // namespace paper_file_test
}  // namespace zelvor::store
