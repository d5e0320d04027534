// The OKX connector for xperp futures: long-dated, USD-quoted, linear FUTURES contracts margined
// in USDC and grouped per base coin into a family (BTC-USD_UM_XPERP). Isolated margin, the
// account's net position mode only, no venue-side stops.
//
// The system names a market BTCUSD; a new order, and the leverage, go to the family's live
// instrument, the live linear xperp contract with the latest expiry the public instrument list
// reports. That choice is cached per base URL and family for five minutes (and until the venue
// metadata reset), so a roll to a new contract is seen within that time. What already exists
// at the venue is acted on where it is: an order is read on whichever listed contract of the
// family holds it, a cancel names the contract the order rests on, and a close the contract
// the position row names. Rows that name their own instrument (positions, open orders) are
// sized with that instrument's contract unit, even when it is an older contract of the family.
//
// Quantities at this connector's interface are base-coin amounts; contracts exist only on the
// wire. An order is sent once and never resent, even when its answer is lost; an order, close or
// cancel whose answer leaves its fate open fails wrapping net::ErrOutcomeUnknown, and an entry
// can then be found by its client order id (ClientOrderFinder).
//
// A close always flattens the whole position through the venue's close-position endpoint, so a
// request for less than the held quantity is refused. It goes out under the caller's client order
// id, when one is named. Once the venue has taken the close its fill is read back from the
// instrument's fills, which count every fill on the instrument and side from 5 s before the
// close started (so a fill of another order in that window is counted too), else from the
// close's own order read by its client order id. When no read tells what the close filled, the
// close fails wrapping net::ErrOutcomeUnknown, naming its client order id: it is read back by
// that id, never taken for a fill at price 0.
//
// Credentials are held as given and never appear in a log line or a failure text.
//
// Thread-safety: every field is set at construction and never changes, so a connector may be
// used from several threads at once; the two instrument caches are shared by all xperp
// connectors and have their own locks (no request runs under either).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/okx/core.h"
#include "broker/okx/instruments.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// One row of the public FUTURES instrument list.
struct okxXperpInstrumentRow {
  std::string InstID, InstFamily, CtVal, CtMult, LotSz, MinSz, TickSz, CtType, RuleType, State,
      ExpTime;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("instId", &okxXperpInstrumentRow::InstID),
                      base::json::Field("instFamily", &okxXperpInstrumentRow::InstFamily),
                      base::json::Field("ctVal", &okxXperpInstrumentRow::CtVal),
                      base::json::Field("ctMult", &okxXperpInstrumentRow::CtMult),
                      base::json::Field("lotSz", &okxXperpInstrumentRow::LotSz),
                      base::json::Field("minSz", &okxXperpInstrumentRow::MinSz),
                      base::json::Field("tickSz", &okxXperpInstrumentRow::TickSz),
                      base::json::Field("ctType", &okxXperpInstrumentRow::CtType),
                      base::json::Field("ruleType", &okxXperpInstrumentRow::RuleType),
                      base::json::Field("state", &okxXperpInstrumentRow::State),
                      base::json::Field("expTime", &okxXperpInstrumentRow::ExpTime));
};

// BTCUSD, btc/usd, BTC-USD and BTC_USD give BTC-USD_UM_XPERP; USDT and USDC pairs are refused.
base::Result<std::string> okxXperpFamily(std::string_view symbol);
// BTC-USD_UM_XPERP-<expiry> gives BTCUSD; nullopt for any id that is not an xperp id.
std::optional<std::string> okxXperpPlatformSymbol(std::string_view instID);

// Empties both xperp instrument caches; also run by every venue metadata reset.
void resetOKXXPerpInstrumentCaches();

class OKXXPerpConnector;
using OKXXPerpOption = std::function<void(OKXXPerpConnector&)>;

OKXXPerpOption WithOKXXPerpDemo(bool demo);
// Replaces the HTTP client; one without a redirect policy is given the refuse-redirects policy.
OKXXPerpOption WithOKXXPerpHTTPClient(std::shared_ptr<const net::Client> client);
// Replaces the read-back time seam (tests).
OKXXPerpOption withOKXXPerpClock(const ReadbackClock* clock);

