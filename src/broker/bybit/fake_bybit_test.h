// Test fixture of the Bybit connector: a loopback server that speaks the v5 envelope, a fake
// clock for the rate-limit waits and the fill read-back (no test sleeps), and a fixed wall
// clock so that signatures and link ids are predictable. Single-threaded test use only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/time.h"
#include "broker/bybit/bybit.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::bybit {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RecordedRequest;
using testing::ScriptedServer;

inline constexpr std::string_view kKey = "BBKEY123";
inline constexpr std::string_view kSecret = "bb-secret-xyz";
inline const base::Time kBybitNow = base::Time::Date(2026, 3, 2, 15, 30);

// Moves a fake monotonic clock instead of sleeping; can cancel a context at the n-th wait.
class FakeClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    sleeps.push_back(d);
    if (onSleep) onSleep(sleeps.size());
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  mutable std::vector<base::Duration> sleeps;
  std::function<void(std::size_t)> onSleep;

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(1000h);
  mutable std::chrono::nanoseconds elapsed_{0};
};

// A successful v5 answer around the given result.
inline Answer Ok(std::string result) {
  return Answer::JSON(200, R"({"retCode":0,"retMsg":"OK","result":)" + result + "}");
}
inline Answer Code(int code, std::string msg) {
  return Answer::JSON(
      200, "{\"retCode\":" + std::to_string(code) + ",\"retMsg\":\"" + msg + "\",\"result\":{}}");
}
inline Answer List(std::string rows) { return Ok(R"({"list":[)" + rows + "]}"); }

inline std::string Instr(std::string sym, std::string step, std::string tick) {
  return R"({"symbol":")" + sym + R"(","status":"Trading","lotSizeFilter":{"qtyStep":")" + step +
         R"(","minOrderQty":"0.001","maxOrderQty":"100","minNotionalValue":"5"},)" +
         R"("priceFilter":{"tickSize":")" + tick +
         R"("},"leverageFilter":{"maxLeverage":"100.00"},"fundingInterval":480})";
}

inline std::string PosRow(std::string sym, std::string side, std::string size, int idx,
                          std::string extra = "") {
  return R"({"symbol":")" + sym + R"(","side":")" + side + R"(","size":")" + size +
         R"(","avgPrice":"65000","markPrice":"65100","unrealisedPnl":"1.5","leverage":"10",)" +
         R"("liqPrice":"50000","positionIdx":)" + std::to_string(idx) +
         R"(,"tradeMode":0,"createdTime":"1700000000000")" + extra + "}";
}

class BybitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kBybitNow; });
    resetBybitInstrumentCache();
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = NewBybitConnector(std::string(kKey), std::string(kSecret), srv_->URL(),
                              {withBybitClock(&clock_)});
  }
  void TearDown() override {
    timeutil::ResetClockForTest();
    resetBybitInstrumentCache();
  }

  // The signature the venue would compute for a recorded request.
  static std::string expectedSign(const RecordedRequest& r) {
    const std::string payload = r.method == "GET" ? r.query : r.body;
    return base::hex::EncodeToString(base::HmacSha256(
        kSecret, r.headers.Get("X-BAPI-TIMESTAMP") + std::string(kKey) + "5000" + payload));
  }

  std::vector<RecordedRequest> to(std::string_view path) { return srv_->RequestsTo(path); }

  FakeClock clock_;
  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<BybitConnector> conn_;
  base::Context ctx_ = base::Background();
};

}  // namespace zelvor::broker::bybit
