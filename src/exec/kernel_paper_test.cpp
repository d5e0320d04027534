// The kernel executor on the program's real parts: the vault's credential source, the
// connector factory and the file-backed paper venue.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "store/paper_registry.h"
#include "testing/temp_dir.h"
#include "vault/credentials.h"
#include "vault/vault.h"

namespace zelvor::exec {
namespace kernel_paper_test {

// Runs KernelExecutor end to end against a vault and a file-backed paper account in a temporary
// directory, with no network venue involved. The fixture builds the vault first, then the
// registry, then a connector factory fed by that registry, and each test asks it for an executor
// bound to a connection id and a venue. Orders go through the executor, while results are read
// back past it, from registry snapshots, so a test compares what the caller is told with what the
// account holds. The price is one shared number that a test changes to move the market.
const std::string kKey(32, 'k');

class KernelOnPaper : public ::testing::Test {
 protected:
  // The registry has to exist before the factory, because the factory takes the registry's
  // provider. That shared provider is why a fill made through an executor shows up in registry_.
  KernelOnPaper() {
    auto v = vault::Vault::Open(dir_.File("vault.enc"), kKey);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
    vault_ = *v;
    registry_ = newRegistry();
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithPaperConnectorProvider(registry_->Provider()),
         broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
  }

  std::shared_ptr<store::PaperRegistry> newRegistry() {
    // Each call uses the same directory, so a second registry reads the account files that the
    // first one wrote.
    auto r = store::NewPaperRegistry(dir_.path());
    // The symbol is ignored: every market has the price in mark_ at the moment of the read, so
    // assigning mark_ also reprices positions already open. The lambda holds the fixture's
    // pointer, so a registry must not outlive the fixture.
    r->SetMarkSource([this](const base::Context&, const std::string&) -> base::Result<double> {
      return mark_.load();
    });
    return r;
  }

  // The executor of one connection, as the executor factory builds it.
  std::shared_ptr<KernelExecutor> executor(const std::string& connectionID,
                                           const std::string& venue) {
    // The connection id selects the vault entry and the venue sets the broker type. The paper
    // tests store no entry for "paper-1" and still trade; a live venue without one is refused.
    auto k = std::make_shared<KernelExecutor>();
    k->Factory = factory_;
    k->Creds =
        std::make_shared<vault::LocalVaultConnCredentialSource>(vault_, connectionID, false, 0);
    k->VenueID = venue;
    return k;
  }

  // Keys are the symbol and the position side joined by a bar, such as "BTCUSDT|long", even when
  // the order said "buy". The position is returned by value, since the snapshot ends with this
  // call.
  std::optional<broker::Position> held(store::PaperRegistry& r, const std::string& key) {
    store::PaperSnapshot s = r.Get("", false)->Snapshot();
    auto it = s.Positions.find(key);
    if (it == s.Positions.end()) return std::nullopt;
    return it->second;
  }

  base::LogCapture quiet_;
  testing::TempDir dir_;
  // Declared before registry_, hence destroyed after it, so the price callback does not outlive
  // the value it reads.
  std::atomic<double> mark_{100};
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<store::PaperRegistry> registry_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

TEST_F(KernelOnPaper, ExecuteAndClose) {
  auto k = executor("paper-1", "paper");
  Order buy{.Symbol = "BTCUSDT",
            .Side = "long",
            .Quantity = 2,
            .Price = 100,
            .StopLoss = 90,
            .TakeProfit = 120};
  auto fill = k->Execute(base::Background(), buy);
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->Venue, "paper");
  EXPECT_EQ(fill->Price, 100);
  EXPECT_EQ(fill->Quantity, 2);
  EXPECT_FALSE(fill->OrderID.empty());
  EXPECT_FALSE(fill->StopNotAtVenue) << "the paper venue brackets at placement";

  // The fill is in the account file: a registry started afresh reads it back.
  auto reread = newRegistry();
  auto pos = held(*reread, "BTCUSDT|long");
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->Quantity, 2);
  EXPECT_EQ(pos->EntryPrice, 100);
  EXPECT_EQ(pos->StopLoss, 90);
  EXPECT_EQ(pos->TakeProfit, 120);

  // Moving the mark away from the entry price of 100 shows that a close fills at the current mark.
  mark_ = 110;
  auto half = k->Close(base::Background(), "BTCUSDT", "long", 50);
  ASSERT_TRUE(half.has_value()) << half.error().Text();
  EXPECT_EQ(half->Quantity, 1);
  EXPECT_EQ(half->Price, 110);
  EXPECT_EQ(held(*registry_, "BTCUSDT|long")->Quantity, 1);

