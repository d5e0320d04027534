/*
 * Exercises the paper account from its file name up to its prices, with real files in temporary
 * directories. Tests that load write JSON by hand and check the snapshot or the exact error text;
 * tests that save place orders through a connector and compare the file's bytes with the encoded
 * snapshot. A connector comes either from a registry, which falls back to a fresh account when a
 * file is unusable, or straight from the loader, which reports the failure instead. Where times or
 * order ids matter, a fixed clock makes them repeatable, and a write counter hooked into the file
 * layer shows which calls touch the disk.
 */
#include "store/paper_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "store/paper_connector.h"
#include "store/paper_registry.h"
#include "store/paper_test_util.h"
#include "testing/temp_dir.h"

namespace zelvor::store {
namespace paper_account_test {

using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::Held;
using ::testing::IsEmpty;
using testing::kCtx;
using testing::Order;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The file of the connection with the empty id, whose segment is "default". Tests that call Get
// with "" read and write under this name.
constexpr char kDefaultFile[] = "zelvor-desktop-paper-default.json";

// Turns a whole account into its file text, so that one string comparison covers balance,
// positions, orders and counter. A snapshot that cannot be encoded fails the test through value().
std::string encoded(const PaperSnapshot& s) { return EncodePaperSnapshot(s).value(); }

// ---- File names ----

TEST(PaperAccountPath, MakesOneSafeFileNamePerConnection) {
  struct Case {
    std::string id;
    std::string segment;
  };
  // Each character outside letters, digits, "-" and "_" becomes one "_", so "../../" gives six of
  // them and no path separator survives. The last case is a byte that is not valid UTF-8, which
  // still counts as one character.
  const Case cases[] = {
      {"", "default"},
      {"conn/1 \xc3\xa9", "conn_1__"},  // a blank and a two-byte letter: one "_" each
      {"../../etc/passwd", "______etc_passwd"},
      {"A-z_09", "A-z_09"},
      {"\xff", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileSegment(c.id), c.segment) << c.id;
  EXPECT_EQ(PaperAccountPath("/p", ""), "/p/zelvor-desktop-paper-default.json");

  zelvor::testing::TempDir dir;
  auto reg = NewPaperRegistry(dir.path());
  // The registry has to arrive at the same names as the free functions above, or an account would
  // be looked for in one file and saved in another.
  EXPECT_EQ(reg->Get("", false)->Path(), dir.File(kDefaultFile));
  EXPECT_EQ(reg->Get("conn/1 \xc3\xa9", false)->Path(),
            dir.File("zelvor-desktop-paper-conn_1__.json"));
}

// ---- Loading ----

TEST(PaperRegistry, AMissingFileGivesAFreshAccountAndWritesNothing) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  auto reg = NewPaperRegistry(dir.path());
  auto c = reg->Get("", false);
  base::Result<broker::AccountBalance> b = c->GetBalance(kCtx);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Currency, "USD");
  EXPECT_EQ(b->TotalBalance, 100000);
  EXPECT_EQ(b->AvailableBalance, 100000);
  EXPECT_EQ(b->MarginAvailable, 100000);
  EXPECT_EQ(b->UnrealizedPnL, 0);
  EXPECT_THAT(c->GetPositions(kCtx).value(), IsEmpty());
  EXPECT_FALSE(c->GetPosition(kCtx, "BTCUSDT").value().has_value());
  EXPECT_THAT(dir.Names(), IsEmpty()) << "an account that is only read leaves no file";
}

TEST(PaperRegistry, GetsOneConnectorPerIdAndReadsItsFileOnce) {
  zelvor::testing::TempDir dir;
  auto reg = NewPaperRegistry(dir.path());
  auto first = reg->Get("c1", true);
  // The order makes the connector write its file, and it leaves a long position in memory. The
  // content written over the file next has no position, so a second read would lose the long that
  // is checked below.
  ASSERT_TRUE(first->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
  // A later change of the file is not read again: the connector is the account's owner.
  dir.Write("zelvor-desktop-paper-c1.json", "{\"version\":2}");
  auto second = reg->Get("c1", false);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(second->IsTestnet()) << "the first Get's testnet flag stays";
  EXPECT_TRUE(Held(*second, "BTCUSDT|long").has_value());
  EXPECT_NE(reg->Get("c2", false), first);
}

TEST(PaperRegistry, IdsWithOneFileNameShareOneConnector) {
  zelvor::testing::TempDir dir;
  auto reg = NewPaperRegistry(dir.path());
  base::LogCapture logs;
  // The dot is replaced by "_", so both ids end in the segment "conn_1" and thus in one file.
  auto a = reg->Get("conn.1", false);
  auto b = reg->Get("conn_1", false);
  EXPECT_EQ(a, b) << "two connectors over one file would overwrite each other's account";
  EXPECT_TRUE(logs.Contains("share one paper account"));
}

TEST(PaperAccountFile, AnOlderFileKeyedBySymbolIsUpgraded) {
  zelvor::testing::TempDir dir;
  // The two entries lack opposite things. "ETHUSDT" is a bare key whose side stands only inside
  // the entry, and its empty symbol has to come from the key. "SOLUSDT|long" has neither field
  // inside, so both come from splitting the key. The file has no orders at all.
  dir.Write(kDefaultFile, R"({
    "version": 1,
    "balance": {"currency": "USD", "total_balance": 5000, "available_balance": 4000},
    "positions": {
      "ETHUSDT": {"id": "PAPER-1-1", "symbol": "", "side": "short", "quantity": 2,
                  "entry_price": 3000, "mark_price": 3000},
      "SOLUSDT|long": {"id": "PAPER-1-2", "quantity": 1, "entry_price": 150, "mark_price": 150}
    },
    "order_seq": 7
  })");
  base::Result<std::shared_ptr<PaperConnector>> c =
      LoadPaperConnector(dir.File(kDefaultFile), false);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  PaperSnapshot s = (*c)->Snapshot();
  EXPECT_EQ(s.Version, 2);
  EXPECT_EQ(s.Balance.TotalBalance, 5000);
  EXPECT_EQ(s.OrderSeq, 7);
  EXPECT_THAT(s.Orders, IsEmpty());
  ASSERT_THAT(s.Positions, SizeIs(2));
  EXPECT_EQ(s.Positions.at("ETHUSDT|short").Symbol, "ETHUSDT");
  EXPECT_EQ(s.Positions.at("ETHUSDT|short").Side, "short");
  EXPECT_EQ(s.Positions.at("SOLUSDT|long").Symbol, "SOLUSDT");
  EXPECT_EQ(s.Positions.at("SOLUSDT|long").Side, "long");

  // The next write stores version 2 with the rebuilt keys.
  ASSERT_TRUE((*c)->SetStopLoss(kCtx, "ETHUSDT", 3300).has_value());
  std::string file = dir.Read(kDefaultFile);
  EXPECT_THAT(file,
              StartsWith("{\n  \"version\": 2,\n  \"balance\": {\n    \"currency\": \"USD\""));
  EXPECT_THAT(file, HasSubstr("\"ETHUSDT|short\": {"));
  EXPECT_THAT(file, HasSubstr("\"order_seq\": 7\n}"));
}

TEST(PaperAccountFile, AMissingBalanceIsFreshAndMissingOrdersAreNone) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  // A null balance counts as a missing one and gets the fresh amounts, stamped with the fixed
  // clock's time. The counter must still come from the file: 3, not 0, or ids already given out
  // could return.
  dir.Write(kDefaultFile, R"({"version": 2, "balance": null, "positions": {}, "order_seq": 3})");
  auto c = LoadPaperConnector(dir.File(kDefaultFile), false);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  PaperSnapshot s = (*c)->Snapshot();
  EXPECT_EQ(s.Balance.TotalBalance, 100000);
  EXPECT_EQ(s.Balance.SyncedAt, base::Time::Unix(1700000000));
  EXPECT_EQ(s.Balance.Currency, "USD");
  EXPECT_EQ(s.Balance.MarginAvailable, 100000);
  EXPECT_THAT(s.Orders, IsEmpty());
  EXPECT_EQ(s.OrderSeq, 3);
}

