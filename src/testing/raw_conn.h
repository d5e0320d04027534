// A deliberately simple blocking client connection for tests that must misbehave as a client
// (send half a header, hold a connection idle, pipeline bytes) or read an answer exactly as
// the server wrote it. Plain TCP or TLS (OpenSSL directly, verified against a given CA).
// One RawConn is used by one thread at a time; every read takes a time-out so that a broken
// server fails a test instead of hanging it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::testing {

class RawConn {
 public:
  // Connects to "127.0.0.1:port" or "[::1]:port".
  static base::Result<RawConn> Dial(std::string_view addr);
  // Connects and completes a TLS handshake that verifies the server's certificate against
  // ca_pem and server_name (also sent as SNI unless it is an IP address).
  static base::Result<RawConn> DialTLS(std::string_view addr, std::string_view ca_pem,
                                       std::string_view server_name);

  RawConn(RawConn&&) noexcept;
  RawConn& operator=(RawConn&&) noexcept;
  ~RawConn();

  base::Result<void> Send(std::string_view bytes);
  // Reads one HTTP/1.x answer with a Content-Length (or none, then up to the close). A HEAD
  // answer has no body whatever its Content-Length says.
  base::Result<net::Response> ReadResponse(base::Duration timeout, bool head = false);
  // Reads until the peer closes the connection.
  base::Result<std::string> ReadUntilClose(base::Duration timeout);
  // True when the peer closes (or resets) the connection within timeout without sending
  // anything more; false on time-out or when bytes arrive.
  bool WaitClosed(base::Duration timeout);
  void Close();

  struct Impl;

 private:
  explicit RawConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one request ("GET /path HTTP/1.1" with Host and Connection: close) on a fresh
// connection and reads the answer.
base::Result<net::Response> RawRoundTrip(std::string_view addr, std::string_view method,
                                         std::string_view target, std::string_view body = "",
                                         base::Duration timeout = 5 * base::Second);

}  // namespace zelvor::testing
