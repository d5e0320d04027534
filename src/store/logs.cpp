#include "store/logs.h"

#include <cmath>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "store/state_file.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

// A leg's key: its connection, its market in capitals (symbols are compared ignoring ASCII case,
// as the twins compare them) and its side. A connection id holds no "|" the key could be
// mistaken by: the leg part is matched from the end.
std::string tradeLogKey(std::string_view connection_id, std::string_view symbol,
                        std::string_view side) {
  return std::string(connection_id) + "|" + base::ToUpper(symbol) + "|" + std::string(side);
}

// The "|SYMBOL|side" end of every key of a leg.
std::string tradeLegSuffix(std::string_view symbol, std::string_view side) {
  return "|" + base::ToUpper(symbol) + "|" + std::string(side);
}

// A NaN or an infinity cannot be written as JSON; one such row would make every later write of
// the log fail until it aged out, so it is refused up front.
base::Result<void> checkFinite(
    std::string_view what, std::initializer_list<std::pair<std::string_view, double>> plain,
    std::initializer_list<std::pair<std::string_view, const std::optional<double>*>> optional) {
  for (const auto& [field, v] : plain) {
    if (!std::isfinite(v)) {
      return base::Unexpected(base::Errorf(
          "%s: %s is %v, not a finite number; the row was not logged", what, field, v));
    }
  }
  for (const auto& [field, v] : optional) {
    if (v->has_value() && !std::isfinite(**v)) {
      return base::Unexpected(base::Errorf(
          "%s: %s is %v, not a finite number; the row was not logged", what, field, **v));
    }
  }
  return {};
}

base::Result<void> checkRow(const TradeEntry& e) {
  return checkFinite("trade log", {{"entry_price", e.EntryPrice}, {"qty", e.Qty}},
                     {{"exit_price", &e.ExitPrice}, {"pnl_pct", &e.PnLPct}});
}

base::Result<void> checkRow(const SignalEntry& e) {
  return checkFinite("signal log", {{"confidence", e.Confidence}},
                     {{"entry_price", &e.EntryPrice}, {"stop", &e.Stop}, {"tp", &e.TP}});
}

base::Result<void> checkRow(const ProtectionEntry& e) {
  return checkFinite("protection log", {},
                     {{"close_percentage", &e.ClosePercentage},
                      {"previous_stop", &e.PreviousStop},
                      {"new_stop", &e.NewStop},
                      {"pnl_pct_at_event", &e.PnLPctAtEvent}});
}

// Reads a log file's rows. A missing or empty file has none; content that does not decode is
// moved aside so that the next write cannot destroy it, and the log starts empty.
template <class Entry>
base::Result<std::vector<Entry>> readRows(const std::string& path, std::string_view name) {
  std::vector<Entry> rows;
  if (path.empty()) return rows;
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return rows;
    return base::Unexpected(data.error());
  }
  if (data->empty()) return rows;
  base::Result<void> decoded = json::UnmarshalInto(*data, rows);
  if (decoded) return rows;
  rows.clear();
  base::Result<std::string> moved = internal::MoveAside(path);
  if (moved) {
    base::Logf(
        "[desktop] The %s %s could not be read (%v). It was moved to %s and kept there; a new, "
        "empty %s begins.",
        name, path, decoded.error(), *moved, name);
  } else {
    base::Logf(
        "[desktop] The %s %s could not be read (%v) and could not be moved aside (%v); a new, "
        "empty %s begins and replaces it at its next write.",
        name, path, decoded.error(), moved.error(), name);
  }
  return rows;
}

// The bytes stay in texts' buffer during the write: no other change encodes before the write
// has finished (each holds its log's writeMu_).
template <class Entry>
base::Result<void> writeRows(std::unique_lock<std::shared_mutex>& state, const std::string& path,
                             const std::vector<Entry>& rows, internal::RowTexts<Entry>& texts) {
  if (path.empty()) return {};
  return internal::WriteStateFileReleasing(state, path, texts.Encode(rows));
}

// Appends a row and keeps only the newest cap rows; true when older rows were dropped.
template <class Entry>
bool appendCapped(std::vector<Entry>& rows, internal::RowTexts<Entry>& texts, Entry row,
                  std::size_t cap) {
  rows.push_back(std::move(row));
  texts.Appended();
  if (rows.size() <= cap) return false;
  const std::size_t dropped = rows.size() - cap;
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(dropped));
  texts.DroppedFront(dropped);
  return true;
}

template <class Entry>
std::vector<Entry> newestFirst(const std::vector<Entry>& rows, int limit) {
  std::size_t n = rows.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
  std::vector<Entry> out;
  out.reserve(n);
  for (auto it = rows.rbegin(); out.size() < n; ++it) out.push_back(*it);
  return out;
}

