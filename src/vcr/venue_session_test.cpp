/*
 * Runs venue sessions end to end: real HTTP exchanges with a scripted loopback server are recorded
 * into a temporary folder, then answered from the written file after that server is gone. The
 * fixture supplies the routes and a standard recording of three requests, whose secrets, order and
 * dates the replay test relies on. Other tests use the same server for dropped exchanges, failing
 * saves and parallel requests. The last group needs no server and opens sessions on bad names,
 * missing or damaged files and cassettes built by hand.
 */
#include "vcr/venue_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace zelvor::vcr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

net::Request sessReq(std::string method, std::string url, std::string body = "") {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Records a short order scenario against a real loopback venue: a signed read, a login that
// sets a cookie and returns a token, and a write; then stops the session.
class VenueCassetteFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without checking it.
    auto s = testing::ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    testing::Answer acct = testing::Answer::JSON(200, R"({"balance":"12.5"})");
    // The account read is the first request of the recording, so this fixed date is what
    // ReplayAnchor has to return later.
    acct.headers.Add("Date", "Wed, 01 May 2024 10:00:00 GMT");
    server_->Route("GET", "/api/account", acct);
    testing::Answer login = testing::Answer::JSON(
        200, R"({"access_token":"tok-123","user":{"refresh_token":"r-9"},"ok":true})");
    login.headers.Add("Set-Cookie", "JSESSIONID=abc123; Path=/; Secure");
    server_->Route("POST", "/api/auth/login", login);
    server_->Route("POST", "/api/order", testing::Answer::JSON(201, R"({"id":"o-1"})"));
  }

  // Returns void because the ASSERT macros need it. A fatal failure ends only this helper, and the
  // calling test carries on after it.
  void record(const std::string& name) {
    auto vc = SwapVenueCassette("record", dir_.path(), name);
    ASSERT_TRUE(vc) << vc.error().Text();
    const auto& t = vc->client->transport();
    base::Context ctx;
    // Each secret in these requests has its own recognisable text, so the replay test can search
    // the written file for it. This one puts a signature in the query and a key in a header.
    net::Request acct = sessReq("GET", server_->URL() + "/api/account?symbol=BTC&signature=s1g");
    acct.headers.Add("X-MBX-APIKEY", "live-key");
    auto r1 = t->RoundTrip(ctx, acct);
    ASSERT_TRUE(r1) << r1.error().Text();
    // The caller receives the venue's real answer; recording must not alter what the live program
    // sees.
    EXPECT_EQ(r1->body, R"({"balance":"12.5"})");
    net::Request login = sessReq("POST", server_->URL() + "/api/auth/login",
                                 R"({"username":"me@x.com","password":"hunter2"})");
    login.headers.Add("Content-Type", "application/json");
    ASSERT_TRUE(t->RoundTrip(ctx, login));
    net::Request order =
        sessReq("POST", server_->URL() + "/api/order", "qty=1&side=buy&timestamp=111");
    order.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    // Carries the session cookie the login handed out, plus a bare word without "=", which
    // redaction has to leave in place.
    order.headers.Add("Cookie", "JSESSIONID=abc123; theme");
    auto r3 = t->RoundTrip(ctx, order);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 201);
    auto [rep, err] = vc->session->Stop();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rep.Interactions, 3);
    EXPECT_TRUE(rep.Persisted);
    // Compares the whole JSON text, which fixes the field names and their order. The empty detail
    // lists are left out, while counts of zero are still written.
    EXPECT_EQ(base::json::Marshal(rep).value(),
              R"({"cassette":")" + name +
                  R"(","mode":"record","interactions":3,"unconsumed_writes":0,)"
                  R"("unmatched_requests":0,"stale_reads":0,"persisted":true,)"
                  R"("passthrough_count":0})");
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ScriptedServer> server_;
};

