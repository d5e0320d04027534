/*
 * Keeps pending reports and the keys of delivered ones in memory and mirrors both to one JSON
 * file. A change takes writeMu_, then mu_, edits the lists and passes its hold of mu_ to persist,
 * which encodes them and lets readers in again before the file is written. A report enters through
 * Add and leaves through Delivered, Remove or DropWaitingOn; ResolveRecord gives those that wait
 * on an open report their record id. LoadReportOutbox decodes the file in stages, version first,
 * then the list, then each report, so that damage in one report does not cost the others.
 */
#include "store/report_outbox.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "store/state_file.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

// The file as written, and as read: each report is taken as raw text first, so that one that
// cannot be read costs only itself.
template <class Report>
struct outboxFile {
  std::int64_t Version = 0;
  // Optional so that a file with no list can be told from one with an empty list: LoadReportOutbox
  // treats the first as damaged and the second as an outbox with nothing pending.
  std::optional<std::vector<Report>> Reports;
  std::vector<SettledReport> Settled;
};
// One field list serves both instantiations: PendingReport when persist writes, RawMessage when
// the file is read and when unreadable reports are set aside.
template <class Report>
constexpr auto JsonFields(json::Tag<outboxFile<Report>>) {
  return std::make_tuple(json::Field("version", &outboxFile<Report>::Version),
                         json::Field("reports", &outboxFile<Report>::Reports),
                         json::Field("settled", &outboxFile<Report>::Settled, json::kOmitEmpty));
}

// Why a kept report cannot be used; none when it can.
base::Error unusable(const base::Result<PendingReport>& r) {
  if (!r) return r.error();
  // Every lookup in the outbox goes by key, so a report without one could not be updated or
  // removed on its own.
  if (r->Key.empty()) return base::NewError("it has no key");
  if (r->Kind != kReportOpen && r->Kind != kReportUpdate && r->Kind != kReportClose) {
    return base::Errorf("its kind %q is not one this build sends", r->Kind);
  }
  return base::Error();
}

// Commas count as blanks, so the salvage loop steps from one object to the next without checking
// separators: for ", {" and i = 0 it returns 2.
std::size_t skipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\t' || text[i] == ',')) {
    ++i;
  }
  return i;
}