template <class Entry>
std::vector<Entry> newestFirstAt(const std::vector<Entry>& rows,
                                 const std::vector<std::size_t>& positions, int limit) {
  std::size_t n = positions.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
  std::vector<Entry> out;
  out.reserve(n);
  for (auto it = positions.rbegin(); out.size() < n; ++it) out.push_back(rows[*it]);
  return out;
}

}  // namespace

base::Time StartOfUTCDay(const base::Time& t) {
  base::Time u = t.UTC();
  return base::Time::Date(u.Year(), static_cast<int>(u.Month()), u.Day());
}

// ---- trade log ----

TradeLog::TradeLog(std::string path) : path_(std::move(path)) {}

base::Result<std::shared_ptr<TradeLog>> LoadTradeLog(const std::string& path) {
  auto rows = readRows<TradeEntry>(path, "trade log");
  if (!rows) return base::Unexpected(rows.error());
  auto log = std::make_shared<TradeLog>(path);
  log->entries_ = std::move(*rows);
  log->texts_.Reset(log->entries_.size());
  log->rebuildIndexLocked();
  return log;
}

void TradeLog::rebuildIndexLocked() {
  open_idx_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const TradeEntry& e = entries_[i];
    if (!e.ClosedAt) open_idx_[tradeLogKey(e.ConnectionID, e.Symbol, e.Side)].push_back(i);
  }
}

base::Result<void> TradeLog::persist(std::unique_lock<std::shared_mutex>& state) {
  return writeRows(state, path_, entries_, texts_);
}

base::Result<void> TradeLog::Open(TradeEntry entry) {
  if (auto ok = checkRow(entry); !ok) return ok;
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::string key = tradeLogKey(entry.ConnectionID, entry.Symbol, entry.Side);
  if (appendCapped(entries_, texts_, std::move(entry), kTradeLogCap)) {
    rebuildIndexLocked();
  } else {
    open_idx_[std::move(key)].push_back(entries_.size() - 1);
  }
  return persist(lock);
}

std::optional<std::size_t> TradeLog::openRowLocked(std::string_view connection_id,
                                                   std::string_view symbol, std::string_view side,
                                                   std::string_view ticket) const {
  // The rows a close of the ticket may take, newest first: with a ticket, that ticket's rows,
  // else rows written without one (before the log kept tickets); without one, any.
  auto candidates = [&](const std::vector<std::size_t>& open) {
    std::vector<std::size_t> own, untagged;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (*it >= entries_.size()) continue;
      const std::string& t = entries_[*it].ExchangePositionID;
      if (ticket.empty() || t == ticket) {
        own.push_back(*it);
      } else if (t.empty()) {
        untagged.push_back(*it);
      }
    }
    return own.empty() ? untagged : own;
  };
  auto rowsOf = [&](std::string_view connection) -> const std::vector<std::size_t>* {
    auto it = open_idx_.find(tradeLogKey(connection, symbol, side));
    return it == open_idx_.end() ? nullptr : &it->second;
  };
  if (const std::vector<std::size_t>* own = rowsOf(connection_id)) {
    std::vector<std::size_t> rows = candidates(*own);
    if (!rows.empty()) return rows.front();
  }
  // A row written before the log kept connections is the leg's on any connection, unless the
  // connection holds an open row of the leg of its own (another ticket's): the row without a
  // connection may be another connection's, and an exit of this one must not close it.
  if (!connection_id.empty()) {
    if (const std::vector<std::size_t>* own = rowsOf(connection_id); own && !own->empty()) {
      return std::nullopt;
    }
    const std::vector<std::size_t>* legacy = rowsOf("");
    if (legacy == nullptr) return std::nullopt;
    std::vector<std::size_t> rows = candidates(*legacy);
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  // A leg without a connection: the leg's row of any connection, when only one is open.
  const std::string suffix = tradeLegSuffix(symbol, side);
  std::optional<std::size_t> only;
  for (const auto& [key, open] : open_idx_) {
    if (!key.ends_with(suffix)) continue;
    for (std::size_t at : candidates(open)) {
      if (only) return std::nullopt;
      only = at;
    }
  }
  return only;
}

base::Result<void> TradeLog::Close(std::string_view connection_id, std::string_view symbol,
                                   std::string_view side, double exit_price, base::Time closed_at,
                                   std::optional<double> pnl_pct, std::string_view close_order_id,
                                   std::string_view ticket) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::optional<std::size_t> at = openRowLocked(connection_id, symbol, side, ticket);
  if (!at) return {};
  TradeEntry closed = entries_[*at];
  closed.ExitPrice = exit_price;
  closed.ClosedAt = closed_at;
  closed.PnLPct = pnl_pct;
  closed.CloseOrderID = std::string(close_order_id);
  if (auto ok = checkRow(closed); !ok) return ok;
  const std::string key = tradeLogKey(closed.ConnectionID, closed.Symbol, closed.Side);
  entries_[*at] = std::move(closed);
  texts_.Changed(*at);
  if (auto it = open_idx_.find(key); it != open_idx_.end()) {
    std::erase(it->second, *at);
    if (it->second.empty()) open_idx_.erase(it);
  }
  return persist(lock);
}

