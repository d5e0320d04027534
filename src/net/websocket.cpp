/*
 * Dials a WebSocket server and reads whole messages from it, presenting Asio's asynchronous calls
 * as blocking ones. Dial splits the URL, checks the headers, then resolves, connects, tunnels,
 * does TLS and upgrades as successive Impl::run() calls inside one begin()/finish() pair;
 * ReadMessage uses a fresh pair for its single read. The thread in run() drives the io_context, so
 * context cancellation and the handshake timer only post work to that loop. Close works from other
 * threads through a mutex and the reading, closed and broken flags. The last part picks a proxy
 * from environment variables, using the same URL parser as Dial.
 */
#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "net/stream_internal.h"

namespace zelvor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// ---- error details ----

std::string WebSocketHandshakeError::Text() const {
  return base::Sprintf("websocket: bad handshake (http %d)", status);
}

std::string WebSocketCloseError::Text() const {
  // The description and the reason are both optional: code 4001 with reason "bye" has no entry in
  // the table and gives "websocket: close 4001: bye", and an empty reason leaves out the colon.
  std::string out = base::Sprintf("websocket: close %d", code);
  const char* desc = nullptr;
  switch (code) {
    case 1000:
      desc = "normal";
      break;
    case 1001:
      desc = "going away";
      break;
    case 1002:
      desc = "protocol error";
      break;
    case 1003:
      desc = "unsupported data";
      break;
    case 1005:
      desc = "no status";
      break;
    case 1006:
      desc = "abnormal closure";
      break;
    case 1007:
      desc = "invalid payload data";
      break;
    case 1008:
      desc = "policy violation";
      break;
    case 1009:
      desc = "message too big";
      break;
    case 1010:
      desc = "mandatory extension missing";
      break;
    case 1011:
      desc = "internal server error";
      break;
    case 1012:
      desc = "service restart";
      break;
    case 1013:
      desc = "try again later";
      break;
    case 1015:
      desc = "TLS handshake";
      break;
    default:
      break;
  }
  if (desc) out += base::Sprintf(" (%s)", desc);
  if (!reason.empty()) out += ": " + reason;
  return out;
}

namespace {

// ---- URLs ----

struct ParsedURL {
  std::string scheme;
  std::string userinfo;   // decoded "user:password", or ""
  std::string host;       // without brackets
  std::string port;       // always set (scheme default when absent)
  std::string authority;  // host[:port] as written, brackets kept: the Host header
  std::string path;       // "/" when absent
  std::string query;      // without '?'

  // The request target for the upgrade: path "/" with query "a=1" gives "/?a=1". A bare trailing
  // '?' leaves the query empty and is dropped.
  std::string target() const { return query.empty() ? path : path + "?" + query; }
  // Safe for failure texts: no user information, no query.
  std::string redacted() const { return scheme + "://" + authority + path; }
};

// Returns 0 to 15, or -1 for a character that is not a hex digit, which percentDecode uses to
// recognise a broken escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes are copied through unchanged instead of failing: "a%40b" becomes
// "a@b", while "50%" and "%zz" stay as they are.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Result<ParsedURL> parseURL(std::string_view text) {
  // The error gives only the cause and not the URL text, since a proxy URL may hold a password and
  // a target URL a query that must stay out of failure texts.
  const auto bad = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("websocket: malformed URL: %s", why));
  };
  ParsedURL u;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  u.scheme = base::ToLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut first, so a '/', '?' or '@' behind the '#' cannot affect the split that
  // follows.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last '@' separates the user information, so an unescaped '@' in a password stays with it:
  // "u:p@ss@host" gives userinfo "u:p@ss" and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = percentDecode(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  u.authority = std::string(authority);
  std::string_view port;
  // An IPv6 literal contains colons of its own, so the port is looked for only behind the closing
  // bracket: "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad("junk after host");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad("missing host");
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
  }
  if (port.empty()) {
    if (u.scheme == "ws" || u.scheme == "http") {
      u.port = "80";
    } else if (u.scheme == "wss" || u.scheme == "https") {
      u.port = "443";
    } else {
      return bad("unknown scheme");
    }
  } else {
    u.port = std::string(port);
  }
  const auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (u.path.empty()) u.path = "/";
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

