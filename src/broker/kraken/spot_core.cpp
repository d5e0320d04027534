// Kraken spot: construction, identity, the per-key request gate and nonce, signing, the request
// paths with the venue's answer envelope, pair naming, and pair precision with the number rules
// of orders.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kraken/common.h"
#include "broker/kraken/spot.h"
#include "broker/kraken/spot_internal.h"
#include "broker/risk.h"
#include "broker/spot.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

namespace json = base::json;

namespace {

constexpr base::Duration kSpotClientTimeout = base::Second * 15;

// ---- the per-key gate ----

// The right to send a private request with one API key, and that key's last nonce. Kraken
// refuses a nonce that is not above the last one it saw for the key, so the gate is held from
// before the nonce is drawn until the answer has been read: nonces reach the venue in order.
struct krakenSpotKeyGate {
  std::mutex mu;  // guards held
  std::condition_variable cv;
  bool held = false;
  std::atomic<std::int64_t> nonce{0};

  // Takes the slot, waiting until it is free or ctx ends (then ctx's failure).
  base::Result<void> acquire(const base::Context& ctx) {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    // Registered before the lock is taken: an ended context runs it at once, and it locks mu.
    const std::uint64_t wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    base::Result<void> out;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held || ctx.Done(); });
      if (!held) {
        held = true;
      } else {
        out = base::Unexpected(ctx.Err());
      }
    }
    ctx.RemoveOnCancel(wake);
    return out;
  }

  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }

  // Strictly rising for the key: the clock's microseconds, or one above the last nonce when
  // the clock has not moved past it (two requests in one microsecond, a clock stepped back).
  std::string nextNonce() {
    const std::int64_t now = timeutil::Now().UnixMicro();
    std::int64_t prev = nonce.load();
    std::int64_t next = 0;
    do {
      next = prev < now ? now : prev + 1;
    } while (!nonce.compare_exchange_weak(prev, next));
    return std::to_string(next);
  }
};

struct krakenSpotKeyGates {
  std::mutex mu;  // guards gates (lookup and insertion only)
  std::unordered_map<std::string, std::unique_ptr<krakenSpotKeyGate>> gates;
};

krakenSpotKeyGate& keyGate(const std::string& apiKey) {
  // Never destroyed: a gate may be in use by a thread still running at exit.
  static krakenSpotKeyGates* all = new krakenSpotKeyGates();
  std::lock_guard lock(all->mu);
  auto& slot = all->gates[apiKey];
  if (!slot) slot = std::make_unique<krakenSpotKeyGate>();
  return *slot;
}

// ---- the precision cache ----

struct krakenSpotPrecisionState {
  std::shared_mutex mu;  // guards cache
  std::unordered_map<std::string, krakenSpotPairPrecision> cache;
};

krakenSpotPrecisionState& spotPrecision() {
  static krakenSpotPrecisionState* s = [] {
    auto* state = new krakenSpotPrecisionState();
    venuecache::Register(resetKrakenSpotPrecisionCache);
    return state;
  }();
  return *s;
}

// ---- the answer envelope ----

struct krakenSpotEnvelope {
  std::vector<std::string> Error;
  json::RawMessage Result;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("error", &krakenSpotEnvelope::Error),
                      json::Field("result", &krakenSpotEnvelope::Result));
};

// A JSON integer, or a string holding a decimal integer; nothing for anything else.
std::optional<int> krakenSpotJSONInt(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->IsNumber()) {
    if (auto i = v->AsInt64()) return static_cast<int>(*i);
    return std::nullopt;
  }
  if (auto s = v->StringView()) {
    if (auto i = base::ParseInt(base::TrimSpace(*s))) return static_cast<int>(*i);
  }
  return std::nullopt;
}

// A JSON number, or a string holding one; 0 for anything else or an unreadable text.
double krakenSpotJSONFloat(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->IsNumber()) return v->AsDouble().value_or(0);
  if (auto s = v->StringView()) return parseKrakenSpotFloat(base::TrimSpace(*s));
  return 0;
}

bool isKrakenSpotUUID(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

}  // namespace

// ---- shared readers ----

