// The trading objects start-up hands to the signal poll, and the adapters that fit the app's
// objects to the poller and the main loop.
//
// connExecutors builds the executor of an agent's execution-configuration row: a kernel executor
// on the row's connection, with that connection's vault credentials, the venue's price ticker
// (its public order book where it has one, else the cloud service's price) and a binder to the
// process's shared options-chain cache. connEquity reads the equity of a row's connection for
// percent and risk sizing. entryChecks joins the prop-firm budget and the order-book check into the
// poller's checks of an automatic entry. CloudTicker is the cloud price as an executor's price
// source. PolicyGates puts the agent policy behind the poller's auto-execution switch,
// authorization gate and live-account acknowledgements; PollerLiveMirror puts the poller behind the
// policy's inspector of live connections. PollerPass is the signal poll as the main loop's pass.
//
// Thread-safety: every type here holds shared references set at construction and nothing of its
// own that changes, except PollerPass, whose one-time note is an atomic; each may be called from
// any number of threads, as what it forwards to allows.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/agent_policy.h"
#include "app/main_loop.h"
#include "base/context.h"
#include "base/error.h"
#include "broker/factory.h"
#include "broker/liquidity/entry_check.h"
#include "broker/liquidity/gate.h"
#include "exec/executor.h"
#include "exec/kernel.h"
#include "poller/poller.h"
#include "poller/sources.h"
#include "store/twin_store.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::risk {
class BudgetCheck;
}  // namespace zelvor::risk

namespace zelvor::app {

// The cloud service's price of a symbol as an executor's price source.
class CloudTicker final : public exec::TickerProvider {
 public:
  explicit CloudTicker(std::shared_ptr<zelvor::Client> client) : ticker_(std::move(client)) {}
  base::Result<double> GetTicker(const base::Context& ctx, const std::string& symbol) override {
    return ticker_.GetTicker(ctx, symbol);
  }

 private:
  zelvor::Ticker ticker_;
};

// The price ticker of a venue: the mid of its public order book at baseURL (at its public
// address when the venue takes no other), or null when the venue has no public book reader.
// With books set, the book is read through the liquidity gate's cache, which the gate's own
// checks of the entry then read too.
std::shared_ptr<exec::TickerProvider> tickerForAt(
    std::string_view venue, bool testnet, std::string_view baseURL,
    std::shared_ptr<broker::liquidity::Gate> books = nullptr);

// tickerForAt, else the cloud service's price (read through the server price tape while a
// recording mode is active); null without a client.
std::shared_ptr<exec::TickerProvider> tickerWithServerFallbackAt(
    std::string_view venue, bool testnet, std::string_view baseURL,
    std::shared_ptr<zelvor::Client> client,
    std::shared_ptr<broker::liquidity::Gate> books = nullptr);

// The process's options-chain sources, one per venue type and network ("deribit:mainnet"), so
// that every executor of one venue reads one cached chain. Thread-safe.
class sharedChainCache {
 public:
  // The source under key; made over reader on the first call, whose reader then serves every
  // later executor of the key for the life of the process.
  std::shared_ptr<broker::OptionsChainSource> sourceFor(
      const std::string& key, const std::shared_ptr<broker::DeribitMarketReader>& reader);

 private:
  std::mutex mu_;  // guards sources_
  std::map<std::string, std::shared_ptr<broker::OptionsChainSource>> sources_;
};

// The chain key of a row: its broker type and ":testnet" or ":mainnet".
std::string chainKey(const zelvor::ExecAgentConfig& row);

// An executor's binder to one key of the shared cache.
class chainBinder final : public exec::ChainBinder {
 public:
  chainBinder(std::shared_ptr<sharedChainCache> cache, std::string key)
      : cache_(std::move(cache)), key_(std::move(key)) {}
  // Null without a cache or a reader; never fails.
  std::shared_ptr<broker::OptionsChainSource> Bind(
      std::shared_ptr<broker::DeribitMarketReader> reader) override;

 private:
  std::shared_ptr<sharedChainCache> cache_;
  std::string key_;
};

// What the twins of one connection record of its open legs (the leverage each was opened with,
// the venue's market each was dealt on), for an executor to hand every connector it builds;
// null without a twin store. A market is keyed by its one name on the connection (the naming
// handed in), whatever spelling each of its legs was booked under. For a
// call that acts for one leg, its market carries that leg's record only (a coin long beside a
// margin short of one pair is closed as coins); for a call that acts for none, a market whose
// legs were opened at different leverages carries none, and the connection's settings decide.
std::function<void(broker::ConnectionConfig&, const exec::ActingLeg&, const exec::MarketNaming&)>
openLegsOf(std::shared_ptr<store::TwinStore> twins, std::string connection_id);

// Builds the executor of one execution-configuration row. Each call builds a new executor; only
// the options-chain sources are shared between them.

class connExecutors final : public poller::ExecutorFactory {
 public:
  // client, chains and books may be null: no cloud price fallback, no shared chain source, a
  // ticker that reads its books past the liquidity gate's cache.
  connExecutors(std::shared_ptr<const broker::ConnectorFactory> factory,
                std::shared_ptr<vault::Vault> v, std::shared_ptr<zelvor::Client> client,
                std::shared_ptr<sharedChainCache> chains,
                std::shared_ptr<broker::liquidity::Gate> books = nullptr,
                std::shared_ptr<store::TwinStore> twins = nullptr)
      : factory_(std::move(factory)),
        vault_(std::move(v)),
        client_(std::move(client)),
        chains_(std::move(chains)),
        books_(std::move(books)),
        twins_(std::move(twins)) {}

