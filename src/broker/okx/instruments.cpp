/*
 * Turns base quantities and prices into the contract counts and tick prices the venue takes, reads
 * its order answers, and finds the instrument those sums depend on. Venue texts enter the
 * arithmetic through okxRat, stay exact rationals, and leave through okxFormat, with the places
 * taken from the lot or tick text. An instrument comes from lookupOKXInstrument, which tries the
 * cache, then asks the venue, and stores a row only after every check has passed. Failures travel
 * back as values; where an order may stand despite the failure, the error is also marked
 * outcome-unknown, and callers must keep that mark.
 */
#include "broker/okx/instruments.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace {

namespace json = base::json;

// Measured after trimming: 64 bytes pass, 65 are refused before any parsing.
constexpr std::size_t kMaxNumberBytes = 64;
constexpr std::size_t kMaxClientOrderID = 32;
constexpr std::string_view kSwapSuffix = "-USDT-SWAP";

// The whole part of v, towards zero.
base::Result<base::Rat> truncated(const base::Rat& v) {
  // Floor takes 2.5 to 2 and ceil takes -2.5 to -2; flooring both would move the negative value
  // away from zero, to -3.
  return v.Sign() >= 0 ? v.FloorToStep(base::Rat(1)) : v.CeilToStep(base::Rat(1));
}

OKXInstrumentCache& swapCache() {
  return okxProcessCache<OKXInstrumentCache, resetOKXInstrumentCache>();
}

}  // namespace

base::Result<base::Rat> okxRat(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty() || s.size() > kMaxNumberBytes) {
    return base::Unexpected(base::Errorf("okx: %q is not a usable number", truncateVenueBody(s)));
  }
  for (char c : s) {
    // Runs before the parse because Rat::Parse also reads forms such as "1/10", which must not
    // pass as a venue number. The cast matters: std::isdigit is undefined for a negative char.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') {
      return base::Unexpected(base::Errorf("okx: %q is not a plain decimal number", s));
    }
  }
  // The character test lets misplaced signs and points through, such as "1-2" or "1.2.3"; the
  // parse refuses those.
  base::Result<base::Rat> r = base::Rat::Parse(s);
  if (!r) return base::Unexpected(base::Errorf("okx: %q is not a number", s));
  return r;
}

// The 'f' form writes no exponent, so 1e-7 becomes "0.0000001" and passes the character test in
// okxRat. The byte limit holds here too: 1e64 written out has 65 digits and is refused.
base::Result<base::Rat> okxFloatRat(double v) { return okxRat(base::FormatFloat(v, 'f', -1, 64)); }

int okxDecimals(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return 0;
  // A multiple of a step needs no more places than the step's significant ones, so okxFormat with
  // this count loses nothing for a value on the grid.
  std::string_view frac = text.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  return static_cast<int>(frac.size());
}

