#include "net/client.h"

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::net {
namespace {

// Go's isDomainOrSubdomain: sub is parent or a subdomain of it.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // A colon or percent sign means an IPv6 address (with a zone), which has no subdomains.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (!sub.ends_with(parent) || sub.size() == parent.size()) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                             "Proxy-Authorization", "Proxy-Authenticate",
                             // The AI and venue key headers travel as plainly as Authorization.
                             "X-Api-Key"}) {
    if (base::EqualFold(name, s)) return true;
  }
  return false;
}

base::Error urlError(std::string_view method, std::string_view url, const base::Error& err) {
  return base::Errorf("%s %s: %w", MethodOp(method), base::Quote(RedactQuery(url)), err);
}

}  // namespace

std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = base::ToLower(method);
  op[0] = method[0];
  return op;
}

base::Error DefaultRedirectPolicy(const Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return base::NewError("stopped after 10 redirects");
  return {};
}

std::shared_ptr<Transport> DefaultTransport() {
  // Never destroyed: clients held in statics may still use it while the process exits.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<CurlTransport>());
  return *transport;
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options)
    : transport_(options.transport ? std::move(options.transport) : DefaultTransport()),
      timeout_(options.timeout),
      check_redirect_(std::move(options.check_redirect)),
      jar_(std::move(options.jar)) {}

base::Result<Response> Client::Get(const base::Context& ctx, std::string url) const {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

base::Result<Response> Client::Post(const base::Context& ctx, std::string url,
                                    std::string_view content_type, std::string body) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(ctx, std::move(req));
}

base::Result<Response> Client::send(const base::Context& ctx, Request& req) const {
  auto resp = transport_->RoundTrip(ctx, req);
  if (resp && jar_) {
    if (auto u = Url::Parse(req.url)) jar_->SetCookiesFromHeaders(*u, resp->headers);
  }
  return resp;
}

base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  if (req.method.empty()) req.method = "GET";
  const std::string first_method = req.method;
  auto first_url = Url::Parse(req.url);
  if (!first_url) return base::Unexpected(urlError(first_method, req.url, first_url.error()));

  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (timeout_ > base::Duration()) std::tie(ctx, cancel) = base::WithTimeout(parent, timeout_);
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel};

  const Headers first_headers = req.headers;
  const std::string first_body = req.body;
  const RedirectPolicy& policy = check_redirect_ ? check_redirect_ : DefaultRedirectPolicy;
  std::vector<Request> via;
  Url cur_url = *first_url;
  bool strip_sensitive = false;

  for (;;) {
    if (jar_) {
      const std::string cookies = jar_->CookieHeader(cur_url);
      if (!cookies.empty()) {
        const std::string have = req.headers.Get("Cookie");
        req.headers.Set("Cookie", have.empty() ? cookies : have + "; " + cookies);
      }
    }
    via.push_back(req);
    auto resp = send(ctx, req);
    if (!resp) return base::Unexpected(urlError(first_method, req.url, resp.error()));
    resp->url = req.url;

    std::string method = req.method;
    bool include_body = false;
    switch (resp->status) {
      case 301:
      case 302:
      case 303:
        // Browsers, and Go, turn these into a GET for anything but GET and HEAD.
        if (method != "GET" && method != "HEAD") method = "GET";
        break;
      case 307:
      case 308:
        include_body = true;
        break;
      default:
        return resp;
    }
    const std::string location = resp->headers.Get("Location");
    if (location.empty()) return resp;  // nothing to follow: the answer is the result
    // From here on a failure follows a request the peer received: its answer was a redirect,
    // not a verdict, so what the peer did with it is unknown.
    auto next_url = cur_url.ParseRef(location);
    if (!next_url) {
      return base::Unexpected(WithOutcomeUnknown(
          urlError(first_method, req.url,
                   base::Errorf("failed to parse Location header %s: %v",
                                base::Quote(RedactQuery(location)), next_url.error()))));
    }

    Request next;
    next.method = method;
    next.url = next_url->String();
    next.headers = first_headers;
    if (include_body) {
      next.body = first_body;
    } else {
      next.headers.Del("Content-Length");
      next.headers.Del("Content-Type");
    }
    // Once a redirect leaves the first host and its subdomains, credentials stay behind for
    // the rest of the chain, even if a later redirect comes back.
    if (!strip_sensitive && first_url->host != next_url->host &&
        !isDomainOrSubdomain(base::ToLower(next_url->Hostname()),
                             base::ToLower(first_url->Hostname()))) {
      strip_sensitive = true;
    }
    if (strip_sensitive) {
      std::vector<std::string> drop;
      for (const auto& [name, value] : next.headers.All()) {
        if (isSensitiveHeader(name)) drop.push_back(name);
      }
      for (const auto& name : drop) next.headers.Del(name);
    }

    if (base::Error err = policy(next, via)) {
      if (base::Is(err, ErrUseLastResponse)) return resp;
      return base::Unexpected(WithOutcomeUnknown(urlError(first_method, next.url, err)));
    }
    req = std::move(next);
    cur_url = std::move(*next_url);
  }
}

}  // namespace zelvor::net
