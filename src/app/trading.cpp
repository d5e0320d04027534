/*
 * Builds the executors that act on signals and converts between the app's types and the poller's.
 * connExecutors::For reads the connection's vault entry to choose a webhook or a kernel executor,
 * and equips the kernel one with a price ticker, a chain binder and the callback from openLegsOf.
 * That callback reads the twin store each time it runs, while the ticker is chosen once, when the
 * executor is built. The policy and poller adapters hold plain pointers, so the objects behind
 * them must outlive them.
 */
#include "app/trading.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "app/equity.h"
#include "app/probe.h"
#include "base/log.h"
#include "base/strings.h"
#include "exec/kernel.h"
#include "exec/webhook.h"
#include "options/chaincache/chain_cache.h"
#include "orderbook/estimator.h"
#include "risk/prop_firm.h"
#include "store/twin_store.h"
#include "vault/credentials.h"
#include "vcr/venuevcr/ladder_tape.h"
#include "vcr/venuevcr/recording.h"

namespace zelvor::app {

std::shared_ptr<exec::TickerProvider> tickerForAt(std::string_view venue, bool testnet,
                                                  std::string_view baseURL,
                                                  std::shared_ptr<broker::liquidity::Gate> books) {
  // Null here is an answer, not an error: tickerWithServerFallbackAt takes it as the cue to use
  // the cloud's price.
  auto book = orderbook::NewPublicBookEstimatorAt(venue, baseURL, testnet);
  if (!book) return nullptr;
  return std::make_shared<exec::EstimatorTicker>(std::move(book), std::move(books));
}

std::shared_ptr<exec::TickerProvider> tickerWithServerFallbackAt(
    std::string_view venue, bool testnet, std::string_view baseURL,
    std::shared_ptr<zelvor::Client> client, std::shared_ptr<broker::liquidity::Gate> books) {
  // The choice depends only on whether the venue has a book reader. Nothing here turns to the
  // cloud's price when a later read of that book fails.
  if (auto book = tickerForAt(venue, testnet, baseURL, std::move(books))) return book;
  if (!client) return nullptr;
  std::shared_ptr<exec::TickerProvider> cloud = std::make_shared<CloudTicker>(std::move(client));
  // While a recording mode is active the cloud's prices go through the server price tape.
  if (vcr::venuevcr::venueVCRActive()) {
    return std::make_shared<vcr::venuevcr::serverLadderTicker>(std::move(cloud));
  }
  return cloud;
}

std::shared_ptr<broker::OptionsChainSource> sharedChainCache::sourceFor(
    const std::string& key, const std::shared_ptr<broker::DeribitMarketReader>& reader) {
  // Held over both the lookup and the insertion, so that two threads asking for a new key at once
  // cannot each build a source and end up with separate caches.
  std::lock_guard lock(mu_);
  if (auto it = sources_.find(key); it != sources_.end()) return it->second;
  auto source = options::chaincache::NewCachedOptionsChainSource(reader, exec::kOptionsChainTTL);
  sources_.emplace(key, source);
  return source;
}

std::string chainKey(const zelvor::ExecAgentConfig& row) {
  // The network is part of the key because one venue's test and main networks must not share a
  // cached chain.
  return row.BrokerType + (row.IsTestnet ? ":testnet" : ":mainnet");
}

std::shared_ptr<broker::OptionsChainSource> chainBinder::Bind(
    std::shared_ptr<broker::DeribitMarketReader> reader) {
  if (!cache_ || !reader) return nullptr;
  return cache_->sourceFor(key_, reader);
}

std::function<void(broker::ConnectionConfig&, const exec::ActingLeg&, const exec::MarketNaming&)>
openLegsOf(std::shared_ptr<store::TwinStore> twins, std::string connection_id) {
  if (!twins) return nullptr;
  // The callback shares ownership of the store and keeps its own copy of the connection id, so it
  // may outlive the caller. Legs opened or closed after the executor was built are seen on the
  // next call.
  return [twins = std::move(twins), connection = std::move(connection_id)](
             broker::ConnectionConfig& cfg, const exec::ActingLeg& acting,
             const exec::MarketNaming& naming) {
    // Per market, by its one name on the connection, the leverages its legs were opened with; the
    // acting leg's market counts that leg only. A leg booked under another spelling of the market
    // (by an older build, or as the cloud sent it) is a leg of that market, not of another.
    std::map<std::string, std::set<double>> leverages;
    std::map<std::string, std::string> named;  // spelling -> name, each named once
    // Returns a reference into named, which stays valid while further spellings are added because
    // std::map does not move its elements. When naming is missing, fails or answers with an empty
    // name, " btc/usd " is counted as "BTC/USD".
    auto name = [&](const std::string& symbol) -> const std::string& {
      auto it = named.find(symbol);
      if (it == named.end()) {
        // A market that cannot be told now is counted under its spelling: its leverage is not
        // followed for another market's.
        base::Result<std::string> name =
            naming ? naming(symbol) : base::Result<std::string>(std::string());
        it = named
                 .emplace(symbol,
                          name && !name->empty() ? *name : base::ToUpper(base::TrimSpace(symbol)))
                 .first;
      }
      return it->second;
    };
    const std::string acting_market = acting.empty() ? std::string() : name(acting.Symbol);
    for (const store::Twin& t : twins->All()) {
      if (t.ConnectionID != connection) continue;
      const std::string& market = name(t.Symbol);
      // The opposite leg of the acting market is skipped whole, so its leverage, venue symbol and
      // deal id all stay out. When acting for a long booked at 1x beside a short at 5x, only the 1
      // is collected.
      if (!acting.empty() && market == acting_market && !base::EqualFold(t.Side, acting.Side)) {
        continue;
      }
      // A leverage of zero or less counts as not recorded. The set folds equal values, so two legs
      // at 3x still count as one leverage.
      if (t.Leverage > 0) leverages[market].insert(t.Leverage);
      if (!t.VenueSymbol.empty()) cfg.LegVenueSymbolBySymbol[t.Symbol] = t.VenueSymbol;
      if (!t.VenueSymbol.empty() && !t.VenueDealID.empty()) {
        // Deal ids are gathered in a list because several legs may be open on one venue symbol.
        cfg.LegDealIDsByVenueSymbol[t.VenueSymbol].push_back(t.VenueDealID);
      }
    }
    for (const auto& [market, opened] : leverages) {
      // Legs of one market opened at different leverages (tickets of the acting leg aside) say
      // nothing one call could follow for all of them.
      if (opened.size() == 1 || (!acting.empty() && market == acting_market)) {
        // The set is sorted, so this is the highest leverage. Tickets of the acting leg at 3x and
        // 5x give 5; with no acting leg the same pair fails the check above and the market gets no
        // entry.
        cfg.LegLeverageBySymbol[market] = *opened.rbegin();
      }
    }
  };
}

base::Result<std::shared_ptr<exec::Executor>> connExecutors::For(
    const zelvor::ExecAgentConfig& row) {
  // Checked first because the credentials, the vault entry and the open legs are all looked up by
  // this id.
  if (row.ConnectionID.empty()) {
    return base::Unexpected(
        base::Errorf("execution-config entry for %s has no connection id", row.AgentSlug));
  }
  auto creds = std::make_shared<vault::LocalVaultConnCredentialSource>(
      vault_, row.ConnectionID, row.MarginEnabled, row.MaxLeverage);
  // Read once per build: a webhook or base URL changed in the vault later decides only the
  // executors built after the change.
  std::optional<vault::VenueCredentials> stored =
      vault::ConnectionEntry(vault_.get(), row.ConnectionID);
  if (stored && !stored->WebhookURL.empty()) {
    // The connection forwards to the user's webhook whatever the row's broker type says: a venue
    // executor would send its orders to that venue instead.
    auto w = std::make_shared<exec::WebhookExecutor>();
    w->Creds = std::move(creds);
    w->VenueID = "external_webhook";
    return std::shared_ptr<exec::Executor>(std::move(w));
  }
  auto k = std::make_shared<exec::KernelExecutor>();
  k->Factory = factory_;
  k->Creds = std::move(creds);
  k->VenueID = row.BrokerType;
  k->OpenLegs = openLegsOf(twins_, row.ConnectionID);
  // Without a vault entry the base URL is empty. The conditional yields a temporary string that
  // ends with this statement, so the callee must not keep the view it is given.
  k->Ticker = tickerWithServerFallbackAt(row.BrokerType, row.IsTestnet,
                                         stored ? stored->BaseURL : "", client_, books_);
  if (chains_) k->Chains = std::make_shared<chainBinder>(chains_, chainKey(row));
  return std::shared_ptr<exec::Executor>(std::move(k));
}

base::Result<double> connEquity::Equity(const base::Context& ctx,
                                        const zelvor::ExecAgentConfig& row) {
  // A connector is asked for on each call and none is kept here, so the balance is read anew every
  // time.
  base::Result<broker::ConnectorPtr> conn = connectorFor(ctx, *factory_, vault_, row);
  if (!conn) return base::Unexpected(conn.error());
  base::Result<broker::AccountBalance> balance = (*conn)->GetBalance(ctx);
  if (!balance) return base::Unexpected(balance.error());
  return balance->Equity();
}

poller::BreachVerdict entryChecks::BreachRefusal(const base::Context& ctx, std::string_view symbol,
                                                 std::string_view side, exec::Executor* executor,
                                                 double entry, double stop, double quantity) {
  if (!budget_) return {};
  risk::Breach b = budget_->BreachRefusal(ctx, symbol, side, executor, entry, stop, quantity);
  return {.breach = b.breach, .reason = std::move(b.reason), .unreadable = std::move(b.unreadable)};
}

poller::LiquidityVerdict entryChecks::EvalLiquidityGate(const base::Context& ctx,
                                                        std::string_view side, double quantity,
                                                        const zelvor::Signal& signal) {
  if (!liquidity_) return {};
  broker::liquidity::EntryVerdict v =
      liquidity_->EvalLiquidityGate(ctx, side, quantity, liquidityFieldsOf(signal));
  return {.ran = v.Ran,
          .allowed = v.Verdict.Allowed,
          .retriable = v.Verdict.Retriable(),
          .reason = v.Verdict.Reason,
          .message = v.Verdict.Message};
}

double resolveMinConfidence(const vault::Vault& v, const Config& cfg) {
  if (!cfg.minConfidenceSet) {
    // A stored value of zero or less means unset and falls through to the configuration instead of
    // being raised to 0.05. Above zero, 0.02 becomes 0.05 and 0.99 becomes 0.95. The
    // configuration's own value is returned without this clamp.
    if (std::optional<vault::LLMCredentials> llm = v.LLM(); llm && llm->MinConfidence > 0) {
      return std::clamp(llm->MinConfidence, 0.05, 0.95);
    }
  }
  return cfg.minConfidence;
}

broker::liquidity::EntrySignal liquidityFieldsOf(const zelvor::Signal& s) {
  broker::liquidity::EntrySignal e{.Symbol = s.Symbol,
                                   .GateEnabled = s.LiquidityGateEnabled,
                                   .MaxSlippageBps = s.LiquidityMaxSlippageBps,
                                   .FeedErrorMode = s.LiquidityFeedErrorMode,
                                   .BookSource = s.LiquidityBookSource};
  // A signal without a book leaves e.Book unset, which keeps it distinct from a book that has no
  // levels. Levels are copied in the order the signal lists them.
  if (s.LiquidityBook) {
    broker::liquidity::SignalBook b{.Broker = s.LiquidityBook->Broker,
                                    .FetchedAt = s.LiquidityBook->FetchedAt};
    for (const auto& l : s.LiquidityBook->Bids) b.Bids.push_back({l.Price, l.Qty});
    for (const auto& l : s.LiquidityBook->Asks) b.Asks.push_back({l.Price, l.Qty});
    e.Book = std::move(b);
  }
  return e;
}

poller::AuthorizationVerdict PolicyGates::Authorized() const {
  AgentPolicy::AuthState s = policy_->Authorized();
  // The flag is inverted: a policy state that is not yet known is reported as pending, so the
  // poller can tell it from a known refusal.
  return {.authorized = s.authorized, .reason = std::move(s.reason), .pending = !s.known};
}

std::map<std::string, zelvor::ExecAgentConfig> PollerLiveMirror::ExecConfigSnapshot() const {
  // An absent snapshot becomes an empty map, so callers cannot tell it from a configuration
  // without rows.
  return poller_->ExecConfigSnapshot().value_or(std::map<std::string, zelvor::ExecAgentConfig>{});
}

LiveMirrorAnswer PollerLiveMirror::LiveMirrorConnection(std::string_view slug) const {
  poller::Poller::LiveMirror m = poller_->LiveMirrorConnection(slug);
  return {.live = m.live, .connectionID = std::move(m.connectionID), .known = m.known};
}

base::Result<std::size_t> PollerPass::PollOnce(const base::Context& ctx) {
  base::Result<std::vector<poller::Outcome>> outcomes = poller_->PollOnce(ctx);
  if (!outcomes) return base::Unexpected(outcomes.error());
  // Only the count goes on to the main loop. A pass without outcomes returns 0, which is a success
  // and not an error.
  return outcomes->size();
}

}  // namespace zelvor::app