  // The percentage applies to what is still held, not to the opened size: 50% of 2 closed 1, and
  // 100% now closes the remaining 1.
  auto rest = k->Close(base::Background(), "BTCUSDT", "long", 100);
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  EXPECT_EQ(rest->Quantity, 1);
  EXPECT_FALSE(held(*registry_, "BTCUSDT|long").has_value());

  // Nothing left to close: the venue's refusal comes back, nothing is booked.
  auto again = k->Close(base::Background(), "BTCUSDT", "long", 100);
  EXPECT_FALSE(again.has_value());
}

TEST_F(KernelOnPaper, AnOrderThatOnlyNetsAHeldPositionIsNoEntry) {
  // A long the app does not track (opened by hand, or by another connection on the shared
  // default account); an opposing signal nets against it.
  auto k = executor("paper-1", "paper");
  ASSERT_TRUE(k->Execute(base::Background(),
                         Order{.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 2, .Price = 100})
                  .has_value());

  // No OpposingSideMode is set here, so the sell only reduces the long.
  auto netted = k->Execute(
      base::Background(),
      Order{.Symbol = "BTCUSDT", .Side = "sell", .Quantity = 1, .Price = 100, .StopLoss = 110});
  ASSERT_FALSE(netted.has_value()) << "a reduction must not be tracked as a new short";
  auto refusal = broker::AsOpposingSideRefusal(netted.error());
  ASSERT_TRUE(refusal.has_value()) << netted.error().Text();
  // The refusal does not mean an untouched account: the sell of 1 did execute and took the long
  // from 2 to 1.
  EXPECT_EQ(held(*registry_, "BTCUSDT|long")->Quantity, 1);
  EXPECT_FALSE(held(*registry_, "BTCUSDT|short").has_value());

  // A flip opens only its remainder, and that is the size the caller tracks.
  auto flipped = k->Execute(base::Background(), Order{.Symbol = "BTCUSDT",
                                                      .Side = "sell",
                                                      .Quantity = 3,
                                                      .Price = 100,
                                                      .StopLoss = 110,
                                                      .OpposingSideMode = "flip"});
  ASSERT_TRUE(flipped.has_value()) << flipped.error().Text();
  // Of the 3 sold, 1 closes the remaining long and 2 open the short.
  EXPECT_EQ(flipped->Quantity, 2);
  EXPECT_FALSE(held(*registry_, "BTCUSDT|long").has_value());
  EXPECT_EQ(held(*registry_, "BTCUSDT|short")->Quantity, 2);
}

TEST_F(KernelOnPaper, LimitsAndGateRefuseBeforeTheAccountChanges) {
  auto k = executor("paper-1", "paper");
  Order levered{.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 1, .Price = 100, .Leverage = 5};
  auto fill = k->Execute(base::Background(), levered);
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().Text(),
            "risk gate blocked: paper cannot set leverage per order from this app; leave the "
            "leverage field empty");

  // The notional is 3 x 100 = 300, above the cap of 250.
  Order capped{
      .Symbol = "BTCUSDT", .Side = "buy", .Quantity = 3, .Price = 100, .MaxNotionalUSD = 250};
  fill = k->Execute(base::Background(), capped);
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().Text(),
            "risk gate blocked: paper order: order notional $300.00 exceeds cap $250.00");
  EXPECT_TRUE(base::Is(fill.error(), broker::ErrRiskGateBlocked));
  // One check covers both refusals, as neither order may leave a position behind.
  EXPECT_TRUE(registry_->Get("", false)->Snapshot().Positions.empty());
}

TEST_F(KernelOnPaper, ALiveConnectionWithoutItsSecretDoesNotTrade) {
  vault::VenueCredentials entry;
  // The entry exists but has no secret, so the credential read succeeds and the refusal comes from
  // the later check for a simulated live connection.
  entry.APIKey = "key-only";
  ASSERT_TRUE(vault_->Set("binance-main", entry).has_value());
  auto k = executor("binance-main", "binance");
  auto fill = k->Execute(base::Background(),
                         Order{.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 1, .Price = 100});
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().Text(),
            "The order was not placed: your Binance connection \"binance-main\" is missing its "
            "API secret on this computer, so this app could only simulate the order instead of "
            "trading on Binance. Add the API secret to the connection and try again.");

  // A connection with no vault entry at all fails at the credential read.
  auto missing =
      executor("nowhere", "binance")
          ->Execute(base::Background(), Order{.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "credentials for binance: no vaulted credentials for connection \"nowhere\"");
}

}  // namespace kernel_paper_test
}  // namespace zelvor::exec