std::string okxFormat(const base::Rat& v, int decimals) {
  std::string s = v.FloatString(decimals);
  // Without this guard a whole number would lose real digits: "10" at 0 decimals would become "1".
  if (decimals > 0) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    // "10.00" is down to "10." at this point.
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

base::Result<base::Rat> OKXInstrument::unit() const {
  base::Result<base::Rat> val = okxRat(CtVal);
  if (!val) return val;
  base::Rat mult(1);
  // A blank multiplier has to be caught here, since okxRat refuses blank text.
  if (!base::TrimSpace(CtMult).empty()) {
    base::Result<base::Rat> m = okxRat(CtMult);
    if (!m) return m;
    mult = *m;
  }
  base::Rat u = *val * mult;
  // contractsFor divides by this value, so zero must stop here. With ctVal "0.1" and ctMult "10"
  // one contract is exactly 1 base unit.
  if (u.Sign() <= 0) {
    return base::Unexpected(base::Errorf("okx: %s has a non-positive contract size", InstID));
  }
  return u;
}

base::Result<OKXSize> OKXInstrument::contractsFor(double base) const {
  // Written as a negated comparison so that NaN is refused as well; base <= 0 would let it
  // through. Infinity passes this line and fails in okxFloatRat.
  if (!(base > 0)) {
    return base::Unexpected(base::Errorf("okx: order quantity must be positive, got %v", base));
  }
  base::Result<base::Rat> u = unit();
  if (!u) return base::Unexpected(u.error());
  base::Result<base::Rat> lot = okxRat(LotSz);
  if (!lot) return base::Unexpected(lot.error());
  base::Result<base::Rat> min = okxRat(MinSz);
  if (!min) return base::Unexpected(min.error());
  // The lot is the step of the floor below, so it must be positive before it is used.
  if (lot->Sign() <= 0) {
    return base::Unexpected(base::Errorf("okx: %s has a non-positive lot size", InstID));
  }
  base::Result<base::Rat> b = okxFloatRat(base);
  if (!b) return base::Unexpected(b.error());
  // With a unit of 0.01 and a lot of 0.1, 0.0015 base is 0.15 contracts, which the floor below
  // takes to 0.1.
  base::Result<base::Rat> contracts = b->Div(*u);
  if (!contracts) return base::Unexpected(contracts.error());
  // Always down to the lot grid: a size is never rounded up.
  base::Result<base::Rat> floored = contracts->FloorToStep(*lot);
  if (!floored) return base::Unexpected(floored.error());
  // The minimum is compared with the floored size, the one that would be sent, and not with the
  // raw quotient.
  if (*floored >= *min) return OKXSize{okxFormat(*floored, okxDecimals(LotSz)), *floored};
  // Shows the count before flooring: 0.0009 base reads as 0.09 contracts, where the floored size
  // would read 0 and hide how close the order came.
  return base::Unexpected(base::Errorf(
      "okx: %v base is %s contracts, below the minimum order size %s (lot %s); one contract is "
      "%s base",
      base, okxFormat(*contracts, 12), MinSz, LotSz, okxFormat(*u, 12)));
}

base::Result<double> OKXInstrument::baseFrom(std::string_view contracts) const {
  base::Result<base::Rat> c = okxRat(contracts);
  if (!c) return base::Unexpected(c.error());
  base::Result<base::Rat> u = unit();
  if (!u) return base::Unexpected(u.error());
  // The product is exact, so the one rounding is the conversion to double.
  return (*c * *u).ToDouble();
}

base::Result<std::string> okxTickPrice(std::string_view prefix, std::string_view instID,
                                       std::string_view tickSz, double price,
                                       std::string_view side) {
  base::Result<base::Rat> tick = okxRat(tickSz);
  if (!tick) return base::Unexpected(tick.error());
  // Must come before the division by the tick below.
  if (tick->Sign() <= 0) {
    return base::Unexpected(base::Errorf("%s: %s has a non-positive tick size", prefix, instID));
  }
  base::Result<base::Rat> p = okxFloatRat(price);
  if (!p) return base::Unexpected(p.error());
  base::Result<base::Rat> steps = p->Div(*tick);
  if (!steps) return base::Unexpected(steps.error());
  // For 100.06 on tick 0.1 there are 1000.6 steps, cut to 1000. A buy stays there and gives 100; a
  // sell goes on to 1001 and gives 100.1.
  base::Result<base::Rat> n = truncated(*steps);
  if (!n) return base::Unexpected(n.error());
  // A sell limit never lies below the price asked for, a buy limit never above it.
  if (side == "sell" && !steps->IsInt()) *n += base::Rat(1);
  base::Rat onGrid = *n * *tick;
  // A buy at 0.04 on tick 0.1 has zero whole steps and is refused, while a sell at the same price
  // has moved up to one step and gives 0.1.
  if (onGrid.Sign() > 0) return okxFormat(onGrid, okxDecimals(tickSz));
  return base::Unexpected(
      base::Errorf("%s: price %v rounds to zero on tick %s", prefix, price, tickSz));
}

base::Result<std::string> OKXInstrument::roundPrice(double price, std::string_view side) const {
  return okxTickPrice("okx", InstID, TickSz, price, side);
}

base::Result<okxOrderAck> okxAcceptedAck(std::string_view data) {
  // The venue took the request (code "0"): an acknowledgement that cannot be read, or that does
  // not name the one order sent, leaves which order stands unknown. It is never a placed order,
  // and never one to send again.
  base::Result<std::vector<okxOrderAck>> rows = json::Unmarshal<std::vector<okxOrderAck>>(data);
  if (!rows) {
    return base::Unexpected(
        net::WithOutcomeUnknown(base::Errorf("okx: parse order ack: %w", rows.error())));
  }
  // JSON null reads as no rows, so it fails here like an empty list.
  if (rows->size() != 1) {
    return base::Unexpected(
        net::WithOutcomeUnknown(base::Errorf("okx: expected exactly one order ack, got %d (%s)",
                                             rows->size(), truncateVenueBody(data))));
  }
  const okxOrderAck& row = (*rows)[0];
  // The row has its own code, separate from the request's code "0". This test comes before the
  // ordId test because a rejected row can have a blank ordId, and the venue's reason would then be
  // lost.
  if (row.SCode != "0") {
    base::Error refused = OKXAPIError{.Path = "order",
                                      .Code = "0",
                                      .Msg = "the request was accepted but the ORDER was rejected",
                                      .SCode = row.SCode,
                                      .SMsg = row.SMsg}
                              .Err();
    // Other row codes are plain refusals and stay unmarked; adding the mark to them would make a
    // definite rejection look like an order that may exist.
    if (okxOutcomeUnknownCode(row.SCode)) refused = net::WithOutcomeUnknown(refused);
    return base::Unexpected(refused);
  }
  if (base::TrimSpace(row.OrdID).empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "okx: the venue acknowledged the order with no ordId (%s); not treating it as placed",
        truncateVenueBody(data))));
  }
  return row;
}

