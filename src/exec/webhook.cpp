#include "exec/webhook.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "broker/verdicts.h"
#include "broker/webhook/webhook.h"
#include "net/outcome.h"
#include "net/url.h"
#include "options/deribit_names.h"

namespace zelvor::exec {

namespace {

constexpr std::string_view kWebhookVenue = "external_webhook";

// The underlying currency of a Deribit option instrument name (BTC-7MAR25-90000-P gives
// "BTC"), or nullopt when the name does not parse as one.
std::optional<std::string> optionUnderlying(std::string_view name) {
  base::Result<options::DeribitOption> o = options::ParseDeribitOptionName(name);
  if (!o) return std::nullopt;
  return o->Currency;
}

// {"type":"stop","stopPrice":<stop>}
base::json::Value stopLossObject(double stop) {
  base::json::Value v = base::json::Value::Object();
  v.Set("type", "stop");
  v.Set("stopPrice", stop);
  return v;
}

// {"limitPrice":<take-profit>}
base::json::Value takeProfitObject(double tp) {
  base::json::Value v = base::json::Value::Object();
  v.Set("limitPrice", tp);
  return v;
}

// The one transport failure, keeping only whether the payload may have arrived: a forward
// that ended after it was sent (connection lost, no answer in time, caller gone) can still have
// reached the endpoint, and the entry road must not forward it again. The cause itself is not
// kept: its text may name the endpoint.
base::Error transportFailure(const base::Error& cause) {
  // Refused before sending, in words the user can act on.
  if (base::Is(cause, broker::webhook::ErrWebhookReplay)) return broker::webhook::ErrWebhookReplay;
  if (net::IsOutcomeUnknown(cause)) return net::WithOutcomeUnknown(errWebhookTransport);
  return errWebhookTransport;
}

// The forward of one payload, read as Execute and Close need it: nil once the endpoint
// accepted it, else the failure to return.
base::Error forwardVerdict(const base::Context& ctx, forwarder& fwd, std::string_view payload,
                           std::optional<WebhookForwardResult>* accepted) {
  base::Result<std::optional<WebhookForwardResult>> res = fwd.ForwardWebhook(ctx, payload);
  // The transport's own text may name the endpoint, whose URL can carry a token.
  if (!res) return transportFailure(res.error());
  if (base::Error rejected = webhookRejected(*res)) return rejected;
  *accepted = *res;
  return {};
}

// The user's endpoint as the external webhook connector reaches it: the same payload bytes and
// headers, one connection per forward, no redirect followed, nothing sent twice.
class connectorForwarder final : public forwarder {
 public:
  explicit connectorForwarder(std::shared_ptr<broker::webhook::ExternalWebhookConnector> c)
      : c_(std::move(c)) {}

  base::Result<std::optional<WebhookForwardResult>> ForwardWebhook(
      const base::Context& ctx, std::string_view payload) override {
    auto r = c_->ForwardWebhook(ctx, payload);
    if (!r) return base::Unexpected(r.error());
    return WebhookForwardResult{.Success = r->Success, .StatusCode = r->StatusCode};
  }

