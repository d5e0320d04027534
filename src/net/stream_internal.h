// Internal to the Beast translation units (net/server.cpp, net/websocket.cpp,
// testing/ws_server.cpp); never include it from a public header.
//
// TcpOrTlsStream is a byte stream that is either a plain TCP socket or TLS over one, chosen at
// run time. Beast's HTTP and WebSocket operations are templates over the stream type; with
// one stream type for both cases every operation is compiled once instead of twice, which
// nearly halves the cost of those translation units. Its asynchronous operations accept any
// completion token, copy the buffer descriptors into a vector and hand the type-erased handler
// to out-of-line functions, so the TLS machinery itself is compiled only in
// stream_internal.cpp. Not thread-safe: used from its I/O thread only, as any Asio stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>

#include "base/format.h"

typedef struct ssl_st SSL;

namespace zelvor::net::internal {

// "127.0.0.1:8080" or "[::1]:8080", as Go's net.JoinHostPort writes addresses.
inline std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return base::Sprintf("[%s]:%d", ep.address().to_string(), ep.port());
  return base::Sprintf("%s:%d", ep.address().to_string(), ep.port());
}

class TcpOrTlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using Handler = boost::asio::any_completion_handler<void(error_code)>;

  // Plain TCP over socket.
  explicit TcpOrTlsStream(boost::asio::ip::tcp::socket socket);
  // TLS over socket; ctx must outlive the stream.
  TcpOrTlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);
  TcpOrTlsStream(TcpOrTlsStream&&) noexcept;
  TcpOrTlsStream& operator=(TcpOrTlsStream&&) noexcept;
  ~TcpOrTlsStream();

  executor_type get_executor() noexcept;
  bool tls() const;
  boost::asio::ip::tcp::socket& socket();
  // The OpenSSL connection, for SNI and host-name checks; null for plain TCP.
  SSL* native_handle();
  // Bytes TLS has decrypted but not yet handed out (0 for plain TCP).
  std::size_t pendingDecrypted();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          readSome(toVector<boost::asio::mutable_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          writeSome(toVector<boost::asio::const_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // The TLS handshake; completes at once, successfully, for plain TCP.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this, type](auto handler) { handshake(type, Handler(std::move(handler))); }, token);
  }

  // Sends TLS close_notify and waits for the peer's; completes at once for plain TCP.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { shutdown(Handler(std::move(handler))); }, token);
  }

  // Beast closes the stream with this (found through argument-dependent lookup) when a
  // WebSocket time-out fires.
  friend void beast_close_socket(TcpOrTlsStream& s) {
    error_code ignored;
    s.socket().close(ignored);
  }

  // WebSocket teardown, found by Beast through argument-dependent lookup.
  friend void teardown(boost::beast::role_type role, TcpOrTlsStream& s, error_code& ec) {
    s.teardownSync(role, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, TcpOrTlsStream& s,
                             TeardownHandler&& handler) {
    s.teardown(role, Handler(std::forward<TeardownHandler>(handler)));
  }

 private:
  template <class Buffer, class Sequence>
  static std::vector<Buffer> toVector(const Sequence& seq) {
    std::vector<Buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq); ++it) {
      out.emplace_back(*it);
    }
    return out;
  }

  void readSome(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
  void writeSome(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);
  void handshake(boost::asio::ssl::stream_base::handshake_type type, Handler handler);
  void shutdown(Handler handler);
  void teardown(boost::beast::role_type role, Handler handler);
  void teardownSync(boost::beast::role_type role, error_code& ec);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::net::internal
