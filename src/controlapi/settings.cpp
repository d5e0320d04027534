// "/settings/export", "/settings/backups" and "/settings/import": the settings backup document,
// the folder of rolling backups, and reading a document back in (a plan first, then an apply
// that writes the vault and brings the running poller, agent policy and AI gate in line).
// Nothing a document carries can arm trading: imported protection is stored and put in force
// disarmed, and a switch that needs a live-account acknowledgement this desktop lacks comes
// back off.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "assess/assessor.h"
#include "base/json.h"
#include "base/log.h"
#include "controlapi/local_api.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/import.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::controlapi {
namespace {

struct settingsImportRequest {
  std::string step;
  base::json::RawMessage backup;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("step", &settingsImportRequest::step),
                      base::json::Field("backup", &settingsImportRequest::backup));
};

// The plan as the route answers it, after "applied" for an apply: empty lists are written as null.
base::Result<base::json::Value> planDocument(const settingsbackup::Plan& plan, bool applied) {
  base::json::Value impacts;
  if (!plan.Impacts.empty()) {
    auto v = base::json::ToValue(plan.Impacts);
    if (!v) return base::Unexpected(v.error());
    impacts = std::move(*v);
  }
  base::json::Value reEnter;
  if (!plan.ReEnter.empty()) {
    reEnter = base::json::Value::Array();
    for (const std::string& s : plan.ReEnter) reEnter.Push(s);
  }
  base::json::Value doc = base::json::Value::Object();
  if (applied) doc.Set("applied", true);
  doc.Set("impacts", std::move(impacts));
  doc.Set("re_enter", std::move(reEnter));
  return doc;
}

}  // namespace

net::Response localAPI::handleSettingsExport(const net::HandlerContext&, const net::Request& req) {
  if (req.method != "GET") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  auto text = settingsbackup::Encode(settingsbackup::Export(*deps_.vault, timeutil::Now()));
  if (!text) {
    logf("settings export failed: %v", text.error());
    return plainError("failed to build the backup", 500);
  }
  net::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(*text);
  return r;
}

net::Response localAPI::handleSettingsBackups(const net::HandlerContext&, const net::Request& req) {
  if (req.method != "GET") return plainError("method not allowed", 405);
  base::json::Value doc = base::json::Value::Object();
  doc.Set("folder", backupDir_);
  doc.Set("keep", settingsbackup::kKeep);
  if (std::optional<base::Time> last = settingsbackup::Latest(backupDir_)) {
    doc.Set("last_backup_at", last->UTC().Truncate(base::Second).Format(base::kRFC3339));
  }
  return writeJSON(doc);
}

bool localAPI::importNeedsAck(std::string_view slug) const {
  if (deps_.liveMirror == nullptr || deps_.policy == nullptr) return false;
  const liveMirrorView::connection c = deps_.liveMirror->LiveMirrorConnection(slug);
  // Until the execution configuration has loaded nobody knows where the agent trades: assume a
  // live account.
  if (!c.known) return true;
  if (!c.live) return false;
  return !deps_.policy->LiveMirrorAcknowledged(slug, c.connectionID);
}

void localAPI::applyImportedSettings() const {
  if (deps_.protect != nullptr && deps_.vault != nullptr) {
    // An import stores protection disarmed; settings still stored armed were not part of the
    // document, and the protection running on them stays as it is, in step with the vault.
    if (std::optional<vault::ProtectionSettings> stored = deps_.vault->Protection();
        stored && !stored->Enabled) {
      const localProtectionController::Settings running = deps_.protect->LocalProtectionSettings();
      const protect::Config config{.BreakevenAfterPct = stored->BreakevenAfterPct,
                                   .TrailActivatePct = stored->TrailActivatePct,
                                   .TrailGivebackPct = stored->TrailGivebackPct,
                                   .PartialTargetPct = stored->PartialTargetPct,
                                   .PartialClosePct = stored->PartialClosePct,
                                   .PeakMaxAge = running.config.PeakMaxAge};
      deps_.protect->SetLocalProtection(
          false, config,
          stored->RiskTolerance.empty() ? running.riskTolerance : stored->RiskTolerance);
      deps_.protect->SetProtectionMode(
          stored->ProtectionMode,
          helmwardToEngine(stored->Helmward ? *stored->Helmward : helmwardInForce()));
    }
  }
  if (deps_.policy != nullptr && deps_.vault != nullptr) {
    if (std::optional<vault::AutoExecSettings> switches = deps_.vault->AutoExec()) {
      for (const auto& [slug, on] : switches->Agents) deps_.policy->ApplyImportedChoice(slug, on);
    }
  }
}

