#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "settingsbackup/limits.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

Value credRow(std::string id, std::string broker, bool testnet) {
  return Value::Object()
      .Set("agent_slug", "agent-" + id)
      .Set("connection_id", std::move(id))
      .Set("broker_type", std::move(broker))
      .Set("is_testnet", testnet);
}

// The routes over a fake cloud service (the execution configuration) and a real vault.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    client = signedInClient(*cloud);
    cloud->SetExecutionConfig(Value::Array()
                                  .Push(credRow("c-bn-test", "binance", true))
                                  .Push(credRow("c-bn-live", "binance", false)));
    auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
    ASSERT_TRUE(v.has_value());
    vlt = *v;
    f = std::make_unique<apiFixture>(false, localAPIDeps{.client = client, .vault = vlt});
  }
  net::Response set(const std::string& body) { return f->send("POST", "/credentials/set", body); }

  testing::TempDir dir;
  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<vault::Vault> vlt;
  std::unique_ptr<apiFixture> f;
};

TEST_F(CredentialsTest, SetRefusals) {
  struct row {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<row> rows = {
      {"{bad", 400, "bad request"},
      {R"({"connection_id":"  ","broker_type":"kraken"})", 400, "bad request"},
      {R"({"connection_id":"c1","broker_type":"kraken","is_testnet":true})", 400,
       "kraken has no testnet: this venue has no sandbox at all, so a testnet connection cannot "
       "exist. Nothing was saved."},
      {R"({"connection_id":"c1","broker_type":" Binance_Spot ","is_testnet":true})", 400,
       "binance_spot has no testnet: this venue has no sandbox at all, so a testnet connection "
       "cannot exist. Nothing was saved."},
      {R"({"connection_id":"c-bn-test","broker_type":"binance","api_key":"k","api_secret":"s"})",
       400,
       "network is set per connection in the web app: this connection is TESTNET, so the testnet "
       "toggle must match it"},
      // The request names a type without a testnet, but the connection is a Binance testnet
      // one: stored as live, its orders would reach the live market without the live-account
      // acknowledgement.
      {R"({"connection_id":"c-bn-test","broker_type":"bybit","api_key":"k","api_secret":"s"})", 400,
       "network is set per connection in the web app: this connection is TESTNET, so the testnet "
       "toggle must match it"},
      {R"({"connection_id":"c-absent","broker_type":"binance","api_key":"k","api_secret":"s"})",
       400,
       "This connection is not in your execution config; refresh and pick it again. Nothing was "
       "saved."},
      {R"({"connection_id":"c1","broker_type":"kraken","api_key":" ","api_secret":"s"})", 400,
       "api_key and api_secret are required for kraken"},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"HTTPS://x"})", 400,
       "webhook_url must start with http:// or https://"},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_auth_type":"basic"})",
       400, "webhook_auth_type must be one of none, api_key, bearer, hmac"},
      {R"({"connection_id":"c1","broker_type":"okx","api_key":"k","api_secret":"s"})", 400,
       "api_key, api_secret and passphrase are required for okx: it is the API passphrase you "
       "chose when creating the key, not your login password"},
      {R"({"connection_id":"c1","broker_type":"nosuch"})", 400,
       "api_key and api_secret (or username and password) are required"},
      // Headers no request could carry are refused when saved, not at the first order.
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_headers":{"X-A":"v\r\nX-Evil: 1"}})",
       400,
       R"(webhook header "X-A" has a line break or NUL in its value, which no request can )"
       "carry. Nothing was saved."},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_headers":{"X-A":"v\n"}})",
       400,
       R"(webhook header "X-A" has a line break or NUL in its value, which no request can )"
       "carry. Nothing was saved."},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_headers":{"X-A":"a\u0000b"}})",
       400,
       R"(webhook header "X-A" has a line break or NUL in its value, which no request can )"
       "carry. Nothing was saved."},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_headers":{"Bad Name":"v"}})",
       400, R"(webhook header "Bad Name" is not a valid HTTP header name. Nothing was saved.)"},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_auth_type":"bearer","webhook_auth_value":"t\r\nX: y"})",
       400,
       "webhook_auth_value has a line break or NUL, which no request can carry. Nothing was "
       "saved."},
      {R"({"connection_id":"c1","broker_type":"kraken","webhook_url":"https://x",)"
       R"("webhook_auth_type":"api_key","webhook_auth_key":"X Key","webhook_auth_value":"v"})",
       400, "webhook_auth_key is not a valid HTTP header name. Nothing was saved."},
  };
  for (const row& c : rows) {
    net::Response r = set(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_TRUE(vlt->Venues().empty());
  EXPECT_EQ(f->authed("GET", "/credentials/set").status, 405);
}

TEST_F(CredentialsTest, SetStoresTheEntry) {
  net::Response r =
      set(R"({"connection_id":"c-bn-live","broker_type":" BINANCE ","api_key":"key-1",)"
          R"("api_secret":"sec-1","quote_currency":" usdt ","is_testnet":false,"base_url":"u"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"connection_id\":\"c-bn-live\",\"stored\":true,\"webhook\":false}\n");
  auto reopened = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
  ASSERT_TRUE(reopened.has_value());
  auto got = (*reopened)->Get("c-bn-live");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->APIKey, "key-1");
  EXPECT_EQ(got->APISecret, "sec-1");
  EXPECT_EQ(got->QuoteCurrency, "USDT");
  EXPECT_EQ(got->BaseURL, "u");
  for (const std::string& line : f->ring->snapshot()) {
    EXPECT_EQ(line.find("sec-1"), std::string::npos) << line;
  }

  // A webhook connection needs no keys.
  r = set(
      R"({"connection_id":"c-wh","broker_type":"kraken","webhook_url":" https://hook ",)"
      R"("webhook_auth_type":" Bearer ","webhook_auth_value":"tok","webhook_headers":{"A":"b"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"connection_id\":\"c-wh\",\"stored\":true,\"webhook\":true}\n");
  auto wh = vlt->Get("c-wh");
  ASSERT_TRUE(wh.has_value());
  EXPECT_EQ(wh->WebhookURL, "https://hook");
  EXPECT_EQ(wh->WebhookAuthType, "bearer");
  EXPECT_EQ(wh->WebhookHeaders.at("A"), "b");
}

