// Orders whose outcome is not recorded yet: every entry and exit order is recorded before it
// goes out (store/order_intents.h) and ended once what became of it is written. An order whose
// answer was lost, and one that was on its way when the app stopped, is never sent again: it
// is read back at the venue once per pass for a window (at least kLostOrderReadbackTime and
// kLostOrderReadbackPasses, whichever ends later) and booked when the venue shows it. "Not
// found" right after a lost answer proves nothing: a venue's engine may still hold the order,
// and most venues keep a client order id unique only among open orders, so a copy sent under
// the same id goes through once the first one has filled. When the window ends with nothing
// found, the user is told, once, to check the venue.
//
// An entry is read back by its client order id (exec::EntryFinder); a close, which carries
// none, by the size of the leg at the venue (exec::OpenLegProber): a leg that shrank by the
// close's share was closed. Every road that closes a twin records its close (closeLeg), an exit
// signal's under the signal and any other under the twin; while a close of a twin is being read
// back, no road closes that twin again.
//
// While a signal's order is being read back the signal stays unsettled and none of its road
// runs again; once that ends, the signal settles with the outcome recorded, and the record is
// dropped when the signal has been marked seen. A close of another road is dropped once it is
// settled: nothing waits on it.

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "broker/registry.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/logs.h"
#include "zelvor/reports.h"

namespace zelvor::exec {

// The entry as the intent keeps it, so that it can be looked up and booked after a restart.
static constexpr auto JsonFields(base::json::Tag<Order>) {
  namespace j = base::json;
  using T = Order;
  return std::make_tuple(
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("quantity", &T::Quantity), j::Field("price", &T::Price, j::kOmitEmpty),
      j::Field("stop_loss", &T::StopLoss, j::kOmitEmpty),
      j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty),
      j::Field("order_type", &T::OrderType, j::kOmitEmpty),
      j::Field("leverage", &T::Leverage, j::kOmitEmpty),
      j::Field("opposing_side_mode", &T::OpposingSideMode, j::kOmitEmpty),
      j::Field("opposing_side_read_error_mode", &T::OpposingSideReadErrorMode, j::kOmitEmpty),
      j::Field("option_type", &T::OptionType, j::kOmitEmpty),
      j::Field("strike", &T::Strike, j::kOmitEmpty),
      j::Field("expiry_date", &T::ExpiryDate, j::kOmitEmpty),
      j::Field("contract_size", &T::ContractSize, j::kOmitEmpty),
      j::Field("time_in_force", &T::TimeInForce, j::kOmitEmpty),
      j::Field("premium_forward", &T::PremiumForward, j::kOmitEmpty),
      j::Field("max_notional_usd", &T::MaxNotionalUSD, j::kOmitEmpty),
      j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty));
}

}  // namespace zelvor::exec

