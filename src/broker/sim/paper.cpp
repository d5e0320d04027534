/*
 * Fills orders in memory at once and turns them into changes of a map of positions keyed by symbol
 * and side. PlaceOrder draws an id, picks a price, then reduces the opposite side, opens or scales
 * its own side, or does both, and records the result last. ClosePosition and the level setters
 * look a position up by symbol, long before short. The map and the id counter are shared under one
 * lock, held exclusively to change a position and shared to read.
 */
#include "broker/sim/paper.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "broker/opposing.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

namespace {

constexpr double kPaperFillPrice = 100;
constexpr double kPaperStartAmount = 100000;

}  // namespace

MockPaperConnector::MockPaperConnector(bool testnet)
    : SimulatedBook("USD", kPaperStartAmount), testnet_(testnet) {}

// The time part has whole seconds, so the counter is what keeps two ids of the same second apart,
// as in PAPER-1700000000-1 and PAPER-1700000000-2.
std::string MockPaperConnector::nextOrderID() {
  const std::int64_t seq = nextSeq();
  return base::Sprintf("PAPER-%d-%d", timeutil::Now().Unix(), seq);
}

// A held position keeps its own id: orderID is used only when a new one opens. Buying 1 at 100 and
// then 3 at 200 leaves 4 at (100 + 600) / 4 = 175, marked at 200.
void MockPaperConnector::openOrScale(const PositionKey& key, const std::string& orderID,
                                     double quantity, double price) {
  if (auto it = positions_.find(key); it != positions_.end()) {
    ScalePosition(it->second, quantity, price);
    // ClosePosition fills at this mark, so the latest fill on a side sets the price of its later
    // close.
    it->second.MarkPrice = price;
    return;
  }
  positions_[key] = OpenedPosition(orderID, key.Symbol, key.Side, quantity, price, 0, "");
}

void MockPaperConnector::bracket(const PositionKey& key, std::optional<double> take_profit,
                                 std::optional<double> stop_loss) {
  auto it = positions_.find(key);
  if (it == positions_.end()) return;
  // A level the order does not bring keeps what earlier orders set.
  if (take_profit) it->second.TakeProfit = take_profit;
  if (stop_loss) it->second.StopLoss = stop_loss;
}

