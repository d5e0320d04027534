/*
 * Exercises the relay mailbox client over local servers, from the exact bytes of a request to the
 * decoded answer. The fixture tests script single answers on a FakeCloud and then inspect the
 * requests it recorded, which pins paths, bodies, headers, error kinds and token rotation. The
 * record tests need no server and check the JSON alone. The last test runs a pairing and a command
 * through a small stateful mailbox, where each step depends on what the earlier calls changed.
 */
#include "zelvor/relay_mailbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "net/url.h"
#include "testing/fake_cloud.h"
#include "testing/scripted_server.h"

namespace zelvor::zelvor {
namespace relay_mailbox_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;
using ::zelvor::testing::RecordedRequest;
using ::zelvor::testing::ScriptedServer;

// Passed on as data(), which works because the view covers a whole literal and is therefore
// followed by a terminating zero.
constexpr std::string_view kAck = R"({"accepted":true})";
// The length is given because the content starts with a zero byte; without it the string would be
// empty. The count is 3 escaped bytes, a space, 6 letters and a final zero, so 11.
const std::string kBinary("\x00\xff\x10 sealed\x00", 11);

std::string b64(std::string_view s) { return base::base64::StdEncoding.EncodeToString(s); }

// Gives each test its own cloud and a client that already holds valid tokens, so a test that needs
// an expired or missing session has to arrange that itself.
class RelayMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = FakeCloud::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use cloud_ and
    // mailbox_ without checking them.
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = NewClient(cloud_->URL());
    auto t = cloud_->IssueTokens();
    client_->SetTokens(t.access, t.refresh);
    mailbox_ = std::make_unique<RelayMailbox>(client_);
  }

  // The one request that reached path (as sent, without the query).
  RecordedRequest only(std::string_view path) {
    auto reqs = cloud_->RequestsTo(path);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The empty record below then keeps a missing request from indexing an empty list.
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? RecordedRequest{} : reqs[0];
  }
  // Asks the cloud at the time of the call, so after a rotation it gives the new token and not the
  // one from SetUp.
  std::string bearer() const { return "Bearer " + cloud_->Tokens().access; }

  // Declared before the client and the mailbox, so it is destroyed after both.
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<RelayMailbox> mailbox_;
  base::Context ctx_ = base::Background();
};

// ---- requests ----

TEST_F(RelayMailboxTest, EachOperationSendsItsMethodPathQueryAndBody) {
  // Holds characters that would break an unescaped query: "&" would start a new parameter and the
  // space would end the request target. In a query the space becomes "+".
  const std::string device = "dev&x=1 y/z";
  const std::string escaped = "dev%26x%3D1+y%2Fz";
  struct Case {
    std::string name;
    std::string method, path;  // path as sent
    std::string query, body;   // expected; empty body: none
    std::function<base::Result<void>()> call;
  };
  // The operations return different result types; dropping the value and keeping the error lets
  // all of them fit the one signature in Case.
  auto ok = [](auto r) -> base::Result<void> {
    if (!r) return base::Unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"pending pairs", "GET", "/api/v1/desktop-relay/pair/pending", "device_id=" + escaped, "",
       [&] { return ok(mailbox_->RelayPendingPairs(ctx_, device)); }},
      {"pairs", "GET", "/api/v1/desktop-relay/pairs", "device_id=" + escaped, "",
       [&] { return ok(mailbox_->RelayPairs(ctx_, device)); }},
      {"collect commands", "GET", "/api/v1/desktop-relay/commands", "device_id=" + escaped, "",
       [&] { return ok(mailbox_->RelayCollectCommands(ctx_, device)); }},
      {"confirm pair", "POST", "/api/v1/desktop-relay/pair/confirm", "",
       R"({"device_id":"dev\u0026x=1 y/z","pair_id":"p/1"})",
       [&] { return ok(mailbox_->RelayConfirmPair(ctx_, device, "p/1")); }},
      {"revoke pair", "DELETE", "/api/v1/desktop-relay/pair/p%2F1%3Fx", "", "",
       [&] { return ok(mailbox_->RelayRevokePair(ctx_, "p/1?x")); }},
      {"post result", "POST", "/api/v1/desktop-relay/commands/cmd%2F7/result", "",
       R"({"device_id":"dev\u0026x=1 y/z","result_ciphertext":")" + b64(kBinary) + R"("})",
       [&] { return ok(mailbox_->RelayPostResult(ctx_, device, "cmd/7", kBinary)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, only() could count requests left over from an earlier case.
    cloud_->ClearRequests();
    // An empty object is a valid answer for every operation here, because missing keys leave the
    // response at its defaults.
    cloud_->SetAnswer(c.method, c.path, Answer::JSON(200, "{}"));
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().Text();
    RecordedRequest req = only(c.path);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.headers.Get("Authorization"), bearer());
    // An empty expected body stands for no body at all, and then no Content-Type may be sent
    // either.
    EXPECT_EQ(req.headers.Get("Content-Type"), c.body.empty() ? "" : "application/json");
    // The escaped device id reads back as the very id.
    if (!c.query.empty()) {
      auto q = net::ParseQuery(req.query);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Get("device_id"), device);
    }
  }
}