TEST(PaperAccountFile, RefusesFilesItCannotTrust) {
  zelvor::testing::TempDir dir;
  const std::string path = dir.File(kDefaultFile);
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  // Each error has to name the file and the entry at fault. In the second case the bare key
  // "BTCUSDT" with side "long" is rebuilt as "BTCUSDT|long", which the other entry already uses,
  // and keeping either would drop a position. In the last case the balance is a string, so the
  // version must be judged before the rest is decoded; otherwise a parse error would hide the real
  // reason.
  const Case cases[] = {
      {"bare key without a side",
       R"({"version":1,"positions":{"ETHUSDT":{"symbol":"ETHUSDT","quantity":1}}})",
       "parse paper state " + path + R"(: position entry "ETHUSDT" has no usable side)"},
      {"two entries, one key",
       R"({"positions":{"BTCUSDT|long":{"quantity":1},"BTCUSDT":{"side":"long","quantity":2}}})",
       "parse paper state " + path + R"(: position entries collide on "BTCUSDT|long")"},
      {"null entry", R"({"version":2,"positions":{"BTCUSDT|long":null}})",
       "parse paper state " + path + R"(: position entry "BTCUSDT|long" is null)"},
      {"newer version", R"({"version":3,"balance":"a shape this build does not know"})",
       "paper state " + path +
           " is version 3, this build understands 2: paper state written by a newer desktop "
           "version"},
  };
  for (const Case& c : cases) {
    dir.Write(kDefaultFile, c.content);
    base::Result<std::shared_ptr<PaperConnector>> r = LoadPaperConnector(path, false);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  dir.Write(kDefaultFile, R"({"version":3})");
  // The error must wrap the sentinel as well as carry the text, so that a caller can recognise
  // this case with base::Is.
  EXPECT_TRUE(base::Is(LoadPaperConnector(path, false).error(), ErrPaperStateFromNewerVersion));

  // An empty file, JSON cut off in the middle and valid JSON that is not an object. Only the start
  // of the message is compared, because the rest is the parser's own wording.
  for (std::string content : {"", "{\"version\":", "[1,2]"}) {
    dir.Write(kDefaultFile, content);
    base::Result<std::shared_ptr<PaperConnector>> r = LoadPaperConnector(path, false);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_THAT(r.error().Text(), StartsWith("parse paper state " + path + ": ")) << content;
  }
}

TEST(PaperRegistry, KeepsAnUnloadableFileAsideInsteadOfReplacingIt) {
  FixedClock clock;
  for (std::string content :
       {std::string(R"({"version":3,"order_seq":99})"), std::string("{not json"),
        std::string(R"({"positions":{"ETHUSDT":{"quantity":1}}})")}) {
    // A new directory for each content, so that the count of names below covers this round alone.
    zelvor::testing::TempDir dir;
    dir.Write(kDefaultFile, content);
    base::LogCapture logs;
    // The registry is a temporary that is gone after this line, so the connector has to work on
    // without it.
    auto c = NewPaperRegistry(dir.path())->Get("", false);
    EXPECT_EQ(c->Snapshot().OrderSeq, 0) << "a fresh account is served";
    EXPECT_EQ(c->GetBalance(kCtx)->TotalBalance, 100000);
    EXPECT_TRUE(logs.Contains("could not be loaded")) << content;

    // No order has been placed yet, so a single renamed file proves that the move happens during
    // Get and that the fresh account is not written by then.
    std::vector<std::string> names = dir.Names();
    ASSERT_THAT(names, SizeIs(1)) << content;
    EXPECT_THAT(names[0], StartsWith(std::string(kDefaultFile) + ".corrupt."));
    EXPECT_EQ(dir.Read(names[0]), content) << "the old account is kept, byte for byte";

    // The first change creates a file under the usual name. The copy kept aside must not be
    // touched by that write, and the new file must load on its own.
    ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
    EXPECT_EQ(dir.Read(names[0]), content);
    EXPECT_TRUE(LoadPaperConnector(dir.File(kDefaultFile), false).has_value());
  }
}

TEST(PaperRegistry, AnUnloadableFileThatCannotBeMovedAsideIsNeverOverwritten) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  // The name kept aside would exceed the file system's name limit, so the move fails.
  const std::string id(220, 'x');
  const std::string name = "zelvor-desktop-paper-" + id + ".json";
  const std::string content = R"({"version":3})";
  dir.Write(name, content);
  base::LogCapture logs;
  auto c = NewPaperRegistry(dir.path())->Get(id, false);
  EXPECT_TRUE(logs.Contains("could not be moved aside"));

  // Saving tries the move again, fails again and refuses to write over the old file. The order
  // then has to fail as a whole, position included.
  base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, Order("buy", 1, 100));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("was not saved"));
  EXPECT_EQ(dir.Read(name), content);
  EXPECT_FALSE(Held(*c, "BTCUSDT|long").has_value()) << "a failed order leaves nothing behind";
  EXPECT_THAT(dir.Names(), ElementsAre(name));
}

