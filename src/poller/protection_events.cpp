// Cloud protection events of followed agents: the fetch of each agent's latest events, the
// count of consecutive fetch failures behind the degraded flag, the recovery of lost
// seen-protection markers, the walk over the events not yet processed, and the mirroring of
// each event onto the user's matching twin (stop moves, exits, partial take-profits) with the
// protection-log rows of mirrored events and of the user's own actions.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "broker/connector.h"
#include "exec/executor.h"
#include "poller/levels.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

// Only the newest events are ever considered for an agent in one pass.
constexpr int kProtectionEventsLimit = 20;
// Consecutive failures after which the agent's protection feed counts as degraded.
constexpr int kProtectionDegradedAfter = 3;
// Refused stop moves of the agent's own exchange are written at most once per this window.
constexpr base::Duration kStopAdjustFailedWindow = base::Minute * 15;

constexpr std::string_view kNoMirroredPosition =
    "no mirrored position on your account, so this exit was not applied (and it will not touch "
    "a later entry)";

// A venue that can only close a position whole: the connectors' shared failure, or the text
// executors that pass it on as words use.
bool isPartialCloseUnsupported(const base::Error& err) {
  if (!err) return false;
  return base::Is(err, broker::ErrPartialCloseUnsupported) ||
         err.Text().find("partial close is not supported") != std::string::npos;
}

// The event types that move or close a position.
bool actsOnPosition(std::string_view type) {
  return type == "breakeven_set" || type == "trailing_stop_adjusted" || type == "proactive_exit" ||
         type == "proactive_partial_tp";
}

// Whether the event was created before the position the twin mirrors was opened. The agent's
// side of the twin began with the signal that opened it (the cloud's clock, as the event's);
// a twin without that time is measured by its own opening. An event whose time cannot be read
// is not judged stale.
bool eventPredatesTwin(const zelvor::ProtectionEvent& e, const store::Twin& twin) {
  const base::Time began = twin.SignalCreatedAt ? *twin.SignalCreatedAt : twin.OpenedAt;
  if (began.IsZero() || base::TrimSpace(e.CreatedAt).empty()) return false;
  base::Result<base::Time> created = base::ParseRFC3339(base::TrimSpace(e.CreatedAt));
  return created && created->Before(began);
}

// The fraction of the position a partial take-profit closes.
//
// close_percentage is read as a fraction (0.3 closes 30 %) and clamped to 0.1..1, so a cloud
// that sent 30 meaning 30 % would close the whole position: the service sends fractions, and
// the clamp keeps an out-of-range value from closing less than a tenth or more than all of it.
double partialTPFraction(const zelvor::ProtectionEvent& e) {
  if (e.ExecutedCloseFraction && *e.ExecutedCloseFraction > 0 && *e.ExecutedCloseFraction <= 1) {
    return *e.ExecutedCloseFraction;
  }
  const double f = e.ClosePercentage.value_or(0.5);
  return std::clamp(f, 0.1, 1.0);
}

// The signal-log record under which a mirror outcome is written.
zelvor::Signal protectionEventAsSignal(const zelvor::ProtectionEvent& e) {
  zelvor::Signal s;
  s.ID = 0;
  s.Symbol = e.Symbol;
  s.Action = e.EventType;
  return s;
}

std::string nonActingKey(std::string_view slug, std::string_view symbol,
                         std::string_view event_type) {
  return base::Sprintf("%s|%s|%s", slug, symbol, event_type);
}

std::string twinNoteKey(const store::Twin& t) {
  return base::Sprintf("%s|%s|%s|%s", t.ConnectionID, t.Symbol, t.Side, t.ExchangePositionID);
}

}  // namespace

store::TwinLookup Poller::eventTwin(const std::string& slug, const std::string& connection,
                                    const std::string& symbol, const MarketNames& names) {
  std::vector<store::Twin> candidates;
  for (std::string_view side : {"long", "short"}) {
    // Under every spelling the market is booked: two of them are two twins, never the one
    // spelled as the event is.
    for (store::Twin& t : legsOfMarket(names, connection, symbol, side)) {
      // Two agents may trade one connection: an event of one never acts on the other's twin.
      // A twin without a slug keeps matching by connection and symbol alone.
      if (!t.Slug.empty() && t.Slug != slug) {
        if (foreignTwinNoted_.insert(slug + "|" + twinNoteKey(t)).second) {
          logf(
              "agent %s: the %s %s position on this connection belongs to agent %s, so this "
              "agent's protection events do not act on it",
              slug, t.Side, t.Symbol, t.Slug);
        }
        continue;
      }
      candidates.push_back(std::move(t));
    }
  }
  store::TwinLookup out;
  out.found = !candidates.empty();
  out.ambiguous = candidates.size() > 1;
  if (out.found) out.twin = std::move(candidates.front());
  return out;
}

