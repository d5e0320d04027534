// The trade, signal and protection logs: the recent history the desktop user interface shows.
//
// Each log is a capped list of rows, oldest first, with an index for its readers' lookups,
// and rewrites its whole JSON file (a compact array, oldest row first) atomically after every
// change. The rows' contents are the callers' business and are stored unchanged, except that
// a row carrying a NaN or an infinity is refused (JSON cannot hold one, and one such row would
// make every later write fail). A file whose content does not decode is moved aside, logged,
// and the log starts empty. An empty path keeps a log in memory only.
//
// Thread-safety: each log has its own reader/writer lock; changes hold it for writing while they
// change the rows and let it go for the file write; reads take it for reading and return copies,
// so a read never waits for the disk (the user interface reads the logs while the poll writes
// them). A change returns once the file holds it, and the changes reach the file one at a time,
// in the order they were made. A failed write is returned, and the change stays in memory for
// the next write to carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/state_file.h"

namespace zelvor::store {

// Signal-log outcomes.
inline constexpr std::string_view kOutcomeExecuted = "executed";
inline constexpr std::string_view kOutcomeBlocked = "blocked";
inline constexpr std::string_view kOutcomeSkipped = "skipped";
inline constexpr std::string_view kOutcomeFailed = "failed";

// Caps: the most rows a log keeps after an append. Loading keeps every row of the file.
inline constexpr std::size_t kTradeLogCap = 100;
inline constexpr std::size_t kSignalLogCap = 200;
inline constexpr std::size_t kProtectionLogCap = 100;

struct TradeEntry {
  std::string ID;
  std::string Slug;
  // The connection (exchange account) the position is on; empty in rows written before the log
  // kept it, and for a leg without one.
  std::string ConnectionID;
  std::string Symbol;
  std::string Side;
  std::string Action;
  double EntryPrice = 0;
  std::optional<double> ExitPrice;
  double Qty = 0;
  std::string OrderID;
  std::string CloseOrderID;
  base::Time OpenedAt;
  std::optional<base::Time> ClosedAt;  // absent while the row is open
  std::optional<double> PnLPct;        // percent
  std::int64_t SignalID = 0;
  // The venue's ticket of the position (several positions of one market and side on one
  // connection); empty for a leg without one, and in rows written before the log kept it.
  std::string ExchangePositionID;

  bool operator==(const TradeEntry&) const = default;
};

constexpr auto JsonFields(base::json::Tag<TradeEntry>) {
  namespace j = base::json;
  using T = TradeEntry;
  return std::make_tuple(
      j::Field("id", &T::ID), j::Field("slug", &T::Slug),
      j::Field("connection_id", &T::ConnectionID, j::kOmitEmpty), j::Field("symbol", &T::Symbol),
      j::Field("side", &T::Side), j::Field("action", &T::Action),
      j::Field("entry_price", &T::EntryPrice), j::Field("exit_price", &T::ExitPrice, j::kOmitEmpty),
      j::Field("qty", &T::Qty), j::Field("order_id", &T::OrderID, j::kOmitEmpty),
      j::Field("close_order_id", &T::CloseOrderID, j::kOmitEmpty),
      j::Field("opened_at", &T::OpenedAt), j::Field("closed_at", &T::ClosedAt, j::kOmitEmpty),
      j::Field("pnl_pct", &T::PnLPct, j::kOmitEmpty),
      j::Field("signal_id", &T::SignalID, j::kOmitEmpty),
      j::Field("exchange_position_id", &T::ExchangePositionID, j::kOmitEmpty));
}

struct SignalEntry {
  std::int64_t ID = 0;  // the signal id
  std::string Slug;
  bool Protected = false;
  std::string Symbol;
  std::string Action;
  std::string Assessment;
  double Confidence = 0;
  std::string Outcome;  // kOutcomeExecuted, kOutcomeBlocked, kOutcomeSkipped or kOutcomeFailed
  std::string Reason;
  bool Retriable = false;
  std::string AgentTicker;
  std::string Side;
  std::optional<double> EntryPrice;
  std::optional<double> Stop;
  std::optional<double> TP;
  bool Overridable = false;
  base::Time ProcessedAt;

