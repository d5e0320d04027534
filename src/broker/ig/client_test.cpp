/*
 * Runs the IG client against a scripted local server and checks what goes over the wire, which
 * tokens the client then holds and how failures read. The fixture gives every test its own server
 * and a hand-set clock, so token ageing is tested without waiting. Its helpers build a client in
 * API-key or web mode and register the answers for the matching login; a test registers these
 * before it calls the client, then inspects the recorded requests. In web mode the fake site hands
 * out a real RSA public key, so the password the client encrypted can be decrypted and compared.
 * Tests of the error, encryption and mode-choice functions need no server and stand outside the
 * fixture.
 */
#include "broker/ig/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/codec.h"
#include "base/format.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::ig {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// A throw-away 2048-bit RSA public key in both DER forms, and a P-256 key, as Base64.
constexpr const char* kSpkiKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlNUsdMC+WStR1DPHjX/o5w+IpexbEnOtgeUTxRgv/"
    "mmj4V+XASVtop+JckLgTJE8a/SZx23hJbY/ZRlbtqk+wuc7x7qr0KgVcp9/IvmHVSZrCetcROZs/"
    "hEtlnZ1f2YccLll2TGlZ9CBwZF0RexbC1UiJ35gtkQP2JYFHlzKBk1OXjT22p3Z7KyGqqyGy/"
    "OV9MWthE+j4sVGDMhAt2hp0KPrFyn/EDEmP/lW77B+2fz9n6c1KzCb6svRl+NmvnT1M4dH/"
    "4xhU4KgqQJZzvmGJLkgKbrfUJfkrLM7DxFyKQSeXeg/Q6Axqz8yj2u5Cxal2tAgX8wb/Ka+eiffkT6lbQIDAQAB";
constexpr const char* kPkcs1Key =
    "MIIBCgKCAQEAlNUsdMC+WStR1DPHjX/o5w+IpexbEnOtgeUTxRgv/mmj4V+XASVtop+JckLgTJE8a/SZx23hJbY/"
    "ZRlbtqk+wuc7x7qr0KgVcp9/IvmHVSZrCetcROZs/"
    "hEtlnZ1f2YccLll2TGlZ9CBwZF0RexbC1UiJ35gtkQP2JYFHlzKBk1OXjT22p3Z7KyGqqyGy/"
    "OV9MWthE+j4sVGDMhAt2hp0KPrFyn/EDEmP/lW77B+2fz9n6c1KzCb6svRl+NmvnT1M4dH/"
    "4xhU4KgqQJZzvmGJLkgKbrfUJfkrLM7DxFyKQSeXeg/Q6Axqz8yj2u5Cxal2tAgX8wb/Ka+eiffkT6lbQIDAQAB";
constexpr const char* kEcKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEFwh/"
    "Ms0AHhVk0x5XigEhiyOLv04r1uzbkynaChNFGb4kwClTQv3XtHvbhjO0LxgNdOvqN5eBOjfkuk4niCV0dQ==";

// A throw-away RSA key pair made for the test run: the fake web site hands out its public half
// and decrypts what the client sends with the private half, as the venue does.
class TestRsaKey {
 public:
  // The key pair is generated on the first call and shared afterwards, so the public half put in a
  // scripted answer always matches the private half that Decrypt uses later.
  static const TestRsaKey& Get() {
    static const TestRsaKey key;
    return key;
  }
  // Standard Base64 of the DER SubjectPublicKeyInfo, the form the venue's key answer carries.
  std::string PublicB64() const {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the DER buffer itself, so it must be released with
    // OPENSSL_free. A failed encoding returns a length of zero or less and ends up as an empty
    // string.
    const int n = i2d_PUBKEY(pkey_.get(), &der);
    std::string out(reinterpret_cast<const char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    return base::base64::StdEncoding.EncodeToString(out);
  }
  // The PKCS#1 v1.5 plaintext of a ciphertext, or "" when it does not decrypt.
  std::string Decrypt(const std::string& cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(
        EVP_PKEY_CTX_new(pkey_.get(), nullptr), EVP_PKEY_CTX_free);
    // The padding must be the one encryptPassword applies; a ciphertext made under another scheme
    // would not give the plaintext back.
    if (!c || EVP_PKEY_decrypt_init(c.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) <= 0) {
      return "";
    }
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    std::size_t len = 0;
    // The call without an output buffer only reports how much room the plaintext may need, which
    // for RSA is an upper bound tied to the key size.
    if (EVP_PKEY_decrypt(c.get(), nullptr, &len, in, cipher.size()) <= 0) return "";
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                         cipher.size()) <= 0) {
      return "";
    }
    // The second call has set len to the real plaintext length, for example 14 for
    // "s3cret-pw|1234", so the unused tail of the larger buffer is cut off here.
    out.resize(len);
    return out;
  }

 private:
  // A 2048-bit modulus makes each ciphertext 2048 / 8 = 256 bytes, the size the web login test
  // expects.
  TestRsaKey() : pkey_(EVP_RSA_gen(2048), EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
};