// Covers both operations that put an id into the path. The message is compared in full, so it also
// shows which kind of id was refused.
TEST_F(RelayMailboxTest, AnIdThatWouldNameAnotherPathIsRefusedBeforeSending) {
  for (std::string_view id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    auto revoke = mailbox_->RelayRevokePair(ctx_, id);
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error().Text(), base::Sprintf("relay mailbox: invalid pair id %q", id));
    auto post = mailbox_->RelayPostResult(ctx_, "dev", id, "x");
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().Text(), base::Sprintf("relay mailbox: invalid command id %q", id));
  }
  // Six calls were made, two for each of the three ids, and none may have reached the server.
  EXPECT_EQ(cloud_->Requests().size(), 0u);
  // Dots inside an id are an ordinary id.
  cloud_->SetAnswer("DELETE", "/api/v1/desktop-relay/pair/...", Answer::JSON(200, kAck.data()));
  EXPECT_TRUE(mailbox_->RelayRevokePair(ctx_, "..."));
}

// ---- answers ----

TEST_F(RelayMailboxTest, PairsAndCommandsAreDecodedWithTheirBytes) {
  // 65 bytes are 21 groups of three and 2 left over, so their Base64 text is 88 characters long
  // and ends in one "=". This makes the padding part of what is decoded.
  const std::string ecdh(65, '\x04'), ecdsa = std::string(1, '\x04') + std::string(64, '\x7f');
  // The second pair has no proof and no label, and carries a key the record does not know. All
  // three must be accepted without failing the list.
  cloud_->SetAnswer(
      "GET", "/api/v1/desktop-relay/pair/pending",
      Answer::JSON(200, R"({"pairs":[{"id":"p1","device_id":"dev","phone_ecdh_pub":")" + b64(ecdh) +
                            R"(","phone_ecdsa_pub":")" + b64(ecdsa) + R"(","proof":")" +
                            b64(kBinary) +
                            R"(","status":"pending","label":"Ana's phone",)"
                            R"("created_at":"2025-03-01T09:30:00.5+01:00"},)"
                            R"({"id":"p2","device_id":"dev","phone_ecdh_pub":"",)"
                            R"("phone_ecdsa_pub":"","status":"pending",)"
                            R"("created_at":"2025-03-01T09:31:00Z","extra":1}],"total":2})"));
  auto pairs = mailbox_->RelayPendingPairs(ctx_, "dev");
  ASSERT_TRUE(pairs) << pairs.error().Text();
  EXPECT_EQ(pairs->Total, 2);
  ASSERT_EQ(pairs->Pairs.size(), 2u);
  const RelayPair& p = pairs->Pairs[0];
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.DeviceID, "dev");
  EXPECT_EQ(p.PhoneECDHPub, ecdh);
  EXPECT_EQ(p.PhoneECDSAPub, ecdsa);
  EXPECT_EQ(p.Proof, kBinary);
  EXPECT_EQ(p.Status, "pending");
  EXPECT_EQ(p.Label, "Ana's phone");
  // 09:30:00.5 at an offset of +01:00 is 08:30:00.5 in UTC; both the offset and the fraction have
  // to survive decoding.
  EXPECT_EQ(p.CreatedAt.UTC().Format(base::kRFC3339Nano), "2025-03-01T08:30:00.5Z");
  EXPECT_TRUE(pairs->Pairs[1].Proof.empty());
  EXPECT_TRUE(pairs->Pairs[1].PhoneECDHPub.empty());
  EXPECT_TRUE(pairs->Pairs[1].Label.empty());

  cloud_->SetAnswer("GET", "/api/v1/desktop-relay/commands",
                    Answer::JSON(200, R"({"commands":[{"id":"c1","pair_id":"p1","ciphertext":")" +
                                          b64(kBinary) + R"(","signature":")" + b64("sig") +
                                          R"(","created_at":"2025-03-01T09:30:00Z",)"
                                          R"("expires_at":"2025-03-01T09:35:00Z"}],"total":1})"));
  auto cmds = mailbox_->RelayCollectCommands(ctx_, "dev");
  ASSERT_TRUE(cmds) << cmds.error().Text();
  EXPECT_EQ(cmds->Total, 1);
  ASSERT_EQ(cmds->Commands.size(), 1u);
  EXPECT_EQ(cmds->Commands[0].ID, "c1");
  EXPECT_EQ(cmds->Commands[0].PairID, "p1");
  EXPECT_EQ(cmds->Commands[0].Ciphertext, kBinary);
  EXPECT_EQ(cmds->Commands[0].Signature, "sig");
  // From 09:30 to 09:35, which checks both timestamps at once.
  EXPECT_EQ(cmds->Commands[0].ExpiresAt.Sub(cmds->Commands[0].CreatedAt), 5 * base::Minute);

  cloud_->SetAnswer("POST", "/api/v1/desktop-relay/pair/confirm",
                    Answer::JSON(200, R"({"accepted":false,"reason":"pair expired"})"));
  auto ack = mailbox_->RelayConfirmPair(ctx_, "dev", "p1");
  // A refusal by the service is still a successful call: the result holds a value, and the refusal
  // is in Accepted and Reason.
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_FALSE(ack->Accepted);
  EXPECT_EQ(ack->Reason, "pair expired");
}