void Poller::ProcessProtectionEvents(const base::Context& ctx, const std::string& slug) {
  if (!Protection || !Twins || !ProtectionSeen) return;

  base::Result<zelvor::ProtectionEventsResponse> page =
      Protection->AgentProtectionEvents(ctx, slug, kProtectionEventsLimit, 0);
  if (!page) {
    recordProtectionFetchFailure(slug, page.error());
    return;
  }
  recordProtectionFetchSuccess(slug);

  const std::vector<zelvor::ProtectionEvent>& events = page->Items;
  if (ProtectionSeen->Lost(slug)) {
    // The agent's marker went with a damaged file: what the service lists now counts as
    // applied, so no old stop move or exit is applied a second time.
    std::vector<store::SeenEvent> listed;
    listed.reserve(events.size());
    for (const zelvor::ProtectionEvent& e : events) listed.push_back({e.EventType, e.ID});
    if (base::Result<void> saved = ProtectionSeen->RestoreLost(slug, listed); !saved) {
      logf("agent %s: failed to save the rebuilt seen-protection markers (continuing): %v", slug,
           saved.error());
    }
    logf(
        "agent %s: the record of which protection events were already applied was lost with a "
        "damaged seen-protection file, so the %d event(s) listed now are treated as applied and "
        "none of them is applied again.",
        slug, events.size());
    return;
  }

  // Newest first from the service: walk from the last item to the first.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (ProtectionSeen->Has(slug, it->EventType, it->ID)) continue;
    applyProtectionEvent(ctx, slug, *it);
  }
}

void Poller::recordProtectionFetchFailure(const std::string& slug, const base::Error& err) {
  const int count = ++protectionFetchFailures_[slug];
  logf("agent %s: protection events fetch failed (%d consecutive): %v", slug, count, err);
  if (count == kProtectionDegradedAfter) {
    logf(
        "agent %s: PROTECTION FEED DEGRADED after %d consecutive fetch failures -- "
        "server-computed trailing-stop/breakeven/proactive exits are NOT being mirrored onto your "
        "book until it recovers",
        slug, kProtectionDegradedAfter);
  }
  refreshProtectionDegraded();
}

void Poller::recordProtectionFetchSuccess(const std::string& slug) {
  if (protectionFetchFailures_.erase(slug) > 0) refreshProtectionDegraded();
}

void Poller::refreshProtectionDegraded() {
  bool degraded = false;
  for (const auto& [_, count] : protectionFetchFailures_) {
    if (count >= kProtectionDegradedAfter) degraded = true;
  }
  protectionDegraded_.store(degraded);
}

bool Poller::ProtectionDegraded() const { return protectionDegraded_.load(); }

