/*
 * Collects the configured state-file paths into one entry per folder, then runs the temporary-file
 * removal once on each folder. The removal asks that entry about the target name of a temporary
 * file, so a file whose target no entry recognises is left alone. Results are only logged, and a
 * failure in one folder does not keep the next from being swept.
 */
#include "app/state_sweep.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "settingsbackup/backup.h"
#include "store/order_intents.h"
#include "store/paper_account.h"
#include "store/report_outbox.h"

namespace zelvor::app {
namespace {

// The state files of one folder: by exact name, and by the form of a name for the folders
// whose files are named per connection or per moment.
struct folderFiles {
  std::set<std::string, std::less<>> names;
  std::vector<std::function<bool(std::string_view)>> forms;

  bool owns(std::string_view name) const {
    if (names.contains(name)) return true;
    for (const auto& form : forms) {
      if (form(name)) return true;
    }
    return false;
  }
};

}  // namespace

void sweepStaleTempFiles(const Config& cfg) {
  std::map<std::string, folderFiles> folders;
  // A path derived from an unset vaultPath or twinsPath would not be empty, so those two are
  // derived only when their base is set; the check below then drops the empty strings.
  for (const std::string& path :
       {cfg.vaultPath, cfg.vaultPath.empty() ? std::string() : deviceIDPath(cfg.vaultPath),
        cfg.localTokenPath, cfg.seenPath, store::OrderIntentsPathFor(cfg.seenPath), cfg.twinsPath,
        cfg.twinsPath.empty() ? std::string() : store::ReportOutboxPathFor(cfg.twinsPath),
        cfg.tradeLogPath, cfg.signalLogPath, cfg.protectionLogPath, cfg.protectionSeenPath}) {
    if (path.empty()) continue;
    // Paths in one folder merge: /s/a.json and /s/b.json give the single entry /s with two names,
    // swept once.
    folders[base::DirName(path)].names.insert(base::BaseName(path));
  }
  if (!cfg.vaultPath.empty()) {
    folders[settingsbackup::BackupFolder(cfg.vaultPath)].forms.emplace_back(
        settingsbackup::IsRollingName);
  }
  if (!cfg.paperDir.empty()) {
    folders[cfg.paperDir].forms.emplace_back(store::IsPaperAccountFileName);
  }

  for (const auto& [dir, files] : folders) {
    base::StaleTempSweep swept = base::RemoveStaleAtomicTemps(
        dir, [&files](std::string_view target) { return files.owns(target); });
    // Both outcomes are looked at, since a sweep can remove some files and still fail on others.
    if (!swept.removed.empty()) {
      base::Logf(
          "removed %d temporary file(s) that an earlier run left in %s when it stopped while "
          "writing: %v",
          swept.removed.size(), dir, swept.removed);
    }
    if (swept.err) {
      base::Logf("could not remove every stale temporary file in %s: %v", dir, swept.err);
    }
  }
}

}  // namespace zelvor::app