TEST_F(VenueCassetteFlow, RecordRedactsThenReplaysWithoutTheServer) {
  record("venue/flow");
  std::string file = dir_.Read("venue/flow.yaml");
  // One value for each place a secret can sit: header, query, login body, answer tokens at two
  // depths, and the cookie, which occurs both in the login answer and in the order request.
  for (const char* secret :
       {"live-key", "s1g", "hunter2", "me@x.com", "tok-123", "r-9", "abc123"}) {
    EXPECT_THAT(file, Not(HasSubstr(secret))) << secret;
  }
  // The header was sent as "X-MBX-APIKEY" and is stored under its canonical spelling. The match
  // includes the YAML indentation, so a change of layout fails here too.
  EXPECT_THAT(file, HasSubstr("X-Mbx-Apikey:\n          - \"[REDACTED]\""));
  EXPECT_THAT(file, HasSubstr("signature=%5BREDACTED%5D&symbol=BTC"));
  EXPECT_THAT(file, HasSubstr("JSESSIONID=[REDACTED]; Path=/; HttpOnly"));
  EXPECT_THAT(file, HasSubstr("JSESSIONID=[REDACTED]; theme"));
  // Only the user may read the recording or enter its folders.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("venue/flow.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("venue").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Taken while the server still exists, because replay must ask for the same addresses. Once it
  // is shut down, an answer can come only from the cassette.
  std::string url = server_->URL();
  ASSERT_TRUE(server_->Shutdown(base::Second));
  server_.reset();

  auto vc = SwapVenueCassette("replay", dir_.path(), "venue/flow");
  ASSERT_TRUE(vc) << vc.error().Text();
  EXPECT_EQ(vc->session->ReplayAnchor(),
            base::ParseHTTPDate("Wed, 01 May 2024 10:00:00 GMT").value());
  const auto& t = vc->client->transport();
  base::Context ctx;
  // The live request carries other secrets and a fresh signature: it still matches.
  net::Request acct = sessReq("GET", url + "/api/account?signature=other&symbol=BTC");
  acct.headers.Add("X-Mbx-Apikey", "another-key");
  auto r1 = t->RoundTrip(ctx, acct);
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->reason, "OK");
  EXPECT_EQ(r1->body, R"({"balance":"12.5"})");
  EXPECT_EQ(r1->headers.Get("Date"), "Wed, 01 May 2024 10:00:00 GMT");
  // The answer names the URL as it was asked, with signature=other, although the recording holds
  // the marker there.
  EXPECT_EQ(r1->url, acct.url);

  // The members are in the other order and the Content-Type header is missing, yet the request
  // matches: after redaction both bodies read {"password":"[REDACTED]","username":"[REDACTED]"}.
  auto r2 = t->RoundTrip(ctx, sessReq("POST", url + "/api/auth/login",
                                      R"({"password":"hunter2","username":"me@x.com"})"));
  ASSERT_TRUE(r2) << r2.error().Text();
  // Replay hands out the redacted answer, so code under replay works with the marker as its token.
  // Re-encoding has also put "ok" before "user".
  EXPECT_EQ(r2->body,
            R"({"access_token":"[REDACTED]","ok":true,"user":{"refresh_token":"[REDACTED]"}})");

  // Neither the order of the fields nor the timestamp, 999 against the recorded 111, keeps this
  // write from matching.
  auto r3 = t->RoundTrip(ctx, sessReq("POST", url + "/api/order", "side=buy&qty=1&timestamp=999"));
  ASSERT_TRUE(r3) << r3.error().Text();
  EXPECT_EQ(r3->status, 201);
  EXPECT_EQ(r3->body, R"({"id":"o-1"})");

  // Sent again: no answer, and the network is never tried.
  auto again = t->RoundTrip(ctx, sessReq("POST", url + "/api/order", "side=buy&qty=1"));
  // The order was recorded once and r3 used it up. This request has no timestamp at all and is
  // still recognised as the same write, so the text speaks of a repeat and not of an unknown
  // request.
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(),
              HasSubstr("venue cassette \"venue/flow\": write POST 127.0.0.1:"));
  EXPECT_THAT(again.error().Text(), HasSubstr("was recorded once and is being sent again"));

  auto [rep, err] = vc->session->Stop();
  ASSERT_FALSE(err);
  EXPECT_EQ(rep.Mode, "replay");
  // Three is the size of the cassette. Login and order were both served, which leaves no write
  // over, and the repeated order is the single miss.
  EXPECT_EQ(rep.Interactions, 3);
  EXPECT_EQ(rep.UnconsumedWrites, 0);
  EXPECT_EQ(rep.Unmatched, 1);
  ASSERT_EQ(rep.UnmatchedDetail.size(), 1u);
  // The detail shows the body in its matching form: sorted by name and without the timestamp.
  EXPECT_THAT(rep.UnmatchedDetail[0], HasSubstr("/api/order qty=1&side=buy"));
  EXPECT_FALSE(rep.Persisted);

  auto [second, err2] = vc->session->Stop();
  EXPECT_FALSE(err2);
  // The second call repeats only the name and the mode; the counts fall back to zero, and
  // "persisted" is left out because it is false.
  EXPECT_EQ(base::json::Marshal(second).value(),
            R"({"cassette":"venue/flow","mode":"replay","interactions":0,"unconsumed_writes":0,)"
            R"("unmatched_requests":0,"stale_reads":0,"passthrough_count":0})");
}

