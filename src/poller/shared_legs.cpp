// Two connections of one exchange account share what the venue holds of the account, and the
// app keeps a twin per connection. Where the venue keeps one stop and take-profit for the account's
// whole position of a leg (Bybit linear's trading stop), each connection's entry on that leg moves
// the levels of the position both hold, so the two cannot keep their stops apart. Where an entry
// against a held position is netted (a venue that nets one position per market, and the
// opposing-side rule on every venue that does not hold both sides at once, a hedge-mode account
// included), an entry on the other side of a leg that another connection holds reduces that
// connection's position: its twin would name more than the venue holds, and the new twin a
// position that does not exist. Both are refused before anything is sent; the venue's account id
// tells two connections of one account from two accounts, and where the venue names no account,
// what this connection's account holds of the other side does. And while an order of this app
// may rest on a leg for more than the app holds of it (leg_overhang.h), no entry adds to that leg.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "exec/executor.h"
#include "poller/app_orders.h"
#include "poller/leg_overhang.h"
#include "poller/poller.h"
#include "poller/resent_entry.h"
#include "poller/twin_close.h"
#include "store/order_intents.h"
#include "store/twin_store.h"

namespace zelvor::poller {

std::string Poller::sharedLegRefusal(const base::Context& ctx, exec::Executor& executor,
                                     const std::string& connection, const std::string& symbol,
                                     const std::string& side, std::string_view what) {
  auto* mine = dynamic_cast<exec::PositionAccountReader*>(&executor);
  if (mine == nullptr || !Twins || connection.empty()) return "";
  // An order of this app that may close more of the leg than this app holds of it closes part of
  // this position too, whoever's it is. Not on an account of coins: a stop there sells only the
  // coins it locked.
  auto* shorts = dynamic_cast<exec::ShortHoldingReporter*>(&executor);
  if (shorts == nullptr || shorts->CanHoldShort(ctx, symbol)) {
    std::optional<store::RestingAccount> account;
    auto accountOf = [&] {
      if (!account) account = AccountOfConnection(ctx, executor);
      return *account;
    };
    // Another connection's executor, on this venue and possibly this account.
    auto mayShare = [&](const std::shared_ptr<exec::Executor>& theirs) {
      return !theirs || (theirs->Venue() == executor.Venue() &&
                         store::MayBeOneAccount(AccountOfConnection(ctx, *theirs), accountOf()));
    };
    const std::optional<LegOverhang> over = FindLegOverhang(
        *Twins, intents().All(),
        {.market = symbol,
         .side = side,
         .venue = executor.Venue(),
         .connection = connection,
         .account = accountOf,
         .resizeOwed =
             [&](const store::Twin& t) {
               return !stopHeldByStopMove(t).IsNil() && mayShare(executorForTwin(t));
             },
         .onAccount =
             [&](const store::OrderIntent& in) {
               std::optional<zelvor::ExecAgentConfig> config;
               return mayShare(intentExecutor(in, config));
             }});
    if (over) {
      return base::Sprintf(
          "an order of this app (%s) of connection %s may still rest on the %s %s position of this "
          "account for more than this app holds of it (%s), and it would close part of this one "
          "too, so this position was NOT %s -- the order is cancelled or sized again once %s "
          "lets it; try again then",
          over->Order, over->ConnectionID, side, symbol, over->Why, what,
          venueName(executor.Venue()));
    }
  }
  // Another connection's leg of the market under any spelling of it (one booked before every road
  // named markets keeps the spelling it was booked under), on either side.
  std::vector<store::Twin> same, opposite;
  std::optional<MarketNames> names;
  for (const store::Twin& t : Twins->All()) {
    if (t.ConnectionID.empty() || t.ConnectionID == connection) continue;
    if (!names) names = namesOf(ctx, executor).value_or(MarketNames());
    if ((*names)(t.Symbol) != (*names)(symbol)) continue;
    (t.Side == side ? same : opposite).push_back(t);
  }
  if (!same.empty()) {
    if (std::string refusal =
            sameLegRefusal(ctx, executor, *mine, connection, symbol, side, what, same);
        !refusal.empty()) {
      return refusal;
    }
  }
  if (!opposite.empty()) {
    return nettedLegRefusal(ctx, executor, *mine, connection, symbol, side, what, opposite);
  }

  // Another connection's entry on the other side that got no answer may still be carried out,
  // late: netted against this one, it would reduce this position, and the two twins would name
  // more than the venue holds. While it may still land it counts as held.
  for (const store::OrderIntent& in : intents().All()) {
    if (in.Kind != store::kIntentEntry && in.Kind != store::kIntentManualEntry) continue;
    if (in.State == store::kIntentDone || in.Side == side) continue;
    // The venue answered over its whole window that it never took a re-sent entry's first try.
    if (IsResentEntryWatch(in)) continue;
    if (in.ConnectionID.empty() || in.ConnectionID == connection) continue;
    if (!names) names = namesOf(ctx, executor).value_or(MarketNames());
    if ((*names)(in.Symbol) != (*names)(symbol)) continue;
    std::optional<zelvor::ExecAgentConfig> config;
    std::shared_ptr<exec::Executor> theirs = intentExecutor(in, config);
    if (theirs && theirs->Venue() != executor.Venue()) continue;
    const std::string venue = venueName(executor.Venue());
    base::Result<bool> apart = mine->HoldsSidesApart(ctx, symbol);
    if (apart && *apart) return "";
    auto* reader = dynamic_cast<exec::PositionAccountReader*>(theirs.get());
    if (apart && reader != nullptr) {
      base::Result<std::optional<std::string>> account = mine->AccountOf(ctx);
      base::Result<std::optional<std::string>> other = reader->AccountOf(ctx);
      // Two accounts the venue tells apart net nothing between them.
      if (account && other && *account && *other && **account != **other) continue;
    }
    return base::Sprintf(
        "the %s %s entry of connection %s (client order id %s) got no answer from %s and may "
        "still be carried out there, netted against this %s, so this position was NOT %s -- try "
        "again once that order is settled, or trade %s from another account",
        in.Side, symbol, in.ConnectionID, in.ClientOrderID, venue, side, what, symbol);
  }
  return "";
}

std::string Poller::sameLegRefusal(const base::Context& ctx, exec::Executor& executor,
                                   exec::PositionAccountReader& mine, const std::string& connection,
                                   const std::string& symbol, const std::string& side,
                                   std::string_view what, const std::vector<store::Twin>& others) {
  const base::Result<std::optional<std::string>> account = mine.PositionAccount(ctx);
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

std::string Poller::nettedLegRefusal(const base::Context& ctx, exec::Executor& executor,
                                     exec::PositionAccountReader& mine,
                                     const std::string& connection, const std::string& symbol,
                                     const std::string& side, std::string_view what,
                                     const std::vector<store::Twin>& others) {
  const std::string venue = venueName(executor.Venue());
  const std::string held_side = others.front().Side;
  auto unreadable = [&](const store::Twin& t, std::string_view unread) {
    return base::Sprintf(
        "this app holds a %s %s position on connection %s, and whether %s would net this %s "
        "against it could not be read (%s), so this position was NOT %s -- try again once %s "
        "answers",
        held_side, symbol, t.ConnectionID, venue, side, unread, what, venue);
  };
  // A venue that holds both sides at once opens this beside the other: nothing nets.
  base::Result<bool> apart = mine.HoldsSidesApart(ctx, symbol);
  if (!apart) return unreadable(others.front(), apart.error().Text());
  if (*apart) return "";
  // Nothing of the other side in this connection's account: the order nets against nothing,
  // whoever holds the other twin.
  auto* legs = dynamic_cast<exec::LegHoldingReader*>(&executor);
  if (legs == nullptr) return "";
  base::Result<exec::LegHolding> held = legs->HeldLeg(ctx, symbol, held_side, "");
  if (!held) return unreadable(others.front(), held.error().Text());
  if (held->Coins || !(held->Qty > 0)) return "";
  base::Result<std::optional<std::string>> account = mine.AccountOf(ctx);
  for (const store::Twin& t : others) {
    std::shared_ptr<exec::Executor> theirs = executorForTwin(t);
    if (!theirs || theirs->Venue() != executor.Venue()) continue;
    auto* reader = dynamic_cast<exec::PositionAccountReader*>(theirs.get());
    if (reader == nullptr) continue;
    if (!account) return unreadable(t, account.error().Text());
    base::Result<std::optional<std::string>> other = reader->AccountOf(ctx);
    if (!other) return unreadable(t, other.error().Text());
    if (*account && *other) {
      if (**account != **other) continue;
      return base::Sprintf(
          "connection %s trades the same %s account as connection %s, which holds this app's %s "
          "%s position, and an order on the other side of it is netted against it on %s: this %s "
          "would reduce the other connection's position, so it was NOT %s -- close that position "
          "first, or trade %s from another account",
          connection, venue, t.ConnectionID, held_side, symbol, venue, side, what, symbol);
    }
    return base::Sprintf(
        "connection %s holds this app's %s %s position, and the account of connection %s holds a "
        "%s %s position of %g too; an order on the other side of it is netted against it on %s, "
        "which does not say which account a key trades, so this %s may reduce the other "
        "connection's position: it was NOT %s -- close that position first, or trade %s from "
        "another account",
        t.ConnectionID, held_side, symbol, connection, held_side, symbol, held->Qty, venue, side,
        what, symbol);
  }
  return "";
}

}  // namespace zelvor::poller
