// devcloud: a local stand-in for the zelvor cloud service, for demos and first runs.
//
// It serves the cloud routes on a loopback address (127.0.0.1:8787 unless --addr says otherwise)
// and accepts any e-mail and password, so that zelvor-desktop can log in and poll without an
// account. It serves one followed agent whose execution configuration trades a paper connection
// with a fixed size, a moving BTCUSDT price (the cloud's market price, which the paper account
// marks and closes at), and a signal of that agent now and then, in a cycle: a "buy" at the
// current price, an "exit" of half the position, an "exit" of the rest. It logs, one line each,
// every signal it hands out and every execution report the agent sends back (open, update,
// close, failure); every other request too with --log-requests or DEVCLOUD_LOG_REQUESTS=1. It
// runs until SIGINT or SIGTERM.
//
//   devcloud [--addr HOST:PORT] [--signal-every DURATION] [--log-requests]
//
// --signal-every is the time between two signals (15s unless given; Go duration text).
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "report_log.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"

namespace {

using namespace zelvor;

constexpr std::string_view kDefaultAddr = "127.0.0.1:8787";
constexpr base::Duration kDefaultSignalEvery = 15 * base::Second;
constexpr std::string_view kAgentSlug = "demo-momentum";
constexpr std::string_view kSymbol = "BTCUSDT";
constexpr std::string_view kPricePath = "/api/v1/helmward/market/price";
// The service lists at most this many signals of an agent; older ones drop off the page.
constexpr std::size_t kListed = 25;

constexpr std::string_view kAgents = R"([
  {"slug": "demo-momentum", "name": "Demo Momentum", "is_followed": true},
  {"slug": "demo-unfollowed", "name": "Demo Unfollowed", "is_followed": false}
])";

// The agent trades the paper connection "paper-demo", 0.01 BTC a signal.
constexpr std::string_view kExecutionConfig = R"([
  {"agent_slug": "demo-momentum", "agent_name": "Demo Momentum", "subscription_id": "demo-sub",
   "connection_id": "paper-demo", "broker_type": "paper", "quantity_type": "fixed",
   "quantity_value": 0.01}
])";

// The agent's signals, newest first, and the cycle they follow.
class DemoAgent {
 public:
  explicit DemoAgent(testing::FakeCloud* cloud) : cloud_(cloud), rng_(std::random_device{}()) {}

  // Moves the price a little (a random walk of about 0.02 % a step) and serves it.
  void tickPrice() {
    std::normal_distribution<double> step(0, 0.0002);
    price_ = std::round(price_ * (1 + step(rng_)) * 10) / 10;
    auto answer = base::json::Parse(
        base::Sprintf(R"({"symbol":%q,"price":%v,"source":"devcloud","as_of":%q})", kSymbol, price_,
                      timeutil::Now().RFC3339Nano()));
    if (answer) cloud_->SetMarketData(std::string(kPricePath), *answer);
  }

  // The next signal of the cycle.
  void emit() {
    const std::int64_t id = ++lastID_;
    std::string action = "buy";
    std::string extra;
    std::string said;
    switch (phase_) {
      case 0:
        extra = base::Sprintf(R"(,"entry_price":%v,"stop_loss_price":%v,"take_profit_price":%v)",
                              price_, std::round(price_ * 0.98), std::round(price_ * 1.04));
        said = base::Sprintf("buy %s at %v", kSymbol, price_);
        break;
      case 1:
        action = "exit";
        extra = R"(,"close_fraction":0.5)";
        said = base::Sprintf("exit half of %s at %v", kSymbol, price_);
        break;
      default:
        action = "exit";
        said = base::Sprintf("exit the rest of %s at %v", kSymbol, price_);
        break;
    }
    phase_ = (phase_ + 1) % 3;
    items_.insert(
        items_.begin(),
        base::Sprintf(R"({"id":%d,"symbol":%q,"action":%q,"status":"active",)"
                      R"("created_at":%q,"fleet_agent_slug":%q,)"
                      R"("fleet_agent_name":"Demo Momentum","assessment":"aligned",)"
                      R"("confidence":0.72,"insight":"Demo signal served by devcloud."%s})",
                      id, kSymbol, action, timeutil::Now().RFC3339Nano(), kAgentSlug, extra));
    if (items_.size() > kListed) items_.pop_back();
    std::string list = "[";
    for (std::size_t i = 0; i < items_.size(); ++i) list += (i == 0 ? "" : ",") + items_[i];
    auto parsed = base::json::Parse(list + "]");
    if (!parsed) {
      base::Logf("[devcloud] signal %d does not parse: %v", id, parsed.error());
      return;
    }
    cloud_->SetSignals(std::string(kAgentSlug), *parsed);
    base::Logf("[devcloud] signal %d of %s: %s", id, kAgentSlug, said);
  }

