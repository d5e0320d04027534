// The vault: the one encrypted file that holds the user's secrets and settings (venue
// credentials, the AI key, the cloud session, protection and auto-execution settings, the relay
// key and channels, saved leverages).
//
// In memory it is a map from entry name to one VenueCredentials record. After every change the
// whole map is encoded as compact JSON, sealed with AES-256-GCM under the vault key and written
// back with the platform's atomic write (temporary file, sync, mode 0600, rename): a crash or a
// full disk during a save leaves the previous vault, never one that no longer opens.
//
// File layout: a 12-byte nonce, fresh from the cryptographic random source at every save, then
// the GCM sealing of the plaintext (ciphertext followed by the 16-byte tag), with no associated
// data. A file of length 0 is an empty vault.
//
// Every change persists before it returns and hands a failed save back to its caller; the
// change stays in memory, and the file keeps the previous state until a later save succeeds.
//
// Thread-safety: one mutex guards the key and the map. Every change takes it, changes the map
// and releases it, then saves; a save holds it while it encodes and seals, and lets it go for the
// file write, so that a read never waits for the disk (the user interface reads the vault while
// settings are saved). Saves reach the file one at a time (a second mutex, held from the sealing
// until the write has finished), and the file always ends with the latest state. No network
// call happens under either. One Vault is shared (std::shared_ptr) by every task for the
// life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vault/key.h"
#include "vault/records.h"

namespace zelvor::vault {

// A saved cloud session of this device.
struct SavedSession {
  std::string DeviceID;
  std::string RefreshToken;
};

// The outcome of MigrateProtection: the settings (migrated when they were older than the
// current schema; nullopt when none are stored) and the failure to persist the migrated copy,
// if any. The caller keeps using Settings even when Err is set.
struct ProtectionMigration {
  std::optional<ProtectionSettings> Settings;
  base::Error Err;
};

class Vault {
 public:
  using Entries = std::map<std::string, VenueCredentials, std::less<>>;

  // Opens the vault file at path with the 32-byte master key. A missing or empty file gives an
  // empty vault (the file is created by the first save); an empty path gives a vault that lives
  // in memory only and whose saves write nothing. Failures: "master key must be 32 bytes, got
  // %d", "read vault: %w", "decrypt vault (wrong key or corrupt file): %w" (a wrong key or a
  // damaged file alike), "decode vault: %w".
  static base::Result<std::shared_ptr<Vault>> Open(std::string path, std::string_view master_key);

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const std::string& Path() const { return path_; }

  // ---- Generic entries ----

  // Stores a copy of the record under name (a connection id or a venue name), then saves. A
  // connection stored for the first time is given the tag its orders are named by
  // (broker::FreeConnectionTag of every tag kept), and keeps it, removed and stored again too;
  // the tags are told to broker::SetConnectionTags whenever they change (and at Open, where the
  // connections of a vault that kept none keep the ones they had). kOrderTagsEntry is the
  // vault's own: Set and Delete refuse it.
  base::Result<void> Set(std::string_view name, const VenueCredentials& record);
  // A copy of the entry; nullopt when absent.
  std::optional<VenueCredentials> Get(std::string_view name) const;
  // Removes the entry (an absent name changes nothing), then saves. A removed connection's tag
  // stays kept, never to be given to another: its orders may still rest at the venue.
  base::Result<void> Delete(std::string_view name);
  // The names of every entry but the reserved ones, sorted.
  std::vector<std::string> Venues() const;
  // Encrypts every later save under new_key and saves at once, so the file is re-encrypted
  // now. The key must be 32 bytes ("master key must be 32 bytes, got %d"). When the save
  // fails, the vault stays under its old key, in memory and on disk, and the failure is
  // returned: the caller may tell the user the passphrase did not change.
  base::Result<void> Rekey(std::string_view new_key);
  // Encodes, encrypts and writes the whole map. Failures: "encode vault: %w", "encrypt vault:
  // %w", or the file write's own failure, unchanged.
  base::Result<void> Save();

  // ---- AI key ("__llm__") ----

  // Replaces the entry with the five values; a stored key health is dropped with it.
  base::Result<void> SetLLM(const LLMCredentials& creds);
  // The stored AI credentials; nullopt unless the entry exists with a non-empty API key.
  std::optional<LLMCredentials> LLM() const;
  // The stored provider and model choice: found whenever the entry exists, key or no key.
  std::optional<LLMCredentials> LLMChoice() const;
  base::Result<void> ClearLLM();
  // Stores the health in the AI entry and saves; without an AI entry nothing changes, nothing
  // is written and the call succeeds.
  base::Result<void> SetLLMHealth(const KeyHealth& health);
  // The stored health; the zero record when none.
  KeyHealth LLMHealth() const;

