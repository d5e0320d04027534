// The options road end to end: a followed agent's option trade listed by the fake cloud is
// planned at the agent's premium, forwarded as a sized options order to the user's webhook (a
// loopback endpoint), and booked as a USD-priced option twin with its open report, trade-log
// row and "executed" signal-log row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/road_test.h"
#include "base/format.h"
#include "base/json.h"
#include "options/deribit_names.h"
#include "store/logs.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace options_road_test {

using testing::Eventually;
using ::testing::HasSubstr;
using testing::ParseForRoad;
using testing::ReceivedReports;
using ::zelvor::testing::Answer;

constexpr char kHookPath[] = "/hook/options-road-TOKEN";

class OptionsRoad : public testing::VaultRoad {
 protected:
  OptionsRoad() : VaultRoad("options road passphrase") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, "hook-1", "sub-1", "external_webhook", 0.25);
    auto h = ::zelvor::testing::ScriptedServer::Start();
    ASSERT_TRUE(h) << h.error().Text();
    hook_ = std::move(*h);
    hook_->Route("POST", kHookPath, Answer::JSON(200, "{}"));
    vault::VenueCredentials creds;
    creds.WebhookURL = hook_->URL() + kHookPath;
    saveConnection("hook-1", creds);
  }

  std::unique_ptr<::zelvor::testing::ScriptedServer> hook_;
};

TEST_F(OptionsRoad, AnOptionSignalIsForwardedAndBookedAtTheAgentsPremium) {
  // A call that expires a month from now, as the agent bought it for $1000 a contract.
  auto contract = options::BuildDeribitOptionName("BTC", timeutil::Now().Add(base::Hour * 24 * 30),
                                                  60000, true);
  ASSERT_TRUE(contract) << contract.error().Text();
  feed_.Add(
      base::Sprintf(R"({"id":7,"symbol":%q,"action":"buy","status":"active","created_at":%q,)"
                    R"("fleet_agent_slug":"alpha","confidence":0.8,"agent_entry_price":1000})",
                    *contract, timeutil::Now().RFC3339Nano()));
  start();
  ASSERT_NO_FATAL_FAILURE(expectExecuted(7));
  EXPECT_EQ(signalRow(7)->Reason, "forwarded to your webhook (status 200): 0.2 x " + *contract +
                                      " at the agent's $1000.00 premium");

  // The webhook got a sized options order at the agent's premium.
  std::vector<::zelvor::testing::RecordedRequest> sent = hook_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  auto body = base::json::Parse(sent[0].body);
  ASSERT_TRUE(body) << sent[0].body;
  EXPECT_THAT(sent[0].body, HasSubstr(R"("instrument_type":"option")"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("option_type":"call")"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("price":1000)"));

  // Booked in USD, with the open report stamped on the twin.
  ASSERT_TRUE(Eventually([&] {
    auto all = twins()->All();
    return all.size() == 1 && !all[0].RealRecordID.empty();
  })) << log();
  store::Twin twin = twins()->All().at(0);
  EXPECT_EQ(twin.Symbol, *contract);
  EXPECT_EQ(twin.Side, "long");
  EXPECT_EQ(twin.EntryPrice, 1000);
  EXPECT_DOUBLE_EQ(twin.Qty, 0.2);
  EXPECT_EQ(twin.PriceUnit, "");
  EXPECT_TRUE(twin.Forwarded);
  EXPECT_EQ(twin.Origin, "mirror");
  EXPECT_EQ(twin.ConnectionID, "hook-1");

  auto opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Symbol, *contract);
  EXPECT_EQ(opens[0].EntryPrice, 1000);
  EXPECT_DOUBLE_EQ(opens[0].EntryQuantity, 0.2);
  EXPECT_EQ(opens[0].Source, "desktop:auto:alpha");
  EXPECT_EQ(
      opens[0].Note,
      "fleet auto-execute (option forwarded to your webhook at the agent's $1000.00 premium)");
  EXPECT_EQ(opens[0].ExchangeOrderID, "desktop-hook-1-7");

  auto trades = store::LoadTradeLog(dir_.File("trades.json"));
  ASSERT_TRUE(trades);
  ASSERT_EQ((*trades)->Recent(0).size(), 1u);
  EXPECT_EQ((*trades)->Recent(0)[0].EntryPrice, 1000);
  EXPECT_EQ((*trades)->Recent(0)[0].SignalID, 7);
  EXPECT_TRUE(stop()) << log();
}

}  // namespace options_road_test
}  // namespace zelvor::app