// On the OKX product core (core.h) a symbol names a family, not one instrument: what concerns
// an order that may rest on any listed contract of the family (its state, its look-up by client
// order id, its cancel), the leverage of the live contract and the whole-position close are its
// own.
class OKXXPerpConnector final : public OKXConnectorCore, public liquidity::Estimator {
 public:
  // SymbolCanonicalizer: the system symbol of the family a symbol names ("BTC-USD", "btc/usd"
  // and "BTCUSD": BTCUSD); a symbol names a family, whose live contract is looked up per order.
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // A close names no size: it cannot leave a remainder.
  bool ClosePositionAlwaysFlattens() const { return true; }

  // The venue's close of the whole position, under the caller's client order id (clOrdId).
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            const std::string& order_id) override;
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  // The leverage of the family's live contract.
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // The order placed under the client order id on any listed contract of the symbol's family;
  // none only when every one of them answers that it holds no such order.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;

  // The family's live instrument: the live linear xperp row with the greatest expiry (the first
  // listed on a tie), from the shared cache or the venue.
  base::Result<OKXInstrument> resolveLiveInstID(const base::Context& ctx,
                                                const std::string& family) const;
  // The instrument listed under instID, whatever its state, from the shared cache or the venue.
  base::Result<OKXInstrument> instrumentByID(const base::Context& ctx,
                                             const std::string& instID) const;

  // 20 levels a side of the public book of the symbol's live instrument, sizes in base units.
  // Unsigned, without the demo-trading header.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "okx_xperp"; }

 private:
  friend class OKXConnectorCore;

  struct closeFills {
    std::string ordID;
    double avgPrice = 0;
    double quantity = 0;
    bool found = false;
  };

  OKXXPerpConnector();

  // A symbol's family (BTC-USD_UM_XPERP); its instrument is the family's live contract.
  base::Result<std::string> instIDOf(std::string_view symbol) const override;
  std::optional<std::string> symbolOf(std::string_view instID) const override;
  base::Result<OKXInstrument> instrumentOf(const base::Context& ctx,
                                           const std::string& family) const override;
  // A row names its own contract, read by its id: an older contract of the family is sized
  // with its own contract unit.
  base::Result<okxSizeFn> rowSizing(const base::Context& ctx,
                                    const std::string& instID) const override;

  base::Result<std::vector<okxXperpInstrumentRow>> fetchInstruments(const base::Context& ctx,
                                                                    const std::string& query) const;
  // The family's listing; every contract it lists fills the cache by id.
  base::Result<std::vector<okxXperpInstrumentRow>> fetchFamily(const base::Context& ctx,
                                                               const std::string& family) const;
  base::Result<OKXInstrument> liveInstrumentOf(const base::Context& ctx,
                                               const std::string& symbol) const;
  // Every linear xperp contract the venue lists for the symbol's family, whatever its state,
  // the latest expiry first (the listing order on a tie). Read afresh, never cached.
  base::Result<std::vector<OKXInstrument>> familyInstruments(const base::Context& ctx,
                                                             const std::string& symbol) const;
  std::int64_t venueNowMs(const base::Context& ctx) const;
  closeFills closeFillReadback(const base::Context& ctx, const OKXInstrument& inst,
                               const std::string& side, std::int64_t closeStartMs) const;
};

// Refuses blank credentials, then builds the connector. Makes no request.
base::Result<std::shared_ptr<OKXXPerpConnector>> NewOKXXPerpConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXXPerpOption>& options = {});
// A connector without credentials, for the public order book only.
std::shared_ptr<OKXXPerpConnector> NewOKXXPerpPublicConnector(
    std::string baseURL, const std::vector<OKXXPerpOption>& options = {});

// The factory's constructor of "okx_xperp" connections.
base::Result<ConnectorPtr> CreateOKXXPerpConnector(const ConnectorFactory& factory,
                                                   const ConnectionConfig& cfg);

}  // namespace zelvor::broker::okx
