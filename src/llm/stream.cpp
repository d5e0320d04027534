/*
 * Implements the bounded queue between a streaming call and its reader. Both sides wait on one
 * condition variable under one mutex, so each change to the queue wakes all waiters and each
 * rechecks its own condition. FailStream uses the non-waiting entry to report a failure.
 */
#include "llm/stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zelvor::llm {

// A capacity of 0 would leave Send waiting for room that cannot come.
DeltaChannel::DeltaChannel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

template <class Pred>
bool DeltaChannel::waitFor(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                           Pred ready) {
  // The context is looked at every few milliseconds rather than through a cancel callback: a
  // callback may run synchronously on this thread, which holds the lock it would need.
  while (!ready()) {
    if (ctx.Done()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

base::Result<void> DeltaChannel::Send(const base::Context& ctx, StreamDelta delta) {
  std::unique_lock lock(mu_);
  // waitFor tests readiness before the context, so without this check an ended context could still
  // queue a delta when there is room. Receive has no such check and still hands out what is
  // queued.
  if (ctx.Done()) return base::Unexpected(ctx.Err());
  if (!waitFor(ctx, lock, [this] { return queue_.size() < capacity_; })) {
    return base::Unexpected(ctx.Err());
  }
  queue_.push_back(std::move(delta));
  cv_.notify_all();
  return {};
}

bool DeltaChannel::TrySend(StreamDelta delta) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(delta));
  cv_.notify_all();
  return true;
}

base::Result<StreamDelta> DeltaChannel::Receive(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!waitFor(ctx, lock, [this] { return !queue_.empty(); })) {
    return base::Unexpected(ctx.Err());
  }
  StreamDelta d = std::move(queue_.front());
  queue_.pop_front();
  cv_.notify_all();
  return d;
}

std::size_t DeltaChannel::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::unexpected<base::Error> FailStream(DeltaChannel& out, base::Error err) {
  base::Error cause = err.Causes().empty() ? err : err.Causes().front();
  out.TrySend(StreamDelta{.Finished = true, .Err = std::move(cause)});
  return base::Unexpected(std::move(err));
}

}  // namespace zelvor::llm
