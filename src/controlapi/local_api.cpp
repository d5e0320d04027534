/*
 * Creates the local control API, guards its routes with a token and serves them on a loopback
 * port. buildLocalAPI checks the configured address, writes a fresh token to disk and wires the
 * dependencies; serveLocalAPI registers the table from handler() and starts listening. A request
 * first passes the header check, which judges its Host, any authority in its target and then the
 * token, before its body is read; the route's own wrapper checks the token once more. Handlers and
 * hooks hold plain pointers to the localAPI, which the localServer keeps alive through its shared
 * pointer. Smaller helpers read query values and shape the answers.
 */
#include "controlapi/local_api.h"

#include <limits>
#include <string>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"

namespace zelvor::controlapi {
namespace {

// Counted before hex encoding: the token a client sends is 64 characters long.
constexpr std::size_t kTokenBytes = 32;

// Go's net.SplitHostPort failure: "address <addr>: <why>".
base::Error addrError(std::string_view addr, std::string_view why) {
  return base::Errorf("address %s: %s", addr, why);
}

// Splits host:port at the last colon, square brackets around the host allowed, with the
// failures Go's net.SplitHostPort gives.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return base::Unexpected(addrError(hp, kMissingPort));
  std::string_view host;
  // j and k are where the searches for a stray '[' and ']' begin. They stay 0 for a plain host and
  // move past the legitimate brackets for a bracketed one.
  std::size_t j = 0;
  std::size_t k = 0;
  if (hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) {
      return base::Unexpected(addrError(hp, "missing ']' in address"));
    }
    // "[::1]" alone lands here: its last colon belongs to the host, so there is no port.
    if (end + 1 == hp.size()) return base::Unexpected(addrError(hp, kMissingPort));
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but another
    // later, hence too many colons; "[::1]x:80" has something else there, hence a missing port.
    if (end + 1 != i) {
      return base::Unexpected(addrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    // For "[::1]:8080" end is 4, so the host is "::1" without brackets, j is 1 and k is 5.
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An IPv6 host needs brackets: "::1:8080" would split into "::1" and "8080", but the colons
    // left in the host make it ambiguous.
    if (host.find(':') != std::string_view::npos) {
      return base::Unexpected(addrError(hp, kTooManyColons));
    }
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return base::Unexpected(addrError(hp, "unexpected '[' in address"));
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return base::Unexpected(addrError(hp, "unexpected ']' in address"));
  }
  // The port is not examined: "localhost:" succeeds with an empty one.
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace

base::Result<void> validateLoopbackAddr(std::string_view addr) {
  auto split = splitHostPort(addr);
  if (!split) {
    return base::Unexpected(base::Errorf("invalid local API address %q: %w", addr, split.error()));
  }
  const std::string& host = split->first;
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    return base::Unexpected(base::Errorf(
        "local API address %q must bind loopback only (127.0.0.1, ::1, or localhost)", addr));
  }
  return {};
}

base::Result<std::shared_ptr<localAPI>> buildLocalAPI(const localAPIConfig& config,
                                                      localAPIDeps deps) {
  // Checked before anything else, so a bad address leaves the token file of an earlier start
  // untouched.
  if (auto r = validateLoopbackAddr(config.addr); !r) return base::Unexpected(r.error());
  auto raw = base::RandomBytes(kTokenBytes);
  if (!raw) return base::Unexpected(raw.error());
  std::shared_ptr<localAPI> api(new localAPI());
  api->token_ = base::hex::EncodeToString(*raw);
  api->tokenPath_ = config.tokenPath.empty() ? std::string(kDefaultTokenPath) : config.tokenPath;
  // Owner-only, and replaced whole: the user interface reads a new token after every start.
  if (auto r = base::WriteFileAtomic(api->tokenPath_, api->token_, 0600); !r) {
    return base::Unexpected(r.error());
  }
  // Reached only once the token is on disk, so a caller never gets an API whose token the user
  // interface could not read.
  api->venue_ = config.venue;
  // The backups sit beside the vault file: a vault at /a/vault.bin gives /a/settings-backups.
  api->backupDir_ = base::JoinPath(base::DirName(config.vaultPath), "settings-backups");
  api->deps_ = std::move(deps);
  // The queue belongs to the API, so its callback takes a plain pointer; a shared one would form a
  // cycle and the API would never be freed.
  api->backups_ = std::make_unique<backupQueue>(
      [raw = api.get()](std::string_view reason) { raw->writeRollingBackup(reason); });
  return api;
}

// X-Local-Token takes precedence: when it is present but wrong, the Authorization header is not
// tried.
bool localAPI::authed(const net::Request& req) const {
  std::string got = req.headers.Get("X-Local-Token");
  if (got.empty()) {
    // Only the Bearer form: a bare value in "Authorization" is some other scheme's credential,
    // and the token is never taken from one.
    got = req.headers.Get("Authorization");
    if (!got.starts_with("Bearer ")) return false;
    // 7 is the length of "Bearer ", the space included.
    got.erase(0, 7);
  }
  // The empty check also means that an API without a token admits nobody. Equal lengths are
  // settled first, then the constant-time comparison keeps the time taken from telling how much of
  // a guess was right.
  if (got.empty() || got.size() != token_.size()) return false;
  return base::ConstantTimeEqual(got, token_);
}

// Puts the token check into the handler itself, so it holds even where the table is used without
// the server's header check. The lambda keeps this, so the result must not outlive the API.
net::Handler localAPI::guarded(net::Handler h) {
  return [this, h = std::move(h)](const net::HandlerContext& hc, const net::Request& req) {
    if (!authed(req)) return plainError("unauthorized", 401);
    return h(hc, req);
  };
}

std::vector<route> localAPI::handler() {
  // Turns a member function into a net::Handler bound to this object, so the table below can name
  // methods directly.
  auto own = [this](net::Response (localAPI::*fn)(const net::HandlerContext&,
                                                  const net::Request&)) -> net::Handler {
    return [this, fn](const net::HandlerContext& hc, const net::Request& req) {
      return (this->*fn)(hc, req);
    };
  };
  // The first column does not filter requests: serveLocalAPI registers each path for any method,
  // so a handler has to refuse the wrong ones itself, as handlePollTrigger does with 405.
  std::vector<route> table = {
      {"any", "/status", own(&localAPI::handleStatus)},
      {"GET", "/profile", own(&localAPI::handleProfile)},
      {"POST", "/authorization/renew", own(&localAPI::handleRenewAuthorization)},
      {"POST", "/agents/toggle", own(&localAPI::handleToggle)},
      {"POST", "/signals/held/confirm", own(&localAPI::handleConfirmHeldSignals)},
      {"GET", "/agents/trades", own(&localAPI::handleAgentTrades)},
      {"POST", "/credentials/set", own(&localAPI::handleSetCredentials)},
      {"POST", "/vault/passphrase", own(&localAPI::handleSetVaultPassphrase)},
      {"POST", "/session/logout", own(&localAPI::handleLogout)},
      {"any", "/connections", own(&localAPI::handleConnections)},
      {"POST", "/credentials/remove", own(&localAPI::handleRemoveCredentials)},
      {"POST", "/credentials/test", own(&localAPI::handleTestCredentials)},
      {"any", "/account", own(&localAPI::handleAccount)},
      {"any", "/market", own(&localAPI::handleMarket)},
      {"any", "/logs", own(&localAPI::handleLogs)},
      {"any", "/positions", own(&localAPI::handlePositions)},
      {"any", "/trades", own(&localAPI::handleTrades)},
      {"any", "/signals", own(&localAPI::handleSignals)},
      {"any", "/protection", own(&localAPI::handleProtectionEvents)},
      {"GET, POST", "/leverage", own(&localAPI::handleLeverage)},
      {"POST", "/positions/close", own(&localAPI::handleManualClose)},
      {"POST", "/positions/protect", own(&localAPI::handleManualProtect)},
      {"POST", "/positions/enter", own(&localAPI::handleManualEnter)},
      {"POST", "/positions/verdict", own(&localAPI::handleManualVerdict)},
      {"POST", "/positions/adopt", own(&localAPI::handleAdoptPosition)},
      {"POST", "/options/preview", own(&localAPI::handleOptionsPreview)},
      {"POST", "/positions/enter-option", own(&localAPI::handleManualOptionsEnter)},
      {"POST", "/history/import", own(&localAPI::handleImportHistory)},
      {"GET", "/llm/status", own(&localAPI::handleLLMStatus)},
      {"POST", "/llm/credentials", own(&localAPI::handleSetLLMCredentials)},
      {"POST, DELETE", "/llm/credentials/remove", own(&localAPI::handleRemoveLLMCredentials)},
      {"POST", "/llm/test", own(&localAPI::handleLLMTest)},
      {"GET, POST", "/protection/settings", own(&localAPI::handleProtectionSettings)},
      {"POST", "/protection/notice/ack", own(&localAPI::handleProtectionNoticeAck)},
      {"GET", "/settings/export", own(&localAPI::handleSettingsExport)},
      {"POST", "/settings/import", own(&localAPI::handleSettingsImport)},
      {"GET", "/settings/backups", own(&localAPI::handleSettingsBackups)},
      {"any", "/relay/status", own(&localAPI::handleRelayStatus)},
      {"POST", "/relay/pair", own(&localAPI::handleRelayPair)},
      {"POST", "/relay/pair/revoke", own(&localAPI::handleRelayRevoke)},
  };
  // Looked at once, when the table is built. venueVCR must therefore be set before serveLocalAPI
  // runs, or these test routes will not exist.
  if (!venueVCR.mode.empty()) {
    table.push_back(
        {"POST", "/test/vcr-venue/select-cassette", own(&localAPI::handleVenueVCRSelect)});
  }
  if (venueVCR.pinned) {
    table.push_back({"POST", "/test/poll-trigger", own(&localAPI::handlePollTrigger)});
  }
  // Runs after the optional routes are added, so they get the token check too. An entry pushed
  // after this loop would lack it.
  for (route& r : table) r.handler = guarded(std::move(r.handler));
  return table;
}

net::Response localAPI::handleLogs(const net::HandlerContext&, const net::Request&) {
  base::json::Value lines = base::json::Value::Array();
  // Without a log source the answer is {"lines":[]}, so the client needs no special case.
  if (deps_.logs != nullptr) {
    for (std::string& line : deps_.logs->snapshot()) lines.Push(std::move(line));
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("lines", std::move(lines));
  return writeJSON(doc);
}

// Runs one pass of the poll loop on request, in two waits: Offer waits for the loop to take the
// trigger, and the function it returns waits for that pass to end.
net::Response localAPI::handlePollTrigger(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("POST required", 405);
  if (pollTrigger == nullptr) return plainError("request cancelled", 408);
  // Zero or a negative setting means the default. The one deadline covers both waits together, so
  // time spent in Offer is no longer available for the pass.
  const base::Duration limit =
      pollTriggerTimeout < base::Nanosecond ? kDefaultPollTriggerTimeout : pollTriggerTimeout;
  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), limit);
  auto wait = pollTrigger->Offer(ctx);
  if (!wait) {
    // cancel is called on each way out once the context exists, so its timer does not linger until
    // the deadline.
    cancel();
    return plainError("request cancelled", 408);
  }
  // Once the loop has taken the trigger its pass runs to the end even if this request gives up.
  const bool passed = (*wait)(ctx);
  cancel();
  if (!passed) return plainError("request cancelled waiting for the poll pass", 408);
  base::json::Value doc = base::json::Value::Object();
  doc.Set("status", "polled");
  return writeJSON(doc);
}

// Sharing ownership of the API is what keeps the plain pointers in the routes and the header check
// valid while the server exists.
localServer::localServer(std::shared_ptr<localAPI> api, net::ServerOptions options)
    : api_(std::move(api)), server_(std::move(options)) {}

localServer::~localServer() = default;

std::string localServer::Addr() const { return server_.Addr(); }

// A failed shutdown is logged here and also returned, so a caller may ignore the result without
// losing the message.
base::Result<void> localServer::Shutdown(base::Duration limit) {
  auto r = server_.Shutdown(limit);
  if (!r) base::Logf("local control API shutdown: %v", r.error());
  return r;
}

// Binds addr as given. The loopback rule is enforced in buildLocalAPI on the configured address,
// so callers should pass that same one.
base::Result<std::unique_ptr<localServer>> serveLocalAPI(std::string_view addr,
                                                         std::shared_ptr<localAPI> api) {
  net::ServerOptions options;
  options.header_read_timeout = kHeaderReadTimeout;
  // Any local process (and any web page the user opens) can reach the port, token or not:
  // what such a client may cost is bounded, so that it can never starve the trading process
  // of memory or file descriptors.
  options.max_body_bytes = kMaxRequestBody;
  options.body_read_timeout = kBodyReadTimeout;
  options.max_connections = kMaxConnections;
  // The token is checked from the header block alone: a request without it is answered before
  // a byte of its body is read.
  options.header_check = [a = api.get()](const net::Request& req) -> std::optional<net::Response> {
    // Before the token: a page in the user's browser must learn nothing about the API, not
    // even which answer a wrong token gets.
    // Exactly one Host: with two, a proxy or the browser may have judged one and this check the
    // other.
    const std::vector<std::string> hosts = req.headers.Values("Host");
    // A request without any Host is refused here too, so hosts.front() below has an element.
    if (hosts.size() != 1) {
      return plainError("bad request: exactly one Host header is required", 400);
    }
    if (!loopbackHostHeader(hosts.front())) return plainError("forbidden host", 403);
    // A target in absolute form names its own authority, which the request is for whatever the
    // Host header says.
    if (std::optional<std::string> authority = absoluteFormAuthority(req.url);
        authority && !loopbackHostHeader(*authority)) {
      return plainError("forbidden host", 403);
    }
    // nullopt lets the request go on to its route; a response ends it here.
    if (a->authed(req)) return std::nullopt;
    return plainError("unauthorized", 401);
  };
  options.on_serve_error = [](const base::Error& err) {
    base::Logf("local API server stopped: %v", err);
  };
  std::unique_ptr<localServer> s(new localServer(api, std::move(options)));
  // The handlers hold a plain pointer to the API, which s already co-owns at this point.
  for (route& r : api->handler()) {
    // Registered for any method so that a wrong one reaches the handler, which answers in the
    // API's own words.
    s->server_.Handle(net::kAnyMethod, r.path, std::move(r.handler));
  }
  // Listening starts after the routes are in place, so the first connection finds them all. If it
  // fails, s is dropped along with its share of the API.
  if (auto r = s->server_.Listen(addr); !r) {
    return base::Unexpected(base::Errorf("bind local control API on %s: %w", addr, r.error()));
  }
  return s;
}

std::optional<std::string> absoluteFormAuthority(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (url.starts_with('/') || scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host ("user@host") are no part of the name.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  return std::string(rest);
}

// Accepts localhost, [::1] and 127.a.b.c, each with an optional port. A colon with nothing after
// it is refused, and so is an empty host.
bool loopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    // The brackets stay in the name, since "[::1]" is the one IPv6 spelling accepted below. A bare
    // "::1" splits at its last colon into ":" and "1" and is refused.
    name = host.substr(0, end + 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  // The port is checked for shape alone: up to five digits, with no sign or space.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // Host names do not depend on case, so "LocalHost" passes.
  if (name == "[::1]" || base::EqualFold(name, "localhost")) return true;
  // 127.a.b.c, each part a decimal number up to 255.
  const std::vector<std::string> parts = base::Split(name, ".");
  // Requiring exactly four parts keeps out "127.1" and longer names such as
  // "127.0.0.1.example.com".
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

// Adds the line end itself, so messages are passed without one. nosniff keeps a browser from
// treating the text as another content type.
net::Response plainError(std::string_view message, int status) {
  net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

net::Response writeJSON(const base::json::Value& value) {
  auto text = value.Dump();
  // A value that cannot be encoded becomes a 500 with a plain text body, so callers can return the
  // result without checking.
  if (!text) return plainError("could not encode the answer", 500);
  net::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(*text) + "\n";
  return r;
}

net::Response refuseWithReason(const base::Error& err, std::string_view fallback) {
  // No error, or one whose text is blank, leads to the fallback; the client is not sent an empty
  // reason. The status is 400 either way.
  std::string_view reason = err ? base::TrimSpace(err.Text()) : std::string_view{};
  return plainError(reason.empty() ? fallback : reason, 400);
}

// The first usable pair wins. Pairs that hold ';' or a broken escape are skipped, not reported, so
// "limit=%zz&limit=5" gives "5".
std::optional<std::string> queryValue(std::string_view raw_query, std::string_view key) {
  for (const std::string& pair : base::Split(raw_query, "&")) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const std::size_t eq = pair.find('=');
    auto k = net::QueryUnescape(std::string_view(pair).substr(0, eq));
    if (!k || *k != key) continue;
    // A key without '=' counts as present with an empty value, which callers can tell from
    // nullopt.
    auto v = net::QueryUnescape(eq == std::string::npos ? std::string_view{}
                                                        : std::string_view(pair).substr(eq + 1));
    if (!v) continue;
    return std::move(*v);
  }
  return std::nullopt;
}

// Whatever is not a positive whole number gives the fallback: a missing or empty value, a sign, a
// letter, zero, or a number too large for int.
int queryLimit(std::string_view raw_query, int fallback) {
  const std::string value = queryValue(raw_query, "limit").value_or("");
  if (value.empty()) return fallback;
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n stays far below the range of long long however long the input
    // is. 2147483647 passes and 2147483648 gives the fallback.
    if (n > std::numeric_limits<int>::max()) return fallback;
  }
  return n == 0 ? fallback : static_cast<int>(n);
}

int queryLimit(const net::HandlerContext& hc, int fallback) {
  return queryLimit(hc.RawQuery(), fallback);
}

}  // namespace zelvor::controlapi