TEST_F(VenueCassetteFlow, RecordingNothingKeepsTheEarlierFile) {
  dir_.Write("venue/keep.yaml", "old");  // folder missing: Write fails silently
  ASSERT_TRUE(base::MkdirAll(dir_.File("venue"), 0755));
  dir_.Write("venue/keep.yaml", "old");
  auto vc = SwapVenueCassette("record", dir_.path(), "venue/keep");
  ASSERT_TRUE(vc);
  // No request was sent, so the count is zero and Stop leaves the file alone.
  auto [rep, err] = vc->session->Stop();
  EXPECT_FALSE(err);
  EXPECT_EQ(rep.Interactions, 0);
  EXPECT_FALSE(rep.Persisted);
  EXPECT_EQ(dir_.Read("venue/keep.yaml"), "old");
  // Recording over it replaces it.
  record("venue/keep");
  // A file that begins with the cassette's own header cannot be new text appended to "old".
  EXPECT_THAT(dir_.Read("venue/keep.yaml"), ::testing::StartsWith("---\nversion: 2\n"));
}

TEST_F(VenueCassetteFlow, FailedExchangeIsNotCaptured) {
  auto vc = SwapVenueCassette("record", dir_.path(), "desktop-ladder/x");
  ASSERT_TRUE(vc);
  // The server breaks off the next account request, so the transport gets no answer, the capture
  // hook does not run and the count stays zero.
  server_->DropNext("GET", "/api/account");
  auto r = vc->client->transport()->RoundTrip(base::Context(),
                                              sessReq("GET", server_->URL() + "/api/account"));
  EXPECT_FALSE(r);
  auto [rep, err] = vc->session->Stop();
  EXPECT_EQ(rep.Interactions, 0);
  // Opening the session already made the folder; only the file must be absent.
  EXPECT_FALSE(base::FileExists(dir_.File("desktop-ladder/x.yaml")));
}

TEST_F(VenueCassetteFlow, FailedSaveReportsWithTheCapturedCount) {
  auto vc = SwapVenueCassette("record", dir_.path(), "venue/fail");
  ASSERT_TRUE(vc);
  ASSERT_TRUE(vc->client->transport()->RoundTrip(base::Context(),
                                                 sessReq("GET", server_->URL() + "/api/account")));
  // Makes the atomic write fail at its rename step, so the failure arises while Stop is saving and
  // not at opening.
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  auto [rep, err] = vc->session->Stop();
  // Cleared before the first assertion, since a fatal one would leave the test with the fault
  // still set and break later saves in the same process.
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(err);
  // The text names the cassette and the step and ends with the cause, so the reason for the
  // failure is not lost in the wrapping.
  EXPECT_EQ(err.Text(), "venue record cassette \"venue/fail\": save: disk full");
  EXPECT_EQ(rep.Interactions, 1);
  EXPECT_FALSE(rep.Persisted);
  EXPECT_FALSE(base::FileExists(dir_.File("venue/fail.yaml")));
  // Stopped all the same.
  auto [again, err2] = vc->session->Stop();
  // The session stopped with the first call although its save failed. A second call neither tries
  // again nor repeats the failure.
  EXPECT_FALSE(err2);
  EXPECT_EQ(again.Interactions, 0);
}

