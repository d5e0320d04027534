// Coalesces concurrent fetches of one key: while a call for a key is running, further callers
// for that key wait for it and receive its value instead of starting their own. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvor::base {

template <class K, class V>
class SingleFlight {
 public:
  // Runs fn for key unless a call for key is already running, in which case it waits for
  // that call's value. *shared (when given) tells whether the value was shared with others.
  V Do(const K& key, const std::function<V()>& fn, bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto c = it->second;
      ++c->dups;
      cv_.wait(lock, [&] { return c->value.has_value(); });
      if (shared) *shared = true;
      return *c->value;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lock.unlock();
    V v = fn();
    lock.lock();
    c->value.emplace(v);
    if (auto it = calls_.find(key); it != calls_.end() && it->second == c) calls_.erase(it);
    if (shared) *shared = c->dups > 0;
    lock.unlock();
    cv_.notify_all();
    return v;
  }

  // Lets the next Do for key start a new call even if one is running.
  void Forget(const K& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    std::optional<V> value;
    int dups = 0;
  };
  std::mutex mu_;  // guards calls_ and every Call
  std::condition_variable cv_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace zelvor::base
