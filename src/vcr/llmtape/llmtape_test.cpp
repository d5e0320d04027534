/*
 * Checks AI call tapes from the small parts up to the whole trip: sorting request bodies into
 * families, folding paths, choosing a recorded answer, opening and stopping sessions, and the
 * recording control's seam. The matcher tests build a Cassette in memory, while the session tests
 * write and read tape files in a temporary folder. The AITapeFlow tests talk to a fake provider,
 * either through a client tied to the process-wide AI switch or straight through a session's own
 * client. That switch outlives a test, so the fixture clears it after each one. A recording has to
 * be stopped before it is replayed, since Stop is what writes the file.
 */
#include "vcr/llmtape/llmtape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "assess/assessor_internal.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"
#include "llm/swap.h"
#include "testing/fake_ai.h"
#include "testing/temp_dir.h"

namespace zelvor::vcr::llmtape {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Chat bodies as the assessment builds them.
std::string chatBody(std::string_view system, std::string_view user,
                     std::vector<std::string> tools = {}) {
  base::json::Value msgs = base::json::Value::Array();
  // An empty system text leaves the message out instead of adding an empty one. The key check
  // depends on this: with "" the body holds a single user message, which the flow test pins at 90
  // bytes on tape.
  if (!system.empty()) {
    msgs.Push(base::json::Value::Object().Set("role", "system").Set("content", system));
  }
  msgs.Push(base::json::Value::Object().Set("role", "user").Set("content", user));
  base::json::Value body = base::json::Value::Object().Set("model", "gpt-4o").Set("messages", msgs);
  // Without tools the "tools" key is absent altogether, so the family has to come from the
  // prompts.
  if (!tools.empty()) {
    base::json::Value ts = base::json::Value::Array();
    // The names go in under "function" in the order given. The first family case relies on that
    // order: it lists the exit tool before the options tool and still expects options_exit.
    for (auto& t : tools) {
      ts.Push(base::json::Value::Object()
                  .Set("type", "function")
                  .Set("function", base::json::Value::Object().Set("name", t)));
    }
    body.Set("tools", ts);
  }
  return body.Dump().value();
}

// The three bodies below serve both as recorded and as live calls. This one is a key check only
// because it has exactly this user text and no system prompt.
const std::string kProbeBody = chatBody("", "Reply with the single word OK.");
// Carries the exit tool, so the tool name alone settles its family.
const std::string kExitBody =
    chatBody("You are the exit gate.", "BTCUSDT long", {"record_exit_evaluation"});
// Has no tool, so "pre-trade gate" in the system prompt decides, and the user text must not start
// with "Fleet agent".
const std::string kManualBody = chatBody("You are a pre-trade gate.", "Manual entry ETHUSDT");

// Covers the order in which the clues count. A known tool name settles the family before any
// prompt is read, then the system prompt is searched without regard to case, and whatever fits
// nothing is "unknown" rather than an error.
TEST(DesktopLLMFamilyOfTest, ClassifiesByToolsThenPrompts) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Several rows differ from a neighbour in one detail. "Reply with the single word OK." is a
  // probe alone but unknown beside the system prompt "Be brief.", and "pre-trade gate" means
  // manual_verdict unless the trimmed user text begins with "Fleet agent". Two rows take their
  // prompt from the assessor's own constants, so rewording a prompt there so that its family is no
  // longer recognised fails here.
  const std::vector<Case> cases = {
      {"options tool wins over exit tool",
       chatBody("exit gate", "x", {"record_exit_evaluation", "record_options_exit_evaluation"}),
       "options_exit"},
      {"exit tool", chatBody("", "anything", {"record_exit_evaluation"}), "exit_model"},
      {"probe, user text trimmed", chatBody("", "  Reply with the single word OK.\n"), "probe"},
      {"probe needs no system prompt", chatBody("Be brief.", "Reply with the single word OK."),
       "unknown"},
      {"exit gate in any case", chatBody("The EXIT Gate decides.", "x"), "exit_model"},
      {"open position wording",
       chatBody("You are evaluating whether an open position should close.", "x"), "exit_model"},
      {"manual verdict", kManualBody, "manual_verdict"},
      {"fleet agent entry", chatBody("pre-trade gate", "  Fleet agent: buy BTC"),
       "fleet_entry_retired"},
      {"empty system message skipped",
       R"({"messages":[{"role":"system","content":""},{"role":"system","content":"exit gate"}]})",
       "exit_model"},
      {"content not a text", R"({"messages":[{"role":"system","content":[{"text":"exit gate"}]}]})",
       "unknown"},
      {"function not an object",
       R"({"messages":[],"tools":[{"function":"record_exit_evaluation"}]})", "unknown"},
      // Anthropic's shape: the system prompt at the top, tools named directly.
      {"anthropic tool",
       R"({"messages":[{"role":"user","content":"x"}],)"
       R"("tools":[{"name":"record_options_exit_evaluation"}]})",
       "options_exit"},
      {"anthropic system prompt",
       R"({"system":"You are a pre-trade gate.","messages":[{"role":"user","content":"x"}]})",
       "manual_verdict"},
      {"anthropic probe",
       R"({"messages":[{"role":"user","content":"Reply with the single word OK."}]})", "probe"},
      {"system message wins over a top-level system",
       R"({"system":"exit gate","messages":[{"role":"system","content":"pre-trade gate"}]})",
       "manual_verdict"},
      {"top-level system not a text", R"({"system":[{"text":"exit gate"}],"messages":[]})",
       "unknown"},
      {"own strategy, by its opening sentence",
       chatBody(std::string(assess::detail::kOwnSignalSystemPrompt),
                "Signal from the trader's own"),
       "own_strategy"},
      {"own strategy, anthropic",
       R"({"system":"You are an analytical tool that reads a trade signal produced by the )"
       R"(trader's OWN strategy, before it is placed.","messages":[]})",
       "own_strategy"},
      {"the manual review as the assessor writes it",
       chatBody(std::string(assess::detail::kManualSystemPrompt), "Manual entry"),
       "manual_verdict"},
      {"not JSON", "hello", "unknown"},
      {"top-level array", "[1,2]", "unknown"},
      {"empty body", "", "unknown"},
      {"no prompts at all", R"({"model":"x"})", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopLLMFamilyOf(c.body), c.want) << c.name;
  }
}

