// Loopback HTTP/1.1 server: the control API and the test fakes both sit on it.
//
// A Server binds a loopback address only (127.0.0.1, [::1] or localhost, every address of the
// name checked) and serves a route table: method and exact path → Handler. An unknown path is
// answered 404 (or handed to the fallback handler), a known path with an unregistered method
// 405 with an Allow header; a GET route also answers HEAD. Connections are kept alive. The
// header block must arrive within a deadline, bodies and header blocks have size limits, and a
// handler that throws gives a 500 rather than taking the server down. Shutdown stops
// accepting, closes idle connections at once, lets requests in flight finish up to a limit,
// then closes the rest.
//
// A server that faces untrusted local clients can also bound what one costs it: a deadline on
// the body, a cap on open connections, and a look at each request's header block before its
// body is read (e.g. to refuse a request without credentials without ever buffering its body).
// A request whose body is still unread when it is refused (404, 405, 413, or the header check's
// answer) is answered with "Connection: close" and its body is never buffered.
//
// Handlers run on a pool of threads of their own (grown on demand up to a maximum), never on
// the thread that drives the sockets, so a handler may block (e.g. a fake that holds a request
// until a test releases it) without stalling other connections. All Server operations are
// thread-safe; a handler must not call Shutdown or destroy its own server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::net {

// Listen was given an address that is not a loopback address.
inline const base::Error ErrNotLoopback = base::NewError("address is not a loopback address");
// Listen on a server that is already listening or was shut down.
inline const base::Error ErrServerClosed = base::NewError("http: Server closed");

// What a handler knows about its request beyond the Request value, and the request's
// cancellation. The Request a handler gets has its url set to
// "<scheme>://<listen address><target>", e.g. "http://127.0.0.1:8080/logs?limit=5"; its headers
// are the fields as received, in order; its body is the whole request body.
class HandlerContext {
 public:
  struct State;
  explicit HandlerContext(std::shared_ptr<State> state);
  // The context of a request handed to a handler in-process, without a connection (tests and
  // fuzzing): the target splits into path and query as the server splits it.
  static HandlerContext ForCall(base::Context ctx, std::string_view target,
                                std::string remote_addr = "127.0.0.1:1");

  // Ends when the client closes its connection while the handler runs (plain HTTP only: a TLS
  // client's departure is seen only when the answer is written), or when a shutdown stops
  // waiting for the request. Outbound calls made by the handler should take it.
  const base::Context& Ctx() const;
  operator const base::Context&() const { return Ctx(); }  // NOLINT: pass as a Context

  // The path as sent, not decoded ("/a%20b" stays so), without the query.
  const std::string& Path() const;
  // The query as sent, without the '?'; "" when there is none.
  const std::string& RawQuery() const;
  // The request target as sent: path and, when present, '?' and query.
  const std::string& Target() const;
  // The peer's address: "127.0.0.1:51234" or "[::1]:51234".
  const std::string& RemoteAddr() const;
  bool TLS() const;

  // Instead of answering, close the connection once the handler returns (the Response it
  // returns is ignored). Test fakes use it to simulate a peer that goes away.
  void DropConnection() const;
  // Instead of a well-formed answer, write these bytes as they are and close the connection
  // (the Response is ignored). Test fakes use it for malformed or truncated answers.
  void AnswerRaw(std::string bytes) const;

 private:
  std::shared_ptr<State> state_;
};

// Returns the answer. A status of 0 means 200. Content-Length, Transfer-Encoding and Connection
// fields of the Response are the server's business and are ignored, except that
// "Connection: close" closes the connection after the answer. A Date field is added when
// missing, and a body without a Content-Type gets "text/plain; charset=utf-8".
using Handler = std::function<Response(const HandlerContext&, const Request&)>;

// Registering a route with this method matches every method not registered on its own.
inline constexpr std::string_view kAnyMethod = "";

struct ServerOptions {
  // A client has this long to deliver a request's whole header block, counted from the
  // connection's accept for its first request and from the first byte of each later one. A
  // client that is too slow is disconnected without an answer.
  base::Duration header_read_timeout = 10 * base::Second;
  // A kept-alive connection idle this long is closed; zero keeps it until the client or a
  // shutdown closes it.
  base::Duration idle_timeout{};
  // Largest header block accepted; a bigger one is answered 431.
  std::size_t max_header_bytes = 1 << 20;
  // Largest request body accepted; a bigger one is answered 413.
  std::size_t max_body_bytes = 32 << 20;
  // A client has this long to deliver a request's whole body, counted from the end of its
  // header block; a client that is too slow is disconnected without an answer. Zero: no limit.
  base::Duration body_read_timeout{};
  // Connections open at once; zero is unlimited. A connection accepted beyond the cap makes
  // room by closing the oldest connection that has no request under way (one still waiting for
  // or reading its header block, idle between requests, or closing); when every other one has
  // a request under way, the new connection is closed instead. So the server never holds more
  // than this many sockets (plus the listener and, for a moment, the one just accepted).
  int max_connections = 0;
  // Sees each request to a known route once its header block has arrived, before the body is
  // read and before any handler runs; the Request has its method, url and headers but no body.
  // Its url is the request target as sent when the client sent it in absolute form
  // ("http://host/path"), so that the check can judge the authority it names.
  // A returned Response is sent as the answer instead, and the handler does not run. It runs
  // on the socket thread: it must be quick and must not block.
  std::function<std::optional<Response>(const Request&)> header_check;
  // Handlers running at once; further requests wait for a free thread.
  int max_handler_threads = 128;
  // Certificate chain and private key (PEM) to serve HTTPS; both empty serves plain HTTP.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Called once, from the server's own thread, when serving ends for a reason other than
  // Shutdown (the listening socket failed). It must not call Shutdown.
  std::function<void(const base::Error&)> on_serve_error;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down with no grace (Shutdown(0)) and waits for running handlers to return; a
  // handler that ignores its context's end delays the destructor until it returns.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route; a path may have one handler per method and one for kAnyMethod. Paths match
  // exactly (no prefixes, no trailing-slash folding). Routes may be added while serving.
  void Handle(std::string_view method, std::string_view path, Handler handler);
  // Answers every request whose path has no route, instead of the 404.
  void HandleFallback(Handler handler);

  // Binds addr ("127.0.0.1:0", "[::1]:8080", "localhost:0") and serves in the background.
  // Port 0 picks a free port. Fails when the address is malformed or not loopback
  // (ErrNotLoopback), cannot be bound, or the server already listens or was shut down
  // (ErrServerClosed).
  base::Result<void> Listen(std::string_view addr);

  // The bound address, "127.0.0.1:41234" or "[::1]:41234"; "" before Listen.
  std::string Addr() const;
  // The bound port; 0 before Listen.
  int Port() const;
  // "http://" or "https://" followed by Addr().
  std::string URL() const;

  // Graceful stop: refuses new connections, closes idle connections at once, and waits up to
  // limit for the requests in flight, which are answered with "Connection: close". Then
  // closes whatever is left and ends the contexts of handlers still running. Fails, wrapping
  // base::ErrDeadlineExceeded, when the limit passed with requests unfinished. Calling it
  // again (or before Listen) is harmless.
  base::Result<void> Shutdown(base::Duration limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::net
