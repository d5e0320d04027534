/*
 * Checks that seen markers survive restarts, damaged files and failed writes without old work
 * becoming new again. Most tests write a file into a temporary directory, load it, then compare
 * both the answers of the loaded object and the exact bytes on disk. Loading the same path a
 * second time stands for a restart, since the new object knows only what was written. The fixture
 * fixes the clock and captures the log, so names of moved files and logged messages can be
 * predicted; a hook on atomic writes counts them or makes one step fail.
 */
#include "store/seen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace seen_test {

// Counts the atomic writes that reach the disk.
class WriteCounter {
 public:
  // Counting at the "rename" step gives one count per write that gets that far. The hook holds
  // this object's address, so the destructor has to remove it before the counter is gone.
  WriteCounter() {
    base::SetWriteFileAtomicFaultForTest([this](std::string_view step) {
      if (step == "rename") ++writes_;
      // An empty error means no fault, so the write goes on as usual.
      return base::Error();
    });
  }
  ~WriteCounter() { base::SetWriteFileAtomicFaultForTest(nullptr); }
  int writes() const { return writes_; }

 private:
  int writes_ = 0;
};

std::string numbered(std::string prefix, int i) { return prefix.append(std::to_string(i)); }

class SeenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file moved aside gets the clock's nanoseconds as its suffix, so with 99 the name is always
    // seen.json.corrupt.99.
    timeutil::SetClockForTest([] { return base::Time::UnixNano(99); });
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    // Runs even when a failed ASSERT leaves a test early, so an installed fault cannot reach the
    // next test.
    base::SetWriteFileAtomicFaultForTest(nullptr);
  }
  std::string path() const { return dir_.File("seen.json"); }

  zelvor::testing::TempDir dir_;
  base::LogCapture logs_;
};

TEST_F(SeenTest, HighestProcessedIdPerSlug) {
  auto loaded = LoadSeen(path());
  ASSERT_TRUE(loaded);
  Seen& seen = **loaded;
  EXPECT_TRUE(seen.IsNew("a", 5));
  seen.Mark("a", 7);
  EXPECT_FALSE(seen.IsNew("a", 7));
  EXPECT_TRUE(seen.IsNew("a", 8));
  seen.Mark("a", 3);
  EXPECT_EQ(seen.Highest("a"), 7) << "never lowered";
  EXPECT_TRUE(seen.IsNew("b", 1)) << "slugs are separate";
  // IsNew rejects these ids before it looks at any marker; the slug "fresh", which has none, shows
  // that, as any positive id would be new there.
  for (std::int64_t id : {0, -1}) {
    EXPECT_FALSE(seen.IsNew("a", id));
    EXPECT_FALSE(seen.IsNew("fresh", id));
  }
  EXPECT_FALSE(seen.MarkersLost());
  EXPECT_FALSE(seen.Lost("a"));

  EXPECT_FALSE(base::FileExists(path())) << "Mark alone writes nothing";
  ASSERT_TRUE(seen.Save());
  EXPECT_EQ(dir_.Read("seen.json"), R"({"high":{"a":7}})");
  seen.Mark("a", 9);
  EXPECT_EQ(dir_.Read("seen.json"), R"({"high":{"a":7}})");

  // The mark of 9 was never saved, so the new object starts from 7 and takes 8 as new, which the
  // first object would refuse.
  auto again = LoadSeen(path());
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->IsNew("a", 7));
  EXPECT_TRUE((*again)->IsNew("a", 8));
}

