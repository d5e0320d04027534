/*
 * Forwards the manual and own-signal questions of the poller to the shared assessor, with
 * arguments, results and errors passed on unchanged. No state is kept between calls, and the two
 * exit reviews are forwarded in the same way from the class body.
 */
#include "assess/poller_gate.h"

namespace zelvor::assess {

base::Result<poller::Assessment> PollerGate::AssessManual(const base::Context& ctx,
                                                          std::string_view symbol,
                                                          std::string_view side,
                                                          const zelvor::SignalSummary& summary) {
  return assessor_->AssessManual(ctx, symbol, side, summary);
}

base::Result<poller::Assessment> PollerGate::AssessManualAt(const base::Context& ctx,
                                                            std::string_view symbol,
                                                            std::string_view side,
                                                            const zelvor::SignalSummary& summary,
                                                            double reference_price) {
  return assessor_->AssessManualAt(ctx, symbol, side, summary, reference_price);
}

// The fullest of the three manual forms: it adds the plan to the reference price. Each form calls
// its namesake on the assessor, so the gate itself fills in no default for a price or plan the
// caller didn't give.
base::Result<poller::Assessment> PollerGate::AssessManualPlan(
    const base::Context& ctx, std::string_view symbol, std::string_view side,
    const zelvor::SignalSummary& summary, double reference_price, const poller::ManualPlan& plan) {
  return assessor_->AssessManualPlan(ctx, symbol, side, summary, reference_price, plan);
}

base::Result<poller::Assessment> PollerGate::AssessOwnSignal(const base::Context& ctx,
                                                             const poller::OwnSignalInput& input) {
  return assessor_->AssessOwnSignal(ctx, input);
}

}  // namespace zelvor::assess