void Poller::applyProtectionEvent(const base::Context& ctx, const std::string& slug,
                                  const zelvor::ProtectionEvent& event) {
  std::lock_guard lock(twinMu_);
  const std::string conn = protectionConnectionID(slug);
  // The cloud names the market its own way: the twin is found under the connection's name of
  // it, and every request acts on the twin's; the rows and reports keep the cloud's symbol.
  const MarketNames names = namesOnConnection(ctx, conn);
  if (base::Result<std::string> named = names.Of(event.Symbol); !named) {
    // Which twin the event means cannot be told, nor that there is none: an exit marked seen now
    // would be lost for good.
    logf(
        "agent %s: %s event %s for %s not applied: the venue could not say which market that is "
        "(%v) -- reconsidered next poll",
        slug, event.EventType, event.ID, event.Symbol, named.error());
    return;
  }
  const store::TwinLookup on = eventTwin(slug, conn, event.Symbol, names);
  if (!on.found && !on.ambiguous) {
    if (event.EventType == "proactive_exit" || event.EventType == "proactive_partial_tp") {
      // Marked seen, so the exit never closes a position the user opens later.
      zelvor::ProtectionEvent noted = event;
      noted.TriggerReason = std::string(kNoMirroredPosition);
      noteNonActingProtectionEvent(slug, std::move(noted), kNoMirroredPosition, {});
      return;
    }
    std::vector<std::string> conns;
    for (const store::Twin& t : Twins->All()) {
      if (names(t.Symbol) == names(event.Symbol)) conns.push_back(t.ConnectionID);
    }
    logf(
        "agent %s: no local twin matches %s event on %s (resolved connID=%q, twins for this "
        "symbol on any connection=%v) -- not applied, reconsidered next poll",
        slug, event.EventType, event.Symbol, conn, conns);
    return;
  }
  if (on.ambiguous) {
    if (const std::vector<std::string> spelled = spellingsOf(names, conn, names(event.Symbol));
        spelled.size() > 1) {
      logf(
          "agent %s: more than one open position matches %s (this app holds it under %s on this "
          "connection, one market booked twice) and this protection event names only the symbol "
          "-- skipping rather than guessing which leg it meant",
          slug, event.Symbol, spellingList(spelled));
      return;
    }
    logf(
        "agent %s: more than one open position matches %s (a hedged pair, or the same leg on two "
        "connections) and this protection event names only the symbol -- skipping rather than "
        "guessing which leg it meant",
        slug, event.Symbol);
    return;
  }
  const store::Twin& twin = on.twin;
  if (twin.IsLocal()) {
    logf(
        "agent %s: %s was opened by you, not mirrored from this agent -- your desktop manages it, "
        "so this agent's protection event is not applied",
        slug, event.Symbol);
    if (base::Result<void> r = ProtectionSeen->Mark(slug, event.EventType, event.ID); !r) {
      logf("agent %s: failed to mark a locally-owned protection event seen: %v", slug, r.error());
    }
    return;
  }
  const std::string& type = event.EventType;
  if (actsOnPosition(type) && eventPredatesTwin(event, twin)) {
    // The event was about a position the agent held before this one: acting on it would move
    // or close a later position on the strength of an old decision.
    logf(
        "agent %s: %s event %s for %s was created at %s, before this position opened -- it "
        "belongs to an earlier position and is marked applied without acting",
        slug, type, event.ID, event.Symbol, event.CreatedAt);
    markProtectionSeen(slug, event,
                       "agent %s: failed to mark a stale protection event seen for "
                       "%s: %v");
    return;
  }
  std::shared_ptr<exec::Executor> executor = executorForSlug(slug);
  if (!executor) {
    logf("agent %s: no executor configured for protection mirror, skipping %s", slug, event.Symbol);
    return;
  }

  if (type == "breakeven_set" || type == "trailing_stop_adjusted") {
    mirrorProtect(ctx, slug, executor, event, twin);
  } else if (type == "proactive_exit") {
    mirrorExit(ctx, slug, executor, event, twin);
  } else if (type == "proactive_partial_tp") {
    mirrorPartialTP(ctx, slug, executor, event, twin);
  } else if (type == "proactive_hold") {
    noteNonActingProtectionEvent(slug, event, "proactive hold (no position change)", {});
  } else if (type == "settled_at_expiry") {
    noteNonActingProtectionEvent(
        slug, event,
        "the agent's contract settled at expiry on its own venue; yours settles on yours, and "
        "this app records it from your venue's delivery print",
        {});
  } else if (type == "stop_adjust_failed") {
    noteNonActingProtectionEvent(
        slug, event, "the agent's own exchange refused this stop move, so your stop is unchanged",
        kStopAdjustFailedWindow);
  } else {
    logf("agent %s: unknown protection event type %q for %s, skipping", slug, type, event.Symbol);
    if (base::Result<void> r = ProtectionSeen->Mark(slug, event.EventType, event.ID); !r) {
      logf("agent %s: failed to mark unknown protection event seen: %v", slug, r.error());
    }
  }
}

