// The paper venue: a full BrokerConnector for the venue id "paper" over one paper account
// (store/paper_account.h) kept in memory and in its account file.
//
// Every order fills at once, whole, at the price it carries; an order without a positive price
// is refused (ErrNoUsablePrice) rather than filled at an invented one. Positions live per
// symbol and side, so both sides of a symbol can be held at once (the connector reports hedge
// positions, and the opposing-side decorator leaves its orders alone): an order against a held
// opposite position follows the order's own opposing-side mode here, with the shared rule
// PlanOpposingSide ("net" reduces, "flip" reduces and opens the rest, "isolate" opens beside,
// "ignore" refuses). Closes fill at a fresh mark from the mark source ("mark"), else at the
// position's stored mark ("stale_local"). The balance never changes; realised PnL is not
// booked. An order keeps the client order id it was placed under, so an entry whose answer was
// lost can be read back by it as at a venue.
//
// Every change is written to the account file (platform atomic write, mode 0600) before the
// operation returns. Reads write nothing: a fresh mark that a read of positions applies is a
// view of the account, kept in memory and carried into the file by the next write the account
// makes for a change (the file holds every order ever filled, so a write per read would cost a
// whole rewrite of the history each time a position is looked at). When the write fails the
// operation fails and its change is undone in memory, so a failure always means nothing happened
// (only the order counter stays raised, which keeps ids unique). Input that could damage the
// account (a quantity that is not a positive number, a side other than "buy" or "sell", a price,
// stop or take-profit that is not a finite number, an empty symbol) is refused before anything
// changes.
//
// Thread-safety: one account mutex serialises every operation on the account, the file write
// included; a reader/writer lock guards the mark source. The two are never held together, and
// the mark source (a network read) is always called with neither held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/types.h"
#include "store/paper_account.h"

namespace zelvor::store {

// The paper venue refuses to fill an order at a price it would have to make up.
inline const base::Error ErrNoUsablePrice = base::NewError("no usable price");

class PaperRegistry;

class PaperConnector final : public broker::BrokerConnector,
                             public broker::LegCloser,
                             public broker::ClientOrderFinder {
 public:
  // An account over snap, written to path (empty: memory only, nothing is written).
  PaperConnector(std::string path, bool testnet, PaperSnapshot snap);
  PaperConnector(const PaperConnector&) = delete;
  PaperConnector& operator=(const PaperConnector&) = delete;

  const std::string& Path() const { return path_; }
  void SetMarkSource(MarkSourceFunc source);

  // A copy of the whole account, for inspection.
  PaperSnapshot Snapshot() const;

  // ---- BrokerConnector ----

  // Deletes the order's record, known or not, and writes the file.
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  // TP/SL, brackets and hedge positions; asset class "paper".
  broker::ConnectorCapabilities Capabilities() const override;
  // Closes the symbol's long position, else its short one. Failures: ErrNothingToReduce
  // ("%w: %s"), a quantity that is not a positive number, ErrNoUsablePrice when neither a
  // fresh nor a stored mark is positive, the file write's.
  base::Result<broker::OrderResult> ClosePosition(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  std::optional<double> quantity) override;
  base::Result<broker::AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // The stored balance with the synced time now.
  base::Result<broker::AccountBalance> GetBalance(const base::Context& ctx) override;
  // 1 for every symbol.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // Always empty: paper orders never rest.
  base::Result<std::vector<broker::Order>> GetOpenOrders(const base::Context& ctx) override;
  // "order not found: %s" for an order never recorded, or cancelled.
  base::Result<broker::ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                           const std::string& order_id) override;
  // The long position, else the short one, with a fresh mark applied when the source has one.
  // Writes nothing, as GetPositions, GetBalance and GetAccountInfo.
  base::Result<std::optional<broker::Position>> GetPosition(const base::Context& ctx,
                                                            const std::string& symbol) override;
  // Every position after a mark refresh, ordered by position key.
  base::Result<std::vector<broker::Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return true; }
  bool IsTestnet() const override { return testnet_; }
  // Sets each given value on the symbol's long (else short) position; no position: success,
  // nothing written.
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "paper"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<broker::OrderResult> PlaceOrder(const base::Context& ctx,
                                               const broker::OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  broker::BrokerType Type() const override { return "paper"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // ---- ClientOrderFinder ----

  // The latest order of the symbol placed under the client order id, as GetOrderStatus gives
  // it; none when the account holds no such order. Orders never rest here, so an id is unique
  // among open orders whatever the filled ones carry, as on a venue.
  base::Result<std::optional<broker::ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;

  // ---- LegCloser ----

  // Closes the given leg, "long" or "short"; the empty side acts as ClosePosition, any other
  // side is refused.
  base::Result<broker::OrderResult> ClosePositionLeg(const base::Context& ctx,
                                                     const std::string& symbol,
                                                     const broker::PositionSide& side,
                                                     std::optional<double> quantity) override;

 private:
  friend class PaperRegistry;
  class Undo;

  // The fresh mark of a symbol: found only when the source answers a finite price above 0.
  std::optional<double> resolveMark(const base::Context& ctx, const std::string& symbol) const;
  // Refreshes the marks of every held symbol, in memory only (the next write carries them).
  void refreshMarks(const base::Context& ctx);
  base::Result<broker::OrderResult> closePosition(const base::Context& ctx,
                                                  const std::string& symbol, std::string_view side,
                                                  std::optional<double> quantity);
  base::Result<void> setProtection(const std::string& symbol, std::optional<double> take_profit,
                                   std::optional<double> stop_loss, bool writeWithoutChange);

  // Require mu_.
  base::Result<void> persistLocked();
  std::string nextOrderIDLocked();
  // Records an order under its id, the one way orders enter the account.
  void recordOrderLocked(const broker::OrderResult& r);
  bool applyMarkLocked(const std::string& symbol, double price);
  void openOrScaleLocked(const std::string& key, const std::string& order_id,
                         const std::string& side, const std::string& symbol, double quantity,
                         double price);
  void reduceLocked(const std::string& key, double quantity);
  void bracketLocked(const std::string& key, std::optional<double> take_profit,
                     std::optional<double> stop_loss);
  broker::Position* preferLongLocked(const std::string& symbol);
  std::string positionModeLocked() const;

  // Set by the registry when the file at path_ could not be loaded and could not be moved
  // aside either: every write first retries moving it aside and fails while it cannot, so the
  // unreadable file is never overwritten.
  void keepAsideBeforeWriting(base::Error load_failure);

  const std::string path_;
  const bool testnet_;

  mutable std::mutex mu_;  // guards snap_, encoder_ and unreadable_
  PaperSnapshot snap_;
  // Keeps the file text of every order between writes; told of every change to an order.
  PaperFileEncoder encoder_;
  base::Error unreadable_;  // the load failure of a file still to be moved aside; nil when none

  mutable std::shared_mutex markMu_;  // guards markSource_
  MarkSourceFunc markSource_;
};

// Loads the account at path. A missing file gives a fresh account (nothing is written yet).
// Failures: "read paper state %s: %w" and those of DecodePaperSnapshot.
base::Result<std::shared_ptr<PaperConnector>> LoadPaperConnector(std::string path, bool testnet);
// A connector over a fresh account at path.
std::shared_ptr<PaperConnector> NewPaperConnector(std::string path, bool testnet);

}  // namespace zelvor::store
