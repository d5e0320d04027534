// The watch of a signal's entry sent again after the venue showed its cut-off try nowhere.

#include "poller/resent_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/order_intents.h"
#include "testing/temp_dir.h"

namespace zelvor::poller {
namespace {

store::OrderIntent record(std::string key, std::string_view state, std::string id) {
  return store::OrderIntent{.Key = std::move(key),
                            .Kind = std::string(store::kIntentEntry),
                            .State = std::string(state),
                            .Slug = "beta",
                            .SignalID = 7,
                            .ConnectionID = "c1",
                            .Symbol = "BTCUSDT",
                            .Side = "long",
                            .ClientOrderID = std::move(id)};
}

// The watch waits while the signal's later try under the same id is settled, lets go once that
// try booked what the venue carried out under it, and asks again when it ended otherwise (the
// venue refused the second order while its engine may still hold the first).
TEST(ResentEntry, TheWatchGivesWayToTheLaterTryUnderItsIdUntilThatOneIsDone) {
  const store::OrderIntent watch = record("watched:entry:7:beta", store::kIntentWatched, "zv1");
  struct Case {
    std::string name;
    std::vector<store::OrderIntent> others;
    WatchedEntryTurn want;
  };
  auto done = [](std::string_view outcome, std::string id) {
    store::OrderIntent in = record("entry:7:beta", store::kIntentDone, std::move(id));
    in.Outcome = std::string(outcome);
    return in;
  };
  const std::vector<Case> cases = {
      {"nothing else", {}, WatchedEntryTurn::kAsk},
      {"the later try is on its way", {record("entry:7:beta", store::kIntentSent, "zv1")},
       WatchedEntryTurn::kWait},
      {"the later try is read back", {record("entry:7:beta", store::kIntentUnknown, "zv1")},
       WatchedEntryTurn::kWait},
      {"the later try booked it", {done(store::kStepBooked, "zv1")}, WatchedEntryTurn::kBooked},
      {"the later try ended unbooked", {done(store::kStepEnded, "zv1")}, WatchedEntryTurn::kAsk},
      {"another order's record", {record("entry:8:beta", store::kIntentSent, "zv2")},
       WatchedEntryTurn::kAsk},
      {"another watch of the id", {record("watched:x", store::kIntentWatched, "zv1")},
       WatchedEntryTurn::kAsk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::OrderIntent> all = c.others;
    all.push_back(watch);
    EXPECT_EQ(TurnOfWatchedEntry(all, watch), c.want);
  }
}

// The signal's next try goes out under the watched order's id, on the watch's own connection
// only; a watch marked as one whose signal went again holds no other entry of its leg back.
TEST(ResentEntry, TheNextTryTakesTheWatchedIdAndTheMarkIsReadFromTheDetail) {
  store::OrderIntent watch = record("watched:entry:7:beta", store::kIntentWatched, "zv1");
  const std::vector<store::OrderIntent> all = {watch};
  EXPECT_EQ(ResentEntryClientOrderID(all, "c1", "beta", 7), "zv1");
  EXPECT_EQ(ResentEntryClientOrderID(all, "c2", "beta", 7), "");
  EXPECT_EQ(ResentEntryClientOrderID(all, "c1", "beta", 8), "");
  EXPECT_EQ(ResentEntryClientOrderID({record("entry:7:beta", store::kIntentUnknown, "zv1")}, "c1",
                                     "beta", 7),
            "");

  EXPECT_FALSE(IsResentEntryWatch(watch));
  watch.Detail = base::json::RawMessage(R"({"order":{},"resent":true})");
  EXPECT_TRUE(IsResentEntryWatch(watch));
  store::OrderIntent live = watch;
  live.State = std::string(store::kIntentUnknown);
  EXPECT_FALSE(IsResentEntryWatch(live));
}

// A record that booked the order under its id removes every watch of that id, and only those: a
// watch of another order stays, and a watch itself removes nothing.
TEST(ResentEntry, ABookingRemovesTheWatchesOfItsIdOnly) {
  testing::TempDir dir;
  auto intents = store::LoadOrderIntents(dir.File("seen.json.orders"));
  ASSERT_TRUE(intents);
  const store::OrderIntent watch = record("watched:entry:7:beta", store::kIntentWatched, "zv1");
  const store::OrderIntent other = record("watched:entry:8:beta", store::kIntentWatched, "zv2");
  const store::OrderIntent live = record("entry:7:beta", store::kIntentUnknown, "zv1");
  ASSERT_TRUE((*intents)->PutAll({watch, other, live}));

  ASSERT_TRUE(ForgetWatchesOf(**intents, watch));
  EXPECT_EQ((*intents)->Size(), 3u);
  ASSERT_TRUE(ForgetWatchesOf(**intents, live));
  EXPECT_FALSE((*intents)->Get(watch.Key));
  EXPECT_TRUE((*intents)->Get(other.Key));
  EXPECT_TRUE((*intents)->Get(live.Key));
  // On disk, as a restart finds it.
  auto read = store::LoadOrderIntents(dir.File("seen.json.orders"));
  ASSERT_TRUE(read);
  EXPECT_FALSE((*read)->Get(watch.Key));
}

}  // namespace
}  // namespace zelvor::poller