void Poller::mirrorProtect(const base::Context& ctx, const std::string& slug,
                           const std::shared_ptr<exec::Executor>& executor,
                           const zelvor::ProtectionEvent& event, const store::Twin& twin) {
  if (!event.NewStop) {
    logf("agent %s: protection event %s for %s has no new_stop, skipping", slug, event.ID,
         event.Symbol);
    return;
  }
  const double stop = *event.NewStop;
  if (auto [ok, reason] = canAdjustProtection(*executor); !ok) {
    if (firstUnadjustable(twin)) {
      logf("agent %s: %s for %s not mirrored: %s (this is logged once per position)", slug,
           event.EventType, event.Symbol, reason);
      appendSignalLogDetail(slug, protectionEventAsSignal(event), store::kOutcomeSkipped,
                            "protect not mirrored: " + reason, false, false);
    }
    markProtectionSeen(slug, event,
                       "agent %s: failed to mark an unadjustable protection event seen for %s: %v");
    return;
  }
  // A stop no market trades near (a mistyped 1e308, or 5e-324) is no level a venue lists: the
  // same band as a stop moved by hand, around the live price, else the position's own entry.
  double reference = twin.EntryPrice;
  if (base::Result<double> live = livePrice(ctx, *executor, twin.Symbol)) reference = *live;
  if (reference > 0 && !withinPriceBand(reference, stop)) {
    noteNonActingProtectionEvent(
        slug, event,
        base::Sprintf("the agent's stop of %v is no price %s trades near (%.8f), so your stop is "
                      "unchanged",
                      stop, event.Symbol, reference),
        {});
    return;
  }

  // Carried out already (a move booked before the app stopped, its marker not yet written): the
  // event is done, and moving the stop again would only replace it.
  if (twin.Stop && *twin.Stop == stop && !twin.StopNotAtVenue &&
      (!twin.ProtectOrderID.empty() || !ownStopOrderScoped(*executor))) {
    logf("agent %s: %s for %s was carried out already (stop=%.8f)", slug, event.EventType,
         event.Symbol, stop);
    appendProtectionLogOnce(slug, event);
    markProtectionSeen(slug, event, "agent %s: failed to mark protection event seen for %s: %v");
    return;
  }

  zelvor::TrackRealUpdateRequest update;
  update.ConnectionID = protectionConnectionID(slug);
  update.CurrentStop = stop;
  const stopMoveRoad road{.eventSlug = slug, .event = event};
  const owedStep noted = recordStopMoving(twin, stop, std::nullopt, update, road);
  if (noted.held) {
    logf("agent %s: %s for %s waits: %v", slug, event.EventType, event.Symbol, noted.held);
    return;
  }
  // The event moves the stop only: the take-profit rests where it was set, and sending it again
  // with every trail step would replace it each time.
  const exec::ProtectOutcome moved =
      protectTwin(ctx, executor, twin, twin.Symbol, stop, std::nullopt, noted.names);
  const base::Context book = afterVenueContext(ctx);
  // Whatever happened, the twin records the stop that rests now, or that none does. A stop that
  // moved is the event carried out, even when the move failed past it: left unseen, the event
  // would move the stop again on every poll.
  if (!bookStopMove(twin, moved, stop, std::nullopt)) {
    logf("agent %s: protect failed for %s: %v", slug, event.Symbol, moved.Err);
    if (firstMirrorFailure(slug, event)) {
      reportExecFailureAs(book, "desktop:auto:" + slug, slug, event.Symbol, twin.Side,
                          "protection-mirror (stop adjust) failed: " + moved.Err.Text(),
                          std::nullopt);
      appendSignalLogDetail(slug, protectionEventAsSignal(event), store::kOutcomeFailed,
                            "protect failed: " + moved.Err.Text(), false, false);
    }
    return;
  }

  clearNonActingNotice(slug, event.Symbol, "stop_adjust_failed");
  // The report, the event's row and its marker: what a restart would finish from the move's
  // record, done here once.
  finishBookedStopMove(book, twin, stop, std::move(update), road, noted.at, "agent " + slug);
  logf("agent %s: %s mirrored for %s -> stop=%.8f", slug, event.EventType, event.Symbol, stop);
  if (moved.Err) {
    logf("agent %s: %s: the stop rests at its new level, but the move also said: %v", slug,
         event.Symbol, moved.Err);
  }
}

