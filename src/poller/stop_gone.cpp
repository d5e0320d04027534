#include "poller/stop_gone.h"

#include "base/format.h"
#include "poller/recorded_elsewhere.h"

namespace zelvor::poller {

base::Error CancelTakeProfitOfGoneStop(const base::Context& ctx, exec::Executor& executor,
                                       const store::TwinStore* twins, const store::Twin& twin) {
  if (twin.TPClientOrderID.empty()) return {};
  auto* canceller = dynamic_cast<exec::ProtectiveLegCanceller*>(&executor);
  if (canceller == nullptr) {
    return base::Errorf("%s cannot cancel this app's take-profit %s", executor.Venue(),
                        twin.TPClientOrderID);
  }
  exec::ProtectiveLegs legs{.Symbol = twin.Symbol,
                            .Side = twin.Side,
                            .PositionID = twin.ExchangePositionID,
                            .ClientOrderIDs = {twin.TPClientOrderID},
                            .Owner = twin.ConnectionID,
                            .OpenedAt = twin.OpenedAt,
                            .RecordedElsewhere = StopsRecordedElsewhere(twins, twin)};
  return canceller->CancelProtectiveLegs(ctx, legs).Err;
}

}  // namespace zelvor::poller
