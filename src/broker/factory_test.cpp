#include "broker/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "broker/decorator.h"
#include "broker/instrumented.h"
#include "broker/opposing.h"
#include "broker/registry.h"
#include "broker/risk.h"
#include "broker/sim/simulated.h"
#include "circuitbreaker/circuitbreaker.h"
#include "testing/fake_connector.h"

namespace zelvor::broker {
namespace factory_test {

using testing::FakeConnector;

// Every venue id but "paper": the types that have a real connector.
std::vector<std::string> realTypes() {
  std::vector<std::string> out;
  for (const auto& d : Declarations()) {
    if (d.Type != "paper") out.push_back(d.Type);
  }
  return out;
}

// A construction rule that builds a fake venue connector of the type.
VenueConstructor fakeVenue() {
  return [](const ConnectorFactory&, const ConnectionConfig& cfg) -> base::Result<ConnectorPtr> {
    auto c = std::make_shared<FakeConnector>(cfg.BrokerType);
    c->SetTestnet(cfg.IsTestnet);
    return c;
  };
}

std::vector<FactoryOption> everyVenue() {
  std::vector<FactoryOption> opts = {WithSimulatedConnectors(sim::NewSimulatedConnector)};
  for (const auto& t : realTypes()) opts.push_back(WithVenueConstructor(t, fakeVenue()));
  return opts;
}

std::shared_ptr<ConnectorFactory> newFactory(std::vector<FactoryOption> extra = {},
                                             std::optional<IGConfig> ig = std::nullopt) {
  auto opts = everyVenue();
  for (auto& o : extra) opts.push_back(std::move(o));
  return NewConnectorFactory(nullptr, std::move(ig), circuitbreaker::NewVenueRegistry(), opts);
}

ConnectionConfig conn(std::string type) {
  ConnectionConfig c;
  c.ConnectionID = "conn-1";
  c.BrokerType = std::move(type);
  return c;
}

// Plain credentials of the shape the type needs.
ConnectionConfig withCredentials(std::string type) {
  ConnectionConfig c = conn(type);
  c.APIKey = "k";
  c.APISecret = "s";
  c.Passphrase = "p";
  c.Username = "u";
  c.Password = "pw";
  c.WebhookURL = "https://hooks.example/x";
  return c;
}

ConnectorPtr layerBelow(const ConnectorPtr& c) {
  auto* u = dynamic_cast<Unwrapper*>(c.get());
  return u ? u->Unwrap() : nullptr;
}

TEST(ConnectorFactoryTest, NoCredentialsGiveTheSimulatorOfTheType) {
  auto factory = newFactory();
  for (const std::string& type : realTypes()) {
    SCOPED_TRACE(type);
    base::LogCapture logs;
    ConnectionConfig cfg = conn(type);
    cfg.IsTestnet = true;
    auto c = factory->Create(cfg);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{base::Sprintf(
                                "[CONNECTOR] Using mock connector for %s (no credentials "
                                "provided - default)",
                                type)});
    // Opposing-side rule, then the simulator itself: no instrumentation.
    ASSERT_NE(dynamic_cast<OpposingSideGatedConnector*>(c->get()), nullptr);
    auto inner = layerBelow(*c);
    auto* mock = dynamic_cast<sim::MockConnector*>(inner.get());
    ASSERT_NE(mock, nullptr);
    EXPECT_EQ(Unwrapped(*c), inner);
    EXPECT_EQ(mock->Type(), type);
    EXPECT_TRUE((*c)->IsMock());
    // The Bybit, KuCoin and MEXC simulators keep no testnet flag.
    EXPECT_EQ((*c)->IsTestnet(),
              type != "bybit" && type != "kucoin" && type != "mexc" && type != "bybit_spot")
        << type;
  }
}

TEST(ConnectorFactoryTest, CredentialsGiveTheInstrumentedVenueConnector) {
  auto factory = newFactory();
  for (const std::string& type : realTypes()) {
    SCOPED_TRACE(type);
    base::LogCapture logs;
    auto c = factory->Create(withCredentials(type));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(logs.Lines(),
              std::vector<std::string>{base::Sprintf(
                  "[CONNECTOR] Using real connector for %s (credentials provided)", type)});
    ASSERT_NE(dynamic_cast<OpposingSideGatedConnector*>(c->get()), nullptr);
    auto* inst = dynamic_cast<InstrumentedConnector*>(layerBelow(*c).get());
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->BrokerName(), type);
    // Only the venue types with a breaker of their own get one.
    const bool hasBreaker = type == "ig" || type == "external_webhook" || type == "phemex" ||
                            type == "kraken" || type == "hydra" || type == "alpaca" ||
                            type == "binance";
    EXPECT_EQ(inst->Breaker() != nullptr, hasBreaker);
    auto* venue = dynamic_cast<FakeConnector*>(Unwrapped(*c).get());
    ASSERT_NE(venue, nullptr);
    EXPECT_EQ(venue->Type(), type);
  }
}

