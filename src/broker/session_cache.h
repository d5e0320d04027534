// Venue sessions kept across the connector factory's many short-lived connectors: the factory
// builds a connector on every use, but a venue that logs in (IG) must not log in again each
// time, so the object that holds the session is kept here under a key made of the connection
// and a digest of its credentials. With getOrBuild a changed credential gives a new key and so a
// new session, and entries are never removed or replaced. With getOrReplace a connection keeps
// one session: a changed credential replaces it, so that a rotated secret (and a session that
// the old secret opened) is not kept for the life of the process.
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
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"

namespace zelvor::broker {

// 16 lower-case hex digits (the first 8 bytes) of the SHA-256 of the credentials joined by one
// zero byte each. No credential is readable from it, and any change of one gives another.
inline std::string CredentialDigest(std::initializer_list<std::string_view> credentials) {
  std::string material;
  bool first = true;
  for (std::string_view part : credentials) {
    if (!first) material.push_back('\0');
    first = false;
    material.append(part);
  }
  return base::hex::EncodeToString(base::Sha256(material).substr(0, 8));
}

// "" for an empty connection id; otherwise the id, ":" and the CredentialDigest of the
// credentials.
inline std::string SessionKey(std::string_view connection_id,
                              std::initializer_list<std::string_view> credentials) {
  if (connection_id.empty()) return "";
  return std::string(connection_id) + ":" + CredentialDigest(credentials);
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

  // The session of connection_id when it was built from credentials of this digest
  // (CredentialDigest), else build()'s result, stored in place of the connection's earlier
  // session when it is not null. An empty connection id builds and stores nothing.
  std::shared_ptr<T> getOrReplace(const std::string& connection_id, const std::string& digest,
                                  const std::function<std::shared_ptr<T>()>& build) {
    if (connection_id.empty()) return build ? build() : nullptr;
    std::lock_guard lock(mu_);
    if (auto it = byConnection_.find(connection_id);
        it != byConnection_.end() && it->second.first == digest) {
      return it->second.second;
    }
    std::shared_ptr<T> built = build ? build() : nullptr;
    if (built) byConnection_.insert_or_assign(connection_id, std::make_pair(digest, built));
    return built;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size() + byConnection_.size();
  }

 private:
  mutable std::mutex mu_;  // guards entries_ and byConnection_
  std::map<std::string, std::shared_ptr<T>> entries_;
  // connection id -> (credential digest, session)
  std::map<std::string, std::pair<std::string, std::shared_ptr<T>>> byConnection_;
};

}  // namespace zelvor::broker
