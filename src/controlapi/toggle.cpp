// "/agents/toggle": the auto-execute switch of one agent, and the live-account acknowledgement
// that switching an agent on for a live connection waits for. Only an agent the user follows or
// owns has a switch: every switch is saved in the vault and copied into each settings backup,
// so a name that no agent has must never reach them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "controlapi/agents.h"
#include "controlapi/local_api.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/limits.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

struct toggleRequest {
  std::string slug;
  bool enabled = false;
  bool acknowledged = false;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("slug", &toggleRequest::slug),
                      base::json::Field("enabled", &toggleRequest::enabled),
                      base::json::Field("acknowledged", &toggleRequest::acknowledged));
};

constexpr std::string_view kLiveAckText =
    "This agent's signals will be placed on your LIVE account on the agent's own Helmward "
    "verdict and your own rules (this switch, your authorization, and the guard, price and "
    "liquidity checks). Your AI key is not asked about them. You can switch the agent off at any "
    "time.";
constexpr std::string_view kOptionsSentence =
    "This agent buys option contracts; each trade can lose its whole premium.";

// The cloud reads that confirm an agent get this long together.
constexpr base::Duration kAgentListLimit = 10 * base::Second;

// A slug of printable UTF-8 text of bounded length; anything else is no agent's. The settings
// import applies the same rule to the switches a backup carries.
bool plausibleSlug(std::string_view slug) {
  return settingsbackup::StoredIDProblem("slug", slug).empty();
}

}  // namespace

AgentList FollowedOrOwned(const base::Context& ctx, zelvor::Client* client,
                          const std::function<void(std::string_view)>& log) {
  AgentList out;
  if (client == nullptr) {
    out.complete = false;
    return out;
  }
  auto say = [&log](const std::string& line) {
    if (log) log(line);
  };
  auto [c, cancel] = base::WithTimeout(ctx, kAgentListLimit);
  auto followed = client->FollowedAgents(c);
  if (followed) {
    for (const zelvor::FleetAgent& a : *followed) out.slugs.insert(a.Slug);
  } else {
    say(base::Sprintf("agents not confirmed: followed agents: %v", followed.error()));
    out.complete = false;
  }
  auto own = client->OwnStrategies(c);
  cancel();
  if (own) {
    for (const zelvor::FleetAgent& a : *own) out.slugs.insert(a.Slug);
  } else {
    say(base::Sprintf("agents not confirmed: own strategies: %v", own.error()));
    out.complete = false;
  }
  return out;
}

AgentMembership FollowsOrOwns(const base::Context& ctx, const std::string& slug, bool known,
                              zelvor::Client* client,
                              const std::function<void(std::string_view)>& log) {
  if (known) return AgentMembership::kYes;
  if (client == nullptr) return AgentMembership::kNo;
  // Newly followed agents are not known before the next pass: ask the cloud service.
  const AgentList listed = FollowedOrOwned(ctx, client, log);
  if (listed.slugs.contains(slug)) return AgentMembership::kYes;
  return listed.complete ? AgentMembership::kNo : AgentMembership::kUnconfirmed;
}

localAPI::agentList localAPI::followedOrOwned(const base::Context& ctx) const {
  return FollowedOrOwned(ctx, deps_.client.get(),
                         [this](std::string_view line) { logf("%s", line); });
}

localAPI::agentMembership localAPI::followsOrOwns(const base::Context& ctx,
                                                  const std::string& slug) const {
  // An agent the process already knows is shown on "/status" and keeps its switch.
  const bool known = deps_.policy != nullptr && deps_.policy->Snapshot().contains(slug);
  return FollowsOrOwns(ctx, slug, known, deps_.client.get(),
                       [this](std::string_view line) { logf("%s", line); });
}

std::string liveAckTextFor(bool options) {
  std::string text(kLiveAckText);
  if (options) {
    text += " ";
    text += kOptionsSentence;
  }
  return text;
}

