/*
 * Runs connectorFor and connProbe against a real connector factory whose venue constructors are
 * fakes, so the path from vaulted credentials to a decorated connector is tested without a venue.
 * The fixture fills the vault, records each configuration and connector the constructors see, and
 * lets a test choose what the next fake will answer. Tests call the probe with a row, then look at
 * the recorded configuration, the calls the fake received or the exact error text. The last test
 * uses a factory of its own that builds simulators, to check that one is refused for a live
 * connection and accepted for paper.
 */
#include "app/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/sim/simulated.h"
#include "circuitbreaker/circuitbreaker.h"
#include "exec/kernel.h"
#include "testing/fake_connector.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace probe_test {

using ::zelvor::testing::FakeConnector;

// A venue connector that tests its credentials by opening a session, as the Hydra one does.
class SessionFake final : public FakeConnector, public SessionProber {
 public:
  using FakeConnector::FakeConnector;
  // Counts before it answers, so a refused probe is counted as well.
  base::Result<void> ProbeSession(const base::Context&) override {
    ++probes;
    return answer;
  }
  std::atomic<int> probes{0};
  // Left at its default this is a success.
  base::Result<void> answer;
};

// The real factory with fake venue connectors for "binance" and "hydra"; every connector it
// builds and every configuration it was given are kept.
class ProbeTest : public ::testing::Test {
 protected:
  // The checks here are EXPECT because a gtest ASSERT returns from the function, which a
  // constructor does not allow.
  ProbeTest() {
    auto v = vault::Vault::Open("", std::string(32, 'k'));
    EXPECT_TRUE(v) << v.error().Text();
    vault_ = *v;
    // Turns a function that makes a fake from a venue name into the constructor the factory
    // expects, with the recording added around it.
    auto build = [this](auto make) {
      return
          [this, make](const broker::ConnectorFactory&,
                       const broker::ConnectionConfig& cfg) -> base::Result<broker::ConnectorPtr> {
            // One lock spans both push_backs, so the same index in configs_ and built_ belongs to
            // the same build. It is held while make runs, so make must not call builtAt, which
            // takes the same mutex.
            std::lock_guard lock(mu_);
            configs_.push_back(cfg);
            broker::ConnectorPtr c = make(cfg.BrokerType);
            built_.push_back(c);
            return c;
          };
    };
    // No constructor is registered for kraken, which the failure table uses as the venue the
    // factory itself refuses.
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
        {broker::WithVenueConstructor("binance", build([this](const std::string& t) {
                                        auto c = std::make_shared<FakeConnector>(t);
                                        // The answer and the capabilities are copied into the fake
                                        // as it is built. A test must set binanceAnswer_ or
                                        // binanceCaps_ before the probe call; a later change
                                        // reaches only the next connector.
                                        c->Script().ValidateCredentials.SetDefault(binanceAnswer_);
                                        c->SetCapabilities(binanceCaps_);
                                        return c;
                                      })),
         broker::WithVenueConstructor("hydra", build([this](const std::string& t) {
                                        // Each build replaces hydra_, so it points at the newest
                                        // session fake, while the earlier ones live on in built_.
                                        hydra_ = std::make_shared<SessionFake>(t);
                                        hydra_->answer = hydraAnswer_;
                                        return hydra_;
                                      }))});
    // The ids are those of kBinanceRow and kHydraRow; a row with another id finds no credentials
    // unless its test stores them.
    EXPECT_TRUE(vault_->Set("bin-1", {.APIKey = "key-1", .APISecret = "secret-1"}));
    EXPECT_TRUE(vault_->Set("hyd-1", {.Username = "trader", .Password = "pw"}));
  }

  // The i-th venue connector built, counted from 0 and without its decorators. Null when fewer
  // were built or when it is not a FakeConnector; a SessionFake qualifies, since it derives from
  // one.
  std::shared_ptr<FakeConnector> builtAt(std::size_t i) {
    std::lock_guard lock(mu_);
    return i < built_.size() ? std::dynamic_pointer_cast<FakeConnector>(built_[i]) : nullptr;
  }

  // Declared first, so it is destroyed last and still captures whatever the vault or the factory
  // logs while being torn down.
  base::LogCapture quiet_;
  const base::Context ctx_ = base::Background();
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
  std::mutex mu_;  // guards configs_ and built_
  std::vector<broker::ConnectionConfig> configs_;
  std::vector<broker::ConnectorPtr> built_;
  std::shared_ptr<SessionFake> hydra_;
  // What the next fakes built answer.
  base::Result<void> hydraAnswer_;
  base::Result<void> binanceAnswer_;
  broker::ConnectorCapabilities binanceCaps_;
};

