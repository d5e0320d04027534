// FakeCloud: a loopback stand-in for the zelvor cloud service, for tests and local demos.
//
// It answers the service's routes from state the caller sets, as JSON the way the service
// sends it (agents, own strategies, signal pages per agent, own-strategy signals, execution
// configuration, protection events, profile, entitlements, market data), takes the execution
// reports, equity readings and heartbeats with answers of their own, issues and rotates
// token pairs and checks the bearer of every /api/ request. Every request is recorded (method,
// path, query, headers, body) on arrival. Faults are queued per method and path for the next
// request: a 401 once, a dropped connection, a slow answer, an empty body, any scripted answer,
// or a hold until released; a refresh can be refused outright and the access token expired.
// Routes the built-in table does not know can be given standing answers, so later endpoints
// need data, not code. Free of test-framework code. All operations are thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http.h"
#include "net/server.h"
#include "net/url.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

// The mailbox's reason when it refuses a result for a command it already holds one for.
inline constexpr std::string_view kRelayResultHeld = "a result was already posted for this command";

struct FakeCloudOptions {
  std::string addr = "127.0.0.1:0";
};

// A token pair as the fake issued it.
struct CloudTokens {
  std::string access;
  std::string refresh;
};

class FakeCloud {
 public:
  static base::Result<std::unique_ptr<FakeCloud>> Start(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:41234": the base URL to give the client.
  std::string URL() const;

  // ---- accounts and sessions ----

  // Logins accept only this e-mail and password (until it is called, any).
  void SetCredentials(std::string email, std::string password);
  // Issues a fresh pair, as a login does, and makes it the one the fake accepts.
  CloudTokens IssueTokens();
  CloudTokens Tokens() const;
  // Refuses the current access token with 401 until the next rotation or login.
  void ExpireAccessToken();
  // While set, POST /auth/refresh is answered 401 whatever the refresh token.
  void RefuseRefresh(bool refuse);
  // Successful rotations so far.
  int Rotations() const;

  // ---- data: JSON arrays and objects as the service sends them ----

  // Objects with slug, name, is_followed.
  void SetAgents(base::json::Value agents);
  // Objects with id, name, is_active.
  void SetStrategies(base::json::Value strategies);
  // An agent's signals, newest first, served in pages by limit and offset. An agent without
  // signals and not among the agents is answered 404.
  void SetSignals(std::string slug, base::json::Value items);
  // An own strategy's signals, as GET /api/v1/signals lists them for its id.
  void SetStrategySignals(std::string strategy_id, base::json::Value signals);
  void SetExecutionConfig(base::json::Value items);
  void SetProtectionEvents(std::string slug, base::json::Value items);
  void SetProfile(base::json::Value profile);
  void SetEntitlements(base::json::Value entitlements);
  // The answer of a GET on a market-data path (the query is not looked at).
  void SetMarketData(std::string path, base::json::Value answer);
  // Renewals received on POST /api/v1/entitlements/execution-authorization.
  int AuthorizationRenewals() const;
  // A standing answer for method and path, in place of the built-in route or the 404 of an
  // unknown one. Under /api/ the bearer is still checked first.
  void SetAnswer(std::string method, std::string path, Answer answer);
  // Drops the standing answer of method and path: the built-in route answers again.
  void ClearAnswer(const std::string& method, const std::string& path);

  // ---- execution reports (answered by built-in routes; bodies are read with Received) ----
  //
  // POST /api/v1/real-executions/open answers {"id":"rec-<n>","status":"open"}, n counting the
  // records made from 1; an open carrying an "Idempotency-Key" header already answered makes
  // no record and is answered with the record its key made first; so does an open whose
  // "exchange_order_id" (not empty) was already opened on the same "connection_id", as the
  // service de-duplicates journal entries. A record named by the "id" of a close is closed: an
  // open answered with it then says "status":"closed". Update, close, failure and
  // positions/reconcile answer {}, and an update or close carrying an "Idempotency-Key" already
  // answered is answered again without being applied a second time; the heartbeat answers
  // {"accepted":true}; the equity route of any
  // connection answers an accepted reading filed under the minute of its "as_of" (else of now) with
  // evaluation id "eval-" and the connection id. A body that is not a JSON object is answered 422.
  // SetAnswer replaces any of these answers (for the equity route, with the path as sent).

  // Records made by the built-in open route so far (a repeated idempotency key makes none).
  int Opens() const;
  // Updates or closes (by route path) the built-in routes applied so far: one repeated under an
  // idempotency key already answered is not counted.
  int Applied(std::string_view path) const;

  // ---- the relay mailbox (/api/v1/desktop-relay/...) ----
  //
  // Pairs are listed per device in the order they were registered, whatever their status;
  // "pair/pending" lists only those still "pending". A confirm of a pending pair of that device
  // makes it "active"; a DELETE removes the pair. Waiting commands are handed out once, oldest
  // first, to the device they were sent to (or, with RelayKeepUnanswered, on every collect until
  // a result is posted for them); a posted result is kept under its envelope id. A later post
  // for an envelope that holds one is refused ("accepted" false, kRelayResultHeld) and changes
  // nothing, as the mailbox keeps one answer per command.

  // Registers a phone's pairing as the phone application does; gives the pair id ("pair-<n>").
  std::string RelayRegisterPair(std::string device_id, std::string phone_ecdh_pub,
                                std::string phone_ecdsa_pub, std::string proof, std::string label);
  // The pair's status now; nullopt once it is gone.
  std::optional<std::string> RelayPairStatus(std::string_view pair_id) const;
  void RelaySetPairStatus(std::string_view pair_id, std::string status);
  void RelayRemovePair(std::string_view pair_id);
  // Queues a sealed, signed command of a pairing for a device; gives the envelope id
  // ("cmd-<n>"). The pairing need not exist: a phone may still send under a dropped one.
  std::string RelayEnqueueCommand(std::string device_id, std::string_view pair_id,
                                  std::string ciphertext, std::string signature);
  // The raw sealed result posted for an envelope, if any.
  std::optional<std::string> RelayResult(std::string_view envelope_id) const;
  // Results posted so far.
  std::size_t RelayResultCount() const;
  // Forgets the result of the envelope, as if it had never reached the mailbox.
  void RelayDropResult(std::string_view envelope_id);
  // Whether the desktop has collected the envelope.
  bool RelayDelivered(std::string_view envelope_id) const;
  // How many results the mailbox took for the envelope (one, unless RelayDropResult dropped one).
  int RelayResultPosts(std::string_view envelope_id) const;
  // A mailbox that keeps a command waiting until it is answered: it is handed out again on every
  // collect while no result was posted for it (from now on; off again with false).
  void RelayKeepUnanswered(bool keep);

  // ---- faults for the next request to method and path (the path as sent, no query) ----

  void AnswerOnce(std::string_view method, std::string_view path, Answer answer);
  void UnauthorizedOnce(std::string_view method, std::string_view path);
  void DropNext(std::string_view method, std::string_view path);
  // A 200 with an empty body.
  void EmptyNext(std::string_view method, std::string_view path);
  // Answers as usual after the delay; a client that leaves first finds the connection closed.
  void SlowNext(std::string_view method, std::string_view path, base::Duration delay);
  // Holds the next request on arrival until released, then answers as usual.
  std::shared_ptr<HeldRequest> HoldNext(std::string_view method, std::string_view path);
  // Serves the next request as usual (an open makes its record) and then holds its answer
  // until released: the service has acted, and the client has not heard of it. A client that
  // leaves meanwhile never gets the answer.
  std::shared_ptr<HeldRequest> HoldAnswerNext(std::string_view method, std::string_view path);

  // While down, every request is recorded and its connection closed without an answer, as a
  // service that cannot be reached; queued faults still come first.
  void SetDown(bool down);

  // ---- what was received ----

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::size_t CountOf(std::string_view method, std::string_view path) const;
  // The bodies received on method and path, oldest first (reports, relay results...).
  std::vector<std::string> Received(std::string_view method, std::string_view path) const;
  // True once at least n requests have arrived (within timeout).
  bool WaitForRequests(std::size_t n, base::Duration timeout) const;
  void ClearRequests();
  // What was received so far, emptying the record in the same step.
  std::vector<RecordedRequest> TakeRequests();

  base::Result<void> Shutdown(base::Duration limit);

  // The server under it (its AfterServe hook sees each request once answered).
  ScriptedServer& Server() { return *server_; }

 private:
  using Key = std::pair<std::string, std::string>;  // method, path

  FakeCloud() = default;
  // What a request gets: respond's answer, held first when a hold is queued for it.
  net::Response serve(const net::HandlerContext& hc, const net::Request& req);
  net::Response respond(const net::HandlerContext& hc, const net::Request& req);
  net::Response serveAuth(const std::string& path, const net::Request& req);
  net::Response serveAPI(const net::HandlerContext& hc, const net::Request& req);
  // A report route's answer, or none when path is not one; mu_ is held.
  std::optional<net::Response> serveReportLocked(const std::string& path, const net::Request& req);
  CloudTokens issueLocked();
  // The relay mailbox's answer, or none when path is not one of its routes; mu_ is held.
  std::optional<net::Response> serveRelayLocked(const net::Request& req, const std::string& path,
                                                const net::Values& query);

  struct relayPair {
    std::string id, device, ecdhPub, ecdsaPub, proof, status, label;
    base::Time created;
  };
  struct relayEnvelope {
    std::string id, pair, device, ciphertext, signature;
    base::Time created;
    bool delivered = false;
  };

  std::unique_ptr<ScriptedServer> server_;

  mutable std::mutex mu_;  // guards everything below
  std::optional<std::pair<std::string, std::string>> credentials_;
  CloudTokens tokens_;
  bool access_expired_ = false;
  bool refuse_refresh_ = false;
  bool down_ = false;
  int issued_ = 0;
  int rotations_ = 0;
  int renewals_ = 0;
  int opens_ = 0;
  base::json::Value agents_ = base::json::Value::Array();
  base::json::Value strategies_ = base::json::Value::Array();
  std::map<std::string, base::json::Value> signals_;
  std::map<std::string, base::json::Value> strategy_signals_;
  base::json::Value execution_config_ = base::json::Value::Array();
  std::map<std::string, base::json::Value> protection_;
  base::json::Value profile_;
  base::json::Value entitlements_ = base::json::Value::Object();
  std::map<std::string, base::json::Value> market_;
  std::map<Key, Answer> answers_;
  std::map<Key, std::deque<base::Duration>> slow_;
  std::map<Key, std::deque<std::shared_ptr<HeldRequest>>> held_answers_;
  std::map<std::string, std::string> open_keys_;  // idempotency key -> record id
  std::vector<relayPair> relay_pairs_;
  std::vector<relayEnvelope> relay_commands_;
  std::map<std::string, std::string> relay_results_;  // envelope id -> sealed result
  std::map<std::string, int> relay_posts_;            // envelope id -> results posted
  bool relay_keep_unanswered_ = false;
  int relay_ids_ = 0;
  // connection id and exchange order id -> record id
  std::map<std::pair<std::string, std::string>, std::string> open_orders_;
  std::set<std::string> closed_records_;
  std::map<std::string, std::set<std::string>> applied_keys_;  // path -> idempotency keys
  std::map<std::string, int, std::less<>> applied_;            // path -> reports applied
};

}  // namespace zelvor::testing
