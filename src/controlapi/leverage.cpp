// "/leverage": the leverages the user saved per connection and asset for the spot-margin
// connections that carry one on every order, and the checks a new value passes before it is
// saved (the connection's own rule, its ceiling, and the venue's list of options).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "settingsbackup/limits.h"
#include "vault/credentials.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

// One POST can spend both in turn, 10 seconds on the lookup and then 20 on the venue, so its
// answer may take about 30 seconds.
constexpr base::Duration kExecConfigTimeout = 10 * base::Second;
constexpr base::Duration kLeverageOptionsTimeout = 20 * base::Second;
constexpr std::string_view kUnreachable =
    "Could not read this connection from Zelvor (server unreachable); try again in a moment.";
constexpr std::string_view kBadLeverageRequest =
    "bad request: {connection_id, symbol, leverage|clear} required";

// The body of a POST. When both clear and leverage are sent, clear wins, because the handler tests
// it first and returns.
struct leverageRequest {
  std::string connectionID;
  std::string symbol;
  double leverage = 0;
  bool clear = false;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("connection_id", &leverageRequest::connectionID),
                      base::json::Field("symbol", &leverageRequest::symbol),
                      base::json::Field("leverage", &leverageRequest::leverage),
                      base::json::Field("clear", &leverageRequest::clear));
};

// The lookup's failure as an answer: 503 when the service could not be read, 404 when the
// connection is not in the configuration; nullopt when the row was found.
std::optional<net::Response> lookupRefusal(const execConfigLookup& found) {
  // err is looked at first because found is false after a failed read too; the other order would
  // call a known connection unknown whenever the service is down.
  if (found.err) return plainError(kUnreachable, 503);
  if (!found.found) return plainError("unknown connection", 404);
  return std::nullopt;
}

}  // namespace

// A type added here passes this part of leverageVenue, and with it the POST, so it has to be one
// whose orders carry the saved value.
bool savedLeverageVenueType(std::string_view broker_type) {
  return broker_type == "bybit_spot" || broker_type == "kraken_spot";
}

// The reason reaches the user word for word, as the reason field on GET and as the 422 body on
// POST. It is empty when the connection is supported.
leverageRule leverageVenue(const zelvor::ExecAgentConfig& row) {
  if (!savedLeverageVenueType(row.BrokerType)) {
    return {false, row.BrokerType + " does not take a saved leverage from this app"};
  }
  if (!row.MarginEnabled) {
    return {false,
            "margin is not switched on for this connection; turn it on in the web app first"};
  }
  return {true, ""};
}

// Has three outcomes: err is set when the configuration could not be read, found is true and row
// filled on a match, and neither is set when no row has the ID. Each call asks the service again.
execConfigLookup localAPI::execConfigFor(const base::Context& ctx,
                                         std::string_view connection_id) const {
  execConfigLookup out;
  if (deps_.client == nullptr) {
    out.err = errServerUnreachable;
    return out;
  }
  auto [cctx, cancel] = base::WithTimeout(ctx, kExecConfigTimeout);
  auto rows = deps_.client->ExecutionConfig(cctx);
  cancel();
  if (!rows) {
    // Wrapping with %w keeps errServerUnreachable recognisable, while the actual cause is added as
    // text.
    out.err = base::Errorf("%w: %v", errServerUnreachable, rows.error());
    return out;
  }
  for (zelvor::ExecAgentConfig& row : *rows) {
    if (row.ConnectionID == connection_id) {
      out.row = std::move(row);
      out.found = true;
      break;
    }
  }
  return out;
}

std::vector<savedLeverageRow> localAPI::savedLeverageRows() const {
  std::vector<savedLeverageRow> rows;
  if (deps_.vault == nullptr) return rows;
  for (const auto& [key, multiplier] : deps_.vault->SavedLeverages()) {
    if (auto parts = vault::SplitLeverageKey(key)) {
      rows.push_back({std::move(parts->first), std::move(parts->second), multiplier});
    } else {
      // A key that does not split is still listed, with the whole key as connection ID and no
      // symbol, so no saved entry is hidden.
      rows.push_back({key, "", multiplier});
    }
  }
  // Sorting by connection and then symbol keeps the answer's order independent of how the vault
  // holds its entries.
  std::sort(rows.begin(), rows.end(), [](const savedLeverageRow& a, const savedLeverageRow& b) {
    return a.connectionID != b.connectionID ? a.connectionID < b.connectionID : a.symbol < b.symbol;
  });
  return rows;
}

