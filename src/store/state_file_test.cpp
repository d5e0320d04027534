// The store's files against the user interface, which reads them while the poll writes them.
#include "store/state_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/report_outbox.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"

namespace zelvor::store {
namespace state_file_test {

// A read made while a change is on its way to the disk is answered at once, with the change (a
// read that waited for the write would never return here: the write waits for the read), and
// the file then holds the change.
TEST(StateFileWrites, AReadDuringAWriteIsAnsweredWithoutWaitingForTheDisk) {
  ::zelvor::testing::TempDir dir;
  // All six stores open on paths in a fresh folder, and value() ends the test if a load fails. The
  // checks below expect exactly one row afterwards, so each store has to start empty.
  auto outbox = LoadReportOutbox(dir.File("twins-report-outbox.json")).value();
  auto intents = LoadOrderIntents(dir.File("seen.json.orders")).value();
  auto twins = LoadTwins(dir.File("twins.json")).value();
  auto trades = LoadTradeLog(dir.File("trades.json")).value();
  auto signals = LoadSignalLog(dir.File("signals.json")).value();
  auto protection = LoadProtectionLog(dir.File("protection.json")).value();
  // A fixed time keeps the rows independent of the clock of the machine that runs the test.
  const base::Time at = base::Time::Unix(1740830400, 0);

  // One store per case: how to change it by a single row, how to count its rows in memory, and how
  // to count them on disk. The functions capture the stores by reference, so the table must not
  // outlive them.
  struct Case {
    std::string file;
    std::function<base::Result<void>()> change;
    std::function<std::size_t()> count;        // the rows the store holds
    std::function<std::size_t()> countInFile;  // the rows the file holds
  };
  // Every countInFile loads a second store from the same path, so it reports what was written and
  // not what the first store remembers. Recent(10) is enough for a count, as one row is expected.
  const Case cases[] = {
      {"twins-report-outbox.json",
       [&] {
         return outbox->Add(PendingReport{.Kind = std::string(kReportOpen),
                                          .Key = "k-open",
                                          .Body = base::json::RawMessage("{}"),
                                          .QueuedAt = at,
                                          .NextAt = at});
       },
       [&] { return outbox->Count(); },
       [&] { return LoadReportOutbox(dir.File("twins-report-outbox.json")).value()->Count(); }},
      {"seen.json.orders",
       [&] {
         return intents->Put(OrderIntent{.Key = "alpha|77",
                                         .Kind = std::string(kIntentEntry),
                                         .State = std::string(kIntentSent),
                                         .Slug = "alpha",
                                         .SignalID = 77});
       },
       [&] { return intents->Size(); },
       [&] { return LoadOrderIntents(dir.File("seen.json.orders")).value()->Size(); }},
      {"twins.json",
       [&] {
         // The twin's own symbol has to equal the one passed to Open, and its side has to be
         // exactly long or short, or Open refuses it before any write takes place.
         Twin t;
         t.Slug = "alpha";
         t.Symbol = "BTCUSDT";
         t.Side = "long";
         t.EntryPrice = 65000;
         t.Qty = 0.01;
         return twins->Open("BTCUSDT", t);
       },
       [&] { return twins->Count(); },
       [&] { return LoadTwins(dir.File("twins.json")).value()->Count(); }},
      {"trades.json",
       [&] {
         return trades->Open(TradeEntry{.ID = "rec-1",
                                        .Slug = "alpha",
                                        .Symbol = "BTCUSDT",
                                        .Side = "long",
                                        .Action = "buy",
                                        .EntryPrice = 65000,
                                        .Qty = 0.01,
                                        .OpenedAt = at});
       },
       [&] { return trades->Recent(10).size(); },
       [&] { return LoadTradeLog(dir.File("trades.json")).value()->Recent(10).size(); }},
      {"signals.json",
       [&] {
         return signals->Append(SignalEntry{.ID = 77,
                                            .Slug = "alpha",
                                            .Symbol = "BTCUSDT",
                                            .Action = "buy",
                                            .Outcome = "executed",
                                            .ProcessedAt = at});
       },
       [&] { return signals->Recent(10).size(); },
       [&] { return LoadSignalLog(dir.File("signals.json")).value()->Recent(10).size(); }},
      {"protection.json",
       [&] {
         return protection->Append(ProtectionEntry{.ID = "ev-1",
                                                   .Slug = "alpha",
                                                   .Symbol = "BTCUSDT",
                                                   .EventType = "stop_moved",
                                                   .ProcessedAt = at});
       },
       [&] { return protection->Recent(10).size(); },
       [&] { return LoadProtectionLog(dir.File("protection.json")).value()->Recent(10).size(); }},
  };

  // The seam is global and its function refers to locals of this test, so it is taken down however
  // the test is left, an exception from a change included.
  struct ClearSeam {
    ~ClearSeam() { base::SetFileSeamForTest({}); }
  } clear;
  for (const Case& c : cases) {
    // Empty until the read has run, which keeps "no read happened" apart from "the read saw 0
    // rows".
    std::optional<std::size_t> readDuringWrite;
    // The gate is called on the writing thread, inside the change. Joining the reader there holds
    // the write back until the read has its answer. The read needs another thread, since a thread
    // that already owns a store's mutex must not lock it again.
    base::SetFileSeamForTest({.gate = [&](std::string_view op, std::string_view path) {
      if (op == "write" && path == dir.File(c.file)) {
        // The control API reads on a thread of its own.
        std::thread([&] { readDuringWrite = c.count(); }).join();
      }
      // An empty error lets the file operation go on, so the write completes after the read.
      return base::Error();
    }});
    base::Result<void> changed = c.change();
    // Taken down before the file is loaded again and before readDuringWrite, which the gate refers
    // to, goes out of scope.
    base::SetFileSeamForTest({});
    ASSERT_TRUE(changed) << c.file << ": " << changed.error().Text();
    // An empty optional fails here too, so a case whose write never reached the gate cannot pass.
    // A count of 0 would mean the reader saw the state from before the change.
    EXPECT_EQ(readDuringWrite, std::optional<std::size_t>(1)) << c.file;
    EXPECT_EQ(c.countInFile(), 1u) << c.file;
  }
}

}  // namespace state_file_test
}  // namespace zelvor::store
