/*
 * Turns backup bytes into checked settings, describes their effect on a vault, and writes them
 * with a way back. Parse decodes and checks the document without touching a vault; CheckRoom and
 * PlanImport only read the vault; Apply writes the document held in the Plan. The expected order
 * is Parse, CheckRoom, PlanImport, Apply: neither PlanImport nor Apply runs the checks of the
 * first two, so a caller that skips them loses those refusals. PlanImport and applyWrites decide
 * on the AI key and the switches by the same conditions, which must change together or the plan
 * will promise something other than what is written.
 */
#include "settingsbackup/import.h"

#include <map>
#include <optional>
#include <utility>

#include "base/format.h"
#include "protect/basic_rules.h"
#include "settingsbackup/limits.h"
#include "trading/protection_checks.h"
#include "trading/protection_settings.h"
#include "vault/credentials.h"

namespace zelvor::settingsbackup {

namespace {

// Goes after the new mode's label in every protection impact, even after "Off", because
// applyWrites stores the section with Enabled false whatever the document says.
constexpr std::string_view kNotArmedSuffix =
    " (not armed -- tick the consent on the Protection screen)";

// An absent record, an empty mode and the off mode all read as "Off". Any other mode that is not
// Helmward reads as "Basic protection", so a new mode needs its own branch here.
std::string modeLabel(const std::optional<vault::ProtectionSettings>& p) {
  if (!p || p->ProtectionMode.empty() || p->ProtectionMode == vault::kProtectionModeOff) {
    return "Off";
  }
  if (p->ProtectionMode == vault::kProtectionModeHelmward) return "Proactive protection (Helmward)";
  return "Basic protection";
}

const char* onOff(bool on) { return on ? "on" : "off"; }

// The state wanted for one imported switch: off when switching on needs an acknowledgement.
bool wantedSwitch(const NeedsAck& needs_ack, const std::string& slug, bool on) {
  // An empty needs_ack counts as "no acknowledgement needed", and it is not asked about a switch
  // that is off. For example, on with needs_ack returning true gives false; on with an empty
  // needs_ack gives true.
  return on && !(needs_ack && needs_ack(slug));
}

// The vault entries an import writes, as they were before it, so that a failed import can put
// them back. nullopt: the entry did not exist.
class EntrySnapshot {
 public:
  explicit EntrySnapshot(const vault::Vault& v) {
    // These must be all the entries that applyWrites can change. A new section there needs its
    // entry added here, or a failed import would leave that section's change in the vault.
    for (std::string_view name :
         {vault::kProtectEntry, vault::kLLMEntry, vault::kAutoExecEntry, vault::kLeverageEntry}) {
      entries_.emplace_back(std::string(name), v.Get(name));
    }
  }

  // Puts every entry back (an entry that did not exist is removed); the first failure of a
  // save is returned, and every entry is tried regardless.
  base::Error Restore(vault::Vault& v) const {
    base::Error first;
    for (const auto& [name, record] : entries_) {
      // The raw record goes back under its own name, so fields that the import never looks at
      // return with it. An entry that the import created is deleted rather than left behind empty.
      base::Result<void> r = record ? v.Set(name, *record) : v.Delete(name);
      if (!r && !first) first = r.error();
    }
    return first;
  }

