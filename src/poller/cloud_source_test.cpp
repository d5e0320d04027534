/*
 * Drives the adapter with a real client against a fake cloud service, so that request, decoding
 * and forwarding are checked together. Each test starts its own fake, gives the client tokens that
 * this fake issued, then repeats one pattern: script an answer, call the adapter, compare the
 * decoded fields. The scripted records mix present, null and left-out values, because the poller
 * treats an unset price differently from a number.
 */
#include "poller/cloud_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/fake_cloud.h"

namespace zelvor::poller {
namespace cloud_source_test {

namespace json = base::json;
using ::zelvor::testing::FakeCloud;

// The poller reads the service only through its source interfaces; each must reach its
// endpoint and hand the decoded records through unchanged.
TEST(CloudSource, DecodesWhatThePollReads) {
  auto fc = FakeCloud::Start();
  // The start has to be checked before the next line moves the fake out of the result.
  ASSERT_TRUE(fc) << fc.error().Text();
  std::unique_ptr<FakeCloud> cloud = std::move(*fc);
  auto client = zelvor::NewClient(cloud->URL());
  const auto tokens = cloud->IssueTokens();
  client->SetTokens(tokens.access, tokens.refresh);
  // The source shares this client, so the tokens set above serve every call made through it.
  auto source = std::make_shared<CloudSource>(client);
  const base::Context ctx = base::Background();

  // One agent is followed and one is not. The single row expected below shows that beta was
  // dropped beneath the adapter, which does no filtering itself.
  cloud->SetAgents(json::Value::Array()
                       .Push(json::Value::Object()
                                 .Set("slug", "alpha")
                                 .Set("name", "Alpha")
                                 .Set("is_followed", true))
                       .Push(json::Value::Object()
                                 .Set("slug", "beta")
                                 .Set("name", "Beta")
                                 .Set("is_followed", false)));
  auto followed = source->FollowedAgents(ctx);
  ASSERT_TRUE(followed) << followed.error().Text();
  ASSERT_EQ(followed->size(), 1u);
  EXPECT_EQ((*followed)[0].Slug, "alpha");
  EXPECT_EQ((*followed)[0].Name, "Alpha");

  cloud->SetStrategies(json::Value::Array().Push(
      json::Value::Object().Set("id", "s-9").Set("name", "Mine").Set("is_active", true)));
  // Calling through the interface pointer, as the poller does, also proves that the adapter
  // implements that interface.
  OwnStrategySource* own = source.get();
  auto strategies = own->OwnStrategies(ctx);
  ASSERT_TRUE(strategies) << strategies.error().Text();
  ASSERT_EQ(strategies->size(), 1u);
  // The service's record has an id but no slug, so the slug is expected to be composed: id "s-9"
  // becomes "ownstrategy:s-9". The record has no follow flag either, yet the strategy must come
  // out as followed.
  EXPECT_EQ((*strategies)[0].Slug, "ownstrategy:s-9");
  EXPECT_TRUE((*strategies)[0].IsFollowed);

  // The stop is an explicit null and the take profit a JSON integer, so this one record covers an
  // unset price and a whole number read into a floating-point field.
  cloud->SetSignals("alpha",
                    json::Value::Array().Push(json::Value::Object()
                                                  .Set("id", 41)
                                                  .Set("symbol", "ETHUSDT")
                                                  .Set("action", "sell")
                                                  .Set("status", "active")
                                                  .Set("created_at", "2025-03-01T12:00:00Z")
                                                  .Set("fleet_agent_slug", "alpha")
                                                  .Set("confidence", 0.72)
                                                  .Set("entry_price", 3100.25)
                                                  .Set("stop_loss_price", nullptr)
                                                  .Set("take_profit_price", 2900)));
  SignalPageSource* pages = source.get();
  auto page = pages->AgentSignalsPage(ctx, "alpha", 0);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 1u);
  const zelvor::Signal& s = page->Items[0];
  EXPECT_EQ(s.ID, 41);
  EXPECT_EQ(s.Symbol, "ETHUSDT");
  EXPECT_EQ(s.Action, "sell");
  EXPECT_EQ(s.CreatedAt, "2025-03-01T12:00:00Z");
  EXPECT_EQ(s.FleetAgentSlug, "alpha");
  EXPECT_DOUBLE_EQ(s.Confidence, 0.72);
  // The price is optional, and comparing it with a plain number fails when it is empty, so this
  // checks presence and value at once.
  EXPECT_EQ(s.EntryPrice, 3100.25);
  // Null must stay empty and not turn into a price of 0.
  EXPECT_FALSE(s.StopLossPrice);
  EXPECT_EQ(s.TakeProfitPrice, 2900);
  EXPECT_EQ(page->Limit, 25) << "limit 0 lets the service's default apply";
  // The list form returns the bare signals, without page fields such as Limit.
  auto plain = source->AgentSignals(ctx, "alpha", 5);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);

