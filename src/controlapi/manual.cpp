// The manual trade routes: close, protect, enter, verdict and adopt. Each checks the request's
// shape, bounds it in time, hands it to one manual operation of the poller and turns the
// outcome into an answer that says who refused: a refusal of this app is a 422 record, the
// venue's own words a plain 400, and an entry or a close whose answer was lost (it may have gone
// through) a 409 record of its own.
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "broker/opposing.h"
#include "controlapi/local_api.h"
#include "controlapi/manual.h"
#include "controlapi/positions.h"
#include "execution/lifecycle.h"
#include "options/deribit_names.h"
#include "store/twin_store.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Field;
using base::json::Value;

// Covers everything done under the derived context. For an entry that includes the grounding
// fetch: if it takes 10 seconds, 20 are left for the order.
constexpr base::Duration kManualTradeLimit = 30 * base::Second;
// Shared by the grounding fetch and the verdict, which run one after the other under the same
// context.
constexpr base::Duration kManualVerdictLimit = 15 * base::Second;
// The entry, verdict and adoption bodies are small records; anything longer is refused.
constexpr std::size_t kManualBodyLimit = 8192;
// The look-back handed to the signal summary, in hours.
constexpr int kGroundingHours = 24;

struct closeRequest {
  std::string symbol;
  std::string connectionID;
  // Optional so that a missing percentage, which means the whole position, stays apart from a 0
  // that was sent.
  std::optional<double> percentage;
  // Picks one position by its ticket. When it is blank, the position is found by connection and
  // symbol alone.
  std::string exchangePositionID;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("symbol", &closeRequest::symbol), Field("connection_id", &closeRequest::connectionID),
      Field("percentage", &closeRequest::percentage),
      Field("exchange_position_id", &closeRequest::exchangePositionID));
};

// Both prices are optional and go to the poller as such, so it can tell a price that was left out
// from one that was sent.
struct protectRequest {
  std::string symbol;
  std::string connectionID;
  std::optional<double> stopLoss;
  std::optional<double> takeProfit;
  std::string exchangePositionID;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("symbol", &protectRequest::symbol),
                      Field("connection_id", &protectRequest::connectionID),
                      Field("stop_loss", &protectRequest::stopLoss),
                      Field("take_profit", &protectRequest::takeProfit),
                      Field("exchange_position_id", &protectRequest::exchangePositionID));
};

struct enterRequest {
  std::string agentSlug;
  std::string symbol;
  std::string side;
  // A body without a quantity leaves 0 here, which the handler's check refuses as a bad request.
  double quantity = 0;
  std::optional<double> stopLoss;
  std::optional<double> takeProfit;
  bool overrideVerdict = false;
  std::optional<std::int64_t> signalID;
  std::string orderType;
  std::optional<double> limitPrice;
  std::optional<double> leverage;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("agent_slug", &enterRequest::agentSlug), Field("symbol", &enterRequest::symbol),
      Field("side", &enterRequest::side), Field("quantity", &enterRequest::quantity),
      Field("stop_loss", &enterRequest::stopLoss), Field("take_profit", &enterRequest::takeProfit),
      Field("override_verdict", &enterRequest::overrideVerdict),
      Field("signal_id", &enterRequest::signalID), Field("order_type", &enterRequest::orderType),
      Field("limit_price", &enterRequest::limitPrice), Field("leverage", &enterRequest::leverage));
};

// Unlike an entry, a verdict may be asked for a plan that is only partly filled in, so every
// number is optional and a missing quantity is no error.
struct verdictRequest {
  std::string agentSlug;
  std::string symbol;
  std::string side;
  std::optional<double> entryPrice;
  std::optional<double> stopPrice;
  std::optional<double> tpPrice;
  std::optional<double> quantity;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("agent_slug", &verdictRequest::agentSlug), Field("symbol", &verdictRequest::symbol),
      Field("side", &verdictRequest::side), Field("entry_price", &verdictRequest::entryPrice),
      Field("stop_price", &verdictRequest::stopPrice), Field("tp_price", &verdictRequest::tpPrice),
      Field("quantity", &verdictRequest::quantity));
};

