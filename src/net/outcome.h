// The one cause every order, close or cancel wraps when its request may have reached the venue
// but no verdict came back: a time-out or lost connection after sending, a 5xx, an answer that
// cannot be read, a venue code documented as "status unknown", an acknowledgement with an id
// and no verdict. The venue may hold the order, so nobody sends the request again; the caller
// reads the order back or tells the user to check the venue.
//
// A failure that surely happened before anything was sent (building the request, a refused
// connection, a local check, a refusal the venue documents as "not accepted") never wraps it.
//
// Thread-safety: pure functions over immutable errors.
#pragma once

#include "base/error.h"

namespace zelvor::net {

inline const base::Error ErrOutcomeUnknown =
    base::NewError("the request may have reached the venue, but no verdict came back");

// err with ErrOutcomeUnknown added below it, its text unchanged; nil stays nil.
base::Error WithOutcomeUnknown(const base::Error& err);

// Marks a request that surely never reached the venue: the transport failed while resolving,
// connecting or in the TLS handshake. Unlike a refusal it says nothing of the request itself,
// which may go again once the venue can be reached.
inline const base::Error ErrNotSent = base::NewError("the request never reached the venue");

// err with ErrNotSent added below it, its text unchanged; nil stays nil.
base::Error WithNotSent(const base::Error& err);

// True when err surely followed no request the venue received: it wraps ErrNotSent and not
// ErrOutcomeUnknown (a later request of the same call may have reached it).
bool NeverReachedVenue(const base::Error& err);

// True when err wraps ErrOutcomeUnknown anywhere in its chain.
bool IsOutcomeUnknown(const base::Error& err);

// err without ErrOutcomeUnknown, its text and every other cause unchanged. The transport marks
// every request that may have been sent, reads included; a caller whose failed request was not
// the order (a position or leverage read before it, an instrument lookup) passes its failure on
// through this, since that lost answer says nothing about an order that was never sent.
base::Error WithoutOutcomeUnknown(const base::Error& err);

}  // namespace zelvor::net
