// Orders whose outcome is not recorded yet: every entry and exit order is recorded before it
// goes out (store/order_intents.h) and ended once what became of it is written. An order whose
// answer was lost, and one that was on its way when the app stopped, is never sent again: it
// is read back at the venue once per pass for a window (at least kLostOrderReadbackTime and
// kLostOrderReadbackPasses passes on which the venue answered, whichever ends later) and booked
// when the venue shows it. "Not found" right after a lost answer proves nothing: a venue's engine
// may still hold the order, and most venues keep a client order id unique only among open
// orders, so a copy sent under the same id goes through once the first one has filled. A pass
// that got no answer (the venue or the cloud service unreachable) does not count: the wait for
// the venue's word is bounded by kLostOrderSilenceLimit instead. When the window ends with
// nothing found, or the venue stays silent that long, the user is told, once, to check the
// venue.
//
// An entry is read back by its client order id (exec::EntryFinder), and so is a close
// (exec::CloseFinder); where a venue's closes carry no id to ask about, by the size of the leg at
// the venue (exec::OpenLegProber): a leg that shrank by the close's share (to the venue's lot
// step) was closed. A sale of coins, which no position shows, is read back by its client order id
// and, where it carries none, by the coin balance its record noted just before it went out. Every
// road that closes a twin records its close (closeLeg), an exit signal's under the signal and any
// other under the twin, notes when its request goes out and what the venue answered; while a
// close of a twin is being read back, no road closes that twin again. A close whose record says
// it never went out, and one the venue shows undone over the whole window (a whole close of a
// position, which reduce-only caps, a sale the venue knows no order of, or any close the venue,
// by a read that covers it, answered on every counted pass that it holds no order under the
// close's id -- whatever the leg did meanwhile), is not a lost order: it goes again, sized to the
// twin's own share. This app's stop that a close cancelled first is put back once the close is
// known not to have happened, and re-armed for what remains after a share.
//
// Cannot tell has an end. A look-up that got no answer (a time-out, a 5xx, the settings not
// loaded) is no word of the venue's, and waits for one up to kLostOrderSilenceLimit. A venue that
// answered but can never say "none" of an id (broker::ErrCannotSayNone: it forgets ended orders,
// or answers only for the ids it lists) is not waited on past the window: its answer counts
// toward it, and is never a "none". An order's fate is read from its own record, never from the
// account's totals: the leg, the holding and the balance move with the user's hand, another
// connection, a stop or a liquidation. So where nothing of the order's own can tell, an entry is
// not sent again (its signal is missed) and a close is neither booked as done nor sent again (its
// twin stays), and the user is told the venue, the market and the client order id to look for.
// The leg serves only to hold an entry back: one cut off on its way that the venue, by a read that
// reaches it, says it never took is processed again only while the leg holds nothing beside the
// twins. A failure to ask about one id never stops the look-up of another (an entry's stop of an
// earlier try is handed to its booking, a stop move's ids are asked each on its own). A step still
// undecided at its limit tells the user what to check (venue, market, ids) and holds nothing else
// back (settleStopMoveIntent, keepUnconfirmedStopAnswer); a road held by a look-up waits without
// counting a try (closeWaitsOnLookUp).
//
// An entry's booking is found by its record across any number of restarts: the twin keeps the
// client order id of the entry that opened it (twinBookedBy), and what the booking still owed
// after the twin is done from there, each stop sale it owed struck off its record once booked.
//
// While a signal's order is being read back the signal stays unsettled and none of its road
// runs again; once that ends, the signal settles with the outcome recorded, and the record is
// dropped when the signal has been marked seen. A close of another road is dropped once it is
// settled: nothing waits on it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>
#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "poller/account_share.h"
#include "poller/app_orders.h"
#include "poller/entry_leg_since.h"
#include "poller/entry_words.h"
#include "poller/poller.h"
#include "poller/resent_entry.h"
#include "poller/twin_close.h"
#include "poller/unlanded_stops.h"
#include "poller/untold_entry.h"
#include "poller/watched_answers.h"
#include "poller/watched_close.h"
#include "store/logs.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::broker {

// What a close's stop had sold, as the close's intent keeps it.
static constexpr auto JsonFields(base::json::Tag<StopSale>) {
  namespace j = base::json;
  using T = StopSale;
  return std::make_tuple(j::Field("order_id", &T::OrderID), j::Field("quantity", &T::Quantity),
                         j::Field("avg_price", &T::AvgPrice, j::kOmitEmpty));
}

// What the opposing-side rule's close did, as an entry's intent keeps it.
static constexpr auto JsonFields(base::json::Tag<OpposingClose>) {
  namespace j = base::json;
  using T = OpposingClose;
  return std::make_tuple(j::Field("quantity", &T::Quantity),
                         j::Field("price", &T::Price, j::kOmitEmpty),
                         j::Field("order_id", &T::OrderID, j::kOmitEmpty),
                         j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty),
                         j::Field("filled_at", &T::FilledAt));
}

}  // namespace zelvor::broker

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
      j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty),
      j::Field("opposing_close_client_order_id", &T::OpposingCloseClientOrderID, j::kOmitEmpty));
}

// A close's answer as its intent keeps it, so that one the app stopped before writing down is
// booked as the venue gave it.
static constexpr auto JsonFields(base::json::Tag<CloseFill>) {
  namespace j = base::json;
  using T = CloseFill;
  return std::make_tuple(
      j::Field("price", &T::Price, j::kOmitEmpty), j::Field("quantity", &T::Quantity),
      j::Field("order_id", &T::OrderID, j::kOmitEmpty),
      j::Field("price_source", &T::PriceSource, j::kOmitEmpty),
      j::Field("exchange_position_id", &T::ExchangePositionID, j::kOmitEmpty),
      j::Field("filled_at", &T::FilledAt), j::Field("partial", &T::Partial, j::kOmitEmpty),
      j::Field("price_unknown", &T::PriceUnknown, j::kOmitEmpty));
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
// The key of the record that goes on looking for an entry after its window: its own key after
// this.
constexpr std::string_view kWatchedEntryKeyPrefix = "watched:";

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
  // A close: this app's resting stop it cancels before it goes out, and its level.
  std::string StopOrderID;
  double StopPrice = 0;
  bool Blind = false;  // a close of coins the venue's position feed cannot show
  // A close: false while it is being readied, true once its request was about to go out; none
  // in a record that does not say (written before this was kept), which is read back as sent.
  std::optional<bool> Sending;
  bool StopCancelled = false;  // a close: the venue took the cancel of its stop first
  // A close: what its stop had sold of the holding before the close took it (it filled in part):
  // the close itself sells only what was left, and its fill counts the stop's sale with it.
  std::optional<broker::StopSale> StopSold;
  std::optional<exec::CloseFill> Fill;  // a close: the venue's answer, once it came
  // A close: the twin as it stood when the close was recorded. Once the twin is gone or reduced,
  // what the road still owes after it (the sweep, the trade-log row, the signal's row) is
  // carried out from this.
  std::optional<store::Twin> Twin;
  bool PartialTP = false;  // a close: the desktop's partial take-profit (closeCause)
  // An entry or a close under read-back: the passes on which the venue answered, from a read
  // that covers the order, that it holds no order under its id; and, of an entry, whether the app
  // stopped while it was on its way (rather than an answer that came back lost: then the request
  // surely reached the venue).
  int NoneAnswers = 0;
  bool CutOff = false;
  // A close under read-back: on a pass that counted, the venue held none of the leg (of coins, no
  // more than this app's records on other connections claim) and no order under the close's id.
  // Should the close turn out never to have happened, the leg was closed outside this app (the
  // user's hand), whatever it holds by the time that is known.
  bool LegSeenGone = false;
  // An entry cut off by a restart: its protective orders were given fresh ids, the earlier ones
  // kept to be looked for.
  bool Renamed = false;
  // An entry cut off by a restart: what the stops placed for it before the restart sold of it, as
  // the venue showed them (a venue's reads may forget them later). Each is taken off the holding
  // once the entry is booked, and struck off here once its twin shows it taken: a booking cut
  // off by another crash books each exactly once.
  std::vector<broker::StopSale> StopSales;
  // An entry: the ids its stop went out under, each written down just before it went.
  std::vector<std::string> StopsSent;
  // An entry the opposing-side rule sent, in its place or before it, as a close of a held
  // opposite position under the close's own id (Order.OpposingCloseClientOrderID): that close
  // went out, or was about to; the entry's own order went out after it only with OpeningSending
  // (a flip), noted with what the close did (Closed) before it went. CloseSettled: the close is
  // booked on its twin, or said, and never booked again; Closed says what it did.
  bool CloseSending = false;
  bool OpeningSending = false;
  std::optional<broker::OpposingClose> Closed;
  bool CloseSettled = false;
  // An entry found at the venue after its answer was lost, whose leg the account's trades show
  // held less than the entry since it filled: the least it held, written down before the entry is
  // booked, and what the account check takes the leg to hold at most while this record stands.
  std::optional<double> LeastSinceFill;
  // The watch of an entry cut off by a restart that the venue showed nowhere over its window,
  // whose signal was processed again under its id (resent_entry.h).
  bool Resent = false;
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
      j::Field("reduced_by", &T::ReducedBy, j::kOmitEmpty),
      j::Field("stop_order_id", &T::StopOrderID, j::kOmitEmpty),
      j::Field("stop_price", &T::StopPrice, j::kOmitEmpty),
      j::Field("blind", &T::Blind, j::kOmitEmpty), j::Field("sending", &T::Sending, j::kOmitEmpty),
      j::Field("stop_cancelled", &T::StopCancelled, j::kOmitEmpty),
      j::Field("stop_sold", &T::StopSold, j::kOmitEmpty), j::Field("fill", &T::Fill, j::kOmitEmpty),
      j::Field("twin", &T::Twin, j::kOmitEmpty),
      j::Field("partial_tp", &T::PartialTP, j::kOmitEmpty),
      j::Field("none_answers", &T::NoneAnswers, j::kOmitEmpty),
      j::Field("cut_off", &T::CutOff, j::kOmitEmpty),
      j::Field("leg_seen_gone", &T::LegSeenGone, j::kOmitEmpty),
      j::Field("renamed", &T::Renamed, j::kOmitEmpty),
      j::Field("stop_sales", &T::StopSales, j::kOmitEmpty),
      j::Field("stops_sent", &T::StopsSent, j::kOmitEmpty),
      j::Field("close_sending", &T::CloseSending, j::kOmitEmpty),
      j::Field("opening_sending", &T::OpeningSending, j::kOmitEmpty),
      j::Field("opposing_closed", &T::Closed, j::kOmitEmpty),
      j::Field("close_settled", &T::CloseSettled, j::kOmitEmpty),
      j::Field("least_since_fill", &T::LeastSinceFill, j::kOmitEmpty),
      j::Field("resent", &T::Resent, j::kOmitEmpty));
}

// sales with each of more taken in: a sale of a stop already there is replaced by the larger of
// the two reads of it (a stop that still rests may sell more). Whether anything changed.
bool mergeStopSales(std::vector<broker::StopSale>& sales,
                    const std::vector<broker::StopSale>& more) {
  bool changed = false;
  for (const broker::StopSale& s : more) {
    if (!s.Sold()) continue;
    auto it = std::find_if(sales.begin(), sales.end(),
                           [&](const broker::StopSale& have) { return have.OrderID == s.OrderID; });
    if (it == sales.end()) {
      sales.push_back(s);
      changed = true;
    } else if (s.Quantity > it->Quantity) {
      *it = s;
      changed = true;
    }
  }
  return changed;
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

// Why a read-back could not ask the venue while the execution configuration has not loaded: the
// connection an order went out on is known only from it.
constexpr std::string_view kSettingsPendingWhy =
    "the connection's settings have not loaded from the cloud service yet, so the venue could not "
    "be asked";

// How a read-back that found nothing ended, for the user: the window ran out with the venue
// answering, or the venue (named) could not be asked at all.
std::string readbackEnding(std::string_view name, bool silent) {
  if (silent) return NotAskedFor(name);
  return base::Sprintf("it did not show up there in the %s that followed", kLostOrderReadbackTime);
}

// What one pass of an order's read-back came to.
enum class readbackPass {
  kLookAgain,     // the window is open: looked up again on the next pass
  kWindowEnded,   // the venue answered on enough passes, for long enough, and never showed it
  kSilenceLimit,  // the venue could not be asked for kLostOrderSilenceLimit
};

// Counts one pass of the read-back window of the intent (its Checks). Only a pass on which the
// venue answered the look-up counts: one that could not ask (the connection's settings not
// loaded yet) or whose look-up failed (a time-out, a 5xx, a refused connection) tells nothing,
// and counting it would close the window during the very outage that lost the answer. A
// question that can never be asked (no way to look the order up) is answered as it stands:
// waiting tells nothing more. The window ends on an answered pass once the venue has answered on
// kLostOrderReadbackPasses passes and kLostOrderReadbackTime has gone by since the answer was
// lost; silence is bounded on its own, by kLostOrderSilenceLimit from then.
readbackPass countReadbackPass(store::OrderIntent& in, bool answered, base::Time now) {
  const base::Duration waited = now.Sub(in.UnknownSince);
  if (!answered) {
    return waited >= kLostOrderSilenceLimit ? readbackPass::kSilenceLimit
                                            : readbackPass::kLookAgain;
  }
  ++in.Checks;
  return in.Checks >= kLostOrderReadbackPasses && waited >= kLostOrderReadbackTime
             ? readbackPass::kWindowEnded
             : readbackPass::kLookAgain;
}

// The venue an intent's order went to: its executor's, else as its record names it.
std::string intentVenue(const exec::Executor* executor, const base::Result<intentDetail>& detail) {
  if (executor != nullptr) return executor->Venue();
  return detail && !detail->Venue.empty() ? detail->Venue : std::string("the venue");
}

// Rewrites the detail of the intent under key (and the intent itself) through edit. An intent no
// longer kept is left alone: its road has settled it.
template <typename Edit>
base::Result<void> editIntentDetail(store::OrderIntents& intents, const std::string& key,
                                    Edit&& edit) {
  std::optional<store::OrderIntent> in = intents.Get(key);
  if (!in) return {};
  base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in->Detail.Text());
  if (!detail) return base::Unexpected(detail.error());
  edit(*in, *detail);
  base::Result<std::string> text = base::json::Marshal(*detail);
  if (!text) return base::Unexpected(text.error());
  in->Detail = base::json::RawMessage(std::move(*text));
  return intents.Put(std::move(*in));
}

// Writes the stop's id down as sent on the entry's record (key), just before its request.
std::function<base::Result<void>()> stopSentNote(store::OrderIntents& intents, std::string key,
                                                 std::string stop) {
  return [&intents, key = std::move(key), stop = std::move(stop)]() -> base::Result<void> {
    if (stop.empty()) return {};
    return editIntentDetail(intents, key, [&](store::OrderIntent&, intentDetail& d) {
      if (std::find(d.StopsSent.begin(), d.StopsSent.end(), stop) == d.StopsSent.end()) {
        d.StopsSent.push_back(stop);
      }
    });
  };
}

}  // namespace

base::Result<void> NoteCloseTakesStops(store::OrderIntents& intents, const std::string& key) {
  return editIntentDetail(
      intents, key, [](store::OrderIntent&, intentDetail& detail) { detail.StopCancelled = true; });
}

double NettedCloseQuantity(const store::OrderIntent& close) {
  if (!close.Detail.IsEmpty()) {
    if (base::Result<intentDetail> detail =
            base::json::Unmarshal<intentDetail>(close.Detail.Text())) {
      if (detail->Closed && detail->Closed->Quantity > 0) return detail->Closed->Quantity;
      if (detail->Fill && detail->Fill->Quantity > 0) return detail->Fill->Quantity;
    }
  }
  if (close.Quantity > 0 && close.ClosePct > 0) return close.Quantity * close.ClosePct / 100;
  return 0;
}