TEST(DesktopLLMPathTest, DecodesAndFoldsDoubledVersion) {
  // Three things happen to this URL: the host goes, the query "?x=1" goes, and the doubled
  // "/v1/v1/" becomes one "/v1/".
  EXPECT_EQ(desktopLLMPath("http://h/v1/v1/chat/completions?x=1"), "/v1/chat/completions");
  // Paths are compared decoded, so "a%20b" and "a b" count as the same route.
  EXPECT_EQ(desktopLLMPath("http://h/v1/a%20b"), "/v1/a b");
  EXPECT_EQ(desktopLLMPath("http://h/v1/messages"), "/v1/messages");
  EXPECT_EQ(desktopLLMPath("%zz"), "%zz");  // does not parse: the whole text
}

// Builds a recorded interaction with just the fields these tests need. The answer is a label for
// the reader, since Match returns an index and not a response.
Interaction tapeCall(std::string method, std::string url, std::string body, std::string answer) {
  Interaction in;
  in.request.method = std::move(method);
  in.request.url = std::move(url);
  in.request.body = std::move(body);
  in.response.code = 200;
  in.response.status = "200 OK";
  in.response.body = std::move(answer);
  return in;
}

// Builds the live side of a match; method, URL and body are all the matcher reads.
CassetteRequest liveCall(std::string method, std::string url, std::string body) {
  CassetteRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Shows that each family has its own counter. With a tape of exit, probe, exit, the exit calls get
// indexes 0 and 2 and then run out, while the probe at index 1 stays unserved.
TEST(DesktopLLMMatcherTest, ServesEachFamilyInOrderAndNotesCallsBeyondTheTape) {
  Cassette c;
  c.interactions = {tapeCall("POST", "http://ai/v1/chat/completions", kExitBody, "e0"),
                    tapeCall("POST", "http://ai/v1/chat/completions", kProbeBody, "p0"),
                    tapeCall("POST", "http://ai/v1/chat/completions", kExitBody, "e1")};
  DesktopLLMMatcher m(c);
  // Prompts are never compared: a different exit review still takes the next exit recording.
  auto a = m.Match(liveCall("POST", "http://live:9/v1/v1/chat/completions",
                            chatBody("exit gate", "other position")));
  // The live call differs from the recording in host, in the doubled "/v1" and in having no tool.
  // It still matches, because its prompt puts it in exit_model and the folded path and the method
  // agree.
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, 0);
  // The second exit call skips index 1, which belongs to the probe family, and takes index 2.
  EXPECT_EQ(m.Match(liveCall("POST", "http://live:9/v1/chat/completions", kExitBody)).value(), 2);
  // Both exit recordings are used up, so this call is refused. The refusal still counts as a call
  // of the family, which is why the next one is reported as #4 and not as #3 again.
  auto third = m.Match(liveCall("POST", "http://live:9/v1/chat/completions", kExitBody));
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrDesktopLLMOverconsumed));
  EXPECT_EQ(third.error().Text(),
            "desktop LLM replay: one call more than the tape recorded "
            "(exit_model call #3, tape holds 2)");
  auto fourth = m.Match(liveCall("POST", "http://live:9/v1/chat/completions", kExitBody));
  ASSERT_FALSE(fourth);
  EXPECT_THAT(fourth.error().Text(), HasSubstr("(exit_model call #4, tape holds 2)"));

  DesktopLLMReport rep = m.Report();
  EXPECT_EQ(rep.Interactions, 3);
  // Only the probe was left over. The "#1" in its detail line is the position on the tape, whereas
  // the "#3" and "#4" of the overrun lines below count calls within a family.
  EXPECT_EQ(rep.Unconsumed, 1);
  EXPECT_EQ(rep.UnconsumedDetail, std::vector<std::string>{"#1 probe /v1/chat/completions"});
  EXPECT_EQ(rep.Overconsumed, 2);
  EXPECT_EQ(rep.OverconsumedDetail, (std::vector<std::string>{"exit_model call #3, tape holds 2",
                                                              "exit_model call #4, tape holds 2"}));
  EXPECT_EQ(rep.Unmatched, 0);
}

