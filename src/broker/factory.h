// The connector factory: turns one connection's ConnectionConfig into a ready, decorated
// BrokerConnector.
//
// Selection, in order: a "paper" connection gets the paper provider's connector (or, without a
// provider, a fresh simulated paper connector); demo mode gets the simulated connector of the
// broker type; a connection with usable credentials (plain or encrypted) gets the real venue
// connector, instrumented with the venue type's circuit breaker and, when a gate is set,
// wrapped in the liquidity gate; any other connection gets the simulated connector. Every
// connector handed out is then wrapped in the symbol block (only with a checker) and always in
// the opposing-side decorator. Each call builds a fresh decorated connector; Unwrapped() on it
// reaches the venue, simulated or paper connector.
//
// Venue connectors and simulators live in modules above this one, so the factory reaches them
// through constructor tables filled by options at start: WithVenueConstructor adds the
// construction rule of one venue type, WithSimulatedConnectors the simulators. A venue type
// without a rule yet answers with ErrVenueNotAvailable ("not available yet") rather than
// anything that could be mistaken for a working connection. The factory also holds the IG and
// Deribit session caches, each made on first use, so that a venue session (IG's tokens, a
// Deribit access token) outlives the connectors built on it.
//
// The road a connection takes ("[CONNECTOR] Using real connector for ...") is logged the first
// time a connector of that connection and broker type is built, and again only when what is
// built changes (real to simulated, another network): one signal builds a connector several
// times, and a line per build would bury the trades in the log.
//
// Thread-safety: a factory is built once by NewConnectorFactory (options run there, in order)
// and only read afterwards (the session caches and the record of roads said guard themselves);
// Create may run from any number of threads at once. The constructor tables must be safe to
// call concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/gates.h"
#include "broker/risk.h"
#include "broker/session_cache.h"
#include "broker/types.h"
#include "circuitbreaker/circuitbreaker.h"

namespace zelvor::net {
class Client;
}  // namespace zelvor::net

namespace zelvor::broker {

namespace ig {
class Client;
}  // namespace ig

namespace deribit {
class DeribitConnector;
}  // namespace deribit

// Opens the credential fields that arrive encrypted.
class FieldDecryptor {
 public:
  virtual ~FieldDecryptor() = default;
  // The plain text of sealed bytes; empty input gives the empty text.
  virtual base::Result<std::string> DecryptBytes(std::string_view sealed) const = 0;
};

// Base IG login and gateway settings that a connection's own IG fields override.
struct IGConfig {
  std::string APIKey;
  std::string Username;
  std::string Password;
  std::string AccountID;
  std::string APIURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
};

class ConnectorFactory;

// A venue's construction rule: builds the bare venue connector of a connection (the factory
// instruments it). Its refusals (testnet refused, credentials missing, decryption failures)
// are returned unchanged.
using VenueConstructor =
    std::function<base::Result<ConnectorPtr>(const ConnectorFactory&, const ConnectionConfig&)>;

// Builds the bare simulated connector of a connection's broker type, "paper" included; reads
// IsTestnet and, for the spot venues, MarginEnabled and MaxLeverage.
using SimulatedConstructor = std::function<base::Result<ConnectorPtr>(const ConnectionConfig&)>;

// Changes a factory while NewConnectorFactory builds it.
using FactoryOption = std::function<void(ConnectorFactory&)>;

FactoryOption WithLiquidityGate(LiquidityGateWrapper gate);
FactoryOption WithPaperConnectorProvider(PaperConnectorProvider provider);
// Lets a Deribit connection use a loopback base URL.
FactoryOption WithVenueLoopbackOverride();
FactoryOption WithSimulatedConnectors(SimulatedConstructor constructor);
// Adds (or replaces) the construction rule of one broker type.
FactoryOption WithVenueConstructor(BrokerType type, VenueConstructor constructor);
FactoryOption WithSymbolBlockChecker(std::shared_ptr<SymbolBlockChecker> checker);
// A client shared by the venue connectors instead of one of their own each.
FactoryOption WithHTTPClient(std::shared_ptr<net::Client> client);
// The waits of the venue connectors between the reads that confirm what they did (a cancelled
// order listed gone): tests run them on the program's clock. Without it they wait in real time.
FactoryOption WithVenueSleep(base::SleepFunc sleep);

// Marks the failure of a connection whose venue has no connector in this version.
inline const base::Error ErrVenueNotAvailable = base::NewError("venue connector not available yet");

// The API credentials of a connection, opened where they arrived encrypted.
struct APICredentials {
  std::string Key;
  std::string Secret;
  std::string Passphrase;
};

class ConnectorFactory {
 public:
  ConnectorFactory(const ConnectorFactory&) = delete;
  ConnectorFactory& operator=(const ConnectorFactory&) = delete;

  // CreateWithDemoMode with demo mode off.
  base::Result<ConnectorPtr> Create(const ConnectionConfig& cfg) const;
  base::Result<ConnectorPtr> CreateWithDemoMode(const ConnectionConfig& cfg, bool demoMode) const;

  // Null unless a checker was given.
  const std::shared_ptr<SymbolBlockChecker>& SymbolBlocks() const { return symbolBlocks_; }