 private:
  std::vector<std::pair<std::string, std::optional<vault::VenueCredentials>>> entries_;
};

// Stops at the first failure and leaves the earlier sections written. The all-or-nothing promise
// comes only from the snapshot in Apply, so this must not be called without one.
base::Result<void> applyWrites(vault::Vault& v, const NeedsAck& needs_ack, const Backup& b) {
  if (b.Protection) {
    vault::ProtectionSettings p = *b.Protection;
    // Parse accepts a document with enabled set to true, so disarming has to happen here, on a
    // copy, just before the save. The plan's own document keeps the value it was read with.
    p.Enabled = false;
    p.MirrorWithoutGate = false;
    p.MigrationNotice.clear();
    if (base::Result<void> r = v.SetProtection(p); !r) {
      return base::Unexpected(base::Errorf("store protection: %w", r.error()));
    }
  }

  if (b.AI) {
    std::optional<vault::LLMCredentials> stored = v.LLM();
    std::string key;
    if (stored && stored->Provider == b.AI->Provider && stored->BaseURL == b.AI->BaseURL) {
      key = stored->APIKey;
    }
    base::Result<void> r = v.SetLLM({.Provider = b.AI->Provider,
                                     .Model = b.AI->Model,
                                     .APIKey = std::move(key),
                                     .BaseURL = b.AI->BaseURL,
                                     .MinConfidence = b.AI->MinConfidence});
    if (!r) return base::Unexpected(base::Errorf("store AI settings: %w", r.error()));
  }

  if (!b.AutoExec.empty()) {
    // Starts from the stored settings, so recorded acknowledgements and agents that the backup
    // does not name survive. With "old" stored as on and a backup naming "live" and "paper", the
    // result holds all three.
    vault::AutoExecSettings settings = v.AutoExec().value_or(vault::AutoExecSettings{});
    for (const auto& [slug, on] : b.AutoExec) {
      settings.Agents[slug] = wantedSwitch(needs_ack, slug, on);
    }
    if (base::Result<void> r = v.SetAutoExec(settings); !r) {
      return base::Unexpected(base::Errorf("store auto-execute switches: %w", r.error()));
    }
  }

  for (const auto& [key, multiplier] : b.Leverage) {
    // Parse has checked the key's shape; a hand-made document that skipped Parse still cannot
    // write a key without both parts.
    std::optional<std::pair<std::string, std::string>> parts = vault::SplitLeverageKey(key);
    std::string connection = parts ? parts->first : key;
    std::string symbol = parts ? parts->second : "";
    // Each multiplier is a save of its own. When a later one is refused, the earlier ones are
    // already in the vault until Apply puts the old entry back.
    if (base::Result<void> r = v.SetLeverage(connection, symbol, multiplier); !r) {
      return base::Unexpected(
          base::Errorf("store the saved leverage for %s: %w", symbol, r.error()));
    }
  }
  return {};
}

}  // namespace

// AI is left unset, so Parse with these checks applies only the bounds of CredentialValuesProblem
// to the AI section. A caller that wants the AI key route's rules must fill it in.
ProtectionChecks DefaultProtectionChecks() {
  ProtectionChecks checks;
  checks.Basic = [](const vault::ProtectionSettings& p) -> base::Error {
    const protect::Config rules{.BreakevenAfterPct = p.BreakevenAfterPct,
                                .TrailActivatePct = p.TrailActivatePct,
                                .TrailGivebackPct = p.TrailGivebackPct,
                                .PartialTargetPct = p.PartialTargetPct,
                                .PartialClosePct = p.PartialClosePct};
    if (base::Result<void> ok = rules.Validate(); !ok) return ok.error();
    return {};
  };
  checks.Helmward = [](const vault::HelmwardProtectionSettings& h) {
    // The mode is fixed to "helmward" so that the block is judged in full even when the document
    // selects another mode. The AI key counts as working because an import takes no key from the
    // document, and its absence must not fail the settings.
    return trading::ValidateProtectionSettings(
        {.ProtectionMode = "helmward",
         .Trailing = h.Trailing,
         .Proactive = static_cast<const trading::ProactiveProtectionSettings&>(h),
         .AIKeyWorking = true});
  };
  return checks;
}

base::Result<Backup> Parse(std::string_view bytes, const ProtectionChecks& checks) {
  base::Result<Backup> parsed = base::json::Unmarshal<Backup>(bytes);
  // A decoding failure and a foreign format give the same error. The whole document is decoded
  // before the version is looked at, so a field of the wrong type, such as a version written as
  // "1", is reported as not being a backup.
  if (!parsed || parsed->Format != kFormat) return base::Unexpected(ErrNotABackup);
  const Backup& b = *parsed;
  // Only an exact match passes. A document without a version decodes to 0 and is refused here too.
  if (b.Version != kVersion) {
    return base::Unexpected(base::Errorf(
        "backup version %d is not supported by this app (it reads up to %d)", b.Version, kVersion));
  }

  if (b.Protection) {
    const vault::ProtectionSettings& p = *b.Protection;
    // The percents are checked in every mode, "off" included, because applying stores the whole
    // section and the user could choose the basic mode later.
    if (checks.Basic) {
      if (base::Error err = checks.Basic(p)) {
        return base::Unexpected(
            base::Errorf("basic protection in the backup is not valid: %w", err));
      }
    }
    const std::string& mode = p.ProtectionMode;
    // An empty mode passes this check and the next one; modeLabel shows it as "Off".
    if (mode == vault::kProtectionModeHelmward && !p.Helmward) {
      return base::Unexpected(base::NewError(
          "the backup chooses Helmward protection but carries no Helmward settings"));
    }
    if (!mode.empty() && mode != vault::kProtectionModeOff && mode != vault::kProtectionModeBasic &&
        mode != vault::kProtectionModeHelmward) {
      return base::Unexpected(base::Errorf("unknown protection mode %q in the backup", mode));
    }
    // Runs whenever the block is present, not only when its mode is chosen, since the block is
    // stored either way.
    if (p.Helmward && checks.Helmward) {
      std::vector<FieldError> errs = checks.Helmward(*p.Helmward);
      if (!errs.empty()) {
        std::vector<std::string> texts;
        for (const FieldError& e : errs) texts.push_back(e.Text());
        return base::Unexpected(
            base::Errorf("helmward protection in the backup is not valid: %v", texts));
      }
    }
  }

  // The AI choice is stored in the vault, bounded as the AI key route bounds it.
  if (b.AI) {
    if (std::string problem =
            CredentialValuesProblem({{"the AI provider in the backup", b.AI->Provider},
                                     {"the AI model in the backup", b.AI->Model},
                                     {"the AI base URL in the backup", b.AI->BaseURL}});
        !problem.empty()) {
      return base::Unexpected(base::NewError(problem));
    }
    if (checks.AI) {
      if (base::Error refused = checks.AI(*b.AI); refused) {
        return base::Unexpected(
            base::Errorf("the AI settings in the backup are not valid: %v", refused));
      }
    }
  }

  // A webhook's connection and host are shown in the plan: a line break, an escape or a
  // direction override there would forge or garble what the user reads before applying.
  for (const WebhookSettings& w : b.Webhooks) {
    for (const auto& [what, text] :
         {std::pair<const char*, const std::string&>{"the connection of a webhook in the backup",
                                                     w.ConnectionID},
          {"the host of a webhook in the backup", w.URLHost}}) {
      // StoredIDProblem also refuses an empty name, but an empty connection or host is allowed
      // here: webhooks only appear in the plan's text and are not written.
      if (std::string problem = StoredIDProblem(what, text); !text.empty() && !problem.empty()) {
        return base::Unexpected(base::NewError(problem));
      }
    }
  }

  // The names are checked as the switch and leverage routes check them, before any plan shows
  // them: a name that no agent or connection could have must never reach the vault.
  for (const auto& [slug, on] : b.AutoExec) {
    if (std::string problem = StoredIDProblem("an agent name in the backup", slug);
        !problem.empty()) {
      return base::Unexpected(base::NewError(problem));
    }
  }
  // Counts the document's own entries only, before any key is split. Those already in the vault
  // are added in CheckRoom.
  if (b.Leverage.size() > kMaxSavedLeverages) {
    return base::Unexpected(
        base::Errorf("the backup holds %d saved leverages; this app keeps at most %d",
                     b.Leverage.size(), kMaxSavedLeverages));
  }
  for (const auto& [key, multiplier] : b.Leverage) {
    std::optional<std::pair<std::string, std::string>> parts = vault::SplitLeverageKey(key);
    if (!parts) {
      // The longest well-formed key is two names of kMaxStoredIDBytes and the separator: 128 * 2 +
      // 1 = 257 bytes. A malformed key longer than that is reported by its size, so that the
      // message stays short.
      if (key.size() > kMaxStoredIDBytes * 2 + 1) {
        return base::Unexpected(base::Errorf(
            "a saved leverage in the backup has a malformed key of %d bytes", key.size()));
      }
      return base::Unexpected(
          base::Errorf("a saved leverage in the backup has a malformed key %q", key));
    }
    // The split is at the last "|", so "c|x|y" is checked as connection "c|x" and symbol "y".
    for (const auto& [what, id] :
         {std::pair<const char*, const std::string&>{
              "the connection of a saved leverage in the backup", parts->first},
          {"the symbol of a saved leverage in the backup", parts->second}}) {
      if (std::string problem = StoredIDProblem(what, id); !problem.empty()) {
        return base::Unexpected(base::NewError(problem));
      }
    }
    if (!SavedLeverageInRange(multiplier)) {
      return base::Unexpected(
          base::Errorf("the saved leverage for %s in the backup (%v) is not a valid multiplier",
                       parts->second, multiplier));
    }
  }
  return parsed;
}

base::Result<void> CheckRoom(const vault::Vault& v, const Backup& b) {
  std::map<std::string, double> all = v.SavedLeverages();
  for (const auto& [key, multiplier] : b.Leverage) {
    if (std::optional<std::pair<std::string, std::string>> parts = vault::SplitLeverageKey(key)) {
      // Merging into a copy of the stored map counts an overwritten entry once. Ten stored and 490
      // new ones make 500 and pass; 491 new ones make 501 and are refused. Malformed keys are not
      // counted.
      all[vault::LeverageKey(parts->first, parts->second)] = multiplier;
    }
  }
  if (all.size() > kMaxSavedLeverages) {
    return base::Unexpected(base::Errorf(
        "importing this backup would keep %d saved leverages and this app keeps at most %d; "
        "clear some first",
        all.size(), kMaxSavedLeverages));
  }
  return {};
}

Plan PlanImport(const vault::Vault& v, const NeedsAck& needs_ack, Backup backup,
                const Follows& follows) {
  Plan plan;
  // Only agents the user follows or owns have a switch: the others are left out of the plan
  // and of what Apply writes, so they stay off.
  std::vector<std::string> strangers;
  if (follows) {
    // The erase works on the by-value copy, which later becomes plan.Parsed; that is how Apply
    // comes to skip these agents without knowing about follows. An entry that was off goes without
    // a sentence, as nothing is lost.
    std::erase_if(backup.AutoExec, [&](const auto& entry) {
      if (follows(entry.first)) return false;
      if (entry.second) {
        strangers.push_back(base::Sprintf(
            "the switch for %s stays off: it is neither an agent you follow nor one of your own "
            "strategies",
            entry.first));
      }
      return true;
    });
  }
  // Bound after the erase, so everything below sees only the agents that are left. It refers to
  // backup and must not be used once backup is moved from at the end.
  const Backup& b = backup;

  if (b.Protection) {
    std::optional<vault::ProtectionSettings> stored = v.Protection();
    // Listed whenever the section is present, even if both labels name the same mode, because the
    // percents behind the label may differ.
    plan.Impacts.push_back(
        {"Protection", modeLabel(stored), modeLabel(b.Protection) + std::string(kNotArmedSuffix)});
    if (stored && stored->Enabled) plan.Impacts.push_back({"Protection armed", "yes", "no"});
  }

  if (b.AI) {
    std::optional<vault::LLMCredentials> key = v.LLM();
    vault::LLMCredentials stored = key.value_or(vault::LLMCredentials{});
    if (stored.Provider != b.AI->Provider) {
      plan.Impacts.push_back({"AI provider", stored.Provider, b.AI->Provider});
    }
    if (stored.Model != b.AI->Model) {
      plan.Impacts.push_back({"AI model", stored.Model, b.AI->Model});
    }
    if (stored.BaseURL != b.AI->BaseURL) {
      plan.Impacts.push_back({"AI base URL", stored.BaseURL, b.AI->BaseURL});
    }
    // The exact opposite of the condition under which applyWrites keeps the key. The impact line
    // is added only if there was a key to lose; with none stored, the user is just asked for one.
    if (!key || stored.Provider != b.AI->Provider || stored.BaseURL != b.AI->BaseURL) {
      plan.ReEnter.push_back("your AI key");
      if (key) {
        plan.Impacts.push_back(
            {"AI key", "stored", "removed (it belongs to a different provider)"});
      }
    }
  }

  for (const WebhookSettings& w : b.Webhooks) {
    plan.ReEnter.push_back(
        base::Sprintf("the webhook URL for %s (host %s) -- the full URL is never exported",
                      w.ConnectionID, w.URLHost));
  }

  if (!b.AutoExec.empty()) {
    std::optional<vault::AutoExecSettings> stored = v.AutoExec();
    for (const auto& [slug, on] : b.AutoExec) {  // std::map: ascending slugs
      bool want = wantedSwitch(needs_ack, slug, on);
      if (on && !want) {
        plan.ReEnter.push_back(base::Sprintf(
            "the live-account acknowledgement for %s (its switch comes back off)", slug));
      }
      // An agent with no stored entry counts as off, so a backup that also has it off yields no
      // line.
      bool have = false;
      if (stored) {
        auto it = stored->Agents.find(slug);
        have = it != stored->Agents.end() && it->second;
      }
      if (have != want) plan.Impacts.push_back({"Auto-execute " + slug, onOff(have), onOff(want)});
    }
  }
  // Added last, so these sentences follow the key, webhook and acknowledgement ones.
  plan.ReEnter.insert(plan.ReEnter.end(), strangers.begin(), strangers.end());

  for (const auto& [key, multiplier] : b.Leverage) {
    std::optional<std::pair<std::string, std::string>> parts = vault::SplitLeverageKey(key);
    std::string symbol = parts ? parts->second : "";
    std::optional<double> have = parts ? v.LeverageFor(parts->first, parts->second) : std::nullopt;
    std::string from = have ? base::Sprintf("%gx", *have) : "not set";
    std::string to = base::Sprintf("%gx", multiplier);
    // The printed texts are compared: 10 against 10 gives "10x" twice and no line, while 3 against
    // 2.5 gives "3x" to "2.5x". An entry that is not stored reads "not set" and is therefore
    // listed.
    if (from != to) plan.Impacts.push_back({"Saved leverage " + symbol, from, to});
  }

  // Must stay last, as b refers to the object that is moved from here.
  plan.Parsed = std::move(backup);
  return plan;
}

base::Result<void> Apply(vault::Vault& v, const NeedsAck& needs_ack, const Plan& plan) {
  // Has to be taken before the first write; any later and it would record a half-applied import as
  // the state to go back to.
  EntrySnapshot before(v);
  // The acknowledgements are asked about again here, so the switches follow what needs_ack says
  // now and not what it said when the plan was made.
  base::Result<void> r = applyWrites(v, needs_ack, plan.Parsed);
  if (r) return r;
  if (base::Error restore = before.Restore(v)) {
    return base::Unexpected(base::Errorf(
        "%w (and restoring the settings from before the import failed: %w)", r.error(), restore));
  }
  // The restore succeeded, so the caller gets the write's own failure unchanged.
  return r;
}

}  // namespace zelvor::settingsbackup
