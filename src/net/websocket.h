// Read-only WebSocket client for venue push channels (ws:// and wss://).
//
// Dial resolves, connects (directly or through an HTTP CONNECT proxy), for wss:// completes a
// TLS handshake that sends SNI and verifies the certificate chain and the host name (against
// the system roots, or a given CA for tests), then upgrades with the caller's extra request
// headers (Cookie, Origin, User-Agent...) and offers permessage-deflate; all of it under one
// handshake time-out and the caller's context. A refused upgrade reports the HTTP status the
// server answered. ReadMessage returns whole messages (text or binary), answers pings by
// itself, and ends promptly when its context ends: the connection is then closed, since a
// WebSocket read cannot be abandoned half-way. The client never sends data messages.
//
// Thread-safety: one ReadMessage at a time; Close may be called from any thread at any time
// (it ends a blocked read). Failures are values; Beast and OpenSSL errors become base::Error
// texts that never carry the URL's query string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::net {

// The server answered the upgrade with something other than 101. The typed detail
// WebSocketHandshakeError carries the status.
inline const base::Error ErrBadHandshake = base::NewError("websocket: bad handshake");
// ReadMessage or Close after Close.
inline const base::Error ErrWebSocketClosed = base::NewError("websocket: use of closed connection");
// A message longer than WebSocketOptions::max_message_bytes arrived.
inline const base::Error ErrReadLimit = base::NewError("websocket: read limit exceeded");

// Detail of a failure wrapping ErrBadHandshake.
struct WebSocketHandshakeError {
  int status = 0;
  Headers headers;
  std::string body;
  // "websocket: bad handshake (http 403)"
  std::string Text() const;
};

// Detail of a read failure caused by the connection closing: the peer's close code and
// reason, or 1006 ("abnormal closure") when the connection ended without a close frame.
struct WebSocketCloseError {
  int code = 0;
  std::string reason;
  // Gorilla's form: "websocket: close 1000 (normal): bye", "websocket: close 1006 (abnormal
  // closure): unexpected EOF".
  std::string Text() const;
};

struct WebSocketMessage {
  enum class Type { kText = 1, kBinary = 2 };
  Type type = Type::kText;
  std::string data;
};

struct WebSocketOptions {
  // Limit for everything up to the end of the upgrade: resolve, connect, proxy, TLS, HTTP.
  // Zero or less: only the context limits it.
  base::Duration handshake_timeout = 15 * base::Second;
  // PEM certificates to trust instead of the system roots (tests' own CA). Verification is
  // never turned off.
  std::string ca_pem;
  // Largest message accepted; a longer one fails the read with ErrReadLimit. Zero: no limit.
  std::size_t max_message_bytes = 16 << 20;
  // Offer permessage-deflate.
  bool compression = true;
  // "http://[user:password@]host:port" to tunnel through with CONNECT; empty: connect
  // directly. See ProxyFromEnvironment.
  std::string proxy_url;
};

class WebSocketClient {
 public:
  // Opens a connection to url ("ws://host[:port]/path?query" or "wss://..."), sending headers
  // with the upgrade request. The handshake headers Upgrade, Connection, Sec-WebSocket-Key,
  // Sec-WebSocket-Version and Sec-WebSocket-Extensions are the client's own and are refused.
  // A context that ends during the handshake fails it with the context's error wrapped.
  static base::Result<std::unique_ptr<WebSocketClient>> Dial(const base::Context& ctx,
                                                             std::string_view url,
                                                             const Headers& headers = {},
                                                             const WebSocketOptions& options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next whole message. Fails with the context's error wrapped when ctx ends while the
  // read waits (the connection is then closed; a context that had ended before the call fails
  // it at once and leaves the connection as it was), with a WebSocketCloseError detail when
  // the connection closes, with ErrReadLimit, or with ErrWebSocketClosed after Close or once
  // a read has failed.
  base::Result<WebSocketMessage> ReadMessage(const base::Context& ctx);

  // Closes the connection (without a close handshake) and ends a blocked ReadMessage.
  // Closing twice is harmless.
  void Close();

  // The server's 101 answer: status, reason and headers (Sec-WebSocket-Extensions tells
  // whether compression was agreed).
  const Response& HandshakeResponse() const;

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The proxy to use for a ws:// or wss:// URL from the environment, as Go's
// http.ProxyFromEnvironment: HTTPS_PROXY (or https_proxy) for wss://, HTTP_PROXY (or
// http_proxy) for ws://, none for hosts matched by NO_PROXY (or no_proxy) and never for
// localhost or loopback addresses. A proxy given without a scheme is taken as http://.
// Returns "" for no proxy.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace zelvor::net
