// The control API's request bodies through its route handlers, called in-process with the
// token given. The first byte chooses the route, the second the method (and whether the rest
// is also the query); the rest is the body. The API is built afresh for every input over
// in-memory state (vault, twins, logs, switches), a fake cloud service on loopback and fake
// poller views, so that what one input changes never steers the next. Nothing reaches a venue
// or an AI provider: the manual routes end in a fake controller and AI calls are refused.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "controlapi/fakes_test.h"
#include "controlapi/local_api.h"
#include "fuzz/targets.h"
#include "llm/swap.h"
#include "net/client.h"
#include "net/server.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::fuzz {
namespace {

namespace api = controlapi;
namespace fs = std::filesystem;
using base::json::Value;

// Every AI request fails at once: the fuzzer must not reach a real provider.
class refuseAll : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request&) override {
    // Returning an error, not a response, makes the AI code see a failed connection instead of an
    // answer. The world constructor installs this transport in the process-wide AI client before
    // any API is built.
    return base::Unexpected(base::Errorf("no network in the fuzzer"));
  }
};

class instantTriggers : public api::pollTriggerQueue {
 public:
  base::Result<api::passWait> Offer(const base::Context&) override {
    // The wait handed back ignores its context and reports true at once, so a route that asks for
    // a pass and waits on it never blocks the fuzzer.
    return api::passWait([](const base::Context&) { return true; });
  }
};

class quietHealth : public api::protectionHealth {
 public:
  bool ProtectionDegraded() const override { return false; }
};

class noAcks : public api::liveAckChecker {
 public:
  std::vector<std::string> LiveAckNeeded(const std::map<std::string, bool>&) override { return {}; }
};

class fixedPropFirm : public api::propFirmStatus {
 public:
  Value PropFirmStatus(const base::Context&) override {
    return Value::Object().Set("checked", true);
  }
};

// Both checks pass for every twin, so a route that asks them is not turned away here and its later
// steps get exercised. The quote of 101.5 lies just above the entry of 100 that freshAPI gives its
// twin, and well clear of the stop at 90.
class fixedPositions : public api::twinInspector {
 public:
  std::pair<bool, std::string> CanAdjustTwin(const store::Twin&) override { return {true, ""}; }
  bool CanCloseTwin(const store::Twin&) override { return true; }
  std::string TwinSizeSource(const base::Context&, const store::Twin&) override { return "venue"; }
  base::Result<double> TwinQuote(const base::Context&, const store::Twin&) override {
    return 101.5;
  }
};

class fixedQuoter : public api::symbolQuoter {
 public:
  base::Result<double> Quote(const base::Context&, const std::string&) override { return 100.0; }
};

class fixedProbe : public api::connProbe {
 public:
  base::Result<std::vector<double>> LeverageOptions(const base::Context&,
                                                    const zelvor::ExecAgentConfig&,
                                                    std::string_view) override {
    // The highest option equals the max_leverage of 20 that execRow writes into each row; keep the
    // two in step when changing either.
    return std::vector<double>{1, 2, 5, 10, 20};
  }
  base::Result<broker::ConnectorCapabilities> Capabilities(
      const base::Context&, const zelvor::ExecAgentConfig&) override {
    return broker::ConnectorCapabilities{};
  }
  base::Result<void> Validate(const base::Context&, const zelvor::ExecAgentConfig&) override {
    return {};
  }
};

// The poller's manual operations, answered without a venue.
class paperManual : public api::manualController, public api::optionsEntryController {
 public:
  bool ManualGateEnabled() const override { return false; }
  base::Result<api::manualCloseResult> ManualClose(const base::Context&, const std::string&,
                                                   const std::string&, double percent) override {
    // The quantity is the closed share of a one-unit position, the Qty of freshAPI's twin: a
    // percent of 25 gives 0.25. The percent is not checked or clamped here, so whatever the route
    // lets through shows up in the answer.
    return api::manualCloseResult{.Price = 100, .Quantity = percent / 100, .Closed = true};
  }
  base::Result<api::manualCloseResult> ManualCloseTicket(const base::Context& ctx,
                                                         const std::string& conn,
                                                         const std::string& symbol,
                                                         const std::string&,
                                                         double percent) override {
    // The ticket is dropped and the call goes on to ManualClose, so both ways of closing answer
    // alike for the same percent.
    return ManualClose(ctx, conn, symbol, percent);
  }
  base::Result<void> ManualProtect(const base::Context&, const std::string&, const std::string&,
                                   std::optional<double>, std::optional<double>) override {
    return {};
  }
  base::Result<void> ManualProtectTicket(const base::Context&, const std::string&,
                                         const std::string&, const std::string&,
                                         std::optional<double>, std::optional<double>) override {
    return {};
  }
  base::Result<api::manualFill> ManualEntry(const base::Context&, const std::string&,
                                            const std::string&, const std::string&, double quantity,
                                            std::optional<double>, std::optional<double>,
                                            const zelvor::SignalSummary&,
                                            const api::manualEntryOptions&) override {
    // The quantity comes back unchanged at a fixed price of 100, so an entry always counts as
    // filled in full.
    return api::manualFill{.Venue = "paper", .Price = 100, .Quantity = quantity, .OrderID = "p1"};
  }
  base::Result<api::manualVerdictResult> ManualVerdict(const base::Context&, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const zelvor::SignalSummary&,
                                                       const api::manualVerdictPlan&) override {
    return api::manualVerdictResult{.Price = 100, .PriceSource = "paper"};
  }
  base::Result<api::adoptResult> AdoptPosition(const base::Context&,
                                               const api::adoptRequest& r) override {
    // Symbol and side are echoed from the request, so text from the fuzzed body can travel on into
    // the route's answer.
    return api::adoptResult{.Symbol = r.Symbol, .Side = r.Side, .Quote = 100};
  }
  base::Result<api::manualOptionsResult> ManualOptionsEntry(
      const base::Context&, const api::manualOptionsRequest&) override {
    return api::manualOptionsResult{};
  }
  bool RefusalIsTheVenues(const base::Error&) const override { return false; }
};

