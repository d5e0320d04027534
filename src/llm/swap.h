// The process-wide switch every AI request travels through.
//
// The assessor builds its providers over a client made by NewSwappableHTTPClient; on every
// request that client's transport asks the switch which client is active and sends through
// that client's transport, or through its fallback (live to the provider) when none is. Record
// and replay installs a recording or replaying client with SwapActiveHTTPClient while the
// process runs and takes it away again, without rebuilding any provider; the drain returned
// by a swap waits, up to a limit, for the requests still running on the client it replaced.
// Only the active client's transport is used: the outer client's 60 s time-out, redirect rule
// and cookies apply to every AI request.
//
// Thread-safety: any number of requests, swaps and drains may run at once from any thread. A
// request holds the switch's read lock only to find its client and count itself in, never
// during the exchange, so requests never wait on each other; a swap takes the write lock
// briefly and waits for no request. Once a swap has returned, no request starts on the client
// it replaced, so that client's count can only fall.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/time.h"
#include "net/client.h"
#include "net/http.h"

namespace zelvor::llm {

// Waits at most the given time for the replaced client's running requests (polling every
// 5 ms on the program clock) and returns how many are still running: 0 when all finished.
using DrainFunc = std::function<std::int64_t(base::Duration)>;

// A client whose every request goes through the switch, with 60 s for the whole request. A
// null fallback means the platform's default transport.
net::Client NewSwappableHTTPClient(std::shared_ptr<net::Transport> fallback);

// Makes client the active one for all AI traffic (nullopt: back to each client's fallback)
// and returns the drain of the client it replaced. Installing the same client again starts a
// new period with its own count.
DrainFunc SwapActiveHTTPClient(std::optional<net::Client> client);

}  // namespace zelvor::llm
