// The settings backup: the user's settings that live in the vault (protection, the AI choice,
// webhook connections, auto-execute switches, saved leverages) as one portable JSON document,
// and the rolling copies of it kept in the "settings-backups" folder beside the vault.
//
// The document never carries a secret: no AI key, no webhook URL or webhook credentials, no
// venue keys, and never an armed state (protection is always exported switched off). A rolling
// backup is written after every saved settings change; the newest kKeep are kept and the
// others are deleted, oldest first. Files are written atomically with mode 0600 into a folder
// created with mode 0700.
//
// Thread-safety: no state of its own. Export reads the vault through the vault's own lock;
// two rolling backups written at the same time each write their own file (their names differ
// in the nanoseconds), and pruning tolerates the other writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace zelvor::settingsbackup {

inline constexpr std::string_view kFormat = "zelvor-desktop-settings";
inline constexpr std::int64_t kVersion = 1;
// The folder of rolling backups, inside the folder of the vault file.
inline constexpr std::string_view kBackupFolderName = "settings-backups";
// How many rolling backups are kept.
inline constexpr int kKeep = 10;

// The AI choice without its key.
struct AISettings {
  std::string Provider;
  std::string Model;
  std::string BaseURL;
  double MinConfidence = 0;

  bool operator==(const AISettings&) const = default;
};

constexpr auto JsonFields(base::json::Tag<AISettings>) {
  namespace json = base::json;
  return std::make_tuple(
      json::Field("provider", &AISettings::Provider),
      json::Field("model", &AISettings::Model, json::kOmitEmpty),
      json::Field("base_url", &AISettings::BaseURL, json::kOmitEmpty),
      json::Field("min_confidence", &AISettings::MinConfidence, json::kOmitEmpty));
}

// A webhook connection without its URL or credentials: the user enters the URL again.
struct WebhookSettings {
  std::string ConnectionID;
  std::string URLHost;  // host[:port] of the URL; empty when the URL did not parse
  std::string AuthType;

  bool operator==(const WebhookSettings&) const = default;
};

constexpr auto JsonFields(base::json::Tag<WebhookSettings>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("connection_id", &WebhookSettings::ConnectionID),
                         json::Field("url_host", &WebhookSettings::URLHost, json::kOmitEmpty),
                         json::Field("auth_type", &WebhookSettings::AuthType, json::kOmitEmpty));
}

// The backup document.
struct Backup {
  std::string Format;
  std::int64_t Version = 0;
  base::Time ExportedAt;
  std::optional<vault::ProtectionSettings> Protection;
  std::optional<AISettings> AI;
  std::vector<WebhookSettings> Webhooks;
  std::map<std::string, bool> AutoExec;    // agent slug -> auto-execute on
  std::map<std::string, double> Leverage;  // saved-leverage key -> multiplier

  bool operator==(const Backup&) const = default;
};

constexpr auto JsonFields(base::json::Tag<Backup>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("format", &Backup::Format),
                         json::Field("version", &Backup::Version),
                         json::Field("exported_at", &Backup::ExportedAt),
                         json::Field("protection", &Backup::Protection, json::kOmitEmpty),
                         json::Field("ai", &Backup::AI, json::kOmitEmpty),
                         json::Field("webhooks", &Backup::Webhooks, json::kOmitEmpty),
                         json::Field("auto_exec", &Backup::AutoExec, json::kOmitEmpty),
                         json::Field("leverage", &Backup::Leverage, json::kOmitEmpty));
}

// The document of the vault's settings as of now (written in UTC). Reads the vault afresh and
// cannot fail.
Backup Export(const vault::Vault& v, base::Time now);

// The document as the bytes written to a file and served by the export route: two-space
// indentation, keys in declared order, map keys sorted.
base::Result<std::string> Encode(const Backup& backup);

// The host part of a webhook URL, with its port when it has one; empty when the URL does not
// parse. User information in the URL is never part of it.
std::string URLHost(std::string_view url);

// The rolling-backup folder of a vault file: "settings-backups" in the vault file's folder.
std::string BackupFolder(std::string_view vault_path);

// The file name of a rolling backup written at t: settings-YYYYMMDD-HHMMSS.NNNNNNNNN.json in
// UTC, so that names sort in time order.
std::string RollingName(base::Time t);

// Whether a file name has the form of a rolling backup's (settings-*.json).
bool IsRollingName(std::string_view name);

// The outcome of WriteRolling: the path written (empty when nothing was written) and the
// failure, if any. A failure while listing or pruning comes with the path of the file that was
// written all the same.
struct RollingResult {
  std::string Path;
  base::Error Err;
};

// Writes the document into folder as a rolling backup named from now and deletes the oldest
// backups beyond kKeep. Other files in the folder are left alone. Failures: "create backup
// folder: %w", the encoding failure as it is, "write backup: %w", "list backups: %w",
// "prune old backup: %w".
RollingResult WriteRolling(const std::string& folder, base::Time now, const Backup& backup);

// The newest modification time among the folder's backups; nullopt when there is none or the
// folder cannot be listed.
std::optional<base::Time> Latest(const std::string& folder);

}  // namespace zelvor::settingsbackup
