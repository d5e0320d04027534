// Per-signal bookkeeping of the signal poll: retry counters of failed tries and the memo of
// signal-log rows already written for signals not yet settled, and the read-back window of an
// order whose answer was lost.
//
// A try that fails is counted under a key of its signal: the agent's slug, ":" and the signal
// id in decimal for an entry ("abc:1042"), with ":liq" appended for a liquidity block,
// ":options" for a refused options entry and ":live" for a pass the entry waited because the
// connection could not be told live or not, and the slug, ":exit:" and the id for an exit
// ("abc:exit:1042"). The waits and the failed placements of one entry count apart: a wait is no
// try of the order. At most kMaxSignalAttempts tries are made per key. Counters live in
// memory only, so a restart gives every unsettled signal fresh tries; they are dropped when
// their signal settles, and when a newer signal of the same agent has been marked seen (the
// older one is then never processed again).
//
// Thread-safety: none. Both types are touched only by the task that runs the signal poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.h"

namespace zelvor::poller {

// The most tries of one signal's entry, exit, liquidity block or options entry.
inline constexpr int kMaxSignalAttempts = 3;

enum class AttemptKind {
  kEntry,      // slug:id
  kLiquidity,  // slug:id:liq
  kOptions,    // slug:id:options
  kExit,       // slug:exit:id
  kLiveWait,   // slug:id:live
};

// After an order's answer was lost (or the app stopped while it was on its way) the order is
// looked up at the venue on the passes that follow, for at least this long and on at least this
// many passes on which the venue answered the look-up, whichever ends later; it is never sent
// again. Only then is the user told to check the venue: a venue may hold an order in its queue
// for seconds, answering "no such order" meanwhile, and a pass that could not ask (the venue or
// the cloud service unreachable, the connection's settings not loaded yet) tells nothing.
inline constexpr base::Duration kLostOrderReadbackTime = base::Second * 60;
inline constexpr int kLostOrderReadbackPasses = 5;
// The longest the read-back waits for the venue to answer at all, from the moment the answer was
// lost: past it the user is told that the venue could not be asked, and to check it by hand.
inline constexpr base::Duration kLostOrderSilenceLimit = base::Hour * 6;
// How long an entry whose read-back window ended without a word of it is still looked up by its
// client order id (store::kIntentWatched): as far back as the longest read of an order by id the
// venues offer reaches. At that bound the user is told once.
inline constexpr base::Duration kLateEntryWatchLimit = base::Hour * 24 * 90;
// How often a read-back that finds the same thing pass after pass says so again.
inline constexpr base::Duration kReadbackSayEvery = base::Minute * 15;
// The user's words for a read-back that ended at kLostOrderSilenceLimit: "<venue name> could
// not be asked about it in the 6h0m0s that followed".
std::string NotAskedFor(std::string_view venue_name);
// What the user is to look for on the venue when an order's fate is left to them: its market and
// the client order id it went out under ("BTCUSDT (client order id ze-...)"); the market alone
// when the order carried no id.
std::string OrderToCheck(std::string_view symbol, std::string_view client_order_id);

// The counter key of a signal's try of the given kind.
std::string AttemptKey(AttemptKind kind, std::string_view slug, std::int64_t signal_id);

// The key of the order intent of a signal's entry or exit (kind store::kIntentEntry or
// store::kIntentExit): the kind, ":", the signal id and ":", then the slug, so that no two
// signals share one whatever their slugs hold.
std::string SignalIntentKey(std::string_view kind, std::string_view slug, std::int64_t signal_id);

class RetryCounters {
 public:
  // Adds one try and returns the count now held.
  int Add(AttemptKind kind, std::string_view slug, std::int64_t signal_id);
  // The tries counted so far (0 when none).
  int Count(AttemptKind kind, std::string_view slug, std::int64_t signal_id) const;
  void Remove(AttemptKind kind, std::string_view slug, std::int64_t signal_id);
  // Drops every counter of the signal, whatever its kind.
  void ForgetSignal(std::string_view slug, std::int64_t signal_id);
  // Drops the counters of the slug's signals whose id is at or below highest_seen.
  void ForgetUpTo(std::string_view slug, std::int64_t highest_seen);

  std::size_t Size() const { return counts_.size(); }
  // The text keys of the counters held, in no particular order (for logs and tests).
  std::vector<std::string> Keys() const;

 private:
  // Kept by slug, id and kind rather than by the text key: the text keys of two signals can
  // coincide when a slug contains ':' (slug "a" exiting signal 5 and slug "a:exit" entering
  // it both read "a:exit:5"), and one signal's tries must never count against another's.
  using Key = std::tuple<std::string, std::int64_t, AttemptKind>;
  std::map<Key, int> counts_;
};

// The signal-log rows already written for signals not yet settled: one per slug, signal id,
// outcome and reason, so that a signal retried pass after pass is logged once per outcome and
// reason.
class SignalLogRows {
 public:
  // True (and remembered) the first time this row is seen; false afterwards.
  bool First(std::string_view slug, std::int64_t signal_id, std::string_view outcome,
             std::string_view reason);
  // Forgets the rows of one signal; called when the signal is marked seen.
  void Forget(std::string_view slug, std::int64_t signal_id);
  // Forgets the rows of the slug's signals whose id is at or below highest_seen.
  void ForgetUpTo(std::string_view slug, std::int64_t highest_seen);
  // Whether the signal was settled (forgotten) in this run: a row written for it before was
  // written for a settled signal, not for this one still being processed.
  bool Settled(std::string_view slug, std::int64_t signal_id) const;

  std::size_t Size() const;

 private:
  // (slug, signal id) → "outcome:reason" of each row written.
  std::map<std::pair<std::string, std::int64_t>, std::set<std::string>> rows_;
  // Signals settled one by one above their slug's highest seen id, and that id.
  std::set<std::pair<std::string, std::int64_t>> settled_;
  std::map<std::string, std::int64_t, std::less<>> settledUpTo_;
};

}  // namespace zelvor::poller
