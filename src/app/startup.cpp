#include "app/startup.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "app/agent_policy.h"
#include "app/equity.h"
#include "app/heartbeat.h"
#include "app/manual_control.h"
#include "app/probe.h"
#include "app/protection_start.h"
#include "app/reconcile.h"
#include "app/recording.h"
#include "app/relay_start.h"
#include "app/state_sweep.h"
#include "app/trading.h"
#include "assess/assessor.h"
#include "assess/poller_gate.h"
#include "base/log.h"
#include "broker/alpaca/alpaca.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/spot.h"
#include "broker/deribit/deribit.h"
#include "broker/factory.h"
#include "broker/hydra/hydra.h"
#include "broker/ig/connector.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
#include "broker/kucoin/kucoin.h"
#include "broker/kucoin/spot.h"
#include "broker/liquidity/entry_check.h"
#include "broker/liquidity/gate.h"
#include "broker/liquidity/gated_connector.h"
#include "broker/mexc/mexc.h"
#include "broker/mexc/spot.h"
#include "broker/okx/inverse.h"
#include "broker/okx/spot.h"
#include "broker/okx/swap.h"
#include "broker/okx/xperp.h"
#include "broker/phemex/phemex.h"
#include "broker/sim/simulated.h"
#include "broker/venuecache/venuecache.h"
#include "broker/webhook/webhook.h"
#include "circuitbreaker/circuitbreaker.h"
#include "controlapi/local_api.h"
#include "controlapi/log_ring.h"
#include "exec/kernel.h"
#include "net/url.h"
#include "orderbook/estimator.h"
#include "poller/cloud_source.h"
#include "poller/poller.h"
#include "risk/prop_firm.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/paper_registry.h"
#include "store/report_outbox.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"
#include "vault/credentials.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "vcr/llmtape/llmtape.h"
#include "vcr/venuevcr/ladder_tape.h"
#include "vcr/venuevcr/recording.h"
#include "zelvor/client.h"

namespace zelvor::app {
namespace {

// The cloud client as the pass steps and session renewal see it.
class ClientPolicyCloud : public PolicyCloud {
 public:
  explicit ClientPolicyCloud(std::shared_ptr<zelvor::Client> c) : client_(std::move(c)) {}
  base::Result<zelvor::Entitlements> Entitlements(const base::Context& ctx) override {
    return client_->Entitlements(ctx);
  }
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context& ctx) override {
    return client_->FollowedAgents(ctx);
  }

 private:
  std::shared_ptr<zelvor::Client> client_;
};

class ClientRenewer : public SessionRenewer {
 public:
  explicit ClientRenewer(std::shared_ptr<zelvor::Client> c) : client_(std::move(c)) {}
  base::Result<void> Refresh(const base::Context& ctx) override { return client_->Refresh(ctx); }

 private:
  std::shared_ptr<zelvor::Client> client_;
};

// The views the control API reads: the policy's switches, the poller's protection health and
// the main loop's trigger queue.
class policySwitches : public controlapi::agentPolicy {
 public:
  explicit policySwitches(AgentPolicy* p) : policy_(p) {}
  std::map<std::string, bool> Snapshot() const override { return policy_->Snapshot(); }
  bool SetEnabled(std::string_view slug, bool on) override { return policy_->SetEnabled(slug, on); }
  void ApplyImportedChoice(std::string_view slug, bool on) override {
    policy_->ApplyImportedChoice(slug, on);
  }
  bool LiveMirrorAcknowledged(std::string_view slug,
                              std::string_view connection_id) const override {
    return policy_->LiveMirrorAcknowledged(slug, connection_id);
  }
  base::Result<void> RecordLiveAck(std::string_view slug, std::string_view connection_id,
                                   std::int64_t wording_version, base::Time at) override {
    return policy_->RecordLiveAck(slug, connection_id, wording_version, at);
  }

 private:
  AgentPolicy* policy_;
};

// The poller's live connections as the control API's switch and status see them.
class pollerLiveMirror : public controlapi::liveMirrorView {
 public:
  explicit pollerLiveMirror(poller::Poller* p) : poller_(p) {}
  connection LiveMirrorConnection(std::string_view slug) override {
    poller::Poller::LiveMirror m = poller_->LiveMirrorConnection(slug);
    return {.live = m.live, .connectionID = std::move(m.connectionID), .known = m.known};
  }
  bool LiveMirrorIsOptions(std::string_view slug) override {
    return poller_->LiveMirrorIsOptions(slug);
  }

 private:
  poller::Poller* poller_;
};

// The poller's AI gate as the control API's AI key routes see it.
class pollerLLMGate : public controlapi::llmGateController, public controlapi::keyHealthRecorder {
 public:
  explicit pollerLLMGate(poller::Poller* p) : poller_(p) {}
  bool ManualGateEnabled() const override { return poller_->ManualGateEnabled(); }
  void SetGate(std::shared_ptr<assess::Assessor> a, double min_confidence) override {
    std::shared_ptr<assess::PollerGate> gate;
    if (a != nullptr) gate = std::make_shared<assess::PollerGate>(std::move(a));
    poller_->SetGate(std::move(gate), min_confidence);
  }
  std::uint64_t KeyGeneration() const override { return poller_->KeyGeneration(); }
  vault::KeyHealth KeyHealth() const override { return poller_->KeyHealth(); }
  // The poller stamps the outcome with the program clock itself.
  void RecordKeyHealth(std::uint64_t gen, const base::Error& err, base::Time) override {
    poller_->RecordKeyHealth(gen, err);
  }

