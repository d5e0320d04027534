// The public order-book request that the OKX spot and xperp connectors share: an unsigned GET of
// "/api/v5/market/books" for 20 levels a side, with neither a signature nor the demo-trading
// header (the book is public and the same on both networks). Internal to the module.
//
// Thread-safety: a pure function of its arguments; the client serves concurrent requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "broker/liquidity/book.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// The size of one level in base units from the venue's size text; a failure leaves the level
// out.
using okxBookSizeFn = std::function<base::Result<double>(std::string_view size)>;

// The first book row of instID at baseURL. Failure texts begin with venue ("okx_spot
// orderbook http 503: ..."); a level whose price or size does not convert is left out and the
// others keep the venue's order.
base::Result<liquidity::FetchedBook> fetchOKXBook(const base::Context& ctx,
                                                  const net::Client& client,
                                                  const std::string& baseURL,
                                                  std::string_view venue, const std::string& instID,
                                                  const okxBookSizeFn& size);

}  // namespace zelvor::broker::okx
