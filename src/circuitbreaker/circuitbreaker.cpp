/*
 * Gates calls in three steps: beforeRequest admits or refuses under the lock, the call runs with
 * the lock released, and afterRequest takes the lock again to count the outcome and change the
 * state. Because of that gap, a call may finish in a different state from the one that admitted
 * it. The registry has a lock of its own and only hands out shared breakers.
 */
#include "circuitbreaker/circuitbreaker.h"

#include <mutex>
#include <utility>

#include "timeutil/timeutil.h"

namespace zelvor::circuitbreaker {

std::string State::String() const {
  switch (value_) {
    case 0:
      return "closed";
    case 1:
      return "open";
    case 2:
      return "half-open";
    default:
      return "unknown";
  }
}

Option WithMaxFailures(std::int64_t n) {
  return [n](CircuitBreaker& cb) {
    if (n > 0) cb.maxFailures_ = n;
  };
}

Option WithResetTimeout(base::Duration d) {
  return [d](CircuitBreaker& cb) {
    if (d > base::Duration()) cb.resetTimeout_ = d;
  };
}

std::shared_ptr<CircuitBreaker> New(const std::vector<Option>& options) {
  auto cb = std::make_shared<CircuitBreaker>();
  for (const auto& opt : options) {
    // Invoking an empty std::function would throw, so such options are skipped.
    if (opt) opt(*cb);
  }
  return cb;
}

base::Result<void> CircuitBreaker::Execute(const base::Context& ctx, const Call& call) {
  if (base::Error err = ctx.Err()) return base::Unexpected(err);
  if (auto admitted = beforeRequest(); !admitted) return admitted;
  base::Result<void> result = call(ctx);
  afterRequest(!result.has_value());
  return result;
}

base::Result<void> CircuitBreaker::beforeRequest() {
  // Takes the exclusive lock because asking for admission can itself change the state.
  std::unique_lock lock(mu_);
  if (state_ == StateClosed) return {};
  if (state_ == StateOpen) {
    // The comparison is strict: with 30 s, a call after 29 s is refused and one after exactly 30 s
    // is admitted.
    if (timeutil::Now().Sub(lastFailure_) < resetTimeout_) return base::Unexpected(ErrCircuitOpen);
    setState(StateHalfOpen);
    // Must follow setState, which zeroes this count; the other way round, a second trial would be
    // admitted.
    halfOpenCount_ = 1;
    return {};
  }
  if (state_ == StateHalfOpen) {
    if (halfOpenCount_ < halfOpenMax_) {
      ++halfOpenCount_;
      return {};
    }
    return base::Unexpected(ErrCircuitOpen);
  }
  return base::Unexpected(ErrCircuitOpen);
}

void CircuitBreaker::afterRequest(bool failed) {
  std::unique_lock lock(mu_);
  if (failed) {
    ++failureCount_;
    // Also runs for failures that arrive once the breaker is open, from calls admitted earlier,
    // and so extends the refusal period.
    lastFailure_ = timeutil::Now();
    if (state_ == StateClosed && failureCount_ >= maxFailures_) {
      setState(StateOpen);
    } else if (state_ == StateHalfOpen) {
      // One failed trial is enough, whatever the failure count.
      setState(StateOpen);
    }
    return;
  }
  ++successCount_;
  // A success that arrives while the breaker is open is counted but changes nothing else.
  if (state_ == StateHalfOpen) {
    setState(StateClosed);
    failureCount_ = 0;
  } else if (state_ == StateClosed) {
    failureCount_ = 0;
  }
}

void CircuitBreaker::setState(circuitbreaker::State to) {
  if (to == state_) return;
  state_ = to;
  halfOpenCount_ = 0;
}

circuitbreaker::State CircuitBreaker::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

circuitbreaker::Counts CircuitBreaker::Counts() const {
  std::shared_lock lock(mu_);
  return {.Failures = failureCount_, .Successes = successCount_};
}

// The configured limits stay as they are.
void CircuitBreaker::Reset() {
  std::unique_lock lock(mu_);
  state_ = StateClosed;
  failureCount_ = 0;
  successCount_ = 0;
  halfOpenCount_ = 0;
  lastFailure_ = base::Time();
}

void Registry::Register(const std::string& name, std::shared_ptr<CircuitBreaker> breaker) {
  std::unique_lock lock(mu_);
  breakers_[name] = std::move(breaker);
}

std::shared_ptr<CircuitBreaker> Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = breakers_.find(name);
  if (it == breakers_.end()) return nullptr;
  return it->second;
}

std::map<std::string, circuitbreaker::State> Registry::States() const {
  std::shared_lock lock(mu_);
  std::map<std::string, circuitbreaker::State> out;
  for (const auto& [name, cb] : breakers_) {
    // Skips null entries, which Register accepts. The breaker's lock is taken inside the
    // registry's; no breaker method takes them in the reverse order.
    if (cb) out.emplace(name, cb->State());
  }
  return out;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Registry> NewVenueRegistry() {
  struct Row {
    const char* name;
    std::int64_t maxFailures;
    base::Duration resetTimeout;
  };
  // For example, "ig" opens at the fifth failure and refuses for 30 s, "external_webhook" at the
  // tenth for 120 s.
  static constexpr Row kRows[] = {
      {"ig", 5, 30 * base::Second},      {"external_webhook", 10, 120 * base::Second},
      {"phemex", 3, 60 * base::Second},  {"kraken", 3, 60 * base::Second},
      {"hydra", 3, 60 * base::Second},   {"alpaca", 5, 30 * base::Second},
      {"binance", 3, 60 * base::Second},
  };
  auto reg = NewRegistry();
  for (const Row& row : kRows) {
    reg->Register(row.name,
                  New({WithMaxFailures(row.maxFailures), WithResetTimeout(row.resetTimeout)}));
  }
  return reg;
}

}  // namespace zelvor::circuitbreaker