void Poller::mirrorExit(const base::Context& ctx, const std::string& slug,
                        const std::shared_ptr<exec::Executor>& executor,
                        const zelvor::ProtectionEvent& event, const store::Twin& twin) {
  const closeOutcome out =
      closePositionCore(ctx, executor, twin, 100, closeCause{.note = "proactive exit mirror"});
  if (out.Err && settleVenueClosedTwin(afterVenueContext(ctx), executor, twin, out.Err)) {
    noteMirroredFlat(slug, event);
    return;
  }
  if (out.Err && mirrorCloseEnded(ctx, slug, *executor, event, twin, out, "EXIT")) return;
  if (out.Err) {
    logf("agent %s: proactive-exit close failed for %s: %v", slug, event.Symbol, out.Err);
    if (firstMirrorFailure(slug, event)) {
      const base::Context book = afterVenueContext(ctx);
      reportExecFailureAs(book, "desktop:auto:" + slug, slug, event.Symbol, twin.Side,
                          "protection-mirror (proactive exit) failed: " + out.Err.Text(),
                          std::nullopt);
      appendSignalLogDetail(slug, protectionEventAsSignal(event), store::kOutcomeFailed,
                            "proactive exit failed: " + out.Err.Text(), false, false);
      noteCloseNotFilled(twin, out.Err);
    }
    return;
  }
  if (out.Fill.Partial && !out.Emptied) {
    logf(
        "agent %s: proactive exit for %s filled %.8f; the rest is still open and is retried next "
        "cycle",
        slug, event.Symbol, out.Fill.Quantity);
    return;
  }
  appendProtectionLog(slug, event);
  markProtectionSeen(slug, event, "agent %s: failed to mark protection event seen for %s: %v");
  logf("agent %s: proactive exit mirrored for %s at %.8f", slug, event.Symbol, out.Fill.Price);
}

void Poller::mirrorPartialTP(const base::Context& ctx, const std::string& slug,
                             const std::shared_ptr<exec::Executor>& executor,
                             const zelvor::ProtectionEvent& event, const store::Twin& twin) {
  const double pct = 100 * partialTPFraction(event);
  // The twin a share of which this event took records it in the same write: an event offered
  // again (the app stopped before it was marked seen) finds its share taken, and takes no second
  // one of what is left.
  const std::string taken_by = base::Sprintf("mirror:%s:%s:%s", slug, event.EventType, event.ID);
  if (twin.LastReducedBy == taken_by) {
    logf(
        "agent %s: partial TP (%.1f%%) %s for %s was carried out before the app restarted -- NOT "
        "closing another share",
        slug, pct, event.ID, event.Symbol);
    appendProtectionLog(slug, event);
    markProtectionSeen(slug, event,
                       "agent %s: failed to mark partial-TP protection event seen for %s: %v");
    return;
  }
  const closeOutcome out =
      closePositionCore(ctx, executor, twin, pct,
                        closeCause{.note = "partial take-profit mirror", .reducedBy = taken_by});
  if (out.Err && isPartialCloseUnsupported(out.Err)) {
    if (firstUnmirrorablePartial(twin)) {
      logf(
          "agent %s: partial take-profit for %s not mirrored: %v (this is logged once per "
          "position)",
          slug, event.Symbol, out.Err);
      appendSignalLogDetail(slug, protectionEventAsSignal(event), store::kOutcomeSkipped,
                            "partial take-profit not mirrored: " + out.Err.Text(), false, false);
    }
    markProtectionSeen(slug, event,
                       "agent %s: failed to mark an unmirrorable partial-TP event seen for %s: %v");
    return;
  }
  if (out.Err && settleVenueClosedTwin(afterVenueContext(ctx), executor, twin, out.Err)) {
    noteMirroredFlat(slug, event);
    return;
  }
  if (out.Err && mirrorCloseEnded(ctx, slug, *executor, event, twin, out, "PARTIAL TAKE-PROFIT")) {
    return;
  }
  if (out.Err) {
    logf("agent %s: partial-TP close (%.1f%%) failed for %s: %v", slug, pct, event.Symbol, out.Err);
    if (firstMirrorFailure(slug, event)) {
      const base::Context book = afterVenueContext(ctx);
      reportExecFailureAs(book, "desktop:auto:" + slug, slug, event.Symbol, twin.Side,
                          "protection-mirror (partial take-profit) failed: " + out.Err.Text(),
                          std::nullopt);
      appendSignalLogDetail(slug, protectionEventAsSignal(event), store::kOutcomeFailed,
                            "partial take-profit failed: " + out.Err.Text(), false, false);
      noteCloseNotFilled(twin, out.Err);
    }
    return;
  }
  if (out.Emptied) {
    logf("agent %s: partial TP (%.1f%%) emptied position for %s -> closed", slug, pct,
         event.Symbol);
  } else {
    logf("agent %s: partial TP (%.1f%%) mirrored for %s -> closed qty=%.8f at %.8f", slug, pct,
         event.Symbol, out.Fill.Quantity, out.Fill.Price);
  }
  appendProtectionLog(slug, event);
  markProtectionSeen(slug, event,
                     "agent %s: failed to mark partial-TP protection event seen for %s: %v");
}

