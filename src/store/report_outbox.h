// The report outbox: reports to the cloud service kept until the service answers them, so that a
// position's open and close still reach the user's track record after the cloud was unreachable
// at the moment they happened, or the app stopped before they were sent. A close or update is
// written here before the position it reports changes, and removed once delivered; an open
// comes here when it could not be delivered with its position.
//
// Each report keeps the idempotency key it was first sent under, and is sent again under that
// key: a report that did reach the service before its answer was lost is not recorded twice. A
// close or update of a position whose open report was never answered names no record yet; it
// waits on that open report (RecordOf, the open's key) and takes the record id once the open is
// answered (ResolveRecord). The store only keeps the reports; when and how they are sent again
// is the poller's decision.
//
// A report is sent under its key once: the keys of reports the service took are kept a while
// (Settled), and a report added again under one of them (the same close booked again after a
// restart, with words of its own) changes nothing, so that the service never hears one key say
// two things.
//
// A position's reports reach the service in the order they happened: the outbox keeps them in
// the order they were added, and a report waits while an earlier one of its record is kept
// (EarlierOfRecord).
//
// The file is one JSON object ({"version":1,"reports":[...]}) written whole with the platform's
// atomic write, mode 0600, after every change. Loading a file that cannot be decoded moves it
// aside (kept, never deleted), and the whole reports before its damage are taken from it (a
// write cut short loses only what it cut); a report in it that cannot be read is moved aside
// alone and the others are kept; a file from a newer build is refused.
//
// Thread-safety: every operation may be called from any thread. A change returns once the file
// holds it; the changes reach the file one at a time, in the order they were made. A read never
// waits for a file write (the user interface reads the outbox while the poll writes it), and may
// see a change whose write is still under way. A failed write is returned, and the change stays
// in memory and reaches the file with the next successful write.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::store {

// Kinds of a pending report: the cloud service's open, update and close of a real execution.
inline constexpr std::string_view kReportOpen = "open";
inline constexpr std::string_view kReportUpdate = "update";
inline constexpr std::string_view kReportClose = "close";

// The version the outbox writes and the newest it reads.
inline constexpr int kReportOutboxVersion = 1;

inline const base::Error ErrReportOutboxFromNewerVersion =
    base::NewError("report outbox written by a newer desktop version");

struct PendingReport {
  std::string Kind;  // kReportOpen, kReportUpdate or kReportClose
  std::string Key;   // the idempotency key it is sent under; unique in the outbox
  // An update or close: the record it names, or, while that is not known, the key of the open
  // report whose answer names it.
  std::string RecordID;
  std::string RecordOf;
  base::json::RawMessage Body;  // the request, as the cloud client encodes it
  std::string Subject;          // what it is about, for the user ("long BTCUSDT")
  base::Time QueuedAt;          // when it was first sent
  int Tries = 0;                // sends that failed so far
  base::Time NextAt;            // not sent again before
  std::string LastError;
  // The HTTP status the service answered the last failed send with; 0 when no answer came (the
  // service could not be reached).
  int LastStatus = 0;

  bool operator==(const PendingReport&) const = default;
};

// The record a report is about, for the order of its record's reports: its record id, or the
// key of the open report it waits on; empty for an open report.
std::string_view RecordKeyOf(const PendingReport& report);

// How long a report the cloud service does not take is kept and sent again before it is given
// up (a report the service calls malformed is given up at once).
inline constexpr base::Duration kReportKeptFor = base::Hour * 24 * 7;

// The key of a report the service took, and when: kept for kReportKeptFor (at most
// kSettledKeysKept of them, the newest), so that a report booked again under it is not sent.
struct SettledReport {
  std::string Key;
  base::Time At;

  bool operator==(const SettledReport&) const = default;
};
inline constexpr std::size_t kSettledKeysKept = 1000;

constexpr auto JsonFields(base::json::Tag<SettledReport>) {
  namespace j = base::json;
  return std::make_tuple(j::Field("key", &SettledReport::Key), j::Field("at", &SettledReport::At));
}

// The service answered the report's last send and refused it (a 4xx other than 401, 408 and
// 429, which say "not now"): the report reached it, and is no delivery in doubt. It is sent again
// until it passes or is given up, but the later reports of its record do not wait on it; once
// one of them is delivered, it is dropped (Delivered).
bool RefusedByService(const PendingReport& report);

