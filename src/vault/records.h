// The records the vault stores. Every entry of the vault, whatever it holds, is one
// VenueCredentials record: a connection's or a venue's credentials, or one of the reserved
// entries ("__llm__", "__session__", ...) that use only the few fields named for them. The JSON
// keys and omission rules below are the vault file's plaintext format and must not change, or
// existing vaults would lose fields. Plain values, copied freely between threads.
#pragma once

#include <array>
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
#include "trading/protection_settings.h"

namespace zelvor::vault {

// ---- Reserved entry names ----

inline constexpr std::string_view kLLMEntry = "__llm__";
inline constexpr std::string_view kSessionEntry = "__session__";
inline constexpr std::string_view kProtectEntry = "__protect__";
inline constexpr std::string_view kAutoExecEntry = "__autoexec__";
inline constexpr std::string_view kRelayKeyEntry = "__relaykey__";
inline constexpr std::string_view kRelayChannelsEntry = "__relaychannels__";
inline constexpr std::string_view kLeverageEntry = "__leverage__";

inline constexpr std::array<std::string_view, 7> kReservedEntries = {
    kLLMEntry,      kSessionEntry,       kProtectEntry,  kAutoExecEntry,
    kRelayKeyEntry, kRelayChannelsEntry, kLeverageEntry,
};

// The vault's own record of the tag each connection names its orders with (broker::ConnectionTag),
// kept for every connection stored and for every one removed since, whose orders may still rest.
// Only the vault writes it: it is no settings entry, and no backup or import carries it.
inline constexpr std::string_view kOrderTagsEntry = "__ordertags__";

// Whether name is one of the seven reserved entry names or the vault's own kOrderTagsEntry
// (exact match).
bool IsReservedEntry(std::string_view name);

// ---- AI key health ----

// The outcome of the last uses of the user's AI key. Unset times are the zero time and are
// still written, as the zero time.
struct KeyHealth {
  base::Time LastOKAt;
  base::Time LastErrorAt;
  std::string LastError;  // at most kMaxKeyErrorBytes bytes

  // A key works once it has succeeded and no failure came after that success (a failure at
  // the same instant as the success still counts as working).
  bool Working() const;
  // The health after one use at `at`: a failure (non-nil err) sets LastErrorAt and LastError,
  // a success sets LastOKAt and keeps the last failure on record. The receiver is unchanged.
  KeyHealth Record(const base::Error& err, base::Time at) const;

  bool operator==(const KeyHealth&) const = default;
};

inline constexpr std::size_t kMaxKeyErrorBytes = 300;

constexpr auto JsonFields(base::json::Tag<KeyHealth>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("last_ok_at", &KeyHealth::LastOKAt),
                         json::Field("last_error_at", &KeyHealth::LastErrorAt),
                         json::Field("last_error", &KeyHealth::LastError, json::kOmitEmpty));
}

// The user's AI connection, stored through the "__llm__" entry (it has no JSON form of its
// own).
struct LLMCredentials {
  std::string Provider;
  std::string Model;
  std::string APIKey;
  std::string BaseURL;
  double MinConfidence = 0;

  bool operator==(const LLMCredentials&) const = default;
};

// ---- Protection settings ----

inline constexpr std::string_view kProtectionModeOff = "off";
inline constexpr std::string_view kProtectionModeBasic = "basic";
inline constexpr std::string_view kProtectionModeHelmward = "helmward";

// The settings format written by this version; older settings are upgraded once at start.
inline constexpr std::int64_t kProtectionSchemaVersion = 2;

// The Helmward settings as stored: the proactive settings' keys stand at this record's own
// level (hence the base class), the trailing settings sit under "trailing".
struct HelmwardProtectionSettings : trading::ProactiveProtectionSettings {
  trading::TrailingStopSettings Trailing;

  bool operator==(const HelmwardProtectionSettings&) const = default;
};