TEST_F(SeenTest, FilesWithNothingInThem) {
  // Each of these decodes without error into an empty map, so it counts as intact: nothing is
  // moved aside and no marker is lost. A file of zero bytes is treated differently, as a loss.
  for (const char* file : {"null", "{}", R"({"high":null})"}) {
    SCOPED_TRACE(file);
    dir_.Write("seen.json", file);
    auto seen = LoadSeen(path());
    ASSERT_TRUE(seen);
    EXPECT_TRUE((*seen)->IsNew("a", 1));
    EXPECT_FALSE((*seen)->MarkersLost());
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"seen.json"});
  }
  // Reading a directory fails with something other than a missing file, so the load itself fails
  // instead of reporting lost markers.
  ASSERT_TRUE(base::MkdirAll(dir_.File("folder"), 0700));
  auto unreadable = LoadSeen(dir_.File("folder"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "read " + dir_.File("folder") + ": is a directory");
  EXPECT_FALSE(LoadSeenProtection(dir_.File("folder")));
}

TEST_F(SeenTest, ADamagedFileLosesNoSignalToReExecution) {
  // A cut-off document, an id of the wrong type, an array in place of the object, and an empty
  // file. The first three are moved aside; the empty one stays at its path.
  const char* damaged[] = {R"({"high":{"agent-a":41,"agent-b)", R"({"high":{"agent-a":"41"}})",
                           "[1]", ""};
  for (const char* file : damaged) {
    SCOPED_TRACE(file);
    // A new directory per case, because the fixed clock gives every moved file the same suffix and
    // the listing is compared exactly.
    zelvor::testing::TempDir dir;
    const std::string p = dir.File("seen.json");
    dir.Write("seen.json", file);
    auto loaded = LoadSeen(p);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    Seen& seen = **loaded;
    if (*file != '\0') {
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"seen.json", "seen.json.corrupt.99"}));
      EXPECT_EQ(dir.Read("seen.json.corrupt.99"), file) << "kept aside, not overwritten";
      EXPECT_TRUE(logs_.Contains("[desktop] The seen-signal file " + p + " could not be read ("));
      EXPECT_TRUE(logs_.Contains("It was moved to " + p + ".corrupt.99 and kept there."));
      // The loss is on disk before any pass saves: a restart now still knows it.
      EXPECT_EQ(dir.Read("seen.json"), R"({"high":{},"markers_lost":true})");
      // This load decodes a valid file, so the lost state comes from its markers_lost key alone.
      auto early = LoadSeen(p);
      ASSERT_TRUE(early);
      EXPECT_TRUE((*early)->Lost("agent-a"));
      EXPECT_FALSE((*early)->IsNew("agent-a", 1));
    } else {
      // Nothing is written for an empty file at load: it stays in place, and another load would
      // find the same loss again.
      EXPECT_TRUE(logs_.Contains("[desktop] The seen-signal file " + p + " is empty"));
    }
    EXPECT_TRUE(seen.MarkersLost());
    EXPECT_TRUE(seen.Lost("agent-a"));
    EXPECT_FALSE(seen.IsNew("agent-a", 1)) << "nothing is new while the marker is lost";
    EXPECT_FALSE(seen.IsNew("agent-a", 1000000));

    // The poll reads agent-a's list (newest 45) and restores it; agent-b's page failed.
    seen.RestoreLost("agent-a", 45);
    EXPECT_FALSE(seen.Lost("agent-a"));
    EXPECT_FALSE(seen.IsNew("agent-a", 45));
    EXPECT_TRUE(seen.IsNew("agent-a", 46));
    EXPECT_TRUE(seen.Lost("agent-b"));
    // With 0 no highest id is stored, so agent-c is missing under "high" below and appears only in
    // restored_slugs. That entry is what makes its id 1 new after the restart.
    seen.RestoreLost("agent-c", 0);  // an agent without signals
    EXPECT_TRUE(seen.IsNew("agent-c", 1));
    ASSERT_TRUE(seen.Save());
    EXPECT_EQ(
        dir.Read("seen.json"),
        R"({"high":{"agent-a":45},"markers_lost":true,"restored_slugs":["agent-a","agent-c"]})");

    // A restart before the recovery ended keeps it.
    auto restarted = LoadSeen(p);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE((*restarted)->Lost("agent-b"));
    EXPECT_FALSE((*restarted)->IsNew("agent-b", 3));
    EXPECT_TRUE((*restarted)->IsNew("agent-a", 46));
    EXPECT_TRUE((*restarted)->IsNew("agent-c", 1));

    (*restarted)->RestoreLost("agent-b", 12);
    (*restarted)->FinishRecovery();
    EXPECT_FALSE((*restarted)->MarkersLost());
    EXPECT_TRUE((*restarted)->IsNew("agent-new", 1)) << "after recovery a new agent is new";
    ASSERT_TRUE((*restarted)->Save());
    // The recovery keys are left out once nothing is lost, and agent-c leaves no trace since it
    // never had an id.
    EXPECT_EQ(dir.Read("seen.json"), R"({"high":{"agent-a":45,"agent-b":12}})");
    EXPECT_FALSE((*LoadSeen(p))->MarkersLost());
  }
}

