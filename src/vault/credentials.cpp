#include "vault/credentials.h"

#include <utf8proc.h>

#include <array>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "broker/registry.h"

namespace zelvor::vault {

namespace {

constexpr std::string_view kWebhookVenue = "external_webhook";
constexpr double kMaxLeverage = 1000;

// Upper-cases with Unicode's simple mappings (so that a dotless i or a long s still counts as
// the ASCII letter it upper-cases to) and keeps only A-Z and 0-9.
std::string upperAlnum(std::string_view symbol) {
  std::string out;
  out.reserve(symbol.size());
  while (!symbol.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(symbol);
    symbol.remove_prefix(d.width);
    utf8proc_int32_t r = utf8proc_toupper(static_cast<utf8proc_int32_t>(d.rune));
    if ((r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) out.push_back(static_cast<char>(r));
  }
  return out;
}

// Kraken names bitcoin XBT (XXBT for the asset, with Z-prefixed fiat: XXBTZUSD).
std::string normalizeLeverageSymbol(std::string_view symbol) {
  std::string s = upperAlnum(symbol);
  std::string_view v(s);
  if (v.starts_with("XXBT")) {
    std::string_view rest = v.substr(4);
    static constexpr std::array<std::string_view, 6> kKrakenFiat = {"ZAUD", "ZCAD", "ZEUR",
                                                                    "ZGBP", "ZJPY", "ZUSD"};
    for (std::string_view fiat : kKrakenFiat) {
      if (rest == fiat) {
        rest.remove_prefix(1);
        break;
      }
    }
    return "BTC" + std::string(rest);
  }
  if (v.starts_with("XBT")) return "BTC" + std::string(v.substr(3));
  return s;
}

base::Error noVaultError() { return base::NewError("no vault is open"); }

// Whether the configuration is one connection's own: webhook and paper configurations carry
// nothing of the connection (every paper connection shares the one paper account).
bool carriesConnection(const broker::ConnectionConfig& cfg) {
  return cfg.BrokerType != kWebhookVenue && cfg.BrokerType != "paper";
}

// The fields shared by both sources.
broker::ConnectionConfig configFromEntry(const broker::BrokerType& type,
                                         const VenueCredentials& e) {
  broker::ConnectionConfig cfg;
  cfg.BrokerType = type;
  cfg.IsTestnet = e.IsTestnet;
  cfg.BaseURL = e.BaseURL;
  cfg.APIKey = e.APIKey;
  cfg.APISecret = e.APISecret;
  cfg.Passphrase = e.Passphrase;
  cfg.Username = e.Username;
  cfg.Password = e.Password;
  cfg.QuoteCurrency = e.QuoteCurrency;
  return cfg;
}

// The steps both sources share. entry_name is the entry to read; noun ("connection" or
// "venue") and subject name it in the failures.
base::Result<broker::ConnectionConfig> configFor(const Vault& v, const std::string& venue,
                                                 const std::string& entry_name,
                                                 std::string_view noun,
                                                 const std::string& subject) {
  broker::BrokerType type = broker::ParseBrokerType(venue);
  if (venue == kWebhookVenue) {
    std::optional<VenueCredentials> e = ConnectionEntry(&v, entry_name);
    if (!e) {
      return base::Unexpected(base::Errorf("no vaulted webhook config for %s %q", noun, subject));
    }
    return internal::WebhookConfigFromVault(*e);
  }
  if (type.empty()) return base::Unexpected(base::Errorf("unknown venue %q", venue));
  if (type == "paper") {
    broker::ConnectionConfig cfg;
    cfg.BrokerType = type;
    return cfg;
  }
  std::optional<VenueCredentials> e = ConnectionEntry(&v, entry_name);
  if (!e) {
    return base::Unexpected(base::Errorf("no vaulted credentials for %s %q", noun, subject));
  }
  return configFromEntry(type, *e);
}

}  // namespace

std::optional<VenueCredentials> ConnectionEntry(const Vault* v, std::string_view name) {
  if (v == nullptr || IsReservedEntry(name)) return std::nullopt;
  return v->Get(name);
}

std::string LeverageKey(std::string_view connection_id, std::string_view symbol) {
  std::string key(connection_id);
  key.push_back('|');
  key.append(normalizeLeverageSymbol(symbol));
  return key;
}

std::optional<std::pair<std::string, std::string>> SplitLeverageKey(std::string_view key) {
  const std::size_t bar = key.rfind('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, bar)), std::string(key.substr(bar + 1)));
}

namespace internal {

base::Result<broker::ConnectionConfig> WebhookConfigFromVault(const VenueCredentials& entry) {
  if (entry.WebhookURL.empty()) return base::Unexpected(base::NewError("no vaulted webhook URL"));
  broker::ConnectionConfig cfg;
  cfg.BrokerType = std::string(kWebhookVenue);
  cfg.IsTestnet = entry.IsTestnet;
  cfg.WebhookURL = entry.WebhookURL;
  cfg.WebhookAuthType = entry.WebhookAuthType;
  cfg.WebhookAuthKey = entry.WebhookAuthKey;
  cfg.WebhookAuthValue = entry.WebhookAuthValue;
  cfg.WebhookHeaders = entry.WebhookHeaders;
  return cfg;
}

}  // namespace internal

base::Result<broker::ConnectionConfig> LocalVaultCredentialSource::ConnectionConfigFor(
    const base::Context&, const std::string& venue) {
  if (!vault_) return base::Unexpected(noVaultError());
  base::Result<broker::ConnectionConfig> cfg = configFor(*vault_, venue, venue, "venue", venue);
  if (!cfg) return cfg;
  // The venue's vault entry is the connection: a venue session (a Deribit token) is kept for it,
  // and replaced when its credentials change, as for any connection.
  if (carriesConnection(*cfg)) cfg->ConnectionID = venue;
  return cfg;
}

base::Result<broker::ConnectionConfig> LocalVaultConnCredentialSource::ConnectionConfigFor(
    const base::Context&, const std::string& venue) {
  if (!vault_) return base::Unexpected(noVaultError());
  base::Result<broker::ConnectionConfig> cfg =
      configFor(*vault_, venue, ConnectionID, "connection", ConnectionID);
  if (!cfg) return cfg;
  if (!carriesConnection(*cfg)) return cfg;
  cfg->ConnectionID = ConnectionID;
  cfg->MarginEnabled = MarginEnabled;
  cfg->MaxLeverage = MaxLeverage;
  cfg->LeverageBySymbol = vault_->LeveragesFor(ConnectionID);
  return cfg;
}

// ---- Saved leverages ----

base::Result<void> Vault::SetLeverage(std::string_view connection_id, std::string_view symbol,
                                      double multiplier) {
  // A symbol with no letter or digit would be saved under an empty asset that no lookup names.
  if (connection_id.empty() || base::TrimSpace(symbol).empty() ||
      normalizeLeverageSymbol(symbol).empty()) {
    return base::Unexpected(base::NewError("a connection and an asset are required"));
  }
  if (!(multiplier > 0) || multiplier > kMaxLeverage) {
    return base::Unexpected(base::Errorf("leverage %v is not a valid multiplier", multiplier));
  }
  std::string key = LeverageKey(connection_id, symbol);
  return update([&](Entries& data) -> base::Result<bool> {
    std::map<std::string, double> leverages;
    if (auto it = data.find(kLeverageEntry); it != data.end()) leverages = it->second.Leverage;
    leverages[key] = multiplier;
    VenueCredentials record;
    record.Leverage = std::move(leverages);
    data.insert_or_assign(std::string(kLeverageEntry), std::move(record));
    return true;
  });
}

base::Result<void> Vault::ClearLeverage(std::string_view connection_id, std::string_view symbol) {
  std::string key = LeverageKey(connection_id, symbol);
  return update([&](Entries& data) -> base::Result<bool> {
    auto it = data.find(kLeverageEntry);
    if (it == data.end()) return true;
    std::map<std::string, double> leverages = it->second.Leverage;
    leverages.erase(key);
    if (leverages.empty()) {
      data.erase(it);
    } else {
      VenueCredentials record;
      record.Leverage = std::move(leverages);
      it->second = std::move(record);
    }
    return true;
  });
}

std::optional<double> Vault::LeverageFor(std::string_view connection_id,
                                         std::string_view symbol) const {
  std::optional<VenueCredentials> e = entry(kLeverageEntry);
  if (!e) return std::nullopt;
  auto it = e->Leverage.find(LeverageKey(connection_id, symbol));
  if (it == e->Leverage.end() || !(it->second > 0)) return std::nullopt;
  return it->second;
}

std::map<std::string, double> Vault::SavedLeverages() const {
  std::optional<VenueCredentials> e = entry(kLeverageEntry);
  if (!e) return {};
  return e->Leverage;
}

std::map<std::string, double> Vault::LeveragesFor(std::string_view connection_id) const {
  std::map<std::string, double> out;
  std::optional<VenueCredentials> e = entry(kLeverageEntry);
  if (!e) return out;
  const std::string prefix = std::string(connection_id) + "|";
  for (const auto& [key, multiplier] : e->Leverage) {
    if (!key.starts_with(prefix) || !(multiplier > 0)) continue;
    std::string symbol = key.substr(prefix.size());
    // A normalised symbol never holds "|": such a key belongs to a longer connection id that
    // merely starts with this one and its separator.
    if (symbol.find('|') != std::string::npos) continue;
    out.emplace(std::move(symbol), multiplier);
  }
  return out;
}

}  // namespace zelvor::vault