// Covers the refusals that are not overruns: a route that differs from the recording, a family the
// tape does not hold, and two families that are refused even though the tape holds them.
TEST(DesktopLLMMatcherTest, RefusesUnservedFamiliesAndDifferingRoutes) {
  const std::string fleet = chatBody("pre-trade gate", "Fleet agent: buy");
  Cassette c;
  // The fleet and junk entries are here to show that fleet_entry_retired and unknown are never
  // served, even when method, path and body are identical to the recording.
  c.interactions = {tapeCall("POST", "http://ai/v1/messages", kManualBody, "m0"),
                    tapeCall("POST", "http://ai/v1/chat/completions", fleet, "f0"),
                    tapeCall("POST", "http://ai/v1/chat/completions", "junk", "u0")};
  DesktopLLMMatcher m(c);
  struct Case {
    CassetteRequest req;
    std::string note;
  };
  // The wording of a note tells the causes apart. A note ending in "recorded as POST /v1/messages"
  // means a recording was next in line but its route differed; a note with only the family means
  // there was nothing that could be served.
  const std::vector<Case> cases = {
      // The recording was sent to another path: refused, and every retry meets it again.
      {liveCall("POST", "http://ai/v1/chat/completions", kManualBody),
       "POST /v1/chat/completions: family manual_verdict recorded as POST /v1/messages"},
      {liveCall("GET", "http://ai/v1/messages", kManualBody),
       "GET /v1/messages: family manual_verdict recorded as POST /v1/messages"},
      {liveCall("POST", "http://ai/v1/chat/completions", fleet),
       "POST /v1/chat/completions: family fleet_entry_retired"},
      {liveCall("POST", "http://ai/v1/chat/completions", "junk"),
       "POST /v1/chat/completions: family unknown"},
      {liveCall("POST", "http://ai/v1/chat/completions", kProbeBody),
       "POST /v1/chat/completions: family probe"},
  };
  std::vector<std::string> notes;
  // The cases share one matcher, so their order matters: the second manual call is compared with
  // the same recording as the first, because a refused route does not use it up.
  for (const auto& tc : cases) {
    auto got = m.Match(tc.req);
    ASSERT_FALSE(got) << tc.note;
    EXPECT_TRUE(base::Is(got.error(), ErrDesktopLLMUnmatched));
    EXPECT_EQ(got.error().Text(),
              "desktop LLM replay: no recorded call of this family (" + tc.note + ")");
    notes.push_back(tc.note);
  }
  DesktopLLMReport rep = m.Report();
  EXPECT_EQ(rep.Unmatched, 5);
  EXPECT_EQ(rep.UnmatchedDetail, notes);
  // None of the five refusals consumed anything, so all three recordings are still listed,
  // including the two whose families are never served.
  EXPECT_EQ(rep.UnconsumedDetail,
            (std::vector<std::string>{"#0 manual_verdict /v1/messages",
                                      "#1 fleet_entry_retired /v1/chat/completions",
                                      "#2 unknown /v1/chat/completions"}));
  // The right route is still served afterwards.
  EXPECT_EQ(m.Match(liveCall("POST", "http://x/v1/messages", kManualBody)).value(), 0);
}