 private:
  poller::Poller* poller_;
};

// A connection's venue leverage options, from a fresh connector of its row.
class leverageProbe : public controlapi::connProbe {
 public:
  leverageProbe(std::shared_ptr<const broker::ConnectorFactory> factory,
                std::shared_ptr<vault::Vault> v)
      : factory_(std::move(factory)), vault_(std::move(v)) {}
  base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                    const zelvor::ExecAgentConfig& row,
                                                    std::string_view symbol) override {
    auto c = connectorFor(ctx, *factory_, vault_, row);
    if (!c) return base::Unexpected(c.error());
    auto* provider = dynamic_cast<broker::LeverageOptionsProvider*>(broker::Unwrapped(*c).get());
    if (provider == nullptr) {
      return base::Unexpected(base::Errorf("%s does not list leverage options", row.BrokerType));
    }
    return provider->LeverageOptions(ctx, std::string(symbol));
  }
  base::Result<broker::ConnectorCapabilities> Capabilities(
      const base::Context& ctx, const zelvor::ExecAgentConfig& row) override {
    auto c = connectorFor(ctx, *factory_, vault_, row);
    if (!c) return base::Unexpected(c.error());
    return (*c)->Capabilities();
  }
  base::Result<void> Validate(const base::Context& ctx,
                              const zelvor::ExecAgentConfig& row) override {
    return app::connProbe(factory_, vault_).Validate(ctx, row);
  }

 private:
  std::shared_ptr<const broker::ConnectorFactory> factory_;
  std::shared_ptr<vault::Vault> vault_;
};

// The poller's manual options buy as "/positions/enter-option" sees it.
class pollerOptionsEntry : public controlapi::optionsEntryController {
 public:
  explicit pollerOptionsEntry(poller::Poller* p) : poller_(p) {}
  base::Result<controlapi::manualOptionsResult> ManualOptionsEntry(
      const base::Context& ctx, const controlapi::manualOptionsRequest& r) override {
    auto bought = poller_->ManualOptionsEntry(ctx, {.Slug = r.Slug,
                                                    .Contract = r.Contract,
                                                    .Contracts = r.Contracts,
                                                    .RefPremiumUSD = r.RefPremiumUSD,
                                                    .OverrideVerdict = r.OverrideVerdict,
                                                    .Summary = r.Grounding});
    // An AI block is told apart by the control API's own record, as for a manual entry.
    if (!bought) return base::Unexpected(ManualRouteFailure(bought.error()));
    return controlapi::manualOptionsResult{.Contract = bought->Contract,
                                           .Contracts = bought->Contracts,
                                           .PriceCoin = bought->PriceCoin,
                                           .PriceUSD = bought->PriceUSD,
                                           .Forward = bought->Forward,
                                           .DriftPct = bought->DriftPct,
                                           .Partial = bought->Partial};
  }
  bool RefusalIsTheVenues(const base::Error& failure) const override {
    return poller::RefusalIsTheVenues(failure);
  }

 private:
  poller::Poller* poller_;
};

// The poller's trade-history import as "/history/import" sees it.
class pollerHistoryImport : public controlapi::historyImporter {
 public:
  explicit pollerHistoryImport(poller::Poller* p) : poller_(p) {}
  std::pair<controlapi::importSummary, base::Error> ImportHistory(const base::Context& ctx,
                                                                  const std::string& slug,
                                                                  const std::string& connection_id,
                                                                  base::Time since) override {
    auto [s, err] = poller_->ImportHistory(ctx, slug, connection_id, since);
    return {controlapi::importSummary{.Considered = s.Considered,
                                      .Imported = s.Imported,
                                      .AlreadyPresent = s.AlreadyPresent,
                                      .SkippedOpen = s.SkippedOpen,
                                      .SkippedUnusable = s.SkippedUnusable,
                                      .Failed = s.Failed,
                                      .Since = s.Since,
                                      .Window = s.Window},
            err};
  }

 private:
  poller::Poller* poller_;
};

// The poller's questions about one open twin, for the position rows.
class pollerTwinQuestions : public controlapi::twinInspector {
 public:
  explicit pollerTwinQuestions(poller::Poller* p) : poller_(p) {}
  std::pair<bool, std::string> CanAdjustTwin(const store::Twin& twin) override {
    return poller_->CanAdjustTwin(twin);
  }
  bool CanCloseTwin(const store::Twin& twin) override { return poller_->CanCloseTwin(twin); }
  std::string TwinSizeSource(const base::Context& ctx, const store::Twin& twin) override {
    return poller_->TwinSizeSource(ctx, twin);
  }
  base::Result<double> TwinQuote(const base::Context& ctx, const store::Twin& twin) override {
    return poller_->TwinQuote(ctx, twin);
  }

 private:
  poller::Poller* poller_;
};

// The kernel executor's independent price feed, for the position rows.
class executorQuotes : public controlapi::symbolQuoter {
 public:
  explicit executorQuotes(std::shared_ptr<exec::Executor> e) : executor_(std::move(e)) {}
  base::Result<double> Quote(const base::Context& ctx, const std::string& symbol) override {
    return executor_->Quote(ctx, symbol);
  }

