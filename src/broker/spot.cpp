#include "broker/spot.h"

#include "base/log.h"

namespace zelvor::broker {

namespace {

// The largest shortfall a purchase fee taken in the bought coin explains.
constexpr double kFeeShortfall = 0.01;

}  // namespace

std::string SpotBaseCoin(std::string_view symbol, std::span<const std::string_view> quotes) {
  for (std::string_view quote : quotes) {
    if (symbol.size() > quote.size() && symbol.ends_with(quote)) {
      return std::string(symbol.substr(0, symbol.size() - quote.size()));
    }
  }
  return std::string(symbol);
}

double CapSellToFree(std::string_view log_tag, std::string_view symbol, double quantity,
                     const base::Result<double>& free) {
  // A quantity that is not a positive number is left for the sizing to refuse.
  if (!(quantity > 0) || !free || !(*free > 0) || quantity <= *free) return quantity;
  if ((quantity - *free) / quantity > kFeeShortfall) return quantity;
  base::Logf("[%s] %s sell of %v capped to the free balance %v (fee taken in the bought coin)",
             log_tag, symbol, quantity, *free);
  return *free;
}

}  // namespace zelvor::broker