 private:
  testing::FakeCloud* cloud_;
  std::mt19937_64 rng_;
  double price_ = 65000;
  std::int64_t lastID_ = 0;
  int phase_ = 0;                   // 0 buy, 1 exit half, 2 exit the rest
  std::vector<std::string> items_;  // newest first
};

int usage() {
  std::fprintf(stderr,
               "usage: devcloud [--addr HOST:PORT] [--signal-every DURATION] [--log-requests]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr(kDefaultAddr);
  base::Duration every = kDefaultSignalEvery;
  const char* logEnv = std::getenv(std::string(devcloud::kLogRequestsEnv).c_str());
  bool everyRequest = logEnv != nullptr && devcloud::LogRequestsFromEnv(logEnv);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--log-requests") {
      everyRequest = true;
      continue;
    }
    if ((arg == "--addr" || arg == "--signal-every") && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--addr=") || arg.starts_with("--signal-every=")) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    } else {
      return usage();
    }
    if (arg == "--addr") {
      addr = std::string(value);
    } else {
      base::Result<base::Duration> d = base::ParseDuration(value);
      if (!d) {
        std::fprintf(stderr, "devcloud: --signal-every %s: %s\n",
                     base::Sprintf("%q", value).c_str(), d.error().Text().c_str());
        return 2;
      }
      if (*d <= base::Duration()) {
        std::fprintf(stderr,
                     "devcloud: --signal-every %s: the time between signals must be above zero\n",
                     base::Sprintf("%q", value).c_str());
        return 2;
      }
      every = *d;
    }
  }

  base::Context root = base::NotifySignals(base::Background(), {SIGINT, SIGTERM});
  auto cloud = testing::FakeCloud::Start(testing::FakeCloudOptions{.addr = addr});
  if (!cloud) {
    base::Logf("[devcloud] could not serve on %s: %v", addr, cloud.error());
    return 1;
  }
  auto agents = base::json::Parse(kAgents);
  auto config = base::json::Parse(kExecutionConfig);
  if (!agents || !config) {
    base::Logf("[devcloud] built-in demo data does not parse");
    return 1;
  }
  (*cloud)->SetAgents(*agents);
  (*cloud)->SetExecutionConfig(*config);
  DemoAgent agent(cloud->get());
  agent.tickPrice();
  agent.emit();

  base::Logf(
      "[devcloud] cloud service stand-in on %s: any e-mail and password log in; one followed "
      "agent (%s) trading the paper connection paper-demo, a signal every %s",
      (*cloud)->URL(), kAgentSlug, every);

  // Move the price, emit the next signal when due and log each report (or, when asked, each
  // request) as it arrives, until shutdown.
  // The record of requests is emptied as it is logged, so that a long demo does not keep every
  // request it ever served.
  base::Time nextSignal = timeutil::Now().Add(every);
  for (;;) {
    const bool done = root.WaitFor(200 * base::Millisecond);
    auto requests = (*cloud)->TakeRequests();
    for (const auto& r : requests) {
      if (auto line = devcloud::RequestLine(r, everyRequest)) base::Logf("[devcloud] %s", *line);
    }
    if (done) break;
    agent.tickPrice();
    if (!timeutil::Now().Before(nextSignal)) {
      agent.emit();
      nextSignal = timeutil::Now().Add(every);
    }
  }
  base::Logf("[devcloud] shutting down");
  if (auto r = (*cloud)->Shutdown(5 * base::Second); !r) {
    base::Logf("[devcloud] shutdown: %v", r.error());
  }
  return 0;
}
