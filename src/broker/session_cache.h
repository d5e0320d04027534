// Venue sessions kept across the connector factory's many short-lived connectors: the factory
// builds a connector on every use, but a venue that logs in (IG) must not log in again each
// time, so the object that holds the session is kept here under a key made of the connection
// and a digest of its credentials. A changed credential gives a new key and so a new session;
// entries are never removed or replaced.
//
// Thread-safety: any number of threads may call getOrBuild at once. The lock is held while an
// entry is built, so concurrent first uses of one key build it once; a build must therefore not
// reach the network.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/crypto.h"

namespace zelvor::broker {

// "" for an empty connection id; otherwise the id, ":", and 16 lower-case hex digits (the first
// 8 bytes) of the SHA-256 of the credentials joined by one zero byte each. No credential is
// readable from the key, and any change of one gives another key.
inline std::string SessionKey(std::string_view connection_id,
                              std::initializer_list<std::string_view> credentials) {
  if (connection_id.empty()) return "";
  std::string material;
  bool first = true;
  for (std::string_view part : credentials) {
    if (!first) material.push_back('\0');
    first = false;
    material.append(part);
  }
  return std::string(connection_id) + ":" +
         base::hex::EncodeToString(base::Sha256(material).substr(0, 8));
}

template <class T>
class SessionCache {
 public:
  // The stored value of key, else build()'s result, stored when it is not null. An empty key
  // builds and stores nothing: a connection without an id has nothing to share.
  std::shared_ptr<T> getOrBuild(const std::string& key,
                                const std::function<std::shared_ptr<T>()>& build) {
    if (key.empty()) return build ? build() : nullptr;
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    std::shared_ptr<T> built = build ? build() : nullptr;
    if (built) entries_.emplace(key, built);
    return built;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, std::shared_ptr<T>> entries_;
};

}  // namespace zelvor::broker
