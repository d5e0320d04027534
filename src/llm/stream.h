// Streaming records of the providers' CompleteStream: the deltas of one answer and the bounded
// queue they are handed over on.
//
// CompleteStream is an extra operation of the concrete providers, beside the Provider
// contract; no review uses it. A DeltaChannel stands in for a channel between the streaming
// call and its reader: Send waits for room until the caller's context ends, TrySend offers a
// delta without waiting (a failure is offered that way, so a reader that went away never
// blocks the call), Receive waits for the next delta.
//
// Thread-safety: a DeltaChannel may be used by any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zelvor::llm {

struct StreamDelta {
  std::string ContentDelta;
  std::string ToolUseDelta;
  bool Finished = false;
  base::Error Err;
};

class DeltaChannel {
 public:
  // Holds at most capacity deltas not yet received (at least 1).
  explicit DeltaChannel(std::size_t capacity = 16);

  // Waits until there is room, or fails with ctx.Err() when ctx ends first.
  base::Result<void> Send(const base::Context& ctx, StreamDelta delta);
  // Puts the delta in only when there is room now.
  bool TrySend(StreamDelta delta);
  // The oldest delta, waiting until one arrives or ctx ends.
  base::Result<StreamDelta> Receive(const base::Context& ctx);
  std::size_t Size() const;

 private:
  // Waits on cv_ until ready() or ctx ends; lock is held on return.
  template <class Pred>
  bool waitFor(const base::Context& ctx, std::unique_lock<std::mutex>& lock, Pred ready);

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<StreamDelta> queue_;
};

// Offers err once on out without waiting (so a reader that went away never blocks the call),
// and returns it as the call's failure. The delta carries the cause without its wrapping text,
// or the failure itself when it wraps nothing (for a RetryableError, the API error).
std::unexpected<base::Error> FailStream(DeltaChannel& out, base::Error err);

}  // namespace zelvor::llm
