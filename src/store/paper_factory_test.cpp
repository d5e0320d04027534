// The paper venue as the rest of the program reaches it: a connection's configuration from the
// vault, a decorated connector from the connector factory, the registry's account underneath.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "broker/factory.h"
#include "broker/opposing.h"
#include "store/paper_registry.h"
#include "store/paper_test_util.h"
#include "testing/temp_dir.h"
#include "vault/credentials.h"
#include "vault/vault.h"

namespace zelvor::store {
namespace paper_factory_test {

using testing::FixedClock;
using testing::Held;
using ::testing::IsEmpty;
using testing::kCtx;
using testing::Order;

// Runs orders through connectors built by the connector factory and compares three views of the
// outcome: the result handed back, the account held by the registry, and the account file in a
// temporary folder. Connectors are built afresh but meet in one account because the factory gets
// its paper provider from the same registry the checks read. An opposing order only means
// something against a holding, so the trading tests open a position first and send the order under
// test second.
constexpr char kFile[] = "zelvor-desktop-paper-default.json";

// The text expected in the account file for a snapshot. It unwraps the result directly, so it
// suits only snapshots that can be encoded.
std::string encoded(const PaperSnapshot& s) { return EncodePaperSnapshot(s).value(); }

class PaperThroughFactory : public ::testing::Test {
 protected:
  // The provider must come from this same registry_, otherwise Account() would look at a different
  // account from the one the connectors trade.
  PaperThroughFactory()
      : registry_(NewPaperRegistry(dir_.path())),
        factory_(broker::NewConnectorFactory(
            nullptr, std::nullopt, nullptr,
            {broker::WithPaperConnectorProvider(registry_->Provider())})) {}

  // A fresh decorated connector for the paper connection, as every caller builds one per use.
  broker::ConnectorPtr Connector() {
    broker::ConnectionConfig cfg;
    cfg.BrokerType = "paper";
    base::Result<broker::ConnectorPtr> c = factory_->Create(cfg);
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // connector, so a failure is recorded here and nullptr goes back to the caller. The error text
    // is read only when the check fails.
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }
  std::shared_ptr<PaperConnector> Account() { return registry_->Get("", false); }

  // Holds time at second 1700000000 for the life of the test, which lets a test spell out a whole
  // order ID.
  FixedClock clock_;
  // Must stay declared above registry_, whose initialiser uses its path. Members are destroyed in
  // reverse order, so the folder also outlives the registry and factory.
  zelvor::testing::TempDir dir_;
  std::shared_ptr<PaperRegistry> registry_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

TEST_F(PaperThroughFactory, TheFactoryHandsOutTheRegistrysAccountUnderTheOpposingSideRule) {
  broker::ConnectorPtr c = Connector();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<broker::OpposingSideGatedConnector>(c), nullptr);
  // Compares pointers, not contents: the object under the decorator has to be the registry's own
  // account.
  EXPECT_EQ(broker::Unwrapped(c), Account());
  EXPECT_EQ(broker::Unwrapped(Connector()), Account()) << "every build reaches one account";
  EXPECT_NE(broker::As<broker::LegCloser>(c), nullptr);
}

// Holding a long of 2 at 100, an order to sell at 110 under each mode.
TEST_F(PaperThroughFactory, TheFourOpposingSideModesActOnAHeldOppositePosition) {
  // One row of the table: the order's mode and size, then what the result, the two legs and the
  // account must show afterwards.
  struct Case {
    std::string name;
    std::string mode;
    double quantity;
    double resultQty;          // quantity the result reports; 0 when refused
    double longLeft;           // 0: no long remains
    double shortOpened;        // 0: no short exists
    std::string positionMode;  // GetAccountInfo's
    std::string applied;       // the result's OpposingSideApplied
  };
  // Net caps the fill at the holding: selling 3 against 2 fills 2 and drops the last 1. Flip with
  // 3 closes 2 and opens a short of 1, while flip with 2 has no remainder and is reported as a
  // reduce. Isolate leaves the long of 2 alone and opens a short of 1 beside it. The "Flip" row
  // sells 3 so that a real flip would show up as a short.
  const Case cases[] = {
      {"net, smaller than held", "net", 1, 1, 1, 0, "one-way", "reduce"},
      {"net, larger than held", "net", 3, 2, 0, 0, "one-way", "reduce"},
      {"net, equal to held", "net", 2, 2, 0, 0, "one-way", "reduce"},
      // A flip answers with the remainder it opened, as the opposing-side rule does.
      {"flip, larger than held", "flip", 3, 1, 0, 1, "one-way", "flip"},
      {"flip, equal to held", "flip", 2, 2, 0, 0, "one-way", "reduce"},
      // The partial flip: less than held only reduces, nothing opens on the new side.
      {"flip, smaller than held", "flip", 0.5, 0.5, 1.5, 0, "one-way", "reduce"},
      {"isolate", "isolate", 1, 1, 2, 1, "hedge", ""},
      {"an empty mode nets", "", 1, 1, 1, 0, "one-way", "reduce"},
      {"capitals are not a mode", "NET", 3, 2, 0, 0, "one-way", "reduce"},
      {"capitals are not flip", "Flip", 3, 2, 0, 0, "one-way", "reduce"},
      {"hedge is not a mode", "hedge", 1, 1, 1, 0, "one-way", "reduce"},
  };
  for (const Case& tc : cases) {
    // A folder, registry and factory per row, so that no position or order number carries over
    // from the row before.
    zelvor::testing::TempDir dir;
    auto registry = NewPaperRegistry(dir.path());
    auto factory = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr, {broker::WithPaperConnectorProvider(registry->Provider())});
    broker::ConnectionConfig cfg;
    cfg.BrokerType = "paper";
    broker::ConnectorPtr c = factory->Create(cfg).value();
    ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value()) << tc.name;

