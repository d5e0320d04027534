// The manual options buy: the user buys a BTC option on Deribit by hand for one of their agents
// after previewing it. The request is checked, reviewed by the user's AI gate when one is
// installed, priced against the venue's mark, held under the premium cap, and then, under the
// twin lock, refused when the contract is already held, or bought with a limit at the best ask
// that fills at once or not at all, and booked as a twin of origin "local".
//
// Nothing reaches the venue before the order itself; every earlier refusal leaves no trace but
// the returned failure. A buy whose answer was lost is not a refusal: it is answered as of
// unknown outcome, read back at the venue (intents.cpp), booked when found, and no second buy
// of the contract goes through while it is being looked for.

#include <cmath>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/deribit/deribit.h"
#include "broker/registry.h"
#include "execution/lifecycle.h"
#include "options/deribit_names.h"
#include "options/pricing.h"
#include "poller/manual.h"
#include "poller/netted_share.h"
#include "poller/options.h"
#include "poller/poller.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr base::Duration kManualReportTimeout = base::Second * 5;

std::unexpected<base::Error> refused(base::Error err) {
  return base::Unexpected(appRefused(std::move(err)));
}

template <class... Args>
std::unexpected<base::Error> refusedf(std::string_view format, const Args&... args) {
  return base::Unexpected(appRefused(base::Errorf(format, args...)));
}

