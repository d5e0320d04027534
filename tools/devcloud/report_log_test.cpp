/*
 * Checks the wording of the log lines and the switch that extends them to every request. A table
 * pairs hand-made requests with their expected default line, and each goes through RequestLine
 * with the flag off and then on. The switch is tested by passing values straight to
 * LogRequestsFromEnv, so the process environment plays no part.
 */
#include "report_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvor::devcloud {
namespace {

// The body may be left out for requests that are not reports, since RequestLine does not read it
// for them.
testing::RecordedRequest request(std::string method, std::string path, std::string body = "") {
  return testing::RecordedRequest{
      .method = std::move(method), .path = std::move(path), .body = std::move(body)};
}

// By default the demo's terminal shows the story of the trades: each report the agent sends, one
// line each, and none of the polls between them.
TEST(DevcloudLog, DefaultLinesAreTheReports) {
  struct Case {
    testing::RecordedRequest request;
    std::optional<std::string> want;  // by default
  };
  const std::string reports = "/api/v1/real-executions/";
  // The open has no take_profit and the update no current_stop, so these cases also show that an
  // absent field leaves no label behind. The "heartbeat" case shares the report prefix but is not
  // one of the four kinds, so by default it yields nothing.
  const std::vector<Case> cases = {
      {request("POST", reports + "open",
               R"({"signal_id":4,"venue":"paper","symbol":"BTCUSDT","side":"long",)"
               R"("entry_price":65012.3,"entry_quantity":0.01,"source":"desktop:auto:demo",)"
               R"("connection_id":"paper-demo","current_stop":63712})"),
       "open reported: long 0.01 BTCUSDT at 65012.3, stop 63712 (signal 4 on paper-demo)"},
      {request("POST", reports + "update",
               R"({"id":"rec-1","connection_id":"paper-demo",)"
               R"("fill":{"price":65100,"quantity":0.005,"side":"sell"},"status":"open"})"),
       "update reported for rec-1: sell 0.005 at 65100, status open"},
      {request("POST", reports + "close",
               R"({"id":"rec-1","exit_price":65200.5,"exit_quantity":0.005,"realized_pnl":0.94})"),
       "close reported for rec-1: 0.005 at 65200.5, pnl 0.94"},
      {request("POST", reports + "failure",
               R"({"connection_id":"paper-demo","community_signal_id":7,"symbol":"BTCUSDT",)"
               R"("side":"long","reason":"insufficient balance"})"),
       "failure reported: long BTCUSDT (signal 7 on paper-demo): insufficient balance"},
      {request("POST", reports + "close", "not json"), "close reported, not as JSON"},
      {request("GET", "/api/v1/fleet/agents/demo-momentum/signals"), std::nullopt},
      {request("POST", reports + "heartbeat", "{}"), std::nullopt},
      {request("POST", "/auth/device/login", "{}"), std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ carries on after a failure, so the trace tells which request a message belongs to.
    SCOPED_TRACE(c.request.method + " " + c.request.path);
    EXPECT_EQ(RequestLine(c.request, false), c.want);
    // Asked for every request, the reports keep their lines and every other request gets one.
    EXPECT_EQ(RequestLine(c.request, true),
              c.want ? *c.want : c.request.method + " " + c.request.path);
  }
}

TEST(DevcloudLog, EveryRequestIsAskedForByTheEnvironment) {
  // " TRUE " passes because the value is trimmed and lowercased before it is compared.
  for (const char* on : {"1", "true", " TRUE "}) EXPECT_TRUE(LogRequestsFromEnv(on)) << on;
  for (const char* off : {"", "0", "false", "yes"}) EXPECT_FALSE(LogRequestsFromEnv(off)) << off;
}

}  // namespace
}  // namespace zelvor::devcloud