void localAPI::syncGateAfterImport(const std::optional<vault::LLMCredentials>& before) {
  if (deps_.gate == nullptr || deps_.vault == nullptr) return;
  const std::optional<vault::LLMCredentials> now = deps_.vault->LLMChoice();
  if (now == before) return;
  if (std::optional<vault::LLMCredentials> key = deps_.vault->LLM()) {
    const double floor =
        key->MinConfidence > 0 ? clampConfidence(key->MinConfidence) : minConfidence();
    setMinConfidence(floor);
    auto assessor = assess::New(*key);
    if (!assessor) {
      deps_.gate->SetGate(nullptr, floor);
      logf(
          "settings import: the AI settings could not be applied to your key (%v) -- the AI is "
          "off until you save the key again",
          assessor.error());
      return;
    }
    deps_.gate->SetGate(*assessor, floor);
    return;
  }
  deps_.gate->SetGate(nullptr, minConfidence());
  logf(
      "settings import: the AI key was removed (it belonged to a different provider) -- manual "
      "verdicts and Helmward protection's exit review are off until you enter a key");
}

settingsbackup::Follows localAPI::importFollows(const base::Context& ctx,
                                                const settingsbackup::Backup& backup) const {
  std::set<std::string> known;
  if (deps_.policy != nullptr) {
    for (const auto& [slug, on] : deps_.policy->Snapshot()) known.insert(slug);
  }
  // The cloud service is asked once, and only for agents the process does not know yet; an
  // agent it could not confirm stays off, as one it does not list.
  const bool unknown = std::any_of(backup.AutoExec.begin(), backup.AutoExec.end(),
                                   [&](const auto& e) { return !known.contains(e.first); });
  if (unknown && deps_.client != nullptr) known.merge(followedOrOwned(ctx).slugs);
  return [known = std::move(known)](std::string_view slug) {
    return known.contains(std::string(slug));
  };
}

net::Response localAPI::handleSettingsImport(const net::HandlerContext& hc,
                                             const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  auto body = base::json::Unmarshal<settingsImportRequest>(req.body);
  if (!body || body->backup.IsEmpty() || body->backup.Text() == "null") {
    return plainError("bad request: {step, backup} required", 400);
  }
  settingsbackup::ProtectionChecks checks = settingsbackup::DefaultProtectionChecks();
  checks.AI = [](const settingsbackup::AISettings& ai) {
    return aiChoiceRefusal({.Provider = ai.Provider, .Model = ai.Model, .BaseURL = ai.BaseURL});
  };
  auto parsed = settingsbackup::Parse(body->backup.Text(), checks);
  if (!parsed) return refuseWithReason(parsed.error(), "bad request");
  if (auto room = settingsbackup::CheckRoom(*deps_.vault, *parsed); !room) {
    return refuseWithReason(room.error(), "bad request");
  }
  const settingsbackup::NeedsAck needsAck = [this](std::string_view slug) {
    return importNeedsAck(slug);
  };
  const settingsbackup::Follows follows = importFollows(hc.Ctx(), *parsed);
  const settingsbackup::Plan plan =
      settingsbackup::PlanImport(*deps_.vault, needsAck, std::move(*parsed), follows);

  if (body->step == "plan") {
    auto doc = planDocument(plan, false);
    if (!doc) return plainError("could not encode the answer", 500);
    return writeJSON(*doc);
  }
  if (body->step != "apply") return plainError("step must be 'plan' or 'apply'", 400);

  const std::optional<vault::LLMCredentials> aiBefore = deps_.vault->LLMChoice();
  // The protection settings are read, written and put in force as one step, as every save of
  // them is: a save from the screen or the phone meanwhile would be built on the settings this
  // import replaces, or undo them.
  std::unique_lock saves = settingsbackup::HoldProtectionSaves();
  // Imported protection is stored disarmed, so it is taken out of force before the first write:
  // whatever write fails later, the running protection is never armed on settings the vault no
  // longer holds.
  std::optional<localProtectionController::Settings> wasRunning;
  std::optional<vault::ProtectionSettings> storedBefore;
  if (plan.Parsed.Protection && deps_.protect != nullptr) {
    wasRunning = deps_.protect->LocalProtectionSettings();
    storedBefore = deps_.vault->Protection();
    deps_.protect->SetLocalProtection(false, wasRunning->config, wasRunning->riskTolerance);
  }
  if (auto r = settingsbackup::Apply(*deps_.vault, needsAck, plan); !r) {
    logf("settings import failed: %v", r.error());
    // Apply puts the vault back as it was; only when it did does the protection that ran
    // before come back, so the running and stored settings still agree.
    if (wasRunning && wasRunning->enabled && deps_.vault->Protection() == storedBefore) {
      deps_.protect->SetLocalProtection(true, wasRunning->config, wasRunning->riskTolerance);
    } else if (wasRunning && wasRunning->enabled) {
      base::Logf("local protection DISARMED -- re-arm it on the Protection screen");
    }
    return plainError("failed to import settings", 500);
  }
  applyImportedSettings();
  saves.unlock();
  syncGateAfterImport(aiBefore);
  logf(
      "settings imported from a backup (%d change(s)); protection is NOT armed until you tick "
      "its consent",
      plan.Impacts.size());
  writeRollingBackup("import");

  auto doc = planDocument(plan, true);
  if (!doc) return plainError("could not encode the answer", 500);
  return writeJSON(*doc);
}

}  // namespace zelvor::controlapi
