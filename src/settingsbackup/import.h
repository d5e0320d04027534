// Reading a settings backup document back into the vault, in two steps: a plan that lists,
// line by line, what would change and what the user must enter again by hand, and an apply
// that writes the settings into the vault. The control API's import route drives both and then
// pushes the stored settings into the running system.
//
// An import never arms protection, never switches on an agent that would need a live-account
// acknowledgement this desktop does not hold, keeps the stored AI key only when it still
// belongs to the same provider and base URL (so a document cannot send the key to another
// endpoint), and never writes webhooks (their URLs are not in the document).
//
// Apply is all or nothing: when a write fails, the settings it had already written are put
// back as they were before the import, so a failed import never leaves half of a document in
// the vault.
//
// Thread-safety: no state of its own. Every read and write goes through the vault's own lock.
// The control API's route holds the protection saves' lock (HoldProtectionSaves) over Apply and
// the settings' putting in force, so two imports, or an import and a protection save, run one
// after the other.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "settingsbackup/backup.h"
#include "trading/protection_checks.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace zelvor::settingsbackup {

inline const base::Error ErrNotABackup =
    base::NewError("this file is not a Zelvor desktop settings backup");

// One line of a plan: what changes, from what, to what.
struct Impact {
  std::string Label;
  std::string From;
  std::string To;

  bool operator==(const Impact&) const = default;
};

constexpr auto JsonFields(base::json::Tag<Impact>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("label", &Impact::Label), json::Field("from", &Impact::From),
                         json::Field("to", &Impact::To));
}

// What an import would do: the changes, the sentences naming what the user must enter again,
// and the validated document that Apply writes.
struct Plan {
  std::vector<Impact> Impacts;
  std::vector<std::string> ReEnter;
  Backup Parsed;
};

// One failure of a settings field, printed "field: message".
using FieldError = trading::FieldError;

// The checks of position protection that a document's protection section must pass. They
// belong to the protection rules; the import only calls them.
struct ProtectionChecks {
  // The basic-rule check over the five percents (the first failure, or nil).
  std::function<base::Error(const vault::ProtectionSettings&)> Basic;
  // The Helmward check as if the mode were "helmward" and a working AI key were present.
  std::function<std::vector<FieldError>(const vault::HelmwardProtectionSettings&)> Helmward;
  // The AI key route's rules for the provider, model and base URL (the failure, or nil); none:
  // the size bounds alone. An AI choice the route refuses must not reach the vault by a backup.
  std::function<base::Error(const AISettings&)> AI;
};

// The protection rules' own checks: the basic rule set's Validate, and the Helmward settings
// checked as the Protection screen checks them (mode "helmward", the AI key counted as working).
ProtectionChecks DefaultProtectionChecks();

// Whether switching the agent on needs a live-account acknowledgement this desktop does not
// hold. May be empty: then none is needed.
using NeedsAck = std::function<bool(std::string_view slug)>;

// The validated document, or the failure shown to the user: ErrNotABackup, "backup version %d
// is not supported by this app (it reads up to %d)", "basic protection in the backup is not
// valid: %w", "the backup chooses Helmward protection but carries no Helmward settings",
// "unknown protection mode %q in the backup", "helmward protection in the backup is not
// valid: %v", an AI provider, model or base URL that CredentialValueProblem
// (settingsbackup/limits.h) refuses, a name that StoredIDProblem refuses (an agent's, or a saved
// leverage's connection or symbol), more saved leverages than kMaxSavedLeverages, "a saved
// leverage in the backup has a malformed key %q", "the saved leverage for %s in the backup (%v)
// is not a valid multiplier" (one the leverage route would refuse: below 1 or above 1000). A
// saved leverage's key is read as the vault writes it (vault::SplitLeverageKey): the symbol
// after the last "|".
base::Result<Backup> Parse(std::string_view bytes, const ProtectionChecks& checks);

// Whether the slug names an agent the user follows or one of the user's own strategies. May be
// empty: then every agent counts as one.
using Follows = std::function<bool(std::string_view slug)>;

// Whether the vault has room for the backup's saved leverages besides its own; else "importing
// this backup would keep %d saved leverages and this app keeps at most %d; clear some first".
base::Result<void> CheckRoom(const vault::Vault& v, const Backup& backup);

// The plan of importing backup into the vault as it is now. Writes nothing. A switch of an
// agent that follows does not confirm is dropped from the plan's document (so Apply leaves it
// off), with a sentence in ReEnter when the backup had it on.
Plan PlanImport(const vault::Vault& v, const NeedsAck& needs_ack, Backup backup,
                const Follows& follows = {});

// Writes the plan's document into the vault: protection (disarmed), the AI choice, the
// auto-execute switches and the saved leverages, in that order. Failures: "store protection:
// %w", "store AI settings: %w", "store auto-execute switches: %w", "store the saved leverage
// for %s: %w". After a failure the settings written before it are restored; a failure of that
// restore is joined to the returned one.
base::Result<void> Apply(vault::Vault& v, const NeedsAck& needs_ack, const Plan& plan);

}  // namespace zelvor::settingsbackup
