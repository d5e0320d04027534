/*
 * Checks the rules of the records against fixed inputs: the order of the authorization checks, the
 * own-strategy slugs, the conversion to Signal, and the exact JSON text of the records. The
 * conversion tests start from JSON rather than from hand-filled structs, so they cover the field
 * tables as well as ToSignal. The round-trip tests compare whole texts, which makes a renamed key,
 * a changed order or a changed omit flag show up as a failure.
 */
#include "zelvor/records.h"

#include <gtest/gtest.h>

namespace zelvor::zelvor {
namespace records_test {

TEST(RecordsTest, ExecutionAuthorized) {
  // A fixed noon takes the place of the clock, so the expiry rows can lie one second to either
  // side of it and the result does not depend on the day of the run.
  const base::Time now = base::Time::Date(2024, 5, 1, 12, 0, 0);
  // Builds an entitlement from the four members that decide the verdict; the pause reason may be
  // left off, as most rows have none.
  auto auth = [](bool authorized, bool required, std::optional<std::string> expires,
                 std::optional<std::string> paused = std::nullopt) {
    Entitlements e;
    e.Authorization = ExecutionAuthorization{.Authorized = authorized,
                                             .Required = required,
                                             .ExpiresAt = std::move(expires),
                                             .PausedReason = std::move(paused)};
    return e;
  };
  // Each row pins one step of the check. The "billing" row has consent and a far expiry, so only
  // the pause can refuse it; the last row shows that an empty pause reason does not.
  const struct {
    Entitlements e;
    bool want;
    std::string reason;
  } cases[] = {
      {Entitlements{}, true, ""},
      {auth(false, false, std::nullopt), true, ""},
      {auth(true, true, std::nullopt), true, ""},
      // Consent is never assumed: required and not given is refused whatever the expiry says.
      {auth(false, true, std::nullopt), false, "auto-execution is not authorized; renew to resume"},
      {auth(false, true, "2099-01-01T00:00:00Z"), false,
       "auto-execution is not authorized; renew to resume"},
      {auth(true, true, "2024-05-01T11:59:59Z"), false,
       "auto-execution authorization expired; renew to resume"},
      {auth(true, true, "2024-05-01T12:00:01Z"), true, ""},
      {auth(true, true, "not a time"), true, ""},
      {auth(true, true, "2099-01-01T00:00:00Z", "billing"), false,
       "auto-execution paused (billing); renew to resume"},
      {auth(true, true, std::nullopt, ""), true, ""},
  };
  // The row number is printed on failure, since the rows carry no names. A new row is best added
  // at the end to keep the numbers steady.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto v = cases[i].e.ExecutionAuthorized(now);
    EXPECT_EQ(v.authorized, cases[i].want) << i;
    EXPECT_EQ(v.reason, cases[i].reason) << i;
  }
}

TEST(RecordsTest, OwnStrategySlugs) {
  EXPECT_EQ(OwnStrategySlug("42"), "ownstrategy:42");
  EXPECT_EQ(parseOwnStrategyID("ownstrategy:42"), std::optional<std::string>("42"));
  // The prefix alone is no own-strategy slug, because the id after it is empty.
  EXPECT_FALSE(IsOwnStrategySlug("ownstrategy:"));
  EXPECT_FALSE(IsOwnStrategySlug("momentum-alpha"));
  EXPECT_TRUE(IsOwnStrategySlug("ownstrategy:x"));
}

TEST(RecordsTest, OwnStrategySignalConversion) {
  // Three signals for the sources of stop and target. The first has a null stop_price and an
  // object for the stop, the second has both stop forms at once, and the third has only shapes
  // that yield no number. Keys missing from the later two leave their optionals unset.
  auto page = json::Unmarshal<OwnStrategySignalsResponse>(R"({"signals":[
    {"ticker":"BTCUSDT","action":"buy","status":"processed","signal_price":100.5,
     "stop_price":null,"stop_loss":{"value":95.5},"take_profit":120,
     "created_at":"2024-05-01T10:00:00.123456+02:00","intent":null,"close_fraction":null},
    {"ticker":"ETHUSDT","action":"sell","status":"processed","stop_price":90,
     "stop_loss":{"value":80},"take_profit":"\"120\"","created_at":"2024-05-01T10:00:01Z"},
    {"ticker":"SOL","action":"buy","status":"processed","stop_loss":"\"95\"",
     "take_profit":{"value":null},"created_at":"2024-05-01T10:00:02Z"}]})");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Signals.size(), 3u);

  auto s0 = page->Signals[0].ToSignal();
  ASSERT_TRUE(s0);
  // 10:00 at +02:00 is 08:00 UTC. The last argument is in nanoseconds, so 123456000 stands for the
  // .123456 of the input, and those six digits must survive in the ID.
  EXPECT_EQ(s0->ID, base::Time::Date(2024, 5, 1, 8, 0, 0, 123456000).UnixMicro());
  // The fraction is dropped, but the sender's offset stays and is not turned into UTC.
  EXPECT_EQ(s0->CreatedAt, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(s0->StopLossPrice, std::optional<double>(95.5));
  EXPECT_EQ(s0->TakeProfitPrice, std::optional<double>(120));
  EXPECT_EQ(s0->EntryPrice, std::optional<double>(100.5));
  // Own-strategy signals come out of the conversion without a fleet slug.
  EXPECT_FALSE(s0->FleetAgentSlug);

  auto s1 = page->Signals[1].ToSignal();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->StopLossPrice, std::optional<double>(90)) << "stop_price wins";
  EXPECT_FALSE(s1->TakeProfitPrice) << "a JSON text is not a number";

  auto s2 = page->Signals[2].ToSignal();
  ASSERT_TRUE(s2);
  // The stop is a JSON string and the target an object whose value is null. Neither is a number,
  // and the conversion still succeeds with both unset.
  EXPECT_FALSE(s2->StopLossPrice);
  EXPECT_FALSE(s2->TakeProfitPrice);
  // IDs order by instant, not by the clock text: the first signal is 08:00:00.123456 UTC and the
  // second 10:00:01 UTC.
  EXPECT_LT(s0->ID, s1->ID);

  // Only the time stamp can make the conversion fail; the other members are empty here and would
  // be accepted.
  OwnStrategySignal bad{.CreatedAtText = "yesterday"};
  EXPECT_FALSE(bad.ToSignal());
}

