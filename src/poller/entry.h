// The small pure pieces of the entry road that other roads share: how a signal's action reads
// (side, intent), its option contract, the texts and labels an automatic entry writes (server
// signal id, origin, summaries, plain numbers, entry discriminators), the ticket a new twin is
// keyed by, and the test that tells a placement that may have reached the venue from one that
// surely did not.
//
// Thread-safety: every function is pure (twinTicket asks the executor, manualEntryDiscriminator
// reads the random source and the clock) and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/twin_store.h"
#include "zelvor/records.h"

namespace zelvor::exec {
class Executor;
struct Fill;
struct CloseFill;
struct Order;
}  // namespace zelvor::exec

namespace zelvor::poller {

// The prefix of an own strategy's agent slug; the strategy id follows.
inline constexpr std::string_view kOwnStrategyPrefix = "ownstrategy:";

// True for "ownstrategy:" followed by at least one more character.
bool isOwnStrategySlug(std::string_view slug);

// What a signal asks for, given what is held.
enum class Intent {
  IntentSkip = 0,
  IntentHold = 1,
  IntentEntry = 2,
  IntentExit = 3,
};

// The option contract a signal trades: its agent ticker when that is a Deribit option name,
// else its symbol when that is one, else empty.
std::string optionsContractFor(const zelvor::Signal& signal);

// Whether the action opens, closes or holds, given the sides held per symbol (found in any
// case, as the twin store finds them). The action is compared exactly: "BUY" is none of the
// known actions. An entry against a held opposite leg closes that leg, unless the opposing-side
// mode is "isolate".
Intent classifyFor(std::string_view action, std::string_view symbol, bool is_contract,
                   const store::SidesBySymbol& held, std::string_view opposing_side_mode);

// 0 for an own strategy (whose signals pass the guard whatever their confidence), else the
// configured floor.
double guardFloorFor(std::string_view slug, double configured_floor);

// The signal id as the cloud service knows it; none for an own strategy, whose signal ids are
// its own.
std::optional<std::int64_t> serverSignalID(std::string_view slug, std::int64_t signal_id);

// "local" for an own strategy (protected on the desktop), "mirror" for a followed agent.
std::string entryOrigin(std::string_view slug);

// The value rounded half away from zero to 8 decimals, in its shortest plain decimal form and
// never with an exponent: 0.1 -> "0.1", 0.000000014 -> "0.00000001", 2 -> "2".
std::string plainNumber(double value);

// The signal-log reason of an executed entry: "forwarded to your webhook" for the webhook,
// else "placed on <venue>: <qty> @ <price>", with the agent's confidence when above 0.
std::string executedSummary(const exec::Fill& fill, double confidence);

// "closed on <venue>: <qty> @ <price>", or "closed on <venue>: <qty>, price unknown" when the
// venue confirmed the close without its price.
std::string exitSummary(std::string_view venue, const exec::CloseFill& fill);

// Whether an entry on side ("long" or "short") would open a short of symbol on a connection
// that cannot hold one (exec::ShortHoldingReporter): a spot account would sell coins the user
// holds. Such an entry is refused before anything is sent, with broker::ErrCannotHoldShort.
bool opensUnholdableShort(const base::Context& ctx, exec::Executor& executor, std::string_view side,
                          const std::string& symbol);

// "sig-<id>" for an entry of a signal; else "manual-" and 16 random hex digits ("manual-t" and
// the Unix nanoseconds should the random source fail).
std::string manualEntryDiscriminator(std::optional<std::int64_t> signal_id);

// The client order id of one attempt of an entry by hand: broker::EntryClientOrderID of the
// connection, the agent and the discriminator joined with a nonce of this attempt, so that each
// attempt is an order of its own while the discriminator ("sig-<id>") still names it in reports.
std::string manualEntryClientOrderID(std::string_view connection_id, std::string_view slug,
                                     std::string_view discriminator);

// The client order id of a try of an automatic entry: broker::EntryClientOrderID of the
// connection, the agent and the signal id for its first try, the same on every pass and after a
// restart, and of the signal id joined with the number of its earlier tries ("77#1") for each
// later one. A venue keeps an order it ended (expired, rejected) under its id: a later try under
// that id, its answer lost, would be looked up and found as the ended one, and sent yet again
// while it may have filled. The same ids in the same order each time, so a recorded session
// replays.
std::string automaticEntryClientOrderID(std::string_view connection_id, std::string_view slug,
                                        std::int64_t signal_id, int earlier_tries);

// The ticket that keys a new twin: the fill's exchange position id; else, on a venue that
// holds several positions per side, "order:" and the fill's order id; else empty.
std::string twinTicket(const exec::Fill& fill, exec::Executor* executor);

// (entry, stop) of the prop-firm check: the signal's entry price, and its own stop, else the
// configuration's stop when that is enabled and an absolute price. Both 0 when either is not
// above 0.
std::pair<double, double> mirroredEntryAndStop(
    const zelvor::Signal& signal, const std::optional<zelvor::ExecAgentConfig>& config);

// Why an options entry is not placed, and whether a later pass may try again.
struct optionsRefusal {
  std::string Reason;
  bool Retriable = false;
};

// A refusal when the signal's contract cannot be read, its underlying is not BTC, or its
// action does not open the contract's right (a call on buy signals, a put on sell signals:
// this app only ever buys options). Never retriable.
std::optional<optionsRefusal> optionsDirectionRefusal(const zelvor::Signal& signal);

// What the app writes after a venue has acted, or may have (the twin, the reports, the logs, a
// stop put back for what is left), must not be lost because the pass was cancelled meanwhile --
// the app is stopping, and the venue already holds the order or the close. It runs under a
// context that the caller's cancellation does not end, bounded by kAfterVenueTimeout.
inline constexpr base::Duration kAfterVenueTimeout = base::Second * 30;
base::Context afterVenueContext(const base::Context& ctx);

// True when an order or close failed after its request may have reached the venue without a
// verdict coming back: the failure wraps net::ErrOutcomeUnknown, which the transport and the
// connectors add, and nothing else is read. The venue may then hold the order, so it must not
// be sent again. A time-out or cancel of anything before the order (a read the order needed, the
// wait for the twin lock) does not wrap it and is an ordinary failure.
bool endedWithoutAnswer(const base::Error& err);

}  // namespace zelvor::poller