// Works on the records alone, first against literal JSON text, then by writing and reading back
// several byte strings.
TEST(RelayRecordsTest, ByteFieldsRoundTripExactlyAndAnEmptyProofIsLeftOut) {
  // Label is not set and so stays empty. 1740821400 seconds is 2025-03-01T09:30:00Z, the time
  // expected in the text below.
  RelayPair pair{.ID = "p1",
                 .DeviceID = "dev",
                 .PhoneECDHPub = Bytes(kBinary),
                 .PhoneECDSAPub = Bytes(""),
                 .Proof = Bytes(""),
                 .Status = "pending",
                 .CreatedAt = base::Time::Unix(1740821400, 0)};
  auto text = json::Marshal(pair);
  ASSERT_TRUE(text) << text.error().Text();
  // Compared as exact text, so key order counts. The empty signature key is present as "", while
  // the empty proof and label have no key at all.
  EXPECT_EQ(*text, R"({"id":"p1","device_id":"dev","phone_ecdh_pub":")" + b64(kBinary) +
                       R"(","phone_ecdsa_pub":"","status":"pending",)"
                       R"("created_at":"2025-03-01T09:30:00Z"})");
  auto back = json::Unmarshal<RelayPair>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->PhoneECDHPub, kBinary);
  EXPECT_TRUE(back->PhoneECDSAPub.empty());
  EXPECT_TRUE(back->Proof.empty());

  // Every byte value, the empty one included, comes back as it went.
  for (const std::string& bytes :
       {std::string(), std::string(1, '\0'), kBinary, std::string(300, '\xfe')}) {
    // The inputs cover each padding case: 1 byte ends in "==", the 11 bytes of kBinary in "=", and
    // 300 bytes give 400 characters with none. The run of fe bytes encodes as "/v7+" repeated,
    // which uses the two characters where the standard alphabet differs from the URL one.
    pair.Proof = Bytes(bytes);
    pair.Label = "l";
    auto t = json::Marshal(pair);
    ASSERT_TRUE(t);
    // The key must be there exactly when the proof is not empty, so both directions are checked in
    // one comparison.
    EXPECT_EQ(t->find(R"("proof")") != std::string::npos, !bytes.empty());
    auto p = json::Unmarshal<RelayPair>(*t);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Proof, bytes);
    EXPECT_EQ(p->Label, "l");

    // Unlike a proof, these two fields have no omit rule, so the empty round sends them as "" and
    // reads them back.
    RelayCommand cmd{.ID = "c", .Ciphertext = Bytes(bytes), .Signature = Bytes(bytes)};
    auto c = json::Unmarshal<RelayCommand>(*json::Marshal(cmd));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Ciphertext, bytes);
    EXPECT_EQ(c->Signature, bytes);

    auto r = json::Unmarshal<RelayResultRequest>(
        *json::Marshal(RelayResultRequest{"dev", Bytes(bytes)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ResultCiphertext, bytes);
  }
  EXPECT_EQ(*json::Marshal(RelayAck{true, ""}), R"({"accepted":true})");
  EXPECT_EQ(*json::Marshal(RelayAck{false, "no"}), R"({"accepted":false,"reason":"no"})");
}

