// The prop-firm status of "/status": which of the user's live exchange connections the active
// prop-firm evaluation is bound to, and how many are not.
#include <set>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "timeutil/timeutil.h"
#include "vault/credentials.h"
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/market.h"

namespace zelvor::controlapi {
namespace {

// The venues whose live connections can carry an evaluation.
bool propFirmVenue(std::string_view broker) {
  // The transparent comparator std::less<> lets contains take the string_view without building a
  // string. The match is exact and case-sensitive, so "bybit" passes while "bybit_spot" does not.
  static const std::set<std::string, std::less<>> kVenues = {
      "okx",    "mexc",   "bybit",   "hydra",       "kraken",
      "kucoin", "phemex", "binance", "kraken_spot", "binance_spot"};
  return kVenues.contains(broker);
}

// Carries the same three keys as a full answer, so a reader needs no special case; "checked" false
// tells it that the zero means not read rather than all bound.
base::json::Value fallbackBlock() {
  base::json::Value block = base::json::Value::Object();
  block.Set("checked", false);
  block.Set("unbound_count", 0);
  block.Set("connections", base::json::Value::Array());
  return block;
}

// "Alpha - Binance_spot (LIVE)".
std::string connectionLabel(const zelvor::ExecAgentConfig& row) {
  std::string venue = row.BrokerType;
  // Raises only a first letter within ASCII a to z, so "binance_spot" becomes "Binance_spot". The
  // empty test must come first because venue[0] is read.
  if (!venue.empty() && venue[0] >= 'a' && venue[0] <= 'z') venue[0] = venue[0] - 'a' + 'A';
  return row.AgentName + " - " + venue + " (LIVE)";
}

}  // namespace

base::json::Value localAPI::propFirmStatus(const base::Context& ctx) {
  // Held across both cloud reads, so callers arriving together wait and then share the block the
  // first one stored.
  std::lock_guard lock(propFirmMu_);
  const base::Time now = timeutil::Now();
  if (propFirmBlock_ && now.Sub(propFirmAt_) < kPropFirmStatusTTL) return *propFirmBlock_;
  if (deps_.client == nullptr) return fallbackBlock();

  auto eval = zelvor::ActiveEvaluation(*deps_.client, ctx);
  if (!eval) {
    base::Logf("prop-firm status: active evaluation read failed: %v", eval.error());
    // Returned without being stored, so the next call tries the cloud again instead of repeating a
    // failure for the whole TTL.
    return fallbackBlock();
  }
  auto rows = deps_.client->ExecutionConfig(ctx);
  if (!rows) {
    base::Logf("prop-firm status: execution-config read failed: %v", rows.error());
    return fallbackBlock();
  }

  std::string boundTo;
  // No evaluation, or one with a blank connection, leaves boundTo empty, and then no row counts as
  // bound.
  if (*eval) boundTo = std::string(base::TrimSpace((*eval)->ConnectionID.value_or("")));
  base::json::Value connections = base::json::Value::Array();
  int unbound = 0;
  std::set<std::string, std::less<>> seen;
  for (const zelvor::ExecAgentConfig& row : *rows) {
    // The first row of a connection decides whether it is listed.
    if (base::TrimSpace(row.ConnectionID).empty() || !seen.insert(row.ConnectionID).second) {
      continue;
    }
    if (row.IsTestnet || !propFirmVenue(row.BrokerType) || deps_.vault == nullptr) continue;
    auto entry = vault::ConnectionEntry(deps_.vault.get(), row.ConnectionID);
    // A connection is listed only when the vault has an entry for it and that entry has no webhook
    // URL.
    if (!entry || !entry->WebhookURL.empty()) continue;
    // Letter case is ignored, so an evaluation on "c-k" binds the row "C-K".
    const bool bound = !boundTo.empty() && base::EqualFold(boundTo, row.ConnectionID);
    if (!bound) ++unbound;
    base::json::Value c = base::json::Value::Object();
    c.Set("connection_id", row.ConnectionID);
    c.Set("label", connectionLabel(row));
    c.Set("broker_type", row.BrokerType);
    c.Set("evaluation_bound", bound);
    connections.Push(std::move(c));
  }

  base::json::Value block = base::json::Value::Object();
  block.Set("checked", true);
  block.Set("unbound_count", unbound);
  block.Set("connections", std::move(connections));
  if (*eval) {
    block.Set("evaluation_id", (*eval)->ID);
    block.Set("firm_name", (*eval)->FirmName);
    // Reported as received: "  c-k " keeps its spaces here although the comparison used the
    // trimmed text.
    block.Set("bound_connection_id", (*eval)->ConnectionID.value_or(""));
  }
  // Reached only after both reads succeeded. The stored time was taken before them, so the TTL
  // counts from the start of the call.
  propFirmBlock_ = block;
  propFirmAt_ = now;
  return block;
}

}  // namespace zelvor::controlapi
