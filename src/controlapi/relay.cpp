// "/relay/status", "/relay/pair" and "/relay/pair/revoke": the phone relay as the desktop user
// interface sees it. Pairing shows a code for the phone; revoking ends a pairing at the cloud
// mailbox and drops its channel here, whatever the mailbox says, so a phone the user removed
// is refused from that moment.
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "relay/agent.h"
#include "settingsbackup/limits.h"

namespace zelvor::controlapi {
namespace {

// The mailbox calls of a route get this long, like every cloud read of the control API.
constexpr base::Duration kRelayCallLimit = 10 * base::Second;

constexpr std::string_view kRelayOff = "mobile remote control is not enabled on this install";

}  // namespace

void localAPI::SetRelay(std::shared_ptr<relay::relayAgent> agent) {
  relay_.store(std::move(agent));
}

std::shared_ptr<relay::relayAgent> localAPI::relayAgent() const { return relay_.load(); }

net::Response localAPI::handleRelayStatus(const net::HandlerContext& hc, const net::Request&) {
  base::json::Value doc = base::json::Value::Object();
  std::shared_ptr<relay::relayAgent> agent = relayAgent();
  if (agent == nullptr) {
    doc.Set("enabled", false);
    doc.Set("paused", false);
    doc.Set("pairs", nullptr);
    return writeJSON(doc);
  }
  const bool paused = agent->manual().Paused();
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kRelayCallLimit);
  auto listed = agent->transport().RelayPairs(ctx, agent->deviceID());
  cancel();
  if (!listed) {
    logf("relay: could not list pairings: %v", listed.error());
    return plainError("could not reach Zelvor to list pairings", 502);
  }
  base::json::Value pairs = base::json::Value::Array();
  for (const zelvor::RelayPair& p : listed->Pairs) {
    pairs.Push(base::json::Value::Object()
                   .Set("id", p.ID)
                   .Set("label", p.Label)
                   .Set("status", p.Status)
                   .Set("created_at", p.CreatedAt.UTC().Format("2006-01-02T15:04:05Z")));
  }
  doc.Set("enabled", true);
  doc.Set("paused", paused);
  if (pairs.Size() == 0) {
    doc.Set("pairs", nullptr);
  } else {
    doc.Set("pairs", std::move(pairs));
  }
  return writeJSON(doc);
}

net::Response localAPI::handleRelayPair(const net::HandlerContext&, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  std::shared_ptr<relay::relayAgent> agent = relayAgent();
  if (agent == nullptr) return plainError(kRelayOff, 404);
  auto payload = agent->NewPairingPayload();
  if (!payload) {
    logf("relay: could not create a pairing code: %v", payload.error());
    return plainError("could not create a pairing code", 500);
  }
  return writeJSON(*payload);
}

net::Response localAPI::handleRelayRevoke(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  std::shared_ptr<relay::relayAgent> agent = relayAgent();
  if (agent == nullptr) return plainError(kRelayOff, 404);
  auto body = base::json::Parse(req.body);
  const base::json::Value* field = body && body->IsObject() ? body->Get("pair_id") : nullptr;
  if (field == nullptr || !field->IsString()) return plainError("bad request", 400);
  const std::string pairID(base::TrimSpace(*field->StringView()));
  if (pairID.empty()) return plainError("bad request", 400);
  // Refused here, before the mailbox is called: a refusal of this app's own is no failure to
  // reach Zelvor. "." and ".." would name another path of the mailbox.
  if (std::string problem = settingsbackup::StoredIDProblem("pair_id", pairID); !problem.empty()) {
    return plainError(problem + ". Nothing was revoked.", 400);
  }
  if (pairID == "." || pairID == "..") {
    return plainError("pair_id names no pairing. Nothing was revoked.", 400);
  }

  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kRelayCallLimit);
  auto ack = agent->transport().RelayRevokePair(ctx, pairID);
  cancel();
  // The id is quoted in every line: the log view shows one line per entry.
  if (!ack) {
    logf("relay: could not revoke pairing %q: %v", pairID, ack.error());
    return plainError("could not reach Zelvor to revoke the pairing", 502);
  }
  agent->forget(pairID);
  if (ack->Accepted) {
    logf("relay: pairing %q revoked", pairID);
  } else {
    logf(
        "relay: Zelvor did not accept revoking pairing %q (%q); this desktop refuses its commands "
        "all the same",
        pairID, ack->Reason);
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("accepted", ack->Accepted);
  doc.Set("reason", ack->Reason);
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