// Each bad input fails with its own exact text, and the rows also fix the order of the checks. The
// mode "bogus" with a name containing ".." gets the complaint about the name, so names are checked
// before modes, and "/desktop/a" is refused as not relative before the "desktop/" prefix is looked
// at.
TEST(OpenDesktopLLMCassetteTest, RefusesBadNamesAndModes) {
  testing::TempDir dir;
  struct Case {
    std::string mode;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"record", "", "desktop LLM cassette name is required"},
      {"bogus", "desktop/../../etc/x",
       "desktop LLM cassette name \"desktop/../../etc/x\" must "
       "not contain .."},
      {"replay", "../x", "desktop LLM cassette name \"../x\" must not contain .."},
      {"record", "venue/a", "desktop LLM record writes only under desktop/ (got \"venue/a\")"},
      {"Record", "desktop/a",
       "desktop LLM VCR mode must be \"record\" or \"replay\", got \"Record\""},
      {"record", "/desktop/a",
       "desktop LLM cassette name \"/desktop/a\" must be a relative path without NUL or "
       "backslash"},
  };
  for (const auto& c : cases) {
    auto got = OpenDesktopLLMCassette(c.mode, dir.path(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The refusals come before any disk work, so not even the "desktop" subfolder has been created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenDesktopLLMCassetteTest, ReplayOfMissingOrDamagedTapeFailsClearly) {
  testing::TempDir dir;
  auto missing = OpenDesktopLLMCassette("replay", dir.path(), "desktop/none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("desktop LLM replay: no tape \"desktop/none\": "));
  // The cause stays reachable through the added text, so a caller can tell a missing tape from a
  // damaged one without reading the message.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  struct Case {
    std::string bytes;
    std::string want;
  };
  // The rows break at different depths: YAML that does not parse, a sound file with format version
  // 3, and a version 2 file whose request is a number instead of a mapping.
  const std::vector<Case> cases = {
      {"---\nversion: 2\ninteractions: [\n", "desktop LLM replay: no tape \"damaged\": "},
      {"---\nversion: 3\ninteractions: []\n", "cassette format version 3 is not supported"},
      {"---\nversion: 2\ninteractions:\n  - id: 0\n    request: 7\n",
       "desktop LLM replay: no tape \"damaged\": "},
  };
  // Each round overwrites the same file. Its name lacks the "desktop/" prefix, which is allowed
  // because only recording insists on it.
  for (const auto& c : cases) {
    dir.Write("damaged.yaml", c.bytes);
    auto got = OpenDesktopLLMCassette("replay", dir.path(), "damaged");
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.bytes;
  }
}