// ---- failures ----

TEST_F(RelayMailboxTest, FailuresKeepTheirKindAndGiveNoAnswer) {
  const std::string path = "/api/v1/desktop-relay/pairs";
  // check receives the error and not the result, because every case is required to fail before it
  // is called.
  struct Case {
    std::string name;
    Answer answer;
    std::function<void(const base::Error&)> check;
  };
  const std::vector<Case> cases = {
      {"unauthorized after one rotation", Answer::JSON(401, R"({"detail":"no"})"),
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrUnauthorized)) << e.Text(); }},
      {"not found", Answer::JSON(404, R"({"detail":"relay disabled"})"),
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrNotFound)) << e.Text(); }},
      {"service failure", Answer::Text(503, " busy \n"),
       [](const base::Error& e) {
         const StatusError* s = base::As<StatusError>(e);
         // Leaves only this lambda when it fails, which is enough to protect the two reads of s
         // below.
         ASSERT_NE(s, nullptr) << e.Text();
         EXPECT_EQ(s->Status, 503);
         // The answer was " busy \n", so the body is expected with its outer whitespace removed.
         EXPECT_EQ(s->Body, "busy");
       }},
      {"not JSON", Answer::JSON(200, "<html>"),
       [](const base::Error& e) {
         EXPECT_NE(e.Text().find("decode response"), std::string::npos) << e.Text();
       }},
      {"a list that is not a list", Answer::JSON(200, R"({"pairs":{"id":"p"}})"),
       [](const base::Error& e) {
         EXPECT_NE(e.Text().find("decode response"), std::string::npos) << e.Text();
       }},
      {"a key that is not Base64", Answer::JSON(200, R"({"pairs":[{"phone_ecdh_pub":"no!"}]})"),
       [](const base::Error& e) {
         EXPECT_NE(e.Text().find("decode response"), std::string::npos) << e.Text();
         // "no!" is refused in Bytes::UnmarshalText, inside a pair, inside a list. The codec's
         // error must still be found by type through all those layers.
         EXPECT_NE(base::As<base::base64::CorruptInputError>(e), nullptr) << e.Text();
       }},
      {"a time that is not a time",
       Answer::JSON(200, R"({"pairs":[{"id":"p","created_at":"yesterday"}]})"),
       [](const base::Error& e) {
         EXPECT_NE(e.Text().find("decode response"), std::string::npos) << e.Text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->SetAnswer("GET", path, c.answer);
    auto r = mailbox_->RelayPairs(ctx_, "dev");
    ASSERT_FALSE(r);
    c.check(r.error());
    // Every failure, whatever its kind, names the method and the target with its query, here "GET
    // /api/v1/desktop-relay/pairs?device_id=dev".
    EXPECT_NE(r.error().Text().find("GET " + path + "?device_id=dev"), std::string::npos)
        << r.error().Text();
  }

  // A POST whose connection drops is a transport failure and is not sent twice.
  cloud_->ClearRequests();
  cloud_->DropNext("POST", "/api/v1/desktop-relay/pair/confirm");
  auto confirm = mailbox_->RelayConfirmPair(ctx_, "dev", "p1");
  ASSERT_FALSE(confirm);
  EXPECT_TRUE(base::Is(confirm.error(), ErrTransport)) << confirm.error().Text();
  // After a dropped connection the client cannot know whether the service acted on the
  // confirmation, so it must report the failure and not repeat the request.
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/desktop-relay/pair/confirm"), 1u);
}

