// Hydra's trade journal, the list of fills: its wire records, the tolerant venue number, and
// the pure folds built on it: open position legs (one per account and position code) and
// closed trades (a position code whose fills net to zero). The journal is the only source of
// truth about trades on this deployment (its order-query endpoints answer 409), so every read
// of positions, fills and history goes through these records.
//
// Thread-safety: plain values and pure functions; hydraJournalWindow reads the environment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/types.h"

namespace zelvor::broker::hydra {

inline constexpr int hydraJournalWindowDefaultDays = 365;
inline constexpr base::Duration hydraRecentJournalWindowForMerge = 30 * base::Minute;

// A venue number that may come as a number, a quoted number, null, "" or NaN; the last three
// (and infinities) mean the value is not given.
struct hydraNumber {
  double Value = 0;
  bool Valid = false;

  base::Result<void> UnmarshalJSON(std::string_view raw);
  base::Result<std::string> MarshalJSON() const;
};

struct tradeHistoryTO {
  std::string symbol;
  std::string tradeSide;  // "BUY" or "SELL", any case and blanks
  double quantity = 0;    // its sign is not relied on
  double fillPrice = 0;
  std::int64_t time = 0;       // Unix milliseconds; 0 when the venue gave none
  std::string positionEffect;  // "OPENING" or "CLOSING"
  std::int64_t tradeId = 0;
  std::string tradeCode;
  std::int64_t orderChainId = 0;
  std::map<std::string, double> commission;
  hydraNumber netPl;
  hydraNumber settledPL;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &tradeHistoryTO::symbol),
                      base::json::Field("tradeSide", &tradeHistoryTO::tradeSide),
                      base::json::Field("quantity", &tradeHistoryTO::quantity),
                      base::json::Field("fillPrice", &tradeHistoryTO::fillPrice),
                      base::json::Field("time", &tradeHistoryTO::time),
                      base::json::Field("positionEffect", &tradeHistoryTO::positionEffect),
                      base::json::Field("tradeId", &tradeHistoryTO::tradeId),
                      base::json::Field("tradeCode", &tradeHistoryTO::tradeCode),
                      base::json::Field("orderChainId", &tradeHistoryTO::orderChainId),
                      base::json::Field("commission", &tradeHistoryTO::commission),
                      base::json::Field("netPl", &tradeHistoryTO::netPl),
                      base::json::Field("settledPL", &tradeHistoryTO::settledPL));
};

// One row of the journal answer.
struct tradeJournalEntry {
  std::string positionCode;  // with the account id, names one position leg
  std::int64_t accountId = 0;
  std::int64_t date = 0;  // Unix milliseconds; the fill time when the trade's own is 0
  std::string positionSide;
  std::int64_t tradeId = 0;  // the de-duplication key
  tradeHistoryTO trade;

  // The fill time in UTC: the trade's time, else the row's date; none when both are 0.
  std::optional<base::Time> FilledAt() const;
  // The "USD" commission; 0 when absent.
  double CommissionUSD() const;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("positionCode", &tradeJournalEntry::positionCode),
                      base::json::Field("accountId", &tradeJournalEntry::accountId),
                      base::json::Field("date", &tradeJournalEntry::date),
                      base::json::Field("positionSide", &tradeJournalEntry::positionSide),
                      base::json::Field("tradeId", &tradeJournalEntry::tradeId),
                      base::json::Field("tradeHistoryTO", &tradeJournalEntry::trade));
};

// The journal answer: a JSON array of rows. Fails with "tradejournal decode: %w".
base::Result<std::vector<tradeJournalEntry>> decodeTradeJournal(std::string_view body);

// The quantity signed by the side: BUY positive, SELL negative, anything else as given.
double hydraSignedQuantity(std::string_view side, double quantity);

// The journal window from HYDRA_JOURNAL_WINDOW_DAYS (whole days, at least 1), 365 days when
// unset; an invalid value is logged and ignored. Read afresh at every call.
base::Duration hydraJournalWindow();

// Merges two reads: the first rows, then the second's, each top-level tradeId kept once
// (first occurrence wins, order kept; rows with tradeId 0 count as one id).
std::vector<tradeJournalEntry> mergeJournalRows(std::vector<tradeJournalEntry> wide,
                                                std::vector<tradeJournalEntry> recent);

// The open position legs folded from the rows: one per (account, position code) whose fills
// do not net to zero, in the order each leg first appears.
std::vector<Position> computeOpenFromJournal(const std::vector<tradeJournalEntry>& rows);

// A leg whose fills in the rows close more than they open: part of what it closed was opened
// before the window the rows cover, so its size cannot be folded from them (it may be open still,
// or on the other side of what the rows sum to). Its venue position code, its symbol as the
// program names it, and why.
struct hydraUnreadLeg {
  std::string code;
  std::string symbol;
  base::Error why;
};
std::vector<hydraUnreadLeg> legsOpenedBeforeTheRows(const std::vector<tradeJournalEntry>& rows);

// One ticket's closed trade, or none when it has no opening fill.
std::optional<ClosedTrade> foldClosedTicket(const std::vector<const tradeJournalEntry*>& rows);

struct pairedTrades {
  std::vector<ClosedTrade> closed;  // by close time, oldest first
  std::int64_t open = 0;            // tickets still open
};
// Pairs the rows into closed trades, per (account, position code). A zero since keeps every
// trade; otherwise trades that closed before it (or have no close time) are left out.
pairedTrades pairClosedTrades(const std::vector<tradeJournalEntry>& rows, base::Time since);

}  // namespace zelvor::broker::hydra