// Accepts the characters HTTP allows in a token. Space, colon and control characters are excluded,
// so a header name cannot end early or start another field.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Beast writes header fields as given, so a line break in a value (a venue's cookie, say)
// would add fields of the value's choosing to the upgrade request.
base::Error checkHeaderField(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return base::Errorf("websocket: invalid header field name %q", name);
  }
  // The explicit length 3 keeps the NUL in the search set; built from a plain C string, the view
  // would stop before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Errorf("websocket: invalid header field value for %q", name);
  }
  return {};
}

// Expects the host without brackets, as ParsedURL::host holds it. Dial uses the answer to choose
// between checking the certificate for an address and for a name.
bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string base64(std::string_view s) {
  // Every started group of 3 input bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9 long, the
  // call returns 8, and the resize drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Collects the ways a connection can end without a WebSocket close frame, including a TLS stream
// cut off without its closing alert. ReadMessage reports them as code 1006.
bool isEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

using WS = websocket::stream<internal::TcpOrTlsStream>;

}  // namespace

// ---- client ----

struct WebSocketClient::Impl {
  enum class Interrupt { kNone, kCanceled, kTimedOut };

  // Declared first because members are destroyed in reverse order: the resolver, the timer and the
  // stream's socket are built on this io_context and have to be gone before it is.
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  asio::steady_timer timer{ioc};
  std::optional<ssl::context> ssl_ctx;
  std::unique_ptr<WS> ws;
  beast::flat_buffer buffer;
  Response handshake;

  // The reader's thread owns these: the posted interrupts run inside its io_context loop.
  std::uint64_t op_gen = 0;
  // Why the current operation was cut short. The first reason wins, and begin() resets it. It
  // tells an error caused by our own closing of the socket from one caused by the network.
  Interrupt interrupted = Interrupt::kNone;

  // Guards the three flags, and the socket whenever no read runs: Close() may come from any
  // thread.
  std::mutex mu;
  bool reading = false;
  bool closed = false;  // by Close()
  bool broken = false;  // a read failed: the connection is gone

  tcp::socket& socket() { return ws->next_layer().socket(); }

