// Coalesces concurrent fetches of one key: while a call for a key is running, further callers
// for that key wait for it and receive its value instead of starting their own. Thread-safe.
#pragma once

#include <condition_variable>
#include <exception>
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
      cv_.wait(lock, [&] { return c->done; });
      if (shared) *shared = true;
      if (c->failure) std::rethrow_exception(c->failure);
      return *c->value;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lock.unlock();
    // A call that throws must still end: its waiters would otherwise block for ever and the
    // key stay taken. They receive the same exception.
    std::exception_ptr failure;
    std::optional<V> v;
    try {
      v.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    c->done = true;
    c->failure = failure;
    if (v) c->value.emplace(*v);
    if (auto it = calls_.find(key); it != calls_.end() && it->second == c) calls_.erase(it);
    if (shared) *shared = c->dups > 0;
    lock.unlock();
    cv_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*v);
  }

  // How many callers wait for the running call of key; 0 when none runs. Lets a test hold a
  // call until every caller has joined it, whatever the machine's speed.
  int Waiting(const K& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->dups;
  }

  // Lets the next Do for key start a new call even if one is running.
  void Forget(const K& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    bool done = false;
    std::optional<V> value;
    std::exception_ptr failure;
    int dups = 0;
  };
  std::mutex mu_;  // guards calls_ and every Call
  std::condition_variable cv_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace zelvor::base
