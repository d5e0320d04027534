/*
 * Implements a blocking client socket, plain or TLS, with a small HTTP/1.x reader on top. Dial
 * opens the socket, and DialTLS adds a verified handshake to it. Every read goes through
 * Impl::readSome, which appends to a shared buffer named pending; the public methods take from it
 * what they need and leave the rest for the next call. RawRoundTrip strings dial, send and read
 * together for a single request.
 */
#include "testing/raw_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zelvor::testing {

namespace {

// Empties OpenSSL's per-thread error queue, joining the entries with "; ", so that none is left
// over to be blamed on a later call.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

struct RawConn::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read but not yet consumed

  // The null and -1 checks let a connection that failed halfway through dialling be destroyed too.
  // SSL_free does not close a descriptor set with SSL_set_fd, so fd is closed here.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Waits until fd is readable (or ssl has buffered bytes) or the deadline passes.
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll could
    // wait out the deadline with data at hand.
    if (ssl && SSL_pending(ssl) > 0) return true;
    for (;;) {
      // Worked out again on each pass, so that an interrupted poll does not restart the full wait.
      // The cast cuts to whole milliseconds, so less than 1 ms left counts as passed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // let the read report the failure
    }
  }

  // Reads some bytes into pending: > 0 bytes read, 0 on close, -1 on time-out, -2 on error.
  int readSome(std::chrono::steady_clock::time_point deadline, std::string* err) {
    for (;;) {
      if (!waitReadable(deadline)) return -1;
      char buf[16384];
      if (ssl) {
        const int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0) {
          pending.append(buf, n);
          return n;
        }
        const int e = SSL_get_error(ssl, n);
        // A TLS record can arrive without application data in it. Going round again passes through
        // waitReadable, so the deadline still holds.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
          // SSL_get_error looks at the error queue as well, so a leftover entry could make a later
          // result look like a failure.
          ERR_clear_error();
          return 0;  // an unexpected EOF is still the peer going away
        }
        *err = sslErrors();
        return -2;
      }
      const auto n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        return static_cast<int>(n);
      }
      if (n == 0) return 0;
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset is reported like an orderly close, which is what lets WaitClosed answer true for
      // both.
      if (errno == ECONNRESET) return 0;
      *err = std::strerror(errno);
      return -2;
    }
  }
};

RawConn::RawConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here because unique_ptr needs the complete Impl
// to delete it.
RawConn::RawConn(RawConn&&) noexcept = default;
RawConn& RawConn::operator=(RawConn&&) noexcept = default;
RawConn::~RawConn() = default;

// Splits the address, fills in a socket address and connects. Only numeric hosts work, since
// inet_pton looks up no names.
base::Result<RawConn> RawConn::Dial(std::string_view addr) {
  std::string host;
  std::string port;
  if (addr.starts_with('[')) {
    // For "[::1]:8080" the bracket is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6, "8080".
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Unexpected(base::Errorf("bad address %q", addr));
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return base::Unexpected(base::Errorf("bad address %q", addr));
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  auto p = base::ParseUint(port);
  if (!p || *p > 65535) return base::Unexpected(base::Errorf("bad port in %q", addr));

  auto impl = std::make_unique<Impl>();
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon left in the host can only mean IPv6; sockaddr_storage has room for either family.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(*p));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      return base::Unexpected(base::Errorf("bad address %q", addr));
    }
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(*p));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return base::Unexpected(base::Errorf("bad address %q", addr));
    }
    len = sizeof(*a);
  }
  // From here on impl owns the descriptor, so the error return below closes it.
  impl->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return base::Unexpected(base::Errorf("socket: %s", std::strerror(errno)));
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Unexpected(base::Errorf("dial %s: %s", addr, std::strerror(errno)));
  }
  // Turns off Nagle's algorithm, so that a small piece such as half a header goes out without
  // waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return RawConn(std::move(impl));
}

base::Result<RawConn> RawConn::DialTLS(std::string_view addr, std::string_view ca_pem,
                                       std::string_view server_name) {
  auto conn = Dial(addr);
  if (!conn) return conn;
  auto& im = *conn->impl_;
  im.ctx = SSL_CTX_new(TLS_client_method());
  if (!im.ctx) return base::Unexpected(base::Errorf("tls: %s", sslErrors()));
  // Without SSL_VERIFY_PEER a client handshake goes through even when the certificate does not
  // verify.
  SSL_CTX_set_verify(im.ctx, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!ca) return base::Unexpected(base::Errorf("tls: read CA: %s", sslErrors()));
  // The store takes its own reference, so ours is freed next. No default roots are loaded, which
  // leaves this CA as the only one accepted.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(im.ctx), ca);
  X509_free(ca);
  im.ssl = SSL_new(im.ctx);
  SSL_set_fd(im.ssl, im.fd);
  const std::string name(server_name);
  unsigned char ip[16];
  const bool is_ip =
      inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
  // An address is matched against the certificate's IP entries and sent without SNI, which is
  // defined for host names only.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(im.ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(im.ssl, name.c_str());
    SSL_set1_host(im.ssl, name.c_str());
  }
  if (SSL_connect(im.ssl) != 1) {
    // The verify result names the cause, such as a wrong host, where the error queue would give
    // just a general handshake failure.
    const long verify = SSL_get_verify_result(im.ssl);
    if (verify != X509_V_OK) {
      return base::Unexpected(base::Errorf("tls: certificate verify failed: %s",
                                           X509_verify_cert_error_string(verify)));
    }
    return base::Unexpected(base::Errorf("tls handshake: %s", sslErrors()));
  }
  return conn;
}

