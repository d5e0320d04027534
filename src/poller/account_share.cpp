/*
 * Sums what other connections' records hold on one exchange account, so a caller can tell how much
 * of a holding is already spoken for. otherConnectionsShare does the filtering and the other two
 * functions build on it: otherCoinClaims lowers its sum by what the records' own stops sold, and
 * OthersRecordedOnAccount falls back to a plain count when it fails. Nothing is kept between
 * calls.
 */
#include "poller/account_share.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/format.h"

namespace zelvor::poller {

namespace {

// Whether the two connections reach their venue at two addresses, which makes them two accounts;
// false where either cannot say.
bool reachedElsewhere(const base::Context& ctx, exec::Executor& mine, exec::Executor* theirs) {
  auto* a = dynamic_cast<exec::VenueAddressReader*>(&mine);
  // The cast of a null theirs gives null, so a connection without an executor comes out as not
  // elsewhere and its twin stays counted.
  auto* b = dynamic_cast<exec::VenueAddressReader*>(theirs);
  if (a == nullptr || b == nullptr) return false;
  base::Result<std::string> here = a->VenueAddress(ctx);
  base::Result<std::string> there = b->VenueAddress(ctx);
  return here && there && !here->empty() && !there->empty() && *here != *there;
}

}  // namespace

base::Result<OtherConnectionsShare> otherConnectionsShare(
    const base::Context& ctx, exec::Executor& mine, std::string_view connection,
    const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of) {
  OtherConnectionsShare out;
  auto* my_reader = dynamic_cast<exec::PositionAccountReader*>(&mine);
  std::optional<base::Result<std::optional<std::string>>> my_account;
  for (const store::Twin& t : legs) {
    if (t.ConnectionID.empty() || t.ConnectionID == connection) continue;
    std::shared_ptr<exec::Executor> theirs = executor_of(t);
    // A connection whose executor cannot be built now is still a key of some account: where it
    // trades the same venue, its record may be of this account.
    if (theirs && theirs->Venue() != mine.Venue()) continue;
    auto* their_reader =
        theirs ? dynamic_cast<exec::PositionAccountReader*>(theirs.get()) : nullptr;
    if (my_reader != nullptr && their_reader != nullptr) {
      // Read at the first leg that needs comparing and reused for later ones, so legs that need no
      // comparison cost no account read.
      if (!my_account) my_account = my_reader->AccountOf(ctx);
      if (!*my_account) {
        return base::Unexpected(base::Errorf("which %s account connection %s trades: %w",
                                             mine.Venue(), connection, my_account->error()));
      }
      base::Result<std::optional<std::string>> other = their_reader->AccountOf(ctx);
      if (!other) {
        return base::Unexpected(base::Errorf("which %s account connection %s trades: %w",
                                             mine.Venue(), t.ConnectionID, other.error()));
      }
      // The dereferences unwrap the cache, the Result and the optional name. Names "A" and "B"
      // drop the twin; equal names, or a missing one, go on to the address test.
      if (**my_account && *other && ***my_account != **other) continue;
    }
    if (reachedElsewhere(ctx, mine, theirs.get())) continue;
    // A size that is not finite and positive adds nothing here, yet its twin is still listed
    // below, so qty alone does not show that such a record exists.
    if (std::isfinite(t.Qty) && t.Qty > 0) out.qty += t.Qty;
    out.twins.push_back(t);
    if (std::find(out.connections.begin(), out.connections.end(), t.ConnectionID) ==
        out.connections.end()) {
      out.connections.push_back(t.ConnectionID);
    }
  }
  return out;
}

base::Result<OtherConnectionsShare> otherCoinClaims(
    const base::Context& ctx, exec::Executor& mine, std::string_view connection,
    const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of) {
  base::Result<OtherConnectionsShare> share =
      otherConnectionsShare(ctx, mine, connection, legs, executor_of);
  if (!share) return share;
  for (const store::Twin& t : share->twins) {
    std::shared_ptr<exec::Executor> their = executor_of(t);
    auto* stops = dynamic_cast<exec::OwnStopFillProber*>(their.get());
    if (stops == nullptr || t.ProtectOrderID.empty()) continue;
    const exec::OwnStopFillStatus st =
        stops->OwnStopFill(ctx, t.Symbol, t.ProtectOrderID, t.OpenedAt);
    if (st.known && (st.filled || st.filledQty > 0)) {
      // A twin of 0.02 whose stop sold 0.005 still claims 0.015. The cap keeps a reported fill of
      // 0.03 from eating into another record's claim.
      share->qty -= std::min(t.Qty, st.filled ? t.Qty : st.filledQty);
    }
  }
  share->qty = std::max(0.0, share->qty);
  return share;
}

double OthersRecordedOnAccount(
    const base::Context& ctx, exec::Executor& mine, std::string_view connection,
    const std::vector<store::Twin>& legs,
    const std::function<std::shared_ptr<exec::Executor>(const store::Twin&)>& executor_of) {
  if (base::Result<OtherConnectionsShare> share =
          otherConnectionsShare(ctx, mine, connection, legs, executor_of)) {
    return share->qty;
  }
  // The failed call returned no partial sum, so counting restarts without executors: twins on
  // other venues count too, and the result errs high.
  double qty = 0;
  for (const store::Twin& t : legs) {
    if (!t.ConnectionID.empty() && t.ConnectionID != connection && std::isfinite(t.Qty) &&
        t.Qty > 0) {
      qty += t.Qty;
    }
  }
  return qty;
}

}  // namespace zelvor::poller
