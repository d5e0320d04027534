#include "net/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/stream_internal.h"

namespace zelvor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// ---- HandlerContext ----

struct HandlerContext::State {
  base::Context ctx;
  base::CancelFunc cancel;
  std::string path;
  std::string raw_query;
  std::string target;
  std::string remote_addr;
  bool tls = false;

  enum class Action { kAnswer, kDrop, kRaw };
  // Guards action and raw: a handler may hand its context to helper threads.
  std::mutex mu;
  Action action = Action::kAnswer;
  std::string raw;
};

HandlerContext::HandlerContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
const base::Context& HandlerContext::Ctx() const { return state_->ctx; }
const std::string& HandlerContext::Path() const { return state_->path; }
const std::string& HandlerContext::RawQuery() const { return state_->raw_query; }
const std::string& HandlerContext::Target() const { return state_->target; }
const std::string& HandlerContext::RemoteAddr() const { return state_->remote_addr; }
bool HandlerContext::TLS() const { return state_->tls; }

void HandlerContext::DropConnection() const {
  std::lock_guard lock(state_->mu);
  state_->action = State::Action::kDrop;
}

void HandlerContext::AnswerRaw(std::string bytes) const {
  std::lock_guard lock(state_->mu);
  state_->action = State::Action::kRaw;
  state_->raw = std::move(bytes);
}

namespace {

// ---- helpers ----

// Go's net.SplitHostPort, limited to numeric ports.
base::Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos)
      return base::Unexpected(base::NewError("missing ']' in address"));
    host = addr.substr(1, close - 1);
    const auto rest = addr.substr(close + 1);
    if (!rest.starts_with(':')) return base::Unexpected(base::NewError("missing port in address"));
    port = rest.substr(1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Unexpected(base::NewError("missing port in address"));
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Unexpected(base::NewError("too many colons in address"));
    }
    port = addr.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Unexpected(base::Errorf("invalid port %q", port));
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

// The one address to bind for addr, refusing anything that is not loopback. "localhost" is
// resolved and every address it resolves to must be loopback (a hosts file could point it
// elsewhere); IPv4 is preferred, as Go's listener does.
base::Result<tcp::endpoint> loopbackEndpoint(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return base::Unexpected(base::Errorf("invalid listen address %q: %w", addr, hp.error()));
  const auto& [host, port] = *hp;
  const auto notLoopback = [&] {
    return base::Unexpected(
        base::Errorf("listen on %q: %w (use 127.0.0.1, [::1] or localhost)", addr, ErrNotLoopback));
  };
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!ip.is_loopback()) return notLoopback();
    return tcp::endpoint(ip, port);
  }
  if (!base::EqualFold(host, "localhost")) return notLoopback();
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return base::Unexpected(base::Errorf("resolve %q: %s", host, ec.message()));
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    if (!ep.address().is_loopback()) {
      return base::Unexpected(base::Errorf("listen on %q: localhost resolves to %s: %w", addr,
                                           ep.address().to_string(), ErrNotLoopback));
    }
    if (!chosen || (ep.address().is_v4() && !chosen->address().is_v4())) chosen = ep;
  }
  if (!chosen) return base::Unexpected(base::Errorf("resolve %q: no addresses", host));
  return *chosen;
}

Response errorResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

bool isHttpParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Handlers run here so that one that blocks never holds up the socket thread. Threads are
// started on demand, up to a maximum, and kept until the server ends.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(std::max(max, 1)) {}
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(fn));
    if (static_cast<std::size_t>(idle_) >= queue_.size()) {
      cv_.notify_one();
    } else if (static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { run(); });
    }
  }

  // Drops queued work and waits for the running work to return.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) return;
      {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
      }
      lock.lock();
    }
  }

  const int max_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopped_ = false;
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection unless a request is being read, handled or answered on it.
  virtual void closeIfIdle() = 0;
  virtual void closeNow() = 0;
  // No request is under way: the connection waits for or reads a header block, is idle
  // between requests, or is closing. Such a connection may be closed to make room.
  virtual bool evictable() const = 0;

  std::uint64_t seq = 0;  // order of accept; set once, on the socket thread
};

