// The local control API: the desktop user interface's way into the running agent.
//
// An HTTP server on a loopback address of the user's own machine (the platform's net::Server)
// serves a fixed route table. Every route, the test routes included, first passes the token
// guard: the process makes a random 64-character token once at start, writes it alone to a
// file only the user can read (mode 0600, replacing the previous run's), and every request
// must carry it in "X-Local-Token" or as "Authorization: Bearer <token>". A path that is not in
// the table is answered 404 before any token check; methods are checked inside the handlers.
// The token is checked as soon as a request's headers have arrived, so the body of a request
// without it is never read. Bodies are capped at 1 MiB (a route may read less) and must arrive
// within kBodyReadTimeout, and at most kMaxConnections connections are open at once, so that a
// hostile local client can cost the process neither its memory nor its file descriptors.
// Successful answers are one JSON document; failures are a plain-text message and a line feed.
// The token never reaches a log.
//
// "/status" summarises the agent for the user interface (venue, switches, stored credentials,
// cloud session and execution authorization, prop-firm and protection state, signals held after
// a damaged record of orders) and never fails: a part that cannot be read is left out.
// "/signals/held/confirm" is the user's word that they have checked their exchange, which ends
// such a hold. "/profile" passes on the signed-in user's profile and
// "/authorization/renew" renews the execution authorization, then answers as "/status".
//
// "/protection/settings" shows and saves the local protection of the user's own positions:
// arming needs the user's explicit confirmations, stores before it puts the settings in force,
// and disarming takes them out of force before it stores. "/settings/export", "/settings/import"
// and "/settings/backups" carry the settings without secrets; nothing imported comes back armed.
//
// Start-up builds the object with buildLocalAPI, sets the fields that must be in place before
// serving (pollTrigger, pollTriggerTimeout, venueVCR), then calls serveLocalAPI, and at the end
// of the process shuts the server down with a 5 s grace.
//
// Thread-safety: each request runs on a handler thread of its own, beside the main loop and the
// background tasks. The fields of construction and those set before serving never change
// afterwards; the log ring has its own lock. A localServer may be shut down from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/types.h"
#include "controlapi/account.h"
#include "controlapi/agents.h"
#include "controlapi/history.h"
#include "controlapi/log_ring.h"
#include "controlapi/manual.h"
#include "controlapi/options.h"
#include "net/http.h"
#include "net/server.h"
#include "protect/basic_rules.h"
#include "protect/helmward_settings.h"
#include "settingsbackup/import.h"
#include "settingsbackup/protection_save.h"
#include "store/order_intents.h"
#include "store/twin.h"
#include "vault/records.h"
#include "zelvor/records.h"

namespace zelvor::zelvor {
class Client;
}
namespace zelvor::vault {
class Vault;
}
namespace zelvor::store {
class ReportOutbox;
class TwinStore;
class TradeLog;
class SignalLog;
class ProtectionLog;
}  // namespace zelvor::store
namespace zelvor::assess {
class Assessor;
}
namespace zelvor::relay {
class relayAgent;
}

