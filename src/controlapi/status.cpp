// "/status", "/profile" and "/authorization/renew".
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "settingsbackup/protection_save.h"
#include "store/report_outbox.h"
#include "store/twin_store.h"
#include "vault/credentials.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

// Each cloud read of these routes gets this long.
constexpr base::Duration kCloudReadLimit = 10 * base::Second;

// Compared with the mode string from ProtectionMode(). In this mode localProtectionState reports a
// configured rule even when the rule list is empty, and looks at the AI key to decide whether
// protection is paused.
constexpr std::string_view kModeHelmward = "helmward";

// Whether every connection entry of the vault is on the same network: (testnet, known). No
// entry, or entries that disagree, give (false, false).
std::pair<bool, bool> vaultNetworkConsensus(const vault::Vault& v) {
  // The first readable entry sets the reference network, and later ones are compared with it. The
  // flag is needed because testnet = false is itself a valid answer and can't mark "nothing read
  // yet".
  bool first = true;
  bool testnet = false;
  for (const std::string& name : v.Venues()) {
    auto creds = v.Get(name);
    // A listed name whose credentials can't be fetched is skipped: it neither agrees nor
    // disagrees. If every name is skipped, first stays true and the result is (false, false).
    if (!creds) continue;
    if (first) {
      testnet = creds->IsTestnet;
      first = false;
    } else if (creds->IsTestnet != testnet) {
      // One mismatch settles it, so the rest is not read. Entries true, true, false end here at
      // the third.
      return {false, false};
    }
  }
  if (first) return {false, false};
  return {testnet, true};
}

}  // namespace

// Counts the local positions that have no positive entry price. With local entries at 0, 2000 and
// -1 and a mirrored one at 0 the result is 2. Without a twin store it is 0.
int localAPI::unevaluablePositions() const {
  if (deps_.twins == nullptr) return 0;
  int n = 0;
  for (const store::Twin& t : deps_.twins->All()) {
    // Written as !(x > 0) rather than x <= 0 so that a NaN price is counted too.
    if (t.Origin == store::kOriginLocal && !(t.EntryPrice > 0)) ++n;
  }
  return n;
}

// The AI key works when one is stored and its last check succeeded with no failure after it.
bool localAPI::aiKeyWorks(const vault::KeyHealth& health) const {
  // A stored key is checked before the health record, so a good check that is still on record does
  // not count once the key has been removed.
  if (deps_.vault == nullptr || !deps_.vault->LLM()) return false;
  return health.Working();
}

// Builds the "local_protection" object of the status. It uses deps_.protect without a null check,
// so a caller must test that first, as handleStatus does.
base::json::Value localAPI::localProtectionState() const {
  // One reading of the switch and rules, so the values below agree with each other.
  const localProtectionController::Settings settings = deps_.protect->LocalProtectionSettings();
  const std::string mode = deps_.protect->ProtectionMode().mode;
  const std::vector<std::string> rules = settings.config.ActiveRules();
  const bool helmward = mode == kModeHelmward;
  // Helmward needs no numeric rule of its own, so the mode alone makes this true while
  // rules_active can still be an empty array.
  const bool anyRule = !rules.empty() || helmward;

  base::json::Value active = base::json::Value::Array();
  for (const std::string& r : rules) active.Push(r);
  // Stays an empty string without a vault or without stored protection settings; the key is
  // written either way.
  std::string notice;
  if (deps_.vault != nullptr) {
    if (auto stored = deps_.vault->Protection()) notice = stored->MigrationNotice;
  }

  base::json::Value out = base::json::Value::Object();
  out.Set("enabled", settings.enabled);
  out.Set("protection_mode", mode);
  out.Set("any_rule_configured", anyRule);
  out.Set("armed_effective",
          settingsbackup::ArmedEffective(settings.enabled, mode, settings.config));
  out.Set("rules_active", std::move(active));
  out.Set("unevaluable_positions", unevaluablePositions());
  // Paused needs the switch on, helmward mode and a key that does not work. The && order means
  // that the key health is read only when the first two hold.
  out.Set("helmward_paused",
          settings.enabled && helmward && !aiKeyWorks(deps_.protect->KeyHealth()));
  out.Set("migration_notice", notice);
  return out;
}