constexpr auto JsonFields(base::json::Tag<HelmwardProtectionSettings>) {
  using H = HelmwardProtectionSettings;
  namespace json = base::json;
  return std::make_tuple(
      json::Field("mode", &H::Mode),
      json::Field("auto_approve_threshold", &H::AutoApproveThreshold),
      json::Field("proactive_min_profit_pct", &H::ProactiveMinProfitPct),
      json::Field("proactive_drawdown_trigger", &H::ProactiveDrawdownTrigger),
      json::Field("proactive_min_hold_minutes", &H::ProactiveMinHoldMinutes),
      json::Field("proactive_cooldown_minutes", &H::ProactiveCooldownMinutes),
      json::Field("proactive_momentum_threshold", &H::ProactiveMomentumThreshold),
      json::Field("proactive_llm_cooldown_minutes", &H::ProactiveLLMCooldownMinutes),
      json::Field("proactive_eval_hourly_limit", &H::ProactiveEvalHourlyLimit),
      json::Field("trailing", &H::Trailing));
}

// The proactive defaults, and a candle trail of 20 "5m" candles with break-even at 1 %.
HelmwardProtectionSettings DefaultHelmwardProtection();

// The user's protection settings, stored in the "__protect__" entry. Percents are percents
// (2.5 means 2.5 %).
struct ProtectionSettings {
  bool Enabled = false;
  double BreakevenAfterPct = 0;
  double TrailActivatePct = 0;
  double TrailGivebackPct = 0;
  double PartialTargetPct = 0;
  double PartialClosePct = 0;
  std::int64_t PeakMaxAgeSeconds = 0;
  std::string RiskTolerance;
  bool MirrorWithoutGate = false;  // a consent flag, stored as given
  std::int64_t SchemaVersion = 0;
  std::string ProtectionMode;  // "off", "basic" or "helmward"
  std::optional<HelmwardProtectionSettings> Helmward;
  std::string MigrationNotice;  // kept until the user acknowledges it

  // Protection runs: enabled, with a mode that is neither empty nor "off".
  bool Effective() const;

  bool operator==(const ProtectionSettings&) const = default;
};

constexpr auto JsonFields(base::json::Tag<ProtectionSettings>) {
  using P = ProtectionSettings;
  namespace json = base::json;
  return std::make_tuple(
      json::Field("enabled", &P::Enabled),
      json::Field("breakeven_after_pct", &P::BreakevenAfterPct, json::kOmitEmpty),
      json::Field("trail_activate_pct", &P::TrailActivatePct, json::kOmitEmpty),
      json::Field("trail_giveback_pct", &P::TrailGivebackPct, json::kOmitEmpty),
      json::Field("partial_target_pct", &P::PartialTargetPct, json::kOmitEmpty),
      json::Field("partial_close_pct", &P::PartialClosePct, json::kOmitEmpty),
      json::Field("peak_max_age_seconds", &P::PeakMaxAgeSeconds, json::kOmitEmpty),
      json::Field("risk_tolerance", &P::RiskTolerance, json::kOmitEmpty),
      json::Field("mirror_without_gate", &P::MirrorWithoutGate, json::kOmitEmpty),
      json::Field("schema_version", &P::SchemaVersion, json::kOmitEmpty),
      json::Field("protection_mode", &P::ProtectionMode, json::kOmitEmpty),
      json::Field("helmward", &P::Helmward, json::kOmitEmpty),
      json::Field("migration_notice", &P::MigrationNotice, json::kOmitEmpty));
}

// The notice left for a user whose enabled settings were upgraded while an AI key was stored.
inline constexpr std::string_view kProtectionMigrationNotice =
    "Your protection is now \"Basic protection\" with the same numbers. Helmward exits now run "
    "only in \"Proactive protection (Helmward)\" -- switch to it on the Protection screen if you "
    "want your AI key to review exits.";

// ---- Auto-execution ----

// The user's acknowledgement that an agent may trade a live account on one connection.
struct LiveAck {
  std::string Slug;
  std::string ConnectionID;
  base::Time At;
  std::int64_t WordingVersion = 0;  // version of the acknowledgement text agreed to

  bool operator==(const LiveAck&) const = default;
};

