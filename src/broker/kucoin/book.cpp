// The public order book of a KuCoin perpetual, the liquidity gate's view of the venue's depth.
// The venue sizes its book in whole contracts; the gate walks base-coin quantities, so every
// level is converted with the contract's multiplier.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "broker/kucoin/kucoin.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

struct kuCoinDepthData {
  std::vector<std::vector<json::RawMessage>> Bids;
  std::vector<std::vector<json::RawMessage>> Asks;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("bids", &kuCoinDepthData::Bids),
                                                      json::Field("asks", &kuCoinDepthData::Asks));
};

struct kuCoinDepthAnswer {
  std::string Code;
  kuCoinDepthData Data;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("code", &kuCoinDepthAnswer::Code), json::Field("data", &kuCoinDepthAnswer::Data));
};

// Levels in the venue's order; a level of zero contracts stays, as the venue sent it.
std::vector<liquidity::Level> kuCoinLevels(const std::vector<std::vector<json::RawMessage>>& rows,
                                           const KuCoinContract& contract) {
  std::vector<liquidity::Level> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::optional<liquidity::ContractLevel> l = liquidity::ParseContractLevel(row);
    if (!l) continue;
    out.push_back({l->Price, kuCoinBaseUnits(l->Contracts, contract)});
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<KuCoinConnector>> NewKuCoinPublicConnector(
    std::string baseURL, const std::vector<KuCoinOption>& options) {
  return newKuCoinConnector("", "", "", std::move(baseURL), options);
}

base::Result<liquidity::FetchedBook> KuCoinConnector::FetchBook(const base::Context& ctx,
                                                                const std::string& symbol) {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  auto contract = Contract(ctx, KuCoinSymbolReverse(*code).first);
  if (!contract) return base::Unexpected(base::Errorf("kucoin orderbook: %w", contract.error()));

  // The book is public: no key, no signature.
  net::Request req;
  req.method = "GET";
  req.url = o_.baseURL + "/api/v1/level2/depth20?symbol=" + net::QueryEscape(*code);
  auto resp = o_.client->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("kucoin orderbook fetch: %w", resp.error()));
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("kucoin orderbook http %d: %s", resp->status, truncateVenueBody(resp->body)));
  }
  auto answer = json::Unmarshal<kuCoinDepthAnswer>(resp->body);
  if (!answer) return base::Unexpected(base::Errorf("kucoin orderbook parse: %w", answer.error()));
  if (!answer->Code.empty() && answer->Code != "200000") {
    return base::Unexpected(base::Errorf("kucoin orderbook code %s", answer->Code));
  }
  liquidity::FetchedBook out;
  out.Snapshot.Bids = kuCoinLevels(answer->Data.Bids, *contract);
  out.Snapshot.Asks = kuCoinLevels(answer->Data.Asks, *contract);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::kucoin