TEST_F(VenueCassetteFlow, ConcurrentRequestsAreAllCaptured) {
  auto vc = SwapVenueCassette("record", dir_.path(), "venue/many");
  ASSERT_TRUE(vc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. The other captures
    // are references, which stay valid because all threads are joined inside this test.
    threads.emplace_back([&, i] {
      auto r = vc->client->transport()->RoundTrip(
          base::Context(), sessReq("GET", server_->URL() + "/api/account?n=" + std::to_string(i)));
      EXPECT_TRUE(r);
    });
  }
  // Stop expects that no request is still in flight, so the joins have to come first.
  for (auto& t : threads) t.join();
  auto [rep, err] = vc->session->Stop();
  ASSERT_FALSE(err);
  EXPECT_EQ(rep.Interactions, 8);
  auto c = LoadCassette(dir_.File("venue/many.yaml"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->interactions.size(), 8u);
  // Ids run from 0 to 7 in file order, whichever thread finished first. They say nothing about
  // which value of n an interaction holds.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c->interactions[i].id, i);
}

TEST(VenueCassetteOpen, NameAndModeChecks) {
  testing::TempDir dir;
  // The cases fix the order of the checks as well as the texts. "bogus" with an empty name
  // complains about the name, and "venue\..\x" is refused for its dots before its backslash is
  // looked at. Two dots are refused anywhere, even in "a..b", and the mode is case-sensitive. The
  // name with a NUL is given its length, 9, because a plain literal would end at the NUL and test
  // only "venue/a".
  struct Case {
    std::string mode, name, want;
  } cases[] = {
      {"record", "", "venue cassette name is required"},
      {"bogus", "", "venue cassette name is required"},
      {"bogus", "venue/../x", "venue cassette name \"venue/../x\" must not contain .."},
      {"replay", "a..b", "venue cassette name \"a..b\" must not contain .."},
      {"record", "other/x",
       "venue record mode writes only under venue/ or desktop-ladder/ (got \"other/x\")"},
      {"RECORD", "venue/x", "venue VCR mode \"RECORD\" must be \"record\" or \"replay\""},
      {"replay", "/etc/passwd",
       "venue cassette name \"/etc/passwd\" must be a relative path without NUL or backslash"},
      {"record", "venue\\..\\x", "venue cassette name \"venue\\\\..\\\\x\" must not contain .."},
      {"record", "venue\\x",
       "venue cassette name \"venue\\\\x\" must be a relative path without NUL or backslash"},
      {"replay", std::string("venue/a\0b", 9),
       "venue cassette name \"venue/a\\x00b\" must be a relative path without NUL or backslash"},
  };
  for (const auto& c : cases) {
    auto got = SwapVenueCassette(c.mode, dir.path(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto prefix = SwapVenueCassette("record", dir.path(), "x");
  // The failure text carries the refused name, but the fixed error inside it can still be found,
  // so callers need not compare text.
  EXPECT_TRUE(base::Is(prefix.error(), ErrVenueRecordPrefix));
}

TEST(VenueCassetteOpen, MissingDamagedAndOptional) {
  testing::TempDir dir;
  auto missing = SwapVenueCassette("replay", dir.path(), "venue/none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("venue replay cassette \"venue/none\": open "));
  // The cause has to survive the wrapping, so that a caller can tell a missing cassette from a
  // damaged one.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  auto opt = SwapVenueCassetteOptional("replay", dir.path(), "venue/none");
  ASSERT_TRUE(opt);
  EXPECT_TRUE(opt->session->ReplayAnchor().IsZero());
  // The empty cassette still answers by the matcher's rules: the read fails with a miss that is
  // counted in the report, and no connection is tried.
  auto miss =
      opt->client->transport()->RoundTrip(base::Context(), sessReq("GET", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(miss);
  EXPECT_THAT(miss.error().Text(), HasSubstr("no recorded read GET 127.0.0.1:1/x"));
  auto [rep, err] = opt->session->Stop();
  EXPECT_EQ(rep.Interactions, 0);
  EXPECT_EQ(rep.Unmatched, 1);

  dir.Write("v3.yaml", "---\nversion: 3\ninteractions: []\n");
  // The file exists, so even the optional form must fail here. Treating it as empty would turn an
  // unsupported recording into a series of misses.
  auto v3 = SwapVenueCassetteOptional("replay", dir.path(), "v3");
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().Text(),
            "venue replay cassette \"v3\": cassette format version 3 is not supported");

  // The opened "[" is not closed, which makes the YAML itself invalid. Only the start of the text
  // is compared, because the rest is the parser's own wording.
  dir.Write("bad.yaml", "---\nversion: 2\ninteractions:\n  - request: [\n");
  auto bad = SwapVenueCassette("replay", dir.path(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(),
              ::testing::StartsWith("venue replay cassette \"bad\": cassette: yaml: "));
}

TEST(VenueCassetteOpen, AnchorComesFromTheFirstInteractionOnly) {
  testing::TempDir dir;
  Cassette c;
  c.interactions.resize(2);
  // Only the second interaction has a date, so a search past the first one would return it and
  // fail the zero-time check.
  c.interactions[1].response.headers = {{"Date", {"Wed, 01 May 2024 10:00:00 GMT"}}};
  ASSERT_TRUE(SaveCassette(dir.File("a.yaml"), c));
  // "a" lies outside the record prefixes; that rule applies to recording alone, and replay may
  // open it.
  auto vc = SwapVenueCassette("replay", dir.path(), "a");
  ASSERT_TRUE(vc);
  EXPECT_TRUE(vc->session->ReplayAnchor().IsZero());
  // This is the older HTTP date form with a two-digit year. It must be read as 1994, and the
  // comparison below prints it back in the current form.
  c.interactions[0].response.headers = {{"Date", {"Sunday, 06-Nov-94 08:49:37 GMT"}}};
  ASSERT_TRUE(SaveCassette(dir.File("b.yaml"), c));
  auto vb = SwapVenueCassette("replay", dir.path(), "b");
  ASSERT_TRUE(vb);
  EXPECT_EQ(base::FormatHTTPDate(vb->session->ReplayAnchor()), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace zelvor::vcr