// Stops one recording from four threads at once. None may fail, and the tape must come out as one
// whole file even though no call was made.
TEST(OpenDesktopLLMCassetteTest, RecordThatCapturedNothingWritesAnEmptyTapeOnce) {
  testing::TempDir dir;
  auto open = OpenDesktopLLMCassette("record", dir.path(), "desktop/empty");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->client.timeout(), 60 * base::Second);
  std::vector<std::thread> stops;
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them. The index is captured by value for the same reason: the loop variable goes on
  // changing.
  std::vector<DesktopLLMReport> reports(4);
  for (int i = 0; i < 4; ++i) {
    stops.emplace_back([&, i] {
      auto [rep, err] = open->session->Stop();
      EXPECT_FALSE(err) << err.Text();
      reports[static_cast<std::size_t>(i)] = rep;
    });
  }
  for (auto& t : stops) t.join();
  // With nothing captured, the report of the stop that saved and those of the later stops look the
  // same, so the test need not know which thread came first.
  for (const auto& rep : reports) {
    EXPECT_EQ(base::json::Marshal(rep).value(),
              R"({"cassette":"desktop/empty","mode":"record","interactions":0,)"
              R"("llm_unconsumed":0,"llm_overconsumed":0,"llm_unmatched":0,"llm_passthrough":0})");
  }
  // An empty list is written out as "[]", so the file is still a complete version 2 tape.
  EXPECT_EQ(dir.Read("desktop/empty.yaml"), "---\nversion: 2\ninteractions:\n  []\n");
}

// Records an AI conversation over loopback through the AI transport switch, then replays it
// with the provider gone.
class AITapeFlow : public ::testing::Test {
 protected:
  // Starts the provider but leaves url_ to each test. The address is kept as a separate string
  // because call() still builds URLs from it after ai_ has been reset.
  void SetUp() override {
    auto ai = testing::FakeAI::Start({.api_key = "sk-live-SECRET-123"});
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
  }
  // Takes any tape out of the process-wide switch, also when an assertion ended the test early;
  // otherwise the next test's calls would go to this test's tape.
  void TearDown() override { llm::SwapActiveHTTPClient(std::nullopt); }

  // Sends one chat call as the assessment would, with the key in the Authorization header. The
  // target is whatever the switch holds at that moment, so the same helper serves live, recorded
  // and replayed calls.
  base::Result<net::Response> call(const std::string& body) {
    net::Request req;
    req.method = "POST";
    req.url = url_ + "/v1/chat/completions";
    req.body = body;
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Authorization", "Bearer sk-live-SECRET-123");
    return assessor_.Do(base::Context(), std::move(req));
  }

  std::unique_ptr<testing::FakeAI> ai_;
  std::string url_;
  testing::TempDir dir_;
  // The assessor's client: every AI call goes through the process-wide switch.
  net::Client assessor_ = llm::NewSwappableHTTPClient(nullptr);
  Tapes tapes_;
};

// Replaces what changes from run to run, namely durations, the Date header and the provider's host
// and port, so that the rest of a tape can be compared byte for byte.
std::string normaliseVolatile(std::string text, const std::string& hostPort) {
  static const base::Regexp kDuration = base::Regexp::MustCompile("duration: [^\n]+");
  static const base::Regexp kDate =
      base::Regexp::MustCompile("- [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} [^\n]+GMT");
  text = kDuration.ReplaceAllLiteral(text, "duration: D");
  text = kDate.ReplaceAllLiteral(text, "- DATE");
  return base::ReplaceAll(text, hostPort, "HOST");
}

