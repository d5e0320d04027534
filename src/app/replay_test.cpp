// Replay mode end to end. A replay promises that nothing reaches a venue: with no cassette at all,
// followed agents' entries on a real venue connection and on a webhook connection are refused
// without a byte reaching either. Then the real binary records a scenario against a fake venue
// and replays it step by step over the control API's test routes, with the venue still listening
// on the recorded host: every report comes back clean, the venue hears nothing, and no tape
// holds a credential used to record it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_test.h"
#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/venue_transport.h"
#include "net/client.h"
#include "testing/fake_bybit.h"
#include "testing/fake_cloud.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "vcr/venuevcr/recording.h"
#include "vcr/venuews/venuews.h"

namespace zelvor::app {
namespace replay_test {

namespace json = base::json;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::ParseForRoad;
using ::zelvor::testing::Answer;

constexpr char kPassphrase[] = "replay test passphrase";
constexpr char kVenueConn[] = "bybit-spot-1";
constexpr char kHookConn[] = "hook-1";
constexpr char kKey[] = "replay-venue-KEY-7731";
constexpr char kSecret[] = "replay-venue-SECRET-5519";
constexpr char kHookToken[] = "replay-hook-TOKEN-2207";

std::string bybitEnvelope(const std::string& result) {
  return R"({"retCode":0,"retMsg":"OK","result":)" + result + "}";
}

// A cloud whose user follows "alpha" on a Bybit spot connection and "beta" on a webhook
// connection, both switched on and acknowledged, and a vault that holds both connections.
class ReplayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    cloud_->SetCredentials("trader@example.com", "pw");
    cloud_->SetAgents(ParseForRoad(R"([{"slug":"alpha","name":"Alpha","is_followed":true},)"
                                   R"({"slug":"beta","name":"Beta","is_followed":true}])"));
    cloud_->SetExecutionConfig(ParseForRoad(base::Sprintf(
        R"([{"agent_slug":"alpha","connection_id":%q,"subscription_id":"sub-a",)"
        R"("broker_type":"bybit_spot","quantity_type":"fixed","quantity_value":0.5},)"
        R"({"agent_slug":"beta","connection_id":%q,"subscription_id":"sub-b",)"
        R"("broker_type":"external_webhook","quantity_type":"fixed","quantity_value":1}])",
        kVenueConn, kHookConn)));
    testing::SetRoadPrice(*cloud_, 100);
    auto v = ::zelvor::testing::ScriptedServer::Start();
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    auto h = ::zelvor::testing::ScriptedServer::Start();
    ASSERT_TRUE(h) << h.error().Text();
    hook_ = std::move(*h);
    hook_->Route("POST", std::string("/hook/") + kHookToken, Answer::JSON(200, "{}"));
  }

  void writeVault(const testing::TempDir& dir) {
    vault::VenueCredentials hook;
    hook.WebhookURL = hook_->URL() + "/hook/" + kHookToken;
    testing::WriteRoadVault(
        dir, kPassphrase,
        {.connections = {{kVenueConn,
                          {.APIKey = kKey, .APISecret = kSecret, .BaseURL = venue_->URL()}},
                         {kHookConn, hook}},
         .acks = {{"alpha", kVenueConn}, {"beta", kHookConn}}});
  }

  std::map<std::string, std::string> env(const testing::TempDir& dir) const {
    auto vars = testing::RoadEnv(dir, cloud_->URL(), kPassphrase);
    vars["ZELVOR_AUTOEXEC_AGENTS"] = "alpha,beta";
    vars["ZELVOR_VENUE_VCR_MODE"] = "replay";
    return vars;
  }

  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
  std::unique_ptr<::zelvor::testing::ScriptedServer> venue_;
  std::unique_ptr<::zelvor::testing::ScriptedServer> hook_;
};