TEST_F(RelayMailboxTest, ARefusedTokenIsRotatedOnceAndTheDeleteSentAgainWithoutABody) {
  const std::string path = "/api/v1/desktop-relay/pair/p1";
  cloud_->SetAnswer("DELETE", path, Answer::JSON(200, R"({"accepted":true,"reason":"gone"})"));
  // Expired on the cloud's side only; the client still believes its token is good, so the first
  // DELETE is sent and refused.
  cloud_->ExpireAccessToken();
  auto ack = mailbox_->RelayRevokePair(ctx_, "p1");
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_TRUE(ack->Accepted);
  EXPECT_EQ(ack->Reason, "gone");
  EXPECT_EQ(cloud_->Rotations(), 1);
  auto reqs = cloud_->RequestsTo(path);
  ASSERT_EQ(reqs.size(), 2u);
  // Both attempts are checked, the refused one and the repeated one, so the retry cannot add a
  // body or a header the first request did not have.
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.headers.Has("Content-Type"));
  }
  // reqs[1] is the repeated request; bearer() now returns the token issued by the rotation.
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), bearer());
}

// Uses a client of its own, as the fixture's already has tokens. The count covers every request,
// so not even an attempt to obtain a token may be made.
TEST_F(RelayMailboxTest, WithoutASessionNothingIsSent) {
  auto fresh = NewClient(cloud_->URL());
  RelayMailbox mailbox(fresh);
  auto r = mailbox.RelayCollectCommands(ctx_, "dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotAuthenticated));
  EXPECT_EQ(cloud_->Requests().size(), 0u);
}

// ---- a pairing and a command over a stateful loopback mailbox ----

// A small mailbox that keeps pairs and commands for one device, as the service does: a
// confirmed pair leaves the pending list, a command with a posted result leaves the queue and
// a revoked pair is gone.
class LoopbackMailbox {
 public:
  static constexpr std::string_view kToken = "mailbox-token";

  // The handler captures this, so the object has to stay where it is; the mutex member already
  // rules out copying and moving.
  explicit LoopbackMailbox(std::unique_ptr<ScriptedServer> server) : server_(std::move(server)) {
    server_->Fallback(
        [this](const net::HandlerContext& hc, const net::Request& req) { return serve(hc, req); });
  }
  std::string URL() const { return server_->URL(); }

  void AddPending(RelayPair p) {
    std::lock_guard lock(mu_);
    pairs_.push_back(std::move(p));
  }
  void AddCommand(RelayCommand c) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(c));
  }
  // Returns a copy made under the lock, so the test can read it while the server goes on handling
  // requests.
  std::map<std::string, std::string> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  static net::Response reply(int status, const std::string& body) {
    net::Response r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = body;
    return r;
  }
  // Writes with the same JsonFields the client reads with, so this mailbox does not pin the key
  // names; the tests with literal JSON do.
  template <class T>
  static net::Response ok(const T& v) {
    return reply(200, *json::Marshal(v));
  }

  // Checks the token first, then the path prefix, then method and remaining path together. A
  // request that cannot be read gets a 4xx status, while a refusal such as an unknown pair is a
  // 200 with Accepted false, which the client reports as a successful call.
  net::Response serve(const net::HandlerContext& hc, const net::Request& req) {
    if (req.headers.Get("Authorization") != "Bearer " + std::string(kToken)) {
      return reply(401, R"({"detail":"invalid token"})");
    }
    const std::string& path = hc.Path();
    // A query that cannot be parsed counts as an empty one, so the listings then match no device
    // with a name.
    auto q = net::ParseQuery(hc.RawQuery()).value_or(net::Values{});
    constexpr std::string_view kBase = "/api/v1/desktop-relay/";
    if (!path.starts_with(kBase)) return reply(404, "{}");
    const std::string rest = path.substr(kBase.size());
    // Held to the end of the function, so each branch looks up and changes the lists in one step.
    std::lock_guard lock(mu_);
    if (req.method == "GET" && (rest == "pair/pending" || rest == "pairs")) {
      RelayPairsResponse out;
      for (const RelayPair& p : pairs_) {
        if (p.DeviceID == q.Get("device_id") && (rest == "pairs" || p.Status == "pending")) {
          out.Pairs.push_back(p);
        }
      }
      out.Total = static_cast<std::int64_t>(out.Pairs.size());
      return ok(out);
    }
    if (req.method == "POST" && rest == "pair/confirm") {
      auto body = json::Unmarshal<RelayConfirmRequest>(req.body);
      if (!body) return reply(422, "{}");
      for (RelayPair& p : pairs_) {
        // The status is part of the match, so confirming the same pair a second time is refused as
        // no longer pending.
        if (p.ID == body->PairID && p.DeviceID == body->DeviceID && p.Status == "pending") {
          p.Status = "active";
          return ok(RelayAck{true, ""});
        }
      }
      return ok(RelayAck{false, "no such pending pair"});
    }
    if (req.method == "DELETE" && rest.starts_with("pair/")) {
      // 5 is the length of "pair/". The path is still escaped here: "pair/pair%2Fa" leaves
      // "pair%2Fa", which becomes the id "pair/a".
      auto id = net::PathUnescape(rest.substr(5));
      if (!id) return reply(400, "{}");
      const auto before = pairs_.size();
      std::erase_if(pairs_, [&](const RelayPair& p) { return p.ID == *id; });
      // erase_if ran over the whole list, so a smaller size means the id was known.
      return ok(RelayAck{pairs_.size() < before, pairs_.size() < before ? "" : "unknown pair"});
    }
    if (req.method == "GET" && rest == "commands") {
      RelayCommandsResponse out;
      // The whole queue, whatever device asks, and without removing anything: a command is handed
      // out again until its result is posted.
      out.Commands = commands_;
      out.Total = static_cast<std::int64_t>(commands_.size());
      return ok(out);
    }
    if (req.method == "POST" && rest.starts_with("commands/") && rest.ends_with("/result")) {
      // 9 is the length of "commands/" and 7 that of "/result". For "commands/cmd%2F1/result", 23
      // characters, that leaves the 7 of "cmd%2F1", unescaped to "cmd/1".
      auto id = net::PathUnescape(rest.substr(9, rest.size() - 9 - 7));
      auto body = json::Unmarshal<RelayResultRequest>(req.body);
      if (!id || !body) return reply(422, "{}");
      const auto before = commands_.size();
      std::erase_if(commands_, [&](const RelayCommand& c) { return c.ID == *id; });
      // Returns before the result is stored, so results_ holds only results of commands that were
      // in the queue.
      if (commands_.size() == before) return ok(RelayAck{false, "unknown command"});
      results_[*id] = body->ResultCiphertext;
      return ok(RelayAck{true, ""});
    }
    return reply(404, R"({"detail":"not found"})");
  }

  std::unique_ptr<ScriptedServer> server_;
  std::mutex mu_;  // guards the three below
  std::vector<RelayPair> pairs_;
  std::vector<RelayCommand> commands_;
  std::map<std::string, std::string> results_;
};

