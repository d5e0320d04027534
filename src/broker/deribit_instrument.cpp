#include "broker/deribit_instrument.h"

#include "base/format.h"
#include "base/strings.h"
#include "options/deribit_names.h"

namespace zelvor::broker {

base::Result<std::string> DeribitOrderInstrument(const OrderRequest& req) {
  if (auto valid = req.ValidateOptions(); !valid) return base::Unexpected(valid.error());
  const bool namesOption = options::IsDeribitOptionName(req.Symbol);
  if (!req.IsOptions()) {
    if (namesOption) {
      return base::Unexpected(base::Errorf(
          "an option order must carry its contract fields (right, strike, expiry): %q was sent "
          "as a plain order",
          req.Symbol));
    }
    return req.Symbol;
  }
  const std::string currency = options::DeribitCurrencyForSymbol(req.Symbol);
  if (currency.empty()) {
    return base::Unexpected(base::Errorf("no Deribit options book for symbol %q", req.Symbol));
  }
  // ValidateOptions has made sure both contract fields are there.
  auto built = options::BuildDeribitOptionName(currency, *req.ExpiryDate, *req.Strike,
                                               req.OptionType == "call");
  if (!built) return built;
  if (!namesOption || base::EqualFold(req.Symbol, *built)) return built;
  return base::Unexpected(
      base::Errorf("order symbol %q disagrees with its strike/expiry/right, which build %q",
                   req.Symbol, *built));
}

}  // namespace zelvor::broker