TEST_F(ReplayFixture, WithNoCassetteAnEntryReachesNoVenueAndNoWebhook) {
  testing::TempDir dir;
  writeVault(dir);
  testing::AgentSignalFeed alpha(cloud_.get(), "alpha");
  testing::AgentSignalFeed beta(cloud_.get(), "beta");
  alpha.Add(
      alpha.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90,"take_profit_price":130)"));
  beta.Add(beta.Signal(2, "buy", R"(,"entry_price":100,"stop_loss_price":90)"));

  base::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RunOptions opts;
  opts.root = ctx;
  auto vars = env(dir);
  opts.env = testing::MapEnv({vars.begin(), vars.end()});
  base::Result<void> result;
  std::thread program([&] { result = run(opts); });
  auto log = [&] {
    std::string all;
    for (const std::string& line : logs.Lines()) all += line + "\n";
    return all;
  };
  const bool both = Eventually([&] {
    return testing::SignalLogRow(dir.File("signals.json"), 1).has_value() &&
           testing::SignalLogRow(dir.File("signals.json"), 2).has_value();
  });
  cancel();
  program.join();
  // A replay leaves empty tapes in place at its end; the tests after this one trade live.
  broker::SetVenueReplayOnly(false);
  vcr::venuevcr::Retire(base::Duration{});
  vcr::venuews::Select("", "", "");
  ASSERT_TRUE(both) << log();
  EXPECT_TRUE(result.has_value()) << result.error().Text();

  EXPECT_EQ(venue_->RequestCount(), 0u) << log();
  EXPECT_EQ(hook_->RequestCount(), 0u) << log();
  // The entry got as far as the venue's transport, where the empty replay cassette refused it.
  std::optional<store::SignalEntry> entered = testing::SignalLogRow(dir.File("signals.json"), 1);
  EXPECT_NE(entered->Outcome, "executed");
  EXPECT_THAT(log(), HasSubstr("venue cassette \"\": "));
  std::optional<store::SignalEntry> hooked = testing::SignalLogRow(dir.File("signals.json"), 2);
  EXPECT_NE(hooked->Outcome, "executed");
  EXPECT_THAT(log(), HasSubstr("webhook forwards are not taped, so a replay never sends one"));
  EXPECT_THAT(log(), HasSubstr("  every exchange request is served from a tape; NOTHING reaches"));
}

// The real binary in a recording mode with pinned loops and its boot cassette, driven over the
// control API the way a test script drives it.
class ScriptedReplay : public ReplayFixture {
 protected:
  void SetUp() override {
    ReplayFixture::SetUp();
    // Bybit spot as the connector meets it: BTCUSDT's rules, a wallet, market orders that fill
    // at 100.5 and stops that rest.
    venue_->Route("GET", "/v5/market/instruments-info",
                  Answer::JSON(200, bybitEnvelope(R"({"list":[{"symbol":"BTCUSDT",)"
                                                  R"("status":"Trading","lotSizeFilter":{)"
                                                  R"("basePrecision":"0.0001",)"
                                                  R"("minOrderQty":"0.0001","maxOrderQty":"100",)"
                                                  R"("minOrderAmt":"5"},)"
                                                  R"("priceFilter":{"tickSize":"0.1"}}]})")));
    venue_->Route("GET", "/v5/account/wallet-balance",
                  Answer::JSON(200, bybitEnvelope(R"({"list":[{"accountType":"UNIFIED",)"
                                                  R"("totalWalletBalance":"1000",)"
                                                  R"("totalAvailableBalance":"950","coin":[)"
                                                  R"({"coin":"BTC","walletBalance":"0.5",)"
                                                  R"("borrowAmount":"0"}]}]})")));
    venue_->Route("POST", "/v5/order/create",
                  [this](const net::HandlerContext&, const net::Request& req) {
                    const json::Value body = ParseForRoad(req.body);
                    auto field = [&](const char* key) {
                      const json::Value* v = body.Get(key);
                      return v ? v->AsString().value_or("") : "";
                    };
                    const bool stop = field("orderFilter") == "StopOrder";
                    std::lock_guard lock(mu_);
                    book_.push_back({.id = stop ? "st-1" : base::Sprintf("o-%d", book_.size() + 1),
                                     .link_id = field("orderLinkId"),
                                     .conditional = stop,
                                     .status = stop ? "Untriggered" : "Filled",
                                     .side = field("side"),
                                     .qty = field("qty"),
                                     .avg_price = stop ? "" : "100.5"});
                    net::Response r;
                    r.status = 200;
                    r.headers.Set("Content-Type", "application/json");
                    r.headers.Set("Date", "Wed, 01 May 2024 10:00:00 GMT");
                    r.body = bybitEnvelope(base::Sprintf(R"({"orderId":%q})", book_.back().id));
                    return r;
                  });
    // Each order is read by the id asked; the stop rests.
    venue_->Route(
        "GET", "/v5/order/realtime", [this](const net::HandlerContext& hc, const net::Request&) {
          net::Response r;
          r.status = 200;
          r.headers.Set("Content-Type", "application/json");
          std::lock_guard lock(mu_);
          r.body = bybitEnvelope(::zelvor::testing::BybitSpotRealtimeList(hc.RawQuery(), book_));
          return r;
        });
    // A cloud password of its own, so that a tape holding it would show.
    cloud_->SetCredentials("trader@example.com", kCloudPassword);
  }