std::string okxClientOrderID(std::string_view supplied) {
  std::string kept;
  for (char c : supplied) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The ASCII bound keeps the result independent of the C locale, in which std::isalnum may
    // accept higher bytes.
    if (u < 0x80 && std::isalnum(u)) kept.push_back(c);
  }
  // The cut comes after the filter, so the limit counts kept characters and not supplied ones.
  if (!kept.empty()) return kept.substr(0, kMaxClientOrderID);
  // Strictly increasing, so that two orders in one clock tick never share an id.
  std::string generated = "zelvor" + Base36(NextClientOrderStamp(timeutil::Now()));
  return generated.substr(0, kMaxClientOrderID);
}

OrderStatus okxStatus(std::string_view state) {
  const std::string s = base::ToLower(state);
  if (s == "live") return "pending";
  if (s == "filled") return "filled";
  if (s == "canceled" || s == "cancelled" || s == "mmp_canceled") return "cancelled";
  if (s == "partially_filled") return "partial";
  // An unknown state goes back as it is rather than being folded into a known one, so a caller can
  // tell the two apart.
  return s;
}

// Meant for optional number fields, since okxRat fails on blank text.
std::string orZero(std::string_view text) {
  if (base::TrimSpace(text).empty()) return "0";
  return std::string(text);
}

std::string okxCompactSymbol(std::string_view symbol) {
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  std::erase_if(s, [](char c) { return c == '/' || c == '-' || c == '_'; });
  return s;
}

base::Result<std::string> okxInstID(std::string_view symbol) {
  const std::string s = base::ToUpper(base::TrimSpace(symbol));
  // Tested before compacting, which would turn BTC-USDT-SWAP into BTCUSDTSWAP, a text that no
  // longer ends in USDT.
  if (s.size() >= kSwapSuffix.size() && s.ends_with(kSwapSuffix)) return s;
  const std::string compact = okxCompactSymbol(s);
  // More than four characters means there is a base coin before USDT; a bare "USDT" is refused.
  if (compact.size() > 4 && compact.ends_with("USDT")) {
    return compact.substr(0, compact.size() - 4) + std::string(kSwapSuffix);
  }
  return base::Unexpected(base::Errorf(
      "okx: %q is not a linear USDT perpetual (only <BASE>USDT is supported; options, inverse, "
      "spot and dated futures are refused)",
      symbol));
}