TEST(RelayMailboxLoopbackTest, APairingAndACommandTravelThroughTheMailbox) {
  auto server = ScriptedServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  LoopbackMailbox box(std::move(*server));
  auto client = NewClient(box.URL());
  // The refresh token is only a filler, since this mailbox accepts one fixed access token and has
  // no rotation.
  client->SetTokens(std::string(LoopbackMailbox::kToken), "refresh");
  RelayMailbox mailbox(client);
  const auto ctx = base::Background();
  // The slash, the spaces and the ampersand must come through the query and the JSON body alike,
  // or the mailbox would not find the device's pairs.
  const std::string device = "desk/1 & co";

  box.AddPending(RelayPair{.ID = "pair/a",
                           .DeviceID = device,
                           .PhoneECDHPub = Bytes(std::string(65, '\x04')),
                           .PhoneECDSAPub = Bytes(std::string(65, '\x05')),
                           .Proof = Bytes(kBinary),
                           .Status = "pending",
                           .CreatedAt = base::Time::Unix(1740821400, 0)});
  // Pending as well, but for another device; the listing below must return one pair and not two.
  box.AddPending(RelayPair{.ID = "other", .DeviceID = "someone else", .Status = "pending"});

  auto pending = mailbox.RelayPendingPairs(ctx, device);
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->Pairs.size(), 1u);
  EXPECT_EQ(pending->Pairs[0].Proof, kBinary);

  auto confirmed = mailbox.RelayConfirmPair(ctx, device, pending->Pairs[0].ID);
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_TRUE(confirmed->Accepted);
  // Confirming takes the pair off the pending list only; the full listing below still has it, now
  // as "active".
  EXPECT_TRUE(mailbox.RelayPendingPairs(ctx, device)->Pairs.empty());
  auto pairs = mailbox.RelayPairs(ctx, device);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->Pairs.size(), 1u);
  EXPECT_EQ(pairs->Pairs[0].Status, "active");
  EXPECT_EQ(pairs->Pairs[0].PhoneECDSAPub, std::string(65, '\x05'));

  box.AddCommand(RelayCommand{.ID = "cmd/1",
                              .PairID = "pair/a",
                              .Ciphertext = Bytes(kBinary),
                              .Signature = Bytes("der-signature")});
  auto cmds = mailbox.RelayCollectCommands(ctx, device);
  ASSERT_TRUE(cmds) << cmds.error().Text();
  ASSERT_EQ(cmds->Commands.size(), 1u);
  EXPECT_EQ(cmds->Commands[0].Ciphertext, kBinary);
  // 6 letters, a zero byte and 6 more letters. Without the explicit 13 the string would stop after
  // "sealed".
  const std::string result("sealed\x00result", 13);
  auto posted = mailbox.RelayPostResult(ctx, device, cmds->Commands[0].ID, result);
  ASSERT_TRUE(posted) << posted.error().Text();
  EXPECT_TRUE(posted->Accepted);
  // If the result had not arrived, the lookup would give an empty string and the comparison would
  // fail.
  EXPECT_EQ(box.Results()["cmd/1"], result);
  EXPECT_TRUE(mailbox.RelayCollectCommands(ctx, device)->Commands.empty());

  auto revoked = mailbox.RelayRevokePair(ctx, "pair/a");
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_TRUE(revoked->Accepted);
  EXPECT_TRUE(mailbox.RelayPairs(ctx, device)->Pairs.empty());
  // Revoking a pair that is already gone is no error for the client: the call succeeds, and the
  // service's refusal is in the acknowledgement.
  auto again = mailbox.RelayRevokePair(ctx, "pair/a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Accepted);
  EXPECT_EQ(again->Reason, "unknown pair");
}

}  // namespace relay_mailbox_test
}  // namespace zelvor::zelvor