namespace zelvor::controlapi {

// The token file's path when none is configured.
inline constexpr std::string_view kDefaultTokenPath = "zelvor-desktop-token";
// A client has this long to send a request's headers.
inline constexpr base::Duration kHeaderReadTimeout = 5 * base::Second;
// The largest request body any route takes; a longer one is answered 413.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;
// A client has this long, from the end of its headers, to send the whole body.
inline constexpr base::Duration kBodyReadTimeout = 10 * base::Second;
// Connections open at once. The user interface needs a handful; the cap keeps the process's
// file descriptors for its own work (state files, venues, the cloud service) whatever local
// clients do.
inline constexpr int kMaxConnections = 64;
// How long the requests in flight may finish when the process ends.
inline constexpr base::Duration kShutdownGrace = 5 * base::Second;
// How long a poll trigger waits for its pass when pollTriggerTimeout is unset.
inline constexpr base::Duration kDefaultPollTriggerTimeout = 30 * base::Second;

// Waits until the pass a trigger started has ended (true), or ctx ends first (false).
using passWait = std::function<bool(const base::Context& ctx)>;

// The main loop's trigger queue as the poll-trigger route sees it. Like an unbuffered channel:
// Offer returns only once the loop has taken the trigger, which it does between two passes.
class pollTriggerQueue {
 public:
  virtual ~pollTriggerQueue() = default;
  // Fails with the context's failure when ctx ends before the loop took the trigger; else
  // gives the wait for the pass the trigger started.
  virtual base::Result<passWait> Offer(const base::Context& ctx) = 0;
};

// The recording settings as the control API sees them.
struct recordingSettings {
  std::string mode;     // "record", "replay" or "" (live)
  std::string dir;      // the tape folder
  bool pinned = false;  // background loops tick once a day; registers "/test/poll-trigger"
  // With a mode, "/test/vcr-venue/select-cassette" is registered.

  // A mode with pinned loops: the tapes decide what the venues answer, so the views ask them
  // as little as they can.
  bool tapePinned() const { return !mode.empty() && pinned; }
};

// ---- Views of the objects start-up owns, as the handlers use them ----

// The auto-execute switches.
class agentPolicy {
 public:
  virtual ~agentPolicy() = default;
  // A copy of the effective switch of every known agent slug.
  virtual std::map<std::string, bool> Snapshot() const = 0;
  // The changes below have safe defaults for a read-only view: nothing is acknowledged, an
  // acknowledgement cannot be recorded, and a switch stays as it is.
  // Sets the switch (persisting it; a failed write is the policy's to log) and gives the state
  // now in force.
  virtual bool SetEnabled(std::string_view slug, bool on) {
    (void)on;
    auto snap = Snapshot();
    auto it = snap.find(std::string(slug));
    return it != snap.end() && it->second;
  }
  // Whether the user accepted the live-account text for the agent on that connection (any
  // wording version).
  virtual bool LiveMirrorAcknowledged(std::string_view slug, std::string_view connection_id) const {
    (void)slug;
    (void)connection_id;
    return false;
  }
  // A switch read from a settings import: it becomes the user's choice, and the switch in force
  // unless the environment pins the agent. The policy persists it.
  virtual void ApplyImportedChoice(std::string_view slug, bool on) {
    (void)slug;
    (void)on;
  }
  // Records an acknowledgement and persists it.
  virtual base::Result<void> RecordLiveAck(std::string_view slug, std::string_view connection_id,
                                           std::int64_t wording_version, base::Time at) {
    (void)slug;
    (void)connection_id;
    (void)wording_version;
    (void)at;
    return base::Unexpected(base::Errorf("this build cannot record acknowledgements"));
  }
};

// The poller's view of the connection each agent trades on.
class liveMirrorView {
 public:
  virtual ~liveMirrorView() = default;
  struct connection {
    bool live = false;         // not a testnet connection, and its executor trades real markets
    std::string connectionID;  // of the agent's configuration row
    bool known = false;        // false while the execution configuration has not loaded yet
  };
  virtual connection LiveMirrorConnection(std::string_view slug) = 0;
  // Whether the agent's executor trades options.
  virtual bool LiveMirrorIsOptions(std::string_view slug) = 0;
};

// The agents that wait for a live-account acknowledgement before they may trade.
class liveAckChecker {
 public:
  virtual ~liveAckChecker() = default;
  // The slugs among the switched-on agents of the snapshot that still need one.
  virtual std::vector<std::string> LiveAckNeeded(const std::map<std::string, bool>& switches) = 0;
};

// The prop-firm status shown on the status screen.
class propFirmStatus {
 public:
  virtual ~propFirmStatus() = default;
  virtual base::json::Value PropFirmStatus(const base::Context& ctx) = 0;
};

// Whether the cloud protection events of some followed agent keep failing to load.
class protectionHealth {
 public:
  virtual ~protectionHealth() = default;
  virtual bool ProtectionDegraded() const = 0;
};

// The agents whose signals the poller holds after a damaged order-intents file, and the user's
// confirmation that they have checked their exchange, which ends the hold.
class signalHold {
 public:
  virtual ~signalHold() = default;
  virtual store::IntentsHold HeldSignals() = 0;
  // Ends the hold of the agent's signals, or of every agent's for an empty slug.
  virtual base::Result<void> ConfirmHeldSignals(std::string_view slug) = 0;
};

// The poller's local protection state and its arm and disarm hooks (the protection save path's
// own interface).
using localProtectionController = settingsbackup::ProtectionController;

// The poller's read-only questions about one open twin, asked for the position rows without the
// twin lock. None changes anything; only TwinQuote fails.
class twinInspector {
 public:
  virtual ~twinInspector() = default;
  // Whether the twin's stop and take-profit may be moved, and when not, why.
  virtual std::pair<bool, std::string> CanAdjustTwin(const store::Twin& twin) = 0;
  // Whether the user interface may offer a close of the twin.
  virtual bool CanCloseTwin(const store::Twin& twin) = 0;
  // "venue", or "app_record" when the venue's position feed cannot see the holding.
  virtual std::string TwinSizeSource(const base::Context& ctx, const store::Twin& twin) = 0;
  // A fresh price of the twin's symbol from the executor of the twin's connection.
  virtual base::Result<double> TwinQuote(const base::Context& ctx, const store::Twin& twin) = 0;
};

// A price of a symbol from the kernel executor's independent feed; zero or less is a failure.
class symbolQuoter {
 public:
  virtual ~symbolQuoter() = default;
  virtual base::Result<double> Quote(const base::Context& ctx, const std::string& symbol) = 0;
};

// Asks a connection's venue what it offers; start-up builds it over the connector factory.
class connProbe {
 public:
  virtual ~connProbe() = default;
  // The venue's leverage options for the symbol on the row's connection, in the venue's order.
  virtual base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                            const zelvor::ExecAgentConfig& row,
                                                            std::string_view symbol) = 0;
  // The capabilities of the connector built from the row and the vault's credentials.
  virtual base::Result<broker::ConnectorCapabilities> Capabilities(
      const base::Context& ctx, const zelvor::ExecAgentConfig& row) {
    (void)ctx;
    (void)row;
    return base::Unexpected(base::Errorf("this build cannot read connector capabilities"));
  }
  // None when the row's stored credentials work at its venue; else why not, in the venue's
  // or the vault's words.
  virtual base::Result<void> Validate(const base::Context& ctx,
                                      const zelvor::ExecAgentConfig& row) {
    (void)ctx;
    (void)row;
    return base::Unexpected(base::Errorf("this build cannot test credentials"));
  }
};

