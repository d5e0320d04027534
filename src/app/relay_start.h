// Start-up's part of the phone relay: the relay agent built over the cloud client's mailbox,
// the poller, the agent policy and the protection save path (the one the control API uses, so a
// phone's protection change works whether or not the control API is served), and the relay task
// that polls the mailbox until the process ends.
//
// Thread-safety: the agent is shared by the relay task and the control API's handlers (see
// relay/agent.h); the views below forward to objects that take their own locks.
#pragma once

#include <memory>
#include <string>

#include "app/equity.h"
#include "base/context.h"
#include "base/time.h"

namespace zelvor::zelvor {
class Client;
}
namespace zelvor::vault {
class Vault;
}
namespace zelvor::poller {
class Poller;
}
namespace zelvor::settingsbackup {
class ProtectionController;
}
namespace zelvor::store {
class ProtectionLog;
}
namespace zelvor::relay {
class relayAgent;
}

namespace zelvor::app {

class AgentPolicy;

// The relay poll's interval when none is given.
inline constexpr base::Duration kDefaultRelayInterval = 5 * base::Second;

struct RelayStartDeps {
  std::shared_ptr<vault::Vault> vault;
  std::string deviceID;
  std::shared_ptr<zelvor::Client> client;
  poller::Poller* poller = nullptr;  // outlives the agent
  AgentPolicy* policy = nullptr;     // outlives the agent; none refuses agent switches
  // The protection settings in force, which the phone's protection changes take through the
  // save path; none refuses them. The save writes the protection log and a rolling backup beside
  // the vault.
  std::shared_ptr<settingsbackup::ProtectionController> protect;
  std::shared_ptr<store::ProtectionLog> protectionLog;
};

// The poller's protection settings as the Protection screen, the settings import and the phone
// read and change them; the protection pass takes them up at its next run.
std::shared_ptr<settingsbackup::ProtectionController> NewPollerProtection(poller::Poller* p);

// The relay agent, or none after logging "relay: could not start (%v); continuing without
// mobile remote control".
std::shared_ptr<relay::relayAgent> BuildRelayAgent(RelayStartDeps deps);

// Called with false as a poll of the relay begins and with true as it ends; empty in the program
// (tests wait on the poll a tick of theirs asked for).
using RelayPolled = std::function<void(bool ended)>;

// Logs "relay: polling for phone commands every %s", then polls at once and once per interval
// (0 or less: kDefaultRelayInterval) until ctx ends. Polls never overlap; ticks that fall due
// during a poll collapse into one further poll.
void relayLoop(const base::Context& ctx, std::shared_ptr<relay::relayAgent> agent,
               base::Duration interval, std::shared_ptr<TickSource> ticks = nullptr,
               RelayPolled polled = nullptr);

// relayLoop on a thread of its own, under a child of ctx (ticks and polled: as for relayLoop).
BackgroundLoop StartRelay(const base::Context& ctx, std::shared_ptr<relay::relayAgent> agent,
                          base::Duration interval, std::shared_ptr<TickSource> ticks = nullptr,
                          RelayPolled polled = nullptr);

}  // namespace zelvor::app
