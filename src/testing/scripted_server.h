// A scriptable loopback HTTP(S) server for tests and demo tools, on net::Server.
//
// Routes are answered by scripted answers (status, headers, body, an optional delay) or by
// lambdas; one-shot steps queued on a route (answer once with 401 then recover, drop the
// connection, hold the request until released) are used up, in order, by the next requests
// to that route before its standing answer applies. Every request is recorded on arrival
// (before it is answered, so a held request is already visible) and tests wait for them with
// a time-out. Free of GoogleTest. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"
#include "net/server.h"

namespace zelvor::testing {

struct Answer {
  int status = 200;
  net::Headers headers;
  std::string body;  // empty: an empty body (Content-Length: 0)
  // Answer only after this long. A shutdown of the server, or the client going away, ends the
  // wait early and the connection is then closed without an answer.
  base::Duration delay{};
  // Close the connection without answering.
  bool drop = false;
  // When not empty: these bytes are written as the whole answer (status line included), then
  // the connection closes. For malformed or truncated answers.
  std::string raw;

  static Answer Text(int status, std::string body);
  static Answer JSON(int status, std::string body);
  static Answer Drop();

  // The status, headers and body as a response, for a handler that answers with it itself (the
  // delay, drop and raw bytes take the server's own answering).
  net::Response AsResponse() const;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // as sent, without '?'
  std::string url;    // as the handler saw it: "http://127.0.0.1:port/path?query"
  net::Headers headers;
  std::string body;
  std::string remote_addr;
  base::Time time;  // arrival, wall clock
};

// A request held on arrival until the test releases it.
class HeldRequest {
 public:
  // True once the held request has arrived (within timeout).
  bool WaitArrived(base::Duration timeout) const;
  // Lets the held request go on to its answer.
  void Release();

 private:
  friend class ScriptedServer;
  friend class FakeCloud;
  friend class FakeBinanceFutures;
  friend class FakeBinanceSpot;
  // Blocks until released (true) or ctx ends (false).
  bool hold(const base::Context& ctx);

  mutable std::mutex mu_;  // guards arrived_ and released_
  mutable std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

struct ScriptedServerOptions {
  std::string addr = "127.0.0.1:0";
  // Certificate chain and key (PEM) to serve HTTPS; see testing/tls_certs.h.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Limits and deadlines of the underlying server (its TLS fields are taken from above).
  net::ServerOptions server;
};

class ScriptedServer {
 public:
  static base::Result<std::unique_ptr<ScriptedServer>> Start(ScriptedServerOptions options = {});
  // Shuts down at once, ending delays and holds.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:41234" (https with TLS), "127.0.0.1:41234", 41234.
  std::string URL() const;
  std::string Addr() const;
  int Port() const;

  // Standing answers of a route (method net::kAnyMethod matches every method). A path with
  // routes for other methods only is answered 405; a path without routes goes to the
  // fallback, else 404.
  void Route(std::string_view method, std::string_view path, Answer answer);
  void Route(std::string_view method, std::string_view path, net::Handler handler);
  void Fallback(Answer answer);
  void Fallback(net::Handler handler);

  // One-shot steps for the next requests to method and path, used in the order queued.
  void Once(std::string_view method, std::string_view path, Answer answer);
  void DropNext(std::string_view method, std::string_view path);
  // Holds the next request until released; then it gets `then`, or when none, whatever the
  // route would answer without this step.
  std::shared_ptr<HeldRequest> HoldNext(std::string_view method, std::string_view path,
                                        std::optional<Answer> then = std::nullopt);
  // Forgets the one-shot steps no request has reached yet: from now on every route answers as it
  // stands.
  void ForgetSteps();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::size_t RequestCount() const;
  // True once at least n requests have been recorded (within timeout).
  bool WaitForRequests(std::size_t n, base::Duration timeout) const;
  void ClearRequests();
  // The requests recorded so far, emptying the record in the same step (none is lost between a
  // read and a clear).
  std::vector<RecordedRequest> TakeRequests();

  // Ends delays and holds, then shuts the server down (see net::Server::Shutdown).
  base::Result<void> Shutdown(base::Duration limit);

  // Called with every request once its answer is made (the fake has carried it out), before the
  // answer goes back; crash-point tests end the client there. Empty: none.
  void AfterServe(std::function<void(const net::Request&, const std::string& path)> hook);

 private:
  struct Step {
    std::optional<Answer> answer;
    std::shared_ptr<HeldRequest> hold;
  };
  struct Standing {
    std::optional<Answer> answer;
    net::Handler handler;
  };
  using Key = std::pair<std::string, std::string>;  // method, path

  explicit ScriptedServer(ScriptedServerOptions options);
  net::Response serve(const net::HandlerContext& hc, const net::Request& req);
  net::Response serveOnce(const net::HandlerContext& hc, const net::Request& req);
  net::Response answerWith(const net::HandlerContext& hc, const base::Context& ctx,
                           const Answer& answer);
  net::Response standing(const net::HandlerContext& hc, const base::Context& ctx,
                         const net::Request& req, const std::string& path);

  std::unique_ptr<net::Server> server_;  // reset first in the destructor: handlers use the rest
  base::Context stop_ctx_;               // ends when the server shuts down; ends delays and holds
  base::CancelFunc stop_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable recorded_cv_;
  std::map<Key, Standing> routes_;
  std::map<Key, std::deque<Step>> steps_;
  std::optional<Standing> fallback_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const net::Request&, const std::string&)> after_serve_;
};

}  // namespace zelvor::testing
