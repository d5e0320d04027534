// The user's AI gate held by the poller: the installed assessor, the minimum confidence, the
// reviews it offers, and the health of the key with the generation that orders its outcomes.

#include <memory>
#include <mutex>
#include <utility>

#include "poller/poller.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {

void Poller::SetGate(std::shared_ptr<poller::Assessor> assessor, double min_confidence) {
  std::unique_lock lock(gateMu_);
  Assessor = std::move(assessor);
  MinConfidence = min_confidence;
  keyHealth_ = vault::KeyHealth{};
  ++keyGen_;
  ExitAssessor = nullptr;
  OwnAssessor = nullptr;
  if (Assessor) {
    ExitAssessor = std::dynamic_pointer_cast<poller::ExitAssessor>(Assessor);
    OwnAssessor = std::dynamic_pointer_cast<OwnSignalAssessor>(Assessor);
  }
}

std::pair<std::shared_ptr<poller::Assessor>, double> Poller::gate() const {
  std::shared_lock lock(gateMu_);
  return {Assessor, MinConfidence};
}

std::pair<std::shared_ptr<poller::ExitAssessor>, std::uint64_t> Poller::exitGateWithGen() const {
  // The protection settings lock is released before gateMu_ is taken.
  const std::string mode = ProtectionMode().first;
  std::shared_lock lock(gateMu_);
  if (mode != "helmward") return {nullptr, keyGen_};
  return {ExitAssessor, keyGen_};
}

std::uint64_t Poller::KeyGeneration() const {
  std::shared_lock lock(gateMu_);
  return keyGen_;
}

void Poller::SetKeyHealth(vault::KeyHealth health) {
  std::unique_lock lock(gateMu_);
  keyHealth_ = std::move(health);
}

vault::KeyHealth Poller::KeyHealth() const {
  std::shared_lock lock(gateMu_);
  return keyHealth_;
}

void Poller::RecordKeyHealth(std::uint64_t gen, const base::Error& failure) {
  // The persisted health follows the order in which outcomes were recorded: a slow write of an
  // older outcome never lands after a newer one. The write itself runs outside gateMu_.
  std::lock_guard persist(keyPersistMu_);
  vault::KeyHealth health;
  {
    std::unique_lock lock(gateMu_);
    if (gen != keyGen_) return;
    keyHealth_ = keyHealth_.Record(failure, timeutil::Now());
    health = keyHealth_;
  }
  if (OnKeyHealth) OnKeyHealth(health);
}

}  // namespace zelvor::poller
