// The venue answers target: the fuzz input becomes the HTTP answers (status, headers, body) a
// fake transport hands to a real venue connector, for its order placement, its order status
// reads (by client order id and by order id) and its position reads.
//
// Input: byte 0 picks the venue family, byte 1 the call and its variant (side, type, reduce
// only, protective levels, which read); the rest is a list of answers separated by kSeparator.
// An answer is "[/path\n][NNN[ |\n<Name: value lines>\n]]<body>": a first line that starts
// with "/" ties it to requests of that URL path (of any method), three digits give the status
// (else 200), and a newline after them starts header lines that end at an empty line. The
// answers of one path go to its requests in order, the last one again to every later request;
// so do the answers without a path to every request no path names. The Hydra push family hands
// the whole rest to the push-frame parsers instead.
//
// No request leaves the process, nothing waits for real (every sleeper and read-back clock is a
// fake that only moves its own time), nothing is written to disk and nothing grows across
// inputs: metadata caches are emptied around each input and its connector is built for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "broker/alpaca/alpaca.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/spot.h"
#include "broker/connector.h"
#include "broker/deribit/deribit.h"
#include "broker/hydra/hydra.h"
#include "broker/hydra/hydra_atmosphere.h"
#include "broker/ig/client.h"
#include "broker/ig/connector.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
#include "broker/kucoin/kucoin.h"
#include "broker/kucoin/spot.h"
#include "broker/mexc/mexc.h"
#include "broker/mexc/spot.h"
#include "broker/okx/spot.h"
#include "broker/okx/swap.h"
#include "broker/phemex/phemex.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "fuzz/targets.h"
#include "net/client.h"
#include "net/url.h"
#include "testing/fake_transport.h"
#include "timeutil/timeutil.h"

namespace zelvor::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSeparator = "\n==\n";
// No venue answers the program reads are larger; a longer input only slows the search.
constexpr std::size_t kMaxInput = 64 * 1024;
// Any host would do: the fake transport answers every one, and ".invalid" never resolves.
constexpr std::string_view kBaseURL = "https://venue.invalid";
constexpr std::string_view kClientOrderID = "zvfuzz0000000001";
const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);

// A monotonic clock that moves only when slept on: every read-back runs its whole budget at
// once. Reset before each input.
class FuzzClock final : public broker::ReadbackClock {
 public:
  base::SteadyTime Now() const override {
    return start_ + std::chrono::nanoseconds(elapsed_.load());
  }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::max<std::int64_t>(d.Nanoseconds(), 1);
    return {};
  }
  void Reset() { elapsed_ = 0; }

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(1000h);
  mutable std::atomic<std::int64_t> elapsed_{0};
};

FuzzClock& fuzzClock() {
  static FuzzClock* c = new FuzzClock;
  return *c;
}

base::Result<void> noSleep(const base::Context& ctx, base::Duration d) {
  return fuzzClock().Sleep(ctx, d);
}

struct Answer {
  std::string path;  // empty: an answer in turn for any request no path names
  int status = 200;
  net::Headers headers;
  std::string body;
};

