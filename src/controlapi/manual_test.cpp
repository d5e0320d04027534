/*
 * Sends requests to the manual trade routes of a local API server and checks the status, the exact
 * body, some log lines and the calls that got past the route. Behind the server stands a scripted
 * controller that records its arguments and then gives a prepared answer or failure. The server
 * shares the controllers and the twin store with the test, so a test changes their fields between
 * two requests and the next request sees the change. The cloud client is different: it is handed
 * over when serve() builds the server, so it must be set before that. Most tests walk a table of
 * cases and afterwards read the recorded calls in the order they were sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "broker/opposing.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "controlapi/manual.h"
#include "execution/lifecycle.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The poller's manual operations, scripted: each records its call and gives the scripted
// answer (success by default).
class scriptedManual : public manualController {
 public:
  // One record serves all the operations; fields an operation does not take keep their defaults.
  // The scripted operations fill it with designated initializers, which C++ wants in declaration
  // order, so moving a field here means reordering those too.
  struct call {
    std::string op, connection, symbol, ticket, slug, side;
    double number = 0;  // percent, quantity
    // Optional, so that a test can tell a price the request left out from a price of 0.
    std::optional<double> stop, tp;
    zelvor::SignalSummary grounding;
    manualEntryOptions options;
    manualVerdictPlan plan;
    adoptRequest adopt;
  };
  bool gate = false;
  base::Error failure;  // returned by every operation when set
  // The answer of RefusalIsTheVenues whatever the error, so a table can pair any failure with
  // either answer.
  bool venueRefused = false;
  // Values that differ from the struct's defaults, so an answer body showing them proves that the
  // route copied them from the result.
  manualCloseResult closeResult{.Price = 101, .Quantity = 0.5, .Closed = true, .Partial = true};
  manualFill fill{.Venue = "paper", .Price = 100, .Quantity = 2, .OrderID = "o-1"};
  manualVerdictResult verdict;
  adoptResult adopted{.Symbol = "BTCUSDT", .Side = "long", .Quote = 99, .SyntheticStop = true};
  std::function<void()> onProtect;  // runs inside ManualProtect (e.g. to move a twin)

  // Returns a copy made under the lock, so the test can index it freely while a server thread may
  // still append to the original.
  std::vector<call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool ManualGateEnabled() const override { return gate; }
  base::Result<manualCloseResult> ManualClose(const base::Context&, const std::string& conn,
                                              const std::string& symbol, double pct) override {
    return answer({.op = "close", .connection = conn, .symbol = symbol, .number = pct},
                  closeResult);
  }
  base::Result<manualCloseResult> ManualCloseTicket(const base::Context&, const std::string& conn,
                                                    const std::string& symbol,
                                                    const std::string& ticket,
                                                    double pct) override {
    // The op name differs from that of ManualClose on purpose: it is how a test sees which of the
    // two the route chose.
    return answer({.op = "close-ticket",
                   .connection = conn,
                   .symbol = symbol,
                   .ticket = ticket,
                   .number = pct},
                  closeResult);
  }
  base::Result<void> ManualProtect(const base::Context&, const std::string& conn,
                                   const std::string& symbol, std::optional<double> stop,
                                   std::optional<double> tp) override {
    // Runs before answerVoid takes mu_, so the hook can itself call calls(); under the lock that
    // would deadlock, as std::mutex is not recursive. The present call is not recorded yet at that
    // point.
    if (onProtect) onProtect();
    return answerVoid(
        {.op = "protect", .connection = conn, .symbol = symbol, .stop = stop, .tp = tp});
  }
  base::Result<void> ManualProtectTicket(const base::Context&, const std::string& conn,
                                         const std::string& symbol, const std::string& ticket,
                                         std::optional<double> stop,
                                         std::optional<double> tp) override {
    if (onProtect) onProtect();
    return answerVoid({.op = "protect-ticket",
                       .connection = conn,
                       .symbol = symbol,
                       .ticket = ticket,
                       .stop = stop,
                       .tp = tp});
  }
  base::Result<manualFill> ManualEntry(const base::Context&, const std::string& slug,
                                       const std::string& symbol, const std::string& side,
                                       double qty, std::optional<double> stop,
                                       std::optional<double> tp,
                                       const zelvor::SignalSummary& grounding,
                                       const manualEntryOptions& options) override {
    // An entry names an agent and no connection, so connection stays empty in the record. The
    // options are kept as the route passed them, which shows what the route did and did not
    // normalise.
    return answer({.op = "enter",
                   .symbol = symbol,
                   .slug = slug,
                   .side = side,
                   .number = qty,
                   .stop = stop,
                   .tp = tp,
                   .grounding = grounding,
                   .options = options},
                  fill);
  }
  base::Result<manualVerdictResult> ManualVerdict(const base::Context&, const std::string& slug,
                                                  const std::string& symbol,
                                                  const std::string& side,
                                                  const zelvor::SignalSummary& grounding,
                                                  const manualVerdictPlan& plan) override {
    return answer({.op = "verdict",
                   .symbol = symbol,
                   .slug = slug,
                   .side = side,
                   .grounding = grounding,
                   .plan = plan},
                  verdict);
  }
  base::Result<adoptResult> AdoptPosition(const base::Context&, const adoptRequest& r) override {
    return answer({.op = "adopt", .adopt = r}, adopted);
  }
  bool RefusalIsTheVenues(const base::Error&) const override { return venueRefused; }

 private:
  // Records first and answers second, so a call that is made to fail still counts in calls(). T
  // follows from the prepared result, which is copied out while the lock is held.
  template <class T>
  base::Result<T> answer(call c, const T& ok) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    // A default-constructed error tests as false, so success is the answer until a test sets
    // failure. It then stays set for later requests until the test replaces it.
    if (failure) return base::Unexpected(failure);
    return ok;
  }
  // The twin of answer() for operations without a result: there is no void object to pass as the
  // prepared value, so it needs a function of its own.
  base::Result<void> answerVoid(call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    if (failure) return base::Unexpected(failure);
    return {};
  }

  // Guards calls_, which request threads write and the test thread reads.
  std::mutex mu_;
  std::vector<call> calls_;
};

// A body that is not JSON marks the test as failed and shows the text, but does not stop it: the
// caller gets an empty Value.
Value manualBody(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(Value());
}

// Holds everything the server is built from. The manual operations and adoption get two separate
// scripted controllers, so a test can tell which one a route turned to.
class ManualRoutesTest : public ::testing::Test {
 protected:
  // Builds a server from the members as they are now. A second build destroys the previous
  // fixture, and with it any reference returned here before.
  apiFixture& serve() {
    fixture_ = std::make_unique<apiFixture>(
        false, localAPIDeps{.client = client, .twins = twins, .manual = manual, .adopt = adopt});
    return *fixture_;
  }

  std::shared_ptr<scriptedManual> manual = std::make_shared<scriptedManual>();
  std::shared_ptr<scriptedManual> adopt = std::make_shared<scriptedManual>();
  std::shared_ptr<store::TwinStore> twins = std::make_shared<store::TwinStore>();
  // Null unless a test sets it before serve(); only the test that needs the cloud's signal summary
  // does.
  std::shared_ptr<zelvor::Client> client;
  std::unique_ptr<apiFixture> fixture_;
};

// The order matters to the first test, which pairs these by index with its valid bodies. It also
// relies on indexes 0 to 3 being the routes of the manual controller and 4 the adoption route.
const char* const kManualRoutes[] = {"/positions/close", "/positions/protect", "/positions/enter",
                                     "/positions/verdict", "/positions/adopt"};

// Sends each route requests that must stop at the route, then proves by the recorded calls that
// they did. The bodies are valid wherever the token, the size or a missing controller is the
// point, so nothing else can explain the refusal.
TEST_F(ManualRoutesTest, EveryRouteChecksTokenMethodControllerAndShapeBeforeActing) {
  // One acceptable body for each entry of kManualRoutes, in the same order. Note that adoption
  // reads its quantity from "qty" while an entry reads "quantity".
  const std::string valid[] = {
      R"({"symbol":"BTCUSDT"})",
      R"({"symbol":"BTCUSDT","stop_loss":90})",
      R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","quantity":1,"stop_loss":90})",
      R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long"})",
      R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","qty":1,"entry_price":100,"stop_loss":90})",
  };
  apiFixture& f = serve();
  for (int i = 0; i < 5; ++i) {
    const std::string route = kManualRoutes[i];
    // Without the token nothing is called, whatever the body.
    for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"X-Local-Token", std::string(64, '0')}}, {{"Authorization", "Bearer x"}}}) {
      // Built by hand because the fixture's authed and send helpers carry the token, which must be
      // absent or wrong here.
      net::Request req;
      req.method = "POST";
      req.url = "http://" + f.server->Addr() + route;
      for (auto& [k, v] : headers) req.headers.Add(k, v);
      req.body = valid[i];
      auto r = f.client.Do(base::Background(), req);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 401) << route;
      EXPECT_EQ(r->body, "unauthorized\n") << route;
    }
    net::Response r = f.authed("GET", route);
    EXPECT_EQ(r.status, 405) << route;
    EXPECT_EQ(r.body, "method not allowed\n") << route;
    // In turn: no body, text that is not JSON, JSON that is not an object, a symbol of the wrong
    // type and a symbol of blanks. They share one answer, so the caller is not told which it was.
    for (const std::string body : {"", "nope", "[]", R"({"symbol":7})", R"({"symbol":"  "})"}) {
      r = f.send("POST", route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      EXPECT_EQ(r.body, "bad request\n") << route << " " << body;
    }
  }
  // The small routes refuse a body past 8192 bytes; the close takes one.
  const std::string padding(8200, ' ');
  // Trailing blanks leave the JSON valid, and the 8200 of them alone exceed 8192, so only the size
  // can be the cause of the 400. Starts at 2, the entry route.
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(f.send("POST", kManualRoutes[i], valid[i] + padding).status, 400) << kManualRoutes[i];
  }
  EXPECT_EQ(f.send("POST", "/positions/close", valid[0] + padding).status, 200);
  // Quantity must be above zero for an entry; a side or slug of blanks is missing.
  for (const char* body : {R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","quantity":0})",
                           R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","quantity":-1})",
                           R"({"agent_slug":" ","symbol":"BTCUSDT","side":"long","quantity":1})",
                           R"({"agent_slug":"a","symbol":"BTCUSDT","side":"","quantity":1})"}) {
    // None of these bodies has a stop, but that is not why they fail: the route accepts an entry
    // without one, as the test of the fill shows.
    EXPECT_EQ(f.send("POST", "/positions/enter", body).status, 400) << body;
  }
  // Up to here 5 routes took 9 refused requests each (3 without a good token, 1 GET, 5 bad
  // bodies), then came 3 oversized and 4 bad entries: 52 refusals and one accepted close.
  ASSERT_EQ(manual->calls().size(), 1u) << "only the long close body reached the poller";
  EXPECT_TRUE(adopt->calls().empty());

  // Without a controller: 503, and each route checks only its own.
  fixture_ = std::make_unique<apiFixture>(false, localAPIDeps{.adopt = adopt});
  // The old fixture is gone, so f must not be used from here on; requests go through fixture_. The
  // bodies are valid, which leaves the absent controller as the only reason to refuse.
  for (int i = 0; i < 4; ++i) {
    net::Response r = fixture_->send("POST", kManualRoutes[i], valid[i]);
    EXPECT_EQ(r.status, 503) << kManualRoutes[i];
    EXPECT_EQ(r.body, "manual control unavailable\n");
  }
  EXPECT_EQ(fixture_->send("POST", "/positions/adopt", valid[4]).status, 200);
  // The reverse case: the manual controller has an AdoptPosition too, yet the adoption route does
  // not fall back on it.
  fixture_ = std::make_unique<apiFixture>(false, localAPIDeps{.manual = manual});
  EXPECT_EQ(fixture_->send("POST", "/positions/adopt", valid[4]).status, 503);
}

// The first half checks which close operation the route picks and with what percentage, the second
// how each kind of failure is worded for the user.
TEST_F(ManualRoutesTest, CloseTakesTheTicketRoadOnlyWithATicketAndSaysWhenItDidNotFill) {
  apiFixture& f = serve();
  net::Response r =
      f.send("POST", "/positions/close", R"({"symbol":"BTCUSDT","connection_id":"c1"})");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so it also shows that an empty Note adds no key.
  EXPECT_EQ(r.body,
            R"({"symbol":"BTCUSDT","price":101,"quantity":0.5,"closed":true,"partial":true,)"
            R"("cancelled_legs":0})"
            "\n");
  // A ticket of blanks counts as none, so this must end in the plain close.
  f.send("POST", "/positions/close",
         R"({"symbol":"BTCUSDT","percentage":25,"exchange_position_id":"   "})");
  // The blanks around the ticket are cut before it is passed on: " t-7 " arrives as "t-7".
  f.send("POST", "/positions/close",
         R"({"symbol":"BTCUSDT","percentage":50,"exchange_position_id":" t-7 "})");
  auto calls = manual->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "close");
  EXPECT_EQ(calls[0].connection, "c1");
  EXPECT_EQ(calls[0].number, 100) << "no percentage closes it all";
  EXPECT_EQ(calls[1].op, "close");
  EXPECT_EQ(calls[1].number, 25);
  EXPECT_EQ(calls[2].op, "close-ticket");
  EXPECT_EQ(calls[2].ticket, "t-7");

  // The first failure is wrapped with %w, so the route has to search the error's chain for the
  // typed error and not just look at the top. Both 409 answers are JSON with a flag of their own,
  // because "still open" and "maybe closed" call for different actions by the user. The last two
  // are plain text.
  const struct {
    std::string name;
    base::Error failure;
    int status;
    std::string body;
  } cases[] = {
      {"did not fill",
       base::Errorf("manual close: %w",
                    base::NewTypedError(execution::CloseNotFilledError{
                        .Venue = "binance", .Symbol = "BTCUSDT", .Reason = "order expired"})),
       409,
       R"({"symbol":"BTCUSDT","closed":false,"close_not_filled":true,"reason":"the close did )"
       R"(not fill, so the position is still open (order expired). Try again, or close it on )"
       R"(the exchange."})"
       "\n"},
      // Before, a lost answer came back as a refusal (a plain 400 of the transport's text), and
      // the user who read "refused" closed again.
      {"no answer: it may be closed",
       base::NewTypedError(
           manualOutcomeUnknown{.Reason = "it may be closed there -- check Binance"},
           {base::NewError("binance: read timed out")}),
       409,
       R"({"symbol":"BTCUSDT","closed":false,"outcome_unknown":true,"reason":"it may be closed )"
       R"(there -- check Binance"})"
       "\n"},
      {"the poller's words", base::NewError(" percentage must be > 0 and <= 100\n"), 400,
       "percentage must be > 0 and <= 100\n"},
      {"no words", base::NewError("  "), 400, "unable to close position\n"},
  };
  for (const auto& c : cases) {
    manual->failure = c.failure;
    // The percentage of 0 still reaches the controller, whose scripted words come back; the route
    // does not judge the range itself.
    r = f.send("POST", "/positions/close", R"({"symbol":"BTCUSDT","percentage":0})");
    EXPECT_EQ(r.status, c.status) << c.name;
    // Plain words are trimmed and end in a single newline. When nothing is left after trimming, a
    // fixed sentence takes their place so the user never gets an empty refusal.
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.Get("Content-Type"),
              c.status == 409 ? "application/json" : "text/plain; charset=utf-8")
        << c.name;
  }
  // The log line is written even for the last case, where the error had no words of its own.
  EXPECT_NE(f.ring->snapshot().back().find("manual close failed for BTCUSDT: "), std::string::npos);
}

// The route answers with the venue's stop order id, which it has to take from the twin store,
// since ManualProtect returns no value. The twins below cover an id that may be shown, one that
// must not, and two that cannot be told apart.
TEST_F(ManualRoutesTest, ProtectNamesTheVenueStopOnlyWhenTheVenueHoldsIt) {
  apiFixture& f = serve();
  auto open = [&](store::Twin t) {
    // Copied before the move: the order in which arguments are evaluated is not fixed, so reading
    // t.Symbol in the same call as std::move(t) could yield an emptied string.
    const std::string symbol = t.Symbol;
    ASSERT_TRUE(twins->Open(symbol, std::move(t)).has_value());
  };
  // The plain case: the stop rests at the venue under sl-9, so that id is reported.
  open({.Symbol = "BTCUSDT",
        .Side = "long",
        .EntryPrice = 100,
        .Qty = 1,
        .Stop = 90,
        .ProtectOrderID = "sl-9",
        .ConnectionID = "c1"});
  // This twin still carries an order id, but its stop is marked as not at the venue. Reporting
  // sl-old would point the user at an order that does not hold the stop.
  open({.Symbol = "ETHUSDT",
        .Side = "long",
        .EntryPrice = 100,
        .Qty = 1,
        .Stop = 90,
        .SyntheticStop = 90,
        .StopNotAtVenue = true,
        .ProtectOrderID = "sl-old",
        .ConnectionID = "c1"});
  // A hedged pair: the twin cannot be told apart without its ticket.
  open({.Symbol = "SOLUSDT",
        .Side = "long",
        .EntryPrice = 10,
        .Qty = 1,
        .Stop = 9,
        .ProtectOrderID = "sl-a",
        .ConnectionID = "c1",
        .ExchangePositionID = "p1"});
  // Same symbol and connection as the twin before, opposite side. Without a ticket both match and
  // no id is given; with p2 the answer is sl-b.
  open({.Symbol = "SOLUSDT",
        .Side = "short",
        .EntryPrice = 10,
        .Qty = 1,
        .Stop = 11,
        .ProtectOrderID = "sl-b",
        .ConnectionID = "c1",
        .ExchangePositionID = "p2"});

  const struct {
    std::string body, venueStop;
  } cases[] = {
      {R"({"symbol":"BTCUSDT","connection_id":"c1","stop_loss":95})", "sl-9"},
      {R"({"symbol":"ETHUSDT","connection_id":"c1","stop_loss":95})", ""},
      {R"({"symbol":"SOLUSDT","connection_id":"c1","stop_loss":9.5})", ""},
      {R"({"symbol":"SOLUSDT","connection_id":"c1","exchange_position_id":" p2 ","take_profit":8})",
       "sl-b"},
  };
  for (const auto& c : cases) {
    net::Response r = f.send("POST", "/positions/protect", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    Value v = manualBody(r);
    EXPECT_TRUE(*v.Get("adjusted")->AsBool());
    const Value* id = v.Get("venue_stop_order_id");
    // A missing key is read as an empty id, so "" in the table stands for "no venue stop named".
    // The request itself still succeeds in those cases.
    EXPECT_EQ(id == nullptr ? "" : *id->AsString(), c.venueStop) << c.body;
  }
  auto calls = manual->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].stop, 95);
  // A price the body leaves out arrives as no value, not as 0, so the controller can tell "leave
  // it" from a number.
  EXPECT_FALSE(calls[0].tp.has_value());
  EXPECT_EQ(calls[3].op, "protect-ticket");
  EXPECT_EQ(calls[3].ticket, "p2");
  EXPECT_FALSE(calls[3].stop.has_value());
  // The log keeps the ticket as typed, blanks included, although the controller got it trimmed. It
  // says which prices were given, not their amounts.
  EXPECT_EQ(
      f.ring->snapshot().back(),
      R"(manual protect requested for SOLUSDT (connection "c1", ticket " p2 ", stop=false tp=true))");

  manual->failure = base::NewError("nothing to change");
  // Neither price is in the body, and the route passes that on: the refusal in the answer is the
  // controller's.
  net::Response r = f.send("POST", "/positions/protect", R"({"symbol":"BTCUSDT"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "nothing to change\n");
}

// A user must be able to see whether the AI gate, the risk budget, the venue or the app said no,
// and whether an order may exist despite the error.
TEST_F(ManualRoutesTest, EntryRefusalsSayWhoRefused) {
  apiFixture& f = serve();
  const std::string body =
      R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","quantity":2,"stop_loss":90})";
  const base::Error venueWords = base::NewError("binance: Margin is insufficient.");
  // The venue column is what RefusalIsTheVenues will answer. It is true for the needed stop and
  // for the lost answer as well, yet these get 422 and 409 rather than the venue's plain 400:
  // typed errors must be looked for before that question is asked. An untyped failure that is not
  // the venue's is marked as refused by the app.
  const struct {
    std::string name;
    base::Error failure;
    bool venue;
    int status;
    std::string answer;
  } cases[] = {
      {"the AI gate",
       base::NewTypedError(manualGateBlocked{.Reason = "against the trend",
                                             .Confidence = 0.8,
                                             .MinConfidence = 0.6,
                                             .Aligned = false}),
       false, 422,
       R"({"placed":false,"blocked":true,"reason":"against the trend","aligned":false,)"
       R"("confidence":0.8,"min_confidence":0.6})"},
      {"a stop the venue needs",
       base::Errorf(
           "entry: %w",
           base::NewTypedError(execution::StopRequiredError{
               .Venue = "hydra", .Symbol = "BTCUSDT", .Reason = "this venue needs a stop"})),
       true, 422,
       R"({"placed":false,"blocked":true,"reason":"this venue needs a stop","stop_required":true})"},
      {"the budget",
       base::NewTypedError(manualBreachBlocked{.Reason = "would breach the daily loss",
                                               .BudgetUnavailableReason = ""}),
       false, 422,
       R"({"placed":false,"blocked":true,"reason":"would breach the daily loss","breach":true,)"
       R"("budget_unavailable_reason":""})"},
      {"the venue", venueWords, true, 400, "binance: Margin is insufficient."},
      // Before, a lost answer came back as the venue's refusal (a plain 400 of the transport's
      // text), and the user who read "refused" entered again.
      {"no answer: it may be open",
       base::NewTypedError(manualOutcomeUnknown{.Reason = "it may be open there -- check Binance"},
                           {base::NewError("binance: read timed out")}),
       true, 409,
       R"({"placed":false,"outcome_unknown":true,"reason":"it may be open there -- check )"
       R"(Binance"})"},
      // An order did go out, as the opposing-side rule's close of the held short: the answer
      // says it was placed and what it reduced, though nothing opened.
      {"netted by the opposing-side rule",
       base::Wrapped("Your long entry by hand on BTCUSDT was carried out as a close",
                     {broker::NewOpposingReducedNoEntryError("BTCUSDT", "short", "buy", 0.01,
                                                             broker::OpposingClose{
                                                                 .Quantity = 0.01})}),
       false, 422,
       R"({"placed":true,"opened":false,"netted":true,"symbol":"BTCUSDT",)"
       R"("reduced_quantity":0.01,"reason":"Your long entry by hand on BTCUSDT was carried )"
       R"(out as a close"})"},
      {"the app", base::NewError("quantity must be a positive number no greater than 1e+06"), false,
       422,
       R"({"placed":false,"blocked":true,"refused_by":"app","reason":"quantity must be a )"
       R"(positive number no greater than 1e+06"})"},
  };
  for (const auto& c : cases) {
    manual->failure = c.failure;
    manual->venueRefused = c.venue;
    net::Response r = f.send("POST", "/positions/enter", body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // JSON and plain answers alike end in one newline, which the table leaves out.
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
  }
  // The line names the agent slug, here "a", and then the symbol.
  EXPECT_NE(f.ring->snapshot().back().find("manual entry failed for a BTCUSDT: "),
            std::string::npos);
}

// Checks both directions of a successful entry: the answer built from the fill, and the arguments
// and grounding handed to the controller.
TEST_F(ManualRoutesTest, EntryPassesTheOrderOnAndAnswersTheFill) {
  auto fc = testing::FakeCloud::Start();
  ASSERT_TRUE(fc.has_value());
  // Must come before serve(), which passes the client on as it is at that moment.
  client = signedInClient(**fc);
  Value summary = Value::Object();
  summary.Set("symbol", "BTCUSDT");
  summary.Set("overall_bias", "bullish");
  (*fc)->SetMarketData("/api/v1/helmward/signals/summary", summary);
  apiFixture& f = serve();

  // The answer normalises the order type: "" becomes "market" and "LIMIT " becomes "limit". The
  // price is the fill's 100 and not the limit of 99.5, and leverage appears only in the case that
  // asked for it.
  const struct {
    std::string name, body;
    bool gate;
    std::string answer;
  } cases[] = {
      {"a market order without an AI gate: no grounding is fetched",
       R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","quantity":2,"order_type":""})", false,
       R"({"symbol":"BTCUSDT","side":"long","price":100,"quantity":2,"venue":"paper",)"
       R"("order_id":"o-1","resting":false,"order_type":"market"})"},
      {"a limit order with leverage, reviewed by the gate with the cloud's summary",
       R"({"agent_slug":"a","symbol":"BTCUSDT","side":"SHORT","quantity":2,"order_type":"LIMIT ",)"
       R"("limit_price":99.5,"leverage":3,"signal_id":42,"override_verdict":true,"take_profit":80})",
       true,
       R"({"symbol":"BTCUSDT","side":"SHORT","price":100,"quantity":2,"venue":"paper",)"
       R"("order_id":"o-1","resting":false,"order_type":"limit","leverage":3})"},
  };
  for (const auto& c : cases) {
    // Switched between requests to the same server, so the route has to ask the controller for
    // each entry and cannot remember the answer from start-up.
    manual->gate = c.gate;
    net::Response r = f.send("POST", "/positions/enter", c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
  }
  auto calls = manual->calls();
  ASSERT_EQ(calls.size(), 2u);
  // With the gate off the grounding stays a default summary, recognisable by its empty symbol.
  EXPECT_EQ(calls[0].grounding.Symbol, "");
  EXPECT_FALSE(calls[0].stop.has_value());
  EXPECT_EQ(calls[1].grounding.Symbol, "BTCUSDT");
  EXPECT_EQ(calls[1].grounding.OverallBias, "bullish");
  EXPECT_EQ(calls[1].side, "SHORT") << "the poller judges the side";
  EXPECT_EQ(calls[1].tp, 80);
  EXPECT_TRUE(calls[1].options.OverrideVerdict);
  EXPECT_EQ(calls[1].options.SignalID, 42);
  // Passed on as typed, trailing blank included, so the controller has to cope with case and
  // blanks itself; only the answer shows the tidy form.
  EXPECT_EQ(calls[1].options.OrderType, "LIMIT ");
  EXPECT_EQ(calls[1].options.LimitPrice, 99.5);
  EXPECT_EQ(calls[1].options.Leverage, 3);
  // Two entries but one fetch: the ungated entry did not ask the cloud.
  EXPECT_EQ((*fc)->RequestsTo("/api/v1/helmward/signals/summary").size(), 1u);

  // A grounding read that fails leaves the gate ungrounded; the entry goes on.
  (*fc)->SetAnswer("GET", "/api/v1/helmward/signals/summary", testing::Answer::Text(500, "down"));
  EXPECT_EQ(f.send("POST", "/positions/enter", cases[1].body).status, 200);
  // The cloud now answers 500. The same gated entry still succeeds, but its grounding is empty
  // again instead of holding the summary fetched earlier.
  EXPECT_EQ(manual->calls().back().grounding.Symbol, "");
  bool logged = false;
  // Searches all the lines, since the entry goes on after the failed read and may log more. Only
  // the start is compared because the rest is the error's text.
  for (const std::string& line : f.ring->snapshot()) {
    logged = logged || line.starts_with(
                           "signal-confluence grounding fetch failed for BTCUSDT (gate runs "
                           "ungrounded): ");
  }
  EXPECT_TRUE(logged);
}

// The price and risk part of the answer is there with or without a verdict; the AI's keys depend
// on Available.
TEST_F(ManualRoutesTest, VerdictShowsTheAIKeysOnlyWhenAVerdictWasMade) {
  apiFixture& f = serve();
  const std::string body =
      R"({"agent_slug":"a","symbol":"BTCUSDT","side":"long","entry_price":100,"stop_price":90})";
  // Available stays false here. The exact comparison below then proves that the AI's keys are
  // absent, not merely empty or zero.
  manual->verdict = {
      .Price = 100, .PriceSource = "quote", .RiskReadAvailable = true, .SuggestedFromBudget = 0.25};
  net::Response r = f.send("POST", "/positions/verdict", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"available":false,"price":100,"price_source":"quote","has_evaluation":false,)"
            R"("risk_read_available":true,"budget_available":false,"budget_unavailable_reason":"",)"
            R"("risk_at_stop":0,"risk_budget":0,"would_breach":false,"breach_reason":"",)"
            R"("risk_figure_available":false,"risk_is_suggestion":false,)"
            R"("suggested_from_budget":0.25})"
            "\n");
  auto calls = manual->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].plan.EntryPrice, 100);
  EXPECT_EQ(calls[0].plan.StopPrice, 90);
  // The body gave no quantity, and the plan must say so instead of holding 0.
  EXPECT_FALSE(calls[0].plan.Quantity.has_value());

  // Assigns a whole new result, so the price and risk values of the first half fall back to their
  // defaults.
  manual->verdict = {.Available = true,
                     .MarketDirection = "up",
                     .Aligned = true,
                     .Verdict = "go",
                     .Confidence = 0.7,
                     .SuggestedSide = "long",
                     .SuggestedQuantity = 0.01,
                     .SuggestedTP = 120};
  Value v = manualBody(f.send("POST", "/positions/verdict", body));
  // Once a verdict exists, a suggestion the AI did not make is written as null; the key is still
  // there.
  EXPECT_EQ(v.Get("suggested_stop")->Dump().value_or(""), "null");
  EXPECT_EQ(v.Get("suggested_tp")->Dump().value_or(""), "120");
  EXPECT_EQ(*v.Get("suggested_quantity")->AsDouble(), 0.01);
  EXPECT_EQ(*v.Get("verdict")->AsString(), "go");

  manual->failure = base::NewError("a verdict request is already in progress");
  r = f.send("POST", "/positions/verdict", body);
  // A failed verdict is a plain 400, unlike a refused entry, which gets a JSON record: no order
  // was at stake.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "a verdict request is already in progress\n");
}

// What counts is whether a stop was given, not its value: a perpetual with no stop_loss key is
// refused, while an explicit 0 is accepted.
TEST_F(ManualRoutesTest, AdoptionNeedsAStopUnlessItIsAnOption) {
  apiFixture& f = serve();
  const struct {
    std::string name, body;
    int status;
    std::optional<double> stopPassed;  // none: the poller is not called
  } cases[] = {
      {"an option without a stop: its premium is the worst case",
       R"({"agent_slug":"a","connection_id":"d1","symbol":"BTC-7MAR25-90000-P","side":"long",)"
       R"("qty":1,"entry_price":0.05})",
       200, 0.0},
      {"a perpetual without a stop",
       R"({"agent_slug":"a","connection_id":"c1","symbol":"BTCUSDT","side":"long","qty":1})", 422,
       std::nullopt},
      {"a stop of 0 given on purpose",
       R"({"agent_slug":"a","connection_id":"c1","symbol":"BTCUSDT","side":"long","qty":1,)"
       R"("stop_loss":0,"opened_at":"2025-03-01T10:00:00Z","exchange_position_id":"p1"})",
       200, 0.0},
  };
  for (const auto& c : cases) {
    // Compared with the count after the request: it goes from 0 to 1 for the option, stays at 1
    // for the refused perpetual and reaches 2 for the explicit 0.
    const std::size_t before = adopt->calls().size();
    net::Response r = f.send("POST", "/positions/adopt", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto calls = adopt->calls();
    ASSERT_EQ(calls.size(), before + (c.stopPassed ? 1 : 0)) << c.name;
    if (c.stopPassed) {
      // Both accepted cases hand over 0, so the controller cannot tell a missing option stop from
      // a 0 given on purpose.
      EXPECT_EQ(calls.back().adopt.StopLoss, *c.stopPassed) << c.name;
    }
  }
  EXPECT_TRUE(manual->calls().empty()) << "adoption has a controller of its own";
  // The third case, the only one with an opening time and a position id. Its opened_at text must
  // arrive as a parsed time.
  auto last = adopt->calls().back().adopt;
  EXPECT_EQ(last.OpenedAt, base::Time::Date(2025, 3, 1, 10, 0, 0));
  EXPECT_EQ(last.ExchangePositionID, "p1");
  EXPECT_EQ(last.Quantity, 1);

  // Symbol, side and quote come from the scripted adoptResult. With an empty StopNote the answer
  // has no key for it.
  EXPECT_EQ(
      f.send("POST", "/positions/adopt", R"({"symbol":"BTCUSDT","side":"long","stop_loss":90})")
          .body,
      R"({"adopted":true,"symbol":"BTCUSDT","side":"long","quote":99,"synthetic_stop":true})"
      "\n");
  // The same request without its stop. No failure is scripted at this point, so the refusal and
  // its wording are the route's own.
  EXPECT_EQ(f.send("POST", "/positions/adopt", R"({"symbol":"BTCUSDT","side":"long"})").body,
            R"({"adopted":false,"blocked":true,"stop_required":true,"reason":"adopting a )"
            R"(position requires a stop: without one there is no worst case to compute, so this )"
            R"(app cannot tell you what the position can cost or whether it would breach your )"
            R"(limits"})"
            "\n");

  adopt->failure = base::NewTypedError(
      execution::StopRequiredError{.Venue = "ig", .Symbol = "X", .Reason = "IG needs the stop"});
  // This body gives a stop of 0 and so passes the route's check; the refusal comes from the
  // controller, and its reason replaces the route's wording.
  EXPECT_EQ(f.send("POST", "/positions/adopt", cases[2].body).body,
            R"({"adopted":false,"blocked":true,"stop_required":true,"reason":"IG needs the stop"})"
            "\n");
  adopt->failure = base::NewError("this position is already tracked");
  net::Response r = f.send("POST", "/positions/adopt", cases[2].body);
  EXPECT_EQ(r.status, 422);
  // Any other failure keeps the blocked record but has no stop_required key, so a client does not
  // ask for a stop that would not help.
  EXPECT_EQ(r.body,
            R"({"adopted":false,"blocked":true,"reason":"this position is already tracked"})"
            "\n");
}

}  // namespace
}  // namespace zelvor::controlapi