 private:
  const std::shared_ptr<broker::webhook::ExternalWebhookConnector> c_;
};

}  // namespace

base::Result<std::string> tradersPostPayload(const Order& order) {
  namespace json = base::json;
  const bool option = !order.OptionType.empty();
  json::Value v = json::Value::Object();
  v.Set("ticker", order.Symbol);
  if (option) {
    v.Set("action", "buy");
    v.Set("sentiment", order.OptionType == "put" ? "bearish" : "bullish");
  } else {
    const bool sell = order.Side == "short" || order.Side == "sell";
    v.Set("action", sell ? "sell" : "buy");
    v.Set("sentiment", sell ? "bearish" : "bullish");
  }
  v.Set("quantity", order.Quantity);
  if (order.Price) v.Set("price", *order.Price);
  if (!option) {
    if (order.StopLoss) v.Set("stopLoss", stopLossObject(*order.StopLoss));
    if (order.TakeProfit) v.Set("takeProfit", takeProfitObject(*order.TakeProfit));
  } else {
    v.Set("instrument_type", "option");
    v.Set("option_type", order.OptionType);
    if (order.Strike) v.Set("strike", *order.Strike);
    if (order.ExpiryDate) v.Set("expiration", order.ExpiryDate->UTC().Format(base::kRFC3339));
    if (std::optional<std::string> underlying = optionUnderlying(order.Symbol)) {
      v.Set("underlying", *underlying);
    }
  }
  return v.Dump();
}

base::Result<std::string> tradersPostProtect(const std::string& symbol,
                                             std::optional<double> stopLoss,
                                             std::optional<double> takeProfit) {
  base::json::Value v = base::json::Value::Object();
  v.Set("ticker", symbol);
  if (stopLoss) v.Set("stopLoss", stopLossObject(*stopLoss));
  if (takeProfit) v.Set("takeProfit", takeProfitObject(*takeProfit));
  return v.Dump();
}

base::Result<std::string> webhookExitPayload(const std::string& symbol) {
  base::json::Value v = base::json::Value::Object();
  v.Set("action", "exit");
  v.Set("ticker", symbol);
  return v.Dump();
}

base::Error webhookRejected(const std::optional<WebhookForwardResult>& res) {
  if (!res) return base::NewError("webhook forward failed (no response)");
  if (!res->Success) {
    base::Error rejected = base::Errorf("webhook forward rejected (status %d)", res->StatusCode);
    // A redirect (never followed) or a server error says nothing of what the endpoint did with
    // the payload: it may have acted on it, so it is never forwarded again.
    const int status = res->StatusCode;
    if ((status >= 300 && status <= 399) || status >= 500) {
      return net::WithOutcomeUnknown(rejected);
    }
    return rejected;
  }
  return {};
}

base::Result<std::shared_ptr<forwarder>> NewDefaultForwarder(const broker::ConnectionConfig& cfg) {
  // The URL comes from the user: only a web address is posted to.
  base::Result<net::Url> u = net::Url::Parse(cfg.WebhookURL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Unexpected(
        base::NewError("webhook URL must be an http or https address with a host"));
  }
  return std::shared_ptr<forwarder>(
      std::make_shared<connectorForwarder>(broker::webhook::NewExternalWebhookConnector(cfg)));
}

base::Result<std::shared_ptr<forwarder>> WebhookExecutor::forwarderFor(
    const base::Context& ctx) const {
  const std::string venue = VenueID.empty() ? std::string(kWebhookVenue) : VenueID;
  if (!Creds)
    return base::Unexpected(
        base::Errorf("webhook credentials: %w", base::NewError("no credential source")));
  base::Result<broker::ConnectionConfig> cfg = Creds->ConnectionConfigFor(ctx, venue);
  if (!cfg) return base::Unexpected(base::Errorf("webhook credentials: %w", cfg.error()));
  return NewForwarder ? NewForwarder(*cfg) : NewDefaultForwarder(*cfg);
}

broker::ConnectorCapabilities WebhookExecutor::Capabilities() {
  return broker::ConnectorCapabilities{.Is24x7Market = true, .AssetClass = "webhook"};
}

base::Result<Fill> WebhookExecutor::Execute(const base::Context& ctx, const Order& order) {
  base::Result<std::shared_ptr<forwarder>> fwd = forwarderFor(ctx);
  if (!fwd) return base::Unexpected(fwd.error());
  base::Result<std::string> payload = tradersPostPayload(order);
  if (!payload) {
    return base::Unexpected(base::Errorf("build webhook payload: %w", payload.error()));
  }
  if (order.BeforeSend) {
    if (base::Result<void> noted = order.BeforeSend(); !noted) {
      return base::Unexpected(base::Errorf(
          "the forward could not be recorded before it went out, so nothing was sent: %w",
          noted.error()));
    }
  }
  std::optional<WebhookForwardResult> accepted;
  if (base::Error err = forwardVerdict(ctx, **fwd, *payload, &accepted)) {
    return base::Unexpected(err);
  }
  return Fill{.Venue = "external",
              .Price = order.Price.value_or(0),
              .Quantity = order.Quantity,
              .ForwardStatus = accepted->StatusCode};
}

base::Result<CloseFill> WebhookExecutor::Close(const base::Context& ctx, const std::string& symbol,
                                               const std::string&, double) {
  base::Result<std::shared_ptr<forwarder>> fwd = forwarderFor(ctx);
  if (!fwd) return base::Unexpected(fwd.error());
  base::Result<std::string> payload = webhookExitPayload(symbol);
  if (!payload) {
    return base::Unexpected(base::Errorf("build webhook exit payload: %w", payload.error()));
  }
  std::optional<WebhookForwardResult> accepted;
  if (base::Error err = forwardVerdict(ctx, **fwd, *payload, &accepted)) {
    return base::Unexpected(err);
  }
  return CloseFill{};
}

base::Result<void> WebhookExecutor::Protect(const base::Context& ctx, const std::string& symbol,
                                            std::optional<double> stopLoss,
                                            std::optional<double> takeProfit) {
  // A webhook option position has no stop or take-profit to move.
  if (broker::IsDeribitOptionName(symbol)) return {};
  base::Result<std::shared_ptr<forwarder>> fwd = forwarderFor(ctx);
  if (!fwd) return {};
  base::Result<std::string> payload = tradersPostProtect(symbol, stopLoss, takeProfit);
  if (!payload) return {};
  // Best effort: what the endpoint made of it changes nothing for the caller.
  (void)(*fwd)->ForwardWebhook(ctx, *payload);
  return {};
}

base::Result<double> WebhookExecutor::MarkPrice(const base::Context&, const std::string&) {
  return base::Unexpected(base::NewError("mark price not available for webhook avenue"));
}

base::Result<double> WebhookExecutor::Quote(const base::Context&, const std::string& symbol) {
  return base::Unexpected(
      base::Errorf("no independent price feed for %s on the webhook avenue", symbol));
}

}  // namespace zelvor::exec