base::Result<void> RawConn::Send(std::string_view bytes) {
  auto& im = *impl_;
  // One write may take only part of the bytes, so the rest is sent in further rounds. Empty input
  // sends nothing and succeeds.
  while (!bytes.empty()) {
    ssize_t n;
    if (im.ssl) {
      n = SSL_write(im.ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return base::Unexpected(base::Errorf("tls write: %s", sslErrors()));
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the test process.
      n = ::send(im.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Errorf("write: %s", std::strerror(errno)));
      }
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<net::Response> RawConn::ReadResponse(base::Duration timeout, bool head) {
  auto& im = *impl_;
  // One deadline covers head and body together, so a server trickling bytes cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  std::string err;
  std::size_t end;
  while ((end = im.pending.find("\r\n\r\n")) == std::string::npos) {
    const int n = im.readSome(deadline, &err);
    if (n == -1) return base::Unexpected(base::NewError("read response head: timed out"));
    if (n == -2) return base::Unexpected(base::Errorf("read response head: %s", err));
    if (n == 0) {
      return base::Unexpected(
          base::Errorf("read response head: connection closed after %q", im.pending));
    }
  }
  const std::string head_text = im.pending.substr(0, end);
  // Removes the head and its 4-byte blank-line ending; whatever came along behind it, body or a
  // pipelined answer, stays in pending.
  im.pending.erase(0, end + 4);
  const auto lines = base::Split(head_text, "\r\n");
  net::Response resp;
  const auto parts = base::Split(lines[0], " ");
  if (parts.size() < 2) return base::Unexpected(base::Errorf("bad status line %q", lines[0]));
  resp.protocol = parts[0];
  auto status = base::ParseInt(parts[1]);
  if (!status) return base::Unexpected(base::Errorf("bad status line %q", lines[0]));
  resp.status = static_cast<int>(*status);
  // The reason may contain spaces, so it is cut from the line, not taken from parts. In "HTTP/1.1
  // 404 Not Found" the search starts at 9, finds the space at 12 and leaves "Not Found".
  if (const auto sp = lines[0].find(' ', parts[0].size() + 1); sp != std::string::npos) {
    resp.reason = lines[0].substr(sp + 1);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    resp.headers.Add(lines[i].substr(0, colon), base::TrimSpace(lines[i].substr(colon + 1)));
  }
  // Decided before Content-Length is looked at: a HEAD answer may state a length that no bytes
  // follow, and waiting for them would time out. A 1xx answer is returned by itself, so the final
  // one takes another call.
  const bool bodiless = head || resp.status == 204 || resp.status == 304 || resp.status < 200;
  if (bodiless) return resp;
  if (resp.headers.Has("Content-Length")) {
    auto len = base::ParseUint(resp.headers.Get("Content-Length"));
    if (!len) return base::Unexpected(base::NewError("bad Content-Length"));
    while (im.pending.size() < *len) {
      const int n = im.readSome(deadline, &err);
      if (n == -1) return base::Unexpected(base::NewError("read response body: timed out"));
      if (n == -2) return base::Unexpected(base::Errorf("read response body: %s", err));
      if (n == 0) return base::Unexpected(base::NewError("read response body: unexpected EOF"));
    }
    // Takes exactly the stated length, as pending may already hold the start of the next answer.
    resp.body = im.pending.substr(0, *len);
    im.pending.erase(0, *len);
    return resp;
  }
  // With no length given, the body ends where the connection does.
  for (;;) {
    const int n = im.readSome(deadline, &err);
    if (n == -1) return base::Unexpected(base::NewError("read response body: timed out"));
    if (n == -2) return base::Unexpected(base::Errorf("read response body: %s", err));
    if (n == 0) break;
  }
  resp.body = std::move(im.pending);
  im.pending.clear();
  return resp;
}

// The result starts with bytes left over from earlier reads. On a time-out or error, what has
// arrived stays in pending.
base::Result<std::string> RawConn::ReadUntilClose(base::Duration timeout) {
  auto& im = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  std::string err;
  for (;;) {
    const int n = im.readSome(deadline, &err);
    if (n == -1) return base::Unexpected(base::NewError("read: timed out"));
    if (n == -2) return base::Unexpected(base::Errorf("read: %s", err));
    if (n == 0) break;
  }
  std::string out = std::move(im.pending);
  im.pending.clear();
  return out;
}

bool RawConn::WaitClosed(base::Duration timeout) {
  auto& im = *impl_;
  // Bytes that were read but not consumed already count as the peer having sent something more.
  if (!im.pending.empty()) return false;
  std::string err;
  const int n = im.readSome(std::chrono::steady_clock::now() + timeout.Chrono(), &err);
  return n == 0 || n == -2;
}

// Closes the socket without a TLS close_notify. Setting fd to -1 keeps the destructor from closing
// the same number again, and impl_ is null after a move.
void RawConn::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

base::Result<net::Response> RawRoundTrip(std::string_view addr, std::string_view method,
                                         std::string_view target, std::string_view body,
                                         base::Duration timeout) {
  auto conn = RawConn::Dial(addr);
  if (!conn) return base::Unexpected(conn.error());
  std::string req =
      base::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n", method, target, addr);
  // POST and PUT state a length even when it is 0, so that the server need not guess whether a
  // body follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += base::Sprintf("Content-Length: %d\r\n", body.size());
  }
  req += "\r\n";
  req += body;
  if (auto s = conn->Send(req); !s) return base::Unexpected(s.error());
  return conn->ReadResponse(timeout, method == "HEAD");
}

}  // namespace zelvor::testing