 private:
  std::shared_ptr<exec::Executor> executor_;
};

class pollerProtectionHealth : public controlapi::protectionHealth {
 public:
  explicit pollerProtectionHealth(const poller::Poller* p) : poller_(p) {}
  bool ProtectionDegraded() const override { return poller_->ProtectionDegraded(); }

 private:
  const poller::Poller* poller_;
};

class pollerSignalHold : public controlapi::signalHold {
 public:
  explicit pollerSignalHold(poller::Poller* p) : poller_(p) {}
  store::IntentsHold HeldSignals() override { return poller_->HeldSignals(); }
  base::Result<void> ConfirmHeldSignals(std::string_view slug) override {
    return poller_->ConfirmHeldSignals(slug);
  }

 private:
  poller::Poller* poller_;
};

class loopTriggers : public controlapi::pollTriggerQueue {
 public:
  explicit loopTriggers(TriggerQueue* q) : queue_(q) {}
  base::Result<controlapi::passWait> Offer(const base::Context& ctx) override {
    auto reply = std::make_shared<Reply>();
    if (auto r = queue_->Send(ctx, reply); !r) return base::Unexpected(r.error());
    return controlapi::passWait([reply](const base::Context& c) { return reply->Wait(c); });
  }

 private:
  TriggerQueue* queue_;
};

// The control API as the reconciler's account sink.
class apiAccountSink final : public accountSink {
 public:
  explicit apiAccountSink(std::shared_ptr<controlapi::localAPI> api) : api_(std::move(api)) {}
  void SetAccount(AccountSummary summary) override { api_->SetAccount(std::move(summary)); }

 private:
  std::shared_ptr<controlapi::localAPI> api_;
};

// The poller's manual AI gate as the heartbeat reads it.
class pollerGateReader final : public ManualGateReader {
 public:
  explicit pollerGateReader(const poller::Poller* p) : poller_(p) {}
  bool ManualGateEnabled() const override { return poller_->ManualGateEnabled(); }

 private:
  const poller::Poller* poller_;
};

// The token file's path as the user should look for it.
std::string absoluteTokenPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

bool sessionRevoked(const base::Error& err) { return base::Is(err, zelvor::ErrUnauthorized); }

// Saves every rotated refresh token in the vault under the device id.
void wireSessionPersistence(zelvor::Client* client, std::shared_ptr<vault::Vault> v,
                            const std::string& device_id) {
  if (client == nullptr || v == nullptr) return;
  client->SetTokenPersister([v = std::move(v), device_id](const std::string& refresh_token) {
    if (auto r = v->SetSession(device_id, refresh_token); !r) {
      base::Logf("persist rotated session: %v", r.error());
    }
  });
}

// The objects start-up builds, in the order they come into being, and the steps that build them.
class Process {
 public:
  explicit Process(const RunOptions& opts) : opts_(opts), root_(opts.root) {
    std::tie(tasks_, stopTasks_) = base::WithCancel(root_);
  }
  ~Process() {
    stopTasks();
    // Only now, with every loop that could still read a venue or the AI provider joined: a tape
    // retired before them would let a late read go live.
    if (heartbeat_.joinable()) heartbeat_.join();
    if (tapesStarted_) retireVenueVCROnShutdown(vcr_);
  }

  base::Result<void> run() {
    loadConfiguration();
    if (auto r = startRecording(); !r) return r;
    // Every tape is retired when the process object goes, however run ends.
    tapesStarted_ = true;
    createClient();
    logStartState();
    // Before the first state write of this run (the vault's session, the device id), so that
    // no temporary file it removes can be one this run is writing.
    sweepStaleTempFiles(cfg_);
    if (auto r = openVault(); !r) return r;
    if (auto r = resolveDevice(); !r) return r;
    if (auto r = resumeOrLogin(); !r) return r;
    saveSession();
    startSessionRenewal();
    if (auto r = loadLocalState(); !r) return r;
    buildTradingObjects();
    buildAgentPolicy();
    upgradeProtectionSettings();
    buildPoller();
    installAIGate();
    if (auto r = startControlAPI(); !r) return r;
    startBackgroundTasks();
    refreshEntitlement(root_, *policyCloud_, *policy_);
    runMainLoop();
    stopControlAPI();
    return {};
  }

 private:
  // The configuration.
  void loadConfiguration() { cfg_ = loadConfig(opts_.env); }

  // The recording settings, and with a recording mode its boot cassette.
  base::Result<void> startRecording() {
    auto vcr = resolveVenueVCR(opts_.env);
    if (!vcr) return base::Unexpected(vcr.error());
    vcr_ = *vcr;
    // AI calls are taped beside the venue traffic; the assessor counts those that went live.
    vcr::venuevcr::SetLLMTapes(std::make_shared<vcr::llmtape::Tapes>(assess::TakePassthroughs));
    if (auto r = startVenueVCR(vcr_, opts_.env("ZELVOR_VENUE_VCR_CASSETTE")); !r) {
      return base::Unexpected(base::Errorf("venue VCR boot cassette: %w", r.error()));
    }
    return {};
  }

  // The cloud client. (The root context is made by main before any thread starts, so that
  // SIGINT and SIGTERM reach the signal watcher and no other thread.)
  void createClient() {
    warnIfCleartextAPI(cfg_.apiURL);
    client_ = zelvor::NewClient(cfg_.apiURL);
    policyCloud_ = std::make_unique<ClientPolicyCloud>(client_);
  }

