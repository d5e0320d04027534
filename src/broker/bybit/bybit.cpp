/*
 * Holds the connector's shared groundwork: symbol, signing and rounding helpers, construction, the
 * retry loop and the public instrument reads. Construction runs setUp first and the options after
 * it, so an option replaces what setUp chose. Instrument keeps venue rules as decimal texts in one
 * process-wide cache, and the rounding helpers take such texts as their step, so no binary float
 * stands between the venue's step and the rounded order value. Requests sent through
 * doRequestWithRetry come back at once unless the venue reports its rate limit.
 */
#include "broker/bybit/bybit.h"
#include "broker/pace.h"

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/bybit/internal.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"
#include "observability/observability.h"

namespace zelvor::broker::bybit {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;

// The limits stay as the venue's texts, because bybitRoundToStep needs the exact decimal step and
// counts its decimals from the written form.
struct lotSizeFilter {
  std::string QtyStep, MinOrderQty, MaxOrderQty, MinNotionalValue;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("qtyStep", &lotSizeFilter::QtyStep),
                      json::Field("minOrderQty", &lotSizeFilter::MinOrderQty),
                      json::Field("maxOrderQty", &lotSizeFilter::MaxOrderQty),
                      json::Field("minNotionalValue", &lotSizeFilter::MinNotionalValue));
};
struct priceFilter {
  std::string TickSize;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("tickSize", &priceFilter::TickSize));
};
struct leverageFilter {
  std::string MaxLeverage;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("maxLeverage", &leverageFilter::MaxLeverage));
};
struct instrumentRow {
  std::string Symbol, Status;
  lotSizeFilter Lot;
  priceFilter Price;
  leverageFilter Leverage;
  std::int64_t FundingInterval = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("symbol", &instrumentRow::Symbol), json::Field("status", &instrumentRow::Status),
      json::Field("lotSizeFilter", &instrumentRow::Lot),
      json::Field("priceFilter", &instrumentRow::Price),
      json::Field("leverageFilter", &instrumentRow::Leverage),
      json::Field("fundingInterval", &instrumentRow::FundingInterval));
};
struct instrumentList {
  std::vector<instrumentRow> List;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("list", &instrumentList::List));
};

// One cache serves all connectors in the process, which is why Instrument puts the base URL into
// its key. A function-local static is built on first use, and C++ makes that safe across threads.
instrumentCache& bybitInstrumentCache() {
  static instrumentCache cache;
  return cache;
}

// The framework empties every venue cache when the transport is swapped for record or replay.
void registerCacheReset() {
  // Runs for each new connector, but the reset hook must be registered once per process, so the
  // flag swallows the later calls.
  static std::once_flag once;
  std::call_once(once, [] { venuecache::Register(resetBybitInstrumentCache); });
}

std::string hostOfURL(std::string_view url) { return bybitHostOf(url); }

}  // namespace

// ---- package-level helpers ----

std::string jsonString(std::string_view s) {
  auto out = json::Marshal(std::string(s));
  // A text that fails to marshal becomes an empty JSON string, so the object around it still
  // parses.
  return out ? *out : std::string("\"\"");
}

// Keys are quoted here but values are copied in raw, so the caller must pass finished JSON, for
// instance through jsonString. The map's sorted order makes the output the same for the same
// fields, and an empty map gives {}.
std::string jsonObject(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ",";
    first = false;
    out += jsonString(k);
    out += ":";
    out += v;
  }
  out += "}";
  return out;
}

// Blank, malformed, zero and negative input all give the zero Time, so callers can test for that
// one value.
base::Time bybitMillis(std::string_view text) {
  auto ms = base::ParseInt(base::TrimSpace(text));
  if (!ms || *ms <= 0) return base::Time();
  return base::Time::UnixMilli(*ms).UTC();
}

base::Result<void> BybitRefuseTestnet(bool testnet) {
  if (testnet) return base::Unexpected(ErrBybitNoTestnet);
  return {};
}

