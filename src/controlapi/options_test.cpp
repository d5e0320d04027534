/*
 * Drives the two options routes through the API fixture and compares status, content type and body
 * with exact expected text. A fake cloud stands in for the service and a scripted entry for the
 * poller, so the tests can also check what each of them received, or that nothing reached them.
 * The shared fixture wires both together with a gate that is on; the two tests outside it use a
 * bare API to cover the answers given when a dependency is absent. Tests script the cloud's answer
 * or the entry's outcome first, then send, then read the recordings.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "controlapi/manual.h"
#include "controlapi/options.h"
#include "testing/fake_cloud.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;
using testing::Answer;

constexpr char kPreviewPath[] = "/api/v1/options/preview";
constexpr char kSummaryPath[] = "/api/v1/helmward/signals/summary";

// The poller's options buy, scripted: records every request and gives the scripted outcome.
class scriptedOptionsEntry : public optionsEntryController {
 public:
  // A default error tests false, so the entry succeeds with the result below until a test sets
  // this.
  base::Error failure;  // returned when set
  bool venueRefused = false;
  // The values are fixed whatever is asked for, so a test that requests another contract can tell
  // that the answer was built from the result.
  manualOptionsResult result{.Contract = "BTC-27JUN25-60000-C",
                             .Contracts = 0.5,
                             .PriceCoin = 0.0135,
                             .PriceUSD = 1215,
                             .Forward = 90000,
                             .DriftPct = 1.25,
                             .Partial = true};

  base::Result<manualOptionsResult> ManualOptionsEntry(const base::Context&,
                                                       const manualOptionsRequest& r) override {
    // The lock guards only the recorded requests. The scripted fields are plain members, which
    // tests set between sends and not during one.
    std::lock_guard lock(mu_);
    // Recorded ahead of the failure check, so a refused buy is seen as well as a filled one.
    requests_.push_back(r);
    if (failure) return base::Unexpected(failure);
    return result;
  }
  bool RefusalIsTheVenues(const base::Error&) const override { return venueRefused; }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<manualOptionsRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<manualOptionsRequest> requests_;
};

// An AI gate that is on, so that entries are grounded on the cloud's signal summary.
class gateOn : public llmGateController {
 public:
  bool ManualGateEnabled() const override { return true; }
  // Ignored: the gate stays on whatever is set, and the verdicts under test come from the scripted
  // entry.
  void SetGate(std::shared_ptr<assess::Assessor>, double) override {}
};

class OptionsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = testing::FakeCloud::Start();
    // A fatal failure here ends SetUp and keeps the test body from running with a null cloud.
    ASSERT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    client = signedInClient(*cloud);
    // The count of 3 is a marker: finding it in a request's grounding shows that the summary came
    // from the cloud.
    cloud->SetMarketData(kSummaryPath, Value::Object().Set("total_signals", 3));
    f = std::make_unique<apiFixture>(
        false,
        localAPIDeps{.client = client, .options = entry, .gate = std::make_shared<gateOn>()});
  }

  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  // Created with the fixture object, before SetUp runs, because SetUp hands it to the API. Members
  // are destroyed in reverse order, so the API in f goes first and the cloud it talks to last.
  std::shared_ptr<scriptedOptionsEntry> entry = std::make_shared<scriptedOptionsEntry>();
  std::unique_ptr<apiFixture> f;
};

TEST_F(OptionsRoutesTest, ThePreviewIsPassedOnAndItsAnswerBackUnchanged) {
  // Key order and spacing as the service wrote them: the answer is relayed, not re-encoded.
  const std::string preview =
      R"({"z":1,"contracts":[{"name":"BTC-27JUN25-60000-C","ask":0.0135}]})";
  // One exchange: the cloud's scripted reply, the request sent to the route and the exact answer
  // expected from it.
  struct Case {
    std::string name;
    std::optional<Answer> service;  // none: the request must not reach the service
    std::string method, body;
    int status;
    std::string contentType, answer;
  };
  const std::string text = "text/plain; charset=utf-8";
  const std::string json = "application/json";
  // The padded bodies pin the size limit from both sides. The JSON around the padding takes 10
  // bytes, so 8193 - 10 letters make a body of exactly 8193 bytes, which is refused, and 8192 - 10
  // make one that passes. Answers the route encodes itself end in a newline; relayed ones are
  // compared without one, as the service wrote them.
  const std::vector<Case> cases = {
      {"a GET", std::nullopt, "GET", "", 405, text, "method not allowed\n"},
      {"a lone brace", std::nullopt, "POST", "{", 400, text, "bad request\n"},
      {"a body of 8193 bytes", std::nullopt, "POST",
       R"({"pad":")" + std::string(8193 - 10, 'x') + R"("})", 400, text, "bad request\n"},
      {"a body of 8192 bytes", Answer::JSON(200, preview), "POST",
       R"({"pad":")" + std::string(8192 - 10, 'x') + R"("})", 200, json, preview},
      {"a preview", Answer::JSON(200, preview), "POST", R"({"symbol":"BTC","side":"call"})", 200,
       json, preview},
      {"a refusal with a JSON body", Answer::JSON(422, R"({"detail":[{"msg":"expiry too near"}]})"),
       "POST", "{}", 422, json, R"({"detail":[{"msg":"expiry too near"}]})"},
      {"a refusal with a text body", Answer::Text(422, "expiry too near"), "POST", "{}", 422, json,
       R"({"error":"expiry too near"})"
       "\n"},
      {"a service without previews", Answer::JSON(404, R"({"detail":"Not Found"})"), "POST", "{}",
       404, json,
       R"x({"error":"this server has no options preview (options contract selection is not )x"
       R"x(configured)"})x"
       "\n"},
      {"a service that hangs up", Answer::Drop(), "POST", "{}", 502, json,
       R"({"error":"the server could not be reached for a preview"})"
       "\n"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the count below covers this request alone.
    cloud->ClearRequests();
    if (c.service) cloud->AnswerOnce("POST", kPreviewPath, *c.service);
    net::Response r = f->send(c.method, "/options/preview", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    const std::vector<std::string> sent = cloud->Received("POST", kPreviewPath);
    if (!c.service) {
      EXPECT_TRUE(sent.empty()) << c.name << ": nothing reaches the service";
    } else {
      // Exactly one request, also for the refusals and the dropped connection: a failed preview is
      // not sent again.
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0], c.body) << c.name << ": the request goes on as the interface wrote it";
    }
  }
}

// The body is valid JSON and the method is right, so the missing client is the only ground for the
// 503.
TEST(OptionsPreviewSignedOutTest, WithoutACloudClientThereIsNoPreview) {
  apiFixture f;
  net::Response r = f.send("POST", "/options/preview", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not signed in\n");
}

TEST_F(OptionsRoutesTest, ABadEntryNeverReachesThePoller) {
  // Each body breaks one condition and is otherwise sound. The slug is a single space, which
  // passes for empty only because the route trims before it checks; the count as text fails in
  // decoding; the long body would decode, so only its size can refuse it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{"},
      {"no slug", R"({"agent_slug":" ","contract":"BTC-27JUN25-60000-C","contracts":1})"},
      {"no contract", R"({"agent_slug":"alpha","contract":"","contracts":1})"},
      {"zero contracts",
       R"({"agent_slug":"alpha","contract":"BTC-27JUN25-60000-C","contracts":0})"},
      {"negative contracts",
       R"({"agent_slug":"alpha","contract":"BTC-27JUN25-60000-C","contracts":-1})"},
      {"contracts as text",
       R"({"agent_slug":"alpha","contract":"BTC-27JUN25-60000-C","contracts":"1"})"},
      {"a body over 8192 bytes", R"({"agent_slug":"alpha","contract":"BTC-27JUN25-60000-C",)"
                                 R"("contracts":1,"pad":")" +
                                     std::string(8192, 'x') + R"("})"},
  };
  for (const auto& [name, body] : cases) {
    net::Response r = f->send("POST", "/positions/enter-option", body);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "bad request\n") << name;
  }
  net::Response get = f->send("GET", "/positions/enter-option", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  // Checked once at the end, this covers the bad bodies and the GET together.
  EXPECT_TRUE(entry->requests().empty());
}

TEST_F(OptionsRoutesTest, AnEntryReachesThePollerGroundedOnItsUnderlying) {
  net::Response r = f->send("POST", "/positions/enter-option",
                            R"({"agent_slug":"alpha","contract":"ETH-27JUN25-3000-C",)"
                            R"("contracts":0.05,"premium_usd":120.5,"override_verdict":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The request was for 0.05 of an ETH contract, yet the answer shows the scripted BTC fill of
  // 0.5: the route reports what the entry returned.
  EXPECT_EQ(r.body, R"({"contract":"BTC-27JUN25-60000-C","contracts":0.5,"price_coin":0.0135,)"
                    R"("price_usd":1215,"forward":90000,"drift_pct":1.25,"partial":true})"
                    "\n");
  // Leaves out the premium and the override to show their defaults, and names a contract without a
  // currency to show the fallback.
  r = f->send("POST", "/positions/enter-option",
              R"({"agent_slug":"beta","contract":"SOMETHING","contracts":2})");
  EXPECT_EQ(r.status, 200) << r.body;

  const std::vector<manualOptionsRequest> got = entry->requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Slug, "alpha");
  EXPECT_EQ(got[0].Contract, "ETH-27JUN25-3000-C");
  EXPECT_EQ(got[0].Contracts, 0.05);
  EXPECT_EQ(got[0].RefPremiumUSD, 120.5);
  EXPECT_TRUE(got[0].OverrideVerdict);
  EXPECT_EQ(got[0].Grounding.Symbol, "ETHUSDT");
  EXPECT_EQ(got[0].Grounding.TotalSignals, 3);
  EXPECT_FALSE(got[1].OverrideVerdict);
  EXPECT_EQ(got[1].RefPremiumUSD, 0);
  EXPECT_EQ(got[1].Grounding.Symbol, "BTCUSDT") << "a name that names no currency grounds on BTC";
  // The symbol in the grounding could be filled in locally, so the queries the cloud received are
  // checked too.
  std::vector<std::string> asked;
  for (const auto& req : cloud->RequestsTo(kSummaryPath)) asked.push_back(req.query);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("symbol=ETHUSDT"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("symbol=BTCUSDT"), std::string::npos) << asked[1];
}

TEST_F(OptionsRoutesTest, ARefusalSaysWhoRefused) {
  struct Case {
    std::string name;
    base::Error failure;
    bool venue;
    int status;
    std::string contentType, answer;
  };
  // One case for each way an entry can fail. The venue's text is trimmed and sent as plain text
  // with a newline, and a blank one gives way to the fixed sentence. The app's refusal also has
  // blocked set, like the gate's, and is told apart by refused_by. The app case must stay last,
  // since the log check after the loop expects its line.
  const std::vector<Case> cases = {
      {"the AI gate",
       base::NewTypedError(manualGateBlocked{
           .Reason = "IV is rich", .Confidence = 0.4, .MinConfidence = 0.6, .Aligned = false}),
       false, 422, "application/json",
       R"({"placed":false,"blocked":true,"aligned":false,"reason":"IV is rich",)"
       R"("confidence":0.4,"min_confidence":0.6})"
       "\n"},
      {"no answer: the buy may be open",
       base::NewTypedError(manualOutcomeUnknown{.Reason = "it may be open there -- check Deribit"}),
       false, 409, "application/json",
       R"({"placed":false,"outcome_unknown":true,"reason":"it may be open there -- check )"
       R"(Deribit"})"
       "\n"},
      {"the venue", base::Errorf("  deribit: not_enough_funds  "), true, 400,
       "text/plain; charset=utf-8", "deribit: not_enough_funds\n"},
      {"the venue without words", base::Errorf(" "), true, 400, "text/plain; charset=utf-8",
       "unable to place the options entry\n"},
      {"this app", base::Errorf("the size must be at least Deribit's 0.1 contract minimum"), false,
       422, "application/json",
       R"({"placed":false,"blocked":true,"refused_by":"app","reason":"the size must be at least )"
       R"(Deribit's 0.1 contract minimum"})"
       "\n"},
  };
  for (const Case& c : cases) {
    // Both are set for each case, so nothing carries over from the one before.
    entry->failure = c.failure;
    entry->venueRefused = c.venue;
    net::Response r =
        f->send("POST", "/positions/enter-option",
                R"({"agent_slug":"alpha","contract":"BTC-27JUN25-60000-C","contracts":1})");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // The log keeps the error's own text next to the slug and the contract; the last line belongs to
  // the last case.
  const std::vector<std::string> lines = f->ring->snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "manual options entry failed for alpha BTC-27JUN25-60000-C: the size must be at least "
            "Deribit's 0.1 contract minimum");
}

// The request is well formed, so the 503 comes from the missing entry alone. The route looks for
// the entry before it decodes the body.
TEST(OptionsEntryWiringTest, WithoutAnOptionsEntryTheRouteIsUnavailable) {
  apiFixture f;
  net::Response r =
      f.send("POST", "/positions/enter-option",
             R"({"agent_slug":"alpha","contract":"BTC-27JUN25-60000-C","contracts":1})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "options entry unavailable\n");
}

}  // namespace
}  // namespace zelvor::controlapi
