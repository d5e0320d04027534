/*
 * Runs a WebSocket server on one background thread, which plays a script to each client that
 * connects and carries out further actions sent by the test. An accepted socket becomes a Session:
 * optional TLS handshake, HTTP upgrade request, refusal or acceptance, then a read loop beside a
 * queue of writes. Session state belongs to the socket thread, so test threads reach it only by
 * posting to the io_context. Results travel back under Impl::mu and Link::mu with their condition
 * variables. Pending handlers keep a Session alive, so the destructor closes them all and drains
 * the io_context before Impl is freed.
 */
#include "testing/ws_server.h"

#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"
#include "net/stream_internal.h"

namespace zelvor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

WsAction WsAction::Text(std::string data) { return WsAction{Kind::kText, std::move(data), 1000}; }
WsAction WsAction::Binary(std::string data) {
  return WsAction{Kind::kBinary, std::move(data), 1000};
}
// For a close, data carries the reason text; the other kinds leave code at 1000, which is not read
// for them.
WsAction WsAction::Close(int code, std::string reason) {
  return WsAction{Kind::kClose, std::move(reason), code};
}
WsAction WsAction::Drop() { return WsAction{Kind::kDrop, "", 1000}; }

namespace {

// Lets Link and Impl, defined before Session, refer to a session without knowing its type. Both
// calls touch unguarded session state and so must run on the socket thread.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void enqueue(WsAction action) = 0;  // socket thread
  virtual void closeNow() = 0;                // socket thread
};

}  // namespace

// Outlives the session it points to; `alive` turns false when the session is destroyed, which
// always happens before the io_context goes (the server drains it before it ends).
struct WsConnection::Link {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool alive = true;
  bool closed = false;
  std::weak_ptr<SessionBase> session;
  asio::io_context* ioc = nullptr;
};

WsConnection::WsConnection(WsHandshake handshake, std::shared_ptr<Link> link)
    : handshake_(std::move(handshake)), link_(std::move(link)) {}

// The action is dropped silently once the connection has closed. The lock covers both the check
// and the post: ~Session needs the same mutex to clear alive, so the io_context can't disappear in
// between. The posted handler owns the session until the action is queued.
void WsConnection::Send(WsAction action) {
  std::lock_guard lock(link_->mu);
  if (!link_->alive || link_->closed) return;
  auto s = link_->session.lock();
  if (!s) return;
  asio::post(*link_->ioc,
             [s, action = std::move(action)]() mutable { s->enqueue(std::move(action)); });
}

// Works after the session is gone, because the link is shared and outlives it. On a time-out it
// returns the state at that moment.
bool WsConnection::WaitClosed(base::Duration timeout) const {
  std::unique_lock lock(link_->mu);
  return link_->cv.wait_for(lock, timeout.Chrono(), [&] { return link_->closed; });
}

struct WsServer::Impl {
  explicit Impl(WsServerOptions o) : opts(std::move(o)) {}

  void doAccept();
  void onConnection(const std::shared_ptr<WsConnection>& conn) {
    {
      std::lock_guard lock(mu);
      waiting.push_back(conn);
    }
    cv.notify_all();
  }

  const WsServerOptions opts;
  std::optional<ssl::context> ssl_ctx;

  mutable std::mutex mu;  // guards everything below up to the io objects
  std::condition_variable cv;
  std::vector<WsAction> script;
  int refuse_status = 0;
  std::string refuse_body;
  std::vector<WsHandshake> handshakes;
  std::deque<std::shared_ptr<WsConnection>> waiting;
  std::string addr;
  int port = 0;

  // Socket thread only.
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  bool stopping = false;

  // Declared before the acceptor, because members are destroyed in reverse order and the acceptor
  // needs its io_context until its own end.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
};

namespace {

using Stream = net::internal::TcpOrTlsStream;

// One client connection. Each asynchronous operation captures a shared pointer to the session, so
// it lives as long as something is pending and is destroyed when the last handler has gone; Impl
// keeps only weak pointers.
class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(WsServer::Impl* srv, tcp::socket socket, std::string remote)
      : srv_(srv),
        wsp_(makeStream(srv, std::move(socket))),
        ws_(*wsp_),
        remote_(std::move(remote)) {
    link_->ioc = &srv->ioc;
  }

  ~Session() override {
    {
      std::lock_guard lock(link_->mu);
      link_->alive = false;
      // Set here as well as in closeNow, so a waiter in WaitClosed wakes up even if the session
      // ends without closeNow.
      link_->closed = true;
    }
    link_->cv.notify_all();
  }

