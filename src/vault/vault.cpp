#include "vault/vault.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "broker/risk.h"

namespace zelvor::vault {

namespace {

// The vault holds every key the user owns: only the user may read it.
constexpr mode_t kFileMode = 0600;

base::Error keyLengthError(std::size_t n) {
  return base::Errorf("master key must be 32 bytes, got %d", n);
}

// A record that cannot be encoded (a NaN, a time outside years 0 to 9999) must not enter the
// map: it would make every later save of the whole vault fail.
base::Result<void> checkEncodes(const VenueCredentials& record) {
  if (base::Result<std::string> r = base::json::Marshal(record); !r) {
    return base::Unexpected(base::Errorf("encode vault: %w", r.error()));
  }
  return {};
}

const base::Error errOwnEntry =
    base::NewError("the vault keeps its record of order tags itself; nothing was changed");

using Tags = std::map<std::string, std::string, std::less<>>;

Tags& tagsOf(Vault::Entries& data) { return data[std::string(kOrderTagsEntry)].OrderTags; }

// Gives every stored connection that has none the tag it had before tags were kept: the one an
// earlier build drew from the stored connections, unless a kept tag took it meanwhile. Returns
// whether any was given.
bool keepEarlierTags(Vault::Entries& data) {
  std::vector<std::string> untagged, stored;
  const Tags* kept = nullptr;
  if (auto it = data.find(kOrderTagsEntry); it != data.end()) kept = &it->second.OrderTags;
  for (const auto& [name, record] : data) {
    if (IsReservedEntry(name)) continue;
    stored.push_back(name);
    if (kept == nullptr || !kept->contains(name)) untagged.push_back(name);
  }
  if (untagged.empty()) return false;
  const Tags earlier = broker::EarlierConnectionTags(stored);
  Tags& tags = tagsOf(data);
  std::set<std::string, std::less<>> held;
  for (const auto& [id, tag] : tags) held.insert(tag);
  for (const std::string& name : untagged) {
    std::string tag = earlier.at(name);
    if (held.contains(tag)) {
      tag = broker::FreeConnectionTag(name, broker::TakenConnectionTags(tags));
    }
    held.insert(tag);
    tags.emplace(name, std::move(tag));
  }
  return true;
}

// The tags of the vault, as broker::SetConnectionTags takes them.
Tags tagsIn(const Vault::Entries& data) {
  auto it = data.find(kOrderTagsEntry);
  return it == data.end() ? Tags() : it->second.OrderTags;
}

}  // namespace

base::Result<std::shared_ptr<Vault>> Vault::Open(std::string path, std::string_view master_key) {
  if (master_key.size() != kKeySize) return base::Unexpected(keyLengthError(master_key.size()));
  std::shared_ptr<Vault> v(new Vault(std::move(path), std::string(master_key)));
  if (base::Result<void> r = v->load(); !r) return base::Unexpected(r.error());
  // A vault of an earlier build keeps no tags: its connections keep the ones they had, from now
  // on (written with the next save, and drawn alike until then).
  keepEarlierTags(v->data_);
  broker::SetConnectionTags(tagsIn(v->data_));
  return v;
}

base::Result<void> Vault::load() {
  if (path_.empty()) return {};
  base::Result<std::string> file = base::ReadFile(path_);
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return {};
    return base::Unexpected(base::Errorf("read vault: %w", file.error()));
  }
  if (file->empty()) return {};

  base::Result<std::string> plaintext = decrypt(*file);
  if (!plaintext) {
    return base::Unexpected(
        base::Errorf("decrypt vault (wrong key or corrupt file): %w", plaintext.error()));
  }
  // The vault is not shared yet, so the map is filled without the lock.
  if (base::Result<void> r = base::json::UnmarshalInto(*plaintext, data_); !r) {
    return base::Unexpected(base::Errorf("decode vault: %w", r.error()));
  }
  return {};
}

base::Result<std::string> Vault::encrypt(std::string_view plaintext) const {
  base::Result<std::string> nonce = base::RandomBytes(base::kGcmNonceSize);
  if (!nonce) return base::Unexpected(base::Errorf("encrypt vault: %w", nonce.error()));
  base::Result<std::string> sealed = base::AesGcmSeal(key_, *nonce, plaintext);
  if (!sealed) return base::Unexpected(base::Errorf("encrypt vault: %w", sealed.error()));
  std::string out;
  out.reserve(nonce->size() + sealed->size());
  out.append(*nonce).append(*sealed);
  return out;
}

