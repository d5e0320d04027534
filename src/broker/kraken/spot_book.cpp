// The public order book of a Kraken spot pair, the liquidity gate's view of the venue's depth.
// The venue answers under its own name of the pair (XXBTZUSD for XBTUSD), so the one member
// of the result is read whatever its key.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/kraken/spot.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

namespace {

namespace json = base::json;

// Cells stay raw because one row mixes types: price and volume come as strings, the time after
// them as a number. Decoding whole rows as strings would fail on that number.
struct krakenSpotDepth {
  std::vector<std::vector<json::RawMessage>> Asks;
  std::vector<std::vector<json::RawMessage>> Bids;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("asks", &krakenSpotDepth::Asks),
                                                      json::Field("bids", &krakenSpotDepth::Bids));
};

}  // namespace

// Turns one side's rows into levels, keeping their order. A row that cannot be read is skipped
// without failing the book, so a side can come back shorter than it was sent, or empty.
std::vector<liquidity::Level> parseKrakenDepthLevels(
    const std::vector<std::vector<json::RawMessage>>& rows) {
  std::vector<std::vector<std::string>> texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    // Only a JSON string is accepted: ["65001.5","0.25"] is kept, while [65002,"1"] is skipped for
    // its numeric price.
    auto price = json::Unmarshal<std::string>(row[0].Text());
    auto volume = json::Unmarshal<std::string>(row[1].Text());
    if (!price || !volume) continue;
    texts.push_back({std::string(base::TrimSpace(*price)), std::string(base::TrimSpace(*volume))});
  }
  return liquidity::ParseStringLevels(texts);
}

base::Result<liquidity::FetchedBook> KrakenSpotConnector::FetchBook(const base::Context& ctx,
                                                                    const std::string& symbol) {
  // " btcusd " becomes XBTUSD. A blank symbol becomes empty and is refused before any request is
  // sent.
  const std::string pair = normalizeKrakenSpotPair(symbol);
  if (pair.empty()) return base::Unexpected(base::NewError("kraken_spot: symbol required"));
  auto result = doPublic(ctx, "/0/public/Depth", "pair=" + net::QueryEscape(pair) + "&count=100");
  if (!result) return base::Unexpected(base::Errorf("kraken_spot depth: %w", result.error()));
  auto doc = json::Parse(*result);
  // A parsed array has no members to read, so it is turned into an error here and leaves through
  // the same check as malformed JSON.
  if (doc && !doc->IsObject())
    doc = base::Unexpected(base::NewError("the result is not an object"));
  if (!doc) return base::Unexpected(base::Errorf("kraken_spot depth parse: %w", doc.error()));
  // Must come before front() below, which needs at least one member.
  if (doc->Members().empty()) {
    return base::Unexpected(base::Errorf("kraken_spot depth: empty result for %s", pair));
  }
  auto depth = json::FromValue<krakenSpotDepth>(doc->Members().front().value);
  if (!depth) return base::Unexpected(base::Errorf("kraken_spot depth parse: %w", depth.error()));
  liquidity::FetchedBook out;
  out.Snapshot.Bids = parseKrakenDepthLevels(depth->Bids);
  out.Snapshot.Asks = parseKrakenDepthLevels(depth->Asks);
  // Stamped with the local clock after the answer is read; the times inside the rows are not used.
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::kraken