// Follows one tape through its life: record two calls, check the exact file, stop the provider,
// and replay. The replay asks in the opposite order, exit review first, to show that the order
// matters only within a family.
TEST_F(AITapeFlow, RecordsRedactedAndReplaysWithTheProviderStopped) {
  url_ = ai_->URL();
  testing::Answer exitAnswer = testing::Answer::JSON(
      200, R"({"id":"c-2","receipt_email":"me@example.com","choices":[{"message":)"
           R"({"content":"hold"}}]})");
  // This header and the cookie give the redaction something to find outside the body as well.
  exitAnswer.headers.Add("X-Ratelimit-Remaining", "41");
  exitAnswer.headers.Add("Set-Cookie", "__cf_bm=tok-9; Path=/; Secure");

  // Record: the key check, then an exit review.
  auto rec = tapes_.Open("record", dir_.path(), "desktop/flow");
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(tapes_.SwapActive(rec->client)(base::Second), 0);
  ai_->AnswerChat(
      testing::Answer::JSON(200, R"({"id":"c-1","choices":[{"message":{"content":"OK"}}]})"));
  auto probe = call(kProbeBody);
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->status, 200);
  ai_->AnswerChat(exitAnswer);
  auto exitReview = call(kExitBody);
  ASSERT_TRUE(exitReview) << exitReview.error().Text();
  // The assessment sees the provider's answer unredacted.
  EXPECT_THAT(exitReview->body, HasSubstr("me@example.com"));
  // Both calls really reached the provider; recording passes them on rather than answering them.
  EXPECT_EQ(ai_->Requests().size(), 2U);
  // The tape's client leaves the switch before Stop, so no further assessor call can enter the
  // session while its tape is being saved.
  EXPECT_EQ(tapes_.SwapActive(std::nullopt)(base::Second), 0);
  auto [recRep, recErr] = rec->session->Stop();
  ASSERT_FALSE(recErr) << recErr.Text();
  // In record mode the two captured calls are reported as pass-through, while Interactions stays 0
  // because it belongs to replay.
  EXPECT_EQ(recRep.Passthrough, 2);
  EXPECT_EQ(recRep.Interactions, 0);

  const std::string file = dir_.Read("desktop/flow.yaml");
  EXPECT_THAT(file, Not(HasSubstr("SECRET")));
  EXPECT_THAT(file, Not(HasSubstr("me@example.com")));
  EXPECT_THAT(file, Not(HasSubstr("tok-9")));
  const std::string hostPort = url_.substr(std::string("http://").size());
  // The second response shows what redaction does to a body. Its keys come out in sorted order and
  // the address is masked, yet content_length stays at the 88 bytes the provider sent, although
  // the stored text is 84 bytes long. The first response held nothing to mask and keeps its
  // original order, "id" before "choices".
  EXPECT_EQ(normaliseVolatile(file, hostPort), R"(---
version: 2
interactions:
  - id: 0
    request:
      proto: HTTP/1.1
      proto_major: 1
      proto_minor: 1
      content_length: 90
      host: HOST
      body: "{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"user\",\"content\":\"Reply with the single word OK.\"}]}"
      headers:
        Authorization:
          - "[REDACTED]"
        Content-Type:
          - application/json
      url: http://HOST/v1/chat/completions
      method: POST
    response:
      proto: HTTP/1.1
      proto_major: 1
      proto_minor: 1
      content_length: 53
      body: "{\"id\":\"c-1\",\"choices\":[{\"message\":{\"content\":\"OK\"}}]}"
      headers:
        Content-Length:
          - 53
        Content-Type:
          - application/json
        Date:
          - DATE
      status: 200 OK
      code: 200
      duration: D
  - id: 1
    request:
      proto: HTTP/1.1
      proto_major: 1
      proto_minor: 1
      content_length: 200
      host: HOST
      body: "{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"system\",\"content\":\"You are the exit gate.\"},{\"role\":\"user\",\"content\":\"BTCUSDT long\"}],\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"record_exit_evaluation\"}}]}"
      headers:
        Authorization:
          - "[REDACTED]"
        Content-Type:
          - application/json
      url: http://HOST/v1/chat/completions
      method: POST
    response:
      proto: HTTP/1.1
      proto_major: 1
      proto_minor: 1
      content_length: 88
      body: "{\"choices\":[{\"message\":{\"content\":\"hold\"}}],\"id\":\"c-2\",\"receipt_email\":\"[REDACTED]\"}"
      headers:
        Content-Length:
          - 88
        Content-Type:
          - application/json
        Date:
          - DATE
        Set-Cookie:
          - __cf_bm=[REDACTED]; Path=/; HttpOnly
        X-Ratelimit-Remaining:
          - "[REDACTED]"
      status: 200 OK
      code: 200
      duration: D
)");

  // Replay with the provider gone: the same answers, in family order.
  ASSERT_TRUE(ai_->Server().Shutdown(base::Second));
  ai_.reset();
  auto rep = tapes_.Open("replay", dir_.path(), "desktop/flow");
  ASSERT_TRUE(rep) << rep.error().Text();
  tapes_.SwapActive(rep->client);
  // A different symbol and prompt from the recorded exit review, but the same tool, so it takes
  // the recorded exit answer.
  auto exitAgain = call(chatBody("exit gate", "ETHUSDT short", {"record_exit_evaluation"}));
  ASSERT_TRUE(exitAgain) << exitAgain.error().Text();
  EXPECT_EQ(exitAgain->status, 200);
  // Replay can only return what the tape holds, so the address that the live call showed in clear
  // is masked here.
  EXPECT_EQ(
      exitAgain->body,
      R"({"choices":[{"message":{"content":"hold"}}],"id":"c-2","receipt_email":"[REDACTED]"})");
  EXPECT_EQ(exitAgain->headers.Get("X-Ratelimit-Remaining"), "[REDACTED]");
  auto probeAgain = call(kProbeBody);
  ASSERT_TRUE(probeAgain) << probeAgain.error().Text();
  EXPECT_EQ(probeAgain->body, R"({"id":"c-1","choices":[{"message":{"content":"OK"}}]})");
  // A call the tape does not hold fails with the matcher's text, and nothing goes out.
  auto extra = call(kProbeBody);
  ASSERT_FALSE(extra);
  // The matcher's error passes through the client with its identity intact. The text is checked as
  // a substring, which leaves room for anything put around it.
  EXPECT_TRUE(base::Is(extra.error(), ErrDesktopLLMOverconsumed));
  EXPECT_THAT(extra.error().Text(),
              HasSubstr("desktop LLM replay: one call more than the tape recorded "
                        "(probe call #2, tape holds 1)"));
  auto missing = call(kManualBody);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              HasSubstr("desktop LLM replay: no recorded call of this family "
                        "(POST /v1/chat/completions: family manual_verdict)"));
  tapes_.SwapActive(std::nullopt);
  auto [replayRep, replayErr] = rep->session->Stop();
  ASSERT_FALSE(replayErr) << replayErr.Text();
  // The refused probe and the refused manual review are counted under different headings. Detail
  // lists appear only when they have entries, hence no list for the unconsumed calls.
  EXPECT_EQ(base::json::Marshal(replayRep).value(),
            R"({"cassette":"desktop/flow","mode":"replay","interactions":2,"llm_unconsumed":0,)"
            R"("llm_overconsumed":1,"overconsumed_detail":["probe call #2, tape holds 1"],)"
            R"("llm_unmatched":1,"unmatched_detail":["POST /v1/chat/completions: family )"
            R"(manual_verdict"],"llm_passthrough":0})");
  // The figures are given once: a second Stop names the tape and mode but reports 0 interactions
  // where the first reported 2.
  auto again = rep->session->Stop();
  EXPECT_EQ(base::json::Marshal(again.first).value(),
            R"({"cassette":"desktop/flow","mode":"replay","interactions":0,"llm_unconsumed":0,)"
            R"("llm_overconsumed":0,"llm_unmatched":0,"llm_passthrough":0})");
}