namespace spotdetail {

base::Result<json::Value> objectOf(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return json::Value::Object();
  auto v = json::Parse(raw);
  if (!v) return base::Unexpected(v.error());
  if (v->IsNull()) return json::Value::Object();
  if (!v->IsObject()) {
    return base::Unexpected(base::NewError("the answer is not a JSON object"));
  }
  return std::move(*v);
}

base::Result<json::Value> memberObject(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr || m->IsNull()) return json::Value::Object();
  if (!m->IsObject()) return base::Unexpected(base::Errorf("%q is not a JSON object", key));
  return *m;
}

std::string textOf(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr) return "";
  if (auto s = m->StringView()) return std::string(*s);
  if (auto n = m->NumberText()) return std::string(*n);
  return "";
}

static double orderRowLeverage(const json::Value& descr) {
  // "none" for plain coins, "3:1" for a margin order; absent: the row does not say.
  const std::string text(base::TrimSpace(textOf(descr, "leverage")));
  if (text.empty()) return 0;
  if (base::EqualFold(text, "none")) return 1;
  const double v = parseKrakenSpotFloat(text.substr(0, text.find(':')));
  return v > 1 ? v : 1;
}

ExchangeOrderStatus orderRowStatus(const std::string& id, const json::Value& row) {
  json::Value descr = memberObject(row, "descr").value_or(json::Value::Object());
  const double vol = parseKrakenSpotFloat(textOf(row, "vol"));
  const double filled = parseKrakenSpotFloat(textOf(row, "vol_exec"));
  return ExchangeOrderStatus{.OrderID = id,
                             .ExchangeOrderID = id,
                             .Symbol = denormalizeKrakenSpotPair(textOf(descr, "pair")),
                             .Side = base::ToLower(textOf(descr, "type")),
                             .Type = mapKrakenSpotOrderType(textOf(descr, "ordertype")),
                             .Quantity = vol,
                             .FilledQty = filled,
                             .RemainingQty = vol - filled,
                             .AvgPrice = parseKrakenSpotFloat(textOf(row, "price")),
                             .Status = mapKrakenSpotOrderStatus(textOf(row, "status"), filled),
                             .UpdatedAt = timeutil::Now(),
                             .Leverage = orderRowLeverage(descr)};
}

// Kraken says of these that the service could not vouch for the request: it may have been
// taken. An order refused for a client order id already in use stands under that id.
bool krakenSpotOutcomeUnknownError(std::string_view entry) {
  const std::string_view e = base::TrimSpace(entry);
  return e.starts_with("EService:Unavailable") || e.starts_with("EService:Busy") ||
         e.starts_with("EService:Deadline elapsed") || e.starts_with("EGeneral:Internal error") ||
         base::Contains(base::ToLower(e), "duplicate");
}

bool krakenSpotRateLimitError(std::string_view entry) {
  const std::string_view e = base::TrimSpace(entry);
  return e.starts_with("EAPI:Rate limit exceeded") || e.starts_with("EOrder:Rate limit exceeded") ||
         e.starts_with("EGeneral:Too many requests");
}

}  // namespace spotdetail

// ---- pair naming ----
//
// A pair has three spellings in the venue's asset-pair list: its key ("XXRPZUSD" for its oldest
// pairs, joined from the asset list's own codes; "XTZUSD" for the others), its altname
// ("XRPUSD", "XTZUSD") and its wsname ("XRP/USD"). The app's name of a pair is its altname with
// bitcoin written BTC ("XBTUSD" is BTCUSD). A key is read as two asset codes only where both are
// codes the asset list gives with the venue's "X"/"Z" prefix: a name is never cut at a "Z" or an
// "X" inside it, which would take the "Z" of Tezos (XTZ), Chiliz (CHZ) or AI16Z for a prefix.

namespace {

// The asset list's prefixed codes and the altname each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kKrakenPrefixedAssets = {{
    {"XXBT", "XBT"},
    {"XETH", "ETH"},
    {"XETC", "ETC"},
    {"XLTC", "LTC"},
    {"XMLN", "MLN"},
    {"XREP", "REP"},
    {"XXDG", "XDG"},
    {"XXLM", "XLM"},
    {"XXMR", "XMR"},
    {"XXRP", "XRP"},
    {"XZEC", "ZEC"},
    {"ZUSD", "USD"},
    {"ZEUR", "EUR"},
    {"ZGBP", "GBP"},
    {"ZCAD", "CAD"},
    {"ZJPY", "JPY"},
    {"ZAUD", "AUD"},
}};

