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
  std::map<std::string, broker::ConnectorCapabilities> caps;
  base::Result<std::vector<double>> LeverageOptions(const base::Context&,
                                                    const zelvor::ExecAgentConfig&,
                                                    std::string_view) override {
    return std::vector<double>{};
  }
  base::Result<broker::ConnectorCapabilities> Capabilities(
      const base::Context&, const zelvor::ExecAgentConfig& row) override {
    auto it = caps.find(row.ConnectionID);
    if (it == caps.end()) return base::Unexpected(base::Errorf("venue down"));
    return it->second;
  }
};

Value connRow(std::string id, std::string agent, std::string broker, bool testnet) {
  return Value::Object()
      .Set("agent_slug", "slug-" + agent)
      .Set("agent_name", std::move(agent))
      .Set("connection_id", std::move(id))
      .Set("broker_type", std::move(broker))
      .Set("is_testnet", testnet)
      .Set("max_leverage", 5.0);
}

Value connectionsOf(apiFixture& f) {
  net::Response r = f.authed("GET", "/connections");
  EXPECT_EQ(r.status, 200) << r.body;
  return base::json::Parse(r.body).value_or(Value());
}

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
  ASSERT_TRUE((*v)->Set("c-bn", vault::VenueCredentials{.APIKey = "k", .BaseURL = "b"}));
  ASSERT_TRUE((*v)->Set("c-down", vault::VenueCredentials{.APIKey = "k"}));
  auto probe = std::make_shared<capsProbe>();
  probe->caps["c-bn"] = {.SupportsLeverage = true, .SupportsBracketOrders = true};
  apiFixture f(false, localAPIDeps{.client = client, .vault = *v, .probe = probe});

  Value doc = connectionsOf(f);
  const Value* list = doc.Get("connections");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Size(), 4u);
  const Value& bn = *list->At(0);
  EXPECT_EQ(bn.Get("label")->StringView().value_or(""), "Momentum - Binance (LIVE)");
  EXPECT_EQ(*bn.Get("configured")->AsBool(), true);
  EXPECT_EQ(*bn.Get("webhook")->AsBool(), false);
  EXPECT_EQ(bn.Get("base_url")->StringView().value_or(""), "b");
  EXPECT_EQ(bn.Get("funding_ticks_utc")->Size(), 3u);
  EXPECT_EQ(*bn.Get("stop_required")->AsBool(), true);
  EXPECT_EQ(*bn.Get("supports_leverage")->AsBool(), true);
  EXPECT_DOUBLE_EQ(*bn.Get("max_leverage")->AsDouble(), 5);
  EXPECT_EQ(bn.Get("saved_leverage_supported"), nullptr);

  const Value& kr = *list->At(1);
  EXPECT_EQ(*kr.Get("configured")->AsBool(), false);
  EXPECT_EQ(kr.Get("stop_required"), nullptr);
  EXPECT_TRUE(kr.Get("funding_ticks_utc")->IsNull());
  EXPECT_EQ(*kr.Get("saved_leverage_supported")->AsBool(), false);
  EXPECT_FALSE(kr.Get("saved_leverage_reason")->StringView().value_or("").empty());

  // Configured, but its capabilities cannot be read: no capability keys.
  const Value& down = *list->At(2);
  EXPECT_EQ(*down.Get("configured")->AsBool(), true);
  EXPECT_EQ(down.Get("supports_leverage"), nullptr);
  EXPECT_EQ(down.Get("label")->StringView().value_or(""), "Down - Okx (TESTNET)");

  EXPECT_EQ(list->At(3)->Get("label")->StringView().value_or(""), "None - Exchange (LIVE)");
}

TEST(Connections, WithoutOrFailingCloud) {
  apiFixture bare;
  EXPECT_EQ(bare.authed("GET", "/connections").body, "{\"connections\":[]}\n");
  apiFixture down(false, localAPIDeps{.client = zelvor::NewClient("http://127.0.0.1:1")});
  EXPECT_EQ(down.authed("GET", "/connections").body,
            "{\"connections\":[],\"error\":\"failed to load connections\"}\n");
}

}  // namespace
}  // namespace zelvor::controlapi
