// The device heartbeat: once a minute the desktop tells the cloud service that this device is
// alive, which app version runs, whether the manual AI gate is armed, how many venue
// connections the vault holds, and when the last poll pass ran and how it failed. The service
// may refuse a heartbeat when the device has no active session; the user is then told to sign
// in again. A failed or refused heartbeat changes nothing else: it is logged and the next tick
// tries again. The failure text of a poll pass leaves the machine only redacted.
//
// Thread-safety: pollerVaultSource and heartbeater hold references set at construction and
// nothing that changes; each may be used from any thread, as what they read allows (PollHealth
// is atomic, the vault guards itself). heartbeatLoop runs on the thread that calls it, and its
// ticks on the tick source's thread; beats never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_loop.h"
#include "base/context.h"
#include "base/time.h"
#include "zelvor/client.h"

namespace zelvor::app {

// The build's version text, sent with every heartbeat.
inline constexpr std::string_view kAppVersion = "0.1.0";
// The heartbeat period start-up uses, and what a period of zero or below becomes.
inline constexpr base::Duration kHeartbeatInterval = 60 * base::Second;

// What the heartbeat asks about the process.
class heartbeatSource {
 public:
  virtual ~heartbeatSource() = default;
  virtual bool GateArmed() const = 0;
  virtual std::int64_t ConnectionCount() const = 0;
};

// Whatever holds the manual AI gate: the poller.
class ManualGateReader {
 public:
  virtual ~ManualGateReader() = default;
  virtual bool ManualGateEnabled() const = 0;
};

// The names of the vault's connection entries (Vault::Venues).
using VenueLister = std::function<std::vector<std::string>()>;

// The heartbeat's view of the poller's gate and the vault's connections; either may be absent.
class pollerVaultSource final : public heartbeatSource {
 public:
  pollerVaultSource(std::shared_ptr<const ManualGateReader> gate, VenueLister venues)
      : gate_(std::move(gate)), venues_(std::move(venues)) {}

  // False without a gate, else whether the gate is enabled.
  bool GateArmed() const override;
  // 0 without a lister, else the number of names it gives.
  std::int64_t ConnectionCount() const override;

 private:
  std::shared_ptr<const ManualGateReader> gate_;
  VenueLister venues_;
};

// Sends one heartbeat at a time. Every reference may be null (the device id empty).
class heartbeater {
 public:
  heartbeater(std::shared_ptr<zelvor::Client> client, std::string device_id,
              std::shared_ptr<const heartbeatSource> source, const PollHealth* health)
      : client_(std::move(client)),
        deviceID_(std::move(device_id)),
        source_(std::move(source)),
        health_(health) {}

  // One heartbeat. Without a client or a device id nothing is sent. A failure logs
  // "heartbeat: post failed: %v", a refusal "heartbeat: refused (%s) -- this device has no
  // active session; sign in again"; an accepted heartbeat logs nothing.
  void beatOnce(const base::Context& ctx) const;

 private:
  std::shared_ptr<zelvor::Client> client_;
  std::string deviceID_;
  std::shared_ptr<const heartbeatSource> source_;
  const PollHealth* health_;
};

// The heartbeat task: logs "sending desktop heartbeat every %s", sends one heartbeat at once and
// then one per tick of interval (kHeartbeatInterval when zero or below) until ctx ends; the
// ticks stop before it returns. ticks null: the monotonic clock.
void heartbeatLoop(const base::Context& ctx, std::shared_ptr<zelvor::Client> client,
                   std::string device_id, std::shared_ptr<const heartbeatSource> source,
                   const PollHealth* health, base::Duration interval, TickSource* ticks = nullptr);

}  // namespace zelvor::app