// The handler itself checks just symbol, side and the stop. The other members go to AdoptPosition
// as decoded, including a qty or entryPrice left at 0.
struct adoptBody {
  std::string agentSlug;
  std::string connectionID;
  std::string symbol;
  std::string side;
  double qty = 0;
  double entryPrice = 0;
  std::optional<double> stopLoss;
  std::string exchangePositionID;
  std::optional<base::Time> openedAt;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("agent_slug", &adoptBody::agentSlug), Field("connection_id", &adoptBody::connectionID),
      Field("symbol", &adoptBody::symbol), Field("side", &adoptBody::side),
      Field("qty", &adoptBody::qty), Field("entry_price", &adoptBody::entryPrice),
      Field("stop_loss", &adoptBody::stopLoss),
      Field("exchange_position_id", &adoptBody::exchangePositionID),
      Field("opened_at", &adoptBody::openedAt));
};

// White space alone counts as blank, so a symbol of "  " is refused like a missing one.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A body read whole, or through the routes' small limit; nullopt when it does not decode.
template <class T>
std::optional<T> decodeBody(const net::Request& req, bool limited) {
  // The size is compared before decoding: 8192 bytes still pass, 8193 do not. Callers can't tell
  // this case from malformed JSON and answer 400 to both.
  if (limited && req.body.size() > kManualBodyLimit) return std::nullopt;
  auto body = base::json::Unmarshal<T>(req.body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// A JSON record answered with its own status; the content type is that of every JSON answer.
net::Response jsonWithStatus(const Value& doc, int status) {
  // Only a 200 is replaced. If writeJSON reports a failure through another status, that status
  // stays and is not hidden behind the one asked for.
  net::Response r = writeJSON(doc);
  if (r.status == 200) r.status = status;
  return r;
}

// The part shared by the gate, stop and breach refusals. Each caller adds its own keys, by which a
// client tells them apart.
Value entryRefusal(std::string_view reason) {
  Value doc = Value::Object();
  doc.Set("placed", false);
  doc.Set("blocked", true);
  doc.Set("reason", std::string(reason));
  return doc;
}

// The key stop_required is present only when true; for every other refusal it is left out and not
// sent as false.
Value adoptRefusal(std::string_view reason, bool stop_required) {
  Value doc = Value::Object();
  doc.Set("adopted", false);
  doc.Set("blocked", true);
  if (stop_required) doc.Set("stop_required", true);
  doc.Set("reason", std::string(reason));
  return doc;
}

// A missing number becomes an explicit null, so the key is there either way.
Value optionalNumberValue(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

}  // namespace

// For refusals that have no record of their own. The refused_by key sets it apart from the records
// built by entryRefusal, which share the status 422.
net::Response writeAppRefused(std::string_view reason) {
  Value doc = Value::Object();
  doc.Set("placed", false);
  doc.Set("blocked", true);
  doc.Set("refused_by", "app");
  doc.Set("reason", std::string(reason));
  return jsonWithStatus(doc, 422);
}

// Trims and ignores letter case: " LIMIT " gives "limit", while an empty or unknown type gives
// "market".
std::string manualOrderTypeLabel(std::string_view order_type) {
  return base::EqualFold(base::TrimSpace(order_type), "limit") ? "limit" : "market";
}

// Returns an empty string whenever the id can't be told for certain; the caller then leaves the
// key out of its answer, and the protect still counts as done.
std::string localAPI::venueStopOrderIDAfterProtect(const base::Context& ctx,
                                                   const std::string& connection_id,
                                                   const std::string& typed,
                                                   std::string_view ticket) const {
  if (deps_.twins == nullptr) return "";
  // The twin the protect moved, found as the protect found it: by its market, whatever spelling
  // was sent.
  const std::string symbol =
      deps_.manual != nullptr ? deps_.manual->TwinSymbolOn(ctx, connection_id, typed) : typed;
  const std::string_view trimmed = base::TrimSpace(ticket);
  if (!trimmed.empty()) {
    // A ticket names one twin, so no check for ambiguity is needed on this path.
    auto twin = deps_.twins->GetTicket(connection_id, symbol, trimmed);
    return twin ? venueStopOrderID(*twin) : "";
  }
  // Only a twin told apart from every other one can speak for the stop just placed.
  store::TwinLookup found = deps_.twins->GetOn(connection_id, symbol);
  // With several twins on the same market any pick could report the stop of another position, so
  // none is reported.
  if (!found.found || found.ambiguous) return "";
  return venueStopOrderID(found.twin);
}

// Never fails the caller. Without a client, with the gate off or after a failed fetch it returns
// an empty summary, and the entry or verdict goes on without grounding.
zelvor::SignalSummary localAPI::groundingSummary(const base::Context& ctx,
                                                 const std::string& symbol) const {
  // The same poller answers through either view; the options buy may be wired without the
  // manual controller.
  const bool gated = deps_.manual != nullptr
                         ? deps_.manual->ManualGateEnabled()
                         : deps_.gate != nullptr && deps_.gate->ManualGateEnabled();
  // The summary only serves the gate, so no request is spent on it while the gate is off.
  if (deps_.client == nullptr || !gated) return {};
  auto summary = zelvor::SignalsSummary(*deps_.client, ctx, symbol, kGroundingHours, "");
  if (!summary) {
    // The failure goes to the log ring alone; the client's answer does not mention it.
    logf("signal-confluence grounding fetch failed for %s (gate runs ungrounded): %v", symbol,
         summary.error());
    return {};
  }
  return std::move(*summary);
}

// Checks run from cheap to costly: method, controller, body, then the trade. Errors with a known
// type get their own 409 record, and what remains is a plain 400.
net::Response localAPI::handleManualClose(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.manual == nullptr) return plainError("manual control unavailable", 503);
  auto in = decodeBody<closeRequest>(req, false);
  if (!in || blank(in->symbol)) return plainError("bad request", 400);
  // A body with just a symbol closes 100 percent, and one with 25 asks for a quarter. The range is
  // not checked at this point.
  const double percent = in->percentage.value_or(100);
  // Derived from the request's context, so the trade also ends early when that context is
  // cancelled.
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kManualTradeLimit);
  // Trimmed first, so a ticket of spaces counts as none and takes the path by symbol.
  const std::string ticket(base::TrimSpace(in->exchangePositionID));
  auto closed =
      ticket.empty()
          ? deps_.manual->ManualClose(ctx, in->connectionID, in->symbol, percent)
          : deps_.manual->ManualCloseTicket(ctx, in->connectionID, in->symbol, ticket, percent);
  // The outcome is in hand, so the timer is released here. Nothing after this line may use ctx.
  cancel();
  if (!closed) {
    logf("manual close failed for %s: %v", in->symbol, closed.error());
    // The typed errors have to be tried before refuseWithReason, which takes any error and would
    // turn a close that may be repeated and one that must not be into the same 400.
    if (auto notFilled = execution::AsCloseNotFilled(closed.error())) {
      Value doc = Value::Object();
      doc.Set("symbol", in->symbol);
      doc.Set("closed", false);
      doc.Set("close_not_filled", true);
      doc.Set("reason", "the close did not fill, so the position is still open (" +
                            notFilled->Reason + "). Try again, or close it on the exchange.");
      return jsonWithStatus(doc, 409);
    }
    // As returns a pointer into the error, so it is valid only as long as closed lives.
    if (const auto* unknown = base::As<manualOutcomeUnknown>(closed.error())) {
      // Neither closed nor refused: the close may have gone through at the venue, and closing
      // again could close what it already did.
      Value doc = Value::Object();
      doc.Set("symbol", in->symbol);
      doc.Set("closed", false);
      doc.Set("outcome_unknown", true);
      doc.Set("reason", unknown->Reason);
      return jsonWithStatus(doc, 409);
    }
    return refuseWithReason(closed.error(), "unable to close position");
  }
  Value doc = Value::Object();
  doc.Set("symbol", in->symbol);
  doc.Set("price", closed->Price);
  doc.Set("quantity", closed->Quantity);
  // Taken from the result and not assumed: a 200 may also report a partial close, so a client has
  // to read closed and partial.
  doc.Set("closed", closed->Closed);
  doc.Set("partial", closed->Partial);
  doc.Set("cancelled_legs", closed->CancelledLegs);
  if (!closed->Note.empty()) doc.Set("note", closed->Note);
  return writeJSON(doc);
}