// The whole reports at the head of the "reports" list of a file that cannot be read as a whole:
// what a write cut short, or a disk that lost the file's tail, left of it. Read in order up to
// the first one that is cut off or is no object; none when no list can be found.
std::vector<base::json::RawMessage> salvageReports(std::string_view text) {
  std::vector<base::json::RawMessage> out;
  // The list follows the version in the file as this build writes it; a "reports" inside a
  // report's body comes later and is never reached.
  constexpr std::string_view kList = "\"reports\"";
  // For the cut text {"version":1,"reports":[{"kind":"open"},{"ki the name is found at 13, the
  // colon at 22, the bracket at 23 and the first object at 24. That object ends before 39 and is
  // kept; the next one starts at 40, has no end, and stops the loop, so one report is returned.
  std::size_t at = text.find(kList);
  if (at == std::string_view::npos) return out;
  at = text.find_first_not_of(" \n\r\t", at + kList.size());
  if (at == std::string_view::npos || text[at] != ':') return out;
  at = text.find_first_not_of(" \n\r\t", at + 1);
  if (at == std::string_view::npos || text[at] != '[') return out;
  for (at = skipBlanks(text, at + 1); at < text.size() && text[at] == '{';
       at = skipBlanks(text, at)) {
    // The end is the offset just past the object's closing brace, so it serves both as the limit
    // of the copy and as the place to go on from.
    const std::size_t end = base::json::CompositeEnd(text, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(std::string(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

// The version alone, so that it can be checked before the reports, whose layout a newer build may
// have changed, are decoded.
struct outboxVersion {
  std::int64_t Version = 0;
};
constexpr auto JsonFields(json::Tag<outboxVersion>) {
  return std::make_tuple(json::Field("version", &outboxVersion::Version));
}

}  // namespace

// The view points into the report, or is empty, so it is valid only while that report lives
// unchanged. An open report yields an empty key and therefore neither waits on another report nor
// holds one back.
std::string_view RecordKeyOf(const PendingReport& report) {
  if (report.Kind == kReportOpen) return {};
  return report.RecordID.empty() ? std::string_view(report.RecordOf)
                                 : std::string_view(report.RecordID);
}

ReportOutbox::ReportOutbox(std::string path) : path_(std::move(path)) {}

// Both lists are checked under the same hold of mu_ that appends, so two threads adding one key
// cannot both succeed in appending it. A known key returns before persist and writes nothing.
base::Result<void> ReportOutbox::Add(PendingReport report) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  for (const PendingReport& kept : reports_) {
    if (kept.Key == report.Key) return {};
  }
  for (const SettledReport& s : settled_) {
    if (s.Key == report.Key) return {};
  }
  reports_.push_back(std::move(report));
  return persist(std::move(lock));
}

std::vector<PendingReport> ReportOutbox::All() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::size_t ReportOutbox::Count() const {
  std::lock_guard lock(mu_);
  return reports_.size();
}

std::optional<PendingReport> ReportOutbox::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  for (const PendingReport& r : reports_) {
    if (r.Key == key) return r;
  }
  return std::nullopt;
}

// For example 422 counts as refused, while 429, 503 and 0 (no answer) do not, so a report with one
// of those still holds back the later ones of its record.
bool RefusedByService(const PendingReport& report) {
  const int s = report.LastStatus;
  return s >= 400 && s < 500 && s != 401 && s != 408 && s != 429;
}

// With an update and then a close kept for the same record, asking for the close returns the
// update while its last status is 0 or 503, and nothing once that status is 422. The result is a
// copy, so it stays valid after the lock is gone.
std::optional<PendingReport> ReportOutbox::EarlierOfRecord(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(reports_.begin(), reports_.end(),
                         [&](const PendingReport& r) { return r.Key == key; });
  if (it == reports_.end()) return std::nullopt;
  const std::string_view record = RecordKeyOf(*it);
  if (record.empty()) return std::nullopt;
  for (auto earlier = reports_.begin(); earlier != it; ++earlier) {
    if (RecordKeyOf(*earlier) == record && !RefusedByService(*earlier)) return *earlier;
  }
  return std::nullopt;
}

// Overwrites the kept report in place, so its position in the sending order stays the same. All
// fields are replaced, RecordID and RecordOf included, so the caller's copy must be current.
base::Result<void> ReportOutbox::Update(const PendingReport& report) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  for (PendingReport& kept : reports_) {
    if (kept.Key != report.Key) continue;
    kept = report;
    return persist(std::move(lock));
  }
  return {};
}

// The key is not added to settled_, so a later Add under it is accepted again, unlike after
// Delivered.
base::Result<void> ReportOutbox::Remove(std::string_view key) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  const std::size_t before = reports_.size();
  std::erase_if(reports_, [&](const PendingReport& r) { return r.Key == key; });
  if (reports_.size() == before) return {};
  return persist(std::move(lock));
}

// With an update of R1, an update of R2 and a close of R1 kept in that order, delivering the close
// returns the R1 update and leaves only the R2 update.
base::Result<std::vector<PendingReport>> ReportOutbox::Delivered(std::string_view key) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  auto it = std::find_if(reports_.begin(), reports_.end(),
                         [&](const PendingReport& r) { return r.Key == key; });
  if (it == reports_.end()) return std::vector<PendingReport>();
  // A position's reports reach the service in the order they happened: what this one overtook
  // is never sent after it.
  std::vector<PendingReport> overtaken;
  // An open report has an empty record key and overtakes nothing. The copies must be taken before
  // the erase below, which invalidates the iterator.
  if (const std::string record(RecordKeyOf(*it)); !record.empty()) {
    for (auto earlier = reports_.begin(); earlier != it; ++earlier) {
      if (RecordKeyOf(*earlier) == record) overtaken.push_back(*earlier);
    }
  }
  std::erase_if(reports_, [&](const PendingReport& r) {
    return r.Key == key || std::any_of(overtaken.begin(), overtaken.end(),
                                       [&](const PendingReport& o) { return o.Key == r.Key; });
  });
  const base::Time now = timeutil::Now();
  // Old settled keys are dropped here, on a delivery. Erasing an entry of the same key as well
  // keeps the key single and, with the append below, the list oldest first.
  std::erase_if(settled_, [&](const SettledReport& s) {
    return s.Key == key || now.Sub(s.At) > kReportKeptFor;
  });
  settled_.push_back(SettledReport{.Key = std::string(key), .At = now});
  if (settled_.size() > kSettledKeysKept) {
    // Cuts from the front, where the oldest are: with 1001 entries, the first one goes.
    settled_.erase(settled_.begin(), settled_.end() - kSettledKeysKept);
  }
  if (base::Result<void> r = persist(std::move(lock)); !r) return base::Unexpected(r.error());
  return overtaken;
}