TEST_F(SeenTest, ALossThatCannotBeWrittenIsLogged) {
  dir_.Write("seen.json", "{");
  // The message about an unwritten loss is logged only after the damaged file was moved aside, so
  // this fault hits the write of the replacement. The load still succeeds, with the loss held in
  // memory.
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  auto loaded = LoadSeen(path());
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE((*loaded)->MarkersLost());
  EXPECT_TRUE(
      logs_.Contains("[desktop] The loss of the seen-signal markers could not be written "
                     "to " +
                     path() + " (disk full)."));
}

TEST_F(SeenTest, AFailedSaveIsReturnedAndTheOldFileStays) {
  auto loaded = LoadSeen(path());
  ASSERT_TRUE(loaded);
  (*loaded)->Mark("a", 1);
  ASSERT_TRUE((*loaded)->Save());
  (*loaded)->Mark("a", 2);
  // Failing before the rename leaves the previous file in place, and the directory listing shows
  // that no temporary file remains.
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "sync" ? base::NewError("i/o error") : base::Error();
  });
  base::Result<void> r = (*loaded)->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o error");
  EXPECT_EQ(dir_.Read("seen.json"), R"({"high":{"a":1}})");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"seen.json"});
  // The failed save does not undo the mark in memory. A restart would read 1 from the file and
  // take 2 as new.
  EXPECT_FALSE((*loaded)->IsNew("a", 2));
}

TEST_F(SeenTest, ProtectionMarkersPerSlugAndEventType) {
  auto loaded = LoadSeenProtection(dir_.File("protection-seen.json"));
  ASSERT_TRUE(loaded);
  SeenProtection& seen = **loaded;
  ASSERT_TRUE(seen.Mark("agent", "stop_moved", "1"));
  EXPECT_TRUE(seen.Has("agent", "stop_moved", "1"));
  EXPECT_FALSE(seen.Has("agent", "partial_close", "1"));
  EXPECT_FALSE(seen.Has("other", "stop_moved", "1"));
  EXPECT_EQ(dir_.Read("protection-seen.json"), R"({"order":{"agent:stop_moved":["1"]}})");
  {
    // Installed after the first mark, so it sees only the repeated one, which returns before the
    // file is written.
    WriteCounter counter;
    ASSERT_TRUE(seen.Mark("agent", "stop_moved", "1"));
    EXPECT_EQ(counter.writes(), 0) << "an id marked twice is written once";
  }
  auto again = LoadSeenProtection(dir_.File("protection-seen.json"));
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Has("agent", "stop_moved", "1"));
}

