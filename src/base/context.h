// Cancellation and deadlines carried down every call that may block.
//
// A Context is a cheap handle to shared state. Background() never ends; WithCancel,
// WithTimeout and WithDeadline derive children that end when their cancel function is called,
// when their deadline passes (monotonic clock) or when their parent ends. Err() is nil while
// the context is live, then ErrCanceled or ErrDeadlineExceeded for good. OnCancel registers a
// callback so that blocking I/O (curl, sockets) can be interrupted promptly. All operations
// are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace zelvor::base {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  Context();  // Background()

  // Nil while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends (forever for Background()).
  void Wait() const;
  // Blocks until the context ends or d passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Runs fn once when the context ends: synchronously now if it already has, otherwise on the
  // thread that ends it. Returns an id for RemoveOnCancel (0 for a context that never ends).
  std::uint64_t OnCancel(std::function<void()> fn) const;
  // Unregisters a callback. On return the callback is not running on another thread and will
  // not run. Returns false when it had already run (or was running on this thread).
  bool RemoveOnCancel(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> newChild(const Context&,
                                                            std::optional<SteadyTime>);
  friend Context WithoutCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadlineForTest(const Context& parent);
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

Context Background();
// A child that ends when cancel is called or the parent ends. Calling cancel more than once
// is harmless; dropping it without calling is allowed (nothing leaks).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
// A context that never ends, for work that must finish even when its caller's context has.
Context WithoutCancel(const Context& parent);

// Test seam: a child of parent whose deadline passes when the test calls `expire` rather than
// at a time on the clock, so that a test lets a deadline pass at the moment it chooses (once its
// request has reached the server, once a read waits) whatever the machine's speed. Until then
// it reports a deadline an hour away (or the parent's, when earlier) and ends only as any child
// does; `expire` ends it as a passed deadline would, with ErrDeadlineExceeded.
std::pair<Context, CancelFunc> WithDeadlineForTest(const Context& parent);

// Sleeps for d or until ctx ends; returns ctx.Err() when it ended first.
Result<void> SleepFor(const Context& ctx, Duration d);

// A sleeper that tests replace so that waits pass without real time.
using SleepFunc = std::function<Result<void>(const Context&, Duration)>;

// A child of parent that ends when the process receives one of the signals. Call it on the
// main thread before any other thread starts: it blocks the signals in the calling thread
// (new threads inherit that) and waits for them on a thread of its own.
Context NotifySignals(const Context& parent, std::initializer_list<int> signals);

}  // namespace zelvor::base
