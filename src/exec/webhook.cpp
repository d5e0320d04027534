#include "exec/webhook.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/time.h"
#include "broker/verdicts.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace zelvor::exec {

namespace {

constexpr std::string_view kWebhookVenue = "external_webhook";
constexpr base::Duration kDefaultForwardTimeout = base::Second * 10;

// The underlying currency of a Deribit option instrument name (BTC-7MAR25-90000-P gives
// "BTC"), or nullopt when the name does not parse as one: no match of the grammar, a day,
// month, year or strike that does not read, a strike not above 0, or a date the calendar
// does not have.
std::optional<std::string> optionUnderlying(std::string_view name) {
  static const base::Regexp kOptionName =
      base::Regexp::MustCompile(R"(^([A-Z]+)-(\d{1,2})([A-Z]{3})(\d{2})-(\d+)-([CP])$)");
  static constexpr std::array<std::string_view, 12> kMonths = {
      "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::vector<std::string> g = kOptionName.FindSubmatch(base::ToUpper(base::TrimSpace(name)));
  if (g.size() != 7) return std::nullopt;
  base::Result<std::int64_t> day = base::ParseInt(g[2]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == g[3]) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  base::Result<std::int64_t> year = base::ParseInt(g[4]);
  if (!year) return std::nullopt;
  base::Result<double> strike = base::ParseFloat(g[5]);
  if (!strike || !(*strike > 0)) return std::nullopt;
  base::Time expiry =
      base::Time::Date(2000 + static_cast<int>(*year), month, static_cast<int>(*day), 8);
  if (expiry.Day() != *day || static_cast<int>(expiry.Month()) != month) return std::nullopt;
  return g[1];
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
  for (const base::Error& kind : {net::ErrUnexpectedEOF, net::ErrResponseHeaderTimeout,
                                  base::ErrDeadlineExceeded, base::ErrCanceled}) {
    if (base::Is(cause, kind)) {
      return base::Wrapped(errWebhookTransport.Text(), {errWebhookTransport, kind});
    }
  }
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

class defaultForwarder final : public forwarder {
 public:
  defaultForwarder(const broker::ConnectionConfig& cfg, net::Client client)
      : url_(cfg.WebhookURL),
        authType_(cfg.WebhookAuthType),
        authKey_(cfg.WebhookAuthKey),
        authValue_(cfg.WebhookAuthValue),
        customHeaders_(cfg.WebhookHeaders),
        client_(std::move(client)) {}

  base::Result<std::optional<WebhookForwardResult>> ForwardWebhook(
      const base::Context& ctx, std::string_view payload) override {
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = std::string(payload);
    req.headers.Set("Content-Type", "application/json");
    if (authType_ == "bearer") {
      req.headers.Set("Authorization", "Bearer " + authValue_);
    } else if (authType_ == "api_key") {
      if (!authKey_.empty() && !authValue_.empty()) req.headers.Set(authKey_, authValue_);
    } else if (authType_ == "hmac") {
      // The signature covers the body bytes exactly as sent, and nothing else.
      req.headers.Set("X-Webhook-Signature",
                      "sha256=" + base::hex::EncodeToString(base::HmacSha256(authValue_, payload)));
    }
    for (const auto& [name, value] : customHeaders_) req.headers.Set(name, value);
    // Last, so that no custom header can replace it.
    req.headers.Set("X-Forwarded-By", "Zelvor");

    base::Result<net::Response> resp = client_.Do(ctx, std::move(req));
    if (!resp) return base::Unexpected(resp.error());
    return WebhookForwardResult{.Success = resp->status >= 200 && resp->status <= 299,
                                .StatusCode = resp->status};
  }

 private:
  const std::string url_;
  const std::string authType_;
  const std::string authKey_;
  const std::string authValue_;
  const std::map<std::string, std::string> customHeaders_;
  const net::Client client_;
};

// One transport for every forward: each request opens and closes its own connection, so a
// forward is never sent again on a fresh connection after a kept-alive one died under it.
std::shared_ptr<net::Transport> forwardTransport() {
  // Never destroyed: a forward may still be running while the process exits.
  static auto* transport = new std::shared_ptr<net::Transport>(
      std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.reuse_connections = false}));
  return *transport;
}

// A redirected POST would reach its target as a body-less GET (301, 302, 303), and the
// authentication and extra headers would follow it to whatever host it names; the redirect
// answer itself is returned instead, and it is not a success.
base::Error refuseRedirect(const net::Request&, const std::vector<net::Request>&) {
  return net::ErrUseLastResponse;
}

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
  if (!res->Success) return base::Errorf("webhook forward rejected (status %d)", res->StatusCode);
  return {};
}

base::Result<std::shared_ptr<forwarder>> NewDefaultForwarder(const broker::ConnectionConfig& cfg) {
  // The URL comes from the user: only a web address is posted to.
  base::Result<net::Url> u = net::Url::Parse(cfg.WebhookURL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Unexpected(
        base::NewError("webhook URL must be an http or https address with a host"));
  }
  net::Client client(net::Client::Options{
      .transport = forwardTransport(),
      .timeout = cfg.HTTPTimeout > base::Duration{} ? cfg.HTTPTimeout : kDefaultForwardTimeout,
      .check_redirect = refuseRedirect});
  return std::shared_ptr<forwarder>(std::make_shared<defaultForwarder>(cfg, std::move(client)));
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
