#include "settingsbackup/backup.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "net/url.h"

namespace zelvor::settingsbackup {

namespace {

constexpr std::string_view kRollingPrefix = "settings-";
constexpr std::string_view kRollingSuffix = ".json";

// lstat of a folder entry: a symbolic link counts as what it is, not as what it points to, so
// a link to a folder is pruned as a file (the link goes, never its target).
bool entryStat(const std::string& folder, const std::string& name, struct stat& st) {
  return ::lstat(base::JoinPath(folder, name).c_str(), &st) == 0;
}

}  // namespace

Backup Export(const vault::Vault& v, base::Time now) {
  Backup b;
  b.Format = std::string(kFormat);
  b.Version = kVersion;
  b.ExportedAt = now.UTC();

  // Exported disarmed: an import must never arm protection or consent to mirroring without
  // the AI gate; the user ticks the consent again on the new machine.
  if (std::optional<vault::ProtectionSettings> p = v.Protection()) {
    p->Enabled = false;
    p->MirrorWithoutGate = false;
    p->MigrationNotice.clear();
    b.Protection = std::move(*p);
  }

  // Only a stored key makes an AI choice worth carrying; the key itself stays behind.
  if (std::optional<vault::LLMCredentials> llm = v.LLM()) {
    b.AI = AISettings{.Provider = llm->Provider,
                      .Model = llm->Model,
                      .BaseURL = llm->BaseURL,
                      .MinConfidence = llm->MinConfidence};
  }

  std::vector<std::string> names = v.Venues();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<vault::VenueCredentials> entry = v.Get(name);
    if (!entry || entry->WebhookURL.empty()) continue;
    // The URL often carries a token in its path or query, and the auth key and value are
    // credentials: only the host and the kind of authentication leave the vault.
    b.Webhooks.push_back(WebhookSettings{.ConnectionID = name,
                                         .URLHost = URLHost(entry->WebhookURL),
                                         .AuthType = entry->WebhookAuthType});
  }

  // The switches only: a live-account acknowledgement belongs to this desktop and is given
  // again on the new one.
  if (std::optional<vault::AutoExecSettings> ae = v.AutoExec(); ae && !ae->Agents.empty()) {
    b.AutoExec = ae->Agents;
  }

  if (std::optional<vault::VenueCredentials> lev = v.Get(vault::kLeverageEntry)) {
    b.Leverage = lev->Leverage;
  }
  return b;
}

base::Result<std::string> Encode(const Backup& backup) {
  return base::json::MarshalIndent(backup, "", "  ");
}

std::string URLHost(std::string_view url) {
  base::Result<net::Url> u = net::Url::Parse(url);
  if (!u) return "";
  return u->host;
}

std::string BackupFolder(std::string_view vault_path) {
  return base::JoinPath(base::DirName(vault_path), kBackupFolderName);
}

std::string RollingName(base::Time t) {
  base::Time u = t.UTC();
  return base::Sprintf("%s%s.%09d%s", kRollingPrefix, u.Format("20060102-150405"), u.Nanosecond(),
                       kRollingSuffix);
}

bool IsRollingName(std::string_view name) {
  return name.starts_with(kRollingPrefix) && name.ends_with(kRollingSuffix);
}

RollingResult WriteRolling(const std::string& folder, base::Time now, const Backup& backup) {
  if (base::Result<void> r = base::MkdirAll(folder, 0700); !r) {
    return {.Path = "", .Err = base::Errorf("create backup folder: %w", r.error())};
  }
  base::Result<std::string> data = Encode(backup);
  if (!data) return {.Path = "", .Err = data.error()};

  std::string path = base::JoinPath(folder, RollingName(now));
  if (base::Result<void> r = base::WriteFileAtomic(path, *data, 0600); !r) {
    return {.Path = "", .Err = base::Errorf("write backup: %w", r.error())};
  }

  base::Result<std::vector<std::string>> names = base::ListDir(folder);
  if (!names) return {.Path = path, .Err = base::Errorf("list backups: %w", names.error())};
  std::vector<std::string> rolling;
  for (const std::string& name : *names) {
    if (!IsRollingName(name)) continue;
    struct stat st;
    // An entry that vanished meanwhile (another writer pruned it) is no longer ours to count.
    if (!entryStat(folder, name, st) || S_ISDIR(st.st_mode)) continue;
    rolling.push_back(name);
  }
  std::sort(rolling.begin(), rolling.end());
  for (std::size_t i = 0; rolling.size() - i > static_cast<std::size_t>(kKeep); ++i) {
    if (base::Result<void> r = base::RemoveFile(base::JoinPath(folder, rolling[i])); !r) {
      return {.Path = path, .Err = base::Errorf("prune old backup: %w", r.error())};
    }
  }
  return {.Path = path, .Err = {}};
}

std::optional<base::Time> Latest(const std::string& folder) {
  base::Result<std::vector<std::string>> names = base::ListDir(folder);
  if (!names) return std::nullopt;
  std::optional<base::Time> latest;
  for (const std::string& name : *names) {
    if (!name.starts_with(kRollingPrefix)) continue;
    struct stat st;
    if (!entryStat(folder, name, st) || S_ISDIR(st.st_mode)) continue;
    base::Time mtime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!latest || mtime.After(*latest)) latest = mtime;
  }
  return latest;
}

}  // namespace zelvor::settingsbackup