bool Poller::mirrorCloseEnded(const base::Context& ctx, const std::string& slug,
                              exec::Executor& executor, const zelvor::ProtectionEvent& event,
                              const store::Twin& twin, const closeOutcome& out,
                              std::string_view what) {
  const base::Context book = afterVenueContext(ctx);
  const std::string key = base::Sprintf("%s:%s:%s", slug, event.EventType, event.ID);
  const std::string name = venueName(executor.Venue());
  std::string sentence;
  if (base::Is(out.Err, ErrCloseReadBackPending) || closeWaitsOnLookUp(out.Err)) {
    // Nothing was sent: the event waits, unseen, for the read-back of the earlier close.
    logf("agent %s: %s for %s waits: %v", slug, event.EventType, event.Symbol, out.Err);
    return true;
  }
  if (out.ReadBack) {
    sentence = base::Sprintf(
        "this %s was sent to %s but no answer came back; it is not sent again, because a second "
        "close could close what the first one already did -- the position is read back there "
        "and booked as it is found",
        what, name);
  } else if (closeAnswerLost(out.Err)) {
    // Not recorded to be read back: the user looks.
    sentence = base::Sprintf(
        "this %s was sent to %s but no answer came back, so the position may already be closed "
        "there; it is not sent again, because a second close could close what the first one "
        "already did -- check the position on %s and close what should go from there or from "
        "this card",
        what, name, name);
  } else if (!closeSoldNothing(out.Err) && blindFeed(book, executor, twin.Symbol) &&
             ++blindMirrorFailures_[key] >= kMaxBlindCloseTries) {
    // Each try was a plain sell of what this app opened; what they left cannot be read back
    // from this venue. (A close refused before anything went out is no such try.)
    sentence = blindGiveUp(what, executor.Venue());
  } else {
    return false;
  }
  blindMirrorFailures_.erase(key);
  logf("agent %s: %s for %s: %s: %v", slug, event.EventType, event.Symbol, sentence, out.Err);
  reportExecFailureAs(book, "desktop:auto:" + slug, slug, event.Symbol, twin.Side,
                      sentence + ": " + out.Err.Text(), std::nullopt);
  appendSignalLogDetail(slug, protectionEventAsSignal(event), store::kOutcomeFailed, sentence,
                        false, false);
  markProtectionSeen(slug, event,
                     "agent %s: failed to mark an ended protection event seen for %s: %v");
  return true;
}

void Poller::noteMirroredFlat(const std::string& slug, const zelvor::ProtectionEvent& event) {
  appendProtectionLog(slug, event);
  markProtectionSeen(slug, event, "agent %s: failed to mark protection event seen for %s: %v");
  logf("agent %s: %s for %s found the position already closed on the venue; the twin was retired",
       slug, event.EventType, event.Symbol);
}

void Poller::noteNonActingProtectionEvent(const std::string& slug, zelvor::ProtectionEvent event,
                                          std::string_view note, base::Duration window) {
  if (event.NewStop) {
    // The row must never show a stop that was not set.
    event.TriggerReason = std::string(base::TrimSpace(
        base::Sprintf("%s (tried %.8f; not applied)", event.TriggerReason, *event.NewStop)));
    event.NewStop.reset();
  }
  if (shouldNoteNonActing(slug, event, window)) appendProtectionLog(slug, event);
  if (base::Result<void> r = ProtectionSeen->Mark(slug, event.EventType, event.ID); !r) {
    logf("agent %s: failed to mark %s protection event seen for %s: %v", slug, event.EventType,
         event.Symbol, r.error());
  }
  logf("agent %s: %s for %s -- %s", slug, event.EventType, event.Symbol, note);
}

