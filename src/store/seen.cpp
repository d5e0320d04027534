#include "store/seen.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "store/state_file.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

using StringSet = std::set<std::string, std::less<>>;

// {"high": {slug: id}}; the recovery keys are written only while markers are lost.
struct seenFile {
  std::map<std::string, std::int64_t, std::less<>> High;
  bool MarkersLost = false;
  std::vector<std::string> RestoredSlugs;
  std::vector<std::string> LostSlugs;
};
constexpr auto JsonFields(json::Tag<seenFile>) {
  return std::make_tuple(json::Field("high", &seenFile::High),
                         json::Field("markers_lost", &seenFile::MarkersLost, json::kOmitEmpty),
                         json::Field("restored_slugs", &seenFile::RestoredSlugs, json::kOmitEmpty),
                         json::Field("lost_slugs", &seenFile::LostSlugs, json::kOmitEmpty));
}

// {"order": {slug:type: [id, ...]}}, ids oldest first.
struct seenProtectionFile {
  std::map<std::string, std::vector<std::string>, std::less<>> Order;
  bool MarkersLost = false;
  std::vector<std::string> RestoredSlugs;
};
constexpr auto JsonFields(json::Tag<seenProtectionFile>) {
  return std::make_tuple(
      json::Field("order", &seenProtectionFile::Order),
      json::Field("markers_lost", &seenProtectionFile::MarkersLost, json::kOmitEmpty),
      json::Field("restored_slugs", &seenProtectionFile::RestoredSlugs, json::kOmitEmpty));
}

std::string markerKey(std::string_view slug, std::string_view event_type) {
  std::string key;
  key.reserve(slug.size() + 1 + event_type.size());
  key.append(slug).append(":").append(event_type);
  return key;
}

// Reads a marker file. nullopt content means a missing file; `damaged` is set when the file
// exists but cannot be used, after it has been moved aside and the loss logged.
struct markerRead {
  std::optional<std::string> content;
  bool damaged = false;
};

// What reading a marker file found.
enum class markerState {
  kIntact,     // decoded, missing (a first start) or memory only
  kLostKept,   // unusable and still at its path: the next load finds it damaged again
  kLostMoved,  // unusable and moved aside: nothing at the path records the loss yet
};

markerState reportDamage(const std::string& path, std::string_view name, const base::Error& cause,
                         std::string_view consequence) {
  if (!cause) {
    // An empty file holds nothing to keep; an interrupted write of the old in-place writer
    // leaves exactly that.
    base::Logf("[desktop] The %s %s is empty, so the markers it held are lost. %s", name, path,
               consequence);
    return markerState::kLostKept;
  }
  base::Result<std::string> moved = internal::MoveAside(path);
  if (moved) {
    base::Logf("[desktop] The %s %s could not be read (%v). It was moved to %s and kept there. %s",
               name, path, cause, *moved, consequence);
    return markerState::kLostMoved;
  }
  base::Logf(
      "[desktop] The %s %s could not be read (%v) and could not be moved aside (%v); it will be "
      "replaced at the next write. %s",
      name, path, cause, moved.error(), consequence);
  return markerState::kLostKept;
}

// Decodes a marker file into dst; a damaged file is reported (and moved aside where it can be).
// Fails only for a read failure other than a missing file.
template <class File>
base::Result<markerState> readMarkers(const std::string& path, std::string_view name,
                                      std::string_view consequence, File& dst) {
  if (path.empty()) return markerState::kIntact;
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return markerState::kIntact;
    return base::Unexpected(data.error());
  }
  if (data->empty()) return reportDamage(path, name, base::Error(), consequence);
  if (base::Result<void> decoded = json::UnmarshalInto(*data, dst); !decoded) {
    dst = File{};
    return reportDamage(path, name, decoded.error(), consequence);
  }
  return markerState::kIntact;
}

// With the damaged file moved aside, its path is empty until the first write, and a start
// that finds no file takes every listed signal or event as new. The loss is written there at
// once, so a restart before the first pass finishes still knows it.
void recordLoss(const std::string& path, std::string_view name, const base::Result<void>& saved) {
  if (saved) return;
  base::Logf(
      "[desktop] The loss of the %s markers could not be written to %s (%v). If the program "
      "stops before its next successful save, it will start as if nothing had been processed "
      "yet.",
      name, path, saved.error());
}

}  // namespace

// ---- Seen ----

Seen::Seen(std::string path) : path_(std::move(path)) {}

base::Result<std::shared_ptr<Seen>> LoadSeen(const std::string& path) {
  seenFile file;
  base::Result<markerState> intact = readMarkers(
      path, "seen-signal file",
      "Signals already listed for each followed agent will be treated as processed when the "
      "next poll reads them, so no old signal is executed again.",
      file);
  if (!intact) return base::Unexpected(intact.error());
  auto seen = std::make_shared<Seen>(path);
  seen->high_ = std::move(file.High);
  seen->lost_ = *intact != markerState::kIntact || file.MarkersLost;
  if (seen->lost_) seen->restored_.insert(file.RestoredSlugs.begin(), file.RestoredSlugs.end());
  seen->lostSlugs_.insert(file.LostSlugs.begin(), file.LostSlugs.end());
  if (*intact == markerState::kLostMoved) recordLoss(path, "seen-signal", seen->Save());
  return seen;
}

bool Seen::lostLocked(std::string_view slug) const {
  return (lost_ && !restored_.contains(slug)) || lostSlugs_.contains(slug);
}

bool Seen::IsNew(std::string_view slug, std::int64_t id) const {
  if (id <= 0) return false;
  std::lock_guard lock(mu_);
  if (lostLocked(slug)) return false;
  auto it = high_.find(slug);
  return it == high_.end() || id > it->second;
}