base::Result<std::vector<double>> localAPI::leverageAllowed(
    const base::Context& ctx, std::string_view symbol, const zelvor::ExecAgentConfig& row) const {
  if (deps_.probe == nullptr) {
    return base::Unexpected(base::Errorf("this build cannot read the venue's leverage options"));
  }
  auto [pctx, cancel] = base::WithTimeout(ctx, kLeverageOptionsTimeout);
  auto options = deps_.probe->LeverageOptions(pctx, row, symbol);
  cancel();
  if (!options) {
    return base::Unexpected(
        base::Errorf("could not read the leverage options from the venue: %w", options.error()));
  }
  std::vector<double> allowed;
  for (double o : *options) {
    // A MaxLeverage of 1 or less means no ceiling. With options 2, 3, 5 and 10, a ceiling of 5
    // leaves 2, 3 and 5, while 0 leaves all four. The result can be empty, and then the POST
    // refuses every leverage above 1.
    if (row.MaxLeverage > 1 && o > row.MaxLeverage) continue;
    allowed.push_back(o);
  }
  return allowed;
}

// This null check covers both handlers below, which use the vault without asking again, so they
// must be reached through here.
net::Response localAPI::handleLeverage(const net::HandlerContext& hc, const net::Request& req) {
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  if (req.method == "GET") return handleLeverageGet(hc, req);
  if (req.method == "POST") return handleLeveragePost(hc, req);
  return plainError("method not allowed", 405);
}

