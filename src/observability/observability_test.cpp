/*
 * Checks the exact text of warning lines, the timer against a clock the test moves by hand, and
 * the delivery of broker metrics to an installed sink. The clock and the sink are process-wide
 * state, so the tests that set them also put them back.
 */
#include "observability/observability.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "timeutil/timeutil.h"

namespace zelvor::observability {
namespace observability_test {

TEST(WarnTest, LineCarriesLevelMessageAndAttributes) {
  base::LogCapture capture;
  Warn(base::Background(), "SetLeverage clamp failed (blocking order)",
       {{"symbol", "BTCUSDT"}, {"leverage", 12.5}, {"error", base::NewError("venue said no")}});
  // Stops the test here on a wrong count, since the next check indexes the first line.
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0],
            "WARN SetLeverage clamp failed (blocking order) symbol=BTCUSDT leverage=12.5 "
            "error=\"venue said no\"");
}

TEST(WarnTest, ValueForms) {
  // Each row is one attribute and its expected rendering. The no-break space is quoted as a
  // non-ASCII space, while é is printable and stays bare. 18446744073709551615 is the largest
  // 64-bit unsigned value and would not fit the signed alternative. The last row shows that keys
  // follow the same quoting rule as values.
  const struct {
    Attr attr;
    const char* want;
  } cases[] = {
      {{"k", ""}, "k=\"\""},
      {{"k", "a=b"}, "k=\"a=b\""},
      {{"k", "say \"hi\""}, "k=\"say \\\"hi\\\"\""},
      {{"k", "tab\there"}, "k=\"tab\\there\""},
      {{"k", "back\\slash"}, "k=back\\slash"},
      {{"k", "héllo"}, "k=héllo"},
      {{"k", "non\u00a0breaking"}, "k=\"non\\u00a0breaking\""},
      {{"k", "\xff"}, "k=\"\\xff\""},
      {{"k", 10}, "k=10"},
      {{"k", -3LL}, "k=-3"},
      {{"k", std::size_t{18446744073709551615u}}, "k=18446744073709551615"},
      {{"k", 1e21}, "k=1e+21"},
      {{"k", 0.1}, "k=0.1"},
      {{"k", true}, "k=true"},
      {{"k", 90 * base::Second}, "k=1m30s"},
      {{"two words", 1}, "\"two words\"=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger().FormatLine("WARN", "m", {c.attr}), std::string("WARN m ") + c.want);
  }
}

TEST(WarnTest, WithKeepsEarlierAttributesFirst) {
  Logger l = Logger().With({{"a", 1}}).With({{"b", 2}});
  EXPECT_EQ(l.FormatLine("WARN", "m", {{"c", 3}}), "WARN m a=1 b=2 c=3");
  EXPECT_EQ(WithContext(base::Background()).FormatLine("WARN", "m", {}), "WARN m");
}

TEST(TimerTest, ElapsedFollowsTheProgramClock) {
  base::Time now = base::Time::Date(2025, 1, 1);
  // The lambda holds a reference to the local, so advancing now by 1500 ms moves the program clock
  // without sleeping.
  timeutil::SetClockForTest([&now] { return now; });
  Timer t = NewTimer();
  now = now.Add(1500 * base::Millisecond);
  EXPECT_EQ(t.Elapsed(), 1500 * base::Millisecond);
  // Must run before now goes out of scope, or the clock would read a dead variable. The check
  // above is an EXPECT, so a mismatch there still reaches this reset.
  timeutil::ResetClockForTest();
}

// Turns each event into one line of text, copying the views into strings it owns. It takes no
// lock, so it suits hooks called from a single thread.
class Recorder : public BrokerMetrics {
 public:
  void BrokerSyncError(std::string_view b) override { lines.push_back("sync " + std::string(b)); }
  void BrokerAPILatency(std::string_view b, std::string_view op, base::Duration d) override {
    lines.push_back("latency " + std::string(b) + " " + std::string(op) + " " + d.String());
  }
  void OpposingSideReadFailure(std::string_view b, std::string_view mode) override {
    lines.push_back("read " + std::string(b) + " " + std::string(mode));
  }
  void BrokerRateLimit(std::string_view b) override { lines.push_back("rate " + std::string(b)); }
  std::vector<std::string> lines;
};

TEST(MetricsTest, HooksReachOnlyAnInstalledSink) {
  // Without a sink every hook is a no-op.
  RecordBrokerSyncError("kraken");
  auto rec = std::make_shared<Recorder>();
  // Null here also shows that no sink was installed before.
  EXPECT_EQ(SetBrokerMetrics(rec), nullptr);
  RecordBrokerSyncError("kraken");
  RecordBrokerAPILatency("kraken", "place_order", 250 * base::Millisecond);
  RecordOpposingSideReadFailure("bybit", "flip");
  RecordBrokerRateLimit("okx");
  EXPECT_EQ(SetBrokerMetrics(nullptr), rec);
  // Comes after the removal, so it must leave no trace: the list below has one "rate okx", not
  // two.
  RecordBrokerRateLimit("okx");
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"sync kraken", "latency kraken place_order 250ms",
                                                  "read bybit flip", "rate okx"}));
}

}  // namespace observability_test
}  // namespace zelvor::observability
