/*
 * Builds the failures and venue answers that order tests run through, and scripts one of them at a
 * time. Each case either puts an answer on the ScriptedServer or makes the FakeTransport fail, so
 * a test sends its request the same way for both.
 */
#include "testing/order_faults.h"

#include <utility>

#include "base/format.h"
#include "net/curl_transport.h"
#include "net/outcome.h"

namespace zelvor::testing {

std::vector<TransportFault> TransportFaults() {
  // The flag and the error must agree: just the two entries marked true go through
  // net::WithOutcomeUnknown.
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

std::vector<OrderOutcomeCase> OrderOutcomeCases(std::vector<OrderOutcomeCase> answers) {
  std::vector<OrderOutcomeCase> cases;
  // The faults are this call's own copies, so their strings and errors can be moved out. Their
  // answer stays unset, which is what ScriptOrderOutcome tests.
  for (TransportFault& f : TransportFaults()) {
    cases.push_back(
        {.name = std::move(f.name), .fault = std::move(f.err), .unknown = f.outcome_unknown});
  }
  for (OrderOutcomeCase& a : answers) cases.push_back(std::move(a));
  return cases;
}

void ScriptOrderOutcome(const OrderOutcomeCase& c, ScriptedServer& server, FakeTransport& transport,
                        std::string_view method, std::string_view path) {
  // With an answer, the transport gets no route, so the request reaches the server only if the
  // transport passes it on.
  if (c.answer) {
    server.Route(method, path, *c.answer);
  } else {
    transport.On(method, path, FakeAnswer::Fail(c.fault));
  }
}

}  // namespace zelvor::testing