std::optional<double> LeastSinceFoundEntry(const std::vector<store::OrderIntent>& intents,
                                           const std::vector<store::Twin>& records) {
  std::optional<double> least;
  for (const store::OrderIntent& in : intents) {
    if (!isEntryKind(in.Kind) || in.State == store::kIntentDone || in.ClientOrderID.empty() ||
        in.Detail.IsEmpty()) {
      continue;
    }
    if (std::none_of(records.begin(), records.end(), [&](const store::Twin& t) {
          return t.EntryClientOrderID == in.ClientOrderID && t.ConnectionID == in.ConnectionID;
        })) {
      continue;
    }
    base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in.Detail.Text());
    if (!detail || !detail->LeastSinceFill || !std::isfinite(*detail->LeastSinceFill)) continue;
    least = std::min(least.value_or(*detail->LeastSinceFill), *detail->LeastSinceFill);
  }
  return least;
}

store::OrderIntents& Poller::intents() { return Intents ? *Intents : *ownIntents_; }

std::optional<store::OrderIntent> Poller::StepIntent(std::string_view step) {
  if (step.empty()) return std::nullopt;
  for (store::OrderIntent& in : intents().All()) {
    if (in.Step == step) return std::move(in);
  }
  return std::nullopt;
}

void Poller::ForgetStep(std::string_view step) {
  if (step.empty()) return;
  for (const store::OrderIntent& in : intents().All()) {
    if (in.Step != step || in.State != store::kIntentDone) continue;
    if (base::Result<void> r = intents().Remove(in.Key); !r) {
      logf("order intent %s: its record could not be removed (continuing): %v", in.Key, r.error());
    }
  }
}

Poller::orderIntentGuard::~orderIntentGuard() {
  if (poller == nullptr || key.empty()) return;
  std::optional<store::OrderIntent> in = poller->intents().Get(key);
  if (!in || in->State != store::kIntentSent) return;
  // An exit signal's close that was carried out ends "done" once its signal's row is written
  // (endExitIntent): removed here, a crash before the signal is marked seen would have the exit
  // processed again, and find nothing left to close.
  if (in->Kind == store::kIntentExit) {
    base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in->Detail.Text());
    if (detail && detail->Fill) return;
  }
  if (base::Result<void> r = poller->intents().Remove(key); !r) {
    poller->logf("order intent %s: ended, but its record could not be removed (continuing): %v",
                 key, r.error());
  }
}

std::string Poller::closeClientOrderID(std::string_view connection_id) {
  return broker::CloseClientOrderID(connection_id);
}

Poller::orderIntentGuard Poller::recordCloseSending(const store::Twin& twin, double close_pct,
                                                    const closeCause& cause,
                                                    const std::string& venue,
                                                    const closeSending& sending) {
  const bool exit = cause.signal.has_value();
  const double venue_qty = sending.venueQty;
  intentDetail detail{.Signal = cause.signal,
                      .Venue = venue,
                      .Note = cause.note,
                      .ReducedBy = cause.reducedBy,
                      .StopOrderID = sending.stop.OrderID,
                      .StopPrice = sending.stop.Price,
                      .Blind = sending.blind,
                      .Sending = sending.answered.has_value() || sending.wentOut,
                      .Fill = sending.answered,
                      .Twin = twin,
                      .PartialTP = cause.takesPartialProfit};
  base::Result<std::string> text = base::json::Marshal(detail);
  store::OrderIntent in{
      .Key = !sending.key.empty() ? sending.key
             : exit ? SignalIntentKey(store::kIntentExit, cause.slug, cause.signal->ID)
                    : closeIntentKey(twin) + (cause.step.empty() ? "" : ":" + cause.step),
      .Kind = std::string(exit ? store::kIntentExit : store::kIntentClose),
      .State = std::string(store::kIntentSent),
      .Slug = exit ? cause.slug : twin.Slug,
      .SignalID = exit ? cause.signal->ID : 0,
      .ConnectionID = twin.ConnectionID,
      .Symbol = twin.Symbol,
      .Side = twin.Side,
      .ClientOrderID = sending.clientOrderID,
      .Quantity = twin.Qty,
      .ClosePct = close_pct,
      .Ticket = twin.ExchangePositionID,
      .VenueQty = venue_qty,
      .SentAt = now(),
      .Detail = base::json::RawMessage(text ? *text : std::string()),
      .Step = cause.step};
  if (!sending.rearmStop.empty()) {
    in.Protective =
        store::ProtectiveNames{.Owner = twin.ConnectionID, .RearmStop = sending.rearmStop};
  }
  std::string key = in.Key;
  std::vector<store::OrderIntent> written{std::move(in)};
  if (sending.alongside && sending.alongside->Key != key) written.push_back(*sending.alongside);
  if (base::Result<void> r = intents().PutAll(std::move(written)); !r) {
    if (sending.answered) {
      // Carried out already: it is booked all the same, and a record it takes over stays.
      logf("close %s %s: the record of what the venue did could not be written (%v); booking it",
           twin.Side, twin.Symbol, r.error());
      return orderIntentGuard();
    }
    if (!cause.step.empty()) {
      // A caller's step goes only on its record: it would find nothing of it after a restart.
      (void)intents().End(key, store::kStepUnsent, "");
      logf("close %s %s: the record of this close could not be written (%v); nothing was sent",
           twin.Side, twin.Symbol, r.error());
      return orderIntentGuard();
    }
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

base::Result<void> Poller::noteCloseGoingOut(const base::Context& ctx,
                                             const std::shared_ptr<exec::Executor>& executor,
                                             const store::Twin& twin, const std::string& key,
                                             bool blind, bool stop_cancelled,
                                             std::optional<double> sent) {
  return editIntentDetail(intents(), key, [&](store::OrderIntent& in, intentDetail& detail) {
    detail.Sending = true;
    detail.StopCancelled = stop_cancelled;
    if (sent) in.SentQty = *sent > 0 && std::isfinite(*sent) ? *sent : 0;
    // The stop's cancel freed the coins it held: the balance the sale is measured against is the
    // one just before it.
    if (blind && stop_cancelled) {
      if (const double coins = coinBalance(ctx, *executor, twin); coins > 0) in.VenueQty = coins;
    }
  });
}

base::Result<void> Poller::noteCloseStopSold(const std::string& key, const broker::StopSale& sold) {
  return editIntentDetail(
      intents(), key, [&](store::OrderIntent&, intentDetail& detail) { detail.StopSold = sold; });
}

void Poller::noteCloseAnswered(const std::string& key, const exec::CloseFill& fill) {
  if (base::Result<void> r = editIntentDetail(
          intents(), key, [&](store::OrderIntent&, intentDetail& detail) { detail.Fill = fill; });
      !r) {
    logf("order intent %s: the close's answer could not be noted (continuing): %v", key, r.error());
  }
}

base::Error Poller::closeHeldByIntent(const store::Twin& twin) {
  for (const store::OrderIntent& in : intents().All()) {
    if (in.State == store::kIntentDone) continue;
    if (isEntryKind(in.Kind) && in.ConnectionID == twin.ConnectionID && in.Side != twin.Side &&
        store::SameTwinSymbol(in.Symbol, twin.Symbol)) {
      // The opposing-side rule's close of this leg, sent for an entry, not booked yet: it may
      // have closed what a second close would close again.
      base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in.Detail.Text());
      if (detail && detail->CloseSending && !detail->CloseSettled) {
        return base::Errorf(
            "%s %s: the close of this position that the opposing-side rule sent for a %s entry "
            "got no answer from the venue, or was on its way there when the app stopped, and it "
            "is still being read back there; nothing was sent -- %w",
            twin.Side, twin.Symbol, in.Side, ErrCloseReadBackPending);
      }
      continue;
    }
    if (!closesTwin(in, twin)) continue;
    return base::Errorf(
        "%s %s: a close of this position got no answer from the venue, or was on its way there "
        "when the app stopped, and it is still being read back there; nothing was sent -- %w",
        twin.Side, twin.Symbol, ErrCloseReadBackPending);
  }
  return base::Error();
}

base::Result<void> Poller::recordEntrySending(store::OrderIntent intent, exec::Order& order,
                                              const zelvor::Signal* signal,
                                              const optionsEntryPlan* plan,
                                              std::optional<std::int64_t> manual_signal_id,
                                              const std::string& nonce, const std::string& venue) {
  // Where the venue nets the entry against a position held on the other side, the opposing-side
  // rule sends a close of it in the entry's place or before it: under an id of its own, chosen
  // and written down here, so that the close and the entry are each read back by their own.
  if (order.OpposingCloseClientOrderID.empty()) {
    order.OpposingCloseClientOrderID = closeClientOrderID(intent.ConnectionID);
  }
  // Readied, not yet sent: the note that it goes out comes just before the order does, so that
  // a record that never got it shows an order that never left.
  intentDetail detail{.Order = order,
                      .ManualSignalID = manual_signal_id,
                      .Nonce = nonce,
                      .Venue = venue,
                      .Sending = false};
  if (signal != nullptr) detail.Signal = *signal;
  if (plan != nullptr) detail.Plan = *plan;
  base::Result<std::string> text = base::json::Marshal(detail);
  if (!text) return base::Unexpected(text.error());
  // The entry's stop and take-profit go out under ids written down with it.
  order.ProtectionNames = newStopNames(intent.ConnectionID);
  intent.Protective = namesOnDisk(order.ProtectionNames);
  intent.State = std::string(store::kIntentSent);
  intent.SentAt = now();
  intent.Detail = base::json::RawMessage(std::move(*text));
  const std::string key = intent.Key;
  if (base::Result<void> r = intents().Put(std::move(intent)); !r) {
    // Not recorded, so not sent: the record must not outlive the order that never went out.
    (void)intents().Remove(key);
    return r;
  }
  order.BeforeSend = [this, key]() -> base::Result<void> {
    return editIntentDetail(intents(), key,
                            [](store::OrderIntent&, intentDetail& d) { d.Sending = true; });
  };
  // Its stop may be out from here on: a restart that finds the entry filled and the stop nowhere
  // keeps the id on the record of what may still rest (the engine may land it later).
  order.BeforeProtect = stopSentNote(intents(), key, order.ProtectionNames.stop);
  // Which of the rule's orders may be out: its close, then, in a flip, the entry's own after it,
  // with what the close did (the close stands whatever becomes of the rest).
  order.BeforeOpposingLeg =
      [this, key](const std::optional<broker::OpposingClose>& closed) -> base::Result<void> {
    return editIntentDetail(intents(), key, [&](store::OrderIntent&, intentDetail& d) {
      d.CloseSending = true;
      if (closed) {
        d.Closed = *closed;
        d.OpeningSending = true;
      }
    });
  };
  return {};
}

std::optional<store::OrderIntent> Poller::nettingCloseSettled(const std::string& key,
                                                              const broker::OpposingClose& closed) {
  if (key.empty()) return std::nullopt;
  std::optional<store::OrderIntent> in = intents().Get(key);
  if (!in) return std::nullopt;
  base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in->Detail.Text());
  if (!detail) return std::nullopt;
  detail->CloseSending = true;
  detail->CloseSettled = true;
  detail->Closed = closed;
  base::Result<std::string> text = base::json::Marshal(*detail);
  if (!text) return std::nullopt;
  in->Detail = base::json::RawMessage(std::move(*text));
  return in;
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
  if (result.done && result.outcome.Executed) {
    // The watch goes before this record is done: a watch left behind a record that is gone would
    // book the order a second time. Kept as it is, the record is read back on the next pass, which
    // finds the order booked and removes the watch then.
    if (base::Result<void> w = ForgetWatchesOf(intents(), *in); !w) {
      logf(
          "order intent %s: the watch of an earlier try could not be removed (%v); tried again "
          "on the next pass",
          key, w.error());
      return;
    }
  }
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

void Poller::endExitIntent(const std::string& key, std::string_view outcome,
                           const std::string& reason) {
  std::optional<store::OrderIntent> in = intents().Get(key);
  if (!in || in->Kind != store::kIntentExit || in->State == store::kIntentDone) return;
  in->State = std::string(store::kIntentDone);
  in->Outcome = std::string(outcome == store::kOutcomeExecuted ? kIntentBooked : kIntentEnded);
  in->Reason = reason;
  if (base::Result<void> r = intents().Put(std::move(*in)); !r) {
    logf("order intent %s: its end could not be recorded (continuing): %v", key, r.error());
  }
}

void Poller::openMissingTradeRow(const store::Twin& twin, store::TradeEntry entry) {
  if (!TradeLog) return;
  if (std::optional<store::TradeEntry> row =
          TradeLog->OpenRow(twin.ConnectionID, twin.Symbol, twin.Side, twin.ExchangePositionID);
      row && row->OpenedAt == twin.OpenedAt) {
    return;
  }
  // The row is the twin's leg's: its connection and, where the venue names positions, its ticket
  // key it.
  entry.ConnectionID = twin.ConnectionID;
  if (entry.ExchangePositionID.empty()) entry.ExchangePositionID = twin.ExchangePositionID;
  if (base::Result<void> r = TradeLog->Open(std::move(entry)); !r) {
    logf("%s %s: failed to append the trade log (continuing): %v", twin.Side, twin.Symbol,
         r.error());
  }
}

bool Poller::signalRowWritten(const std::string& slug, std::int64_t signal_id) const {
  if (!SignalLog) return false;
  for (const store::SignalEntry& e : SignalLog->BySlug(slug, 0)) {
    if (e.ID == signal_id) return true;
  }
  return false;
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
    return Processed{std::move(out), false, true};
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
    // A watched entry's signal has settled: it holds no newer one.
    if (in.Slug != slug || in.SignalID <= 0 || in.State == store::kIntentDone ||
        in.State == store::kIntentWatched) {
      continue;
    }
    if (in.Kind != store::kIntentEntry && in.Kind != store::kIntentExit) continue;
    if (!oldest || in.SignalID < *oldest) oldest = in.SignalID;
  }
  return oldest;
}

bool Poller::entryPendingOn(std::string_view connection_id, std::string_view symbol,
                            std::string_view side, const MarketNames& names, bool watched) {
  const std::string market = names(symbol);
  for (const store::OrderIntent& in : intents().All()) {
    if (!isEntryKind(in.Kind) || in.State == store::kIntentDone) continue;
    if (!watched && in.State == store::kIntentWatched) continue;
    if (IsResentEntryWatch(in)) continue;
    if (in.Side != side || names(in.Symbol) != market) continue;
    if (connection_id.empty() || in.ConnectionID.empty() || in.ConnectionID == connection_id) {
      return true;
    }
  }
  return false;
}

bool Poller::connectionSettingsPending() const { return Config && !execReady(); }

std::string Poller::noReadbackExecutor(const store::OrderIntent& intent, std::string_view what,
                                       bool& answered) const {
  // Not known yet, or known and not buildable now (its credentials, its connector): the venue
  // could not be asked, which tells nothing. A connection the agent no longer trades on will
  // not be asked again: that is the answer there is.
  answered = false;
  if (connectionSettingsPending()) return std::string(kSettingsPendingWhy);
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(intent.Slug);
  if (config && config->ConnectionID == intent.ConnectionID) {
    return "the connection's executor could not be built, so the venue could not be asked";
  }
  answered = true;
  return base::Sprintf("the agent's connection is no longer the one the %s went out on", what);
}

