// The user's own deal and this app's deal on one epic of one IG account, through the real
// connector over the fake gateway: a stop move and a close act on the deal this app opened only;
// once that deal is gone, or where nothing tells which deal is the app's, they are refused and
// nothing is sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "broker/factory.h"
#include "broker/ig/client.h"
#include "broker/ig/connector.h"
#include "testing/fake_ig.h"

namespace zelvor::broker::ig {
namespace {

constexpr char kEpic[] = "CS.D.EURUSD.MINI.IP";

class IGOwnDeal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ig = testing::FakeIG::Start();
    ASSERT_TRUE(ig) << ig.error().Text();
    ig_ = std::move(*ig);
    ig_->SetMarket(kEpic, "TRADEABLE", 1.0840, 1.0842);
    settings_->APIKey = "fake-ig-key";
    settings_->Username = "trader";
    settings_->Password = "fake-ig-pw";
    settings_->APIURL = ig_->GatewayURL();
  }
  // A connector on a client of its own: another process (the user's platform, or this app
  // after a restart) that opened none of the deals it sees.
  std::shared_ptr<RealIGConnector> connector() {
    return NewRealIGConnector(Client::NewClient(settings_), false);
  }
  std::string buy(RealIGConnector& c, double size) {
    auto r = c.PlaceOrder(ctx_, broker::OrderRequest{.Symbol = "EURUSD",
                                                     .Side = "buy",
                                                     .Type = "market",
                                                     .Quantity = size,
                                                     .StopLoss = 1.07});
    EXPECT_TRUE(r && r->Status == "filled") << (r ? r->Status : r.error().Text());
    return r ? r->DealID : "";
  }
  const testing::FakeIGPosition* deal(const std::string& id) {
    positions_ = ig_->Positions();
    for (const auto& p : positions_) {
      if (p.deal_id == id) return &p;
    }
    return nullptr;
  }

  base::LogCapture quiet_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<testing::FakeIG> ig_;
  std::shared_ptr<IGConfig> settings_ = std::make_shared<IGConfig>();
  std::vector<testing::FakeIGPosition> positions_;
};

TEST_F(IGOwnDeal, AStopMoveAndACloseActOnTheAppsOwnDealOnly) {
  auto user = connector();
  const std::string users = buy(*user, 2);
  auto app = connector();
  const std::string apps = buy(*app, 1);
  ASSERT_NE(users, apps);

  ASSERT_TRUE(app->SetStopLoss(ctx_, "EURUSD", 1.075));
  ASSERT_NE(deal(apps), nullptr);
  EXPECT_EQ(deal(apps)->stop, 1.075);
  EXPECT_EQ(deal(users)->stop, 1.07) << "the app moved the stop of the user's deal";

  auto closed = app->ClosePosition(ctx_, "EURUSD", std::nullopt);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->DealID, apps);
  EXPECT_EQ(deal(apps), nullptr);
  ASSERT_NE(deal(users), nullptr);
  EXPECT_EQ(deal(users)->size, 2);

  // The app's deal is gone: the user's is never taken for it.
  const std::size_t sent = ig_->Deals().size();
  const auto moved = app->SetStopLoss(ctx_, "EURUSD", 1.076);
  const auto reclosed = app->ClosePosition(ctx_, "EURUSD", std::nullopt);
  ASSERT_FALSE(reclosed);
  for (auto r : {moved, base::Result<void>(base::Unexpected(reclosed.error()))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Contains(r.error().Text(), "the deal this app opened on " +
                                                     std::string(kEpic) + " (" + apps +
                                                     ") is no longer open there"))
        << r.error().Text();
    EXPECT_FALSE(base::Is(r.error(), ErrNothingToReduce));
  }
  EXPECT_EQ(ig_->Deals().size(), sent) << "nothing was sent";
  EXPECT_EQ(deal(users)->stop, 1.07);
  EXPECT_EQ(deal(users)->size, 2);
}

// Where nothing tells which deal is the app's (a connector that opened none of them, as after a
// restart) and the epic holds several, nothing is sent; with one deal there, that deal is acted on.
TEST_F(IGOwnDeal, SeveralDealsNoneKnownAsTheAppsAreLeftAlone) {
  auto user = connector();
  const std::string first = buy(*user, 2);
  const std::string second = buy(*user, 1);
  auto fresh = connector();
  const std::size_t sent = ig_->Deals().size();
  auto moved = fresh->SetStopLoss(ctx_, "EURUSD", 1.075);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(base::Contains(moved.error().Text(),
                             "the account holds 2 deals on " + std::string(kEpic) + " (" + first +
                                 ", " + second + ") and this app cannot tell which one"))
      << moved.error().Text();
  auto reduced = fresh->PlaceOrder(
      ctx_,
      broker::OrderRequest{
          .Symbol = "EURUSD", .Side = "sell", .Type = "market", .Quantity = 1, .ReduceOnly = true});
  ASSERT_FALSE(reduced);
  EXPECT_TRUE(base::Contains(reduced.error().Text(), "would net against the oldest of them"))
      << reduced.error().Text();
  EXPECT_EQ(ig_->Deals().size(), sent);

  EXPECT_FALSE(fresh->ClosePosition(ctx_, "EURUSD", std::nullopt));
  EXPECT_EQ(ig_->Deals().size(), sent);

  // The user closes one of them on IG's own platform: the one deal left is the one.
  auto platform = Client::NewClient(settings_);
  ASSERT_TRUE(platform->ClosePosition(ctx_, first, "BUY", 2));
  auto again = connector();
  ASSERT_TRUE(again->SetStopLoss(ctx_, "EURUSD", 1.075));
  ASSERT_NE(deal(second), nullptr);
  EXPECT_EQ(deal(second)->stop, 1.075);
}

}  // namespace
}  // namespace zelvor::broker::ig
