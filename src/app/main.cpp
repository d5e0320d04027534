// zelvor-desktop: the desktop trading agent's background process. All configuration comes from
// environment variables; the log goes to standard error.
#include <signal.h>

#include "app/startup.h"
#include "base/context.h"
#include "base/log.h"

int main() {
  using namespace zelvor;
  // First, before any thread starts: the signals are blocked in every thread and waited for by
  // one, which cancels the root context.
  base::Context root = base::NotifySignals(base::Background(), {SIGINT, SIGTERM});
  auto result = app::run(app::RunOptions{.root = root});
  if (!result) {
    base::Logf("%v", result.error());
    return 1;
  }
  return 0;
}
