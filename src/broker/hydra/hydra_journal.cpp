/*
 * Turns rows of the venue's trade journal into open positions, closed trades and a list of legs
 * whose size cannot be read. Rows are decoded and can be merged from a wide and a recent read,
 * then grouped by account and position code. The open view nets signed quantities, while the
 * closed view folds the groups that net to zero into one trade with exact average prices. The
 * functions keep no state between calls, and results follow the order of the input rows, so that
 * order matters.
 */
#include "broker/hydra/hydra_journal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/hydra/hydra_symbols.h"
#include "broker/rounding.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

// Below this a net quantity is rounding dust, not an open leg.
constexpr double kFlatEpsilon = 1e-9;
// The widest window a Duration can hold.
constexpr std::int64_t kMaxWindowDays = 106751;

// Venue text is compared after trimming and upper-casing, so " closing" and "CLOSING" count as the
// same effect.
std::string normalisedEffect(std::string_view effect) {
  return base::ToUpper(base::TrimSpace(effect));
}

// The account is part of the key, so equal position codes in two accounts are not netted against
// each other. The defaulted comparison lets the struct serve as a map key.
struct legKey {
  std::int64_t account = 0;
  std::string code;
  auto operator<=>(const legKey&) const = default;
};

}  // namespace

// Accepts a bare or a quoted number. Empty text, null and NaN mean "no value" and succeed with
// Valid false, while other unreadable text is an error. For example, "-12.5" in quotes gives
// -12.5, and a pair of quotes with nothing between them gives no value.
base::Result<void> hydraNumber::UnmarshalJSON(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Reset first, so that an object decoded a second time does not keep its earlier value when the
  // new one is absent or bad.
  Value = 0;
  Valid = false;
  if (text.empty() || text == "null" || base::EqualFold(text, "nan")) return {};
  auto v = base::ParseFloat(text);
  if (!v) return base::Unexpected(base::Errorf("hydra numeric field %q: %w", text, v.error()));
  // An infinite value is treated as absent too, because one such number would spoil every sum it
  // entered.
  if (std::isinf(*v) || std::isnan(*v)) return {};
  Value = *v;
  Valid = true;
  return {};
}

base::Result<std::string> hydraNumber::MarshalJSON() const {
  if (!Valid) return std::string("null");
  // Written as a bare number, even if the value was read from a quoted string.
  return base::FormatFloat(Value, 'g', -1);
}

// The fill's own time is preferred and the row's date is the fallback. Zero means absent in both,
// so a row with neither has no time, and callers must handle that.
std::optional<base::Time> tradeJournalEntry::FilledAt() const {
  if (trade.time != 0) return base::Time::UnixMilli(trade.time);
  if (date != 0) return base::Time::UnixMilli(date);
  return std::nullopt;
}

// Amounts in other currencies are not converted or counted. The sign is left as the venue sent it.
double tradeJournalEntry::CommissionUSD() const {
  auto it = trade.commission.find("USD");
  return it == trade.commission.end() ? 0 : it->second;
}

base::Result<std::vector<tradeJournalEntry>> decodeTradeJournal(std::string_view body) {
  auto rows = base::json::Unmarshal<std::vector<tradeJournalEntry>>(body);
  if (!rows) return base::Unexpected(base::Errorf("tradejournal decode: %w", rows.error()));
  return rows;
}

// A known side decides the sign whatever sign the quantity had: SELL with 2 or with -2 gives -2.
// For an unknown side the quantity's own sign is kept.
double hydraSignedQuantity(std::string_view side, double quantity) {
  const std::string s = base::ToUpper(base::TrimSpace(side));
  if (s == "BUY") return std::abs(quantity);
  if (s == "SELL") return -std::abs(quantity);
  return quantity;
}

base::Duration hydraJournalWindow() {
  const char* env = std::getenv("HYDRA_JOURNAL_WINDOW_DAYS");
  const std::string_view raw = base::TrimSpace(env != nullptr ? env : "");
  std::int64_t days = hydraJournalWindowDefaultDays;
  if (!raw.empty()) {
    auto v = base::ParseInt(raw);
    if (v && *v >= 1) {
      // Capped before the multiplication below, which would otherwise overflow the Duration for a
      // very large setting.
      days = std::min(*v, kMaxWindowDays);
    } else {
      base::Logf(
          "[hydra] HYDRA_JOURNAL_WINDOW_DAYS=%q ignored (must be an integer >= 1); using %d "
          "days",
          raw, hydraJournalWindowDefaultDays);
    }
  }
  return 24 * base::Hour * days;
}