    broker::OrderRequest req = Order("sell", tc.quantity, 110, tc.mode);
    // The stop sits above the sell price of 110, where a short's stop belongs, and shows which leg
    // received it.
    req.StopLoss = 120;
    base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, req);
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(r->Quantity, tc.resultQty) << tc.name;
    EXPECT_EQ(r->FilledQty, tc.resultQty) << tc.name;
    EXPECT_EQ(r->AvgPrice, 110) << tc.name;
    EXPECT_EQ(r->OpposingSideApplied, tc.applied) << tc.name;

    auto account = registry->Get("", false);
    std::optional<broker::Position> held = Held(*account, "BTCUSDT|long");
    EXPECT_EQ(held ? held->Quantity : 0, tc.longLeft) << tc.name;
    if (held) {
      // Reducing keeps the original entry of 100; the selling price of 110 must not be averaged
      // in.
      EXPECT_EQ(held->EntryPrice, 100) << tc.name;
      EXPECT_FALSE(held->StopLoss.has_value()) << tc.name << ": the reduced leg takes no stop";
    }
    std::optional<broker::Position> opened = Held(*account, "BTCUSDT|short");
    EXPECT_EQ(opened ? opened->Quantity : 0, tc.shortOpened) << tc.name;
    if (opened) {
      EXPECT_EQ(opened->EntryPrice, 110) << tc.name;
      EXPECT_EQ(opened->StopLoss, 120) << tc.name << ": the opened leg carries the order's stop";
      // A new leg takes the ID of the order that opened it.
      EXPECT_EQ(opened->ID, r->OrderID) << tc.name;
    }
    EXPECT_EQ(c->GetAccountInfo(kCtx)->PositionMode, tc.positionMode) << tc.name;
    EXPECT_EQ(dir.Read(kFile), encoded(account->Snapshot())) << tc.name;
  }
}