  // Call it on the thread inside run(), or with mu held while reading is false. Errors are dropped
  // because the socket may never have connected or may already be closed, and several paths can
  // end up here for one connection.
  void closeSocket() {
    error_code ec;
    auto& s = socket();
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  // Ends the running operation; posted by context callbacks and the handshake timer. An
  // interrupt meant for an operation that has finished does nothing.
  void interrupt(std::uint64_t gen, Interrupt why) {
    if (gen != op_gen) return;
    if (interrupted == Interrupt::kNone) interrupted = why;
    // Cancelling the lookup covers the resolve step and closing the socket covers the later ones.
    // The pending call then completes with an error, which lets run() return.
    resolver.cancel();
    closeSocket();
  }

  // Starts an operation: interrupts from the context (and before it, a context that has
  // already ended) apply to it until finish().
  std::uint64_t begin(const base::Context& ctx, std::uint64_t* cancel_id) {
    // The callback captures this number and only posts, so interrupt() runs on the thread inside
    // run() whichever thread ends the context.
    const auto gen = ++op_gen;
    interrupted = Interrupt::kNone;
    *cancel_id = ctx.OnCancel(
        [this, gen] { asio::post(ioc, [this, gen] { interrupt(gen, Interrupt::kCanceled); }); });
    return gen;
  }
  void finish(const base::Context& ctx, std::uint64_t cancel_id) {
    ctx.RemoveOnCancel(cancel_id);
    // Makes interrupts that are already queued stale. If an operation began with generation 1,
    // this raises it to 2 and the next begin() to 3, so a late interrupt carrying 1 is ignored
    // when the next loop runs it.
    ++op_gen;
  }

  // Runs the io_context on this thread until the operation started by `start` completes.
  template <class Start>
  error_code run(Start&& start) {
    // The completion handler refers to these locals, so this frame has to outlive the operation;
    // the loop stays until the handler has run or no work is left. The handler's generic tail
    // swallows extra arguments such as byte counts or the connected endpoint.
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and run_one() would return 0 at once;
    // restart() makes it usable for the next step.
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    return done ? result : error_code(asio::error::operation_aborted);
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the socket if the caller has not. The destructor does not wait for a read, so no
// ReadMessage may still be running on another thread.
WebSocketClient::~WebSocketClient() { Close(); }

const Response& WebSocketClient::HandshakeResponse() const { return impl_->handshake; }

base::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(
    const base::Context& ctx, std::string_view url, const Headers& headers,
    const WebSocketOptions& options) {
  auto parsed = parseURL(url);
  if (!parsed) return base::Unexpected(parsed.error());
  const ParsedURL& u = *parsed;
  const bool tls = u.scheme == "wss";
  if (!tls && u.scheme != "ws") {
    return base::Unexpected(base::Errorf("websocket: unsupported scheme %q", u.scheme));
  }
  // Headers are checked before any network activity. The listed names belong to the handshake,
  // which writes them itself, and they are matched without regard to case.
  for (const auto& [name, value] : headers.All()) {
    if (base::Error err = checkHeaderField(name, value)) return base::Unexpected(err);
    for (const char* reserved : {"Upgrade", "Connection", "Sec-WebSocket-Key",
                                 "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
      if (base::EqualFold(name, reserved)) {
        return base::Unexpected(
            base::Errorf("websocket: duplicate header not allowed: %s", reserved));
      }
    }
  }
  std::optional<ParsedURL> proxy;
  if (!options.proxy_url.empty()) {
    auto p = parseURL(options.proxy_url);
    if (!p) return base::Unexpected(base::Errorf("websocket: proxy: %w", p.error()));
    if (p->scheme != "http") {
      return base::Unexpected(base::Errorf("websocket: unsupported proxy scheme %q", p->scheme));
    }
    proxy = std::move(*p);
  }

  auto im = std::make_unique<Impl>();
  if (tls) {
    // The context is fully configured before the stream is built from it, since an OpenSSL session
    // takes over settings such as the verify mode when it is created.
    im->ssl_ctx.emplace(ssl::context::tls_client);
    im->ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
    im->ssl_ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (!options.ca_pem.empty()) {
      im->ssl_ctx->add_certificate_authority(asio::buffer(options.ca_pem), ec);
      if (ec) return base::Unexpected(base::Errorf("websocket: load CA: %s", ec.message()));
    } else {
      im->ssl_ctx->set_default_verify_paths(ec);
      if (ec)
        return base::Unexpected(base::Errorf("websocket: load system roots: %s", ec.message()));
    }
    im->ws = std::make_unique<WS>(tcp::socket(im->ioc), *im->ssl_ctx);
  } else {
    im->ws = std::make_unique<WS>(tcp::socket(im->ioc));
  }

  const std::string where = u.redacted();
  // Looks at the interrupt first: a cancel or time-out closes the socket, so ec would show only
  // that side effect and hide the real cause. Wrapping ctx.Err() or ErrDeadlineExceeded lets
  // callers test for it.
  const auto fail = [&](std::string_view step, const error_code& ec) -> base::Error {
    switch (im->interrupted) {
      case Impl::Interrupt::kCanceled:
        return base::Errorf("websocket: dial %s: %w", where, ctx.Err());
      case Impl::Interrupt::kTimedOut:
        return base::Errorf("websocket: dial %s: handshake timed out after %v: %w", where,
                            options.handshake_timeout, base::ErrDeadlineExceeded);
      case Impl::Interrupt::kNone:
        break;
    }
    return base::Errorf("websocket: dial %s: %s: %s", where, step, ec.message());
  };

  if (ctx.Err()) return base::Unexpected(base::Errorf("websocket: dial %s: %w", where, ctx.Err()));
  std::uint64_t cancel_id = 0;
  // One generation spans all steps from here to the upgrade, so the timer and the context apply to
  // whichever run() is active.
  const auto gen = im->begin(ctx, &cancel_id);
  // Ends the operation on every return path. It is declared after im and so is destroyed before
  // it; on success the Impl already belongs to the returned client and is still alive when this
  // runs.
  struct Finish {
    Impl& im;
    const base::Context& ctx;
    std::uint64_t& id;
    ~Finish() {
      im.timer.cancel();
      im.finish(ctx, id);
    }
  } finish{*im, ctx, cancel_id};
  if (options.handshake_timeout > base::Duration()) {
    im->timer.expires_after(options.handshake_timeout.Chrono());
    im->timer.async_wait([raw = im.get(), gen](error_code ec) {
      // A cancelled timer reports an error and is ignored. One that had already expired when
      // finish() ran is stopped by the generation check instead.
      if (!ec) raw->interrupt(gen, Impl::Interrupt::kTimedOut);
    });
  }

  // Resolve and connect, to the proxy when there is one.
  const ParsedURL& first_hop = proxy ? *proxy : u;
  tcp::resolver::results_type endpoints;
  auto ec = im->run([&](auto handler) {
    im->resolver.async_resolve(first_hop.host, first_hop.port,
                               [&, handler](error_code e, tcp::resolver::results_type r) mutable {
                                 endpoints = std::move(r);
                                 handler(e);
                               });
  });
  if (ec) return base::Unexpected(fail("resolve " + first_hop.host, ec));
  // Tries the resolved endpoints one after another until one accepts.
  ec = im->run([&](auto handler) { asio::async_connect(im->socket(), endpoints, handler); });
  if (ec) return base::Unexpected(fail("connect", ec));
  {
    error_code ignored;
    // Sends small writes without waiting to merge them. A failure costs only latency, so it is
    // ignored.
    im->socket().set_option(tcp::no_delay(true), ignored);
  }

  if (proxy) {
    // parseURL removed the brackets from an IPv6 host, and they are put back here so that the port
    // can be told apart: "[2001:db8::1]:443".
    std::string connect =
        base::Sprintf("CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n",
                      u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host, u.port,
                      u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host, u.port);
    if (!proxy->userinfo.empty()) {
      connect += "Proxy-Authorization: Basic " + base64(proxy->userinfo) + "\r\n";
    }
    connect += "\r\n";
    ec = im->run(
        [&](auto handler) { asio::async_write(im->socket(), asio::buffer(connect), handler); });
    if (ec) return base::Unexpected(fail("proxy CONNECT", ec));
    // The answer head only: a 2xx answer to CONNECT has no body, and nothing else arrives
    // before the client speaks through the tunnel.
    std::string head;
    // The 64 KiB cap bounds what a proxy can make the client buffer; a longer head without a blank
    // line fails the step.
    ec = im->run([&](auto handler) {
      asio::async_read_until(im->socket(), asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n",
                             handler);
    });
    if (ec) return base::Unexpected(fail("proxy CONNECT", ec));
    // "HTTP/1.1 200 OK" gives 200, and 200 / 100 = 2 passes, while 407 gives 4 and is refused. A
    // first line that is not HTTP/1.x leaves 0 and is refused as well.
    int status = 0;
    if (const auto parts = base::Split(head.substr(0, head.find("\r\n")), " ");
        parts.size() >= 2 && parts[0].starts_with("HTTP/1.")) {
      status = std::atoi(parts[1].c_str());
    }
    if (status / 100 != 2) {
      return base::Unexpected(
          base::Errorf("websocket: dial %s: proxy refused CONNECT (http %d)", where, status));
    }
  }

  if (tls) {
    // The handshake runs on the same socket, through the tunnel if there is one, so the
    // certificate is checked against the target host and not the proxy.
    auto& stream = im->ws->next_layer();
    SSL* ssl = stream.native_handle();
    if (isIPLiteral(u.host)) {
      // Compares the address with the IP entries in the certificate. No SNI is sent, as that
      // extension carries DNS names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
    } else {
      // Beast sends no SNI and checks no host name unless told to.
      SSL_set_tlsext_host_name(ssl, u.host.c_str());
      SSL_set1_host(ssl, u.host.c_str());
    }
    ec = im->run([&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
    if (ec) {
      const long verify = SSL_get_verify_result(ssl);
      // A rejected certificate otherwise shows up as a general handshake error, so the verify
      // result supplies the specific cause. After an interrupt, fail() reports the cancel or
      // time-out instead.
      if (im->interrupted == Impl::Interrupt::kNone && verify != X509_V_OK) {
        return base::Unexpected(
            base::Errorf("websocket: dial %s: tls handshake: certificate verify failed: %s", where,
                         X509_verify_cert_error_string(verify)));
      }
      return base::Unexpected(fail("tls handshake", ec));
    }
  }

  websocket::response_type res;
  {
    auto& s = *im->ws;
    if (options.compression) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      s.set_option(pmd);
    }
    s.read_message_max(options.max_message_bytes);
    // The stream keeps the decorator, so it captures its own copy of the headers instead of a
    // reference to the caller's.
    s.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);  // no library banner unless the caller sends one
      std::vector<std::string> seen;
      for (const auto& [name, value] : headers.All()) {
        bool again = false;
        // The first field of a name uses set(), which replaces one already in the request; repeats
        // use insert(), which adds. Two Cookie headers are therefore both sent. Names are compared
        // without regard to case.
        for (const auto& n : seen) again = again || base::EqualFold(n, name);
        if (again) {
          req.insert(name, value);
        } else {
          req.set(name, value);
          seen.push_back(name);
        }
      }
    }));
    ec = im->run([&](auto handler) { s.async_handshake(res, u.authority, u.target(), handler); });
  }
  if (ec) {
    // The server answered with valid HTTP but did not switch protocols. Its status, headers and
    // body go into the typed detail so that the caller can tell a 403 from a 503, for instance.
    if (ec == websocket::error::upgrade_declined && im->interrupted == Impl::Interrupt::kNone) {
      WebSocketHandshakeError detail;
      detail.status = res.result_int();
      for (const auto& f : res) {
        detail.headers.Add(std::string(f.name_string()), std::string(f.value()));
      }
      detail.body = res.body();
      return base::Unexpected(base::NewTypedError(std::move(detail), {ErrBadHandshake}));
    }
    return base::Unexpected(fail("websocket handshake", ec));
  }
  im->handshake.status = res.result_int();
  im->handshake.reason = std::string(res.reason());
  im->handshake.protocol = "HTTP/1.1";
  im->handshake.url = std::string(url);
  for (const auto& f : res) {
    im->handshake.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  // Uses new directly because the constructor is private and out of reach for std::make_unique.
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(im)));
}