base::Result<std::string> Vault::decrypt(std::string_view file) const {
  if (file.size() < base::kGcmNonceSize) {
    return base::Unexpected(base::NewError("ciphertext too short"));
  }
  return base::AesGcmOpen(key_, file.substr(0, base::kGcmNonceSize),
                          file.substr(base::kGcmNonceSize));
}

base::Result<void> Vault::Save() {
  std::lock_guard write(saveMu_);
  return save(std::unique_lock(mu_));
}

base::Result<void> Vault::save(std::unique_lock<std::mutex> state) {
  base::Result<std::string> plaintext = base::json::Marshal(data_);
  if (!plaintext) return base::Unexpected(base::Errorf("encode vault: %w", plaintext.error()));
  base::Result<std::string> file = encrypt(*plaintext);
  // What is written is sealed: readers of the vault (the user interface's among them) need not
  // wait for the disk.
  state.unlock();
  if (!file) return base::Unexpected(file.error());
  if (path_.empty()) return {};
  return base::WriteFileAtomic(path_, *file, kFileMode);
}

base::Result<void> Vault::update(const std::function<base::Result<bool>(Entries&)>& change) {
  {
    std::lock_guard lock(mu_);
    base::Result<bool> save = change(data_);
    if (!save) return base::Unexpected(save.error());
    if (!*save) return {};
  }
  return Save();
}

base::Result<void> Vault::replaceEntry(std::string_view name, VenueCredentials record) {
  if (name == kOrderTagsEntry) return base::Unexpected(errOwnEntry);
  if (base::Result<void> ok = checkEncodes(record); !ok) return ok;
  return update([&](Entries& data) -> base::Result<bool> {
    data.insert_or_assign(std::string(name), std::move(record));
    // A connection keeps the tag it was first given, also when it is stored again after a
    // removal; a new one takes a tag no connection held, so that it never names orders that
    // another may have left resting.
    if (!IsReservedEntry(name) && !tagsIn(data).contains(name)) {
      Tags& tags = tagsOf(data);
      tags.emplace(std::string(name),
                   broker::FreeConnectionTag(name, broker::TakenConnectionTags(tags)));
      broker::SetConnectionTags(tags);
    }
    return true;
  });
}

base::Result<void> Vault::removeEntry(std::string_view name) {
  if (name == kOrderTagsEntry) return base::Unexpected(errOwnEntry);
  // A removed connection's tag stays kept: its orders may still rest at the venue.
  return update([&](Entries& data) -> base::Result<bool> {
    if (auto it = data.find(name); it != data.end()) data.erase(it);
    return true;
  });
}

std::optional<VenueCredentials> Vault::entry(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(name);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

base::Result<void> Vault::Set(std::string_view name, const VenueCredentials& record) {
  return replaceEntry(name, record);
}

std::optional<VenueCredentials> Vault::Get(std::string_view name) const { return entry(name); }

base::Result<void> Vault::Delete(std::string_view name) { return removeEntry(name); }

std::vector<std::string> Vault::Venues() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(data_.size());
  for (const auto& [name, record] : data_) {
    if (!IsReservedEntry(name)) names.push_back(name);
  }
  return names;
}

base::Result<void> Vault::Rekey(std::string_view new_key) {
  if (new_key.size() != kKeySize) return base::Unexpected(keyLengthError(new_key.size()));
  std::lock_guard write(saveMu_);
  std::unique_lock lock(mu_);
  std::string old_key = std::exchange(key_, std::string(new_key));
  base::Result<void> saved = save(std::move(lock));
  if (!saved) {
    lock = std::unique_lock(mu_);
    key_ = std::move(old_key);
    // The write can fail after its rename (when the folder is synced), leaving the file under
    // the new key while the user is told the passphrase did not change. Writing it again under
    // the old key makes the file agree with the key in force; when this write fails too, the
    // file was most likely never replaced.
    (void)save(std::move(lock));
  }
  return saved;
}

}  // namespace zelvor::vault
