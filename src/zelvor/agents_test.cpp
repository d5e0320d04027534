/*
 * These tests drive a Client against a FakeCloud and check both sides of a call: the decoded
 * result and the request the fake recorded. A test loads the fake with items or a one-time raw
 * answer, calls the client, then reads the request back by its path. The fake keeps recording
 * until ClearRequests, so a test that calls the same path twice must clear in between before it
 * looks at the query again. Slugs that begin with "ownstrategy:" take another route than fleet
 * slugs, and the tests for them also check that the fleet path stays unused.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {
namespace agents_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. Bad test JSON
// therefore marks the test as failed, and the test goes on with a default json::Value.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : json::Value();
}

// Keeps the order of the signals, so comparing the result checks sequence and completeness in one
// step.
std::vector<std::int64_t> ids(const std::vector<Signal>& signals) {
  std::vector<std::int64_t> out;
  for (const auto& s : signals) out.push_back(s.ID);
  return out;
}

// gtest builds a new fixture for each test, so recorded requests and loaded items do not carry
// over. client_ is declared after cloud_ and is therefore destroyed first, while the server it
// talks to still exists.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = FakeCloud::Start();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test dereferences an
    // empty cloud_.
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = NewClient(cloud_->URL());
    auto t = cloud_->IssueTokens();
    // Without an access token an authenticated call ends with ErrNotAuthenticated before anything
    // is sent, and the fake would record no request.
    client_->SetTokens(t.access, t.refresh);
  }
  // The one request recorded on path: its query.
  std::string queryOf(std::string_view path) {
    auto reqs = cloud_->RequestsTo(path);
    // Exactly one request is required: an unexpected retry or a second page fetch fails here. The
    // check does not stop the function, which is why the next line still guards against an empty
    // list before calling back().
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? "" : reqs.back().query;
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Background();
};

// "zeta" is served before "mid" and must stay there; a client that sorted by slug would turn them
// round. "alpha" is dropped because is_followed is false.
TEST_F(AgentsTest, FollowedAgentsKeepsTheFollowedInOrder) {
  cloud_->SetAgents(parse(R"([
    {"slug":"zeta","name":"Zeta","is_followed":true},
    {"slug":"alpha","name":"Alpha","is_followed":false},
    {"slug":"mid","name":"Mid","is_followed":true}])"));
  auto agents = client_->FollowedAgents(ctx_);
  ASSERT_TRUE(agents) << agents.error().Text();
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].Slug, "zeta");
  EXPECT_EQ((*agents)[1].Slug, "mid");
  EXPECT_EQ((*agents)[1].Name, "Mid");
  EXPECT_EQ(queryOf("/api/v1/fleet/agents"), "limit=100");
}

// Active strategies come back in the same shape as fleet agents. The slug is "ownstrategy:" plus
// the strategy id, so "s1" gives "ownstrategy:s1", and the paused "s2" is left out.
TEST_F(AgentsTest, OwnStrategiesBecomeAgents) {
  cloud_->SetStrategies(parse(R"([
    {"id":"s1","name":"Breakout","is_active":true},
    {"id":"s2","name":"Paused","is_active":false},
    {"id":"s3","name":"Mean","is_active":true}])"));
  auto agents = client_->OwnStrategies(ctx_);
  ASSERT_TRUE(agents) << agents.error().Text();
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].Slug, "ownstrategy:s1");
  EXPECT_EQ((*agents)[0].Name, "Breakout");
  // The strategy rows carry no is_followed, so the client sets the flag itself.
  EXPECT_TRUE((*agents)[0].IsFollowed);
  EXPECT_EQ((*agents)[1].Slug, "ownstrategy:s3");
  EXPECT_EQ(queryOf("/api/v1/strategies"), "per_page=100");
}

// Covers the three ways to read signals: the first page, a page at an offset, and the plain list.
TEST_F(AgentsTest, SignalPagesDecodeAndPage) {
  cloud_->SetSignals("alpha", parse(R"([
    {"id":12,"symbol":"BTCUSDT","action":"buy","status":"active",
     "created_at":"2024-05-01T10:00:00Z","fleet_agent_slug":"alpha","confidence":0.8,
     "entry_price":64000.5,"stop_loss_price":63000,"take_profit_price":null,
     "liquidity_gate_enabled":true,"liquidity_max_slippage_bps":25},
    {"id":11,"symbol":"ETHUSDT","action":"sell"}])"));
  auto page = client_->AgentSignalsPage(ctx_, "alpha", 0);
  ASSERT_TRUE(page) << page.error().Text();
  // A limit of 0 becomes 25. This call sends no offset at all, while AgentSignalsPageAt sends one
  // even when it is 0.
  EXPECT_EQ(queryOf("/api/v1/fleet/agents/alpha/signals"), "limit=25");
  EXPECT_EQ(page->Total, 2);
  EXPECT_EQ(page->Limit, 25);
  ASSERT_EQ(page->Items.size(), 2u);
  const Signal& s = page->Items[0];
  EXPECT_EQ(s.ID, 12);
  EXPECT_EQ(s.Symbol, "BTCUSDT");
  EXPECT_EQ(s.FleetAgentSlug, std::optional<std::string>("alpha"));
  EXPECT_EQ(s.Confidence, 0.8);
  EXPECT_EQ(s.EntryPrice, std::optional<double>(64000.5));
  EXPECT_EQ(s.StopLossPrice, std::optional<double>(63000));
  // A JSON null leaves the optional empty, so "no price" stays distinct from a price of 0.
  EXPECT_FALSE(s.TakeProfitPrice);
  EXPECT_EQ(s.LiquidityGateEnabled, std::optional<bool>(true));
  EXPECT_EQ(s.LiquidityMaxSlippageBps, 25);

  // queryOf accepts only one recorded request for a path, so the earlier one has to go first.
  cloud_->ClearRequests();
  auto at = client_->AgentSignalsPageAt(ctx_, "alpha", 1, 1);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(queryOf("/api/v1/fleet/agents/alpha/signals"), "limit=1&offset=1");
  // With signals 12 and 11 loaded, offset 1 passes over 12 and limit 1 returns just 11.
  EXPECT_EQ(ids(at->Items), std::vector<std::int64_t>{11});

  cloud_->ClearRequests();
  ASSERT_TRUE(client_->AgentSignalsPageAt(ctx_, "alpha", 0, -5));
  // Out-of-range arguments are corrected before sending: limit 0 becomes 25 and offset -5 becomes
  // 0.
  EXPECT_EQ(queryOf("/api/v1/fleet/agents/alpha/signals"), "limit=25&offset=0");

  auto list = client_->AgentSignals(ctx_, "alpha", 5);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{12, 11}));
}

// A slug containing "/" would otherwise add a path segment and reach another endpoint. "a/b c"
// must travel as "a%2Fb%20c" in each of the three calls, while the fake is loaded under the plain
// slug.
TEST_F(AgentsTest, SlugsStayOnePathSegment) {
  cloud_->SetSignals("a/b c", parse("[]"));
  cloud_->SetProtectionEvents("a/b c", parse("[]"));
  ASSERT_TRUE(client_->AgentSignalsPage(ctx_, "a/b c", 10));
  ASSERT_TRUE(client_->AgentSignalsPageAt(ctx_, "a/b c", 10, 0));
  ASSERT_TRUE(client_->AgentProtectionEvents(ctx_, "a/b c", 10, 0));
  EXPECT_EQ(cloud_->RequestsTo("/api/v1/fleet/agents/a%2Fb%20c/signals").size(), 2u);
  EXPECT_EQ(cloud_->RequestsTo("/api/v1/fleet/agents/a%2Fb%20c/protection").size(), 1u);
}

// An item without an id is skipped with a log line; one with an id that cannot be read is
// handed on as unreadable, in its place, so that the poller records and reports it.
TEST_F(AgentsTest, BadSignalItemsAreSkippedOrMarkedAndTheRestKept) {
  // Nine items, counted from 0. Items 0, 5 and 8 (ids 30, 26 and 24) are returned; 1, 2, 3, 4, 6
  // and 7 have no usable id. Neither the text "29" nor the fraction 27.5 counts as one.
  cloud_->SetSignals("alpha", parse(R"([
    {"id":30,"symbol":"BTCUSDT","action":"buy"},
    {"id":"29","symbol":"ETHUSDT","action":"buy"},
    {"symbol":"SOLUSDT","action":"buy"},
    {"id":null,"symbol":"XRPUSDT","action":"buy"},
    {"id":27.5,"symbol":"ADAUSDT","action":"buy"},
    {"id":26,"symbol":"DOGEUSDT","confidence":"high"},
    7,
    null,
    {"id":24,"symbol":"LTCUSDT","action":"sell"}])"));
  base::LogCapture logs;
  auto page = client_->AgentSignalsPage(ctx_, "alpha", 25);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(ids(page->Items), (std::vector<std::int64_t>{30, 26, 24}));
  // Total still counts the skipped items: 9 were served although only 3 are returned.
  EXPECT_EQ(page->Total, 9);
  EXPECT_EQ(page->Items[0].Unreadable, "");
  const Signal& bad = page->Items[1];
  EXPECT_EQ(bad.Symbol, "DOGEUSDT");
  EXPECT_EQ(bad.Action, "");
  EXPECT_EQ(bad.Unreadable, "json: cannot unmarshal string into \"confidence\" of type float64");
  const auto lines = logs.Lines();
  // One line for each of the six skipped items and none for signal 26, which is returned with its
  // Unreadable text instead.
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_TRUE(
      logs.Contains("Skipped item 1 of the signal page of agent \"alpha\" because it "
                    "could not be read (json: cannot unmarshal string into \"id\""));
  EXPECT_TRUE(
      logs.Contains("Skipped item 2 of the signal page of agent \"alpha\" because it "
                    "has no id. That signal is left out of this poll; the other signals "
                    "of the page are kept."));
  EXPECT_FALSE(logs.Contains("Skipped signal 26")) << "the poller says it, once";
  EXPECT_TRUE(logs.Contains("Skipped item 7 of the signal page"));
}

// A 200 answer whose items are null or missing means "no signals", not an error, so a caller need
// not tell the three bodies apart.
TEST_F(AgentsTest, NullOrMissingItemsAreAnEmptyPage) {
  for (const char* body : {R"({"items":null,"total":0})", R"({"total":0})", "{}"}) {
    cloud_->AnswerOnce("GET", "/api/v1/fleet/agents/alpha/signals", Answer::JSON(200, body));
    cloud_->SetSignals("alpha", parse("[]"));
    auto page = client_->AgentSignalsPage(ctx_, "alpha", 25);
    ASSERT_TRUE(page) << body << ": " << page.error().Text();
    EXPECT_TRUE(page->Items.empty()) << body;
  }
}

// The counterpart to the item-level tolerance above: when the page around the items cannot be
// read, nothing is returned, not even the readable {"id":1} of the first body. The bodies arrive
// with status 200, so it is the decoding that must reject them.
TEST_F(AgentsTest, BrokenSignalPagesFailWhole) {
  cloud_->SetSignals("alpha", parse("[]"));
  const char* bodies[] = {
      R"({"items":[{"id":1}],"total":)",
      R"({"items":{"id":1}})",
      R"({"items":[],"total":"many"})",
      "<html>502 Bad Gateway</html>",
  };
  for (const char* body : bodies) {
    cloud_->AnswerOnce("GET", "/api/v1/fleet/agents/alpha/signals", Answer::JSON(200, body));
    auto page = client_->AgentSignalsPage(ctx_, "alpha", 25);
    ASSERT_FALSE(page) << body;
    EXPECT_TRUE(page.error().Text().starts_with(
        "GET /api/v1/fleet/agents/alpha/signals?limit=25: decode response: json: "))
        << page.error().Text();
  }
}

// Own strategies are read from /api/v1/signals, whose rows have other field names and no id, and
// are turned into the same Signal type. Of the four rows two remain: "BAD" has an unreadable
// created_at and "OLD" is still pending.
TEST_F(AgentsTest, OwnStrategySignalPages) {
  cloud_->SetStrategySignals("42", parse(R"([
    {"ticker":"BTCUSDT","action":"buy","status":"processed","signal_price":100.5,
     "stop_price":null,"stop_loss":{"value":95.5},"take_profit":"120",
     "created_at":"2024-05-01T10:00:00.250+02:00","intent":"open","close_fraction":null},
    {"ticker":"BAD","action":"buy","status":"processed","created_at":"yesterday"},
    {"ticker":"ETHUSDT","action":"close","status":"processed","stop_price":90,
     "created_at":"2024-05-01T09:00:00Z","close_fraction":0.5},
    {"ticker":"OLD","action":"buy","status":"pending","created_at":"2024-05-01T08:00:00Z"}])"));
  base::LogCapture logs;
  auto page = client_->AgentSignalsPage(ctx_, "ownstrategy:42", 0);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(queryOf("/api/v1/signals"), "per_page=25&status=processed&strategy_id=42");
  EXPECT_TRUE(cloud_->RequestsTo("/api/v1/fleet/agents/ownstrategy%3A42/signals").empty());
  ASSERT_EQ(page->Items.size(), 2u);
  // Here Total is the number of signals kept, unlike the fleet page, where it includes skipped
  // items.
  EXPECT_EQ(page->Total, 2);
  EXPECT_EQ(page->Limit, 25);
  EXPECT_EQ(page->Offset, 0);
  const Signal& s = page->Items[0];
  // The rows have no id, so the creation time in microseconds since the epoch serves as one.
  // 10:00:00.250 at +02:00 is 08:00:00.250 UTC. The CreatedAt text keeps the offset but drops the
  // fraction.
  EXPECT_EQ(s.ID, base::Time::Date(2024, 5, 1, 8, 0, 0, 250000000).UnixMicro());
  EXPECT_EQ(s.CreatedAt, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(s.Symbol, "BTCUSDT");
  // The stop comes from stop_loss.value here because stop_price is null; the second signal has
  // only stop_price, and its 90 is used.
  EXPECT_EQ(s.StopLossPrice, std::optional<double>(95.5));
  EXPECT_FALSE(s.TakeProfitPrice) << "a JSON text is not a number";
  EXPECT_EQ(s.Intent, std::optional<std::string>("open"));
  EXPECT_FALSE(s.FleetAgentSlug);
  EXPECT_EQ(page->Items[1].StopLossPrice, std::optional<double>(90));
  EXPECT_EQ(page->Items[1].CloseFraction, std::optional<double>(0.5));
  EXPECT_TRUE(logs.Contains("Skipped item 1 of the signal page of agent \"ownstrategy:42\""));

  cloud_->ClearRequests();
  auto at = client_->AgentSignalsPageAt(ctx_, "ownstrategy:42", 0, 50);
  ASSERT_TRUE(at);
  // An offset past the first page is answered locally with an empty page, so a caller that pages
  // until it gets no items comes to an end.
  EXPECT_TRUE(at->Items.empty());
  EXPECT_EQ(at->Limit, 25);
  EXPECT_EQ(at->Offset, 50);
  EXPECT_EQ(cloud_->Requests().size(), 0u) << "own strategies have one page only";
  auto text = json::Marshal(*at);
  ASSERT_TRUE(text);
  // An empty list must be written as [] and not as null, and the page reports the corrected limit
  // of 25 next to the offset it was asked for.
  EXPECT_EQ(*text, R"({"items":[],"total":0,"limit":25,"offset":50})");
}

TEST_F(AgentsTest, ExecutionConfigDecodes) {
  cloud_->SetExecutionConfig(parse(R"([
    {"agent_slug":"alpha","agent_name":"Alpha","community_strategy_id":"cs1",
     "subscription_id":"sub1","connection_id":"conn-1","broker_type":"bybit","is_testnet":true,
     "margin_enabled":false,"max_leverage":5,"quantity_type":"risk","quantity_value":1.5,
     "take_profit_enabled":true,"take_profit_type":"percent","take_profit_value":3,
     "stop_loss_enabled":true,"stop_loss_type":"price","stop_loss_value":61000,
     "opposing_side_mode":"flip","opposing_side_read_error_mode":"block",
     "max_notional_usd":2500,"exchange_base_url":"https://api-demo.bybit.com"},
    {"agent_slug":"beta","connection_id":"conn-1","broker_type":"bybit","quantity_type":"fixed"}
  ])"));
  auto cfg = client_->ExecutionConfig(ctx_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->size(), 2u);
  const ExecAgentConfig& a = (*cfg)[0];
  EXPECT_EQ(a.SubscriptionID, "sub1");
  EXPECT_TRUE(a.IsTestnet);
  EXPECT_EQ(a.MaxLeverage, 5);
  EXPECT_EQ(a.QuantityValue, std::optional<double>(1.5));
  EXPECT_EQ(a.StopLossType, std::optional<std::string>("price"));
  EXPECT_EQ(a.StopLossValue, std::optional<double>(61000));
  EXPECT_EQ(a.OpposingSideMode, "flip");
  EXPECT_EQ(a.MaxNotionalUSD, std::optional<double>(2500));
  EXPECT_EQ(a.ExchangeBaseURL, std::optional<std::string>("https://api-demo.bybit.com"));
  const ExecAgentConfig& b = (*cfg)[1];
  // Fields the row leaves out stay empty optionals, so a missing quantity or notional cap cannot
  // be taken for 0.
  EXPECT_FALSE(b.QuantityValue);
  EXPECT_FALSE(b.TakeProfitType);
  EXPECT_FALSE(b.MaxNotionalUSD);

  // One bad row fails the whole configuration: a partial one would trade with gaps.
  cloud_->AnswerOnce("GET", "/api/v1/fleet/execution-config",
                     Answer::JSON(200, R"({"items":[{"agent_slug":"a"},{"max_leverage":"x"}]})"));
  auto bad = client_->ExecutionConfig(ctx_);
  ASSERT_FALSE(bad);
  // The error names the row, counted from 0, and the field. Row 0 is readable, yet it is not
  // returned either.
  EXPECT_NE(bad.error().Text().find("items[1].max_leverage"), std::string::npos)
      << bad.error().Text();
}

TEST_F(AgentsTest, ProtectionEvents) {
  cloud_->SetProtectionEvents("alpha", parse(R"([
    {"id":"e2","event_type":"stop_moved","symbol":"BTCUSDT","previous_stop":60000,
     "new_stop":61000,"reasoning":"trail","created_at":"2024-05-01T10:00:00Z"},
    {"id":"e1","event_type":"partial_close","symbol":"BTCUSDT","close_percentage":50,
     "executed_close_fraction":0.5,"created_at":"2024-05-01T09:00:00Z"}])"));
  auto ev = client_->AgentProtectionEvents(ctx_, "alpha", 0, -1);
  ASSERT_TRUE(ev) << ev.error().Text();
  // Limit 0 becomes 20 on this endpoint, not 25, and the offset of -1 is sent as given, whereas
  // the signal pages turn a negative offset into 0.
  EXPECT_EQ(queryOf("/api/v1/fleet/agents/alpha/protection"), "limit=20&offset=-1");
  EXPECT_EQ(ev->Total, 2);
  ASSERT_EQ(ev->Items.size(), 2u);
  EXPECT_EQ(ev->Items[0].NewStop, std::optional<double>(61000));
  EXPECT_EQ(ev->Items[0].Reasoning, "trail");
  EXPECT_EQ(ev->Items[1].ExecutedCloseFraction, std::optional<double>(0.5));
  // Each event type fills only its own fields; a partial close has no new stop.
  EXPECT_FALSE(ev->Items[1].NewStop);
}

TEST_F(AgentsTest, ProfileEntitlementsAndRenewal) {
  cloud_->SetProfile(parse(R"({"email":"ann@example.com","first_name":"Ann","last_name":null,
    "role":"trader","email_verified":true,"created_at":"2024-01-02T03:04:05Z"})"));
  auto me = client_->Me(ctx_);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->Email, "ann@example.com");
  EXPECT_EQ(me->FirstName, std::optional<std::string>("Ann"));
  EXPECT_FALSE(me->LastName);
  EXPECT_TRUE(me->EmailVerified);

  // Noon on 1 May lies 12 hours before the expiry below, so the outcome does not depend on the day
  // the test runs.
  timeutil::SetClockForTest([] { return base::Time::Date(2024, 5, 1, 12, 0, 0); });
  cloud_->SetEntitlements(parse(R"({"plan":"pro","authorization":{"authorized":true,
    "required":true,"expires_at":"2024-05-02T00:00:00Z","days_until_expiry":1,
    "needs_renewal":true}})"));
  auto ent = client_->Entitlements(ctx_);
  ASSERT_TRUE(ent) << ent.error().Text();
  ASSERT_TRUE(ent->Authorization);
  // Needing renewal does not end the authorization: it still holds at noon, as the next check
  // shows.
  EXPECT_TRUE(ent->Authorization->NeedsRenewal);
  EXPECT_TRUE(ent->ExecutionAuthorized(timeutil::Now()).authorized);
  // The expiry moment is itself outside the authorization: at exactly 00:00:00 on 2 May it no
  // longer holds.
  EXPECT_FALSE(ent->ExecutionAuthorized(base::Time::Date(2024, 5, 2, 0, 0, 0)).authorized);
  timeutil::ResetClockForTest();

  ASSERT_TRUE(client_->RenewExecutionAuthorization(ctx_));
  auto renew = cloud_->RequestsTo("/api/v1/entitlements/execution-authorization");
  ASSERT_EQ(renew.size(), 1u);
  EXPECT_EQ(renew[0].method, "POST");
  // The renewal is a POST without a body, and doOnce sets Content-Type only when it is given one.
  EXPECT_EQ(renew[0].body, "");
  EXPECT_FALSE(renew[0].headers.Has("Content-Type"));
  EXPECT_EQ(renew[0].headers.Get("Authorization"), "Bearer " + cloud_->Tokens().access);
  EXPECT_EQ(cloud_->AuthorizationRenewals(), 1);
}

// A failed call must give an error and never an empty list, or an outage would look like "no
// signals" or "no agents followed".
TEST_F(AgentsTest, FailuresReturnNoPartialResult) {
  auto page = client_->AgentSignalsPage(ctx_, "unknown", 25);
  ASSERT_FALSE(page);
  // 404 is matched through the ErrNotFound sentinel, whose text ends the message. Other statuses,
  // like the 503 below, are found as a StatusError that carries the number.
  EXPECT_TRUE(base::Is(page.error(), ErrNotFound));
  EXPECT_EQ(page.error().Text(),
            R"(GET /api/v1/fleet/agents/unknown/signals?limit=25: status 404: )"
            R"({"detail":"agent not found"}: not found)");

  cloud_->AnswerOnce("GET", "/api/v1/fleet/agents", Answer::Text(503, "maintenance"));
  auto agents = client_->FollowedAgents(ctx_);
  ASSERT_FALSE(agents);
  ASSERT_NE(base::As<StatusError>(agents.error()), nullptr);
  EXPECT_EQ(base::As<StatusError>(agents.error())->Status, 503);
}

}  // namespace agents_test
}  // namespace zelvor::zelvor
