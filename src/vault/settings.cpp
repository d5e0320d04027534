// The typed accessors of the reserved entries. Each setter replaces its entry with a fresh
// record that holds only its own fields, so a field another writer left there never survives.

#include <utility>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "vault/vault.h"

namespace zelvor::vault {

// ---- AI key ----

base::Result<void> Vault::SetLLM(const LLMCredentials& creds) {
  // LLMHealth is not copied into the fresh record, so saving a key also drops the health noted for
  // the one before it. Call SetLLMHealth after SetLLM, not before.
  VenueCredentials record;
  record.Provider = creds.Provider;
  record.Model = creds.Model;
  record.APIKey = creds.APIKey;
  record.BaseURL = creds.BaseURL;
  record.MinConfidence = creds.MinConfidence;
  return replaceEntry(kLLMEntry, std::move(record));
}

namespace {

// Both readers go through this mapping and differ just in the test they make first. A field added
// to SetLLM must be added here too, or it is stored but not read back.
LLMCredentials llmOf(const VenueCredentials& record) {
  return LLMCredentials{
      .Provider = record.Provider,
      .Model = record.Model,
      .APIKey = record.APIKey,
      .BaseURL = record.BaseURL,
      .MinConfidence = record.MinConfidence,
  };
}

}  // namespace

// An entry with an empty APIKey counts as no key here. MigrateProtection relies on that test when
// it decides whether the user needs a notice.
std::optional<LLMCredentials> Vault::LLM() const {
  std::optional<VenueCredentials> record = entry(kLLMEntry);
  if (!record || record->APIKey.empty()) return std::nullopt;
  return llmOf(*record);
}

// Without the key test, a provider and model saved with an empty key still come back, so a value
// here does not prove that a key exists.
std::optional<LLMCredentials> Vault::LLMChoice() const {
  std::optional<VenueCredentials> record = entry(kLLMEntry);
  if (!record) return std::nullopt;
  return llmOf(*record);
}

base::Result<void> Vault::ClearLLM() { return removeEntry(kLLMEntry); }

// Unlike the setters, this edits the existing record inside update, so the key and the other
// fields stay. The callback answers false for "nothing changed" and true for "store this".
base::Result<void> Vault::SetLLMHealth(const KeyHealth& health) {
  return update([&](Entries& data) -> base::Result<bool> {
    auto it = data.find(kLLMEntry);
    // Health without a key to describe is meaningless; the file is left untouched.
    if (it == data.end()) return false;
    VenueCredentials record = it->second;
    record.LLMHealth = health;
    // Trial encoding: the text is thrown away and just its success counts. The map entry is
    // assigned after it, so a record that cannot be encoded leaves the old one in place.
    if (base::Result<std::string> r = base::json::Marshal(record); !r) {
      return base::Unexpected(base::Errorf("encode vault: %w", r.error()));
    }
    it->second = std::move(record);
    return true;
  });
}

// A missing entry and an entry without health both read as the default KeyHealth; callers cannot
// tell them apart.
KeyHealth Vault::LLMHealth() const {
  std::optional<VenueCredentials> record = entry(kLLMEntry);
  if (!record || !record->LLMHealth) return KeyHealth{};
  return *record->LLMHealth;
}

// ---- Cloud session ----

base::Result<void> Vault::SetSession(std::string_view device_id, std::string_view refresh_token) {
  VenueCredentials record;
  record.DeviceID = std::string(device_id);
  record.RefreshToken = std::string(refresh_token);
  return replaceEntry(kSessionEntry, std::move(record));
}

// A device id alone is not a session: after SetSession("dev-1", "") the entry exists, yet this
// returns nullopt.
std::optional<SavedSession> Vault::Session() const {
  std::optional<VenueCredentials> record = entry(kSessionEntry);
  if (!record || record->RefreshToken.empty()) return std::nullopt;
  return SavedSession{.DeviceID = record->DeviceID, .RefreshToken = record->RefreshToken};
}

base::Result<void> Vault::ClearSession() { return removeEntry(kSessionEntry); }

// ---- Protection settings ----

base::Result<void> Vault::SetProtection(const ProtectionSettings& settings) {
  VenueCredentials record;
  record.LocalProtection = settings;
  return replaceEntry(kProtectEntry, std::move(record));
}

std::optional<ProtectionSettings> Vault::Protection() const {
  std::optional<VenueCredentials> record = entry(kProtectEntry);
  if (!record) return std::nullopt;
  return record->LocalProtection;
}

base::Result<void> Vault::ClearProtection() { return removeEntry(kProtectEntry); }

// The stored version alone decides whether anything is rewritten, so a repeated call after a
// successful save returns the stored settings without writing.
ProtectionMigration Vault::MigrateProtection() {
  std::optional<ProtectionSettings> stored = Protection();
  if (!stored) return {};
  const bool ai_key_stored = LLM().has_value();
  if (stored->SchemaVersion >= kProtectionSchemaVersion) return {.Settings = std::move(stored)};

  // Starting from a copy carries the user's thresholds over; the mode, version and possibly the
  // notice are what change.
  ProtectionSettings migrated = *stored;
  migrated.SchemaVersion = kProtectionSchemaVersion;
  if (migrated.Enabled) {
    migrated.ProtectionMode = std::string(kProtectionModeBasic);
    // Older versions let the AI key review exits in the basic mode; the user must hear that
    // this now takes the Helmward mode.
    if (ai_key_stored) migrated.MigrationNotice = std::string(kProtectionMigrationNotice);
  } else {
    migrated.ProtectionMode = std::string(kProtectionModeOff);
  }

  // Settings is filled before the save, so a failed write still yields usable values beside Err.
  // The file then keeps the old version and the next call migrates again.
  ProtectionMigration out{.Settings = migrated};
  if (base::Result<void> r = SetProtection(migrated); !r) {
    out.Err = base::Errorf("persist migrated protection: %w", r.error());
  }
  return out;
}

// ---- Auto-execution ----

base::Result<void> Vault::SetAutoExec(const AutoExecSettings& settings) {
  VenueCredentials record;
  record.AutoExec = settings;
  return replaceEntry(kAutoExecEntry, std::move(record));
}

std::optional<AutoExecSettings> Vault::AutoExec() const {
  std::optional<VenueCredentials> record = entry(kAutoExecEntry);
  if (!record) return std::nullopt;
  return record->AutoExec;
}

// ---- Relay ----

base::Result<void> Vault::SetRelayKey(std::string_view pkcs8_der) {
  // The DER bytes are binary and the record is encoded as JSON text, hence the hex form.
  VenueCredentials record;
  record.APIKey = base::hex::EncodeToString(pkcs8_der);
  return replaceEntry(kRelayKeyEntry, std::move(record));
}

// Folds a decoding failure into nullopt. A caller that must tell a damaged key from none uses
// StoredRelayKey.
std::optional<std::string> Vault::RelayKey() const {
  base::Result<std::optional<std::string>> stored = StoredRelayKey();
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

// Three outcomes: an empty optional for no entry or an empty APIKey, the decoded bytes, or an
// error. For example "0af" has an odd number of digits and gives the error.
base::Result<std::optional<std::string>> Vault::StoredRelayKey() const {
  std::optional<VenueCredentials> record = entry(kRelayKeyEntry);
  if (!record || record->APIKey.empty()) return std::optional<std::string>();
  base::Result<std::string> der = base::hex::DecodeString(record->APIKey);
  if (!der) {
    return base::Unexpected(
        base::Errorf("vault: stored relay key is not hexadecimal: %w", der.error()));
  }
  return std::optional<std::string>(std::move(*der));
}

base::Result<void> Vault::SetRelayChannels(const std::map<std::string, RelayChannel>& channels) {
  VenueCredentials record;
  record.RelayChannels = channels;
  return replaceEntry(kRelayChannelsEntry, std::move(record));
}

std::map<std::string, RelayChannel> Vault::RelayChannels() const {
  std::optional<VenueCredentials> record = entry(kRelayChannelsEntry);
  if (!record) return {};
  // The record is this function's own copy, so moving the map out of it does not disturb the
  // vault.
  return std::move(record->RelayChannels);
}

}  // namespace zelvor::vault