  // What construction rules read.
  const FieldDecryptor* Encryptor() const { return encryptor_.get(); }
  const std::optional<IGConfig>& IGSettings() const { return igConfig_; }
  const std::shared_ptr<circuitbreaker::Registry>& BreakerRegistry() const {
    return breakerRegistry_;
  }
  const std::shared_ptr<net::Client>& HTTPClient() const { return httpClient_; }
  // Empty unless WithVenueSleep gave one.
  const base::SleepFunc& VenueSleep() const { return venueSleep_; }
  bool VenueLoopbackOverride() const { return venueLoopbackOverride_; }
  bool OpposingReadEnforced() const { return opposingReadEnforced_; }
  // The IG clients of this factory by session key, made empty on first use; an IG session
  // lives as long as the factory.
  SessionCache<ig::Client>& IGSessions() const;
  // The Deribit connectors of this factory by session key, made empty on first use: a
  // connector's access token and instrument definitions outlive the many decorated connectors
  // built on it, so a connection authenticates once per token, not once per operation.
  SessionCache<deribit::DeribitConnector>& DeribitSessions() const;

  // The Hydra connectors that outlive the many short-lived connectors built from the same
  // credentials: the process-wide cache of the Hydra construction rule, taken on first use by
  // take (a pointer that does not own it), so every factory reaches the same one. The rule
  // always asks with its own cache type, so the first call's type is the only one.
  template <class Cache>
  Cache& hydraSessions(const std::function<std::shared_ptr<Cache>()>& take) const {
    std::call_once(hydraSessionsOnce_, [&] { hydraSessions_ = take(); });
    return *static_cast<Cache*>(hydraSessions_.get());
  }

  // The credentials of a key-and-secret venue: the plain fields, unless the plain key is empty,
  // the encrypted key is not and the factory has an encryptor; then the key, the secret and
  // (withPassphrase, when its encrypted field is set) the passphrase are decrypted, failing
  // with "failed to decrypt <venue> API key: ...", "... API secret: ..." or
  // "... passphrase: ..." around the decryption failure.
  base::Result<APICredentials> DecryptAPICredentials(const ConnectionConfig& cfg,
                                                     std::string_view venue,
                                                     bool withPassphrase) const;

 private:
  friend std::shared_ptr<ConnectorFactory> NewConnectorFactory(
      std::shared_ptr<const FieldDecryptor>, std::optional<IGConfig>,
      std::shared_ptr<circuitbreaker::Registry>, const std::vector<FactoryOption>&);
  friend FactoryOption WithLiquidityGate(LiquidityGateWrapper gate);
  friend FactoryOption WithPaperConnectorProvider(PaperConnectorProvider provider);
  friend FactoryOption WithVenueLoopbackOverride();
  friend FactoryOption WithSimulatedConnectors(SimulatedConstructor constructor);
  friend FactoryOption WithVenueConstructor(BrokerType type, VenueConstructor constructor);
  friend FactoryOption WithSymbolBlockChecker(std::shared_ptr<SymbolBlockChecker> checker);
  friend FactoryOption WithHTTPClient(std::shared_ptr<net::Client> client);
  friend FactoryOption WithVenueSleep(base::SleepFunc sleep);

  ConnectorFactory() = default;

  // Logs line, the road cfg's connection takes, unless it was the last one said for that
  // connection and broker type on the same network.
  void sayRoad(const ConnectionConfig& cfg, const std::string& line) const;
  bool hasValidCredentials(const ConnectionConfig& cfg) const;
  base::Result<ConnectorPtr> simulated(const ConnectionConfig& cfg) const;
  base::Result<ConnectorPtr> real(const ConnectionConfig& cfg) const;

  std::shared_ptr<const FieldDecryptor> encryptor_;
  std::optional<IGConfig> igConfig_;
  std::shared_ptr<circuitbreaker::Registry> breakerRegistry_;
  std::shared_ptr<net::Client> httpClient_;
  base::SleepFunc venueSleep_;
  PaperConnectorProvider paperProvider_;
  LiquidityGateWrapper liquidityGate_;
  std::shared_ptr<SymbolBlockChecker> symbolBlocks_;
  bool opposingReadEnforced_ = true;
  bool venueLoopbackOverride_ = false;
  SimulatedConstructor simulated_;
  std::map<BrokerType, VenueConstructor, std::less<>> venues_;
  mutable std::once_flag igSessionsOnce_;
  mutable std::unique_ptr<SessionCache<ig::Client>> igSessions_;
  mutable std::once_flag deribitSessionsOnce_;
  mutable std::unique_ptr<SessionCache<deribit::DeribitConnector>> deribitSessions_;
  // Set once under its guard and only read afterwards.
  mutable std::once_flag hydraSessionsOnce_;
  mutable std::shared_ptr<void> hydraSessions_;
  // The road last said per (connection id, broker type); guarded by roadsMu_.
  mutable std::mutex roadsMu_;
  mutable std::map<std::pair<std::string, BrokerType>, std::string> roads_;
};

// A factory with read enforcement on, then the options applied in order. encryptor and
// igConfig may be absent; breakers is the venue breaker registry.
std::shared_ptr<ConnectorFactory> NewConnectorFactory(
    std::shared_ptr<const FieldDecryptor> encryptor, std::optional<IGConfig> igConfig,
    std::shared_ptr<circuitbreaker::Registry> breakers,
    const std::vector<FactoryOption>& options = {});

}  // namespace zelvor::broker
