// Two connections of one exchange account, on a venue that keeps one stop and take-profit for the
// account's whole position of a leg (Bybit linear's trading stop): each connection's entry moves
// the levels of the position both hold, so the two cannot keep their stops apart. An entry on a
// leg that another connection of the same account holds is refused before anything is sent; the
// venue's account id tells two connections of one account from two accounts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/twin_store.h"

namespace zelvor::poller {

std::string Poller::sharedLegRefusal(const base::Context& ctx, exec::Executor& executor,
                                     const std::string& connection, const std::string& symbol,
                                     const std::string& side, std::string_view what) {
  auto* mine = dynamic_cast<exec::PositionAccountReader*>(&executor);
  if (mine == nullptr || !Twins || connection.empty()) return "";
  // Another connection's leg of the market under any spelling of it (one booked before every road
  // named markets keeps the spelling it was booked under).
  std::vector<store::Twin> others;
  std::optional<MarketNames> names;
  for (const store::Twin& t : Twins->All()) {
    if (t.ConnectionID.empty() || t.ConnectionID == connection || t.Side != side) continue;
    if (!names) names = namesOf(ctx, executor).value_or(MarketNames());
    if ((*names)(t.Symbol) != (*names)(symbol)) continue;
    others.push_back(t);
  }
  if (others.empty()) return "";
  const base::Result<std::optional<std::string>> account = mine->PositionAccount(ctx);
  // The venue keeps each connection's protection apart: nothing to compare.
  if (account && !*account) return "";
  const std::string venue = venueName(executor.Venue());
  for (const store::Twin& t : others) {
    std::shared_ptr<exec::Executor> theirs = executorForTwin(t);
    if (!theirs || theirs->Venue() != executor.Venue()) continue;
    auto* reader = dynamic_cast<exec::PositionAccountReader*>(theirs.get());
    if (reader == nullptr) continue;
    base::Error unread = account ? base::Error() : account.error();
    base::Result<std::optional<std::string>> other;
    if (!unread) {
      other = reader->PositionAccount(ctx);
      if (!other) unread = other.error();
    }
    if (unread) {
      return base::Sprintf(
          "%s keeps one stop and take-profit for the whole %s %s position of an account, and "
          "this app holds that leg on connection %s; whether connection %s trades the same "
          "account could not be read (%v), so this position was NOT %s -- try again once %s "
          "answers",
          venue, side, symbol, t.ConnectionID, connection, unread, what, venue);
    }
    if (*other && **other == **account) {
      return base::Sprintf(
          "connection %s trades the same %s account as connection %s, which holds this app's %s "
          "%s position, and %s keeps one stop and take-profit for the whole position of an "
          "account: this one would move the other position's stop, so it was NOT %s -- close "
          "that position first, or trade %s from another account",
          connection, venue, t.ConnectionID, side, symbol, venue, what, symbol);
    }
  }
  return "";
}

}  // namespace zelvor::poller
