// H2Server: a small HTTPS server that speaks only HTTP/2 (ALPN "h2"), for tests that must
// prove the client negotiates HTTP/2 and reuses one connection for many requests.
//
// It listens on 127.0.0.1 with the certificate and key it is given, answers every request
// with status 200 and a fixed body, and counts accepted connections and served requests.
// The HTTP/1.1 servers of the platform cannot show this: they do not speak HTTP/2. One thread
// accepts and one thread serves each connection. Thread-safe; the destructor stops it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace zelvor::testing {

struct H2ServerOptions {
  std::string cert_pem;  // server certificate (chain) in PEM
  std::string key_pem;   // its private key in PEM
  std::string body = "ok";
};

class H2Server {
 public:
  static base::Result<std::unique_ptr<H2Server>> Start(H2ServerOptions options);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int Port() const;
  // "https://127.0.0.1:<port>"
  std::string URL() const;
  int AcceptedConnections() const;
  int RequestsServed() const;

  struct Impl;

 private:
  explicit H2Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::testing
