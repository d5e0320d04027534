// A live Deribit connection from the vault, end to end as far as the options road goes: start-up
// builds the real Deribit connector through the factory from the vault's client id and secret
// and the loopback base URL, and an options signal on that live account is held until the user
// acknowledges the agent on it; nothing reaches the venue's order methods before that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/road_test.h"
#include "base/format.h"
#include "options/deribit_names.h"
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
  }
  vault::VenueCredentials creds() const {
    return {.APIKey = "road-id", .APISecret = "road-secret", .BaseURL = venue_->URL() + "/"};
  }
  std::string optionSignal(int id) const {
    return feed_.Signal(id, "buy",
                        base::Sprintf(R"(,"agent_ticker":%q,"entry_price":1200)", contract_));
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

TEST_F(DeribitRoad, AnAcknowledgedLiveConnectionReachesTheVenueConnector) {
  ASSERT_NO_FATAL_FAILURE(saveConnection(kDeribitConn, creds()));
  feed_.Add(optionSignal(1));
  start();
  ASSERT_TRUE(testing::Eventually([&] { return signalRow(1).has_value(); })) << log();
  EXPECT_THAT(signalRow(1)->Reason, Not(HasSubstr("acknowledge"))) << log();
  // The connection's positions are read through the real connector, signed in with its token.
  EXPECT_TRUE(testing::Eventually([&] {
    return !venue_->HTTP().RequestsTo("/api/v2/private/get_positions").empty();
  })) << log();
  EXPECT_EQ(venue_->AuthRequests(), 1);
  expectCleanRealRun("deribit");
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
  EXPECT_THAT(log(), Not(HasSubstr("ignoring a non-loopback base_url")));
}

}  // namespace deribit_road_test
}  // namespace zelvor::app