// Which connections count as having usable credentials, seen through the road they take.
TEST(ConnectorFactoryTest, UsableCredentials) {
  struct Row {
    std::string name;
    ConnectionConfig cfg;
    bool real;
  };
  auto with = [](std::string type, auto set) {
    ConnectionConfig c = conn(std::move(type));
    set(c);
    return c;
  };
  const std::vector<Row> rows = {
      {"kraken key only", with("kraken", [](auto& c) { c.APIKey = "k"; }), false},
      {"kraken key and secret", with("kraken", [](auto& c) { c.APIKey = "k", c.APISecret = "s"; }),
       true},
      {"kucoin without passphrase",
       with("kucoin", [](auto& c) { c.APIKey = "k", c.APISecret = "s"; }), false},
      {"kucoin with passphrase",
       with("kucoin", [](auto& c) { c.APIKey = "k", c.APISecret = "s", c.Passphrase = "p"; }),
       true},
      {"okx_spot encrypted three",
       with("okx_spot",
            [](auto& c) {
              c.EncryptedAPIKey = "ek", c.EncryptedAPISecret = "es", c.EncryptedPassphrase = "ep";
            }),
       true},
      {"okx mixed plain and encrypted",
       with("okx", [](auto& c) { c.APIKey = "k", c.APISecret = "s", c.EncryptedPassphrase = "p"; }),
       false},
      {"binance encrypted pair",
       with("binance", [](auto& c) { c.EncryptedAPIKey = "ek", c.EncryptedAPISecret = "es"; }),
       true},
      {"binance passphrase is not a key",
       with("binance", [](auto& c) { c.Passphrase = "p", c.APISecret = "s"; }), false},
      {"hydra login", with("hydra", [](auto& c) { c.Username = "u", c.Password = "p"; }), true},
      {"hydra encrypted login",
       with("hydra", [](auto& c) { c.EncryptedUsername = "u", c.EncryptedPassword = "p"; }), true},
      {"hydra keys are not a login",
       with("hydra", [](auto& c) { c.APIKey = "k", c.APISecret = "s"; }), false},
      {"ig own login", with("ig", [](auto& c) { c.Username = "u", c.Password = "p"; }), true},
      {"ig username only", with("ig", [](auto& c) { c.Username = "u"; }), false},
      {"webhook url", with("external_webhook", [](auto& c) { c.WebhookURL = "https://x"; }), true},
      {"webhook encrypted url",
       with("external_webhook", [](auto& c) { c.EncryptedWebhookURL = "e"; }), true},
      {"webhook auth without url",
       with("external_webhook", [](auto& c) { c.WebhookAuthValue = "v"; }), false},
      {"deribit pair", with("deribit", [](auto& c) { c.APIKey = "id", c.APISecret = "s"; }), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto factory = newFactory();  // a factory says a connection's road once
    base::LogCapture logs;
    auto c = factory->Create(r.cfg);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(dynamic_cast<sim::MockConnector*>(Unwrapped(*c).get()) == nullptr, r.real);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0].find("[CONNECTOR] Using real connector") == 0, r.real);
  }
}