// Pair keys that join a newer asset's code with a prefixed one, and their altnames.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kKrakenMixedPairKeys = {{
    {"USDTZUSD", "USDTUSD"},
}};

std::optional<std::string_view> prefixedAssetAltname(std::string_view code) {
  for (const auto& [prefixed, alt] : kKrakenPrefixedAssets) {
    if (code == prefixed) return alt;
  }
  return std::nullopt;
}

// The venue's own codes of the assets the world writes otherwise, and how the app writes them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKrakenRenamedAssets = {{
    {"XBT", "BTC"},
    {"XDG", "DOGE"},
}};

// An asset's code as the app writes it in a pair's name.
std::string appAssetName(std::string_view code) {
  std::string_view alt = prefixedAssetAltname(code).value_or(code);
  for (const auto& [venue, app] : kKrakenRenamedAssets) {
    if (alt == venue) return std::string(app);
  }
  return std::string(alt);
}

}  // namespace

// The pair's altname, which AddOrder and every other request take: the name with each asset the
// venue codes its own way (bitcoin XBT, dogecoin XDG) written as the venue writes it, as the base
// and as the quote ("ETHBTC" goes out as ETHXBT, a pair the venue lists; "ETHBTC" is none).
std::string normalizeKrakenSpotPair(std::string_view symbol) {
  std::string s = denormalizeKrakenSpotPair(symbol);
  for (const auto& [venue, app] : kKrakenRenamedAssets) {
    if (s.size() > app.size() && s.starts_with(app)) {
      s = std::string(venue) + s.substr(app.size());
      break;
    }
  }
  for (const auto& [venue, app] : kKrakenRenamedAssets) {
    if (s.size() > app.size() + venue.size() - 1 && s.ends_with(app)) {
      s = s.substr(0, s.size() - app.size()) + std::string(venue);
      break;
    }
  }
  return s;
}

std::string denormalizeKrakenSpotPair(std::string_view pair) {
  const std::string s = base::ToUpper(base::TrimSpace(pair));
  // A wsname or a spelling with one separator says where the base ends.
  const std::size_t cut = s.find_first_of("/-_ ");
  if (cut != std::string::npos && cut > 0 &&
      s.find_first_of("/-_ ", cut + 1) == std::string::npos && cut + 1 < s.size()) {
    return appAssetName(s.substr(0, cut)) + appAssetName(s.substr(cut + 1));
  }
  const std::string joined = JoinedSymbol(s, "/-_ ");
  for (const auto& [key, alt] : kKrakenMixedPairKeys) {
    if (joined == key) return std::string(alt);
  }
  if (joined.size() == 8) {
    std::optional<std::string_view> base =
        prefixedAssetAltname(std::string_view(joined).substr(0, 4));
    std::optional<std::string_view> quote =
        prefixedAssetAltname(std::string_view(joined).substr(4));
    if (base && quote) return appAssetName(*base) + appAssetName(*quote);
  }
  // An altname: bitcoin is written BTC, dogecoin DOGE, where it is the base or the quote.
  std::string name = joined;
  for (const auto& [venue, app] : kKrakenRenamedAssets) {
    if (name.size() > venue.size() && name.starts_with(venue)) {
      name = std::string(app) + name.substr(venue.size());
      break;
    }
  }
  for (const auto& [venue, app] : kKrakenRenamedAssets) {
    if (name.size() > venue.size() + 2 && name.ends_with(venue)) {
      name = name.substr(0, name.size() - venue.size()) + std::string(app);
      break;
    }
  }
  return name;
}

bool SameKrakenSpotPair(std::string_view a, std::string_view b) {
  return normalizeKrakenSpotPair(denormalizeKrakenSpotPair(a)) ==
         normalizeKrakenSpotPair(denormalizeKrakenSpotPair(b));
}

std::string KrakenSpotConnector::CanonicalSymbol(const std::string& symbol) const {
  // "XBT/USD", "BTC-USD", "XXBTZUSD" and "XBTUSD" are one pair: BTCUSD.
  return denormalizeKrakenSpotPair(symbol);
}

