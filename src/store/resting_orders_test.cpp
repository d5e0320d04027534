#include "store/resting_orders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/twin_store.h"
#include "testing/temp_dir.h"

namespace zelvor::store {
namespace {

const base::Time kSent = base::Time::Unix(1740830400, 0);

RestingOrder stopOf(std::string connection, std::string client, double qty) {
  return RestingOrder{.Venue = "binance",
                      .Market = "BTCUSDT",
                      .ConnectionID = std::move(connection),
                      .Side = "long",
                      .ClientOrderID = std::move(client),
                      .State = std::string(kRestingUnconfirmed),
                      .Qty = qty,
                      .SentAt = kSent};
}

class RestingOrdersTest : public ::testing::Test {
 protected:
  std::string twins() const { return dir_.File("zelvor-desktop-twins.json"); }
  std::string path() const { return RestingOrdersPathFor(twins()); }
  ::zelvor::testing::TempDir dir_;
};

// What a restart finds is what was written: the orders, which connection each is, and a wait's
// first start (a second wait on the same order keeps it), in a file only the user can read.
TEST_F(RestingOrdersTest, AnOrderAndItsWaitOutliveARestart) {
  {
    std::shared_ptr<RestingOrders> record = LoadRestingOrders(path());
    ASSERT_TRUE(record->Note(stopOf("bn-a", "zs-a-1", 0.02)));
    ASSERT_TRUE(record->Note(stopOf("bn-b", "zs-b-1", 0.03)));
    // The venue's id learnt later joins the same order.
    RestingOrder landed = stopOf("bn-a", "zs-a-1", 0);
    landed.OrderID = "777";
    landed.State = std::string(kRestingCancelUnsettled);
    ASSERT_TRUE(record->Note(landed));
    ASSERT_EQ(*record->WaitOn(landed, kSent.Add(base::Minute)), kSent.Add(base::Minute));
  }
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::shared_ptr<RestingOrders> again = LoadRestingOrders(path());
  ASSERT_EQ(again->All().size(), 2u);
  const std::optional<RestingOrder> a = again->Find("bn-a", "777");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ClientOrderID, "zs-a-1");
  EXPECT_EQ(a->State, kRestingCancelUnsettled);
  EXPECT_DOUBLE_EQ(a->Qty, 0.02);
  EXPECT_EQ(*again->WaitOn(*a, kSent.Add(base::Hour * 3)), kSent.Add(base::Minute));
  // No connection reads another's order as its own.
  EXPECT_FALSE(again->Find("bn-b", "777"));
  EXPECT_EQ(again->On("binance", "btcusdt", "bn-b").size(), 1u);
  EXPECT_EQ(again->On("binance", "BTCUSDT").size(), 2u);
  EXPECT_EQ(again->On("bybit", "BTCUSDT").size(), 0u);

  ASSERT_TRUE(again->Ended("bn-a", "zs-a-1"));
  EXPECT_EQ(LoadRestingOrders(path())->All().size(), 1u);
}

// The record is kept per account: an order counts on every account its own may be (the same id,
// the same address, or one of them not told), and on none the venue's id of the account or the
// address tells apart. An order of an older file, which names no account, is any account's of its
// venue; the account it names survives a reload.
TEST_F(RestingOrdersTest, OrdersAreKeptPerAccountAndAnOlderOneIsAnyAccountsOfItsVenue) {
  RestingOrder one = stopOf("bn-a", "zs-a-1", 0.02);
  one.AccountID = "111";
  one.VenueAddress = "https://fapi.example";
  RestingOrder other = stopOf("bn-b", "zs-b-1", 0.03);
  other.AccountID = "222";
  other.VenueAddress = "https://fapi.example";
  RestingOrder demo = stopOf("bn-c", "zs-c-1", 0.05);
  demo.VenueAddress = "https://demo.example";
  const RestingOrder older = stopOf("bn-d", "zs-d-1", 0.07);
  {
    std::shared_ptr<RestingOrders> record = LoadRestingOrders(path());
    for (const RestingOrder& o : {one, other, demo, older}) ASSERT_TRUE(record->Note(o));
  }
  std::shared_ptr<RestingOrders> record = LoadRestingOrders(path());
  auto ids = [&](const RestingAccount& account) {
    std::vector<std::string> out;
    for (const RestingOrder& o : record->On(account, "btcusdt")) out.push_back(o.ClientOrderID);
    return out;
  };
  const struct Case {
    const char* name;
    RestingAccount account;
    std::vector<std::string> seen;
  } cases[] = {
      {"account 111", {"binance", "111", "https://fapi.example"}, {"zs-a-1", "zs-d-1"}},
      {"account 222", {"binance", "222", "https://fapi.example"}, {"zs-b-1", "zs-d-1"}},
      {"the demo address", {"binance", "", "https://demo.example"}, {"zs-c-1", "zs-d-1"}},
      {"an account 111 at the demo address",
       {"binance", "111", "https://demo.example"},
       {"zs-c-1", "zs-d-1"}},
      {"nothing told", {"binance", "", ""}, {"zs-a-1", "zs-b-1", "zs-c-1", "zs-d-1"}},
      {"another venue", {"bybit", "", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.account), c.seen);
  }
}

// A file that cannot be read is never written over: what it names would be lost.
TEST_F(RestingOrdersTest, AnUnreadableFileIsLeftAsItIsAndRefusesChanges) {
  for (const std::string& bytes : {std::string("{\"version\":1,\"orders\":[{\"venue\":"),
                                  std::string(R"({"version":9,"orders":[]})")}) {
    dir_.Write("zelvor-desktop-twins-resting-orders.json", bytes);
    std::shared_ptr<RestingOrders> record = LoadRestingOrders(path());
    EXPECT_TRUE(base::Is(record->LoadError(), ErrRestingOrdersUnreadable));
    EXPECT_FALSE(record->Note(stopOf("bn-a", "zs-a-1", 0.02)));
    EXPECT_EQ(dir_.Read("zelvor-desktop-twins-resting-orders.json"), bytes);
  }
}

// The twin store keeps the record beside its file, so that every poller over these twins, and
// the next start, finds it.
TEST_F(RestingOrdersTest, TheTwinStoreKeepsItBesideTheTwins) {
  {
    TwinStore store(twins());
    ASSERT_TRUE(store.Resting().Note(stopOf("bn-a", "zs-a-1", 0.02)));
  }
  TwinStore again(twins());
  EXPECT_EQ(again.Resting().All().size(), 1u);
  TwinStore memory;
  EXPECT_TRUE(memory.Resting().All().empty());
}

}  // namespace
}  // namespace zelvor::store