// Moves the stop and target of an open position. Once the poller reports success, the answer is a
// 200, with the venue's stop order id added if it can be found.
net::Response localAPI::handleManualProtect(const net::HandlerContext& hc,
                                            const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.manual == nullptr) return plainError("manual control unavailable", 503);
  auto in = decodeBody<protectRequest>(req, false);
  if (!in || blank(in->symbol)) return plainError("bad request", 400);
  // For the stop and the target the line tells only whether each was sent, not its price.
  logf("manual protect requested for %s (connection %q, ticket %q, stop=%v tp=%v)", in->symbol,
       in->connectionID, in->exchangePositionID, in->stopLoss.has_value(),
       in->takeProfit.has_value());
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kManualTradeLimit);
  const std::string ticket(base::TrimSpace(in->exchangePositionID));
  auto done = ticket.empty()
                  ? deps_.manual->ManualProtect(ctx, in->connectionID, in->symbol, in->stopLoss,
                                                in->takeProfit)
                  : deps_.manual->ManualProtectTicket(ctx, in->connectionID, in->symbol, ticket,
                                                      in->stopLoss, in->takeProfit);
  cancel();
  if (!done) {
    logf("manual protect failed for %s: %v", in->symbol, done.error());
    return refuseWithReason(done.error(), "unable to adjust position");
  }
  Value doc = Value::Object();
  doc.Set("symbol", in->symbol);
  doc.Set("adjusted", true);
  // Uses the request's own context because ctx has been cancelled above. The lookup trims the
  // ticket itself, so the raw value is passed.
  if (std::string id = venueStopOrderIDAfterProtect(hc.Ctx(), in->connectionID, in->symbol,
                                                    in->exchangePositionID);
      !id.empty()) {
    doc.Set("venue_stop_order_id", std::move(id));
  }
  return writeJSON(doc);
}

