// Test fixture of the Kraken spot connector: a loopback server that speaks the venue's
// {"error":[],"result":...} envelope, a fake clock for the fill read-back and the pauses between
// history pages (no test sleeps), and a fixed wall clock so that nonces are predictable. Each
// fixture uses an API key of its own, so the process-wide nonce of one test never carries into
// another. Single-threaded test use unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "broker/kraken/spot.h"
#include "net/url.h"
#include "testing/kraken_spot_pairs.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {

using namespace std::chrono_literals;

inline constexpr std::string_view kSpotSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
inline const base::Time kSpotNow = base::Time::Date(2026, 3, 2, 15, 30);

// Moves a fake monotonic clock instead of sleeping, and records every wait.
class SpotFakeClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    sleeps.push_back(d);
    if (onSleep) onSleep();
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  mutable std::vector<base::Duration> sleeps;
  std::function<void()> onSleep;  // runs at every wait, before the context is looked at

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(1000h);
  mutable std::chrono::nanoseconds elapsed_{0};
};

// The venue's answer around a result, and its refusal with error entries.
inline testing::Answer SpotOk(std::string result) {
  return testing::Answer::JSON(200, R"({"error":[],"result":)" + result + "}");
}
inline testing::Answer SpotRefused(std::string entries) {
  return testing::Answer::JSON(200, R"({"error":[)" + entries + "]}");
}

// A fresh API key per fixture: nonces are kept per key for the whole process.
inline std::string NextSpotKey() {
  static std::atomic<int> n{0};
  return "KSPOT-KEY-" + std::to_string(++n);
}

inline std::string SpotPosition(std::string pair, std::string type, std::string vol,
                                std::string volClosed, std::string cost, std::string margin) {
  return R"({"pair":")" + pair + R"(","type":")" + type + R"(","vol":")" + vol +
         R"(","vol_closed":")" + volClosed + R"(","cost":")" + cost + R"(","margin":")" + margin +
         R"(","value":"0","net":"1.5"})";
}

inline std::string SpotAck(std::string txid) {
  return R"({"descr":{"order":"buy 0.5 XBTUSD @ market"},"txid":[")" + txid + R"("]})";
}

class KrakenSpotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([this] { return base::Time::UnixNano(nowNs_.load()).UTC(); });
    resetKrakenSpotPrecisionCache();
    auto s = testing::ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    key_ = NextSpotKey();
    spot_ = connector(false, 0);
    margin_ = connector(true, 3);
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  std::shared_ptr<KrakenSpotConnector> connector(bool margin, double maxLeverage,
                                                 std::vector<KrakenSpotOption> options = {}) {
    options.insert(options.begin(), WithKrakenSpotReadbackClock(&clock_));
    return NewKrakenSpotConnector(key_, std::string(kSpotSecret), srv_->URL(), margin, maxLeverage,
                                  options);
  }

  // The form of the last request to path.
  net::Values lastForm(std::string_view path) {
    auto reqs = srv_->RequestsTo(path);
    EXPECT_FALSE(reqs.empty()) << path;
    if (reqs.empty()) return {};
    auto form = net::ParseQuery(reqs.back().body);
    EXPECT_TRUE(form.has_value());
    return form.value_or(net::Values{});
  }
  std::vector<net::Values> forms(std::string_view path) {
    std::vector<net::Values> out;
    for (const auto& r : srv_->RequestsTo(path)) out.push_back(net::ParseQuery(r.body).value());
    return out;
  }
  void positions(std::string rows) {
    srv_->Route("POST", "/0/private/OpenPositions", SpotOk("{" + rows + "}"));
  }
  void precision(std::string row) {
    srv_->Route("GET", "/0/public/AssetPairs", SpotOk(R"({"XXBTZUSD":)" + row + "}"));
  }
  // The venue's AssetPairs answer over its pair list (testing::KrakenSpotPairs): the rows of the
  // pairs "pair" names by key or altname, comma-separated (every pair when it names none), as
  // the venue answers; a name it does not list is refused with EQuery:Unknown asset pair.
  void listPairs() {
    srv_->Route("GET", "/0/public/AssetPairs",
                [](const net::HandlerContext& hc, const net::Request&) {
                  const std::string asked =
                      net::ParseQuery(hc.RawQuery()).value_or(net::Values()).Get("pair");
                  std::string rows;
                  for (const testing::KrakenSpotPair& p : testing::KrakenSpotPairs()) {
                    bool named = asked.empty();
                    for (const std::string& n : base::Split(asked, ",")) {
                      named = named || n == p.key || n == p.altname;
                    }
                    if (!named) continue;
                    rows += std::string(rows.empty() ? "" : ",") + "\"" + p.key +
                            R"(":{"altname":")" + p.altname + R"(","wsname":")" + p.wsname +
                            R"(","base":")" + p.base + R"(","quote":")" + p.quote +
                            R"(","pair_decimals":1,"lot_decimals":8,"ordermin":"0.0001"})";
                  }
                  return (rows.empty() ? SpotRefused(R"("EQuery:Unknown asset pair")")
                                       : SpotOk("{" + rows + "}"))
                      .AsResponse();
                });
  }
  void ack(std::string txid) {
    srv_->Route("POST", "/0/private/AddOrder", SpotOk(SpotAck(std::move(txid))));
  }

  // The wall clock tests read and move (nanoseconds since the Unix epoch).
  std::atomic<std::int64_t> nowNs_{kSpotNow.UnixNano()};
  SpotFakeClock clock_;
  std::unique_ptr<testing::ScriptedServer> srv_;
  std::string key_;
  std::shared_ptr<KrakenSpotConnector> spot_;
  std::shared_ptr<KrakenSpotConnector> margin_;
};

}  // namespace zelvor::broker::kraken
