// Deribit's public delivery prices: what a cash-settled option settles at.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"

namespace zelvor::broker::deribit {
namespace {

namespace json = base::json;

struct deliveryPrice {
  std::string Date;
  double Price = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("date", &deliveryPrice::Date),
                      json::Field("delivery_price", &deliveryPrice::Price));
};

struct deliveryPrices {
  std::vector<deliveryPrice> Data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("data", &deliveryPrices::Data));
};

}  // namespace

base::Result<double> DeribitConnector::GetDeliveryPrice(const base::Context& ctx,
                                                        std::string_view index_name,
                                                        base::Time date) {
  const std::string index = base::ToLower(base::TrimSpace(index_name));
  if (index.empty()) {
    return base::Unexpected(base::NewError("deribit: delivery price requires an index name"));
  }
  const std::string day = date.UTC().Format("2006-01-02");
  deliveryPrices answer;
  base::Result<void> r = call(ctx, "/api/v2/public/get_delivery_prices",
                              {{"index_name", index}, {"offset", "0"}, {"count", "50"}}, false,
                              [&](std::string_view raw) -> base::Result<void> {
                                auto decoded = json::Unmarshal<deliveryPrices>(raw);
                                if (!decoded) return base::Unexpected(decoded.error());
                                answer = std::move(*decoded);
                                return {};
                              });
  if (!r) return base::Unexpected(r.error());
  for (const deliveryPrice& p : answer.Data) {
    if (p.Date != day) continue;
    if (p.Price > 0) return p.Price;
    break;
  }
  return base::Unexpected(base::Errorf("%w: %s %s", ErrDeribitNoDeliveryPrice, index, day));
}

}  // namespace zelvor::broker::deribit