// The origin-form of a request target ("/path?query"): an absolute-form target
// ("http://host/path") carries it after its authority.
std::string_view originOf(std::string_view target) {
  if (const auto scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

// The path and the query (without its '?') of a request target.
std::pair<std::string, std::string> splitTarget(std::string_view target) {
  const std::string_view origin = originOf(target);
  const auto q = origin.find('?');
  if (q == std::string_view::npos) return {std::string(origin), ""};
  return {std::string(origin.substr(0, q)), std::string(origin.substr(q + 1))};
}

using Stream = internal::TcpOrTlsStream;

// Every asynchronous operation of a session completes into one of these two types, so that
// each Beast/Asio composed operation is instantiated once per stream type rather than once
// per lambda: it keeps this file's compile time down.
using IoDone = std::function<void(error_code, std::size_t)>;
using Done = std::function<void(error_code)>;

}  // namespace

HandlerContext HandlerContext::ForCall(base::Context ctx, std::string_view target,
                                       std::string remote_addr) {
  auto st = std::make_shared<State>();
  st->ctx = std::move(ctx);
  st->target = std::string(target);
  std::tie(st->path, st->raw_query) = splitTarget(st->target);
  st->remote_addr = std::move(remote_addr);
  return HandlerContext(std::move(st));
}

// ---- Server::Impl ----

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)), pool(opts.max_handler_threads) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    root_ctx = ctx;
    cancel_root = cancel;
  }

  struct Route {
    std::shared_ptr<const Handler> handler;
    int status = 0;  // 404 or 405 when there is no handler
    std::string allow;

    static Route To(std::shared_ptr<const Handler> h) { return Route{std::move(h), 0, ""}; }
  };

  Route lookup(const std::string& method, const std::string& path) {
    std::shared_lock lock(routes_mu);
    const auto it = routes.find(path);
    if (it == routes.end()) {
      if (fallback) return Route::To(fallback);
      return Route{nullptr, 404, ""};
    }
    const auto& methods = it->second;
    if (auto m = methods.find(method); m != methods.end()) return Route::To(m->second);
    if (method == "HEAD") {
      if (auto m = methods.find("GET"); m != methods.end()) return Route::To(m->second);
    }
    if (auto m = methods.find(std::string(kAnyMethod)); m != methods.end())
      return Route::To(m->second);
    std::vector<std::string> allow;
    for (const auto& [name, h] : methods) allow.push_back(name);
    if (methods.contains("GET") && !methods.contains("HEAD")) allow.push_back("HEAD");
    std::sort(allow.begin(), allow.end());
    return Route{nullptr, 405, base::Join(allow, ", ")};
  }

  void addActive() {
    std::lock_guard lock(mu);
    ++active;
  }
  void removeActive() {
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
  }

  // Runs fn on the socket thread and waits for it.
  void runOnIo(std::function<void()> fn) {
    if (std::this_thread::get_id() == io_thread.get_id()) {
      fn();
      return;
    }
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void doAccept();
  void onAccept(error_code ec, tcp::socket socket);
  // Brings the open connections down to cap by closing the oldest one other than fresh that
  // has no request under way; false when there is none to close.
  bool makeRoom(const SessionBase* fresh, std::size_t cap);
  void registerSession(const std::shared_ptr<SessionBase>& s) { sessions[s.get()] = s; }
  void unregisterSession(SessionBase* s) { sessions.erase(s); }
  template <class F>
  void forEachSession(F f) {
    std::vector<std::shared_ptr<SessionBase>> live;
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) f(*s);
  }

  const ServerOptions opts;
  base::Context root_ctx;  // parent of every handler's context
  base::CancelFunc cancel_root;

  std::shared_mutex routes_mu;  // guards routes and fallback
  std::map<std::string, std::map<std::string, std::shared_ptr<const Handler>>> routes;
  std::shared_ptr<const Handler> fallback;

  std::mutex mu;  // guards state, active, addr, port and url
  std::condition_variable cv;
  enum class State { kNew, kServing, kClosed } state = State::kNew;
  int active = 0;  // requests being read, handled or answered
  std::string addr;
  int port = 0;
  std::string url;  // immutable once serving: sessions read it without the lock
  std::atomic<bool> shutting_down{false};

  WorkerPool pool;
  std::optional<ssl::context> ssl_ctx;
  // Socket-thread state. Declared before ioc so that it outlives handlers destroyed with it.
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::uint64_t accepted = 0;  // connections accepted so far: the next session's seq
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
};

