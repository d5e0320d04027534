// The account simulation in the suite: a fixed set of seeds per venue, and every sequence it has
// found, each a case of its own. A failure prints the rule that broke, the seed and the shrunk
// sequence, one line a step, and the replay file's text.
//
// The same binary explores for as long as it is given (scripts/simulate drives it):
//   ACCOUNT_SIM_FOR=30m       run new seeds for that long
//   (--gtest_filter=AccountSimulation.Explore) ACCOUNT_SIM_WORKER=i, ACCOUNT_SIM_WORKERS=n   this
//   worker takes every nth seed from the ith ACCOUNT_SIM_FIRST_SEED=s  the seeds start after s
//   (default: 1000) ACCOUNT_SIM_OUT=dir       where each failure's replay file goes
//   ACCOUNT_SIM_COMMIT=hash   the commit written into each replay file
//   ACCOUNT_SIM_SHRINK_PER_RULE=n  shrinks and writes the first n failures of each rule (3)
//   ACCOUNT_SIM_VENUES=spot,futures,deribit  the venues to run (default: all)
//   ACCOUNT_SIM_LIST=1        tells the verdict of every sequence
//   ACCOUNT_SIM_SET_ASIDE="rule;rule"  runs on past the rules named (their beginnings)
//   ACCOUNT_SIM_REPLAY=file   replays one file (--gtest_filter=AccountSimulation.Replay)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/sim/account_sim.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"

