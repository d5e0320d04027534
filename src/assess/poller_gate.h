// PollerGate: the assessor as the poller sees it. The poller asks for AI verdicts through its
// own small interfaces (the manual verdict, the own-strategy review and the exit reviews); this
// adapter answers them with one shared Assessor, so installing it as the poller's AI gate also arms
// the review of the user's own strategy signals.
//
// Thread-safety: holds only the immutable Assessor; every call may run from several threads at
// once.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "assess/assessor.h"
#include "base/context.h"
#include "base/error.h"
#include "poller/sources.h"
#include "zelvor/market.h"

namespace zelvor::assess {

class PollerGate final : public poller::Assessor,
                         public poller::OwnSignalAssessor,
                         public poller::ExitAssessor,
                         public poller::OptionsExitAssessor {
 public:
  // The assessor must be present.
  explicit PollerGate(std::shared_ptr<const assess::Assessor> assessor)
      : assessor_(std::move(assessor)) {}

  base::Result<poller::Assessment> AssessManual(const base::Context& ctx, std::string_view symbol,
                                                std::string_view side,
                                                const zelvor::SignalSummary& summary) override;
  base::Result<poller::Assessment> AssessManualAt(const base::Context& ctx, std::string_view symbol,
                                                  std::string_view side,
                                                  const zelvor::SignalSummary& summary,
                                                  double reference_price) override;
  base::Result<poller::Assessment> AssessManualPlan(const base::Context& ctx,
                                                    std::string_view symbol, std::string_view side,
                                                    const zelvor::SignalSummary& summary,
                                                    double reference_price,
                                                    const poller::ManualPlan& plan) override;
  base::Result<poller::Assessment> AssessOwnSignal(const base::Context& ctx,
                                                   const poller::OwnSignalInput& input) override;
  poller::ExitReview AssessExit(const base::Context& ctx,
                                const poller::ExitEvaluationInput& input) override {
    return assessor_->AssessExit(ctx, input);
  }
  poller::ExitReview AssessOptionsExit(const base::Context& ctx,
                                       const poller::OptionsExitInput& input) override {
    return assessor_->AssessOptionsExit(ctx, input);
  }

 private:
  std::shared_ptr<const assess::Assessor> assessor_;
};

}  // namespace zelvor::assess
