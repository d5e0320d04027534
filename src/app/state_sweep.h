// The start-up sweep of the state files' temporary files. Every state file is written through a
// temporary file beside it that is renamed over it (base::WriteFileAtomic); a process killed
// between the two leaves that temporary file behind, and without a sweep every crash would add
// one. Only the temporary files of this program's own state files are removed, only those of a
// writer that no longer runs, and never anything else in their folders (a paper folder or a
// vault folder may be the user's working directory).
//
// Thread-safety: call once, on the start-up thread, before any task that writes a state file
// starts.
#pragma once

#include "app/config.h"

namespace zelvor::app {

// Removes the stale temporary files of every state file the configuration names: the vault, its
// device-id file and its rolling settings backups, the control API's token file, the seen
// markers and the order intents, the twins and the report outbox, the three logs and the paper
// accounts. Logs what it removed and what it could not; never fails.
void sweepStaleTempFiles(const Config& cfg);

}  // namespace zelvor::app
