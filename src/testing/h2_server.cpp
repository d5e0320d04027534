/*
 * Serves HTTP/2 over TLS on a loopback port, with OpenSSL for the handshake and nghttp2 for the
 * framing. Start loads the certificate, binds the socket and launches the accept thread, which
 * hands each accepted socket to its own worker. A worker does the handshake, checks that h2 was
 * agreed and runs a Connection until the exchange ends. Workers share the fixed body, which does
 * not change after Start, and atomic counters. Destroying Impl wakes the blocked threads by
 * shutting their sockets down and then joins them.
 */
#include "testing/h2_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"

namespace zelvor::testing {
namespace {

// Reports the oldest error queued on this thread and drops the rest, so that a later report does
// not pick up a leftover.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  // Only h2 is offered: a client that cannot speak it gets no protocol and is dropped.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  // The result decides, not the pointer: OpenSSL also sets selected when the two lists have
  // nothing in common.
  if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

struct Connection;

// One answer being sent: the connection's fixed body and how much of it went out.
struct Stream {
  Connection* conn;
  size_t offset = 0;
};

// One HTTP/2 connection, served on its own thread with blocking TLS reads.
struct Connection {
  // Borrowed, like body and served: serveConn frees ssl, and Impl joins its workers before its own
  // members go. The session belongs to serve.
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  const std::string* body = nullptr;
  std::atomic<int>* served = nullptr;

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* c = static_cast<Connection*>(user);
    const int n = SSL_write(c->ssl, data, static_cast<int>(length));
    // This makes nghttp2_session_send fail, which ends the loop in serve.
    if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return n;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::string& body = *s->conn->body;
    // Sends what fits and remembers the place. If nghttp2 asks for 16384 bytes at a time, a
    // 40000-byte body goes out as 16384, 16384 and 7232.
    const size_t k = std::min(length, body.size() - s->offset);
    std::memcpy(buf, body.data() + s->offset, k);
    s->offset += k;
    // Set in the call that delivers the last bytes; an empty body sets it on the first call.
    if (s->offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(k);
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    // A request without a body ends on HEADERS, one with a body usually on DATA. The type must be
    // tested too, because the ACK flag of SETTINGS and PING has the same bit as END_STREAM.
    const bool request_done =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_done) return 0;
    // On the heap because readBody uses it after this callback returns; onStreamClose finds it
    // through the stream's user data and deletes it.
    auto* stream = new Stream{c};
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream);
    const std::string length = std::to_string(c->body->size());
    // The numbers are name and value lengths, 7 for ":status" and 14 for "content-length". Without
    // no-copy flags nghttp2 copies both, so the local length string may go out of scope.
    nghttp2_nv headers[] = {
        {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
         const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("200")), 7, 3, NGHTTP2_NV_FLAG_NONE},
        {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("content-length")),
         const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(length.data())), 14, length.size(),
         NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider provider;
    provider.source.ptr = stream;
    provider.read_callback = &Connection::readBody;
    // This queues the response; the next nghttp2_session_send in serve writes it. The counter
    // therefore rises before the bytes go out.
    nghttp2_submit_response(session, frame->hd.stream_id, headers, 2, &provider);
    c->served->fetch_add(1);
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void*) {
    // The user data is null for a stream that closed before its request was complete, and deleting
    // null does nothing.
    delete static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    return 0;
  }

  void serve() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &Connection::onSend);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::onStreamClose);
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Queued before the loop because a server's first HTTP/2 frame must be SETTINGS.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    uint8_t buf[16384];
    // Pending output is flushed before the blocking read. The other way round, the client could
    // wait for an answer while this thread waits for the client.
    while (nghttp2_session_send(session) == 0 &&
           (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(session);
  }
};

}  // namespace

struct H2Server::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::string body;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::atomic<int> served{0};
  std::thread acceptor;
  std::mutex mu;  // guards fds and workers
  std::vector<int> fds;
  std::vector<std::thread> workers;

  ~Impl() {
    stopping = true;
    if (listen_fd >= 0) {
      // On Linux this makes a blocked accept return, which close alone need not do.
      shutdown(listen_fd, SHUT_RDWR);
      close(listen_fd);
    }
    // Once the acceptor is gone nothing adds to fds or workers, so the join loop below can walk
    // workers without the lock.
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mu);
      for (int fd : fds) shutdown(fd, SHUT_RDWR);
    }
    // Joined with mu released: a worker takes mu to remove its fd, so holding it here would
    // deadlock.
    for (auto& w : workers) w.join();
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void acceptLoop() {
    while (!stopping) {
      const int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      accepted.fetch_add(1);
      // Held over both insertions, so a worker that finishes at once still finds its fd in the
      // list when it erases it.
      std::lock_guard lock(mu);
      fds.push_back(fd);
      workers.emplace_back([this, fd] { serveConn(fd); });
    }
  }

  void serveConn(int fd) {
    // OpenSSL writes with write(2): a client that hangs up (one that refused the
    // certificate, say) must give EPIPE on this thread, not a SIGPIPE that ends the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &len);
      // The ALPN callback runs just for clients that send the extension; one that sends none
      // completes the handshake and is turned away here.
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        Connection conn;
        conn.ssl = ssl;
        conn.body = &body;
        conn.served = &served;
        conn.serve();
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_free leaves the socket open, as SSL_set_fd does not pass ownership. Erasing and closing
    // under one lock keeps the destructor from shutting down a number the system has already
    // reused.
    std::lock_guard lock(mu);
    std::erase(fds, fd);
    close(fd);
  }
};

H2Server::H2Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H2Server::~H2Server() = default;

base::Result<std::unique_ptr<H2Server>> H2Server::Start(H2ServerOptions options) {
  // An early return below destroys this, and the destructor copes with a half-built state:
  // listen_fd may still be -1 and the acceptor not started.
  auto impl = std::make_unique<Impl>();
  impl->body = std::move(options.body);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);

  BIO* cert_bio =
      BIO_new_mem_buf(options.cert_pem.data(), static_cast<int>(options.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool ok = cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(impl->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(impl->ctx, key) == 1;
  // The context holds its own references, so the local ones are released on success and failure
  // alike; both calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Unexpected(base::Errorf("h2 server: load certificate: %s", opensslError()));
  SSL_CTX_set_alpn_select_cb(impl->ctx, &selectH2, nullptr);

  impl->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl->listen_fd, 64) != 0) {
    return base::Unexpected(base::Errorf("h2 server: listen: %s", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  // The thread keeps a plain pointer because impl is moved into the H2Server; the object itself
  // stays where it is, and its destructor joins the thread.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<H2Server>(new H2Server(std::move(impl)));
}

int H2Server::Port() const { return impl_->port; }
std::string H2Server::URL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
int H2Server::AcceptedConnections() const { return impl_->accepted.load(); }
int H2Server::RequestsServed() const { return impl_->served.load(); }

}  // namespace zelvor::testing