constexpr auto JsonFields(base::json::Tag<PendingReport>) {
  namespace j = base::json;
  using T = PendingReport;
  return std::make_tuple(
      j::Field("kind", &T::Kind), j::Field("key", &T::Key),
      j::Field("record_id", &T::RecordID, j::kOmitEmpty),
      j::Field("record_of", &T::RecordOf, j::kOmitEmpty), j::Field("body", &T::Body),
      j::Field("subject", &T::Subject, j::kOmitEmpty), j::Field("queued_at", &T::QueuedAt),
      j::Field("tries", &T::Tries), j::Field("next_at", &T::NextAt),
      j::Field("last_error", &T::LastError, j::kOmitEmpty),
      j::Field("last_status", &T::LastStatus, j::kOmitEmpty));
}

class ReportOutbox {
 public:
  // An empty outbox bound to path; an empty path keeps it in memory and never writes.
  explicit ReportOutbox(std::string path = "");
  ReportOutbox(const ReportOutbox&) = delete;
  ReportOutbox& operator=(const ReportOutbox&) = delete;

  const std::string& Path() const { return path_; }

  // Appends the report; one whose key is already kept, or was delivered a short while ago
  // (Settled), changes nothing (a success).
  base::Result<void> Add(PendingReport report);
  // Whether a report under the key was delivered within kReportKeptFor.
  bool Settled(std::string_view key) const;
  // The kept report of the key.
  std::optional<PendingReport> Get(std::string_view key) const;
  // Every report, oldest first.
  std::vector<PendingReport> All() const;
  // The first report kept before the report of key that names the same record (the same record
  // id, or the same open report it waits on): the one it must not overtake. A report the service
  // refused holds back none. None when there is none, or when key is not kept.
  std::optional<PendingReport> EarlierOfRecord(std::string_view key) const;
  std::size_t Count() const;
  // Replaces the kept report of the same key (its tries, next time, last failure); nothing when
  // it is gone.
  base::Result<void> Update(const PendingReport& report);
  // Removes the report of the key (given up); nothing when it is gone.
  base::Result<void> Remove(std::string_view key);
  // Removes the report of the key, which the service took, and keeps its key as settled;
  // nothing when it is gone. The earlier reports of its record still kept (refused by the
  // service: no other lets a later one go) are removed too and returned: sent now, they would
  // reach the service after the report that followed them.
  base::Result<std::vector<PendingReport>> Delivered(std::string_view key);
  // The open report of open_key was answered with record_id: every report waiting on it names
  // that record from now on. Returns how many waited.
  base::Result<std::size_t> ResolveRecord(std::string_view open_key, std::string_view record_id);
  // The open report of open_key will never be answered: the reports waiting on it are removed
  // and returned.
  base::Result<std::vector<PendingReport>> DropWaitingOn(std::string_view open_key);

 private:
  friend base::Result<std::shared_ptr<ReportOutbox>> LoadReportOutbox(const std::string& path);
  // Writes the file, with writeMu_ held, from a copy of what state (a hold of mu_) guards; state
  // is released before the write.
  base::Result<void> persist(std::unique_lock<std::mutex> state) const;
  base::Result<void> persist() const;
  // Loading: takes the reports that can be read, and moves the others aside (said); runs
  // before the outbox is shared.
  void takeReadable(const std::vector<base::json::RawMessage>& raw);

  const std::string path_;
  // Taken before mu_ by every change and held until its write has finished: the writes reach the
  // file one at a time, in the order of the changes.
  mutable std::mutex writeMu_;
  mutable std::mutex mu_;  // guards reports_ and settled_; never held during a file write
  std::vector<PendingReport> reports_;
  std::vector<SettledReport> settled_;  // oldest first
};

// Loads the outbox file. A missing or empty file gives an empty outbox; a file that cannot be
// decoded is moved aside (logged) and the outbox starts with the whole reports that stood in its
// list before the damage (none when there are none); reports that cannot be read are
// written to a file beside it (path + ".corrupt." + Unix nanoseconds, logged) and the file is
// written back without them; a file from a newer version fails wrapping
// ErrReportOutboxFromNewerVersion and is left untouched.
base::Result<std::shared_ptr<ReportOutbox>> LoadReportOutbox(const std::string& path);

// The outbox file beside the twin file: the twin file's name without ".json", followed by
// "-report-outbox.json".
std::string ReportOutboxPathFor(std::string_view twins_path);

}  // namespace zelvor::store
