/*
 * Runs a net::Server whose answers a test scripts while it is running. Each request is recorded,
 * then takes the next queued step for its method and path if there is one, and otherwise falls to
 * the standing route, the fallback, or a 404 or 405. One mutex guards routes, steps, records and
 * the hook, and is let go before anything waits or calls a handler. A stop context ends delays and
 * holds, so that shutting down need not wait for them.
 */
#include "testing/scripted_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace zelvor::testing {

Answer Answer::Text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

Answer Answer::JSON(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

// Only sets a flag; answerWith closes the connection when it comes to this answer.
Answer Answer::Drop() {
  Answer a;
  a.drop = true;
  return a;
}

// ---- HeldRequest ----

bool HeldRequest::WaitArrived(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so an arrival ahead of this call is seen at once.
  return cv_.wait_for(lock, timeout.Chrono(), [&] { return arrived_; });
}

void HeldRequest::Release() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set, so releasing before the request arrives lets it straight through.
    released_ = true;
  }
  cv_.notify_all();
}

// Runs on the request's side: announces the arrival, then blocks until Release or the end of ctx.
// Returns true if it was released, even when ctx has ended too.
bool HeldRequest::hold(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    arrived_ = true;
  }
  cv_.notify_all();
  // Registered before taking mu_: OnCancel runs the callback at once when ctx has ended.
  const auto id = ctx.OnCancel([this] {
    // Without the lock, this wake-up could fall between the waiter's check of ctx.Done() and its
    // going to sleep, and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool released;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    released = released_;
  }
  // The callback captures this, so it is taken off before hold returns.
  ctx.RemoveOnCancel(id);
  return released;
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(ScriptedServerOptions options) {
  auto opts = std::move(options.server);
  // The top-level certificate and key replace whatever the nested server options held.
  opts.tls_cert_pem = std::move(options.tls_cert_pem);
  opts.tls_key_pem = std::move(options.tls_key_pem);
  server_ = std::make_unique<net::Server>(std::move(opts));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

base::Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(ScriptedServerOptions options) {
  // Copied first, because options is moved into the constructor on the next line.
  const std::string addr = options.addr;
  std::unique_ptr<ScriptedServer> s(new ScriptedServer(std::move(options)));
  // Set before Listen, so that the first connection already finds the handler. The raw pointer
  // holds as long as the server, which the object itself owns.
  s->server_->HandleFallback(
      [raw = s.get()](const net::HandlerContext& hc, const net::Request& req) {
        return raw->serve(hc, req);
      });
  if (auto r = s->server_->Listen(addr); !r) {
    return base::Unexpected(base::Errorf("start scripted server: %w", r.error()));
  }
  return s;
}

ScriptedServer::~ScriptedServer() {
  // Stopping first frees held and delayed requests. The server then goes while the mutex, routes
  // and records that its handlers use still exist.
  stop_();
  server_.reset();
}

std::string ScriptedServer::URL() const { return server_->URL(); }
std::string ScriptedServer::Addr() const { return server_->Addr(); }
int ScriptedServer::Port() const { return server_->Port(); }

void ScriptedServer::Route(std::string_view method, std::string_view path, Answer answer) {
  std::lock_guard lock(mu_);
  // Replaces an earlier route for the same method and path. A Standing holds either an answer or a
  // handler, and standing relies on that.
  routes_[{std::string(method), std::string(path)}] = Standing{std::move(answer), nullptr};
}

void ScriptedServer::Route(std::string_view method, std::string_view path, net::Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::string(method), std::string(path)}] = Standing{std::nullopt, std::move(handler)};
}

void ScriptedServer::Fallback(Answer answer) {
  std::lock_guard lock(mu_);
  fallback_ = Standing{std::move(answer), nullptr};
}

void ScriptedServer::Fallback(net::Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = Standing{std::nullopt, std::move(handler)};
}

void ScriptedServer::Once(std::string_view method, std::string_view path, Answer answer) {
  std::lock_guard lock(mu_);
  // Steps for one method and path are used in the order queued, one per request.
  steps_[{std::string(method), std::string(path)}].push_back(Step{std::move(answer), nullptr});
}

void ScriptedServer::DropNext(std::string_view method, std::string_view path) {
  Once(method, path, Answer::Drop());
}

std::shared_ptr<HeldRequest> ScriptedServer::HoldNext(std::string_view method,
                                                      std::string_view path,
                                                      std::optional<Answer> then) {
  auto held = std::make_shared<HeldRequest>();
  std::lock_guard lock(mu_);
  // Without a then answer, the released request gets the standing one. The queue shares ownership,
  // so the caller may drop its pointer.
  steps_[{std::string(method), std::string(path)}].push_back(Step{std::move(then), held});
  return held;
}