std::optional<std::string> okxPlatformSymbol(std::string_view instID) {
  if (!instID.ends_with(kSwapSuffix)) return std::nullopt;
  const std::string_view base = instID.substr(0, instID.size() - kSwapSuffix.size());
  // A dash inside the base would not survive the way back: A-B-USDT-SWAP would give A-BUSDT, which
  // okxInstID reads as AB-USDT-SWAP, a different id.
  if (base.empty() || base.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(base) + "USDT";
}

base::Result<OKXInstrument> lookupOKXInstrument(const base::Context& ctx, const RestClient& client,
                                                std::string_view instID, OKXInstrumentCache& cache,
                                                const OKXInstrumentRule& rule) {
  const std::string key = client.baseURL() + "|" + std::string(instID);
  // A stored entry passed all the checks below when it was fetched, so a hit returns without
  // asking for its state again.
  if (std::optional<OKXInstrument> hit = cache.Get(key)) return *hit;
  // No body is sent, and the closing false leaves the access key and signature headers off, so the
  // lookup works for a client without credentials.
  base::Result<std::string> data =
      client.Do(ctx, "GET",
                "/api/v5/public/instruments?instType=" + std::string(rule.instType) +
                    "&instId=" + net::QueryEscape(instID),
                std::nullopt, false);
  if (!data) return base::Unexpected(data.error());
  base::Result<std::vector<OKXInstrument>> rows =
      json::Unmarshal<std::vector<OKXInstrument>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("%s: parse instruments: %w", rule.prefix, rows.error()));
  }
  if (rows->empty() || (*rows)[0].InstID != instID) {
    return base::Unexpected(
        base::Wrapped(base::Sprintf("%s: instrument %s is not listed", rule.prefix, instID),
                      {ErrOKXInstrumentUnavailable}));
  }
  const OKXInstrument& inst = (*rows)[0];
  // Not wrapped in ErrOKXInstrumentUnavailable, unlike the unlisted and not-live cases, so
  // okxSkipUnavailableRow does not skip a row for it.
  if (inst.CtType != rule.ctType) {
    return base::Unexpected(base::Errorf("%s: %s is a %q contract; %s", rule.prefix, instID,
                                         inst.CtType, rule.onlyWhat));
  }
  if (!inst.State.empty() && inst.State != "live") {
    return base::Unexpected(base::Wrapped(
        base::Sprintf("%s: %s is not live (state %q)", rule.prefix, instID, inst.State),
        {ErrOKXInstrumentUnavailable}));
  }
  // Reached only by a row that passed everything, so a refused instrument is asked for again next
  // time. Threads that miss together may each fetch; the last Put stands.
  cache.Put(key, inst);
  return inst;
}

bool okxSkipUnavailableRow(const base::Error& err, std::string_view prefix, std::string_view what,
                           std::string_view instID) {
  // For any other error nothing is logged and the caller still has to handle the failure.
  if (!base::Is(err, ErrOKXInstrumentUnavailable)) return false;
  base::Logf(
      "[%s] skipping the %s on %s: its instrument cannot be traded now (%v); the other rows are "
      "still read",
      prefix, what, instID, err);
  return true;
}

base::Result<OKXInstrument> instrument(const base::Context& ctx, const RestClient& client,
                                       std::string_view instID) {
  return lookupOKXInstrument(
      ctx, client, instID, swapCache(),
      {.prefix = "okx", .ctType = "linear", .onlyWhat = "only linear USDT swaps are supported"});
}

// Going through swapCache() makes the cache if there is none yet, so a reset may come before the
// first lookup.
void resetOKXInstrumentCache() { swapCache().Reset(); }

}  // namespace zelvor::broker::okx
