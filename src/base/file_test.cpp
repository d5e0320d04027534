/*
 * Runs the file functions against real temporary folders, then tests log sinks and number parsing
 * and formatting. Failures inside an atomic write are produced with the process-wide fault hook,
 * which a test has to clear before it ends. The stale-file test first learns the real name format
 * from a live write and then sweeps a folder of look-alikes, so a change to the temporary name
 * format shows up there.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strconv.h"
#include "testing/temp_dir.h"

namespace zelvor::base {
namespace file_test {

using testing::TempDir;

TEST(FileTest, AtomicWriteAndRead) {
  TempDir dir;
  const std::string p = dir.File("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600));
  auto got = ReadFile(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto names = ListDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"state.json"}) << "no temporary file is left";
}

TEST(FileTest, MissingFileIsToldApart) {
  TempDir dir;
  const std::string p = dir.File("absent");
  auto r = ReadFile(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Text(), "open " + p + ": no such file or directory");
  // A folder read as a file is a failure, but not "missing".
  auto d = ReadFile(dir.path());
  ASSERT_FALSE(d);
  EXPECT_FALSE(Is(d.error(), ErrNotExist));
  // WriteFileAtomic does not create missing folders, so opening its temporary file fails.
  EXPECT_FALSE(WriteFileAtomic(dir.File("no/such/folder/x"), "x", 0600));
}

TEST(FileTest, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string p = dir.File("vault");
  ASSERT_TRUE(WriteFileAtomic(p, "old contents", 0600));
  for (std::string step : {"write", "sync", "chmod", "rename"}) {
    // Each round stops the write just before one step; for the other steps a nil error lets it go
    // on.
    SetWriteFileAtomicFaultForTest([step](std::string_view s) {
      return s == step ? NewError("injected failure at " + std::string(s)) : Error();
    });
    auto r = WriteFileAtomic(p, "new contents that never land", 0600);
    // Cleared before the assertions, since a failed ASSERT leaves the test at once and the hook
    // would stay set for later tests.
    SetWriteFileAtomicFaultForTest(nullptr);
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(*ReadFile(p), "old contents") << step;
    EXPECT_EQ(ListDir(dir.path())->size(), 1u) << "temporary file removed after " << step;
  }
}

TEST(FileTest, MkdirAllAndPaths) {
  TempDir dir;
  const std::string deep = dir.File("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(FileExists(deep));
  EXPECT_TRUE(RemoveFile(dir.File("a/b/missing")));
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("c.json"), ".");
  EXPECT_EQ(DirName("/c.json"), "/");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c.json"), "c.json");
  EXPECT_EQ(BaseName("c.json"), "c.json");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName(""), ".");
}

// What a writer that died between creating its temporary file and renaming it leaves: only the
// temporary files of the named targets go, of this process or of one that no longer runs.
TEST(FileTest, StaleTemporaryFilesOfTheOwnTargetsAreRemoved) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("state.json"), "kept", 0600));
  // The name WriteFileAtomic really makes, seen while its file exists.
  std::optional<AtomicTempName> made;
  SetWriteFileAtomicFaultForTest([&](std::string_view step) {
    if (step != "rename") return Error();
    // ListDir may be called here, though the hook's mutex is held, because it passes through no
    // hook.
    const std::vector<std::string> names = ListDir(dir.path()).value_or(std::vector<std::string>{});
    for (const std::string& name : names) {
      if (name != "state.json") made = ParseAtomicTempName(name);
    }
    return NewError("stopped before the rename");
  });
  EXPECT_FALSE(WriteFileAtomic(dir.File("state.json"), "never", 0600));
  SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->target, "state.json");
  EXPECT_EQ(made->writer, ::getpid());

  const pid_t ended = testing::EndedProcessID();  // a writer killed mid-write
  ASSERT_GT(ended, 0);
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(ended);
  // The parent process serves as a writer that is still running.
  const std::string running = std::to_string(::getppid());
  // Each name that stays breaks a rule: a live writer, a target that is not owned, a missing
  // number group, text after the last digit, no digit right after the infix, process id 0, no
  // complete infix, or no target in front of it.
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"state.json.tmp-" + self + "-0-17", true},
      {"state.json.tmp-" + dead + "-3-12345", true},
      {"other.json.tmp-" + dead + "-1-1", true},
      {"state.json.tmp-" + running + "-0-17", false},  // its writer may be writing it now
      {"notes.txt.tmp-" + self + "-0-17", false},      // no file of this app's
      {"state.json.tmp-" + self + "-0", false},
      {"state.json.tmp-" + self + "-0-17.bak", false},
      {"state.json.tmp-x" + self + "-0-17", false},
      {"state.json.tmp-0-0-17", false},
      {"state.json.tmp", false},
      {".tmp-" + self + "-0-17", false},
      {"state.json.corrupt.1700000000", false},
      {"state.json", false},
  };
  for (const auto& c : cases) {
    // state.json already holds "kept", which the link check below relies on.
    if (c.name != "state.json") {
      ASSERT_TRUE(WriteFileAtomic(dir.File(c.name), "x", 0600));
    }
  }
  // Not a regular file: a folder and a link by a temporary file's name.
  ASSERT_TRUE(MkdirAll(dir.File("state.json.tmp-" + self + "-1-1"), 0700));
  // The link points at state.json, so following it would find a regular file and the sweep would
  // delete the link.
  ASSERT_EQ(::symlink("state.json", dir.File("state.json.tmp-" + self + "-2-2").c_str()), 0);

  StaleTempSweep swept = RemoveStaleAtomicTemps(dir.path(), [](std::string_view target) {
    return target == "state.json" || target == "other.json";
  });
  EXPECT_FALSE(swept.err) << swept.err.Text();
  std::vector<std::string> want_removed;
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(dir.File(c.name)), !c.removed) << c.name;
    if (c.removed) want_removed.push_back(c.name);
  }
  // The sweep visits names in ListDir's sorted order, while the table is unsorted.
  std::sort(want_removed.begin(), want_removed.end());
  EXPECT_EQ(swept.removed, want_removed);
  EXPECT_TRUE(FileExists(dir.File("state.json.tmp-" + self + "-1-1")));
  // Reading "kept" through the link shows that both the link and its target survived.
  EXPECT_EQ(*ReadFile(dir.File("state.json.tmp-" + self + "-2-2")), "kept");

  // owned accepts everything here, so only the missing folder keeps the result empty.
  StaleTempSweep none =
      RemoveStaleAtomicTemps(dir.File("absent"), [](std::string_view) { return true; });
  EXPECT_TRUE(none.removed.empty());
  EXPECT_FALSE(none.err);
}

TEST(LogTest, LinesCarryTheDatePrefixAndReachSinks) {
  std::vector<std::string> lines;
  // The lambda refers to lines, so the sink must be removed before lines goes away.
  auto id = AddLogSink([&](std::string_view l) { lines.emplace_back(l); });
  {
    // The capture sees the message without the date prefix, while the sink gets it with the
    // prefix.
    LogCapture capture;
    Logf("[desktop] %s %d", "hello", 3);
    EXPECT_TRUE(capture.Contains("[desktop] hello 3"));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], "[desktop] hello 3");
  }
  RemoveLogSink(id);
  ASSERT_EQ(lines.size(), 1u);
  // "2026/12/14 13:45:01 [desktop] hello 3"
  ASSERT_EQ(lines[0].size(), 20u + 17u);
  // The date, a space, the time and a space take 10 + 1 + 8 + 1 = 20 characters; the message takes
  // 17.
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(20), "[desktop] hello 3");
}

TEST(StrconvTest, ParseAndFormat) {
  EXPECT_EQ(*ParseFloat("1e-8"), 1e-8);
  EXPECT_EQ(*ParseFloat("-12.5"), -12.5);
  EXPECT_EQ(*ParseFloat("+Inf"), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(ParseFloat(""));
  EXPECT_FALSE(ParseFloat("0x10"));
  EXPECT_FALSE(ParseFloat("1.5 "));
  EXPECT_EQ(ParseFloat("abc").error().Text(),
            "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_TRUE(Is(ParseFloat("1e999").error(), ErrRange));
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // One above the largest std::int64_t, whereas the value before it is exactly the smallest.
  EXPECT_TRUE(Is(ParseInt("9223372036854775808").error(), ErrRange));
  EXPECT_FALSE(ParseInt("12a"));
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(*ParseBool("True"), true);
  EXPECT_FALSE(ParseBool("yes"));
  EXPECT_EQ(FormatFloat(1e-7, 'e', -1), "1e-07");
  EXPECT_EQ(FormatFloat(1e21, 'f', -1), "1000000000000000000000");
  // Precision -1 asks for the shortest digits that read back as the same value, here as a 32-bit
  // float.
  EXPECT_EQ(FormatFloat(0.1, 'f', -1, 32), "0.1");
  EXPECT_EQ(FormatFloat(123.456, 'f', 1), "123.5");
  // A precision past the exact value's digits only adds zeros.
  const std::string tenth = "000000000000000055511151231257827021181583404541015625";
  // The double nearest 0.1 has 55 significant digits: the leading 1 and the 54 in tenth. 'e' fills
  // the remaining 1146 places with zeros, while 'g' drops them.
  EXPECT_EQ(FormatFloat(0.1, 'e', 1200),
            "1." + tenth + std::string(1200 - tenth.size(), '0') + "e-01");
  EXPECT_EQ(FormatFloat(0.1, 'g', 1200), "0.1" + tenth);
}

}  // namespace file_test
}  // namespace zelvor::base