TEST(ConnectorFactoryTest, IGSettingsOfTheFactoryCountAsCredentials) {
  auto plain = newFactory();
  auto withIG = newFactory({}, IGConfig{.Username = "svc", .Password = "pw"});
  auto withHalf = newFactory({}, IGConfig{.Username = "svc"});
  EXPECT_NE(dynamic_cast<sim::MockConnector*>(Unwrapped(*plain->Create(conn("ig"))).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<FakeConnector*>(Unwrapped(*withIG->Create(conn("ig"))).get()), nullptr);
  EXPECT_NE(dynamic_cast<sim::MockConnector*>(Unwrapped(*withHalf->Create(conn("ig"))).get()),
            nullptr);
  ASSERT_TRUE(withIG->IGSettings().has_value());
  EXPECT_EQ(withIG->IGSettings()->Username, "svc");
}

TEST(ConnectorFactoryTest, PaperWithProvider) {
  auto paper = std::make_shared<FakeConnector>("paper");
  std::vector<std::string> asked;
  auto factory = newFactory({WithPaperConnectorProvider([&](const std::string& id, bool testnet) {
    asked.push_back(base::Sprintf("%s/%t", id, testnet));
    return paper;
  })});
  base::LogCapture logs;
  ConnectionConfig cfg = conn("paper");
  cfg.ConnectionID = "paper-7";
  cfg.IsTestnet = true;
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[CONNECTOR] Creating real paper connector "
                                                   "(DB-backed) for connection paper-7"});
  EXPECT_EQ(asked, std::vector<std::string>{"paper-7/true"});
  // The opposing-side rule directly around the provider's connector.
  EXPECT_EQ(layerBelow(*c), paper);
  // Demo mode does not change the paper road.
  auto demo = factory->CreateWithDemoMode(cfg, true);
  ASSERT_TRUE(demo.has_value());
  EXPECT_EQ(Unwrapped(*demo), paper);

  // The vault's paper connections carry no id: they share one account, and the line says so
  // rather than end on nothing.
  cfg.ConnectionID.clear();
  ASSERT_TRUE(factory->Create(cfg).has_value());
  EXPECT_EQ(logs.Lines().back(),
            "[CONNECTOR] Creating real paper connector (DB-backed) for the shared paper account");
  auto plain = newFactory();
  ASSERT_TRUE(plain->Create(cfg).has_value());
  EXPECT_EQ(logs.Lines().back(),
            "[CONNECTOR] Creating paper trading connector for the shared paper account");
}

// A connector is built several times for one signal (sizing, the order, the read-back, the
// report); the road a connection takes is said the first time and again only when it changes,
// or the log buries the trades.
TEST(ConnectorFactoryTest, SaysEachConnectionsRoadOnce) {
  auto paper = std::make_shared<FakeConnector>("paper");
  auto factory =
      newFactory({WithPaperConnectorProvider([&](const std::string&, bool) { return paper; })});
  ConnectionConfig other = withCredentials("binance");
  other.ConnectionID = "conn-2";
  ConnectionConfig paperTestnet = conn("paper");
  paperTestnet.IsTestnet = true;
  base::LogCapture logs;
  auto build = [&](const ConnectionConfig& cfg, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(factory->Create(cfg).has_value());
  };
  build(conn("paper"), 5);
  build(withCredentials("binance"), 5);
  build(other, 3);                       // another connection of the same venue
  build(paperTestnet, 2);                // another paper account
  build(conn("binance"), 3);             // its keys removed: the simulator now
  build(withCredentials("binance"), 2);  // and back
  build(conn("paper"), 2);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "[CONNECTOR] Creating real paper connector (DB-backed) for connection conn-1",
                "[CONNECTOR] Using real connector for binance (credentials provided)",
                "[CONNECTOR] Using real connector for binance (credentials provided)",
                "[CONNECTOR] Creating real paper connector (DB-backed) for connection conn-1",
                "[CONNECTOR] Using mock connector for binance (no credentials provided - default)",
                "[CONNECTOR] Using real connector for binance (credentials provided)",
                "[CONNECTOR] Creating real paper connector (DB-backed) for connection conn-1",
            }));
}