// ---- Persistence ----

TEST(PaperAccountFile, PersistsAcrossARestartWithMode0600) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  std::string before;
  {
    // The inner block drops the first registry and connector before the second pair is made, so
    // the account compared later can only come from the file.
    auto c = NewPaperRegistry(dir.path())->Get("", false);
    ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
    broker::OrderRequest withStops = Order("sell", 1, 50, "", "ETHUSDT");
    withStops.StopLoss = 55;
    withStops.TakeProfit = 40;
    ASSERT_TRUE(c->PlaceOrder(kCtx, withStops).has_value());
    // No mark source is set, so the close fills at the stored mark of 100 and leaves 2 - 0.5 =
    // 1.5. The close is recorded as an order too, which makes three orders in all and gives the
    // next one the number 4.
    ASSERT_TRUE(c->ClosePosition(kCtx, "BTCUSDT", 0.5).has_value());
    before = encoded(c->Snapshot());
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.File(kDefaultFile).c_str(), &st), 0);
  // The mask keeps the permission bits only, as st_mode also holds the file type. Nobody but the
  // owner may read or write the account.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(dir.Read(kDefaultFile), before);

  auto c = NewPaperRegistry(dir.path())->Get("", false);
  EXPECT_EQ(encoded(c->Snapshot()), before);
  std::optional<broker::Position> eth = c->GetPosition(kCtx, "ETHUSDT").value();
  ASSERT_TRUE(eth.has_value());
  EXPECT_EQ(eth->StopLoss, 55);
  EXPECT_EQ(eth->TakeProfit, 40);
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->Quantity, 1.5);
  EXPECT_THAT(c->Snapshot().Orders, SizeIs(3));
  // The counter carries on where it stopped.
  EXPECT_EQ(c->PlaceOrder(kCtx, Order("buy", 1, 100))->OrderID, "PAPER-1700000000-4");
}

