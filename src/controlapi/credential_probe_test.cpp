/*
 * Sends requests to "/credentials/test" through the HTTP fixture and checks status, content type,
 * body, log lines and which rows reached the venue. The shared fixture wires a fake cloud, a
 * signed-in client and a scripted validator into one API, and the validator fails just the ids it
 * was given errors for. Separate tests leave out the probe or the client, or make the
 * configuration read fail, to show that no venue is asked then. The failure texts are also checked
 * by direct calls to probeFailureMessage.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "testing/fake_cloud.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The venue side of the test: scripted failures per connection; every other row's credentials
// work. Records the rows it was asked about.
class scriptedValidator : public connProbe {
 public:
  // Keyed by connection id and filled before the first request. An id that is not in it validates.
  std::map<std::string, base::Error> failures;
  base::Result<std::vector<double>> LeverageOptions(const base::Context&,
                                                    const zelvor::ExecAgentConfig&,
                                                    std::string_view) override {
    return std::vector<double>{};
  }
  // The id is recorded before the outcome is chosen, so asked() lists failing rows as well as
  // working ones, in call order.
  base::Result<void> Validate(const base::Context& ctx,
                              const zelvor::ExecAgentConfig& row) override {
    std::lock_guard lock(mu_);
    asked_.push_back(row.ConnectionID);
    // Overwritten on each call, so hadDeadline() speaks for the latest one only.
    hadDeadline_ = ctx.Deadline().has_value();
    auto it = failures.find(row.ConnectionID);
    if (it != failures.end()) return base::Unexpected(it->second);
    return {};
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool hadDeadline() {
    std::lock_guard lock(mu_);
    return hadDeadline_;
  }

 private:
  // Guards asked_ and hadDeadline_, which Validate writes and the test reads through the two
  // accessors.
  std::mutex mu_;
  std::vector<std::string> asked_;
  bool hadDeadline_ = false;
};

// Only the fields this endpoint's tests need. As the slug is built from id, it has to be set
// before id is moved into "connection_id".
Value credRow(std::string id, std::string broker) {
  return Value::Object()
      .Set("agent_slug", "agent-" + id)
      .Set("connection_id", std::move(id))
      .Set("broker_type", std::move(broker));
}

// Wires cloud, client, probe and API together for the tests that need a readable configuration.
// Tests without a probe or a client build their own apiFixture instead.
class CredentialProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    client = signedInClient(*cloud);
    // c-bn is the one row without a scripted failure, so it stands for working credentials. c-anon
    // has an empty broker type, to reach the wording for a venue without a name.
    cloud->SetExecutionConfig(Value::Array()
                                  .Push(credRow("c-bn", "binance"))
                                  .Push(credRow("c-bad", "binance"))
                                  .Push(credRow("c-slow", "kraken"))
                                  .Push(credRow("c-anon", "")));
    // c-slow wraps ErrDeadlineExceeded with %w, so it is recognised as a timeout. The other two
    // are plain text and end up quoted in the sign-in message.
    probe->failures = {
        {"c-bad", base::Errorf("validate credentials: binance error -2015: Invalid API-key")},
        {"c-slow", base::Errorf("read balance: %w", base::ErrDeadlineExceeded)},
        {"c-anon", base::Errorf("credentials: no credentials stored for c-anon")},
    };
    // Built last, since it takes the client and the probe prepared above.
    f = std::make_unique<apiFixture>(false, localAPIDeps{.client = client, .probe = probe});
  }

  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<scriptedValidator> probe = std::make_shared<scriptedValidator>();
  // Declared last and so destroyed first: the API goes away before the probe, client and cloud it
  // works with.
  std::unique_ptr<apiFixture> f;
};

// One request per case, sent in table order to the same API, then a check of what reached the
// validator and the log.
TEST_F(CredentialProbeTest, AnswersEachRequestInWordsTheUserCanActOn) {
  constexpr std::string_view kJSON = "application/json";
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  struct Case {
    std::string name, method, body;
    int status;
    std::string_view contentType;
    std::string answer;
  };
  // The first four cases stop before the configuration is read, and "C-BN" stops at the lookup
  // because ids are matched with their case. The remaining four reach the validator; only c-bn
  // gets a 200.
  const std::vector<Case> cases = {
      {"a GET", "GET", "", 405, kText, "method not allowed\n"},
      {"a body that is not JSON", "POST", "{", 400, kText, "bad request\n"},
      {"a blank id", "POST", R"({"connection_id":"  "})", 400, kText, "bad request\n"},
      {"an id of the wrong type", "POST", R"({"connection_id":7})", 400, kText, "bad request\n"},
      {"working credentials, the id trimmed", "POST", R"({"connection_id":" c-bn "})", 200, kJSON,
       R"({"ok":true,"venue":"binance"})"
       "\n"},
      {"an id that differs in case", "POST", R"({"connection_id":"C-BN"})", 404, kText,
       "unknown connection\n"},
      {"a key the venue rejects", "POST", R"({"connection_id":"c-bad"})", 502, kJSON,
       R"({"ok":false,"venue":"binance","reason":"Could not sign in to binance with these )"
       R"(credentials: validate credentials: binance error -2015: Invalid API-key"})"
       "\n"},
      {"a venue that runs out of time", "POST", R"({"connection_id":"c-slow"})", 502, kJSON,
       R"({"ok":false,"venue":"kraken","reason":"Timed out talking to kraken. It may be down, )"
       R"(or your network may be blocking it."})"
       "\n"},
      {"a row without a venue id", "POST", R"({"connection_id":"c-anon"})", 502, kJSON,
       R"({"ok":false,"venue":"","reason":"Could not sign in to the exchange with these )"
       R"(credentials: credentials: no credentials stored for c-anon"})"
       "\n"},
  };
  for (const Case& c : cases) {
    net::Response r = f->send(c.method, "/credentials/test", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The content type separates the two kinds of answer: plain text for a refused request, JSON
    // for the outcome of a probe, good or bad.
    EXPECT_EQ(r.headers.Get("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // The order is that of the table, so moving a case there changes this list. The id sent as "
  // c-bn " is recorded trimmed.
  EXPECT_EQ(probe->asked(), (std::vector<std::string>{"c-bn", "c-bad", "c-slow", "c-anon"}))
      << "only rows found in the execution configuration reach the venue";
  EXPECT_TRUE(probe->hadDeadline()) << "the probe is bounded in time";
  const std::vector<std::string> lines = f->ring->snapshot();
  std::string log;
  // Joined into one string, so the two searches below do not depend on where in the log a line
  // stands.
  for (const std::string& l : lines) log += l + "\n";
  EXPECT_NE(log.find("connection test succeeded for c-bn (binance)"), std::string::npos) << log;
  EXPECT_NE(log.find("connection test failed for c-bad (binance): validate credentials"),
            std::string::npos)
      << log;
}

// The id is a valid one with working credentials, so only the failed read can explain the refusal:
// it must be neither a 404 nor a probe.
TEST_F(CredentialProbeTest, AnUnreadableExecutionConfigurationIsNeverAGuess) {
  // Scripts a 500 for the configuration read that the request below causes.
  cloud->AnswerOnce("GET", "/api/v1/fleet/execution-config",
                    testing::Answer::JSON(500, R"({"error":"db down"})"));
  net::Response r = f->send("POST", "/credentials/test", R"({"connection_id":"c-bn"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "Could not read this connection from Zelvor (server unreachable); try again in a "
            "moment.\n");
  EXPECT_TRUE(probe->asked().empty());
  const std::vector<std::string> lines = f->ring->snapshot();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests for a prefix only. The text after it comes from the underlying
  // error and is left open.
  EXPECT_EQ(
      lines.back().rfind("connection test for c-bn refused: execution config unreachable: ", 0), 0u)
      << lines.back();
}

// Both cases answer 503, but with different texts, as they stop at different steps of the handler.
TEST(CredentialProbeWiringTest, WithoutAProbeOrASessionNothingIsTested) {
  auto probe = std::make_shared<scriptedValidator>();
  // Has no probe, so the handler refuses before it looks at the body or the configuration.
  apiFixture noProbe;
  net::Response r = noProbe.send("POST", "/credentials/test", R"({"connection_id":"c-bn"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "connection testing unavailable\n");

  // Has a probe but is given no client, so the configuration lookup returns an error. The answer
  // is the unreachable-server text and not "unknown connection".
  apiFixture signedOut(false, localAPIDeps{.probe = probe});
  r = signedOut.send("POST", "/credentials/test", R"({"connection_id":"c-bn"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "Could not read this connection from Zelvor (server unreachable); try again in a "
            "moment.\n");
  EXPECT_TRUE(probe->asked().empty());
}

// Calls the function directly, which also covers errors the endpoint tests above do not script,
// such as cancellation.
TEST(ProbeFailureMessageTest, NamesTheVenueAndTheCause) {
  struct Case {
    std::string venue;
    base::Error failure;
    std::string want;
  };
  // The deadline error appears both wrapped and bare, with and without a venue name. The last case
  // pins that a cancelled context is not reported as a timeout.
  const std::vector<Case> cases = {
      {"bybit", base::Errorf("retCode 10003: API key is invalid"),
       "Could not sign in to bybit with these credentials: retCode 10003: API key is invalid"},
      {"", base::Errorf("no keys"),
       "Could not sign in to the exchange with these credentials: no keys"},
      {"okx", base::Errorf("get balance: %w", base::ErrDeadlineExceeded),
       "Timed out talking to okx. It may be down, or your network may be blocking it."},
      {"", base::ErrDeadlineExceeded,
       "Timed out talking to the exchange. It may be down, or your network may be blocking it."},
      {"kraken", base::Errorf("%w", base::ErrCanceled),
       "Could not sign in to kraken with these credentials: context canceled"},
  };
  for (const Case& c : cases) EXPECT_EQ(probeFailureMessage(c.venue, c.failure), c.want);
}

}  // namespace
}  // namespace zelvor::controlapi