Answer parseAnswer(std::string_view seg) {
  Answer a;
  if (seg.starts_with('/')) {
    const std::size_t eol = seg.find('\n');
    a.path = std::string(seg.substr(0, eol));
    seg.remove_prefix(eol == std::string_view::npos ? seg.size() : eol + 1);
  }
  if (seg.size() >= 3 &&
      std::all_of(seg.begin(), seg.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    a.status = (seg[0] - '0') * 100 + (seg[1] - '0') * 10 + (seg[2] - '0');
    seg.remove_prefix(3);
    if (seg.starts_with(' ')) {
      seg.remove_prefix(1);
    } else if (seg.starts_with('\n')) {
      seg.remove_prefix(1);
      while (!seg.empty()) {
        const std::size_t eol = seg.find('\n');
        const std::string_view line = seg.substr(0, eol);
        seg.remove_prefix(eol == std::string_view::npos ? seg.size() : eol + 1);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        a.headers.Add(base::TrimSpace(line.substr(0, colon)),
                      base::TrimSpace(line.substr(colon + 1)));
      }
    }
  }
  a.body = std::string(seg);
  return a;
}

// The answers of one input: a queue per path named, and one for every other request. A queue
// hands out its answers in order and then its last one again.
struct Script {
  std::map<std::string, std::vector<Answer>, std::less<>> byPath;
  std::vector<Answer> inTurn;
  std::map<std::string, std::size_t, std::less<>> next;  // by path; "" for inTurn

  const Answer* take(const std::string& path) {
    auto it = byPath.find(path);
    const std::vector<Answer>& queue = it != byPath.end() ? it->second : inTurn;
    const std::string key = it != byPath.end() ? path : std::string();
    if (queue.empty()) return nullptr;
    std::size_t& i = next[key];
    const Answer* a = &queue[std::min(i, queue.size() - 1)];
    if (i < queue.size()) ++i;
    return a;
  }
};

std::shared_ptr<Script> parseScript(std::string_view rest) {
  auto s = std::make_shared<Script>();
  for (;;) {
    const std::size_t at = rest.find(kSeparator);
    Answer a = parseAnswer(rest.substr(0, at));
    if (a.path.empty()) {
      s->inTurn.push_back(std::move(a));
    } else {
      s->byPath[a.path].push_back(std::move(a));
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSeparator.size());
  }
  return s;
}

// The one transport under every connector: the answers of the current input.
testing::FakeTransport& transport() {
  static auto* t = new testing::FakeTransport;
  return *t;
}

std::shared_ptr<net::Transport> transportPtr() {
  static auto* t = new std::shared_ptr<net::Transport>(&transport(), [](net::Transport*) {});
  return *t;
}

void installScript(std::shared_ptr<Script> script) {
  auto mu = std::make_shared<std::mutex>();
  transport().Reset();
  transport().SetFallback(
      [script, mu](const base::Context&, const net::Request& req) -> base::Result<net::Response> {
        std::string path;
        if (auto u = net::Url::Parse(req.url)) path = u->path;
        std::lock_guard lock(*mu);
        const Answer* a = script->take(path);
        if (a == nullptr) return base::Unexpected(base::NewError("fuzz: no answer"));
        net::Response resp;
        resp.status = a->status;
        resp.reason = net::StatusText(a->status);
        resp.protocol = "HTTP/1.1";
        resp.headers = a->headers;
        resp.body = a->body;
        resp.url = req.url;
        return resp;
      });
}

std::shared_ptr<const net::Client> client() {
  static auto* c = new std::shared_ptr<const net::Client>(
      std::make_shared<const net::Client>(net::Client::Options{.transport = transportPtr()}));
  return *c;
}

// The order every family places; the variant bits change its side, type, levels and intent.
broker::OrderRequest orderFor(std::string symbol, unsigned variant) {
  broker::OrderRequest r;
  r.Symbol = std::move(symbol);
  r.Side = (variant & 1) != 0 ? "sell" : "buy";
  r.Type = (variant & 2) != 0 ? "limit" : "market";
  r.Quantity = 0.5;
  if ((variant & 2) != 0) r.Price = 100.5;
  if ((variant & 4) != 0) {
    r.StopLoss = (variant & 1) != 0 ? 120.0 : 80.0;
    r.TakeProfit = (variant & 1) != 0 ? 80.0 : 120.0;
  }
  r.ReduceOnly = (variant & 8) != 0;
  r.Leverage = 5;
  r.ClientOrderID = std::string(kClientOrderID);
  return r;
}

struct Family {
  std::string_view name;
  std::string symbol;
  std::function<broker::ConnectorPtr()> build;
  // Adjusts the order (options, epics) before it is placed.
  std::function<void(broker::OrderRequest&, unsigned variant)> shape;
};

template <class T>
broker::ConnectorPtr shared(T conn) {
  return broker::ConnectorPtr(std::move(conn));
}

template <class T>
broker::ConnectorPtr sharedResult(base::Result<T> conn) {
  if (!conn) return nullptr;
  return broker::ConnectorPtr(std::move(*conn));
}

const std::string kKey = "fuzz-key";
// Base64, for the venues that decode their secret.
const std::string kSecret = "c2VjcmV0LWtleS1mb3ItdGhlLWZ1enotcnVu";

std::vector<Family> families() {
  const std::string base(kBaseURL);
  const broker::ReadbackClock* clock = &fuzzClock();
  std::vector<Family> f;
  f.push_back({"binance", "BTCUSDT", [=] {
                 return shared(broker::binance::NewBinanceConnector(
                     kKey, kSecret, base, false,
                     {broker::binance::WithBinanceHTTPClient(client()),
                      broker::binance::WithBinanceStopMoveSleep(noSleep)}));
               }});
  f.push_back({"binance_spot", "BTCUSDT", [=] {
                 return shared(broker::binance::NewBinanceSpotConnector(
                     kKey, kSecret, base,
                     {broker::binance::WithBinanceSpotMargin(true, 3),
                      broker::binance::WithBinanceSpotHTTPClient(client()),
                      broker::binance::withBinanceSpotClock(clock)}));
               }});
  f.push_back(
      {"bybit", "BTCUSDT", [=] {
         return shared(broker::bybit::NewBybitConnector(
             kKey, kSecret, base,
             {broker::bybit::WithBybitHTTPClient(client()), broker::bybit::withBybitClock(clock)}));
       }});
  f.push_back({"bybit_spot", "BTCUSDT", [=] {
                 return shared(broker::bybit::NewBybitSpotConnector(
                     kKey, kSecret, base,
                     {broker::bybit::WithBybitSpotHTTPClient(client()),
                      broker::bybit::withBybitSpotClock(clock)}));
               }});
  f.push_back({"kraken", "BTCUSD", [=] {
                 return shared(broker::kraken::NewKrakenConnector(
                     kKey, kSecret, "", base, false,
                     {broker::kraken::WithKrakenHTTPClient(client()),
                      broker::kraken::WithKrakenReadbackClock(clock)}));
               }});
  f.push_back({"kraken_spot", "BTCUSD", [=] {
                 return shared(broker::kraken::NewKrakenSpotConnector(
                     kKey, kSecret, base, true, 3,
                     {broker::kraken::WithKrakenSpotHTTPClient(client()),
                      broker::kraken::WithKrakenSpotReadbackClock(clock)}));
               }});
  f.push_back({"kucoin", "XBTUSDTM", [=] {
                 broker::kucoin::KuCoinConnector::Options o;
                 o.apiKey = kKey;
                 o.apiSecret = kSecret;
                 o.passphrase = "fuzz-pass";
                 o.baseURL = base;
                 o.client = client();
                 o.sleep = noSleep;
                 return shared(std::make_shared<broker::kucoin::KuCoinConnector>(std::move(o)));
               }});
  f.push_back({"kucoin_spot", "BTC-USDT", [=] {
                 return shared(broker::kucoin::newKuCoinSpotConnector(
                     kKey, kSecret, "fuzz-pass", base, true, 3,
                     {broker::kucoin::WithKuCoinSpotHTTPClient(client()),
                      broker::kucoin::withKuCoinSpotSleep(noSleep)}));
               }});
  f.push_back({"okx", "BTCUSDT", [=] {
                 return shared(broker::okx::newOKXConnector(
                     kKey, kSecret, "fuzz-pass", base,
                     {broker::okx::WithOKXHTTPClient(client()), broker::okx::withOKXClock(clock)}));
               }});
  f.push_back(
      {"okx_spot", "BTCUSDT", [=] {
         return shared(broker::okx::newOKXSpotConnector(
             kKey, kSecret, "fuzz-pass", base, true, 3,
             {broker::okx::WithOKXSpotHTTPClient(client()), broker::okx::withOKXSpotClock(clock)}));
       }});
  f.push_back(
      {"mexc", "BTCUSDT", [=] {
         return sharedResult(broker::mexc::newMEXCConnector(
             kKey, kSecret, base,
             {broker::mexc::WithMEXCHTTPClient(client()), broker::mexc::withMEXCClock(clock)}));
       }});
  f.push_back({"mexc_spot", "BTCUSDT", [=] {
                 return shared(broker::mexc::NewMEXCSpotConnector(
                     kKey, kSecret, base,
                     {broker::mexc::WithMEXCSpotHTTPClient(client()),
                      broker::mexc::withMEXCSpotClock(clock)}));
               }});
  f.push_back({"phemex", "BTCUSDT", [=] {
                 return shared(broker::phemex::NewPhemexConnector(
                     kKey, kSecret, base, false,
                     {broker::phemex::WithPhemexHTTPClient(client()),
                      broker::phemex::withPhemexClock(clock)}));
               }});
  f.push_back({"deribit", "BTC-PERPETUAL",
               [] {
                 return shared(broker::deribit::NewDeribitConnector(
                     "fuzz-id", "fuzz-secret", false,
                     {broker::deribit::WithDeribitHTTPClient(client()),
                      broker::deribit::WithDeribitBaseURL("http://127.0.0.1:9")}));
               },
               [](broker::OrderRequest& r, unsigned variant) {
                 if ((variant & 16) == 0) return;
                 // An option entry: the venue's own order road for options.
                 r.Symbol = "BTC";
                 r.OptionType = (variant & 1) != 0 ? "put" : "call";
                 r.Side = "buy";
                 r.Strike = 90000;
                 r.ExpiryDate = base::Time::Date(2026, 3, 27, 8, 0);
                 r.Price = 0.0125;
                 r.StopLoss.reset();
                 r.TakeProfit.reset();
               }});
  f.push_back({"alpaca", "AAPL", [=] {
                 return shared(broker::alpaca::NewAlpacaConnector(
                     kKey, kSecret, base, false, {broker::alpaca::WithAlpacaHTTPClient(client())}));
               }});
  f.push_back({"ig", "CS.D.EURUSD.MINI.IP",
               [=] {
                 auto cfg = std::make_shared<broker::IGConfig>();
                 cfg->APIKey = kKey;
                 cfg->Username = "fuzz-user";
                 cfg->Password = "fuzz-password";
                 cfg->AccountID = "ACC1";
                 cfg->APIURL = base + "/gateway/deal";
                 auto c = broker::ig::Client::NewClient(
                     cfg, {broker::ig::WithIGTransport(transportPtr())});
                 return shared(broker::ig::NewRealIGConnector(c, false));
               },
               [](broker::OrderRequest& r, unsigned) { r.CurrencyCode = "EUR"; }});
  f.push_back({"hydra", "BTCUSD", [=] {
                 return shared(broker::hydra::NewHydraConnector(
                     "fuzz-user", "fuzz-password", base, false,
                     {broker::hydra::WithHydraHTTPClient(client()),
                      broker::hydra::WithHydraSleeper(noSleep),
                      broker::hydra::WithHydraAtmosphereInit(
                          [](const base::Context&,
                             broker::hydra::HydraConnector&) -> base::Result<std::string> {
                            return std::string("fuzz-track");
                          })}));
               }});
  return f;
}

// The push family: the frame parsers, without a connector.
void pushFrames(std::string_view message) {
  (void)broker::hydra::decodeAtmosphereFrame(message);
  (void)broker::hydra::ParseAtmosphereAccountBalance(message);
  (void)broker::hydra::ParseAtmosphereInstruments(message);
}

void runCall(const broker::ConnectorPtr& conn, const Family& fam, unsigned call, unsigned variant) {
  const base::Context ctx = base::Background();
  switch (call) {
    case 0: {
      broker::OrderRequest req = orderFor(fam.symbol, variant);
      if (fam.shape) fam.shape(req, variant);
      (void)conn->PlaceOrder(ctx, req);
      break;
    }
    case 1: {
      if ((variant & 1) == 0) {
        if (auto finder = broker::As<broker::ClientOrderFinder>(conn)) {
          (void)finder->FindOrderByClientID(ctx, fam.symbol, std::string(kClientOrderID));
          break;
        }
      }
      if ((variant & 2) != 0) {
        if (auto reader = broker::As<broker::SymbolOrderStatusReader>(conn)) {
          (void)reader->GetOrderStatusForSymbol(ctx, fam.symbol, "123456789");
          break;
        }
      }
      (void)conn->GetOrderStatus(ctx, "123456789");
      break;
    }
    default:
      if ((variant & 1) == 0) {
        (void)conn->GetPosition(ctx, fam.symbol);
      } else {
        (void)conn->GetPositions(ctx);
      }
      break;
  }
}

// Leaves the process as it found it: other targets share it in the corpus replay.
class Scene {
 public:
  Scene() {
    base::SetLogToStderr(false);
    timeutil::SetClockForTest([] { return kNow; });
    // A push-channel dial never reaches the network; the frames have a family of their own.
    broker::SetVenueWSDialHook([](const base::Context&, const std::string&, const net::Headers&,
                                  const broker::AtmosphereDialer&)
                                   -> base::Result<std::unique_ptr<broker::AtmosphereConn>> {
      return base::Unexpected(base::NewError("no push channel in the fuzz run"));
    });
    fuzzClock().Reset();
    broker::resetVenueMetadataCaches();
  }
  ~Scene() {
    // Emptied on the way out too: what an input allocated is freed by its end, so the leak
    // check finds nothing to scan for.
    broker::resetVenueMetadataCaches();
    transport().Reset();
    broker::SetVenueWSDialHook({});
    timeutil::ResetClockForTest();
    base::SetLogToStderr(true);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
};

}  // namespace

int FuzzVenueAnswers(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  static const std::vector<Family>* fams = new std::vector<Family>(families());

  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // One more than the connectors: the last is the push-frame family.
  const std::size_t family = data[0] % (fams->size() + 1);
  if (family == fams->size()) {
    pushFrames(rest);
    return 0;
  }
  const unsigned call = data[1] % 3;
  const unsigned variant = data[1] / 3;

  Scene scene;
  installScript(parseScript(rest));
  const Family& fam = (*fams)[family];
  // Built per input (construction sends nothing and is cheap): what a connector remembers (its
  // order trackers, sessions, tokens) never carries from one input into the next.
  const broker::ConnectorPtr conn = fam.build();
  if (conn) runCall(conn, fam, call, variant);
  return 0;
}

}  // namespace zelvor::fuzz
