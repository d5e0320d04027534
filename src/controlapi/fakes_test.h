// In-memory stand-ins for the objects start-up hands the control API (the poller's views and
// the agent policy), shared by the module's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assess/assessor.h"
#include "controlapi/local_api.h"
#include "vault/vault.h"

namespace zelvor::controlapi {

// The poller's AI gate in memory, with key health kept per generation as the poller does.
class fakeGate : public llmGateController, public keyHealthRecorder {
 public:
  bool ManualGateEnabled() const override {
    std::lock_guard lock(mu_);
    return assessor_ != nullptr;
  }
  void SetGate(std::shared_ptr<assess::Assessor> a, double min_confidence) override {
    std::lock_guard lock(mu_);
    assessor_ = std::move(a);
    minConfidence = min_confidence;
    ++sets;
    if (assessor_ != nullptr) {
      ++generation_;
      health_ = {};
    }
  }
  std::uint64_t KeyGeneration() const override {
    std::lock_guard lock(mu_);
    return generation_;
  }
  vault::KeyHealth KeyHealth() const override {
    std::lock_guard lock(mu_);
    return health_;
  }
  void RecordKeyHealth(std::uint64_t gen, const base::Error& err, base::Time at) override {
    std::lock_guard lock(mu_);
    ++records;
    if (gen == generation_) health_ = health_.Record(err, at);
  }
  std::shared_ptr<assess::Assessor> assessor() const {
    std::lock_guard lock(mu_);
    return assessor_;
  }

  double minConfidence = -1;
  int sets = 0;
  int records = 0;
  vault::KeyHealth health_;
  std::uint64_t generation_ = 0;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<assess::Assessor> assessor_;
};

// The agent policy with its switches and acknowledgements in memory.
class fakePolicy : public agentPolicy {
 public:
  std::map<std::string, bool> switches;
  std::map<std::string, std::int64_t> acks;  // slug|connection -> wording version
  std::map<std::string, bool> imported;      // the choices a settings import handed over
  bool failRecord = false;
  int sets = 0;

  std::map<std::string, bool> Snapshot() const override {
    std::lock_guard lock(mu_);
    return switches;
  }
  bool SetEnabled(std::string_view slug, bool on) override {
    std::lock_guard lock(mu_);
    ++sets;
    switches[std::string(slug)] = on;
    return on;
  }
  void ApplyImportedChoice(std::string_view slug, bool on) override {
    std::lock_guard lock(mu_);
    imported[std::string(slug)] = on;
    switches[std::string(slug)] = on;
  }
  bool LiveMirrorAcknowledged(std::string_view slug, std::string_view conn) const override {
    std::lock_guard lock(mu_);
    return acks.contains(std::string(slug) + "|" + std::string(conn));
  }
  base::Result<void> RecordLiveAck(std::string_view slug, std::string_view conn,
                                   std::int64_t version, base::Time) override {
    if (failRecord) return base::Unexpected(base::Errorf("disk full"));
    std::lock_guard lock(mu_);
    acks[std::string(slug) + "|" + std::string(conn)] = version;
    return {};
  }

 private:
  mutable std::mutex mu_;
};

class fakeMirror : public liveMirrorView {
 public:
  std::map<std::string, connection> conns;
  std::vector<std::string> options;
  connection LiveMirrorConnection(std::string_view slug) override {
    auto it = conns.find(std::string(slug));
    return it == conns.end() ? connection{} : it->second;
  }
  bool LiveMirrorIsOptions(std::string_view slug) override {
    return std::find(options.begin(), options.end(), slug) != options.end();
  }
};

// The poller's protection settings in memory. Every set is recorded as "local:on",
// "local:off" or "mode:<mode>", with whether the vault held armed settings at that moment.
class memProtection : public localProtectionController {
 public:
  explicit memProtection(std::shared_ptr<vault::Vault> v) : vault_(std::move(v)) {
    mode_.mode = "basic";
    mode_.helmward = helmwardToEngine(vault::DefaultHelmwardProtection());
  }
  Settings LocalProtectionSettings() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  Mode ProtectionMode() const override {
    std::lock_guard lock(mu_);
    return mode_;
  }
  vault::KeyHealth KeyHealth() const override {
    std::lock_guard lock(mu_);
    return health;
  }
  void SetLocalProtection(bool enabled, protect::Config config, std::string risk) override {
    if (onSetLocal) onSetLocal();
    std::lock_guard lock(mu_);
    record(enabled ? "local:on" : "local:off");
    settings_ = {.enabled = enabled, .config = config, .riskTolerance = std::move(risk)};
  }
  void SetProtectionMode(std::string mode, protect::HelmwardSettings helmward) override {
    std::lock_guard lock(mu_);
    record("mode:" + mode);
    mode_ = {.mode = std::move(mode), .helmward = std::move(helmward)};
  }

  void seed(Settings s, std::string mode) {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
    mode_.mode = std::move(mode);
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls, {});
  }

  vault::KeyHealth health;
  // Runs as SetLocalProtection is entered, before anything changes (a save caught there).
  std::function<void()> onSetLocal;
  std::vector<std::string> calls;
  // For each call, whether the vault then held enabled protection settings.
  std::vector<bool> storedArmedAt;

 private:
  void record(std::string call) {
    calls.push_back(std::move(call));
    std::optional<vault::ProtectionSettings> p =
        vault_ != nullptr ? vault_->Protection() : std::nullopt;
    storedArmedAt.push_back(p && p->Enabled);
  }
  mutable std::mutex mu_;
  std::shared_ptr<vault::Vault> vault_;
  Settings settings_;
  Mode mode_;
};

// A key whose last check worked (or, with failed, failed after it worked).
inline vault::KeyHealth keyHealth(bool failed) {
  const base::Time ok = base::Time::Unix(1'700'000'000, 0);
  vault::KeyHealth h = vault::KeyHealth{}.Record(base::Error{}, ok);
  if (failed) h = h.Record(base::Errorf("401"), ok.Add(base::Minute));
  return h;
}

}  // namespace zelvor::controlapi
