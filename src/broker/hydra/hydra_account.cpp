// The connector's reads of the trade journal: positions, the session probe and trade history.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/hydra/hydra.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {

// Makes one request and does not log in, so callers log in first. The status picks the outcome:
// 200 to 299 is decoded, and a 409 whose body contains NO_MESSAGE_BUS becomes the typed error that
// fetchTradeJournalSince recovers from. Other statuses give a plain error.
base::Result<std::vector<tradeJournalEntry>> HydraConnector::fetchTradeJournalOnce(
    const base::Context& ctx, base::Duration window) {
  const std::int64_t to = VenueNow().UnixMilli();
  // Both bounds are Unix milliseconds on the venue's clock, so a one-hour window asks from to -
  // 3600000 up to to.
  const std::int64_t from = to - window.Milliseconds();
  net::Request req{.method = "GET",
                   .url = base::Sprintf("%s/api/tradejournal?from=%d&to=%d", base_url_, from, to)};
  setDXTradeHeaders(req);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return decodeTradeJournal(resp->body);

  // Scrubbed before a 401 or 403 drops the session values the scrub looks for.
  std::string text = base::Sprintf("tradejournal: HTTP %d: %s", resp->status, scrub(resp->body));
  noteAuthFailure(resp->status);
  if (resp->status == 409 && base::Contains(resp->body, "NO_MESSAGE_BUS")) {
    return base::Unexpected(base::NewTypedError(hydraBusLapsedError{std::move(text)}));
  }
  return base::Unexpected(base::NewError(std::move(text)));
}

// Retries at most once. If the second read also meets a lapsed bus, that error goes to the caller,
// so a venue that keeps answering 409 cannot cause a login loop.
base::Result<std::vector<tradeJournalEntry>> HydraConnector::fetchTradeJournalSince(
    const base::Context& ctx, base::Duration window) {
  auto rows = fetchTradeJournalOnce(ctx, window);
  if (rows || base::As<hydraBusLapsedError>(rows.error()) == nullptr) return rows;
  base::Log(
      "[hydra] the message bus lapsed (409 NO_MESSAGE_BUS); discarding the session and logging "
      "in afresh");
  // Must come before login, so that the new login does not start from the session that got the
  // 409.
  InvalidateSession();
  if (auto in = login(ctx); !in) {
    return base::Unexpected(
        base::Errorf("tradejournal: re-login after a lapsed message bus: %w", in.error()));
  }
  return fetchTradeJournalOnce(ctx, window);
}

// The two reads do not fail alike: without the wide read there is no result, while a failed recent
// read is only logged and the wide rows are returned unmerged.
base::Result<std::vector<tradeJournalEntry>> HydraConnector::fetchTradeJournal(
    const base::Context& ctx) {
  auto wide = fetchTradeJournalSince(ctx, hydraJournalWindow());
  if (!wide) return wide;
  auto recent = fetchTradeJournalSince(ctx, hydraRecentJournalWindowForMerge);
  if (!recent) {
    base::Logf(
        "[hydra] fetchTradeJournal: recent-window merge read failed, falling back to the wide "
        "read alone: %v",
        recent.error());
    return wide;
  }
  return mergeJournalRows(std::move(*wide), std::move(*recent));
}

// Positions are computed from journal rows. When some legs cannot be sized, the result is an error
// that still carries the readable positions; GetPosition shows how to unpack it.
base::Result<std::vector<Position>> HydraConnector::GetPositions(const base::Context& ctx) {
  if (auto in = login(ctx); !in) return base::Unexpected(in.error());
  auto rows = fetchTradeJournal(ctx);
  if (!rows) return base::Unexpected(base::Errorf("get positions: %w", rows.error()));
  std::vector<Position> open = computeOpenFromJournal(*rows);
  // The journal is read over a window: a leg opened before it shows only what closed inside it,
  // which sums to a size it does not have (flat, or the other side). Such a leg is not listed at
  // a size nobody can vouch for; the list says it could not read it.
  const std::vector<hydraUnreadLeg> before = legsOpenedBeforeTheRows(*rows);
  if (before.empty()) return open;
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const hydraUnreadLeg& leg : before) {
    // Matched by position code, not symbol, so another leg on the same symbol stays listed.
    std::erase_if(open, [&](const Position& p) { return p.ExchangePositionID == leg.code; });
    unread.emplace_back(leg.symbol, leg.why);
  }
  return base::Unexpected(NewUnreadPositionRows("hydra", std::move(open), unread));
}

// An empty optional means the journal was read and shows no open leg for the symbol; an error
// means the answer is unknown. If only EURUSD is unread, a query for GBPUSD is still answered,
// while one for EURUSD fails.
base::Result<std::optional<Position>> HydraConnector::GetPosition(const base::Context& ctx,
                                                                  const std::string& symbol) {
  const std::string book = HydraBookSymbol(symbol);
  auto legs = GetPositions(ctx);
  if (!legs) {
    // Legs the journal's window could not size answer for their own symbols only.
    const UnreadPositionRows* part = base::As<UnreadPositionRows>(legs.error());
    // An unread leg with an empty symbol could belong to the queried one, so it fails every query.
    if (part == nullptr ||
        std::any_of(part->unread.begin(), part->unread.end(),
                    [&](const std::string& s) { return s.empty() || s == book; })) {
      return base::Unexpected(legs.error());
    }
    legs = part->read;
  }
  for (auto& leg : *legs) {
    if (leg.Symbol == book) return std::optional<Position>(std::move(leg));
  }
  return std::optional<Position>();
}

// Takes the same login and journal path as the real reads and discards the rows. A lapsed bus is
// repaired on the way, so a probe can succeed on a new session.
base::Result<void> HydraConnector::ProbeSession(const base::Context& ctx) {
  if (auto in = login(ctx); !in) {
    return base::Unexpected(base::Errorf("hydra session probe: %w", in.error()));
  }
  if (auto rows = fetchTradeJournalSince(ctx, hydraProbeWindow); !rows) {
    return base::Unexpected(base::Errorf("hydra session probe: %w", rows.error()));
  }
  return {};
}

std::string HydraConnector::CanonicalSymbol(const std::string& symbol) const {
  return HydraBookSymbol(symbol);
}

// Reads a single window without the recent merge. The window used is returned in the report,
// because it can be shorter than the time since the requested start.
base::Result<TradeHistoryReport> HydraConnector::TradeHistory(const base::Context& ctx,
                                                              base::Time since) {
  if (auto in = login(ctx); !in) return base::Unexpected(in.error());
  base::Duration window = hydraJournalWindow();
  if (!since.IsZero()) window = std::min(window, timeutil::Now().Sub(since));
  // The floor is applied last. A start ten minutes ago still reads one hour, and a start in the
  // future, which gives a negative span, does too; pairClosedTrades receives the real start.
  window = std::max(window, base::Hour);
  auto rows = fetchTradeJournalSince(ctx, window);
  if (!rows) return base::Unexpected(rows.error());
  pairedTrades paired = pairClosedTrades(*rows, since);
  return TradeHistoryReport{std::move(paired.closed), paired.open, window};
}

}  // namespace zelvor::broker::hydra