  bool operator==(const SignalEntry&) const = default;
};

constexpr auto JsonFields(base::json::Tag<SignalEntry>) {
  namespace j = base::json;
  using T = SignalEntry;
  return std::make_tuple(
      j::Field("id", &T::ID), j::Field("slug", &T::Slug), j::Field("protected", &T::Protected),
      j::Field("symbol", &T::Symbol), j::Field("action", &T::Action),
      j::Field("assessment", &T::Assessment), j::Field("confidence", &T::Confidence),
      j::Field("outcome", &T::Outcome), j::Field("reason", &T::Reason),
      j::Field("retriable", &T::Retriable, j::kOmitEmpty),
      j::Field("agent_ticker", &T::AgentTicker, j::kOmitEmpty),
      j::Field("side", &T::Side, j::kOmitEmpty),
      j::Field("entry_price", &T::EntryPrice, j::kOmitEmpty),
      j::Field("stop", &T::Stop, j::kOmitEmpty), j::Field("tp", &T::TP, j::kOmitEmpty),
      j::Field("overridable", &T::Overridable, j::kOmitEmpty),
      j::Field("processed_at", &T::ProcessedAt));
}

struct ProtectionEntry {
  std::string ID;  // the event id
  std::string Slug;
  std::string Symbol;
  std::string EventType;
  std::optional<double> ClosePercentage;
  std::optional<double> PreviousStop;
  std::optional<double> NewStop;
  std::string TriggerReason;
  std::optional<double> PnLPctAtEvent;  // percent
  std::string Owner;                    // who acted
  base::Time ProcessedAt;

  bool operator==(const ProtectionEntry&) const = default;
};

constexpr auto JsonFields(base::json::Tag<ProtectionEntry>) {
  namespace j = base::json;
  using T = ProtectionEntry;
  return std::make_tuple(j::Field("id", &T::ID), j::Field("slug", &T::Slug),
                         j::Field("symbol", &T::Symbol), j::Field("event_type", &T::EventType),
                         j::Field("close_percentage", &T::ClosePercentage, j::kOmitEmpty),
                         j::Field("previous_stop", &T::PreviousStop, j::kOmitEmpty),
                         j::Field("new_stop", &T::NewStop, j::kOmitEmpty),
                         j::Field("trigger_reason", &T::TriggerReason, j::kOmitEmpty),
                         j::Field("pnl_pct_at_event", &T::PnLPctAtEvent, j::kOmitEmpty),
                         j::Field("owner", &T::Owner, j::kOmitEmpty),
                         j::Field("processed_at", &T::ProcessedAt));
}

// 00:00:00 UTC of t's UTC calendar date. "Today" is always the UTC day of timeutil::Now().
base::Time StartOfUTCDay(const base::Time& t);

class TradeLog {
 public:
  explicit TradeLog(std::string path = "");
  TradeLog(const TradeLog&) = delete;
  TradeLog& operator=(const TradeLog&) = delete;

  // Appends a row as an open row of its leg: its connection, its market (symbols compared as
  // the twins compare them, ignoring ASCII case) and its side. Every open row stays open until a
  // close finds it: a leg may hold several positions (tickets), each with a row of its own.
  base::Result<void> Open(TradeEntry entry);
  // Closes one open row of the leg, the newest it finds: the row of that connection, else (a row
  // written before the log kept connections) the leg's row without one, while the connection
  // holds no open row of the leg of its own; a query without a connection (a leg opened without
  // one) closes the leg's row of any connection only when there is exactly one. With a ticket,
  // the row of that ticket, else a row written without one; never another ticket's row.
  // No open row: nothing is written, success.
  base::Result<void> Close(std::string_view connection_id, std::string_view symbol,
                           std::string_view side, double exit_price, base::Time closed_at,
                           std::optional<double> pnl_pct, std::string_view close_order_id,
                           std::string_view ticket = {});
  // Newest first, at most limit rows; 0 or less returns every row.
  std::vector<TradeEntry> Recent(int limit) const;
  // The open row of the leg, the one Close would close; none when there is none.
  std::optional<TradeEntry> OpenRow(std::string_view connection_id, std::string_view symbol,
                                    std::string_view side, std::string_view ticket = {}) const;
  // Rows opened at or after the start of the current UTC day.
  int TodayCount() const;

