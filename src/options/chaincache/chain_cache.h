// A cache in front of a source of option chains (the Deribit connector or its simulator).
//
// Option planning asks for the chain of one currency many times in a short while; the cache
// answers from memory while the last successful fetch of that currency is younger than its
// ttl (measured on the program clock, timeutil::Now) and lets only one fetch per currency run
// at a time: callers that arrive while a fetch runs wait for it and share its chain or its
// failure. A failure is never cached, so the next call fetches again. A waiter whose own
// context ends stops waiting with the context's failure; the fetch goes on for the caller that
// started it (with that caller's context) and its chain is cached for later calls.
//
// base::SingleFlight is not used for the coalescing because its waiters cannot be released by
// their own context.
//
// Thread-safety: one cache is shared by every caller of one market reader and may be called
// from any number of threads at once. Its mutex guards the three maps and is never held
// during a fetch.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "options/chain.h"

namespace zelvor::options::chaincache {

// What the waiters of a fetch get when the fetching call ended without a result (it threw).
inline const base::Error errChainFetchAborted =
    base::NewError("options chain fetch aborted before it returned");

// Null for a null inner source, else an empty cache over it that serves a fetched chain for
// ttl.
std::shared_ptr<broker::OptionsChainSource> NewCachedOptionsChainSource(
    std::shared_ptr<broker::OptionsChainSource> inner, base::Duration ttl);

}  // namespace zelvor::options::chaincache