// Answers any method, which lets handleRenewAuthorization pass its POST request straight through.
// The basic keys are written in every answer; the others depend on which dependencies are set and
// what they return.
net::Response localAPI::handleStatus(const net::HandlerContext& hc, const net::Request&) {
  const std::map<std::string, bool> switches =
      deps_.policy != nullptr ? deps_.policy->Snapshot() : std::map<std::string, bool>{};

  base::json::Value agents = base::json::Value::Object();
  for (const auto& [slug, on] : switches) agents.Set(slug, on);
  base::json::Value status = base::json::Value::Object();
  status.Set("venue", venue_);
  status.Set("agents", std::move(agents));
  // Defaults for a missing or empty vault. The vault part below overwrites them, and
  // phemex_testnet keeps this false when the stored connections disagree.
  status.Set("phemex_configured", false);
  status.Set("phemex_testnet", false);
  // After a logout the process keeps its session in memory, but it is no longer the user's to
  // show: the status reads as signed out, without the cloud reads that session would make.
  const bool session = deps_.client != nullptr && !loggedOut_;
  status.Set("logged_in", session);

  base::json::Value waiting;  // null when no agent waits
  if (std::vector<std::string> slugs = liveAckNeeded(switches); !slugs.empty()) {
    waiting = base::json::Value::Array();
    for (std::string& s : slugs) waiting.Push(std::move(s));
  }
  status.Set("live_ack_needed", std::move(waiting));

  if (deps_.vault != nullptr) {
    const vault::Vault& v = *deps_.vault;
    const std::vector<std::string> names = v.Venues();
    // The entry for this venue decides the network by itself. Only without one are the other
    // connections compared, and then network_known tells whether they agree. With no entries at
    // all network_known is left out.
    if (auto own = vault::ConnectionEntry(&v, venue_)) {
      status.Set("phemex_configured", true);
      status.Set("phemex_testnet", own->IsTestnet);
      status.Set("network_known", true);
    } else if (!names.empty()) {
      const auto [testnet, known] = vaultNetworkConsensus(v);
      status.Set("phemex_configured", true);
      status.Set("network_known", known);
      if (known) status.Set("phemex_testnet", testnet);
    }
    for (const std::string& name : names) {
      auto creds = v.Get(name);
      // One entry with a webhook is enough, so the scan stops there. The key is left out, not set
      // to false, when none has one.
      if (creds && !creds->WebhookURL.empty()) {
        status.Set("webhook_configured", true);
        break;
      }
    }
  }

  if (session) {
    // The entitlements and the prop firm read each get their own 10 seconds, so a slow first read
    // does not use up the time of the second.
    auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kCloudReadLimit);
    auto ent = deps_.client->Entitlements(ctx);
    cancel();
    // Failures other than a refused session leave logged_in true and the authorization keys out,
    // so an outage of the cloud neither signs the user out nor fails the status.
    if (!ent) {
      if (base::Is(ent.error(), zelvor::ErrUnauthorized)) {
        // The service no longer accepts the session: forget it so the next start logs in.
        if (deps_.vault != nullptr) {
          if (auto r = deps_.vault->ClearSession(); !r) {
            // A failed clear is only logged: the answer still goes out, with logged_in false.
            base::Logf("clear vaulted session: %v", r.error());
          }
        }
        status.Set("logged_in", false);
      }
    } else if (ent->Authorization) {
      const zelvor::ExecutionAuthorization& a = *ent->Authorization;
      status.Set("exec_authorized", a.Authorized);
      status.Set("exec_auth_required", a.Required);
      status.Set("needs_renewal", a.NeedsRenewal);
      status.Set("days_until_expiry", a.DaysUntilExpiry);
      if (a.ExpiresAt) status.Set("auto_exec_expires_at", *a.ExpiresAt);
    }
    {
      // This depends on the session flag computed above, not on the outcome of the entitlements
      // read, so prop_firm is filled in after a failed read as well.
      auto [pctx, pcancel] = base::WithTimeout(hc.Ctx(), kCloudReadLimit);
      status.Set("prop_firm", deps_.propFirm != nullptr ? deps_.propFirm->PropFirmStatus(pctx)
                                                        : propFirmStatus(pctx));
      pcancel();
    }
  }

  // From here a missing dependency leaves its key out, while signals_held and cloud_reports are
  // null when their source exists but has nothing to show.
  if (deps_.health != nullptr) {
    status.Set("protection_degraded", deps_.health->ProtectionDegraded());
  }
  if (deps_.held != nullptr) status.Set("signals_held", heldSignalsView());
  if (deps_.reports != nullptr) status.Set("cloud_reports", cloudReportsView());
  if (deps_.protect != nullptr) status.Set("local_protection", localProtectionState());
  return writeJSON(status);
}