// Turns one entry into a fill or into one of several refusals. The order of the error checks
// matters: specific types come first, then the question whether the venue refused, and last the
// app's general refusal.
net::Response localAPI::handleManualEnter(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.manual == nullptr) return plainError("manual control unavailable", 503);
  auto in = decodeBody<enterRequest>(req, true);
  // Written as !(quantity > 0) so that NaN is refused along with zero and negatives; a test for
  // quantity <= 0 would let NaN through.
  if (!in || blank(in->agentSlug) || blank(in->symbol) || blank(in->side) || !(in->quantity > 0)) {
    return plainError("bad request", 400);
  }
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kManualTradeLimit);
  // Fetched before the order under the same time limit, so a slow fetch shortens the time left for
  // the entry.
  const zelvor::SignalSummary grounding = groundingSummary(ctx, in->symbol);
  const manualEntryOptions options{.OverrideVerdict = in->overrideVerdict,
                                   .SignalID = in->signalID,
                                   .OrderType = in->orderType,
                                   .LimitPrice = in->limitPrice,
                                   .Leverage = in->leverage};
  auto fill = deps_.manual->ManualEntry(ctx, in->agentSlug, in->symbol, in->side, in->quantity,
                                        in->stopLoss, in->takeProfit, grounding, options);
  cancel();
  if (!fill) {
    // A reference into fill, as are the pointers that As yields below, so fill must stay untouched
    // until the answer is built.
    const base::Error& err = fill.error();
    logf("manual entry failed for %s %s: %v", in->agentSlug, in->symbol, err);
    // The gate's figures go along with the reason, so the client can show how far the confidence
    // fell short of the minimum.
    if (const auto* gate = base::As<manualGateBlocked>(err)) {
      Value doc = entryRefusal(gate->Reason);
      doc.Set("aligned", gate->Aligned);
      doc.Set("confidence", gate->Confidence);
      doc.Set("min_confidence", gate->MinConfidence);
      return jsonWithStatus(doc, 422);
    }
    // The stop_required key lets a client ask for a stop instead of only showing the reason.
    if (auto stop = execution::AsStopRequired(err)) {
      Value doc = entryRefusal(stop->Reason);
      doc.Set("stop_required", true);
      return jsonWithStatus(doc, 422);
    }
    // The second text says why no budget could be read, apart from the reason for the refusal
    // itself.
    if (const auto* breach = base::As<manualBreachBlocked>(err)) {
      Value doc = entryRefusal(breach->Reason);
      doc.Set("breach", true);
      doc.Set("budget_unavailable_reason", breach->BudgetUnavailableReason);
      return jsonWithStatus(doc, 422);
    }
    if (const auto* unknown = base::As<manualOutcomeUnknown>(err)) {
      // Neither placed nor refused: the order may stand at the venue, and entering again could
      // double the position.
      Value doc = Value::Object();
      doc.Set("placed", false);
      doc.Set("outcome_unknown", true);
      doc.Set("reason", unknown->Reason);
      return jsonWithStatus(doc, 409);
    }
    // Only this one kind of opposing-side refusal is handled here; others fall through to the
    // checks below. It has to come before them, since writeAppRefused would report "placed": false
    // although an order went out.
    if (std::optional<broker::OpposingSideRefusal> netting = broker::AsOpposingSideRefusal(err);
        netting && netting->Reason == broker::kOpposingReducedNoEntry) {
      // The order did go out, as a close of the held position: nothing opened, but something was
      // placed, and the answer says what.
      Value doc = Value::Object();
      doc.Set("placed", true);
      doc.Set("opened", false);
      doc.Set("netted", true);
      doc.Set("symbol", in->symbol);
      // The reduced size may be unknown; the key is then left out and not sent as 0.
      if (netting->Reduced) doc.Set("reduced_quantity", netting->Reduced->Quantity);
      doc.Set("reason", err.Text());
      return jsonWithStatus(doc, 422);
    }
    // The poller decides whose refusal it is. The venue's words go out as plain text with 400, and
    // everything else as the app's 422 record.
    if (deps_.manual->RefusalIsTheVenues(err)) {
      return refuseWithReason(err, "unable to place entry");
    }
    return writeAppRefused(err.Text());
  }
  Value doc = Value::Object();
  doc.Set("symbol", in->symbol);
  doc.Set("side", in->side);
  doc.Set("price", fill->Price);
  doc.Set("quantity", fill->Quantity);
  doc.Set("venue", fill->Venue);
  doc.Set("order_id", fill->OrderID);
  doc.Set("resting", fill->Resting);
  // Derived from the request, not from the fill, with the same default as the label: no type sent
  // reads "market".
  doc.Set("order_type", manualOrderTypeLabel(in->orderType));
  if (in->leverage) doc.Set("leverage", *in->leverage);
  return writeJSON(doc);
}

