/*
 * Fetches one public order book and turns its text levels into finite numbers. The answer is
 * decoded in two stages, first the envelope and then the rows inside its data, and each stage has
 * its own failure text. The price is parsed here, while the size goes through the caller's
 * function, because its unit depends on the product.
 */
#include "broker/okx/book.h"

#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "broker/verdicts.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace {

namespace json = base::json;

// Data stays raw text so that Code is judged first: a refusal such as code 51001, which carries no
// rows, is reported by its code and message and not as a parse failure.
struct okxPublicBookEnvelope {
  std::string Code;
  std::string Msg;
  json::RawMessage Data;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &okxPublicBookEnvelope::Code),
                      json::Field("msg", &okxPublicBookEnvelope::Msg),
                      json::Field("data", &okxPublicBookEnvelope::Data));
};

struct okxPublicBookRow {
  std::vector<std::vector<std::string>> Asks;
  std::vector<std::vector<std::string>> Bids;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("asks", &okxPublicBookRow::Asks),
                                                      json::Field("bids", &okxPublicBookRow::Bids));
};

}  // namespace

base::Result<liquidity::FetchedBook> fetchOKXBook(const base::Context& ctx,
                                                  const net::Client& client,
                                                  const std::string& baseURL,
                                                  std::string_view venue, const std::string& instID,
                                                  const okxBookSizeFn& size) {
  net::Request req;
  req.method = "GET";
  req.url = baseURL + "/api/v5/market/books?instId=" + net::QueryEscape(instID) + "&sz=20";
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("%s orderbook fetch: %w", venue, resp.error()));
  if (resp->status != 200) {
    return base::Unexpected(base::Errorf("%s orderbook http %d: %s", venue, resp->status,
                                         truncateVenueBody(resp->body)));
  }
  auto env = json::Unmarshal<okxPublicBookEnvelope>(resp->body);
  if (!env) return base::Unexpected(base::Errorf("%s orderbook parse: %w", venue, env.error()));
  if (env->Code != "0") {
    return base::Unexpected(base::Errorf("%s orderbook code %s: %s", venue, env->Code, env->Msg));
  }
  auto rows = json::Unmarshal<std::vector<okxPublicBookRow>>(env->Data.Text());
  // The text ends in the decoder's error, or in <nil> when the array was valid but empty.
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("%s orderbook: no book row: %v", venue,
                                         rows ? std::string("<nil>") : rows.error().Text()));
  }
  auto levels = [&](const std::vector<std::vector<std::string>>& in) {
    std::vector<liquidity::Level> out;
    for (const auto& l : in) {
      // Price and size are the first two entries, so a shorter level has nothing to read; further
      // entries are ignored.
      if (l.size() < 2) continue;
      // "NaN" and "Inf" read as numbers, and a NaN level would pass every comparison the gate
      // makes; no venue means one as a price or a size.
      auto px = base::ParseFloat(l[0]);
      // An empty price text fails to parse, while "Inf" parses but is not finite; either drops
      // this level and keeps the rest.
      if (!px || !std::isfinite(*px)) continue;
      auto qty = size(l[1]);
      if (!qty || !std::isfinite(*qty)) continue;
      out.push_back(liquidity::Level{.Price = *px, .Qty = *qty});
    }
    return out;
  };
  liquidity::FetchedBook out;
  out.Snapshot.Bids = levels(rows->front().Bids);
  out.Snapshot.Asks = levels(rows->front().Asks);
  // Local time once the answer has been converted, not a time given by the venue.
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::okx