std::pair<double, bool> Poller::heldBesideTwins(const base::Context& ctx,
                                                const std::shared_ptr<exec::Executor>& executor,
                                                const store::OrderIntent& in) {
  // What the venue holds of the leg: the position, or where no position shows a holding of
  // coins, the balance (beside the user's own coins and what the twins hold).
  double held = 0;
  bool known = false;
  if (auto* prober = dynamic_cast<exec::OpenLegProber*>(executor.get())) {
    std::tie(held, known) = prober->OpenLegSize(ctx, in.Symbol, in.Side, "");
  }
  if (!known) {
    auto* holder = dynamic_cast<exec::LegHoldingReader*>(executor.get());
    if (holder == nullptr) return {0, false};
    const base::Result<exec::LegHolding> leg = holder->HeldLeg(ctx, in.Symbol, in.Side, "");
    if (!leg || !leg->Coins) return {0, false};
    held = leg->Qty;
  }
  if (!std::isfinite(held)) return {0, false};
  // The twins of the leg under any spelling of its market (one booked before every road named
  // markets, an intent recorded so): what they hold is not the entry's, on a position as in
  // coins. Only a leg the twins account for whole shows nothing beside them.
  double twinned = 0;
  if (Twins) {
    const MarketNames names = namesOf(ctx, *executor).value_or(MarketNames());
    for (const store::Twin& t : legsOfMarket(names, in.ConnectionID, in.Symbol, in.Side)) {
      twinned += t.Qty;
    }
  }
  return {std::max(0.0, held - twinned), true};
}

std::shared_ptr<exec::Executor> Poller::intentExecutor(
    const store::OrderIntent& intent, std::optional<zelvor::ExecAgentConfig>& config) {
  config = agentExecConfig(intent.Slug);
  const std::string connection = config ? config->ConnectionID : "";
  // Another connection's venue knows nothing of the order.
  if (connection != intent.ConnectionID) return nullptr;
  return executorFor(intent.Slug, config);
}

void Poller::settleOrderIntents(const base::Context& ctx) {
  std::lock_guard lock(twinMu_);
  for (store::OrderIntent& in : intents().All()) {
    if (ctx.Err()) return;
    if (in.State == store::kIntentDone) {
      // Its signal was marked seen, or never will be (a newer one was): no pass asks any more.
      const bool seen = Seen && in.SignalID > 0 && !Seen->IsNew(in.Slug, in.SignalID);
      if (seen) {
        (void)intents().Remove(in.Key);
      } else if (!in.DoneAt) {
        // Kept from when it was done, not from when its order went out: an order read back
        // long after it went out (the app was down) still answers for its signal, should the app
        // stop before the signal is marked seen.
        in.DoneAt = now();
        (void)intents().Put(std::move(in));
      } else if (now().Sub(*in.DoneAt) > kDoneIntentKeep) {
        (void)intents().Remove(in.Key);
      }
      continue;
    }
    if (IsWatchedClose(in)) {
      settleWatchedClose(ctx, in);
    } else if (isCloseKind(in.Kind)) {
      settlingClose_ = in.Key;
      settleCloseIntent(ctx, std::move(in));
      settlingClose_.clear();
    } else if (isEntryKind(in.Kind)) {
      settleEntryIntent(ctx, std::move(in));
    } else if (in.Kind == store::kIntentStopMove) {
      settleStopMoveIntent(afterVenueContext(ctx), in);
    } else if (in.Kind == store::kIntentAdopt) {
      settleAdoptIntent(afterVenueContext(ctx), in);
    }
  }
}

std::optional<store::Twin> Poller::twinBookedBy(const base::Context& ctx,
                                                const store::OrderIntent& in) {
  if (!Twins) return std::nullopt;
  const MarketNames names = namesOnConnection(ctx, in.ConnectionID);
  for (const store::Twin& t : legsOfMarket(names, in.ConnectionID, in.Symbol, in.Side)) {
    if (!t.EntryClientOrderID.empty()) {
      if (!in.ClientOrderID.empty() && t.EntryClientOrderID == in.ClientOrderID) return t;
      continue;
    }
    // A twin that does not say which order opened it (written before twins kept it): one of the
    // agent's opened on the leg since the order went out. While an entry is being read back no
    // other entry of the leg goes out, so it is this one's.
    if (t.Slug == in.Slug && t.OpenedAt >= in.SentAt) return t;
  }
  return std::nullopt;
}

bool Poller::bookOwedStopSales(const base::Context& ctx,
                               const std::shared_ptr<exec::Executor>& executor,
                               const store::OrderIntent& in, const store::Twin& twin) {
  std::optional<store::OrderIntent> kept = intents().Get(in.Key);
  if (!kept) return true;
  base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(kept->Detail.Text());
  if (!detail) return true;
  for (const broker::StopSale& sale : detail->StopSales) {
    (void)bookStopSale(ctx, executor, twin, sale, "", /*rearm=*/false);
    // Taken once the twin names it as what took its last share, or is gone (the sale closed it);
    // struck off only then, one at a time, so that the mark on the twin always names the one
    // sale a crash may have left between the two writes.
    const std::optional<store::Twin> now_held = Twins->GetTwin(twin);
    if (now_held && !stopSaleBooked(*now_held, sale)) {
      logf(
          "%s %s: the sale of %s by the stop %s placed before the app stopped could not be taken "
          "off the holding; tried again on the next pass",
          in.Side, in.Symbol, plainNumber(sale.Quantity), sale.OrderID);
      return false;
    }
    if (base::Result<void> r = editIntentDetail(intents(), in.Key,
                                                [&](store::OrderIntent&, intentDetail& d) {
                                                  std::erase_if(d.StopSales,
                                                                [&](const broker::StopSale& s) {
                                                                  return s.OrderID == sale.OrderID;
                                                                });
                                                });
        !r) {
      logf("%s %s: the stop's sale booked could not be struck off its record (continuing): %v",
           in.Side, in.Symbol, r.error());
      return false;
    }
    if (!now_held) return true;
  }
  return true;
}

bool Poller::finishBookedEntry(const base::Context& ctx,
                               const std::shared_ptr<exec::Executor>& executor,
                               const store::OrderIntent& in, const store::Twin& twin,
                               const std::string& venue, const zelvor::Signal* signal) {
  std::string order_id;
  if (!twin.OpenReport.Text().empty()) {
    if (base::Result<zelvor::TrackRealOpenRequest> report =
            base::json::Unmarshal<zelvor::TrackRealOpenRequest>(twin.OpenReport.Text())) {
      order_id = report->ExchangeOrderID;
    }
  }
  openMissingTradeRow(
      twin, store::TradeEntry{.ID = twin.RealRecordID,
                              .Slug = twin.Slug,
                              .ConnectionID = twin.ConnectionID,
                              .Symbol = twin.Symbol,
                              .Side = twin.Side,
                              .Action = signal != nullptr ? signal->Action : std::string(),
                              .EntryPrice = twin.EntryPrice,
                              .Qty = twin.Qty,
                              .OrderID = order_id,
                              .OpenedAt = twin.OpenedAt,
                              .SignalID = isOwnStrategySlug(in.Slug) ? 0 : in.SignalID});
  if (in.Kind == store::kIntentEntry && signal != nullptr &&
      !signalRowWritten(in.Slug, in.SignalID)) {
    const exec::Fill fill{.Venue = venue.empty() ? std::string("the venue") : venue,
                          .Price = twin.EntryPrice,
                          .Quantity = twin.Qty,
                          .OrderID = order_id};
    appendSignalLog(in.Slug, *signal, store::kOutcomeExecuted,
                    executedSummary(fill, signal->Confidence), false);
  }
  // What the stops placed before an earlier restart sold of the entry, not yet taken off.
  return bookOwedStopSales(ctx, executor, in, twin);
}

namespace {

// What a flip's opening would have opened, when a restart cut it off after its close (the
// opening never went out); 0 for anything else.
double flipNeverOpened(const exec::Order& order, bool entry_went, double closed) {
  if (entry_went ||
      broker::NormalizeOpposingSideMode(order.OpposingSideMode) != broker::kOpposingFlip) {
    return 0;
  }
  const double rest = order.Quantity - closed;
  return rest > store::kDustQty ? rest : 0;
}

}  // namespace

base::Error Poller::nettedEntryError(const std::string& symbol, const std::string& side,
                                     const broker::OpposingClose& closed) {
  const broker::OrderSide order_side =
      side == "short" ? std::string(broker::kSell) : std::string(broker::kBuy);
  return broker::NewOpposingReducedNoEntryError(
      symbol, broker::OppositeOf(broker::PositionSideForOrder(order_side)), order_side,
      closed.Quantity, closed);
}