void Seen::Mark(const std::string& slug, std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = high_.find(slug);
  if (it == high_.end()) {
    if (id > 0) high_.emplace(slug, id);
  } else if (id > it->second) {
    it->second = id;
  }
}

std::int64_t Seen::Highest(std::string_view slug) const {
  std::lock_guard lock(mu_);
  auto it = high_.find(slug);
  return it == high_.end() ? 0 : it->second;
}

base::Result<void> Seen::Save() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return {};
  seenFile file;
  file.High = high_;
  file.MarkersLost = lost_;
  if (lost_) file.RestoredSlugs.assign(restored_.begin(), restored_.end());
  file.LostSlugs.assign(lostSlugs_.begin(), lostSlugs_.end());
  base::Result<std::string> doc = json::Marshal(file);
  if (!doc) return base::Unexpected(doc.error());
  return internal::WriteStateFile(path_, *doc);
}

bool Seen::MarkersLost() const {
  std::lock_guard lock(mu_);
  return lost_ || !lostSlugs_.empty();
}

bool Seen::Lost(std::string_view slug) const {
  std::lock_guard lock(mu_);
  return lostLocked(slug);
}

void Seen::RestoreLost(const std::string& slug, std::int64_t newest_id) {
  std::lock_guard lock(mu_);
  auto it = high_.find(slug);
  if (it == high_.end()) {
    if (newest_id > 0) high_.emplace(slug, newest_id);
  } else if (newest_id > it->second) {
    it->second = newest_id;
  }
  if (lost_) restored_.insert(slug);
  lostSlugs_.erase(slug);
}

void Seen::FinishRecovery() {
  std::lock_guard lock(mu_);
  lost_ = false;
  restored_.clear();
  lostSlugs_.clear();
}

void Seen::MarkLost(const std::vector<std::string>& slugs) {
  std::lock_guard lock(mu_);
  if (slugs.empty()) {
    lost_ = true;
    restored_.clear();
    lostSlugs_.clear();
    return;
  }
  lostSlugs_.insert(slugs.begin(), slugs.end());
}

// ---- SeenProtection ----

SeenProtection::SeenProtection(std::string path) : path_(std::move(path)) {}

base::Result<std::shared_ptr<SeenProtection>> LoadSeenProtection(const std::string& path) {
  seenProtectionFile file;
  base::Result<markerState> intact = readMarkers(
      path, "seen-protection file",
      "Protection events already listed for each agent will be treated as applied when they "
      "are next read, so no old event is applied again.",
      file);
  if (!intact) return base::Unexpected(intact.error());
  auto seen = std::make_shared<SeenProtection>(path);
  seen->order_ = std::move(file.Order);
  seen->rebuildSetLocked();
  seen->lost_ = *intact != markerState::kIntact || file.MarkersLost;
  if (seen->lost_) seen->restored_.insert(file.RestoredSlugs.begin(), file.RestoredSlugs.end());
  if (*intact == markerState::kLostMoved) {
    std::lock_guard lock(seen->mu_);
    recordLoss(path, "seen-protection", seen->persistLocked());
  }
  return seen;
}

void SeenProtection::rebuildSetLocked() {
  set_.clear();
  for (const auto& [key, ids] : order_) set_[key].insert(ids.begin(), ids.end());
}

bool SeenProtection::lostLocked(std::string_view slug) const {
  return lost_ && !restored_.contains(slug);
}

base::Result<void> SeenProtection::persistLocked() const {
  if (path_.empty()) return {};
  seenProtectionFile file;
  file.Order = order_;
  file.MarkersLost = lost_;
  if (lost_) file.RestoredSlugs.assign(restored_.begin(), restored_.end());
  base::Result<std::string> doc = json::Marshal(file);
  if (!doc) return base::Unexpected(doc.error());
  return internal::WriteStateFile(path_, *doc);
}

bool SeenProtection::Has(std::string_view slug, std::string_view event_type,
                         std::string_view event_id) const {
  std::lock_guard lock(mu_);
  if (lostLocked(slug)) return true;
  auto it = set_.find(markerKey(slug, event_type));
  return it != set_.end() && it->second.contains(event_id);
}

bool SeenProtection::markLocked(std::string_view slug, std::string_view event_type,
                                std::string_view event_id) {
  std::string key = markerKey(slug, event_type);
  StringSet& ids = set_[key];
  if (ids.contains(event_id)) return false;
  ids.emplace(event_id);
  std::vector<std::string>& list = order_[key];
  list.emplace_back(event_id);
  if (list.size() > kSeenProtectionCap) {
    // One out per one in: a list loaded longer than the cap keeps its length.
    ids.erase(list.front());
    list.erase(list.begin());
  }
  return true;
}

base::Result<void> SeenProtection::Mark(std::string_view slug, std::string_view event_type,
                                        std::string_view event_id) {
  std::lock_guard lock(mu_);
  if (!markLocked(slug, event_type, event_id)) return {};
  return persistLocked();
}

bool SeenProtection::MarkersLost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

bool SeenProtection::Lost(std::string_view slug) const {
  std::lock_guard lock(mu_);
  return lostLocked(slug);
}

base::Result<void> SeenProtection::RestoreLost(const std::string& slug,
                                               const std::vector<SeenEvent>& events) {
  std::lock_guard lock(mu_);
  for (const SeenEvent& e : events) markLocked(slug, e.EventType, e.ID);
  if (lost_) restored_.insert(slug);
  return persistLocked();
}

base::Result<void> SeenProtection::FinishRecovery() {
  std::lock_guard lock(mu_);
  if (!lost_) return {};
  lost_ = false;
  restored_.clear();
  return persistLocked();
}

}  // namespace zelvor::store