// The poller's AI gate of manual entries as the AI key routes see it.
class llmGateController {
 public:
  virtual ~llmGateController() = default;
  // Whether an AI gate is installed.
  virtual bool ManualGateEnabled() const = 0;
  // Installs the assessor with the minimum confidence, or removes the gate when it is null.
  // Installing resets the recorded key health and starts a new key generation.
  virtual void SetGate(std::shared_ptr<assess::Assessor> assessor, double min_confidence) = 0;
};

// Offered beside llmGateController by a gate that keeps the AI key's health.
class keyHealthRecorder {
 public:
  virtual ~keyHealthRecorder() = default;
  // Rises with every installed key.
  virtual std::uint64_t KeyGeneration() const = 0;
  virtual vault::KeyHealth KeyHealth() const = 0;
  // Records one use of the key (err null on success) unless the key changed since generation
  // was read.
  virtual void RecordKeyHealth(std::uint64_t generation, const base::Error& err, base::Time at) = 0;
};

// One AI provider preset the user interface offers.
struct llmProviderPreset {
  std::string id;
  std::string label;
  std::string provider;
  std::string baseURL;
  std::string model;
  bool needsBaseURL = false;
  std::string hint;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("id", &llmProviderPreset::id),
      base::json::Field("label", &llmProviderPreset::label),
      base::json::Field("provider", &llmProviderPreset::provider),
      base::json::Field("base_url", &llmProviderPreset::baseURL, base::json::kOmitEmpty),
      base::json::Field("model", &llmProviderPreset::model, base::json::kOmitEmpty),
      base::json::Field("needs_base_url", &llmProviderPreset::needsBaseURL),
      base::json::Field("hint", &llmProviderPreset::hint, base::json::kOmitEmpty));
};