std::vector<std::string> krakenSpotBaseAssetCodes(std::string_view symbol) {
  // The quote currencies the venue lists pairs in, as the pair's name writes them.
  static constexpr std::array<std::string_view, 13> kQuotes = {
      "USDT", "USDC", "USD", "EUR", "GBP", "CAD", "JPY", "AUD", "CHF", "XBT", "BTC", "ETH", "DAI"};
  std::string base = SpotBaseCoin(krakenSpotLeverageKey(symbol), kQuotes);
  // Dogecoin trades as XDG; the older crypto assets are listed with an "X" before their code.
  if (base == "DOGE") base = "XDG";
  if (base.size() == 4 && base.front() == 'X') return {base, base.substr(1)};
  return {"X" + base, base};
}

std::string krakenSpotLeverageKey(std::string_view symbol) {
  std::string kept;
  for (char c : base::ToUpper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
        c == ' ') {
      kept.push_back(c);
    }
  }
  return normalizeKrakenSpotPair(JoinedSymbol(denormalizeKrakenSpotPair(kept), "/-_ "));
}

// ---- signing and numbers ----

std::string signKrakenSpotRequest(std::string_view apiSecret, std::string_view path,
                                  std::string_view nonce, std::string_view encodedForm) {
  std::string message(nonce);
  message.append(encodedForm);
  std::string signed_(path);
  signed_.append(base::Sha256(message));
  return base::base64::StdEncoding.EncodeToString(
      base::HmacSha512(krakenSigningKey(apiSecret), signed_));
}

double parseKrakenSpotFloat(std::string_view text) {
  if (text.empty()) return 0;
  auto v = base::ParseFloat(text);
  if (!v || !std::isfinite(*v)) return 0;
  return *v;
}

std::string formatKrakenSpotNumber(double value) { return formatKrakenNumber(value); }

double krakenSpotPositionLeverage(double cost, double margin, double fallback) {
  if (cost > 0 && margin > 0) return std::round(cost / margin * 10) / 10;
  return fallback;
}

OrderStatus mapKrakenSpotOrderStatus(std::string_view status, double filled) {
  const std::string s = base::ToLower(status);
  if (s == "open") return std::string(filled > 0 ? kStatusPartial : kStatusPending);
  if (s == "closed") return std::string(kStatusFilled);
  if (s == "canceled" || s == "cancelled" || s == "expired") return std::string(kStatusCancelled);
  if (s == "pending") return std::string(kStatusPending);
  // A state the venue does not document (none included): a read of the order cannot tell.
  return s;
}

std::string mapKrakenSpotOrderType(std::string_view type) { return base::ToLower(type); }

std::string krakenSpotClientOrderID(std::string_view supplied) {
  constexpr std::size_t kMaxFreeText = 18;
  if (isKrakenSpotUUID(supplied)) return std::string(supplied);
  return ClientOrderIDChars(supplied, kMaxFreeText);
}

void resetKrakenSpotPrecisionCache() {
  krakenSpotPrecisionState& p = spotPrecision();
  std::unique_lock lock(p.mu);
  p.cache = {};
}

// ---- construction ----