namespace zelvor::poller {

static constexpr auto JsonFields(base::json::Tag<optionsOrderSpec>) {
  namespace j = base::json;
  using T = optionsOrderSpec;
  return std::make_tuple(j::Field("option_type", &T::OptionType), j::Field("strike", &T::Strike),
                         j::Field("expires_at", &T::ExpiresAt),
                         j::Field("premium", &T::Premium, j::kOmitEmpty));
}

static constexpr auto JsonFields(base::json::Tag<optionsEntryPlan>) {
  namespace j = base::json;
  using T = optionsEntryPlan;
  return std::make_tuple(j::Field("contract", &T::Contract), j::Field("spec", &T::Spec),
                         j::Field("limit_coin", &T::LimitCoin), j::Field("forward", &T::Forward),
                         j::Field("ref_usd", &T::RefUSD), j::Field("drift_pct", &T::DriftPct),
                         j::Field("contracts", &T::Contracts), j::Field("cap_usd", &T::CapUSD),
                         j::Field("mark_iv", &T::MarkIV));
}

namespace {

// Outcomes of a done intent.
constexpr std::string_view kIntentBooked = "booked";
constexpr std::string_view kIntentEnded = "ended";

// A done intent whose signal is never marked seen (its agent was unfollowed) is dropped after
// this long; no pass reads it by then.
constexpr base::Duration kDoneIntentKeep = base::Hour * 24 * 7;

// What a road keeps of its order beside the intent, to book it when it is found.
struct intentDetail {
  exec::Order Order;
  std::optional<zelvor::Signal> Signal;
  std::optional<optionsEntryPlan> Plan;
  std::optional<std::int64_t> ManualSignalID;
  std::string Nonce;      // an entry by hand: its discriminator
  std::string Venue;      // the venue the order went to
  std::string Note;       // a close: the note of its report
  std::string ReducedBy;  // a close: what a remainder of the twin records as LastReducedBy
};
constexpr auto JsonFields(base::json::Tag<intentDetail>) {
  namespace j = base::json;
  using T = intentDetail;
  return std::make_tuple(
      j::Field("order", &T::Order), j::Field("signal", &T::Signal, j::kOmitEmpty),
      j::Field("plan", &T::Plan, j::kOmitEmpty),
      j::Field("manual_signal_id", &T::ManualSignalID, j::kOmitEmpty),
      j::Field("nonce", &T::Nonce, j::kOmitEmpty), j::Field("venue", &T::Venue, j::kOmitEmpty),
      j::Field("note", &T::Note, j::kOmitEmpty),
      j::Field("reduced_by", &T::ReducedBy, j::kOmitEmpty));
}

// A twin's close (of a road other than an exit signal's) is recorded under the twin: one close
// of a twin is on its way at a time.
std::string closeIntentKey(const store::Twin& twin) {
  base::Result<std::string> key = store::FullTwinKey(twin);
  return std::string(store::kIntentClose) + ":" +
         (key ? *key : twin.Symbol + "|" + twin.Side + "|" + twin.ConnectionID);
}

bool isCloseKind(std::string_view kind) {
  return kind == store::kIntentExit || kind == store::kIntentClose;
}

bool isEntryKind(std::string_view kind) {
  return kind == store::kIntentEntry || kind == store::kIntentManualEntry ||
         kind == store::kIntentManualOption;
}

// What is left of a leg below this is nothing, as the twin store counts it.
constexpr double kDustQty = 1e-8;

}  // namespace

store::OrderIntents& Poller::intents() { return Intents ? *Intents : *ownIntents_; }

Poller::orderIntentGuard::~orderIntentGuard() {
  if (poller == nullptr || key.empty()) return;
  std::optional<store::OrderIntent> in = poller->intents().Get(key);
  if (!in || in->State != store::kIntentSent) return;
  if (base::Result<void> r = poller->intents().Remove(key); !r) {
    poller->logf("order intent %s: ended, but its record could not be removed (continuing): %v",
                 key, r.error());
  }
}

Poller::orderIntentGuard Poller::recordCloseSending(const store::Twin& twin, double close_pct,
                                                    const closeCause& cause,
                                                    const std::string& venue, double venue_qty) {
  const bool exit = cause.signal.has_value();
  intentDetail detail{
      .Signal = cause.signal, .Venue = venue, .Note = cause.note, .ReducedBy = cause.reducedBy};
  base::Result<std::string> text = base::json::Marshal(detail);
  store::OrderIntent in{
      .Key = exit ? SignalIntentKey(store::kIntentExit, cause.slug, cause.signal->ID)
                  : closeIntentKey(twin),
      .Kind = std::string(exit ? store::kIntentExit : store::kIntentClose),
      .State = std::string(store::kIntentSent),
      .Slug = exit ? cause.slug : twin.Slug,
      .SignalID = exit ? cause.signal->ID : 0,
      .ConnectionID = twin.ConnectionID,
      .Symbol = twin.Symbol,
      .Side = twin.Side,
      .Quantity = twin.Qty,
      .ClosePct = close_pct,
      .Ticket = twin.ExchangePositionID,
      .VenueQty = venue_qty,
      .SentAt = now(),
      .Detail = base::json::RawMessage(text ? *text : std::string())};
  std::string key = in.Key;
  if (base::Result<void> r = intents().Put(std::move(in)); !r) {
    if (exit) {
      logf(
          "agent %s signal %d: the record of this exit could not be written (%v); the close goes "
          "out without it",
          cause.slug, cause.signal->ID, r.error());
    } else {
      logf(
          "close %s %s: the record of this close could not be written (%v); the close goes out "
          "without it",
          twin.Side, twin.Symbol, r.error());
    }
  }
  return orderIntentGuard(this, std::move(key));
}

base::Error Poller::closeHeldByIntent(const store::Twin& twin) {
  for (const store::OrderIntent& in : intents().All()) {
    if (!isCloseKind(in.Kind) || in.State == store::kIntentDone) continue;
    if (in.Symbol != twin.Symbol || in.Side != twin.Side || in.ConnectionID != twin.ConnectionID ||
        in.Ticket != twin.ExchangePositionID) {
      continue;
    }
    return base::Errorf(
        "%s %s: a close of this position got no answer from the venue, or was on its way there "
        "when the app stopped, and it is still being read back there; nothing was sent -- %w",
        twin.Side, twin.Symbol, ErrCloseReadBackPending);
  }
  return base::Error();
}

base::Result<void> Poller::recordEntrySending(store::OrderIntent intent, const exec::Order& order,
                                              const zelvor::Signal* signal,
                                              const optionsEntryPlan* plan,
                                              std::optional<std::int64_t> manual_signal_id,
                                              const std::string& nonce, const std::string& venue) {
  intentDetail detail{
      .Order = order, .ManualSignalID = manual_signal_id, .Nonce = nonce, .Venue = venue};
  if (signal != nullptr) detail.Signal = *signal;
  if (plan != nullptr) detail.Plan = *plan;
  base::Result<std::string> text = base::json::Marshal(detail);
  if (!text) return base::Unexpected(text.error());
  intent.State = std::string(store::kIntentSent);
  intent.SentAt = now();
  intent.Detail = base::json::RawMessage(std::move(*text));
  const std::string key = intent.Key;
  if (base::Result<void> r = intents().Put(std::move(intent)); !r) {
    // Not recorded, so not sent: the record must not outlive the order that never went out.
    (void)intents().Remove(key);
    return r;
  }
  return {};
}

bool Poller::markOrderUnknown(const std::string& key, const base::Error& failure) {
  std::optional<store::OrderIntent> in = intents().Get(key);
  if (!in) return false;
  in->State = std::string(store::kIntentUnknown);
  in->UnknownSince = now();
  in->Checks = 0;
  in->Reason = failure.Text();
  if (base::Result<void> r = intents().Put(std::move(*in)); !r) {
    logf("order intent %s: its read-back could not be recorded (continuing): %v", key, r.error());
    return false;
  }
  return true;
}

void Poller::finishSignalIntent(const std::string& key, const Processed& result) {
  std::optional<store::OrderIntent> in = intents().Get(key);
  if (!in || in->State == store::kIntentDone) return;
  base::Result<void> r;
  if (result.done) {
    in->State = std::string(store::kIntentDone);
    in->Outcome = std::string(result.outcome.Executed ? kIntentBooked : kIntentEnded);
    in->Reason = result.outcome.Skipped;
    r = intents().Put(std::move(*in));
  } else if (in->State == store::kIntentSent) {
    // Surely not sent, or refused: the signal is processed again as any other.
    r = intents().Remove(key);
  }
  if (!r) logf("order intent %s: its end could not be recorded (continuing): %v", key, r.error());
}

std::optional<Processed> Poller::heldByOrderIntent(const std::string& slug,
                                                   const zelvor::Signal& signal, Outcome& out) {
  for (std::string_view kind : {store::kIntentEntry, store::kIntentExit}) {
    std::optional<store::OrderIntent> in = intents().Get(SignalIntentKey(kind, slug, signal.ID));
    if (!in) continue;
    if (in->State == store::kIntentDone) {
      out.Executed = in->Outcome == kIntentBooked;
      out.Skipped = out.Executed ? "" : in->Reason;
      return Processed{std::move(out), true};
    }
    out.Skipped =
        "the order's answer was lost; it is being looked up on the venue and is not sent again";
    return Processed{std::move(out), false};
  }
  return std::nullopt;
}

void Poller::forgetOrderIntents(const std::string& slug, std::int64_t signal_id) {
  for (std::string_view kind : {store::kIntentEntry, store::kIntentExit}) {
    const std::string key = SignalIntentKey(kind, slug, signal_id);
    std::optional<store::OrderIntent> in = intents().Get(key);
    if (!in || in->State != store::kIntentDone) continue;
    if (base::Result<void> r = intents().Remove(key); !r) {
      logf("order intent %s: could not be removed (continuing): %v", key, r.error());
    }
  }
}

std::optional<std::int64_t> Poller::oldestSignalHeldByOrder(const std::string& slug) {
  std::optional<std::int64_t> oldest;
  for (const store::OrderIntent& in : intents().All()) {
    if (in.Slug != slug || in.SignalID <= 0 || in.State == store::kIntentDone) continue;
    if (in.Kind != store::kIntentEntry && in.Kind != store::kIntentExit) continue;
    if (!oldest || in.SignalID < *oldest) oldest = in.SignalID;
  }
  return oldest;
}

bool Poller::entryPendingOn(std::string_view connection_id, std::string_view symbol,
                            std::string_view side) {
  for (const store::OrderIntent& in : intents().All()) {
    if (!isEntryKind(in.Kind) || in.State == store::kIntentDone) continue;
    if (in.Symbol != symbol || in.Side != side) continue;
    if (connection_id.empty() || in.ConnectionID.empty() || in.ConnectionID == connection_id) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<exec::Executor> Poller::intentExecutor(
    const store::OrderIntent& intent, std::optional<zelvor::ExecAgentConfig>& config) {
  config = agentExecConfig(intent.Slug);
  const std::string connection = config ? config->ConnectionID : "";
  // Another connection's venue knows nothing of the order.
  if (connection != intent.ConnectionID) return nullptr;
  return executorFor(intent.Slug, config);
}

void Poller::settleOrderIntents(const base::Context& ctx, bool manual_only) {
  std::lock_guard lock(twinMu_);
  for (store::OrderIntent& in : intents().All()) {
    if (ctx.Err()) return;
    if (manual_only && in.Kind != store::kIntentManualEntry &&
        in.Kind != store::kIntentManualOption) {
      continue;
    }
    if (in.State == store::kIntentDone) {
      // Its signal was marked seen, or never will be (a newer one was): no pass asks any more.
      const bool seen = Seen && in.SignalID > 0 && !Seen->IsNew(in.Slug, in.SignalID);
      if (seen || now().Sub(in.SentAt) > kDoneIntentKeep) (void)intents().Remove(in.Key);
      continue;
    }
    if (isCloseKind(in.Kind)) {
      settleCloseIntent(ctx, std::move(in));
    } else if (isEntryKind(in.Kind)) {
      settleEntryIntent(ctx, std::move(in));
    }
  }
}

void Poller::settleCloseIntents(const base::Context& ctx) {
  std::lock_guard lock(twinMu_);
  for (store::OrderIntent& in : intents().All()) {
    if (ctx.Err()) return;
    if (in.Kind == store::kIntentClose && in.State != store::kIntentDone) {
      settleCloseIntent(ctx, std::move(in));
    }
  }
}

void Poller::settleEntryIntent(const base::Context& ctx, store::OrderIntent in) {
  const base::Context book = afterVenueContext(ctx);
  base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in.Detail.Text());
  const bool automatic = in.Kind == store::kIntentEntry;
  const std::string what =
      automatic ? base::Sprintf("agent %s signal %d", in.Slug, in.SignalID)
                : base::Sprintf("%s %s %s of agent %s", in.Kind, in.Side, in.Symbol, in.Slug);
  auto put = [&] {
    if (base::Result<void> r = intents().Put(in); !r) {
      logf("%s: the read-back of the order could not be recorded (continuing): %v", what,
           r.error());
    }
  };
  auto drop = [&] {
    if (base::Result<void> r = intents().Remove(in.Key); !r) {
      logf("%s: the order's record could not be removed (continuing): %v", what, r.error());
    }
  };

  if (in.State == store::kIntentSent) {
    // The app stopped while the order was on its way. A twin of the leg opened since means it
    // was booked before the app stopped.
    if (Twins) {
      for (const store::Twin& t : Twins->LegsOn(in.ConnectionID, in.Symbol, in.Side)) {
        if (t.Slug != in.Slug || t.OpenedAt < in.SentAt) continue;
        logf("%s: the order was booked before the app stopped; nothing is sent again", what);
        if (automatic) {
          in.State = std::string(store::kIntentDone);
          in.Outcome = std::string(kIntentBooked);
          put();
        } else {
          drop();
        }
        return;
      }
    }
    in.State = std::string(store::kIntentUnknown);
    in.UnknownSince = now();
    in.Checks = 0;
    in.Reason = "the app stopped while the order was on its way";
    logf(
        "%s: the app stopped while the %s %s order (client order id %s) was on its way to the "
        "venue; it is read back there, and NOT sent again",
        what, in.Side, in.Symbol, in.ClientOrderID);
    put();
  }

  std::optional<zelvor::ExecAgentConfig> config;
  std::shared_ptr<exec::Executor> executor;
  std::string why;
  if (!detail) {
    why = "its record could not be read: " + detail.error().Text();
  } else if (automatic && !detail->Signal) {
    why = "its record names no signal";
  } else if (executor = intentExecutor(in, config); !executor) {
    why = "the agent's connection is no longer the one the order went out on";
  }
  auto* finder = dynamic_cast<exec::EntryFinder*>(executor.get());
  if (executor && finder == nullptr) why = "this connection cannot look orders up";

  // The automatic road's view of the entry, for its booking and its rows.
  zelvor::Signal signal = detail && detail->Signal ? *detail->Signal : zelvor::Signal{};
  const exec::Order order = detail ? detail->Order : exec::Order{};
  const optionsEntryPlan* plan = detail && detail->Plan ? &*detail->Plan : nullptr;
  Outcome out{.AgentSlug = in.Slug,
              .SignalID = in.SignalID,
              .Symbol = signal.Symbol,
              .Action = signal.Action};
  const entryPlacement e{in.Slug, signal, in.Side, order, config, executor, plan};

  if (finder != nullptr) {
    base::Result<std::optional<exec::Fill>> found = finder->FindEntry(ctx, order);
    if (found && *found) {
      const exec::Fill& fill = **found;
      logf(
          "%s: the order whose answer was lost is on %s after all (client order id %s); "
          "booking what the venue holds",
          what, executor->Venue(), in.ClientOrderID);
      if (automatic) {
        finishSignalIntent(in.Key, bookEntry(book, e, std::move(out), fill));
        return;
      }
      if (in.Kind == store::kIntentManualOption && plan != nullptr) {
        bookManualOption(book, in.Slug, config, executor, fill, *plan, detail->Nonce);
      } else {
        bookManualEntry(book,
                        manualBooking{.slug = in.Slug,
                                      .symbol = in.Symbol,
                                      .side = in.Side,
                                      .stop = order.StopLoss,
                                      .takeProfit = order.TakeProfit,
                                      .config = config,
                                      .executor = executor,
                                      .discriminator = detail->Nonce,
                                      .signalID = detail->ManualSignalID},
                        fill);
      }
      drop();
      return;
    }
    if (!found && execution::AsUnpricedFill(found.error())) {
      if (automatic) {
        finishSignalIntent(in.Key, entryUnpriced(book, e, std::move(out), found.error()));
        return;
      }
      reportExecFailureAs(
          book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug, in.Symbol, in.Side,
          "manual entry filled but the venue reported no fill price (" + found.error().Text() +
              "); the position may be live on the venue and is not tracked -- reconcile by hand",
          detail->ManualSignalID);
      drop();
      return;
    }
    if (!found && execution::IsEntryNotFilled(found.error())) {
      // The venue ended it without filling anything: nothing stands. An automatic entry counts
      // the try and may be placed again as after any ordinary failure.
      logf("%s: %v; nothing is open", what, found.error());
      if (automatic) attempts_.Add(AttemptKind::kEntry, in.Slug, in.SignalID);
      drop();
      return;
    }
    why = found ? "the venue shows no such order" : "the look-up failed: " + found.error().Text();
  }

  ++in.Checks;
  const bool window_open =
      now().Sub(in.UnknownSince) < kLostOrderReadbackTime || in.Checks < kLostOrderReadbackPasses;
  if (window_open) {
    logf("%s: read-back %d of the order whose answer was lost: %s; looking again on the next pass",
         what, in.Checks, why);
    put();
    return;
  }

  const std::string venue =
      executor ? executor->Venue()
               : (detail && !detail->Venue.empty() ? detail->Venue : std::string("the venue"));
  if (automatic) {
    finishSignalIntent(in.Key, lostEntryGiveUp(book, in.Slug, signal, in.Symbol, in.Side, venue,
                                               in.Reason, why, std::move(out)));
    return;
  }
  const std::string name = venueName(venue);
  const std::string sentence = base::Sprintf(
      "%s sent to %s but no answer came back (%s), and it did not show up there in the %s that "
      "followed; it may still be open there and is not tracked -- check your positions and open "
      "orders on %s",
      in.Kind == store::kIntentManualOption ? "manual options buy" : "manual entry", name,
      in.Reason, kLostOrderReadbackTime, name);
  logf("%s: %s (%s)", what, sentence, why);
  reportExecFailureAs(book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug, in.Symbol,
                      in.Side, sentence, detail ? detail->ManualSignalID : std::nullopt);
  drop();
}

void Poller::settleCloseIntent(const base::Context& ctx, store::OrderIntent in) {
  const base::Context book = afterVenueContext(ctx);
  base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in.Detail.Text());
  // An exit signal's close answers to its signal (a row, the signal's outcome); another road's
  // only to the log and the failure report.
  const bool exit = in.Kind == store::kIntentExit;
  const zelvor::Signal signal = detail && detail->Signal ? *detail->Signal : zelvor::Signal{};
  const std::int64_t id = in.SignalID;
  const std::optional<std::int64_t> report_id =
      exit ? std::optional<std::int64_t>(id) : std::nullopt;
  const std::string who = exit ? base::Sprintf("agent %s signal %d", in.Slug, id)
                               : base::Sprintf("close %s %s", in.Side, in.Symbol);
  const std::string what = exit ? "EXIT" : "CLOSE";
  const bool full = in.ClosePct >= 100;
  const double close_qty = full ? in.Quantity : in.Quantity * in.ClosePct / 100;
  const double tolerance = std::max(kDustQty, in.Quantity * 1e-6);
  // What the venue held before the close: more than the twin when the user holds some of the
  // leg too, and then the close took only the twin's share of it.
  const double venue_before = in.VenueQty > 0 ? in.VenueQty : in.Quantity;
  // Read back because its answer was lost (the failure is kept), or because the app stopped
  // while it was on its way.
  const bool lost = in.State == store::kIntentUnknown && !in.Reason.empty();
  const std::string when = lost ? "after its answer was lost" : "before the app restarted";
  std::string reduced_by = detail ? detail->ReducedBy : std::string();
  if (reduced_by.empty() && exit) reduced_by = AttemptKey(AttemptKind::kExit, in.Slug, id);
  std::string note = detail ? detail->Note : std::string();
  if (note.empty() && exit) note = "fleet auto-execute exit";
  auto put = [&] {
    if (base::Result<void> r = intents().Put(in); !r) {
      logf("%s: the read-back of the %s could not be recorded (continuing): %v", who,
           exit ? "exit" : "close", r.error());
    }
  };
  auto drop = [&] { (void)intents().Remove(in.Key); };
  // Settled: an exit's intent stays, done, for its signal to read; another road's goes.
  auto done = [&](std::string_view outcome, std::string reason) {
    if (!exit) {
      drop();
      return;
    }
    in.State = std::string(store::kIntentDone);
    in.Outcome = std::string(outcome);
    in.Reason = std::move(reason);
    put();
  };
  auto fail = [&](const std::string& sentence, std::string_view why) {
    reportExecFailure(book, in.Slug, in.Symbol, in.Side, sentence, report_id);
    if (exit) appendSignalLog(in.Slug, signal, store::kOutcomeFailed, sentence, false);
    if (why.empty()) {
      logf("%s: %s", who, sentence);
    } else {
      logf("%s: %s (%s)", who, sentence, why);
    }
    done(kIntentEnded, sentence);
  };

  std::optional<store::Twin> twin;
  if (Twins) {
    twin = Twins->GetTwin(store::Twin{.Symbol = in.Symbol,
                                      .Side = in.Side,
                                      .ConnectionID = in.ConnectionID,
                                      .ExchangePositionID = in.Ticket});
  }

  if (in.State == store::kIntentSent) {
    // The app stopped while the close was on its way. When the twin already shows it (gone, or
    // reduced by this very close), the road recorded it before the app stopped, and a replay
    // of an exit signal finds that on its own.
    if (!twin || (!reduced_by.empty() && twin->LastReducedBy == reduced_by &&
                  twin->Qty < in.Quantity - tolerance)) {
      drop();
      return;
    }
    if (std::fabs(twin->Qty - in.Quantity) > tolerance) {
      fail(base::Sprintf("this %s was on its way to the venue when the app stopped, and the "
                         "position has changed since; it is not sent again, because a second "
                         "close could close more than was asked -- check the position on your "
                         "exchange and close what should go from there or from this card",
                         what),
           "");
      return;
    }
    in.State = std::string(store::kIntentUnknown);
    in.UnknownSince = now();
    in.Checks = 0;
    logf(
        "%s: the app stopped while the close of %.0f%% of %s %s was on its way to the venue; the "
        "position is read back there, and the close is NOT sent again",
        who, std::min(in.ClosePct, 100.0), in.Side, in.Symbol);
    put();
  }
  if (!twin) {
    // Closed meanwhile by something else (the user, a settlement): nothing is left to settle.
    drop();
    return;
  }

  // The connection the close went out on: the agent's for an exit signal, the twin's own
  // executor for any other road.
  std::optional<zelvor::ExecAgentConfig> config;
  std::shared_ptr<exec::Executor> executor;
  std::string connection;
  if (exit) {
    executor = intentExecutor(in, config);
    connection = config ? config->ConnectionID : "";
  } else {
    executor = executorForTwin(*twin);
    connection = protectionConnectionID(twin->Slug);
  }
  auto* prober = dynamic_cast<exec::OpenLegProber*>(executor.get());
  std::string why;
  if (!executor) {
    why = "the agent's connection is no longer the one the close went out on";
  } else if (prober == nullptr) {
    why = "this connection cannot read the position's size";
  } else {
    const auto [held, known] = prober->OpenLegSize(ctx, in.Symbol, in.Side, in.Ticket);
    if (!known || !std::isfinite(held)) {
      why = "the position's size could not be read";
    } else if (held <= venue_before - close_qty + tolerance) {
      // The leg shrank by the close's share: the close was carried out.
      const std::string venue = executor->Venue();
      std::string row;
      if (full) {
        // Named before the twin goes, while it still holds a pending open report.
        const reportRecord record = recordBeforeRemoval(book, *twin);
        if (base::Result<void> r = Twins->CloseTwin(*twin); !r) {
          logf("%s: failed to clear local twin (continuing): %v", who, r.error());
        }
        sweepProtectiveLegs(book, *twin);
        if (TradeLog) {
          if (base::Result<void> r =
                  TradeLog->Close(twin->Symbol, twin->Side, 0, now(), std::nullopt, "");
              !r) {
            logf("%s: failed to update trade log (continuing): %v", who, r.error());
          }
        }
        if (!record.empty() && Reporter) {
          zelvor::TrackRealCloseRequest req;
          req.ConnectionID = connection;
          req.ExitQuantity = close_qty;
          req.Note = noteWith(note, "closed " + when + "; the exit price was not read back");
          if (base::Error err = reportClose(book, record, std::move(req), *twin); err) {
            logf("%s: closed but report-back failed: %v", who, err);
          }
        }
        row = base::Sprintf("closed on %s %s: %s; not sent again", venue, when,
                            plainNumber(close_qty));
      } else {
        if (base::Result<void> r = Twins->ReduceTwin(*twin, close_qty, reduced_by); !r) {
          logf("%s: failed to reduce local twin (continuing): %v", who, r.error());
        } else if (!twin->ProtectOrderID.empty() && twin->Stop && ownStopOrderScoped(*executor)) {
          // This app's own stop went before the close; the rest is protected again.
          store::Twin rest = *twin;
          rest.Qty = twin->Qty - close_qty;
          rest.ProtectOrderID.clear();
          exec::ProtectOutcome armed =
              protectTwin(book, executor, rest, twin->Symbol, twin->Stop, std::nullopt);
          if (armed.Err) {
            logf(
                "%s: could not re-arm the stop for the remaining %.10f (%v) -- the remainder is "
                "UNPROTECTED until the next manual or mirrored move",
                who, rest.Qty, armed.Err);
          } else {
            rememberRestingStop(*twin, armed.Resting);
          }
        }
        logf(
            "%s: the partial %s is not reported to your track record -- its fill price was not "
            "read back",
            who, exit ? "exit" : "close");
        row = base::Sprintf("partial %s %.0f%%: carried out on %s %s; not sent again",
                            exit ? "exit" : "close", in.ClosePct, venue, when);
      }
      if (exit) appendSignalLog(in.Slug, signal, store::kOutcomeExecuted, row, false);
      logf("%s: %s (%s %s, %s now holds %.10f)", who, row, in.Side, in.Symbol, venue, held);
      done(kIntentBooked, "");
      return;
    } else {
      why =
          base::Sprintf("%s still holds %.10f of the %.10f", executor->Venue(), held, venue_before);
    }
  }

  ++in.Checks;
  if (now().Sub(in.UnknownSince) < kLostOrderReadbackTime || in.Checks < kLostOrderReadbackPasses) {
    logf("%s: read-back %d of the %s: %s; looking again on the next pass", who, in.Checks,
         exit ? "exit" : "close", why);
    put();
    return;
  }
  const std::string name = venueName(executor ? executor->Venue() : std::string("your exchange"));
  const std::string how = lost ? base::Sprintf("was sent to %s but no answer came back", name)
                               : base::Sprintf("was on its way to %s when the app stopped", name);
  fail(base::Sprintf(
           "this %s (%.0f%%) %s, and %s does not show it carried out; it is not sent again, "
           "because a second close could close what this app never opened -- check the position "
           "on %s and close what should go from there or from this card",
           what, std::min(in.ClosePct, 100.0), how, name, name),
       why);
}

}  // namespace zelvor::poller
