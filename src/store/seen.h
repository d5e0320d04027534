// Seen markers: what has already been processed, so that a restart neither repeats nor skips
// work.
//
// Seen keeps, per agent slug, the highest signal id processed; the signal poll asks it whether
// a signal is new, raises it as it goes and saves it once per pass. SeenProtection keeps the
// ids of cloud protection events already applied, per agent slug and event type (at most 500
// per key after a mark, oldest evicted first), and writes its file at every new mark. Both
// files are written with the platform's atomic write.
//
// Lost markers. A marker file that exists but cannot be decoded is moved aside and logged,
// and the markers it held count as lost: until the caller restores an agent with RestoreLost,
// nothing of that agent is new to Seen (IsNew is false) and every event of that agent counts
// as applied to SeenProtection (Has is true), so no old signal is executed and no old event
// applied again because a file was damaged. The caller restores each agent the first time it
// reads that agent's list (Seen: up to the newest signal listed; SeenProtection: every event
// listed) and calls FinishRecovery once every agent it walks has been restored. While any
// marker is lost the state is written to the file too, so that a restart keeps it; a damaged
// file moved aside is replaced at once by one that records the loss. An empty
// file counts as damaged (an interrupted write leaves one); a missing file is a first start.
// A caller may also mark markers lost itself (MarkLost), for one agent or for every agent, when
// it can no longer tell which of their signals were acted on; they are restored the same way.
//
// Thread-safety: each marker has one mutex, held for every operation including the file write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvor::store {

// The most event ids SeenProtection keeps per slug and event type after a mark.
inline constexpr std::size_t kSeenProtectionCap = 500;

class Seen {
 public:
  explicit Seen(std::string path = "");
  Seen(const Seen&) = delete;
  Seen& operator=(const Seen&) = delete;

  // True when id is above the slug's highest processed id. An id of 0 or less is never new,
  // and nothing is new for a slug whose marker is lost.
  bool IsNew(std::string_view slug, std::int64_t id) const;
  // Raises the slug's highest id to id when id is greater; never lowers it. Memory only.
  void Mark(const std::string& slug, std::int64_t id);
  // The slug's highest processed id (0 when absent).
  std::int64_t Highest(std::string_view slug) const;
  // Writes the file (nothing with an empty path); the failure is returned unchanged.
  base::Result<void> Save();

  // True while markers lost with a damaged file are being restored.
  bool MarkersLost() const;
  // True when the slug's marker was lost and the slug has not been restored yet.
  bool Lost(std::string_view slug) const;
  // Marks the slug processed up to newest_id (the newest signal listed for it; 0 when none
  // is listed) and ends its lost state. Memory only, like Mark.
  void RestoreLost(const std::string& slug, std::int64_t newest_id);
  // Ends the recovery: slugs never restored count as new agents again. Memory only.
  void FinishRecovery();
  // Marks the markers of the slugs lost, or of every slug for none; they are restored as those
  // of a damaged file. Memory only, like Mark.
  void MarkLost(const std::vector<std::string>& slugs);

 private:
  friend base::Result<std::shared_ptr<Seen>> LoadSeen(const std::string& path);
  bool lostLocked(std::string_view slug) const;

  const std::string path_;
  mutable std::mutex mu_;  // guards everything below and the file
  std::map<std::string, std::int64_t, std::less<>> high_;
  bool lost_ = false;  // every slug's marker is lost, except those restored
  std::set<std::string, std::less<>> restored_;
  std::set<std::string, std::less<>> lostSlugs_;  // and these slugs' alone
};

// One protection event of an agent, as SeenProtection records it.
struct SeenEvent {
  std::string EventType;
  std::string ID;
};

class SeenProtection {
 public:
  explicit SeenProtection(std::string path = "");
  SeenProtection(const SeenProtection&) = delete;
  SeenProtection& operator=(const SeenProtection&) = delete;

  // True when the event was already applied, and for every event of a lost slug.
  bool Has(std::string_view slug, std::string_view event_type, std::string_view event_id) const;
  // Records the event and writes the file. An id already recorded writes nothing. A failed
  // write is returned and the mark stays in memory.
  base::Result<void> Mark(std::string_view slug, std::string_view event_type,
                          std::string_view event_id);

  bool MarkersLost() const;
  bool Lost(std::string_view slug) const;
  // Records every listed event of the slug as applied, ends its lost state and writes once.
  base::Result<void> RestoreLost(const std::string& slug, const std::vector<SeenEvent>& events);
  // Ends the recovery and writes the file.
  base::Result<void> FinishRecovery();

 private:
  friend base::Result<std::shared_ptr<SeenProtection>> LoadSeenProtection(const std::string& path);
  bool lostLocked(std::string_view slug) const;
  // Records one id; false when it was already there.
  bool markLocked(std::string_view slug, std::string_view event_type, std::string_view event_id);
  void rebuildSetLocked();
  base::Result<void> persistLocked() const;

  const std::string path_;
  mutable std::mutex mu_;  // guards everything below and the file
  // Marker key slug:event type → ids, oldest first; set_ mirrors order_ for lookups.
  std::map<std::string, std::vector<std::string>, std::less<>> order_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> set_;
  bool lost_ = false;
  std::set<std::string, std::less<>> restored_;
};

// Load a marker file. A missing file gives an empty marker; a file that cannot be decoded is
// moved aside (path + ".corrupt." + Unix nanoseconds), logged, and its markers count as lost;
// the loss is written to the path at once (a failed write is logged). Only another read
// failure fails the load, with the read's failure unchanged.
base::Result<std::shared_ptr<Seen>> LoadSeen(const std::string& path);
base::Result<std::shared_ptr<SeenProtection>> LoadSeenProtection(const std::string& path);

}  // namespace zelvor::store