bool ReportOutbox::Settled(std::string_view key) const {
  std::lock_guard lock(mu_);
  return std::any_of(settled_.begin(), settled_.end(),
                     [&](const SettledReport& s) { return s.Key == key; });
}

base::Result<std::size_t> ReportOutbox::ResolveRecord(std::string_view open_key,
                                                      std::string_view record_id) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::size_t n = 0;
  for (PendingReport& r : reports_) {
    // Open reports and those whose record is known have an empty RecordOf, so an empty open_key
    // would match them all. It is made to match none.
    if (open_key.empty() || r.RecordOf != open_key) continue;
    r.RecordID = std::string(record_id);
    // Clearing RecordOf ends the wait. RecordKeyOf now gives the record id for all of these
    // reports alike, so their order among themselves still holds.
    r.RecordOf.clear();
    ++n;
  }
  if (n == 0) return n;
  if (base::Result<void> w = persist(std::move(lock)); !w) return base::Unexpected(w.error());
  return n;
}

base::Result<std::vector<PendingReport>> ReportOutbox::DropWaitingOn(std::string_view open_key) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::vector<PendingReport> dropped;
  // As in ResolveRecord, an empty key would match reports that wait on nothing, and here it would
  // remove them.
  if (open_key.empty()) return dropped;
  auto waiting = [&](const PendingReport& r) { return r.RecordOf == open_key; };
  std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(dropped), waiting);
  if (dropped.empty()) return dropped;
  std::erase_if(reports_, waiting);
  if (base::Result<void> w = persist(std::move(lock)); !w) return base::Unexpected(w.error());
  return dropped;
}

// Takes both locks itself, so it must not be called with either held: std::mutex is not recursive.
base::Result<void> ReportOutbox::persist() const {
  std::lock_guard write(writeMu_);
  return persist(std::unique_lock(mu_));
}

base::Result<void> ReportOutbox::persist(std::unique_lock<std::mutex> state) const {
  if (path_.empty()) return {};
  // The Marshal argument is evaluated before the call begins, while state still holds mu_, so the
  // text is one consistent picture of both lists.
  return internal::WriteStateFileReleasing(
      state, path_,
      json::Marshal(outboxFile<PendingReport>{
          .Version = kReportOutboxVersion, .Reports = reports_, .Settled = settled_}));
}

