// The in-memory paper book: the simulated connector of the "paper" broker type, built by the
// connector factory when no file-backed paper account provider is installed. It needs no venue
// and no file and forgets everything when dropped.
//
// Unlike the one-position-per-symbol simulators it keeps a long and a short position per symbol
// side by side, scales a position by a further order on the same side at an averaged entry
// price, applies each order's opposing-side mode itself ("net", "flip", "isolate", "ignore"),
// reduces positions by reduce-only orders and keeps a stop-loss and take-profit on each
// position. It reports SupportsHedgePositions, so the opposing-side decorator hands it every
// order unchanged. Orders fill at once at their own price when it is above zero, else at 100;
// the balance stays at its start value.
//
// Thread-safety: every operation may be called from any thread. One reader/writer lock guards
// the balance, the positions, the orders and the counter; an order's reduce, open and bracket
// steps run under one exclusive hold, so they are atomic to every other caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/opposing.h"
#include "broker/sim/book.h"
#include "broker/types.h"

namespace zelvor::broker::sim {

// On the shared book (book.h), keyed by symbol and side.
class MockPaperConnector final : public SimulatedBook<PositionKey> {
 public:
  explicit MockPaperConnector(bool testnet);

  ConnectorCapabilities Capabilities() const override;
  // Closes the symbol's long position first, its short one once no long is left.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // The long position when the symbol holds one, else the short one.
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  bool IsTestnet() const override { return testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "paper"; }
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "paper"; }

 private:
  // All of these require mu_ held for writing.
  std::string nextOrderID();
  void openOrScale(const PositionKey& key, const std::string& orderID, double quantity,
                   double price);
  void bracket(const PositionKey& key, std::optional<double> take_profit,
               std::optional<double> stop_loss);
  // The position SetStopLoss and its kin act on: the long one, else the short one. Requires
  // mu_ held.
  Position* protectedPosition(const std::string& symbol);

  const bool testnet_;
};

std::shared_ptr<MockPaperConnector> NewMockPaperConnector(bool testnet);

}  // namespace zelvor::broker::sim
