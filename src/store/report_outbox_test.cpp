#include "store/report_outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {
namespace report_outbox_test {

PendingReport report(std::string kind, std::string key, std::string record_of = "") {
  return PendingReport{.Kind = std::move(kind),
                       .Key = std::move(key),
                       .RecordOf = std::move(record_of),
                       .Body = base::json::RawMessage(R"({"id":""})"),
                       .Subject = "long BTCUSDT",
                       .QueuedAt = base::Time::Unix(1740830400, 0),
                       .Tries = 1,
                       .NextAt = base::Time::Unix(1740830430, 0)};
}

std::vector<std::string> keys(const ReportOutbox& o) {
  std::vector<std::string> out;
  for (const PendingReport& r : o.All()) out.push_back(r.Key + ":" + r.RecordID + ":" + r.RecordOf);
  return out;
}

// The file as the outbox writes it.
base::json::Value outboxFileFor(const std::vector<PendingReport>& reports) {
  base::json::Value list = base::json::Value::Array();
  for (const PendingReport& r : reports) {
    list.Push(base::json::Parse(base::json::Marshal(r).value()).value());
  }
  return base::json::Value::Object().Set("version", 1).Set("reports", std::move(list));
}

class ReportOutboxTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.File("twins-report-outbox.json"); }
  ::zelvor::testing::TempDir dir_;
};

// What waits on an open report takes its record once it is answered, survives a restart in
// order, and the file is the user's alone.
TEST_F(ReportOutboxTest, KeepsReportsInOrderAcrossARestartAndNamesTheRecordOnceKnown) {
  auto outbox = LoadReportOutbox(path());
  ASSERT_TRUE(outbox) << outbox.error().Text();
  ASSERT_TRUE((*outbox)->Add(report("open", "k-open")));
  ASSERT_TRUE((*outbox)->Add(report("update", "k-upd", "k-open")));
  ASSERT_TRUE((*outbox)->Add(report("close", "k-close", "k-open")));
  ASSERT_TRUE((*outbox)->Add(report("close", "k-close", "other")));  // the key is kept once
  ASSERT_TRUE((*outbox)->Add(report("close", "k-lone", "k-gone")));
  EXPECT_EQ((*outbox)->Count(), 4u);

  EXPECT_EQ((*outbox)->ResolveRecord("k-open", "rec-9").value(), 2u);
  ASSERT_TRUE((*outbox)->Delivered("k-open"));
  auto dropped = (*outbox)->DropWaitingOn("k-gone");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ((*dropped)[0].Key, "k-lone");

  PendingReport later = (*outbox)->All()[0];
  later.Tries = 2;
  later.LastError = "connection refused";
  ASSERT_TRUE((*outbox)->Update(later));

  auto again = LoadReportOutbox(path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(keys(**again), (std::vector<std::string>{"k-upd:rec-9:", "k-close:rec-9:"}));
  EXPECT_EQ((*again)->All()[0], later);
  // A delivered report's key is settled, after a restart too: the same report booked again (in
  // words of its own) is not sent a second time under it.
  EXPECT_TRUE((*again)->Settled("k-open"));
  ASSERT_TRUE((*again)->Add(report("open", "k-open")));
  EXPECT_EQ((*again)->Count(), 2u);
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"twins-report-outbox.json"});
}