bool usableAmount(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

base::Result<ManualOptionsResult> Poller::ManualOptionsEntry(const base::Context& ctx,
                                                             const ManualOptionsRequest& req) {
  // 1.-2. The contract.
  const std::string contract = base::ToUpper(base::TrimSpace(req.Contract));
  base::Result<options::DeribitOption> opt = options::ParseDeribitOptionName(contract);
  if (!opt) return refusedf("%q is not a listed option contract", req.Contract);
  if (!options::SupportedUnderlying(opt->Currency)) {
    return refusedf("ETH options are not supported yet; only BTC options are mirrored");
  }
  // 3. The previewed premium.
  if (!usableAmount(req.RefPremiumUSD)) {
    return refusedf("preview the contract first: there is no premium to cap the entry against");
  }
  // 4. The size.
  const double contracts = usableAmount(req.Contracts) ? roundOptionsContracts(req.Contracts) : 0;
  if (contracts < kOptionsMinContracts) {
    return refusedf("the size must be at least Deribit's %s contract minimum",
                    plainNumber(kOptionsMinContracts));
  }
  if (contracts > kOptionsMaxManualContracts) {
    return refusedf("the size must be no greater than %s contracts",
                    plainNumber(kOptionsMaxManualContracts));
  }
  // 5. The premium cap setting.
  if (OptionsMaxPremiumUSD < 0) {
    return refusedf(
        "ZELVOR_OPTIONS_MAX_PREMIUM_USD is set but is not a number; no options entry is placed "
        "until it is fixed");
  }
  // 6.-7. The connection.
  const std::optional<zelvor::ExecAgentConfig> config = agentExecConfig(req.Slug);
  std::shared_ptr<exec::Executor> executor = executorFor(req.Slug, config);
  if (!executor) {
    return refusedf("no exchange connection is configured for this agent, so nothing was sent");
  }
  auto* market = dynamic_cast<exec::OptionsMarket*>(executor.get());
  if (market == nullptr || (config && broker::ParseBrokerType(config->BrokerType) != "deribit")) {
    return refusedf(
        "this exchange connection cannot hold option contracts -- the Options mode needs a "
        "Deribit connection");
  }
  const std::string right = opt->IsCall ? "call" : "put";

  // 8. The AI gate.
  if (auto [assessor, min_conf] = gate(); assessor) {
    ManualPlan plan;
    plan.Option = ManualOptionPlan{.Contract = contract,
                                   .Right = right,
                                   .Strike = opt->Strike,
                                   .ExpiresAt = opt->ExpiresAt,
                                   .PremiumUSD = req.RefPremiumUSD,
                                   .MaxLossUSD = req.RefPremiumUSD * contracts};
    auto [gate_ctx, cancel] = gateContext(ctx);
    base::Result<Assessment> verdict = assessor->AssessManualPlan(
        gate_ctx, opt->Currency + "USDT", opt->IsCall ? "long" : "short", req.Summary, 0, plan);
    cancel();
    if (!req.OverrideVerdict) {
      if (!verdict) return refusedf("assessment failed, entry blocked: %w", verdict.error());
      if (!verdict->Aligned || verdict->Confidence < min_conf) {
        return base::Unexpected(base::NewTypedError(ManualGateBlockedError{
            .Reason = verdict->Reason,
            .Confidence = verdict->Confidence,
            .MinConfidence = min_conf,
            .Aligned = verdict->Aligned,
        }));
      }
    } else {
      const Assessment seen = verdict ? *verdict : Assessment{};
      logf(
          "manual options entry: OVERRIDDEN by explicit acknowledgement for %s (aligned=%v "
          "conf=%.2f err=%v): %s",
          contract, seen.Aligned, seen.Confidence, verdict ? base::Error{} : verdict.error(),
          seen.Reason);
    }
  }

  // 9.-11. The price.
  base::Result<exec::OptionsQuote> quote = market->OptionsQuote(ctx, contract);
  if (!quote) {
    return refusedf(
        "the options book for %s could not be read (%v), so nothing was sent -- try "
        "again",
        contract, quote.error());
  }
  if (!(quote->Ticker.MarkPrice > 0)) {
    return refusedf(
        "%s has no mark price on the venue right now, so there is nothing to price the offer "
        "against -- try again",
        contract);
  }
  const double mark_usd = quote->Ticker.MarkPrice * quote->Forward;
  const broker::deribit::DeribitOpenLimit limit = broker::deribit::DeribitOpenLimitPrice(
      &quote->Ticker, "buy", mark_usd, quote->Forward, kOptionsMaxDriftPct);
  if (limit.Err) {
    if (const auto* drift = base::As<broker::deribit::EntryDriftError>(limit.Err)) {
      return refusedf(
          "%s is worth about $%.2f on the venue right now, but the cheapest offer is $%.2f -- "
          "more than %.0f%% above it, so nothing was bought. Preview again for a fresh price.",
          contract, drift->RefPremiumUSD, drift->AskUSD, drift->CapPct);
    }
    return refused(limit.Err);
  }

  // 12. The premium cap.
  const double cap = optionsPremiumCapUSD(config);
  const double cost = limit.Limit * contracts * quote->Forward;
  if (cap > 0 && cost > cap + 0.000000001) {
    return refusedf("%s contracts cost $%.2f, above your $%.2f options premium cap",
                    plainNumber(contracts), cost, cap);
  }

  // 13.-14. The plan and the entry's own mark.
  const optionsEntryPlan plan{
      .Contract = contract,
      .Spec = optionsOrderSpec{.OptionType = right,
                               .Strike = opt->Strike,
                               .ExpiresAt = opt->ExpiresAt,
                               .Premium = limit.Limit},
      .LimitCoin = limit.Limit,
      .Forward = quote->Forward,
      .RefUSD = req.RefPremiumUSD,
      .DriftPct = limit.DriftPct,
      .Contracts = contracts,
      .CapUSD = cap,
      .MarkIV = quote->Ticker.MarkIV,
  };
  const std::string nonce = manualEntryDiscriminator(std::nullopt);

  // 15.-16. Under the twin lock: never the same contract twice on one connection, nor while an
  // earlier buy of it whose answer was lost is still being looked for at the venue.
  std::lock_guard lock(twinMu_);
  const std::string connection = config ? config->ConnectionID : "";
  if (Twins && Twins->HasLeg(connection, contract, "long")) {
    return refusedf("you already hold %s; close it before buying it again", contract);
  }
  if (entryPendingOn(connection, contract, "long", MarketNames())) {
    return refusedf(
        "an earlier buy of %s got no answer from the venue and may be open there; this app is "
        "still looking for it -- check your positions on Deribit, and buy again once it is "
        "settled",
        contract);
  }

  // 17.-19. The order, recorded before it goes out under a client order id of this attempt.
  exec::Order order = optionsOrder(plan);
  if (config) {
    order.OpposingSideMode = config->OpposingSideMode;
    order.OpposingSideReadErrorMode = config->OpposingSideReadErrorMode;
  }
  order.OpposingOwnShare = NettableShare(nettableTwins(
      ctx,
      nettedEntry{
          .executor = executor, .connection = connection, .symbol = contract, .side = "long"}));
  order.ClientOrderID = manualEntryClientOrderID(connection, req.Slug, nonce);
  const std::string key = std::string(store::kIntentManualOption) + ":" + order.ClientOrderID;
  if (base::Result<void> r =
          recordEntrySending(store::OrderIntent{.Key = key,
                                                .Kind = std::string(store::kIntentManualOption),
                                                .Slug = req.Slug,
                                                .ConnectionID = connection,
                                                .Symbol = contract,
                                                .Side = "long",
                                                .ClientOrderID = order.ClientOrderID,
                                                .Quantity = order.Quantity},
                             order, nullptr, &plan, std::nullopt, nonce, executor->Venue());
      !r) {
    return refusedf(
        "the buy was not sent: the record that keeps it from being sent twice could not be "
        "written: %v",
        r.error());
  }
  base::Result<exec::Fill> filled = executor->Execute(ctx, order);
  const base::Context book = afterVenueContext(ctx);
  if (!filled && endedWithoutAnswer(filled.error())) {
    // Not a refusal: the buy may stand at the venue. It is looked up, now and on the passes
    // that follow, and booked when found; no second buy of it goes through meanwhile.
    filled = lostManualOrder(book, key, *executor, order, filled.error(), "options buy");
    if (!filled && base::As<ManualOutcomeUnknownError>(filled.error()) != nullptr) {
      return base::Unexpected(filled.error());
    }
  }
  if (!filled) {
    (void)intents().Remove(key);
    const base::Error& err = filled.error();
    if (execution::IsEntryNotFilled(err)) {
      return refusedf(
          "nobody sold %s at or below %s BTC ($%.2f), so nothing was bought -- try again, or "
          "preview again for a fresh price",
          contract, plainNumber(limit.Limit), limit.Limit * quote->Forward);
    }
    if (manualRefusalIsTheVenues(err)) {
      auto [report_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kManualReportTimeout);
      reportExecFailureAs(report_ctx, std::string(zelvor::kReportSourceManual) + req.Slug, req.Slug,
                          contract, "long",
                          "manual options entry refused by the venue: " + err.Text(), std::nullopt);
      cancel();
    }
    return base::Unexpected(err);
  }
  const exec::Fill& fill = *filled;
  if (fill.Resting) {
    (void)intents().Remove(key);
    return base::Unexpected(base::Errorf(
        "the order for %s is resting on the venue unfilled; no position was recorded -- cancel "
        "it on the exchange",
        contract));
  }

  // 20.-21. The booking.
  const double price_usd = bookManualOption(book, req.Slug, config, executor, fill, plan, nonce);
  (void)intents().Remove(key);
  logf("manual options entry: bought %s %s @ %s BTC ($%.2f)", plainNumber(fill.Quantity), contract,
       plainNumber(fill.Price), price_usd);
  return ManualOptionsResult{.Contract = contract,
                             .Contracts = fill.Quantity,
                             .PriceCoin = fill.Price,
                             .PriceUSD = price_usd,
                             .Forward = quote->Forward,
                             .DriftPct = limit.DriftPct,
                             .Partial = fill.Partial};
}

double Poller::bookManualOption(const base::Context& book, const std::string& slug,
                                const std::optional<zelvor::ExecAgentConfig>& config,
                                const std::shared_ptr<exec::Executor>& executor,
                                const exec::Fill& fill, const optionsEntryPlan& plan,
                                const std::string& nonce) {
  std::string order_id;
  if (config) {
    order_id = base::TrimSpace(fill.OrderID).empty()
                   ? "desktop-" + config->ConnectionID + "-" + nonce
                   : fill.OrderID;
  }
  optionsFillRecord rec{
      .Slug = slug,
      .Origin = std::string(store::kOriginLocal),
      .Source = std::string(zelvor::kReportSourceManual) + slug,
      .Note = base::Sprintf("manual options buy (%s BTC x forward %s)", plainNumber(fill.Price),
                            plainNumber(plan.Forward)),
      .Action = "buy",
      .ExchangeOrderID = order_id,
      .EntryNonce = nonce,
      .Cfg = config.value_or(zelvor::ExecAgentConfig{}),
      .HaveCfg = config.has_value(),
      .Executor = executor,
      .Fill = fill,
      .Plan = plan,
  };
  return recordOptionsFill(book, rec).first;
}

}  // namespace zelvor::poller