  // The state paths and the default-passphrase warning. Whether local protection is armed is
  // said once the stored settings are merged in.
  void logStartState() {
    logResolvedStatePaths(cfg_);
    vault::WarnIfDefaultPassphrase(cfg_.vaultPassphrase);
  }

  // The vault.
  base::Result<void> openVault() {
    auto opened = [&]() -> base::Result<std::shared_ptr<vault::Vault>> {
      auto key = vault::KeyFromPassphrase(cfg_.vaultPassphrase);
      if (!key) return base::Unexpected(key.error());
      return vault::Vault::Open(cfg_.vaultPath, *key);
    }();
    if (!opened) {
      return base::Unexpected(base::Errorf("open vault %s: %w", cfg_.vaultPath, opened.error()));
    }
    vault_ = *opened;
    return {};
  }

  // The device id.
  base::Result<void> resolveDevice() {
    auto id = resolveDeviceID(cfg_.vaultPath, opts_.env);
    if (!id) return base::Unexpected(base::Errorf("resolve device id: %w", id.error()));
    deviceID_ = *id;
    return {};
  }

  // Resume the saved session, else log in as a device.
  base::Result<void> resumeOrLogin() {
    bool resumed = false;
    if (auto saved = vault_->Session()) {
      client_->SetTokens("", saved->RefreshToken);
      if (auto r = client_->Refresh(root_); !r) {
        base::Logf("saved session could not be resumed, falling back to login: %v", r.error());
      } else {
        base::Logf("resumed saved session for device %s", saved->DeviceID);
        deviceID_ = saved->DeviceID;
        resumed = true;
      }
    }
    if (resumed) return {};
    if (cfg_.email.empty() || cfg_.password.empty()) {
      return base::Unexpected(base::NewError(
          "ZELVOR_EMAIL and ZELVOR_PASSWORD are required (no saved session to resume)"));
    }
    if (auto r = client_->LoginDevice(root_, cfg_.email, cfg_.password, deviceID_, cfg_.deviceName);
        !r) {
      return base::Unexpected(base::Errorf("login failed: %w", r.error()));
    }
    base::Logf("logged in to %s", cfg_.apiURL);
    return {};
  }

  // Save the session as it stands now (a resumed one has just been rotated).
  void saveSession() {
    if (auto r = vault_->SetSession(deviceID_, client_->RefreshToken()); !r) {
      base::Logf("persist session: %v", r.error());
    }
  }

  // Every later rotation is saved too, and the session is renewed in the background.
  void startSessionRenewal() {
    wireSessionPersistence(client_.get(), vault_, deviceID_);
    renewer_ = std::make_unique<ClientRenewer>(client_);
    renewal_ = std::thread([this] {
      renewalLoop(tasks_, *renewer_, sessionRevoked, vault_.get(), opts_.renewalSleep);
    });
  }

  // The seen markers, the twins and the logs.
  base::Result<void> loadLocalState() {
    auto seen = store::LoadSeen(cfg_.seenPath);
    if (!seen) {
      return base::Unexpected(base::Errorf("load seen marker %s: %w", cfg_.seenPath, seen.error()));
    }
    seen_ = *seen;
    // Beside the seen markers: the orders that were on their way, or whose answer was lost,
    // when the app last stopped.
    const std::string intents_path = store::OrderIntentsPathFor(cfg_.seenPath);
    auto intents = store::LoadOrderIntents(intents_path);
    if (!intents) {
      return base::Unexpected(
          base::Errorf("load order intents %s: %w", intents_path, intents.error()));
    }
    intents_ = *intents;

    auto twins = store::LoadTwins(cfg_.twinsPath);
    if (!twins) {
      if (opts_.env("ZELVOR_TWINS_START_EMPTY") != "true") {
        return base::Unexpected(base::Errorf(
            "%w\n\nYour positions are still open on your exchange -- this only affects local "
            "tracking.\nTo continue with an empty local position set, restart with "
            "ZELVOR_TWINS_START_EMPTY=true",
            twins.error()));
      }
      twins = store::LoadTwinsStartingEmpty(cfg_.twinsPath);
      if (!twins) {
        return base::Unexpected(
            base::Errorf("start with empty twins %s: %w", cfg_.twinsPath, twins.error()));
      }
      base::Logf(
          "[desktop] ZELVOR_TWINS_START_EMPTY=true: starting with NO local position twins. "
          "Positions already open on your exchange will not be protection-mirrored or reported "
          "until they are re-opened.");
    }
    twins_ = *twins;
    // Reports that could not be delivered, beside the twin file they belong to.
    const std::string outboxPath =
        cfg_.twinsPath.empty() ? "" : store::ReportOutboxPathFor(cfg_.twinsPath);
    auto outbox = store::LoadReportOutbox(outboxPath);
    if (!outbox) {
      return base::Unexpected(base::Errorf("load report outbox: %w", outbox.error()));
    }
    reportOutbox_ = *outbox;

    auto trades = store::LoadTradeLog(cfg_.tradeLogPath);
    if (!trades) {
      return base::Unexpected(
          base::Errorf("load trade log %s: %w", cfg_.tradeLogPath, trades.error()));
    }
    tradeLog_ = *trades;
    auto signals = store::LoadSignalLog(cfg_.signalLogPath);
    if (!signals) {
      return base::Unexpected(
          base::Errorf("load signal log %s: %w", cfg_.signalLogPath, signals.error()));
    }
    signalLog_ = *signals;
    auto protection = store::LoadProtectionLog(cfg_.protectionLogPath);
    if (!protection) {
      return base::Unexpected(
          base::Errorf("load protection log %s: %w", cfg_.protectionLogPath, protection.error()));
    }
    protectionLog_ = *protection;
    auto protectionSeen = store::LoadSeenProtection(cfg_.protectionSeenPath);
    if (!protectionSeen) {
      return base::Unexpected(base::Errorf("load protection seen marker %s: %w",
                                           cfg_.protectionSeenPath, protectionSeen.error()));
    }
    protectionSeen_ = *protectionSeen;
    return {};
  }