TEST_F(SeenTest, ProtectionMarkersKeepTheNewest500) {
  // No path, so the 501 marks stay in memory.
  SeenProtection seen;
  for (int i = 1; i <= 501; ++i) ASSERT_TRUE(seen.Mark("a", "t", numbered("e", i)));
  EXPECT_FALSE(seen.Has("a", "t", "e1")) << "the 501st id evicts the first";
  EXPECT_TRUE(seen.Has("a", "t", "e2"));
  EXPECT_TRUE(seen.Has("a", "t", "e501"));

  // A file holding 600 ids under one key loads all 600 and keeps that length.
  std::string file = R"({"order":{"a:t":[)";
  for (int i = 1; i <= 600; ++i) file += (i > 1 ? ",\"" : "\"") + numbered("x", i) + "\"";
  file += "]}}";
  dir_.Write("p.json", file);
  auto loaded = LoadSeenProtection(dir_.File("p.json"));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)->Has("a", "t", "x1"));
  EXPECT_TRUE((*loaded)->Has("a", "t", "x600"));
  // The list grows to 601, above the cap of 500, and one id is dropped from the front: x1 goes and
  // 600 remain. Loading never trims.
  ASSERT_TRUE((*loaded)->Mark("a", "t", "new"));
  EXPECT_FALSE((*loaded)->Has("a", "t", "x1"));
  EXPECT_TRUE((*loaded)->Has("a", "t", "x2"));
  auto reread = LoadSeenProtection(dir_.File("p.json"));
  ASSERT_TRUE(reread);
  int kept = 0;
  for (int i = 1; i <= 600; ++i) kept += (*reread)->Has("a", "t", numbered("x", i)) ? 1 : 0;
  // x2 to x600 are 599 ids; "new" is the 600th.
  EXPECT_EQ(kept, 599);
  EXPECT_TRUE((*reread)->Has("a", "t", "new"));
}

TEST_F(SeenTest, ADamagedProtectionFileAppliesNoOldEventTwice) {
  dir_.Write("p.json", R"({"order":{"agent:stop_moved":[1,2]}})");  // ids must be strings
  auto loaded = LoadSeenProtection(dir_.File("p.json"));
  ASSERT_TRUE(loaded);
  SeenProtection& seen = **loaded;
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"p.json", "p.json.corrupt.99"}));
  EXPECT_EQ(dir_.Read("p.json"), R"({"order":{},"markers_lost":true})");
  EXPECT_TRUE(logs_.Contains("[desktop] The seen-protection file"));
  EXPECT_TRUE(seen.MarkersLost());
  EXPECT_TRUE(seen.Has("agent", "stop_moved", "anything")) << "counts as applied while lost";

  // Both events are recorded and the file is written in the same call, so no separate save is
  // needed before the restart below.
  ASSERT_TRUE(seen.RestoreLost("agent", {{"stop_moved", "1"}, {"partial_close", "2"}}));
  EXPECT_FALSE(seen.Lost("agent"));
  EXPECT_TRUE(seen.Has("agent", "stop_moved", "1"));
  EXPECT_TRUE(seen.Has("agent", "partial_close", "2"));
  EXPECT_FALSE(seen.Has("agent", "stop_moved", "3")) << "a newer event is applied";
  // Never marked: it counts as applied only because "other" has not been restored.
  EXPECT_TRUE(seen.Has("other", "stop_moved", "1"));
  EXPECT_EQ(dir_.Read("p.json"),
            R"({"order":{"agent:partial_close":["2"],"agent:stop_moved":["1"]},)"
            R"("markers_lost":true,"restored_slugs":["agent"]})");
  auto restarted = LoadSeenProtection(dir_.File("p.json"));
  ASSERT_TRUE(restarted);
  EXPECT_TRUE((*restarted)->Lost("other"));
  EXPECT_FALSE((*restarted)->Lost("agent"));

  // Unlike Seen, this writes the file itself. "other" was never restored, so its events stop
  // counting as applied from here on.
  ASSERT_TRUE((*restarted)->FinishRecovery());
  EXPECT_FALSE((*restarted)->Has("other", "stop_moved", "1"));
  EXPECT_EQ(dir_.Read("p.json"),
            R"({"order":{"agent:partial_close":["2"],"agent:stop_moved":["1"]}})");
}

}  // namespace seen_test
}  // namespace zelvor::store