TEST(ConnectorFactoryTest, PaperWithoutProviderIsFreshEachTime) {
  auto factory = newFactory();
  base::LogCapture logs;
  auto first = factory->Create(conn("paper"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "[CONNECTOR] Creating paper trading connector for connection conn-1"});
  auto* mock = dynamic_cast<sim::MockConnector*>(Unwrapped(*first).get());
  ASSERT_NE(mock, nullptr);
  EXPECT_EQ(mock->Type(), "paper");

  OrderRequest buy{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 1};
  ASSERT_TRUE((*first)->PlaceOrder(base::Background(), buy).has_value());
  ASSERT_TRUE((*first)->GetPosition(base::Background(), "BTCUSDT")->has_value());

  auto second = factory->Create(conn("paper"));
  EXPECT_NE(Unwrapped(*second), Unwrapped(*first));
  EXPECT_FALSE((*second)->GetPosition(base::Background(), "BTCUSDT")->has_value());
}

TEST(ConnectorFactoryTest, DemoModeSimulatesEvenWithCredentials) {
  auto factory = newFactory();
  base::LogCapture logs;
  auto c = factory->CreateWithDemoMode(withCredentials("binance"), true);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "[CONNECTOR] Using mock connector for binance (demo mode enabled)"});
  EXPECT_NE(dynamic_cast<sim::MockConnector*>(Unwrapped(*c).get()), nullptr);
}

TEST(ConnectorFactoryTest, UnknownBrokerType) {
  auto factory = newFactory();
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo);
    base::LogCapture logs;
    auto c = factory->CreateWithDemoMode(withCredentials("coinbase"), demo);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "unknown broker type: coinbase");
    EXPECT_TRUE(base::Is(c.error(), ErrUnknownBrokerType));
    EXPECT_EQ(logs.Lines(),
              std::vector<std::string>{
                  demo ? "[CONNECTOR] Using mock connector for coinbase (demo mode enabled)"
                       : "[CONNECTOR] Using mock connector for coinbase (no credentials provided "
                         "- default)"});
  }
  // Broker types are exact ids.
  EXPECT_FALSE(factory->Create(conn("Binance")).has_value());
}

TEST(ConnectorFactoryTest, VenueWithoutConnectorIsNotAvailableYet) {
  auto factory = NewConnectorFactory(nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
                                     {WithSimulatedConnectors(sim::NewSimulatedConnector)});
  base::LogCapture logs;
  auto c = factory->Create(withCredentials("binance"));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), ErrVenueNotAvailable));
  EXPECT_EQ(c.error().Text(),
            "binance connector not available yet: this version cannot trade on Binance with "
            "real credentials");
  // The simulator still serves a connection without credentials.
  auto sim = factory->Create(conn("binance"));
  ASSERT_TRUE(sim.has_value());
  EXPECT_TRUE((*sim)->IsMock());
}

TEST(ConnectorFactoryTest, FactoryWithoutSimulatorsSaysSo) {
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr, {});
  base::LogCapture logs;
  auto c = factory->Create(conn("kraken"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "no simulated kraken connector is available: the factory was built without "
            "simulators");
}

TEST(ConnectorFactoryTest, ConstructionRuleRefusalIsReturnedUnchanged) {
  const base::Error refused = base::NewError("bybit has no usable testnet");
  auto factory = newFactory({WithVenueConstructor(
      "bybit", [&](const ConnectorFactory&, const ConnectionConfig&) -> base::Result<ConnectorPtr> {
        return base::Unexpected(refused);
      })});
  base::LogCapture logs;
  auto c = factory->Create(withCredentials("bybit"));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().SameAs(refused));
}

