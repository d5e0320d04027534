// The OKX sizing core shared by the OKX connectors: exact decimals for the venue's texts, the
// instrument record with its contract, lot, minimum and tick rules, the test that an order
// placement or cancellation was really taken, the client order ids, the order-state mapping,
// and the USDT swap symbol mapping with its process-wide instrument cache.
//
// OKX derivatives trade in contracts worth a fixed amount of the base coin, in lot steps above
// a minimum size, at prices on a tick grid. Every quantity and price sent to the venue is made
// here in exact rational arithmetic: a double enters only through okxFloatRat (its shortest
// decimal form, so 0.1 is exactly one tenth), sizes are only ever rounded down, and a size
// below the minimum is refused with a text that shows the arithmetic.
//
// Thread-safety: everything is pure and callable from any thread, except the swap instrument
// lookup, whose cache is read under a shared lock and written under an exclusive one (no
// request runs under either).
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/rat.h"
#include "broker/okx/rest.h"
#include "broker/types.h"
#include "broker/venuecache/venuecache.h"

namespace zelvor::broker::okx {

// Wrapped by the instrument lookups' failures for an instrument that cannot be traded now (not
// listed, or not live): a position or open order on one is skipped, not fatal to the list.
inline const base::Error ErrOKXInstrumentUnavailable =
    base::NewError("okx: the instrument cannot be traded now");

// A venue decimal: trimmed, at most 64 bytes, only digits, ".", "-" and "+".
base::Result<base::Rat> okxRat(std::string_view text);
// The exact value of the double's shortest plain decimal text; NaN and infinities fail.
base::Result<base::Rat> okxFloatRat(double v);
// Significant decimal places of a step text: "0.0100" -> 2, "1.0" -> 0, "5" -> 0.
int okxDecimals(std::string_view text);
// The value with exactly `decimals` places (halves away from zero), then, when decimals > 0,
// without trailing zeros or a trailing ".".
std::string okxFormat(const base::Rat& v, int decimals);

// An order size in contracts: the text sent and its exact value.
struct OKXSize {
  std::string text;
  base::Rat contracts;
};

// One instrument as the venue lists it; every field is kept as the venue's text.
struct OKXInstrument {
  std::string InstID;
  std::string CtVal;   // base units per contract
  std::string CtMult;  // blank means 1
  std::string LotSz;   // size step, in contracts
  std::string MinSz;   // smallest size, in contracts
  std::string TickSz;  // price step
  std::string CtType;  // the swap connector accepts only "linear"
  std::string State;   // blank or "live" is tradable

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("instId", &OKXInstrument::InstID),
                      base::json::Field("ctVal", &OKXInstrument::CtVal),
                      base::json::Field("ctMult", &OKXInstrument::CtMult),
                      base::json::Field("lotSz", &OKXInstrument::LotSz),
                      base::json::Field("minSz", &OKXInstrument::MinSz),
                      base::json::Field("tickSz", &OKXInstrument::TickSz),
                      base::json::Field("ctType", &OKXInstrument::CtType),
                      base::json::Field("state", &OKXInstrument::State));

  // Base units per contract: ctVal x ctMult, which must be positive.
  base::Result<base::Rat> unit() const;
  // The size in contracts for a base quantity, floored to the lot grid and at least minSz.
  base::Result<OKXSize> contractsFor(double base) const;
  // The base quantity of a size in contracts, as the nearest double.
  base::Result<double> baseFrom(std::string_view contracts) const;
  // The price on the tick grid: up for side "sell" exactly, down for every other side.
  base::Result<std::string> roundPrice(double price, std::string_view side) const;
};

// A price on the tick grid: up for side "sell" exactly, down for every other side; prefix names
// the connector in the failure texts.
base::Result<std::string> okxTickPrice(std::string_view prefix, std::string_view instID,
                                       std::string_view tickSz, double price,
                                       std::string_view side);

// The one acknowledgement row of an order placement or cancellation answer, when the venue
// took the order and named it; any other answer is a failure and never a placed order.
base::Result<okxOrderAck> okxAcceptedAck(std::string_view data);

// The client order id to send: the ASCII letters and digits of the supplied id, at most 32;
// when none are left, "zelvor" followed by the Unix time in nanoseconds in base 36.
std::string okxClientOrderID(std::string_view supplied);

// A venue order state as a shared order status: "live" pending, "partially_filled" partial,
// "filled", and the cancelled states. A state the venue does not document (none included) comes
// back lower-cased, and a read of one order answers it "cannot tell".
OrderStatus okxStatus(std::string_view state);
// A blank text as "0"; any other text unchanged.
std::string orZero(std::string_view text);

// A symbol as the connectors read it: trimmed, upper-cased, without "/", "-" and "_"
// (btc/usdt, BTC-USDT and btc_usdt are all BTCUSDT).
std::string okxCompactSymbol(std::string_view symbol);

// The USDT perpetual swap id of a symbol: BTCUSDT, btc/usdt and BTC_USDT give BTC-USDT-SWAP.
base::Result<std::string> okxInstID(std::string_view symbol);
// The symbol of a USDT swap id (BTC-USDT-SWAP -> BTCUSDT); nullopt for any other id.
std::optional<std::string> okxPlatformSymbol(std::string_view instID);

// Venue metadata of one connector kind, keyed by base URL + "|" + an id: only successful
// lookups are stored, and an entry stays until the reset. Read under a shared lock, written
// under an exclusive one; no request runs under either.
template <class V>
class OKXKeyedCache {
 public:
  std::optional<V> Get(const std::string& key) const {
    std::shared_lock lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
    return std::nullopt;
  }
  void Put(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    byKey_[key] = std::move(value);
  }
  void Reset() {
    std::unique_lock lock(mu_);
    byKey_.clear();
  }

 private:
  mutable std::shared_mutex mu_;  // guards byKey_
  std::unordered_map<std::string, V> byKey_;
};
using OKXInstrumentCache = OKXKeyedCache<OKXInstrument>;

// The process-wide caches T of one connector kind: made on first use and registered then with
// the venue metadata reset, which runs Reset.
template <class T, void (*Reset)()>
T& okxProcessCache() {
  static T* const caches = [] {
    auto* made = new T();
    venuecache::Register(Reset);
    return made;
  }();
  return *caches;
}

// What a connector accepts of an instrument listing.
struct OKXInstrumentRule {
  std::string_view prefix;             // "okx", "okx_inverse", ...
  std::string_view instType = "SWAP";  // the listing asked for
  std::string_view ctType;             // the one contract type taken
  std::string_view onlyWhat;           // the refusal's end for another contract type
};

// instID from the cache, else from the public listing on the client's base URL: refused when
// it is not listed under that id, of another contract type, or not live; stored when taken.
base::Result<OKXInstrument> lookupOKXInstrument(const base::Context& ctx, const RestClient& client,
                                                std::string_view instID, OKXInstrumentCache& cache,
                                                const OKXInstrumentRule& rule);

// True, with one log line, when err says the row's instrument cannot be traded now: the row is
// skipped and the rest of the list read. what names the row ("position", "open order").
bool okxSkipUnavailableRow(const base::Error& err, std::string_view prefix, std::string_view what,
                           std::string_view instID);

// The listed, live, linear USDT swap instID on the client's base URL, fetched once per base
// URL and instrument and cached for the life of the process (until the reset). Failed lookups
// are not cached.
base::Result<OKXInstrument> instrument(const base::Context& ctx, const RestClient& client,
                                       std::string_view instID);
// Empties the swap instrument cache; also run by every venue metadata reset.
void resetOKXInstrumentCache();

}  // namespace zelvor::broker::okx