  cloud->SetExecutionConfig(json::Value::Array().Push(json::Value::Object()
                                                          .Set("agent_slug", "alpha")
                                                          .Set("connection_id", "conn-1")
                                                          .Set("broker_type", "bybit")
                                                          .Set("is_testnet", true)
                                                          .Set("quantity_type", "percent")
                                                          .Set("quantity_value", 2.5)
                                                          .Set("stop_loss_enabled", true)
                                                          .Set("stop_loss_value", 95.5)));
  ConfigSource* config = source.get();
  auto rows = config->ExecutionConfig(ctx);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ConnectionID, "conn-1");
  EXPECT_EQ((*rows)[0].BrokerType, "bybit");
  EXPECT_TRUE((*rows)[0].IsTestnet);
  EXPECT_EQ((*rows)[0].QuantityValue, 2.5);
  EXPECT_TRUE((*rows)[0].StopLossEnabled);
  EXPECT_EQ((*rows)[0].StopLossValue, 95.5);
  // The row above says nothing about a take profit, and a left-out value has to arrive as unset.
  EXPECT_FALSE((*rows)[0].TakeProfitValue);

  cloud->SetProtectionEvents(
      "alpha", json::Value::Array().Push(json::Value::Object()
                                             .Set("id", "ev-1")
                                             .Set("event_type", "breakeven_set")
                                             .Set("symbol", "ETHUSDT")
                                             .Set("new_stop", 3050)
                                             .Set("created_at", "2025-03-01T12:00:00Z")));
  ProtectionSource* protection = source.get();
  auto events = protection->AgentProtectionEvents(ctx, "alpha", 20, 0);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->Items.size(), 1u);
  EXPECT_EQ(events->Items[0].ID, "ev-1");
  EXPECT_EQ(events->Items[0].EventType, "breakeven_set");
  EXPECT_EQ(events->Items[0].NewStop, 3050);
  // The decoded events would look the same if limit and offset were swapped on the way, so the
  // query itself is checked; 20 and 0 differ, which makes a swap visible.
  const auto sent = cloud->RequestsTo("/api/v1/fleet/agents/alpha/protection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "limit=20&offset=0");
}

// The prop-firm budget and the AI reviews' market context come through the same adapter.
TEST(CloudSource, PropFirmStateAndMarketConditions) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc) << fc.error().Text();
  std::unique_ptr<FakeCloud> cloud = std::move(*fc);
  auto client = zelvor::NewClient(cloud->URL());
  const auto tokens = cloud->IssueTokens();
  client->SetTokens(tokens.access, tokens.refresh);
  auto source = std::make_shared<CloudSource>(client);
  const base::Context ctx = base::Background();

  // This read has to come before the route is scripted below. It pins that a 404 counts as success
  // with an empty optional, meaning no active evaluation, and not as a failed call.
  RiskBudgetSource* risk = source.get();
  auto none = risk->ActiveEvaluation(ctx);  // the fake has no such route: 404
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  cloud->SetAnswer("GET", "/api/v1/prop-firm/evaluations/active",
                   ::zelvor::testing::Answer::JSON(200, R"({"id":"ev-1","status":"active"})"));
  // The evaluation id is part of this path, so the answer is found only if RiskStatus puts the
  // "ev-1" it is given into the URL.
  cloud->SetAnswer(
      "GET", "/api/v1/prop-firm/evaluations/ev-1/risk",
      ::zelvor::testing::Answer::JSON(
          200, R"({"evaluation_id":"ev-1","daily_loss":{"enabled":true,"remaining":300}})"));
  auto eval = risk->ActiveEvaluation(ctx);
  // The outer test covers the call and the inner one the record; the && keeps a failed result from
  // being dereferenced.
  ASSERT_TRUE(eval && eval->has_value());
  EXPECT_EQ((*eval)->ID, "ev-1");
  auto status = risk->RiskStatus(ctx, "ev-1");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->DailyLoss.Enabled);
  EXPECT_EQ((*status)->DailyLoss.Remaining, 300);

  cloud->SetMarketData("/api/v1/helmward/market-conditions",
                       json::Value::Object()
                           .Set("symbol", "ETHUSDT")
                           .Set("technicals", json::Value::Object().Set("rsi_14", 61.04)));
  ConditionsSource* conditions = source.get();
  auto mc = conditions->MarketConditions(ctx, "ETHUSDT");
  ASSERT_TRUE(mc) << mc.error().Text();
  EXPECT_EQ(mc->Symbol, "ETHUSDT");
  EXPECT_TRUE(mc->HasTechnicals);
  // The reading arrives as the number 61.04 under "rsi_14" and must come out as text with one
  // decimal, "61.0", under "RSI". at() throws on a missing key, so a lost reading fails the test.
  EXPECT_EQ(mc->Signals.at("RSI"), "61.0");
}

}  // namespace cloud_source_test
}  // namespace zelvor::poller