// Makes one pass over the kept reports: each refused one becomes a row, and the first of them
// supplies the wording of the message. Needs deps_.reports to be set, which handleStatus checks.
base::json::Value localAPI::cloudReportsView() const {
  const std::vector<store::PendingReport> kept = deps_.reports->All();
  if (kept.empty()) return base::json::Value();
  base::json::Value refused = base::json::Value::Array();
  std::string first;  // "the close report of long BTCUSDT, answered 403"
  std::string shows;  // what the web app shows of that position meanwhile
  for (const store::PendingReport& r : kept) {
    // A report that is merely waiting gets no row, but it still counts in "waiting" below.
    if (!store::RefusedByService(r)) continue;
    base::json::Value row = base::json::Value::Object();
    row.Set("subject", r.Subject);
    row.Set("kind", r.Kind);
    row.Set("status", r.LastStatus);
    row.Set("error", r.LastError);
    row.Set("first_sent_at", r.QueuedAt.UTC().Format(base::kRFC3339Nano));
    row.Set("tries", r.Tries);
    row.Set("next_try_at", r.NextAt.UTC().Format(base::kRFC3339Nano));
    // The deadline runs from the time of queueing, not from the last try, so retries don't extend
    // it. Queued on 1 March at 12:00 and kept for 7 days, a report is given up on 8 March at
    // 12:00.
    row.Set("given_up_at", r.QueuedAt.Add(store::kReportKeptFor).UTC().Format(base::kRFC3339Nano));
    refused.Push(std::move(row));
    // Rows keep the order of the outbox, so the message names the earliest refused report in that
    // order and sums up the rest as "and others".
    if (first.empty()) {
      first = base::Sprintf("the %s report of %s, answered %d", r.Kind, r.Subject, r.LastStatus);
      shows = r.Kind == store::kReportClose ? "that position as still open, though it is closed"
              : r.Kind == store::kReportOpen
                  ? "nothing of that position"
                  : "that position as it was before the change it reports (its stop, "
                    "take-profit or size)";
    }
  }
  base::json::Value out = base::json::Value::Object();
  // Counts refused reports too: one waiting and one refused give 2 here and one row in "refused".
  out.Set("waiting", static_cast<std::int64_t>(kept.size()));
  // Must be taken before the array is moved into the result on the next line.
  const std::size_t n = refused.Size();
  out.Set("refused", std::move(refused));
  if (n > 0) {
    out.Set("message",
            base::Sprintf(
                "The zelvor cloud service refused %d report(s) of your positions (%s%s). Until it "
                "takes it, your track record in the web app shows %s. Each is sent again until "
                "it is taken or, after %d days, given up; a later report of the same position is "
                "sent without waiting for it, and once that one is taken the refused one is "
                "dropped, never sent after it.",
                n, first, n > 1 ? ", and others" : "", shows,
                static_cast<int>(store::kReportKeptFor / (base::Hour * 24))));
  } else {
    out.Set("message",
            base::Sprintf("%d report(s) of your positions wait for the zelvor cloud service to be "
                          "reachable; they are sent, in order, once it answers.",
                          kept.size()));
  }
  return out;
}