// The codes an operator can act on get advice, the rest a plain line with path, host and code. For
// 10003 the hint names the other entity's host: a Host containing ".eu" is pointed to the global
// one, any other host to the EU one.
std::string BybitAPIError::Text() const {
  const std::string eu = hostOfURL(kBybitEUURL);
  const std::string global = hostOfURL(kBybitGlobalURL);
  switch (Code) {
    case 10003:
      return base::Sprintf(
          "bybit: API key invalid on %s (retCode 10003: %s); a key belongs to exactly one entity "
          "-- if this is an EU account use %s, if it is a global account use %s (try %s)",
          Host, Msg, eu, global, base::Contains(Host, ".eu") ? global : eu);
    case 10004:
      return base::Sprintf(
          "bybit: request signature rejected by %s (retCode 10004: %s); the API secret does not "
          "match the key, or the clock is off by more than %sms",
          Host, Msg, kBybitRecvWindow);
    case 10005:
      return base::Sprintf(
          "bybit: permission denied on %s (retCode 10005: %s); the key lacks the Contract Trade / "
          "Unified Trading permission",
          Host, Msg);
    default:
      return base::Sprintf("bybit %s on %s: retCode %d: %s", Path, Host, Code, Msg);
  }
}

std::string bybitHostOf(std::string_view base) {
  base::Result<net::Url> u = net::Url::Parse(base);
  // A base that does not parse or has no host is returned whole, so error texts still show what
  // was configured.
  if (!u || u->host.empty()) return std::string(base);
  return u->host;
}

// The digest covers timestamp, key, window and payload joined in exactly this order with no
// separator, then hex encoded. The payload must be byte for byte what is sent, or the venue
// computes another signature.
std::string bybitSign(std::string_view secret, std::string_view timestamp, std::string_view apiKey,
                      std::string_view recvWindow, std::string_view payload) {
  std::string text;
  text.reserve(timestamp.size() + apiKey.size() + recvWindow.size() + payload.size());
  text.append(timestamp).append(apiKey).append(recvWindow).append(payload);
  return base::hex::EncodeToString(base::HmacSha256(secret, text));
}

std::string normalizeBybitSymbol(std::string_view symbol) {
  // The venue's market names hold no "/" ("BTC/USDT" is BTCUSDT there), nor a "-" between base
  // and quote ("BTC-USDT"); a dated contract's "-" stays.
  std::string s = JoinedPairSymbol(symbol);
  if (s.ends_with("USDT")) return s;
  // A dollar pair is taken to mean the USDT contract: BTCUSD becomes BTCUSDT. Symbols with another
  // ending pass unchanged, and an empty one stays empty for the caller to refuse.
  if (s.size() >= 3 && s.ends_with("USD")) return s + "T";
  return s;
}

std::string BybitConnector::CanonicalSymbol(const std::string& symbol) const {
  return normalizeBybitSymbol(symbol);
}

// Unreadable text gives 0, so the result cannot tell a bad field from a real zero.
double bybitFloat(std::string_view s) {
  auto v = base::ParseFloat(base::TrimSpace(s));
  return v ? *v : 0;
}

// Counts the decimals that matter, ignoring trailing zeros: "0.010" gives 2, while "1.0" and "5"
// give 0. It reads plain notation only, which is why bybitRoundToStep turns exponents away first.
int bybitDecimalsOf(std::string_view step) {
  std::string_view s = base::TrimSpace(step);
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view frac = s.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  return static_cast<int>(frac.size());
}

// Precision -1 with 'f' gives the shortest digits that read back as the same double, never with an
// exponent: 1e-7 becomes 0.0000001.
std::string bybitPlain(double v) { return base::FormatFloat(v, 'f', -1, 64); }