KrakenSpotOption WithKrakenSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](KrakenSpotConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

KrakenSpotOption WithKrakenSpotLeverages(const std::map<std::string, double>& bySymbol) {
  return [bySymbol](KrakenSpotConnector& c) {
    if (bySymbol.empty()) return;
    std::map<std::string, double> leverages;
    for (const auto& [symbol, leverage] : bySymbol) {
      if (leverage > 0) leverages[krakenSpotLeverageKey(symbol)] = leverage;
    }
    c.leverages_ = std::move(leverages);
  };
}

KrakenSpotOption WithKrakenSpotLegLeverages(const std::map<std::string, double>& bySymbol) {
  return [bySymbol](KrakenSpotConnector& c) {
    for (const auto& [symbol, leverage] : bySymbol) {
      if (leverage > 0 && std::isfinite(leverage)) {
        c.legLeverages_[krakenSpotLeverageKey(symbol)] = leverage;
      }
    }
  };
}

KrakenSpotOption WithKrakenSpotReadbackClock(const ReadbackClock* clock) {
  return [clock](KrakenSpotConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::shared_ptr<KrakenSpotConnector> NewKrakenSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool marginEnabled,
    double maxLeverage, const std::vector<KrakenSpotOption>& options) {
  std::shared_ptr<KrakenSpotConnector> c(new KrakenSpotConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->baseURL_ = TrimBaseURL(std::move(baseURL));
  c->marginEnabled_ = marginEnabled;
  c->maxLeverage_ = maxLeverage;
  c->client_ = NewVenueHTTPClient(kSpotClientTimeout);
  c->fillReadback_ = FillReadback{
      .Venue = "kraken_spot", .Attempts = 4, .Pause = base::Second * 2, .Budget = kMaxReadbackWait};
  c->clock_ = &RealReadbackClock();
  spotPrecision();  // registers the cache's reset before the first order needs it
  for (const KrakenSpotOption& option : options) {
    if (option) option(*c);
  }
  if (c->marginEnabled_ && c->maxLeverage_ <= 1) {
    base::Logf("[KRAKEN_SPOT] margin enabled but maxLeverage=%.2f (<=1); orders will place as SPOT",
               c->maxLeverage_);
  }
  return c;
}

base::Result<ConnectorPtr> CreateKrakenSpotConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "Kraken Spot", false);
  if (!creds) return base::Unexpected(creds.error());
  std::string baseURL = cfg.BaseURL.empty() ? std::string(kKrakenSpotURL) : cfg.BaseURL;
  std::vector<KrakenSpotOption> options;
  if (factory.HTTPClient()) options.push_back(WithKrakenSpotHTTPClient(factory.HTTPClient()));
  options.push_back(WithKrakenSpotLeverages(cfg.LeverageBySymbol));
  options.push_back(WithKrakenSpotLegLeverages(cfg.LegLeverageBySymbol));
  return ConnectorPtr(NewKrakenSpotConnector(std::move(creds->Key), std::move(creds->Secret),
                                             std::move(baseURL), cfg.MarginEnabled, cfg.MaxLeverage,
                                             options));
}

// ---- identity ----

ConnectorCapabilities KrakenSpotConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .VenueTakeProfitDeclined = !marginEnabled_,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

base::Result<void> KrakenSpotConnector::Ping(const base::Context& ctx) {
  auto r = doPublic(ctx, "/0/public/Time", "");
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> KrakenSpotConnector::ValidateCredentials(const base::Context& ctx) {
  auto bal = GetBalance(ctx);
  if (!bal) return base::Unexpected(bal.error());
  return {};
}

// ---- requests ----

base::Result<std::string> KrakenSpotConnector::do_(const base::Context& ctx, net::Request req,
                                                   answerSeen* seen) const {
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  if (seen != nullptr) {
    seen->answered = true;
    seen->status = resp->status;
  }
  if (resp->status >= 400) {
    // An error page may still be the venue's envelope; its entries tell a rate limit apart.
    if (seen != nullptr) {
      if (auto env = json::Unmarshal<krakenSpotEnvelope>(resp->body)) seen->errors = env->Error;
    }
    return base::Unexpected(base::Errorf("kraken spot http %d: %s", resp->status, resp->body));
  }
  auto env = json::Unmarshal<krakenSpotEnvelope>(resp->body);
  if (!env) {
    if (seen != nullptr) seen->unreadable = true;
    return base::Unexpected(env.error());
  }
  if (!env->Error.empty()) {
    if (seen != nullptr) seen->errors = env->Error;
    return base::Unexpected(
        base::Errorf("kraken spot API error: %s", base::Join(env->Error, "; ")));
  }
  return env->Result.Text();
}

base::Result<std::string> KrakenSpotConnector::doPublic(const base::Context& ctx,
                                                        std::string_view path,
                                                        std::string_view query) const {
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  return do_(ctx, std::move(req), nullptr);
}

base::Result<std::string> KrakenSpotConnector::doPrivate(const base::Context& ctx,
                                                         std::string_view path, net::Values form,
                                                         answerSeen* seen) const {
  krakenSpotKeyGate& gate = keyGate(apiKey_);
  if (auto held = gate.acquire(ctx); !held) return base::Unexpected(held.error());
  struct releaser {
    krakenSpotKeyGate& g;
    ~releaser() { g.release(); }
  } release{gate};

  const std::string nonce = gate.nextNonce();
  form.Set("nonce", nonce);
  const std::string encoded = form.Encode();
  net::Request req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.body = encoded;
  req.headers.Set("API-Key", apiKey_);
  req.headers.Set("API-Sign", signKrakenSpotRequest(apiSecret_, path, nonce, encoded));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  return do_(ctx, std::move(req), seen);
}

// ---- precision ----

std::optional<krakenSpotPairPrecision> KrakenSpotConnector::pairPrecision(
    const base::Context& ctx, const std::string& symbol) const {
  krakenSpotPrecisionState& p = spotPrecision();
  const std::string s = normalizeKrakenSpotPair(symbol);
  const std::string key = baseURL_ + "|" + s;
  {
    std::shared_lock lock(p.mu);
    if (auto it = p.cache.find(key); it != p.cache.end()) return it->second;
  }
  auto raw = doPublic(ctx, "/0/public/AssetPairs", "pair=" + net::QueryEscape(s));
  if (!raw) {
    base::Logf(
        "[KRAKEN_SPOT] precision lookup for %s failed (%v); sending prices and volumes unrounded",
        s, raw.error());
    return std::nullopt;
  }
  auto pairs = spotdetail::objectOf(*raw);
  if (pairs) {
    for (const json::Value::Member& m : pairs->Members()) {
      if (!m.value.IsObject()) {
        pairs = base::Unexpected(base::Errorf("pair %q is not a JSON object", m.key));
        break;
      }
    }
  }
  if (!pairs) {
    base::Logf(
        "[KRAKEN_SPOT] precision parse for %s failed (%v); sending prices and volumes unrounded", s,
        pairs.error());
    return std::nullopt;
  }
  for (const json::Value::Member& m : pairs->Members()) {
    auto priceDecimals = krakenSpotJSONInt(m.value.Get("pair_decimals"));
    if (!priceDecimals) continue;
    auto lot = krakenSpotJSONInt(m.value.Get("lot_decimals"));
    krakenSpotPairPrecision found{.PriceDecimals = *priceDecimals,
                                  .TickSize = krakenSpotJSONFloat(m.value.Get("tick_size")),
                                  .LotDecimals = lot.value_or(0),
                                  .HaveLotDecimals = lot.has_value()};
    if (const json::Value* cost = m.value.Get("costmin"); cost != nullptr) {
      if (auto text = cost->StringView()) found.CostMin = std::string(base::TrimSpace(*text));
    }
    std::unique_lock lock(p.mu);
    p.cache[key] = found;
    return found;
  }
  return std::nullopt;
}

base::Result<std::string> KrakenSpotConnector::MinimumOrderValue(const base::Context& ctx,
                                                                 const std::string& symbol) {
  auto prec = pairPrecision(ctx, symbol);
  if (!prec) {
    return base::Unexpected(base::Errorf("kraken_spot: the rules of %s could not be read",
                                         normalizeKrakenSpotPair(symbol)));
  }
  return prec->CostMin;
}

std::string KrakenSpotConnector::formatKrakenSpotPriceFor(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          double price) const {
  auto prec = pairPrecision(ctx, symbol);
  if (!prec) return formatKrakenSpotNumber(price);
  const double p = prec->TickSize > 0 ? roundToTick(price, prec->TickSize) : price;
  return base::FormatFloat(p, 'f', std::max(prec->PriceDecimals, 0), 64);
}

std::string KrakenSpotConnector::formatKrakenSpotVolumeFor(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           double qty) const {
  auto prec = pairPrecision(ctx, symbol);
  if (prec && prec->HaveLotDecimals && qty > 0) {
    std::string cut = truncateDecimals(qty, prec->LotDecimals);
    if (parseKrakenSpotFloat(cut) > 0) return cut;
    base::Logf(
        "[KRAKEN_SPOT] %s volume %v truncates to zero at lot_decimals=%d; sending it unrounded so "
        "the venue can answer with its own minimum-size error",
        symbol, qty, prec->LotDecimals);
  }
  return formatKrakenSpotNumber(qty);
}

}  // namespace zelvor::broker::kraken
