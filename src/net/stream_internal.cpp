/*
 * Routes each stream operation to whichever of two optional members the constructor filled, the
 * bare socket or the TLS stream. The header's templates erase the handler's type and call in here
 * with a vector of buffers, and a branch then starts the matching Asio or Beast operation.
 * Handshake and shutdown have no work to do on plain TCP, so they post a success.
 */
#include "net/stream_internal.h"

#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zelvor::net::internal {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A constructor fills exactly one member. The methods test tls and otherwise dereference plain
// unchecked, so an Impl with neither set must not exist.
struct TcpOrTlsStream::Impl {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
};

TcpOrTlsStream::TcpOrTlsStream(tcp::socket socket) : impl_(std::make_unique<Impl>()) {
  impl_->plain.emplace(std::move(socket));
}

TcpOrTlsStream::TcpOrTlsStream(tcp::socket socket, ssl::context& ctx)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(std::move(socket), ctx);
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// move passes on the pointer, so the socket keeps its address; a moved-from stream may only be
// destroyed or assigned to.
TcpOrTlsStream::TcpOrTlsStream(TcpOrTlsStream&&) noexcept = default;
TcpOrTlsStream& TcpOrTlsStream::operator=(TcpOrTlsStream&&) noexcept = default;
TcpOrTlsStream::~TcpOrTlsStream() = default;

TcpOrTlsStream::executor_type TcpOrTlsStream::get_executor() noexcept {
  return socket().get_executor();
}

bool TcpOrTlsStream::tls() const { return impl_->tls.has_value(); }

tcp::socket& TcpOrTlsStream::socket() {
  // Under TLS this is the raw socket beneath it, so closing it sends no close_notify.
  return impl_->tls ? impl_->tls->next_layer() : *impl_->plain;
}

SSL* TcpOrTlsStream::native_handle() { return impl_->tls ? impl_->tls->native_handle() : nullptr; }

std::size_t TcpOrTlsStream::pendingDecrypted() {
  if (!impl_->tls) return 0;
  // These bytes have already left the socket, so waiting for it to become readable would not
  // reveal them.
  const int n = SSL_pending(impl_->tls->native_handle());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void TcpOrTlsStream::readSome(std::vector<asio::mutable_buffer> buffers, IoHandler handler) {
  if (impl_->tls) {
    impl_->tls->async_read_some(std::move(buffers), std::move(handler));
  } else {
    impl_->plain->async_read_some(std::move(buffers), std::move(handler));
  }
}

void TcpOrTlsStream::writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) {
  if (impl_->tls) {
    impl_->tls->async_write_some(std::move(buffers), std::move(handler));
  } else {
    impl_->plain->async_write_some(std::move(buffers), std::move(handler));
  }
}

void TcpOrTlsStream::handshake(ssl::stream_base::handshake_type type, Handler handler) {
  if (impl_->tls) {
    impl_->tls->async_handshake(type, std::move(handler));
  } else {
    // Posted because an Asio handler must not run inside the call that starts the operation. The
    // lambda is mutable so that the move-only handler can be invoked as an rvalue.
    asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
  }
}

void TcpOrTlsStream::shutdown(Handler handler) {
  if (impl_->tls) {
    impl_->tls->async_shutdown(std::move(handler));
  } else {
    asio::post(get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
  }
}

void TcpOrTlsStream::teardown(boost::beast::role_type role, Handler handler) {
  // Beast's teardown posts with a never-blocking requirement that Asio's type-erased handler
  // executor cannot meet; run the completion on this stream's executor instead (one
  // io_context thread either way).
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (impl_->tls) {
    boost::beast::async_teardown(role, *impl_->tls, std::move(bound));
  } else {
    boost::beast::websocket::async_teardown(role, *impl_->plain, std::move(bound));
  }
}

void TcpOrTlsStream::teardownSync(boost::beast::role_type role, error_code& ec) {
  if (impl_->tls) {
    boost::beast::teardown(role, *impl_->tls, ec);
  } else {
    boost::beast::websocket::teardown(role, *impl_->plain, ec);
  }
}

}  // namespace zelvor::net::internal