std::vector<std::string> localAPI::liveAckNeeded(
    const std::map<std::string, bool>& switches) const {
  std::vector<std::string> slugs;
  if (deps_.liveMirror == nullptr || deps_.policy == nullptr) {
    // A start-up that still hands over the older checker keeps its list.
    if (deps_.liveAcks != nullptr) slugs = deps_.liveAcks->LiveAckNeeded(switches);
  } else {
    for (const auto& [slug, on] : switches) {
      if (!on) continue;
      const liveMirrorView::connection c = deps_.liveMirror->LiveMirrorConnection(slug);
      if (c.known && c.live && !deps_.policy->LiveMirrorAcknowledged(slug, c.connectionID)) {
        slugs.push_back(slug);
      }
    }
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

void localAPI::writeRollingBackup(std::string_view reason) const {
  if (deps_.vault == nullptr) return;
  settingsbackup::writeRollingBackupAfter(*deps_.vault, backupDir_, reason,
                                          [this](std::string_view line) { logf("%s", line); });
}

void localAPI::writeRollingBackupAfterAnswer(std::string_view reason) const {
  if (backups_ == nullptr) {
    writeRollingBackup(reason);
    return;
  }
  backups_->Ask(reason);
}

void localAPI::WaitForBackups() const {
  if (backups_ != nullptr) backups_->Wait();
}

backupQueue::backupQueue(std::function<void(std::string_view reason)> write)
    : write_(std::move(write)) {}

backupQueue::~backupQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void backupQueue::Ask(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++asked_;
  reason_ = std::string(reason);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void backupQueue::Wait() {
  std::unique_lock lock(mu_);
  const std::uint64_t upTo = asked_;
  cv_.wait(lock, [&] { return written_ >= upTo; });
}

void backupQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return written_ < asked_ || stopping_; });
    if (written_ >= asked_) return;
    // One write covers every ask so far: it exports the vault as it is now.
    const std::uint64_t upTo = asked_;
    const std::string reason = reason_;
    lock.unlock();
    write_(reason);
    lock.lock();
    written_ = upTo;
    cv_.notify_all();
  }
}

net::Response localAPI::handleToggle(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  auto body = base::json::Unmarshal<toggleRequest>(req.body);
  if (!body || base::TrimSpace(body->slug).empty() || !plausibleSlug(body->slug)) {
    return plainError("bad request", 400);
  }
  const toggleRequest& in = *body;
  if (deps_.policy == nullptr) return plainError("agent policy unavailable", 503);
  switch (followsOrOwns(hc.Ctx(), in.slug)) {
    case agentMembership::kYes:
      break;
    case agentMembership::kNo:
      return plainError(
          "This agent is neither one you follow nor one of your own strategies, so it has no "
          "switch here. Nothing was changed; follow it in the web app first.",
          400);
    case agentMembership::kUnconfirmed:
      return plainError(
          "Could not confirm with Zelvor that you follow this agent (server unreachable). "
          "Nothing was changed; try again in a moment.",
          503);
  }

  if (in.enabled && deps_.liveMirror != nullptr) {
    const liveMirrorView::connection c = deps_.liveMirror->LiveMirrorConnection(in.slug);
    if (c.known && c.live && !deps_.policy->LiveMirrorAcknowledged(in.slug, c.connectionID)) {
      if (!in.acknowledged) {
        auto snap = deps_.policy->Snapshot();
        auto it = snap.find(in.slug);
        base::json::Value doc = base::json::Value::Object();
        doc.Set("slug", in.slug);
        doc.Set("enabled", it != snap.end() && it->second);
        doc.Set("needs_ack", true);
        doc.Set("connection_id", c.connectionID);
        doc.Set("ack_text", liveAckTextFor(deps_.liveMirror->LiveMirrorIsOptions(in.slug)));
        doc.Set("ack_version", kLiveAckVersion);
        net::Response r = writeJSON(doc);
        if (r.status == 200) r.status = 409;
        return r;
      }
      if (auto rec = deps_.policy->RecordLiveAck(in.slug, c.connectionID, kLiveAckVersion,
                                                 timeutil::Now());
          !rec) {
        logf("could not save the live-account acknowledgement for %s: %v", in.slug, rec.error());
        return plainError("could not save your acknowledgement; the agent was left off", 500);
      }
      logf("live-account acknowledgement recorded for agent %s on connection %s", in.slug,
           c.connectionID);
    }
  }

  // The switch is on disk (or its failed write said) once SetEnabled returns: the answer says
  // what the program acts on. The rolling backup is only a copy, and a slow disk's syncs of it
  // would hold the answer for seconds: it is written after.
  const bool now = deps_.policy->SetEnabled(in.slug, in.enabled);
  writeRollingBackupAfterAnswer("auto-execute switch");
  base::json::Value doc = base::json::Value::Object();
  doc.Set("slug", in.slug);
  doc.Set("enabled", now);
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