net::Response localAPI::handleLeverageGet(const net::HandlerContext& hc, const net::Request&) {
  base::json::Value saved = base::json::Value::Array();
  for (const savedLeverageRow& row : savedLeverageRows()) {
    auto v = base::json::ToValue(row);
    if (!v) return plainError("could not encode the answer", 500);
    saved.Push(std::move(*v));
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("saved", std::move(saved));

  const std::string connID(
      base::TrimSpace(queryValue(hc.RawQuery(), "connection_id").value_or("")));
  const std::string symbol(base::TrimSpace(queryValue(hc.RawQuery(), "symbol").value_or("")));
  // Without both parameters the answer ends at the saved list, which needs neither the service nor
  // the venue.
  if (connID.empty() || symbol.empty()) return writeJSON(doc);

  const execConfigLookup found = execConfigFor(hc.Ctx(), connID);
  if (auto refused = lookupRefusal(found)) return *refused;
  const leverageRule rule = leverageVenue(found.row);
  doc.Set("supported", rule.supported);
  doc.Set("reason", rule.reason);
  doc.Set("ceiling", found.row.MaxLeverage);
  if (auto v = deps_.vault->LeverageFor(connID, symbol)) doc.Set("saved_leverage", *v);
  if (rule.supported) {
    auto allowed = leverageAllowed(hc.Ctx(), symbol, found.row);
    if (allowed) {
      base::json::Value list = base::json::Value::Array();
      for (double o : *allowed) list.Push(o);
      doc.Set("allowed", std::move(list));
    } else {
      // A venue that cannot be read does not fail the GET: the rest still goes out, with the cause
      // in allowed_error. The POST answers 502 in the same case.
      doc.Set("allowed_error", allowed.error().Text());
    }
  }
  return writeJSON(doc);
}

net::Response localAPI::handleLeveragePost(const net::HandlerContext& hc, const net::Request& req) {
  auto body = base::json::Unmarshal<leverageRequest>(req.body);
  if (!body) return plainError(kBadLeverageRequest, 400);
  const std::string connID(base::TrimSpace(body->connectionID));
  const std::string symbol(base::TrimSpace(body->symbol));
  if (connID.empty() || symbol.empty()) return plainError(kBadLeverageRequest, 400);
  for (const auto& [what, id] :
       {std::pair<std::string_view, const std::string&>{"connection_id", connID},
        {"symbol", symbol}}) {
    // Runs ahead of the clear branch, so both ways into the vault have passed it.
    if (std::string problem = settingsbackup::StoredIDProblem(what, id); !problem.empty()) {
      return plainError(problem + ". Nothing was saved.", 400);
    }
  }
  const double leverage = body->leverage;

  // Clearing comes before the lookup, so it works while the service is unreachable and for a
  // connection that has left the configuration or lost its margin.
  if (body->clear) {
    if (auto r = deps_.vault->ClearLeverage(connID, symbol); !r) {
      logf("clear leverage failed for %s %s: %v", connID, symbol, r.error());
      return plainError("failed to save", 500);
    }
    logf("leverage: cleared the saved leverage for %s on connection %s", symbol, connID);
    base::json::Value doc = base::json::Value::Object();
    doc.Set("connection_id", connID);
    doc.Set("symbol", symbol);
    doc.Set("cleared", true);
    return writeJSON(doc);
  }

  const execConfigLookup found = execConfigFor(hc.Ctx(), connID);
  if (auto refused = lookupRefusal(found)) return *refused;
  const zelvor::ExecAgentConfig& row = found.row;
  if (!vault::ConnectionEntry(deps_.vault.get(), connID)) {
    return plainError("save this connection's exchange keys first", 409);
  }
  if (const leverageRule rule = leverageVenue(row); !rule.supported) {
    return plainError(rule.reason, 422);
  }
  // Written so that a NaN is refused too.
  if (!(leverage >= settingsbackup::kMinSavedLeverage)) {
    return plainError("leverage must be 1 (no leverage) or more", 422);
  }
  // Holds for Kraken only; for bybit_spot a 1 goes on and is saved as an explicit choice of no
  // leverage.
  if (leverage == 1 && row.BrokerType == "kraken_spot") {
    return plainError(
        "1x is not a margin leverage on Kraken; pick 2x or more, or turn margin off for this "
        "connection in the web app",
        422);
  }
  // A value of 1 skips the ceiling and the venue's list, so saving it makes no venue call.
  if (leverage > 1) {
    // leverageAllowed applies the same ceiling, but checking it here names the limit in the answer
    // and spares the venue call.
    if (row.MaxLeverage > 1 && leverage > row.MaxLeverage) {
      return plainError(
          base::Sprintf(
              "%.4gx is above this connection's %.4gx limit; lower it, or raise the limit in "
              "the web app",
              leverage, row.MaxLeverage),
          422);
    }
    auto allowed = leverageAllowed(hc.Ctx(), symbol, row);
    if (!allowed) return plainError(allowed.error().Text(), 502);
    // The match is exact, with no rounding: when 2, 3 and 5 are on offer, 2.5 is refused.
    if (std::find(allowed->begin(), allowed->end(), leverage) == allowed->end()) {
      return plainError(base::Sprintf("%s offers %v on %s right now; %.4gx is not one of them",
                                      row.BrokerType, *allowed, symbol, leverage),
                        422);
    }
  }
  // The vault is rewritten whole after every change: its size is bounded by a count as well.
  if (!deps_.vault->LeverageFor(connID, symbol)) {
    // Only a pair without a saved value gets here, since replacing one does not raise the count. A
    // full vault therefore still takes changes to what it holds.
    if (const std::size_t held = deps_.vault->SavedLeverages().size();
        held >= settingsbackup::kMaxSavedLeverages) {
      return plainError(base::Sprintf("This app keeps at most %d saved leverages and already "
                                      "holds %d; clear one first. Nothing was saved.",
                                      settingsbackup::kMaxSavedLeverages, held),
                        409);
    }
  }
  if (auto r = deps_.vault->SetLeverage(connID, symbol, leverage); !r) {
    logf("save leverage failed for %s %s: %v", connID, symbol, r.error());
    return plainError("failed to save", 500);
  }
  logf("leverage: saved %.4gx for %s on connection %s; every order for it now carries it", leverage,
       symbol, connID);
  const std::string key = vault::LeverageKey(connID, symbol);
  base::json::Value doc = base::json::Value::Object();
  doc.Set("connection_id", connID);
  // Skips the connection ID and one separator, so for bn-1 the cut is at 5, and the answer shows
  // the symbol as the vault's key spells it. The min keeps substr from throwing if the key is
  // shorter than that.
  doc.Set("symbol", key.substr(std::min(key.size(), connID.size() + 1)));
  doc.Set("leverage", leverage);
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
