// The Deribit simulator: options and perpetuals fill at once in memory, and the simulator serves
// tickers, a synthetic options chain and a delivery price, so that the options road (planning,
// entry, close, settlement) runs without the venue. The connector factory builds it for a
// "deribit" connection without credentials.
//
// It follows the shared model (RowSimulator: balance, account, positions by instrument, order
// record and status) except where the venue differs: every order goes through the venue's
// naming rules (an option order trades the instrument its right, strike and expiry build, and a
// plain order on an option name is refused), a market order never opens an option, option
// entries may be refused as crossing post-only orders, immediate-or-cancel option orders fill
// only the configured fraction, repeated entries on one side average their price, and every
// venue-side stop is refused. Control operations (SetTicker, SetForward, ...) let a test or
// demo driver set the simulated market; nothing in the program calls them.
//
// Thread-safety: every operation may be called from any thread. One reader/writer lock guards
// the model's state and the market settings; the instrument is resolved before the lock is
// taken, and the options chain is built outside it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/sim/simulated.h"
#include "broker/types.h"
#include "options/chain.h"

namespace zelvor::broker::sim {

// The Deribit simulator's row of the shared model.
SimulatorRow DeribitRow();

class MockDeribitConnector final : public RowSimulator,
                                   public DeribitMarketReader,
                                   public DeliveryPriceReader {
 public:
  explicit MockDeribitConnector(bool testnet);

  // ---- Operations that differ from the shared model ----

  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // An option close fills the configured fraction and exits at the stored ticker's best bid
  // when it has one; any other close fills whole at the position's mark.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // Venue-side stops are never armed here: always refused.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  // 1 for an option name, else 10; no position is read.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // Refused for an option name; otherwise succeeds and stores nothing.
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;

  // ---- Market reads ----

  // The ticker stored under exactly that name.
  base::Result<DeribitTicker> GetTicker(const base::Context& ctx,
                                        const std::string& instrument) override;
  // The synthetic chain (SyntheticOptionsChain).
  base::Result<options::Chain> GetOptionsChain(const base::Context& ctx,
                                               const std::string& currency) override;
  // The synthetic chain of "BTC" or "ETH" (any case, trimmed) with every field: expiries about
  // 7, 21 and 45 days out at 08:00 UTC of the day their names give, strikes 70000 to 110000, a
  // call and a put each, deltas at the program time.
  base::Result<options::Chain> SyntheticOptionsChain(const std::string& currency) const;
  // The set delivery price whatever the index and date; a failure until one is set. It is the
  // poller's delivery price reader in demo mode.
  base::Result<double> GetDeliveryPrice(const base::Context& ctx, std::string_view index_name,
                                        base::Time date) override;

  // ---- Control operations ----

  void SetTicker(const std::string& instrument, DeribitTicker ticker);
  // The synthetic chain's forward; 0 or less means the default 90000.
  void SetForward(double forward);
  // The fraction of an immediate-or-cancel option order (and of an option close) that fills.
  void SetIOCFillFraction(double fraction);
  // While set, option entries that would rest as post-only orders are refused.
  void SetRejectPostOnly(bool reject);
  // 0 or less: not published.
  void SetDeliveryPrice(double price);
  // Stores the position under its Symbol, replacing any.
  void SeedPosition(Position position);
  void RemovePosition(const std::string& instrument);
  // The last request whose instrument PlaceOrder resolved, refused ones included.
  std::pair<OrderRequest, bool> LastOrder() const;

 private:
  double iocFraction() const { return iocFill_.value_or(1); }  // requires mu_ held
  // Sets one market setting under the lock.
  template <class T, class V>
  void setMarket(T& setting, V value) {
    std::unique_lock lock(mu_);
    setting = std::move(value);
  }

  // Guarded by mu_ (RowSimulator's lock).
  std::map<std::string, DeribitTicker> tickers_;
  double forward_ = 0;
  std::optional<double> iocFill_;
  bool rejectPostOnly_ = false;
  double deliveryPrice_ = 0;
  std::optional<OrderRequest> lastOrder_;
};

std::shared_ptr<MockDeribitConnector> NewMockDeribitConnector(bool testnet);

}  // namespace zelvor::broker::sim
