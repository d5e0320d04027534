// devcloud: a local stand-in for the zelvor cloud service, for demos and first runs.
//
// It serves the cloud routes on a loopback address (127.0.0.1:8787 unless --addr says otherwise)
// with one followed agent that has two signals and no execution authorization required, and it
// accepts any e-mail and password, so that zelvor-desktop can log in and poll without an account.
// Every request it receives is logged. It runs until SIGINT or SIGTERM.
//
//   devcloud [--addr HOST:PORT]
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"

namespace {

using namespace zelvor;

constexpr std::string_view kDefaultAddr = "127.0.0.1:8787";
constexpr std::string_view kAgentSlug = "demo-momentum";

constexpr std::string_view kAgents = R"([
  {"slug": "demo-momentum", "name": "Demo Momentum", "is_followed": true},
  {"slug": "demo-unfollowed", "name": "Demo Unfollowed", "is_followed": false}
])";

// Newest first, as the service lists them.
std::string demoSignals() {
  const base::Time now = timeutil::Now();
  const std::string older = now.Add(-2 * base::Hour).RFC3339Nano();
  const std::string newer = now.Add(-10 * base::Minute).RFC3339Nano();
  return R"([
  {"id": 2, "symbol": "ETHUSDT", "action": "buy", "status": "active", "created_at": ")" +
         newer + R"(",
   "fleet_agent_slug": "demo-momentum", "fleet_agent_name": "Demo Momentum",
   "assessment": "aligned", "confidence": 0.74, "insight": "Demo signal served by devcloud.",
   "entry_price": 3200, "stop_loss_price": 3100, "take_profit_price": 3400},
  {"id": 1, "symbol": "BTCUSDT", "action": "buy", "status": "active", "created_at": ")" +
         older + R"(",
   "fleet_agent_slug": "demo-momentum", "fleet_agent_name": "Demo Momentum",
   "assessment": "aligned", "confidence": 0.68, "insight": "Demo signal served by devcloud.",
   "entry_price": 65000, "stop_loss_price": 63500, "take_profit_price": 68000}
])";
}

int usage() {
  std::fprintf(stderr, "usage: devcloud [--addr HOST:PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr(kDefaultAddr);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (arg.starts_with("--addr=")) {
      addr = std::string(arg.substr(7));
    } else {
      return usage();
    }
  }

  base::Context root = base::NotifySignals(base::Background(), {SIGINT, SIGTERM});
  auto cloud = testing::FakeCloud::Start(testing::FakeCloudOptions{.addr = addr});
  if (!cloud) {
    base::Logf("[devcloud] could not serve on %s: %v", addr, cloud.error());
    return 1;
  }
  auto agents = base::json::Parse(kAgents);
  auto signals = base::json::Parse(demoSignals());
  if (!agents || !signals) {
    base::Logf("[devcloud] built-in demo data does not parse");
    return 1;
  }
  (*cloud)->SetAgents(*agents);
  (*cloud)->SetSignals(std::string(kAgentSlug), *signals);

  base::Logf(
      "[devcloud] cloud service stand-in on %s: any e-mail and password log in; one followed "
      "agent (%s)",
      (*cloud)->URL(), kAgentSlug);

  // Log each request as it arrives, until shutdown.
  std::size_t logged = 0;
  for (;;) {
    const bool done = root.WaitFor(200 * base::Millisecond);
    auto requests = (*cloud)->Requests();
    for (; logged < requests.size(); ++logged) {
      base::Logf("[devcloud] %s %s", requests[logged].method, requests[logged].path);
    }
    if (done) break;
  }
  base::Logf("[devcloud] shutting down");
  if (auto r = (*cloud)->Shutdown(5 * base::Second); !r) {
    base::Logf("[devcloud] shutdown: %v", r.error());
  }
  return 0;
}