// ---- Marks ----

TEST(PaperMarks, AFreshMarkRevaluesBothLegsOfTheSymbol) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  auto reg = NewPaperRegistry(dir.path());
  auto c = reg->Get("", false);
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  // The "isolate" mode lets the sell open a short beside the held long instead of reducing it, so
  // the symbol has two legs to revalue.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 120, "isolate")).has_value());
  // Set after the connector exists: the registry hands it on.
  std::vector<std::string> asked;
  reg->SetMarkSource([&](const base::Context&, const std::string& symbol) -> base::Result<double> {
    asked.push_back(symbol);
    return 110.0;
  });

  std::optional<broker::Position> p = c->GetPosition(kCtx, "BTCUSDT").value();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Side, "long");
  EXPECT_EQ(p->MarkPrice, 110);
  // The long gains 2 * (110 - 100) = 20 and the short, entered at 120, gains 1 * (120 - 110) = 10.
  EXPECT_EQ(p->UnrealizedPnL, 20);
  std::optional<broker::Position> shortLeg = Held(*c, "BTCUSDT|short");
  EXPECT_EQ(shortLeg->MarkPrice, 110);
  EXPECT_EQ(shortLeg->UnrealizedPnL, 10);
  // One question serves both legs. A second entry would mean that the source is asked per leg.
  EXPECT_THAT(asked, ElementsAre("BTCUSDT"));
  // The next change carries the marks into the file.
  ASSERT_TRUE(c->SetStopLoss(kCtx, "BTCUSDT", 90).has_value());
  EXPECT_EQ(dir.Read(kDefaultFile), encoded(c->Snapshot()));
  std::shared_ptr<PaperConnector> reloaded =
      LoadPaperConnector(dir.File(kDefaultFile), false).value();
  EXPECT_EQ(Held(*reloaded, "BTCUSDT|short")->MarkPrice, 110);

  // A connector made later gets the source as well.
  auto other = reg->Get("c2", false);
  ASSERT_TRUE(other->PlaceOrder(kCtx, Order("buy", 1, 100, "", "ETHUSDT")).has_value());
  std::vector<broker::Position> all = other->GetPositions(kCtx).value();
  ASSERT_THAT(all, SizeIs(1));
  EXPECT_EQ(all[0].MarkPrice, 110);
  EXPECT_EQ(all[0].UnrealizedPnL, 10);
}

