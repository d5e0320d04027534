// The options routes of the Deribit options mode: "/options/preview" passes the user
// interface's preview request to the cloud service and its answer back unchanged;
// "/positions/enter-option" buys the previewed contract through the poller's options entry.
#include "controlapi/options.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "controlapi/manual.h"
#include "options/deribit_names.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Field;
using base::json::Value;

constexpr base::Duration kOptionsPreviewLimit = 20 * base::Second;
// One limit covers both the signal lookup for the grounding and the buy, since the two share a
// context: a slow lookup leaves the buy less of the 30 seconds.
constexpr base::Duration kOptionsEntryLimit = 30 * base::Second;
// Both bodies are small records; anything longer is refused before it is read further.
constexpr std::size_t kOptionsBodyLimit = 8192;

// A key left out of the body keeps its default here, so a request without premium_usd and
// override_verdict goes on with 0 and false.
struct optionsEnterRequest {
  std::string agentSlug;
  std::string contract;
  double contracts = 0;
  double premiumUSD = 0;
  bool overrideVerdict = false;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("agent_slug", &optionsEnterRequest::agentSlug),
                      Field("contract", &optionsEnterRequest::contract),
                      Field("contracts", &optionsEnterRequest::contracts),
                      Field("premium_usd", &optionsEnterRequest::premiumUSD),
                      Field("override_verdict", &optionsEnterRequest::overrideVerdict));
};

// A JSON answer with its own status; the content type is set as for every JSON answer.
net::Response jsonAnswer(const Value& doc, int status) {
  net::Response r = writeJSON(doc);
  // Only a 200 is replaced: if writeJSON itself answers with another status, that one stands.
  if (r.status == 200) r.status = status;
  return r;
}

net::Response jsonError(std::string_view message, int status) {
  return jsonAnswer(Value::Object().Set("error", std::string(message)), status);
}

}  // namespace

optionsEntryController* localAPI::optionsEntry() const {
  // An entry given on its own wins; otherwise the manual controller serves if it also implements
  // this interface. The cast yields null when it does not, or when there is no manual controller,
  // and the route answers null with a 503. The pointer is borrowed; deps_ keeps ownership.
  if (deps_.options != nullptr) return deps_.options.get();
  return dynamic_cast<optionsEntryController*>(deps_.manual.get());
}

net::Response localAPI::handleOptionsPreview(const net::HandlerContext& hc,
                                             const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.client == nullptr) return plainError("not signed in", 503);
  // Size is checked first, so an oversized body is not parsed: 8192 bytes pass, 8193 do not.
  // Beyond being valid JSON, the content is left for the service to judge.
  if (req.body.size() > kOptionsBodyLimit || !base::json::Valid(req.body)) {
    return plainError("bad request", 400);
  }
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kOptionsPreviewLimit);
  auto answer = zelvor::OptionsPreview(*deps_.client, ctx, req.body);
  cancel();
  if (answer) {
    net::Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json");
    r.body = answer->Text();
    return r;
  }
  const base::Error& err = answer.error();
  logf("options preview failed: %v", err);
  // Tested ahead of the status branch, so that a 404 gets this explanation and not the service's
  // own body.
  if (base::Is(err, zelvor::ErrNotFound)) {
    return jsonError(
        "this server has no options preview (options contract selection is not configured)", 404);
  }
  if (const auto* status = base::As<zelvor::StatusError>(err)) {
    // A JSON refusal keeps its body and status. Plain text is wrapped below, so "expiry too near"
    // becomes {"error":"expiry too near"} and the interface can parse JSON either way.
    if (base::json::Valid(status->Body)) {
      net::Response r;
      r.status = status->Status;
      r.headers.Set("Content-Type", "application/json");
      r.body = status->Body;
      return r;
    }
    return jsonError(status->Body, status->Status);
  }
  return jsonError("the server could not be reached for a preview", 502);
}

net::Response localAPI::handleManualOptionsEnter(const net::HandlerContext& hc,
                                                 const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  optionsEntryController* entry = optionsEntry();
  if (entry == nullptr) return plainError("options entry unavailable", 503);
  std::optional<optionsEnterRequest> in;
  // A body that is too long and one that does not decode both leave the optional empty, so they
  // share the 400 below.
  if (req.body.size() <= kOptionsBodyLimit) {
    if (auto decoded = base::json::Unmarshal<optionsEnterRequest>(req.body)) in = *decoded;
  }
  // The negated comparison refuses NaN along with zero and negative counts.
  if (!in || base::TrimSpace(in->agentSlug).empty() || base::TrimSpace(in->contract).empty() ||
      !(in->contracts > 0)) {
    return plainError("bad request", 400);
  }
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kOptionsEntryLimit);
  // ETH-27JUN25-3000-C gives ETH and so ETHUSDT; a contract that yields no currency is grounded on
  // BTCUSDT.
  std::string underlying = options::DeribitCurrencyForSymbol(in->contract);
  underlying = underlying.empty() ? "BTCUSDT" : underlying + "USDT";
  const manualOptionsRequest request{.Slug = in->agentSlug,
                                     .Contract = in->contract,
                                     .Contracts = in->contracts,
                                     .RefPremiumUSD = in->premiumUSD,
                                     .OverrideVerdict = in->overrideVerdict,
                                     .Grounding = groundingSummary(ctx, underlying)};
  auto bought = entry->ManualOptionsEntry(ctx, request);
  cancel();
  if (!bought) {
    const base::Error& err = bought.error();
    logf("manual options entry failed for %s %s: %v", in->agentSlug, in->contract, err);
    // The typed errors are looked for before the venue is considered, because each has an answer
    // of its own: a gate block is a 422 with the verdict's figures, an unknown outcome a 409.
    if (const auto* gate = base::As<manualGateBlocked>(err)) {
      return jsonAnswer(Value::Object()
                            .Set("placed", false)
                            .Set("blocked", true)
                            .Set("aligned", gate->Aligned)
                            .Set("reason", gate->Reason)
                            .Set("confidence", gate->Confidence)
                            .Set("min_confidence", gate->MinConfidence),
                        422);
    }
    if (const auto* unknown = base::As<manualOutcomeUnknown>(err)) {
      // Neither bought nor refused: the buy may stand at the venue.
      return jsonAnswer(Value::Object()
                            .Set("placed", false)
                            .Set("outcome_unknown", true)
                            .Set("reason", unknown->Reason),
                        409);
    }
    if (entry->RefusalIsTheVenues(err)) {
      return refuseWithReason(err, "unable to place the options entry");
    }
    // What is left counts as this app's own refusal, with the error's text as the reason.
    return writeAppRefused(err.Text());
  }
  // These figures come from the fill, not from the request.
  return writeJSON(Value::Object()
                       .Set("contract", bought->Contract)
                       .Set("contracts", bought->Contracts)
                       .Set("price_coin", bought->PriceCoin)
                       .Set("price_usd", bought->PriceUSD)
                       .Set("forward", bought->Forward)
                       .Set("drift_pct", bought->DriftPct)
                       .Set("partial", bought->Partial));
}

}  // namespace zelvor::controlapi
