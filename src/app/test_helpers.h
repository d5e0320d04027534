// Helpers shared by the app tests: an environment from a map, a scratch folder and ticks fired
// by hand.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "app/config.h"
#include "app/main_loop.h"
#include "base/file.h"

namespace zelvor::app::testing {

// How long a test waits for the program to get somewhere (started, a pass run, a request
// sent): a sanitized build on a busy machine starts the program slowly. Only a failing test
// waits this long.
inline constexpr std::chrono::seconds kProgramWait{30};

inline EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}
  // A fresh folder under parent.
  explicit TempDir(const std::string& parent) {
    std::string tmpl = (std::filesystem::path(parent) / "app-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

// Ticks the test fires by hand, for a loop that takes a TickSource.
class HandTicks : public TickSource {
 public:
  void Start(const base::Context&, base::Duration period, std::function<void()> tick) override {
    std::lock_guard lock(mu_);
    period_ = period;
    tick_ = std::move(tick);
    cv_.notify_all();
  }
  // Runs one tick on the caller's thread once the loop has started its ticks (waiting up to
  // kProgramWait for that); false when it never did.
  bool fire() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kProgramWait, [&] { return bool(tick_); })) return false;
    auto t = tick_;
    lock.unlock();
    t();
    return true;
  }
  base::Duration period() {
    std::lock_guard lock(mu_);
    return period_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Duration period_;
  std::function<void()> tick_;
};

}  // namespace zelvor::app::testing