  // One run of the script: boot, a pass, a new phase with an entry, and the phase cleared.
  // Returns the two select-cassette answers.
  std::vector<json::Value> script(const std::string& mode, const testing::TempDir& state) {
    cloud_->SetSignals("alpha", ParseForRoad("[]"));
    writeVault(state);
    std::string addr;
    auto vars = env(state);
    vars["PATH"] = "/usr/bin:/bin";
    vars["ZELVOR_PASSWORD"] = kCloudPassword;
    vars["ZELVOR_AUTOEXEC_AGENTS"] = "alpha";
    vars["ZELVOR_VENUE_VCR_MODE"] = mode;
    vars["ZELVOR_VENUE_VCR_DIR"] = tapes_.path();
    vars["ZELVOR_VENUE_VCR_CASSETTE"] = "venue/boot";
    vars["ZELVOR_PIN_BACKGROUND_LOOPS"] = "1";
    vars["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
    auto program = testing::Program::Start(vars);
    std::vector<json::Value> answers;
    if (program == nullptr) {
      ADD_FAILURE() << "the program did not start";
      return answers;
    }
    const bool serving = Eventually([&] {
      addr = testing::ServedControlAPI(program->Stderr());
      return !addr.empty();
    });
    EXPECT_TRUE(serving) << program->Stderr();
    if (!serving) return answers;
    auto token = base::ReadFile(state.File("token"));
    EXPECT_TRUE(token);
    token_ = token.value_or("");
    auto call = [&](std::string body, std::string path) {
      net::Request req;
      req.method = "POST";
      req.url = "http://" + addr + path;
      req.headers.Set("X-Local-Token", token_);
      req.body = std::move(body);
      auto r = net::Client().Do(base::Background(), req);
      EXPECT_TRUE(r) << path << ": " << r.error().Text();
      if (!r) return json::Value();
      EXPECT_EQ(r->status, 200) << path << ": " << r->body << "\n" << program->Stderr();
      return ParseForRoad(r->body);
    };
    // The boot pass has ended once a trigger is taken; the triggered pass runs on the boot tape.
    call("", "/test/poll-trigger");
    answers.push_back(call(R"({"cassette":"venue/script","llm_cassette":"desktop/script"})",
                           "/test/vcr-venue/select-cassette"));
    testing::AgentSignalFeed alpha(cloud_.get(), "alpha");
    alpha.Add(alpha.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90)"));
    EXPECT_EQ(textAt(call("", "/test/poll-trigger"), "status"), "polled");
    answers.push_back(
        call(R"({"cassette":"","llm_cassette":""})", "/test/vcr-venue/select-cassette"));
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(), 0) << program->Stderr();
    log_ = program->Stderr();
    return answers;
  }

