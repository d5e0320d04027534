// The records of the options road: what an options entry is planned as, how the plan becomes an
// order, what a fill books, and the request and result of a manual options buy. The planners
// and the booking are operations of the Poller (poller.h); the pure pieces live here.
//
// Units: a coin price is a fraction of one coin of the underlying per contract (orders carry a
// contract size of 1); USD figures are per contract unless a count multiplies them; the forward
// turns coin into USD. Contract counts are multiples of 0.1, at least 0.1.
//
// Thread-safety: plain values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "broker/types.h"
#include "exec/executor.h"
#include "poller/entry.h"
#include "zelvor/market.h"
#include "zelvor/records.h"

namespace zelvor::poller {

// Deribit's smallest option order, and the largest a manual buy may ask for.
inline constexpr double kOptionsMinContracts = 0.1;
inline constexpr double kOptionsMaxManualContracts = 10000;
// How far the best ask may lie above the reference premium, in percent.
inline constexpr double kOptionsMaxDriftPct = 10;

// The option fields of an order, taken from the contract name.
struct optionsOrderSpec {
  std::string OptionType;  // "call" or "put"
  double Strike = 0;
  base::Time ExpiresAt;
  // The premium the plan is priced at: the agent's USD premium on the webhook avenue, the limit
  // in coin on Deribit.
  std::optional<double> Premium;

  // Gives an order the option type, strike, expiry and a contract size of 1 (nothing without
  // an option type).
  void applyTo(exec::Order& order) const;
};

// Everything the order and the booking of one options entry need.
struct optionsEntryPlan {
  std::string Contract;
  optionsOrderSpec Spec;
  double LimitCoin = 0;  // the best ask; 0 on the webhook avenue
  double Forward = 0;    // USD per coin read with the quote; 0 on the webhook avenue
  double RefUSD = 0;     // the premium per contract in USD the agent paid
  double DriftPct = 0;   // the ask above the agent's premium; 0 on the webhook avenue
  double Contracts = 0;
  double CapUSD = 0;  // 0: no cap
  double MarkIV = 0;  // percent; 0 on the webhook avenue
};

// A plan, or why there is none.
struct optionsPlanned {
  std::optional<optionsEntryPlan> plan;
  optionsRefusal refusal;  // meaningful without a plan
};

// A contract count, or why there is none.
struct optionsSized {
  double contracts = 0;
  std::optional<optionsRefusal> refusal;
};

// Contracts of a raw count: whole tenths (a hair of tolerance, so 0.3 stays 0.3), rounded to 8
// decimals. Below kOptionsMinContracts the caller refuses.
double roundOptionsContracts(double n);

// The agent's premium in USD per contract, when the signal carries a positive one.
std::optional<double> optionsPriceFor(const zelvor::Signal& signal);

// The option fields of a contract at a premium, or the sentence that says why not.
struct optionsFieldsResult {
  std::optional<optionsOrderSpec> fields;
  std::string failure;
};
optionsFieldsResult optionsSpecFor(std::string_view contract, std::optional<double> premium);

// The venue order of a Deribit plan: a long limit at the best ask that fills at once or not at
// all, carrying the forward and the premium cap.
exec::Order optionsOrder(const optionsEntryPlan& plan);
// The order forwarded to the user's webhook: the agent's USD premium as price, nothing else.
exec::Order webhookOptionsOrder(const optionsEntryPlan& plan);

// Why nothing but an option is sent to a Deribit connection.
inline constexpr std::string_view kDeribitOptionsOnly =
    "this app trades Deribit for options only: a spot or perpetual order is never sent there -- "
    "use the Options (Deribit) mode, or a spot exchange for this agent";

// Why a Deribit perpetual entered by hand may not be sent, or nil when it may: only a testnet
// BTC-PERPETUAL the user opted into (opt_in "1", ZELVOR_DERIBIT_PERPS_TESTNET), at market, with
// a stop, without a leverage, in USD amounts of 10 up to 500 in steps of 10.
base::Error deribitPerpRefusal(std::string_view opt_in, bool testnet, std::string_view symbol,
                               double amount_usd, std::optional<double> stop,
                               std::string_view order_type, std::optional<double> leverage);

// Everything the booking of one options fill needs.
struct optionsFillRecord {
  std::string Slug;
  std::string Origin;  // "mirror" or "local"
  std::string Source;
  std::string Note;
  std::optional<std::int64_t> SignalID;
  std::string Action;
  std::string ExchangeOrderID;
  std::string EntryNonce;
  zelvor::ExecAgentConfig Cfg;
  bool HaveCfg = false;
  std::shared_ptr<exec::Executor> Executor;
  exec::Fill Fill;
  optionsEntryPlan Plan;
};

// The signal id a trade-log row of the fill carries: the cloud's id for a followed agent's
// ("mirror") fill, else 0.
std::int64_t optionsPairableSignalID(const optionsFillRecord& rec);

// A manual buy of a BTC option on Deribit.
struct ManualOptionsRequest {
  std::string Slug;
  std::string Contract;
  double Contracts = 0;
  double RefPremiumUSD = 0;
  bool OverrideVerdict = false;
  zelvor::SignalSummary Summary;
};

struct ManualOptionsResult {
  std::string Contract;
  double Contracts = 0;
  double PriceCoin = 0;
  double PriceUSD = 0;
  double Forward = 0;
  double DriftPct = 0;
  bool Partial = false;
};

}  // namespace zelvor::poller