// Default password of both client helpers, and the string that tests search for in failure texts
// and request bodies to show that it does not leak.
constexpr const char* kPassword = "s3cret-pw";
constexpr const char* kAPIKey = "key-123";

// Each test gets a fresh server and fresh clients, so request counts start at zero. The clock hook
// is process-wide and its lambda captures the fixture, which is why it has to be removed before
// the fixture is destroyed.
class IGClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    // The web login test depends on this start value: it expects the same instant in milliseconds,
    // 1700000000000, as the query of the key request.
    setNow(base::Time::Unix(1'700'000'000));
    timeutil::SetClockForTest([this] { return clock(); });
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // The API key in the settings is what selects the gateway login. Each call returns a new client
  // that holds no tokens; an empty user or password serves the missing-credentials test.
  std::shared_ptr<Client> apiClient(std::string user = "user", std::string pw = kPassword) {
    auto cfg = std::make_shared<IGConfig>();
    cfg->APIKey = kAPIKey;
    cfg->Username = std::move(user);
    cfg->Password = std::move(pw);
    cfg->AccountID = "ACC1";
    cfg->APIURL = server->URL() + "/gateway/deal";
    return Client::NewClient(cfg);
  }
  // Leaving APIKey unset selects web mode. The option then points both the web site and the
  // gateway at the scripted server, because web mode does not take its gateway from APIURL.
  std::shared_ptr<Client> webClient(std::string user = "user", std::string pw = kPassword) {
    auto cfg = std::make_shared<IGConfig>();
    cfg->Username = std::move(user);
    cfg->Password = std::move(pw);
    return Client::NewClient(cfg, {WithIGWebURLs(server->URL(), server->URL() + "/gateway/deal")});
  }
  // An empty argument leaves that token's header out of the answer altogether, which lets a test
  // script a login that returns only half of the pair.
  void routeAPILogin(const std::string& cst = "CST1", const std::string& tok = "TOK1") {
    Answer a = Answer::JSON(200, R"({"accountId":"ACC1","clientId":"C9","currency":"EUR",)"
                                 R"("lightstreamerEndpoint":"https://ls","timezoneOffset":1})");
    if (!cst.empty()) a.headers.Set("CST", cst);
    if (!tok.empty()) a.headers.Set("X-SECURITY-TOKEN", tok);
    server->Route("POST", "/gateway/deal/session", a);
  }
  // Registers the three steps of a web login: page, encryption key, session. Only the session
  // answer varies between tests. The page sets a cookie so that its return on the later requests
  // shows the jar at work, and the key's time stamp 1234 is far from the test clock, so the two
  // can't be confused.
  void routeWeb(Answer session) {
    Answer page = Answer::Text(200, "<html></html>");
    page.headers.Add("Set-Cookie", "site=abc; Path=/");
    server->Route("GET", "/nl/login", page);
    server->Route("GET", "/nl/validate/api/encryptionkey",
                  Answer::JSON(200, R"({"encryptionKey":")" + TestRsaKey::Get().PublicB64() +
                                        R"(","timeStamp":1234})"));
    server->Route("POST", "/nl/validate/api/session", std::move(session));
  }

  std::unique_ptr<ScriptedServer> server;
  std::mutex mu;
  base::Time now_;  // guarded by mu
  // Locked because the client may read the time from several threads at once, as in the concurrent
  // login test.
  base::Time clock() {
    std::lock_guard l(mu);
    return now_;
  }
  void setNow(base::Time t) {
    std::lock_guard l(mu);
    now_ = t;
  }
  base::Context ctx;
};

TEST_F(IGClientTest, APIKeyLoginSendsExactRequestAndUsesTokens) {
  routeAPILogin();
  auto c = apiClient();
  auto s = c->Login(ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ClientID, "C9");
  EXPECT_EQ(s->Currency, "EUR");
  EXPECT_EQ(s->TimezoneOffset, 1);
  auto reqs = server->RequestsTo("/gateway/deal/session");
  // An ASSERT rather than an EXPECT, since the lines below index the first element and must not
  // run on an empty list.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The body is compared as a whole string, so the order of the fields counts as well as their
  // values.
  EXPECT_EQ(reqs[0].body, R"({"identifier":"user","password":"s3cret-pw"})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("X-IG-API-KEY"), kAPIKey);
  EXPECT_EQ(reqs[0].headers.Get("IG-ACCOUNT-ID"), "ACC1");
  EXPECT_EQ(reqs[0].headers.Get("Version"), "2");
  // No tokens exist before the first login, so the header must be absent, not merely empty.
  EXPECT_FALSE(reqs[0].headers.Has("CST"));
  EXPECT_EQ(c->GetSessionTokens(), std::make_pair(std::string("CST1"), std::string("TOK1")));
  EXPECT_TRUE(c->IsAuthenticated());
  EXPECT_FALSE(c->IsTokenNearExpiry());

  // Later requests carry the tokens; logout sends them and clears them.
  server->ClearRequests();
  server->Route("DELETE", "/gateway/deal/session", Answer::JSON(204, ""));
  ASSERT_TRUE(c->Logout(ctx));
  reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].headers.Get("CST"), "CST1");
  EXPECT_EQ(reqs[0].headers.Get("X-SECURITY-TOKEN"), "TOK1");
  // The API version is set per request: the login above goes out with version 2, the logout with
  // version 1.
  EXPECT_EQ(reqs[0].headers.Get("Version"), "1");
  EXPECT_FALSE(c->IsAuthenticated());
}