// Rows are matched by tradeId and the first copy is kept. The wide read goes first, so ids 1, 2
// merged with 2, 3 give 1, 2, 3, with row 2 taken from the wide read. Duplicates within one list
// are dropped as well, and nothing is sorted.
std::vector<tradeJournalEntry> mergeJournalRows(std::vector<tradeJournalEntry> wide,
                                                std::vector<tradeJournalEntry> recent) {
  std::vector<tradeJournalEntry> out;
  out.reserve(wide.size() + recent.size());
  std::set<std::int64_t> seen;
  int dropped_unnamed = 0;
  auto keep = [&](tradeJournalEntry& row) {
    if (!seen.insert(row.tradeId).second) {
      if (row.tradeId == 0) ++dropped_unnamed;
      return;
    }
    out.push_back(std::move(row));
  };
  for (auto& row : wide) keep(row);
  for (auto& row : recent) keep(row);
  // One unnamed row is usually the recent read repeating the wide one; more than that may be
  // distinct fills the venue sent without an id, which this merge cannot tell apart.
  if (dropped_unnamed > 1) {
    base::Logf(
        "[hydra] fetchTradeJournal: dropped %d journal rows with tradeId 0 (rows without an id "
        "cannot be told apart, so only the first one is kept)",
        dropped_unnamed);
  }
  return out;
}

// Sums the signed quantities of each leg: BUY 2 and SELL 0.5 leave 1.5 long. Symbol and price come
// from the leg's last row in input order, so the rows should arrive oldest first.
std::vector<Position> computeOpenFromJournal(const std::vector<tradeJournalEntry>& rows) {
  struct leg {
    double net = 0;
    std::string symbol;
    double last_price = 0;
    std::string last_side;
    std::optional<base::Time> opened_at;
  };
  // The map iterates in key order, so this list remembers the order in which legs first appeared.
  std::vector<legKey> order;
  std::map<legKey, leg> legs;
  for (const auto& row : rows) {
    legKey key{row.accountId, row.positionCode};
    auto [it, fresh] = legs.try_emplace(key);
    if (fresh) order.push_back(key);
    leg& l = it->second;
    l.net += hydraSignedQuantity(row.trade.tradeSide, row.trade.quantity);
    l.symbol = row.trade.symbol;
    l.last_price = row.trade.fillPrice;
    l.last_side = row.trade.tradeSide;
    // Keeps the earliest known time. Rows without a time still count towards the net quantity.
    if (auto at = row.FilledAt(); at && (!l.opened_at || at->Before(*l.opened_at))) {
      l.opened_at = at;
    }
  }
  std::vector<Position> out;
  const base::Time now = timeutil::Now();
  for (const auto& key : order) {
    const leg& l = legs.at(key);
    // Floating-point sums rarely cancel exactly: 0.1 + 0.2 - 0.3 leaves about 5.6e-17, which must
    // not show up as a position.
    if (std::abs(l.net) < kFlatEpsilon) continue;
    Position p;
    p.Symbol = HydraBookSymbol(l.symbol);
    p.Side = l.net < 0 ? std::string(kShort) : std::string(kLong);
    p.Quantity = std::abs(l.net);
    p.EntryPrice = l.last_price;
    p.MarkPrice = l.last_price;
    if (l.opened_at) p.OpenedAt = *l.opened_at;
    p.SyncedAt = now;
    p.ExchangePositionID = key.code;
    out.push_back(std::move(p));
  }
  return out;
}

// Finds legs that close more than they open within the rows. If 3 is closed but only 1 opened,
// part of the position predates the rows and its net size would mislead.
std::vector<hydraUnreadLeg> legsOpenedBeforeTheRows(const std::vector<tradeJournalEntry>& rows) {
  struct sums {
    double opening = 0, closing = 0;
    std::string symbol;
  };
  std::vector<legKey> order;
  std::map<legKey, sums> legs;
  for (const auto& row : rows) {
    legKey key{row.accountId, row.positionCode};
    auto [it, fresh] = legs.try_emplace(key);
    if (fresh) order.push_back(key);
    // Sizes are compared without sign, and an effect other than CLOSING counts as opening.
    const double qty = std::abs(row.trade.quantity);
    (normalisedEffect(row.trade.positionEffect) == "CLOSING" ? it->second.closing
                                                             : it->second.opening) += qty;
    it->second.symbol = row.trade.symbol;
  }
  std::vector<hydraUnreadLeg> out;
  for (const auto& key : order) {
    const sums& l = legs.at(key);
    if (l.closing <= l.opening + kFlatEpsilon) continue;
    out.push_back(hydraUnreadLeg{
        .code = key.code,
        .symbol = HydraBookSymbol(l.symbol),
        .why = base::Errorf("position %s closes %v in the journal's window but opens only %v "
                            "there: it was opened before the window, so its size cannot be read",
                            key.code, l.closing, l.opening)});
  }
  return out;
}

