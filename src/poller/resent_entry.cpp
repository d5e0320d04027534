// A signal's entry sent again after the venue showed its cut-off try nowhere (resent_entry.h).

#include "poller/resent_entry.h"

#include <tuple>

#include "base/json.h"

namespace zelvor::poller {
namespace {

// The part of an entry record's detail this module reads.
struct resentMark {
  bool Resent = false;
};
constexpr auto JsonFields(base::json::Tag<resentMark>) {
  return std::make_tuple(base::json::Field("resent", &resentMark::Resent, base::json::kOmitEmpty));
}

// State alone is not enough: a record of another kind can be watched too, and its id must not pass
// for an entry's.
bool watchedEntry(const store::OrderIntent& in) {
  return in.State == store::kIntentWatched && in.Kind == store::kIntentEntry;
}

}  // namespace

std::string ResentEntryClientOrderID(const std::vector<store::OrderIntent>& all,
                                     std::string_view connection_id, std::string_view slug,
                                     std::int64_t signal_id) {
  for (const store::OrderIntent& in : all) {
    // A watch without an id is passed over, so that a later one of the same signal can still
    // supply it.
    if (watchedEntry(in) && in.Slug == slug && in.SignalID == signal_id &&
        in.ConnectionID == connection_id && !in.ClientOrderID.empty()) {
      return in.ClientOrderID;
    }
  }
  return "";
}

WatchedEntryTurn TurnOfWatchedEntry(const std::vector<store::OrderIntent>& all,
                                    const store::OrderIntent& watched) {
  // An empty id would equal that of any other record without one, and a stranger's record could
  // then hold this watch back.
  if (watched.ClientOrderID.empty()) return WatchedEntryTurn::kAsk;
  WatchedEntryTurn turn = WatchedEntryTurn::kAsk;
  for (const store::OrderIntent& in : all) {
    if (in.Key == watched.Key || in.State == store::kIntentWatched ||
        in.ClientOrderID != watched.ClientOrderID) {
      continue;
    }
    // Waiting outranks a booking found earlier in the list: a done, booked record followed by one
    // still being sent gives kWait, since the loop returns here but merely notes kBooked.
    if (in.State != store::kIntentDone) return WatchedEntryTurn::kWait;
    if (in.Outcome == store::kStepBooked) turn = WatchedEntryTurn::kBooked;
  }
  return turn;
}

base::Result<void> ForgetWatchesOf(store::OrderIntents& intents, const store::OrderIntent& booked) {
  // Two records without an id would compare equal below, so an empty id has to stop here or
  // unrelated watches would go.
  if (booked.ClientOrderID.empty() || booked.State == store::kIntentWatched) return {};
  for (const store::OrderIntent& w : intents.All()) {
    if (w.Key == booked.Key || !watchedEntry(w) || booked.Kind != store::kIntentEntry ||
        w.ClientOrderID != booked.ClientOrderID) {
      continue;
    }
    // The first failed removal ends the loop with its error; watches removed before it stay
    // removed, and calling again takes up the rest.
    if (base::Result<void> r = intents.Remove(w.Key); !r) return r;
  }
  return {};
}

bool IsResentEntryWatch(const store::OrderIntent& in) {
  if (!watchedEntry(in)) return false;
  const base::Result<resentMark> mark = base::json::Unmarshal<resentMark>(in.Detail.Text());
  // A detail that does not parse counts as not resent.
  return mark && mark->Resent;
}

}  // namespace zelvor::poller