  // Fails with "execution-config entry for %s has no connection id" for a row without a
  // connection. A connection whose vault entry forwards to the user's webhook gets a webhook
  // executor, whatever the row's broker type; any other row gets a kernel executor, also when
  // the vault holds no credentials for it: that executor fails when it needs them.
  base::Result<std::shared_ptr<exec::Executor>> For(const zelvor::ExecAgentConfig& row) override;

 private:
  std::shared_ptr<const broker::ConnectorFactory> factory_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<zelvor::Client> client_;
  std::shared_ptr<sharedChainCache> chains_;
  std::shared_ptr<broker::liquidity::Gate> books_;
  // The open legs, whose recorded leverage and venue market each executor's connectors follow.
  std::shared_ptr<store::TwinStore> twins_;
};

// The equity of a row's connection, in the account's currency.
class connEquity final : public poller::EquityProvider {
 public:
  connEquity(std::shared_ptr<const broker::ConnectorFactory> factory,
             std::shared_ptr<vault::Vault> v)
      : factory_(std::move(factory)), vault_(std::move(v)) {}

  // The connector of the row's connection, its balance, and the balance's equity; the first
  // failure is returned.
  base::Result<double> Equity(const base::Context& ctx,
                              const zelvor::ExecAgentConfig& row) override;

 private:
  std::shared_ptr<const broker::ConnectorFactory> factory_;
  std::shared_ptr<vault::Vault> vault_;
};

// The prop-firm budget and the order-book check of an automatic entry. Either may be null: that
// check then passes every entry.
class entryChecks final : public poller::EntryChecks {
 public:
  entryChecks(std::shared_ptr<risk::BudgetCheck> budget,
              std::shared_ptr<const broker::liquidity::EntryCheck> liquidity)
      : budget_(std::move(budget)), liquidity_(std::move(liquidity)) {}

  poller::BreachVerdict BreachRefusal(const base::Context& ctx, std::string_view symbol,
                                      std::string_view side, exec::Executor* executor, double entry,
                                      double stop, double quantity) override;
  poller::LiquidityVerdict EvalLiquidityGate(const base::Context& ctx, std::string_view side,
                                             double quantity,
                                             const zelvor::Signal& signal) override;

 private:
  std::shared_ptr<risk::BudgetCheck> budget_;
  std::shared_ptr<const broker::liquidity::EntryCheck> liquidity_;
};

// The minimum confidence of the user's own AI key: the environment's when it set one, else the
// one stored with the AI key when above 0 (kept within 0.05 to 0.95), else the configuration's
// default.
double resolveMinConfidence(const vault::Vault& v, const Config& cfg);

// The liquidity fields of a signal, as the order-book check reads them.
broker::liquidity::EntrySignal liquidityFieldsOf(const zelvor::Signal& signal);

// The agent policy as the poller sees it.
class PolicyGates final : public poller::AutoExecPolicy,
                          public poller::ExecAuthGate,
                          public poller::LiveAckPolicy {
 public:
  explicit PolicyGates(AgentPolicy* policy) : policy_(policy) {}

  bool Enabled(std::string_view slug) const override { return policy_->Enabled(slug); }
  poller::AuthorizationVerdict Authorized() const override;
  bool LiveMirrorAcknowledged(std::string_view slug,
                              std::string_view connection_id) const override {
    return policy_->LiveMirrorAcknowledged(slug, connection_id);
  }

 private:
  AgentPolicy* policy_;
};

// The poller as the agent policy's inspector of live connections.
class PollerLiveMirror final : public LiveMirrorInspector {
 public:
  explicit PollerLiveMirror(poller::Poller* p) : poller_(p) {}
  std::map<std::string, zelvor::ExecAgentConfig> ExecConfigSnapshot() const override;
  LiveMirrorAnswer LiveMirrorConnection(std::string_view slug) const override;

 private:
  poller::Poller* poller_;
};

// The signal poll and the desktop protection pass as the main loop's pass.
class PollerPass final : public PassPoller {
 public:
  explicit PollerPass(poller::Poller* p) : poller_(p) {}
  // The number of signals the pass processed.
  base::Result<std::size_t> PollOnce(const base::Context& ctx) override;
  void RunLocalProtection(const base::Context& ctx) override { poller_->RunLocalProtection(ctx); }

 private:
  poller::Poller* poller_;
};

}  // namespace zelvor::app