TEST_F(IGClientTest, FreshSessionSendsNothingAndStaleOneLogsInAgain) {
  routeAPILogin();
  auto c = apiClient();
  ASSERT_TRUE(c->Login(ctx));
  const base::Time start = clock();
  // One minute below the 40-minute limit kIGTokenMaxAge, so neither Login nor EnsureFreshToken may
  // send a request.
  setNow(start.Add(base::Minute * 39));
  auto s = c->Login(ctx);
  ASSERT_TRUE(s);
  // An empty Session is how a skipped login shows; a real one would have brought back "C9".
  EXPECT_EQ(s->ClientID, "");
  ASSERT_TRUE(c->EnsureFreshToken(ctx));
  EXPECT_EQ(server->RequestCount(), 1u);
  // The limit is inclusive: at exactly 40 minutes the tokens already count as stale, and the
  // second request follows.
  setNow(start.Add(base::Minute * 40));
  EXPECT_TRUE(c->IsTokenNearExpiry());
  ASSERT_TRUE(c->EnsureFreshToken(ctx));
  EXPECT_EQ(server->RequestCount(), 2u);
}

// Being authenticated only means that both tokens are present. Setting them by hand records no
// login time, so they count as too old from the start and the next freshness check replaces them.
TEST_F(IGClientTest, HandedInTokensNeverLoggedInAreStale) {
  routeAPILogin("NEW", "NEWTOK");
  auto c = apiClient();
  c->SetSessionTokens("old", "oldtok");
  EXPECT_TRUE(c->IsAuthenticated());
  EXPECT_TRUE(c->IsTokenNearExpiry());
  ASSERT_TRUE(c->EnsureFreshToken(ctx));
  EXPECT_EQ(c->GetSessionTokens().first, "NEW");
  // Empty values force the next call to log in.
  c->SetSessionTokens("", "");
  EXPECT_FALSE(c->IsAuthenticated());
}

