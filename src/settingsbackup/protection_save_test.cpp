#include "settingsbackup/protection_save.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvor::settingsbackup {
namespace {

// The protection state in memory. The first disarm waits inside the controller until the test
// lets it go, as a save caught between its steps would.
class heldController final : public ProtectionController {
 public:
  Settings LocalProtectionSettings() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  Mode ProtectionMode() const override {
    std::lock_guard lock(mu_);
    return mode_;
  }
  vault::KeyHealth KeyHealth() const override { return {}; }
  void SetLocalProtection(bool enabled, protect::Config config, std::string risk) override {
    std::unique_lock lock(mu_);
    if (!held_) {
      held_ = true;
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    settings_ = {.enabled = enabled, .config = config, .riskTolerance = std::move(risk)};
  }
  void SetProtectionMode(std::string mode, protect::HelmwardSettings helmward) override {
    std::lock_guard lock(mu_);
    mode_ = {.mode = std::move(mode), .helmward = std::move(helmward)};
  }

  void awaitInside() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return inside_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool inside_ = false;
  bool released_ = false;
  Settings settings_{.config = {.BreakevenAfterPct = 1}, .riskTolerance = "moderate"};
  Mode mode_{.mode = "off", .helmward = helmwardToEngine(vault::DefaultHelmwardProtection())};
};

// A save from the desktop and a mode change from the phone at one moment run one after the
// other: the phone's change is built on the settings the desktop's save left, so neither undoes
// the other (the desktop's new rule stays, and so does the phone's mode).
TEST(ProtectionSaverTest, TwoSavesAtOneMomentRunOneAfterTheOther) {
  auto controller = std::make_shared<heldController>();
  const ProtectionSaver desktop({.protect = controller});
  const ProtectionSaver phone({.protect = controller});

  std::thread first([&] { EXPECT_FALSE(desktop.Save({.breakevenAfterPct = 2})); });
  controller->awaitInside();
  std::thread second([&] { EXPECT_TRUE(phone.SaveMode("basic")); });
  // The phone's change, started while the desktop's save is between its steps, reads nothing
  // before that save has ended.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  controller->release();
  first.join();
  second.join();

  EXPECT_EQ(controller->LocalProtectionSettings().config.BreakevenAfterPct, 2);
  EXPECT_EQ(controller->ProtectionMode().mode, "basic");
  EXPECT_FALSE(controller->LocalProtectionSettings().enabled);
}

}  // namespace
}  // namespace zelvor::settingsbackup