base::Result<std::shared_ptr<ReportOutbox>> LoadReportOutbox(const std::string& path) {
  auto outbox = std::make_shared<ReportOutbox>(path);
  if (path.empty()) return outbox;
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return outbox;
    // Starting empty after another read error would let the next change write over a file that may
    // still hold reports, so loading fails instead.
    return base::Unexpected(base::Errorf("read report outbox %s: %w", path, data.error()));
  }
  if (data->empty()) return outbox;
  // Checked before the full decode, because a newer layout that fails to decode would otherwise be
  // taken for damage and moved aside.
  if (auto peek = json::Unmarshal<outboxVersion>(*data);
      peek && peek->Version > kReportOutboxVersion) {
    return base::Unexpected(base::Errorf(
        "report outbox %s is version %d, this build understands %d: %w -- it was written by a "
        "newer zelvor-desktop, whose undelivered reports this build would lose; the file is "
        "left untouched: run the newer version again",
        path, peek->Version, kReportOutboxVersion, ErrReportOutboxFromNewerVersion));
  }
  outboxFile<json::RawMessage> file;
  base::Result<void> decoded = json::UnmarshalInto(*data, file);
  if (decoded && file.Reports.has_value()) {
    // Must come before takeReadable, which may write the file back: settled_ would still be empty
    // then, and the keys would be lost from the file.
    outbox->settled_ = std::move(file.Settled);
    outbox->takeReadable(*file.Reports);
    return outbox;
  }
  const base::Error cause =
      decoded ? base::NewError("the file holds no list of reports") : decoded.error();
  // The whole reports before the damage are still the user's undelivered reports: they are
  // taken, and the file itself is kept aside as it was.
  const std::vector<base::json::RawMessage> salvaged = salvageReports(*data);
  // The damaged file has to leave the path before anything is written there, since a write
  // replaces the whole file. The salvaged reports come from the text already in memory.
  base::Result<std::string> moved = internal::MoveAside(path);
  if (!moved) {
    return base::Unexpected(
        base::Errorf("report outbox %s is unreadable (%w) and could not be moved aside: %w", path,
                     cause, moved.error()));
  }
  if (salvaged.empty()) {
    base::Logf(
        "[desktop] The report outbox %s could not be read (%v). It was moved to %s and kept "
        "there; the reports it held are not sent again from it, and an empty outbox begins.",
        path, cause, *moved);
    return outbox;
  }
  outbox->takeReadable(salvaged);
  base::Logf(
      "[desktop] The report outbox %s could not be read whole (%v). It was moved to %s and kept "
      "there; the %d report(s) before the damage were read from it and are sent as usual.",
      path, cause, *moved, outbox->Count());
  // takeReadable writes only when it has set a report aside, and the path has just been vacated,
  // so the salvaged reports are written here in any case. A failure is only logged, as they are
  // held in memory.
  if (base::Result<void> w = outbox->persist(); !w) {
    base::Logf("[desktop] The report outbox %s could not be written anew: %v", path, w.error());
  }
  return outbox;
}

// Sorts the raw reports into reports_ and a list of bad ones, keeping the first error for the log.
// When none is bad it returns without writing.
void ReportOutbox::takeReadable(const std::vector<base::json::RawMessage>& raw) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::vector<base::json::RawMessage> bad;
  base::Error first;
  for (const base::json::RawMessage& text : raw) {
    base::Result<PendingReport> one = json::Unmarshal<PendingReport>(text.Text());
    if (const base::Error why = unusable(one); why) {
      if (!first) first = why;
      bad.push_back(text);
      continue;
    }
    // Keeps keys unique: of two reports with the same key the first in the file wins, and the
    // second is dropped without counting as unreadable.
    const bool kept = std::any_of(reports_.begin(), reports_.end(),
                                  [&](const PendingReport& r) { return r.Key == one->Key; });
    if (!kept) reports_.push_back(std::move(*one));
  }
  if (bad.empty()) return;
  // Counted now because the list is moved from below.
  const std::size_t n = bad.size();
  // The unreadable ones go beside the file first: should the program stop before the rest is
  // written back, the file still holds every report and the next start does this again.
  base::Result<std::string> aside = json::Marshal(outboxFile<base::json::RawMessage>{
      .Version = kReportOutboxVersion, .Reports = std::move(bad)});
  // The variable first holds the JSON text and from here on the name of the file it was kept in.
  // An error from either step ends in the branch below, which leaves the outbox file unwritten.
  if (aside) aside = internal::KeepAside(path_, *aside);
  if (!aside) {
    base::Logf(
        "[desktop] %d report(s) in the report outbox %s could not be read (%v) and could not be "
        "kept aside (%v); the file is left as it is, and its %d readable report(s) are sent as "
        "usual.",
        n, path_, first, aside.error(), reports_.size());
    return;
  }
  // Read before persist takes the lock over, as reports_ may be read only while mu_ is held.
  const std::size_t readable = reports_.size();
  if (base::Result<void> w = persist(std::move(lock)); !w) {
    base::Logf("[desktop] The report outbox %s could not be written back without them: %v", path_,
               w.error());
  }
  base::Logf(
      "[desktop] %d report(s) in the report outbox %s could not be read (%v). They were moved to "
      "%s and kept there, and are not sent from it; the %d readable report(s) are kept and sent "
      "as usual.",
      n, path_, first, *aside, readable);
}

// For example "data/twins.json" gives "data/twins-report-outbox.json". A path without the ending
// is kept whole, so "data/twins" gives the same name.
std::string ReportOutboxPathFor(std::string_view twins_path) {
  std::string_view stem = twins_path;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + "-report-outbox.json";
}

}  // namespace zelvor::store