  // The paper-account registry, the circuit breakers, the connector factory, the public book of
  // the configured venue, its price ticker and the default executor. Paper marks come from the
  // cloud service's price of a symbol; the executor's fallback price from the venue's public
  // book where it has one, else from the cloud service too.
  void buildTradingObjects() {
    // While a recording mode is set, the cloud's prices go through the server price tape.
    std::shared_ptr<exec::TickerProvider> cloud = std::make_shared<CloudTicker>(client_);
    cloudTicker_ = vcr::venuevcr::venueVCRActive()
                       ? std::make_shared<vcr::venuevcr::serverLadderTicker>(cloud)
                       : cloud;
    paper_ = store::NewPaperRegistry(cfg_.paperDir);
    paper_->SetMarkSource(
        [ticker = cloudTicker_](const base::Context& ctx, const std::string& symbol) {
          return ticker->GetTicker(ctx, symbol);
        });
    breakers_ = circuitbreaker::NewVenueRegistry();
    // One order-book gate for every connector; its cached books go whenever the venue client
    // is swapped.
    gate_ = broker::liquidity::NewGate(cfg_.liquidityDefaultBps, cfg_.liquidityGateEnabled);
    broker::venuecache::Register([gate = gate_] { gate->ResetBookCache(); });
    bookEstimator_ = orderbook::NewPublicBookEstimator(cfg_.venue, cfg_.testnet);
    std::vector<broker::FactoryOption> options{
        broker::WithLiquidityGate(broker::liquidity::NewLiquidityGateWrapper(gate_)),
        broker::WithPaperConnectorProvider(paper_->Provider()),
        broker::WithVenueLoopbackOverride()};
    for (const VenueRule& rule : venueRules()) {
      options.push_back(broker::WithVenueConstructor(rule.type, rule.make));
    }
    options.push_back(broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector));
    if (opts_.venueSleep) options.push_back(broker::WithVenueSleep(opts_.venueSleep));
    factory_ = broker::NewConnectorFactory(nullptr, std::nullopt, breakers_, options);
    auto executor = std::make_shared<exec::KernelExecutor>();
    executor->Factory = factory_;
    executor->Creds = std::make_shared<vault::LocalVaultCredentialSource>(vault_);
    executor->VenueID = cfg_.venue;
    // Legs opened without an execution configuration carry no connection id.
    executor->OpenLegs = openLegsOf(twins_, "");
    std::optional<vault::VenueCredentials> stored =
        vault::ConnectionEntry(vault_.get(), cfg_.venue);
    executor->Ticker = tickerWithServerFallbackAt(cfg_.venue, cfg_.testnet,
                                                  stored ? stored->BaseURL : "", client_, gate_);
    defaultExecutor_ = std::move(executor);
  }

  // The agent policy. Execution stays unauthorized until a refresh confirms it.
  void buildAgentPolicy() { policy_ = newAgentPolicy(vault_, cfg_); }

  // Stored protection settings from before the current schema are upgraded once.
  void upgradeProtectionSettings() {
    vault::ProtectionMigration m = vault_->MigrateProtection();
    if (m.Err) {
      base::Logf(
          "protection settings upgrade could not be saved (it will be retried next start): %v",
          m.Err);
    } else if (m.Settings && !m.Settings->MigrationNotice.empty()) {
      base::Logf("protection: %s", m.Settings->MigrationNotice);
    }
  }

  // The poller, its sources, policies, stores and limits, its entry checks (prop-firm budget,
  // order books) and its hooks. The protection settings and the AI assessor come with the parts
  // that use them; until then the poller runs without them.
  void buildPoller() {
    auto cloud = std::make_shared<poller::CloudSource>(client_);
    auto budget = std::make_shared<risk::BudgetCheck>(
        risk::BudgetSourceOf(cloud), [](std::string_view line) { base::Log(line); });
    auto liquidity = std::make_shared<const broker::liquidity::EntryCheck>(
        broker::liquidity::EntryCheck{.Gate = gate_,
                                      .LiquidityMaxSlippageBps = cfg_.liquidityDefaultBps,
                                      .LiquidityFeedErrorMode = "block",
                                      .LiquidityEstimator = bookEstimator_,
                                      .LiquidityBookSource = cfg_.liquidityBookSource});
    auto gates = std::make_shared<PolicyGates>(policy_.get());
    poller_ = std::make_unique<poller::Poller>();
    poller::Poller& p = *poller_;
    p.Source = cloud;
    p.Seen = seen_;
    p.Intents = intents_;
    p.Executor = defaultExecutor_;
    p.Reporter = cloud;
    p.AutoExec = gates;
    p.ExecAuth = gates;
    p.Quantity = cfg_.orderQty;
    p.Logf = [](std::string_view line) { base::Log(line); };
    p.OptionsMaxPremiumUSD = optionsMaxPremiumFromEnv(opts_.env);
    // Delivery prices are public: a Deribit connector without keys on the live network reads
    // them. Options chains are shared by every executor of one venue and network.
    p.DeliveryPrices = broker::deribit::NewDeribitConnector("", "", false, {});
    chainCache_ = std::make_shared<sharedChainCache>();
    p.Config = cloud;
    p.Executors =
        std::make_shared<connExecutors>(factory_, vault_, client_, chainCache_, gate_, twins_);
    p.Equity = std::make_shared<connEquity>(factory_, vault_);
    p.Twins = twins_;
    p.Outbox = reportOutbox_;
    p.TradeLog = tradeLog_;
    p.SignalLog = signalLog_;
    p.MaxOpenPositions = static_cast<int>(cfg_.maxOpenPositions);
    p.GuardMinConfidence = cfg_.guardMinConfidence;
    p.MaxSignalAge = cfg_.maxSignalAge;
    p.PriceDivergencePct = cfg_.priceDivergencePct;
    p.Protection = cloud;
    p.ProtectionSeen = protectionSeen_;
    p.ProtectionLog = protectionLog_;
    // The protection the pass starts with: the environment over the Protection screen's
    // settings. A stored rule set or Helmward settings that are not usable start it disarmed.
    const LocalProtection local = resolveLocalProtection(*vault_, cfg_);
    const ProtectionModeResolution mode = resolveProtectionMode(*vault_, cfg_);
    const bool armed = local.enabled && mode.usable;
    p.SetLocalProtection(armed, local.rules, local.riskTolerance);
    protect::HelmwardSettings helmward =
        enforceAutomatedConsentAtBoot(armed, mode.mode, *vault_, mode.helmward);
    base::Logf("%s", protectionStateLine(local, mode, cfg_, helmward));
    p.SetProtectionMode(mode.mode, std::move(helmward));
    p.LiquidityMaxSlippageBps = static_cast<int>(cfg_.liquidityDefaultBps);
    p.LiquidityFeedErrorMode = "block";
    p.LiquidityBookSource = cfg_.liquidityBookSource;
    p.LiveAck = gates;
    p.RiskSource = cloud;
    p.RiskCheck = budget;
    p.Conditions = cloud;
    p.Candles = cloud;
    p.Gate = gate_;
    p.LiquidityEstimator = bookEstimator_;
    p.Checks = std::make_shared<entryChecks>(budget, liquidity);
    p.OnKeyHealth = [v = vault_](const vault::KeyHealth& h) {
      if (auto r = v->SetLLMHealth(h); !r) {
        base::Logf("failed to record the AI key's health (continuing): %v", r.error());
      }
    };
    p.OnFollowedAgents = [policy = policy_.get()](const std::vector<std::string>& slugs) {
      policy->EnsureKnown(slugs);
    };

    // The earlier, general consent to mirror onto live accounts is carried onto each live
    // connection once the connections are known.
    std::optional<vault::ProtectionSettings> stored = vault_->Protection();
    const bool consent = stored && stored->MirrorWithoutGate;
    liveMirror_ = std::make_unique<PollerLiveMirror>(poller_.get());
    p.OnExecConfigLoaded = [this, consent] {
      const int carried =
          policy_->migrateLegacyConsent(liveMirror_.get(), consent, timeutil::Now());
      if (carried > 0) {
        base::Logf(
            "carried your earlier live-mirroring consent onto %d live connection(s); a new live "
            "connection will ask again",
            carried);
      }
    };

    pass_ = std::make_unique<PollerPass>(poller_.get());
  }

  // The user's own AI key, when the vault holds one, becomes the gate of manual verdicts and
  // own-strategy signals; fleet signals never go to it.
  void installAIGate() {
    std::optional<vault::LLMCredentials> llm = vault_->LLM();
    if (!llm) return;
    auto a = assess::New(*llm);
    if (!a) {
      // A key an earlier build stored may no longer be usable (a plain-http base URL on another
      // machine, a provider since dropped). Refusing to start would leave the positions without
      // their protection pass and the user without the control API that can replace the key:
      // the AI stays off and the refusal is shown where the key's health is.
      poller_->SetKeyHealth(vault_->LLMHealth());
      poller_->RecordKeyHealth(poller_->KeyGeneration(), a.error());
      base::Logf(
          "local AI key not used (%v) -- manual verdicts and Helmward protection's exit review "
          "are off until you save a key that works in the AI settings",
          a.error());
      return;
    }
    const double minConfidence = resolveMinConfidence(*vault_, cfg_);
    poller_->SetGate(std::make_shared<assess::PollerGate>(*a), minConfidence);
    poller_->SetKeyHealth(vault_->LLMHealth());
    base::Logf(
        "local AI key connected (provider=%s min_confidence=%.2f): used for your manual trades "
        "and protection, never for fleet signals",
        llm->Provider, minConfidence);
  }

  // The reconciler and, when ZELVOR_LOCAL_API_ADDR is set, the control API with the ring of the
  // last 500 log lines. The trigger queue exists either way; nothing sends on it without a
  // control API.
  base::Result<void> startControlAPI() {
    reconciler_ = std::make_shared<connReconciler>(factory_, vault_, client_);
    if (cfg_.localAPIAddr.empty()) return {};
    logRing_ = std::make_shared<controlapi::logRing>();
    logTee_ = std::make_unique<controlapi::LogTee>(logRing_);
    // One adapter serves the manual trades and the adoption alike.
    const std::shared_ptr<controlapi::manualController> manualControl =
        NewPollerManualControl(poller_.get());
    auto api = controlapi::buildLocalAPI(
        {.addr = cfg_.localAPIAddr,
         .tokenPath = cfg_.localTokenPath,
         .vaultPath = cfg_.vaultPath,
         .venue = cfg_.venue},
        {.deviceID = deviceID_,
         .logs = logRing_,
         .policy = std::make_shared<policySwitches>(policy_.get()),
         .client = client_,
         .vault = vault_,
         .twins = twins_,
         .protectionLog = protectionLog_,
         .tradeLog = tradeLog_,
         .signalLog = signalLog_,
         .positions = std::make_shared<pollerTwinQuestions>(poller_.get()),
         .executor = defaultExecutor_ != nullptr
                         ? std::make_shared<executorQuotes>(defaultExecutor_)
                         : nullptr,
         .manual = manualControl,
         .adopt = manualControl,
         .options = std::make_shared<pollerOptionsEntry>(poller_.get()),
         .history = std::make_shared<pollerHistoryImport>(poller_.get()),
         .health = std::make_shared<pollerProtectionHealth>(poller_.get()),
         .held = std::make_shared<pollerSignalHold>(poller_.get()),
         .reports = reportOutbox_,
         .protect = NewPollerProtection(poller_.get()),
         .liveMirror = std::make_shared<pollerLiveMirror>(poller_.get()),
         .probe = std::make_shared<leverageProbe>(factory_, vault_),
         .gate = std::make_shared<pollerLLMGate>(poller_.get())});
    if (!api) return base::Unexpected(base::Errorf("start local API: %w", api.error()));
    reconciler_->cache = std::make_shared<apiAccountSink>(*api);
    // Weak: the reconciler already holds the control API as its sink.
    (*api)->refreshAccount =
        [weak = std::weak_ptr<connReconciler>(reconciler_)](const base::Context& ctx) {
          if (auto reconciler = weak.lock()) reconciler->reconcileOnce(ctx);
        };
    (*api)->pollTrigger = std::make_shared<loopTriggers>(&triggers_);
    (*api)->venueVCR = {.mode = vcr_.mode, .dir = vcr_.dir, .pinned = vcr_.pinned};
    (*api)->setMinConfidence(resolveMinConfidence(*vault_, cfg_));
    auto served = controlapi::serveLocalAPI(cfg_.localAPIAddr, *api);
    if (!served) return base::Unexpected(served.error());
    localAPI_ = std::move(*served);
    api_ = *api;
    // Port 0 lets the system pick a free port, which only this line then tells.
    const std::string servedAddr =
        cfg_.localAPIAddr.ends_with(":0") ? localAPI_->Addr() : cfg_.localAPIAddr;
    base::Logf("local control API on http://%s (token in %s)", servedAddr,
               absoluteTokenPath(cfg_.localTokenPath));
    return {};
  }

  // The requests in flight get the grace to finish; a shutdown past it is logged.
  void stopControlAPI() {
    if (localAPI_ == nullptr) return;
    (void)localAPI_->Shutdown(controlapi::kShutdownGrace);
    localAPI_.reset();
  }

  // The reconciliation, equity, heartbeat and relay tasks.
  void startBackgroundTasks() {
    reconcileTask_ = StartReconciliation(tasks_, reconciler_, loopPeriod(vcr_, kReconcileInterval));
    equityTask_ = StartEquityReports(tasks_, factory_, vault_, client_,
                                     loopPeriod(vcr_, kEquityReportInterval));
    // The heartbeat reports whether the poller's manual AI gate is on and the vault's
    // connections.
    auto heartbeatFrom = std::make_shared<pollerVaultSource>(
        std::make_shared<pollerGateReader>(poller_.get()), [v = vault_] { return v->Venues(); });
    heartbeat_ = std::jthread([this, heartbeatFrom] {
      heartbeatLoop(tasks_, client_, deviceID_, heartbeatFrom, &health_, kHeartbeatInterval);
    });
    if (cfg_.relayEnabled) {
      std::shared_ptr<relay::relayAgent> agent =
          BuildRelayAgent({.vault = vault_,
                           .deviceID = deviceID_,
                           .client = client_,
                           .poller = poller_.get(),
                           .policy = policy_.get(),
                           .protect = NewPollerProtection(poller_.get()),
                           .protectionLog = protectionLog_});
      if (agent != nullptr) {
        if (api_ != nullptr) api_->SetRelay(agent);
        // A test's ticks stay its own: the loop only borrows them (null: the monotonic clock).
        relayTask_ = StartRelay(tasks_, std::move(agent), cfg_.relayInterval,
                                std::shared_ptr<TickSource>(opts_.relayTicks, [](TickSource*) {}),
                                opts_.relayPolled);
      }
    }
  }

  // The main loop on this thread, until the root context ends.
  void runMainLoop() {
    ClockTickSource clockTicks;
    TickSource* ticks = opts_.ticks != nullptr ? opts_.ticks : &clockTicks;
    const PassDeps deps{.policy = policy_.get(),
                        .cloud = policyCloud_.get(),
                        .poller = pass_.get(),
                        .health = &health_,
                        .passEnded = opts_.passEnded};
    runLoop(root_, deps, loopPeriod(vcr_, cfg_.interval), triggers_, *ticks);
  }

  // The background tasks end at their next wait once the root context ends. When start-up stops
  // on a failure the root context is still live, so they are stopped here; waiting for them
  // keeps the objects they use alive until they have.
  void stopTasks() {
    stopTasks_();
    if (renewal_.joinable()) renewal_.join();
    reconcileTask_.Stop();
    equityTask_.Stop();
    relayTask_.Stop();
  }

  const RunOptions& opts_;
  const base::Context root_;
  base::Context tasks_;  // the root context, also ended when run returns
  base::CancelFunc stopTasks_;
  Config cfg_;
  VenueVCRSettings vcr_;
  bool tapesStarted_ = false;
  std::shared_ptr<zelvor::Client> client_;
  std::unique_ptr<ClientPolicyCloud> policyCloud_;
  std::shared_ptr<vault::Vault> vault_;
  std::string deviceID_;
  std::unique_ptr<ClientRenewer> renewer_;
  std::thread renewal_;
  std::shared_ptr<store::Seen> seen_;
  std::shared_ptr<store::OrderIntents> intents_;
  std::shared_ptr<store::TwinStore> twins_;
  std::shared_ptr<store::ReportOutbox> reportOutbox_;
  std::shared_ptr<store::TradeLog> tradeLog_;
  std::shared_ptr<store::SignalLog> signalLog_;
  std::shared_ptr<store::ProtectionLog> protectionLog_;
  std::shared_ptr<store::SeenProtection> protectionSeen_;
  std::shared_ptr<exec::TickerProvider> cloudTicker_;
  std::shared_ptr<store::PaperRegistry> paper_;
  std::shared_ptr<circuitbreaker::Registry> breakers_;
  std::shared_ptr<broker::liquidity::Gate> gate_;
  std::shared_ptr<broker::liquidity::Estimator> bookEstimator_;  // may be null
  std::shared_ptr<broker::ConnectorFactory> factory_;
  std::shared_ptr<exec::Executor> defaultExecutor_;
  std::shared_ptr<sharedChainCache> chainCache_;
  std::unique_ptr<AgentPolicy> policy_;
  std::unique_ptr<poller::Poller> poller_;
  std::unique_ptr<PollerLiveMirror> liveMirror_;
  std::unique_ptr<PollerPass> pass_;
  TriggerQueue triggers_;
  PollHealth health_;
  std::shared_ptr<connReconciler> reconciler_;
  std::shared_ptr<controlapi::logRing> logRing_;
  std::unique_ptr<controlapi::LogTee> logTee_;
  // After every object its handlers read, so destroyed before them.
  std::unique_ptr<controlapi::localServer> localAPI_;
  std::shared_ptr<controlapi::localAPI> api_;  // the served object; none without a control API
  // Declared last, so destroyed first: the background tasks, ended by stopTasks_, are waited for
  // while the objects they read still exist.
  BackgroundLoop reconcileTask_;
  BackgroundLoop equityTask_;
  BackgroundLoop relayTask_;
  std::jthread heartbeat_;
};

}  // namespace