  // A failed call answers an empty value: read it as "" rather than through a null member.
  static const json::Value& member(const json::Value& v, const char* key) {
    static const json::Value kNone;
    const json::Value* m = v.Get(key);
    return m == nullptr ? kNone : *m;
  }
  static std::string textAt(const json::Value& v, const char* key) {
    return member(v, key).AsString().value_or("");
  }

  static constexpr char kCloudPassword[] = "cloud-PASS-8842";
  std::mutex mu_;  // guards book_
  std::vector<::zelvor::testing::BybitSpotOrder> book_;
  testing::TempDir tapes_;
  std::string token_;
  std::string log_;
};

TEST_F(ScriptedReplay, ARecordedScenarioReplaysCleanWithoutTouchingTheVenue) {
  testing::TempDir recordState;
  std::vector<json::Value> recorded = script("record", recordState);
  ASSERT_EQ(recorded.size(), 2u);
  std::optional<store::SignalEntry> placed =
      testing::SignalLogRow(recordState.File("signals.json"), 1);
  ASSERT_TRUE(placed) << log_;
  ASSERT_EQ(placed->Outcome, "executed") << placed->Reason << "\n" << log_;
  ASSERT_GE(venue_->RequestsTo("/v5/order/create").size(), 2u) << "the entry and its stop";
  EXPECT_TRUE(member(member(recorded[1], "retired"), "persisted").AsBool().value_or(false));

  // No tape holds what was used to record it: venue key and secret, webhook token, cloud
  // password, control-API token, vault passphrase, any bearer token.
  const std::vector<std::string> secrets = {kKey,        kSecret, kHookToken, kCloudPassword,
                                            kPassphrase, token_,  "Bearer "};
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tapes_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto bytes = base::ReadFile(entry.path().string());
    ASSERT_TRUE(bytes);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(bytes->find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none)
        << entry.path();
  }
  EXPECT_GE(files, 2) << "the venue cassette and the AI tape at least";

  // Replayed from the tapes with the venue still listening where it was recorded.
  venue_->ClearRequests();
  testing::TempDir replayState;
  std::vector<json::Value> replayed = script("replay", replayState);
  ASSERT_EQ(replayed.size(), 2u);
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    const json::Value& a = replayed[i];
    EXPECT_EQ(textAt(a, "status"), "ok") << i;
    const json::Value* retired = a.Get("retired");
    ASSERT_NE(retired, nullptr) << i;
    EXPECT_EQ(textAt(*retired, "cassette"), i == 0 ? "venue/boot" : "venue/script");
    for (const char* key : {"unmatched_requests", "unconsumed_writes", "passthrough_count"}) {
      EXPECT_EQ(member(*retired, key).AsInt64().value_or(-1), 0)
          << i << " " << key << ": " << retired->Dump().value_or("") << "\n"
          << log_;
    }
    const json::Value& market = member(a, "market");
    for (const char* key : {"unmatched_requests", "unconsumed_writes", "passthrough_count"}) {
      EXPECT_EQ(member(market, key).AsInt64().value_or(-1), 0) << i << " market " << key;
    }
    for (const char* key :
         {"llm_unmatched", "llm_unconsumed", "llm_overconsumed", "llm_passthrough"}) {
      EXPECT_EQ(a.Get(key)->AsInt64().value_or(-1), 0) << i << " " << key;
    }
    EXPECT_EQ(member(a, "server_ladder_untaped").AsInt64().value_or(-1), 0) << i;
  }
  EXPECT_EQ(member(member(replayed[1], "retired"), "interactions").AsInt64().value_or(0),
            member(member(recorded[1], "retired"), "interactions").AsInt64().value_or(-1));
  std::optional<store::SignalEntry> again =
      testing::SignalLogRow(replayState.File("signals.json"), 1);
  ASSERT_TRUE(again) << log_;
  EXPECT_EQ(again->Outcome, "executed") << again->Reason << "\n" << log_;
  EXPECT_EQ(venue_->RequestCount(), 0u) << "a replay never reaches the venue\n" << log_;
}

}  // namespace replay_test
}  // namespace zelvor::app