// The presets in the order the user interface lists them.
std::vector<llmProviderPreset> llmPresets();

// The AI gate's minimum confidence bounded to [0.05, 0.95].
double clampConfidence(double v);

// Why "/llm/credentials" would refuse this AI choice (provider, model and base URL; the key is
// not looked at): a base URL that is no web address, or a provider or base URL the AI client
// does not take. None when it would store it. The settings import holds a document's AI
// settings to the same rules.
base::Error aiChoiceRefusal(const vault::LLMCredentials& choice);

// The protection save path's labels and conversions.
using settingsbackup::helmwardToEngine;
using settingsbackup::helmwardToRecord;
using settingsbackup::protectionModeLabel;

// Whether the trimmed, lower-cased broker type has a testnet or sandbox.
bool venueHasTestnet(std::string_view broker_type);

// The broker type with its first letter upper-cased when it is a to z; "Exchange" when empty.
std::string titleCase(std::string_view broker_type);

// The connector takes bracket orders but cannot set a separate stop-loss and take-profit, so
// every entry must carry its stop.
bool stopRequiredFor(const broker::ConnectorCapabilities& caps);

// How long an AI key test may take.
inline constexpr base::Duration kLLMTestTimeout = 20 * base::Second;

// The objects construction hands to the handlers; every one may be absent, and the handlers
// then answer as if the feature were not there.
struct localAPIDeps {
  std::string deviceID;
  std::shared_ptr<logRing> logs;
  std::shared_ptr<agentPolicy> policy;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<store::TwinStore> twins;
  // Receives a row for every change of the protection mode; "/protection" lists it.
  std::shared_ptr<store::ProtectionLog> protectionLog;
  std::shared_ptr<store::TradeLog> tradeLog;
  std::shared_ptr<store::SignalLog> signalLog;
  // The position rows' questions and prices; without them a row keeps its defaults and is
  // priced by the kernel executor.
  std::shared_ptr<twinInspector> positions;
  std::shared_ptr<symbolQuoter> executor;
  // The manual trades: close, protect, entry and verdict go to manual, adoption to adopt.
  std::shared_ptr<manualController> manual;
  std::shared_ptr<manualController> adopt;
  // The manual options buy; without it, a manual controller that also offers it serves.
  std::shared_ptr<optionsEntryController> options;
  std::shared_ptr<historyImporter> history;
  std::shared_ptr<liveAckChecker> liveAcks;
  std::shared_ptr<propFirmStatus> propFirm;
  std::shared_ptr<protectionHealth> health;
  std::shared_ptr<signalHold> held;
  // The reports to the cloud service kept until it takes them; "/status" says what waits, and
  // what the service refused.
  std::shared_ptr<store::ReportOutbox> reports;
  std::shared_ptr<localProtectionController> protect;
  std::shared_ptr<liveMirrorView> liveMirror;
  std::shared_ptr<connProbe> probe;
  // May also offer keyHealthRecorder.
  std::shared_ptr<llmGateController> gate;
};

// Every failure of execConfigFor carries this one in its chain.
inline const base::Error errServerUnreachable = base::NewError("execution config unreachable");

// A connection's execution-configuration row, looked up afresh.
struct execConfigLookup {
  zelvor::ExecAgentConfig row;
  bool found = false;
  base::Error err;  // carries errServerUnreachable; nil when the read worked
};