TEST_F(CredentialsTest, UnreachableCloudRefuses503) {
  auto down = zelvor::NewClient("http://127.0.0.1:1");
  apiFixture g(false, localAPIDeps{.client = down, .vault = vlt});
  net::Response r = g.send("POST", "/credentials/set",
                           R"({"connection_id":"c-bn-live","broker_type":"binance",)"
                           R"("api_key":"k","api_secret":"s"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "Could not confirm this connection's network with Zelvor (server unreachable). "
            "Nothing was saved; try again in a moment.\n");
  EXPECT_FALSE(vlt->Get("c-bn-live").has_value());
}

TEST_F(CredentialsTest, Remove) {
  ASSERT_TRUE(vlt->Set("c9", vault::VenueCredentials{.APIKey = "k"}).has_value());
  net::Response r = f->send("POST", "/credentials/remove", R"({"connection_id":"c9"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"connection_id\":\"c9\",\"removed\":true}\n");
  // The second time the entry is already gone: nothing is removed, and the answer says so.
  r = f->send("POST", "/credentials/remove", R"({"connection_id":"c9"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"connection_id\":\"c9\",\"removed\":false,\"reason\":\"no credentials are stored "
            "for this connection; nothing was removed\"}\n");
  EXPECT_FALSE(vlt->Get("c9").has_value());
  EXPECT_EQ(f->send("POST", "/credentials/remove", R"({"connection_id":""})").status, 400);
  EXPECT_EQ(f->authed("GET", "/credentials/remove").status, 405);
}

// A removal that removes nothing writes nothing and says so: the vault is not rewritten, no
// rolling backup pushes an older one out, and the answer is "removed" false, so that a mistyped
// name is not taken for a removal. A name that is not UTF-8 would be read with its bad bytes
// replaced, naming another connection than the one sent: it is refused. (Before, both answered
// "removed", rewrote the vault and rotated a backup out.)
TEST_F(CredentialsTest, ARemovalOfNothingWritesNothing) {
  ASSERT_TRUE(vlt->Set("c9", vault::VenueCredentials{.APIKey = "k"}).has_value());
  const std::string fileBefore = dir.Read("vault.bin");
  auto backups = [&] {
    return base::ListDir(f->api->backupDir()).value_or(std::vector<std::string>{}).size();
  };
  net::Response r = f->send("POST", "/credentials/remove", "{\"connection_id\":\"c9\xff\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad request\n");
  r = f->send("POST", "/credentials/remove", R"({"connection_id":"never-stored"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"connection_id\":\"never-stored\",\"removed\":false,\"reason\":\"no credentials are "
            "stored for this connection; nothing was removed\"}\n");
  EXPECT_EQ(dir.Read("vault.bin"), fileBefore) << "the vault is not rewritten";
  EXPECT_EQ(backups(), 0u) << "no backup is rotated";
  EXPECT_TRUE(vlt->Get("c9").has_value());
  ASSERT_EQ(f->send("POST", "/credentials/remove", R"({"connection_id":"c9"})").status, 200);
  EXPECT_EQ(backups(), 1u);
}