// Covers an empty user name and an empty password in each mode. The check comes before any
// traffic, so even the web login's page request is not made.
TEST_F(IGClientTest, MissingCredentialsSendNothingInEitherMode) {
  for (auto c : {apiClient("", kPassword), apiClient("user", ""), webClient("", kPassword),
                 webClient("user", "")}) {
    auto s = c->Login(ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "IG credentials not configured");
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(IGClientTest, LoginWithOneTokenKeepsPreviousTokens) {
  routeAPILogin("ONLY", "");
  auto c = apiClient();
  // These tokens are held but stale, so Login still goes to the server. The answer brings only one
  // token, and the old pair must survive whole instead of being mixed with the new half.
  c->SetSessionTokens("prev", "prevtok");
  auto s = c->Login(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "missing security tokens in login response");
  EXPECT_EQ(c->GetSessionTokens(), std::make_pair(std::string("prev"), std::string("prevtok")));
}

TEST_F(IGClientTest, LoginFailuresNameTheStatusAndHideSecrets) {
  struct Case {
    Answer answer;
    // Compared as a prefix, because the redirect case ends in transport text that the test does
    // not pin down.
    std::string want;
  };
  Answer redirect = Answer::Text(302, "");
  redirect.headers.Set("Location", "/elsewhere");
  const Case cases[] = {
      {Answer::JSON(401, R"({"errorCode":"error.security.invalid-details"})"),
       R"(login failed with status 401: {"errorCode":"error.security.invalid-details"})"},
      {Answer::Text(500, "oops"), "login failed with status 500: oops"},
      {redirect, "login request failed: Post \""},  // the redirect is refused, not followed
  };
  for (const Case& tc : cases) {
    // Each answer is used up by one request, and a new client per case keeps the cases independent
    // of each other.
    server->Once("POST", "/gateway/deal/session", tc.answer);
    auto s = apiClient()->Login(ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with(tc.want)) << s.error().Text();
    EXPECT_EQ(s.error().Text().find(kPassword), std::string::npos);
    EXPECT_EQ(s.error().Text().find(kAPIKey), std::string::npos);
  }
  EXPECT_TRUE(server->RequestsTo("/elsewhere").empty());
}

TEST_F(IGClientTest, TimeoutIsReportedAsErrTimeout) {
  Answer slow = Answer::JSON(200, "{}");
  slow.delay = base::Second * 30;
  server->Route("POST", "/gateway/deal/session", slow);
  // The 50 ms deadline ends the request long before the client's own 3-second limit or the
  // 30-second answer. The message still names 3 seconds because its wording is fixed, whichever
  // deadline ran out.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, base::Millisecond * 50);
  auto s = apiClient()->Login(short_ctx);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrTimeout));
  EXPECT_EQ(s.error().Text(),
            "login request failed: IG API request timed out after 3 seconds (IG server did not "
            "respond within 3 seconds)");
}

// In API-key mode the gateway base comes from the settings, so an empty APIURL leaves the request
// without a host. That failure must get the same label as a network one and must not show the
// password.
TEST_F(IGClientTest, TransportFailureIsLabelled) {
  auto cfg = std::make_shared<IGConfig>();
  cfg->APIKey = kAPIKey;
  cfg->Username = "u";
  cfg->Password = kPassword;
  auto s = Client::NewClient(cfg)->Login(ctx);  // no gateway URL
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("login request failed: ")) << s.error().Text();
  EXPECT_EQ(s.error().Text().find(kPassword), std::string::npos);
}

TEST(IGErrors, WrapAuthErrorMarksOnly401And403) {
  for (int status : {401, 403}) {
    base::Error e = wrapAuthError(status, "get positions", "denied");
    EXPECT_TRUE(base::Is(e, ErrAuthFailure));
    EXPECT_EQ(e.Text(), base::Sprintf("IG API authentication failed: get positions failed with "
                                      "status %d: denied",
                                      status));
  }
  base::Error e = wrapAuthError(400, "get positions", "bad");
  EXPECT_FALSE(base::Is(e, ErrAuthFailure));
  EXPECT_EQ(e.Text(), "get positions failed with status 400: bad");
  // An error that is not a time-out keeps its own text behind the label.
  EXPECT_EQ(wrapNetworkError(base::NewError("refused"), "x").Text(), "x: refused");
}