// The sentence a failed credential test shows the user: a time-out names the venue (or "the
// exchange" when the row has none) as unreachable, any other failure as refusing the
// credentials, with the failure's text.
std::string probeFailureMessage(std::string_view venue, const base::Error& failure);

// One saved leverage as "/leverage" lists it.
struct savedLeverageRow {
  std::string connectionID;
  std::string symbol;  // normalised as in the vault key
  double leverage = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("connection_id", &savedLeverageRow::connectionID),
                      base::json::Field("symbol", &savedLeverageRow::symbol),
                      base::json::Field("leverage", &savedLeverageRow::leverage));
};

// Whether the broker type takes a leverage saved in this app ("bybit_spot", "kraken_spot").
bool savedLeverageVenueType(std::string_view broker_type);

// Whether the row takes a saved leverage, and why not (empty when it does).
struct leverageRule {
  bool supported = false;
  std::string reason;
};
leverageRule leverageVenue(const zelvor::ExecAgentConfig& row);

// How long a successful prop-firm status is served without asking the cloud service again.
inline constexpr base::Duration kPropFirmStatusTTL = 60 * base::Second;

// The wording version of the live-account acknowledgement text.
inline constexpr std::int64_t kLiveAckVersion = 2;

// The live-account acknowledgement text, with the options sentence for an options agent.
std::string liveAckTextFor(bool options);

// What construction takes from the configuration.
struct localAPIConfig {
  std::string addr;       // ZELVOR_LOCAL_API_ADDR
  std::string tokenPath;  // ZELVOR_LOCAL_TOKEN_PATH; empty means kDefaultTokenPath
  std::string vaultPath;  // the settings-backup folder sits beside the vault
  std::string venue;      // the configured venue id
};

// One row of the route table: the methods its handler accepts (as documentation; the handler
// checks them itself), the exact path, and the handler behind the token guard.
struct route {
  std::string methods;  // "any", "GET", "POST", "GET, POST", ...
  std::string path;
  net::Handler handler;
};

class localAPI;

// Builds the control API: checks the address, makes the token, writes the token file. Fails
// with the address failure, the random source's failure or the file failure.
base::Result<std::shared_ptr<localAPI>> buildLocalAPI(const localAPIConfig& config,
                                                      localAPIDeps deps);

// No failure when the address is host:port with the host exactly "127.0.0.1", "::1" or
// "localhost" (byte for byte; square brackets around an IPv6 host allowed; any port).
base::Result<void> validateLoopbackAddr(std::string_view addr);

// Rolling backups written on a thread of their own after the change that asked for them, so that
// the change's answer waits for no backup's disk syncs. Asks made while a backup is being written
// make one more, of the vault as it is then (every backup is of the whole vault as it stands when
// written). The thread starts at the first ask; destruction writes what is still asked for, then
// joins it. Thread-safe.
class backupQueue {
 public:
  explicit backupQueue(std::function<void(std::string_view reason)> write);
  ~backupQueue();
  backupQueue(const backupQueue&) = delete;
  backupQueue& operator=(const backupQueue&) = delete;

  void Ask(std::string_view reason);
  // Returns once every backup asked for before the call has been written.
  void Wait();

 private:
  void run();

  std::function<void(std::string_view)> write_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;
  std::uint64_t written_ = 0;
  std::string reason_;  // of the latest ask
  bool stopping_ = false;
  std::thread thread_;
};

class localAPI {
 public:
  // ---- Set by start-up before serving; never changed afterwards ----
  // The main loop's trigger queue.
  std::shared_ptr<pollTriggerQueue> pollTrigger;
  // The limit of one poll trigger; below 1 ns means kDefaultPollTriggerTimeout.
  base::Duration pollTriggerTimeout{};
  recordingSettings venueVCR;
  // Runs one reconciliation pass, which delivers a fresh summary through SetAccount.
  std::function<void(const base::Context&)> refreshAccount;

  // ---- The relay agent, set by start-up once it runs (after serving began) ----