constexpr auto JsonFields(base::json::Tag<LiveAck>) {
  namespace json = base::json;
  return std::make_tuple(
      json::Field("slug", &LiveAck::Slug), json::Field("connection_id", &LiveAck::ConnectionID),
      json::Field("at", &LiveAck::At), json::Field("wording_version", &LiveAck::WordingVersion));
}

// The key of an acknowledgement in AutoExecSettings::LiveAcks: slug "|" connection id.
std::string LiveAckKey(std::string_view slug, std::string_view connection_id);

// The auto-execution switches and live-account acknowledgements, stored in "__autoexec__".
struct AutoExecSettings {
  std::map<std::string, bool> Agents;       // agent slug -> auto-execution on or off
  std::map<std::string, LiveAck> LiveAcks;  // LiveAckKey -> acknowledgement
  bool LegacyConsentMigrated = false;

  bool operator==(const AutoExecSettings&) const = default;
};

constexpr auto JsonFields(base::json::Tag<AutoExecSettings>) {
  using A = AutoExecSettings;
  namespace json = base::json;
  return std::make_tuple(
      json::Field("agents", &A::Agents, json::kOmitEmpty),
      json::Field("live_acks", &A::LiveAcks, json::kOmitEmpty),
      json::Field("legacy_consent_migrated", &A::LegacyConsentMigrated, json::kOmitEmpty));
}

// ---- Relay ----

// States of a phone command the relay took.
inline constexpr std::string_view kRelayCommandOwed = "owed";  // taken, not yet carried out
inline constexpr std::string_view kRelayCommandDone = "done";  // carried out; its answer is owed
inline constexpr std::string_view kRelayCommandAnswered = "answered";  // the mailbox took it

// A phone command the relay took, kept while the phone's window remembers its id: owed from the
// moment it is taken until it has run, then what became of it, so that a restart carries it out
// and a repeat of it is told its outcome. The contents belong to the relay.
struct RelayCommandRecord {
  std::string Envelope;    // the mailbox envelope it came in, which its answer goes to
  std::string Command;     // its JSON text as the phone signed it
  base::Time TakenAt;      // when it was taken
  base::Time ForgetAfter;  // when it may be forgotten once answered
  std::string Before;      // what it would change, read as it was taken
  // The mark its orders carry (their records, an entry's twin, a close's remainder), chosen as
  // it is taken: what tells after a restart what became of them.
  std::string Mark;
  std::string State;       // kRelayCommandOwed, kRelayCommandDone or kRelayCommandAnswered
  // Its answer, once done.
  bool OK = false;
  std::string Reason;
  std::vector<std::string> Detail;
  base::Time At;

  bool operator==(const RelayCommandRecord&) const = default;
};

constexpr auto JsonFields(base::json::Tag<RelayCommandRecord>) {
  namespace json = base::json;
  using R = RelayCommandRecord;
  return std::make_tuple(
      json::Field("envelope", &R::Envelope), json::Field("command", &R::Command),
      json::Field("taken_at", &R::TakenAt), json::Field("forget_after", &R::ForgetAfter),
      json::Field("before", &R::Before, json::kOmitEmpty),
      json::Field("mark", &R::Mark, json::kOmitEmpty), json::Field("state", &R::State),
      json::Field("ok", &R::OK), json::Field("reason", &R::Reason, json::kOmitEmpty),
      json::Field("detail", &R::Detail, json::kOmitEmpty), json::Field("at", &R::At));
}

// One paired phone channel. The contents belong to the relay and are stored unchanged.
struct RelayChannel {
  std::string ChannelKey;
  std::string PhoneECDSAPub;
  std::string Label;
  // The phone's replay window: its highest admitted sequence number and the command ids it
  // still remembers (id -> the instant after which it may be forgotten).
  std::int64_t HighestSeq = 0;
  std::map<std::string, base::Time> SeenCommands;
  // The commands it took (command id -> record), stored in the same write as the window.
  std::map<std::string, RelayCommandRecord> Commands;

  bool operator==(const RelayChannel&) const = default;
};

