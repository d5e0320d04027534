#include "poller/entry_words.h"

#include "base/format.h"
#include "broker/opposing.h"

namespace zelvor::poller {
namespace {

// The position side an entry's side opens ("long"/"short" as given, an order side mapped).
std::string entrySide(std::string_view side) {
  if (side == "long" || side == "short") return std::string(side);
  return broker::PositionSideForOrder(side);
}

}  // namespace

EntryRoad ManualEntryRoad(std::string_view step) {
  return step.empty() ? EntryRoad::kByHand : EntryRoad::kPhone;
}

std::string NettedEntrySentence(EntryRoad road, std::string_view side, std::string_view symbol,
                                double reduced, double never_opened) {
  const std::string opens = entrySide(side);
  const std::string held = broker::OppositeOf(opens);
  if (never_opened > 0 && road != EntryRoad::kSignal) {
    return base::Sprintf(
        "Your %s entry %s on %s was cut off by a restart half-way: its close of the %s position "
        "you were holding went out and reduced it by %g, and the opening of the remaining %g was "
        "never placed. Nothing new is open -- enter again if you still want it.",
        opens, road == EntryRoad::kPhone ? "from the phone" : "by hand", symbol, held, reduced,
        never_opened);
  }
  if (road == EntryRoad::kSignal) {
    const std::string order_side = opens == "short" ? "sell" : "buy";
    return broker::NewOpposingReducedNoEntryError(std::string(symbol), held, order_side, reduced)
        .Text();
  }
  const char* who = road == EntryRoad::kPhone ? "from the phone" : "by hand";
  return base::Sprintf(
      "Your %s entry %s on %s was carried out as a close: it reduced the %s position you were "
      "holding by %g instead of opening a new one, because this connection nets an opposing order "
      "against an open position. Nothing new is open.",
      opens, who, symbol, held, reduced);
}

}  // namespace zelvor::poller
