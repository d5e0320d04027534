/*
 * Drives the AI key routes of the control API with a real vault in a temporary directory and a
 * fake gate, both of which the tests can also inspect directly. A request goes through the API,
 * and its effects are then looked for in the answer, the vault file, the gate, the log ring and
 * the backup directory. Storing a key must reach all of these, while a refused request must leave
 * the vault, the gate and the minimum confidence as they were. The key test is run against a fake
 * provider, whose verdict must show up in the answer and in the recorded key health.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "assess/assessor.h"
#include "base/file.h"
#include "base/json.h"
#include "controlapi/fakes_test.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "settingsbackup/backup.h"
#include "testing/fake_ai.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"

namespace zelvor::controlapi {
namespace {

// The temporary directory is declared first and so destroyed last, after the API and the vault
// that use it. The vault and the gate are shared with the API, so a test can change or read them
// behind its back.
struct aiFixture {
  testing::TempDir vdir;
  std::shared_ptr<vault::Vault> vlt;
  std::shared_ptr<fakeGate> gate = std::make_shared<fakeGate>();
  std::unique_ptr<apiFixture> f;

  // Without a vault vlt stays null and the API gets a null vault, the case in which the routes
  // that need one answer 503.
  explicit aiFixture(bool withVault = true, bool withGate = true) {
    if (withVault) {
      // reopenedLLM must pass the same path and the same 32-byte string to read this vault again.
      auto v = vault::Vault::Open(vdir.File("vault.bin"), std::string(32, 'k'));
      EXPECT_TRUE(v.has_value());
      vlt = *v;
    }
    localAPIDeps deps;
    deps.vault = vlt;
    if (withGate) deps.gate = gate;
    f = std::make_unique<apiFixture>(false, std::move(deps));
    // The starting minimum that the tests count on: it is what a request without a usable value
    // must keep and what a refused request must leave alone.
    f->api->setMinConfidence(0.6);
  }
  net::Response store(const std::string& body) { return f->send("POST", "/llm/credentials", body); }
  // The vault as the next start reads it.
  std::optional<vault::LLMCredentials> reopenedLLM() {
    // Opens the file a second time instead of asking vlt, so a change that was never written to
    // disk does not pass. If the file cannot be opened the test fails and the result is empty.
    auto v = vault::Vault::Open(vdir.File("vault.bin"), std::string(32, 'k'));
    EXPECT_TRUE(v.has_value());
    return v ? (*v)->LLM() : std::nullopt;
  }
};

// A body that does not parse fails the test, with the body in the message, and gives back a
// default value.
base::json::Value aiDoc(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(base::json::Value());
}

bool aiLogged(const aiFixture& t, std::string_view needle) {
  for (const std::string& line : t.f->ring->snapshot()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(AIKey, StatusWithoutKeyListsPresets) {
  aiFixture t;
  net::Response r = t.f->authed("GET", "/llm/status");
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Value doc = aiDoc(r);
  EXPECT_EQ(*doc.Get("configured")->AsBool(), false);
  EXPECT_EQ(*doc.Get("gate_active")->AsBool(), false);
  EXPECT_EQ(*doc.Get("ai_key_working")->AsBool(), false);
  EXPECT_DOUBLE_EQ(*doc.Get("min_confidence")->AsDouble(), 0.6);
  // The handler adds the provider, model and base URL only when the vault has credentials or a
  // remembered choice; a fresh vault has neither.
  EXPECT_EQ(doc.Get("provider"), nullptr);
  // Present even with no key stored, because it depends on the gate recording key health and not
  // on the vault.
  ASSERT_NE(doc.Get("key_health"), nullptr);
  const base::json::Value* presets = doc.Get("presets");
  ASSERT_EQ(presets->Size(), 4u);
  const std::vector<std::string> ids = {"novita", "anthropic", "openai", "custom"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(presets->At(i)->Get("id")->StringView().value_or(""), ids[i]);
  }
  EXPECT_EQ(presets->At(0)->Get("model")->StringView().value_or(""), "deepseek/deepseek-v3.2");
  EXPECT_NE(presets->At(0)->Get("base_url"), nullptr);
  // An empty preset field is left out of the JSON rather than sent as "". Anthropic's preset has
  // no base URL and the custom one has no model.
  EXPECT_EQ(presets->At(1)->Get("base_url"), nullptr);
  const base::json::Value* custom = presets->At(3);
  EXPECT_EQ(custom->Get("provider")->StringView().value_or(""), "openai-compat");
  EXPECT_EQ(*custom->Get("needs_base_url")->AsBool(), true);
  EXPECT_EQ(custom->Get("model"), nullptr);
  EXPECT_EQ(custom->Get("hint")->StringView().value_or(""),
            "Any endpoint that speaks the OpenAI chat-completions API. A base URL is required.");

  EXPECT_EQ(t.f->authed("POST", "/llm/status").status, 405);
}

// Each preset, stored as the user interface stores it, reviews at the provider's documented
// address.
TEST(AIKey, PresetsReviewAtTheDocumentedAddress) {
  const std::map<std::string, std::string> want = {
      {"novita", "https://api.novita.ai/openai/v1/chat/completions"},
      {"anthropic", "https://api.anthropic.com/v1/messages"},
      {"openai", "https://api.openai.com/v1/chat/completions"},
  };
  for (const llmProviderPreset& p : llmPresets()) {
    SCOPED_TRACE(p.id);
    // The custom preset has no address of its own, and the provider cannot be built until the user
    // gives one.
    if (p.needsBaseURL) continue;
    // Building the assessor sends no request, so the real providers are not contacted. Novita's
    // base URL gains "/v1/chat/completions", while the other two leave the base URL empty and get
    // the provider's own address.
    auto a = assess::New(
        {.Provider = p.provider, .Model = p.model, .APIKey = "k", .BaseURL = p.baseURL});
    ASSERT_TRUE(a) << a.error().Text();
    // A preset added without needsBaseURL must also get a row in want, because at() throws for an
    // unknown id.
    EXPECT_EQ((*a)->Endpoint(), want.at(p.id));
  }
  EXPECT_EQ(llmPresets().at(0).baseURL, "https://api.novita.ai/openai");
}

TEST(AIKey, StoreInstallsGateAndNeverEchoesKey) {
  aiFixture t;
  // The spaces around the values are deliberate: the handler trims them, so "  sk-secret-123 " is
  // stored as "sk-secret-123".
  net::Response r = t.store(
      R"({"provider":" claude ","api_key":"  sk-secret-123 ","model":" claude-x ","base_url":"",)"
      R"("min_confidence":0.7})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as whole text, so the order of the keys and the final newline are fixed too, and an
  // added field would be noticed.
  EXPECT_EQ(r.body,
            R"({"configured":true,"gate_active":true,"provider":"claude","model":"claude-x",)"
            R"("base_url":"","min_confidence":0.7})"
            "\n");
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
  auto stored = t.reopenedLLM();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (vault::LLMCredentials{.Provider = "claude",
                                            .Model = "claude-x",
                                            .APIKey = "sk-secret-123",
                                            .MinConfidence = 0.7}));
  ASSERT_NE(t.gate->assessor(), nullptr);
  // The same 0.7 must arrive in three places: the vault file, the gate and the API's own setting.
  // They would otherwise disagree until the next start.
  EXPECT_DOUBLE_EQ(t.gate->minConfidence, 0.7);
  EXPECT_DOUBLE_EQ(t.f->api->minConfidence(), 0.7);
  EXPECT_TRUE(aiLogged(t,
                       "local AI gate enabled (provider=claude model=claude-x "
                       "min_confidence=0.70)"));
  // Goes through every line in the ring, since the key could slip out in a message other than the
  // one checked above.
  for (const std::string& line : t.f->ring->snapshot()) {
    EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(settingsbackup::Latest(t.f->api->backupDir()).has_value());

  base::json::Value doc = aiDoc(t.f->authed("GET", "/llm/status"));
  EXPECT_EQ(*doc.Get("configured")->AsBool(), true);
  EXPECT_EQ(*doc.Get("gate_active")->AsBool(), true);
  EXPECT_EQ(doc.Get("provider")->StringView().value_or(""), "claude");
  // Stored but never tested: not yet known to work.
  EXPECT_EQ(*doc.Get("ai_key_working")->AsBool(), false);
}

TEST(AIKey, MinConfidenceIsClampedOrKept) {
  struct row {
    std::string sent;
    double want;
  };
  // A value above zero is clamped to 0.05 to 0.95, so 0.01 becomes 0.05 and 0.99 becomes 0.95.
  // Zero and negative values count as not given and keep the current 0.6.
  for (const row& c : std::vector<row>{{"0.01", 0.05}, {"0.99", 0.95}, {"0", 0.6}, {"-2", 0.6}}) {
    // Each row needs a new fixture because a store changes the minimum that the next one may keep:
    // after the 0.99 row, "0" would give 0.95 instead of 0.6.
    aiFixture t;
    net::Response r =
        t.store(R"({"provider":"openai","api_key":"k","min_confidence":)" + c.sent + "}");
    ASSERT_EQ(r.status, 200) << c.sent << " " << r.body;
    EXPECT_DOUBLE_EQ(*aiDoc(r).Get("min_confidence")->AsDouble(), c.want) << c.sent;
    EXPECT_DOUBLE_EQ(t.reopenedLLM()->MinConfidence, c.want) << c.sent;
    EXPECT_DOUBLE_EQ(t.f->api->minConfidence(), c.want) << c.sent;
  }
}

TEST(AIKey, StoreRefusals) {
  struct row {
    std::string method;
    std::string body;
    int status;
    std::string text;
  };
  std::vector<row> rows = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "{not json", 400, "bad request"},
      {"POST", R"({"provider":"openai","api_key":"   "})", 400, "api_key is required"},
      {"POST", R"({"provider":"compat","api_key":"k"})", 400,
       "assess: openai-compat provider requires a base_url"},
      {"POST", R"({"provider":"bogus","api_key":"k"})", 400,
       R"(assess: unsupported LLM provider "bogus")"},
  };
  // The key goes wherever the base URL points: only a web address is taken.
  for (const char* url : {"file:///etc/passwd", "ftp://host/v1", "localhost:8080/v1", "https://",
                          "javascript:alert(1)", "//host/v1"}) {
    rows.push_back(
        {"POST", R"({"provider":"compat","api_key":"k","base_url":")" + std::string(url) + R"("})",
         400, "base_url must be an http:// or https:// address. Nothing was saved."});
  }
  // Stored in the vault, rewritten whole after every change: bounded as a key or secret is.
  const std::string over = base::json::Quote(std::string(8193, 'x'));
  for (const auto& [field, body] :
       {std::pair<std::string, std::string>{"provider",
                                            R"({"provider":)" + over + R"(,"api_key":"k"})"},
        {"model", R"({"provider":"openai","api_key":"k","model":)" + over + "}"},
        {"api_key", R"({"provider":"openai","api_key":)" + over + "}"},
        {"base_url", R"({"provider":"compat","api_key":"k","base_url":)" +
                         base::json::Quote("https://h/" + std::string(8192, 'v')) + "}"}}) {
    rows.push_back({"POST", body, 400,
                    field + " is longer than 8192 bytes, more than any key or secret this app "
                            "takes. Nothing was saved."});
  }
  // One fixture serves all rows, so the three checks after the loop cover every refusal at once:
  // nothing in the vault, no gate installed, the minimum still 0.6.
  aiFixture t;
  for (const row& c : rows) {
    net::Response r = t.f->send(c.method, "/llm/credentials", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_FALSE(t.reopenedLLM().has_value());
  EXPECT_EQ(t.gate->sets, 0);
  EXPECT_DOUBLE_EQ(t.f->api->minConfidence(), 0.6);
}

// The key travels to the base URL in clear over plain http: only this computer may be reached
// that way. A key stored before the rule is not sent either, and its test says why.
TEST(AIKey, APlainHTTPBaseURLToAnotherHostIsRefused) {
  constexpr std::string_view kWhy =
      "assess: the AI base URL must begin with https:// (plain http:// only reaches this "
      "computer: localhost, 127.0.0.1 or ::1), so that your AI key never travels unencrypted";
  aiFixture t;
  // Plain http passes the route's own check of the scheme; the refusal comes from building the
  // assessor, and its text is answered word for word.
  net::Response r =
      t.store(R"({"provider":"compat","api_key":"k","base_url":"http://ai.example.com/v1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, std::string(kWhy) + "\n");
  EXPECT_FALSE(t.reopenedLLM().has_value());
  EXPECT_EQ(t.gate->sets, 0);
  EXPECT_EQ(t.store(R"({"provider":"compat","api_key":"k","base_url":"http://127.0.0.1:11434/v1"})")
                .status,
            200);

  // Written straight into the vault, because the route would refuse this address. The API shares
  // the vault object and sees the entry at once.
  ASSERT_TRUE(
      t.vlt->SetLLM({.Provider = "compat", .APIKey = "k", .BaseURL = "http://10.1.2.3/v1"}));
  r = t.f->authed("POST", "/llm/test");
  // The request itself succeeded, so the status is 200 and the failure is told by "ok" and
  // "error".
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Value doc = aiDoc(r);
  EXPECT_FALSE(*doc.Get("ok")->AsBool());
  EXPECT_EQ(doc.Get("error")->StringView().value_or(""), kWhy);
}

// A removal with no AI key stored removes nothing and writes nothing: the vault is not rewritten
// and no rolling backup pushes an older one out, however often it is asked.
TEST(AIKey, RemovingNoKeyWritesNothing) {
  aiFixture t;
  // Compares the whole content of the file. A vault that has not been written yet has no file, and
  // "(none)" makes that a state that can be compared as well.
  auto file = [&] {
    return base::FileExists(t.vdir.File("vault.bin")) ? t.vdir.Read("vault.bin")
                                                      : std::string("(none)");
  };
  // A backup directory that cannot be listed, for instance because it was never made, counts as
  // zero backups.
  auto backups = [&] {
    return base::ListDir(t.f->api->backupDir()).value_or(std::vector<std::string>{}).size();
  };
  const std::string before = file();
  for (const std::string method : {"POST", "DELETE", "POST"}) {
    net::Response r = t.f->authed(method, "/llm/credentials/remove");
    ASSERT_EQ(r.status, 200) << method << r.body;
    EXPECT_EQ(r.body, "{\"configured\":false,\"gate_active\":false}\n");
  }
  EXPECT_EQ(file(), before) << "the vault is not rewritten";
  EXPECT_EQ(backups(), 0u) << "no backup is rotated";
  EXPECT_FALSE(aiLogged(t, "local AI key removed")) << "no key was removed";
}

// A model name is shown wherever the AI settings are, and kept in the vault: it is held to the
// rule every stored name keeps. Control, format and separator characters are refused, and
// nothing is stored.
TEST(AIKey, AModelNameThatDoesNotReadAsItIsIsRefused) {
  struct Case {
    std::string name;
    std::string model;
  };
  for (const Case& c : std::vector<Case>{{"a control character", "gpt\x01-4o"},
                                         {"DEL", "gpt\x7f-4o"},
                                         {"a right-to-left override", "gpt\u202e-4o"},
                                         {"a line separator", "gpt\u2028-4o"},
                                         {"a tag character", "gpt\U000E0041-4o"}}) {
    SCOPED_TRACE(c.name);
    aiFixture t;
    // Built as a JSON value so that the characters are escaped. A raw control character inside a
    // JSON string is invalid, and the request would fail as "bad request" before the name was ever
    // checked.
    base::json::Value body = base::json::Value::Object();
    body.Set("provider", "openai");
    body.Set("api_key", "k");
    body.Set("model", c.model);
    net::Response r = t.store(*body.Dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.body.starts_with("model holds ")) << r.body;
    EXPECT_FALSE(t.reopenedLLM().has_value()) << "nothing stored";
  }
  aiFixture t;
  // The counterpart: slashes, dots and hyphens are ordinary in model names and must still be
  // accepted.
  ASSERT_EQ(
      t.store(R"({"provider":"openai","api_key":"k","model":"deepseek/deepseek-v3.2"})").status,
      200);
}

TEST(AIKey, NoVaultAnswers503) {
  aiFixture t(false);
  for (const std::string path : {"/llm/credentials", "/llm/credentials/remove", "/llm/test"}) {
    // One body does for all three routes, because the vault is checked before the body is read or
    // a stored key is looked for.
    net::Response r = t.f->send("POST", path, R"({"provider":"openai","api_key":"k"})");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "vault unavailable\n") << path;
  }
  // The status route still answers without a vault, so the user interface can show that nothing is
  // configured.
  base::json::Value doc = aiDoc(t.f->authed("GET", "/llm/status"));
  EXPECT_EQ(*doc.Get("configured")->AsBool(), false);
}

TEST(AIKey, RemoveUninstallsGateAndKeepsMinimum) {
  aiFixture t;
  ASSERT_EQ(t.store(R"({"provider":"openai","api_key":"k","min_confidence":0.8})").status, 200);
  EXPECT_EQ(t.f->authed("GET", "/llm/credentials/remove").status, 405);
  // POST removes the key; DELETE then finds nothing stored and must give the same answer, so a
  // repeated removal is no error.
  for (const std::string method : {"POST", "DELETE"}) {
    net::Response r = t.f->authed(method, "/llm/credentials/remove");
    ASSERT_EQ(r.status, 200) << method << r.body;
    EXPECT_EQ(r.body, "{\"configured\":false,\"gate_active\":false}\n");
  }
  EXPECT_FALSE(t.reopenedLLM().has_value());
  EXPECT_EQ(t.gate->assessor(), nullptr);
  // Removal hands the gate no assessor but passes the current minimum on, so the user's 0.8 is
  // there when the next key is stored.
  EXPECT_DOUBLE_EQ(t.gate->minConfidence, 0.8);
  EXPECT_TRUE(aiLogged(t, "local AI key removed; manual verdicts"));

  base::json::Value doc = aiDoc(t.f->authed("GET", "/llm/status"));
  EXPECT_EQ(*doc.Get("configured")->AsBool(), false);
  EXPECT_EQ(*doc.Get("gate_active")->AsBool(), false);
  EXPECT_DOUBLE_EQ(*doc.Get("min_confidence")->AsDouble(), 0.8);
  // Removing clears the whole choice and not just the key, unlike an entry stored without a key,
  // which still shows its provider and model.
  EXPECT_EQ(doc.Get("provider"), nullptr);
  EXPECT_EQ(doc.Get("model"), nullptr);
  EXPECT_EQ(doc.Get("base_url"), nullptr);
}

TEST(AIKey, StoredChoiceWithoutKeyIsShown) {
  aiFixture t;
  // With no APIKey the vault reports no usable credentials but still remembers the choice, and the
  // status route falls back to that.
  ASSERT_TRUE(t.vlt->SetLLM({.Provider = "anthropic", .Model = "m1", .BaseURL = "https://x"}));
  // Health recorded as working does not make a missing key work.
  t.gate->health_ = vault::KeyHealth{}.Record({}, base::Time::Unix(100, 0));
  base::json::Value doc = aiDoc(t.f->authed("GET", "/llm/status"));
  EXPECT_EQ(*doc.Get("configured")->AsBool(), false);
  EXPECT_EQ(doc.Get("provider")->StringView().value_or(""), "anthropic");
  EXPECT_EQ(doc.Get("model")->StringView().value_or(""), "m1");
  EXPECT_EQ(doc.Get("base_url")->StringView().value_or(""), "https://x");
  EXPECT_EQ(*doc.Get("ai_key_working")->AsBool(), false);
  EXPECT_FALSE(t.f->api->aiKeyConfigured());
}

TEST(AIKey, TestWithoutKeyTouchesNothing) {
  aiFixture t;
  EXPECT_EQ(t.f->authed("GET", "/llm/test").status, 405);
  net::Response r = t.f->authed("POST", "/llm/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "no AI key is saved yet -- save one first, then test it\n");
  // The handler returns before it builds an assessor, so no outcome is recorded against the gate's
  // key health.
  EXPECT_EQ(t.gate->records, 0);
}

TEST(AIKey, TestProbesTheFakeProvider) {
  auto ai = testing::FakeAI::Start();
  ASSERT_TRUE(ai) << ai.error().Text();
  aiFixture t;
  // The base URL as the provider's own SDK writes it, with the API version at its end.
  auto storeKey = [&](const std::string& key) {
    return t.store(R"({"provider":"compat","model":"tiny","api_key":")" + key +
                   R"(","base_url":")" + (*ai)->URL() + R"(/v1"})");
  };
  // Storing also installs the assessor in the gate, so the test below marks the health of this
  // very key.
  ASSERT_EQ(storeKey((*ai)->APIKey()).status, 200);
  net::Response r = t.f->authed("POST", "/llm/test");
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Value doc = aiDoc(r);
  EXPECT_EQ(*doc.Get("ok")->AsBool(), true) << r.body;
  // The route shows where the probe went, which is where every review goes.
  EXPECT_EQ(doc.Get("endpoint")->StringView().value_or(""),
            (*ai)->URL() + std::string(testing::kFakeAIChatPath));
  EXPECT_EQ(doc.Get("provider")->StringView().value_or(""), "compat");
  EXPECT_EQ(doc.Get("model")->StringView().value_or(""), "tiny");
  // Zero is allowed, since a probe of a local server can finish within a millisecond.
  EXPECT_GE(*doc.Get("latency_ms")->AsInt64(), 0);
  EXPECT_EQ(doc.Get("error"), nullptr);
  EXPECT_TRUE(t.gate->KeyHealth().Working());
  // The probe closes the loop: its success was recorded in the gate, and with a key stored that is
  // enough for the status route to call the key working.
  EXPECT_TRUE(*aiDoc(t.f->authed("GET", "/llm/status")).Get("ai_key_working")->AsBool());
  // Stops the test here if nothing arrived, because back() on an empty list is undefined.
  ASSERT_FALSE((*ai)->Requests().empty());
  EXPECT_EQ((*ai)->Requests().back().path, testing::kFakeAIChatPath);

  // A wrong key: still 200, the outcome in "ok", the failure recorded on the new key.
  ASSERT_EQ(storeKey("wrong-key").status, 200);
  r = t.f->authed("POST", "/llm/test");
  ASSERT_EQ(r.status, 200) << r.body;
  doc = aiDoc(r);
  EXPECT_EQ(*doc.Get("ok")->AsBool(), false);
  // The time is given for a failed probe too, as a request was really made; it is missing only
  // when no assessor could be built.
  ASSERT_NE(doc.Get("latency_ms"), nullptr);
  EXPECT_FALSE(doc.Get("error")->StringView().value_or("").empty());
  EXPECT_EQ(r.body.find("wrong-key"), std::string::npos);
  // The earlier success must not outlive the key it belonged to: after the failed probe the health
  // has to show the new key's result.
  EXPECT_FALSE(t.gate->KeyHealth().Working());
  EXPECT_FALSE(t.gate->KeyHealth().LastError.empty());
  EXPECT_TRUE(aiLogged(t, "local AI key test failed (provider=compat model=tiny): "));
}

}  // namespace
}  // namespace zelvor::controlapi
