#include "store/order_intents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/log.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace order_intents_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

OrderIntent entry(std::string key) {
  return OrderIntent{.Key = std::move(key),
                     .Kind = std::string(kIntentEntry),
                     .State = std::string(kIntentSent),
                     .Slug = "alpha",
                     .SignalID = 77,
                     .ConnectionID = "c1",
                     .Symbol = "BTCUSDT",
                     .Side = "long",
                     .ClientOrderID = "zv0123",
                     .Quantity = 0.01,
                     .SentAt = base::Time::Unix(1740830400, 5),
                     .Detail = base::json::RawMessage(R"({"order":{"symbol":"BTCUSDT"}})")};
}

TEST(OrderIntents, KeptAcrossARestartInAPrivateFile) {
  zelvor::testing::TempDir dir;
  const std::string path = OrderIntentsPathFor(dir.File("seen.json"));
  EXPECT_EQ(path, dir.File("seen.json.orders"));
  {
    auto loaded = LoadOrderIntents(path);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_TRUE((*loaded)->Put(entry("entry:77:alpha")));
    OrderIntent lost = entry("entry:78:alpha");
    lost.State = std::string(kIntentUnknown);
    lost.UnknownSince = base::Time::Unix(1740830460, 0);
    lost.Checks = 3;
    ASSERT_TRUE((*loaded)->Put(lost));
    ASSERT_TRUE((*loaded)->Put(entry("entry:79:alpha")));
    ASSERT_TRUE((*loaded)->Remove("entry:79:alpha"));
    ASSERT_TRUE((*loaded)->Remove("never-there"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto again = LoadOrderIntents(path);
  ASSERT_TRUE(again) << again.error().Text();
  std::vector<OrderIntent> all = (*again)->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], entry("entry:77:alpha"));
  EXPECT_EQ(all[1].State, "unknown");
  EXPECT_EQ(all[1].Checks, 3);
  EXPECT_EQ(all[1].UnknownSince, base::Time::Unix(1740830460, 0));
  EXPECT_EQ((*again)->Get("entry:78:alpha"), all[1]);
  EXPECT_EQ((*again)->Get("entry:79:alpha"), std::nullopt);
}

// A step's intent (an order a caller answers for itself) is never simply dropped when its road
// ends it: it stays, done, with what became of the order, across a restart, until it is removed
// once done. So its caller finds it or, only when it was never written, nothing.
TEST(OrderIntents, AStepsIntentEndsDoneAndStaysUntilItsCallerLetsItGo) {
  zelvor::testing::TempDir dir;
  const std::string path = OrderIntentsPathFor(dir.File("seen.json"));
  auto step = [](std::string key) {
    OrderIntent in = entry(std::move(key));
    in.Step = "phone-1";
    in.Reason = "read timed out";  // the lost answer's, while it is read back
    return in;
  };
  struct Case {
    std::string name;
    bool stepOf;
    std::function<base::Result<void>(OrderIntents&, const std::string&)> end;
    std::optional<std::pair<std::string, std::string>> kept;  // outcome, reason
  };
  const std::vector<Case> cases = {
      {"a plain intent removed", false,
       [](OrderIntents& s, const std::string& k) { return s.Remove(k); }, std::nullopt},
      {"a plain intent ended", false,
       [](OrderIntents& s, const std::string& k) { return s.End(k, kStepNothing, "why"); },
       std::nullopt},
      {"a step removed by its road", true,
       [](OrderIntents& s, const std::string& k) { return s.Remove(k); },
       std::pair<std::string, std::string>{"ended", ""}},
      {"a step ended with what became of it", true,
       [](OrderIntents& s, const std::string& k) { return s.End(k, kStepUnsent, "never sent"); },
       std::pair<std::string, std::string>{"unsent", "never sent"}},
      {"a step's done intent let go", true,
       [](OrderIntents& s, const std::string& k) {
         if (auto r = s.End(k, kStepBooked, ""); !r) return r;
         return s.Remove(k);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto loaded = LoadOrderIntents(path);
      ASSERT_TRUE(loaded) << loaded.error().Text();
      ASSERT_TRUE((*loaded)->Put(c.stepOf ? step("k") : entry("k")));
      ASSERT_TRUE(c.end(**loaded, "k"));
    }
    auto again = LoadOrderIntents(path);
    ASSERT_TRUE(again) << again.error().Text();
    const std::optional<OrderIntent> in = (*again)->Get("k");
    ASSERT_EQ(in.has_value(), c.kept.has_value());
    if (in) {
      EXPECT_EQ(in->State, "done");
      EXPECT_EQ(in->Step, "phone-1");
      EXPECT_EQ(in->Outcome, c.kept->first);
      EXPECT_EQ(in->Reason, c.kept->second);
      ASSERT_TRUE((*again)->Remove("k"));
    }
  }
}

// Keys this build does not know are ignored, an intent that cannot be read costs only itself
// (it is moved aside), and a file that cannot be read at all is moved aside and said: the orders
// it held may stand untracked.
TEST(OrderIntents, ReadsWhatItCanAndSaysWhatIsLost) {
  timeutil::SetClockForTest([] { return base::Time::UnixNano(42); });
  zelvor::testing::TempDir dir;
  base::LogCapture logs;
  dir.Write("a.orders",
            R"({"version":1,"later":true,"intents":{)"
            R"("entry:1:alpha":{"kind":"entry","state":"sent","slug":"alpha","symbol":"BTCUSDT",)"
            R"("side":"long","quantity":1,"sent_at":"2025-03-01T12:00:00Z","new_key":[1]},)"
            R"("broken":{"kind":7},"no-kind":{"state":"sent"}}})");
  auto loaded = LoadOrderIntents(dir.File("a.orders"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  std::vector<OrderIntent> all = (*loaded)->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Key, "entry:1:alpha");
  EXPECT_EQ(all[0].Symbol, "BTCUSDT");
  EXPECT_TRUE(logs.Contains(R"(The order intent "broken" in )"));
  EXPECT_TRUE(logs.Contains(R"(The order intent "no-kind" in )"));
  EXPECT_THAT(dir.Names(), ElementsAre("a.orders", "a.orders.corrupt.42"));

  for (const std::string bytes : {"{not json", R"({"version":1})", "null"}) {
    SCOPED_TRACE(bytes);
    zelvor::testing::TempDir d;
    d.Write("b.orders", bytes);
    auto damaged = LoadOrderIntents(d.File("b.orders"));
    ASSERT_TRUE(damaged) << damaged.error().Text();
    EXPECT_THAT((*damaged)->All(), IsEmpty());
    EXPECT_THAT(d.Names(), ElementsAre("b.orders", "b.orders.corrupt.42"))
        << "moved aside, and the hold of the signals written in its place";
    EXPECT_TRUE(logs.Contains("may stand on your exchange without being tracked"));
  }
  for (const std::string bytes : {"", "  \n"}) {
    zelvor::testing::TempDir d;
    d.Write("c.orders", bytes);
    auto empty = LoadOrderIntents(d.File("c.orders"));
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->Size(), 0u);
    EXPECT_THAT(d.Names(), ElementsAre("c.orders")) << "an empty file is a first start";
  }
  timeutil::ResetClockForTest();
}

// A file written by a newer build is refused with a sentence and left as it is: this build
// could not keep what it records. (Before, its version was never read.)
TEST(OrderIntents, AFileFromANewerVersionIsRefusedAndLeftAlone) {
  zelvor::testing::TempDir dir;
  const std::string bytes = R"({"version":2,"intents":{}})";
  dir.Write("n.orders", bytes);
  auto loaded = LoadOrderIntents(dir.File("n.orders"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::Is(loaded.error(), ErrOrderIntentsFromNewerVersion));
  EXPECT_THAT(loaded.error().Text(),
              ::testing::HasSubstr("is version 2, this build understands 1"));
  EXPECT_EQ(dir.Read("n.orders"), bytes);
  EXPECT_THAT(dir.Names(), ElementsAre("n.orders"));
}

// A damaged file holds the signals of the agents it concerns -- every agent's when it does not
// say which -- across a restart, until the user ends the hold. (Before, the intents it held were
// dropped, and a signal whose order had gone out was taken for new and sent again.)
TEST(OrderIntents, ADamagedFileHoldsTheSignalsOfTheAgentsItConcerns) {
  base::LogCapture logs;
  struct Case {
    std::string name;
    std::string intents;  // the "intents" member, or a whole file when it is not an object
    bool all;
    std::set<std::string> slugs;
  };
  const std::string good =
      R"("entry:1:gamma":{"kind":"entry","state":"sent","slug":"gamma","symbol":"BTCUSDT",)"
      R"("side":"long","quantity":1,"sent_at":"2025-03-01T12:00:00Z"})";
  const Case cases[] = {
      {"a torn file", "{torn", true, {}},
      {"a signal's intent",
       "{" + good + R"(,"entry:5:alpha":{"kind":"entry","quantity":"x"}})",
       false,
       {"alpha"}},
      {"an intent naming its agent", R"({"exit:x":{"slug":"beta","state":9}})", false, {"beta"}},
      {"an intent naming none", R"({"close:BTCUSDT|long":{"state":9}})", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelvor::testing::TempDir dir;
    const std::string path = dir.File("h.orders");
    dir.Write("h.orders", c.intents.starts_with("{torn")
                              ? c.intents
                              : R"({"version":1,"intents":)" + c.intents + "}");
    for (int start = 0; start < 2; ++start) {  // the hold survives a restart
      auto loaded = LoadOrderIntents(path);
      ASSERT_TRUE(loaded) << loaded.error().Text();
      const IntentsHold hold = (*loaded)->Hold();
      EXPECT_EQ(hold.AllAgents, c.all);
      EXPECT_EQ(hold.Slugs, c.slugs);
      EXPECT_TRUE(hold.Since.has_value());
      EXPECT_FALSE(hold.Cause.empty());
      EXPECT_TRUE((*loaded)->Held("alpha") == (c.all || c.slugs.contains("alpha")));
      EXPECT_FALSE((*loaded)->Held("gamma") && !c.all) << "an intent that could be read";
    }
    EXPECT_TRUE(logs.Contains("Until you confirm in the app that you have checked them"));

    auto loaded = LoadOrderIntents(path);
    ASSERT_TRUE(loaded);
    if (c.all) {
      EXPECT_TRUE(base::Is((*loaded)->ReleaseHold("alpha").error(), ErrHoldIsForEveryAgent));
      ASSERT_TRUE((*loaded)->ReleaseHold(""));
    } else {
      ASSERT_TRUE((*loaded)->ReleaseHold(*c.slugs.begin()));
    }
    EXPECT_FALSE((*loaded)->Hold().Any());
    auto again = LoadOrderIntents(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->Hold().Any()) << "the end of the hold is written";
    EXPECT_EQ((*again)->Size(), c.name == "a signal's intent" ? 1u : 0u);
  }
}

TEST(OrderIntents, AnEmptyPathNeverTouchesTheDisk) {
  OrderIntents intents;
  ASSERT_TRUE(intents.Put(entry("k")));
  EXPECT_EQ(intents.Size(), 1u);
  ASSERT_TRUE(intents.Remove("k"));
  EXPECT_EQ(OrderIntentsPathFor(""), "");
}

}  // namespace order_intents_test
}  // namespace zelvor::store