TEST_F(PaperThroughFactory, IgnoreRefusesAndChangesNothing) {
  broker::ConnectorPtr c = Connector();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 2, 100)).has_value());
  // Read after the opening buy, so the later comparison covers the refused order alone.
  const std::string before = dir_.Read(kFile);

  base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, Order("sell", 1, 110, "ignore"));
  ASSERT_FALSE(r.has_value());
  std::optional<broker::OpposingSideRefusal> refusal = broker::AsOpposingSideRefusal(r.error());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Reason, "opposing_signal_ignored");
  EXPECT_EQ(refusal->Symbol, "BTCUSDT");
  EXPECT_EQ(refusal->Held, "long");
  EXPECT_EQ(refusal->Side, "sell");
  EXPECT_EQ(r.error().Text(),
            "Skipped: a sell signal arrived on BTCUSDT while you hold a long position, and this "
            "subscription is set to refuse opposing signals.");
  EXPECT_EQ(Held(*Account(), "BTCUSDT|long")->Quantity, 2);
  EXPECT_FALSE(Held(*Account(), "BTCUSDT|short").has_value());
  EXPECT_EQ(dir_.Read(kFile), before);

  // An order on the held side is no opposing order, whatever the mode.
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("buy", 1, 110, "ignore")).has_value());
  EXPECT_EQ(Held(*Account(), "BTCUSDT|long")->Quantity, 3);
}

TEST_F(PaperThroughFactory, AFlipWhoseWriteFailsLeavesTheHeldPositionWhole) {
  broker::ConnectorPtr c = Connector();
  ASSERT_TRUE(c->PlaceOrder(kCtx, Order("sell", 1, 100)).has_value());
  {
    // The fault lasts until the end of this block, so the retry below can write.
    testing::WriteFault fault("input/output error");
    base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, Order("buy", 2.5, 90, "flip"));
    ASSERT_FALSE(r.has_value());
    // The paper venue flips in one step: there is no half-done flip to report.
    EXPECT_FALSE(broker::AsOpposingFlipPartialError(r.error()).has_value());
  }
  // The account in memory must match the failed write: the flip neither closed the short nor
  // opened a long.
  EXPECT_EQ(Held(*Account(), "BTCUSDT|short")->Quantity, 1);
  EXPECT_FALSE(Held(*Account(), "BTCUSDT|long").has_value());

  base::Result<broker::OrderResult> r = c->PlaceOrder(kCtx, Order("buy", 2.5, 90, "flip"));
  ASSERT_TRUE(r.has_value());
  // Of the 2.5 bought, 1 closes the short and the remaining 1.5 opens the long.
  EXPECT_EQ(r->Quantity, 1.5);
  EXPECT_EQ(r->OpposingSideApplied, "flip");
  EXPECT_FALSE(Held(*Account(), "BTCUSDT|short").has_value());
  EXPECT_EQ(Held(*Account(), "BTCUSDT|long")->Quantity, 1.5);
}

TEST_F(PaperThroughFactory, AVaultPaperConnectionTradesTheDefaultAccountAcrossARestart) {
  std::shared_ptr<vault::Vault> v = vault::Vault::Open("", std::string(32, 'k')).value();
  vault::LocalVaultConnCredentialSource source(v, "conn-7", true, 10);
  base::Result<broker::ConnectionConfig> cfg = source.ConnectionConfigFor(kCtx, "paper");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  base::Result<broker::ConnectorPtr> c = factory_->Create(*cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*c)->PlaceOrder(kCtx, Order("buy", 1, 100)).has_value());
  // The listing must match exactly: trading as conn-7 uses the default account's file and leaves
  // no second file beside it.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{kFile});

  // A restart: a new registry and factory over the same folder.
  auto registry = NewPaperRegistry(dir_.path());
  auto factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr, {broker::WithPaperConnectorProvider(registry->Provider())});
  // Reuses the same configuration, so the position found next can only have come from the file.
  broker::ConnectorPtr again = factory->Create(*cfg).value();
  std::optional<broker::Position> p = again->GetPosition(kCtx, "BTCUSDT").value();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Quantity, 1);
  EXPECT_EQ(p->EntryPrice, 100);
  // With no quantity given, the whole position is closed.
  base::Result<broker::OrderResult> closed = again->ClosePosition(kCtx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(closed.has_value());
  // The buy took number 1 before the restart. Number 2 here shows that the counter was loaded from
  // the file and did not start over, which would repeat an ID.
  EXPECT_EQ(closed->OrderID, "PAPER-1700000000-2");
  EXPECT_THAT(again->GetPositions(kCtx).value(), IsEmpty());
}

}  // namespace paper_factory_test
}  // namespace zelvor::store
