// Failures of an order request at the transport seam, for the tests that show how each venue
// connector classifies an order, close or cancel whose outcome the venue never told.
//
// TransportFaults lists what a transport can hand back for one request, each marked with
// whether the request may have reached the venue (and so must come out of the connector
// wrapping net::ErrOutcomeUnknown). NewPassThroughTransport gives a FakeTransport that sends
// every request it has no route for on to the real transport, so that a test faults only the
// order route while everything else still runs over loopback against the fake venue server.
//
// Thread-safety: as FakeTransport; the list is built afresh on every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/client.h"
#include "testing/fake_transport.h"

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

}  // namespace zelvor::testing