namespace {

// One connection. Every member is touched only on the socket thread, except what the handler
// gets through its HandlerContext::State.
class Session : public SessionBase {
  static constexpr std::size_t kReadChunk = 16 * 1024;
  // The bounds of the drain after a last answer (gracefulClose): the longest pause of a client
  // still sending, the most it may send, the longest the drain lasts.
  static constexpr base::Duration kDrainIdle = base::Second;
  static constexpr std::size_t kDrainLimit = 64 << 20;
  static constexpr base::Duration kDrainFor = 10 * base::Second;

 public:
  Session(Server::Impl* srv, tcp::socket socket, std::string remote)
      : srv_(srv),
        stream_(srv->ssl_ctx ? Stream(std::move(socket), *srv->ssl_ctx)
                             : Stream(std::move(socket))),
        timer_(srv->ioc),
        remote_(std::move(remote)) {}

  void start() {
    armTimer(srv_->opts.header_read_timeout);
    if (stream_.tls()) {
      stream_.async_handshake(ssl::stream_base::server, Done([self = self()](error_code ec) {
                                if (self->closed_) return;
                                if (ec) return self->closeNow();
                                self->readNext(true);
                              }));
    } else {
      readNext(true);
    }
  }

  void closeIfIdle() override {
    if (stage_ != Stage::kActive) closeNow();
  }

  bool evictable() const override {
    return !closed_ && !handling_ && (stage_ != Stage::kActive || reading_header_);
  }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    ++timer_gen_;
    timer_.cancel();
    error_code ec;
    auto& sock = stream_.socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (hstate_) hstate_->cancel();
    if (!handling_) finishRequest();
    srv_->unregisterSession(this);
  }

 private:
  enum class Stage { kNew, kIdle, kActive, kClosing };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  tcp::socket& socket() { return stream_.socket(); }