// Rounds to a multiple of step in exact rational arithmetic and returns plain decimal text without
// trailing zeros. With step 0.01, 1.2345 gives 1.23 down and 1.24 up. A result of zero is an
// error, so no caller can send an empty order by rounding.
base::Result<std::string> bybitRoundToStep(double value, std::string_view step, bool up) {
  if (value <= 0) return base::Unexpected(base::Errorf("value %v is not positive", value));
  std::string_view st = base::TrimSpace(step);
  // An exponent would fool the decimal count and a slash would be read as a fraction, so both are
  // refused. The length cap bounds the size of the exact arithmetic.
  if (st.size() > 32 || st.find_first_of("eE/") != std::string_view::npos) {
    return base::Unexpected(base::Errorf("venue step %q is not a plain decimal", st));
  }
  auto stepRat = base::Rat::Parse(st);
  if (!stepRat || stepRat->Sign() <= 0) {
    return base::Unexpected(base::Errorf("venue step %q is not a positive decimal", st));
  }
  // Going through the shortest text matters. The double 0.3 lies slightly below 0.3, so flooring
  // its exact binary value on a 0.1 step would give 0.2; its text gives 0.3.
  const std::string text = bybitPlain(value);
  if (text.size() > 40) {
    return base::Unexpected(base::Errorf("value %v renders too long to round exactly", value));
  }
  auto v = base::Rat::Parse(text);
  // NaN gets past the sign test at the top, because that comparison is false for it, so it has to
  // be stopped here together with infinity.
  if (!v || !std::isfinite(value)) {
    return base::Unexpected(base::Errorf("value %v could not be parsed as a decimal", value));
  }
  auto rounded = up ? v->CeilToStep(*stepRat) : v->FloorToStep(*stepRat);
  if (!rounded) return base::Unexpected(rounded.error());
  const int decimals = bybitDecimalsOf(st);
  std::string out = rounded->FloatString(decimals);
  // Only zeros after a decimal point may go. With a step of 10 the text "100" has no point, and
  // trimming it would turn it into 1.
  if (decimals > 0) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  // Flooring 0.0009 on a 0.001 step gives "0.000", which the trimming reduces to "0" and this
  // check refuses.
  if (out.empty() || out == "0") {
    return base::Unexpected(base::Errorf("%v rounds to zero on a %s step", value, st));
  }
  return out;
}

// Always rounds down, so the order never exceeds the quantity asked for. A blank step means no
// known grid: the quantity passes unrounded, but must still be positive.
base::Result<std::string> bybitRoundQtyDown(double qty, std::string_view step) {
  if (base::TrimSpace(step).empty()) {
    // Written as a negation so that NaN fails too.
    if (!(qty > 0)) return base::Unexpected(base::Errorf("quantity %v is not positive", qty));
    return bybitPlain(qty);
  }
  auto r = bybitRoundToStep(qty, step, false);
  if (!r) {
    return base::Unexpected(
        base::Errorf("bybit: quantity %v cannot be placed on a %s step: %w", qty, step, r.error()));
  }
  // Both texts are free of trailing zeros, so they differ only when rounding changed the value;
  // 1.5 on a 0.01 step logs nothing.
  if (*r != bybitPlain(qty)) {
    base::Logf("[BYBIT] quantity %v rounded DOWN to %s (venue step %s)", qty, *r, step);
  }
  return r;
}

// The position side picks the direction: up for a short, down for anything else. On a 0.1 tick,
// 100.07 becomes 100.1 for a short and 100 for a long. The what text only names the price in
// errors and logs.
base::Result<std::string> bybitRoundPriceForSide(double price, std::string_view tick,
                                                 std::string_view side, std::string_view what) {
  if (base::TrimSpace(tick).empty()) return bybitPlain(price);
  const bool up = side == kShort;
  auto r = bybitRoundToStep(price, tick, up);
  if (!r) {
    return base::Unexpected(base::Errorf("bybit: %s %v cannot be placed on a %s tick: %w", what,
                                         price, tick, r.error()));
  }
  if (*r != bybitPlain(price)) {
    base::Logf("[BYBIT] %s %v rounded %s to %s (tick %s, %s position)", what, price,
               up ? "UP" : "DOWN", *r, tick, side);
  }
  return r;
}

void resetBybitInstrumentCache() { bybitInstrumentCache().Reset(); }

// ---- construction ----

BybitOption WithBybitHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](BybitConnector& c) {
    // A null client leaves the one from setUp in place.
    if (client) c.client_ = RefusingRedirects(client);
  };
}

