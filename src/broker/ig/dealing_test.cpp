/*
 * Drives the IG client against a scripted local HTTP server and checks what it puts on the wire
 * and what it makes of the answers. The tests script their answers before the call, run one
 * operation, then read back the requests the server recorded or the error the call returned. The
 * server, the context and the settable clock come from the shared fixture, so a test can age a
 * session without waiting. Most tests log in first and clear the recorded requests afterwards
 * wherever they count them. Between them they cover request shape, error text and marking, doubt
 * about a deal's fate, token renewal, the web site's account read and the lookup of epics.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base/format.h"
#include "broker/ig/client.h"
#include "broker/ig/fake_ig_test.h"
#include "net/curl_transport.h"
#include "net/outcome.h"

namespace zelvor::broker::ig {
namespace {

using testing::Answer;

class IGDealingTest : public FakeIGTest {};

// Runs each operation once against a server that accepts it, and compares the single request it
// sends with a table row. Login comes first because the loop expects the session tokens CST1 and
// TOK1 on every request.
TEST_F(IGDealingTest, OperationsSendTheirRequestsVersionsAndBodies) {
  // Every read decodes "{}", every deal answer needs a reference.
  server->Fallback(Answer::JSON(200, R"({"dealReference":"REF1"})"));
  auto c = apiClient();
  ASSERT_TRUE(c->Login(ctx));
  // One row of the table: the call reports only whether it succeeded, and the rest is the request
  // expected from it. A row that leaves the body empty skips the body check.
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string method, path, query, version, body;
  };
  // Leaves the flags unset on purpose: the expected body shows forceOpen, guaranteedStop and
  // trailingStop sent as false, while unset levels do not appear at all.
  OrderRequest order{.CurrencyCode = "USD",
                     .Direction = "BUY",
                     .Epic = "CS.D.EURUSD.MINI.IP",
                     .Expiry = "-",
                     .OrderType = "MARKET",
                     .Size = 1.5};
  // Odd characters in the arguments prove the escaping: in a path "DIAAA/1" becomes DIAAA%2F1 and
  // a space %20, while in a query "EUR USD&x" becomes EUR+USD%26x. A close takes the side that is
  // held and sends the opposite one, so "SELL" goes out as BUY. It travels as a PUT with
  // _method=DELETE, and its size is a string with two decimals, where an order's size is a number:
  // 1.005 gives "1.00", since the nearest double lies just below 1.005.
  const Case cases[] = {
      {"accounts", [&] { return c->GetAccounts(ctx).has_value(); }, "GET", "/accounts", "", "1"},
      {"positions", [&] { return c->GetPositions(ctx).has_value(); }, "GET", "/positions", "", "2"},
      {"working orders", [&] { return c->GetWorkingOrders(ctx).has_value(); }, "GET",
       "/workingorders", "", "2"},
      {"delete working order", [&] { return c->DeleteWorkingOrder(ctx, "DIAAA/1").has_value(); },
       "DELETE", "/workingorders/otc/DIAAA%2F1", "", "1"},
      {"search", [&] { return c->SearchMarkets(ctx, "EUR USD&x").has_value(); }, "GET", "/markets",
       "searchTerm=EUR+USD%26x", "1"},
      {"categories", [&] { return c->GetCategories(ctx).has_value(); }, "GET", "/marketnavigation",
       "", "1"},
      {"navigation", [&] { return c->GetMarketNavigation(ctx, "12 3").has_value(); }, "GET",
       "/marketnavigation/12%203", "", "1"},
      {"market details",
       [&] { return c->GetMarketDetails(ctx, "CS.D.EURUSD.MINI.IP").has_value(); }, "GET",
       "/markets/CS.D.EURUSD.MINI.IP", "", "4"},
      {"price history",
       [&] { return c->GetPriceHistory(ctx, "CS.D.X/Y", "MINUTE_5", 10).has_value(); }, "GET",
       "/prices/CS.D.X%2FY", "resolution=MINUTE_5&max=10&pageSize=10", "3"},
      {"confirm", [&] { return c->ConfirmDeal(ctx, "REF 1").has_value(); }, "GET",
       "/confirms/REF%201", "", "1"},
      {"place order", [&] { return c->PlaceOrder(ctx, order).has_value(); }, "POST",
       "/positions/otc", "", "2",
       R"({"currencyCode":"USD","direction":"BUY","epic":"CS.D.EURUSD.MINI.IP","expiry":"-",)"
       R"("forceOpen":false,"guaranteedStop":false,"orderType":"MARKET","size":1.5,)"
       R"("trailingStop":false})"},
      {"update stop only",
       [&] { return c->UpdatePosition(ctx, "DI1", 1.0825, std::nullopt).has_value(); }, "PUT",
       "/positions/otc/DI1", "", "2", R"({"stopLevel":1.0825,"trailingStop":false})"},
      {"update both", [&] { return c->UpdatePosition(ctx, "DI1", 1.08, 1.2).has_value(); }, "PUT",
       "/positions/otc/DI1", "", "2",
       R"({"limitLevel":1.2,"stopLevel":1.08,"trailingStop":false})"},
      {"close a short", [&] { return c->ClosePosition(ctx, "DI1", "SELL", 1.005).has_value(); },
       "PUT", "/positions/otc", "_method=DELETE", "1",
       R"({"dealId":"DI1","direction":"BUY","orderType":"MARKET","size":"1.00"})"},
      {"close a long", [&] { return c->ClosePosition(ctx, "DI1", "BUY", 2).has_value(); }, "PUT",
       "/positions/otc", "_method=DELETE", "1",
       R"({"dealId":"DI1","direction":"SELL","orderType":"MARKET","size":"2.00"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Drops the login and the requests of earlier rows, which would otherwise break the count of
    // one below.
    server->ClearRequests();
    EXPECT_TRUE(tc.call());
    auto reqs = server->Requests();
    // Has to be an ASSERT: it leaves the test when the count is wrong, so reqs[0] below is not
    // read from an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, tc.method);
    // Table paths are relative to the gateway, and gw() turns them into the path the server sees.
    EXPECT_EQ(reqs[0].path, gw(tc.path));
    EXPECT_EQ(reqs[0].query, tc.query);
    EXPECT_EQ(reqs[0].headers.Get("Version"), tc.version);
    EXPECT_EQ(reqs[0].headers.Get("CST"), "CST1");
    EXPECT_EQ(reqs[0].headers.Get("X-SECURITY-TOKEN"), "TOK1");
    EXPECT_EQ(reqs[0].headers.Get("X-IG-API-KEY"), kFakeIGKey);
    if (!tc.body.empty()) {
      EXPECT_EQ(reqs[0].body, tc.body);
    }
  }
}

// Feeds each operation one bad status and checks the whole error text: the operation's name, the
// status and the answer's body. Reads and updates of positions and the working orders list add the
// authentication prefix on 401 and 403. Confirms, accounts and market details answer the same
// statuses with the plain text.
TEST_F(IGDealingTest, BadStatusesNameTheOperationAndOnlyDealingOnesMarkAuthFailure) {
  auto c = apiClient();
  ASSERT_TRUE(c->Login(ctx));
  struct Case {
    std::string path;
    int status;
    std::function<base::Error()> call;
    std::string want;
    // Whether ErrAuthFailure must be found in the error. In the table it is true exactly where the
    // wanted text starts with the authentication prefix, so callers can test for the error instead
    // of parsing text.
    bool auth;
  };
  // Brings results of different types down to one error type so that they fit in one table. A
  // success becomes an empty error, which the ASSERT in the loop reports.
  auto err = [](auto r) { return r ? base::Error() : r.error(); };
  // The 201 rows show that being in the 2xx range is not enough: these operations treat 201 as a
  // failure just as they do 400.
  const Case cases[] = {
      {"/positions", 401, [&] { return err(c->GetPositions(ctx)); },
       "IG API authentication failed: get positions failed with status 401: denied", true},
      {"/positions", 403, [&] { return err(c->GetPositions(ctx)); },
       "IG API authentication failed: get positions failed with status 403: denied", true},
      {"/positions", 400, [&] { return err(c->GetPositions(ctx)); },
       "get positions failed with status 400: denied", false},
      {"/positions", 201, [&] { return err(c->GetPositions(ctx)); },
       "get positions failed with status 201: denied", false},
      {"/workingorders", 401, [&] { return err(c->GetWorkingOrders(ctx)); },
       "IG API authentication failed: get working orders failed with status 401: denied", true},
      {"/positions/otc/D1", 403,
       [&] { return err(c->UpdatePosition(ctx, "D1", 1.0, std::nullopt)); },
       "IG API authentication failed: update position failed with status 403: denied", true},
      {"/positions/otc", 201, [&] { return err(c->PlaceOrder(ctx, OrderRequest{})); },
       "place order failed with status 201: denied", false},
      {"/confirms/R1", 401, [&] { return err(c->ConfirmDeal(ctx, "R1")); },
       "confirm deal failed with status 401: denied", false},
      {"/accounts", 403, [&] { return err(c->GetAccounts(ctx)); },
       "get accounts failed with status 403: denied", false},
      {"/markets/E", 401, [&] { return err(c->GetMarketDetails(ctx, "E")); },
       "get market details failed with status 401: denied", false},
      {"/marketnavigation", 500, [&] { return err(c->GetCategories(ctx)); },
       "get categories failed with status 500: denied", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.status));
    // Matches any method because the rows mix GET, PUT and POST. The answer is tied to the path,
    // so a login made on the way does not use it up.
    server->Once(net::kAnyMethod, gw(tc.path), Answer::Text(tc.status, "denied"));
    base::Error e = tc.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), tc.want);
    EXPECT_EQ(base::Is(e, ErrAuthFailure), tc.auth);
    EXPECT_FALSE(net::IsOutcomeUnknown(e));
  }
}

// Which failures of a deal request leave its fate unknown: only those after it may have
// reached the venue.
TEST_F(IGDealingTest, DealFailuresAreOutcomeUnknownOnlyWhenTheRequestMayHaveArrived) {
  // The prefix is compared instead of the full text because some messages go on with details that
  // the table does not fix, such as the transport's own words after a dropped connection.
  struct Case {
    std::string name;
    Answer answer;
    bool unknown;
    std::string prefix;
  };
  // Would be a good answer if it came in time. The delay only has to outlast the deadline, which
  // the timer below ends as soon as the server holds the request.
  Answer slow = Answer::JSON(200, R"({"dealReference":"R1"})");
  slow.delay = base::Second * 30;
  // Unknown is expected where the venue may have dealt: no answer, a 503, or a 200 that cannot be
  // read or carries no reference. A 400 or 401 is a clear refusal, so the caller knows that no
  // deal was made.
  const Case cases[] = {
      {"time-out after sending", slow, true, "order request failed: IG API request timed out"},
      {"connection dropped", Answer::Drop(), true, "order request failed: "},
      {"server failure", Answer::Text(503, "busy"), true, "place order failed with status 503"},
      {"unreadable answer", Answer::Text(200, "<html>"), true, "failed to decode order response"},
      {"no reference", Answer::JSON(200, "{}"), true, "the venue accepted the order request"},
      {"refusal", Answer::JSON(400, R"({"errorCode":"validation"})"), false,
       "place order failed with status 400"},
      {"rejected session", Answer::Text(401, "x"), false, "IG API authentication failed"},
  };
  auto c = apiClient();
  ASSERT_TRUE(c->Login(ctx));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server->Once("POST", gw("/positions/otc"), tc.answer);
    // The call's deadline passes once the venue holds a request it answers late, and only then:
    // the time-out comes after sending and every other answer arrives, at any machine speed.
    auto [call_ctx, deadline_passes] = base::WithDeadlineForTest(ctx);
    // Stays empty for answers without a delay. It is declared after deadline_passes, so if an
    // ASSERT leaves early it is joined first, while what its thread refers to still exists.
    std::jthread timer;
    if (tc.answer.delay > base::Duration()) {
      // The count is taken here, in the capture, before the order is sent. Taken inside the new
      // thread it could already include the order, and the wait would then be for a request that
      // never comes. With 3 requests so far it waits for the 4th.
      timer = std::jthread([&, before = server->RequestCount()] {
        server->WaitForRequests(before + 1, 30 * base::Second);
        deadline_passes();
      });
    }
    auto r = c->PlaceOrder(call_ctx, OrderRequest{.Direction = "BUY", .Size = 1});
    // Assigning an empty jthread joins the running one, so the timer has finished before the
    // deadline function is called again below and before the next row starts.
    timer = {};
    // Also ends the context of rows that had no timer. The result is already in hand, so this
    // cannot change it.
    deadline_passes();
    ASSERT_FALSE(r);
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), tc.unknown) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with(tc.prefix)) << r.error().Text();
  }

  // A call that ended before sending leaves nothing in doubt.
  auto [ended, end] = base::WithCancel(ctx);
  end();
  // Makes the count of zero below speak for this one call.
  server->ClearRequests();
  auto notSent = c->PlaceOrder(ended, OrderRequest{.Direction = "BUY", .Size = 1});
  ASSERT_FALSE(notSent);
  EXPECT_FALSE(net::IsOutcomeUnknown(notSent.error()));
  EXPECT_TRUE(base::Is(notSent.error(), base::ErrCanceled));
  EXPECT_EQ(server->RequestCount(), 0u);

  // A close and a cancel follow the same rule.
  server->Once("PUT", gw("/positions/otc"), Answer::Text(502, "gateway"));
  // The answer is scripted for PUT because a close is sent as a PUT. A 502 counts like the 503
  // above: something between may have passed the request on.
  auto closed = c->ClosePosition(ctx, "D1", "BUY", 1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(net::IsOutcomeUnknown(closed.error()));
  server->Once("DELETE", gw("/workingorders/otc/W1"), Answer::Drop());
  auto cancelled = c->DeleteWorkingOrder(ctx, "W1");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(net::IsOutcomeUnknown(cancelled.error()));

  // A connection that was never made carried nothing to the venue. (One connection per request:
  // a kept-alive connection that died under the order may have carried it.)
  auto dead = testing::ScriptedServer::Start();
  ASSERT_TRUE(dead);
  auto cfg = apiConfig();
  // Only the address differs from the usual configuration, so the client logs in to the server
  // that is about to go away.
  cfg->APIURL = (*dead)->URL() + kGatewayPath;
  // The tokens are read from the answer's headers, so an empty JSON object is enough as a body.
  Answer login = Answer::JSON(200, "{}");
  login.headers.Set("CST", "A");
  login.headers.Set("X-SECURITY-TOKEN", "B");
  (*dead)->Route("POST", gw("/session"), login);
  auto offline =
      Client::NewClient(cfg, {WithIGTransport(std::make_shared<net::CurlTransport>(
                                 net::CurlTransportOptions{.reuse_connections = false}))});
  ASSERT_TRUE(offline->Login(ctx));
  // Must come after the login, which needs the server, and before the order, which has to find
  // nobody listening.
  ASSERT_TRUE((*dead)->Shutdown(base::Second));
  auto refused = offline->PlaceOrder(ctx, OrderRequest{.Direction = "BUY", .Size = 1});
  ASSERT_FALSE(refused);
  // The text begins just as it does for a dropped connection, so the wording cannot tell the two
  // apart; only IsOutcomeUnknown does.
  EXPECT_FALSE(net::IsOutcomeUnknown(refused.error())) << refused.error().Text();
  EXPECT_TRUE(refused.error().Text().starts_with("order request failed: "));
}

TEST_F(IGDealingTest, DealingOperationsRenewStaleTokensAndReadingOnesUseThem) {
  server->Route("GET", gw("/positions"), Answer::JSON(200, R"({"positions":[]})"));
  server->Route("GET", gw("/workingorders"), Answer::JSON(200, R"({"workingOrders":[]})"));
  auto c = apiClient();
  ASSERT_TRUE(c->Login(ctx));
  // At 41 minutes the tokens are old enough for the working orders call to renew them. Positions
  // is asked first, while they are still stale: after a renewal its unchanged login count would
  // prove nothing.
  setNow(now().Add(base::Minute * 41));
  ASSERT_TRUE(c->GetPositions(ctx));
  EXPECT_EQ(logins(), 1u);
  ASSERT_TRUE(c->GetWorkingOrders(ctx));
  EXPECT_EQ(logins(), 2u);

  // A failed renewal sends nothing; a failed login of a read is returned as it is.
  server->Route("POST", gw("/session"), Answer::Text(401, "bad login"));
  // The renewal above started a new age, so the clock has to move again for the tokens to be
  // stale.
  setNow(now().Add(base::Minute * 41));
  server->ClearRequests();
  auto w = c->GetWorkingOrders(ctx);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(),
            "failed to ensure fresh token: login failed with status 401: bad login");
  EXPECT_TRUE(to("/workingorders").empty());
  // With no tokens left even a read has to log in. Its error lacks the "failed to ensure fresh
  // token" prefix that the working orders call puts in front.
  c->SetSessionTokens("", "");
  auto p = c->GetPositions(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "login failed with status 401: bad login");
  EXPECT_TRUE(to("/positions").empty());
}

// With a user name and password but no API key the client works in web mode: accounts come from
// the site's own address, with the session in a cookie instead of in token headers.
TEST_F(IGDealingTest, WebModeReadsAccountsFromTheWebSite) {
  auto cfg = std::make_shared<IGConfig>();
  cfg->Username = "trader";
  cfg->Password = kFakeIGPassword;
  auto c = Client::NewClient(cfg, {WithIGWebURLs(server->URL(), gateway())});
  // Setting the tokens by hand spares the test a web login, and the same values must come back in
  // the Cookie header.
  c->SetSessionTokens("wc", "wt");
  const std::string path = "/myig/api/client-account/details";
  server->Route("GET", path,
                Answer::JSON(200, R"({"accounts":[{"accountId":"W1","accountName":"CFD",)"
                                  R"("accountType":"CFD","preferred":true,"currency":"EUR",)"
                                  R"("status":"ENABLED","balance":{"balance":100,"deposit":5,)"
                                  R"("profitLoss":-2,"available":90}}]})"));
  auto a = c->GetAccounts(ctx);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->Accounts.size(), 1u);
  EXPECT_EQ(a->Accounts[0].AccountID, "W1");
  EXPECT_TRUE(a->Accounts[0].Preferred);
  // The nested "balance" number of the answer ends up in Total.
  EXPECT_EQ(a->Accounts[0].Balance.Total, 100);
  EXPECT_EQ(a->Accounts[0].Balance.Available, 90);
  auto reqs = server->RequestsTo(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "myig_cluster=light&refresh=true");
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), "CST=wc; X-SECURITY-TOKEN=wt");
  EXPECT_EQ(reqs[0].headers.Get("Referer"), server->URL() + "/nl/myig/dashboard");
  // The version header and the gateway's accounts path belong to API mode, and neither may appear
  // here.
  EXPECT_FALSE(reqs[0].headers.Has("Version"));
  EXPECT_TRUE(to("/accounts").empty());

  // A refused web read names its own operation and, like the accounts read in API mode, is not
  // marked as an authentication failure.
  server->Once("GET", path, Answer::Text(403, "forbidden"));
  auto denied = c->GetAccounts(ctx);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "get web accounts failed with status 403: forbidden");
  EXPECT_FALSE(base::Is(denied.error(), ErrAuthFailure));
}

// Follows the lookup from cheapest to dearest: an empty symbol stays empty, a known symbol is
// translated whatever its case, an epic is returned as it is, and only then is the venue searched.
TEST_F(IGDealingTest, ResolveEpic) {
  auto c = apiClient();
  ASSERT_TRUE(c->Login(ctx));
  server->ClearRequests();
  EXPECT_EQ(c->ResolveEpic(ctx, ""), "");
  EXPECT_EQ(c->ResolveEpic(ctx, "eurusd"), "CS.D.EURUSD.MINI.IP");
  EXPECT_EQ(c->ResolveEpic(ctx, "IX.D.FTSE.DAILY.IP"), "IX.D.FTSE.DAILY.IP");
  EXPECT_EQ(server->RequestCount(), 0u);

  // Two markets are listed and the first one wins, so the order of the venue's answer decides.
  server->Once("GET", gw("/markets"),
               Answer::JSON(200, R"({"markets":[{"epic":"IX.D.DAX.DAILY.IP"},{"epic":"B"}]})"));
  EXPECT_EQ(c->ResolveEpic(ctx, "Germany40"), "IX.D.DAX.DAILY.IP");
  // Index 0 is this search, because the three lookups before it sent nothing.
  EXPECT_EQ(to("/markets")[0].query, "searchTerm=Germany40");
  // A search that lists nothing, like one that fails, names no market: the symbol is never
  // taken for an epic, and the next search is asked again.
  server->Once("GET", gw("/markets"), Answer::JSON(200, R"({"markets":[]})"));
  auto empty = c->ResolveEpic(ctx, "NOTHING");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Text(), ::testing::HasSubstr("listed no market"));
  server->Once("GET", gw("/markets"), Answer::Text(500, "down"));
  EXPECT_FALSE(c->ResolveEpic(ctx, "DOWN"));
  // Asks again for the symbol that found nothing above. It resolves now, so the empty result was
  // not remembered.
  server->Once("GET", gw("/markets"),
               Answer::JSON(200, R"({"markets":[{"epic":"CS.D.NOTHING.CFD.IP"}]})"));
  EXPECT_EQ(c->ResolveEpic(ctx, "NOTHING"), "CS.D.NOTHING.CFD.IP");
  // The built-in table alone, without a client or a search: case does not matter, and a symbol it
  // lacks gives no value.
  EXPECT_EQ(EpicForSymbol("xauusd"), "CS.D.USCGC.TODAY.IP");
  EXPECT_FALSE(EpicForSymbol("BTCUSD"));
}

}  // namespace
}  // namespace zelvor::broker::ig
