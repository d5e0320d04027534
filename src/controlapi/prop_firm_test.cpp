/*
 * Checks the prop-firm status block by running the real localAPI against a fake cloud service and
 * a vault on disk, with a clock the tests move by hand. Set-up serves eight connection rows, of
 * which two pass the filters, so the expected counts follow from those two. Each test then changes
 * the evaluation or the answers of the fake cloud and compares the block, mostly as exact JSON
 * text, so key order matters too. Request counts on the fake cloud show whether a block was read
 * anew or came from the cache. The last test reads the block through the HTTP status route.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

constexpr std::string_view kEvalPath = "/api/v1/prop-firm/evaluations/active";
constexpr std::string_view kConfigPath = "/api/v1/fleet/execution-config";

// The slug is built from id before a later Set moves id away. This relies on chained calls being
// evaluated left to right, which C++ guarantees since C++17.
Value configRow(std::string id, std::string name, std::string broker, bool testnet) {
  return Value::Object()
      .Set("agent_slug", "s-" + id)
      .Set("agent_name", std::move(name))
      .Set("connection_id", std::move(id))
      .Set("broker_type", std::move(broker))
      .Set("is_testnet", testnet);
}

// The status block over a fake cloud service, a real vault and a clock of the test's own.
class PropFirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    timeutil::SetClockForTest([this] { return base::Time::Unix(now.load()); });
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    client = signedInClient(*cloud);
    // Only the first "c-a" row and "C-K" end up listed. The others each meet one reason to be left
    // out: a repeated id, testnet, a venue outside the list, a webhook, no vault entry, or a blank
    // id.
    cloud->SetExecutionConfig(Value::Array()
                                  .Push(configRow("c-a", "Alpha", "binance_spot", false))
                                  .Push(configRow("c-a", "Again", "bybit", true))  // seen already
                                  .Push(configRow("c-t", "Test", "bybit", true))
                                  .Push(configRow("c-bs", "Spot", "bybit_spot", false))
                                  .Push(configRow("c-w", "Hook", "okx", false))
                                  .Push(configRow("c-nv", "NoKeys", "okx", false))
                                  .Push(configRow(" ", "Blank", "okx", false))
                                  .Push(configRow("C-K", "Kay", "kraken", false)));
    auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
    ASSERT_TRUE(v.has_value());
    vlt = *v;
    // "c-nv" is left out on purpose, so the vault has no entry for it. "c-t" and "c-bs" do get
    // keys, which means that only the testnet flag and the venue list can keep them out.
    for (const char* id : {"c-a", "c-t", "c-bs", "c-w", "C-K"}) {
      vault::VenueCredentials c;
      c.APIKey = "k";
      if (std::string(id) == "c-w") c.WebhookURL = "https://hooks.example/x";
      ASSERT_TRUE(vlt->Set(id, c).has_value());
    }
    f = std::make_unique<apiFixture>(false, localAPIDeps{.client = client, .vault = vlt});
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // The id is pasted into the JSON unescaped, so it must hold no quote or backslash. A later call
  // replaces the answer set before it.
  void setEvaluation(const std::string& connection_id) {
    cloud->SetAnswer("GET", std::string(kEvalPath),
                     {.body = R"({"id":"ev-1","firm_name":"Firm","status":"active",)"
                              R"("connection_id":")" +
                              connection_id + R"("})"});
  }
  std::string block() { return f->api->propFirmStatus(base::Background()).Dump().value_or("?"); }

  // Seconds since the Unix epoch. Atomic, so the clock hook can read it from another thread while
  // a test moves it.
  std::atomic<std::int64_t> now{1'800'000'000};
  testing::TempDir dir;
  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<vault::Vault> vlt;
  std::unique_ptr<apiFixture> f;
};

// Left open after the last comma: each test appends its own "evaluation_bound" value and the
// closing brace.
constexpr std::string_view kAlpha =
    R"x({"connection_id":"c-a","label":"Alpha - Binance_spot (LIVE)","broker_type":"binance_spot",)x";
constexpr std::string_view kKay =
    R"x({"connection_id":"C-K","label":"Kay - Kraken (LIVE)","broker_type":"kraken",)x";

// Set-up gives the fake cloud no evaluation. That is a successful read, so "checked" is true and
// the three evaluation keys are absent.
TEST_F(PropFirmTest, NoEvaluationLeavesEveryConnectionUnbound) {
  EXPECT_EQ(block(), std::string(R"({"checked":true,"unbound_count":2,"connections":[)") +
                         std::string(kAlpha) + R"("evaluation_bound":false},)" + std::string(kKay) +
                         R"("evaluation_bound":false}]})");
}

TEST_F(PropFirmTest, EvaluationBindsItsConnectionWhateverTheCase) {
  // Differs from the row's "C-K" both in case and in the spaces around it. The count drops from 2
  // to 1, and the answer repeats the id with its spaces.
  setEvaluation("  c-k ");
  EXPECT_EQ(block(), std::string(R"({"checked":true,"unbound_count":1,"connections":[)") +
                         std::string(kAlpha) + R"("evaluation_bound":false},)" + std::string(kKay) +
                         R"("evaluation_bound":true}],"evaluation_id":"ev-1","firm_name":"Firm",)"
                         R"("bound_connection_id":"  c-k "})");
}

TEST_F(PropFirmTest, BlankEvaluationConnectionBindsNone) {
  // Trimmed to nothing, this must not match any row, so both stay unbound while the evaluation
  // itself is still reported.
  setEvaluation("   ");
  Value v = f->api->propFirmStatus(base::Background());
  EXPECT_EQ(v.Get("unbound_count")->Dump().value_or(""), "2");
  EXPECT_EQ(v.Get("evaluation_id")->Dump().value_or(""), R"("ev-1")");
}

TEST_F(PropFirmTest, FailuresAreNotKeptAndSuccessIsKeptAMinute) {
  base::LogCapture logs;
  cloud->SetAnswer("GET", std::string(kEvalPath), {.status = 500, .body = "down"});
  const std::string fallback = R"({"checked":false,"unbound_count":0,"connections":[]})";
  EXPECT_EQ(block(), fallback);
  EXPECT_TRUE(logs.Contains("prop-firm status: active evaluation read failed: "));
  EXPECT_EQ(block(), fallback);
  EXPECT_EQ(cloud->CountOf("GET", kEvalPath), 2u);  // the fallback was not kept

  // The evaluation read works again, so the failure now comes from the second read, which must
  // give the same fallback.
  setEvaluation("c-a");
  cloud->SetAnswer("GET", std::string(kConfigPath), {.status = 500, .body = "down"});
  EXPECT_EQ(block(), fallback);
  EXPECT_TRUE(logs.Contains("prop-firm status: execution-config read failed: "));

  cloud->SetAnswer("GET", std::string(kConfigPath),
                   {.body = R"({"items":[{"connection_id":"c-a","agent_name":"Alpha",)"
                            R"("broker_type":"binance_spot"}]})"});
  const std::string good = block();
  EXPECT_NE(good, fallback);
  // Taken after the good block was stored; the two checks below measure against it.
  const std::size_t reads = cloud->CountOf("GET", kEvalPath);
  // At 59 seconds the block is still served from memory. One second more makes its age equal to
  // the minute, and as the cache test is a strict "less than", the cloud is read again.
  now += 59;
  EXPECT_EQ(block(), good);
  EXPECT_EQ(cloud->CountOf("GET", kEvalPath), reads);
  now += 1;
  // Changes "bound_connection_id" from "c-a" to "other", so a fresh block is sure to differ from
  // the kept one.
  setEvaluation("other");
  EXPECT_NE(block(), good);
  EXPECT_EQ(cloud->CountOf("GET", kEvalPath), reads + 1);
}

TEST_F(PropFirmTest, ServedOnTheStatusRoute) {
  net::Response r = f->authed("GET", "/status");
  ASSERT_EQ(r.status, 200);
  auto doc = base::json::Parse(r.body);
  ASSERT_TRUE(doc.has_value());
  const Value* pf = doc->Get("prop_firm");
  ASSERT_NE(pf, nullptr) << r.body;
  EXPECT_EQ(pf->Get("unbound_count")->Dump().value_or(""), "2");
}

}  // namespace
}  // namespace zelvor::controlapi
