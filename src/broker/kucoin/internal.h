// Decoding of the KuCoin futures answers shared by the connector's files. Internal to the
// module. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/kucoin/kucoin.h"

namespace zelvor::broker::kucoin {

// The "data" of an answer is empty or JSON null.
bool kuCoinNoData(std::string_view data);

// A position row, or the first field of the wrong kind.
base::Result<KuCoinPositionRow> decodeKuCoinPositionRow(std::string_view data);
base::Result<std::vector<KuCoinPositionRow>> decodeKuCoinPositionRows(std::string_view data);
base::Result<kuCoinOrderRow> decodeKuCoinOrderRow(std::string_view data);
// The "items" of a listing page.
base::Result<std::vector<kuCoinOrderRow>> decodeKuCoinPage(std::string_view data);

// A Unix-millisecond stamp as a time; the zero time when not above 0.
base::Time kuCoinTime(std::int64_t ms);

}  // namespace zelvor::broker::kucoin