TEST(RecordsTest, SignalJsonNullableAndOptional) {
  // EntryPrice is set to 0.0 on purpose, to tell a set zero from an unset value.
  Signal s{.ID = 7, .Symbol = "BTCUSDT", .Action = "buy", .EntryPrice = 0.0};
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  // Nullable keys are written as null; optional ones are left out.
  EXPECT_NE(text->find(R"("fleet_agent_slug":null)"), std::string::npos);
  // A check that took 0 for empty would give null here or drop the key.
  EXPECT_NE(text->find(R"("entry_price":0)"), std::string::npos);
  EXPECT_EQ(text->find("liquidity_book"), std::string::npos);
  EXPECT_EQ(text->find("market_snapshot"), std::string::npos);

  // The item also carries a key that no table lists; it must be skipped without an error. Keys of
  // Signal that are missing from the text must not fail the decoding either.
  auto page = json::Unmarshal<SignalsResponse>(
      R"({"items":[{"id":3,"symbol":"X","market_snapshot":{"snap_v":2,"built_at":"2024-05-01T10:00:00Z","technicals":{"rsi":55.5}},"unknown":1}],"total":1,"limit":25,"offset":0})");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 1u);
  ASSERT_TRUE(page->Items[0].MarketSnapshot);
  EXPECT_EQ(page->Items[0].MarketSnapshot->SnapV, 2);
  EXPECT_TRUE(page->Items[0].MarketSnapshot->Technicals.IsObject());

  // A wrong type in one item fails this decoding of the whole page. The error has to name the path
  // down to the field, which is how a bad record is found among many.
  auto bad = json::Unmarshal<SignalsResponse>(R"({"items":[{"id":"seven"}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("items[0].id"), std::string::npos) << bad.error().Text();
}

// Each record read from the service's bytes and written back gives the same bytes: keys, their
// order, and which empty values are left out (optional) or written as null (nullable).
template <class T>
void expectRoundTrip(std::string_view text) {
  // ASSERT leaves only this helper, not the test that called it, so later records are still
  // checked after one fails to decode.
  auto v = json::Unmarshal<T>(text);
  ASSERT_TRUE(v) << v.error().Text();
  auto back = json::Marshal(*v);
  ASSERT_TRUE(back) << back.error().Text();
  // An exact comparison: the input must be written without spaces and in the order of the field
  // table, or it fails although the data is equal.
  EXPECT_EQ(*back, text);
}

