// Credential sources: how an executor gets the ConnectionConfig of a connection without
// reading the vault itself. LocalVaultCredentialSource looks the vault entry up by venue name
// (the executor of the configured default venue); LocalVaultConnCredentialSource looks it up by
// connection id and adds the connection's margin switch, leverage cap and the leverages the
// user saved per symbol (the vault's "__leverage__" entry, keyed by LeverageKey).
//
// A "paper" configuration carries the broker type and nothing else, not even a connection id,
// so every paper connection reaches the one paper account kept for the empty id. No vault
// entry is read for it.
//
// Thread-safety: a source holds a shared reference to the vault and copies of its own fields;
// every vault read goes through the vault's lock, so one source may serve any number of tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/types.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace zelvor::vault {

// The key of a saved leverage: the connection id, "|" and the normalised symbol. The symbol is
// upper-cased (Unicode), stripped of everything but A-Z and 0-9, and Kraken's XBT names become
// BTC ("XXBTZUSD" and "XBTUSD" -> "BTCUSD", "XXBT" -> "BTC"), so that one asset has one key
// whatever spelling a venue or a screen used.
std::string LeverageKey(std::string_view connection_id, std::string_view symbol);

// A saved-leverage key taken apart again: the connection id and the symbol, split at the last
// "|" (a normalised symbol never holds one, a connection id may). nullopt unless both parts
// have text.
std::optional<std::pair<std::string, std::string>> SplitLeverageKey(std::string_view key);

// The entry of a connection (or of a venue) by its name; nullopt without a vault, without an
// entry, and for the names of the vault's own entries (the AI key, the session...). A connection
// id is the cloud service's text, and one that names such an entry must never have its fields
// read as a venue's credentials or shown as a configured connection: the AI key would go to a
// venue, and the AI key's base URL is no venue's address. Every read of an entry by a name that
// comes from outside (a connection id, the configured venue) goes through here.
std::optional<VenueCredentials> ConnectionEntry(const Vault* v, std::string_view name);

// The configuration of the vault entry named by the venue text.
class LocalVaultCredentialSource final : public broker::CredentialSource {
 public:
  explicit LocalVaultCredentialSource(std::shared_ptr<Vault> vault) : vault_(std::move(vault)) {}

  // Failures: "no vaulted webhook config for venue %q", "no vaulted webhook URL", "unknown
  // venue %q", "no vaulted credentials for venue %q". The venue's entry is the connection: the
  // configuration carries the venue text as its connection id (so that a venue session is kept
  // for it and replaced when its credentials change), and no margin switch, no leverage cap and
  // no saved leverages. A webhook or paper configuration carries no connection id.
  base::Result<broker::ConnectionConfig> ConnectionConfigFor(const base::Context& ctx,
                                                             const std::string& venue) override;

 private:
  std::shared_ptr<Vault> vault_;
};

// The configuration of one connection: the vault entry named by the connection id, the margin
// switch and leverage cap of the connection's execution settings, and its saved leverages.
class LocalVaultConnCredentialSource final : public broker::CredentialSource {
 public:
  LocalVaultConnCredentialSource(std::shared_ptr<Vault> vault, std::string connection_id,
                                 bool margin_enabled, double max_leverage)
      : ConnectionID(std::move(connection_id)),
        MarginEnabled(margin_enabled),
        MaxLeverage(max_leverage),
        vault_(std::move(vault)) {}

  // venue is the connection's broker type (trimmed and lower-cased before use; the context is
  // not used). Failures: "no vaulted webhook config for connection %q", "no vaulted webhook
  // URL", "unknown venue %q", "no vaulted credentials for connection %q".
  base::Result<broker::ConnectionConfig> ConnectionConfigFor(const base::Context& ctx,
                                                             const std::string& venue) override;

  // The connection whose vault entry holds the credentials.
  const std::string ConnectionID;
  // Copied into the configuration unchanged.
  const bool MarginEnabled;
  const double MaxLeverage;

 private:
  std::shared_ptr<Vault> vault_;
};

namespace internal {

// The configuration of a webhook entry: broker type "external_webhook", the testnet flag and
// the webhook fields; fails with "no vaulted webhook URL" when the entry has none.
base::Result<broker::ConnectionConfig> WebhookConfigFromVault(const VenueCredentials& entry);

}  // namespace internal

}  // namespace zelvor::vault