// Counts the atomic writes made while it lives; clears the seam when the test ends.
class CountWrites {
 public:
  CountWrites() {
    // The hook keeps a pointer to this object and runs on whichever thread writes, hence the mutex
    // around paths_.
    base::SetFileSeamForTest({.afterWrite = [this](std::string_view path) {
      std::lock_guard lock(mu_);
      paths_.emplace_back(path);
    }});
  }
  ~CountWrites() { base::SetFileSeamForTest({}); }
  // A copy's destructor would clear the hook while the first object still relies on it, and the
  // hook would go on pointing at the first object's list.
  CountWrites(const CountWrites&) = delete;
  CountWrites& operator=(const CountWrites&) = delete;
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST(PaperMarks, ReadsWriteNothingAndTheNextChangeCarriesTheirMarks) {
  FixedClock clock;
  zelvor::testing::TempDir dir;
  auto reg = NewPaperRegistry(dir.path());
  // The source captures this variable by reference, so raising it below changes the next answer
  // without setting a new source.
  double price = 100;
  reg->SetMarkSource(
      [&](const base::Context&, const std::string&) -> base::Result<double> { return price; });
  auto c = reg->Get("", false);

  // An account that is only read leaves no file.
  {
    CountWrites writes;
    ASSERT_TRUE(c->GetPositions(kCtx).has_value());
    ASSERT_TRUE(c->GetBalance(kCtx).has_value());
    EXPECT_THAT(writes.Paths(), IsEmpty());
    EXPECT_FALSE(base::FileExists(dir.File(kDefaultFile)));
  }

  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 120, "isolate", "ETHUSDT")).has_value());
  // The file as the second order left it. The loop compares against it after each read, while the
  // marks in memory move away from it.
  const std::string written = dir.Read(kDefaultFile);

  // Every read moves the marks of held positions, and none of them writes.
  struct Read {
    std::string what;
    std::function<bool()> run;
  };
  const std::vector<Read> reads = {
      {"a position read", [&] { return c->GetPosition(kCtx, "BTCUSDT").has_value(); }},
      {"a read of every position", [&] { return c->GetPositions(kCtx).has_value(); }},
      {"a read of a symbol not held", [&] { return c->GetPosition(kCtx, "SOLUSDT").has_value(); }},
      {"a balance read", [&] { return c->GetBalance(kCtx).has_value(); }},
      {"an account read", [&] { return c->GetAccountInfo(kCtx).has_value(); }},
  };
  for (const Read& read : reads) {
    price += 5;
    // Lives for one round only. Its destructor clears the hook before the next counter installs
    // its own.
    CountWrites writes;
    ASSERT_TRUE(read.run()) << read.what;
    EXPECT_THAT(writes.Paths(), IsEmpty()) << read.what;
    EXPECT_EQ(dir.Read(kDefaultFile), written) << read.what;
  }
  // The price ends at 125, yet the marks stay at 110. The first read sets BTCUSDT to 105 and the
  // second sets both symbols to 110. SOLUSDT is not held, so its price is not asked for, and the
  // balance and account reads use no marks.
  EXPECT_EQ(Held(*c, "BTCUSDT|long")->MarkPrice, 110) << "the marks are kept in memory";
  EXPECT_EQ(Held(*c, "ETHUSDT|short")->MarkPrice, 110);
  EXPECT_EQ(Held(*c, "ETHUSDT|short")->UnrealizedPnL, 10);

  // The next change writes once, with the latest marks.
  CountWrites writes;
  // Setting a level asks for no price, so the file gets the 110 already in memory and not the
  // current 125.
  ASSERT_TRUE(c->SetTakeProfit(kCtx, "BTCUSDT", 150).has_value());
  EXPECT_THAT(writes.Paths(), ElementsAre(dir.File(kDefaultFile)));
  std::shared_ptr<PaperConnector> reloaded =
      LoadPaperConnector(dir.File(kDefaultFile), false).value();
  EXPECT_EQ(Held(*reloaded, "BTCUSDT|long")->MarkPrice, 110);
  EXPECT_EQ(Held(*reloaded, "BTCUSDT|long")->UnrealizedPnL, 20);
  EXPECT_EQ(Held(*reloaded, "ETHUSDT|short")->MarkPrice, 110);
  EXPECT_EQ(dir.Read(kDefaultFile), encoded(c->Snapshot()));
}