base::Result<WebSocketMessage> WebSocketClient::ReadMessage(const base::Context& ctx) {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed || im.broken) return base::Unexpected(ErrWebSocketClosed);
    // Set under the same lock as the check, so a Close() from now on posts its work to this
    // thread's loop instead of touching the socket itself.
    im.reading = true;
  }
  if (ctx.Err()) {
    std::lock_guard lock(im.mu);
    im.reading = false;
    return base::Unexpected(base::Errorf("websocket read: %w", ctx.Err()));
  }
  std::uint64_t cancel_id = 0;
  im.begin(ctx, &cancel_id);
  // The call returns after a whole message, however many frames it came in; control frames such as
  // pings are handled inside it.
  const auto ec = im.run([&](auto handler) { im.ws->async_read(im.buffer, handler); });
  im.finish(ctx, cancel_id);
  bool closed;
  {
    // Under the lock: once reading is false, Close() on another thread touches the socket.
    std::lock_guard lock(im.mu);
    im.reading = false;
    closed = im.closed;
    if (closed || ec) {
      // A failed read leaves the stream unusable; a Close() that ran during the read may
      // have posted its close after the read ended: either way, the socket goes now.
      im.broken = true;
      im.closeSocket();
    }
  }
  // Close() takes precedence over the result of the read: a message that arrived at the same
  // moment is dropped, and the error caused by closing the socket is not shown.
  if (closed) return base::Unexpected(ErrWebSocketClosed);
  if (!ec) {
    WebSocketMessage msg;
    msg.type = im.ws->got_text() ? WebSocketMessage::Type::kText : WebSocketMessage::Type::kBinary;
    msg.data = beast::buffers_to_string(im.buffer.data());
    // async_read appends to the buffer, so it has to be emptied or the next message would begin
    // with this one's bytes.
    im.buffer.consume(im.buffer.size());
    return msg;
  }
  im.buffer.consume(im.buffer.size());
  // Checked before ec is classified, because the interrupt closed the socket and the resulting
  // error would look like a network failure.
  if (im.interrupted == Impl::Interrupt::kCanceled) {
    return base::Unexpected(base::Errorf("websocket read: %w", ctx.Err()));
  }
  if (ec == websocket::error::closed) {
    const auto reason = im.ws->reason();
    WebSocketCloseError detail;
    // A close frame may carry no status code. 1005 is the number reserved for reporting that case
    // locally.
    detail.code = reason.code == websocket::close_code::none ? 1005 : reason.code;
    detail.reason = std::string(reason.reason.data(), reason.reason.size());
    return base::Unexpected(base::NewTypedError(std::move(detail)));
  }
  // Covers both ways Beast reports excess size: the stream's message limit and the buffer's own
  // capacity.
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return base::Unexpected(ErrReadLimit);
  }
  if (isEOF(ec)) {
    return base::Unexpected(base::NewTypedError(WebSocketCloseError{1006, "unexpected EOF"}));
  }
  return base::Unexpected(base::Errorf("websocket read: %s", ec.message()));
}

