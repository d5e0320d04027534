#include "store/report_outbox.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "store/state_file.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

struct outboxFile {
  std::int64_t Version = 0;
  std::optional<std::vector<PendingReport>> Reports;
};
constexpr auto JsonFields(json::Tag<outboxFile>) {
  return std::make_tuple(json::Field("version", &outboxFile::Version),
                         json::Field("reports", &outboxFile::Reports));
}

struct outboxVersion {
  std::int64_t Version = 0;
};
constexpr auto JsonFields(json::Tag<outboxVersion>) {
  return std::make_tuple(json::Field("version", &outboxVersion::Version));
}

}  // namespace

ReportOutbox::ReportOutbox(std::string path) : path_(std::move(path)) {}

base::Result<void> ReportOutbox::Add(PendingReport report) {
  std::lock_guard lock(mu_);
  for (const PendingReport& kept : reports_) {
    if (kept.Key == report.Key) return {};
  }
  reports_.push_back(std::move(report));
  return persistLocked();
}

std::vector<PendingReport> ReportOutbox::All() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::size_t ReportOutbox::Count() const {
  std::lock_guard lock(mu_);
  return reports_.size();
}

base::Result<void> ReportOutbox::Update(const PendingReport& report) {
  std::lock_guard lock(mu_);
  for (PendingReport& kept : reports_) {
    if (kept.Key != report.Key) continue;
    kept = report;
    return persistLocked();
  }
  return {};
}

base::Result<void> ReportOutbox::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  const std::size_t before = reports_.size();
  std::erase_if(reports_, [&](const PendingReport& r) { return r.Key == key; });
  if (reports_.size() == before) return {};
  return persistLocked();
}

base::Result<std::size_t> ReportOutbox::ResolveRecord(std::string_view open_key,
                                                      std::string_view record_id) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (PendingReport& r : reports_) {
    if (open_key.empty() || r.RecordOf != open_key) continue;
    r.RecordID = std::string(record_id);
    r.RecordOf.clear();
    ++n;
  }
  if (n == 0) return n;
  if (base::Result<void> w = persistLocked(); !w) return base::Unexpected(w.error());
  return n;
}

base::Result<std::vector<PendingReport>> ReportOutbox::DropWaitingOn(std::string_view open_key) {
  std::lock_guard lock(mu_);
  std::vector<PendingReport> dropped;
  if (open_key.empty()) return dropped;
  auto waiting = [&](const PendingReport& r) { return r.RecordOf == open_key; };
  std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(dropped), waiting);
  if (dropped.empty()) return dropped;
  std::erase_if(reports_, waiting);
  if (base::Result<void> w = persistLocked(); !w) return base::Unexpected(w.error());
  return dropped;
}

base::Result<void> ReportOutbox::persistLocked() const {
  if (path_.empty()) return {};
  outboxFile file{.Version = kReportOutboxVersion, .Reports = reports_};
  base::Result<std::string> doc = json::Marshal(file);
  if (!doc) return base::Unexpected(doc.error());
  return internal::WriteStateFile(path_, *doc);
}

base::Result<std::shared_ptr<ReportOutbox>> LoadReportOutbox(const std::string& path) {
  auto outbox = std::make_shared<ReportOutbox>(path);
  if (path.empty()) return outbox;
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return outbox;
    return base::Unexpected(base::Errorf("read report outbox %s: %w", path, data.error()));
  }
  if (data->empty()) return outbox;
  if (auto peek = json::Unmarshal<outboxVersion>(*data);
      peek && peek->Version > kReportOutboxVersion) {
    return base::Unexpected(base::Errorf(
        "report outbox %s is version %d, this build understands %d: %w -- it was written by a "
        "newer zelvor-desktop, whose undelivered reports this build would lose; the file is "
        "left untouched: run the newer version again",
        path, peek->Version, kReportOutboxVersion, ErrReportOutboxFromNewerVersion));
  }
  outboxFile file;
  base::Result<void> decoded = json::UnmarshalInto(*data, file);
  if (decoded && file.Reports.has_value()) {
    outbox->reports_ = std::move(*file.Reports);
    return outbox;
  }
  const base::Error cause =
      decoded ? base::NewError("the file holds no list of reports") : decoded.error();
  base::Result<std::string> moved = internal::MoveAside(path);
  if (!moved) {
    return base::Unexpected(
        base::Errorf("report outbox %s is unreadable (%w) and could not be moved aside: %w", path,
                     cause, moved.error()));
  }
  base::Logf(
      "[desktop] The report outbox %s could not be read (%v). It was moved to %s and kept there; "
      "the reports it held are not sent again from it, and an empty outbox begins.",
      path, cause, *moved);
  return outbox;
}

std::string ReportOutboxPathFor(std::string_view twins_path) {
  std::string_view stem = twins_path;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + "-report-outbox.json";
}

}  // namespace zelvor::store
