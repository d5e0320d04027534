// Start-up: brings the process up from its environment and hands the start-up thread to the main
// loop until the root context ends (SIGINT or SIGTERM).
//
// The steps run in a fixed order, each in a function of its own: the configuration, the
// recording settings, the cloud client, the state-path and protection lines, the default
// passphrase warning, the vault, the device id, the saved session (or a device login), the saved
// refresh token, session renewal, the seen markers, the twins and the logs, the trading objects
// (paper accounts, circuit breakers, the connector factory, the cloud price source and the
// default executor), the agent policy, the stored protection settings' upgrade, the poller, the
// authorization refresh and then the main loop. A step that fails ends start-up with its
// failure; main logs it once and exits with status 1. Just before the vault opens, the
// temporary files that an earlier run left beside the state files are swept.
//
// Every object built here lives until run returns; nothing is rebuilt later.
//
// Thread-safety: run is called once, on the start-up thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/main_loop.h"
#include "base/context.h"
#include "base/error.h"
#include "broker/factory.h"
#include "broker/types.h"

namespace zelvor::app {

struct RunOptions {
  // The root context: cancelled by SIGINT and SIGTERM in the program, by the test in tests.
  base::Context root;
  EnvLookup env = processEnv;
  // Ticks of the poll period; null: the monotonic clock.
  TickSource* ticks = nullptr;
  // Ticks of the relay's polls for phone commands; null: the monotonic clock.
  TickSource* relayTicks = nullptr;
  // The waits of session renewal (tests shorten them).
  base::SleepFunc renewalSleep = base::SleepFor;
  // The venue connectors' waits between the reads that confirm what they did; empty: real ones
  // (tests run them on the program's clock).
  base::SleepFunc venueSleep;
  // Called after every pass of the main loop; empty in the program (tests count passes).
  std::function<void()> passEnded;
  // Called as each poll of the relay begins (false) and ends (true); empty in the program.
  std::function<void(bool ended)> relayPolled;
};

// One venue's construction rule, as start-up hands it to the connector factory.
struct VenueRule {
  broker::BrokerType type;
  broker::VenueConstructor make;
};

// The construction rule of every venue this version trades with real credentials: every live id
// of the venue registry, and "external_webhook". A live id left out of it would not fail: its
// connections would answer "connector not available yet", so a test holds the two together.
const std::vector<VenueRule>& venueRules();

// Logs a warning when the cloud service is reached over plain HTTP on another machine: the
// password and the session's tokens would travel unencrypted. Loopback addresses are fine.
void warnIfCleartextAPI(const std::string& api_url);

// Runs the process. Returns after the main loop has ended (no failure), or with the failure of
// the step that stopped start-up.
base::Result<void> run(const RunOptions& options);

}  // namespace zelvor::app