// Covers the other way a key travels, in an "x-api-key" header instead of Authorization. The call
// uses the session's client directly, so the process-wide switch plays no part.
TEST_F(AITapeFlow, AnthropicKeyHeaderNeverReachesTheTape) {
  url_ = ai_->URL();
  ai_->AnswerMessages(
      testing::Answer::JSON(200, testing::AnthropicMessageBody({testing::FakeAITextBlock("OK")})));
  auto rec = OpenDesktopLLMCassette("record", dir_.path(), "desktop/anthropic");
  ASSERT_TRUE(rec) << rec.error().Text();
  net::Request req;
  req.method = "POST";
  req.url = url_ + "/v1/messages";
  req.body =
      R"({"model":"claude","messages":[{"role":"user","content":"Reply with the single word OK."}]})";
  req.headers.Add("x-api-key", "sk-live-SECRET-123");
  req.headers.Add("anthropic-version", "2023-06-01");
  auto got = rec->client.Do(base::Context(), req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  ASSERT_FALSE(rec->session->Stop().second);
  const std::string file = dir_.Read("desktop/anthropic.yaml");
  EXPECT_THAT(file, Not(HasSubstr("SECRET")));
  // The header was sent in lower case but is stored in canonical form, so the check looks for
  // "X-Api-Key".
  EXPECT_THAT(file, HasSubstr("X-Api-Key:\n          - \"[REDACTED]\"\n"));
}

// The recording control drives the tapes through the seam start-up installs.
TEST_F(AITapeFlow, RecordingControlSwapsTapesThroughTheSeam) {
  url_ = ai_->URL();
  int takes = 0;
  // Every reading of the counter gives the next number, so the reports below reveal which reading
  // they contain. The callback refers to the local variable takes, so the seam is cleared before
  // the test returns.
  venuevcr::SetLLMTapes(std::make_shared<Tapes>([&takes] { return std::int64_t{++takes}; }));
  auto [first, firstErr] =
      venuevcr::swapLLMTapeDraining("record", dir_.path(), "desktop/ctl", base::Second);
  ASSERT_FALSE(firstErr) << firstErr.Text();
  EXPECT_EQ(first.Passthrough, 1);  // the live calls before the first tape
  ASSERT_TRUE(call(kProbeBody));
  // The mode never changes within a process; the tape is saved when it is retired.
  auto [rec, recErr] = venuevcr::swapLLMTapeDraining("record", "", "", base::Second);
  // This swap named no new tape, so it only retired "desktop/ctl", and the next swap finds no tape
  // to stop.
  ASSERT_FALSE(recErr) << recErr.Text();
  EXPECT_EQ(rec.Cassette, "desktop/ctl");
  EXPECT_EQ(rec.Passthrough, 1 + 2);  // one call captured, plus the count of live calls
  auto [none, noneErr] =
      venuevcr::swapLLMTapeDraining("replay", dir_.path(), "desktop/ctl", base::Second);
  ASSERT_FALSE(noneErr) << noneErr.Text();
  // No tape was active before this swap, so the figure is the third reading of the counter alone.
  EXPECT_EQ(none.Passthrough, 3);
  ai_.reset();
  auto replayed = call(kProbeBody);
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(replayed->status, 200);
  // An empty mode and name end the replay without opening another tape. The report shows the
  // single recorded probe as served.
  auto [done, doneErr] = venuevcr::swapLLMTapeDraining("", "", "", base::Second);
  ASSERT_FALSE(doneErr) << doneErr.Text();
  EXPECT_EQ(done.Mode, "replay");
  EXPECT_EQ(done.Interactions, 1);
  EXPECT_EQ(done.Unconsumed, 0);
  venuevcr::SetLLMTapes(nullptr);
}

}  // namespace
}  // namespace zelvor::vcr::llmtape
