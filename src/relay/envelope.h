// The records that travel inside the relay's sealed blobs and the replay window that admits
// each phone command once and in order.
//
// A Command is the JSON plaintext the phone seals and signs; the desktop only reads it
// (absent keys read as zero values, unknown keys are ignored). A Result is the JSON the
// desktop seals back. ReplayWindow refuses a command without an id, of an unknown kind,
// without an expiry or a positive sequence number, expired, issued more than a minute ahead of
// the desktop's clock, already seen, or whose sequence number does not exceed every one
// admitted before; a refused command changes nothing. A window serves one paired phone; its
// state can be read and restored so that its owner keeps it across restarts (a window that
// restarted empty would take a captured command a second time).
//
// Thread-safety: Command, Result and Kind are plain values. ReplayWindow::Admit serialises
// itself on the window's own mutex, so one window may be shared by every paired phone and
// called from any thread; concurrent calls see each command id once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "relay/errors.h"

namespace zelvor::relay {

// The kinds of command a phone may send.
inline constexpr std::string_view kKindClosePosition = "close_position";
inline constexpr std::string_view kKindFlattenAll = "flatten_all";
inline constexpr std::string_view kKindAdjustSLTP = "adjust_sltp";
inline constexpr std::string_view kKindOpenPosition = "open_position";
inline constexpr std::string_view kKindOpenOption = "open_option";
inline constexpr std::string_view kKindPauseAgent = "pause_agent";
inline constexpr std::string_view kKindPauseAll = "pause_all";
inline constexpr std::string_view kKindSetProtection = "set_protection";

// A command kind as the phone wrote it; any text decodes, Valid says whether it is known.
class Kind {
 public:
  Kind() = default;
  Kind(std::string_view text) : text_(text) {}  // NOLINT: kinds read naturally as texts

  const std::string& String() const { return text_; }
  // Whether the kind is one of the eight known kinds (exact, case-sensitive).
  bool Valid() const;

  std::string MarshalText() const { return text_; }
  base::Result<void> UnmarshalText(std::string_view text);

  bool operator==(const Kind&) const = default;
  bool operator==(std::string_view text) const { return text_ == text; }

 private:
  std::string text_;
};

// The plaintext of a sealed command.
struct Command {
  std::string CommandID;  // required; the replay window remembers it
  // Required, positive, and above every sequence number the phone's window admitted before.
  std::int64_t Seq = 0;
  relay::Kind Kind;
  base::Time IssuedAt;   // zero when absent
  base::Time ExpiresAt;  // required; refused after this instant
  std::string ConnectionID;
  std::string Symbol;
  std::string TicketID;  // venue position id of one leg; blank means the symbol's position
  double Percent = 0;    // share to close; 0 means 100
  std::string Side;
  double Quantity = 0;
  std::optional<double> StopLoss;    // absent means no change / none
  std::optional<double> TakeProfit;  // absent means no change / none
  std::string Slug;
  bool Enabled = false;
  std::string OptionSymbol;
  std::string ProtectionMode;
};

constexpr auto JsonFields(base::json::Tag<Command>) {
  namespace json = base::json;
  return std::make_tuple(
      json::Field("command_id", &Command::CommandID), json::Field("seq", &Command::Seq),
      json::Field("kind", &Command::Kind), json::Field("issued_at", &Command::IssuedAt),
      json::Field("expires_at", &Command::ExpiresAt),
      json::Field("connection_id", &Command::ConnectionID), json::Field("symbol", &Command::Symbol),
      json::Field("ticket_id", &Command::TicketID), json::Field("percent", &Command::Percent),
      json::Field("side", &Command::Side), json::Field("quantity", &Command::Quantity),
      json::Field("stop_loss", &Command::StopLoss),
      json::Field("take_profit", &Command::TakeProfit), json::Field("slug", &Command::Slug),
      json::Field("enabled", &Command::Enabled),
      json::Field("option_symbol", &Command::OptionSymbol),
      json::Field("protection_mode", &Command::ProtectionMode));
}

// The plaintext of a sealed result.
struct Result {
  std::string CommandID;  // empty when the command could not be read or verified
  bool OK = false;
  std::string Reason;               // written only when not empty
  std::vector<std::string> Detail;  // written only when not empty
  base::Time At;                    // written in UTC
};

constexpr auto JsonFields(base::json::Tag<Result>) {
  namespace json = base::json;
  return std::make_tuple(
      json::Field("command_id", &Result::CommandID), json::Field("ok", &Result::OK),
      json::Field("reason", &Result::Reason, json::kOmitEmpty),
      json::Field("detail", &Result::Detail, json::kOmitEmpty), json::Field("at", &Result::At));
}

// The command of a JSON text; on failure "relay: unmarshal command: %w" and no command.
base::Result<Command> UnmarshalCommand(std::string_view json);

// The JSON bytes of a result, "at" in UTC; on failure "relay: marshal result: %w".
base::Result<std::string> MarshalResult(const Result& result);

// How far ahead of the desktop's clock a command's issue time may lie.
inline constexpr base::Duration kMaxIssueAhead = std::chrono::seconds(60);

// What a window remembers: enough to refuse every command it admitted before.
struct WindowState {
  std::int64_t HighestSeq = 0;
  std::map<std::string, base::Time> ForgetAfter;  // command id -> may be forgotten after

  bool operator==(const WindowState&) const = default;
};

class ReplayWindow {
 public:
  // ttl: how long an id is remembered past its command's expiry.
  explicit ReplayWindow(base::Duration ttl) : ttl_(ttl) {}
  ReplayWindow(const ReplayWindow&) = delete;
  ReplayWindow& operator=(const ReplayWindow&) = delete;

  // Admits the command at the instant now, or refuses it with ErrNoCommandID,
  // ErrUnknownKind (with the kind quoted), ErrNoExpiry, ErrNoSeq, ErrExpired, ErrFromFuture,
  // ErrDuplicate or ErrOutOfOrder, checked in that order. Only an admitted command is
  // remembered and moves the highest sequence number.
  base::Result<void> Admit(base::Time now, const Command& cmd);

  // A copy of what the window remembers, and its replacement (for a window kept across
  // restarts).
  WindowState State() const;
  void Restore(WindowState state);

 private:
  const base::Duration ttl_;
  mutable std::mutex mu_;
  std::map<std::string, base::Time> forget_after_;  // command id -> forgettable after; mu_
  std::int64_t highest_seq_ = 0;                    // guarded by mu_
};

}  // namespace zelvor::relay