constexpr auto JsonFields(base::json::Tag<RelayChannel>) {
  namespace json = base::json;
  return std::make_tuple(
      json::Field("channel_key", &RelayChannel::ChannelKey),
      json::Field("phone_ecdsa_pub", &RelayChannel::PhoneECDSAPub),
      json::Field("label", &RelayChannel::Label, json::kOmitEmpty),
      json::Field("highest_seq", &RelayChannel::HighestSeq, json::kOmitEmpty),
      json::Field("seen_commands", &RelayChannel::SeenCommands, json::kOmitEmpty),
      json::Field("commands", &RelayChannel::Commands, json::kOmitEmpty));
}

// ---- The entry record ----

// One vault entry. A connection's entry uses the credential fields its venue needs; a
// reserved entry uses only its own fields and leaves the rest empty. "api_key" and
// "api_secret" are written in every entry, also when empty.
struct VenueCredentials {
  std::string APIKey;
  std::string APISecret;
  std::string Passphrase;
  std::string Username;
  std::string Password;
  bool IsTestnet = false;
  std::string BaseURL;
  std::string Provider;
  std::string Model;
  std::string QuoteCurrency;
  std::string WebhookURL;
  std::string WebhookAuthType;
  std::string WebhookAuthKey;
  std::string WebhookAuthValue;
  std::map<std::string, std::string> WebhookHeaders;
  double MinConfidence = 0;
  std::optional<ProtectionSettings> LocalProtection;
  std::optional<AutoExecSettings> AutoExec;
  std::map<std::string, RelayChannel> RelayChannels;  // pairing id -> channel
  std::map<std::string, double> Leverage;             // leverage key -> multiplier
  std::optional<KeyHealth> LLMHealth;
  std::string RefreshToken;
  std::string DeviceID;
  std::map<std::string, std::string, std::less<>> OrderTags;  // connection id -> order tag

  bool operator==(const VenueCredentials&) const = default;
};

constexpr auto JsonFields(base::json::Tag<VenueCredentials>) {
  using V = VenueCredentials;
  namespace json = base::json;
  return std::make_tuple(json::Field("api_key", &V::APIKey),
                         json::Field("api_secret", &V::APISecret),
                         json::Field("passphrase", &V::Passphrase, json::kOmitEmpty),
                         json::Field("username", &V::Username, json::kOmitEmpty),
                         json::Field("password", &V::Password, json::kOmitEmpty),
                         json::Field("is_testnet", &V::IsTestnet, json::kOmitEmpty),
                         json::Field("base_url", &V::BaseURL, json::kOmitEmpty),
                         json::Field("provider", &V::Provider, json::kOmitEmpty),
                         json::Field("model", &V::Model, json::kOmitEmpty),
                         json::Field("quote_currency", &V::QuoteCurrency, json::kOmitEmpty),
                         json::Field("webhook_url", &V::WebhookURL, json::kOmitEmpty),
                         json::Field("webhook_auth_type", &V::WebhookAuthType, json::kOmitEmpty),
                         json::Field("webhook_auth_key", &V::WebhookAuthKey, json::kOmitEmpty),
                         json::Field("webhook_auth_value", &V::WebhookAuthValue, json::kOmitEmpty),
                         json::Field("webhook_headers", &V::WebhookHeaders, json::kOmitEmpty),
                         json::Field("min_confidence", &V::MinConfidence, json::kOmitEmpty),
                         json::Field("local_protection", &V::LocalProtection, json::kOmitEmpty),
                         json::Field("auto_exec", &V::AutoExec, json::kOmitEmpty),
                         json::Field("relay_channels", &V::RelayChannels, json::kOmitEmpty),
                         json::Field("leverage", &V::Leverage, json::kOmitEmpty),
                         json::Field("llm_health", &V::LLMHealth, json::kOmitEmpty),
                         json::Field("refresh_token", &V::RefreshToken, json::kOmitEmpty),
                         json::Field("device_id", &V::DeviceID, json::kOmitEmpty),
                         json::Field("order_tags", &V::OrderTags, json::kOmitEmpty));
}

}  // namespace zelvor::vault