TEST(PaperMarks, AnUnusableMarkLeavesThePositionsAlone) {
  FixedClock clock;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    base::Result<double> answer;
  };
  // Infinity passes a plain "greater than zero" test and NaN fails every comparison, so these two
  // show that the mark is checked for being finite as well as positive.
  const Case cases[] = {
      {"failure", base::Unexpected(base::NewError("price feed down"))},
      {"zero", 0.0},
      {"negative", -5.0},
      {"NaN", nan},
      {"infinity", inf},
  };
  for (const Case& c : cases) {
    zelvor::testing::TempDir dir;
    auto conn = NewPaperRegistry(dir.path())->Get("", false);
    // The fill leaves a stored mark of 100 equal to the entry price, so a profit other than 0
    // would show that the bad mark was used.
    ASSERT_TRUE(conn->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
    const std::string before = dir.Read(kDefaultFile);
    conn->SetMarkSource([&](const base::Context&, const std::string&) { return c.answer; });
    EXPECT_EQ(conn->GetPosition(kCtx, "BTCUSDT").value()->MarkPrice, 100) << c.name;
    EXPECT_EQ(conn->GetPositions(kCtx).value()[0].UnrealizedPnL, 0) << c.name;
    EXPECT_EQ(dir.Read(kDefaultFile), before) << c.name;
  }
}

}  // namespace paper_account_test
}  // namespace zelvor::store