  // Publishes the agent; a request that arrived before sees none and answers as if the relay
  // were off.
  void SetRelay(std::shared_ptr<relay::relayAgent> agent);
  std::shared_ptr<relay::relayAgent> relayAgent() const;

  // ---- The account summary (the reconciler's sink) ----

  // Keeps the summary whole as the current one.
  void SetAccount(AccountSummary summary);
  // The current summary; none before the first delivery.
  std::optional<AccountSummary> Account() const;

  const std::string& token() const { return token_; }
  const std::string& venue() const { return venue_; }
  const std::string& deviceID() const { return deps_.deviceID; }
  const std::string& backupDir() const { return backupDir_; }
  const std::string& tokenPath() const { return tokenPath_; }

  // The switched-on agents of the map whose live connection has no acknowledgement yet, sorted
  // in byte order; empty when none wait or the views are missing.
  std::vector<std::string> liveAckNeeded(const std::map<std::string, bool>& switches) const;

  // Exports the vault's settings into a rolling backup beside the vault; a failure is only
  // logged. Does nothing without a vault.
  void writeRollingBackup(std::string_view reason) const;
  // The same after the answer, on the backup queue's thread (written at once where the object
  // was built without one).
  void writeRollingBackupAfterAnswer(std::string_view reason) const;
  // Returns once every rolling backup asked for after an answer so far has been written.
  void WaitForBackups() const;

  // The connection's execution-configuration row from the cloud service (10 s limit).
  execConfigLookup execConfigFor(const base::Context& ctx, std::string_view connection_id) const;

  // Which live connections the active prop-firm evaluation is bound to, kept for
  // kPropFirmStatusTTL. Never fails: a failed cloud read is logged and gives the fallback block
  // ("checked" false), which is not kept.
  base::json::Value propFirmStatus(const base::Context& ctx);

  // Every saved leverage, sorted by connection id, then symbol.
  std::vector<savedLeverageRow> savedLeverageRows() const;

  // The venue's leverage options for the symbol within the row's ceiling (one of 1 or less
  // means none), in the venue's order.
  base::Result<std::vector<double>> leverageAllowed(const base::Context& ctx,
                                                    std::string_view symbol,
                                                    const zelvor::ExecAgentConfig& row) const;

  // The AI gate's minimum confidence; start-up sets the first value before serving.
  double minConfidence() const;
  void setMinConfidence(double v);

  // Whether the AI key works: false when the vault holds no AI key, else the recorded health
  // (of the protection controller; the zero record without one) says.
  std::pair<bool, vault::KeyHealth> aiKeyWorking() const;
  // Whether there is a vault and it holds an AI key.
  bool aiKeyConfigured() const;

  // The Helmward settings in force, or the defaults while none are.
  vault::HelmwardProtectionSettings helmwardInForce() const;

  // Whether switching the imported agent on needs a live-account acknowledgement this desktop
  // does not hold; assumed when the agent's connection is not known yet.
  bool importNeedsAck(std::string_view slug) const;
  // Whether an imported switch belongs to an agent the user follows or owns: one the agent
  // policy knows, or one the cloud service lists now (asked once, only when the backup names
  // an agent the policy does not know).
  settingsbackup::Follows importFollows(const base::Context& ctx,
                                        const settingsbackup::Backup& backup) const;
  // Puts the vault's protection settings (disarmed) and auto-execute switches in force.
  void applyImportedSettings() const;
  // Brings the AI gate in line with the vault's AI choice when an import changed it from
  // before.
  void syncGateAfterImport(const std::optional<vault::LLMCredentials>& before);

  // The route table, every handler wrapped in the token guard.
  std::vector<route> handler();

  // Whether the request carries the token.
  bool authed(const net::Request& req) const;

  // Saves a new protection mode through the protection-settings save path (validated, stored,
  // mode-change row, rolling backup), keeping the switch, the rules and the Helmward settings in
  // force: it never arms (ProtectionSaver::SaveMode). For the phone's signed command. Fails with
  // the refusal's text.
  base::Result<bool> saveProtectionMode(const std::string& mode);

