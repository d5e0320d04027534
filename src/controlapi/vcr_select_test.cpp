/*
 * Posts selections to the select-cassette route and checks the answers a test driver reads. Each
 * test sets up an apiFixture in replay or record mode over a temporary directory, then sends a
 * venue read through the shared transport to see whether a tape or the loopback venue answers. The
 * selected tapes live outside the fixture object, so they are retired before and after each test.
 * Reports describe the phase that just ended, so a test must select again to read the counts of
 * its own requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "broker/venue_transport.h"
#include "controlapi/fixture_test.h"
#include "testing/scripted_server.h"
#include "vcr/cassette.h"
#include "vcr/venuevcr/ladder_tape.h"
#include "vcr/venuevcr/recording.h"
#include "vcr/venuews/venuews.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace vcr_select_test {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr char kSelect[] = "/test/vcr-venue/select-cassette";

// A loopback venue that counts what reaches it, and every tape retired around each test.
class SelectCassetteRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::zelvor::testing::ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    venue_ = std::move(*s);
    venue_->Route("GET", "/api/v3/account", ::zelvor::testing::Answer::JSON(200, R"({"live":1})"));
    retireAll();
  }
  // Runs before the members are destroyed, so a recording written on retiring still finds dir_ in
  // place.
  void TearDown() override { retireAll(); }
  static void retireAll() {
    vcr::venuevcr::Retire(base::Duration{});
    vcr::venuews::Select("", "", "");
    vcr::venuevcr::swapMarketTape(nullptr, "", "", "");
    broker::TakeVenuePassthroughCount();
  }

  // A one-read cassette recorded against this venue.
  void writeCassette(const std::string& name) {
    vcr::Cassette c;
    vcr::Interaction in;
    in.request.method = "GET";
    // Built from the running server's address, so the tape has the same method and URL that
    // account() asks for.
    in.request.url = venue_->URL() + "/api/v3/account";
    in.response.code = 200;
    in.response.status = "200 OK";
    // Differs from the live answer {"live":1}, so the body alone tells who answered.
    in.response.body = R"({"taped":1})";
    c.interactions.push_back(in);
    ASSERT_TRUE(vcr::SaveCassette(dir_.File(name + ".yaml"), c));
  }
  base::Result<net::Response> account() {
    net::Request r;
    r.method = "GET";
    r.url = venue_->URL() + "/api/v3/account";
    return broker::VenueTransport()->RoundTrip(base::Background(), r);
  }
  static base::json::Value answerOf(const net::Response& r) {
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : base::json::Value::Object();
  }
  // Gives -1 for a key that is missing or not an integer, so an expected 0 cannot pass on an
  // absent count.
  static std::int64_t intAt(const base::json::Value& v, std::string_view key) {
    const base::json::Value* m = v.Get(key);
    return m == nullptr ? -1 : m->AsInt64().value_or(-1);
  }

  ::zelvor::testing::TempDir dir_;
  std::unique_ptr<::zelvor::testing::ScriptedServer> venue_;
};

TEST_F(SelectCassetteRoute, RefusesOtherMethodsAndBodies) {
  apiFixture f(false, {}, {.mode = "replay", .dir = dir_.path()});
  // No body is given, which the handler itself would answer with 400; the 401 shows that the
  // caller is checked first.
  EXPECT_EQ(f.call("POST", kSelect).status, 401);
  net::Response get = f.authed("GET", kSelect);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  // A null cassette is refused, though a null llm_cassette counts as absent. The last body has a
  // good cassette and fails on the AI tape's type alone.
  for (const char* body :
       {R"({"llm_cassette":"desktop/a"})", R"({"cassette":null})", R"({"cassette":3})", "[]",
        "not json", "", R"({"cassette":"venue/a","llm_cassette":5})"}) {
    net::Response r = f.send("POST", kSelect, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              R"x({"error":"body must be {\"cassette\":\"\u003cname\u003e\"} (\"\" clears)"})x"
              "\n")
        << body;
  }
}

TEST_F(SelectCassetteRoute, ReplayPhasesReportAndNeverGoLive) {
  writeCassette("venue/a");
  // Gives the handler a client to wrap, so the market step gets a setter instead of null.
  auto cloud = std::make_shared<zelvor::Client>("http://127.0.0.1:1");
  apiFixture f(false, {.client = cloud}, {.mode = "replay", .dir = dir_.path()});

  net::Response first = f.send("POST", kSelect, R"({"cassette":"venue/a"})");
  ASSERT_EQ(first.status, 200) << first.body;
  base::json::Value a = answerOf(first);
  // The exact list also shows that no llm key appears when the request names no AI tape.
  EXPECT_THAT(a.Keys(), ElementsAre("cassette", "market", "market_untaped", "mode",
                                    "passthrough_count", "retired", "retired_ws",
                                    "server_ladder_untaped", "status", "unconsumed_writes"));
  EXPECT_EQ(a.Get("status")->AsString().value(), "ok");
  EXPECT_EQ(a.Get("mode")->AsString().value(), "replay");
  // No market file beside the cassette: market data stays live for this phase.
  EXPECT_TRUE(a.Get("market_untaped")->AsBool().value());
  EXPECT_TRUE(a.Get("market")->Get("untaped")->AsBool().value());

  auto served = account();
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->body, R"({"taped":1})");

  // An empty llm_cassette is still a named one: the optional is set, so the five llm keys join the
  // answer.
  net::Response cleared = f.send("POST", kSelect, R"({"cassette":"","llm_cassette":""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  base::json::Value c = answerOf(cleared);
  EXPECT_THAT(c.Keys(), ElementsAre("cassette", "llm", "llm_overconsumed", "llm_passthrough",
                                    "llm_unconsumed", "llm_unmatched", "market", "market_untaped",
                                    "mode", "passthrough_count", "retired", "retired_ws",
                                    "server_ladder_untaped", "status", "unconsumed_writes"));
  const base::json::Value* retired = c.Get("retired");
  EXPECT_EQ(retired->Get("cassette")->AsString().value(), "venue/a");
  EXPECT_EQ(intAt(*retired, "interactions"), 1);
  EXPECT_EQ(intAt(*retired, "unmatched_requests"), 0);
  EXPECT_EQ(intAt(c, "unconsumed_writes"), 0);
  EXPECT_EQ(intAt(c, "passthrough_count"), 0);
  EXPECT_EQ(intAt(c, "llm_unmatched"), 0);

  // Cleared in replay: an empty cassette answers, the venue hears nothing.
  ASSERT_FALSE(account());
  EXPECT_EQ(venue_->RequestCount(), 0u);
  // Clearing again retires the empty tape, whose one unmatched request is the failed account()
  // call above. Nothing went live, so the passthrough count stays 0.
  net::Response again = f.send("POST", kSelect, R"({"cassette":""})");
  EXPECT_EQ(intAt(*answerOf(again).Get("retired"), "unmatched_requests"), 1);
  EXPECT_EQ(intAt(answerOf(again), "passthrough_count"), 0);
}

TEST_F(SelectCassetteRoute, FailedRecordSelectionAnswers500AndRetiresTheRest) {
  apiFixture f(false, {}, {.mode = "record", .dir = dir_.path()});
  net::Response r = f.send("POST", kSelect, R"({"cassette":"other/a","llm_cassette":""})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  base::json::Value a = answerOf(r);
  EXPECT_EQ(a.Get("status"), nullptr);
  EXPECT_EQ(a.Get("error")->AsString().value(),
            R"(venue record mode writes only under venue/ or desktop-ladder/ (got "other/a"))");
  // The llm keys depend only on the request naming a tape; with the step skipped they hold the
  // zeros of a default report.
  EXPECT_NE(a.Get("llm"), nullptr) << "named, so reported even though it did not run";
  // Recording with no cassette: venue requests are live and counted.
  ASSERT_TRUE(account());
  EXPECT_EQ(venue_->RequestCount(), 1u);
  // The one live read above belongs to the phase this select ends, so it is counted here.
  net::Response next = f.send("POST", kSelect, R"({"cassette":"venue/b"})");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(intAt(answerOf(next), "passthrough_count"), 1);
}

}  // namespace vcr_select_test
}  // namespace zelvor::controlapi