void ScriptedServer::ForgetSteps() {
  std::lock_guard lock(mu_);
  // A request that has already taken its step, held ones included, is not affected.
  steps_.clear();
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> ScriptedServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool ScriptedServer::WaitForRequests(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // Requests are recorded before they are answered, so this can return while the last one is still
  // held or delayed.
  return recorded_cv_.wait_for(lock, timeout.Chrono(), [&] { return requests_.size() >= n; });
}

void ScriptedServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::vector<RecordedRequest> ScriptedServer::TakeRequests() {
  std::lock_guard lock(mu_);
  // Reading and emptying under one lock means no request can slip in between and be lost.
  return std::exchange(requests_, {});
}

base::Result<void> ScriptedServer::Shutdown(base::Duration limit) {
  // The stop context is never renewed, so requests served during the drain do not sit out a delay
  // or hold either.
  stop_();
  return server_->Shutdown(limit);
}

void ScriptedServer::AfterServe(
    std::function<void(const net::Request&, const std::string& path)> hook) {
  std::lock_guard lock(mu_);
  after_serve_ = std::move(hook);
}

net::Response ScriptedServer::serve(const net::HandlerContext& hc, const net::Request& req) {
  net::Response answer = serveOnce(hc, req);
  std::function<void(const net::Request&, const std::string&)> after;
  {
    std::lock_guard lock(mu_);
    // Copied so that the hook runs without the lock and may itself call Route or Requests. It runs
    // before the answer is handed back to net::Server.
    after = after_serve_;
  }
  if (after) after(req, hc.Path());
  return answer;
}

net::Response ScriptedServer::serveOnce(const net::HandlerContext& hc, const net::Request& req) {
  std::optional<Step> step;
  {
    // Recording and taking the step under one lock keeps the two orders alike: the first request
    // recorded gets the first step. A step for the exact method goes before one for any method.
    std::lock_guard lock(mu_);
    requests_.push_back(RecordedRequest{req.method, hc.Path(), hc.RawQuery(), req.url, req.headers,
                                        req.body, hc.RemoteAddr(), base::Time::SystemNow()});
    for (const Key& key :
         {Key{req.method, hc.Path()}, Key{std::string(net::kAnyMethod), hc.Path()}}) {
      auto it = steps_.find(key);
      if (it != steps_.end() && !it->second.empty()) {
        step = std::move(it->second.front());
        it->second.pop_front();
        break;
      }
    }
  }
  recorded_cv_.notify_all();

  // Delays and holds end when the client leaves or when this server stops.
  auto [ctx, cancel] = base::WithCancel(hc.Ctx());
  const auto stop_id = stop_ctx_.OnCancel(cancel);
  // Runs on every return below, so the stop context does not keep a callback for a finished
  // request.
  struct Cleanup {
    const base::Context& stop;
    std::uint64_t id;
    base::CancelFunc& cancel;
    ~Cleanup() {
      stop.RemoveOnCancel(id);
      cancel();
    }
  } cleanup{stop_ctx_, stop_id, cancel};

  if (step && step->hold) {
    // False means that the client left or the server is stopping, so nobody is waiting for an
    // answer.
    if (!step->hold->hold(ctx)) {
      hc.DropConnection();
      return {};
    }
    if (step->answer) return answerWith(hc, ctx, *step->answer);
    return standing(hc, ctx, req, hc.Path());
  }
  // A step without a hold comes from Once, which always sets the answer.
  if (step) return answerWith(hc, ctx, *step->answer);
  return standing(hc, ctx, req, hc.Path());
}

net::Response ScriptedServer::standing(const net::HandlerContext& hc, const base::Context& ctx,
                                       const net::Request& req, const std::string& path) {
  std::optional<Standing> route;
  std::vector<std::string> allow;
  {
    std::lock_guard lock(mu_);
    for (const Key& key : {Key{req.method, path}, Key{std::string(net::kAnyMethod), path}}) {
      if (auto it = routes_.find(key); it != routes_.end()) {
        // A copy, so that the handler can run unlocked while a test replaces the route.
        route = it->second;
        break;
      }
    }
    // A path known under other methods gives 405 even if a fallback is set. With GET and DELETE on
    // /x, a POST gets "Allow: DELETE, GET"; the fallback serves only paths with no route at all.
    if (!route) {
      for (const auto& [key, r] : routes_) {
        if (key.second == path) allow.push_back(key.first);
      }
      if (allow.empty() && fallback_) route = fallback_;
    }
  }
  if (route) {
    if (route->handler) return route->handler(hc, req);
    return answerWith(hc, ctx, *route->answer);
  }
  Answer a = Answer::Text(allow.empty() ? 404 : 405,
                          allow.empty() ? "404 page not found\n" : "Method Not Allowed\n");
  if (!allow.empty()) {
    std::sort(allow.begin(), allow.end());
    a.headers.Set("Allow", base::Join(allow, ", "));
  }
  return answerWith(hc, ctx, a);
}

net::Response ScriptedServer::answerWith(const net::HandlerContext& hc, const base::Context& ctx,
                                         const Answer& answer) {
  // The delay comes first and so applies to dropped and raw answers too. If ctx ends during it,
  // the connection is dropped.
  if (answer.delay > base::Duration() && ctx.WaitFor(answer.delay)) {
    hc.DropConnection();
    return {};
  }
  if (answer.drop) {
    hc.DropConnection();
    return {};
  }
  if (!answer.raw.empty()) {
    hc.AnswerRaw(answer.raw);
    return {};
  }
  return answer.AsResponse();
}

net::Response Answer::AsResponse() const {
  net::Response r;
  r.status = status;
  r.headers = headers;
  r.body = body;
  return r;
}

}  // namespace zelvor::testing