class paperHistory : public api::historyImporter {
 public:
  std::pair<api::importSummary, base::Error> ImportHistory(const base::Context&, const std::string&,
                                                           const std::string&,
                                                           base::Time since) override {
    return {api::importSummary{.Since = since}, base::Error{}};
  }
};

// Builds one row of the execution configuration the fake cloud serves. The slug and connection
// must match those freshAPI uses for its twin and mirror, or the routes would see an agent without
// its connection.
Value execRow(std::string slug, std::string conn, std::string broker, bool testnet) {
  return Value::Object()
      .Set("agent_slug", std::move(slug))
      .Set("connection_id", std::move(conn))
      .Set("broker_type", std::move(broker))
      .Set("is_testnet", testnet)
      .Set("max_leverage", 20);
}

// What lives for the whole run: the fake cloud service, its tokens and a folder.
struct world {
  // Held by pointer so that the destructor can end the service explicitly before it removes the
  // folder.
  std::unique_ptr<testing::FakeCloud> cloud;
  // Issued once and handed to the client of every API that freshAPI builds, so no input has to log
  // in.
  testing::CloudTokens tokens;
  std::string dir;

  world() {
    base::SetLogToStderr(false);
    // The swap is process-wide and is done once, so it has to come before the first handler runs;
    // without it an AI route would use the regular client.
    llm::SwapActiveHTTPClient(net::Client({.transport = std::make_shared<refuseAll>()}));
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = (base / "zelvor-fuzz-api-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so from here on dir holds the name of the
    // folder really created. That is why it gets the string's own writable buffer.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto started = testing::FakeCloud::Start();
    if (!started) std::abort();
    cloud = std::move(*started);
    tokens = cloud->IssueTokens();
    Value agents = Value::Array();
    for (const char* slug : {"alpha", "beta"}) {
      agents.Push(Value::Object().Set("slug", slug).Set("name", slug).Set("is_followed", true));
    }
    cloud->SetAgents(std::move(agents));
    // The two rows differ on purpose in broker and testnet flag: alpha is a testnet agent on c1,
    // beta is not a testnet agent and sits on c2. An input can thus reach either case by naming a
    // slug.
    cloud->SetExecutionConfig(Value::Array()
                                  .Push(execRow("alpha", "c1", "bybit", true))
                                  .Push(execRow("beta", "c2", "binance", false)));
  }
  ~world() {
    cloud.reset();
    std::error_code ec;
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    fs::remove_all(dir, ec);
  }
};

world& theWorld() {
  // Built on the first input and destroyed at normal exit. An abort skips that destructor, so a
  // crashing run leaves its folder behind.
  static world w;
  return w;
}

// One API over fresh in-memory state.
std::shared_ptr<api::localAPI> freshAPI(world& w) {
  // The client is new for each input, but the service it talks to is the shared one in the world.
  auto client = zelvor::NewClient(w.cloud->URL());
  client->SetTokens(w.tokens.access, w.tokens.refresh);
  auto vlt = vault::Vault::Open("", std::string(vault::kKeySize, 'k'));
  if (!vlt) std::abort();
  auto twins = std::make_shared<store::TwinStore>();
  // One open long gives the position routes something to find: entry 100, stop 90, on alpha's
  // connection c1 with position id t1. An input has to name these values to get past a lookup.
  store::Twin twin;
  twin.Slug = "alpha";
  twin.Symbol = "BTCUSDT";
  twin.Side = "long";
  twin.EntryPrice = 100;
  twin.Qty = 1;
  twin.Stop = 90;
  twin.ConnectionID = "c1";
  twin.ExchangePositionID = "t1";
  // Setup does not depend on the input, so a failure here or in the other checks means the harness
  // itself is broken. Aborting shows that, where returning would let inputs pass untested.
  if (!twins->Open("BTCUSDT", twin)) std::abort();
  auto policy = std::make_shared<api::fakePolicy>();
  // The switches and the mirror below agree with the rows in world: alpha is off and not live,
  // beta is on and live.
  policy->switches = {{"alpha", false}, {"beta", true}};
  auto mirror = std::make_shared<api::fakeMirror>();
  mirror->conns["alpha"] = {.live = false, .connectionID = "c1", .known = true};
  mirror->conns["beta"] = {.live = true, .connectionID = "c2", .known = true};
  // One object fills the manual, adopt and options dependencies. It keeps no state, so sharing it
  // links nothing between them.
  auto manual = std::make_shared<paperManual>();
  // Designated initialisers must follow the order in which the struct declares its fields. The
  // protection fake gets the same vault as the API, so both see one state.
  api::localAPIDeps deps{
      .deviceID = "device-1",
      .logs = std::make_shared<api::logRing>(),
      .policy = policy,
      .client = client,
      .vault = *vlt,
      .twins = twins,
      .protectionLog = std::make_shared<store::ProtectionLog>(),
      .tradeLog = std::make_shared<store::TradeLog>(),
      .signalLog = std::make_shared<store::SignalLog>(),
      .positions = std::make_shared<fixedPositions>(),
      .executor = std::make_shared<fixedQuoter>(),
      .manual = manual,
      .adopt = manual,
      .options = manual,
      .history = std::make_shared<paperHistory>(),
      .liveAcks = std::make_shared<noAcks>(),
      .propFirm = std::make_shared<fixedPropFirm>(),
      .health = std::make_shared<quietHealth>(),
      .protect = std::make_shared<api::memProtection>(*vlt),
      .liveMirror = mirror,
      .probe = std::make_shared<fixedProbe>(),
      .gate = std::make_shared<api::fakeGate>(),
  };
  // Both files lie in the run's folder, which the world destructor removes.
  auto built = api::buildLocalAPI({.addr = "127.0.0.1:0",
                                   .tokenPath = w.dir + "/token",
                                   .vaultPath = w.dir + "/vault.bin",
                                   .venue = "paper"},
                                  std::move(deps));
  if (!built) std::abort();
  auto a = *built;
  a->pollTrigger = std::make_shared<instantTriggers>();
  a->venueVCR = {.mode = "replay", .dir = w.dir + "/tapes", .pinned = true};
  return a;
}

// The order is part of the input format: moving an entry changes the method of every saved input.
// The length must stay equal to the 4 used in FuzzControlAPI.
constexpr std::string_view kMethods[] = {"POST", "GET", "DELETE", "PUT"};

}  // namespace

