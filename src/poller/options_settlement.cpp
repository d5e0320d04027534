// Settlement of options held at their expiry. The venue settles a bought option in cash at its
// delivery price; the twin follows: one warning within the last day, nothing in the first half
// hour after expiry, then, once the venue no longer lists the option (or, for an option that
// was forwarded to the user's webhook, once the public delivery price is out), the payoff is
// booked: close report, twin removed, trade-log row closed, a protection-log row with a plain
// summary. Anything that fails leaves the twin for the next poll.
//
// Runs on the poll's task only; the two note sets are touched only here and take no lock. Venue
// reads run outside the twin lock; the booking takes it and reads the twin again first.

#include <cstdint>
#include <string>

#include "base/format.h"
#include "options/deribit_names.h"
#include "options/settlement.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr base::Duration kExpiryWarnWindow = base::Hour * 24;
constexpr base::Duration kSettleAfterExpiry = base::Minute * 30;

std::string expiryNoteKey(const store::Twin& t) {
  return t.ConnectionID + "|" + t.Symbol + "|" + t.Side + "|" + t.ExchangePositionID;
}

}  // namespace

void Poller::SettleExpiredOptions(const base::Context& ctx) {
  if (!Twins) return;
  const base::Time t = now();
  for (const store::Twin& twin : Twins->All()) {
    if (ctx.Err()) return;
    base::Result<options::DeribitOption> opt = options::ParseDeribitOptionName(twin.Symbol);
    if (!opt) continue;
    const base::Duration to_expiry = opt->ExpiresAt.Sub(t);
    if (to_expiry > base::Duration{} && to_expiry <= kExpiryWarnWindow) {
      warnExpiryOnce(twin, opt->ExpiresAt);
    } else if (t.Sub(opt->ExpiresAt) >= kSettleAfterExpiry) {
      settleExpiredOption(ctx, twin, *opt);
    }
  }
}

void Poller::warnExpiryOnce(const store::Twin& twin, base::Time expires_at) {
  if (!expiryWarned_.insert(expiryNoteKey(twin)).second) return;
  appendLocalProtection(
      twin, "expiry_warning", std::nullopt, std::nullopt,
      base::Sprintf("%s expires %s UTC and settles at the venue's delivery print -- close it "
                    "before then if you do not want it settled",
                    twin.Symbol, expires_at.UTC().Format("2 Jan 15:04")));
}

void Poller::settleExpiredOption(const base::Context& ctx, const store::Twin& twin,
                                 const options::DeribitOption& opt) {
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  auto* settlement = dynamic_cast<exec::OptionsSettlement*>(executor.get());
  if (settlement != nullptr) {
    base::Result<bool> held = settlement->OptionHeld(ctx, twin.Symbol);
    if (!held) {
      logf("%s is past expiry; the venue position read failed (%v), so it is not settled this poll",
           twin.Symbol, held.error());
      return;
    }
    if (*held) {
      if (awaitingNoted_.insert(expiryNoteKey(twin)).second) {
        appendLocalProtection(
            twin, "awaiting_settlement", std::nullopt, std::nullopt,
            twin.Symbol +
                " is past expiry and the venue still lists it: awaiting the venue's settlement");
      }
      return;
    }
    base::Result<double> index = settlement->DeliveryPrice(ctx, opt.Currency, opt.ExpiresAt);
    if (!index) {
      logf("%s: the delivery price is not published yet (%v); settling on a later poll",
           twin.Symbol, index.error());
      return;
    }
    bookSettlement(ctx, opt, *index, twin, "");
    return;
  }
  settleForwardedOption(ctx, twin, opt);
}

void Poller::settleForwardedOption(const base::Context& ctx, const store::Twin& twin,
                                   const options::DeribitOption& opt) {
  if (twin.IsCoinPriced() || !DeliveryPrices) {
    if (awaitingNoted_.insert("unpriced|" + expiryNoteKey(twin)).second) {
      appendLocalProtection(
          twin, "awaiting_settlement", std::nullopt, std::nullopt,
          twin.Symbol +
              " is past expiry, but its connection cannot read the venue's settlement "
              "here; it stays on the book");
    }
    return;
  }
  auto [index_name, known] = options::DeribitIndexForCurrency(opt.Currency);
  if (!known) {
    logf("%s: no settlement index is known for %s; it stays on the book", twin.Symbol,
         opt.Currency);
    return;
  }
  base::Result<double> index = DeliveryPrices->GetDeliveryPrice(ctx, index_name, opt.ExpiresAt);
  if (!index) {
    logf("%s: the delivery price is not published yet (%v); settling on a later poll", twin.Symbol,
         index.error());
    return;
  }
  bookSettlement(ctx, opt, *index, twin,
                 "forwarded to your webhook -- the downstream system's own settlement is not "
                 "visible to this app");
}