// The app's own entries (protection, switches, session, AI key) can be neither overwritten nor
// deleted through the connection routes: either would silently change them at the next start.
TEST_F(CredentialsTest, ReservedNamesAreRefused) {
  const vault::ProtectionSettings armed{.Enabled = true, .ProtectionMode = "basic"};
  ASSERT_TRUE(vlt->SetProtection(armed).has_value());
  ASSERT_TRUE(vlt->SetSession("device-1", "refresh-1").has_value());
  ASSERT_TRUE(vlt->SetLLM({.Provider = "anthropic", .APIKey = "ai-key"}).has_value());
  ASSERT_TRUE(vlt->SetAutoExec({.Agents = {{"alpha", true}}}).has_value());
  const std::string fileBefore = dir.Read("vault.bin");

  for (const std::string id : {"__protect__", " __autoexec__ ", "__session__", "\t__llm__",
                               "__leverage__", "__anything"}) {
    const std::string quoted = base::json::Quote(id);
    net::Response r = set(R"({"connection_id":)" + quoted +
                          R"(,"broker_type":"kraken","webhook_url":"https://x"})");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, "connection_id is reserved for the app's own settings. Nothing was saved.\n")
        << id;
    r = f->send("POST", "/credentials/remove", R"({"connection_id":)" + quoted + "}");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body,
              "connection_id is reserved for the app's own settings. Nothing was removed.\n")
        << id;
  }
  EXPECT_EQ(dir.Read("vault.bin"), fileBefore);
  EXPECT_EQ(vlt->Protection(), armed);
  EXPECT_TRUE(vlt->Session().has_value());
  EXPECT_TRUE(vlt->LLM().has_value());
  EXPECT_TRUE(vlt->Venues().empty());

  // The id that was checked is the one stored, and removed.
  ASSERT_EQ(
      set(R"({"connection_id":" c-wh ","broker_type":"kraken","webhook_url":"https://x"})").status,
      200);
  EXPECT_EQ(vlt->Venues(), std::vector<std::string>{"c-wh"});
  ASSERT_EQ(f->send("POST", "/credentials/remove", R"({"connection_id":"c-wh  "})").status, 200);
  EXPECT_TRUE(vlt->Venues().empty());
}

// Every name is stored in the vault, which is rewritten whole after each change and copied into
// every rolling backup: a name is bounded in size and the connections in number.
TEST_F(CredentialsTest, ConnectionIdsAreBoundedInSizeAndCount) {
  const struct {
    std::string name, id, text;
  } cases[] = {
      {"129 bytes", std::string(129, 'c'),
       "connection_id is longer than 128 bytes, the longest name this app keeps"},
      {"950 KB", std::string(950 << 10, 'c'),
       "connection_id is longer than 128 bytes, the longest name this app keeps"},
      {"a line break", "c-1\nc-2",
       "connection_id holds a control character; a name must be printable text"},
      {"an escape", "c-1\x1b[2J",
       "connection_id holds a control character; a name must be printable text"},
      {"a C1 control", "c-1\u0085",
       "connection_id holds a control character; a name must be printable text"},
      // Characters that draw nothing or reorder the text: the name would read as another.
      {"a right-to-left override", "c-\u202e1-c",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"a left-to-right embedding", "\u202ac-1",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"a first-strong isolate", "c-1\u2068",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"only a zero-width joiner", "\u200d",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"a zero-width space", "c\u200b-1",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"a byte-order mark", "\ufeffc-1",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"a line separator", "c-1\u2028c-2",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      {"a paragraph separator", "c-1\u2029",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
      // Characters that draw nothing though they are no spaces: the name would read as empty.
      {"a Hangul choseong filler", "\u115f",
       "connection_id is made only of blank or invisible characters; a name must show what it "
       "names"},
      {"Hangul fillers between spaces", " \u3164\u3164 ",
       "connection_id is made only of blank or invisible characters; a name must show what it "
       "names"},
      {"a blank braille pattern", "\u2800",
       "connection_id is made only of blank or invisible characters; a name must show what it "
       "names"},
      {"a lone combining mark", "\u0301",
       "connection_id is made only of blank or invisible characters; a name must show what it "
       "names"},
  };
  for (const auto& c : cases) {
    net::Response r = set(R"({"connection_id":)" + base::json::Quote(c.id) +
                          R"(,"broker_type":"kraken","webhook_url":"https://x"})");
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.text + ". Nothing was saved.\n") << c.name;
  }
  EXPECT_TRUE(vlt->Venues().empty());
  // Printable text in any script stays a name, a combining mark on its letter too.
  ASSERT_EQ(set(R"({"connection_id":"Kraken \u2013 K\u00fcrz\u00e9 \u20ac","broker_type":"kraken",)"
                R"("webhook_url":"https://x"})")
                .status,
            200);
  ASSERT_EQ(set(R"({"connection_id":"Ke\u0301 \ud55c","broker_type":"kraken",)"
                R"("webhook_url":"https://x"})")
                .status,
            200);
  const std::string longest(128, 'c');
  ASSERT_EQ(set(R"({"connection_id":")" + longest +
                R"(","broker_type":"kraken","webhook_url":"https://x"})")
                .status,
            200);

  // Full (a vault in memory, filled quickly): a new connection is refused with the limit; a
  // stored one may still change.
  auto mem = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(mem);
  vault::VenueCredentials entry;
  entry.WebhookURL = "https://x";
  for (std::size_t i = 0; i < settingsbackup::kMaxStoredConnections; ++i) {
    ASSERT_TRUE((*mem)->Set("c-" + std::to_string(i), entry));
  }
  apiFixture full(false, localAPIDeps{.client = client, .vault = *mem});
  net::Response r = full.send("POST", "/credentials/set",
                              R"({"connection_id":"c-new","broker_type":"kraken",)"
                              R"("webhook_url":"https://x"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "This app keeps the credentials of at most 300 connections and already holds 300; "
            "remove one first. Nothing was saved.\n");
  EXPECT_FALSE((*mem)->Get("c-new").has_value());
  r = full.send("POST", "/credentials/set",
                R"({"connection_id":"c-7","broker_type":"kraken","webhook_url":"https://y"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Every value is stored in the vault, which is rewritten whole after each change: each is bounded
// by what a key or secret can be, a private key in PEM being the largest a venue takes.
TEST_F(CredentialsTest, CredentialValuesAreBounded) {
  const std::string over(settingsbackup::kMaxCredentialValueBytes + 1, 'k');
  const std::string secret = base::json::Quote(over);
  const struct {
    std::string field, body;
  } cases[] = {
      {"broker_type", R"("broker_type":)" + secret + R"(,"api_key":"k","api_secret":"s")"},
      {"api_key", R"("api_key":)" + secret + R"(,"api_secret":"s")"},
      {"api_secret", R"("api_key":"k","api_secret":)" + secret},
      {"passphrase", R"("api_key":"k","api_secret":"s","passphrase":)" + secret},
      {"username", R"("username":)" + secret + R"(,"password":"p")"},
      {"password", R"("username":"u","password":)" + secret},
      {"base_url", R"("api_key":"k","api_secret":"s","base_url":)" + secret},
      {"quote_currency", R"("api_key":"k","api_secret":"s","quote_currency":)" + secret},
      {"webhook_url", R"("webhook_url":)" + base::json::Quote("https://x/" + over)},
      {"webhook_auth_type", R"("webhook_url":"https://x","webhook_auth_type":)" + secret},
      {"webhook_auth_key", R"("webhook_url":"https://x","webhook_auth_key":)" + secret},
      {"webhook_auth_value",
       R"("webhook_url":"https://x","webhook_auth_type":"hmac","webhook_auth_value":)" + secret},
      // The headers count together: many small ones are as big as one large one.
      {"webhook_headers",
       [&] {
         std::string headers = R"("webhook_url":"https://x","webhook_headers":{)";
         for (int i = 0; i < 300; ++i) {
           headers +=
               (i == 0 ? "" : ",") + base::Sprintf(R"("X-H%d":"%s")", i, std::string(24, 'v'));
         }
         return headers + "}";
       }()},
  };
  for (const auto& c : cases) {
    // The first "broker_type" is the one read when a case names its own.
    const std::string type = c.field == "broker_type" ? "" : R"("broker_type":"kraken",)";
    net::Response r = set(R"({"connection_id":"c1",)" + type + c.body + "}");
    EXPECT_EQ(r.status, 400) << c.field;
    EXPECT_EQ(r.body, c.field +
                          " is longer than 8192 bytes, more than any key or secret this app "
                          "takes. Nothing was saved.\n")
        << c.field;
  }
  EXPECT_TRUE(vlt->Venues().empty());

  // An RSA private key of 4096 bits in PEM (about 3.3 KB), and a value of the bound itself.
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n" + std::string(3200, 'A') + "\n-----END PRIVATE KEY-----\n";
  const std::string most(settingsbackup::kMaxCredentialValueBytes, 's');
  net::Response r =
      set(R"({"connection_id":"c1","broker_type":"kraken","api_key":)" + base::json::Quote(most) +
          R"(,"api_secret":)" + base::json::Quote(pem) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(vlt->Get("c1")->APISecret, pem);
}

TEST_F(CredentialsTest, PassphraseRekeysTheFile) {
  ASSERT_TRUE(vlt->Set("c1", vault::VenueCredentials{.APIKey = "k"}).has_value());
  net::Response r = f->send("POST", "/vault/passphrase", R"({"passphrase":"   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "passphrase is required\n");
  // Bounded as any secret: the vault is not re-encrypted under a passphrase of 900 KB.
  const std::string fileBefore = dir.Read("vault.bin");
  r = f->send("POST", "/vault/passphrase",
              R"({"passphrase":)" + base::json::Quote(std::string(900 << 10, 'p')) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "passphrase is longer than 8192 bytes, more than any key or secret this app takes. "
            "Nothing was changed.\n");
  EXPECT_EQ(dir.Read("vault.bin"), fileBefore);
  r = f->send("POST", "/vault/passphrase", R"({"passphrase":" horse battery "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"protected\":true}\n");
  EXPECT_FALSE(vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k')).has_value());
  auto key = vault::KeyFromPassphrase(" horse battery ");
  ASSERT_TRUE(key.has_value());
  auto reopened = vault::Vault::Open(dir.File("vault.bin"), *key);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE((*reopened)->Get("c1").has_value());
}

TEST_F(CredentialsTest, LogoutClearsTheSavedSession) {
  ASSERT_TRUE(vlt->SetSession("device-1", "refresh-1").has_value());
  cloud->SetEntitlements(base::json::Value::Object().Set(
      "authorization", base::json::Value::Object().Set("authorized", true)));
  auto statusDoc = [&] {
    auto v = base::json::Parse(f->authed("GET", "/status").body);
    EXPECT_TRUE(v.has_value());
    return v.value_or(Value());
  };
  EXPECT_TRUE(*statusDoc().Get("logged_in")->AsBool());
  EXPECT_EQ(f->authed("GET", "/session/logout").status, 405);
  net::Response r = f->authed("POST", "/session/logout");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(vlt->Session().has_value());
  // The access token still works at the service, but the status is signed out, and shows no
  // authorization of the session the user ended.
  const Value after = statusDoc();
  EXPECT_FALSE(*after.Get("logged_in")->AsBool());
  EXPECT_EQ(after.Get("exec_authorized"), nullptr);

  // Without a vault or cloud client there is nothing to clear.
  apiFixture bare;
  EXPECT_EQ(bare.authed("POST", "/session/logout").body, "{\"ok\":true}\n");
}

TEST(CredentialsNoVault, Answers503) {
  apiFixture f;
  for (const std::string path : {"/credentials/set", "/credentials/remove", "/vault/passphrase"}) {
    net::Response r = f.send("POST", path, R"({"connection_id":"c1","passphrase":"p"})");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "vault unavailable\n") << path;
  }
}

}  // namespace
}  // namespace zelvor::controlapi