Poller::nettingReadback Poller::readNettingClose(
    const base::Context& ctx, const base::Context& book, const store::OrderIntent& in,
    const entryPlacement& e, std::optional<std::int64_t> manual_signal_id, bool entry_went) {
  nettingReadback r;
  base::Result<intentDetail> detail = base::json::Unmarshal<intentDetail>(in.Detail.Text());
  if (!detail) {
    r.why = "its record could not be read: " + detail.error().Text();
    return r;
  }
  if (detail->CloseSettled) {
    r.settled = true;
    r.closed = detail->Closed;
    return r;
  }
  const std::string& id = e.order.OpposingCloseClientOrderID;
  // What the close did, as the venue answered before a flip's opening order went out; else it is
  // asked for by its own id.
  std::optional<broker::OpposingClose> closed = detail->Closed;
  if (!closed) {
    auto* finder = dynamic_cast<exec::OpposingCloseFinder*>(e.executor.get());
    if (finder == nullptr || id.empty()) {
      // A question that can never be asked: waiting tells nothing more.
      r.why = id.empty() ? "the close carried no client order id to look it up by"
                         : "this connection cannot look orders up";
      return r;
    }
    base::Result<std::optional<exec::FoundClose>> found = finder->FindOpposingClose(ctx, e.order);
    if (found && *found) {
      const exec::FoundClose& f = **found;
      if (!f.Ended) {
        r.why = base::Sprintf("the close stands at the venue unfinished (order %s)", f.OrderID);
        return r;
      }
      if (!(f.Filled > 0) || !std::isfinite(f.Filled)) {
        r.nothing = true;
        r.why =
            base::Sprintf("the venue ended the close (order %s) with nothing filled", f.OrderID);
        return r;
      }
      closed = broker::OpposingClose{.Quantity = f.Filled,
                                     .Price = f.Price,
                                     .OrderID = f.OrderID,
                                     .ClientOrderID = id,
                                     .FilledAt = now()};
    } else if (found) {
      r.none = true;
      r.why = "the venue shows no order under the close's client order id";
      return r;
    } else if (base::Is(found.error(), broker::ErrCannotSayNone)) {
      r.cannotSay = true;
      r.why = found.error().Text();
      return r;
    } else if (base::Is(found.error(), broker::ErrNoneNotYet)) {
      r.answered = false;
      r.why = found.error().Text();
      return r;
    } else {
      r.answered = base::Is(found.error(), exec::ErrNoOrderLookup);
      r.why = r.answered ? found.error().Text() : "the look-up failed: " + found.error().Text();
      return r;
    }
  }

  // Booked on the twin of the leg it closed, once: the entry's record notes it in the same write
  // as the close's record, or (an entry by hand that was the close alone) becomes it.
  const bool automatic = in.Kind == store::kIntentEntry;
  // A flip cut off by a restart between its close and its opening: the opening never went out,
  // which the sentence says (the phone's answer; a report for an entry by hand, settleEntryIntent).
  const double never_opened = flipNeverOpened(e.order, entry_went, closed->Quantity);
  const std::string told = NettedEntrySentence(ManualEntryRoad(in.Step), in.Side, in.Symbol,
                                               closed->Quantity, never_opened);
  nettedEntry netted{
      .executor = e.executor,
      .connection = in.ConnectionID,
      .slug = in.Slug,
      .symbol = in.Symbol,
      .side = in.Side,
      .source = std::string(automatic ? zelvor::kReportSourceAuto : zelvor::kReportSourceManual) +
                in.Slug,
      .signalID = automatic ? std::optional<std::int64_t>(in.SignalID) : manual_signal_id};
  if (!automatic && !entry_went) {
    netted.entryKey = in.Key;
    netted.step = in.Step;
    netted.told = told;
  } else {
    netted.settles = in.Key;
  }
  logf(
      "%s %s entry of agent %s: the close of the held %s position that %s's opposing-side rule "
      "sent for it (client order id %s) is on the venue: it closed %s at %s",
      in.Side, in.Symbol, in.Slug, broker::OppositeOf(in.Side),
      intentVenue(e.executor.get(), detail), id, plainNumber(closed->Quantity),
      plainNumber(closed->Price));
  const nettedBooking booked = bookNettedClose(book, netted, *closed);
  r.settled = true;
  r.closed = closed;
  r.tookOver = !netted.entryKey.empty() && booked == nettedBooking::kBooked;
  if (booked == nettedBooking::kUsersOwn && !automatic) {
    // The position it reduced is none of this app's: the user hears what their order did.
    reportExecFailureAs(book, netted.source, in.Slug, in.Symbol, in.Side, told, manual_signal_id);
  }
  return r;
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
  // What the account's trades show of the leg at the least since the entry filled, on disk
  // before anything is booked or settled from it; false (said) when it could not be written.
  auto keepLeastSinceFill = [&](double least, std::string_view later) {
    detail->LeastSinceFill = least;
    if (base::Result<std::string> text = base::json::Marshal(*detail)) {
      in.Detail = base::json::RawMessage(std::move(*text));
    }
    if (base::Result<void> r = intents().Put(in); !r) {
      logf("%s: the order's record could not be written (%v); %s on a later pass", what, r.error(),
           later);
      return false;
    }
    return true;
  };

  if (in.State == store::kIntentWatched) {
    switch (TurnOfWatchedEntry(intents().All(), in)) {
      case WatchedEntryTurn::kWait:
        return;
      case WatchedEntryTurn::kBooked:
        logf(
            "%s: the order under client order id %s is booked by the signal's later try; no "
            "longer looked for apart",
            what, in.ClientOrderID);
        drop();
        return;
      case WatchedEntryTurn::kAsk:
        break;
    }
  }

  // Its booking began before the app stopped (on its way, or read back and found, and then cut
  // off by a restart, as often as it came): its twin stands. Nothing is booked again; what the
  // booking still owed after the twin is done now.
  if (const std::optional<store::Twin> booked = twinBookedBy(ctx, in)) {
    logf("%s: the order was booked before the app stopped; nothing is sent or booked again", what);
    std::optional<zelvor::ExecAgentConfig> config;
    const std::shared_ptr<exec::Executor> executor = intentExecutor(in, config);
    if (!finishBookedEntry(book, executor, in, *booked, detail ? detail->Venue : std::string(),
                           detail && detail->Signal ? &*detail->Signal : nullptr)) {
      return;  // a stop's sale could not be taken off the holding: tried again on the next pass
    }
    // While the app was down the user may have closed the position by hand and bought again:
    // what the account holds now does not show it, its trades since the entry filled do.
    const std::optional<store::Twin> twin = twinBookedBy(book, in);
    auto* found_by = dynamic_cast<exec::EntryFinder*>(executor.get());
    if (detail && !detail->LeastSinceFill && found_by != nullptr && twin &&
        !detail->Order.ClientOrderID.empty()) {
      double recorded = 0;
      const MarketNames names = namesOf(book, *executor).value_or(MarketNames());
      for (const store::Twin& t : legsOfMarket(names, in.ConnectionID, in.Symbol, in.Side)) {
        if (t.EntryClientOrderID != twin->EntryClientOrderID || t.OpenedAt != twin->OpenedAt) {
          recorded += t.Qty;
        }
      }
      // The other connections' records on the account hold their share of it too.
      recorded += OthersRecordedOnAccount(
          book, *executor, in.ConnectionID, legsOfMarket(names, "", in.Symbol, in.Side),
          [this](const store::Twin& t) { return executorForTwin(t); });
      exec::Order entry = detail->Order;
      entry.SentAt = in.SentAt;
      const std::optional<EntryLookup> looked =
          LookUpEntryUnarmed(book, *executor, *found_by, entry, in.Side, in.SentAt, recorded);
      const std::optional<EntryLegSince> since = looked ? looked->since : std::nullopt;
      if (since && since->covers && since->kept + store::kDustQty < twin->Qty) {
        if (!keepLeastSinceFill(since->least, "settled")) return;
        logf(
            "%s: the account's trades since the position was booked show %s of the leg at the "
            "least: what the account no longer held is settled as closed outside this app",
            what, plainNumber(since->least));
      }
    }
    // Booked on a leg the account's trades showed to hold less since the entry filled: settled
    // against that before the record that says so goes (the restart cut the settling off).
    if (detail && detail->LeastSinceFill && twin) settleWithAccount(book, &*twin);
    if (automatic) {
      // The watch goes before this record is done: a watch left behind a record that is gone
      // would book the order a second time.
      if (base::Result<void> w = ForgetWatchesOf(intents(), in); !w) {
        logf(
            "%s: the watch of an earlier try could not be removed (%v); tried again on the next "
            "pass",
            what, w.error());
        return;
      }
      in.State = std::string(store::kIntentDone);
      in.Outcome = std::string(kIntentBooked);
      put();
    } else {
      drop();
    }
    return;
  }

  // The app stopped while the order was on its way (this pass is the first after the restart):
  // had it filled, its stop may have gone out too.
  bool restarted = false;
  if (in.State == store::kIntentSent) {
    if (detail && detail->Sending.has_value() && !*detail->Sending) {
      // The record says the order was readied and never went out: nothing stands at the venue.
      // A signal's entry is processed again as its road would have; an entry by hand is not
      // placed behind the user's back after a restart, and they are told.
      if (!in.Step.empty()) {
        // The caller that answers for it carries it out again: written and never sent.
        logf("%s: the app stopped before the %s %s order went out; nothing was sent", what, in.Side,
             in.Symbol);
        (void)intents().End(in.Key, store::kStepUnsent, "");
        return;
      }
      if (automatic) {
        logf(
            "%s: the app stopped before the %s %s order went out; nothing was sent, and the "
            "signal is processed again",
            what, in.Side, in.Symbol);
      } else {
        const std::string sentence = base::Sprintf(
            "%s %s %s was not placed: the app stopped before the order went out, so nothing "
            "reached %s -- place it again if you still want it",
            in.Kind == store::kIntentManualOption ? "the options buy of" : "the manual entry",
            in.Side, in.Symbol, venueName(detail->Venue));
        logf("%s: %s", what, sentence);
        reportExecFailureAs(ctx, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug,
                            in.Symbol, in.Side, sentence, detail->ManualSignalID);
      }
      drop();
      return;
    }
    in.State = std::string(store::kIntentUnknown);
    in.UnknownSince = now();
    in.Checks = 0;
    in.Reason = "the app stopped while the order was on its way";
    restarted = true;
    if (detail) detail->CutOff = true;
    if (detail && detail->CloseSending && !detail->OpeningSending) {
      // What was on its way is the rule's close, under its own id: the entry never went out.
      logf(
          "%s: the app stopped while the close of the held %s position that the opposing-side "
          "rule sent for the %s %s entry (client order id %s) was on its way to the venue; it is "
          "read back there, and NOT sent again",
          what, broker::OppositeOf(in.Side), in.Side, in.Symbol,
          detail->Order.OpposingCloseClientOrderID);
    } else {
      logf(
          "%s: the app stopped while the %s %s order (client order id %s) was on its way to the "
          "venue; it is read back there, and NOT sent again",
          what, in.Side, in.Symbol, in.ClientOrderID);
    }
    put();
  }

  std::optional<zelvor::ExecAgentConfig> config;
  std::shared_ptr<exec::Executor> executor;
  std::string why;
  // Whether the venue gave its word on this pass (see countReadbackPass), and whether that word
  // was that it holds no order under the entry's id.
  bool answered = true;
  bool none_now = false;
  // The venue answered, but its reads by id do not reach every order it may have taken.
  bool cannot_say = false;
  // The connection answered that it cannot look orders up at all.
  bool cannot_look_up = false;
  // A stop the try before the restart placed, which the venue shows filled.
  std::optional<filledStop> stopped;
  if (!detail) {
    why = "its record could not be read: " + detail.error().Text();
  } else if (automatic && !detail->Signal) {
    why = "its record names no signal";
  } else if (executor = intentExecutor(in, config); !executor) {
    why = noReadbackExecutor(in, "order", answered);
  }
  // Given up unbooked, the stops it sent under ids written down before their requests stay on the
  // record of what may still rest: nothing else names them once this record goes.
  auto keep_sent_stops = [&] {
    if (!detail || detail->StopsSent.empty() || !executor || !Twins) return;
    if (base::Result<void> r =
            KeepStopsOfEntryGivenUp(book, *executor, Twins->Resting(), in, detail->StopsSent);
        !r) {
      logf("%s: the stops it sent could not be kept on the record of what may still rest (%v)",
           what, r.error());
    }
  };
  auto* finder = dynamic_cast<exec::EntryFinder*>(executor.get());
  if (executor && finder == nullptr) why = "this connection cannot look orders up";
  if (finder != nullptr && detail->Order.ClientOrderID.empty()) {
    why = "the order carried no client order id to look it up by";
    finder = nullptr;
  }
  // The opposing-side rule sent a close of the position held on the other side in the entry's
  // place, or before it: the close is read back under its own id, and the entry's own id is asked
  // only where the entry went out after it (a flip). An id that never went out is not asked.
  const bool close_went = detail && detail->CloseSending;
  const bool entry_went = !close_went || detail->OpeningSending;
  if (!entry_went) finder = nullptr;
  // Whether the entry can go on being looked up after its window: it went out under an id this
  // connection can ask about (a connection not buildable now may be later).
  const bool can_watch =
      detail && entry_went && !(automatic && !detail->Signal) &&
      !detail->Order.ClientOrderID.empty() &&
      (executor ? dynamic_cast<exec::EntryFinder*>(executor.get()) != nullptr : !answered);

  // The automatic road's view of the entry, for its booking and its rows.
  zelvor::Signal signal = detail && detail->Signal ? *detail->Signal : zelvor::Signal{};
  exec::Order order = detail ? detail->Order : exec::Order{};
  order.SentAt = in.SentAt;
  const optionsEntryPlan* plan = detail && detail->Plan ? &*detail->Plan : nullptr;
  order.ProtectionNames = namesFromDisk(in.Protective);
  order.BeforeProtect = stopSentNote(intents(), in.Key, order.ProtectionNames.stop);
  // The stops an earlier try sent that the venue has not shown go on the record of what may still
  // rest before the entry is booked; false (said) when that could not be written.
  auto keepEarlierStops = [&] {
    if (!Twins) return true;
    if (base::Result<void> r = KeepUnshownEarlierStops(
            book, *executor, Twins->Resting(), in, order.EarlierStopClientID, detail->StopsSent);
        !r) {
      logf(
          "%s: a stop placed before the app stopped could not be recorded (%v); booked on the "
          "next pass",
          what, r.error());
      return false;
    }
    return true;
  };
  if (finder != nullptr && detail && detail->CutOff) {
    // Booked now, the entry is protected anew: anything new goes out under fresh ids, written
    // down first, and the stop the try before the restart may have placed under the ids written
    // down with it is found first, on every pass until it is booked (one resting is kept).
    if (!detail->Renamed) {
      // The take-profit the try before the restart placed under the name written down with it
      // is named by nothing once the names change: one the venue shows resting goes on the
      // record of what may still rest, which cancels it (the booking places its own).
      if (in.Protective && !in.Protective->TakeProfit.empty() && executor && Twins) {
        const std::string tp = in.Protective->TakeProfit;
        auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(executor.get());
        base::Result<std::optional<exec::FoundProtective>> found =
            own != nullptr ? own->FindOwnProtective(ctx, in.Symbol, tp)
                           : base::Result<std::optional<exec::FoundProtective>>(std::nullopt);
        if (found && *found && (*found)->Resting) {
          if (base::Result<void> r =
                  KeepStopsOfEntryGivenUp(book, *executor, Twins->Resting(), in, {tp});
              !r) {
            logf("%s: the take-profit placed before the app stopped could not be recorded (%v)",
                 what, r.error());
          }
        }
      }
      store::ProtectiveNames names = namesOnDisk(newStopNames(in.ConnectionID));
      if (in.Protective) {
        names.Earlier = in.Protective->Earlier;
        if (!in.Protective->Stop.empty()) names.Earlier.push_back(in.Protective->Stop);
      }
      in.Protective = std::move(names);
      detail->Renamed = true;
      if (base::Result<std::string> text = base::json::Marshal(*detail)) {
        in.Detail = base::json::RawMessage(std::move(*text));
      }
      put();
      order.ProtectionNames = namesFromDisk(in.Protective);
      order.BeforeProtect = stopSentNote(intents(), in.Key, order.ProtectionNames.stop);
    }
    // Only a stop that filled, or a second one that rests and could not be cancelled, holds the
    // entry back; a stop whose fate the venue cannot tell is handed to the booking, which looks
    // for it again and keeps it named.
    std::vector<broker::StopSale> sold;
    base::Result<std::string> earlier = earlierRestingStop(ctx, executor, in, sold, &stopped);
    // What they sold is written down as soon as it is read, before anything is booked: a read of
    // the venue may forget it later, and the booking strikes each off once it is taken.
    if (mergeStopSales(detail->StopSales, sold)) {
      if (base::Result<std::string> text = base::json::Marshal(*detail)) {
        in.Detail = base::json::RawMessage(std::move(*text));
      }
      put();
    }
    order.EarlierStopSales = detail->StopSales;
    if (!earlier) {
      why = "whether the stop it placed before the app stopped rests could not be told: " +
            earlier.error().Text();
      answered = false;
      if (!stopped) finder = nullptr;
    } else {
      order.EarlierStopClientID = *earlier;
    }
  }
  Outcome out{.AgentSlug = in.Slug,
              .SignalID = in.SignalID,
              .Symbol = signal.Symbol,
              .Action = signal.Action};
  const entryPlacement e{in.Slug, signal, in.Side, order, config, executor, plan};

  if (close_went && executor) {
    const nettingReadback n =
        readNettingClose(ctx, book, in, e, detail->ManualSignalID, entry_went);
    if (n.tookOver) {
      // The record is the close's now, ended by its booking. An entry by hand whose flip a
      // restart cut in half got no answer at all: a report tells the user, once, that the
      // opening was never placed (the phone hears it in its answer).
      const double closed_qty = n.closed ? n.closed->Quantity : 0;
      if (const double never_opened = flipNeverOpened(order, entry_went, closed_qty);
          !automatic && restarted && in.Step.empty() && never_opened > 0) {
        reportExecFailureAs(
            book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug, in.Symbol, in.Side,
            NettedEntrySentence(EntryRoad::kByHand, in.Side, in.Symbol, closed_qty, never_opened),
            detail->ManualSignalID);
      }
      return;
    }
    if (n.settled) {
      // Booked (or said) once, as the record now notes: this pass's record says so too.
      detail->CloseSettled = true;
      detail->Closed = n.closed;
      if (base::Result<std::string> text = base::json::Marshal(*detail)) {
        in.Detail = base::json::RawMessage(std::move(*text));
      }
      if (!entry_went) {
        // The close was all the order did: nothing opened.
        const double closed_qty = n.closed ? n.closed->Quantity : 0;
        if (automatic) {
          finishSignalIntent(in.Key, entryNetted(book, e, std::move(out),
                                                 n.closed.value_or(broker::OpposingClose{})));
        } else {
          (void)intents().End(
              in.Key, store::kStepEnded,
              NettedEntrySentence(ManualEntryRoad(in.Step), in.Side, in.Symbol, closed_qty,
                                  flipNeverOpened(order, entry_went, closed_qty)));
        }
        return;
      }
      put();
    } else if (!entry_went) {
      if (n.nothing) {
        // The venue ended the close with nothing filled, and nothing else went out: nothing
        // stands. An automatic entry counts the try and may be placed again.
        logf("%s: %s; nothing was closed and nothing opened", what, n.why);
        if (automatic) attempts_.Add(AttemptKind::kEntry, in.Slug, in.SignalID);
        drop();
        return;
      }
      answered = n.answered;
      none_now = n.none;
      cannot_say = n.cannotSay;
      why = n.why;
    }
  }

  if (finder != nullptr && stopped) {
    // A stop rests only on a position and fills only by closing it: the entry filled, and the
    // stop placed for it closed it while the app was down. With the entry found by its own id
    // and nothing of it left on the leg, the account has decided: the entry is booked, under the
    // stop that closed it, and retired as closed by that stop (at its fill). Otherwise the user
    // is told what to check once the wait ends, as before.
    exec::Order unprotected = order;  // the position is gone: nothing is to be protected
    unprotected.StopLoss.reset();
    unprotected.TakeProfit.reset();
    unprotected.EarlierStopClientID.clear();
    base::Result<std::optional<exec::Fill>> found = finder->FindEntry(ctx, unprotected);
    const auto [held, known] =
        found && *found ? heldBesideTwins(book, executor, in) : std::pair<double, bool>{0, false};
    if (found && *found && !(*found)->Resting && known && std::isfinite(held) &&
        held <= store::kDustQty) {
      // The twin is booked naming the stop that closed it, by its order and its client order
      // id: should the app stop before it is retired here, the settlement of filled stops finds
      // that stop filled on a later pass and retires it then.
      exec::Fill fill = **found;
      fill.ProtectOrderID = stopped->found.OrderID;
      fill.UnconfirmedStopClientID = stopped->clientID;
      fill.StopNotAtVenue = false;
      logf(
          "%s: the order whose answer was lost is on %s after all (client order id %s), and the "
          "stop placed for it (order %s, client order id %s) has filled since, leaving nothing "
          "on the leg: booking the position as opened and closed by that stop",
          what, executor->Venue(), in.ClientOrderID, stopped->found.OrderID, stopped->clientID);
      bookFoundEntry(book, in, detail->Nonce, detail->ManualSignalID, e, std::move(out), fill);
      retireStoppedEntry(book, in, *stopped);
      return;
    }
    if (found && *found) {
      why += base::Sprintf("; the order filled, and %s",
                           known ? base::Sprintf("the leg still holds %.10f", held)
                                 : std::string("what the leg holds could not be read"));
    }
    finder = nullptr;
  }

  std::optional<base::Result<std::optional<exec::Fill>>> prefound;
  if (finder != nullptr && detail) {
    // While the answer was awaited (the app stopped, or the answer was lost) the user may have
    // closed the position by hand and bought again: what the account holds now does not show it,
    // its trades since the entry filled do. The entry is booked as the venue carried it out,
    // with nothing armed on it, and the account check that follows settles what the account no
    // longer held as closed outside this app, so that no stop of this app goes out on what the
    // user holds now; what is left of it, if anything, is protected as the entry asked.
    double recorded = 0;
    if (Twins) {
      const MarketNames names = namesOf(ctx, *executor).value_or(MarketNames());
      for (const store::Twin& t : legsOfMarket(names, in.ConnectionID, in.Symbol, in.Side)) {
        recorded += t.Qty;
      }
      // The other connections' records on the account hold their share of it too.
      recorded += OthersRecordedOnAccount(
          ctx, *executor, in.ConnectionID, legsOfMarket(names, "", in.Symbol, in.Side),
          [this](const store::Twin& t) { return executorForTwin(t); });
    }
    std::optional<EntryLookup> looked =
        LookUpEntryUnarmed(ctx, *executor, *finder, order, in.Side, in.SentAt, recorded);
    const bool filled = looked && looked->found && *looked->found && !(*looked->found)->Resting;
    if (filled && looked->since && looked->since->covers &&
        looked->since->kept + store::kDustQty < (*looked->found)->Quantity) {
      const EntryLegSince since = *looked->since;
      exec::Fill fill = std::move(**looked->found);
      fill.StopNotAtVenue = order.StopLoss.has_value() && since.kept > 0;
      // The earlier try's stop, which may rest, is the record's: swept when it goes.
      if (!order.EarlierStopClientID.empty()) {
        fill.UnconfirmedStopClientID = order.EarlierStopClientID;
      }
      if (!keepEarlierStops()) return;
      // On disk before the booking: a restart in between still settles it.
      if (!keepLeastSinceFill(since.least, "booked")) return;
      logf(
          "%s: the order whose answer was lost is on %s after all (client order id %s), and the "
          "account's trades since it filled show %s of the leg at the least: booking what the "
          "venue holds, and settling what the account no longer held as closed outside this app",
          what, executor->Venue(), in.ClientOrderID, plainNumber(since.least));
      // Nothing of it is left: its record carries no stop level for any later pass to arm.
      exec::Order gone = order;
      if (since.kept <= 0) {
        gone.StopLoss.reset();
        gone.TakeProfit.reset();
      }
      const entryPlacement booked{in.Slug, signal, in.Side, gone, config, executor, plan};
      bookFoundEntry(book, in, detail->Nonce, detail->ManualSignalID, booked, std::move(out), fill);
      return;
    }
    // Not found filled: that is the venue's word on it. Found filled and kept: looked up again
    // below, its protection armed.
    if (looked && !filled) prefound = std::move(looked->found);
  }

  if (finder != nullptr) {
    // Carried out after the account moved, the order may have been netted against a position
    // on the other side: only what the account holds for it is booked.
    base::Result<std::optional<exec::Fill>> found = std::optional<exec::Fill>();
    if (prefound) {
      found = std::move(*prefound);
    } else if (close_went) {
      found = finder->FindEntry(ctx, order);
    } else if (landLate(ctx, book, *finder, in, detail->Nonce, detail->ManualSignalID, e, out,
                        found)) {
      return;
    }
    if (found && *found) {
      const exec::Fill& fill = **found;
      if (!automatic && fill.Resting) {
        // An order resting unfilled is no position, whatever it buys (the automatic road's
        // booking says so itself): nothing is booked, and the user, told that the order is
        // looked for, hears where it stands.
        const std::string sentence = base::Sprintf(
            "the order for %s is resting on %s unfilled; no position was recorded -- cancel it on "
            "the exchange if it should not fill",
            in.Symbol, venueName(executor->Venue()));
        logf("%s: %s (order %s)", what, sentence, fill.OrderID);
        reportExecFailureAs(book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug,
                            in.Symbol, in.Side, sentence, detail->ManualSignalID);
        drop();
        return;
      }
      if (!fill.Resting && !keepEarlierStops()) return;
      logf(
          "%s: the order whose answer was lost is on %s after all (client order id %s); "
          "booking what the venue holds",
          what, executor->Venue(), in.ClientOrderID);
      bookFoundEntry(book, in, detail->Nonce, detail->ManualSignalID, e, std::move(out), fill);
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
    if (found) {
      why = "the venue shows no such order";
      none_now = true;
    } else if (base::Is(found.error(), broker::ErrCannotSayNone)) {
      // The venue answered, and does not list the order, but its reads do not reach every order
      // it may have taken under the id: the pass counts toward the window (the order may still
      // show up), and is no "none". Nothing else tells of this order: the leg, the holding and
      // the balance move with the user's hand, a stop or a liquidation, so a flat one does not
      // say that it never arrived. At the window's end it is given up, never sent again.
      why = found.error().Text();
      cannot_say = true;
    } else if (base::Is(found.error(), broker::ErrNoneNotYet)) {
      // Its lists have not caught up with the order yet: asked again on the next pass, which
      // then counts; nothing waits for them now, with the twin lock held.
      answered = false;
      why = found.error().Text();
    } else {
      // The venue's word on an order it holds unfilled counts; a look-up that got no answer
      // does not, nor does one the venue cannot make at all.
      const base::Error& err = found.error();
      cannot_look_up = base::Is(err, exec::ErrNoOrderLookup);
      answered = base::Is(err, execution::ErrEntryNotSettled) || cannot_look_up ||
                 base::Is(err, exec::ErrEarlierTryOrder);
      why = answered ? err.Text() : "the look-up failed: " + err.Text();
    }
  }

  // Given up unseen, it may have been carried out and closed this connection's record of the
  // other side: that record is marked so, and settled with the account once this one is gone.
  auto mark_netted = [&]() -> std::optional<store::Twin> {
    if (!executor || !Twins || close_went) return std::nullopt;
    const MarketNames names = namesOf(book, *executor).value_or(MarketNames());
    const std::string other = in.Side == "long" ? "short" : "long";
    return MarkNettedByUntoldEntry(book, *executor, *Twins,
                                   legsOfMarket(names, in.ConnectionID, in.Symbol, other), in);
  };
  if (in.State == store::kIntentWatched) {
    // Its window is long over and the user was told: an engine may still carry the order out,
    // so it is looked up on every pass until a read finds what it did, up to the bound of the
    // venue's reads, where the user is told once that it is no longer looked for.
    if (answered && none_now && !cannot_say) WatchedEntryAnswers::NoteNone(in.Key);
    if (can_watch && !cannot_look_up && now().Sub(in.SentAt) < kLateEntryWatchLimit) return;
    keep_sent_stops();
    const std::optional<store::Twin> netted = mark_netted();
    const std::string name = venueName(intentVenue(executor.get(), detail));
    const std::string sentence = base::Sprintf(
        "the order for %s, sent to %s %s ago without an answer, never showed up there and is no "
        "longer looked for (%s) -- check your positions and orders on %s",
        OrderToCheck(in.Symbol, in.ClientOrderID), name, now().Sub(in.SentAt), why, name);
    logf("%s: %s", what, sentence);
    if (automatic) {
      reportExecFailure(book, in.Slug, in.Symbol, in.Side, sentence, in.SignalID,
                        {in.ClientOrderID});
    } else {
      reportExecFailureAs(book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug,
                          in.Symbol, in.Side, sentence,
                          detail ? detail->ManualSignalID : std::nullopt, {in.ClientOrderID});
    }
    drop();
    if (netted) settleWithAccount(book, &*netted);
    return;
  }

  const readbackPass pass = countReadbackPass(in, answered, now());
  if (detail && ((answered && none_now) || restarted)) {
    if (answered && none_now) ++detail->NoneAnswers;
    if (base::Result<std::string> text = base::json::Marshal(*detail)) {
      in.Detail = base::json::RawMessage(std::move(*text));
    }
  }
  if (pass == readbackPass::kLookAgain) {
    if (answered) {
      sayReadback(in.Key, "answered: " + why,
                  base::Sprintf("%s: read-back %d of the order whose answer was lost: %s; looking "
                                "again on the next pass",
                                what, in.Checks, why));
    } else {
      sayReadback(in.Key, "silent",
                  base::Sprintf("%s: the order whose answer was lost could not be looked up on "
                                "this pass (%s); the pass does not count toward its read-back, "
                                "which waits up to %s for the venue to answer",
                                what, why, kLostOrderSilenceLimit));
    }
    put();
    return;
  }
  const bool silent = pass == readbackPass::kSilenceLimit;

  const std::string venue = intentVenue(executor.get(), detail);
  const std::string name = venueName(venue);
  // Every answer of the window was that the venue holds no order under the entry's id, from a
  // read that reaches it: said as it is. An order cut off by the app stopping may never have
  // left, and the venue's word is that it did not arrive; an automatic entry is processed again
  // (the user is told that an entry by hand was not placed) -- unless the leg holds more than
  // the twins beside it, which no twin explains: then nothing is sent and the user is told. The
  // leg only ever holds the entry back: a flat one is no word of the order's (the user, a stop or
  // a liquidation may have flattened it), which is why an answer that cannot say "none" is never
  // counted as one. One whose answer came back lost surely reached the venue, and is not sent
  // again. Any other end leaves the order to the user, named by its client order id.
  std::string failure = in.Reason;
  if (!silent && cannot_say) {
    failure = base::Sprintf(
        "%s; %s cannot say whether it took the order: its reads by client order id do not reach "
        "every order it may have taken",
        in.Reason, name);
  }
  if (!silent && detail && in.Checks > 0 && detail->NoneAnswers >= in.Checks) {
    const std::string answered_none = base::Sprintf(
        "%s answered on each of %d checks over %s that it holds no order under its client order "
        "id",
        name, in.Checks, now().Sub(in.UnknownSince));
    const auto [held, known] = heldBesideTwins(book, executor, in);
    if (detail->CutOff && known && std::isfinite(held) && held <= store::kDustQty && close_went &&
        entry_went) {
      // A flip whose close went through before the app stopped, and whose opening order the
      // venue never took: the close stands, and the entry is not placed again (it would open the
      // whole quantity on a leg the close has emptied). The flat leg alone would prove nothing of
      // the opening order: it is every answer of the window, a covering "none" under the entry's
      // own id, that does. A close that went alone and never arrived is an order that never
      // reached the venue, as below.
      const double closed_qty = detail->Closed ? detail->Closed->Quantity : 0;
      const double open_qty = std::max(0.0, order.Quantity - closed_qty);
      const std::string never =
          base::Sprintf("the opening order never reached %s: %s", name, answered_none);
      if (automatic) {
        finishSignalIntent(
            in.Key, entryFlipHalfDone(book, e, std::move(out),
                                      broker::OpposingFlipPartialError{.Symbol = in.Symbol,
                                                                       .ClosedQty = closed_qty,
                                                                       .OpenQty = open_qty,
                                                                       .Err = base::NewError(never),
                                                                       .Closed = detail->Closed}));
        return;
      }
      const std::string sentence = base::Sprintf(
          "the opposing-side flip of the manual entry %s %s closed the %s position held there "
          "(%s), but %s, so the remaining %s was not opened; the close stands -- open the rest "
          "by hand if you still want it",
          in.Side, in.Symbol, broker::OppositeOf(in.Side), plainNumber(closed_qty), never,
          plainNumber(open_qty));
      logf("%s: %s", what, sentence);
      reportExecFailureAs(book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug,
                          in.Symbol, in.Side, sentence, detail->ManualSignalID);
      (void)intents().End(in.Key, store::kStepEnded, sentence);
      return;
    }
    if (detail->CutOff && known && std::isfinite(held) && held <= store::kDustQty) {
      if (automatic) {
        logf(
            "%s: %s, and no %s %s position: the order never reached it; the signal is processed "
            "again",
            what, answered_none, in.Side, in.Symbol);
        // The venue's engine may still hold it and carry it out later, whether or not the
        // signal still passes: it is looked for by its id, and the signal's next try goes out
        // under that id, which the venue refuses while its engine holds the first
        // (resent_entry.h). Written before this record goes, so that no crash loses either.
        store::OrderIntent watched = in;
        watched.Key = std::string(kWatchedEntryKeyPrefix) + in.Key;
        watched.State = std::string(store::kIntentWatched);
        watched.Step.clear();
        detail->Resent = true;
        if (base::Result<std::string> text = base::json::Marshal(*detail)) {
          watched.Detail = base::json::RawMessage(std::move(*text));
        }
        if (base::Result<void> r = intents().Put(std::move(watched)); !r) {
          logf(
              "%s: the order could not be kept to be looked up later (%v); read back again on "
              "the next pass",
              what, r.error());
          return;
        }
      } else {
        const std::string sentence = base::Sprintf(
            "%s %s %s was not placed: %s, and %s, and holds no %s position there -- place it "
            "again if you still want it",
            in.Kind == store::kIntentManualOption ? "the options buy of" : "the manual entry",
            in.Side, in.Symbol, in.Reason, answered_none, in.Side);
        logf("%s: %s", what, sentence);
        reportExecFailureAs(book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug,
                            in.Symbol, in.Side, sentence,
                            detail ? detail->ManualSignalID : std::nullopt);
        (void)intents().End(in.Key, store::kStepNothing, sentence);
        return;
      }
      drop();
      return;
    }
    if (!detail->CutOff) {
      failure = base::Sprintf("%s; %s", in.Reason, answered_none);
    } else {
      failure = base::Sprintf("%s; %s, but %s", in.Reason, answered_none,
                              known ? base::Sprintf("it holds %.10f on the leg", held)
                                    : std::string("what it holds on the leg could not be read"));
    }
  }
  // The order to look for: the rule's close, where it went out alone in the entry's place.
  const std::string asked_id =
      close_went && !entry_went ? order.OpposingCloseClientOrderID : in.ClientOrderID;
  // Given up is not forgotten: a copy of the record goes on asking for the entry by its id, so
  // that an order the engine carries out late is booked and protected, never taken for the
  // user's own. Written before the road settles, so that no crash loses it.
  std::optional<store::Twin> netted;
  if (!can_watch || cannot_look_up) {
    keep_sent_stops();
    netted = mark_netted();
  }
  if (can_watch && !cannot_look_up) {
    store::OrderIntent watched = in;
    watched.Key = std::string(kWatchedEntryKeyPrefix) + in.Key;
    watched.State = std::string(store::kIntentWatched);
    watched.Step.clear();
    if (base::Result<void> r = intents().Put(std::move(watched)); !r) {
      logf("%s: the entry could not be kept to be looked up later (continuing): %v", what,
           r.error());
    }
  }
  if (automatic) {
    finishSignalIntent(in.Key, lostEntryGiveUp(book, in.Slug, signal, e.reported(), in.Side, venue,
                                               asked_id, failure, why, std::move(out), silent));
    if (netted) settleWithAccount(book, &*netted);
    return;
  }
  const std::string sentence =
      close_went && !entry_went
          ? base::Sprintf(
                "the %s order for %s went to %s as a close of the %s position held there (the "
                "opposing-side rule of this connection), and no answer came back (%s), and %s; "
                "it may have reduced that position -- check it on %s, and close or adjust this "
                "app's positions here to match",
                in.Side, OrderToCheck(in.Symbol, asked_id), name, broker::OppositeOf(in.Side),
                failure, readbackEnding(name, silent), name)
          : base::Sprintf(
                "%s for %s sent to %s but no answer came back (%s), and %s; it may still be open "
                "there and is not tracked -- check your positions and open orders on %s",
                in.Kind == store::kIntentManualOption ? "manual options buy" : "manual entry",
                OrderToCheck(in.Symbol, asked_id), name, failure, readbackEnding(name, silent),
                name);
  logf("%s: %s (%s)", what, sentence, why);
  reportExecFailureAs(book, std::string(zelvor::kReportSourceManual) + in.Slug, in.Slug, in.Symbol,
                      in.Side, sentence, detail ? detail->ManualSignalID : std::nullopt,
                      {asked_id});
  (void)intents().End(in.Key, store::kStepEnded, sentence);
  if (netted) settleWithAccount(book, &*netted);
}

void Poller::bookFoundEntry(const base::Context& book, const store::OrderIntent& in,
                            const std::string& nonce, std::optional<std::int64_t> manual_signal_id,
                            const entryPlacement& e, Outcome out, const exec::Fill& found) {
  exec::Fill fill = found;
  if (fill.ClientOrderID.empty()) fill.ClientOrderID = in.ClientOrderID;
  // What the entry's stops sold before it was booked is on its record before its twin is
  // written, and taken off the holding from there once the twin stands, each struck off as it
  // is: a crash anywhere in between books each once (bookOwedStopSales).
  if (!fill.StopSales.empty()) {
    if (base::Result<void> r = editIntentDetail(intents(), in.Key,
                                                [&](store::OrderIntent&, intentDetail& d) {
                                                  mergeStopSales(d.StopSales, fill.StopSales);
                                                });
        !r) {
      logf(
          "%s %s %s of agent %s: what its stops sold could not be written down (%v); booked "
          "from the venue's answer",
          in.Kind, in.Side, in.Symbol, in.Slug, r.error());
    } else {
      fill.StopSales.clear();
    }
  }
  auto sales_booked = [&] {
    const std::optional<store::Twin> twin = twinBookedBy(book, in);
    // Asked only where the booking may have left one unnamed: the stops of a try before a
    // restart, a take-profit asked for that the position does not name.
    if (twin && Twins) {
      std::vector<std::string> stops;
      // Only ids written down as sent before this booking began (a try cut off by a restart,
      // under the names it was given or under earlier ones): a name chosen and never used rests
      // nowhere, and the stop this booking places is the position's.
      if (base::Result<intentDetail> d = base::json::Unmarshal<intentDetail>(in.Detail.Text())) {
        stops = d->StopsSent;
      }
      const bool take_profit = e.order.TakeProfit.has_value() && twin->TPClientOrderID.empty();
      KeepUnnamedEntryOrders(book, e.executor.get(), Twins->Resting(), in, *twin, stops,
                             take_profit);
    }
    return !twin || bookOwedStopSales(book, e.executor, in, *twin);
  };
  // The position stands as the venue carried the order out; the account may have closed it
  // since (the user's hand while the app was down): the record is held against it at once.
  auto settle_booked = [&] {
    if (const std::optional<store::Twin> twin = twinBookedBy(book, in)) {
      settleWithAccount(book, &*twin);
    }
  };
  if (in.Kind == store::kIntentEntry) {
    const Processed booked = bookEntry(book, e, std::move(out), fill);
    // Still owed: the record stays, and the next pass finishes the booking from its twin.
    if (!sales_booked()) return;
    // Settled while the record stands: what it noted of the account's trades still counts.
    settle_booked();
    finishSignalIntent(in.Key, booked);
    return;
  }
  if (in.Kind == store::kIntentManualOption && e.plan != nullptr) {
    bookManualOption(book, in.Slug, e.config, e.executor, fill, *e.plan, nonce);
  } else {
    bookManualEntry(book,
                    manualBooking{.slug = in.Slug,
                                  .symbol = in.Symbol,
                                  .side = in.Side,
                                  .stop = e.order.StopLoss,
                                  .takeProfit = e.order.TakeProfit,
                                  .config = e.config,
                                  .executor = e.executor,
                                  .discriminator = nonce,
                                  .signalID = manual_signal_id},
                    fill);
  }
  if (!sales_booked()) return;
  settle_booked();
  if (base::Result<void> r = intents().Remove(in.Key); !r) {
    logf("%s %s %s of agent %s: the order's record could not be removed (continuing): %v", in.Kind,
         in.Side, in.Symbol, in.Slug, r.error());
  }
}

void Poller::retireStoppedEntry(const base::Context& book, const store::OrderIntent& in,
                                const filledStop& stop) {
  if (!Twins) return;
  for (const store::Twin& t : Twins->LegsOn(in.ConnectionID, in.Symbol, in.Side)) {
    if (t.Slug != in.Slug || t.OpenedAt < in.SentAt || t.UnconfirmedStopClientID != stop.clientID) {
      continue;
    }
    (void)retireStopFilledTwinLocked(book, t, stop.found.OrderID, stop.found.AvgPrice);
    return;
  }
}

void Poller::finishBookedClose(const base::Context& ctx, const store::OrderIntent& in,
                               const exec::CloseFill& fill,
                               const std::optional<store::Twin>& before,
                               const std::optional<store::Twin>& left, const zelvor::Signal& signal,
                               const std::string& venue_named) {
  const bool exit = in.Kind == store::kIntentExit;
  const std::string who = exit ? base::Sprintf("agent %s signal %d", in.Slug, in.SignalID)
                               : base::Sprintf("close %s %s", in.Side, in.Symbol);
  // The twin as the close found it: its record, else what the intent itself names.
  const store::Twin closed = before.value_or(store::Twin{.Slug = in.Slug,
                                                         .Symbol = in.Symbol,
                                                         .Side = in.Side,
                                                         .Qty = in.Quantity,
                                                         .ConnectionID = in.ConnectionID,
                                                         .ExchangePositionID = in.Ticket});
  std::shared_ptr<exec::Executor> executor;
  if (exit) {
    std::optional<zelvor::ExecAgentConfig> config;
    executor = intentExecutor(in, config);
  } else {
    executor = executorForTwin(closed);
  }
  const std::string venue =
      executor ? executor->Venue() : (venue_named.empty() ? std::string("the venue") : venue_named);

  if (!left) {
    // The twin is gone: its protective orders go (once the venue's leg is flat, which the sweep
    // checks itself), and its trade-log row is closed -- the row of this very position only, a
    // newer one of the leg is not this close's.
    sweepProtectiveLegs(ctx, closed);
    if (TradeLog) {
      const auto [price, known] = reportPrice(ctx, executor, closed, fill);
      closeRetiredTradeRow(closed, known ? price : 0, realizedPct(closed, fill.Price), fill.OrderID,
                           /*only_its_own=*/true);
    }
  } else if (executor && left->Stop && (left->ProtectOrderID.empty() || left->StopNotAtVenue) &&
             !closed.ProtectOrderID.empty() && ownStopOrderScoped(*executor)) {
    // Reduced by this close, which took this app's own stop: what is left gets it back.
    rearmRemainder(ctx, executor, *left, left->Stop, who);
  } else if (executor && left->Qty < closed.Qty && (left->Stop || left->TP) &&
             stopsSizedToTwin(*executor, left->Symbol)) {
    // Reduced by this close beside the rest of the venue's position: the stop and take-profit,
    // sized to what was held before, would close what was sold; they are sized to what is left.
    rearmRemainder(ctx, executor, *left, left->Stop, who, left->TP);
  }

  if (exit && left && in.ClosePct >= 100) {
    // A whole exit that filled only in part: the rest is the exit's to send.
    logf("%s: the exit filled only %s of %s before the app stopped; the rest is sent now", who,
         plainNumber(fill.Quantity), plainNumber(in.Quantity));
    (void)intents().Remove(in.Key);
    return;
  }
  const std::string label =
      in.ClosePct < 100 ? base::Sprintf("partial exit %.0f%%", in.ClosePct) : std::string("exit");
  if (exit && !signalRowWritten(in.Slug, in.SignalID)) {
    appendSignalLogDetail(in.Slug, signal, store::kOutcomeExecuted,
                          base::Sprintf("%s: carried out before the app restarted (%s); not sent "
                                        "again",
                                        label, exitSummary(venue, fill)),
                          false, false);
  }
  if (exit) {
    logf(
        "%s: %s of %s was carried out before the app restarted -- NOT sending it again; what it "
        "still owed is done now",
        who, label, in.Symbol);
  } else {
    logf("%s: the close was carried out before the app restarted; what it still owed is done now",
         who);
  }
  if (exit) {
    endExitIntent(in.Key, store::kOutcomeExecuted, "");
  } else {
    (void)intents().Remove(in.Key);
  }
}

std::optional<exec::FoundClose> Poller::findCloseByID(const base::Context& ctx,
                                                      exec::Executor& executor,
                                                      const store::OrderIntent& in, bool& absent,
                                                      base::Error& unread, base::Error& untold) {
  absent = false;
  unread = base::Error();
  untold = base::Error();
  auto* finder = dynamic_cast<exec::CloseFinder*>(&executor);
  if (finder == nullptr || in.ClientOrderID.empty()) return std::nullopt;
  base::Result<std::optional<exec::FoundClose>> found =
      finder->FindClose(ctx, in.Symbol, in.ClientOrderID);
  if (!found) {
    // A venue whose closes carry no id to ask about: the size tells instead. One that answered
    // but cannot say "none" of an id it does not list (it will never say more of it): its
    // answer, which says nothing of the close. Any other failure is a question the venue did not
    // answer.
    if (base::Is(found.error(), broker::ErrCannotSayNone)) {
      untold = found.error();
    } else if (!base::Is(found.error(), exec::ErrNoOrderLookup)) {
      unread = found.error();
    }
    return std::nullopt;
  }
  if (!*found) absent = true;
  return *found;
}

bool Poller::closeWentOutNamed(exec::Executor& executor, const store::OrderIntent& in) {
  // A ticket of a venue that holds several positions per side is closed by its ticket, without
  // the close's client order id: the venue knowing no order under that id says nothing of it.
  return in.Ticket.empty() || !executor.Capabilities().SupportsMultiplePositionsPerSide;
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
  const std::string road = exit ? "exit" : "close";
  const bool full = in.ClosePct >= 100;
  // What the close's stop had sold of the holding before the close took it (it filled in part):
  // the close itself was sized to what was left.
  broker::StopSale stop_sold = detail && detail->StopSold ? *detail->StopSold : broker::StopSale{};
  // What of the stop's sale the twin had booked when the close went out (a stop that still works
  // is booked as it sells): the twin held what was left of that already.
  auto unbookedThen = [&](const broker::StopSale& sale) {
    const double booked = detail && detail->Twin ? stopSaleBookedQty(*detail->Twin, sale) : 0;
    return std::max(0.0, sale.Quantity - std::min(booked, sale.Quantity));
  };
  double before_close = std::max(0.0, in.Quantity - unbookedThen(stop_sold));
  // What the close went out with, where it was noted, bounds it: the venue floors a share to its
  // step.
  auto closeShare = [&] {
    const double share = full ? before_close : before_close * in.ClosePct / 100;
    return in.SentQty > 0 ? std::min(share, in.SentQty) : share;
  };
  double close_qty = closeShare();
  const double tolerance = std::max(store::kDustQty, in.Quantity * 1e-6);
  // What the venue held before the close: more than the twin when the user holds some of the
  // leg too, and then the close took only the twin's share of it. On a venue that cannot show
  // the holding, the coin balance just before the sale.
  const double venue_before = in.VenueQty > 0 ? in.VenueQty : in.Quantity;
  const bool blind = detail && detail->Blind;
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
      logf("%s: the read-back of the %s could not be recorded (continuing): %v", who, road,
           r.error());
    }
  };
  auto drop = [&] { (void)intents().Remove(in.Key); };
  // Settled: an exit's intent stays, done, for its signal to read; another road's goes.
  auto done = [&](std::string_view outcome, std::string reason) {
    if (!exit) {
      // Removed; a caller's step keeps what became of it for its caller.
      (void)intents().End(in.Key, outcome, std::move(reason));
      return;
    }
    in.State = std::string(store::kIntentDone);
    in.Outcome = std::string(outcome);
    in.Reason = std::move(reason);
    put();
  };
  auto fail = [&](const std::string& sentence, std::string_view why) {
    // The user is told to check; the desktop's partial take-profit is not taken once more
    // behind that. The close may have been carried out: should the account show less than this
    // app's records of it, this record gives way first.
    if (Twins) {
      (void)Twins->MutateTwin(store::Twin{.Symbol = in.Symbol,
                                          .Side = in.Side,
                                          .ConnectionID = in.ConnectionID,
                                          .ExchangePositionID = in.Ticket},
                              [&](store::Twin& t) {
                                if (detail && detail->PartialTP) t.PartialTaken = true;
                                MarkUntoldClose(t, in, WatchedCloseQty(in));
                              });
      // What the account's trades show sold of the leg since the close went out is taken off
      // the record now, before any later close of it sizes itself by the record.
      if (const std::optional<store::Twin> marked =
              Twins->GetTwin(store::Twin{.Symbol = in.Symbol,
                                         .Side = in.Side,
                                         .ConnectionID = in.ConnectionID,
                                         .ExchangePositionID = in.Ticket})) {
        settleWithAccount(book, &*marked);
      }
    }
    reportExecFailure(book, in.Slug, in.Symbol, in.Side, sentence, report_id, {in.ClientOrderID});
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

  // Whether the close went out at all: a record that says it was being readied, and no more,
  // was stopped before its request left (the note comes just before it does), whatever a
  // read-back cut off by a later restart has written of it since.
  const bool never_sent =
      detail && !detail->Fill && detail->Sending.has_value() && !*detail->Sending;
  // The stop's sale booked on its own already (the twin books it as the stop's).
  bool sale_booked = stop_sold.Sold() && twin && stopSaleBooked(*twin, stop_sold);
  // When the twin already shows the close (gone, or reduced by this very close), the close was
  // booked before the app stopped -- by its road, or by a read-back cut off in its turn by a later
  // restart, as often as that came: what it still owed after that is done now, and nothing is
  // booked again. Without its answer noted, the twin is gone or taken by something else.
  if (!twin || (!reduced_by.empty() && twin->LastReducedBy == reduced_by &&
                twin->Qty < in.Quantity - tolerance)) {
    if (detail && detail->Fill) {
      finishBookedClose(book, in, *detail->Fill, detail->Twin, twin, signal, detail->Venue);
      return;
    }
    // Closed meanwhile by something else (the user, a settlement): nothing is left to settle.
    drop();
    return;
  }
  if (in.State == store::kIntentSent) {
    // The app stopped while the close was on its way, or before its road had done all it owes
    // after it.
    if (std::fabs(twin->Qty - (sale_booked ? before_close : in.Quantity)) > tolerance) {
      fail(base::Sprintf("this %s of %s was on its way to the venue when the app stopped, and "
                         "the position has changed since; it is not sent again, because a second "
                         "close could close more than was asked -- check the position on your "
                         "exchange and close what should go from there or from this card",
                         what, OrderToCheck(in.Symbol, in.ClientOrderID)),
           "");
      return;
    }
    in.State = std::string(store::kIntentUnknown);
    in.UnknownSince = now();
    in.Checks = 0;
    if (!never_sent) {
      logf(
          "%s: the app stopped while the close of %.0f%% of %s %s was on its way to the venue; "
          "the position is read back there, and the close is NOT sent again",
          who, std::min(in.ClosePct, 100.0), in.Side, in.Symbol);
    }
    put();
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
  const std::string venue = intentVenue(executor.get(), detail);

  // This app's stop that the close cancelled first no longer protects anything: before anything
  // else touches the leg, the twin stops claiming it (its level stays, to be put back).
  const std::string stop_id = detail ? detail->StopOrderID : std::string();
  // The stop the close's executor put back under the id written down with the close, should the
  // close not have gone through: it may rest already, and is kept rather than placed twice.
  const std::string earlier_stop = in.Protective ? in.Protective->RearmStop : std::string();
  bool stop_taken = false;
  if (!stop_id.empty() && executor) {
    if (twin->ProtectOrderID != stop_id) {
      stop_taken = twin->ProtectOrderID.empty() && twin->StopNotAtVenue;
    } else if (detail->StopCancelled) {
      stop_taken = true;
    } else if (auto* stops = dynamic_cast<exec::OwnStopFillProber*>(executor.get())) {
      const exec::OwnStopFillStatus st =
          stops->OwnStopFill(ctx, in.Symbol, stop_id, twin->OpenedAt);
      stop_taken = st.known && st.ended && !st.filled;
      // Cancelled by the close after it had sold a part, before the close could note that sale:
      // the venue's word on the stop tells it now.
      if (stop_taken && st.filledQty > 0 && !stop_sold.Sold()) {
        stop_sold = broker::StopSale{stop_id, st.filledQty, st.avgPrice};
        before_close = std::max(0.0, in.Quantity - unbookedThen(stop_sold));
        close_qty = closeShare();
        // Written down before it is booked: the venue's read of the stop may forget it, and a
        // restart in between books it from here.
        if (detail) {
          detail->StopSold = stop_sold;
          if (base::Result<std::string> text = base::json::Marshal(*detail)) {
            in.Detail = base::json::RawMessage(std::move(*text));
          }
          put();
        }
      }
    }
    if (stop_taken && twin->ProtectOrderID == stop_id) {
      logf("%s: this app's stop %s was cancelled for the %s and is not at %s any more", who,
           stop_id, road, venue);
      forgetVenueStop(*twin);
      twin->ProtectOrderID.clear();
      twin->StopNotAtVenue = true;
    }
  } else if (executor && detail && detail->StopCancelled && detail->Twin &&
             !detail->Twin->UnconfirmedStopClientID.empty()) {
    // The close took a stop the twin named only by the client order id it was placed under
    // without a verdict, found resting by that id: it is put back as a recorded one is.
    stop_taken = twin->ProtectOrderID.empty() && twin->StopNotAtVenue;
  }
  // The stop and take-profit sized to the twin went first, confirmed gone, before the close was
  // noted going out: the twin stops naming them, or every later pass would ask the venue about
  // orders that are not there. They go back should the close turn out not to have happened.
  // Only those the close took: a stop or take-profit placed since (put back after an earlier
  // read-back, or by a restart's recovery) rests at the venue, and the twin goes on naming it.
  auto tookIt = [&](const std::string& now_named, std::string store::Twin::*field) {
    return !now_named.empty() && (!detail->Twin || (*detail->Twin).*field == now_named);
  };
  const bool stop_went = detail && tookIt(twin->ProtectOrderID, &store::Twin::ProtectOrderID);
  const bool tp_went = detail && tookIt(twin->TPClientOrderID, &store::Twin::TPClientOrderID);
  if (executor && detail && detail->StopCancelled && !never_sent && stop_id.empty() &&
      (stop_went || tp_went) && !ownStopOrderScoped(*executor) &&
      stopsSizedToTwin(*executor, twin->Symbol)) {
    logf("%s: this app's stop and take-profit were cancelled for the %s and are not at %s any more",
         who, road, venue);
    (void)Twins->MutateTwin(*twin, [&](store::Twin& t) {
      if (stop_went) {
        t.ProtectOrderID.clear();
        t.StopNotAtVenue = true;
      }
      if (tp_went) t.TPClientOrderID.clear();
    });
    if (stop_went) {
      twin->ProtectOrderID.clear();
      twin->StopNotAtVenue = true;
    }
    if (tp_went) twin->TPClientOrderID.clear();
  }
  // The twin as the close found it named the stop the close took by this client order id alone.
  const std::string taken_unconfirmed = stop_taken && stop_id.empty() && detail && detail->Twin
                                            ? detail->Twin->UnconfirmedStopClientID
                                            : std::string();

  // What the stop sold before the close took it is the venue's doing whatever became of the close:
  // the close's road books it before the close goes out; one cut off before that booked it is
  // booked now, before anything else, so that what the read-back finds of the close, and any
  // stop put back, is measured against what was left.
  if (stop_sold.Sold() && !sale_booked) {
    if (bookStopSale(book, executor, *twin, stop_sold, "", /*rearm=*/false)) sale_booked = true;
    twin = Twins->GetTwin(*twin);
    if (!twin) {
      // The stop's sale left nothing to sell: it closed the holding, and the close sold nothing.
      drop();
      return;
    }
  }

  // The holding would be without its stop while the read-back decides. Where the record shows
  // the sale never left, the stop goes back below, as for any close that did not happen. Where
  // it may have left, the stop goes back at once only where nothing can be sold twice: on a
  // venue documented to set aside the coins of a resting stop, while the account holds no more
  // of the coin than this app bought (before the sale and now). Then, of a late sale and the
  // stop, the venue refuses whichever comes second. Beside coins of the user's own both could go
  // through, the stop selling the user's coins after the sale sold this app's; there, and on
  // every other venue, the stop waits for the read-back, which puts it back once the venue shows
  // the sale did not happen.
  auto onlyThisAppsCoins = [&]() -> bool {
    if (!(in.VenueQty > 0) || in.VenueQty > twin->Qty + tolerance) return false;
    auto* holder = dynamic_cast<exec::LegHoldingReader*>(executor.get());
    if (holder == nullptr) return false;
    base::Result<exec::LegHolding> held = holder->HeldLeg(ctx, in.Symbol, in.Side, in.Ticket);
    if (!held || !held->Coins || !std::isfinite(held->Qty) || held->Qty > twin->Qty + tolerance) {
      return false;
    }
    // Sold down to nothing since the holding opened and bought back (the user's hand while this
    // app was down): the coins held now are the user's, and a stop would lock them.
    const double least =
        std::max(LeastSellable(ctx, *executor, in.Symbol), static_cast<double>(store::kDustQty));
    return LeastSinceRecorded(ctx, *executor, *twin, {*twin}, held->Qty, true, now(), least) >
           store::kDustQty;
  };
  if (blind && stop_taken && !never_sent && twin->Stop && executor && !(detail && detail->Fill) &&
      broker::RestingStopReservesCoins(executor->Venue()) && ownStopOrderScoped(*executor) &&
      onlyThisAppsCoins()) {
    store::Twin whole = *twin;
    whole.ProtectOrderID.clear();
    const exec::ProtectOutcome armed = rearmStop(book, executor, whole, twin->Stop, earlier_stop);
    if (!armed.Err && !armed.Resting.OrderID.empty()) {
      twin->ProtectOrderID = armed.Resting.OrderID;
      twin->StopNotAtVenue = false;
      twin->UnconfirmedStopClientID = armed.Resting.Unconfirmed;
      stop_taken = false;
      logf(
          "%s: this app's stop is back at %v for the holding while the %s is read back (%s sets "
          "the stop's coins aside, and the account holds no more of the coin than this app "
          "bought, so a late sale and the stop cannot both go through)",
          who, *twin->Stop, road, venue);
    } else if (armed.Err) {
      // One that went out without a verdict may still land: the copy the read-back books from
      // names it, so that the holding's close hands it on to the record of what may still rest.
      if (!armed.Resting.Unconfirmed.empty()) {
        twin->UnconfirmedStopClientID = armed.Resting.Unconfirmed;
      } else if (const std::optional<store::Twin> current = Twins->GetTwin(*twin)) {
        twin->UnconfirmedStopClientID = current->UnconfirmedStopClientID;
      }
      logf(
          "%s: this app's stop could not be put back while the %s is read back (%v); the sale "
          "may have taken the coins, and the read-back decides",
          who, road, armed.Err);
    }
  }

  // The close was carried out: the twin, this app's stop, the trade log and the cloud record
  // say so, with the venue's own numbers where they could be read.
  auto carried_out = [&](exec::CloseFill fill) {
    // The answer is noted before anything is booked: should the app stop in the middle, the next
    // start finds the twin showing the close and finishes from this answer, booking nothing again.
    if (!(detail && detail->Fill)) noteCloseAnswered(in.Key, fill);
    // What went out under this id is booked here: no later close of the position takes it for
    // one still to land (a restart may have cut off the close that went out under it again before
    // the twin let go of it), and no watch asks for it any more.
    if (!in.ClientOrderID.empty()) {
      if (twin && twin->CloseAgainClientOrderID == in.ClientOrderID) {
        twin->CloseAgainClientOrderID.clear();
        if (const std::optional<store::Twin> current = Twins->GetTwin(*twin)) {
          (void)Twins->MutateTwin(*current,
                                  [](store::Twin& t) { t.CloseAgainClientOrderID.clear(); });
        }
      }
      (void)intents().Remove(WatchedCloseKey(in.ClientOrderID));
    }
    std::string row;
    const std::string qualifier = fill.PriceUnknown ? "the exit price was not read back" : "";
    // A share that leaves only dust closed the position, as does one that leaves less than the
    // venue will sell: booked as the close, not as a partial update that would leave the cloud
    // record open.
    const double left = store::Remainder(twin->Qty, fill.Quantity);
    const bool dust =
        executor && left > store::kDustQty && unsellable(book, *executor, *twin, left);
    if ((full && !fill.Partial) || !(left > store::kDustQty) || dust) {
      if (dust) sayDust(*twin, left, venue);
      // Named before the twin goes, while it still holds a pending open report, and written
      // down before it goes under the key of the close the road may have written before the
      // app stopped: the service records one close.
      const reportRecord record = recordBeforeRemoval(book, *twin);
      const auto [price, known] = reportPrice(book, executor, *twin, fill);
      zelvor::TrackRealCloseRequest req = fillCloseReport(record.id, connection, fill, price, known,
                                                          noteWith(note, "closed " + when));
      if (fill.PriceUnknown) req.Note = noteWith(note, "closed " + when + "; " + qualifier);
      aheadReport report = reportAhead(record, std::move(req), *twin);
      if (base::Result<void> r = Twins->CloseTwin(*twin); !r) {
        logf("%s: failed to clear local twin (continuing): %v", who, r.error());
      }
      sweepProtectiveLegs(book, *twin);
      if (TradeLog) {
        if (base::Result<void> r = TradeLog->Close(
                twin->ConnectionID, twin->Symbol, twin->Side, known ? price : 0, now(),
                realizedPct(*twin, fill.Price), fill.OrderID, twin->ExchangePositionID);
            !r) {
          logf("%s: failed to update trade log (continuing): %v", who, r.error());
        }
      }
      if (base::Error err = sendAhead(book, report); err) {
        logf("%s: closed but report-back failed: %v", who, err);
      }
      row = base::Sprintf("closed on %s %s: %s; not sent again", venue, when,
                          plainNumber(fill.Quantity));
    } else {
      // The remainder takes back this app's stop when the close took it, and replaces one
      // sized to the whole that rests again.
      store::Twin before = *twin;
      before.ProtectOrderID = stop_taken ? stop_id : twin->ProtectOrderID;
      if (!taken_unconfirmed.empty()) before.UnconfirmedStopClientID = taken_unconfirmed;
      const reportRecord record = recordBeforeRemoval(book, before);
      bookPartialRemainder(book, executor, before, fill, reduced_by, record, connection,
                           partialWording{.subject = who,
                                          .note = noteWith(note, "carried out " + when),
                                          .reportUnpriced = true},
                           detail->PartialTP);
      if (exit && full) {
        // A whole exit that filled only in part: the rest is the exit's to send, as its road
        // does when no crash comes between.
        logf("%s: the exit filled %s of %s on %s %s; the rest is sent on the next pass (%s %s)",
             who, plainNumber(fill.Quantity), plainNumber(twin->Qty), venue, when, in.Side,
             in.Symbol);
        drop();
        return;
      }
      row = base::Sprintf("partial %s %.0f%%: carried out on %s %s; not sent again", road,
                          in.ClosePct, venue, when);
    }
    if (exit) appendSignalLog(in.Slug, signal, store::kOutcomeExecuted, row, false);
    logf("%s: %s (%s %s, %s of %s)", who, row, in.Side, in.Symbol, plainNumber(fill.Quantity),
         plainNumber(in.Quantity));
    done(kIntentBooked, "");
  };

  // The close did not happen: the stop it took goes back, and a close the venue surely never
  // carried out is sent again (an exit signal's walk sends it; another road decides anew).
  // The stop the close was to cancel first still rests where the venue says so (its cancel was
  // refused, or never went out): nothing of it is to be put back. Nor is a stop placed since that
  // filled: it closed the position, which the settlement of stops books.
  auto twinStopStaysOrSold = [&] {
    auto* stops = dynamic_cast<exec::OwnStopFillProber*>(executor.get());
    if (stops == nullptr || twin->ProtectOrderID.empty()) return false;
    const exec::OwnStopFillStatus st =
        stops->OwnStopFill(ctx, in.Symbol, twin->ProtectOrderID, twin->OpenedAt);
    return st.known && (st.filled || st.filledQty > 0 || !st.ended);
  };
  // unseen: the venue's word was that it holds no order under the close's id, which tells nothing
  // of an order its engine still holds.
  // Given up unseen is not forgotten: the engine may carry the close out long after, when the
  // position it was for may be gone. A copy asks for it by its id on every pass
  // (watched_close.h); written before the road settles, so that no crash loses it.
  auto watch_close = [&] {
    if (in.ClientOrderID.empty() || !executor || !closeWentOutNamed(*executor, in) ||
        dynamic_cast<exec::CloseFinder*>(executor.get()) == nullptr) {
      return;
    }
    // One that went out valid only for a span now over can never land.
    const base::Duration lapse = executor->Capabilities().OrdersLapseAfter;
    if (lapse.Nanoseconds() > 0 && now().Sub(in.SentAt) >= lapse) return;
    store::OrderIntent watched = in;
    watched.Key = WatchedCloseKey(in.ClientOrderID);
    watched.State = std::string(store::kIntentWatched);
    watched.Step.clear();
    watched.Reason.clear();
    watched.Quantity = close_qty;
    watched.ClosePct = 100;
    if (base::Result<void> r = intents().Put(std::move(watched)); !r) {
      logf("%s: the %s could not be kept to be looked up later (continuing): %v", who, road,
           r.error());
    }
  };
  auto not_carried_out = [&](const std::string& why, bool send_again, bool unseen = false) {
    if (unseen) watch_close();
    if (stop_taken && twin->Stop && executor && ownStopOrderScoped(*executor)) {
      store::Twin whole = *twin;
      whole.ProtectOrderID.clear();
      const exec::ProtectOutcome armed = rearmStop(book, executor, whole, twin->Stop, earlier_stop);
      if (base::Is(armed.Err, ErrStopMoveOwed)) {
        // A stop move of the position cut off by a restart is settled first; it puts the stop
        // where it belongs.
      } else if (armed.Err && net::NeverReachedVenue(armed.Err)) {
        // The venue could not be reached: putting the stop back is owed, written down, and done
        // by the next pass that reaches it, as after a close that did not go through.
        if (const std::optional<store::Twin> left = Twins->GetTwin(*twin)) {
          owedStep owed =
              recordStopMoving(*left, twin->Stop, std::nullopt, {}, stopMoveRoad{.silent = true});
          if (owed.poller != nullptr) {
            owed.poller = nullptr;  // kept: the recovery of owed steps carries it out
            NoteOwedMoveSentNothing(intents(), owed.key);
            logf("%s: the stop at %v is put back on the next pass that reaches %s", who,
                 *twin->Stop, venue);
          }
        }
      } else if (armed.Err) {
        logf(
            "%s: could not put back this app's stop at %v after the %s did not happen (%v) -- the "
            "position is UNPROTECTED until the next manual or mirrored move",
            who, *twin->Stop, road, armed.Err);
        reportExecFailure(book, in.Slug, in.Symbol, in.Side,
                          "the close did not happen, and the stop it had cancelled could not be "
                          "put back: " +
                              armed.Err.Text(),
                          report_id);
      }
    } else if (detail && detail->StopCancelled && stop_id.empty() && executor && twin &&
               (twin->Stop || twin->TP) && !ownStopOrderScoped(*executor) &&
               stopsSizedToTwin(*executor, twin->Symbol) && !twinStopStaysOrSold()) {
      // The stop and take-profit sized to the twin were cancelled, confirmed gone, before the
      // close went out: the close did not happen, so they go back, as after a close that surely
      // sold nothing.
      rearmRemainder(book, executor, *twin, twin->Stop, who, twin->TP);
    }
    if (!send_again) return;
    // The close that goes next goes under this one's id: a venue that keeps an id to its one open
    // order refuses it while this one may still be carried out, and one that has this one no
    // more takes it, so the leg is closed once either way. Written before the record ends.
    const bool same_id =
        unseen && twin && Twins && !in.ClientOrderID.empty() &&
        Twins
            ->MutateTwin(*twin,
                         [&](store::Twin& t) { t.CloseAgainClientOrderID = in.ClientOrderID; })
            .has_value();
    logf("%s: the %s of %.0f%% of %s %s did not happen on %s (%s); %s", who, road,
         std::min(in.ClosePct, 100.0), in.Side, in.Symbol, venue, why,
         !exit ? "nothing was closed, and the road that asked for it decides again"
         : same_id
             ? "it is sent once more, under the same client order id, which the venue refuses "
               "while its engine may still hold the first"
             : "it is sent once more, under a new client order id");
    (void)intents().End(in.Key, never_sent ? store::kStepUnsent : store::kStepNothing, why);
  };

  // The close never happened, and the leg went flat meanwhile: the position was closed outside
  // this app. The record goes as the account's check retires one, with the orders it left.
  auto closed_outside = [&] {
    const std::string name = venueName(executor->Venue());
    double price = 0;
    if (base::Result<double> q = executor->Quote(book, twin->Symbol); q && *q > 0) price = *q;
    const std::string sentence = base::Sprintf(
        "closed outside this app: %s held none of this position while this app's %s of it, "
        "which never happened there, was read back (closed on the exchange, or a liquidation); "
        "nothing was sold by this app, exit price %s",
        name, road, price > 0 ? "taken from the quote when it was noticed" : "not observed");
    const reportRecord record = recordBeforeRemoval(book, *twin);
    zelvor::TrackRealCloseRequest req;
    req.ConnectionID = protectionConnectionID(twin->Slug);
    req.Note = sentence;
    if (twin->Qty > 0 && twin->SizeUnknownReason.empty()) req.ExitQuantity = twin->Qty;
    aheadReport report = reportAhead(record, std::move(req), *twin);
    std::optional<double> pct;
    if (price > 0 && twin->EntryPrice > 0) pct = realizedPct(*twin, price);
    oweSweepAfterRetiring(*twin, price, pct, "");
    if (base::Result<void> r = Twins->RetireTwin(*twin); !r) {
      logf("%s: the position is gone on %s but the record could not be cleared (continuing): %v",
           who, name, r.error());
    }
    closeRetiredTradeRow(*twin, price, pct, "");
    sweepProtectiveLegs(book, *twin);
    if (!record.empty()) {
      if (base::Error err = sendAhead(book, report); err) {
        logf("%s: closed outside this app but report-back failed: %v", who, err);
      }
    }
    appendLocalProtection(*twin, "venue_closed", std::nullopt, std::nullopt, sentence);
    if (exit) appendSignalLog(in.Slug, signal, store::kOutcomeSkipped, sentence, false);
    logf("%s: %s; the record was retired", who, sentence);
  };

  if (never_sent) {
    not_carried_out("it never went out before the app stopped", true);
    return;
  }
  if (detail && detail->Fill) {
    // The venue answered before the app stopped, and what it did was noted.
    carried_out(*detail->Fill);
    return;
  }

  // Read the close back at the venue. On a venue that shows the leg, by its size; on one that
  // holds coins, by the sale's client order id and by the coin balance before it.
  const double step = [&] {
    auto* sizer = dynamic_cast<exec::InstrumentSizer*>(executor.get());
    const double st = sizer ? sizer->InstrumentSizing(in.Symbol).Step : 0;
    return std::isfinite(st) && st > 0 ? st : 0.0;
  }();
  // A venue rounds a share to its lot step: within one step is the close carried out.
  const double slack = std::max(tolerance, step * (1 + 1e-9));
  std::string why;
  bool unchanged = false;  // the venue answered, and shows nothing of the close
  // The venue answered a look-up by the close's client order id: it holds no order under it.
  bool id_absent = false;
  // The close's look-up by its client order id failed, where the venue can be asked.
  base::Error id_unread;
  // The venue answered the look-up by the close's client order id but cannot say whether it
  // holds an order under it: nothing of the close's own tells, and the leg's size or the coin
  // balance is not its word.
  base::Error id_untold;
  bool cannot_say = false;
  // The venue answered a look-up on this pass (found, or a definite none): the passes that
  // count toward the read-back window.
  bool answered = false;
  // What the venue filled under the close's id is what was sold, as the venue says: a later close
  // of the position that went out under the same id (so that the venue refuses it while its engine
  // may still hold the first) may have been for more than this one. No more than the position
  // held is this app's; what went beyond it is told.
  auto fill_of = [&](const exec::FoundClose& f) {
    if (f.Filled > before_close + slack) {
      const std::string sentence = base::Sprintf(
          "this app's close under client order id %s was carried out by %s late: it sold %s, %s "
          "more than this connection held of the position, which was another connection's or "
          "your own -- check your %s position on %s",
          in.ClientOrderID, venue, plainNumber(f.Filled),
          plainNumber(store::Remainder(f.Filled, before_close)), in.Symbol, venue);
      logf("%s: %s", who, sentence);
      reportExecFailure(book, in.Slug, in.Symbol, in.Side, sentence, std::nullopt,
                        {in.ClientOrderID});
    }
    return exec::CloseFill{.Price = f.Price,
                           .Quantity = std::min(f.Filled, std::max(close_qty, before_close)),
                           .OrderID = f.OrderID,
                           .Partial = f.Filled < close_qty - slack,
                           .PriceUnknown = !(f.Price > 0)};
  };
  if (!executor) {
    why = noReadbackExecutor(in, "close", answered);
  } else if (blind) {
    // By the sale's client order id first: the venue's own word on it. The coin balance only
    // confirms, and settles the sale on its own only when the id could not be asked about: a
    // balance moves with whatever else the account does.
    bool id_asked = false;
    bool id_answered = false;
    auto* finder = dynamic_cast<exec::CloseFinder*>(executor.get());
    if (!in.ClientOrderID.empty() && finder != nullptr) {
      base::Result<std::optional<exec::FoundClose>> found =
          finder->FindClose(ctx, in.Symbol, in.ClientOrderID);
      if (!found && base::Is(found.error(), exec::ErrNoOrderLookup)) {
        // This venue's sales carry no id to ask about: the balance is all there is.
      } else if (!found && base::Is(found.error(), broker::ErrCannotSayNone)) {
        // The venue answered, but its reads no longer reach an order under the id: whether the
        // sale went through cannot be told from its own record, and a balance that moved is not
        // its word (the user may have sold or withdrawn coins meanwhile).
        id_asked = id_answered = true;
        cannot_say = true;
        why = found.error().Text();
      } else if (!found) {
        id_asked = true;
        why = "the sale could not be looked up: " + found.error().Text();
      } else if (*found && (*found)->Filled > 0 && (*found)->Ended) {
        carried_out(fill_of(**found));
        return;
      } else if (*found && (*found)->Ended) {
        not_carried_out(base::Sprintf("%s ended the sale with nothing sold", venue), true);
        return;
      } else if (*found) {
        id_asked = id_answered = true;
        why = "the sale is still working on the venue";
      } else {
        id_asked = id_answered = true;
        id_absent = true;
      }
    }
    auto* holder = dynamic_cast<exec::LegHoldingReader*>(executor.get());
    base::Result<exec::LegHolding> coins =
        holder ? holder->HeldLeg(ctx, in.Symbol, in.Side, in.Ticket)
               : base::Result<exec::LegHolding>(base::Unexpected(
                     base::NewError("this connection cannot read the coin balance")));
    const bool coins_read = coins && coins->Coins && std::isfinite(coins->Qty) && in.VenueQty > 0;
    if (coins_read && !id_asked && coins->Qty <= venue_before - close_qty + slack) {
      // The sale has no id the venue can be asked about, and the balance dropped by the sale:
      // it went through, its price unread. Where the id can be asked, a balance that moved is
      // not the sale's word: the user may have withdrawn or sold coins of their own meanwhile.
      carried_out(exec::CloseFill{.Quantity = close_qty, .PriceUnknown = true});
      return;
    }
    // A pass counts for what it answered: the id, when there is one to ask about; else the
    // balance.
    answered = id_asked ? id_answered : coins_read;
    unchanged = id_absent && coins_read && std::fabs(coins->Qty - venue_before) <= slack;
    // The account holds no more of the coin than this app's records on other connections of it
    // claim, and no sale of this close's is there: none of it is this record's any more.
    if (id_absent && coins_read && detail) {
      const MarketNames names = namesOf(ctx, *executor).value_or(MarketNames());
      // What another connection's own stop sold since is not theirs any more, though their
      // record has not been settled yet: it takes nothing of this record's.
      // Nor what another connection's own close, still read back, may have sold already.
      std::vector<store::Twin> legs = legsOfMarket(names, "", in.Symbol, in.Side);
      for (store::Twin& t : legs) {
        if (t.ConnectionID != twin->ConnectionID && closeHeldByIntent(t)) t.Qty = 0;
      }
      base::Result<OtherConnectionsShare> others =
          otherCoinClaims(ctx, *executor, twin->ConnectionID, legs,
                          [this](const store::Twin& t) { return executorForTwin(t); });
      const double theirs = others ? others->qty : 0;
      if (others && coins->Qty <= theirs + slack) detail->LegSeenGone = true;
      // Nor when it held no more than that at some moment since this record opened, as the
      // account's trades tell: the user sold the free coins by hand and bought as many again,
      // which leaves the balance as it was before the sale.
      if (others && !detail->LegSeenGone) {
        std::vector<store::Twin> records = others->twins;
        records.push_back(*twin);
        detail->LegSeenGone = LeastSinceRecorded(ctx, *executor, *twin, records, coins->Qty, true,
                                                 now(), theirs + slack) <= store::kDustQty;
      }
    }
    if (why.empty()) {
      if (!coins_read) {
        why = coins ? "the coin balance before the sale was not recorded"
                    : "the coin balance could not be read: " + coins.error().Text();
      } else {
        why = base::Sprintf("%s holds %.10f of the coin, %.10f before the sale%s", venue,
                            coins->Qty, venue_before,
                            id_absent ? ", and shows no order under the sale's id" : "");
      }
    }
  } else if (std::optional<exec::FoundClose> found =
                 findCloseByID(ctx, *executor, in, id_absent, id_unread, id_untold);
             found && found->Ended) {
    // The venue's own word on the close, by its client order id: what it filled, at what price.
    if (found->Filled > 0) {
      carried_out(fill_of(*found));
    } else {
      not_carried_out(base::Sprintf("%s ended the close with nothing filled", venue), true);
    }
    return;
  } else if (found) {
    answered = true;
    why = "the close is still working on the venue";
  } else if (id_unread) {
    // The venue can be asked about the close by its id and did not answer: the leg's size alone
    // is not the close's word (the user may have reduced it meanwhile), so the pass waits.
    answered = false;
    why = "the close could not be looked up by its client order id: " + id_unread.Text();
  } else if (id_untold) {
    // The venue answered, and cannot say: the pass counts toward the window (the close may still
    // show up), and the leg decides nothing -- a leg that shrank by the close's share may be the
    // user's doing, and one that did not may have been filled again since.
    answered = true;
    cannot_say = true;
    why = id_untold.Text();
  } else if (auto* prober = dynamic_cast<exec::OpenLegProber*>(executor.get()); !prober) {
    // A size this connection can never read is answered as it stands: waiting tells nothing.
    answered = true;
    why = "this connection cannot read the position's size";
  } else {
    const auto [held, known] = prober->OpenLegSize(ctx, in.Symbol, in.Side, in.Ticket);
    if (!known || !std::isfinite(held)) {
      answered = false;
      why = "the position's size could not be read";
    } else if (held < venue_before - tolerance && held <= venue_before - close_qty + slack &&
               id_absent && closeWentOutNamed(*executor, in)) {
      // The leg shrank, but the venue, asked by the close's client order id, holds no order
      // under it: not the close's doing as far as the venue tells (the user may have reduced the
      // leg). Looked at again until the window ends; a "none" on every pass of it is the close's
      // own word that it never happened.
      answered = true;
      if (held <= store::kDustQty && detail) detail->LegSeenGone = true;
      why = base::Sprintf(
          "%s holds %.10f of the %.10f, but shows no order under the close's client order id",
          venue, held, venue_before);
    } else if (held < venue_before - tolerance && held <= venue_before - close_qty + slack) {
      // The leg shrank by the close's share (to the venue's lot step): it was carried out. A
      // share smaller than one step is within the slack of a leg that did not move at all: only
      // a leg that shrank counts.
      const double shrunk = venue_before - held;
      const double qty = full ? in.Quantity : std::clamp(shrunk, 0.0, in.Quantity);
      carried_out(exec::CloseFill{.Quantity = qty > 0 ? qty : close_qty, .PriceUnknown = true});
      return;
    } else {
      answered = true;
      unchanged = std::fabs(held - venue_before) <= slack;
      why = base::Sprintf("%s still holds %.10f of the %.10f", venue, held, venue_before);
    }
  }

  // The venue's word on the close itself: asked by the client order id the close went out
  // under, it holds no order under it, from a read that covers the order. Counted only on a pass
  // that counts toward the window, so that every counted pass said it.
  const bool none_now = executor && id_absent && (blind || closeWentOutNamed(*executor, in));
  const readbackPass pass = countReadbackPass(in, answered, now());
  if (answered && none_now && detail) {
    ++detail->NoneAnswers;
    if (base::Result<std::string> text = base::json::Marshal(*detail)) {
      in.Detail = base::json::RawMessage(std::move(*text));
    }
  }
  if (pass == readbackPass::kLookAgain) {
    if (answered) {
      sayReadback(in.Key, "answered: " + why,
                  base::Sprintf("%s: read-back %d of the %s: %s; looking again on the next pass",
                                who, in.Checks, road, why));
    } else {
      sayReadback(in.Key, "silent",
                  base::Sprintf("%s: the %s could not be read back on this pass (%s); the pass "
                                "does not count toward its read-back, which waits up to %s for "
                                "the venue to answer",
                                who, road, why, kLostOrderSilenceLimit));
    }
    put();
    return;
  }
  // The venue answered on every counted pass of the window, once the close could no longer land,
  // that it holds no order under the close's id: the close never happened, whatever the leg or
  // the balance did meanwhile (the user may have added to it, or sold from it). It goes again,
  // sized to the twin's own share, reduce-only.
  if (pass == readbackPass::kWindowEnded && detail && in.Checks > 0 &&
      detail->NoneAnswers >= in.Checks) {
    if (detail->LegSeenGone && executor) {
      // The leg went flat meanwhile, and not by the close: closed outside this app. What the
      // account holds now is the user's own; the record goes, its orders swept, told once, and
      // nothing is put back or sent again. The close itself may still land: it is watched.
      watch_close();
      closed_outside();
      drop();
      return;
    }
    not_carried_out(base::Sprintf("%s answered on each of %d checks over %s that it holds no "
                                  "order under the close's client order id (%s)",
                                  venue, in.Checks, now().Sub(in.UnknownSince), why),
                    true, true);
    return;
  }
  // The venue shows the leg as it was before the close for the whole window. A reduce-only
  // close of the whole leg cannot close more than is held, so it goes once more; a sale of
  // coins, or a share of a position, only once the venue knows no order under its id either
  // (without that, a share could be closed twice: it is left to the user).
  if (unchanged && (full || id_absent)) {
    not_carried_out(why, true, id_absent);
    return;
  }
  const std::string name = venueName(executor ? executor->Venue() : std::string("your exchange"));
  const std::string how = lost ? base::Sprintf("was sent to %s but no answer came back", name)
                               : base::Sprintf("was on its way to %s when the app stopped", name);
  const std::string ending =
      pass == readbackPass::kSilenceLimit
          ? NotAskedFor(name)
          : (cannot_say ? base::Sprintf("%s cannot say whether it carried it out: its reads by "
                                        "client order id do not reach every order it may have "
                                        "taken, and what the position holds is not this close's "
                                        "word",
                                        name)
                        : base::Sprintf("%s does not show it carried out", name));
  // The order to look for comes first: the report the user sees is cut to its first bytes.
  fail(base::Sprintf(
           "this %s (%.0f%%) of %s %s, and %s; it is not sent again, because a second close "
           "could close what this app never opened -- check the position on %s and close what "
           "should go from there or from this card",
           what, std::min(in.ClosePct, 100.0), OrderToCheck(in.Symbol, in.ClientOrderID), how,
           ending, name),
       why);
}

}  // namespace zelvor::poller