const std::vector<VenueRule>& venueRules() {
  static const std::vector<VenueRule> rules = {
      {"alpaca", broker::alpaca::CreateAlpacaConnector},
      {"binance", broker::binance::CreateBinanceConnector},
      {"binance_spot", broker::binance::CreateBinanceSpotConnector},
      {"bybit", broker::bybit::CreateBybitConnector},
      {"bybit_spot", broker::bybit::CreateBybitSpotConnector},
      {"deribit", broker::deribit::CreateDeribitConnector},
      {"hydra", broker::hydra::CreateHydraConnector},
      {"ig", broker::ig::CreateIGConnector},
      {"kraken", broker::kraken::CreateKrakenConnector},
      {"kraken_spot", broker::kraken::CreateKrakenSpotConnector},
      {"mexc", broker::mexc::CreateMEXCConnector},
      {"mexc_spot", broker::mexc::CreateMEXCSpotConnector},
      {"kucoin", broker::kucoin::CreateKuCoinConnector},
      {"kucoin_spot", broker::kucoin::CreateKuCoinSpotConnector},
      {"okx", broker::okx::CreateOKXConnector},
      {"okx_inverse", broker::okx::CreateOKXInverseConnector},
      {"okx_spot", broker::okx::CreateOKXSpotConnector},
      {"okx_xperp", broker::okx::CreateOKXXPerpConnector},
      {"phemex", broker::phemex::CreatePhemexConnector},
      {"external_webhook", broker::webhook::CreateExternalWebhookConnector},
  };
  return rules;
}

void warnIfCleartextAPI(const std::string& api_url) {
  auto u = net::Url::Parse(api_url);
  if (!u || u->scheme != "http") return;
  const std::string host = u->Hostname();
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return;
  base::Logf(
      "WARNING: ZELVOR_API_URL=%s is plain http to another machine: your password and session "
      "tokens travel unencrypted. Use its https address.",
      api_url);
}

base::Result<void> run(const RunOptions& options) {
  Process p(options);
  return p.run();
}

}  // namespace zelvor::app