namespace zelvor::app::sim {
namespace {

// Reads one setting from the environment for the Replay and Explore tests. A variable that is set
// but empty counts as unset, so ACCOUNT_SIM_FOR= skips Explore just as leaving it out does, and
// the std::stoull calls below never meet an empty text from here as long as their fallback is a
// number. The result is a copy of its own and does not point into the environment.
std::string envOr(const char* name, std::string fallback) {
  // getenv gives a null pointer for a name that is not set, so the pointer has to be tested before
  // its first character is read.
  const char* v = std::getenv(name);
  // The order of the two tests matters: the left one guards the dereference in the right one. For
  // ACCOUNT_SIM_WORKERS=4 this gives "4"; for ACCOUNT_SIM_WORKERS= the first character is the
  // terminator, and the fallback "1" is returned.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Runs the seed's sequence; on a failure shrinks it and tells what broke.
void expectSeedHolds(Venue venue, std::uint64_t seed) {
  // The steps are kept in a variable because they are needed twice: for the run, and, if it fails,
  // as the starting point that Shrink removes steps from.
  const std::vector<std::string> steps = Generate(venue, seed);
  // One run decides. There is no second try on a failure, so a seed in the fixed lists has to hold
  // every time it is run, not just most times.
  const Verdict v = RunSequence(venue, steps);
  // A seed that holds costs one run and prints nothing. Shrinking, which may cost up to 24 runs
  // more, is paid for only after a failure.
  if (!v.failed) return;
  // Filled in by Shrink. It is a separate verdict from v because the step number and the log
  // belong to a particular sequence: a failure that showed after step 12 of the full list may show
  // after step 3 of the shrunk one.
  Verdict last;
  // The first verdict goes in so that Shrink knows which rule the shorter sequence must still
  // break; a shorter list that breaks some other rule does not count. The 24 bounds the extra
  // runs, which keeps a failing build from growing without limit, so the result is the shortest
  // list found within it and perhaps not the shortest there is.
  const std::vector<std::string> shrunk = Shrink(venue, steps, v, 24, &last);
  // ADD_FAILURE records the failure without leaving the function or the test, so the remaining
  // seeds of the share still run and one build can report several broken seeds. The description is
  // made from last and shrunk together: pairing v with shrunk would mark a step by its number in
  // the longer list. The text after "replay file:" can be saved as it stands and run through the
  // Replay test.
  ADD_FAILURE() << VenueName(venue) << " seed " << seed << " " << Describe(last, shrunk)
                << "replay file:\n"
                << ReplayText(venue, seed, shrunk) << "the program's log:\n"
                << last.log;
}

// The seeds the suite runs on every build, in shares that run side by side: sequences on which
// the program holds today, between them every kind of step and fault.
const std::vector<std::uint64_t> kSpotSeeds[] = {{1, 3, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14}};
// Three shares for futures, against two for each of the other venues. The index of a share is
// written into the test that runs it, so a new share needs a new TEST as well: without one, its
// seeds are listed here but never run. The numbers need not be consecutive. They mean something
// only through Generate, so a change to what Generate makes of a seed changes which sequences
// these lists stand for, and they then have to be tried anew.
const std::vector<std::uint64_t> kFuturesSeeds[] = {{1, 5, 7, 13}, {15, 16, 17}, {18, 19, 20}};
// The same number may appear for more than one venue, as 1, 9 and 10 do here and in the spot list.
// They are separate cases, because the venue is passed to Generate and to RunSequence along with
// the seed.
const std::vector<std::uint64_t> kDeribitSeeds[] = {{1, 9, 10}, {11, 16, 18}};

// Each share is a TEST of its own because the test is the unit a runner can filter and start in a
// separate process. Kept in one loop, all the spot seeds would have to run one after the other.
TEST(AccountSimulation, FixedSeedsHoldOnSpotFirstShare) {
  // Expects share 0 to exist. A failing seed is recorded inside expectSeedHolds and the loop goes
  // on, so one bad seed does not hide the ones after it.
  for (std::uint64_t seed : kSpotSeeds[0]) expectSeedHolds(Venue::kSpot, seed);
}
// Runs the other half of the spot list. The two spot tests have no seed in common, so they can be
// run in either order, or one of them alone, without repeating or missing a sequence.
TEST(AccountSimulation, FixedSeedsHoldOnSpotSecondShare) {
  // Share 1 is the last for spot. An index past it would read beyond the array, as the array has
  // no bounds check of its own.
  for (std::uint64_t seed : kSpotSeeds[1]) expectSeedHolds(Venue::kSpot, seed);
}
// The futures seeds are split over three tests of four, three and three seeds, so the longest
// share is one seed longer than the others.
TEST(AccountSimulation, FixedSeedsHoldOnFuturesFirstShare) {
  // The venue given here has to match the list the seeds come from. A seed was put in a list
  // because its sequence holds on that venue; run on another venue it is a different sequence that
  // was not chosen for this.
  for (std::uint64_t seed : kFuturesSeeds[0]) expectSeedHolds(Venue::kFutures, seed);
}
// Holds seeds 15, 16 and 17. When a failure names one of these, --gtest_filter with this test's
// name reruns just this share.
TEST(AccountSimulation, FixedSeedsHoldOnFuturesSecondShare) {
  // The steps are built anew from the seed on each run, and nothing is carried over in this loop
  // from one seed to the next.
  for (std::uint64_t seed : kFuturesSeeds[1]) expectSeedHolds(Venue::kFutures, seed);
}
// Seeds 18, 19 and 20 complete the futures list; together the three futures tests cover each index
// of kFuturesSeeds once.
TEST(AccountSimulation, FixedSeedsHoldOnFuturesThirdShare) {
  // Index 2 is the end of kFuturesSeeds. If the shares are ever merged to two, this test has to go
  // with the third one.
  for (std::uint64_t seed : kFuturesSeeds[2]) expectSeedHolds(Venue::kFutures, seed);
}
// Deribit's steps are worded differently from those of the other two venues, for instance "enter
// alpha" and "close alpha half" in the cases below where spot and futures have "signal alpha buy",
// so its seeds exercise a road of their own.
TEST(AccountSimulation, FixedSeedsHoldOnDeribitFirstShare) {
  // As on the other venues, the seed printed on a failure together with the venue is enough to
  // make the full sequence again through Generate.
  for (std::uint64_t seed : kDeribitSeeds[0]) expectSeedHolds(Venue::kDeribit, seed);
}
// The last of the fixed shares. The seven of them are what an ordinary build runs of generated
// sequences; Explore adds others only when it is given a time.
TEST(AccountSimulation, FixedSeedsHoldOnDeribitSecondShare) {
  // A sequence here may cost one run when it holds and up to 25 when it does not: the first one
  // and the 24 that shrinking may use.
  for (std::uint64_t seed : kDeribitSeeds[1]) expectSeedHolds(Venue::kDeribit, seed);
}

// A seed gives the same steps every time, and a replay file reads back as written.
TEST(AccountSimulation, ASeedAndAReplayFileGiveTheSameSteps) {
  // Checked on each venue because Generate and the replay text both depend on it: a step or a
  // venue name that did not survive writing and reading on one venue would go unnoticed if only
  // another were tried.
  for (Venue venue : {Venue::kSpot, Venue::kFutures, Venue::kDeribit}) {
    // 77 is in none of the fixed lists above. This test only builds and compares text; it never
    // runs the sequence, so whether the program holds on it does not matter here.
    const std::vector<std::string> steps = Generate(venue, 77);
    // A second call in the same process has to give the same list. Leftover state from the first
    // call, such as a random generator shared between calls, would show here. The printed seed of
    // a failure is worth nothing without this.
    EXPECT_EQ(steps, Generate(venue, 77));
    // The counterpart of the check above: a Generate that ignored its seed would pass that one
    // with ease, and the fixed lists and Explore would then run a single sequence over and over.
    EXPECT_NE(steps, Generate(venue, 78));
    // Keeps the comparisons below from being met by next to nothing. Two empty lists are equal,
    // and an empty list would also come back from a replay file unharmed.
    EXPECT_GE(steps.size(), 10u);
    // Writes the replay text and reads it back at once, so the two functions are held to each
    // other's format. A step that gained or lost a space, or a last line that was dropped on the
    // way, shows in the comparison of the steps below.
    const std::optional<Replay> r = ParseReplay(ReplayText(venue, 77, steps));
    // ParseReplay gives an empty optional for text it cannot read. The check has to be the fatal
    // kind, because the lines after it reach through r, and doing that on an empty optional is
    // undefined.
    ASSERT_TRUE(r);
    // Read back from the venue's name in the text. The name and its reading have to be each
    // other's inverse for this to hold, which the loop tries for all three.
    EXPECT_EQ(r->venue, venue);
    // The seed is carried along with the steps, so a replay file still tells where its sequence
    // came from even when the steps in it have been shrunk and no longer equal what the seed
    // gives.
    EXPECT_EQ(r->seed, 77u);
    // Compares the whole list, element by element and in order. Order is part of a sequence's
    // meaning: a fault listed before a signal can strike that signal's orders, the same fault
    // listed after it cannot strike what has already happened.
    EXPECT_EQ(r->steps, steps);
    // A file with a seed and no steps replays the seed's.
    const std::optional<Replay> bySeed = ParseReplay("venue " + VenueName(venue) + "\nseed 77\n");
    // Fatal for the same reason as the check on r. It also settles that a text with a venue and a
    // seed, and not one step line, counts as a readable file and not as an empty or broken one.
    ASSERT_TRUE(bySeed);
    // The reader has to call on the generator here: the text holds no steps, so the list can only
    // come from seed 77 and the venue. This lets a person replay a seed from a file of two lines,
    // at the price that such a file changes its meaning whenever Generate does, which a file with
    // its steps written out does not.
    EXPECT_EQ(bySeed->steps, steps);
  }
  // The line is a step as the other replay texts have it, and only the venue is absent. The reader
  // must refuse it and not fall back on the default venue of Replay, which is kSpot: a futures
  // sequence without its first line would otherwise run on the wrong account and might well hold.
  EXPECT_FALSE(ParseReplay("signal alpha buy\n")) << "a file names its venue";
}

// A sequence the simulation found, kept as a case, with the rule it broke when found. An open
// one shows a fault not yet fixed: it is run and its verdict told, but it fails the suite only
// once it is marked fixed (open = false), which the change that fixes the fault does.
struct Found {
  // What goes wrong in the sequence, in words. It labels a failure through SCOPED_TRACE and the
  // message for an open case. It is not a key: the same name stands on both a futures and a
  // Deribit case below, so look a case up by its name and its replay text together.
  std::string name;
  // Decides how expectFoundHold treats the outcome. While true, the case is run and its verdict
  // goes to stderr, whatever it is; once false, any broken rule fails the suite. The entries below
  // are filled in by position, in the order name, open, rule, replay, so a new field put between
  // these would shift the meaning of each entry.
  bool open = false;
  std::string rule;    // the rule it broke when found
  std::string replay;  // the replay file's text
};

// Gives the one table that the three Found tests share; each of them picks its venue's cases by
// reading the replay text. The cases carry their steps written out and no seed line, so they go on
// testing the same events when Generate changes. To add one, append an entry with the venue line
// first and one step a line, each ended by a newline. The headings group the cases loosely: spot
// and futures cases also stand below the Deribit one, and they still run under their own venue.
const std::vector<Found>& foundSequences() {
  // A static inside the function is built on the first call and kept until the program ends, so
  // the later calls pay nothing, and the table does not depend on the order in which globals of
  // other files are set up. Within a case the lines are the order of events. In the first one,
  // "fault stop late 1h" stands before "signal alpha buy", so the delay is in force when that
  // entry's stop is placed; then the user buys 0.02 and the agent sells.
  static const std::vector<Found> kFound = {
      // Binance spot.
      {"a stop that lands after the read-back window locks the user's own coins", false,
       "the user's own is never locked (after its own close)",
       "venue spot\nfault stop late 1h\nsignal alpha buy\nuser buy 0.02\nsignal alpha sell\n"},
      {"a stop that lands after the read-back window rests with no record naming it", false,
       "every order that may rest is named on disk",
       "venue spot\nfault stop late 10m\nsignal alpha buy\nfault order answer lost\n"
       "user buy 0.01\n"},
      {"an exit beside a stop whose cancel is refused sells the user's free coins", false,
       "the user's own is never locked (after its own close)",
       "venue spot\nuser buy 0.02\nfault cancel refused -2011 x3\nuser buy 0.01\n"
       "signal beta buy\nsignal beta exit\n"},
      {"a half exit beside a stop whose cancel is refused sells the user's free coins", false,
       "the user's own is never locked",
       "venue spot\nfault cancel refused 503 x2\nuser buy 0.02\nsignal alpha buy\n"
       "signal alpha half\n"},
      {"an entry booked after the user sold it by hand while the program was down", false,
       "no entry the user closed by hand is booked",
       "venue spot\ncrash after venue request 1\nsignal beta buy\nuser close\n"},
      {"a stop that lands after its holding's close locks the user's coins while its cancels "
       "are dropped",
       false, "the user's own is never locked (after its own close)",
       "venue spot\nfault stop late 10m\nsignal beta buy\nsignal beta exit\nuser buy 0.02\n"
       "fault cancel refused drop x4\nuser buy 0.02\n"},
      {"a late stop placed after its lateness came due was held to the end, past its record's "
       "silence limit, and locked the user's coins",
       false, "the user's own is never locked",
       "venue spot\nfault stop late 5s\nsignal beta buy\nuser buy 0.02\nwait 8d\n"
       "signal beta half\nfault stop late 90s\n"},
      {"a record whose stop lands late outlives the user's close by hand (spot)", false,
       "no record outlives the user's close by hand",
       "venue spot\nfault stop late 1h\nsignal beta buy\nuser close\nsignal alpha buy\n"},
      {"a half exit beside a stop that lands late locks the user's coins", false,
       "the user's own is never locked",
       "venue spot\nfault stop late 1h\nsignal beta buy\nprice 107\nuser buy 0.02\nsignal beta "
       "half\n"},
      {"a stop that lands late after the user's close by hand locks the user's later coins", false,
       "the user's own is never locked (after the user's close by hand)",
       "venue spot\nfault stop late 10m\nsignal alpha buy\nuser close\nuser buy 0.02\n"},
      {"a sale capped to a free balance read with rounding noise leaves one lot step of the "
       "holding behind",
       false, "each record equals what the venue holds",
       "venue spot\nsignal beta buy\nuser buy 0.01\nsignal alpha buy\nfault cancel refused 503 x4\n"
       "fault stop late 1h\nsignal beta half\nsignal beta half\nuser sell 0.01\n"
       "signal beta exit\n"},
      // The user's close by hand sold only what was free as it went out: an exit the passes after
      // it carried out, which took this app's stop off its coins first, sold this app's own.
      {"an exit read back after a lost answer sells its own coins after the user's close", false,
       "the user's own is never sold (after the user's close by hand)",
       "venue spot\nsignal alpha buy\nfault order refused 503\nsignal alpha exit\n"
       "user buy 0.005\nuser close\n"},
      {"a half exit read back after a lost answer keeps its stop on its own coins after the user's "
       "close",
       false, "the user's own is never locked (after its own close)",
       "venue spot\nsignal beta buy\nfault order refused 503\nsignal beta half\n"
       "user buy 0.005\nuser close\n"},
      {"an exit that waited on a refused cancel sells its own coins after the user's close", false,
       "no connection sells another's share (after the user's close by hand)",
       "venue spot\nfault cancel refused 429 x2\nsignal beta buy\nsignal alpha buy\n"
       "user buy 0.005\nsignal beta exit\nuser close\n"},
      {"a stop that lands late after a crash right after it went out locks the user's coins "
       "beside the stop placed anew at the restart",
       false, "the user's own is never locked",
       "venue spot\nfault stop late 10m\ncrash after venue request 2\nsignal alpha buy\nrestart\n"
       "user buy 0.02\n"},
      {"a stop that lands late after crashes around an entry and its exit locks the user's later "
       "coins",
       false, "the user's own is never locked (after its own close)",
       "venue spot\nuser buy 0.01\nfault stop late 10m\ncrash after write 7\nrestart\n"
       "signal alpha buy\nsignal alpha exit\ncrash after venue request 2\nuser buy 0.005\n"
       "user buy 0.01\nrestart\nfault order refused 429\n"},
      {"a stop that lands ten minutes late after a half exit waited out its minute locks the "
       "user's coins",
       false, "the user's own is never locked",
       "venue spot\nfault stop late 10m\nsignal alpha buy\nuser buy 0.01\nuser buy 0.005\n"
       "signal beta buy\nfault venue down x3\nfault order refused 503\nsignal alpha half\n"
       "signal beta buy\nsignal alpha buy\n"},
      {"a record whose exit was read back as not done outlives the user's close beside another "
       "connection's stop",
       false, "no record outlives the user's close by hand",
       "venue spot\nsignal alpha buy\nsignal beta buy\nrestart\nfault order refused 503\n"
       "signal alpha exit\ncrash after venue request 1\nuser close\nsignal beta buy\n"},
      {"a stop that lands late after the user's sale and the exit leaves a record the venue does "
       "not hold",
       false, "each record equals what the venue holds",
       "venue spot\nuser buy 0.01\nfault stop late 10m\nsignal alpha buy\nuser sell 0.01\nsignal "
       "alpha exit\n"},
      {"an exit cut off by a crash, sent again after the user closed the position by hand and "
       "bought as much again while the program was down, sells the user's coins",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue spot\nsignal beta buy\nsignal alpha buy\ncrash after write 4\nsignal alpha sell\n"
       "user close\nuser buy 0.02\n"},
      {"a stop put back without a verdict while an exit is read back is named by no record once "
       "the exit is booked",
       false, "every order that may rest is named on disk",
       "venue spot\nprice 90\nsignal alpha buy\nfault order answer lost\nfault order refused 503\n"
       "signal alpha exit\nfault stop late 10m\nwait 45s\nuser buy 0.02\nsignal alpha buy\n"
       "fault order answer lost\nsignal beta buy\nprice 92\nfault order refused 503\n"
       "signal beta buy\nsignal beta half\n"},
      {"a position closed by hand after a crash beside a stop landing late outlives the "
       "user's close",
       false, "no record outlives the user's close by hand",
       "venue spot\nfault stop late 10m\nsignal alpha buy\ncrash after write 2\n"
       "user close\nuser buy 0.005\n"},
      {"an exit refused after two entries, then a stop firing and the other exit, leaves "
       "a holding unrecorded",
       false, "each record equals what the venue holds",
       "venue spot\nsignal beta buy\nsignal alpha buy\nfault order refused 503\n"
       "signal alpha exit\nprice 91\nsignal beta exit\n"},
      {"a stop landing ten minutes late beside the user's buys, sales and a restart "
       "locks the user's coins",
       false, "the user's own is never locked (after its own close)",
       "venue spot\nfault stop late 10m\nuser buy 0.02\nuser buy 0.02\nrestart\n"
       "signal beta buy\nuser sell 0.005\nsignal alpha exit\nsignal beta sell\n"
       "user buy 0.005\nuser sell 0.005\n"},
      {"a stop that lands after its holding's close, every cancel of it refused, locks the "
       "user's coins until the venue takes a cancel",
       false, "the user's own is never locked (after its own close)",
       "venue spot\nuser buy 0.02\nfault cancel refused 503 x4\nfault stop late 10m\n"
       "signal alpha buy\nsignal alpha sell\nfault stop late 5s\n"},
      {"a stop that lands late beside the user's close, buy and sale in an outage locks the "
       "user's coins until the venue answers",
       false, "the user's own is never locked",
       "venue spot\nfault stop late 10m\nrestart\nsignal alpha buy\nfault order answer lost\n"
       "signal beta buy\nuser close\nsignal alpha buy\nuser buy 0.02\nfault venue down x2\n"
       "user sell 0.01\n"},
      {"a half exit beside dropped cancels, cut off by a crash, then the user's close and buy "
       "while the program was down, leaves the record of the holding",
       false, "no record outlives the user's close by hand",
       "venue spot\nfault cancel refused drop x4\nsignal beta buy\nsignal beta half\n"
       "fault venue down x1\ncrash after venue request 2\nuser close\nuser buy 0.005\n"},
      {"a stop that lands late after its holding's exit, its cancels refused, locks the user's "
       "coins while the program is down",
       false, "the user's own is never locked (after its own close)",
       "venue spot\nfault stop late 10m\nsignal alpha buy\nuser buy 0.01\nsignal beta half\n"
       "signal alpha sell\nuser buy 0.01\nfault order answer lost\nuser buy 0.02\n"
       "user sell 0.01\nfault cancel refused 503 x2\ncrash after venue request 1\n"
       "user sell 0.005\n"},
      // Binance USDⓈ-M futures.
      {"an exit beside a stop whose cancel is refused leaves a stop on the other connection's "
       "share",
       false, "no connection may sell another's share (after its own close)",
       "venue futures\nsignal alpha buy\nsignal beta buy\nfault cancel refused -2011 x4\n"
       "signal alpha exit\n"},
      {"a half exit beside a stop whose cancel is refused leaves the stop whole", false,
       "no connection may sell another's share",
       "venue futures\nfault cancel refused 503 x3\nsignal alpha buy\nsignal alpha half\n"
       "signal beta buy\n"},
      {"a stop whose cancel is refused after a whole exit rests on the user's later contracts",
       false, "the user's own is never locked (after its own close)",
       "venue futures\nfault cancel refused -2011 x2\nsignal alpha buy\nfault order refused 503\n"
       "signal alpha exit\nprice 98\nfault cancel refused -2011 x3\nuser buy 0.02\n"},
      {"an entry booked after the user closed it by hand while the program was down", false,
       "no entry the user closed by hand is booked",
       "venue futures\nfault order refused 503\nsignal alpha buy\ncrash after venue request 1\n"
       "signal alpha buy\nuser close\n"},
      {"a signal's entry cut off by a crash is booked on the contracts the user bought after "
       "closing it by hand",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\ncrash after venue request 1\nsignal alpha buy\nuser close\nuser buy 0.01\n"},
      {"an exit after the stop fired sells the user's contracts", false,
       "the user's own is never sold (after its stop fired)",
       "venue futures\nuser buy 0.01\nsignal alpha buy\nprice 90\nsignal alpha sell\n"},
      {"a take-profit whose cancel is refused outlives the fired stop on the user's contracts",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nuser buy 0.02\nsignal alpha buy\nfault cancel refused 429 x3\n"
       "price 93\n"},
      {"a take-profit whose cancel the venue turns away four times rests after the fired stop "
       "only while the venue turns the cancel away",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nfault cancel refused drop x2\nuser buy 0.01\nsignal beta buy\n"
       "fault cancel refused 429 x4\nprice 88\nprice 88\n"},
      {"a stop that fires beyond the 90 days the venue's reads reach is never settled", false,
       "every fired stop is settled", "venue futures\nsignal beta sell\nwait 91d\nprice 111\n"},
      {"a short entry beside the user's own long closes the user's contracts", false,
       "the user's own is never sold", "venue futures\nuser buy 0.02\nsignal alpha sell\n"},
      {"a stop left by a position the user closed by hand rests on the user's later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nuser close\nuser buy 0.01\n"},
      {"a record outlives the position the user closed by hand", false,
       "no record outlives the user's close by hand",
       "venue futures\nsignal beta buy\nuser close\n"},
      {"a stop that lands after the read-back window rests with no record naming it (futures)",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 1h\nsignal beta buy\n"},
      {"another connection's entry whose answer was lost takes the first one's stop", false,
       "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nfault order answer lost\nsignal alpha buy\n"},
      {"a stop placed beside a half exit that the venue rests late is waited on for good", false,
       "every wait ends within its bound",
       "venue futures\nsignal beta buy\nfault stop late 5s\nsignal beta half\n"},
      {"a stop of an entry carried out late outlives its position for a hundred days, beside the "
       "user's later contracts",
       false, "the user's own is never locked",
       "venue futures\nfault order late 10m\nsignal alpha buy\nprice 109\nsignal alpha sell\n"
       "wait 100d\nuser buy 0.005\n"},
      {"an exit waits a minute for a stop placed without a verdict, and the venue rests it after "
       "the exit",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 10m\nsignal beta buy\nsignal beta exit\n"},
      {"a stop of an entry carried out late, which the venue rests after the read-back window, "
       "is dropped from the record unseen",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 10m\nfault order late 90s\nsignal alpha buy\nwait 7h\n"},
      {"a take-profit of an entry read back after a lost answer outlives the position the user "
       "closed by hand",
       false, "every order that may rest is named on disk",
       "venue futures\nfault order answer lost\nsignal beta buy\nuser close\n"},
      {"a record whose stop landed late outlives the user's close by hand, and its sell sells "
       "another connection's share",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue futures\nfault stop late 1h\nsignal alpha buy\nuser close\nsignal beta buy\n"
       "signal alpha sell\n"},
      {"a record outlives the position the user closed by hand beyond the 90 days the venue's "
       "reads reach",
       false, "no record outlives the user's close by hand",
       "venue futures\nsignal alpha buy\nwait 91d\nuser close\n"},
      {"a stop that lands late beside an entry carried out late rests with no record naming it "
       "after 91 days",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 10m\nfault order late 1h\nsignal alpha buy\nwait 91d\n"},
      {"a stop that lands late beside a half exit after the user's sale rests with no record "
       "naming it",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 1h\nsignal alpha buy\nuser sell 0.005\nwait 3m\n"
       "signal alpha half\n"},
      {"an entry carried out late is booked beside the user's close by hand", false,
       "no entry the user closed by hand is booked",
       "venue futures\nsignal alpha sell\nfault order late 1h\nuser buy 0.005\nuser close\n"
       "signal beta sell\n"},
      {"a record under its stop outlives the part of it the user bought back by hand", false,
       "no record outlives the user's close by hand",
       "venue futures\nsignal alpha sell\nuser buy 0.005\n"},
      {"a record whose stop landed late outlives the user's close by hand, and its exit sells the "
       "user's later contracts",
       false, "the user's own is never sold (after the user's close by hand)",
       "venue futures\nfault stop late 10m\nsignal beta buy\nuser close\nuser buy 0.01\n"
       "signal beta exit\n"},
      {"an exit after the user bought back part of a short leaves a record the venue does not hold",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta sell\nuser buy 0.005\nsignal beta exit\n"},
      {"entries refused and carried out late a hundred days apart report a cloud record twice",
       false, "every cloud record is reported once",
       "venue futures\nfault order refused 429\nfault order late 90s\nsignal alpha sell\nsignal "
       "alpha buy\nsignal alpha sell\nwait 100d\nsignal alpha buy\n"},
      {"a stop that lands late after a crash right after it was sent rests with no record naming "
       "it",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 1h\ncrash after venue request 2\nsignal beta buy\n"},
      {"a stop of an entry cut off by a crash, still unlanded, keeps the record the user closed "
       "by hand, whose stop then rests on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nfault stop late 1h\ncrash after venue request 2\nsignal beta buy\n"
       "restart\nuser close\nuser buy 0.02\nwait 2h\n"},
      {"a stop that lands late beside two half exits and a fired stop may sell the other "
       "connection's share",
       false, "no connection may sell another's share",
       "venue futures\nsignal alpha buy\nfault stop late 10m\nprice 94\nsignal alpha half\nsignal "
       "beta buy\nprice 90\nsignal alpha half\n"},
      {"the user's buy-back of part of two connections' short leaves one connection's stop on the "
       "other's share",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal beta sell\nsignal alpha sell\nuser buy 0.005\n"},
      {"an exit carried out late sells the other connection's later entry", false,
       "no connection sells another's share (after its own close)",
       "venue futures\nsignal alpha buy\nfault order late 10m\nsignal alpha exit\nsignal beta "
       "buy\n"},
      {"a stop that lands late after the user's close by hand sells another connection's short",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue futures\nfault stop late 10m\nsignal alpha buy\nuser close\nsignal beta sell\nsignal "
       "alpha sell\n"},
      {"an entry is booked beside the user's close by hand and buy-back", false,
       "no entry the user closed by hand is booked",
       "venue futures\nsignal alpha buy\nuser close\nsignal beta sell\nuser buy 0.005\n"},
      {"a crash cuts off the settling of the part of two connections' short the user bought back",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal beta sell\nsignal alpha sell\ncrash after write 5\nuser buy 0.02\n"},
      {"a crash cuts off the settling of a short the user bought back, and the user buys more",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha sell\ncrash after write 1\nuser buy 0.02\nuser buy 0.005\n"},
      {"a stop whose cancel is refused when it is sized to what the user left of a short rests "
       "on another connection's later short",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nfault cancel refused -2011 x1\nuser buy 0.005\n"
       "signal beta sell\n"},
      {"a crash between the record of the part the user bought back and its stop's new size leaves "
       "the stop sized to the whole",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nsignal beta sell\ncrash after write 5\nuser buy 0.005\n"},
      {"contracts the user buys while the program is down, after closing it all by hand, are taken "
       "for the rest of a connection's record",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nsignal beta buy\ncrash after write 7\nuser close\n"
       "user buy 0.01\n"},
      {"an entry carried out an hour late beside the user's buy locks the user's contracts", false,
       "the user's own is never locked",
       "venue futures\nfault order late 1h\nsignal alpha sell\nuser buy 0.02\nsignal alpha buy\n"},
      {"a flip cut by a crash leaves a stop on the user's contracts", false,
       "the user's own is never locked (after its own close)",
       "venue futures\nsignal beta buy\ncrash after write 5\nsignal beta sell\nuser buy 0.005\n"},
      {"a take-profit beyond the 90 days the venue's reads reach outlives its fired stop on the "
       "user's contracts",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nsignal alpha buy\nuser buy 0.02\nwait 100d\nprice 93\n"},
      {"the user's close carried out late after the user's buy sells the user's own first, and "
       "the record keeps the rest with its stop sized to it",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal beta buy\nfault order late 90s\nuser close\nuser buy 0.02\n"},
      {"a stop that lands an hour late beside the user's buys sells the user's contracts", false,
       "the user's own is never sold (after the user's close by hand)",
       "venue futures\nfault stop late 1h\nsignal beta sell\nuser buy 0.01\nuser buy 0.01\nuser "
       "buy 0.01\nuser buy 0.01\nsignal beta buy\n"},
      {"a stop placed for an entry a crash cut off rests on the user's later contracts only "
       "while the program is down",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\ncrash after venue request 2\nsignal alpha sell\nuser close\n"
       "user buy 0.01\n"},
      {"the take-profit left by a crash while the user's close by hand was swept rests on the "
       "user's later contracts only while the program is down",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\ncrash after venue request 1\nuser close\n"
       "user buy 0.01\n"},
      {"the take-profit of a stop that fired while the program was down rests on the other "
       "connection's share only until it runs",
       false, "no connection may sell another's share (after its stop fired)",
       "venue futures\nsignal alpha buy\nsignal beta buy\ncrash after venue request 2\n"
       "signal alpha sell\nprice 93\n"},
      {"a position the user closed by hand and bought again while the program was down keeps its "
       "record, and its stop and take-profit on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\ncrash after write 2\nuser close\nuser buy 0.005\n"},
      {"a position the user closed by hand, the program ending as it settled the close, and bought "
       "again keeps its record, and its stop and take-profit on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\ncrash after write 4\nuser close\nuser buy 0.005\n"},
      {"an entry given up after its read-back window and carried out later is never booked", false,
       "each record equals what the venue holds",
       "venue futures\nsignal alpha sell\nfault order late 10m\nsignal beta sell\n"},
      {"an entry carried out after its read-back window beside another connection's position is "
       "booked",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nfault order late 10m\nsignal alpha buy\n"},
      {"an entry carried out after its read-back window is booked on its side, not bought beside "
       "by "
       "another connection's opposite entry",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 10m\nsignal beta sell\nsignal alpha buy\n"},
      {"an entry carried out an hour late is booked once, its next signal not bought beside it",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 1h\nsignal beta buy\nsignal beta buy\n"},
      {"an entry carried out after its read-back window is booked before another connection's "
       "entry",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 10m\nsignal alpha buy\nsignal beta buy\n"},
      {"an entry carried out an hour late after the user's buy leaves a record the venue does not "
       "hold",
       false, "no record outlives the user's close by hand",
       "venue futures\nfault order late 1h\nuser buy 0.01\nsignal alpha sell\n"},
      {"the user's close carried out late after an entry sells only what the user held", false,
       "the user's own is never locked (after the user's close by hand)",
       "venue futures\nuser buy 0.005\nfault order late 10m\nuser close\nsignal alpha buy\n"},
      {"a take-profit whose stop fired while the program was down after a half exit cut by a "
       "crash rests on the other connection's share",
       false, "no connection may sell another's share (after its stop fired)",
       "venue futures\nsignal beta buy\nsignal alpha buy\ncrash after venue request 2\nsignal "
       "alpha half\nprice 84\n"},
      {"a short entry carried out ten minutes late beside the other connection's short is never "
       "booked",
       false, "each record equals what the venue holds",
       "venue futures\nsignal alpha sell\nfault order late 10m\nsignal beta sell\n"},
      {"an entry carried out an hour late beside the other connection's entry is never booked",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 1h\nsignal beta buy\nsignal alpha buy\n"},
      {"an entry carried out late beside another connection's entry leaves a record the venue "
       "does not hold",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 10m\nsignal alpha buy\nsignal beta buy\n"},
      {"an entry carried out late beside the other connection's short leaves a record the venue "
       "does not hold",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 90s\nsignal beta sell\nsignal alpha buy\n"},
      {"the user's buy-back of part of a short leaves its stop on another connection's later short",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal beta sell\nuser buy 0.005\nsignal alpha sell\n"},
      {"a short carried out an hour late beside the user's buy outlives the user's close", false,
       "no record outlives the user's close by hand",
       "venue futures\nfault order late 1h\nuser buy 0.005\nsignal beta sell\n"},
      {"an exit carried out late beside the user's contracts leaves a stop on them", false,
       "the user's own is never locked (after its own close)",
       "venue futures\nuser buy 0.02\nsignal beta buy\nfault order late 1h\nsignal beta exit\n"
       "signal beta buy\n"},
      {"a stop that fires past the 90 days the venue's reads reach leaves a take-profit on the "
       "user's contracts",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nsignal alpha buy\nuser buy 0.005\nwait 91d\nprice 91\n"},
      {"a stop of an entry carried out late fires after a hundred days beside another "
       "connection's share",
       false, "no connection may sell another's share (after its stop fired)",
       "venue futures\nfault order late 1h\nsignal beta buy\nsignal alpha buy\nsignal beta "
       "exit\nwait 100d\nprice 85\n"},
      {"a short carried out an hour late beside the user's buy leaves a record the venue does not "
       "hold",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 1h\nsignal beta sell\nuser buy 0.02\n"},
      {"the user's close carried out an hour late after another connection's entry and the "
       "user's buy leaves no record once the account is flat",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nfault order late 1h\nuser close\nsignal alpha buy\nuser "
       "buy 0.01\nsignal beta sell\n"},
      {"a stop that lands late after a crash right after an earlier request rests with no record "
       "naming it",
       false, "every order that may rest is named on disk",
       "venue futures\ncrash after venue request 2\nfault stop late 1h\nsignal beta buy\n"},
      {"late orders, crashes and an outage leave one connection's order on the other's share",
       false, "no connection may sell another's share (after its own close)",
       "venue futures\nsignal beta sell\nfault stop late 10m\nsignal beta buy\nprice 92\nsignal "
       "alpha buy\nrestart\nuser sell 0.01\nsignal beta buy\nfault order late 5s\nsignal alpha "
       "exit\nsignal beta buy\ncrash after write 3\nrestart\nfault venue down x4\nprice 86\n"},
      {"the user's close carried out an hour late after another connection's entry is taken from "
       "the newest entry first, each stop sized to what its record keeps",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nfault order late 1h\nuser close\nsignal beta buy\n"},
      {"an entry looked for after its window on the other side does not keep a position the "
       "user closed by hand, nor its stop on the user's later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nfault order refused 503\nsignal beta sell\nsignal beta exit\nsignal alpha "
       "exit\nsignal beta buy\nuser close\nsignal alpha exit\nuser buy 0.01\n"},
      {"a take-profit whose stop fired as the venue came back from an outage is taken off the "
       "user's contracts once the connection's circuit lets its cancel through",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nuser buy 0.02\nsignal beta buy\nfault venue down x3\nprice 77\n"
       "price 77\n"},
      {"a stop that fires while the venue is down leaves its take-profit on the user's contracts "
       "no longer than the venue stays down and its circuit takes to let the cancel through",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nuser buy 0.005\nsignal beta buy\nfault venue down x4\nprice 76\n"
       "price 76\nprice 76\n"},
      {"a position the user closed by hand and bought again while the program was down, more "
       "than a week after it opened, no longer keeps its record nor its stop on the user's "
       "contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nsignal beta buy\nwait 91d\ncrash after write 6\nuser "
       "close\nuser buy 0.01\n"},
      {"a stop resize after the user's buy-back whose cancel the venue refuses twice is sized to "
       "what the record holds once the venue takes the cancel",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nsignal beta sell\nfault cancel refused 503 x2\nuser "
       "buy 0.005\n"},
      {"a stop resize after the user's buy-back, cut off by a crash beside a refused cancel, "
       "stays owed and no longer leaves the whole stop on the other connection's share",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nsignal beta sell\nfault cancel refused 503 x1\ncrash "
       "after write 5\nuser buy 0.005\nrestart\n"},
      {"entries carried out late beside the user's buy lock the user's contracts", false,
       "the user's own is never locked",
       "venue futures\nfault order late 1h\nuser buy 0.02\nfault order late 10m\nsignal beta "
       "sell\nsignal beta buy\n"},
      {"a short carried out an hour late beside the user's buy and the next long locks the user's "
       "contracts",
       false, "the user's own is never locked",
       "venue futures\nfault order late 1h\nsignal beta sell\nuser buy 0.02\nsignal beta buy\n"},
      {"the user's buy-back of a short whose stop's cancel is refused leaves the stop on the other "
       "connection's later short",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal beta sell\nfault cancel refused 503 x2\nuser buy 0.01\n"
       "signal alpha sell\n"},
      {"a half exit refused a hundred days on leaves its twin naming a stop the venue does not "
       "hold",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nwait 100d\nfault order refused 429\nsignal beta half\n"},
      {"an exit carried out an hour late, after the user's close and the next entries, leaves one "
       "connection's stop on the other's share",
       false, "no connection may sell another's share (after its own close)",
       "venue futures\nsignal beta buy\nfault order late 1h\nsignal beta sell\nsignal beta buy\n"
       "fault order late 5s\nwait 90s\nuser close\nsignal beta buy\nsignal alpha sell\n"
       "signal alpha buy\n"},
      {"a half exit carried out late beside a stop landing late locks the user's contracts", false,
       "the user's own is never locked (after its own close)",
       "venue futures\nuser buy 0.02\nsignal alpha buy\nfault order late 10m\nsignal alpha half\n"
       "fault stop late 90s\nfault stop answer lost\nwait 8d\n"},
      {"two positions the user closed by hand and bought again after a crash after the fifth "
       "write keep a stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nsignal beta buy\ncrash after write 5\nuser close\n"
       "user buy 0.01\nuser buy 0.02\n"},
      {"an entry carried out late beside two more and the user's close locks the user's later "
       "contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nfault order late 10m\nsignal beta sell\nsignal beta sell\nsignal beta "
       "buy\nuser close\nuser buy 0.01\n"},
      {"a stop that fires while the venue is down leaves its take-profit on the user's contracts",
       false, "the user's own is never locked (after its stop fired)",
       "venue futures\nuser buy 0.005\nsignal beta buy\nfault venue down x4\nprice 76\n"},
      {"a close refused after it cancelled its stop leaves the twin naming that stop, past the 90 "
       "days the venue's reads reach, as one that may have sold",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nfault order refused 429\nwait 91d\nsignal beta exit\n"},
      {"an exit carried out an hour late, after the stop put back for it closed the position and "
       "a restart, sells the user's later contracts",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nsignal beta buy\nsignal beta half\nfault order late 1h\nsignal beta exit\n"
       "crash after venue request 1\nuser buy 0.02\nprice 93\nrestart\nsignal beta buy\n"
       "signal beta exit\nwait 31d\n"},
      {"a stop that lands late beside the user's buys and sale, then a half exit, locks the "
       "user's contracts",
       false, "the user's own is never locked",
       "venue futures\nfault stop late 10m\nsignal alpha buy\nuser buy 0.01\nuser buy 0.02\n"
       "price 99\nsignal alpha buy\nsignal beta exit\nprice 111\nuser sell 0.01\n"
       "signal alpha buy\nsignal alpha half\ncrash after venue request 1\n"},
      {"an exit refused once after ninety-one days leaves a record of a stop the venue no longer "
       "holds",
       false, "each record equals what the venue holds",
       "venue futures\nsignal alpha buy\nwait 91d\nfault order refused 429\nsignal alpha exit\n"},
      {"a stop that lands late beside a short carried out an hour late and the user's buy rests "
       "with no record naming it",
       false, "every order that may rest is named on disk",
       "venue futures\nfault order late 1h\nsignal beta sell\nfault stop late 90s\nuser buy "
       "0.01\n"},
      {"a sell carried out an hour late after the connection's long, beside a stop landing late "
       "and the user's buy, sells the user's contracts",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nsignal alpha buy\nfault order late 1h\nsignal alpha sell\nfault stop late "
       "5s\nuser buy 0.005\nwait 3d\n"},
      {"late and refused orders, the user's close and restarts leave a connection's order on the "
       "other's share",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nfault order refused 429\nfault order late 10m\nuser buy "
       "0.02\nuser close\nsignal beta exit\nsignal beta half\nrestart\nrestart\nsignal beta "
       "exit\nsignal beta buy\nuser buy 0.01\nsignal beta buy\nsignal beta sell\n"},
      {"the stop of an entry found after its lost answer, cut off by a crash, lands late with no "
       "record naming it",
       false, "every order that may rest is named on disk",
       "venue futures\nsignal alpha buy\nfault stop late 5s\nsignal alpha sell\n"
       "fault order answer lost\ncrash after venue request 2\nsignal alpha buy\n"},
      {"the take-profit of an entry booked after its lost answer, cut off by a crash, rests "
       "unnamed once the cancel of the stop before it is refused",
       false, "every order that may rest is named on disk",
       "venue futures\nfault cancel refused 429 x2\nfault order late 90s\nsignal alpha buy\n"
       "crash after venue request 2\nrestart\n"},
      {"an entry cut off by a crash and read back 91 days later, beyond the venue's read of it, "
       "leaves its stop and its position unrecorded",
       false, "every order that may rest is named on disk",
       "venue futures\ncrash after venue request 2\nsignal alpha buy\nwait 91d\n"},
      {"an entry carried out ten minutes late, then an outage through 100 days, beyond the "
       "venue's read of it, is given up and told; what it opened is the user's to check",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 10m\nsignal beta buy\nfault venue down x4\nwait 100d\n"},
      {"an exit carried out an hour late, after its read-back gave it up and the stop was put "
       "back, leaves that stop on the user's contracts until the program sees it",
       false, "the user's own is never locked (after its own close)",
       "venue futures\nuser buy 0.02\nsignal beta buy\nfault order late 1h\nsignal beta sell\n"
       "signal beta buy\nprice 115\nfault cancel refused drop x3\nrestart\nsignal alpha exit\n"},
      {"a half exit carried out late within a wait of 100 days, beyond the venue's read of it, "
       "is told as one whose outcome cannot be told, and its record is the user's to check",
       false, "each record equals what the venue holds",
       "venue futures\nsignal alpha buy\nuser buy 0.02\nfault order late 10m\nsignal alpha half\n"
       "wait 3m\nwait 100d\n"},
      {"an exit carried out an hour late within a wait of 100 days, beyond the venue's read of "
       "it, is given up, and the account check takes the sale from the other connection's newer "
       "record",
       false, "no connection sells another's share (after its own close)",
       "venue futures\nsignal alpha buy\nsignal beta buy\nfault order late 1h\n"
       "signal alpha sell\nwait 100d\ncrash after venue request 1\n"},
      {"a short carried out late within a wait of 100 days, beyond the venue's read of it, is "
       "told and the user's to check, and the user's buy takes part of it",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 90s\nsignal beta sell\nwait 100d\nuser buy 0.02\n"},
      {"an entry's second try, cut off by a crash and carried out ten minutes late, is sent "
       "again after the restart under the first try's id, and both fill",
       false, "no signal is bought twice",
       "venue futures\nuser buy 0.005\nfault order refused 429\nfault order refused 429\n"
       "fault order late 10m\nsignal alpha sell\ncrash after venue request 2\nuser sell 0.01\n"
       "signal beta buy\nrestart\nuser close\nsignal alpha half\n"},
      {"an entry cut off by a crash and carried out an hour late, taken after its read-back as "
       "one that never reached the venue, is not sent again (the price moved) and nothing "
       "looks for it any more",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 1h\ncrash after venue request 1\nsignal beta buy\n"
       "price 110\n"},
      {"a short cut off by a crash and carried out ten minutes late, taken after its read-back "
       "as one that never reached the venue and not sent again, is left unbooked",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 10m\ncrash after venue request 1\nsignal beta sell\n"
       "price 110\n"},
      {"a stop that fires on a position the user closed by hand while the program was down "
       "holds the record back for good, as one that may have sold",
       false, "no record outlives the user's close by hand",
       "venue futures\nsignal beta buy\ncrash after write 4\nuser close\nprice 78\n"},
      {"a short's stop that fires after the user closed it by hand while the program was down "
       "holds the record back for good",
       false, "no record outlives the user's close by hand",
       "venue futures\nsignal alpha sell\ncrash after write 2\nuser close\nprice 111\n"},
      {"a half exit beside an exit carried out an hour late and a wait of 100 days leaves one "
       "connection's orders on the user's contracts",
       false, "no connection may sell another's share (after its own close)",
       "venue futures\nsignal beta buy\nsignal alpha buy\nfault order late 1h\nsignal alpha sell\n"
       "user buy 0.005\nsignal beta half\nwait 100d\nsignal alpha buy\n"},
      {"an exit without an answer that the venue never carried out, beside the user's buy that "
       "closed part of the short, an outage and a wait of 31 days, retires the record of the "
       "rest",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta sell\nfault order late 1h\nsignal beta exit\nuser buy 0.02\n"
       "fault venue down x3\nwait 31d\nsignal beta half\n"},
      {"a half exit carried out an hour late, read back only 91 days on and told as one the "
       "venue cannot tell, beside the user's buy, is not taken off the record, and the exit "
       "waiting behind it sells the user's contracts",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nsignal beta buy\nfault order late 1h\nsignal beta half\n"
       "user buy 0.02\nsignal beta exit\nwait 91d\n"},
      {"the user's close carried out ten minutes late, beside a half exit after 100 days and "
       "orders and stops taken late, leaves the record held back for good as one a stop or "
       "take-profit of this app may have sold, its stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal beta buy\nfault stop late 5s\nwait 100d\nprice 109\n"
       "signal beta half\nsignal alpha exit\nfault order late 10m\nuser close\n"
       "user buy 0.005\nwait 1s\nfault order late 1h\nfault stop late 90s\nuser buy 0.02\n"},
      {"a short without an answer, given up unseen and carried out an hour late against the long "
       "of this app and the user's, not looked for again until 91 days on, leaves the record "
       "and its stop on the user's contracts",
       false, "the user's own is never locked",
       "venue futures\nfault order late 1h\nsignal beta sell\nsignal beta buy\nuser buy 0.02\n"
       "wait 91d\n"},
      {"a half exit carried out an hour late beside the user's buy and sale, read back 100 days "
       "on, leaves the whole record for the exit behind it to sell",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nsignal beta buy\nuser buy 0.02\nprice 103\nuser sell 0.005\n"
       "fault order late 1h\nsignal beta half\nsignal beta exit\nwait 100d\n"},
      {"an exit carried out an hour late beside the user's long, read back 91 days on, leaves a "
       "record on the user's contracts that the next exit sells",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nuser buy 0.01\nsignal alpha buy\nfault order late 1h\n"
       "signal alpha sell\nwait 91d\nsignal alpha exit\n"},
      {"an exit carried out late and told as unknown 100 days on, beside the user's buy and the "
       "other connection's stop, leaves its record on the user's contracts, which its next exit "
       "sells",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nprice 101\nsignal beta buy\nsignal alpha buy\nfault order refused 429\n"
       "fault order late 90s\nsignal beta sell\nwait 100d\nuser buy 0.01\nprice 94\n"
       "signal beta buy\nsignal beta exit\n"},
      {"entries and exits of two connections beside late, lost and refused orders, a restart "
       "and the user's sale leave one connection's record short of what it holds",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta exit\nsignal alpha exit\nfault order late 1h\nsignal beta buy\n"
       "signal alpha buy\nfault order answer lost\nsignal alpha buy\nfault order refused 503\n"
       "signal alpha buy\nsignal alpha exit\nprice 100\nsignal alpha sell\nrestart\n"
       "fault order late 10m\nuser sell 0.005\nsignal beta buy\nsignal alpha buy\n"},
      {"an entry and its stop carried out 90 seconds late, booked again after a crash, place "
       "a second stop under the first one's id while the engine holds the first",
       false, "the user's own is never locked",
       "venue futures\nuser buy 0.01\nfault order late 90s\nfault stop late 90s\n"
       "signal alpha buy\ncrash after venue request 1\n"},
      {"a stop left resting when the user closed the position as the program crashed fires on "
       "the user's later buy while it is down",
       false, "the user's own is never sold (after the user's close by hand)",
       "venue futures\nsignal beta buy\ncrash after write 5\nuser close\nuser buy 0.01\n"
       "price 92\n"},
      {"an exit carried out ten minutes late after the user's close sells the next "
       "connection's entry",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nfault order late 10m\nsignal alpha exit\n"
       "user close\nsignal beta buy\n"},
      {"a short cut off by a crash after its fourth write keeps its stop on the user's "
       "later buys",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal beta sell\ncrash after write 4\nuser buy 0.02\n"
       "user buy 0.02\n"},
      {"the user's sale carried out late after the user's close lands on the next "
       "connection's entry",
       false, "each record equals what the venue holds",
       "venue futures\nuser buy 0.02\nfault order late 10m\nuser sell 0.01\n"
       "user close\nsignal beta buy\n"},
      {"two shorts beside refused cancels, the user's buy and an outage leave one "
       "connection's orders on the other's share",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nfault cancel refused 429 x3\nsignal beta sell\n"
       "signal alpha sell\nuser buy 0.005\nfault venue down x3\n"},
      {"two shorts carried out late beside the user's buy leave one connection's orders "
       "on the other's share",
       false, "no connection may sell another's share",
       "venue futures\nfault order late 10m\nsignal beta sell\nfault order late 1h\n"
       "signal alpha sell\nuser buy 0.02\n"},
      {"a stop landing an hour late after dropped and refused cancels rests on the other "
       "connection's share",
       false, "no connection may sell another's share (after its own close)",
       "venue futures\nfault cancel refused drop x3\nfault stop late 1h\n"
       "signal beta sell\nsignal beta exit\nsignal alpha buy\n"
       "fault cancel refused 503 x4\nwait 100d\n"},
      {"an exit carried out an hour late beside a late stop and a stop firing locks the "
       "user's contracts",
       false, "the user's own is never locked (after its own close)",
       "venue futures\nsignal beta buy\nuser buy 0.005\nfault stop late 90s\n"
       "fault order late 1h\nsignal beta exit\nprice 108\nsignal beta buy\n"},
      {"an exit refused twice beside the user's buys and a late stop, then a crash, "
       "locks the user's contracts",
       false, "the user's own is never locked",
       "venue futures\nsignal alpha buy\nfault order refused 503\n"
       "fault order refused 503\nuser buy 0.02\nsignal alpha exit\n"
       "fault stop late 5s\nuser buy 0.005\ncrash after venue request 1\n"},
      {"a stop placed without a verdict, let go by an exit that waited on it, lands late with no "
       "record naming it",
       false, "every order that may rest is named on disk",
       "venue futures\nfault stop late 10m\nfault order refused 429\nfault order refused 429\n"
       "signal beta buy\nsignal beta exit\n"},
      {"late and refused sells, exits and halves beside a late stop, a crash and the user's buy "
       "leave a stop no record names",
       false, "every order that may rest is named on disk",
       "venue futures\nfault order late 10m\nsignal alpha sell\nfault order refused 503\n"
       "signal alpha sell\nsignal beta sell\nsignal alpha exit\nrestart\nfault stop late 10m\n"
       "signal alpha half\nsignal beta half\nsignal alpha buy\ncrash after venue request 1\n"
       "user buy 0.02\n"},
      {"the user's buy against two shorts while one's exit is held by the engine leaves the "
       "other's stop sized to its whole short",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nsignal beta sell\nfault order late 10m\n"
       "signal alpha buy\nuser buy 0.005\n"},
      {"a stop that lands late in an outage after its connection's exit rests on the other's "
       "share until the venue answers",
       false, "no connection may sell another's share (after its own close)",
       "venue futures\nsignal beta buy\nfault stop late 1h\nsignal alpha buy\n"
       "signal alpha exit\nfault venue down x3\nwait 91d\n"},
      {"a stop move's stop placed without a verdict, let go by the next move that did not see "
       "it, lands late after a crash with no record naming it",
       false, "every order that may rest is named on disk",
       "venue futures\nsignal alpha buy\nfault order refused 503\nsignal alpha half\n"
       "fault order late 1h\nfault cancel refused 429 x2\nsignal beta sell\n"
       "fault stop answer lost\nfault stop late 90s\nfault stop late 90s\nsignal beta buy\n"
       "crash after write 5\nrestart\n"},
      {"an entry found after its lost answer, whose stop got no verdict before a crash, booked "
       "after the user's close leaves that stop with no record naming it",
       false, "every order that may rest is named on disk",
       "venue futures\nfault order late 90s\nfault stop late 90s\nsignal beta buy\n"
       "crash after venue request 1\nuser close\n"},
      {"two entries, the first carried out an hour late, and the user's close carried out late "
       "after it, leave the older connection's stop sized to what the newer one gave way",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nfault order late 1h\nsignal alpha buy\nsignal beta buy\n"
       "fault order late 1h\nuser close\n"},
      {"an entry carried out an hour late, landing after the user closed the other connection's "
       "position by hand while the program was down, is crowded out by that stale record",
       false, "each record equals what the venue holds",
       "venue futures\nfault order late 1h\nsignal alpha buy\nsignal beta buy\n"
       "crash after write 1\nuser buy 0.001\nuser close\nwait 2h\nrestart\n"},
      {"a stop that got no verdict and could not be asked of for six hours, then landed unsold, "
       "left its position's size unknown for good, outliving the user's buy against it",
       false, "no entry the user closed by hand is booked",
       "venue futures\nsignal alpha sell\nfault stop late 10m\nuser close\nprice 112\n"
       "crash after write 6\nsignal beta sell\nwait 91d\nfault venue down x2\nrestart\n"
       "price 108\nuser buy 0.01\n"},
      {"a stop resize owed after the user's buy against a short, its cancels refused past the "
       "wait's limit, was given up with the stop oversized, and another connection entered",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha sell\nfault cancel refused 429 x4\nuser buy 0.005\n"
       "wait 1d\nsignal beta sell\n"},
      {"an exit held back by a stop whose cancel could not be settled in an outage wrote that "
       "stop down under no agent, so the late stop it left was never cancelled",
       false, "the user's own is never locked (after its own close)",
       "venue futures\nfault stop late 10m\nuser buy 0.02\nfault order refused 429\n"
       "signal beta buy\nfault venue down x4\nsignal beta exit\n"},
      {"a half exit carried out an hour late, after the user's close and buy, sells the user's "
       "contracts",
       false, "the user's own is never sold (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nfault order late 1h\nsignal alpha half\nuser close\n"
       "user buy 0.02\n"},
      {"a half exit and an exit, one refused and one carried out an hour late beside a late "
       "stop, sell the user's contracts",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nuser buy 0.01\nsignal alpha buy\nfault order late 1h\n"
       "fault order refused 503\nfault stop late 5s\nsignal alpha half\nsignal alpha sell\n"},
      {"a half exit carried out late beside the user's buy, a lost cancel answer and dropped "
       "cancels locks the user's contracts",
       false, "the user's own is never locked",
       "venue futures\nsignal alpha buy\nfault order late 10m\nsignal alpha half\n"
       "user buy 0.01\nfault cancel answer lost\nsignal alpha buy\nfault order late 1h\n"
       "fault cancel refused drop x4\n"},
      // Deribit's perpetual.
      {"a stop left resting when the user closed the position as the program crashed fires on "
       "the user's later buy while it is down",
       false, "the user's own is never sold (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 4\nuser close\nuser buy 50\nprice 92\n"},
      {"an entry carried out late is never booked once the label read has forgotten it", false,
       "each record equals what the venue holds",
       "venue deribit\nfault order late 10m\nenter alpha\nrestart\n"},
      {"a half close beside a stop whose cancel was dropped leaves the stop whole", false,
       "the user's own is never locked",
       "venue deribit\nfault cancel refused drop x1\nuser buy 100\nenter alpha\n"
       "close alpha half\n"},
      {"a close carried out late sells the user's contracts", false,
       "the user's own is never sold (after its own close)",
       "venue deribit\nprice 93\nprice 90\nenter alpha\nfault order late 10m\n"
       "close alpha\nfault venue down x1\nenter alpha\nclose alpha\nuser buy 200\n"
       "crash after write 4\nenter alpha\nfault cancel refused 429 x3\nrestart\nenter alpha\n"
       "user sell 100\n"},
      {"a half close whose stop move is refused leaves the whole stop beside the user's later "
       "contracts",
       false, "the user's own is never locked",
       "venue deribit\nfault cancel refused 429 x2\nenter alpha\nclose alpha half\n"
       "user buy 50\n"},
      {"a stop left by a position the user closed by hand, its cancels lost, rests on the user's "
       "later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\nfault cancel refused drop x4\nuser close\nuser buy 50\n"},
      {"the desktop's partial take-profit, its stop move unanswered, leaves the whole stop beside "
       "the user's later contracts",
       false, "the user's own is never locked",
       "venue deribit\nfault cancel refused drop x2\nprice 77\nenter alpha\nprice 85\n"
       "user buy 100\n"},
      {"a record outlives the user's close by hand beside a stop whose cancel answer was lost",
       false, "no record outlives the user's close by hand",
       "venue deribit\nenter alpha\nfault cancel refused drop x1\nuser buy 50\n"
       "close alpha half\nuser close\n"},
      {"a close the engine reached too late leaves its twin naming the stop cancelled before it",
       false, "each record equals what the venue holds",
       "venue deribit\nfault cancel refused drop x1\nuser buy 200\nenter alpha\nclose alpha\n"
       "fault order late 5s\nclose alpha\n"},
      {"a close after a crash right after its entry went out, beside the user's contracts, leaves "
       "a record the venue does not hold",
       false, "each record equals what the venue holds",
       "venue deribit\nuser buy 50\nenter alpha\ncrash after venue request 1\nclose alpha\n"},
      {"an entry cut off by a crash is booked on the contracts the user bought after closing it "
       "by hand",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\ncrash after venue request 1\nenter alpha\nuser close\nuser buy 100\n"},
      {"an entry whose answer a crash cut off is booked after the user closed it and bought 50, "
       "and keeps its stop on them",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\ncrash after venue request 2\nenter alpha\nuser close\nuser buy 50\n"},
      {"a stop left by a position the user closed by hand while the venue was down rests on the "
       "user's later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\nfault venue down x4\nuser close\nuser buy 50\n"},
      {"a position the user closed by hand and bought again while the program was down keeps its "
       "stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 1\nuser close\nuser buy 200\n"},
      {"a position the user closed by hand and bought back while the program was down keeps its "
       "stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 2\nuser close\nuser buy 100\n"},
      {"a position the user closed by hand while the program ended keeps its stop on the user's "
       "later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 3\nuser close\nuser buy 200\n"},
      {"a position halved by this app and then closed by hand and bought back while the program "
       "was down keeps its stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\nclose alpha half\ncrash after write 4\nuser close\n"
       "user buy 50\n"},
      {"four half closes, the price moving between them, leave the twin naming a stop the venue "
       "does not hold",
       false, "each record equals what the venue holds",
       "venue deribit\nenter alpha\nclose alpha half\nclose alpha half\nprice 106\n"
       "close alpha half\nclose alpha half\n"},
      {"a close given up while the venue is down leaves its twin naming the stop cancelled "
       "before it",
       false, "each record equals what the venue holds",
       "venue deribit\nenter alpha\nfault order late 5s\nclose alpha\nwait 7h\n"
       "fault venue down x1\n"},
      {"a stop put back after a close that never landed, itself never landing, leaves its twin "
       "claiming it rests",
       false, "each record equals what the venue holds",
       "venue deribit\nenter alpha\nfault cancel refused 429 x4\nfault order late 10m\n"
       "close alpha\ncrash after write 5\nclose alpha\n"},
      {"a close that never landed, the user closing by hand meanwhile, puts its stops back on "
       "the user's later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\nfault order late 10m\nclose alpha\nuser close\n"
       "user buy 50\n"},
      {"a close that never landed, the user closing by hand meanwhile, lets the desktop's trail "
       "sell the user's later contracts",
       false, "the user's own is never sold (after the user's close by hand)",
       "venue deribit\nenter alpha\nprice 112\nfault order late 90s\nuser buy 200\n"
       "price 104\nuser close\nuser buy 100\n"},
      {"an exit without an answer, the user selling everything by hand meanwhile, keeps its twin",
       false, "no record outlives the user's close by hand",
       "venue spot\nfault cancel refused -2011 x3\nsignal alpha buy\nsignal beta buy\n"
       "signal alpha exit\nfault order refused 503\nuser close\n"},
      {"a stop without a verdict landing late on the coins the user bought back after selling "
       "one connection's free coins by hand while the program was down, beside another "
       "connection's coins kept aside by its stop, is taken for the first one's and its exit "
       "sells the user's",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue spot\nsignal alpha buy\nsignal beta buy\nfault cancel refused 503 x4\n"
       "fault stop late 1h\nsignal alpha exit\nsignal alpha buy\nfault cancel refused drop x1\n"
       "signal alpha half\nsignal alpha buy\ncrash after write 2\nuser close\n"
       "signal alpha sell\nuser buy 0.01\n"},
      {"an entry cut off before it went out, sent again and closed, is booked a second time by "
       "the watch of its first try",
       false, "every cloud record is reported once",
       "venue spot\ncrash after write 6\nuser close\nsignal beta buy\nsignal beta exit\n"},
      {"the user selling by hand the coins of one connection whose stop went without a verdict, "
       "beside another's coins kept aside by a stop whose cancel was refused for hours, keeps the "
       "first one's record",
       false, "no record outlives the user's close by hand",
       "venue spot\nsignal beta buy\nfault cancel refused 503 x3\nsignal beta exit\nwait 7h\n"
       "signal alpha buy\nfault stop late 10m\nsignal alpha half\nuser close\n"},
      {"the user selling one connection's free coins by hand while the program was down, beside "
       "another connection's coins its stop kept aside, and buying a little back, keeps the "
       "first one's record",
       false, "no record outlives the user's close by hand",
       "venue spot\nsignal beta buy\nfault order refused 503\nsignal beta exit\n"
       "signal alpha buy\ncrash after venue request 1\nuser close\nuser buy 0.005\n"},
      {"a stop without a verdict that the engine takes ten minutes late, after the exit and a "
       "fall past its level, sells the user's coins",
       false, "the user's own is never sold (after its own close)",
       "venue spot\nuser buy 0.02\nsignal beta buy\nfault stop late 10m\nsignal beta half\n"
       "price 94\nuser buy 0.01\nsignal beta sell\nsignal alpha half\nprice 99\nprice 90\n"
       "signal alpha half\nprice 80\nprice 86\n"},
      {"an entry cut off by a crash, sold by the user's close by hand and bought back while the "
       "program was down, keeps its record on the user's coins, which its half exit then sells",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue spot\ncrash after write 5\nsignal beta buy\nuser close\nuser buy 0.02\n"
       "signal alpha buy\nsignal beta half\n"},
      {"a short carried out ten minutes late against the user's long, then the user's sale carried "
       "out late after it, is booked a hair short of its decimal size, and its stop with it",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nfault order late 10m\nsignal alpha exit\nsignal beta sell\n"
       "user buy 0.01\nsignal alpha buy\nfault order late 10m\nsignal alpha buy\n"
       "signal alpha sell\nfault cancel refused -2011 x4\nuser sell 0.01\nwait 5s\n"
       "restart\nwait 7h\nuser buy 0.02\n"},
      {"a short carried out ten minutes late against this app's long, booked in a pass a crash "
       "cuts short, leaves that long's stop resting until the program runs again",
       false, "the user's own is never locked",
       "venue futures\nfault order late 10m\nsignal beta sell\nrestart\nprice 98\n"
       "signal beta buy\nuser sell 0.01\nfault cancel refused -2011 x2\nuser buy 0.01\n"
       "fault cancel refused drop x2\nrestart\ncrash after write 5\nsignal alpha buy\n"},
      {"an exit given up unseen and carried out late after a new position's stop sold it is booked "
       "on that position, and its sale of the user's contracts is never told",
       false, "every close carried out late beyond its share is told",
       "venue futures\nsignal alpha buy\nfault order late 10m\nsignal alpha exit\n"
       "signal beta sell\nfault cancel answer lost\nsignal alpha sell\n"
       "signal alpha buy\nuser buy 0.005\nuser close\nuser buy 0.02\nrestart\n"
       "user buy 0.005\nprice 91\n"},
      {"an entry refused twice, cut off by a crash, sold by the user's close by hand and bought "
       "back while the program was down, keeps its record on the user's coins",
       false, "no entry the user closed by hand is booked",
       "venue spot\nfault order refused 429\nfault order refused 429\nsignal beta buy\n"
       "crash after venue request 1\nuser close\nuser buy 0.02\n"},
      {"a close the venue never took, told as one it cannot tell, then this app's own half close "
       "100 days on, is taken for that close, and the record of the rest retired",
       false, "each record equals what the venue holds",
       "venue deribit\nenter alpha\nfault order late 10m\nclose alpha\nfault venue down x3\n"
       "wait 100d\nclose alpha half\nenter alpha\n"},
      {"a half exit carried out late, told 91 days on as one the venue cannot tell, beside the "
       "other connection's entry after this one's, takes the other's entry for a fall of this "
       "record and leaves it short of what it holds",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nsignal alpha buy\nfault order late 10m\n"
       "signal beta buy\nsignal beta half\nfault order answer lost\nwait 91d\n"},
      {"an exit behind a half exit carried out an hour late meets a fault armed before the faults "
       "stop, and waits beyond every bound",
       false, "every wait ends within its bound",
       "venue futures\nsignal beta buy\nfault order late 1h\nsignal beta half\n"
       "signal beta sell\nfault order late 1h\n"},
      {"a stop without a verdict that lands an hour late after its position was closed is swept "
       "with the new position's take-profit, which the record goes on naming past every read, "
       "and the user's close by hand 99 days on leaves both records for good",
       false, "no record outlives the user's close by hand",
       "venue futures\nfault stop late 1h\nsignal alpha buy\nsignal beta buy\nsignal alpha exit\n"
       "signal alpha buy\nwait 8d\nwait 3m\nwait 91d\nfault order late 1h\nuser close\n"
       "user buy 0.005\nwait 1s\n"},
      {"an exit refused with a 503 and read back as one that got no answer, beside the user's buy "
       "of its size, leaves the other connection's stop sized to its whole share while the "
       "read-back waits, until the window ends",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nfault cancel refused -2011 x2\nsignal alpha sell\nsignal beta sell\n"
       "fault order refused 503\nfault cancel refused -2011 x2\nsignal alpha buy\n"
       "user buy 0.02\nsignal alpha buy\n"},
      {"a half exit carried out an hour late after its answer was lost, given up 100 days on as "
       "one that could not be told, beside the user's sales and buys, is taken off its record as "
       "half of it while the venue floors it to the lot",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nsignal beta buy\nprice 95\nsignal beta half\n"
       "fault order answer lost\nfault order late 1h\nsignal beta half\nuser sell 0.01\n"
       "user buy 0.02\nsignal alpha half\nuser sell 0.01\nwait 100d\n"},
      {"two shorts, a crash on the way to the venue, stop cancels refused and the user's buy leave "
       "one connection's stop sized beyond its share while the venue is down after the restart, "
       "and sized again once it answers",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal beta sell\nsignal alpha sell\ncrash after venue request 1\n"
       "fault cancel refused 429 x4\nuser buy 0.005\nrestart\nfault venue down x2\n"},
      {"an exit answered 503 and given up through an outage as one that could not be told is "
       "taken for the user's later sale of a sixth of its size, which cannot have been it",
       false, "each record equals what the venue holds",
       "venue futures\nsignal beta buy\nuser buy 0.02\nfault order refused 503\nsignal beta sell\n"
       "fault venue down x3\nwait 1d\nuser sell 0.005\n"},
      {"a stop without a verdict that lands ten minutes late after its position was closed, at "
       "the end of a pass, fires on the next step's price before any pass could see it",
       false, "the user's own is never sold (after its own close)",
       "venue spot\nsignal alpha buy\nuser buy 0.005\nfault stop late 10m\nsignal beta exit\n"
       "user buy 0.01\nsignal alpha half\nsignal beta half\nsignal alpha sell\n"
       "fault cancel refused -2011 x1\nrestart\nprice 95\nuser sell 0.005\nprice 84\n"},
      {"an entry given up unseen after 100 days, carried out 90 s late, is handed to the user in "
       "the pass after the user's buy of its size, and the other connection's exit then buys it "
       "back with its own",
       false, "no connection sells another's share (after the user's close by hand)",
       "venue futures\nfault stop late 10m\nfault order late 90s\nsignal alpha sell\nwait 100d\n"
       "signal beta sell\nuser buy 0.02\nrestart\nsignal beta buy\n"},
      {"an exit answered 503 and carried out 90 s late, after the user bought back a part while "
       "it was read back, is booked on its own record and the user's buy on the other's",
       false, "every close carried out late beyond its share is told",
       "venue futures\nsignal alpha sell\nsignal beta sell\nfault order late 90s\n"
       "signal beta buy\nuser buy 0.005\n"},
      {"a stop fired during an outage beside the user's own long, and 91 days on its read no "
       "longer reaches it: the account's trades, showing an order of the stop's size on a leg "
       "that never went flat, settle the record",
       false, "every fired stop is settled",
       "venue futures\nuser buy 0.01\nsignal alpha buy\nfault venue down x4\nprice 78\n"
       "wait 91d\n"},
      {"a stop placed 100 days before, whose cancel for a half exit was refused and then went "
       "through, stays on the record of what may still rest, and holds back the settling of the "
       "user's close by hand while the half's new stop rests on the user's buy",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue futures\nsignal beta buy\nwait 100d\nfault cancel refused -2011 x3\n"
       "signal beta half\nuser close\nuser buy 0.005\n"},
      {"the user's sale carried out ten minutes late opens a short of theirs in the same instant "
       "as this app's late long entry, which buys that short back before it holds its own",
       false, "each record equals what the venue holds",
       "venue futures\nuser buy 0.01\nsignal alpha sell\nfault order late 10m\nprice 95\n"
       "user sell 0.01\nprice 105\nsignal alpha half\nprice 113\nsignal beta sell\n"
       "user close\nfault order late 90s\nuser sell 0.005\nsignal alpha buy\n"},
      {"an exit cut off by a crash after its stop's cancel, the user selling by hand and buying "
       "back while the program was down: the stop put back for the read-back locks the user's "
       "coins",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue spot\nsignal alpha buy\nfault cancel refused 503 x2\nsignal alpha sell\ncrash after "
       "write 2\nuser close\nuser buy 0.02\n"},
      {"an exit given up after an outage and an entry given up 100 days on, each handed to the "
       "user: the simulation counted the close's and the entry's handed fills as one",
       false, "each record equals what the venue holds",
       "venue futures\nsignal alpha buy\nfault order late 10m\nsignal alpha sell\nfault venue "
       "down x4\nwait 7h\nfault order late 10m\nsignal alpha buy\nwait 100d\n"},
      {"two connections' exits answered 503, one carried out and read back after the other's "
       "read-back saw the coins fall below its claim: the other's record was taken as closed "
       "outside while the account held it",
       false, "each record equals what the venue holds",
       "venue spot\nsignal alpha buy\nsignal beta buy\nfault order answer lost\nfault order "
       "refused 429\nrestart\nsignal beta sell\nfault order refused 503\nuser close\nsignal "
       "alpha sell\nsignal beta sell\nfault order refused 429\n"},
      {"a record reduced by the user's close carried out late, whose resize finds its stop's "
       "cancel refused, leaves its take-profit sized to the whole on the other connection's "
       "share without asking for its cancel",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal alpha buy\nfault order late 10m\nuser close\nsignal beta "
       "buy\nsignal alpha half\nfault order late 5s\nfault order late 90s\nfault order refused "
       "429\nfault cancel refused 429 x4\ncrash after write 8\nrestart\nfault order refused "
       "429\nsignal beta sell\n"},
      {"the same on one connection's half exit beside the user's coins, the other's exit read "
       "back seven hours on",
       false, "each record equals what the venue holds",
       "venue spot\nsignal beta buy\nsignal alpha sell\nfault stop late 90s\nsignal alpha "
       "buy\nuser buy 0.01\nfault order refused 503\nwait 5s\nfault order answer lost\nprice "
       "96\nfault cancel refused -2011 x3\nsignal alpha half\nprice 97\nwait 7h\nsignal beta "
       "exit\nsignal beta sell\nsignal beta half\n"},
      {"a stop placed without a verdict that the venue rests after its window and the exit, "
       "every cancel of it refused until it fires on the user's contracts: beyond any program's "
       "reach, told once settled",
       false, "the user's own is never sold (after its own close)",
       "venue futures\nuser buy 0.02\nfault stop late 90s\nfault cancel refused 503 x4\nsignal "
       "alpha buy\nsignal alpha exit\nprice 82\n"},
      {"the user's close and buy carried out an hour late in the same instant, after another "
       "connection's entry: each record fit the account's least on its own, and together "
       "they kept the user's buy",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nsignal beta buy\nfault order late 1h\nfault cancel answer lost\nuser "
       "close\nfault order refused 429\nfault order late 1h\nsignal beta buy\nuser close\nuser "
       "buy 0.01\nrestart\nfault cancel refused 429 x2\nsignal alpha buy\n"},
      {"an entry cut off by a crash beside another connection's coins, sold by the user's hand "
       "and bought back while the program was down: the least the account held since counted "
       "the other connection's coins as the entry's",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue spot\nsignal beta buy\nfault order refused 429\ncrash after venue request "
       "2\nsignal alpha buy\nuser close\nuser buy 0.02\n"},
      {"a resize after the user's buy, its stop's cancel dropped, and a crash right after the "
       "move ended its record and before the road wrote it down again: the stop stayed sized "
       "to the whole for good",
       false, "no connection may sell another's share (after the user's close by hand)",
       "venue futures\nfault cancel refused drop x4\nsignal alpha sell\nsignal beta "
       "sell\ncrash after write 8\nuser buy 0.01\n"},
      {"a stop left by a position the user closed by hand while the program was down rests on "
       "the user's later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 6\nuser close\nuser buy 200\n"},
      {"an entry after a crash, the user closing it by hand and buying again, keeps its stop on "
       "the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\ncrash after write 7\nenter alpha\nuser close\nuser buy 100\n"},
      {"a position the user closed by hand and bought back after a crash after the fourth write "
       "keeps its stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 4\nuser close\nuser buy 50\n"},
      {"an entry cut off by a crash beside a close carried out late keeps its stop on the user's "
       "later contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\nfault order late 1h\nclose alpha\nenter alpha\ncrash after "
       "venue request 1\nuser close\nuser buy 50\n"},
      {"a position the user closed by hand and bought again after a crash after the fourth write "
       "keeps its stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 4\nuser close\nuser buy 200\n"},
      {"an entry whose cancels are refused and dropped, closed by hand around a crash, "
       "keeps its stop on the user's contracts",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nfault cancel refused 429 x4\nfault cancel refused drop x4\n"
       "enter alpha\nuser close\ncrash after venue request 2\nuser buy 100\n"},
      {"a close by hand whose answer was lost, read back as never carried out after a crash, "
       "forgot the stop put back since, which had fired, and closed the user's contracts",
       false, "the user's own is never sold (after its stop fired)",
       "venue deribit\nenter alpha\nfault order late 1h\nclose alpha\ncrash after write 7\n"
       "user buy 200\nprice 85\n"},
      {"a stop left by the user's close while the program crashed, then restarted into an outage, "
       "rests on the user's contracts until the venue answers",
       false, "the user's own is never locked (after the user's close by hand)",
       "venue deribit\nenter alpha\ncrash after write 4\nuser close\nuser buy 100\n"
       "fault venue down x2\nrestart\n"},
  };
  // The reference stays valid for the life of the process because the table is static; callers
  // keep no copy and must not change it, which the const sees to.
  return kFound;
}

// The found sequences of the venue marked fixed hold; the open ones are run and told.
void expectFoundHold(Venue venue) {
  // Walks the whole table for each venue, so every case is parsed three times in a full run, once
  // in each test, and run once. Reading a text is cheap beside running a sequence, and the table
  // needs no index by venue that would have to be kept in step.
  for (const Found& f : foundSequences()) {
    // Adds the case's name to whatever assertion fails until the end of this turn of the loop. The
    // assertions below print the verdict and the steps but not the name, and without it a failure
    // could be matched to its entry only by comparing steps.
    SCOPED_TRACE(f.name);
    // The table's texts go through the same reader as a replay file from disk, so a failure's
    // printed text can be pasted into an entry, and a case can be copied out into a file and
    // replayed alone.
    const std::optional<Replay> r = ParseReplay(f.replay);
    // This comes before the venue is compared, since an unreadable text has no venue to compare.
    // Two things follow: a mistyped case fails the tests of all three venues, and, because a fatal
    // assertion returns from this function, the cases after it in the table are not run until it
    // is mended.
    ASSERT_TRUE(r) << "the case does not read";
    // The venue is taken from the text of the case and not from where it stands in the table. A
    // spot case appended after the Deribit ones therefore runs in FoundSequencesOnSpot and is
    // passed over by the other two.
    if (r->venue != venue) continue;
    // The sequence is run exactly as written, with no shrinking, even if it fails: the cases are
    // already the short form, and their steps are what the entry is about.
    const Verdict v = RunSequence(r->venue, r->steps);
    // The split between telling and failing. An open case goes through the same run as a closed
    // one, so it costs the same time and still guards against the case text becoming unreadable.
    if (f.open) {
      // Written to stderr and not as an assertion, so the test's result is untouched. There are
      // three messages. A run that held asks for the entry to be marked fixed. One that broke the
      // recorded rule says so in a line. One that broke another rule adds the full description,
      // since the entry no longer tells what happens. The rules are compared as whole texts, so
      // rewording a rule in the simulation makes an open case report another rule until its entry
      // is reworded too.
      std::cerr << "known open: " << f.name << ": "
                << (!v.failed ? std::string("now holds: mark it fixed (open = false)")
                    : v.rule == f.rule
                        ? "still breaks: " + v.rule
                        : "now breaks another rule: " + v.rule + "\n" + Describe(v, r->steps))
                << "\n";
      // Leaves before the assertion below, which would otherwise fail the suite for a fault that
      // is already known and listed.
      continue;
    }
    // A closed case must break no rule at all, not just stay clear of the one in its entry: f.rule
    // is not looked at here. A change that cures the recorded fault by causing another therefore
    // still fails. The check is not fatal, so the later cases run as well, and the description and
    // the program's log are built only when it fails.
    EXPECT_FALSE(v.failed) << Describe(v, r->steps) << v.log;
  }
}

// One test for each venue, so that they can be run side by side and a filter can pick one venue's
// cases out. A case whose text names spot runs here and in no other of the three.
TEST(AccountSimulation, FoundSequencesOnSpot) { expectFoundHold(Venue::kSpot); }
// Futures has by far the largest number of cases in the table, so this is the one of the three to
// expect the longest run from.
TEST(AccountSimulation, FoundSequencesOnFutures) { expectFoundHold(Venue::kFutures); }
// With these three tests each value of Venue is covered. A venue added to the enum needs a line of
// its own here; without it, its cases would be parsed by the others, skipped for their venue, and
// never run, with nothing failing to show it.
TEST(AccountSimulation, FoundSequencesOnDeribit) { expectFoundHold(Venue::kDeribit); }

// A step that does not read is a failure of its own, told at its step.
TEST(AccountSimulation, AStepThatDoesNotReadIsToldAtItsStep) {
  // The first step is a good one and the second has a verb no step uses, so the test can tell a
  // bad step met in its turn from a sequence turned away as a whole. It guards against a mistyped
  // step being passed over in silence, which would let a case hold without doing what it says.
  const Verdict v = RunSequence(Venue::kSpot, {"signal alpha buy", "user juggles"});
  // A step that cannot be read is a failed verdict like any other, with no exception and no
  // separate error channel, so callers need only look at failed.
  EXPECT_TRUE(v.failed);
  // The rule's text is compared in full. Shrink, the open cases and the counting in Explore also
  // tell faults apart by this text, so it has to stay the same however the bad step is worded; the
  // wording of the step belongs in the detail.
  EXPECT_EQ(v.rule, "step does not read");
  // The number counts steps from one: "signal alpha buy" is 1 and "user juggles" is 2. An index
  // from zero would give 1 here, and Describe would then mark the wrong line.
  EXPECT_EQ(v.step, 2u);
}

// Replays one file and tells what it shows.
TEST(AccountSimulation, Replay) {
  // Read through envOr, so an empty value is the same as none and the test is skipped and not
  // failed with a file error.
  const std::string path = envOr("ACCOUNT_SIM_REPLAY", "");
  // GTEST_SKIP returns from the test, so nothing below runs with an empty path. An ordinary run of
  // the suite, which sets no such variable, reports this test as skipped.
  if (path.empty()) GTEST_SKIP() << "ACCOUNT_SIM_REPLAY names no file";
  // The result holds either the file's text or an error. A relative path is taken from the
  // directory the test binary is started in, which need not be the one the file was written from.
  auto text = base::ReadFile(path);
  // Fatal, since the next line reads the text out of the result. The error's own words are
  // printed, which tells a wrong path apart from a file that was found but does not parse.
  ASSERT_TRUE(text) << text.error().Text();
  // Takes the venue from the file, so no other setting is needed to replay it. A file with only a
  // venue and a seed works too: its steps are then those of the seed.
  const std::optional<Replay> r = ParseReplay(*text);
  // Reached when the file was found and its contents were not understood, for instance when it has
  // no venue line. Without the fatal check the run below would reach into an empty optional.
  ASSERT_TRUE(r) << "the file does not read";
  // Runs the steps of the file once on a fresh account, with no shrinking, so what is shown
  // belongs to the very sequence in the file and can be compared with what was noted when it was
  // written.
  const Verdict v = RunSequence(r->venue, r->steps);
  // Printed whether the sequence held or not, because a person who replays a file wants to see
  // that it now holds as much as that it breaks. The brackets around the conditional are needed:
  // << binds tighter than ?:, and without them the stream itself would become the condition. The
  // heading for the log is left out when there is no log.
  std::cout << Describe(v, r->steps) << (v.log.empty() ? "" : "the program's log:\n" + v.log);
  // Puts the outcome into the test's result as well, so a script can replay a file and go by the
  // exit status: it is a failure as long as the sequence still breaks any rule.
  EXPECT_FALSE(v.failed);
}

// Runs new seeds for as long as it is given, shrinks each failure and writes its replay file.
TEST(AccountSimulation, Explore) {
  // This setting is the switch for the whole test. The other settings have defaults, but none of
  // them starts an exploration by itself.
  const std::string forText = envOr("ACCOUNT_SIM_FOR", "");
  // Leaves before the output directory is made and before any number is parsed, so in an ordinary
  // run of the suite this test has no effect on the disk and cannot fail over a badly written
  // setting.
  if (forText.empty()) GTEST_SKIP() << "ACCOUNT_SIM_FOR gives no time";
  // Takes a text with a unit, such as the 30m in the usage notes at the top of the file, and gives
  // either a duration or an error to print.
  auto limit = base::ParseDuration(forText);
  // Fatal, so that a mistyped time ends the test at once with the reason. The limit is read out of
  // the result further down, which is allowed only when it holds one.
  ASSERT_TRUE(limit) << limit.error().Text();
  // Counted from zero, and expected to be below the number of workers. With 4 workers the values
  // are 0 to 3; a worker numbered 4 would start on the second seed of worker 0 and repeat its
  // sequences from there. A text that is no number makes std::stoull throw, which ends the test
  // before any seed is run.
  const std::uint64_t worker = std::stoull(envOr("ACCOUNT_SIM_WORKER", "0"));
  // Also the stride of the seed loop, which is why it is held to at least 1: with a stride of 0
  // the loop would run the same seed again and again until the time was up, and the counts would
  // look like real progress.
  const std::uint64_t workers =
      std::max<std::uint64_t>(1, std::stoull(envOr("ACCOUNT_SIM_WORKERS", "1")));
  // The seeds begin after this number, not at it. The default of 1000 keeps an exploration well
  // clear of the fixed lists, whose highest seed is 20. To carry on where an earlier exploration
  // ended, give the highest seed it finished; the same value has to go to all workers, or their
  // shares overlap.
  const std::uint64_t first = std::stoull(envOr("ACCOUNT_SIM_FIRST_SEED", "1000"));
  // Relative to the directory the binary is started in, unless the setting gives a full path.
  // Workers can share one directory: the file names hold the venue and the seed, and workers with
  // the same settings and numbers of their own never run the same seed.
  const std::string out = envOr("ACCOUNT_SIM_OUT", "sim-failures");
  // Only copied into the files as a note and never checked or looked up. A seed means the same
  // steps only as long as Generate is unchanged, so the commit tells which program and which
  // generator a file goes with.
  const std::string commit = envOr("ACCOUNT_SIM_COMMIT", "unknown");
  // Makes the missing parent directories too and is content with a directory that is already
  // there, so several workers may do this at the same moment. This form throws when it cannot,
  // which ends the test here and not hours later at the first failure to be written.
  std::filesystem::create_directories(out);
  // A steady clock only goes forward, so setting the computer's time during a long exploration
  // neither cuts it short nor stretches it. The end is fixed once, here, and the work that follows
  // is not added to it.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit->Nanoseconds());
  // Totals for this worker process alone, shown in its progress lines. The runs that Shrink makes
  // are not in them, so the time spent can be a good deal more than the number of sequences
  // suggests when there are many failures.
  std::uint64_t sequences = 0, steps = 0, failures = 0;
  // Only the text "1" turns the list on; "yes" or "true" leaves it off without a complaint.
  const bool listEach = envOr("ACCOUNT_SIM_LIST", "") == "1";
  const std::string venues = envOr("ACCOUNT_SIM_VENUES", "");  // none: every venue
  // Zero is a useful value: then no failure is shrunk or written, and all are counted, which makes
  // for the fastest survey of how often the rules break. The limit is there because one common
  // fault can turn up on a large share of the seeds, and up to 40 runs spent on each would leave
  // little time for new ones.
  const int kShrunkPerRule = std::stoi(envOr("ACCOUNT_SIM_SHRINK_PER_RULE", "3"));
  // The key is the venue's name, a space and the rule, so a rule broken on two venues has a quota
  // on each: with the default of 3, up to 3 files for spot and 3 more for futures. The map lives
  // in this process, so workers do not know each other's counts, and four of them may write four
  // times as many.
  std::map<std::string, int> perRule;
  // Gives each worker its own starting point, and the stride keeps them apart from then on. With a
  // first seed of 1000 and 4 workers, worker 0 takes 1001, 1005, 1009 and worker 3 takes 1004,
  // 1008, 1012; together they cover each seed from 1001 on once. This holds only if all are
  // started with the same first seed and the same number of workers.
  std::uint64_t seed = first + 1 + worker;
  // Kept apart because seed itself moves; the progress line shows the range from here to where the
  // loop stands.
  const std::uint64_t firstSeed = seed;
  // Captures by reference, so each call shows the totals as they are at that moment. It has to be
  // defined after the variables it names and is used only within this function, where they are
  // still alive.
  auto progress = [&] {
    // The range is of seed numbers, not a count of what was run: with 4 workers, a range of 1001
    // to 1009 stands for the three seeds 1001, 1005 and 1009 of this worker. The line ends with
    // std::endl, which flushes, so a script that reads the output of a long run sees it without
    // delay.
    std::cout << base::Sprintf("worker %d: %d sequences, %d steps, seeds %d..%d, %d failures",
                               worker, sequences, steps, firstSeed, seed, failures)
              << std::endl;
  };
  // The clock is looked at only between seeds. A seed that was begun is finished on all its
  // venues, with any shrinking, so the test can end some time after its limit. That way a failure
  // is never left half shrunk, and each seed below the last has been tried on every chosen venue.
  // With a limit of zero the body does not run at all, and only the closing totals are printed.
  for (; std::chrono::steady_clock::now() < until; seed += workers) {
    // The venues take turns within a seed, so even a short exploration spends its time on all of
    // them and not on the first one alone. The list is written out by hand: a new venue has to be
    // added here to be explored.
    for (Venue venue : {Venue::kSpot, Venue::kFutures, Venue::kDeribit}) {
      // An empty setting means no restriction, which is why that is asked first. The venue's name
      // is looked for in the setting as a whole, with no splitting at the commas. The test stands
      // before Generate and before the counters, so a venue that was not asked for costs no run
      // and does not appear in the totals.
      if (!venues.empty() && !base::Contains(venues, VenueName(venue))) continue;
      // Everything random about the sequence is decided here, before it starts. Venue and seed are
      // therefore all one needs to make it again, and both go into the replay file beside the
      // shrunk steps.
      const std::vector<std::string> s = Generate(venue, seed);
      // A broken rule comes back as a verdict and is handled below with files and output. It is
      // not turned into a test failure, so the exploration goes on to the next venue and seed; to
      // learn whether anything was found, read the failure count or the output directory and not
      // the test's status.
      const Verdict v = RunSequence(venue, s);
      // Counted for each venue, not for each seed: a seed tried on all three venues adds 3.
      ++sequences;
      // Adds the steps that were really run. A sequence of 30 steps that holds adds 30; one whose
      // fault shows after step 4 adds 4. If the fault shows only once everything has settled at
      // the end, the verdict's step is already the full length, so that case needs no branch of
      // its own.
      steps += v.failed ? v.step : s.size();
      // Tells of the sequences that held as well, and of failures beyond the quota, which
      // otherwise leave no trace but the count. The output can be compared between two commits to
      // see which seeds changed their outcome.
      if (listEach) {
        // The rule is the one the full sequence broke, printed before any shrinking, so the line
        // appears as soon as the run is over. Both arms of the conditional have to be std::string,
        // hence the explicit one around "held".
        std::cout << base::Sprintf("%s seed %d: %s", VenueName(venue), seed,
                                   v.failed ? "broke " + v.rule : std::string("held"))
                  << std::endl;
      }
      // Each rule's first few failures are shrunk and written; the rest are counted.
      if (v.failed && ++perRule[VenueName(venue) + " " + v.rule] > kShrunkPerRule) ++failures;
      // Reads the count that the line above has just raised, and must stay after it. With a quota
      // of 3 the failures see 1, 2 and 3 and are shrunk, and the fourth sees 4 and is only
      // counted. Read before it was raised, the count would be 0 to 3, so the fourth would be
      // shrunk too and then counted a second time.
      if (v.failed && perRule[VenueName(venue) + " " + v.rule] <= kShrunkPerRule) {
        // The two conditions, above the quota and not above it, shut each other out, so each
        // failure raises this total exactly once, here or in the line before.
        ++failures;
        // A fresh verdict for each failure, filled in by Shrink. The file name, the description
        // and the text below use it and not v, because what is written is the shrunk sequence.
        Verdict last;
        // Up to 40 runs, against 24 in the suite: an exploration has time to look for a shorter
        // list, and a person will read the result. The budget is for one failure, so with a quota
        // of 3 a rule on one venue can cost this worker up to 120 runs beyond the ones that found
        // it.
        const std::vector<std::string> shrunk = Shrink(venue, s, v, 40, &last);
        // Starts empty for each failure and becomes the rule's part of the file name, so that a
        // listing of the directory groups what was found by venue and then by rule.
        std::string slug;
        // A rule is a sentence with spaces, apostrophes and brackets, which are awkward in a file
        // name, and a slash would change the directory. Each character that is not a letter or
        // digit becomes one dash, with no merging: "own is never locked (after" becomes
        // "own-is-never-locked--after". The cast is needed because isalnum is undefined for a
        // negative value, which a plain char can have for bytes above 127.
        for (char c : last.rule) slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        // A seed gives at most one failure on a venue, so venue and seed alone already make the
        // name unique within an exploration; the rule is there for the reader. Seed 1001 breaking
        // "no signal is bought twice" on spot goes to
        // sim-failures/spot-no-signal-is-bought-twice-seed1001.txt under the default directory.
        // Exploring the same seed again with the same outcome gives the same name.
        const std::string file =
            base::Sprintf("%s/%s-%s-seed%d.txt", out, VenueName(venue), slug, seed);
        // Puts a number sign before each line of the description, so that none of them stands in
        // the file looking like a step. The first line gets its mark from the text in front and
        // the others from the separator: "a" and "b" on two lines become "# a" and "# b". Marking
        // only the start of the text would leave the second line bare.
        std::string text = "# " + base::Join(base::Split(Describe(last, shrunk), "\n"), "\n# ");
        // The newline in front ends the last line of the description, so the commit gets a line to
        // itself. The replay text comes last and unmarked, since it is the part to be run. The
        // seed in it is the one that led to the failure, while the steps are the shrunk ones,
        // which the seed alone would not give back.
        text += "\n# found at commit " + commit + "\n" + ReplayText(venue, seed, shrunk);
        (void)base::WriteFileAtomic(file, text, 0644);
        // Flushed at once, so a failure found early in a long exploration is visible right away
        // and is not lost in a buffer if the process is stopped. The program's log is not printed
        // here, to keep the output short; replaying the file through the Replay test shows it.
        std::cout << "failure: " << file << "\n" << Describe(last, shrunk) << std::flush;
      }
      // Stands after the skip of venues that were not chosen, so it is reached only when the count
      // has just gone up, and the same total is not printed twice. With three venues the tenth
      // sequence is the first venue of the fourth seed, so these lines do not fall at the end of a
      // seed.
      if (sequences % 10 == 0) progress();
    }
  }
  // Prints the totals even when fewer than ten sequences were run. By now the loop has already
  // added its stride, so the upper seed shown is the next one this worker would have taken: after
  // 1001 and 1005 with 4 workers the line shows 1001 to 1009, and 1009 has not been run.
  progress();
}

}  // namespace
}  // namespace zelvor::app::sim
