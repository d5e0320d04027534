// A live Deribit connection from the vault, end to end: start-up builds the real Deribit
// connector through the factory from the vault's client id and secret and the loopback base
// URL; an options signal on that live account is held until the user acknowledges the agent on
// it (nothing reaches the venue's order methods before that), and once acknowledged it buys the
// contract at the best ask with the signal's client order id and books it as a twin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/road_test.h"
#include "base/format.h"
#include "net/url.h"
#include "options/deribit_names.h"
#include "store/twin_store.h"
#include "testing/fake_deribit.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace deribit_road_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::zelvor::testing::FakeDeribit;

constexpr char kDeribitConn[] = "deribit-road-1";
constexpr char kDeribitPassphrase[] = "deribit road passphrase";

class DeribitRoad : public testing::VaultRoad {
 protected:
  DeribitRoad() : VaultRoad(kDeribitPassphrase) {}
  void SetUp() override {
    auto v = FakeDeribit::Start({.client_id = "road-id", .client_secret = "road-secret"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kDeribitConn, "sub-d", "deribit", 1);
    testing::SetRoadPrice(*cloud_, 90000);
    auto name =
        options::BuildDeribitOptionName("BTC", timeutil::Now().AddDate(0, 0, 30), 90000, true);
    ASSERT_TRUE(name) << name.error().Text();
    contract_ = *name;
    venue_->SetInstrument({.name = contract_});
    venue_->SetTicker(contract_, {.mark = 0.0133, .bid = 0.013, .ask = 0.0135, .index = 90000});
    venue_->SetBookSummary("BTC", {{.instrument_name = contract_, .mark_price = 0.0133}});
  }
  vault::VenueCredentials creds() const {
    return {.APIKey = "road-id", .APISecret = "road-secret", .BaseURL = venue_->URL() + "/"};
  }
  std::string optionSignal(int id) const {
    return feed_.Signal(id, "buy",
                        base::Sprintf(R"(,"agent_ticker":%q,"agent_entry_price":1200)", contract_));
  }
  std::size_t orderRequests() const {
    return venue_->HTTP().RequestsTo("/api/v2/private/buy").size() +
           venue_->HTTP().RequestsTo("/api/v2/private/sell").size();
  }

  std::unique_ptr<FakeDeribit> venue_;
  std::string contract_;
};

TEST_F(DeribitRoad, ALiveOptionsSignalWaitsForTheAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(saveVault({.connections = {{kDeribitConn, creds()}}}));
  feed_.Add(optionSignal(1));
  start();
  ASSERT_TRUE(testing::Eventually([&] { return signalRow(1).has_value(); })) << log();
  EXPECT_EQ(signalRow(1)->Outcome, "blocked") << log();
  EXPECT_THAT(signalRow(1)->Reason, HasSubstr("placed on your LIVE account only after you "
                                              "acknowledge it"));
  EXPECT_EQ(orderRequests(), 0u) << "nothing is bought before the acknowledgement";
  expectCleanRealRun("deribit");
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
}

TEST_F(DeribitRoad, AnAcknowledgedLiveOptionsSignalBuysTheContractAtTheVenue) {
  ASSERT_NO_FATAL_FAILURE(saveConnection(kDeribitConn, creds()));
  feed_.Add(optionSignal(1));
  start();
  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
  std::vector<::zelvor::testing::FakeDeribitOrder> orders = venue_->Orders();
  ASSERT_EQ(orders.size(), 1u) << log();
  const net::Values q = net::ParseQuery(orders[0].query).value_or(net::Values());
  EXPECT_EQ(orders[0].direction, "buy");
  EXPECT_EQ(q.Get("instrument_name"), contract_);
  EXPECT_EQ(q.Get("type"), "limit");
  EXPECT_EQ(q.Get("price"), "0.0135") << "the best ask, within the premium cap";
  EXPECT_EQ(q.Get("amount"), "1");
  EXPECT_TRUE(q.Get("label").starts_with("zv"))
      << "the entry carries the signal's client order id: " << q.Get("label");
  EXPECT_EQ(venue_->PositionSize(contract_), 1);
  std::optional<store::Twin> twin = twins()->GetLeg(kDeribitConn, contract_, "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 1);
  expectCleanRealRun("deribit");
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
  EXPECT_THAT(log(), Not(HasSubstr("ignoring a non-loopback base_url")));
}

// The venue carries the buy out but its answer is lost: the entry is read back by the label its
// client order id travelled under and booked, and never bought a second time.
TEST_F(DeribitRoad, ABuyWhoseAnswerWasLostIsReadBackByItsLabelAndBookedOnce) {
  ASSERT_NO_FATAL_FAILURE(saveConnection(kDeribitConn, creds()));
  venue_->LoseOrderAnswers(1);
  feed_.Add(optionSignal(1));
  start();
  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
  EXPECT_EQ(orderRequests(), 1u) << log();
  EXPECT_FALSE(venue_->HTTP().RequestsTo("/api/v2/private/get_order_state_by_label").empty());
  EXPECT_EQ(venue_->PositionSize(contract_), 1);
  std::optional<store::Twin> twin = twins()->GetLeg(kDeribitConn, contract_, "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 1);
  EXPECT_EQ(twin->EntryPrice, 0.0135);
  expectCleanRealRun("deribit");
  EXPECT_EQ(orderRequests(), 1u) << "never bought a second time";
}

}  // namespace deribit_road_test
}  // namespace zelvor::app
