// Helpers of the spot connectors, whose venues keep coin balances rather than positions: the
// check of an order's side and type, the base coin of a pair and the cap of a sell to the free
// balance of that coin, and the refusal of a stop move by the symbol alone. (A holding's stop
// moves through the one stop-move engine, broker/stop_move.h.)
//
// A spot sell usually sells coins the app bought earlier, and many venues take the purchase
// fee in the bought coin, so the wallet holds a little less than the app's record says. A sell
// of the recorded size would then be refused for want of balance; selling what is free instead
// closes the holding. A larger shortfall is not the fee: the sell goes out as asked and the
// venue decides.
//
// Thread-safety: pure functions (CapSellToFree and BuyFeeInCoin write log lines).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/types.h"
#include "broker/verdicts.h"

namespace zelvor::broker {

// The largest shortfall, as a fraction of the quantity, that CapSellToFree puts down to a fee.
inline constexpr double kSpotFeeShortfall = 0.01;

// Refuses, before anything is sent, an order whose side is not "buy" or "sell" or whose type is
// none of the contract's (both compared lower-cased): "<venue>: refusing an order whose side is
// ..." or "<venue>: refusing an order of type ...". A wrong order is worse than a refusal.
base::Result<void> CheckSpotOrderSideAndType(std::string_view venue, const OrderRequest& req);

// The symbol without the first of the quote suffixes (in the order given) that it ends with
// and is longer than; the symbol itself when none does ("ETHBTC" -> "ETH", "USDT" -> "USDT").
std::string SpotBaseCoin(std::string_view symbol, std::span<const std::string_view> quotes);

// One fee a venue charged on a fill: the amount (decimal text) and the coin it was taken in.
struct SpotFee {
  std::string Amount;
  std::string Coin;
};

// The fees taken in coin (compared ignoring case and surrounding blanks), summed exactly; 0
// when there are none or they do not add up to more than 0. What a buy paid in the coin it
// bought never reached the account.
double FeeInCoin(std::span<const SpotFee> fees, std::string_view coin);

// How the fee of a filled buy is read: from the order's trades (fee: what they took in the coin
// bought), and failing that from the account (free: the coin's free balance now).
struct BuyFeeReads {
  std::string_view logTag;  // "BINANCE_SPOT", in the log lines
  std::string_view symbol;
  std::string_view orderID;
  double filled = 0;
  std::function<base::Result<double>(const base::Context&)> fee;
  std::function<base::Result<double>(const base::Context&)> free;
  // The highest fee the venue charges a spot buy, as a share of the fill: what a fee that can be
  // read from neither is taken to be.
  double maxFeeRate = 0;
};
// Reads of the trades made before falling back to the account, and the pause between two.
inline constexpr int kBuyFeeReads = 3;
inline constexpr base::Duration kBuyFeeReadPause = base::Second;

// What a filled buy paid in the coin it bought, which never reached the account: read from the
// order's trades, again (kBuyFeeReads, kBuyFeeReadPause apart on clock) while they cannot be
// read; when they never can, the part of the fill the account does not show (filled less a free
// balance below it), and when the account cannot bound it either (it held the coin before, or
// could not be read), the most the venue charges (maxFeeRate of the fill), so that the holding,
// its stop and its close are never sized above what arrived (logged).
double BuyFeeInCoin(const base::Context& ctx, const BuyFeeReads& reads, const ReadbackClock& clock);

// The quantity a sell of symbol sends, given the free balance of its base coin: free when the
// wallet is short by at most max_shortfall of the quantity (logged as "[<tag>] <symbol> sell of
// <q> capped to the free balance <free> (fee taken in the bought coin)"), else the quantity as
// asked, also when the balance could not be read or is not above 0.
double CapSellToFree(std::string_view log_tag, std::string_view symbol, double quantity,
                     const base::Result<double>& free, double max_shortfall = kSpotFeeShortfall);

// ModifyTPSL of a spot book: a take-profit never rests there (ErrBlindVenueTakeProfitSkipped),
// and a holding's stop moves only with the holding's size and recorded stop, through the
// stop-move engine (execution's ReplaceProtection), never by the symbol alone
// (ErrBlindVenueSizeRequired). Neither level asked is success. Nothing is sent.
base::Result<void> SpotModifyTPSL(std::optional<double> take_profit,
                                  std::optional<double> stop_loss);

// One coin of an account: what is free to trade and what resting orders lock (a stop of the
// user's own among them).
struct CoinBalance {
  double Free = 0;
  double Locked = 0;
  // All the account holds of the coin.
  double Held() const { return Free + Locked; }
};

// Offered by a connector whose account holds coins rather than positions: all it holds of the
// base coin of symbol, free and locked alike. A holding the user states where the venue shows no
// position (an adoption) is bounded by it; the free balance alone would read a holding whose
// stop rests at the venue as none.
class CoinHoldingReader {
 public:
  virtual ~CoinHoldingReader() = default;
  virtual base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) = 0;
};

}  // namespace zelvor::broker