// Null when nothing is held. Both the status and the confirm route use this view, so a client
// reads the same shape from either.
base::json::Value localAPI::heldSignalsView() const {
  const store::IntentsHold hold = deps_.held->HeldSignals();
  if (!hold.Any()) return base::json::Value();
  base::json::Value agents = base::json::Value::Array();
  for (const std::string& slug : hold.Slugs) agents.Push(slug);
  base::json::Value out = base::json::Value::Object();
  out.Set("all_agents", hold.AllAgents);
  out.Set("agents", std::move(agents));
  if (hold.Since) out.Set("since", hold.Since->UTC().Format(base::kRFC3339Nano));
  out.Set("reason", hold.Cause);
  // The conditional yields a plain const char*, which can't be joined to a literal with +, hence
  // the std::string around it.
  out.Set("message",
          std::string(hold.AllAgents ? "No signal of any agent" : "No signal of these agents") +
              " is acted on: the record of the orders on their way to your exchange was "
              "damaged, and one of the waiting signals may be an order that already went out. "
              "Check your positions and open orders on the exchange, then confirm: the signals "
              "listed then are treated as processed, and newer ones are acted on as usual.");
  return out;
}

// Validates the body, releases the hold, then reads the hold again, so the answer shows what is
// still held, or null once nothing is.
net::Response localAPI::handleConfirmHeldSignals(const net::HandlerContext&,
                                                 const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.held == nullptr) return plainError("signal poll unavailable", 503);
  // The body is optional: none, or no "slug", confirms every agent's.
  std::string slug;
  if (!base::TrimSpace(req.body).empty()) {
    auto body = base::json::Parse(req.body);
    if (!body || !body->IsObject()) return plainError("bad request", 400);
    // A slug of null is treated like a missing one; a number or another type is rejected below.
    // The text is copied out because the parsed body ends with this block.
    if (const base::json::Value* v = body->Get("slug"); v != nullptr && !v->IsNull()) {
      if (!v->IsString()) return plainError("bad request", 400);
      slug = std::string(base::TrimSpace(*v->StringView()));
    }
  }
  // Only an agent whose signals are held can be confirmed: any other name would be taken for
  // one, and the user told it was done.
  if (!slug.empty()) {
    const store::IntentsHold hold = deps_.held->HeldSignals();
    // While every agent is held a named slug passes this check, and ConfirmHeldSignals decides;
    // its refusal to release a single agent from such a hold becomes the 409 below.
    if (!hold.AllAgents && !hold.Slugs.contains(slug)) {
      return plainError("no signals of that agent are held; nothing was confirmed", 400);
    }
  }
  if (base::Result<void> r = deps_.held->ConfirmHeldSignals(slug); !r) {
    if (base::Is(r.error(), store::ErrHoldIsForEveryAgent)) {
      return plainError(r.error().Text(), 409);
    }
    logf("confirm held signals: %v", r.error());
    return plainError(r.error().Text(), 500);
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("signals_held", heldSignalsView());
  return writeJSON(doc);
}

// Separates a refused session (401) from other cloud failures (502), so a client can tell when
// signing in again will help. Both are logged first.
net::Response localAPI::handleProfile(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "GET") return plainError("method not allowed", 405);
  if (deps_.client == nullptr) return plainError("not signed in", 401);
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kCloudReadLimit);
  auto profile = deps_.client->Me(ctx);
  cancel();
  if (!profile) {
    logf("fetch profile: %v", profile.error());
    if (base::Is(profile.error(), zelvor::ErrUnauthorized)) {
      return plainError("session expired", 401);
    }
    return plainError("could not reach Zelvor", 502);
  }
  return writeJSON(*profile);
}

// On success the answer is a full status, whose own entitlements read picks up the renewed
// authorization. Cloud failures of any kind, a refused session included, give 502, and without a
// client the answer is 503.
net::Response localAPI::handleRenewAuthorization(const net::HandlerContext& hc,
                                                 const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.client == nullptr) return plainError("not logged in", 503);
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kCloudReadLimit);
  auto renewed = deps_.client->RenewExecutionAuthorization(ctx);
  cancel();
  if (!renewed) {
    logf("renew execution authorization failed: %v", renewed.error());
    return plainError("unable to renew authorization", 502);
  }
  return handleStatus(hc, req);
}

// Replaces the whole summary under the exclusive lock; nothing of the previous one is merged in.
void localAPI::SetAccount(AccountSummary summary) {
  std::unique_lock lock(acctMu_);
  account_ = std::move(summary);
}

// Returns a copy made while the shared lock is held, so the caller can use it without locking.
// Empty until SetAccount is first called.
std::optional<AccountSummary> localAPI::Account() const {
  std::shared_lock lock(acctMu_);
  return account_;
}

}  // namespace zelvor::controlapi