std::optional<TradeEntry> TradeLog::OpenRow(std::string_view connection_id, std::string_view symbol,
                                            std::string_view side, std::string_view ticket) const {
  std::shared_lock lock(mu_);
  std::optional<std::size_t> at = openRowLocked(connection_id, symbol, side, ticket);
  if (!at) return std::nullopt;
  return entries_[*at];
}

std::vector<TradeEntry> TradeLog::Recent(int limit) const {
  std::shared_lock lock(mu_);
  return newestFirst(entries_, limit);
}

int TradeLog::TodayCount() const {
  base::Time start = StartOfUTCDay(timeutil::Now());
  std::shared_lock lock(mu_);
  int n = 0;
  for (const TradeEntry& e : entries_) {
    if (!e.OpenedAt.Before(start)) ++n;
  }
  return n;
}

// ---- signal log ----

SignalLog::SignalLog(std::string path) : path_(std::move(path)) {}

base::Result<std::shared_ptr<SignalLog>> LoadSignalLog(const std::string& path) {
  auto rows = readRows<SignalEntry>(path, "signal log");
  if (!rows) return base::Unexpected(rows.error());
  auto log = std::make_shared<SignalLog>(path);
  log->entries_ = std::move(*rows);
  log->texts_.Reset(log->entries_.size());
  log->rebuildIndexLocked();
  return log;
}

void SignalLog::rebuildIndexLocked() {
  slug_idx_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) slug_idx_[entries_[i].Slug].push_back(i);
}

base::Result<void> SignalLog::persist(std::unique_lock<std::shared_mutex>& state) {
  return writeRows(state, path_, entries_, texts_);
}

base::Result<void> SignalLog::Append(SignalEntry entry) {
  if (auto ok = checkRow(entry); !ok) return ok;
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  appendCapped(entries_, texts_, std::move(entry), kSignalLogCap);
  rebuildIndexLocked();
  return persist(lock);
}

std::vector<SignalEntry> SignalLog::Recent(int limit) const {
  std::shared_lock lock(mu_);
  return newestFirst(entries_, limit);
}

std::vector<SignalEntry> SignalLog::BySlug(std::string_view slug, int limit) const {
  std::shared_lock lock(mu_);
  auto it = slug_idx_.find(slug);
  if (it == slug_idx_.end()) return {};
  return newestFirstAt(entries_, it->second, limit);
}

int SignalLog::todayCountByOutcome(std::string_view outcome) const {
  base::Time start = StartOfUTCDay(timeutil::Now());
  std::shared_lock lock(mu_);
  int n = 0;
  for (const SignalEntry& e : entries_) {
    if (e.Outcome == outcome && !e.ProcessedAt.Before(start)) ++n;
  }
  return n;
}

int SignalLog::TodayExecuted() const { return todayCountByOutcome(kOutcomeExecuted); }
int SignalLog::TodayBlocked() const { return todayCountByOutcome(kOutcomeBlocked); }

// ---- protection log ----

ProtectionLog::ProtectionLog(std::string path) : path_(std::move(path)) {}

base::Result<std::shared_ptr<ProtectionLog>> LoadProtectionLog(const std::string& path) {
  auto rows = readRows<ProtectionEntry>(path, "protection log");
  if (!rows) return base::Unexpected(rows.error());
  auto log = std::make_shared<ProtectionLog>(path);
  log->entries_ = std::move(*rows);
  log->texts_.Reset(log->entries_.size());
  log->rebuildIndexLocked();
  return log;
}

void ProtectionLog::rebuildIndexLocked() {
  symbol_idx_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) symbol_idx_[entries_[i].Symbol].push_back(i);
}

base::Result<void> ProtectionLog::persist(std::unique_lock<std::shared_mutex>& state) {
  return writeRows(state, path_, entries_, texts_);
}

base::Result<void> ProtectionLog::Append(ProtectionEntry entry) {
  if (auto ok = checkRow(entry); !ok) return ok;
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  appendCapped(entries_, texts_, std::move(entry), kProtectionLogCap);
  rebuildIndexLocked();
  return persist(lock);
}

std::vector<ProtectionEntry> ProtectionLog::Recent(int limit) const {
  std::shared_lock lock(mu_);
  return newestFirst(entries_, limit);
}

std::vector<ProtectionEntry> ProtectionLog::BySymbol(std::string_view symbol, int limit) const {
  std::shared_lock lock(mu_);
  auto it = symbol_idx_.find(symbol);
  if (it == symbol_idx_.end()) return {};
  return newestFirstAt(entries_, it->second, limit);
}

}  // namespace zelvor::store