// Answers what the gate and the risk budget say about a planned entry. A failure here has no typed
// records; each one becomes a plain 400.
net::Response localAPI::handleManualVerdict(const net::HandlerContext& hc,
                                            const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.manual == nullptr) return plainError("manual control unavailable", 503);
  auto in = decodeBody<verdictRequest>(req, true);
  if (!in || blank(in->agentSlug) || blank(in->symbol) || blank(in->side)) {
    return plainError("bad request", 400);
  }
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kManualVerdictLimit);
  const zelvor::SignalSummary grounding = groundingSummary(ctx, in->symbol);
  const manualVerdictPlan plan{.EntryPrice = in->entryPrice,
                               .StopPrice = in->stopPrice,
                               .TPPrice = in->tpPrice,
                               .Quantity = in->quantity};
  auto verdict =
      deps_.manual->ManualVerdict(ctx, in->agentSlug, in->symbol, in->side, grounding, plan);
  cancel();
  if (!verdict) {
    logf("manual verdict failed for %s %s: %v", in->agentSlug, in->symbol, verdict.error());
    return refuseWithReason(verdict.error(), "unable to compute verdict");
  }
  const manualVerdictResult& v = *verdict;
  Value doc = Value::Object();
  doc.Set("available", v.Available);
  doc.Set("price", v.Price);
  doc.Set("price_source", v.PriceSource);
  doc.Set("has_evaluation", v.HasEvaluation);
  doc.Set("risk_read_available", v.RiskReadAvailable);
  doc.Set("budget_available", v.BudgetAvailable);
  doc.Set("budget_unavailable_reason", v.BudgetUnavailableReason);
  doc.Set("risk_at_stop", v.RiskAtStop);
  doc.Set("risk_budget", v.RiskBudget);
  doc.Set("would_breach", v.WouldBreach);
  doc.Set("breach_reason", v.BreachReason);
  doc.Set("risk_figure_available", v.RiskFigureAvailable);
  doc.Set("risk_is_suggestion", v.RiskIsSuggestion);
  doc.Set("suggested_from_budget", v.SuggestedFromBudget);
  // Without a verdict these keys are missing altogether, while the price and risk keys above are
  // always sent. A client has to look at available before it reads them.
  if (v.Available) {
    doc.Set("market_direction", v.MarketDirection);
    doc.Set("aligned", v.Aligned);
    doc.Set("verdict", v.Verdict);
    doc.Set("confidence", v.Confidence);
    doc.Set("reason", v.Reason);
    doc.Set("min_confidence", v.MinConfidence);
    doc.Set("suggested_side", v.SuggestedSide);
    // The stop and the target may have no suggestion and are then null, unlike suggested_quantity,
    // which is a plain value.
    doc.Set("suggested_stop", optionalNumberValue(v.SuggestedStop));
    doc.Set("suggested_tp", optionalNumberValue(v.SuggestedTP));
    doc.Set("suggested_quantity", v.SuggestedQuantity);
  }
  return writeJSON(doc);
}

