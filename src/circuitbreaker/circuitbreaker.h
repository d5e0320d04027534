// Circuit breakers that stop calling a venue while it keeps failing.
//
// A CircuitBreaker counts the failures of the calls run through Execute. After maxFailures
// failures without a success between them it opens and refuses every call with
// ErrCircuitOpen until resetTimeout has passed since the last failure; the next call is then
// admitted as the one trial of the half-open state, whose success closes the breaker and
// whose failure opens it again for a full time-out. No timer runs: the move to half-open
// happens when a call asks for admission. Elapsed time is read from the program clock
// (timeutil::Now), so tests move it without sleeping.
//
// A Registry holds breakers by name; NewVenueRegistry builds the process's one registry, whose
// breakers are shared by every connector of their venue type so that the failures of all
// connections of one type add up.
//
// Thread-safety: every operation of CircuitBreaker and Registry may be called from any number
// of threads. Admission and accounting take the breaker's lock briefly; the call itself runs
// outside it, so calls of a closed breaker run in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zelvor::circuitbreaker {

// A breaker's state. Prints as "closed", "open", "half-open", or "unknown" for any other value.
class State {
 public:
  constexpr State() = default;
  constexpr explicit State(int value) : value_(value) {}
  constexpr int Value() const { return value_; }
  std::string String() const;
  friend constexpr bool operator==(State, State) = default;

 private:
  int value_ = 0;
};

inline constexpr State StateClosed{0};
inline constexpr State StateOpen{1};
inline constexpr State StateHalfOpen{2};

// What a refused call returns; callers find it anywhere in a wrapped chain with base::Is.
inline const base::Error ErrCircuitOpen = base::NewError("circuit breaker is open");

class CircuitBreaker;

// Applied to a new breaker, in the order given.
using Option = std::function<void(CircuitBreaker&)>;

// Failures that open a closed breaker; n <= 0 keeps the default of 5.
Option WithMaxFailures(std::int64_t n);
// How long an open breaker refuses calls after the last failure; d <= 0 keeps the default of
// 30 s.
Option WithResetTimeout(base::Duration d);

struct Counts {
  std::int64_t Failures = 0;   // since the last success while closed; opening keeps them
  std::int64_t Successes = 0;  // since creation or the last Reset
};

using Call = std::function<base::Result<void>(const base::Context&)>;

class CircuitBreaker {
 public:
  // Prefer New(); public so that std::make_shared can build it.
  CircuitBreaker() = default;
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs call through the breaker. A context that has already ended returns its failure and
  // counts nothing; a refused call returns ErrCircuitOpen without running and counts nothing;
  // otherwise the call's own result is returned unchanged after it has been counted. Every
  // failure the call returns counts, whatever its cause.
  base::Result<void> Execute(const base::Context& ctx, const Call& call);

  // The current state. It does not move an open breaker whose time-out has passed to
  // half-open: only the next call does.
  circuitbreaker::State State() const;
  circuitbreaker::Counts Counts() const;

  // Back to closed with every counter and the last failure time cleared.
  void Reset();

 private:
  friend Option WithMaxFailures(std::int64_t n);
  friend Option WithResetTimeout(base::Duration d);

  base::Result<void> beforeRequest();
  void afterRequest(bool failed);
  void setState(circuitbreaker::State to);  // requires mu_ held for writing

  mutable std::shared_mutex mu_;  // guards every field below
  circuitbreaker::State state_ = StateClosed;
  std::int64_t failureCount_ = 0;
  std::int64_t successCount_ = 0;
  std::int64_t halfOpenCount_ = 0;  // trial calls admitted in the current half-open period
  base::Time lastFailure_;
  std::int64_t maxFailures_ = 5;
  base::Duration resetTimeout_ = 30 * base::Second;
  std::int64_t halfOpenMax_ = 1;
};

// A closed breaker with the defaults (5 failures, 30 s), then each option in order.
std::shared_ptr<CircuitBreaker> New(const std::vector<Option>& options = {});

class Registry {
 public:
  // Stores the breaker under the name, replacing any.
  void Register(const std::string& name, std::shared_ptr<CircuitBreaker> breaker);
  // The breaker stored under the name, or null.
  std::shared_ptr<CircuitBreaker> Get(const std::string& name) const;
  // A fresh map with the state of every registered breaker.
  std::map<std::string, circuitbreaker::State> States() const;

 private:
  mutable std::shared_mutex mu_;  // guards breakers_
  std::map<std::string, std::shared_ptr<CircuitBreaker>> breakers_;
};

std::shared_ptr<Registry> NewRegistry();

// The process's registry: one breaker per venue type that needs one ("ig", "external_webhook",
// "phemex", "kraken", "hydra", "alpaca", "binance"); other venue types have none.
std::shared_ptr<Registry> NewVenueRegistry();

}  // namespace zelvor::circuitbreaker
