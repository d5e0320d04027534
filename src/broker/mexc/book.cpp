// The public order book of a MEXC futures contract, the liquidity gate's view of the venue's
// depth. The venue sizes its book in whole contracts; every level is turned into base units.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "broker/mexc/mexc.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {

namespace {

namespace json = base::json;

struct mexcDepthData {
  std::vector<std::vector<json::RawMessage>> Bids;
  std::vector<std::vector<json::RawMessage>> Asks;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("bids", &mexcDepthData::Bids),
                                                      json::Field("asks", &mexcDepthData::Asks));
};

struct mexcDepthAnswer {
  bool Success = false;
  std::int64_t Code = 0;
  std::string Message;
  mexcDepthData Data;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("success", &mexcDepthAnswer::Success),
                      json::Field("code", &mexcDepthAnswer::Code),
                      json::Field("message", &mexcDepthAnswer::Message),
                      json::Field("data", &mexcDepthAnswer::Data));
};

// Levels in the venue's order; one that does not read, or whose price or size is not above 0,
// is dropped.
std::vector<liquidity::Level> mexcLevels(const std::vector<std::vector<json::RawMessage>>& rows,
                                         const MEXCContract& contract) {
  std::vector<liquidity::Level> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::optional<liquidity::ContractLevel> l = liquidity::ParseContractLevel(row);
    if (!l) continue;
    const double qty = mexcBaseUnits(l->Contracts, contract);
    if (!(l->Price > 0) || !(qty > 0)) continue;
    out.push_back({l->Price, qty});
  }
  return out;
}

}  // namespace

base::Result<liquidity::FetchedBook> MEXCConnector::FetchBook(const base::Context& ctx,
                                                              const std::string& symbol) {
  auto venueSymbol = MEXCSymbol(symbol);
  if (!venueSymbol) return base::Unexpected(venueSymbol.error());
  auto contract = Contract(ctx, *venueSymbol);
  if (!contract) return base::Unexpected(base::Errorf("mexc orderbook: %w", contract.error()));

  // The book is public: it takes neither the signed request path nor its headers.
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/api/v1/contract/depth/" + net::PathEscape(*venueSymbol);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("mexc orderbook fetch: %w", resp.error()));
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("mexc orderbook http %d: %s", resp->status, truncateVenueBody(resp->body)));
  }
  auto answer = json::Unmarshal<mexcDepthAnswer>(resp->body);
  if (!answer) return base::Unexpected(base::Errorf("mexc orderbook parse: %w", answer.error()));
  if (answer->Code != 0 || !answer->Success) {
    return base::Unexpected(
        base::Errorf("mexc orderbook code %d: %s", answer->Code, answer->Message));
  }
  liquidity::FetchedBook out;
  out.Snapshot.Bids = mexcLevels(answer->Data.Bids, *contract);
  out.Snapshot.Asks = mexcLevels(answer->Data.Asks, *contract);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::mexc