int FuzzControlAPI(const uint8_t* data, size_t size) {
  // The first two bytes are the route and the method; an input of exactly two bytes still runs,
  // with an empty body.
  if (size < 2) return 0;
  world& w = theWorld();
  // The cloud outlives the input, so its record of requests is emptied here or it would carry over
  // and keep growing.
  w.cloud->ClearRequests();
  auto a = freshAPI(w);
  std::vector<api::route> table = a->handler();
  // Two routes are left to their own tests, their cost being by design and over the one-second
  // limit under the sanitizers on a busy machine: a passphrase that passes the checks costs the
  // vault key's scrypt derivation (32 MiB), and a cassette selection retires and opens every
  // process-wide tape.
  std::erase_if(table, [](const api::route& r) {
    return r.path == "/vault/passphrase" || r.path == "/test/vcr-venue/select-cassette";
  });
  // The index wraps around the filtered table: with 40 routes, byte 41 picks route 1. Adding or
  // removing a route therefore shifts what saved inputs reach, and one byte can address at most
  // 256 routes.
  api::route& r = table[data[0] % table.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  net::Request req;
  // The low two bits pick the method and the next bit adds the query: 5 is a GET with the body as
  // query, 1 a GET without. The method is picked independently of the route.
  req.method = std::string(kMethods[data[1] % 4]);
  std::string target = r.path;
  // The body doubles as the query when the second byte says so (the GET routes read theirs).
  if ((data[1] & 4) != 0) target += "?" + std::string(body);
  // Nothing connects to this address, since the handler is called directly; it only has to agree
  // with the Host header below.
  req.url = "http://127.0.0.1:1" + target;
  req.headers.Add("Host", "127.0.0.1:1");
  // The token is read from the API just built, so a request gets past the token check and the
  // fuzzing reaches the route's own code.
  req.headers.Add("X-Local-Token", a->token());
  req.headers.Add("Content-Type", "application/json");
  req.body = std::string(body);

  const net::HandlerContext hc = net::HandlerContext::ForCall(base::Background(), target);
  const net::Response resp = r.handler(hc, req);
  // Any other status is a fair answer to a malformed request. A refused token means the harness no
  // longer gets in, and without the abort the run would go on testing nothing but the refusal.
  if (resp.status == 401) {
    std::fprintf(stderr, "control_api: the token was refused on %s\n", r.path.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace zelvor::fuzz
