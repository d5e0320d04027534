// zelvor-desktop: the desktop trading agent's background process.
#include <signal.h>

#include <cstdlib>

#include "base/context.h"
#include "base/log.h"

int main() {
  using namespace zelvor;
  base::Context root = base::NotifySignals(base::Background(), {SIGINT, SIGTERM});
  base::Logf("[desktop] zelvor-desktop starting");
  const char* email = std::getenv("ZELVOR_EMAIL");
  if (email == nullptr || *email == '\0') {
    base::Logf("[desktop] nothing is configured (ZELVOR_EMAIL is not set); exiting");
    return 0;
  }
  root.Wait();
  base::Logf("shutting down");
  return 0;
}
