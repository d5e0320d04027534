// A loopback WebSocket server (ws:// or wss://) for tests and demo tools that stand in for a
// venue's push channel.
//
// It records every upgrade request (target and headers, refused ones included), accepts
// permessage-deflate when the client offers it (so messages travel compressed), and sends what
// it is told: a script run on every new connection right after the upgrade, and messages,
// closes and drops sent through a connection handle that the test takes with
// WaitConnection. It can refuse upgrades with an HTTP status instead. It reads what the client
// sends only to answer pings and close frames. Free of GoogleTest. All operations are
// thread-safe; handles stay safe to use (as no-ops) after their connection or the server ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::testing {

struct WsAction {
  enum class Kind { kText, kBinary, kClose, kDrop };
  Kind kind = Kind::kText;
  std::string data;  // the message, or the close reason
  int code = 1000;   // close code

  static WsAction Text(std::string data);
  static WsAction Binary(std::string data);
  // A close handshake with this code and reason.
  static WsAction Close(int code = 1000, std::string reason = "");
  // Close the TCP connection without a close frame.
  static WsAction Drop();
};

struct WsHandshake {
  std::string target;  // path and query as sent
  net::Headers headers;
  std::string remote_addr;
};

// The server side of one accepted connection.
class WsConnection {
 public:
  // Queues an action; actions run in order. After the connection ended it does nothing.
  void Send(WsAction action);
  void SendText(std::string data) { Send(WsAction::Text(std::move(data))); }
  void SendBinary(std::string data) { Send(WsAction::Binary(std::move(data))); }
  void Close(int code = 1000, std::string reason = "") {
    Send(WsAction::Close(code, std::move(reason)));
  }
  void Drop() { Send(WsAction::Drop()); }

  const WsHandshake& Handshake() const { return handshake_; }
  // True once the connection has ended, by either side, within timeout.
  bool WaitClosed(base::Duration timeout) const;

  struct Link;  // the server's side of the handle
  WsConnection(WsHandshake handshake, std::shared_ptr<Link> link);

 private:
  const WsHandshake handshake_;
  std::shared_ptr<Link> link_;
};

struct WsServerOptions {
  // Certificate chain and key (PEM) to serve wss://; see testing/tls_certs.h.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Accept permessage-deflate when offered.
  bool compression = true;
};

class WsServer {
 public:
  static base::Result<std::unique_ptr<WsServer>> Start(WsServerOptions options = {});
  // Closes every connection and stops.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // "ws://127.0.0.1:41234" (wss with TLS), "127.0.0.1:41234", 41234.
  std::string URL() const;
  std::string Addr() const;
  int Port() const;

  // Actions run on every connection accepted from now on, right after the upgrade.
  void OnConnect(std::vector<WsAction> script);
  // Answers upgrades from now on with this HTTP status and body instead of accepting them;
  // status 0 accepts again.
  void RefuseHandshakes(int status, std::string body = "");

  // The next accepted connection not yet taken, in accept order; null on time-out.
  std::shared_ptr<WsConnection> WaitConnection(base::Duration timeout);
  // Every upgrade request received, refused ones included.
  std::vector<WsHandshake> Handshakes() const;

  struct Impl;

 private:
  explicit WsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::testing