// Runs on the adopt dependency and not on the manual controller, so it can work while the other
// routes here answer 503.
net::Response localAPI::handleAdoptPosition(const net::HandlerContext& hc,
                                            const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.adopt == nullptr) return plainError("manual control unavailable", 503);
  auto in = decodeBody<adoptBody>(req, true);
  if (!in || blank(in->symbol) || blank(in->side)) return plainError("bad request", 400);
  double stop = 0;
  // An option sent without a stop goes on with the 0 set above. Any other symbol without one is
  // refused before AdoptPosition is called.
  if (in->stopLoss) {
    stop = *in->stopLoss;
  } else if (!options::IsDeribitOptionName(in->symbol)) {
    // Without a stop there is no worst case to show; an option's worst case is its premium.
    return jsonWithStatus(adoptRefusal(execution::kAdoptStopRequiredReason, true), 422);
  }
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kManualTradeLimit);
  // A missing opened_at is handed on as the default base::Time, so the callee sees a value in
  // every case.
  auto adopted = deps_.adopt->AdoptPosition(ctx, {.Slug = in->agentSlug,
                                                  .ConnectionID = in->connectionID,
                                                  .Symbol = in->symbol,
                                                  .Side = in->side,
                                                  .Quantity = in->qty,
                                                  .Entry = in->entryPrice,
                                                  .StopLoss = stop,
                                                  .ExchangePositionID = in->exchangePositionID,
                                                  .OpenedAt = in->openedAt.value_or(base::Time())});
  cancel();
  if (!adopted) {
    logf("adopt failed for %s %s: %v", in->side, in->symbol, adopted.error());
    // AdoptPosition can ask for a stop as well, and its refusal gets the same record as the early
    // one above, with its own reason.
    if (auto required = execution::AsStopRequired(adopted.error())) {
      return jsonWithStatus(adoptRefusal(required->Reason, true), 422);
    }
    // Every other failure is a 422 record with the error's text, so this route does not tell the
    // venue's words from the app's.
    return jsonWithStatus(adoptRefusal(adopted.error().Text(), false), 422);
  }
  Value doc = Value::Object();
  doc.Set("adopted", true);
  // Symbol and side come from the adopted record rather than from the request, so the client sees
  // them as they were taken over.
  doc.Set("symbol", adopted->Symbol);
  doc.Set("side", adopted->Side);
  doc.Set("quote", adopted->Quote);
  doc.Set("synthetic_stop", adopted->SyntheticStop);
  if (!adopted->StopNote.empty()) doc.Set("stop_note", adopted->StopNote);
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
