// "/connections": the user's venue connections as the execution configuration names them,
// with what this machine knows about each (stored credentials, webhook, saved leverages) and,
// for a configured connection, what its connector can do.
#include <set>
#include <string>
#include <utility>

#include "base/json.h"
#include "broker/registry.h"
#include "controlapi/local_api.h"
#include "vault/credentials.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

// One limit for the configuration read and every capability read of a request.
constexpr base::Duration kConnectionsTimeout = 10 * base::Second;

}  // namespace

// Only the first byte changes, and only when it is an ASCII lower-case letter: "kraken_spot"
// becomes "Kraken_spot". An empty type gives "Exchange", so a label never has a gap where the
// venue belongs.
std::string titleCase(std::string_view broker_type) {
  if (broker_type.empty()) return "Exchange";
  std::string out(broker_type);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// True only when bracket orders are supported and SupportsTPSL is not. A connector with both, or
// with neither, gives false.
bool stopRequiredFor(const broker::ConnectorCapabilities& caps) {
  return caps.SupportsBracketOrders && !caps.SupportsTPSL;
}

// Every path answers through writeJSON with a "connections" array, so a failed load is told by the
// "error" key and not by a status set here.
net::Response localAPI::handleConnections(const net::HandlerContext& hc, const net::Request&) {
  base::json::Value list = base::json::Value::Array();
  base::json::Value doc = base::json::Value::Object();
  if (deps_.client == nullptr) {
    doc.Set("connections", std::move(list));
    return writeJSON(doc);
  }
  // The deadline starts once and is shared: if the configuration read takes 7 seconds, all
  // capability reads together have 3 left.
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kConnectionsTimeout);
  auto rows = deps_.client->ExecutionConfig(ctx);
  if (!rows) {
    doc.Set("connections", std::move(list));
    doc.Set("error", "failed to load connections");
    return writeJSON(doc);
  }
  std::set<std::string, std::less<>> seen;
  for (const zelvor::ExecAgentConfig& row : *rows) {
    // The first row of a connection id wins. A later row with the same id is dropped even when it
    // names another agent.
    if (!seen.insert(row.ConnectionID).second) continue;
    // An empty entry makes the row unconfigured: "webhook" is false, "base_url" is empty and the
    // connector is not asked below.
    const std::optional<vault::VenueCredentials> entry =
        vault::ConnectionEntry(deps_.vault.get(), row.ConnectionID);

    base::json::Value c = base::json::Value::Object();
    c.Set("connection_id", row.ConnectionID);
    c.Set("agent_slug", row.AgentSlug);
    c.Set("agent_name", row.AgentName);
    c.Set("broker_type", row.BrokerType);
    c.Set("is_testnet", row.IsTestnet);
    c.Set("label", row.AgentName + " - " + titleCase(row.BrokerType) + " (" +
                       (row.IsTestnet ? "TESTNET" : "LIVE") + ")");
    c.Set("configured", entry.has_value());
    c.Set("webhook", entry.has_value() && !entry->WebhookURL.empty());
    c.Set("sandboxless_reason", broker::SandboxlessReason(row.BrokerType));
    c.Set("base_url", entry ? entry->BaseURL : std::string());
    const std::vector<int> ticks = broker::FundingTicksUTC(row.BrokerType);
    // No ticks are sent as null, not as an empty array.
    if (ticks.empty()) {
      c.Set("funding_ticks_utc", base::json::Value());
    } else {
      base::json::Value t = base::json::Value::Array();
      for (int h : ticks) t.Push(h);
      c.Set("funding_ticks_utc", std::move(t));
    }
    if (savedLeverageVenueType(row.BrokerType)) {
      // A row carries either its saved leverages or the reason there are none, never both. Venue
      // types that fail the check above get no saved-leverage key at all.
      const leverageRule rule = leverageVenue(row);
      c.Set("saved_leverage_supported", rule.supported);
      if (rule.supported) {
        base::json::Value saved = base::json::Value::Object();
        // Without a vault the object stays empty but is still sent, since the venue does support
        // saved leverages.
        if (deps_.vault != nullptr) {
          for (const auto& [symbol, lev] : deps_.vault->LeveragesFor(row.ConnectionID)) {
            saved.Set(symbol, lev);
          }
        }
        c.Set("saved_leverages", std::move(saved));
      } else {
        c.Set("saved_leverage_reason", rule.reason);
      }
    }
    if (row.ExchangeBaseURL && !row.ExchangeBaseURL->empty()) {
      c.Set("exchange_base_url", *row.ExchangeBaseURL);
    }
    if (entry && deps_.probe != nullptr) {
      // A failed read only leaves out these three keys. The row is still listed, so one
      // unreachable venue does not hide the others.
      if (auto caps = deps_.probe->Capabilities(ctx, row); caps) {
        c.Set("stop_required", stopRequiredFor(*caps));
        c.Set("supports_leverage", broker::ManualLeverageSupported(*caps, row.BrokerType));
        c.Set("max_leverage", row.MaxLeverage);
      }
    }
    list.Push(std::move(c));
  }
  doc.Set("connections", std::move(list));
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