  // A deadline that closes the connection. Re-arming or disarming bumps the generation, so a
  // timer that already fired but whose handler has not yet run does nothing.
  void armTimer(base::Duration d) {
    const auto gen = ++timer_gen_;
    timer_.expires_after(d.Chrono());
    timer_.async_wait(Done([weak = weak_from_this(), gen](error_code ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      auto* self = static_cast<Session*>(s.get());
      if (self->timer_gen_ == gen) self->closeNow();
    }));
  }
  void disarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  // Waits for the first bytes of the next request. The first request's header deadline runs
  // from the accept; a kept-alive connection's from the first byte, with only the idle limit
  // before it.
  void readNext(bool first) {
    if (closed_) return;
    if (srv_->shutting_down) return closeNow();
    stage_ = first ? Stage::kNew : Stage::kIdle;
    if (!first) {
      if (srv_->opts.idle_timeout > base::Duration()) {
        armTimer(srv_->opts.idle_timeout);
      } else {
        disarmTimer();
      }
    }
    if (buffer_.size() > 0) return beginRequest(first);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            IoDone([self = self(), first](error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (self->closed_) return;
                              if (ec && n == 0) return self->closeNow();
                              self->beginRequest(first);
                            }));
  }

  void beginRequest(bool first) {
    stage_ = Stage::kActive;
    counted_ = true;
    srv_->addActive();
    if (!first) armTimer(srv_->opts.header_read_timeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        srv_->opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The body's limit is set once the header block has passed its checks, so that a request
    // the header check refuses is refused as such whatever length it declares.
    parser_->body_limit(boost::none);
    reading_header_ = true;
    http::async_read_header(
        stream_, buffer_, *parser_,
        IoDone([self = self()](error_code ec, std::size_t) { self->onHeader(ec); }));
  }

  void onHeader(error_code ec) {
    reading_header_ = false;
    if (closed_) return;
    disarmTimer();
    if (ec) return onReadError(ec);
    if (auto refusal = refuseBeforeBody()) return answerBeforeBody(std::move(*refusal));
    if (parser_->is_done()) return dispatch();
    parser_->body_limit(srv_->opts.max_body_bytes);
    if (srv_->opts.body_read_timeout > base::Duration()) armTimer(srv_->opts.body_read_timeout);
    const auto& req = parser_->get();
    if (base::EqualFold(req[http::field::expect], "100-continue")) {
      static const auto kContinue =
          std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      writeBytes(kContinue, [self = self()](error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // The answer to give instead of reading the body and running a handler: an unknown path or
  // method while a body is pending, the header check's own answer, or a declared body over the
  // limit. nullopt lets the request go on.
  std::optional<Response> refuseBeforeBody() {
    const auto& msg = parser_->get();
    const bool pending = !parser_->is_done();
    const auto& check = srv_->opts.header_check;
    if (!pending && !check) return std::nullopt;
    const std::string path = splitTarget(msg.target()).first;
    const std::string method(msg.method_string());
    const auto route = srv_->lookup(method, path);
    if (!route.handler) {
      if (!pending) return std::nullopt;  // dispatch answers it and keeps the connection
      return notRouted(route);
    }
    if (check) {
      Request req;
      req.method = method;
      // An absolute-form target stays as sent: the check judges the authority it names.
      const std::string_view target = msg.target();
      req.url = originOf(target).data() == target.data() ? srv_->url + std::string(target)
                                                         : std::string(target);
      for (const auto& field : msg) {
        req.headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      if (auto answer = check(req)) return answer;
    }
    if (const auto declared = parser_->content_length();
        pending && declared && *declared > srv_->opts.max_body_bytes) {
      return errorResponse(413, "request body too large");
    }
    return std::nullopt;
  }

  static Response notRouted(const Server::Impl::Route& route) {
    auto r = errorResponse(route.status,
                           route.status == 404 ? "404 page not found" : "Method Not Allowed");
    if (!route.allow.empty()) r.headers.Set("Allow", route.allow);
    return r;
  }

  // Answers a request refused before its body was read. A body still unread closes the
  // connection after the answer: it is never read into memory.
  void answerBeforeBody(Response resp) {
    const auto& msg = parser_->get();
    is_head_ = msg.method() == http::verb::head;
    const bool close = base::EqualFold(base::TrimSpace(resp.headers.Get("Connection")), "close");
    const bool keep_alive = parser_->is_done() && msg.keep_alive() && !close;
    parser_.reset();
    answer(std::move(resp), keep_alive, is_head_);
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     IoDone([self = self()](error_code ec, std::size_t) {
                       if (self->closed_) return;
                       self->disarmTimer();  // the body's deadline, if any
                       if (ec) return self->onReadError(ec);
                       self->dispatch();
                     }));
  }

  void onReadError(error_code ec) {
    if (ec == http::error::header_limit) {
      return answer(errorResponse(431, "431 Request Header Fields Too Large"), false, false);
    }
    if (ec == http::error::body_limit) {
      return answer(errorResponse(413, "request body too large"), false, false);
    }
    if (isHttpParseError(ec)) return answer(errorResponse(400, "400 Bad Request"), false, false);
    closeNow();
  }

  void dispatch() {
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    is_head_ = msg.method() == http::verb::head;

    auto st = std::make_shared<HandlerContext::State>();
    st->target = std::string(msg.target());
    const std::string_view origin = originOf(st->target);
    std::tie(st->path, st->raw_query) = splitTarget(st->target);
    st->remote_addr = remote_;
    st->tls = stream_.tls();

    Request req;
    req.method = std::string(msg.method_string());
    req.url = srv_->url + std::string(origin);
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    parser_.reset();

    auto route = srv_->lookup(req.method, st->path);
    if (!route.handler) return answer(notRouted(route), keep_alive_, false);

    auto [ctx, cancel] = base::WithCancel(srv_->root_ctx);
    st->ctx = ctx;
    st->cancel = cancel;
    hstate_ = st;
    handling_ = true;
    watchDisconnect();
    srv_->pool.Post([self = self(), handler = route.handler, st, req = std::move(req)] {
      Response resp = runHandler(*handler, st, req);
      auto* srv = self->srv_;
      asio::post(srv->ioc, [self, st, resp = std::move(resp)]() mutable {
        self->onHandled(std::move(resp), st);
      });
    });
  }

  static Response runHandler(const Handler& handler,
                             const std::shared_ptr<HandlerContext::State>& st, const Request& req) {
    std::string failure;
    try {
      return handler(HandlerContext(st), req);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    base::Logf("http: handler for %s %s failed: %s", req.method, st->path, failure);
    std::lock_guard lock(st->mu);
    st->action = HandlerContext::State::Action::kAnswer;
    return errorResponse(500, "internal server error");
  }

  // While the handler runs, a plain connection is watched for the client's departure so that
  // the handler's context can end (a fake that holds a request must not outlive its client).
  // Bytes that arrive instead (a pipelined request) stop the watch and stay unread.
  void watchDisconnect() {
    if (stream_.tls()) return;
    const auto gen = ++watch_gen_;
    socket().async_wait(
        tcp::socket::wait_read, Done([self = self(), gen](error_code ec) {
          if (ec || self->closed_ || !self->handling_ || self->watch_gen_ != gen) return;
          char c;
          const auto n = ::recv(self->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return self->watchDisconnect();
          }
          self->closeNow();
        }));
  }

  void onHandled(Response resp, const std::shared_ptr<HandlerContext::State>& st) {
    handling_ = false;
    if (st->cancel) st->cancel();
    hstate_.reset();
    if (closed_) return finishRequest();
    if (!stream_.tls()) {
      ++watch_gen_;
      error_code ec;
      socket().cancel(ec);
    }
    HandlerContext::State::Action action;
    std::string raw;
    {
      std::lock_guard lock(st->mu);
      action = st->action;
      raw = std::move(st->raw);
    }
    switch (action) {
      case HandlerContext::State::Action::kDrop:
        return closeNow();
      case HandlerContext::State::Action::kRaw: {
        writeBytes(std::make_shared<const std::string>(std::move(raw)),
                   [self = self()](error_code, std::size_t) {
                     self->finishRequest();
                     self->gracefulClose();
                   });
        return;
      }
      case HandlerContext::State::Action::kAnswer:
        break;
    }
    const bool close = base::EqualFold(base::TrimSpace(resp.headers.Get("Connection")), "close");
    answer(std::move(resp), keep_alive_ && !close, is_head_);
  }

  void answer(Response resp, bool keep_alive, bool head) {
    if (closed_) return finishRequest();
    keep_alive = keep_alive && !srv_->shutting_down;
    int status = resp.status == 0 ? 200 : resp.status;
    if (status < 100 || status > 999) {
      base::Logf("http: handler answered invalid status %d", status);
      resp = errorResponse(500, "internal server error");
      status = 500;
    }
    // The answer is serialized here, in one buffer, rather than through Beast's serializer:
    // one write per answer, and one write operation to instantiate.
    std::string reason = resp.reason;
    if (reason.empty()) {
      reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
      if (reason == "<unknown-status>") reason = "status code " + std::to_string(status);
    }
    auto out = std::make_shared<std::string>();
    out->reserve(256 + resp.body.size());
    *out += "HTTP/1.1 " + std::to_string(status) + " ";
    appendSanitized(out.get(), reason);
    *out += "\r\n";
    bool has_date = false;
    bool has_type = false;
    for (const auto& [name, value] : resp.headers.All()) {
      if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
          base::EqualFold(name, "Connection") || name.empty() ||
          name.find_first_of(" \t\r\n:") != std::string::npos) {
        continue;
      }
      has_date = has_date || base::EqualFold(name, "Date");
      has_type = has_type || base::EqualFold(name, "Content-Type");
      *out += name;
      *out += ": ";
      appendSanitized(out.get(), value);
      *out += "\r\n";
    }
    if (!has_date) *out += "Date: " + base::FormatHTTPDate(base::Time::SystemNow()) + "\r\n";
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (bodiless) resp.body.clear();
    if (!resp.body.empty() && !has_type) *out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!bodiless) *out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!keep_alive) *out += "Connection: close\r\n";
    *out += "\r\n";
    if (!head) *out += resp.body;
    stage_ = Stage::kActive;

    writeBytes(std::move(out), [self = self(), keep_alive](error_code ec, std::size_t) {
      self->finishRequest();
      if (self->closed_) return;
      if (ec) return self->closeNow();
      if (!keep_alive || self->srv_->shutting_down) return self->gracefulClose();
      self->readNext(false);
    });
  }

  // Header values may not carry line breaks (a handler must not be able to inject fields).
  static void appendSanitized(std::string* out, std::string_view v) {
    for (char c : v) *out += (c == '\r' || c == '\n') ? ' ' : c;
  }

  void writeBytes(std::shared_ptr<const std::string> bytes, IoDone done) {
    const auto buf = asio::buffer(*bytes);
    asio::async_write(stream_, buf,
                      IoDone([bytes = std::move(bytes), done = std::move(done)](
                                 error_code ec, std::size_t n) { done(ec, n); }));
  }

  // Ends the connection after a last answer without losing it: closing a socket that still
  // has unread request bytes makes the kernel send a reset, which can destroy the answer in
  // flight (a 413 for a body we did not read), and fails the client's write before it reads the
  // answer. So half-close, drain while the client is still sending, then close.
  void gracefulClose() {
    if (closed_) return;
    stage_ = Stage::kClosing;
    drainUntil_ = std::chrono::steady_clock::now() + kDrainFor.Chrono();
    armTimer(kDrainIdle);
    if (stream_.tls()) {
      stream_.async_shutdown(Done([self = self()](error_code) { self->closeNow(); }));
    } else {
      error_code ec;
      socket().shutdown(tcp::socket::shutdown_send, ec);
      drain();
    }
  }

  // Reads and drops what the client still sends, for as long as it keeps sending, whatever its
  // speed: a refused body of any size the user interface could send is read to its end, so that
  // the client's write completes and it reads the answer. Within a bound: a client that goes
  // quiet for kDrainIdle, or streams past kDrainLimit or kDrainFor, is left to wait for the
  // close, so a client that streams without end costs no more than that.
  void drain() {
    if (drained_ >= kDrainLimit || std::chrono::steady_clock::now() >= drainUntil_) return;
    auto scratch = std::make_shared<std::array<char, 16 * 1024>>();
    socket().async_read_some(asio::buffer(*scratch),
                             IoDone([self = self(), scratch](error_code ec, std::size_t n) {
                               if (self->closed_) return;
                               if (ec) return self->closeNow();
                               self->drained_ += n;
                               self->armTimer(kDrainIdle);
                               self->drain();
                             }));
  }

  void finishRequest() {
    if (!counted_) return;
    counted_ = false;
    srv_->removeActive();
  }

  Server::Impl* const srv_;
  Stream stream_;
  asio::steady_timer timer_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HandlerContext::State> hstate_;  // the running handler's, if any
  Stage stage_ = Stage::kNew;
  std::uint64_t timer_gen_ = 0;
  std::uint64_t watch_gen_ = 0;
  bool closed_ = false;
  bool counted_ = false;   // this connection's request is in Impl::active
  bool handling_ = false;  // a handler runs for it on the pool
  bool keep_alive_ = false;
  bool is_head_ = false;
  bool reading_header_ = false;  // a header block is being read
  std::size_t drained_ = 0;      // bytes dropped while closing
  std::chrono::steady_clock::time_point drainUntil_;  // no more is dropped after it
};

}  // namespace

void Server::Impl::doAccept() {
  acceptor.async_accept(
      [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (!acceptor.is_open() || shutting_down) return;
  if (ec) {
    // Running out of descriptors or memory passes; wait a little and go on, as Go's server does.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec == asio::error::interrupted) {
      base::Logf("http: accept error: %s; retrying", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](error_code e) {
        if (!e) doAccept();
      });
      return;
    }
    const auto err = base::Errorf("accept on %s: %s", addr, ec.message());
    if (opts.on_serve_error) opts.on_serve_error(err);
    return;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto remote_ep = socket.remote_endpoint(ignored);
  std::string remote = ignored ? std::string() : internal::FormatEndpoint(remote_ep);
  auto s = std::make_shared<Session>(this, std::move(socket), std::move(remote));
  s->seq = ++accepted;
  registerSession(s);
  const auto cap = static_cast<std::size_t>(std::max(opts.max_connections, 0));
  if (cap > 0 && sessions.size() > cap && !makeRoom(s.get(), cap)) {
    s->closeNow();  // every other connection has a request under way
  } else {
    s->start();
  }
  doAccept();
}

bool Server::Impl::makeRoom(const SessionBase* fresh, std::size_t cap) {
  std::shared_ptr<SessionBase> oldest;
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto s = it->second.lock();
    if (s == nullptr) {
      it = sessions.erase(it);
      continue;
    }
    if (s.get() != fresh && s->evictable() && (oldest == nullptr || s->seq < oldest->seq)) {
      oldest = std::move(s);
    }
    ++it;
  }
  if (sessions.size() <= cap) return true;
  if (oldest == nullptr) return false;
  oldest->closeNow();
  return true;
}

// ---- Server ----

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  (void)Shutdown(base::Duration());
  impl_->cancel_root();
  impl_->pool.Stop();
  if (impl_->io_thread.joinable()) {
    impl_->runOnIo([this] { impl_->forEachSession([](SessionBase& s) { s.closeNow(); }); });
    impl_->work.reset();
    impl_->ioc.stop();
    impl_->io_thread.join();
  }
}

