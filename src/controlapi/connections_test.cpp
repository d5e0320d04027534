/*
 * Drives "/connections" through the HTTP fixture and compares the JSON it returns. A fake cloud
 * supplies the execution configuration, a vault in a temporary directory supplies credentials, and
 * a scripted probe supplies capabilities, so each test decides which of the three knows a
 * connection id. The same id has to be used in all of them for a row to come out configured and
 * with capability keys. Further cases cover vault entries with reserved names, a missing client
 * and a configuration that cannot be loaded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// Capabilities per connection id; a connection not listed fails to build.
class capsProbe : public connProbe {
 public:
  // Keyed by connection id. The tests fill it before they send a request.
  std::map<std::string, broker::ConnectorCapabilities> caps;
  base::Result<std::vector<double>> LeverageOptions(const base::Context&,
                                                    const zelvor::ExecAgentConfig&,
                                                    std::string_view) override {
    return std::vector<double>{};
  }
  base::Result<broker::ConnectorCapabilities> Capabilities(
      const base::Context&, const zelvor::ExecAgentConfig& row) override {
    // An id without an entry takes the error path, which is how a configured connection with an
    // unreachable venue is played.
    auto it = caps.find(row.ConnectionID);
    if (it == caps.end()) return base::Unexpected(base::Errorf("venue down"));
    return it->second;
  }
};

// Builds one execution-configuration row. The slug is set before agent is moved from; with those
// two calls swapped, it would be built from a moved-from string.
Value connRow(std::string id, std::string agent, std::string broker, bool testnet) {
  return Value::Object()
      .Set("agent_slug", "slug-" + agent)
      .Set("agent_name", std::move(agent))
      .Set("connection_id", std::move(id))
      .Set("broker_type", std::move(broker))
      .Set("is_testnet", testnet)
      .Set("max_leverage", 5.0);
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A body
// that does not parse comes back as a default Value, so callers check that "connections" is there
// before they use it.
Value connectionsOf(apiFixture& f) {
  net::Response r = f.authed("GET", "/connections");
  EXPECT_EQ(r.status, 200) << r.body;
  return base::json::Parse(r.body).value_or(Value());
}

// Each row stands for one case: configured with capabilities, a repeated id, not in the vault,
// configured but failing, and no broker type.
TEST(Connections, ListsEachConnectionOnce) {
  auto fc = testing::FakeCloud::Start();
  ASSERT_TRUE(fc.has_value());
  auto client = signedInClient(**fc);
  (*fc)->SetExecutionConfig(
      Value::Array()
          .Push(connRow("c-bn", "Momentum", "binance", false))
          .Push(connRow("c-bn", "Other", "binance", false))
          .Push(connRow("c-kr", "Spot", "kraken_spot", false).Set("margin_enabled", false))
          .Push(connRow("c-down", "Down", "okx", true))
          .Push(connRow("c-none", "None", "", false)));
  testing::TempDir dir;
  auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
  ASSERT_TRUE(v.has_value());
  // Only c-bn and c-down get credentials, so the other two listed connections must come out
  // unconfigured. No WebhookURL is set, hence "webhook" is false even for c-bn.
  ASSERT_TRUE((*v)->Set("c-bn", vault::VenueCredentials{.APIKey = "k", .BaseURL = "b"}));
  ASSERT_TRUE((*v)->Set("c-down", vault::VenueCredentials{.APIKey = "k"}));
  auto probe = std::make_shared<capsProbe>();
  // SupportsTPSL stays false beside bracket orders, the one combination for which stopRequiredFor
  // returns true.
  probe->caps["c-bn"] = {.SupportsLeverage = true, .SupportsBracketOrders = true};
  apiFixture f(false, localAPIDeps{.client = client, .vault = *v, .probe = probe});

  Value doc = connectionsOf(f);
  const Value* list = doc.Get("connections");
  ASSERT_NE(list, nullptr);
  // Five rows go in and four come out, because the second c-bn row is dropped.
  ASSERT_EQ(list->Size(), 4u);
  const Value& bn = *list->At(0);
  // The agent is "Momentum" and not "Other", which shows that the first of the two c-bn rows was
  // kept.
  EXPECT_EQ(bn.Get("label")->StringView().value_or(""), "Momentum - Binance (LIVE)");
  EXPECT_EQ(*bn.Get("configured")->AsBool(), true);
  EXPECT_EQ(*bn.Get("webhook")->AsBool(), false);
  EXPECT_EQ(bn.Get("base_url")->StringView().value_or(""), "b");
  EXPECT_EQ(bn.Get("funding_ticks_utc")->Size(), 3u);
  EXPECT_EQ(*bn.Get("stop_required")->AsBool(), true);
  EXPECT_EQ(*bn.Get("supports_leverage")->AsBool(), true);
  EXPECT_DOUBLE_EQ(*bn.Get("max_leverage")->AsDouble(), 5);
  // The key is absent, not false: binance is no saved-leverage venue type, so the handler skips
  // that whole block.
  EXPECT_EQ(bn.Get("saved_leverage_supported"), nullptr);

  const Value& kr = *list->At(1);
  EXPECT_EQ(*kr.Get("configured")->AsBool(), false);
  // Without a vault entry the handler does not ask the probe, so no capability key may appear.
  EXPECT_EQ(kr.Get("stop_required"), nullptr);
  EXPECT_TRUE(kr.Get("funding_ticks_utc")->IsNull());
  // This venue type does get the saved-leverage keys, but its rule says unsupported, so a reason
  // is sent in place of the leverages.
  EXPECT_EQ(*kr.Get("saved_leverage_supported")->AsBool(), false);
  EXPECT_FALSE(kr.Get("saved_leverage_reason")->StringView().value_or("").empty());

  // Configured, but its capabilities cannot be read: no capability keys.
  const Value& down = *list->At(2);
  EXPECT_EQ(*down.Get("configured")->AsBool(), true);
  EXPECT_EQ(down.Get("supports_leverage"), nullptr);
  // Covers the other half of the label: "okx" becomes "Okx" and the testnet flag gives "TESTNET".
  EXPECT_EQ(down.Get("label")->StringView().value_or(""), "Down - Okx (TESTNET)");

  // An empty broker type falls back to "Exchange" in the label.
  EXPECT_EQ(list->At(3)->Get("label")->StringView().value_or(""), "None - Exchange (LIVE)");
}

// A connection id (or the configured venue) that names one of the vault's own entries (the AI
// key, the session...) never reads that entry as the connection's credentials: its key and base
// URL are no venue's, and the screens must not show it as a configured connection.
TEST(Connections, ReservedVaultEntriesAreNoConnection) {
  // Runs over the vault's own list, so a name added to kReservedEntries is covered without a
  // change here. The trace tells which name failed.
  for (std::string_view reserved : vault::kReservedEntries) {
    const std::string name(reserved);
    SCOPED_TRACE(name);
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value());
    (*fc)->SetExecutionConfig(Value::Array().Push(connRow(name, "Momentum", "binance", false)));
    testing::TempDir dir;
    auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
    ASSERT_TRUE(v.has_value());
    // The stored values differ from the row on purpose: a base URL and IsTestnet = true would show
    // up in the answer if this entry were read as the connection's.
    ASSERT_TRUE((*v)->Set(name, vault::VenueCredentials{.APIKey = "sk-ai",
                                                        .APISecret = "s",
                                                        .IsTestnet = true,
                                                        .BaseURL = "https://ai.example/v1"}));
    auto probe = std::make_shared<capsProbe>();
    // The probe would answer for this id, so missing capability keys below can only mean that the
    // entry was not taken as credentials.
    probe->caps[name] = {.SupportsLeverage = true};
    apiFixture f(false, localAPIDeps{.client = signedInClient(**fc), .vault = *v, .probe = probe},
                 {}, name);

    Value doc = connectionsOf(f);
    const Value* list = doc.Get("connections");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Size(), 1u);
    // The whole object is compared, so an extra key such as "stop_required" fails the test too.
    // The label line needs the x delimiter because its text contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(list->At(0)->Dump().value_or(""),
              R"({"connection_id":")" + name +
                  R"(","agent_slug":"slug-Momentum","agent_name":"Momentum",)"
                  R"("broker_type":"binance","is_testnet":false,)"
                  R"x("label":"Momentum - Binance (LIVE)","configured":false,"webhook":false,)x"
                  R"("sandboxless_reason":"","base_url":"","funding_ticks_utc":[0,8,16]})");

    // Saving a leverage must treat the reserved name the same way, as a connection without keys.
    net::Response lev =
        f.send("POST", "/leverage",
               R"({"connection_id":")" + name + R"(","symbol":"BTCUSDT","leverage":2})");
    EXPECT_EQ(lev.status, 409) << lev.body;
    EXPECT_EQ(lev.body, "save this connection's exchange keys first\n");

    // The status answer must not take the reserved entry for a configured venue either: no network
    // is reported and no connection is listed.
    auto status = base::json::Parse(f.authed("GET", "/status").body);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Get("phemex_configured")->Dump().value_or(""), "false");
    EXPECT_EQ(status->Get("network_known"), nullptr);
    ASSERT_NE(status->Get("prop_firm"), nullptr);
    EXPECT_EQ(status->Get("prop_firm")->Dump().value_or(""),
              R"({"checked":true,"unbound_count":0,"connections":[]})");
  }
}

// Tells the two empty answers apart: no "error" key when there is no cloud to ask, and an "error"
// key when the load was tried and failed.
TEST(Connections, WithoutOrFailingCloud) {
  apiFixture bare;
  EXPECT_EQ(bare.authed("GET", "/connections").body, "{\"connections\":[]}\n");
  // The client points at a loopback port where no server is expected, so the configuration read
  // fails without a fake cloud.
  apiFixture down(false, localAPIDeps{.client = zelvor::NewClient("http://127.0.0.1:1")});
  EXPECT_EQ(down.authed("GET", "/connections").body,
            "{\"connections\":[],\"error\":\"failed to load connections\"}\n");
}

}  // namespace
}  // namespace zelvor::controlapi
