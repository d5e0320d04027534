// Failures of an order request at the transport seam, for the tests that show how each venue
// connector classifies an order, close or cancel whose outcome the venue never told.
//
// TransportFaults lists what a transport can hand back for one request, each marked with
// whether the request may have reached the venue (and so must come out of the connector
// wrapping net::ErrOutcomeUnknown). NewPassThroughTransport gives a FakeTransport that sends
// every request it has no route for on to the real transport, so that a test faults only the
// order route while everything else still runs over loopback against the fake venue server.
// OrderOutcomeCases and ScriptOrderOutcome put both into one table of cases per venue.
//
// Thread-safety: as FakeTransport; the list is built afresh on every call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/client.h"
#include "testing/fake_transport.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

struct TransportFault {
  std::string name;
  base::Error err;               // what the transport answers instead of a response
  bool outcome_unknown = false;  // the request may have reached the venue
};

// Refused connection and connect time-out (surely before sending), response time-out and a
// connection lost while waiting for the answer (after sending, already wrapping the sentinel as
// the transport hands them over).
std::vector<TransportFault> TransportFaults();

// A FakeTransport whose unscripted requests go on to net::DefaultTransport().
std::shared_ptr<FakeTransport> NewPassThroughTransport();

// A client on the transport with the connectors' 15 s time-out and no redirect policy of its
// own, as a factory hands one to a connector option.
std::shared_ptr<const net::Client> NewClientOn(std::shared_ptr<net::Transport> transport);

// One way an order request ends: the venue's answer, served over loopback, or a failure the
// transport hands back in its place.
struct OrderOutcomeCase {
  std::string name;
  std::optional<Answer> answer;
  base::Error fault;
  bool unknown = false;   // the failure must wrap net::ErrOutcomeUnknown
  std::size_t sends = 1;  // requests the order route sees (more only after a rate limit)
};

// Every transport fault as a case, then the venue's own answers.
std::vector<OrderOutcomeCase> OrderOutcomeCases(std::vector<OrderOutcomeCase> answers);

// Scripts the case on method and path: its answer as the server's standing answer there, or
// its fault as the transport's.
void ScriptOrderOutcome(const OrderOutcomeCase& c, ScriptedServer& server, FakeTransport& transport,
                        std::string_view method, std::string_view path);

}  // namespace zelvor::testing