// A report must not overtake an earlier one of its record: the same record id, or the same open
// report both wait on.
TEST(ReportOutboxOrder, AReportNamesTheEarlierOneOfItsRecordItWaitsFor) {
  ReportOutbox o;
  PendingReport upd = report("update", "u1");
  upd.RecordID = "rec-2";
  ASSERT_TRUE(o.Add(upd));
  PendingReport other = report("update", "u-other");
  other.RecordID = "rec-3";
  ASSERT_TRUE(o.Add(other));
  ASSERT_TRUE(o.Add(report("open", "k-open")));
  ASSERT_TRUE(o.Add(report("update", "w1", "k-open")));
  PendingReport close = report("close", "c1");
  close.RecordID = "rec-2";
  ASSERT_TRUE(o.Add(close));
  ASSERT_TRUE(o.Add(report("close", "w2", "k-open")));

  EXPECT_EQ(o.EarlierOfRecord("c1").value().Key, "u1");
  EXPECT_EQ(o.EarlierOfRecord("w2").value().Key, "w1");
  EXPECT_FALSE(o.EarlierOfRecord("u1")) << "the first of its record";
  EXPECT_FALSE(o.EarlierOfRecord("u-other")) << "another record's reports do not count";
  EXPECT_FALSE(o.EarlierOfRecord("k-open")) << "an open report names no record";
  EXPECT_FALSE(o.EarlierOfRecord("gone"));
  ASSERT_TRUE(o.Remove("u1"));
  EXPECT_FALSE(o.EarlierOfRecord("c1")) << "delivered: the close may go";
}

// A report the service refused holds back no later report of its record; once one of those is
// delivered, the refused one is dropped with it (and named), never sent after it. The reports of
// other records stay.
TEST(ReportOutboxOrder, ADeliveredReportDropsTheRefusedOnesOfItsRecordItOvertook) {
  ReportOutbox o;
  PendingReport refused = report("update", "u1");
  refused.RecordID = "rec-2";
  refused.LastStatus = 403;
  ASSERT_TRUE(o.Add(refused));
  PendingReport other = report("update", "u-other");
  other.RecordID = "rec-3";
  ASSERT_TRUE(o.Add(other));
  PendingReport close = report("close", "c1");
  close.RecordID = "rec-2";
  ASSERT_TRUE(o.Add(close));
  EXPECT_FALSE(o.EarlierOfRecord("c1")) << "the refused update holds the close back no more";

  base::Result<std::vector<PendingReport>> overtaken = o.Delivered("c1");
  ASSERT_TRUE(overtaken) << overtaken.error().Text();
  ASSERT_EQ(overtaken->size(), 1u);
  EXPECT_EQ((*overtaken)[0].Key, "u1");
  EXPECT_FALSE(o.Get("u1")) << "never sent after the close";
  EXPECT_TRUE(o.Get("u-other"));
  EXPECT_TRUE(o.Settled("c1"));
  EXPECT_FALSE(o.Settled("u1")) << "the service never took it";
}

TEST_F(ReportOutboxTest, AnUnreadableFileIsKeptAsideAndANewerOneIsRefused) {
  base::LogCapture quiet;
  struct Case {
    const char* file;
    bool refused;  // else moved aside, and the outbox starts empty
  };
  const Case cases[] = {
      {"{torn", false},
      {R"({"version":1})", false},
      {R"({"version":2,"reports":[]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const std::string& name : dir_.Names()) std::filesystem::remove(dir_.File(name));
    dir_.Write("twins-report-outbox.json", c.file);
    auto outbox = LoadReportOutbox(path());
    if (c.refused) {
      ASSERT_FALSE(outbox);
      EXPECT_TRUE(base::Is(outbox.error(), ErrReportOutboxFromNewerVersion));
      EXPECT_EQ(dir_.Read("twins-report-outbox.json"), c.file);
      continue;
    }
    ASSERT_TRUE(outbox) << outbox.error().Text();
    EXPECT_EQ((*outbox)->Count(), 0u);
    ASSERT_EQ(dir_.Names().size(), 1u);
    EXPECT_NE(dir_.Names()[0].find("twins-report-outbox.json.corrupt."), std::string::npos);
  }
}

// One report that cannot be read costs only itself: the others are kept and sent, and it is
// moved to a file beside the outbox, said in the log. (Before, the whole file went aside and
// every report in it was lost.)
TEST_F(ReportOutboxTest, AnUnreadableReportIsMovedAsideAndTheOthersKept) {
  timeutil::SetClockForTest([] { return base::Time::UnixNano(42); });
  base::LogCapture logs;
  auto good = [](std::string key) {
    return base::json::Marshal(report("close", std::move(key))).value();
  };
  dir_.Write("twins-report-outbox.json", R"({"version":1,"reports":[)" + good("k-1") +
                                             R"(,{"kind":7},)" + R"({"kind":"close","body":{}},)" +
                                             good("k-2") + "]}");

  auto outbox = LoadReportOutbox(path());
  ASSERT_TRUE(outbox) << outbox.error().Text();
  EXPECT_EQ(keys(**outbox), (std::vector<std::string>{"k-1::", "k-2::"}));
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"twins-report-outbox.json",
                                                    "twins-report-outbox.json.corrupt.42"}));
  EXPECT_EQ(dir_.Read("twins-report-outbox.json.corrupt.42"),
            R"({"version":1,"reports":[{"kind":7},{"kind":"close","body":{}}]})");
  EXPECT_TRUE(logs.Contains("2 report(s) in the report outbox"));
  EXPECT_TRUE(logs.Contains("the 2 readable report(s) are kept and sent as usual"));

  auto again = LoadReportOutbox(path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(keys(**again), (std::vector<std::string>{"k-1::", "k-2::"}));
  EXPECT_EQ(dir_.Names().size(), 2u) << "written back without them";
  timeutil::ResetClockForTest();
}