  // ---- Cloud session ("__session__") ----

  base::Result<void> SetSession(std::string_view device_id, std::string_view refresh_token);
  // nullopt unless the entry exists with a non-empty refresh token.
  std::optional<SavedSession> Session() const;
  base::Result<void> ClearSession();

  // ---- Protection settings ("__protect__") ----

  base::Result<void> SetProtection(const ProtectionSettings& settings);
  std::optional<ProtectionSettings> Protection() const;
  base::Result<void> ClearProtection();
  // Upgrades settings stored before the current schema: enabled settings become "basic" (with
  // a notice for the user when an AI key is stored, since Helmward exits now need their own
  // mode), disabled ones "off". Current settings are returned unchanged and nothing is written.
  // A failed save is reported as "persist migrated protection: %w" alongside the migrated
  // settings. Start-up calls it once.
  ProtectionMigration MigrateProtection();

  // ---- Auto-execution ("__autoexec__") ----

  base::Result<void> SetAutoExec(const AutoExecSettings& settings);
  std::optional<AutoExecSettings> AutoExec() const;

  // ---- Relay ("__relaykey__", "__relaychannels__") ----

  // Stores the relay private key (PKCS#8 DER) as lower-case hex.
  base::Result<void> SetRelayKey(std::string_view pkcs8_der);
  // The key bytes; nullopt when the entry is missing, empty or not valid hex.
  std::optional<std::string> RelayKey() const;
  // The same entry for its owner, which must tell a damaged key from none: nullopt when the
  // entry is missing or empty, a failure when its text is not hex.
  base::Result<std::optional<std::string>> StoredRelayKey() const;
  base::Result<void> SetRelayChannels(const std::map<std::string, RelayChannel>& channels);
  // A copy of the paired channels (pairing id -> channel); empty when none.
  std::map<std::string, RelayChannel> RelayChannels() const;

  // ---- Saved leverages ("__leverage__"; keys from LeverageKey in vault/credentials.h) ----

  // Saves the user's leverage for one connection and symbol. Refused, with nothing changed:
  // an empty connection id or a symbol with no letters or digits ("a connection and an asset
  // are required"), a multiplier that is not above 0 or is above 1000 ("leverage %v is not a
  // valid multiplier").
  base::Result<void> SetLeverage(std::string_view connection_id, std::string_view symbol,
                                 double multiplier);
  // Forgets the leverage of one connection and symbol; the entry goes when its map empties.
  // Saves also when nothing was removed.
  base::Result<void> ClearLeverage(std::string_view connection_id, std::string_view symbol);
  // The saved multiplier; nullopt unless one above 0 is stored.
  std::optional<double> LeverageFor(std::string_view connection_id, std::string_view symbol) const;
  // Every multiplier above 0 saved for the connection, by normalised symbol; empty when none.
  std::map<std::string, double> LeveragesFor(std::string_view connection_id) const;
  // A copy of every saved leverage, by leverage key; empty when none.
  std::map<std::string, double> SavedLeverages() const;

 private:
  Vault(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}

  // Reads the file into the map, before the vault is shared.
  base::Result<void> load();

  // Runs change on the map under the lock, then saves unless change returned false. A failure
  // from change is returned without saving; change must then leave the map as it was.
  base::Result<void> update(const std::function<base::Result<bool>(Entries&)>& change);
  // update() that replaces (or creates) one entry with record.
  base::Result<void> replaceEntry(std::string_view name, VenueCredentials record);
  // update() that removes one entry (absent is fine) and saves.
  base::Result<void> removeEntry(std::string_view name);
  // A copy of the entry, read under the lock.
  std::optional<VenueCredentials> entry(std::string_view name) const;

  // Seals what state (a hold of mu_) guards, lets state go and writes the file; the caller holds
  // saveMu_.
  base::Result<void> save(std::unique_lock<std::mutex> state);
  base::Result<std::string> encrypt(std::string_view plaintext) const;
  base::Result<std::string> decrypt(std::string_view file) const;

  const std::string path_;  // empty: in memory only
  // Held by a save from its sealing until its write has finished: saves reach the file one at a
  // time, each with the state it sealed, so the file ends with the latest.
  std::mutex saveMu_;
  mutable std::mutex mu_;  // guards key_ and data_; let go during a file write
  std::string key_;
  Entries data_;
};

}  // namespace zelvor::vault