// Margin on and a cap of 7 are set so that the first test can find both again in the configuration
// the factory received.
const zelvor::ExecAgentConfig kBinanceRow{
    .ConnectionID = "bin-1", .BrokerType = "binance", .MarginEnabled = true, .MaxLeverage = 7};
const zelvor::ExecAgentConfig kHydraRow{.ConnectionID = "hyd-1", .BrokerType = "hydra"};

TEST_F(ProbeTest, ConnectorForHandsTheConnectionsCredentialsToTheFactoryAndDecoratesTheResult) {
  // Per-symbol leverage lives in the vault, not in the row, so the single entry expected in
  // LeverageBySymbol can only have come from here.
  ASSERT_TRUE(vault_->SetLeverage("bin-1", "BTCUSDT", 5));
  auto c = connectorFor(ctx_, *factory_, vault_, kBinanceRow);
  ASSERT_TRUE(c) << c.error().Text();

  // Must stop the test on failure, since the next line takes a reference to element 0.
  ASSERT_EQ(configs_.size(), 1u);
  const broker::ConnectionConfig& cfg = configs_[0];
  EXPECT_EQ(cfg.ConnectionID, "bin-1");
  EXPECT_EQ(cfg.BrokerType, "binance");
  EXPECT_EQ(cfg.APIKey, "key-1");
  EXPECT_EQ(cfg.APISecret, "secret-1");
  EXPECT_TRUE(cfg.MarginEnabled);
  EXPECT_EQ(cfg.MaxLeverage, 7);
  EXPECT_EQ(cfg.LeverageBySymbol.size(), 1u);

  // The factory's decorators wrap the venue connector.
  EXPECT_NE(*c, built_[0]);
  EXPECT_EQ(broker::Unwrapped(*c), built_[0]);
}

TEST_F(ProbeTest, FailuresNameTheirStepAndKeepTheCause) {
  // Credentials are stored for kraken so that its case gets past the credentials step and fails in
  // the factory, under the other prefix.
  ASSERT_TRUE(vault_->Set("krk-1", {.APIKey = "k", .APISecret = "s"}));
  struct Case {
    std::string name;
    zelvor::ExecAgentConfig row;
    std::string want;  // the whole text
  };
  // The second case uses bin-1, which has credentials, so its failure can only be about the venue
  // name; it still carries the credentials prefix.
  const std::vector<Case> cases = {
      {"no vault entry",
       {.ConnectionID = "missing", .BrokerType = "binance"},
       R"(credentials: no vaulted credentials for connection "missing")"},
      {"unknown venue",
       {.ConnectionID = "bin-1", .BrokerType = "nowhere"},
       R"(credentials: unknown venue "nowhere")"},
      {"factory refuses the venue",
       {.ConnectionID = "krk-1", .BrokerType = "kraken"},
       "create connector: kraken connector not available yet: this version cannot trade on "
       "Kraken Futures with real credentials"},
  };
  // The same text is expected from all three entry points, which shows that Capabilities and
  // Validate pass connectorFor's failure on without wrapping it again.
  connProbe probe(factory_, vault_);
  for (const Case& c : cases) {
    auto conn = connectorFor(ctx_, *factory_, vault_, c.row);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Text(), c.want) << c.name;
    auto caps = probe.Capabilities(ctx_, c.row);
    ASSERT_FALSE(caps) << c.name;
    EXPECT_EQ(caps.error().Text(), c.want) << c.name;
    auto valid = probe.Validate(ctx_, c.row);
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error().Text(), c.want) << c.name;
  }
  // The cause stays findable through the wrapping.
  auto refused = connectorFor(ctx_, *factory_, vault_, cases[2].row);
  EXPECT_TRUE(base::Is(refused.error(), broker::ErrVenueNotAvailable));
  // Ten calls were made by now, three for each of the three cases and one more above, and each
  // failed before a registered constructor was reached.
  EXPECT_TRUE(configs_.empty()) << "no venue constructor ran";
}

TEST_F(ProbeTest, ValidateAsksTheVenueThroughTheDecorators) {
  connProbe probe(factory_, vault_);
  ASSERT_TRUE(probe.Validate(ctx_, kBinanceRow));
  // The whole call list is compared, so an extra request to the venue during validation would fail
  // the test too.
  EXPECT_EQ(builtAt(0)->CallNames(), (std::vector<std::string>{"ValidateCredentials"}));

  // The venue's own failure reaches the caller unchanged.
  binanceAnswer_ = base::Unexpected(base::NewError("binance: invalid API key"));
  // This call builds a second fake, found at index 1, with the failure set just above; the first
  // fake keeps its success.
  auto r = probe.Validate(ctx_, kBinanceRow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "binance: invalid API key");
  EXPECT_EQ(builtAt(1)->CallCount("ValidateCredentials"), 1u);
}