void Server::Handle(std::string_view method, std::string_view path, Handler handler) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->routes[std::string(path)][std::string(method)] =
      std::make_shared<const Handler>(std::move(handler));
}

void Server::HandleFallback(Handler handler) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->fallback = std::make_shared<const Handler>(std::move(handler));
}

base::Result<void> Server::Listen(std::string_view addr) {
  auto& im = *impl_;
  std::lock_guard lock(im.mu);
  if (im.state != Impl::State::kNew) {
    return base::Unexpected(base::Errorf("listen on %q: %w", addr, ErrServerClosed));
  }
  auto ep = loopbackEndpoint(addr);
  if (!ep) return base::Unexpected(ep.error());

  const bool tls = !im.opts.tls_cert_pem.empty() || !im.opts.tls_key_pem.empty();
  if (tls) {
    im.ssl_ctx.emplace(ssl::context::tls_server);
    im.ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
    error_code ec;
    im.ssl_ctx->use_certificate_chain(asio::buffer(im.opts.tls_cert_pem), ec);
    if (ec) {
      im.ssl_ctx.reset();
      return base::Unexpected(base::Errorf("load TLS certificate: %s", ec.message()));
    }
    im.ssl_ctx->use_private_key(asio::buffer(im.opts.tls_key_pem), ssl::context::pem, ec);
    if (ec) {
      im.ssl_ctx.reset();
      return base::Unexpected(base::Errorf("load TLS private key: %s", ec.message()));
    }
  }

  error_code ec;
  const auto fail = [&](std::string_view step) {
    error_code ignored;
    im.acceptor.close(ignored);
    return base::Unexpected(
        base::Errorf("listen tcp %s: %s: %s", internal::FormatEndpoint(*ep), step, ec.message()));
  };
  im.acceptor.open(ep->protocol(), ec);
  if (ec) return fail("socket");
  im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  im.acceptor.bind(*ep, ec);
  if (ec) return fail("bind");
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = im.acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");

  im.addr = internal::FormatEndpoint(local);
  im.port = local.port();
  im.url = (tls ? "https://" : "http://") + im.addr;
  im.state = Impl::State::kServing;
  im.work.emplace(im.ioc.get_executor());
  im.io_thread = std::thread([&im] {
    for (;;) {
      try {
        im.ioc.run();
        return;
      } catch (const std::exception& e) {
        base::Logf("http: server loop: %s", e.what());
      }
    }
  });
  asio::post(im.ioc, [&im] { im.doAccept(); });
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string Server::URL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->url;
}

base::Result<void> Server::Shutdown(base::Duration limit) {
  auto& im = *impl_;
  bool first = false;
  {
    std::lock_guard lock(im.mu);
    if (im.state == Impl::State::kNew) {
      im.state = Impl::State::kClosed;
      return {};
    }
    first = im.state == Impl::State::kServing;
    im.state = Impl::State::kClosed;
  }
  im.shutting_down = true;
  if (first) {
    im.runOnIo([&im] {
      error_code ignored;
      im.acceptor.close(ignored);
      im.accept_retry.cancel();
      im.forEachSession([](SessionBase& s) { s.closeIfIdle(); });
    });
  }
  int left = 0;
  {
    std::unique_lock lock(im.mu);
    im.cv.wait_for(lock, std::max(limit, base::Duration()).Chrono(),
                   [&] { return im.active == 0; });
    left = im.active;
  }
  if (left == 0) return {};
  im.runOnIo([&im] { im.forEachSession([](SessionBase& s) { s.closeNow(); }); });
  im.cancel_root();
  return base::Unexpected(base::Errorf("shutdown: %d request(s) still in flight after %v: %w", left,
                                       limit, base::ErrDeadlineExceeded));
}

}  // namespace zelvor::net
