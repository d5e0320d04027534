/*
 * Checks the report operations of Client against a FakeCloud that records what it receives. SetUp
 * starts the fake server, points a client at it and hands the client a token pair, so each test
 * begins with working credentials. A test then sends reports and compares the recorded body, path
 * or headers, or queues a canned answer and looks at what the client makes of it. Requests pile up
 * in the fake, so ClearRequests has to come between two sends to one path when bodyOf is to find a
 * single body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/fake_cloud.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {
namespace reports_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;

// The client's constants are local to reports.cpp; this second copy makes a path changed there
// fail the tests.
constexpr std::string_view kOpen = "/api/v1/real-executions/open";
constexpr std::string_view kUpdate = "/api/v1/real-executions/update";
constexpr std::string_view kClose = "/api/v1/real-executions/close";
constexpr std::string_view kFailure = "/api/v1/real-executions/failure";
constexpr std::string_view kReconcile = "/api/v1/real-executions/positions/reconcile";
constexpr std::string_view kHeartbeat = "/api/v1/real-executions/heartbeat";

// A key-shaped secret of the kind a venue failure may quote.
const std::string kKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a0A1B2C3D4";

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = FakeCloud::Start();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // cloud_.
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = NewClient(cloud_->URL());
    auto t = cloud_->IssueTokens();
    client_->SetTokens(t.access, t.refresh);
  }

  // The one body POSTed to path.
  std::string bodyOf(std::string_view path) {
    // EXPECT rather than ASSERT, since the bare return in ASSERT does not compile in a function
    // that returns a string. With no body recorded the result is "", so the caller fails on its
    // comparison instead of reading from an empty vector.
    auto bodies = cloud_->Received("POST", path);
    EXPECT_EQ(bodies.size(), 1u) << path;
    return bodies.empty() ? "" : bodies.back();
  }

  // Declared before client_ and so destroyed after it: the fixture lets go of the client while the
  // server still stands.
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Background();
};

// Each report as the service receives it, byte for byte: keys in their order, optional keys
// left out exactly when the rules say so.
TEST_F(ReportsTest, BodiesAreExact) {
  // The two times cover both forms of the fraction: 250000000 ns is written as 10:00:30.25Z with
  // the trailing zeros dropped, a whole second as 11:00:00Z with no fraction.
  const base::Time filled = base::Time::Date(2024, 5, 1, 10, 0, 30, 250000000);
  const base::Time whole = base::Time::Date(2024, 5, 1, 11, 0, 0);
  // send runs one operation and reduces its result to success or error, so operations that return
  // a record or a response fit the same table as those that return nothing. want is the whole body
  // expected at path.
  struct Case {
    std::string name;
    std::string_view path;
    std::function<base::Result<void>(Client&, const base::Context&)> send;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"open with everything", kOpen,
       [&](Client& c, const base::Context& ctx) -> base::Result<void> {
         // Sets every field that has a key in the body, which pins the order of the keys.
         // IdempotencyKey stays unset, as it would travel in a header.
         TrackRealOpenRequest r;
         r.SignalID = 42;
         r.Venue = "bybit";
         r.Symbol = "BTCUSDT";
         r.Side = "long";
         r.EntryPrice = 65000.5;
         r.EntryQuantity = 0.01;
         r.Source = "desktop:auto:alpha";
         r.Note = "fleet auto-execute";
         r.ConnectionID = "conn-1";
         r.SubscriptionID = "sub-1";
         r.ExchangeOrderID = "ord-9";
         r.MarkPrice = 65001;
         r.Leverage = 5;
         r.CurrentStop = 64000;
         r.TakeProfit = 70000;
         r.ExchangePositionID = "pos-3";
         r.EntryTimestamp = filled;
         auto rec = c.TrackRealOpen(ctx, r);
         if (!rec) return base::Unexpected(rec.error());
         return {};
       },
       R"({"signal_id":42,"venue":"bybit","symbol":"BTCUSDT","side":"long",)"
       R"("entry_price":65000.5,"entry_quantity":0.01,"source":"desktop:auto:alpha",)"
       R"("note":"fleet auto-execute","connection_id":"conn-1","subscription_id":"sub-1",)"
       R"("exchange_order_id":"ord-9","mark_price":65001,"leverage":5,"current_stop":64000,)"
       R"("take_profit":70000,"exchange_position_id":"pos-3",)"
       R"("entry_timestamp":"2024-05-01T10:00:30.25Z"})"},
      {"open without signal, price or connection", kOpen,
       [&](Client& c, const base::Context& ctx) -> base::Result<void> {
         // EntryQuantity keeps its default and still appears as 0, because its field has no omit
         // flag; the absent optionals and empty texts leave no key.
         TrackRealOpenRequest r;
         r.Venue = "paper";
         r.Symbol = "ETHUSDT";
         r.Side = "short";
         r.Source = "desktop:manual:ETHUSDT";
         auto rec = c.TrackRealOpen(ctx, r);
         if (!rec) return base::Unexpected(rec.error());
         return {};
       },
       R"({"venue":"paper","symbol":"ETHUSDT","side":"short","entry_quantity":0,)"
       R"("source":"desktop:manual:ETHUSDT"})"},
      {"open with explicit zeros", kOpen,
       [&](Client& c, const base::Context& ctx) -> base::Result<void> {
         TrackRealOpenRequest r;
         // An optional holding 0 is present, so signal_id, entry_price and current_stop are
         // written as 0. As plain numbers with the omit flag they would vanish, and "zero" could
         // not be told from "not known".
         r.SignalID = 0;
         r.Venue = "okx";
         r.Symbol = "SOL-USDT-SWAP";
         r.Side = "long";
         r.EntryPrice = 0;
         r.EntryQuantity = 3;
         r.Source = "desktop:adopt:SOL-USDT-SWAP";
         r.CurrentStop = 0;
         auto rec = c.TrackRealOpen(ctx, r);
         if (!rec) return base::Unexpected(rec.error());
         return {};
       },
       R"({"signal_id":0,"venue":"okx","symbol":"SOL-USDT-SWAP","side":"long",)"
       R"("entry_price":0,"entry_quantity":3,"source":"desktop:adopt:SOL-USDT-SWAP",)"
       R"("current_stop":0})"},
      {"update with a stop only", kUpdate,
       [](Client& c, const base::Context& ctx) {
         TrackRealUpdateRequest r;
         r.ID = "rec-7";
         r.ConnectionID = "conn-1";
         r.CurrentStop = 64500;
         return c.TrackRealUpdate(ctx, r);
       },
       R"({"id":"rec-7","connection_id":"conn-1","current_stop":64500})"},
      {"update with a partial fill", kUpdate,
       [](Client& c, const base::Context& ctx) {
         TrackRealUpdateRequest r;
         r.ID = "rec-7";
         // Fee is not named, so it is 0 and drops out of the fill. The note ends in a parenthesis
         // followed by the closing quote, which would end a plain raw string early; hence the j
         // delimiter in the expected text.
         r.Fill = TrackRealFill{.Price = 66000,
                                .Quantity = 0.005,
                                .Side = "sell",
                                .Note = "fleet auto-execute exit (partial fill)"};
         r.TakeProfit = 0;
         r.MarkPrice = 66010.25;
         r.UnrealizedPnl = -1.5;
         r.Status = "partial";
         return c.TrackRealUpdate(ctx, r);
       },
       R"({"id":"rec-7","fill":{"price":66000,"quantity":0.005,"side":"sell",)"
       R"j("note":"fleet auto-execute exit (partial fill)"},"take_profit":0,)j"
       R"("mark_price":66010.25,"unrealized_pnl":-1.5,"status":"partial"})"},
      {"update with a bare fill carrying a fee", kUpdate,
       [](Client& c, const base::Context& ctx) {
         TrackRealUpdateRequest r;
         r.ID = "rec-8";
         // The reverse of the fill above: price and quantity are sent even at 0, while the fee
         // appears because it is not 0.
         r.Fill = TrackRealFill{.Price = 0, .Quantity = 0, .Fee = 0.12};
         return c.TrackRealUpdate(ctx, r);
       },
       R"({"id":"rec-8","fill":{"price":0,"quantity":0,"fee":0.12}})"},
      {"close with everything", kClose,
       [&](Client& c, const base::Context& ctx) {
         TrackRealCloseRequest r;
         r.ID = "rec-7";
         r.ConnectionID = "conn-1";
         r.ExitPrice = 66000;
         r.ExitQuantity = 0.01;
         r.RealizedPnl = 10;
         r.RealizedPnlPercent = 1.54;
         r.Fees = 0.07;
         r.Funding = -0.01;
         r.Note = "manual close";
         r.PriceSource = "fill";
         r.ExitTimestamp = whole;
         return c.TrackRealClose(ctx, r);
       },
       R"({"id":"rec-7","connection_id":"conn-1","exit_price":66000,"exit_quantity":0.01,)"
       R"("realized_pnl":10,"realized_pnl_percent":1.54,"fees":0.07,"funding":-0.01,)"
       R"("note":"manual close","price_source":"fill","exit_timestamp":"2024-05-01T11:00:00Z"})"},
      {"close observed outside the app", kClose,
       [](Client& c, const base::Context& ctx) {
         // With no exit price, quantity or result set, the body carries no zeros that could pass
         // for a real exit.
         TrackRealCloseRequest r;
         r.ID = "rec-9";
         r.Note = "closed on the venue outside this app";
         return c.TrackRealClose(ctx, r);
       },
       R"({"id":"rec-9","note":"closed on the venue outside this app"})"},
      {"failure with everything", kFailure,
       [](Client& c, const base::Context& ctx) {
         TrackRealFailureRequest r;
         r.ConnectionID = "conn-1";
         r.SubscriptionID = "sub-1";
         r.CommunitySignalID = 42;
         r.Venue = "bybit";
         r.Symbol = "BTCUSDT";
         r.Side = "long";
         r.Source = "desktop:auto:alpha";
         r.Reason = "entry failed: insufficient margin";
         return c.TrackRealFailure(ctx, r);
       },
       R"({"connection_id":"conn-1","subscription_id":"sub-1","community_signal_id":42,)"
       R"("venue":"bybit","symbol":"BTCUSDT","side":"long","source":"desktop:auto:alpha",)"
       R"("reason":"entry failed: insufficient margin"})"},
      {"failure with the required keys only", kFailure,
       [](Client& c, const base::Context& ctx) {
         // Symbol, side and reason have no omit flag, so they go out as empty texts even when
         // nothing is set.
         return c.TrackRealFailure(ctx, TrackRealFailureRequest{});
       },
       R"({"symbol":"","side":"","reason":""})"},
      {"reconcile of a flat venue", kReconcile,
       [](Client& c, const base::Context& ctx) {
         // The empty vector must come out as [], neither null nor a missing key, or the service
         // could not tell a flat venue from an unknown one.
         return c.ReconcilePositions(ctx, ReconcilePositionsRequest{.ConnectionID = "conn-1"});
       },
       R"({"connection_id":"conn-1","positions":[]})"},
      {"reconcile with positions", kReconcile,
       [&](Client& c, const base::Context& ctx) {
         ReconcilePositionsRequest r;
         r.ConnectionID = "conn-1";
         r.ReconciledAt = "2024-05-01T11:00:00Z";
         PositionReport full;
         full.Symbol = "BTCUSDT";
         full.Side = "long";
         full.Quantity = 0.01;
         full.EntryPrice = 65000;
         full.MarkPrice = 65100;
         full.UnrealizedPnl = 1;
         full.Leverage = 5;
         full.LiquidationPrice = 52000;
         full.StopLoss = 64000;
         full.TakeProfit = 70000;
         full.MarginMode = "isolated";
         full.OpenedAt = filled;
         full.ExchangePositionID = "pos-3";
         PositionReport bare;  // mark 0 and no stop: both left out
         bare.Symbol = "ETHUSDT";
         bare.Side = "short";
         bare.Quantity = 1;
         bare.EntryPrice = 3000;
         // Shows the two zero rules side by side: this 0 is held by an optional and is sent, while
         // the plain MarkPrice of 0 is left out.
         bare.TakeProfit = 0;
         r.Positions = {full, bare};
         return c.ReconcilePositions(ctx, r);
       },
       R"({"connection_id":"conn-1","positions":[{"symbol":"BTCUSDT","side":"long",)"
       R"("quantity":0.01,"entry_price":65000,"mark_price":65100,"unrealized_pnl":1,)"
       R"("leverage":5,"liquidation_price":52000,"stop_loss":64000,"take_profit":70000,)"
       R"("margin_mode":"isolated","opened_at":"2024-05-01T10:00:30.25Z",)"
       R"("exchange_position_id":"pos-3"},{"symbol":"ETHUSDT","side":"short","quantity":1,)"
       R"("entry_price":3000,"take_profit":0}],"reconciled_at":"2024-05-01T11:00:00Z"})"},
      {"heartbeat before the first poll", kHeartbeat,
       [](Client& c, const base::Context& ctx) -> base::Result<void> {
         // gate_armed and connection_count have no omit flag, so false and 0 are written; the
         // absent LastPollAt leaves no key.
         auto r = c.Heartbeat(ctx, HeartbeatRequest{.DeviceID = "dev-1", .AppVersion = "0.1.0"});
         if (!r) return base::Unexpected(r.error());
         return {};
       },
       R"({"device_id":"dev-1","app_version":"0.1.0","gate_armed":false,"connection_count":0})"},
      {"heartbeat after a failed poll", kHeartbeat,
       [&](Client& c, const base::Context& ctx) -> base::Result<void> {
         // In(2 * 3600) is the same instant at an offset given in seconds, so 11:00Z is written as
         // 13:00:00+02:00: the offset is kept, not turned into UTC. The unset AppVersion drops
         // out.
         auto r = c.Heartbeat(ctx, HeartbeatRequest{.DeviceID = "dev-1",
                                                    .GateArmed = true,
                                                    .ConnectionCount = 3,
                                                    .LastPollAt = whole.In(2 * 3600),
                                                    .LastError = "poll: status 503: busy"});
         if (!r) return base::Unexpected(r.error());
         return {};
       },
       R"({"device_id":"dev-1","gate_armed":true,"connection_count":3,)"
       R"("last_poll_at":"2024-05-01T13:00:00+02:00","last_error":"poll: status 503: busy"})"},
  };
  for (const auto& c : cases) {
    // Several cases share a path, so without this bodyOf would also find the bodies of earlier
    // cases and fail its count of one.
    cloud_->ClearRequests();
    auto r = c.send(*client_, ctx_);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(bodyOf(c.path), c.want) << c.name;
    auto reqs = cloud_->RequestsTo(c.path);
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer " + cloud_->Tokens().access) << c.name;
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(ReportsTest, OpenReturnsTheRecord) {
  TrackRealOpenRequest r{.Venue = "paper", .Symbol = "BTCUSDT", .Side = "long"};
  auto first = client_->TrackRealOpen(ctx_, r);
  ASSERT_TRUE(first) << first.error().Text();
  // No answer is queued for this first call, so the record is the fake's own, numbered from rec-1
  // on a new server.
  EXPECT_EQ(first->ID, "rec-1");
  EXPECT_EQ(first->Status, "open");

  // An answer may lack the status: the field then keeps its empty default and the open still
  // succeeds.
  cloud_->AnswerOnce("POST", kOpen, Answer::JSON(200, R"({"id":"abc-123"})"));
  auto second = client_->TrackRealOpen(ctx_, r);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->ID, "abc-123");
  EXPECT_EQ(second->Status, "");

  // A 200 is not enough for an open. Later updates and closes name the record's id, so a body that
  // does not decode has to be an error.
  cloud_->AnswerOnce("POST", kOpen, Answer::JSON(200, "<html>"));
  auto garbled = client_->TrackRealOpen(ctx_, r);
  ASSERT_FALSE(garbled);
  EXPECT_NE(garbled.error().Text().find("decode response"), std::string::npos)
      << garbled.error().Text();
}

// The update, close, failure and reconcile answers are not read: any 2xx body will do.
TEST_F(ReportsTest, AnswersOfFireAndForgetReportsAreNotRead) {
  for (std::string_view path : {kUpdate, kClose, kFailure, kReconcile}) {
    cloud_->AnswerOnce("POST", path, Answer::Text(200, "not json at all"));
  }
  EXPECT_TRUE(client_->TrackRealUpdate(ctx_, {.ID = "rec-1"}));
  EXPECT_TRUE(client_->TrackRealClose(ctx_, {.ID = "rec-1"}));
  EXPECT_TRUE(client_->TrackRealFailure(ctx_, {.Symbol = "X", .Side = "long", .Reason = "r"}));
  EXPECT_TRUE(client_->ReconcilePositions(ctx_, {.ConnectionID = "c"}));
}

TEST_F(ReportsTest, FailureReasonIsRedacted) {
  TrackRealFailureRequest r;
  r.Symbol = "BTCUSDT";
  r.Side = "long";
  // Two secrets in different surroundings: the api_key member is replaced name and value together,
  // leaving the mark inside the quotes, while for the bare key the word sig before it stays.
  r.Reason = "place order: status 401: {\"msg\":\"invalid\",\"api_key\":\"AbCdEf123456\"} sig " +
             kKey + " rejected";
  ASSERT_TRUE(client_->TrackRealFailure(ctx_, r));
  EXPECT_EQ(bodyOf(kFailure),
            R"({"symbol":"BTCUSDT","side":"long","reason":"place order: status 401: )"
            R"({\"msg\":\"invalid\",\"[REDACTED]\"} sig [REDACTED] rejected"})");
  // The caller's request is left as it was.
  EXPECT_NE(r.Reason.find(kKey), std::string::npos);

  // A long reason is cut to 500 bytes after redaction.
  cloud_->ClearRequests();
  // Redaction turns "token=" and the key into one mark of 10 bytes, so 450 dots, a space, the mark
  // and a space make 462 bytes, and the cut at 500 leaves 38 exclamation marks. Cutting first
  // would leave 2 of them, since 450 + 1 + 6 + 40 + 1 is already 498.
  r.Reason = base::Sprintf("%s token=%s %s", std::string(450, '.'), kKey, std::string(200, '!'));
  ASSERT_TRUE(client_->TrackRealFailure(ctx_, r));
  auto sent = json::Parse(bodyOf(kFailure));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent->Get("reason")->StringView(),
            base::Sprintf("%s [REDACTED] %s", std::string(450, '.'), std::string(200, '!'))
                .substr(0, 500));
}

// Notes may quote a failure too, and so may the heartbeat's last failure.
TEST_F(ReportsTest, NotesAndLastErrorAreRedacted) {
  // Redaction takes "signature=" along with the value, as want shows. The text goes through four
  // operations that each call RedactSecrets themselves, so dropping the call in one of them fails
  // here.
  const std::string leak = "stop failed: bybit said signature=" + kKey;
  const std::string want = "stop failed: bybit said [REDACTED]";

  ASSERT_TRUE(client_->TrackRealOpen(
      ctx_, {.Venue = "bybit", .Symbol = "B", .Side = "long", .Source = "s", .Note = leak}));
  ASSERT_TRUE(client_->TrackRealClose(ctx_, {.ID = "rec-1", .Note = leak}));
  ASSERT_TRUE(client_->TrackRealUpdate(
      ctx_, {.ID = "rec-1", .Fill = TrackRealFill{.Price = 1, .Quantity = 1, .Note = leak}}));
  ASSERT_TRUE(client_->Heartbeat(ctx_, {.DeviceID = "d", .LastError = leak}));

  // Reads the text under key from the one body sent to path, stepping into the fill first for an
  // update. A lost fill or key gives "<missing>", which fails the comparison instead of
  // dereferencing a null pointer.
  auto noteOf = [&](std::string_view path, std::string_view key) {
    auto v = json::Parse(bodyOf(path));
    EXPECT_TRUE(v) << path;
    if (!v) return std::string();
    const json::Value* obj = &*v;
    if (path == kUpdate) obj = obj->Get("fill");
    const json::Value* f = obj == nullptr ? nullptr : obj->Get(key);
    return f == nullptr ? std::string("<missing>") : std::string(*f->StringView());
  };
  EXPECT_EQ(noteOf(kOpen, "note"), want);
  EXPECT_EQ(noteOf(kClose, "note"), want);
  EXPECT_EQ(noteOf(kUpdate, "note"), want);
  EXPECT_EQ(noteOf(kHeartbeat, "last_error"), want);
}

TEST_F(ReportsTest, EquityPathEscapesTheConnection) {
  // The last argument is in nanoseconds, so as_of needs all nine digits of the fraction.
  const base::Time read = base::Time::Date(2024, 5, 1, 10, 7, 42, 5);
  auto resp =
      client_->ReportEquity(ctx_, "acct/7 b", {.Balance = 100000, .Equity = 99500.5, .AsOf = read});
  ASSERT_TRUE(resp) << resp.error().Text();
  // The fake records the path still escaped, which shows that the slash and the space of the id
  // stayed inside one segment.
  auto reqs = cloud_->RequestsTo("/api/v1/prop-firm/connections/acct%2F7%20b/equity");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body,
            R"({"balance":100000,"equity":99500.5,"as_of":"2024-05-01T10:07:42.000000005Z"})");
  EXPECT_TRUE(resp->Accepted);
  EXPECT_EQ(resp->Reason, "");
  // The fake files the reading under its minute, so 10:07:42 comes back as 10:07. The evaluation
  // id below repeats the connection id with its slash and space, so the escaped segment decodes to
  // what the caller gave.
  EXPECT_EQ(resp->CapturedAt, base::Time::Date(2024, 5, 1, 10, 7));
  EXPECT_EQ(resp->EvaluationID, "eval-acct/7 b");

  cloud_->ClearRequests();
  ASSERT_TRUE(client_->ReportEquity(ctx_, "c1", {}));
  EXPECT_EQ(cloud_->Received("POST", "/api/v1/prop-firm/connections/c1/equity"),
            std::vector<std::string>{R"({"balance":0,"equity":0})"});
}

TEST_F(ReportsTest, EquityRefusesIdsThatNameAnotherPath) {
  // An empty id would leave two slashes in a row, and escaping does not change the dot ids, so all
  // three must be stopped before the path is built.
  for (std::string_view id : {"", ".", ".."}) {
    auto r = client_->ReportEquity(ctx_, id, {.Balance = 1, .Equity = 1});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(), base::Sprintf("report equity: invalid connection id %q", id));
  }
  EXPECT_TRUE(cloud_->Requests().empty());
  // Dots inside an id are an ordinary id.
  EXPECT_TRUE(client_->ReportEquity(ctx_, "a..b", {}));
  EXPECT_EQ(cloud_->RequestsTo("/api/v1/prop-firm/connections/a..b/equity").size(), 1u);
}

TEST_F(ReportsTest, RefusalsAreDecoded) {
  // The refusal comes with status 200, so the call itself succeeds and the answer's fields carry
  // the refusal.
  cloud_->SetAnswer("POST", std::string(kHeartbeat),
                    Answer::JSON(200, R"({"accepted":false,"reason":"no active session"})"));
  auto hb = client_->Heartbeat(ctx_, {.DeviceID = "dev-1"});
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_FALSE(hb->Accepted);
  EXPECT_EQ(hb->Reason, "no active session");

  cloud_->SetAnswer(
      "POST", "/api/v1/prop-firm/connections/c1/equity",
      Answer::JSON(200, R"({"accepted":false,"reason":"evaluation closed",)"
                        R"("captured_at":"2024-05-01T10:07:00Z","evaluation_id":"ev-9"})"));
  auto eq = client_->ReportEquity(ctx_, "c1", {.Balance = 1, .Equity = 1});
  ASSERT_TRUE(eq) << eq.error().Text();
  EXPECT_FALSE(eq->Accepted);
  EXPECT_EQ(eq->Reason, "evaluation closed");
  EXPECT_EQ(eq->EvaluationID, "ev-9");
}

TEST_F(ReportsTest, FailuresComeFromTheCore) {
  // The space and the newline round the body show that StatusError holds the text trimmed.
  cloud_->AnswerOnce("POST", kClose, Answer::JSON(500, " {\"detail\":\"db down\"}\n"));
  auto r = client_->TrackRealClose(ctx_, {.ID = "rec-1"});
  ASSERT_FALSE(r);
  // TrackRealClose returns the core's error unwrapped or rewritten by nothing of its own, so
  // base::As finds the StatusError and callers can act on the number.
  auto st = base::As<StatusError>(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, 500);
  EXPECT_EQ(st->Body, R"({"detail":"db down"})");
  EXPECT_EQ(r.error().Text(), "POST /api/v1/real-executions/close: status 500: " + st->Body);

  // A 401 rotates the pair once and the report is sent again, once.
  cloud_->ClearRequests();
  // The client still holds the expired token, so the count of 2 below is the refused heartbeat and
  // its repeat with the new one.
  cloud_->ExpireAccessToken();
  auto hb = client_->Heartbeat(ctx_, {.DeviceID = "dev-1"});
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_EQ(cloud_->Rotations(), 1);
  EXPECT_EQ(cloud_->CountOf("POST", kHeartbeat), 2u);

  // A refused open hands back no record.
  cloud_->AnswerOnce("POST", kOpen, Answer::JSON(404, R"({"detail":"unknown venue"})"));
  auto open = client_->TrackRealOpen(ctx_, {.Venue = "nowhere"});
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), ErrNotFound));
}

// A number JSON cannot carry fails the report before anything is sent.
TEST_F(ReportsTest, NonFiniteNumbersAreNotSent) {
  // The close fails in the marshal step of TrackRealClose, the reconcile below inside doJSON, so
  // both ways of building a body are covered.
  TrackRealCloseRequest r{.ID = "rec-1", .ExitPrice = std::numeric_limits<double>::quiet_NaN()};
  auto res = client_->TrackRealClose(ctx_, r);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("POST /api/v1/real-executions/close: marshal request"),
            std::string::npos)
      << res.error().Text();
  PositionReport p{.Symbol = "B", .Side = "long", .Quantity = INFINITY};
  EXPECT_FALSE(client_->ReconcilePositions(ctx_, {.ConnectionID = "c", .Positions = {p}}));
  EXPECT_TRUE(cloud_->Requests().empty());
}

}  // namespace reports_test
}  // namespace zelvor::zelvor