 private:
  friend base::Result<std::shared_ptr<TradeLog>> LoadTradeLog(const std::string& path);
  void rebuildIndexLocked();
  // Writes the file, with writeMu_ held, from what state (a hold of mu_) guards; state is let go
  // before the write.
  base::Result<void> persist(std::unique_lock<std::shared_mutex>& state);
  // The position in entries_ of the leg's open row (Close's rule).
  std::optional<std::size_t> openRowLocked(std::string_view connection_id, std::string_view symbol,
                                           std::string_view side, std::string_view ticket) const;

  const std::string path_;
  // Taken before mu_ by every change and held until its write has finished: the writes reach the
  // file one at a time, in the order of the changes.
  std::mutex writeMu_;
  mutable std::shared_mutex mu_;  // guards entries_, texts_, open_idx_; let go during a file write
  std::vector<TradeEntry> entries_;
  internal::RowTexts<TradeEntry> texts_;  // told of every change to entries_
  // connection|SYMBOL|side (the symbol in capitals) → its open rows, oldest first
  std::map<std::string, std::vector<std::size_t>, std::less<>> open_idx_;
};

class SignalLog {
 public:
  explicit SignalLog(std::string path = "");
  SignalLog(const SignalLog&) = delete;
  SignalLog& operator=(const SignalLog&) = delete;

  base::Result<void> Append(SignalEntry entry);
  // Newest first, at most limit rows; 0 or less returns every row (of the slug).
  std::vector<SignalEntry> Recent(int limit) const;
  std::vector<SignalEntry> BySlug(std::string_view slug, int limit) const;
  // Rows of today (UTC) with outcome "executed" and "blocked".
  int TodayExecuted() const;
  int TodayBlocked() const;

 private:
  friend base::Result<std::shared_ptr<SignalLog>> LoadSignalLog(const std::string& path);
  int todayCountByOutcome(std::string_view outcome) const;
  void rebuildIndexLocked();
  // Writes the file, with writeMu_ held, from what state (a hold of mu_) guards; state is let go
  // before the write.
  base::Result<void> persist(std::unique_lock<std::shared_mutex>& state);

  const std::string path_;
  // Taken before mu_ by every change and held until its write has finished: the writes reach the
  // file one at a time, in the order of the changes.
  std::mutex writeMu_;
  mutable std::shared_mutex mu_;  // guards entries_, texts_, slug_idx_; let go during a file write
  std::vector<SignalEntry> entries_;
  internal::RowTexts<SignalEntry> texts_;  // told of every change to entries_
  std::map<std::string, std::vector<std::size_t>, std::less<>> slug_idx_;  // oldest first
};

class ProtectionLog {
 public:
  explicit ProtectionLog(std::string path = "");
  ProtectionLog(const ProtectionLog&) = delete;
  ProtectionLog& operator=(const ProtectionLog&) = delete;

  base::Result<void> Append(ProtectionEntry entry);
  std::vector<ProtectionEntry> Recent(int limit) const;
  std::vector<ProtectionEntry> BySymbol(std::string_view symbol, int limit) const;

 private:
  friend base::Result<std::shared_ptr<ProtectionLog>> LoadProtectionLog(const std::string& path);
  void rebuildIndexLocked();
  // Writes the file, with writeMu_ held, from what state (a hold of mu_) guards; state is let go
  // before the write.
  base::Result<void> persist(std::unique_lock<std::shared_mutex>& state);

  const std::string path_;
  // Taken before mu_ by every change and held until its write has finished: the writes reach the
  // file one at a time, in the order of the changes.
  std::mutex writeMu_;
  // Guards entries_, texts_ and symbol_idx_; let go during a file write.
  mutable std::shared_mutex mu_;
  std::vector<ProtectionEntry> entries_;
  internal::RowTexts<ProtectionEntry> texts_;  // told of every change to entries_
  std::map<std::string, std::vector<std::size_t>, std::less<>> symbol_idx_;  // oldest first
};

// Load a log. A missing or empty file gives an empty log; content that does not decode is
// moved aside (path + ".corrupt." + Unix nanoseconds), logged, and the log starts empty. Only
// another read failure fails the load, with the read's failure unchanged.
base::Result<std::shared_ptr<TradeLog>> LoadTradeLog(const std::string& path);
base::Result<std::shared_ptr<SignalLog>> LoadSignalLog(const std::string& path);
base::Result<std::shared_ptr<ProtectionLog>> LoadProtectionLog(const std::string& path);

}  // namespace zelvor::store
