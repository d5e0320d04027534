#include "testing/order_faults.h"

#include <utility>

#include "base/format.h"
#include "net/curl_transport.h"
#include "net/outcome.h"

namespace zelvor::testing {

std::vector<TransportFault> TransportFaults() {
  return {
      {"refused before send", base::NewError("dial tcp 127.0.0.1:9: connect: connection refused"),
       false},
      {"time-out before send", base::Errorf("dial tcp 127.0.0.1:9: %w", net::ErrConnectTimeout),
       false},
      {"time-out after send",
       net::WithOutcomeUnknown(base::Errorf("%w (awaiting the answer after the request was sent)",
                                            net::ErrResponseHeaderTimeout)),
       true},
      {"lost connection after send",
       net::WithOutcomeUnknown(base::Errorf("%w (read tcp 127.0.0.1:9: connection reset by peer)",
                                            net::ErrUnexpectedEOF)),
       true},
  };
}

std::shared_ptr<FakeTransport> NewPassThroughTransport() {
  auto t = std::make_shared<FakeTransport>();
  t->SetFallback([](const base::Context& ctx, const net::Request& req) {
    return net::DefaultTransport()->RoundTrip(ctx, req);
  });
  return t;
}

std::shared_ptr<const net::Client> NewClientOn(std::shared_ptr<net::Transport> transport) {
  return std::make_shared<const net::Client>(
      net::Client::Options{.transport = std::move(transport), .timeout = base::Second * 15});
}

}  // namespace zelvor::testing