// A file cut short (a write interrupted, a disk that lost its tail) loses only what the cut
// took: the whole reports before it are read and sent, the file itself is kept aside as it was,
// and the outbox is written anew with them. (Before, the whole file went aside and none of its
// readable reports was ever sent.)
TEST_F(ReportOutboxTest, ATruncatedFileKeepsTheReportsBeforeTheCut) {
  timeutil::SetClockForTest([] { return base::Time::UnixNano(42); });
  base::LogCapture logs;
  PendingReport tricky = report("close", "k-2");
  // Braces and quotes inside strings do not end a report early.
  tricky.LastError = R"(answer "{]" was \ not JSON)";
  const std::string whole =
      base::json::Marshal(outboxFileFor({report("update", "k-1"), tricky, report("close", "k-3")}))
          .value();
  const std::size_t cut = whole.find(R"("key":"k-3")");
  ASSERT_NE(cut, std::string::npos);
  const std::string torn = whole.substr(0, cut);
  dir_.Write("twins-report-outbox.json", torn);

  auto outbox = LoadReportOutbox(path());
  ASSERT_TRUE(outbox) << outbox.error().Text();
  EXPECT_EQ(keys(**outbox), (std::vector<std::string>{"k-1::", "k-2::"}));
  EXPECT_EQ((*outbox)->All()[1], tricky);
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"twins-report-outbox.json",
                                                    "twins-report-outbox.json.corrupt.42"}));
  EXPECT_EQ(dir_.Read("twins-report-outbox.json.corrupt.42"), torn) << "kept as it was";
  EXPECT_TRUE(logs.Contains("the 2 report(s) before the damage were read from it"));

  auto again = LoadReportOutbox(path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(keys(**again), (std::vector<std::string>{"k-1::", "k-2::"})) << "written anew";

  // Cut inside the first report, or before the list: nothing to take, an empty outbox.
  for (const std::string& cut_short :
       {whole.substr(0, whole.find(R"("key":"k-1")")), std::string(R"({"version":1,"rep)")}) {
    for (const std::string& name : dir_.Names()) std::filesystem::remove(dir_.File(name));
    dir_.Write("twins-report-outbox.json", cut_short);
    auto empty = LoadReportOutbox(path());
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_EQ((*empty)->Count(), 0u) << cut_short;
  }
  timeutil::ResetClockForTest();
}

TEST(ReportOutboxPath, SitsBesideTheTwinFile) {
  EXPECT_EQ(ReportOutboxPathFor("/s/zelvor-desktop-twins.json"),
            "/s/zelvor-desktop-twins-report-outbox.json");
  EXPECT_EQ(ReportOutboxPathFor("twins"), "twins-report-outbox.json");
}

}  // namespace report_outbox_test
}  // namespace zelvor::store
