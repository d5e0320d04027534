#include "broker/factory.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "broker/registry.h"

namespace zelvor::broker {

FactoryOption WithLiquidityGate(LiquidityGateWrapper gate) {
  return [gate = std::move(gate)](ConnectorFactory& f) { f.liquidityGate_ = gate; };
}

FactoryOption WithPaperConnectorProvider(PaperConnectorProvider provider) {
  return [provider = std::move(provider)](ConnectorFactory& f) { f.paperProvider_ = provider; };
}

FactoryOption WithVenueLoopbackOverride() {
  return [](ConnectorFactory& f) { f.venueLoopbackOverride_ = true; };
}

FactoryOption WithSimulatedConnectors(SimulatedConstructor constructor) {
  return
      [constructor = std::move(constructor)](ConnectorFactory& f) { f.simulated_ = constructor; };
}

FactoryOption WithVenueConstructor(BrokerType type, VenueConstructor constructor) {
  return [type = std::move(type), constructor = std::move(constructor)](ConnectorFactory& f) {
    f.venues_[type] = constructor;
  };
}

FactoryOption WithSymbolBlockChecker(std::shared_ptr<SymbolBlockChecker> checker) {
  return [checker = std::move(checker)](ConnectorFactory& f) { f.symbolBlocks_ = checker; };
}

FactoryOption WithHTTPClient(std::shared_ptr<net::Client> client) {
  return [client = std::move(client)](ConnectorFactory& f) { f.httpClient_ = client; };
}

FactoryOption WithVenueSleep(base::SleepFunc sleep) {
  return [sleep = std::move(sleep)](ConnectorFactory& f) { f.venueSleep_ = sleep; };
}

std::shared_ptr<ConnectorFactory> NewConnectorFactory(
    std::shared_ptr<const FieldDecryptor> encryptor, std::optional<IGConfig> igConfig,
    std::shared_ptr<circuitbreaker::Registry> breakers, const std::vector<FactoryOption>& options) {
  std::shared_ptr<ConnectorFactory> f(new ConnectorFactory());
  f->encryptor_ = std::move(encryptor);
  f->igConfig_ = std::move(igConfig);
  f->breakerRegistry_ = std::move(breakers);
  f->opposingReadEnforced_ = true;
  for (const FactoryOption& option : options) {
    if (option) option(*f);
  }
  return f;
}

SessionCache<ig::Client>& ConnectorFactory::IGSessions() const {
  std::call_once(igSessionsOnce_,
                 [this] { igSessions_ = std::make_unique<SessionCache<ig::Client>>(); });
  return *igSessions_;
}

SessionCache<deribit::DeribitConnector>& ConnectorFactory::DeribitSessions() const {
  std::call_once(deribitSessionsOnce_, [this] {
    deribitSessions_ = std::make_unique<SessionCache<deribit::DeribitConnector>>();
  });
  return *deribitSessions_;
}

base::Result<ConnectorPtr> ConnectorFactory::Create(const ConnectionConfig& cfg) const {
  return CreateWithDemoMode(cfg, false);
}

base::Result<ConnectorPtr> ConnectorFactory::CreateWithDemoMode(const ConnectionConfig& cfg,
                                                                bool demoMode) const {
  const BrokerType& type = cfg.BrokerType;
  base::Result<ConnectorPtr> built;
  if (type == "paper") {
    // The vault gives paper connections no id: they all share one paper account.
    const std::string account = cfg.ConnectionID.empty() ? std::string("the shared paper account")
                                                         : "connection " + cfg.ConnectionID;
    if (paperProvider_) {
      sayRoad(cfg, base::Sprintf("[CONNECTOR] Creating real paper connector (DB-backed) for %s",
                                 account));
      ConnectorPtr paper = paperProvider_(cfg.ConnectionID, cfg.IsTestnet);
      if (!paper) {
        built = base::Unexpected(base::Errorf(
            "paper account for connection %s could not be opened: the paper provider gave no "
            "connector",
            cfg.ConnectionID));
      } else {
        built = std::move(paper);
      }
    } else {
      sayRoad(cfg, base::Sprintf("[CONNECTOR] Creating paper trading connector for %s", account));
      built = simulated(cfg);
    }
  } else if (demoMode) {
    sayRoad(cfg,
            base::Sprintf("[CONNECTOR] Using mock connector for %s (demo mode enabled)", type));
    built = simulated(cfg);
  } else if (hasValidCredentials(cfg)) {
    sayRoad(cfg,
            base::Sprintf("[CONNECTOR] Using real connector for %s (credentials provided)", type));
    built = real(cfg);
  } else {
    sayRoad(cfg, base::Sprintf(
                     "[CONNECTOR] Using mock connector for %s (no credentials provided - default)",
                     type));
    built = simulated(cfg);
  }
  if (!built) return built;

  ExecutionGates outer;
  outer.SymbolBlocks = symbolBlocks_;
  outer.ConnectionID = cfg.ConnectionID;
  outer.OpposingReadNotEnforced = !opposingReadEnforced_;
  return ApplyExecutionGates(std::move(*built), outer);
}

void ConnectorFactory::sayRoad(const ConnectionConfig& cfg, const std::string& line) const {
  std::string said = (cfg.IsTestnet ? "testnet " : "live ") + line;
  {
    std::lock_guard lock(roadsMu_);
    std::string& last = roads_[{cfg.ConnectionID, cfg.BrokerType}];
    if (last == said) return;
    last = std::move(said);
  }
  base::Log(line);
}

bool ConnectorFactory::hasValidCredentials(const ConnectionConfig& cfg) const {
  const std::string& t = cfg.BrokerType;
  auto both = [](const std::string& a, const std::string& b) { return !a.empty() && !b.empty(); };
  if (t == "ig") {
    return both(cfg.Username, cfg.Password) || both(cfg.EncryptedUsername, cfg.EncryptedPassword) ||
           (igConfig_ && both(igConfig_->Username, igConfig_->Password));
  }
  if (t == "hydra") {
    return both(cfg.Username, cfg.Password) || both(cfg.EncryptedUsername, cfg.EncryptedPassword);
  }
  if (t == "okx" || t == "okx_spot" || t == "okx_xperp" || t == "okx_inverse" || t == "kucoin" ||
      t == "kucoin_spot") {
    return (both(cfg.APIKey, cfg.APISecret) && !cfg.Passphrase.empty()) ||
           (both(cfg.EncryptedAPIKey, cfg.EncryptedAPISecret) && !cfg.EncryptedPassphrase.empty());
  }
  if (t == "mexc" || t == "bybit" || t == "kraken" || t == "alpaca" || t == "phemex" ||
      t == "binance" || t == "deribit" || t == "mexc_spot" || t == "bybit_spot" ||
      t == "kraken_spot" || t == "binance_spot") {
    return both(cfg.APIKey, cfg.APISecret) || both(cfg.EncryptedAPIKey, cfg.EncryptedAPISecret);
  }
  if (t == "external_webhook") return !cfg.WebhookURL.empty() || !cfg.EncryptedWebhookURL.empty();
  return t == "paper";
}

base::Result<ConnectorPtr> ConnectorFactory::simulated(const ConnectionConfig& cfg) const {
  if (auto known = RequireDeclaration(cfg.BrokerType); !known) {
    return base::Unexpected(known.error());
  }
  if (!simulated_) {
    return base::Unexpected(base::Errorf(
        "no simulated %s connector is available: the factory was built without simulators",
        cfg.BrokerType));
  }
  auto conn = simulated_(cfg);
  if (conn && !*conn) {
    return base::Unexpected(
        base::Errorf("the simulator for %s built no connector", cfg.BrokerType));
  }
  return conn;
}

base::Result<ConnectorPtr> ConnectorFactory::real(const ConnectionConfig& cfg) const {
  const BrokerType& type = cfg.BrokerType;
  auto rule = venues_.find(type);
  if (rule == venues_.end() || !rule->second) {
    if (auto known = RequireDeclaration(type); !known) return base::Unexpected(known.error());
    return base::Unexpected(base::Wrapped(
        base::Sprintf("%s connector not available yet: this version cannot trade on %s with "
                      "real credentials",
                      type, VenueDisplayName(type)),
        {ErrVenueNotAvailable}));
  }
  auto venue = rule->second(*this, cfg);
  if (!venue) return venue;
  if (!*venue) {
    return base::Unexpected(base::Errorf("the %s construction rule built no connector", type));
  }
  ExecutionGates inner;
  inner.BreakerName = type;
  inner.BreakerRegistry = breakerRegistry_;
  inner.LiquidityGate = liquidityGate_;
  inner.RawForEstimator = *venue;
  return applyInstrumentation(*venue, inner);
}

base::Result<APICredentials> ConnectorFactory::DecryptAPICredentials(const ConnectionConfig& cfg,
                                                                     std::string_view venue,
                                                                     bool withPassphrase) const {
  APICredentials creds{cfg.APIKey, cfg.APISecret, withPassphrase ? cfg.Passphrase : ""};
  if (!cfg.APIKey.empty() || cfg.EncryptedAPIKey.empty() || !encryptor_) return creds;

  auto key = encryptor_->DecryptBytes(cfg.EncryptedAPIKey);
  if (!key)
    return base::Unexpected(base::Errorf("failed to decrypt %s API key: %w", venue, key.error()));
  auto secret = encryptor_->DecryptBytes(cfg.EncryptedAPISecret);
  if (!secret) {
    return base::Unexpected(
        base::Errorf("failed to decrypt %s API secret: %w", venue, secret.error()));
  }
  creds.Key = std::move(*key);
  creds.Secret = std::move(*secret);
  if (withPassphrase && !cfg.EncryptedPassphrase.empty()) {
    auto passphrase = encryptor_->DecryptBytes(cfg.EncryptedPassphrase);
    if (!passphrase) {
      return base::Unexpected(
          base::Errorf("failed to decrypt %s passphrase: %w", venue, passphrase.error()));
    }
    creds.Passphrase = std::move(*passphrase);
  }
  return creds;
}

}  // namespace zelvor::broker