  // Whether the slug names an agent the user follows or one of the user's own strategies: an
  // agent the policy already knows, else one the cloud service lists now. kUnconfirmed when
  // the service could not be read.
  using agentMembership = AgentMembership;
  agentMembership followsOrOwns(const base::Context& ctx, const std::string& slug) const;
  // The agents the cloud service lists as followed or owned now, read once; complete is false
  // when a list could not be read (or there is no cloud client).
  using agentList = AgentList;
  agentList followedOrOwned(const base::Context& ctx) const;

  // The handlers' own log: one line, without date and time, into the log ring only.
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (deps_.logs != nullptr) deps_.logs->Write(base::Sprintf(format, args...) + "\n");
  }

 private:
  friend base::Result<std::shared_ptr<localAPI>> buildLocalAPI(const localAPIConfig&, localAPIDeps);
  localAPI() = default;

  net::Handler guarded(net::Handler h);
  net::Response handleLogs(const net::HandlerContext& hc, const net::Request& req);
  net::Response handlePollTrigger(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleVenueVCRSelect(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleStatus(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleProfile(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleRenewAuthorization(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleToggle(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleConfirmHeldSignals(const net::HandlerContext& hc, const net::Request& req);
  // "/status"'s view of the held signals: null when none is held.
  base::json::Value heldSignalsView() const;
  // "/status"'s view of the reports kept for the cloud service: null when none is kept.
  base::json::Value cloudReportsView() const;
  net::Response handleLeverage(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleLeverageGet(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleLeveragePost(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSetCredentials(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleRemoveCredentials(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSetVaultPassphrase(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleConnections(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleLogout(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleLLMStatus(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSetLLMCredentials(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleRemoveLLMCredentials(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleLLMTest(const net::HandlerContext& hc, const net::Request& req);

  net::Response handleProtectionSettings(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleProtectionNoticeAck(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSettingsExport(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSettingsBackups(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSettingsImport(const net::HandlerContext& hc, const net::Request& req);

  net::Response saveProtectionSettings(const net::Request& req);
  // The protection save path over this API's objects; its lines go to the log ring.
  settingsbackup::ProtectionSaver protectionSaver() const;

  net::Response handleRelayStatus(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleRelayPair(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleRelayRevoke(const net::HandlerContext& hc, const net::Request& req);
  net::Response writeProtectionSettings() const;

  net::Response handlePositions(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleTrades(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleSignals(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleProtectionEvents(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleAccount(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleMarket(const net::HandlerContext& hc, const net::Request& req);
  base::json::Value positionRow(const base::Context& ctx, const store::Twin& twin) const;

  net::Response handleManualClose(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleManualProtect(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleManualEnter(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleManualVerdict(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleAdoptPosition(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleTestCredentials(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleOptionsPreview(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleManualOptionsEnter(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleImportHistory(const net::HandlerContext& hc, const net::Request& req);
  net::Response handleAgentTrades(const net::HandlerContext& hc, const net::Request& req);
  // The options entry: deps_.options, else the manual controller when it offers one.
  optionsEntryController* optionsEntry() const;
  // The venue order id of the stop that now holds the twin a protect moved; empty when the app
  // holds it, when there is none, or when the twin cannot be told apart from another. The twin
  // is found by the market typed names on the connection.
  std::string venueStopOrderIDAfterProtect(const base::Context& ctx,
                                           const std::string& connection_id,
                                           const std::string& typed, std::string_view ticket) const;
  // The cloud service's signal summary of the symbol for the AI gate; the zero summary without
  // a client or a gate, or when the read fails (logged).
  zelvor::SignalSummary groundingSummary(const base::Context& ctx, const std::string& symbol) const;

  base::json::Value localProtectionState() const;
  int unevaluablePositions() const;
  bool aiKeyWorks(const vault::KeyHealth& health) const;

  // Set by "/session/logout": the session the process still holds in memory is the user's no
  // longer, and "/status" says so.
  std::atomic<bool> loggedOut_{false};

  mutable std::shared_mutex acctMu_;  // guards account_
  std::optional<AccountSummary> account_;

  mutable std::shared_mutex aiMu_;  // guards minConfidence_
  double minConfidence_ = 0;

  std::mutex propFirmMu_;  // held across the cloud reads of propFirmStatus
  std::optional<base::json::Value> propFirmBlock_;
  base::Time propFirmAt_;

  // Written once by SetRelay after serving began; read by the relay routes.
  std::atomic<std::shared_ptr<relay::relayAgent>> relay_;

  std::string token_;
  std::string venue_;
  std::string tokenPath_;
  std::string backupDir_;
  localAPIDeps deps_;
  // Last, so that its thread has ended before anything a backup reads goes.
  std::unique_ptr<backupQueue> backups_;
};

// The running server of the control API.
class localServer {
 public:
  localServer(std::shared_ptr<localAPI> api, net::ServerOptions options);
  // Stops serving with no grace and waits for the handlers.
  ~localServer();

  // The bound address ("127.0.0.1:41234").
  std::string Addr() const;
  // Graceful stop: refuses new connections and lets the requests in flight finish within
  // limit. A failure (time ran out) is logged "local control API shutdown: %v" and returned.
  base::Result<void> Shutdown(base::Duration limit = kShutdownGrace);

 private:
  friend base::Result<std::unique_ptr<localServer>> serveLocalAPI(std::string_view,
                                                                  std::shared_ptr<localAPI>);
  std::shared_ptr<localAPI> api_;  // outlives the server, whose handlers use it
  net::Server server_;
};

// Binds the address and serves the route table in the background. A bind failure reads
// "bind local control API on %s: %w". When serving ends other than by Shutdown, the process
// log gets "local API server stopped: %v" and the process goes on without the API.
base::Result<std::unique_ptr<localServer>> serveLocalAPI(std::string_view addr,
                                                         std::shared_ptr<localAPI> api);

// Whether a request's Host header names this machine's loopback: "localhost" (any case),
// an address of 127.0.0.0/8 or "[::1]", each with or without a port. A web page that reaches
// the port through a name of its own (DNS rebinding) sends that name, and is refused.
bool loopbackHostHeader(std::string_view host);
// The authority of a request's url when the client sent its target in absolute form
// ("http://evil.example/status" gives "evil.example"); nullopt for an origin-form target.
std::optional<std::string> absoluteFormAuthority(std::string_view url);

// ---- What every handler shares ----

// A failure answer: the status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"
// and the message followed by one line feed.
net::Response plainError(std::string_view message, int status);

// A successful answer: status 200, "application/json", the document and a line feed.
net::Response writeJSON(const base::json::Value& value);

// The same for a record with a JSON field table.
template <class T>
requires(!std::is_convertible_v<const T&, base::json::Value>) net::Response
    writeJSON(const T& value) {
  auto doc = base::json::ToValue(value);
  if (!doc) return plainError("could not encode the answer", 500);
  return writeJSON(*doc);
}

// 422 with the record of a manual trade this app refused: placed false, blocked true,
// refused_by "app" and the reason.
net::Response writeAppRefused(std::string_view reason);

// "limit" when the trimmed order type is "limit" in any case, else "market".
std::string manualOrderTypeLabel(std::string_view order_type);

// 400 with the failure's text trimmed of white space, or fallback when that is empty.
net::Response refuseWithReason(const base::Error& err, std::string_view fallback);

// The "limit" query parameter: its first value when it is all decimal digits and above zero;
// otherwise (absent, empty, any other character, zero, too large to hold) the default.
int queryLimit(const net::HandlerContext& hc, int fallback);

// The first value of the query parameter as Go's URL.Query reads it (pairs with a ';' or a bad
// escape skipped); nullopt when absent.
std::optional<std::string> queryValue(std::string_view raw_query, std::string_view key);
int queryLimit(std::string_view raw_query, int fallback);

}  // namespace zelvor::controlapi