TEST_F(ProbeTest, ASessionProbeStandsInForValidateCredentials) {
  connProbe probe(factory_, vault_);
  ASSERT_TRUE(probe.Validate(ctx_, kHydraRow));
  ASSERT_NE(hydra_, nullptr);
  EXPECT_EQ(hydra_->probes, 1);
  EXPECT_EQ(hydra_->CallCount("ValidateCredentials"), 0u);

  // Changes only what the next SessionFake will answer. After the call hydra_ is that new fake, so
  // its count is 1; a reused connector would show 2.
  hydraAnswer_ = base::Unexpected(base::NewError("hydra: login refused"));
  auto r = probe.Validate(ctx_, kHydraRow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "hydra: login refused");
  EXPECT_EQ(hydra_->probes, 1) << "a fresh connector for the second call";
  EXPECT_EQ(hydra_->CallCount("ValidateCredentials"), 0u);
}

TEST_F(ProbeTest, CapabilitiesComeFromAFreshConnectorEachCall) {
  binanceCaps_ = {.SupportsLeverage = true, .SupportsTPSL = true, .AssetClass = "crypto"};
  connProbe probe(factory_, vault_);
  auto first = probe.Capabilities(ctx_, kBinanceRow);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->SupportsLeverage);
  EXPECT_TRUE(first->SupportsTPSL);
  EXPECT_EQ(first->AssetClass, "crypto");
  auto second = probe.Capabilities(ctx_, kBinanceRow);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(built_.size(), 2u);
  // built_ still owns the first connector, so its address cannot have been reused, and different
  // pointers prove two separate objects.
  EXPECT_NE(built_[0], built_[1]);
}

// A live connection whose credentials are incomplete gets a simulator from the factory; its
// starting balance and empty book must never pass for the user's account. Paper is simulated
// by design and stays usable. The refusal is logged once per connection.
TEST(ProbeSimulatorTest, ASimulatorNeverStandsInForALiveConnection) {
  base::LogCapture logs;
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v) << v.error().Text();
  // A key without its secret is the incomplete entry that makes the factory fall back to a
  // simulator. The refusal is logged once per process for each connection, so this id is used by
  // no other test here.
  ASSERT_TRUE((*v)->Set("bin-sim-probe", {.APIKey = "key-only"}));
  ASSERT_TRUE((*v)->Set("paper-sim-probe", {}));
  // Only simulated connectors are offered, with no venue constructor, so both the live and the
  // paper row end at a simulator and differ only in their broker type.
  auto factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
      {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
  const zelvor::ExecAgentConfig live{.ConnectionID = "bin-sim-probe", .BrokerType = "binance"};
  connProbe probe(factory, *v);
  // Three rounds of three calls give nine refusals, against which the single log line is counted
  // below.
  for (int i = 0; i < 3; ++i) {
    auto conn = connectorFor(base::Background(), *factory, *v, live);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), exec::ErrSimulatedLive)) << conn.error().Text();
    EXPECT_EQ(conn.error().Text(),
              "credentials: your Binance connection \"bin-sim-probe\" is missing credentials on "
              "this computer, so only a simulated account could be built, and it is not used in "
              "place of the real one");
    EXPECT_FALSE(probe.Capabilities(base::Background(), live));
    EXPECT_FALSE(probe.Validate(base::Background(), live));
  }
  int noted = 0;
  for (const std::string& l : logs.Lines()) {
    // The comparison adds 1 for a line that contains the text and 0 for any other.
    noted += l.find(
                 "connection bin-sim-probe (Binance): its credentials on this computer are "
                 "incomplete") != std::string::npos;
  }
  EXPECT_EQ(noted, 1) << "said once per connection";

  const zelvor::ExecAgentConfig paper{.ConnectionID = "paper-sim-probe", .BrokerType = "paper"};
  // The paper entry in the vault is empty, yet the connector is built: the refusal depends on the
  // row not being paper, not on a simulator as such.
  auto paperConn = connectorFor(base::Background(), *factory, *v, paper);
  ASSERT_TRUE(paperConn) << paperConn.error().Text();
  EXPECT_TRUE(broker::Unwrapped(*paperConn)->IsMock());
}

}  // namespace probe_test
}  // namespace zelvor::app
