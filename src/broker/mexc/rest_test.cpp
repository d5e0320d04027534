/*
 * Pins how requests are signed, sent and judged, mostly by comparing whole strings: signatures,
 * queries, headers and error texts. The first tests call the free helpers and the factories
 * directly. The MexcRestTest ones script an answer on a local server, make the call through a real
 * connector, and then look at the result and at what reached the server. The clock is frozen for
 * them, which makes every signature a constant, so the digests pinned for mexcSign return as
 * expected header values. The last test sends the same request as an order and as a read, to show
 * which failures leave an order's outcome unknown.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/mexc/mexc.h"
#include "net/outcome.h"
#include "testing/order_faults.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// The pinned digests depend on the key, the secret and the timestamp together; changing any of
// them means computing all the digests again.
constexpr char kKey[] = "the-key";
constexpr char kSecret[] = "the-secret";
// Must match the instant frozen in SetUp: 12:00:00.123456789 cut to milliseconds ends in the 123
// seen here.
constexpr char kTs[] = "1709640000123";  // 2024-03-05T12:00:00.123Z

TEST(MexcSign, PinnedVectors) {
  // Computed independently (Python hmac/hashlib) over key + timestamp + parameter text.
  EXPECT_EQ(mexcSign(kSecret, kKey, kTs, ""),
            "78a41cfdeaed56519ac88145258ebb4eef0dc195be567647ea40fdacee2274cd");
  // This query and the body below are also sent through the connector further down. A digest that
  // fails there but holds here points to exchange, not to mexcSign.
  EXPECT_EQ(mexcSign(kSecret, kKey, kTs, "page_num=1&symbol=BTC_USDT"),
            "6abbf0063dd6eaeaad9320a07bc0dbccbf3d7062ec69555846e53dc55bad399c");
  EXPECT_EQ(mexcSign(kSecret, kKey, kTs, R"({"price":"65000.5","symbol":"BTC_USDT","vol":1})"),
            "6504dac2c4cc2b0d90971da858c8aa780048c31b4205599711891067c89c3e28");
}

TEST(MexcSortedQuery, KeysAscendingUnescaped) {
  EXPECT_EQ(mexcSortedQuery({}), "");
  EXPECT_EQ(mexcSortedQuery({{"symbol", "BTC_USDT"}, {"page_num", "1"}}),
            "page_num=1&symbol=BTC_USDT");
  // Byte order puts 'B' (0x42) before 'b' (0x62), and the space stays a space instead of becoming
  // %20.
  EXPECT_EQ(mexcSortedQuery({{"b", "x y"}, {"B", "1"}}), "B=1&b=x y");
}

TEST(MexcHelpers, LooksLikeHTML) {
  EXPECT_TRUE(looksLikeHTML("\n\n  <!DOCTYPE html><html>"));
  EXPECT_TRUE(looksLikeHTML("<HTML><body>"));
  // The tag sits inside a JSON string here; only a tag at the start of the body may count.
  EXPECT_FALSE(looksLikeHTML("{\"x\":\"<html>\"}"));
  EXPECT_FALSE(looksLikeHTML(""));
}

TEST(MexcHelpers, ScalarString) {
  // The quoted value is trimmed inside its quotes as well, and the unterminated string gives ""
  // rather than an error. The 19-digit number lies beyond 2^53, up to which a double holds every
  // integer, so it would come back changed if it were parsed as one.
  const std::map<std::string, std::string> rows = {
      {"123", "123"},    {" \"  abc \" ", "abc"},
      {"null", ""},      {"", ""},
      {"{\"a\":1}", ""}, {"[1]", ""},
      {"\"broken", ""},  {"1234567890123456789", "1234567890123456789"},
      {"true", "true"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(mexcScalarString(in), want) << in;
}

TEST(MexcAPIError, TextWithAndWithoutHint) {
  MEXCAPIError a{.Code = 2009, .Message = "none", .Hint = MEXCHint(2009), .Path = "/p"};
  EXPECT_EQ(a.Err().Text(),
            "mexc /p: code 2009: none (no such position: it was closed, or the positionId names "
            "another position)");
  // Hint is left empty, so the text must end after the message, with no parentheses.
  MEXCAPIError b{.Code = 0, .Message = "failed", .Path = "/p"};
  EXPECT_EQ(b.Err().Text(), "mexc /p: code 0: failed");
  EXPECT_EQ(MEXCHint(12345), "");
  EXPECT_NE(MEXCHint(9999).find("transient network error"), std::string::npos);
}

TEST(MexcConstruction, CredentialsBaseURLAndTestnet) {
  // One pair has a blank key and the other an empty secret: either alone is enough for a refusal.
  for (auto [k, s] : {std::pair{"  ", "sec"}, std::pair{"key", ""}}) {
    auto c = NewMEXCConnector(k, s, "");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "MEXC needs an API key and an API secret");
  }
  // Both the surrounding spaces and all three trailing slashes have to go.
  auto c = NewMEXCConnector("k", "s", "  https://example.test/// ");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->baseURL(), "https://example.test");
  EXPECT_EQ((*c)->Name(), "mexc");
  EXPECT_EQ((*c)->Type(), "mexc");
  EXPECT_FALSE((*c)->IsMock());
  EXPECT_FALSE((*c)->IsTestnet());
  EXPECT_EQ((*c)->fillReadback().Venue, "mexc");
  EXPECT_EQ((*c)->fillReadback().Attempts, 3);
  EXPECT_EQ((*c)->fillReadback().Pause, base::Second * 2);
  EXPECT_EQ((*c)->fillReadback().Budget, kMaxReadbackWait);

  // Shows two things at once: empty credentials are accepted here, and an empty base URL falls
  // back to the default one.
  auto pub = NewMEXCPublicConnector("");
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ((*pub)->baseURL(), "https://contract.mexc.com");

  // The mixed case must not slip past the host check, and the message keeps the spelling given,
  // less the trailing slash.
  auto web = NewMEXCConnector("k", "s", "https://FUTURES.MEXC.com/");
  ASSERT_FALSE(web.has_value());
  EXPECT_EQ(web.error().Text(),
            "MEXC base URL https://FUTURES.MEXC.com serves reads but CDN-blocks /order/create "
            "with an HTML 403; use https://contract.mexc.com");

  EXPECT_TRUE(MEXCRefuseTestnet(false).has_value());
  auto t = MEXCRefuseTestnet(true);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), ErrMEXCNoTestnet));
}

// Gives each test a server of its own and a frozen clock, so that headers and signatures can be
// compared with constants.
class MexcRestTest : public ::testing::Test {
 protected:
  // If the server does not start, ASSERT_TRUE leaves SetUp early and gtest skips the test body but
  // still runs TearDown. The clock may therefore be reset there without having been set.
  void SetUp() override {
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    timeutil::SetClockForTest([] { return base::Time::Date(2024, 3, 5, 12, 0, 0, 123456789); });
  }
  // The fixture does not own the clock, so without this reset it would stay frozen for tests that
  // run later in the same process.
  void TearDown() override { timeutil::ResetClockForTest(); }

  // The added slash makes every call through this helper check the trimming too: a base that kept
  // it would ask for "//api/...". EXPECT_TRUE is used because ASSERT_TRUE returns without a value
  // and so does not compile in a function that returns one.
  std::unique_ptr<MEXCConnector> connector() {
    auto c = NewMEXCConnector(kKey, kSecret, server_->URL() + "/");
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::unique_ptr<ScriptedServer> server_;
  base::Context ctx_;
};

TEST_F(MexcRestTest, SignedGetSortsAndSignsTheQuery) {
  server_->Route("GET", "/api/v1/private/position/list/history_positions",
                 Answer::JSON(200, R"({"success":true,"code":0,"data":[{"id":1}]})"));
  // The braces build a std::map, so the order written here is lost and page_num comes out first.
  auto data = connector()->doRequest(ctx_, "GET", "/api/v1/private/position/list/history_positions",
                                     {{"symbol", "BTC_USDT"}, {"page_num", "1"}}, std::nullopt);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  // The envelope is gone: only the text of its data field is returned, still as JSON.
  EXPECT_EQ(*data, R"([{"id":1}])");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "page_num=1&symbol=BTC_USDT");
  EXPECT_EQ(reqs[0].headers.Get("ApiKey"), kKey);
  EXPECT_EQ(reqs[0].headers.Get("Request-Time"), kTs);
  EXPECT_EQ(reqs[0].headers.Get("Signature"),
            "6abbf0063dd6eaeaad9320a07bc0dbccbf3d7062ec69555846e53dc55bad399c");
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(MexcRestTest, GetWithoutParamsAndValidateCredentials) {
  server_->Route("GET", "/api/v1/private/account/assets",
                 Answer::JSON(200, R"({"success":true,"code":0,"data":[]})"));
  ASSERT_TRUE(connector()->ValidateCredentials(ctx_).has_value());
  auto r = server_->Requests().at(0);
  // With no parameters there is no bare '?' in the URL, and the signature is the one pinned for an
  // empty parameter text.
  EXPECT_EQ(r.url.find('?'), std::string::npos);
  EXPECT_EQ(r.headers.Get("Signature"),
            "78a41cfdeaed56519ac88145258ebb4eef0dc195be567647ea40fdacee2274cd");
}

TEST_F(MexcRestTest, PostSignsTheBodySent) {
  server_->Route("POST", "/api/v1/private/order/create",
                 Answer::JSON(200, R"({"success":true,"code":0,"data":"7"})"));
  // A POST takes nothing from params, so x=1 must show up neither in the query nor in the
  // signature.
  const std::map<std::string, std::string> ignored = {{"x", "1"}};
  auto data =
      connector()->doRequest(ctx_, "POST", "/api/v1/private/order/create", ignored,
                             std::string(R"({"price":"65000.5","symbol":"BTC_USDT","vol":1})"));
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  // The data is the JSON string "7" with its quotes, which mexcScalarString takes off.
  EXPECT_EQ(mexcScalarString(*data), "7");
  auto r = server_->Requests().at(0);
  EXPECT_EQ(r.body, R"({"price":"65000.5","symbol":"BTC_USDT","vol":1})");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Signature"),
            "6504dac2c4cc2b0d90971da858c8aa780048c31b4205599711891067c89c3e28");
}

TEST_F(MexcRestTest, PostWithMarshalledBody) {
  // The envelope has no data field, which still counts as success and gives empty text.
  server_->Route("POST", "/p", Answer::JSON(200, R"({"success":true,"code":0})"));
  std::map<std::string, std::string> body = {{"symbol", "BTC_USDT"}, {"a", "1"}};
  auto data = connector()->doPost(ctx_, "/p", body);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  EXPECT_EQ(*data, "");
  auto r = server_->Requests().at(0);
  EXPECT_EQ(r.body, R"({"a":"1","symbol":"BTC_USDT"})");
  // Signing the body that the server received proves that the text signed and the text sent are
  // the same, whatever the marshalling wrote.
  EXPECT_EQ(r.headers.Get("Signature"), mexcSign(kSecret, kKey, kTs, r.body));
}

TEST_F(MexcRestTest, PublicConnectorSendsNoAuthHeaders) {
  server_->Route("GET", "/api/v1/contract/ping",
                 Answer::JSON(200, R"({"success":true,"code":0,"data":1})"));
  auto c = NewMEXCPublicConnector(server_->URL());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Ping(ctx_).has_value());
  auto h = server_->Requests().at(0).headers;
  // Request-Time is checked as well, because exchange sets all three headers together or none of
  // them.
  for (const char* name : {"ApiKey", "Request-Time", "Signature"}) EXPECT_FALSE(h.Has(name));
}

TEST_F(MexcRestTest, Answers) {
  // The body is 1 + 600 = 601 bytes long; the expected text keeps 1 + 511 = 512 of them and then
  // adds the marker.
  const std::string longBody = "x" + std::string(600, 'y');
  const std::string cut = "x" + std::string(511, 'y') + "... (truncated)";
  const std::string html = "\n\n<!DOCTYPE html><title>403</title>";
  struct Row {
    const char* name;
    Answer answer;
    std::string want;  // failure text; empty: success
    int apiCode = -1;  // MEXCAPIError code expected, -1: not one
  };
  // The 429 row has code 9999 and no message, so its text names the code, not the status, and
  // shows two spaces before the hint. The last row has a good envelope under a 500, so only the
  // status check can fail it.
  const Row rows[] = {
      {"ok", Answer::JSON(200, R"({"success":true,"code":0,"data":{"a":1}})"), "", -1},
      {"code with hint", Answer::JSON(200, R"({"success":true,"code":2009,"message":"gone"})"),
       "mexc /x: code 2009: gone (no such position: it was closed, or the positionId names "
       "another position)",
       2009},
      {"success false", Answer::JSON(200, R"({"success":false,"code":0,"message":"nope"})"),
       "mexc /x: code 0: nope", 0},
      {"api error wins over status", Answer::JSON(429, R"({"success":false,"code":9999})"),
       "mexc /x: code 9999:  (MEXC's error table lists this as a transient network error: retry "
       "before concluding anything about the account)",
       9999},
      {"cdn page", Answer::Text(403, html),
       "mexc /x: HTTP 403 from a CDN, not the API (HTML body) -- the request never reached "
       "MEXC; check the base URL is https://contract.mexc.com and not futures.mexc.com: " +
           html,
       -1},
      {"not json", Answer::Text(502, longBody),
       "mexc /x: HTTP 502: failed to parse response: " + cut, -1},
      {"500 with success", Answer::JSON(500, R"({"success":true,"code":0})"),
       R"(mexc /x: HTTP 500: {"success":true,"code":0})", -1},
  };
  auto c = connector();
  for (const Row& r : rows) {
    // All rows share one path, so each scripts its own answer just before its request.
    server_->Once("GET", "/x", r.answer);
    auto got = c->doRequest(ctx_, "GET", "/x", {}, std::nullopt);
    if (r.want.empty()) {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Text();
      EXPECT_EQ(*got, R"({"a":1})");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().Text(), r.want) << r.name;
    const MEXCAPIError* api = base::As<MEXCAPIError>(got.error());
    // Code 0 is a real expectation in the "success false" row, so only a negative value can stand
    // for "not a MEXCAPIError".
    if (r.apiCode < 0) {
      EXPECT_EQ(api, nullptr) << r.name;
    } else {
      ASSERT_NE(api, nullptr) << r.name;
      EXPECT_EQ(api->Code, r.apiCode);
      EXPECT_EQ(api->Path, "/x");
    }
  }
}

TEST_F(MexcRestTest, RedirectRefusedAndSecretNeverShown) {
  Answer redirect = Answer::Text(302, "");
  redirect.headers.Set("Location", server_->URL() + "/elsewhere");
  server_->Route("GET", "/api/v1/private/account/assets", redirect);
  // The target would answer with success, so following the redirect would make the call pass. The
  // failure and the empty request list together show that it was never asked.
  server_->Route("GET", "/elsewhere", Answer::JSON(200, R"({"success":true,"code":0})"));
  auto r = connector()->ValidateCredentials(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("mexc /api/v1/private/account/assets: request failed: "))
      << r.error().Text();
  // The error text may end up in logs, so the secret must not appear in it.
  EXPECT_EQ(r.error().Text().find(kSecret), std::string::npos);
  EXPECT_TRUE(server_->RequestsTo("/elsewhere").empty());
}

TEST_F(MexcRestTest, OptionReplacesClientButNeverFollowsARedirect) {
  server_->Route("GET", "/api/v1/contract/ping", Answer::JSON(200, R"({"success":true,"code":0})"));
  // A client that follows redirects (Go's default policy) is made to refuse them.
  auto following = std::make_shared<const net::Client>();
  auto c = NewMEXCConnector(kKey, kSecret, server_->URL(), {WithMEXCHTTPClient(following)});
  ASSERT_TRUE(c.has_value());
  // The client handed in had no redirect policy; the one the connector holds must have one.
  EXPECT_TRUE((*c)->client()->has_redirect_policy());
  EXPECT_TRUE((*c)->Ping(ctx_).has_value());
  Answer redirect = Answer::Text(302, "");
  redirect.headers.Set("Location", server_->URL() + "/elsewhere");
  server_->Route("GET", "/api/v1/private/account/assets", redirect);
  server_->Route("GET", "/elsewhere", Answer::JSON(200, R"({"success":true,"code":0})"));
  auto r = (*c)->ValidateCredentials(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("refusing to follow a redirect"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(server_->RequestsTo("/elsewhere").empty());
  // A client with a policy of its own is used as it is.
  auto own = std::make_shared<const net::Client>(net::Client::Options{
      .check_redirect = [](const net::Request&, const std::vector<net::Request>&) {
        return base::NewError("mine");
      }});
  auto d = NewMEXCConnector(kKey, kSecret, server_->URL(), {WithMEXCHTTPClient(own)});
  ASSERT_TRUE(d.has_value());
  // This compares shared pointers, so it asks for the very same client object, not for a copy that
  // behaves alike.
  EXPECT_EQ((*d)->client(), own);
}

TEST_F(MexcRestTest, OrderOutcomeIsUnknownOnlyWhenTheVenueMayHoldTheOrder) {
  // The last value of a row says whether an order's outcome stays open. Codes 9999, 510 and 2005
  // all arrive with HTTP 200, so only the code separates the open case from the two settled ones.
  // The two HTML pages differ only by status: the 502 leaves the order open, the 403 does not.
  const std::vector<testing::OrderOutcomeCase> cases = testing::OrderOutcomeCases({
      {"5xx CDN page", Answer::Text(502, "<!DOCTYPE html><html>Bad Gateway</html>"), {}, true},
      {"5xx envelope", Answer::JSON(500, R"({"success":true,"code":0,"data":{}})"), {}, true},
      {"transient network error (9999)",
       Answer::JSON(200, R"({"success":false,"code":9999,"message":"network error"})"),
       {},
       true},
      {"unreadable 2xx", Answer::Text(200, "not json"), {}, true},
      {"403 CDN page before the API", Answer::Text(403, "<html>blocked</html>"), {}, false},
      {"429", Answer::Text(429, "Too Many Requests"), {}, false},
      {"rate limit (510)",
       Answer::JSON(200, R"({"success":false,"code":510,"message":"Excessive frequency"})"),
       {},
       false},
      {"refusal",
       Answer::JSON(200, R"({"success":false,"code":2005,"message":"balance"})"),
       {},
       false},
  });
  for (const testing::OrderOutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case keeps the request count below to that case alone.
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, *server_, *transport, "POST", "/api/v1/private/order/submit");
    auto conn = NewMEXCConnector(kKey, kSecret, server_->URL(),
                                 {WithMEXCHTTPClient(testing::NewClientOn(transport))});
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->doOrderPost(ctx_, "/api/v1/private/order/submit",
                                  std::map<std::string, std::string>{{"externalOid", "zv1"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    // Exactly one send is allowed: repeating a request whose outcome is unknown could place the
    // order a second time.
    EXPECT_EQ(transport->RequestsTo("POST", "/api/v1/private/order/submit").size(), 1u);
    // A read of the same answer never wraps it.
    auto read = (*conn)->doPost(ctx_, "/api/v1/private/order/submit",
                                std::map<std::string, std::string>{{"externalOid", "zv1"}});
    ASSERT_FALSE(read.has_value());
    // With an answer, only the order path adds the mark, so the read must lack it. Without one,
    // the failure comes from the client, and exchange passes it on with %w on both paths, so the
    // read carries the same mark as the order.
    EXPECT_EQ(net::IsOutcomeUnknown(read.error()), c.answer ? false : c.unknown);
  }
}

}  // namespace
}  // namespace zelvor::broker::mexc