// Folds the fills of one ticket into a single trade, and gives nothing when there is no opening
// quantity. Opening 1 at 100 and 3 at 104 gives an entry price of 412 / 4 = 103. The pointers are
// read only during the call.
std::optional<ClosedTrade> foldClosedTicket(const std::vector<const tradeJournalEntry*>& rows) {
  ClosedTrade t;
  double opened_qty = 0, closed_qty = 0;
  base::Rat opening_notional, closing_notional;  // exact: the averages reach the cloud
  const tradeJournalEntry* first_opening = nullptr;
  std::optional<base::Time> first_opening_at, opened_at, closed_at;
  bool first = true;
  for (const tradeJournalEntry* row : rows) {
    ++t.Fills;
    // The absolute value makes a commission a positive cost whichever sign it arrives with. Fees
    // and the fill count include rows whose effect is neither opening nor closing.
    t.Fees += std::abs(row->CommissionUSD());
    if (first) {
      t.Symbol = HydraBookSymbol(row->trade.symbol);
      t.ExchangePositionID = row->positionCode;
      first = false;
    }
    const std::string effect = normalisedEffect(row->trade.positionEffect);
    const double qty = std::abs(row->trade.quantity);
    const std::optional<base::Time> at = row->FilledAt();
    if (effect == "CLOSING") {
      // Profit is taken from closing fills, and a missing value adds nothing.
      if (row->trade.netPl.Valid) t.RealizedPnL += row->trade.netPl.Value;
      if (at && (!closed_at || at->After(*closed_at))) closed_at = at;
      closed_qty += qty;
      closing_notional += ExactNumber(row->trade.fillPrice) * ExactNumber(qty);
    } else if (effect == "OPENING") {
      if (at && (!opened_at || at->Before(*opened_at))) opened_at = at;
      // The first opening row is taken even without a time, then gives way to a row with a known,
      // earlier time. It decides the trade's side and its id.
      if (first_opening == nullptr ||
          (at && (!first_opening_at || at->Before(*first_opening_at)))) {
        first_opening = row;
        first_opening_at = at;
      }
      opened_qty += qty;
      opening_notional += ExactNumber(row->trade.fillPrice) * ExactNumber(qty);
    }
  }
  // This also keeps the entry average below from dividing by zero.
  if (first_opening == nullptr || opened_qty <= 0) return std::nullopt;
  t.Quantity = opened_qty;
  t.EntryPrice = AveragePrice(opening_notional, ExactNumber(opened_qty));
  t.ExitPrice = AveragePrice(closing_notional, ExactNumber(closed_qty));
  t.Side = hydraSignedQuantity(first_opening->trade.tradeSide, first_opening->trade.quantity) < 0
               ? std::string(kShort)
               : std::string(kLong);
  if (opened_at) t.OpenedAt = *opened_at;
  if (closed_at) t.ClosedAt = *closed_at;
  // The id falls back from the trade code to the inner trade id and then to the row's own id. If
  // all three are missing it stays empty.
  if (std::string code(base::TrimSpace(first_opening->trade.tradeCode)); !code.empty()) {
    t.OpenTradeID = code;
  } else if (first_opening->trade.tradeId != 0) {
    t.OpenTradeID = base::Itoa(first_opening->trade.tradeId);
  } else if (first_opening->tradeId != 0) {
    t.OpenTradeID = base::Itoa(first_opening->tradeId);
  }
  return t;
}

// Groups the rows into tickets, skips those that cannot be paired, counts the ones still open and
// folds the rest. The tickets hold pointers into `rows`, which are used only within this call.
pairedTrades pairClosedTrades(const std::vector<tradeJournalEntry>& rows, base::Time since) {
  std::vector<legKey> order;
  std::map<legKey, std::vector<const tradeJournalEntry*>> tickets;
  for (const auto& row : rows) {
    legKey key{row.accountId, row.positionCode};
    auto [it, fresh] = tickets.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(&row);
  }
  pairedTrades out;
  for (const auto& key : order) {
    const auto& ticket = tickets.at(key);
    // A ticket that starts with a close was opened before the window: its fills inside the
    // window say nothing about the entry, and pairing them would invent a PnL.
    if (normalisedEffect(ticket.front()->trade.positionEffect) == "CLOSING") {
      base::Logf(
          "[hydra] trade history: skipping position %s of account %d: its first fill in the "
          "window is a CLOSING fill, so it was opened before the window and cannot be paired",
          key.code, key.account);
      continue;
    }
    double net = 0;
    for (const tradeJournalEntry* row : ticket) {
      net += hydraSignedQuantity(row->trade.tradeSide, row->trade.quantity);
    }
    if (std::abs(net) >= kFlatEpsilon) {
      ++out.open;
      continue;
    }
    auto trade = foldClosedTicket(ticket);
    if (!trade) continue;
    // A zero `since` turns the filter off. Otherwise the last close decides for the whole ticket:
    // a trade closed exactly at `since` stays, and one without a close time is dropped.
    if (!since.IsZero() && (trade->ClosedAt.IsZero() || trade->ClosedAt.Before(since))) continue;
    out.closed.push_back(std::move(*trade));
  }
  // The stable sort leaves trades with the same close time in the order their tickets first
  // appeared, so repeated runs give the same list.
  std::stable_sort(
      out.closed.begin(), out.closed.end(),
      [](const ClosedTrade& a, const ClosedTrade& b) { return a.ClosedAt < b.ClosedAt; });
  return out;
}

}  // namespace zelvor::broker::hydra