class StubDecryptor : public FieldDecryptor {
 public:
  // "enc:<text>" opens to <text>; anything else is corrupt.
  base::Result<std::string> DecryptBytes(std::string_view sealed) const override {
    if (sealed.empty()) return std::string();
    if (!sealed.starts_with("enc:")) {
      return base::Unexpected(base::NewError("cipher: message authentication failed"));
    }
    return std::string(sealed.substr(4));
  }
};

VenueConstructor binanceRule(std::vector<APICredentials>* seen) {
  return
      [seen](const ConnectorFactory& f, const ConnectionConfig& cfg) -> base::Result<ConnectorPtr> {
        auto creds = f.DecryptAPICredentials(cfg, "Binance", false);
        if (!creds) return base::Unexpected(creds.error());
        seen->push_back(*creds);
        return std::make_shared<FakeConnector>("binance");
      };
}

TEST(ConnectorFactoryTest, EncryptedCredentials) {
  std::vector<APICredentials> seen;
  auto factory = NewConnectorFactory(std::make_shared<StubDecryptor>(), std::nullopt,
                                     circuitbreaker::NewVenueRegistry(),
                                     {WithVenueConstructor("binance", binanceRule(&seen))});
  base::LogCapture logs;

  ConnectionConfig cfg = conn("binance");
  cfg.EncryptedAPIKey = "enc:key-1";
  cfg.EncryptedAPISecret = "enc:secret-1";
  ASSERT_TRUE(factory->Create(cfg).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, "key-1");
  EXPECT_EQ(seen[0].Secret, "secret-1");

  cfg.EncryptedAPISecret = "garbage";
  auto bad = factory->Create(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "failed to decrypt Binance API secret: cipher: message authentication failed");

  cfg.EncryptedAPIKey = "garbage";
  EXPECT_EQ(factory->Create(cfg).error().Text(),
            "failed to decrypt Binance API key: cipher: message authentication failed");

  // Plain credentials win: nothing is decrypted.
  cfg.APIKey = "plain-k";
  cfg.APISecret = "plain-s";
  ASSERT_TRUE(factory->Create(cfg).has_value());
  EXPECT_EQ(seen.back().Key, "plain-k");
  EXPECT_EQ(seen.back().Secret, "plain-s");
}

TEST(ConnectorFactoryTest, EncryptedCredentialsWithoutEncryptorStayClosed) {
  std::vector<APICredentials> seen;
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                     {WithVenueConstructor("binance", binanceRule(&seen))});
  base::LogCapture logs;
  ConnectionConfig cfg = conn("binance");
  cfg.EncryptedAPIKey = "enc:key-1";
  cfg.EncryptedAPISecret = "enc:secret-1";
  ASSERT_TRUE(factory->Create(cfg).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, "");
}

TEST(ConnectorFactoryTest, PassphraseDecryption) {
  auto factory = NewConnectorFactory(std::make_shared<StubDecryptor>(), std::nullopt, nullptr);
  ConnectionConfig cfg = conn("kucoin");
  cfg.EncryptedAPIKey = "enc:k";
  cfg.EncryptedAPISecret = "enc:s";
  cfg.EncryptedPassphrase = "enc:p";
  auto creds = factory->DecryptAPICredentials(cfg, "KuCoin", true);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->Passphrase, "p");
  cfg.EncryptedPassphrase = "bad";
  EXPECT_EQ(factory->DecryptAPICredentials(cfg, "KuCoin", true).error().Text(),
            "failed to decrypt KuCoin passphrase: cipher: message authentication failed");
  cfg.Passphrase = "plain";
  cfg.EncryptedPassphrase = "";
  EXPECT_EQ(factory->DecryptAPICredentials(cfg, "KuCoin", true)->Passphrase, "plain");
}

class FakeLiquidityGated : public ConnectorDecorator {
 public:
  using ConnectorDecorator::ConnectorDecorator;
};

class BlockAll : public SymbolBlockChecker {
 public:
  bool IsBlocked(const base::Context&, const std::string&, const std::string&) override {
    return true;
  }
};

