/*
 * Decodes phone commands, encodes results and decides whether a command may run. Admit first
 * checks the command on its own, then takes the lock and compares it with the remembered ids and
 * the highest sequence number. State and Restore take the same lock, so they see that pair whole.
 */
#include "relay/envelope.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace zelvor::relay {

using base::Errorf;
using base::Unexpected;

namespace {

constexpr std::array<std::string_view, 8> kKinds = {
    kKindClosePosition, kKindFlattenAll, kKindAdjustSLTP, kKindOpenPosition,
    kKindOpenOption,    kKindPauseAgent, kKindPauseAll,   kKindSetProtection,
};

}  // namespace

bool Kind::Valid() const {
  for (std::string_view k : kKinds) {
    if (k == text_) return true;
  }
  return false;
}

// Accepts any text, so an unknown kind still decodes and Admit can name it in its refusal.
base::Result<void> Kind::UnmarshalText(std::string_view text) {
  text_.assign(text);
  return {};
}

base::Result<Command> UnmarshalCommand(std::string_view json) {
  auto cmd = base::json::Unmarshal<Command>(json);
  if (!cmd) return Unexpected(Errorf("relay: unmarshal command: %w", cmd.error()));
  return cmd;
}

base::Result<std::string> MarshalResult(const Result& result) {
  // The caller's result is const, so the time is converted in a copy.
  Result utc = result;
  utc.At = result.At.UTC();
  auto text = base::json::Marshal(utc);
  if (!text) return Unexpected(Errorf("relay: marshal result: %w", text.error()));
  return text;
}

base::Result<void> ReplayWindow::Admit(base::Time now, const Command& cmd) {
  // The checks that need no memory come first and change nothing.
  if (cmd.CommandID.empty()) return Unexpected(ErrNoCommandID);
  if (!cmd.Kind.Valid()) return Unexpected(Errorf("%w: %q", ErrUnknownKind, cmd.Kind.String()));
  // A command without an expiry or a sequence number could be replayed whenever the window
  // has forgotten it; both are required.
  if (cmd.ExpiresAt.IsZero()) return Unexpected(ErrNoExpiry);
  if (cmd.Seq <= 0) return Unexpected(ErrNoSeq);
  // The limit is inclusive: a command is still good at exactly its expiry.
  if (now.After(cmd.ExpiresAt)) return Unexpected(ErrExpired);
  if (!cmd.IssuedAt.IsZero() && cmd.IssuedAt.After(now.Add(kMaxIssueAhead))) {
    return Unexpected(ErrFromFuture);
  }

  std::lock_guard lock(mu_);
  std::erase_if(forget_after_, [&](const auto& entry) { return entry.second.Before(now); });
  // Comes before the sequence check, so a repeated command reports ErrDuplicate. With 7 as the
  // highest number, a new id needs at least 8.
  if (forget_after_.contains(cmd.CommandID)) return Unexpected(ErrDuplicate);
  if (cmd.Seq <= highest_seq_) return Unexpected(ErrOutOfOrder);
  forget_after_[cmd.CommandID] = cmd.ExpiresAt.Add(ttl_);
  highest_seq_ = cmd.Seq;
  return {};
}

WindowState ReplayWindow::State() const {
  std::lock_guard lock(mu_);
  return {.HighestSeq = highest_seq_, .ForgetAfter = forget_after_};
}

void ReplayWindow::Restore(WindowState state) {
  std::lock_guard lock(mu_);
  // A negative stored number becomes 0, the value of a new window.
  highest_seq_ = std::max<std::int64_t>(0, state.HighestSeq);
  forget_after_ = std::move(state.ForgetAfter);
}

}  // namespace zelvor::relay