TEST(RecordsTest, JsonRoundTrips) {
  // Everything set.
  expectRoundTrip<Signal>(
      R"({"id":9,"symbol":"BTCUSDT","action":"buy","status":"active",)"
      R"("created_at":"2024-05-01T10:00:00Z","fleet_agent_slug":"alpha",)"
      R"("fleet_agent_name":"Alpha","assessment":"aligned","confidence":0.75,"insight":"breakout",)"
      R"("entry_price":64000.5,"agent_ticker":"BTC-PERP","agent_entry_price":64001,)"
      R"("model_tier":"pro","market_context":{"trend":"up"},)"
      R"("market_snapshot":{"snap_v":2,"built_at":"2024-05-01T10:00:00Z","asset_class":"crypto",)"
      R"("technicals":{"rsi":55.5}},"agent_exit_price":65000,"agent_realized_pl_percent":1.5,)"
      R"("agent_realized_pl":150,"agent_trade_status":"closed",)"
      R"("agent_exit_timestamp":"2024-05-02T10:00:00Z","agent_outcome":"win",)"
      R"("stop_loss_price":63000,"take_profit_price":66000,)"
      R"("liquidity_book":{"broker":"bybit","bids":[{"price":63999,"qty":1.5}],)"
      R"("asks":[{"price":64001,"qty":2}],"fetched_at":"2024-05-01T10:00:00Z"},)"
      R"("liquidity_gate_enabled":false,"liquidity_max_slippage_bps":30,)"
      R"("liquidity_feed_error_mode":"block","liquidity_book_source":"venue","intent":"open",)"
      R"("close_fraction":0.5,"decision_source":"agent"})");
  // Nothing set: nullable keys are null, optional ones are gone, zero numbers stay.
  expectRoundTrip<Signal>(
      R"({"id":0,"symbol":"","action":"","status":"","created_at":"","fleet_agent_slug":null,)"
      R"("fleet_agent_name":null,"assessment":"","confidence":0,"insight":"","entry_price":null,)"
      R"("agent_ticker":null,"agent_entry_price":null,"model_tier":null,"agent_exit_price":null,)"
      R"("agent_realized_pl_percent":null,"agent_realized_pl":null,"agent_trade_status":null,)"
      R"("agent_exit_timestamp":null,"agent_outcome":null,"stop_loss_price":null,)"
      R"("take_profit_price":null,"intent":null,"close_fraction":null,"decision_source":null})");
  // An empty list must come back as [] and not as null or a missing key.
  expectRoundTrip<SignalsResponse>(R"({"items":[],"total":0,"limit":25,"offset":0})");
  expectRoundTrip<FleetAgentsResponse>(
      R"({"agents":[{"slug":"alpha","name":"Alpha","is_followed":true}],"total":1})");
  // quantity_value is a set 0 and has to stay, while the unset position_size_override must not
  // appear. The disabled take profit has neither type nor value.
  expectRoundTrip<ExecutionConfigResponse>(
      R"({"items":[{"agent_slug":"alpha","agent_name":"Alpha","community_strategy_id":"cs",)"
      R"("subscription_id":"sub","connection_id":"c1","broker_type":"okx","is_testnet":false,)"
      R"("margin_enabled":true,"max_leverage":3,"quantity_type":"percent","quantity_value":0,)"
      R"("take_profit_enabled":false,"stop_loss_enabled":true,"stop_loss_type":"price",)"
      R"("stop_loss_value":61000,"opposing_side_mode":"net",)"
      R"("opposing_side_read_error_mode":"allow"}],"total":1})");
  // drawdown_pct at 0 is kept because the optional is set; trigger_reason is empty and therefore
  // absent.
  expectRoundTrip<ProtectionEventsResponse>(
      R"({"items":[{"id":"e1","event_type":"stop_moved","symbol":"BTCUSDT",)"
      R"("action_taken":"moved","previous_stop":60000,"new_stop":61000,"drawdown_pct":0,)"
      R"("reasoning":"trail","confidence":0.9,"created_at":"2024-05-01T10:00:00Z"}],)"
      R"("total":1,"limit":20,"offset":0})");
  // The null must remain in the output, since the name keys are nullable and not optional.
  expectRoundTrip<UserProfile>(
      R"({"email":"a@b.c","first_name":"Ann","last_name":null,"role":"user",)"
      R"("email_verified":true,"created_at":"2024-01-01T00:00:00Z"})");
  expectRoundTrip<Entitlements>(
      R"({"authorization":{"authorized":true,"required":true,)"
      R"("expires_at":"2024-06-01T00:00:00Z","days_until_expiry":31,"needs_renewal":false}})");
  // No authorization block at all: the key is left out rather than written as null.
  expectRoundTrip<Entitlements>("{}");
  expectRoundTrip<OwnStrategiesResponse>(
      R"({"strategies":[{"id":"s1","name":"Breakout","is_active":true}]})");
}

TEST(RecordsTest, NumericFromRawJSON) {
  // Only a bare number and an object with a number under "value" give a result. Quoted numbers,
  // arrays and text that does not parse all give nothing, and the broken text raises no error. The
  // exponent row checks that -1e3 is read as -1000.
  const struct {
    std::string raw;
    std::optional<double> want;
  } cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"95.5", 95.5},
      {"-1e3", -1000},
      {R"({"value":95.5})", 95.5},
      {R"({"value":null})", std::nullopt},
      {R"("95.5")", std::nullopt},
      {R"({"value":"95.5"})", std::nullopt},
      {"[95.5]", std::nullopt},
      {"{not json", std::nullopt},
  };
  // The raw text labels a failure, which is enough here because the rows differ in it.
  for (const auto& c : cases) {
    EXPECT_EQ(numericFromRawJSON(json::RawMessage(c.raw)), c.want) << c.raw;
  }
}

}  // namespace records_test
}  // namespace zelvor::zelvor
