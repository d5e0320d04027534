// A simulated venue account, driven through sequences of ordinary events: the agents' signals,
// the user's own hand at the venue, a moving price that fires stops, the venue's documented
// faults, time passing, crashes and restarts of the program. The real program runs in this
// process over a state folder, the fake cloud and a fake venue on loopback; after every step, and
// once the faults stop and the program has settled, the account is checked against what must
// always hold. A sequence is a list of steps, one line each, so that a failure prints as a list
// and replays from a file of steps; a seed gives the same sequence every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::app::sim {

// The venue the account is at: Binance spot and USDⓈ-M futures (two connections, each following
// its agent), or Deribit's perpetual on testnet (one connection, traded by hand through the
// control API; its reads forget: a label read lists recent orders only, a trade read a day's).
enum class Venue { kSpot, kFutures, kDeribit };

std::string VenueName(Venue venue);
std::optional<Venue> VenueNamed(std::string_view name);

// The steps a seed gives on a venue.
std::vector<std::string> Generate(Venue venue, std::uint64_t seed);

// What a run of a sequence found.
struct Verdict {
  bool failed = false;
  std::string rule;    // the rule that broke, in a few words: equal for the same fault
  std::string detail;  // what broke it
  // The number of steps run when it showed (the sequence's length: once settled at the end).
  std::size_t step = 0;
  bool settled = false;  // it showed once the faults stopped and the program settled
  std::string log;       // the last lines of the program's log
};

// Runs the sequence on a fresh account at the venue. A step that does not read is a failure of
// its own (rule "step does not read").
Verdict RunSequence(Venue venue, const std::vector<std::string>& steps);

// Shrinks a failing sequence: the shortest one found (by removing steps, delta debugging) that
// still breaks the same rule, within budget runs. last is the verdict of the sequence returned.
std::vector<std::string> Shrink(Venue venue, std::vector<std::string> steps, const Verdict& first,
                                int budget, Verdict* last);

// A replay file: the venue, the seed it came from (0: none) and the steps, one a line.
std::string ReplayText(Venue venue, std::uint64_t seed, const std::vector<std::string>& steps);
struct Replay {
  Venue venue = Venue::kSpot;
  std::uint64_t seed = 0;
  std::vector<std::string> steps;
};
std::optional<Replay> ParseReplay(std::string_view text);

// The verdict as lines a person reads: the rule, the detail, the steps (the one it showed after
// marked).
std::string Describe(const Verdict& verdict, const std::vector<std::string>& steps);

}  // namespace zelvor::app::sim