bool Poller::shouldNoteNonActing(const std::string& slug, const zelvor::ProtectionEvent& event,
                                 base::Duration window) {
  if (window <= base::Duration{}) return true;
  const std::string key = nonActingKey(slug, event.Symbol, event.EventType);
  const base::Time t = now();
  if (auto it = notedNonActing_.find(key);
      it != notedNonActing_.end() && t.Sub(it->second) < window) {
    return false;
  }
  notedNonActing_[key] = t;
  return true;
}

void Poller::clearNonActingNotice(const std::string& slug, std::string_view symbol,
                                  std::string_view event_type) {
  notedNonActing_.erase(nonActingKey(slug, symbol, event_type));
}

bool Poller::firstMirrorFailure(const std::string& slug, const zelvor::ProtectionEvent& event) {
  return reportedMirrorFail_.insert(base::Sprintf("%s:%s:%s", slug, event.EventType, event.ID))
      .second;
}

bool Poller::firstUnadjustable(const store::Twin& twin) {
  return unadjustableNoted_.insert(twinNoteKey(twin)).second;
}

bool Poller::firstUnmirrorablePartial(const store::Twin& twin) {
  return unadjustableNoted_.insert("partial|" + twinNoteKey(twin)).second;
}

void Poller::markProtectionSeen(const std::string& slug, const zelvor::ProtectionEvent& event,
                                std::string_view failure_format) {
  if (base::Result<void> r = ProtectionSeen->Mark(slug, event.EventType, event.ID); !r) {
    logf(failure_format, slug, event.Symbol, r.error());
  }
}

void Poller::appendProtectionLogOnce(const std::string& slug,
                                     const zelvor::ProtectionEvent& event) {
  if (!ProtectionLog) return;
  for (const store::ProtectionEntry& e : ProtectionLog->BySymbol(event.Symbol, 50)) {
    if (e.ID == event.ID && e.Slug == slug) return;
  }
  appendProtectionLog(slug, event);
}

void Poller::appendProtectionLog(const std::string& slug, const zelvor::ProtectionEvent& event) {
  if (!ProtectionLog) return;
  store::ProtectionEntry row{
      .ID = event.ID,
      .Slug = slug,
      .Symbol = event.Symbol,
      .EventType = event.EventType,
      .PreviousStop = event.PreviousStop,
      .NewStop = event.NewStop,
      .TriggerReason = event.TriggerReason,
      .Owner = "mirror",
      .ProcessedAt = now(),
  };
  if (event.EventType == "proactive_partial_tp")
    row.ClosePercentage = 100 * partialTPFraction(event);
  if (base::Result<void> r = ProtectionLog->Append(std::move(row)); !r) {
    logf("agent %s: failed to append protection log for %s (continuing): %v", slug, event.Symbol,
         r.error());
  }
}

std::string manualProtectionRowID(std::string_view slug, std::string_view symbol,
                                  std::string_view event_type, base::Time at) {
  return base::Sprintf("%s:%s:%s:%d", slug, symbol, event_type, at.UnixNano());
}

void Poller::appendManualProtection(const std::string& slug, const std::string& symbol,
                                    const std::string& event_type, std::optional<double> close_pct,
                                    std::optional<double> new_stop, const std::string& reason,
                                    std::optional<base::Time> at) {
  if (!ProtectionLog) return;
  const base::Time t = at.value_or(now());
  store::ProtectionEntry row{
      .ID = manualProtectionRowID(slug, symbol, event_type, t),
      .Slug = slug,
      .Symbol = symbol,
      .EventType = event_type,
      .ClosePercentage = close_pct,
      .NewStop = new_stop,
      .TriggerReason = reason,
      .Owner = "user",
      .ProcessedAt = t,
  };
  if (base::Result<void> r = ProtectionLog->Append(std::move(row)); !r) {
    logf("agent %s: failed to append manual protection log for %s (continuing): %v", slug, symbol,
         r.error());
  }
}

}  // namespace zelvor::poller