void Poller::bookSettlement(const base::Context& ctx, const options::DeribitOption& opt,
                            double index, const store::Twin& seen, const std::string& note) {
  const std::string right = opt.IsCall ? "call" : "put";
  base::Result<double> coin = options::SettlementExitPrice(right, opt.Strike, index);
  if (!coin) {
    logf("%s: cannot price the settlement (%v)", seen.Symbol, coin.error());
    return;
  }
  base::Result<double> usd = options::SettlementExitPriceUSD(right, opt.Strike, index);
  if (!usd) {
    logf("%s: cannot price the settlement in USD (%v)", seen.Symbol, usd.error());
    return;
  }

  std::lock_guard lock(twinMu_);
  std::optional<store::Twin> found = Twins->GetTwin(seen);
  if (!found) return;  // closed meanwhile
  const store::Twin& twin = *found;

  const double worth = twin.Qty * *usd;
  const double paid = twin.IsCoinPriced() ? twin.EntryForward * twin.EntryPrice * twin.Qty
                                          : twin.EntryPrice * twin.Qty;
  std::optional<double> result_pct;
  if (twin.EntryPrice > 0) {
    const double exit = twin.IsCoinPriced() ? *coin : *usd;
    double pct = (exit - twin.EntryPrice) / twin.EntryPrice * 100;
    if (twin.Side == "short") pct = -pct;
    result_pct = pct;
  }

  // Named before the twin goes, while it still holds a pending open report.
  const reportRecord record = recordBeforeRemoval(ctx, twin);
  zelvor::TrackRealCloseRequest report{
      .ID = record.id,
      .ConnectionID =
          !twin.ConnectionID.empty() ? twin.ConnectionID : protectionConnectionID(twin.Slug),
      .ExitPrice = *usd,
      .ExitQuantity = twin.Qty,
      .Note = base::Sprintf("settled at expiry: %s delivery %.2f", opt.Currency, index) +
              (note.empty() ? "" : " (" + note + ")"),
      .ExitTimestamp = opt.ExpiresAt,
  };
  // Written down before the twin goes, under the key named after it: a settlement booked again
  // (its report failed, or a crash came before the twin's removal was written) is recorded
  // once. The twin stays until the service has the close; one whose open report has not
  // reached the service yet waits for it in the outbox.
  aheadReport ahead = reportAhead(record, std::move(report), twin);
  if (base::Error err = sendAhead(ctx, ahead); err) {
    logf("%s settled at the venue but the report-back failed (will retry): %v", twin.Symbol, err);
    return;
  }
  if (record.empty()) {
    logf(
        "%s settled at expiry, but it was never recorded on your Zelvor track record (its open "
        "report failed), so there is no record to close",
        twin.Symbol);
  }

  if (base::Result<void> r = Twins->CloseTwin(twin); !r) {
    logf("%s: settled, but the local twin could not be cleared (continuing): %v", twin.Symbol,
         r.error());
  }
  if (TradeLog) {
    if (base::Result<void> r =
            TradeLog->Close(twin.ConnectionID, twin.Symbol, twin.Side, *usd, opt.ExpiresAt,
                            result_pct, "", twin.ExchangePositionID);
        !r) {
      logf("%s: settled, but the trade log could not be updated (continuing): %v", twin.Symbol,
           r.error());
    }
  }
  std::string summary = base::Sprintf("settled at the %s delivery print $%.2f: worth $%.2f",
                                      opt.Currency, index, worth);
  if (paid > 0) summary += base::Sprintf(" (paid $%.2f, P&L $%.2f)", paid, worth - paid);
  if (!note.empty()) summary += "; " + note;
  appendLocalProtection(twin, "settled_at_expiry", std::nullopt, std::nullopt, summary);
  logf("%s %s", twin.Symbol, summary);
}

}  // namespace zelvor::poller