TEST_F(IGClientTest, WebLoginMakesTheBrowserRequestsAndTakesTokens) {
  Answer session = Answer::JSON(200, R"({"status":"SUCCESS","clientId":"C7","accountId":"A7"})");
  session.headers.Add("Set-Cookie", "CST=cookiecst; Path=/");
  session.headers.Add("Set-Cookie", "X-SECURITY-TOKEN=cookietok; Path=/");
  // CST arrives both as a cookie and as a header, while the other token arrives as a cookie only.
  // The expected pair shows that the header wins and that the cookie fills in where no header was
  // sent.
  session.headers.Set("CST", "headercst");
  routeWeb(session);
  auto c = webClient();
  auto s = c->Login(ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->AccountID, "A7");
  EXPECT_EQ(s->ClientID, "C7");
  EXPECT_EQ(c->GetSessionTokens(),
            std::make_pair(std::string("headercst"), std::string("cookietok")));
  EXPECT_EQ(c->getAPIURL(), server->URL() + "/gateway/deal");

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string site = server->URL();
  EXPECT_EQ(reqs[0].path, "/nl/login");
  EXPECT_EQ(reqs[0].headers.Get("Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(reqs[0].headers.Get("Upgrade-Insecure-Requests"), "1");
  EXPECT_EQ(reqs[0].headers.Get("Sec-Ch-Ua-Platform"), "\"Linux\"");
  EXPECT_EQ(reqs[1].path, "/nl/validate/api/encryptionkey");
  EXPECT_EQ(reqs[1].query, "1700000000000");
  EXPECT_EQ(reqs[1].headers.Get("Referer"), site + "/nl/login");
  EXPECT_EQ(reqs[1].headers.Get("Sec-Fetch-Mode"), "cors");
  // The cookie set by the login page comes back here, so the page has to be fetched before the key
  // and the session requests.
  EXPECT_EQ(reqs[1].headers.Get("Cookie"), "site=abc");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].headers.Get("Origin"), site);
  EXPECT_EQ(reqs[2].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].headers.Get("Cookie"), "site=abc");
  const std::string& body = reqs[2].body;
  EXPECT_TRUE(body.starts_with(R"({"encryptedPassword":true,"identifier":"user","password":")"))
      << body;
  EXPECT_EQ(body.find(kPassword), std::string::npos);
  // The 12 skipped characters are the quoted field name, the colon and the opening quote. Taking
  // off the last two characters below removes the closing quote and brace, which relies on the
  // password being the last field.
  const std::string b64 = body.substr(body.find("\"password\":\"") + 12);
  auto cipher = base::base64::StdEncoding.DecodeString(b64.substr(0, b64.size() - 2));
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->size(), 256u);
  // The venue's key time stamp, not the local clock, follows the password.
  EXPECT_EQ(TestRsaKey::Get().Decrypt(*cipher), "s3cret-pw|1234");
}

// The answer has status 200 and carries both tokens, yet its errorCode decides: the login fails
// and the tokens are not taken over.
TEST_F(IGClientTest, WebLoginErrorCodeFailsAndKeepsTokens) {
  Answer session = Answer::JSON(200, R"({"errorCode":"error.invalid.details"})");
  session.headers.Set("CST", "x");
  session.headers.Set("X-SECURITY-TOKEN", "y");
  routeWeb(session);
  auto c = webClient();
  auto s = c->Login(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "web login failed: login error: error.invalid.details");
  EXPECT_FALSE(c->IsAuthenticated());
}

// A successful web login that brings no tokens is accepted when the client already holds a pair:
// the pair stays and its login time is renewed, so it counts as fresh. A client with nothing to
// fall back on gets an error instead.
TEST_F(IGClientTest, WebLoginWithoutTokensKeepsStaleOnesAndRenews) {
  routeWeb(Answer::JSON(200, R"({"status":"SUCCESS"})"));
  auto c = webClient();
  c->SetSessionTokens("stale", "staletok");
  ASSERT_TRUE(c->Login(ctx));
  EXPECT_EQ(c->GetSessionTokens().first, "stale");
  EXPECT_FALSE(c->IsTokenNearExpiry());

  auto fresh = webClient();
  auto s = fresh->Login(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "web login failed: web login succeeded but no session tokens received");
}

TEST_F(IGClientTest, WebLoginStatusFailures) {
  routeWeb(Answer::Text(403, "blocked"));
  // The one-time answer takes precedence over the route set just above. The first login therefore
  // stops at the key step, and the second gets a usable key and reaches the 403 of the session
  // step.
  server->Once("GET", "/nl/validate/api/encryptionkey", Answer::Text(500, "nokey"));
  auto c = webClient();
  auto s = c->Login(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to get encryption key: failed to get encryption key: nokey");
  s = c->Login(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "web login failed: web login failed with status 403: blocked");
}

// Both accepted encodings of the same key must work. The refusals then cover three separate
// stages: text that is not Base64, Base64 that holds no key, and a well-formed key of the wrong
// type.
TEST(IGEncryptPassword, KeyForms) {
  for (const char* key : {kSpkiKey, kPkcs1Key}) {
    auto a = encryptPassword("pw", key, 42);
    ASSERT_TRUE(a) << a.error().Text();
    auto b = encryptPassword("pw", key, 42);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);  // randomised padding
    EXPECT_EQ(base::base64::StdEncoding.DecodeString(*a)->size(), 256u);
  }
  auto ec = encryptPassword("pw", kEcKey, 1);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text(), "public key is not RSA");
  auto bad64 = encryptPassword("pw", "not base64!", 1);
  ASSERT_FALSE(bad64);
  EXPECT_TRUE(bad64.error().Text().starts_with("failed to decode public key: "));
  auto junk = encryptPassword("pw", base::base64::StdEncoding.EncodeToString("junk"), 1);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Text().starts_with("failed to parse public key: "))
      << junk.error().Text();
}

