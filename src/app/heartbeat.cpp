#include "app/heartbeat.h"

#include <utility>

#include "base/log.h"
#include "base/redact.h"

namespace zelvor::app {

bool pollerVaultSource::GateArmed() const { return gate_ != nullptr && gate_->ManualGateEnabled(); }

std::int64_t pollerVaultSource::ConnectionCount() const {
  if (!venues_) return 0;
  return static_cast<std::int64_t>(venues_().size());
}

void heartbeater::beatOnce(const base::Context& ctx) const {
  if (client_ == nullptr || deviceID_.empty()) return;
  PollHealth::Snapshot health;
  if (health_ != nullptr) health = health_->snapshot();

  zelvor::HeartbeatRequest req{
      .DeviceID = deviceID_,
      .AppVersion = std::string(kAppVersion),
      .LastPollAt = health.at,
      // A poll failure can quote a venue's answer, keys and all: it is redacted here even
      // though the client redacts again, so that no sender of this record can forget it.
      .LastError = base::RedactSecrets(health.error),
  };
  if (source_ != nullptr) {
    req.GateArmed = source_->GateArmed();
    req.ConnectionCount = source_->ConnectionCount();
  }

  base::Result<zelvor::HeartbeatResponse> resp = client_->Heartbeat(ctx, req);
  if (!resp) {
    base::Logf("heartbeat: post failed: %v", resp.error());
    return;
  }
  if (!resp->Accepted) {
    base::Logf("heartbeat: refused (%s) -- this device has no active session; sign in again",
               resp->Reason);
  }
}

void heartbeatLoop(const base::Context& ctx, std::shared_ptr<zelvor::Client> client,
                   std::string device_id, std::shared_ptr<const heartbeatSource> source,
                   const PollHealth* health, base::Duration interval, TickSource* ticks) {
  if (interval <= base::Duration(0)) interval = kHeartbeatInterval;
  base::Logf("sending desktop heartbeat every %s", interval);
  // Shared with the tick callback, which an injected tick source may keep past this call.
  auto beats = std::make_shared<const heartbeater>(std::move(client), std::move(device_id),
                                                   std::move(source), health);
  beats->beatOnce(ctx);

  // The ticks start only after the first beat, so that beats never overlap: every later beat
  // runs on the tick source's thread, one tick at a time.
  ClockTickSource clockTicks;  // its destructor waits for its thread once tickCtx has ended
  TickSource* tickSource = ticks != nullptr ? ticks : &clockTicks;
  auto [tickCtx, stopTicks] = base::WithCancel(ctx);
  tickSource->Start(tickCtx, interval, [beats, tickCtx] { beats->beatOnce(tickCtx); });
  ctx.Wait();
  stopTicks();
}

}  // namespace zelvor::app