void WebSocketClient::Close() {
  auto& im = *impl_;
  std::lock_guard lock(im.mu);
  if (im.closed) return;
  // Set before the socket is closed, so that the reader, woken by the closing, finds the flag and
  // returns ErrWebSocketClosed.
  im.closed = true;
  if (im.reading) {
    // The reader's thread owns the socket while it reads: close it there.
    asio::post(im.ioc, [raw = &im] { raw->closeSocket(); });
  } else {
    im.closeSocket();
  }
}

// ---- proxy from the environment ----

namespace {

std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// Go's httpproxy NO_PROXY rules: "*" matches all; entries are IP addresses, CIDR ranges, or
// domain names (optionally with a port) that match the name and its subdomains; a leading
// "." matches subdomains only.
bool noProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  error_code ec;
  // Expects the host without brackets and does no name lookup, so address and CIDR entries apply
  // only when the URL itself holds an IP address.
  const auto ip = asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  const std::string lhost = base::ToLower(host);
  for (auto entry : base::Split(no_proxy, ",")) {
    entry = std::string(base::TrimSpace(base::ToLower(entry)));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!is_ip) continue;
      error_code e;
      if (ip.is_v4()) {
        auto net = asio::ip::make_network_v4(entry, e);
        if (!e && net.hosts().find(ip.to_v4()) != net.hosts().end()) return true;
        if (!e && (net.network() == ip.to_v4() || net.broadcast() == ip.to_v4())) return true;
      } else {
        auto net = asio::ip::make_network_v6(entry, e);
        if (!e && net.hosts().find(ip.to_v6()) != net.hosts().end()) return true;
      }
      continue;
    }
    std::string entry_host = entry;
    std::string entry_port;
    // Exactly one colon means "host:port". With more colons the entry is an IPv6 address, which
    // carries a port only in the bracketed form "[::1]:443".
    if (auto hp = entry.rfind(':'); hp != std::string::npos && entry.find(':') == hp) {
      entry_host = entry.substr(0, hp);
      entry_port = entry.substr(hp + 1);
    } else if (entry.starts_with('[')) {
      const auto close = entry.find(']');
      if (close != std::string::npos) {
        entry_host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':')
          entry_port = entry.substr(close + 2);
      }
    }
    if (!entry_port.empty() && entry_port != port) continue;
    error_code e;
    const auto entry_ip = asio::ip::make_address(entry_host, e);
    // An address entry is compared by value, so different spellings of one IPv6 address match. It
    // is not tried as a domain name afterwards.
    if (!e) {
      if (is_ip && entry_ip == ip) return true;
      continue;
    }
    if (entry_host.starts_with('.')) {
      // ".example.com" matches "api.example.com" but not "example.com", which lacks the leading
      // dot.
      if (lhost.ends_with(entry_host)) return true;
      continue;
    }
    if (entry_host.starts_with("*.")) entry_host = entry_host.substr(1);
    // The added dot keeps matches on label boundaries: "example.com" covers "api.example.com" but
    // not "badexample.com".
    if (lhost == entry_host || lhost.ends_with("." + entry_host)) return true;
  }
  return false;
}

}  // namespace

std::string ProxyFromEnvironment(std::string_view url) {
  auto u = parseURL(url);
  // A malformed URL gives no proxy here; Dial parses the URL again and reports the error.
  if (!u) return "";
  if (base::EqualFold(u->host, "localhost")) return "";
  error_code ec;
  const auto ip = asio::ip::make_address(u->host, ec);
  if (!ec && ip.is_loopback()) return "";
  const bool tls = u->scheme == "wss" || u->scheme == "https";
  std::string proxy =
      tls ? getEnvAny("HTTPS_PROXY", "https_proxy") : getEnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (noProxyMatches(getEnvAny("NO_PROXY", "no_proxy"), u->host, u->port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace zelvor::net
