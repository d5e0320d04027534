// The routes that look back in time: "/history/import" brings a connection's closed venue
// trades into the user's journal on the cloud service, and "/agents/trades" pages through an
// agent's own trade record with the user's fills beside it.
#include "controlapi/history.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agenttrades/agenttrades.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "controlapi/local_api.h"
#include "store/logs.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Field;

// One import reports every round trip to the journal one at a time.
constexpr base::Duration kImportLimit = 10 * base::Minute;
// Counted in bytes and checked before decoding: a body of 8192 still passes, and a longer one gets
// the same 400 as malformed JSON.
constexpr std::size_t kImportBodyLimit = 8192;
constexpr int kDefaultImportDays = 90;
constexpr int kMaxImportDays = 365;
constexpr int kDefaultTradesPage = 25;
constexpr int kMaxTradesPage = 100;

// A request without since_days leaves it at 0, which importWindowDays turns into the default
// window.
struct importRequest {
  std::string agentSlug;
  std::string connectionID;
  std::int64_t sinceDays = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("agent_slug", &importRequest::agentSlug),
                      Field("connection_id", &importRequest::connectionID),
                      Field("since_days", &importRequest::sinceDays));
};

// The counts are filled in whether or not the import failed. The error field is left out when
// empty, so its presence is what tells the caller that the import failed.
struct importAnswer {
  int considered = 0;
  int imported = 0;
  int alreadyPresent = 0;
  int skippedOpen = 0;
  int skippedUnusable = 0;
  int failed = 0;
  base::Time since;
  int windowDays = 0;
  std::string error;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("considered", &importAnswer::considered), Field("imported", &importAnswer::imported),
      Field("already_present", &importAnswer::alreadyPresent),
      Field("skipped_open", &importAnswer::skippedOpen),
      Field("skipped_unusable", &importAnswer::skippedUnusable),
      Field("failed", &importAnswer::failed), Field("since", &importAnswer::since),
      Field("window_days", &importAnswer::windowDays),
      Field("error", &importAnswer::error, base::json::kOmitEmpty));
};

struct agentTradesResponse {
  std::string slug;
  std::vector<agenttrades::Row> trades;
  // -1 means there is no further page; handleAgentTrades overwrites it only when more signals
  // remain.
  std::int64_t nextOffset = -1;
  std::int64_t total = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("slug", &agentTradesResponse::slug), Field("trades", &agentTradesResponse::trades),
      Field("next_offset", &agentTradesResponse::nextOffset),
      Field("total", &agentTradesResponse::total));
};

// The "offset" query value: absent or empty is 0; otherwise a decimal integer, optionally
// signed, that fits an int. nullopt for anything else.
std::optional<int> parseOffset(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return 0;
  std::string_view s = *raw;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it is refused, not read as 0.
  if (s.empty()) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checked after each digit, so n is at most the int maximum before the next multiplication and
    // a long run of digits cannot overflow the long long.
    if (n > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(negative ? -n : n);
}

}  // namespace

// Zero and negative values give 90 days, 30 stays 30, and 1000 is cut to 365. The minimum is taken
// in 64 bits before the cast; narrowing first could turn a huge value into a small or negative
// window.
int importWindowDays(std::int64_t since_days) {
  if (since_days <= 0) return kDefaultImportDays;
  return static_cast<int>(std::min<std::int64_t>(since_days, kMaxImportDays));
}

net::Response localAPI::handleImportHistory(const net::HandlerContext& hc,
                                            const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.history == nullptr) return plainError("history import unavailable", 503);
  // Stays empty for an oversized body as well as for one that does not decode, so the single check
  // below covers both.
  std::optional<importRequest> in;
  if (req.body.size() <= kImportBodyLimit) {
    if (auto decoded = base::json::Unmarshal<importRequest>(req.body)) in = std::move(*decoded);
  }
  // Trimming serves only the blank test; the importer receives both values as they were sent.
  if (!in || base::TrimSpace(in->agentSlug).empty() || base::TrimSpace(in->connectionID).empty()) {
    return plainError("bad request", 400);
  }
  const int days = importWindowDays(in->sinceDays);
  // The venue's clock: while a tape is replayed, the window is counted from the recorded time.
  const base::Time since = broker::VenueNow().AddDate(0, 0, -days);
  // Built on the request's own context, so the import is bounded by that context as well as by the
  // ten minutes.
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kImportLimit);
  auto [summary, err] = deps_.history->ImportHistory(ctx, in->agentSlug, in->connectionID, since);
  cancel();
  importAnswer out{.considered = summary.Considered,
                   .imported = summary.Imported,
                   .alreadyPresent = summary.AlreadyPresent,
                   .skippedOpen = summary.SkippedOpen,
                   .skippedUnusable = summary.SkippedUnusable,
                   .failed = summary.Failed,
                   .since = since,
                   .windowDays = days};
  // An importer error does not replace the answer: the counts, the start of the window and its
  // length still go out beside the error text.
  if (err) {
    logf("history import failed for %s on %s: %v", in->agentSlug, in->connectionID, err);
    out.error = err.Text();
    // A failure always says so, also when the importer left its text empty.
    if (out.error.empty()) out.error = "history import failed";
  }
  return writeJSON(out);
}

net::Response localAPI::handleAgentTrades(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "GET") return plainError("method not allowed", 405);
  const std::string slug(base::TrimSpace(queryValue(hc.RawQuery(), "slug").value_or("")));
  if (slug.empty()) return plainError("slug is required", 400);
  if (deps_.client == nullptr) return plainError("agent history unavailable", 503);
  const std::optional<int> offset = parseOffset(queryValue(hc.RawQuery(), "offset"));
  // parseOffset accepts a minus sign, so "-3" parses and is refused here, with the same answer as
  // text that is no number.
  if (!offset || *offset < 0) return plainError("bad offset", 400);
  const int limit = std::min(queryLimit(hc, kDefaultTradesPage), kMaxTradesPage);

  auto page = deps_.client->AgentSignalsPageAt(hc.Ctx(), slug, limit, *offset);
  if (!page) {
    const base::Error& err = page.error();
    const auto* status = base::As<zelvor::StatusError>(err);
    // The client can report an unknown agent as ErrNotFound or as a status error carrying 404;
    // both become a 404 here. Other failures are logged in detail and answered with a general 502.
    if (base::Is(err, zelvor::ErrNotFound) || (status != nullptr && status->Status == 404)) {
      return plainError("agent not found", 404);
    }
    logf("agent trades for %s failed: %v", slug, err);
    return plainError("could not load agent trades", 502);
  }
  agentTradesResponse out{.slug = slug, .total = page->Total};
  // Signals, not rows, move the offset: a signal that gives no row is still behind us.
  const std::int64_t count = static_cast<std::int64_t>(page->Items.size());
  // With a total of 80, offset 50 and 25 signals give 75; the next page holds 5, reaches 80 and
  // leaves -1. An empty page also ends the paging, since its next offset would equal the current
  // one and a caller following it would ask for the same page forever.
  if (count > 0 && *offset + count < page->Total) out.nextOffset = *offset + count;
  out.trades = agenttrades::Rows(page->Items);
  // The fills are an addition to rows already built: without a trade log the page is still
  // answered, just without them.
  if (deps_.tradeLog != nullptr) {
    agenttrades::AttachFollowerFills(out.trades, slug, deps_.tradeLog->Recent(0));
  }
  return writeJSON(out);
}

}  // namespace zelvor::controlapi