// The pointer leads into positions_, so use it only while mu_ is held and before the entry is
// reduced away.
Position* MockPaperConnector::protectedPosition(const std::string& symbol) {
  for (std::string_view side : {kLong, kShort}) {
    if (auto it = positions_.find(NewPositionKey(symbol, side)); it != positions_.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

ConnectorCapabilities MockPaperConnector::Capabilities() const {
  ConnectorCapabilities c;
  c.SupportsTPSL = true;
  c.SupportsBracketOrders = true;
  c.AssetClass = "paper";
  c.SupportsHedgePositions = true;
  return c;
}

base::Result<OrderResult> MockPaperConnector::ClosePosition(const base::Context&,
                                                            const std::string& symbol,
                                                            std::optional<double> quantity) {
  // This runs before the lock and before an id is drawn, so a refused quantity changes nothing.
  // Without it, -1 would pass through std::min below as a negative fill.
  if (base::Error refused = RefuseReduceQuantity("close of", symbol, quantity)) {
    return base::Unexpected(refused);
  }
  std::unique_lock lock(mu_);
  const Position* pos = protectedPosition(symbol);
  if (pos == nullptr) {
    return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  }
  const PositionKey key = NewPositionKey(symbol, pos->Side);
  // With 2.5 held, a request for 5 closes 2.5, a request for 1 closes 1, and no quantity closes
  // all 2.5.
  const double qty = quantity ? std::min(*quantity, pos->Quantity) : pos->Quantity;
  // The result has to be built before reduce, which drops a position closed in full and would
  // leave pos dangling. The id is drawn only now, so a close that finds no position uses up no
  // number.
  OrderResult r = FilledResult(nextOrderID(), symbol, CloseSide(*pos),
                               std::string(kOrderTypeMarket), qty, qty, pos->MarkPrice);
  reduce(key, qty, true);
  return record(std::move(r));
}

base::Result<AccountInfo> MockPaperConnector::GetAccountInfo(const base::Context&) {
  std::shared_lock lock(mu_);
  std::string mode = "one-way";
  for (const auto& [key, pos] : positions_) {
    if (key.Side == kLong && positions_.contains(NewPositionKey(key.Symbol, kShort))) {
      mode = "hedge";
      break;
    }
  }
  return accountOf("paper-account", "Paper Trading", "paper", 0, 1, mode, "cross");
}

base::Result<double> MockPaperConnector::GetLeverage(const base::Context&, const std::string&) {
  return 1.0;
}

base::Result<std::optional<Position>> MockPaperConnector::GetPosition(const base::Context&,
                                                                      const std::string& symbol) {
  std::shared_lock lock(mu_);
  for (std::string_view side : {kLong, kShort}) {
    if (auto it = positions_.find(NewPositionKey(symbol, side)); it != positions_.end()) {
      return std::optional<Position>(it->second);
    }
  }
  return std::optional<Position>();
}

base::Result<void> MockPaperConnector::ModifyTPSL(const base::Context&, const std::string& symbol,
                                                  std::optional<double> take_profit,
                                                  std::optional<double> stop_loss) {
  std::unique_lock lock(mu_);
  if (Position* p = protectedPosition(symbol)) {
    if (take_profit) p->TakeProfit = take_profit;
    if (stop_loss) p->StopLoss = stop_loss;
  }
  return {};
}

base::Result<OrderResult> MockPaperConnector::PlaceOrder(const base::Context&,
                                                         const OrderRequest& req) {
  if (req.ReduceOnly) {
    if (base::Error refused =
            RefuseReduceQuantity("reduce-only order on", req.Symbol, req.Quantity)) {
      return base::Unexpected(refused);
    }
  }
  std::unique_lock lock(mu_);
  // Drawn before the checks below, so an order that fails them still uses up a number.
  const std::string id = nextOrderID();
  const double price = req.Price && *req.Price > 0 ? *req.Price : kPaperFillPrice;
  OrderResult r =
      FilledResult(id, req.Symbol, req.Side, req.Type, req.Quantity, req.Quantity, price);

  const PositionSide ownSide = PositionSideForOrder(req.Side);
  const PositionKey own = NewPositionKey(req.Symbol, ownSide);
  const PositionKey opposing = NewPositionKey(req.Symbol, OppositeOf(ownSide));
  auto held = positions_.find(opposing);

  if (req.ReduceOnly) {
    // A reduce-only order works on the position its side points against.
    if (held == positions_.end()) {
      return base::Unexpected(
          base::Errorf("%w: %s %s", ErrNothingToReduce, req.Symbol, opposing.Side));
    }
    const double filled = std::min(req.Quantity, held->second.Quantity);
    r.Quantity = filled;
    r.FilledQty = filled;
    reduce(opposing, filled, true);
    return record(std::move(r));
  }

  if (held != positions_.end()) {
    const Position& against = held->second;
    // Against a long of 1, selling 3 gives reduce 1 and open 0 under net, but reduce 1 and open 2
    // under flip; selling 2 under isolate gives reduce 0 and open 2.
    const OpposingSidePlan plan =
        PlanOpposingSide(req.OpposingSideMode, against.Quantity, req.Quantity);
    if (plan.Refuse) {
      return base::Unexpected(NewOpposingIgnoredError(req.Symbol, against.Side, req.Side));
    }
    // Reducing may remove the held entry, so held and against must not be read once this has run.
    if (plan.ReduceQty > 0) reduce(opposing, plan.ReduceQty, true);
    if (plan.OpenQty > 0) {
      openOrScale(own, r.OrderID, plan.OpenQty, price);
      // This must follow openOrScale, because bracket does nothing when the key has no position
      // yet.
      bracket(own, req.TakeProfit, req.StopLoss);
    }
    r.Quantity = plan.ReduceQty + plan.OpenQty;
    r.FilledQty = r.Quantity;
  } else {
    openOrScale(own, r.OrderID, req.Quantity, price);
    bracket(own, req.TakeProfit, req.StopLoss);
  }
  return record(std::move(r));
}

// Accepted without effect; GetLeverage goes on answering 1.
base::Result<void> MockPaperConnector::SetLeverage(const base::Context&, const std::string&,
                                                   double) {
  return {};
}

base::Result<void> MockPaperConnector::SetStopLoss(const base::Context&, const std::string& symbol,
                                                   double price) {
  std::unique_lock lock(mu_);
  if (Position* p = protectedPosition(symbol)) p->StopLoss = price;
  return {};
}

base::Result<void> MockPaperConnector::SetTakeProfit(const base::Context&,
                                                     const std::string& symbol, double price) {
  std::unique_lock lock(mu_);
  if (Position* p = protectedPosition(symbol)) p->TakeProfit = price;
  return {};
}

std::shared_ptr<MockPaperConnector> NewMockPaperConnector(bool testnet) {
  return std::make_shared<MockPaperConnector>(testnet);
}

}  // namespace zelvor::broker::sim
