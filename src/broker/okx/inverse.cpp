/*
 * Converts between the platform's <BASE>USD symbols and OKX inverse swap ids, and between USD
 * notionals and sizes in contracts. The sizing runs on exact rationals, so no binary rounding can
 * move an amount across a lot boundary. The connector class holds little logic of its own: its
 * constructor describes the product to OKXConnectorCore, and its overrides forward to the free
 * functions here. Instruments come from one cache shared across the process, which the reset
 * function empties.
 */
#include "broker/okx/inverse.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

// The error texts below spell this prefix out in their format strings, so a change here must be
// made there too.
constexpr std::string_view kPrefix = "okx_inverse";
constexpr std::string_view kInverseSuffix = "-USD-SWAP";

// The reset function is a template argument, which makes this instantiation distinct from one made
// with another reset function. That function calls back here, so lookups and resets reach the same
// cache.
OKXInstrumentCache& inverseCache() {
  return okxProcessCache<OKXInstrumentCache, resetOKXInverseInstrumentCache>();
}

}  // namespace

// ---- symbols, instruments and sizing ----

base::Result<std::string> okxInverseInstID(std::string_view symbol) {
  const std::string compact = okxCompactSymbol(symbol);
  // A length above 3 leaves at least one character for the base, so a bare USD is refused. BTC/USD
  // becomes BTCUSD, loses its last three characters and gains the suffix.
  if (compact.size() > 3 && compact.ends_with("USD") && !compact.ends_with("USDT")) {
    return compact.substr(0, compact.size() - 3) + std::string(kInverseSuffix);
  }
  return base::Unexpected(base::Errorf(
      "okx_inverse: %q is not a USD-quoted inverse pair (only <BASE>USD is supported, e.g. "
      "BTCUSD)",
      symbol));
}

std::optional<std::string> okxInversePlatformSymbol(std::string_view instID) {
  if (instID.size() <= 8 || !instID.ends_with(kInverseSuffix)) return std::nullopt;
  const std::string_view base = instID.substr(0, instID.size() - kInverseSuffix.size());
  // The suffix alone is nine characters and passes the length check, leaving an empty base. A base
  // with a dash, as in A-B-USD-SWAP, is refused because the symbol could not be mapped back to the
  // same id.
  if (base.empty() || base.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(base) + "USD";
}

base::Result<OKXInstrument> inverseInstrument(const base::Context& ctx, const RestClient& client,
                                              std::string_view instID) {
  return lookupOKXInstrument(ctx, client, instID, inverseCache(),
                             {.prefix = kPrefix,
                              .ctType = "inverse",
                              .onlyWhat = "only inverse swaps are supported on this connector"});
}

void resetOKXInverseInstrumentCache() { inverseCache().Reset(); }

// Divides the notional by the contract value, then by the lot, keeps the whole lots and multiplies
// back. With a contract value of 100 and a lot of 0.1, 257 is 2.57 contracts or 25.7 lots, which
// gives 25 lots and a size of 2.5.
base::Result<OKXSize> okxInverseContractsFor(const OKXInstrument& inst, double notionalUSD) {
  base::Result<base::Rat> ctVal = okxRat(inst.CtVal);
  if (!ctVal) return base::Unexpected(ctVal.error());
  // The value is a divisor below: zero has no quotient, and a negative one would flip the sign of
  // the size.
  if (ctVal->Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("okx_inverse: %s has a non-positive contract value", inst.InstID));
  }
  base::Result<base::Rat> lot = okxRat(inst.LotSz);
  if (!lot) return base::Unexpected(lot.error());
  if (lot->Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("okx_inverse: %s has a non-positive lot size", inst.InstID));
  }
  base::Result<base::Rat> min = okxRat(inst.MinSz);
  if (!min) return base::Unexpected(min.error());
  base::Result<base::Rat> n = okxFloatRat(notionalUSD);
  if (!n) return base::Unexpected(n.error());
  base::Result<base::Rat> contracts = n->Div(*ctVal);
  if (!contracts) return base::Unexpected(contracts.error());
  base::Result<base::Rat> steps = contracts->Div(*lot);
  if (!steps) return base::Unexpected(steps.error());
  // Cut toward zero: a size is never rounded up, and a negative one falls below the minimum.
  base::Result<base::Rat> whole =
      steps->Sign() >= 0 ? steps->FloorToStep(base::Rat(1)) : steps->CeilToStep(base::Rat(1));
  if (!whole) return base::Unexpected(whole.error());
  const base::Rat floored = *whole * *lot;
  // The minimum is compared after the cut, since this is the size that would be sent. A multiple
  // of the lot needs no more decimals than the lot itself, so formatting loses nothing.
  if (floored >= *min) return OKXSize{okxFormat(floored, okxDecimals(inst.LotSz)), floored};
  // The message gives the contracts before the cut: 99 at 100 per contract reads 0.99, not 0.
  return base::Unexpected(base::Errorf(
      "okx_inverse: $%v notional is %s contracts, below the minimum order size %s (lot %s); one "
      "contract is $%s",
      notionalUSD, okxFormat(*contracts, 8), inst.MinSz, inst.LotSz, inst.CtVal));
}