TEST_F(IGClientTest, BrowserCookiesGiveTokensAndWebHeaders) {
  auto c = webClient();
  // The stray space after c1 and the repeated CST are deliberate: pairs are split at the
  // semicolons and a later value replaces an earlier one, so c2 wins.
  c->SetBrowserCookies("a=1; CST=c1 ; X-SECURITY-TOKEN=t1; CST=c2");
  EXPECT_EQ(c->GetSessionTokens(), std::make_pair(std::string("c2"), std::string("t1")));
  EXPECT_TRUE(c->IsTokenNearExpiry());
  net::Request req;
  c->setWebHeaders(req);
  // The browser's string is sent back exactly as given, spaces and duplicate included, not rebuilt
  // from the parsed tokens.
  EXPECT_EQ(req.headers.Get("Cookie"), "a=1; CST=c1 ; X-SECURITY-TOKEN=t1; CST=c2");
  EXPECT_EQ(req.headers.Get("Referer"), server->URL() + "/nl/myig/dashboard");

  auto d = webClient();
  d->SetSessionTokens("c", "t");
  net::Request r2;
  d->setWebHeaders(r2);
  // Without a browser string the cookie header is built from the two session tokens.
  EXPECT_EQ(r2.headers.Get("Cookie"), "CST=c; X-SECURITY-TOKEN=t");
}

TEST_F(IGClientTest, LogoutWithoutTokensSendsNothingAndAnyAnswerClears) {
  auto c = apiClient();
  // With no tokens there is no session to end, so logout succeeds without a request.
  ASSERT_TRUE(c->Logout(ctx));
  EXPECT_EQ(server->RequestCount(), 0u);
  server->Route("DELETE", "/gateway/deal/session", Answer::Text(500, "err"));
  c->SetSessionTokens("a", "b");
  ASSERT_TRUE(c->Logout(ctx));
  EXPECT_FALSE(c->IsAuthenticated());
}

TEST_F(IGClientTest, ConcurrentLoginsShareOneRequest) {
  routeAPILogin();
  auto c = apiClient();
  // The hold must be in place before the first thread starts, otherwise its login could finish
  // before the second caller arrives.
  auto held = server->HoldNext("POST", "/gateway/deal/session");
  std::thread first([&] { EXPECT_TRUE(c->Login(ctx)); });
  ASSERT_TRUE(held->WaitArrived(base::Second * 5));
  // Whether this thread waits behind the running login or starts after it has ended, it must find
  // fresh tokens and send nothing, so the count stays at one under either timing.
  std::thread second([&] { EXPECT_TRUE(c->EnsureFreshToken(ctx)); });
  held->Release();
  first.join();
  second.join();
  EXPECT_EQ(server->RequestCount(), 1u);
  EXPECT_TRUE(c->IsAuthenticated());
}

// A dropped connection leaves it open whether the venue ended the session, so the tokens are kept.
// An answered logout clears them even when its status is 500.
TEST_F(IGClientTest, UnansweredLogoutKeepsTokens) {
  server->DropNext("DELETE", "/gateway/deal/session");
  auto c = apiClient();
  c->SetSessionTokens("a", "b");
  auto r = c->Logout(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("logout request failed: ")) << r.error().Text();
  EXPECT_TRUE(c->IsAuthenticated());
}

// Without an API key the configured URL is not used as it stands; it only picks between the
// built-in gateways. The demo-api address here yields the demo base, and an empty one yields the
// live base.
TEST(IGClientDefaults, ModeAndGatewayChoice) {
  auto demo = std::make_shared<IGConfig>();
  demo->APIURL = "https://demo-api.example/gateway/deal";
  auto c = Client::NewClient(demo);
  EXPECT_TRUE(c->UseWebAuth());
  EXPECT_EQ(c->getAPIURL(), kIGDemoAPIURL);
  EXPECT_EQ(Client::NewClient(std::make_shared<IGConfig>())->getAPIURL(), kIGLiveAPIURL);
  EXPECT_NE(c->HTTPTransport(), nullptr);
}

}  // namespace
}  // namespace zelvor::broker::ig
