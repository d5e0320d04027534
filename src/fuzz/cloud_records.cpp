// The cloud client's records: the input is the body of the service's answer to one endpoint
// of the real Client (signal pages of fleet agents and own strategies, the execution
// configuration, agents, protection events, the profile and entitlements, the relay mailbox's
// listings, market data and prop-firm state), read through the records' JSON tables. The first
// byte chooses the endpoint (low bits) and the answer's status (high bits: mostly 200, else
// an error status whose body the client quotes). A decoded record written back out and read
// again must write the same bytes from then on, or the target aborts: the two directions of a
// table disagree.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "fuzz/answer_transport.h"
#include "fuzz/targets.h"
#include "zelvor/client.h"
#include "zelvor/market.h"
#include "zelvor/records.h"
#include "zelvor/relay_mailbox.h"

namespace zelvor::fuzz {

namespace {

namespace zc = ::zelvor::zelvor;
namespace json = base::json;

// The second writing of a record equals the third: the first may still normalise (invalid
// UTF-8 becomes U+FFFD, raw JSON is compacted).
template <class T>
void stableWriting(const T& v) {
  auto first = json::Marshal(v);
  if (!first) return;
  auto again = json::Unmarshal<T>(*first);
  if (!again) std::abort();
  auto second = json::Marshal(*again);
  if (!second) std::abort();
  auto thrice = json::Unmarshal<T>(*second);
  if (!thrice) std::abort();
  auto third = json::Marshal(*thrice);
  if (!third || *third != *second) std::abort();
}

template <class T>
void stableWriting(const base::Result<T>& r) {
  if (r) stableWriting(*r);
}

using Endpoint = void (*)(zc::Client&, const base::Context&);

const Endpoint kEndpoints[] = {
    [](zc::Client& c, const base::Context& ctx) {
      stableWriting(c.AgentSignalsPage(ctx, "trend-rider", 25));
    },
    [](zc::Client& c, const base::Context& ctx) {
      stableWriting(c.AgentSignalsPage(ctx, zc::OwnStrategySlug("42"), 25));
    },
    [](zc::Client& c, const base::Context& ctx) {
      stableWriting(c.AgentSignalsPageAt(ctx, "trend-rider", 25, 50));
    },
    [](zc::Client& c, const base::Context& ctx) { stableWriting(c.ExecutionConfig(ctx)); },
    [](zc::Client& c, const base::Context& ctx) { stableWriting(c.FollowedAgents(ctx)); },
    [](zc::Client& c, const base::Context& ctx) { stableWriting(c.OwnStrategies(ctx)); },
    [](zc::Client& c, const base::Context& ctx) {
      stableWriting(c.AgentProtectionEvents(ctx, "trend-rider", 20, 0));
    },
    [](zc::Client& c, const base::Context& ctx) { stableWriting(c.Me(ctx)); },
    [](zc::Client& c, const base::Context& ctx) {
      auto e = c.Entitlements(ctx);
      if (!e) return;
      stableWriting(*e);
      (void)e->ExecutionAuthorized(base::Time::Unix(1767225600));
    },
    [](zc::Client& c, const base::Context& ctx) {
      zc::RelayMailbox mailbox(std::shared_ptr<zc::Client>(&c, [](zc::Client*) {}));
      stableWriting(mailbox.RelayPendingPairs(ctx, "desk-1"));
    },
    [](zc::Client& c, const base::Context& ctx) {
      zc::RelayMailbox mailbox(std::shared_ptr<zc::Client>(&c, [](zc::Client*) {}));
      stableWriting(mailbox.RelayCollectCommands(ctx, "desk-1"));
    },
    [](zc::Client& c, const base::Context& ctx) {
      zc::RelayMailbox mailbox(std::shared_ptr<zc::Client>(&c, [](zc::Client*) {}));
      stableWriting(mailbox.RelayConfirmPair(ctx, "desk-1", "pair-1"));
    },
    [](zc::Client& c, const base::Context& ctx) { stableWriting(c.MarketPrice(ctx, "BTCUSDT")); },
    [](zc::Client& c, const base::Context& ctx) {
      stableWriting(zc::MarketCandles(c, ctx, "BTCUSDT", 60));
    },
    [](zc::Client& c, const base::Context& ctx) {
      (void)zc::GetMarketConditions(c, ctx, "BTCUSDT");
    },
    [](zc::Client& c, const base::Context& ctx) {
      stableWriting(zc::SignalsSummary(c, ctx, "BTCUSDT", 24, "1h"));
    },
    [](zc::Client& c, const base::Context& ctx) {
      if (auto e = zc::ActiveEvaluation(c, ctx); e && *e) stableWriting(**e);
      if (auto s = zc::RiskStatus(c, ctx, "eval-1"); s && *s) stableWriting(**s);
    },
    [](zc::Client& c, const base::Context& ctx) {
      (void)zc::OptionsPreview(c, ctx, R"({"symbol":"BTC"})");
    },
};

constexpr int kStatuses[] = {200, 200, 200, 200, 200, 200, 404, 500};

}  // namespace

int FuzzCloudRecords(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t endpoint = (data[0] & 0x1f) % std::size(kEndpoints);
  const int status = kStatuses[(data[0] >> 5) % std::size(kStatuses)];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  base::LogCapture quiet;  // skipped items are logged; the lines end with this input
  auto transport = std::make_shared<AnswerTransport>(
      [&](std::string_view, std::string_view) { return std::make_pair(status, body); });
  // No time-out: a deadline would wake the contexts' timer thread, which outlives the input.
  zc::Client client("https://cloud.example",
                    zc::ClientOptions{.timeout = base::Duration(), .transport = transport});
  client.SetTokens("access", "refresh");
  kEndpoints[endpoint](client, base::Background());
  return 0;
}

}  // namespace zelvor::fuzz