base::Result<double> okxInverseNotionalFrom(const OKXInstrument& inst, std::string_view contracts) {
  base::Result<base::Rat> ctVal = okxRat(inst.CtVal);
  if (!ctVal) return base::Unexpected(ctVal.error());
  base::Result<base::Rat> c = okxRat(contracts);
  if (!c) return base::Unexpected(c.error());
  // The product stays exact until this conversion; 2 contracts of 100 give 200.
  return (*c * *ctVal).ToDouble();
}

// ---- construction ----

OKXInverseOption WithOKXInverseDemo(bool demo) {
  return OKXConnectorCore::DemoOption<OKXInverseConnector>(demo);
}

OKXInverseOption WithOKXInverseHTTPClient(std::shared_ptr<const net::Client> client) {
  return OKXConnectorCore::HTTPClientOption<OKXInverseConnector>(std::move(client));
}

OKXInverseOption withOKXInverseClock(const ReadbackClock* clock) {
  return OKXConnectorCore::ClockOption<OKXInverseConnector>(clock);
}

OKXInverseConnector::OKXInverseConnector()
    : OKXConnectorCore(OKXProduct{.variant = RestClient::Variant::kInverse,
                                  .tdMode = "isolated",
                                  .currency = "BTC",
                                  .accountName = "OKX Inverse Perpetuals",
                                  .ordersInstType = "SWAP",
                                  .positionsInstType = "SWAP",
                                  .positionKind = "a USD inverse swap",
                                  .rulePrefix = kPrefix,
                                  .sizeUnit = "notional",
                                  .symbolBeforePositions = true,
                                  .skipsUnavailableRows = true}) {}

base::Result<std::shared_ptr<OKXInverseConnector>> NewOKXInverseConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXInverseOption>& options) {
  // The check must come first, because the strings are moved away in the call below.
  if (auto ok = okxRequireCredentials(apiKey, apiSecret, passphrase, kPrefix); !ok) {
    return base::Unexpected(ok.error());
  }
  return OKXConnectorCore::Built<OKXInverseConnector>(
      std::move(apiKey), std::move(apiSecret), std::move(passphrase), std::move(baseURL), options);
}

base::Result<ConnectorPtr> CreateOKXInverseConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg) {
  return okxCreateConnector(factory, cfg, WithOKXInverseHTTPClient, WithOKXInverseDemo,
                            std::vector<OKXInverseOption>{}, NewOKXInverseConnector);
}

base::Result<std::string> OKXInverseConnector::instIDOf(std::string_view symbol) const {
  return okxInverseInstID(symbol);
}

std::optional<std::string> OKXInverseConnector::symbolOf(std::string_view instID) const {
  return okxInversePlatformSymbol(instID);
}

base::Result<OKXInstrument> OKXInverseConnector::instrumentOf(const base::Context& ctx,
                                                              const std::string& id) const {
  return inverseInstrument(ctx, rest(), id);
}

base::Result<std::string> OKXInverseConnector::sizeFor(const OKXInstrument& inst,
                                                       double notional) const {
  // Only the text is passed on; the exact value beside it is dropped here.
  auto sz = okxInverseContractsFor(inst, notional);
  if (!sz) return base::Unexpected(sz.error());
  return sz->text;
}

okxSizeFn OKXInverseConnector::sizeOf(const OKXInstrument& inst) const {
  // The instrument is captured by value, so the returned function stays valid after the caller's
  // instrument is gone.
  return [inst](std::string_view contracts) { return okxInverseNotionalFrom(inst, contracts); };
}

}  // namespace zelvor::broker::okx