  // Separate from the constructor, because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    link_->session = this->shared_from_this();
    srv_->sessions[this] = this->shared_from_this();
    if (ws_.next_layer().tls()) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](error_code ec) {
                                         if (ec) return self->closeNow();
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void enqueue(WsAction action) override {
    if (ended_) return;
    queue_.push_back(std::move(action));
    // Before the handshake is done the action just waits in the queue. While a write is running
    // its completion handler takes the next one, so nothing is started here.
    if (open_ && !writing_) writeNext();
  }

  void closeNow() override {
    // Several handlers can fail for the same connection, such as a read and a write; only the
    // first call has an effect.
    if (ended_) return;
    ended_ = true;
    error_code ec;
    auto& s = ws_.next_layer().socket();
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    // Removes only the map entry. The object itself stays until the handlers aborted by the close
    // have run.
    srv_->sessions.erase(this);
    {
      std::lock_guard lock(link_->mu);
      link_->closed = true;
    }
    link_->cv.notify_all();
  }

 private:
  // Static, because it runs in the constructor's initialiser list, before the other members exist.
  static std::unique_ptr<websocket::stream<Stream>> makeStream(WsServer::Impl* srv,
                                                               tcp::socket socket) {
    if (srv->ssl_ctx) {
      return std::make_unique<websocket::stream<Stream>>(std::move(socket), *srv->ssl_ctx);
    }
    return std::make_unique<websocket::stream<Stream>>(std::move(socket));
  }

  void readRequest() {
    http::async_read(ws_.next_layer(), buffer_, req_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       self->onRequest();
                     });
  }

  // Decides the fate of the connection. The handshake is recorded first, so refused ones and
  // requests that are no upgrade show up in Handshakes too. Settings are copied in one locked
  // step, so a change made by the test counts from the next request on.
  void onRequest() {
    WsHandshake hs;
    hs.target = std::string(req_.target());
    for (const auto& f : req_) hs.headers.Add(std::string(f.name_string()), std::string(f.value()));
    hs.remote_addr = remote_;
    int refuse = 0;
    std::string refuse_body;
    std::vector<WsAction> script;
    {
      std::lock_guard lock(srv_->mu);
      srv_->handshakes.push_back(hs);
      refuse = srv_->refuse_status;
      refuse_body = srv_->refuse_body;
      script = srv_->script;
    }
    srv_->cv.notify_all();
    if (refuse != 0 || !websocket::is_upgrade(req_)) {
      // A refusal set by the test wins over the 400 for a request that isn't an upgrade.
      const int status = refuse != 0 ? refuse : 400;
      const std::string body = refuse != 0 ? refuse_body : "not a websocket upgrade\n";
      auto res = std::make_shared<std::string>(base::Sprintf(
          "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
          "Connection: close\r\n\r\n%s",
          status, std::string(http::obsolete_reason(static_cast<http::status>(status))),
          body.size(), body));
      // The handler holds res because asio::buffer only points at the text, which must last until
      // the write completes. The connection closes whether or not the write worked.
      asio::async_write(
          ws_.next_layer(), asio::buffer(*res),
          [self = this->shared_from_this(), res](error_code, std::size_t) { self->closeNow(); });
      return;
    }
    // Has to be set before async_accept, which negotiates it. Messages are compressed only if the
    // client offered the extension as well.
    if (srv_->opts.compression) {
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws_.set_option(pmd);
    }
    // Queued before the accept, so the script goes out ahead of anything the test sends through
    // the WsConnection, which it gets only later.
    for (auto& a : script) queue_.push_back(std::move(a));
    ws_.async_accept(req_, [self = this->shared_from_this(), hs](error_code ec) {
      if (ec) return self->closeNow();
      self->open_ = true;
      // The test can call Send from here on, but its action is posted to this same thread and so
      // runs after this handler has finished.
      self->srv_->onConnection(std::make_shared<WsConnection>(hs, self->link_));
      self->readLoop();
      if (!self->writing_ && !self->queue_.empty()) self->writeNext();
    });
  }

  // Reads and discards what the client sends, so that pings and close frames are answered.
  void readLoop() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      // Emptied after each message, otherwise the buffer would grow with everything the client
      // sends.
      self->rbuf_.consume(self->rbuf_.size());
      if (ec) return self->closeNow();
      self->readLoop();
    });
  }

  // Sends one action at a time, since a WebSocket stream allows only one write in progress. Each
  // completion starts the next, until the queue is empty; later actions are started by enqueue.
  void writeNext() {
    if (ended_ || queue_.empty()) return;
    writing_ = true;
    // Shared with the completion handler, because the buffer passed to async_write points into the
    // action's data and doesn't own it.
    auto action = std::make_shared<WsAction>(std::move(queue_.front()));
    queue_.pop_front();
    // The size has a default so that the close handler, which gets only an error code, can use the
    // same lambda.
    auto done = [self = this->shared_from_this(), action](error_code ec, std::size_t = 0) {
      self->writing_ = false;
      if (ec) return self->closeNow();
      self->writeNext();
    };
    switch (action->kind) {
      case WsAction::Kind::kText:
      case WsAction::Kind::kBinary:
        // Chooses the frame type for the next message; it stays set on the stream, so it is set
        // for each one.
        ws_.text(action->kind == WsAction::Kind::kText);
        ws_.async_write(asio::buffer(action->data), done);
        return;
      case WsAction::Kind::kClose:
        // Sends a close frame with code and reason, a proper WebSocket close, unlike the drop
        // below, which cuts the TCP connection without one.
        ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(action->code), action->data),
            [done](error_code ec) { done(ec); });
        return;
      case WsAction::Kind::kDrop:
        // Nothing is written for a drop, so no completion handler will clear the flag. Actions
        // still in the queue are never sent, since closeNow marks the session as ended.
        writing_ = false;
        closeNow();
        return;
    }
  }

  WsServer::Impl* const srv_;
  // Must stay declared before ws_, which refers to the object it owns: members are initialised in
  // the order of their declaration.
  const std::unique_ptr<websocket::stream<Stream>> wsp_;
  websocket::stream<Stream>& ws_;
  const std::string remote_;
  std::shared_ptr<WsConnection::Link> link_ = std::make_shared<WsConnection::Link>();
  beast::flat_buffer buffer_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  std::deque<WsAction> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace

void WsServer::Impl::doAccept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    // Checked before the error, because closing the acceptor completes the pending accept with
    // one, and that must not start another accept.
    if (stopping || !acceptor.is_open()) return;
    // One failed accept doesn't stop the server; it goes on to the next client.
    if (ec) return doAccept();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto ep = socket.remote_endpoint(ignored);
    // The client may already be gone, in which case there is no remote endpoint and the address
    // stays empty.
    std::string remote = ignored ? "" : net::internal::FormatEndpoint(ep);
    std::make_shared<Session>(this, std::move(socket), std::move(remote))->start();
    doAccept();
  });
}

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Everything that can report an error runs before the thread starts, so an early return only has
// to destroy Impl. The address and port are stored before the thread starts as well.
base::Result<std::unique_ptr<WsServer>> WsServer::Start(WsServerOptions options) {
  auto im = std::make_unique<Impl>(std::move(options));
  const bool tls = !im->opts.tls_cert_pem.empty();
  error_code ec;
  if (tls) {
    im->ssl_ctx.emplace(ssl::context::tls_server);
    im->ssl_ctx->use_certificate_chain(asio::buffer(im->opts.tls_cert_pem), ec);
    if (ec) return base::Unexpected(base::Errorf("ws server: certificate: %s", ec.message()));
    im->ssl_ctx->use_private_key(asio::buffer(im->opts.tls_key_pem), ssl::context::pem, ec);
    if (ec) return base::Unexpected(base::Errorf("ws server: key: %s", ec.message()));
  }
  // Port 0 lets the system choose a free port, which is read back from local_endpoint once the
  // socket is bound.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im->acceptor.open(ep.protocol(), ec);
  if (!ec) im->acceptor.bind(ep, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Unexpected(base::Errorf("ws server: listen: %s", ec.message()));
  const auto local = im->acceptor.local_endpoint();
  im->addr = net::internal::FormatEndpoint(local);
  im->port = local.port();
  // Without the work guard run() would return as soon as it found nothing to do, possibly before
  // the first accept is posted.
  im->work.emplace(im->ioc.get_executor());
  // Impl stays at the same heap address when its unique_ptr moves into the WsServer, so the thread
  // may keep this pointer.
  auto* raw = im.get();
  im->io_thread = std::thread([raw] { raw->ioc.run(); });
  asio::post(im->ioc, [raw] { raw->doAccept(); });
  return std::unique_ptr<WsServer>(new WsServer(std::move(im)));
}

WsServer::~WsServer() {
  auto* im = impl_.get();
  // Acceptor and sessions belong to the socket thread, so they are closed there rather than from
  // the destructor's thread.
  asio::post(im->ioc, [im] {
    im->stopping = true;
    error_code ignored;
    im->acceptor.close(ignored);
    // closeNow erases its session from the map, which would break a loop over the map itself. The
    // strong pointers also keep the sessions alive while they are being closed.
    std::vector<std::shared_ptr<SessionBase>> live;
    for (auto& [p, w] : im->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->closeNow();
  });
  // Let the aborted operations finish so that every session is gone before the io_context.
  im->work.reset();
  // run() returns once the last aborted handler has finished, so after the join no other thread
  // uses Impl and it can be freed.
  im->io_thread.join();
}

// Reads ssl_ctx without the lock, as it is set only in Start, before the server is handed out.
std::string WsServer::URL() const { return (impl_->ssl_ctx ? "wss://" : "ws://") + Addr(); }

std::string WsServer::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

int WsServer::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

// Replaces the whole script. Sessions take their copy when their request arrives, so connections
// already open keep the old one.
void WsServer::OnConnect(std::vector<WsAction> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

// Any status other than 0 refuses the handshakes that follow; 0 lets them through again. Open
// connections are not affected.
void WsServer::RefuseHandshakes(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
  impl_->refuse_body = std::move(body);
}

// Hands out accepted connections from the oldest on, each one once. A connection that arrived
// before the call is returned at once; null means that none came in time.
std::shared_ptr<WsConnection> WsServer::WaitConnection(base::Duration timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout.Chrono(), [&] { return !impl_->waiting.empty(); })) {
    return nullptr;
  }
  auto c = impl_->waiting.front();
  impl_->waiting.pop_front();
  return c;
}

std::vector<WsHandshake> WsServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

}  // namespace zelvor::testing
