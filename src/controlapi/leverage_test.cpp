/*
 * Sends requests to the /leverage route through apiFixture and compares status codes, exact bodies
 * and log lines. The route draws on execution rows from a fake cloud, on keys and saved leverages
 * from a vault in a temporary directory, and on a scripted probe whose call counter shows whether
 * the venue was asked. Tests change that shared state between requests, by saving a value, setting
 * probe->fail or replacing a cloud answer, so the order of statements inside a test matters. The
 * last test builds its own fixtures in order to leave out the vault or the client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "settingsbackup/limits.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The venue side: scripted leverage options per connection, or a failure.
class fakeProbe : public connProbe {
 public:
  // Keyed by connection id. A connection with no entry gets an empty list rather than an error,
  // because operator[] creates the entry on lookup.
  std::map<std::string, std::vector<double>> options;
  bool fail = false;
  std::atomic<int> calls{0};
  base::Result<std::vector<double>> LeverageOptions(const base::Context&,
                                                    const zelvor::ExecAgentConfig& row,
                                                    std::string_view) override {
    // Counted before the failure check, so a call that fails still shows up as the venue having
    // been asked.
    ++calls;
    if (fail) return base::Unexpected(base::Errorf("venue down"));
    return options[row.ConnectionID];
  }
};

Value row(std::string id, std::string broker, bool margin, double ceiling) {
  // The slug reads id before the later Set moves it away. The chained calls run left to right, so
  // the two must keep this order.
  return Value::Object()
      .Set("agent_slug", "agent-" + id)
      .Set("connection_id", std::move(id))
      .Set("broker_type", std::move(broker))
      .Set("margin_enabled", margin)
      .Set("max_leverage", ceiling);
}

// The route over a fake cloud service (the execution configuration), a real vault and a
// scripted venue probe.
class LeverageTest : public ::testing::Test {
 protected:
  // The cloud has to run before the client can sign in to it, and the fixture comes last because
  // it takes the client, the vault and the probe.
  void SetUp() override {
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    client = signedInClient(*cloud);
    // Each row sets up one situation: c-kr has margin and a ceiling of 3, c-kr-off has margin off,
    // c-by has a ceiling of 1 that counts as none, c-bn uses a broker the route turns down, and
    // c-nokeys matches c-kr but gets no keys below.
    cloud->SetExecutionConfig(Value::Array()
                                  .Push(row("c-kr", "kraken_spot", true, 3))
                                  .Push(row("c-kr-off", "kraken_spot", false, 3))
                                  .Push(row("c-by", "bybit_spot", true, 1))
                                  .Push(row("c-bn", "binance", true, 10))
                                  .Push(row("c-nokeys", "kraken_spot", true, 3)));
    auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
    ASSERT_TRUE(v.has_value());
    vlt = *v;
    // c-nokeys is left out on purpose: saving a leverage for it must give the 409 that asks for
    // exchange keys.
    for (const char* id : {"c-kr", "c-kr-off", "c-by", "c-bn"}) {
      vault::VenueCredentials c;
      c.APIKey = "k";
      ASSERT_TRUE(vlt->Set(id, c).has_value());
    }
    // Both lists go past what c-kr may use: its ceiling of 3 cuts the 5, while c-by keeps all
    // three values.
    probe->options = {{"c-kr", {2, 3, 5}}, {"c-by", {2, 3, 5}}};
    // The probe is shared with the fixture, not copied, so a test can still change fail or read
    // calls after this point.
    f = std::make_unique<apiFixture>(false,
                                     localAPIDeps{.client = client, .vault = vlt, .probe = probe});
  }

  // For reads that must succeed. It uses EXPECT because a gtest ASSERT cannot return from a
  // function that yields a value; after a failure the test goes on with a default Value.
  Value get(const std::string& query) {
    net::Response r = f->authed("GET", "/leverage" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(Value());
  }
  // Hands back the raw response without checking the status, since most callers want a refusal.
  net::Response post(const std::string& body) { return f->send("POST", "/leverage", body); }

  // Members are destroyed in reverse order, so the fixture goes first and the directory last,
  // after the vault whose file lies in it.
  testing::TempDir dir;
  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<vault::Vault> vlt;
  std::shared_ptr<fakeProbe> probe = std::make_shared<fakeProbe>();
  std::unique_ptr<apiFixture> f;
};

// Comparing the dumped text also pins member order and number format. The "?" for a failed dump
// equals no expected text, so such a failure shows up as a mismatch.
std::string dump(const Value& v) { return v.Dump().value_or("?"); }

TEST_F(LeverageTest, ListsSavedValues) {
  // With nothing saved the answer is an empty array, not null or a missing member.
  EXPECT_EQ(dump(get("")), R"({"saved":[]})");
  // Written straight to the vault, so the route's checks do not apply and the ids need no row in
  // the cloud.
  ASSERT_TRUE(vlt->SetLeverage("c1", "ETHUSD", 2).has_value());
  ASSERT_TRUE(vlt->SetLeverage("c1", "BTCUSD", 3).has_value());
  ASSERT_TRUE(vlt->SetLeverage("c0", "SOLUSD", 1.5).has_value());
  // A connection id may hold the key's separator; a normalised symbol never does.
  ASSERT_TRUE(vlt->SetLeverage("c|2", "ADAUSD", 4).has_value());
  // Sorted by connection and then by symbol, not by time of saving: BTCUSD comes before ETHUSD
  // although it was saved later, and "c|2" follows "c1" because '|' is a higher byte than '1'.
  const std::string want = R"({"saved":[{"connection_id":"c0","symbol":"SOLUSD","leverage":1.5},)"
                           R"({"connection_id":"c1","symbol":"BTCUSD","leverage":3},)"
                           R"({"connection_id":"c1","symbol":"ETHUSD","leverage":2},)"
                           R"({"connection_id":"c|2","symbol":"ADAUSD","leverage":4}]})";
  EXPECT_EQ(dump(get("")), want);
  // Only one of the two queries, or a blank one: the list alone, and no cloud read.
  EXPECT_EQ(dump(get("?connection_id=c-kr")), want);
  EXPECT_EQ(dump(get("?connection_id=c-kr&symbol=%20")), want);
  EXPECT_EQ(probe->calls, 0);
}

TEST_F(LeverageTest, DescribesOneConnection) {
  ASSERT_TRUE(vlt->SetLeverage("c-kr", "BTCUSD", 2).has_value());
  // The id is trimmed and the symbol normalised before the lookup: "xbt/usd" becomes BTCUSD, which
  // is how the value saved above is found.
  Value kr = get("?connection_id=%20c-kr%20&symbol=xbt/usd");
  EXPECT_EQ(dump(*kr.Get("supported")), "true");
  EXPECT_EQ(dump(*kr.Get("reason")), R"("")");
  EXPECT_EQ(dump(*kr.Get("ceiling")), "3");
  EXPECT_EQ(dump(*kr.Get("saved_leverage")), "2");
  EXPECT_EQ(dump(*kr.Get("allowed")), "[2,3]");  // 5 is above the ceiling

  Value by = get("?connection_id=c-by&symbol=BTCUSDT");
  EXPECT_EQ(dump(*by.Get("allowed")), "[2,3,5]");  // a ceiling of 1 is none
  // Nothing was saved for this pair, so the member is left out instead of being sent as 0.
  EXPECT_EQ(by.Get("saved_leverage"), nullptr);

  // An unsupported connection is still a 200 answer: it carries the reason, and the list of
  // allowed values is missing.
  Value off = get("?connection_id=c-kr-off&symbol=BTCUSD");
  EXPECT_EQ(dump(*off.Get("supported")), "false");
  EXPECT_EQ(dump(*off.Get("reason")),
            R"("margin is not switched on for this connection; turn it on in the web app first")");
  EXPECT_EQ(off.Get("allowed"), nullptr);

  Value bn = get("?connection_id=c-bn&symbol=BTCUSDT");
  EXPECT_EQ(dump(*bn.Get("reason")), R"("binance does not take a saved leverage from this app")");

  // A venue failure does not fail the read: get() still demands 200, and allowed_error takes the
  // place of allowed. Saving under the same failure gives 502, as Refusals shows.
  probe->fail = true;
  Value failed = get("?connection_id=c-kr&symbol=BTCUSD");
  EXPECT_EQ(failed.Get("allowed"), nullptr);
  EXPECT_EQ(dump(*failed.Get("allowed_error")),
            R"("could not read the leverage options from the venue: venue down")");

  // Sent directly because get() would report any status but 200 as a failure.
  net::Response r = f->authed("GET", "/leverage?connection_id=nope&symbol=BTCUSD");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown connection\n");
}

TEST_F(LeverageTest, Refusals) {
  // The text has no line end; the loop adds the "\n" that plainError puts after each message.
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // A leverage of the wrong type ("2") is a malformed body and gives 400, while a missing one is
  // treated like a value below 1 and gives 422. The probe offers 5 for c-kr, so 5x can fail only
  // on the ceiling of 3. For c-by, 4 passes the ceiling and fails against [2 3 5]. 2.5 is under
  // the ceiling and fails against [2 3], the offer after the ceiling has cut it.
  const Case cases[] = {
      {"", 400, "bad request: {connection_id, symbol, leverage|clear} required"},
      {"{", 400, "bad request: {connection_id, symbol, leverage|clear} required"},
      {R"({"connection_id":"c-kr","symbol":" ","leverage":2})", 400,
       "bad request: {connection_id, symbol, leverage|clear} required"},
      {R"({"connection_id":"","symbol":"BTCUSD","clear":true})", 400,
       "bad request: {connection_id, symbol, leverage|clear} required"},
      {R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":"2"})", 400,
       "bad request: {connection_id, symbol, leverage|clear} required"},
      {R"({"connection_id":"nope","symbol":"BTCUSD","leverage":2})", 404, "unknown connection"},
      {R"({"connection_id":"c-nokeys","symbol":"BTCUSD","leverage":2})", 409,
       "save this connection's exchange keys first"},
      {R"({"connection_id":"c-bn","symbol":"BTCUSDT","leverage":2})", 422,
       "binance does not take a saved leverage from this app"},
      {R"({"connection_id":"c-kr-off","symbol":"BTCUSD","leverage":2})", 422,
       "margin is not switched on for this connection; turn it on in the web app first"},
      {R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":0.5})", 422,
       "leverage must be 1 (no leverage) or more"},
      {R"({"connection_id":"c-kr","symbol":"BTCUSD"})", 422,
       "leverage must be 1 (no leverage) or more"},
      {R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":1})", 422,
       "1x is not a margin leverage on Kraken; pick 2x or more, or turn margin off for this "
       "connection in the web app"},
      {R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":5})", 422,
       "5x is above this connection's 3x limit; lower it, or raise the limit in the web app"},
      {R"({"connection_id":"c-by","symbol":"BTCUSDT","leverage":4})", 422,
       "bybit_spot offers [2 3 5] on BTCUSDT right now; 4x is not one of them"},
      {R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":2.5})", 422,
       "kraken_spot offers [2 3] on BTCUSD right now; 2.5x is not one of them"},
  };
  for (const Case& c : cases) {
    net::Response r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  // The ceiling refusal came before the venue was asked: only the two offer checks asked it.
  EXPECT_EQ(probe->calls, 2);
  // 2x on c-kr passes every earlier check, so the 502 can come only from the failing venue.
  probe->fail = true;
  net::Response r = post(R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":2})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "could not read the leverage options from the venue: venue down\n");
  // Covers the whole test up to here: none of the refused requests for c-kr left a value behind.
  EXPECT_TRUE(vlt->LeveragesFor("c-kr").empty());

  // The token is valid here, so the request reaches the handler and the method itself is refused.
  EXPECT_EQ(f->send("PUT", "/leverage", "{}").status, 405);
  EXPECT_EQ(f->send("PUT", "/leverage", "{}").body, "method not allowed\n");
  // call() sends no token, unlike send() and authed(), so the answer is 401.
  EXPECT_EQ(f->call("GET", "/leverage").status, 401);
}

TEST_F(LeverageTest, SavesAndClears) {
  // 3 equals the ceiling and is on offer, which shows that the limit is inclusive.
  net::Response r = post(R"({"connection_id":" c-kr ","symbol":"xbt/usd","leverage":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer to a save gives the trimmed id and the normalised symbol, the pair the vault
  // stores. The log line below keeps the symbol as it was typed.
  EXPECT_EQ(r.body, "{\"connection_id\":\"c-kr\",\"symbol\":\"BTCUSD\",\"leverage\":3}\n");
  EXPECT_EQ(vlt->LeverageFor("c-kr", "BTCUSD"), 3);
  EXPECT_EQ(f->ring->snapshot().back(),
            "leverage: saved 3x for xbt/usd on connection c-kr; every order for it now carries it");

  // 1x on Bybit spot is saved without asking the venue.
  const int asked = probe->calls;
  r = post(R"({"connection_id":"c-by","symbol":"ETHUSDT","leverage":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(probe->calls, asked);
  // The same 1x is refused for c-kr in Refusals, so the lower bound depends on the broker.
  EXPECT_EQ(vlt->LeverageFor("c-by", "ETHUSDT"), 1);

  r = post(R"({"connection_id":"c-kr","symbol":"xbt/usd","clear":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Clearing echoes the symbol as sent, yet the check below shows that the normalised BTCUSD entry
  // is gone.
  EXPECT_EQ(r.body, "{\"connection_id\":\"c-kr\",\"symbol\":\"xbt/usd\",\"cleared\":true}\n");
  EXPECT_FALSE(vlt->LeverageFor("c-kr", "BTCUSD").has_value());
  EXPECT_EQ(f->ring->snapshot().back(),
            "leverage: cleared the saved leverage for xbt/usd on connection c-kr");

  // Clearing what was never saved, even of an unknown connection, succeeds.
  r = post(R"({"connection_id":"ghost","symbol":"DOGE","clear":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"connection_id\":\"ghost\",\"symbol\":\"DOGE\",\"cleared\":true}\n");
}

// Saved leverages live in the vault: their names are bounded in size and their number too.
TEST_F(LeverageTest, NamesAndCountAreBounded) {
  // name only labels a failure. The NUL case passes its length of 7, because a string built from
  // the literal alone would end at "BTC". The long connection is 700 << 10 = 716800 bytes and must
  // still fit the request body limit, or the name check would not be reached.
  const struct {
    std::string name, connection, symbol, text;
  } cases[] = {
      {"a symbol of 129 bytes", "c-kr", std::string(129, 'B'),
       "symbol is longer than 128 bytes, the longest name this app keeps"},
      {"a connection of 700 KB", std::string(700 << 10, 'c'), "BTCUSD",
       "connection_id is longer than 128 bytes, the longest name this app keeps"},
      {"a line break in the connection", "c-kr\nleverage: saved", "BTCUSD",
       "connection_id holds a control character; a name must be printable text"},
      {"a NUL in the symbol", "c-kr", std::string("BTC\0USD", 7),
       "symbol holds a control character; a name must be printable text"},
      {"a direction override in the symbol", "c-kr", "BTC\u202eUSD",
       "symbol holds an invisible formatting character or a line separator; a name must be "
       "printable text that reads as it is"},
      {"an isolate in the connection", "\u2066c-kr\u2069", "BTCUSD",
       "connection_id holds an invisible formatting character or a line separator; a name must "
       "be printable text that reads as it is"},
  };
  for (const auto& c : cases) {
    // Saving and clearing must refuse a bad name alike. Quote escapes the control characters, so
    // the body stays valid JSON and the refusal comes from the name check.
    for (const char* tail : {R"(,"leverage":3})", R"(,"clear":true})"}) {
      net::Response r = post(R"({"connection_id":)" + base::json::Quote(c.connection) +
                             R"(,"symbol":)" + base::json::Quote(c.symbol) + tail);
      EXPECT_EQ(r.status, 400) << c.name << tail;
      EXPECT_EQ(r.body, c.text + ". Nothing was saved.\n") << c.name << tail;
    }
  }
  EXPECT_TRUE(vlt->SavedLeverages().empty());
  EXPECT_EQ(probe->calls, 0);

  // Full (a vault in memory, filled quickly): a new pair is refused with the limit; a saved one
  // may still change.
  auto mem = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(mem);
  // Without keys the request below would also give 409, but for the missing keys and not for the
  // full vault; the body check tells the two apart.
  ASSERT_TRUE((*mem)->Set("c-kr", vault::VenueCredentials{.APIKey = "k"}));
  // Fills the vault exactly to the limit with COIN0 to COIN499. COIN7, changed at the end, is one
  // of them.
  for (std::size_t i = 0; i < settingsbackup::kMaxSavedLeverages; ++i) {
    ASSERT_TRUE((*mem)->SetLeverage("c-kr", "COIN" + std::to_string(i), 2));
  }
  // A second fixture over the full vault; the client and the probe are the shared ones, so c-kr
  // keeps its row and its offer.
  apiFixture full(false, localAPIDeps{.client = client, .vault = *mem, .probe = probe});
  net::Response r =
      full.send("POST", "/leverage", R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":3})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "This app keeps at most 500 saved leverages and already holds 500; clear one first. "
            "Nothing was saved.\n");
  EXPECT_FALSE((*mem)->LeverageFor("c-kr", "BTCUSD").has_value());
  // Moving COIN7 from 2x to 3x replaces an entry and leaves the count at 500, so the limit does
  // not apply.
  r = full.send("POST", "/leverage", R"({"connection_id":"c-kr","symbol":"COIN7","leverage":3})");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(LeverageTest, ServiceUnreachable) {
  // Set after SetUp has signed the client in, so it is the read of the execution rows that fails.
  // Any body would do, since the route answers with its own text.
  cloud->SetAnswer("GET", "/api/v1/fleet/execution-config", {.status = 500, .body = "boom"});
  const std::string text =
      "Could not read this connection from Zelvor (server unreachable); try again in a moment.\n";
  net::Response r = f->authed("GET", "/leverage?connection_id=c-kr&symbol=BTCUSD");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, text);
  r = post(R"({"connection_id":"c-kr","symbol":"BTCUSD","leverage":2})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, text);
  // Asks the lookup directly: its error keeps the detail after the prefix, while the route above
  // shows the user a plain sentence. errServerUnreachable is the identity to test for.
  auto found = f->api->execConfigFor(base::Background(), "c-kr");
  EXPECT_TRUE(base::Is(found.err, errServerUnreachable));
  EXPECT_TRUE(found.err.Text().starts_with("execution config unreachable: ")) << found.err.Text();
}

TEST(LeverageRoute, WithoutVaultOrClient) {
  // No dependencies at all: even the plain list needs the vault, so it answers 503.
  apiFixture bare;
  net::Response r = bare.authed("GET", "/leverage");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "vault unavailable\n");

  testing::TempDir dir;
  auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
  ASSERT_TRUE(v.has_value());
  // With a vault but no client, the lookup reports the same error as an unreachable cloud, so
  // callers have one case to handle.
  apiFixture noClient(false, localAPIDeps{.vault = *v});
  r = noClient.authed("GET", "/leverage?connection_id=c&symbol=BTC");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(
      base::Is(noClient.api->execConfigFor(base::Background(), "c").err, errServerUnreachable));
}

}  // namespace
}  // namespace zelvor::controlapi