// The connector keeps the bare pointer and does not own it, so the clock must outlive the
// connector. Null keeps the current clock.
BybitOption withBybitClock(const ReadbackClock* clock) {
  return [clock](BybitConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::shared_ptr<BybitConnector> NewBybitConnector(std::string apiKey, std::string apiSecret,
                                                  std::string baseURL,
                                                  const std::vector<BybitOption>& options) {
  registerCacheReset();
  std::shared_ptr<BybitConnector> c(new BybitConnector());
  c->setUp(std::move(apiKey), std::move(apiSecret), std::move(baseURL), kClientTimeout);
  for (const BybitOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

base::Result<ConnectorPtr> CreateBybitConnector(const ConnectorFactory& factory,
                                                const ConnectionConfig& cfg) {
  // Refused before the credentials are decrypted, so a testnet config never brings key material
  // into memory here.
  if (auto refused = BybitRefuseTestnet(cfg.IsTestnet); !refused) {
    return base::Unexpected(refused.error());
  }
  auto creds = factory.DecryptAPICredentials(cfg, "Bybit", false);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<BybitOption> options;
  if (factory.HTTPClient()) options.push_back(WithBybitHTTPClient(factory.HTTPClient()));
  return ConnectorPtr(
      NewBybitConnector(std::move(creds->Key), std::move(creds->Secret), cfg.BaseURL, options));
}

ConnectorCapabilities BybitConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

// ---- request layer ----

base::Result<std::string> BybitConnector::doRequestWithRetry(
    const base::Context& ctx, std::string_view method, const std::string& path,
    const std::string& query, const std::optional<std::string>& body, BybitCall call) const {
  constexpr int kTries = 3;
  base::Error last;
  base::Duration waited;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto r = doRequest(ctx, method, path, query, body, call);
    if (r) return r;
    // Only the rate limit, which the venue answers before it takes the request, is tried again;
    // nothing that may have reached the matching engine is ever sent twice.
    const BybitAPIError* api = base::As<BybitAPIError>(r.error());
    if (api == nullptr || api->Code != kBybitRateLimit || net::IsOutcomeUnknown(r.error())) {
      return r;
    }
    last = r.error();
    observability::RecordBrokerRateLimit("bybit");
    base::Logf("[BYBIT] rate limit hit (attempt %d/3): %s %s", attempt, method, path);
    // The caller may hold the twin lock: no pause for a try not made, none past a few seconds.
    const std::optional<base::Duration> pause =
        PaceBeforeNextTry(attempt, kTries, base::Second, waited);
    if (!pause) break;
    // A sleep that is cut short ends the loop with its own error, not the rate-limit one.
    if (auto slept = clock_->Sleep(ctx, *pause); !slept) return base::Unexpected(slept.error());
  }
  return base::Unexpected(last);
}

// ---- public reads ----

base::Result<void> BybitConnector::Ping(const base::Context& ctx) {
  // The time read needs no key, so success shows that the venue answers, not that the credentials
  // work.
  auto r = doPublic(ctx, "/v5/market/time", "");
  if (!r) return base::Unexpected(r.error());
  return {};
}

// Answers from the cache when it can, else asks the venue and stores the row it finds. Failures
// are not stored, so the next call asks again. Status is passed on unchecked; a caller that needs
// a tradable contract must look at it.
base::Result<BybitInstrument> BybitConnector::Instrument(const base::Context& ctx,
                                                         const std::string& symbol) {
  const std::string sym = normalizeBybitSymbol(symbol);
  // The host is part of the key because each venue host has its own listing and limits for the
  // same symbol.
  const std::string key = baseURL_ + "|" + sym;
  if (auto cached = bybitInstrumentCache().Get(key)) return *cached;
  auto raw = doPublic(ctx, "/v5/market/instruments-info",
                      "category=linear&symbol=" + net::QueryEscape(sym));
  if (!raw) return base::Unexpected(raw.error());
  auto list = json::Unmarshal<instrumentList>(*raw);
  if (!list) {
    return base::Unexpected(
        base::Errorf("bybit: failed to parse instruments-info: %w", list.error()));
  }
  for (const instrumentRow& row : list->List) {
    // Only an exact match counts, so an answer listing other contracts cannot lend their steps to
    // this one.
    if (row.Symbol != sym) continue;
    BybitInstrument inst{.Symbol = row.Symbol,
                         .Status = row.Status,
                         .QtyStep = row.Lot.QtyStep,
                         .MinOrderQty = row.Lot.MinOrderQty,
                         .MaxOrderQty = row.Lot.MaxOrderQty,
                         .MinNotionalValue = row.Lot.MinNotionalValue,
                         .TickSize = row.Price.TickSize,
                         .MaxLeverage = row.Leverage.MaxLeverage,
                         .FundingInterval = row.FundingInterval};
    bybitInstrumentCache().Put(key, inst);
    return inst;
  }
  return base::Unexpected(base::Errorf(
      "bybit: %s is not a %s instrument on %s (the EU sandbox lists none; is this the right host?)",
      sym, "linear", Host()));
}

base::Result<BybitTicker> BybitConnector::Ticker(const base::Context& ctx,
                                                 const std::string& symbol) {
  return ticker(ctx, normalizeBybitSymbol(symbol));
}

}  // namespace zelvor::broker::bybit