// The liquidity gate sits inside the real chain only; the symbol block, when a checker is set,
// sits outside every connector.
TEST(ConnectorFactoryTest, GatesTakeTheirPlaces) {
  std::vector<ConnectorPtr> raws;
  auto factory =
      newFactory({WithLiquidityGate([&](ConnectorPtr wrapped, ConnectorPtr raw) -> ConnectorPtr {
                    raws.push_back(raw);
                    return std::make_shared<FakeLiquidityGated>(std::move(wrapped));
                  }),
                  WithSymbolBlockChecker(std::make_shared<BlockAll>())});
  ASSERT_NE(factory->SymbolBlocks(), nullptr);
  base::LogCapture logs;

  auto real = factory->Create(withCredentials("kraken"));
  ASSERT_TRUE(real.has_value());
  ConnectorPtr l1 = layerBelow(*real);
  auto* sb = dynamic_cast<SymbolBlockGatedConnector*>(l1.get());
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->ConnectionID(), "conn-1");
  ConnectorPtr l2 = layerBelow(l1);
  ASSERT_NE(dynamic_cast<FakeLiquidityGated*>(l2.get()), nullptr);
  ConnectorPtr l3 = layerBelow(l2);
  ASSERT_NE(dynamic_cast<InstrumentedConnector*>(l3.get()), nullptr);
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0], Unwrapped(*real));

  auto simulated = factory->Create(conn("kraken"));
  ASSERT_TRUE(simulated.has_value());
  ConnectorPtr s1 = layerBelow(*simulated);
  ASSERT_NE(dynamic_cast<SymbolBlockGatedConnector*>(s1.get()), nullptr);
  EXPECT_NE(dynamic_cast<sim::MockConnector*>(layerBelow(s1).get()), nullptr);
  EXPECT_EQ(raws.size(), 1u);

  // The checker refuses entries through the whole chain.
  OrderRequest req{.Symbol = "PF_XBTUSD", .Side = "buy", .Quantity = 1};
  auto refused = (*real)->PlaceOrder(base::Background(), req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(AsSymbolBlocked(refused.error()).has_value());
}

TEST(ConnectorFactoryTest, OptionsAreRecorded) {
  auto plain = NewConnectorFactory(nullptr, std::nullopt, nullptr);
  EXPECT_TRUE(plain->OpposingReadEnforced());
  EXPECT_FALSE(plain->VenueLoopbackOverride());
  EXPECT_EQ(plain->SymbolBlocks(), nullptr);
  EXPECT_EQ(plain->Encryptor(), nullptr);
  auto registry = circuitbreaker::NewVenueRegistry();
  auto f = NewConnectorFactory(nullptr, std::nullopt, registry, {WithVenueLoopbackOverride()});
  EXPECT_TRUE(f->VenueLoopbackOverride());
  EXPECT_EQ(f->BreakerRegistry(), registry);
}

// A stand-in for the Hydra rule's session cache: the factory only holds it.
struct SessionsStub {};

TEST(ConnectorFactoryTest, TheHydraSessionCacheIsTheProcesssOwn) {
  auto a = NewConnectorFactory(nullptr, std::nullopt, nullptr);
  auto b = NewConnectorFactory(nullptr, std::nullopt, nullptr);
  static SessionsStub process;
  int takes = 0;
  std::function<std::shared_ptr<SessionsStub>()> take = [&] {
    ++takes;
    return std::shared_ptr<SessionsStub>(&process, [](SessionsStub*) {});
  };
  EXPECT_EQ(&a->hydraSessions<SessionsStub>(take), &process);
  EXPECT_EQ(&a->hydraSessions<SessionsStub>(take), &process);
  EXPECT_EQ(&b->hydraSessions<SessionsStub>(take), &process);
  EXPECT_EQ(takes, 2) << "taken once per factory";
}

TEST(ConnectorFactoryTest, ConcurrentCreates) {
  auto factory = newFactory();
  base::LogCapture logs;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        auto c = factory->Create(i % 2 ? withCredentials("phemex") : conn("okx"));
        if (c && Unwrapped(*c)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

}  // namespace factory_test
}  // namespace zelvor::broker
