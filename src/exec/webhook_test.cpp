/*
 * Exercises the webhook executor at three levels: the exact JSON text built for an entry, a
 * protect and an exit, then the executor over a scripted forwarder, then the executor with its
 * default forwarder posting to a loopback HTTP server. An Execute or Close call asks the
 * credential source for a configuration, builds a forwarder from it, builds the payload and
 * forwards it once, and the tests check what each step leaves behind. The recorded lookups,
 * configurations, payloads and requests accumulate over a test, so their counts depend on the
 * order of the calls. The expected payloads are compared as whole strings, which makes key order
 * and number format part of the contract.
 */
#include "exec/webhook.h"
#include "net/curl_transport.h"
#include "net/outcome.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/time.h"
#include "broker/venue_transport.h"
#include "broker/webhook/webhook.h"
#include "testing/scripted_server.h"
#include "vault/credentials.h"
#include "vault/vault.h"

namespace zelvor::exec {
namespace webhook_test {

using broker::ConnectionConfig;
using testing::Answer;
using testing::ScriptedServer;

// Stands for a number that JSON cannot carry, used to make a payload build fail on purpose.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A credential source answering one configuration (or failure) and recording what it was asked.
class WhCreds final : public broker::CredentialSource {
 public:
  // The answer is fixed for the life of the object: a configuration for the normal tests, or an
  // error to play a connection that has no settings.
  explicit WhCreds(base::Result<ConnectionConfig> answer) : answer_(std::move(answer)) {}
  base::Result<ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                     const std::string& venue) override {
    std::lock_guard lock(mu_);
    // The name is recorded whatever the answer is, so a test can tell a failed lookup from one
    // that was never made.
    asked_.push_back(venue);
    return answer_;
  }
  // Returns a copy taken under the lock, so the caller can read the list while further lookups
  // append to the original.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Mutable because Asked is const yet still has to take the lock.
  mutable std::mutex mu_;
  base::Result<ConnectionConfig> answer_;
  std::vector<std::string> asked_;
};

// A forwarder answering one scripted outcome and recording every payload.
class RecordingForwarder final : public forwarder {
 public:
  // Three shapes matter here: a result with a status, an empty optional for a forward that came
  // back with no result, and an error for a transport failure. Tests overwrite this field between
  // calls to script the next outcome, and the default is a delivered 200.
  base::Result<std::optional<WebhookForwardResult>> answer =
      std::optional<WebhookForwardResult>(WebhookForwardResult{.Success = true, .StatusCode = 200});
  std::vector<std::string> payloads;

  base::Result<std::optional<WebhookForwardResult>> ForwardWebhook(
      const base::Context&, std::string_view payload) override {
    // The view is copied into a string because it need not outlive the call. Recording comes
    // before the answer, so a forward scripted to fail still counts as one attempt, which the
    // no-retry checks rely on.
    payloads.emplace_back(payload);
    return answer;
  }
};

// The default URL is for tests with a scripted forwarder, where nothing is posted to it. The
// loopback tests pass the server's own address instead.
ConnectionConfig webhookConfig(std::string url = "https://hooks.example/in") {
  return ConnectionConfig{.BrokerType = "external_webhook", .WebhookURL = std::move(url)};
}

// Wires an executor to the two fakes and keeps hold of both, so a test can script them and then
// inspect them. The factory set in the constructor captures this object's address, so a Rig must
// stay where it was built: in a copied or moved one the closure would still write to the old
// object.
struct Rig {
  std::shared_ptr<WhCreds> creds;
  std::shared_ptr<RecordingForwarder> fwd = std::make_shared<RecordingForwarder>();
  std::vector<ConnectionConfig> built;  // configurations handed to NewForwarder
  WebhookExecutor ex;

  explicit Rig(base::Result<ConnectionConfig> cfg = webhookConfig())
      : creds(std::make_shared<WhCreds>(std::move(cfg))) {
    ex.Creds = creds;
    ex.NewForwarder =
        [this](const ConnectionConfig& c) -> base::Result<std::shared_ptr<forwarder>> {
      // Noted before the forwarder is handed over, so an empty list proves that the executor
      // stopped before it reached the factory.
      built.push_back(c);
      // The same forwarder is returned on each call, so payloads pile up in one list even though
      // the executor asks for a new forwarder each time.
      return std::shared_ptr<forwarder>(fwd);
    };
  }
};

// Price is left unset on purpose: the entry payload then has no price key, and the fill made from
// this order reports a price of 0.
Order longBTC() {
  return Order{.Symbol = "BTCUSDT",
               .Side = "long",
               .Quantity = 0.01,
               .StopLoss = 60000,
               .TakeProfit = 70000};
}

// ---- payloads ----

struct PayloadCase {
  std::string name;
  Order order;
  std::string want;
};

// Each order is paired with the complete text expected for it. A key that appears, vanishes or
// moves therefore fails the case, even if a JSON parser would see no difference.
TEST(WebhookPayload, EntryKeysOrderAndOmissions) {
  // A zero quantity is still written as "quantity":0, while the unset stop and take-profit leave
  // no key at all. The price of 3000 shows where that key goes, right after the quantity.
  Order shortOrder{.Symbol = "ETHUSDT", .Side = "short", .Quantity = 0, .Price = 3000};
  Order capitalSell{.Symbol = "ETHUSDT", .Side = "Sell", .Quantity = 1e-7};
  Order plainSell{.Symbol = "A<B>&C", .Side = "sell", .Quantity = 1e21, .TakeProfit = 0.5};
  // Order type, leverage, opposing modes, time in force and caps are never sent.
  Order extras{.Symbol = "X",
               .Side = "buy",
               .Quantity = 2,
               .OrderType = "limit",
               .Leverage = 5,
               .OpposingSideMode = "flip",
               .ContractSize = 3,
               .TimeInForce = "GTC",
               .PremiumForward = 10,
               .MaxNotionalUSD = 100};
  // The side is sell, yet the expected action is buy with a bearish sentiment, because for this
  // put the sentiment follows the option type. The stop and the take-profit are set here but
  // absent from the expected text: an option entry goes out without them.
  Order put{.Symbol = "BTC-28MAR25-60000-P",
            .Side = "sell",
            .Quantity = 1,
            .Price = 0.05,
            .StopLoss = 50000,
            .TakeProfit = 70000,
            .OptionType = "put",
            .Strike = 60000,
            // 27 March 2025 21:00 at UTC-11 is 28 March 08:00 UTC.
            .ExpiryDate = base::Time::Date(2025, 3, 27, 21, 0, 0, 0, -11 * 3600)};
  // The symbol is not an option name, so no underlying can be read from it, and the unset strike
  // and expiry are left out as well. What remains of the option part is the instrument type and
  // the option type.
  Order callOnUnderlying{.Symbol = "BTC", .Side = "buy", .Quantity = 2, .OptionType = "call"};
  // The name carries a strike of 3000 and a date, but neither is expected in the payload: strike
  // and expiration come from the order's own fields, and just the underlying, ETH, is taken from
  // the name.
  Order odd{.Symbol = "ETH-1JAN26-3000-C", .Side = "buy", .Quantity = 1, .OptionType = "Put"};
  // April has 30 days, so 31APR25 is not a date and the name is not accepted as an option name.
  // The ticker is still sent as given, without an underlying.
  Order impossibleDate{
      .Symbol = "BTC-31APR25-60000-C", .Side = "buy", .Quantity = 1, .OptionType = "call"};
  // The ticker keeps its blanks and lower case exactly as the order gave them. The name is trimmed
  // and upper-cased just for reading it, which is how the underlying comes out as BTC.
  Order lowerName{
      .Symbol = " btc-7mar25-90000-p ", .Side = "buy", .Quantity = 1, .OptionType = "put"};

  const std::vector<PayloadCase> cases = {
      {"long with stop and take-profit", longBTC(),
       R"({"ticker":"BTCUSDT","action":"buy","sentiment":"bullish","quantity":0.01,)"
       R"("stopLoss":{"type":"stop","stopPrice":60000},"takeProfit":{"limitPrice":70000}})"},
      {"short, zero quantity, price", shortOrder,
       R"({"ticker":"ETHUSDT","action":"sell","sentiment":"bearish","quantity":0,"price":3000})"},
      {"capital Sell is a buy", capitalSell,
       R"({"ticker":"ETHUSDT","action":"buy","sentiment":"bullish","quantity":1e-7})"},
      {"escapes and big numbers", plainSell,
       R"({"ticker":"A\u003cB\u003e\u0026C","action":"sell","sentiment":"bearish",)"
       R"("quantity":1e+21,"takeProfit":{"limitPrice":0.5}})"},
      {"order details not sent", extras,
       R"({"ticker":"X","action":"buy","sentiment":"bullish","quantity":2})"},
      {"put option", put,
       R"({"ticker":"BTC-28MAR25-60000-P","action":"buy","sentiment":"bearish","quantity":1,)"
       R"("price":0.05,"instrument_type":"option","option_type":"put","strike":60000,)"
       R"("expiration":"2025-03-28T08:00:00Z","underlying":"BTC"})"},
      {"option on a plain symbol", callOnUnderlying,
       R"({"ticker":"BTC","action":"buy","sentiment":"bullish","quantity":2,)"
       R"("instrument_type":"option","option_type":"call"})"},
      {"option type kept as given", odd,
       R"({"ticker":"ETH-1JAN26-3000-C","action":"buy","sentiment":"bullish","quantity":1,)"
       R"("instrument_type":"option","option_type":"Put","underlying":"ETH"})"},
      {"calendar-impossible name has no underlying", impossibleDate,
       R"({"ticker":"BTC-31APR25-60000-C","action":"buy","sentiment":"bullish","quantity":1,)"
       R"("instrument_type":"option","option_type":"call"})"},
      {"lower-case name with blanks", lowerName,
       R"({"ticker":" btc-7mar25-90000-p ","action":"buy","sentiment":"bearish","quantity":1,)"
       R"("instrument_type":"option","option_type":"put","underlying":"BTC"})"},
  };
  for (const PayloadCase& c : cases) {
    base::Result<std::string> got = tradersPostPayload(c.order);
    // This has to be an assertion that ends the test, because the next line dereferences the
    // result and there is no value to read in a failed one.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A missing level drops its whole object instead of sending a null or a zero, so a receiver can
// tell an untouched level from a changed one. With both missing, the ticker alone remains.
TEST(WebhookPayload, ProtectAndExit) {
  EXPECT_EQ(tradersPostProtect("BTCUSDT", std::nullopt, std::nullopt).value(),
            R"({"ticker":"BTCUSDT"})");
  EXPECT_EQ(tradersPostProtect("BTCUSDT", 61000, std::nullopt).value(),
            R"({"ticker":"BTCUSDT","stopLoss":{"type":"stop","stopPrice":61000}})");
  EXPECT_EQ(tradersPostProtect("BTCUSDT", std::nullopt, 72000.5).value(),
            R"({"ticker":"BTCUSDT","takeProfit":{"limitPrice":72000.5}})");
  EXPECT_EQ(tradersPostProtect("BTCUSDT", 61000, 72000).value(),
            R"({"ticker":"BTCUSDT","stopLoss":{"type":"stop","stopPrice":61000},)"
            R"("takeProfit":{"limitPrice":72000}})");
  // The exit text puts the action before the ticker, the reverse of the entry text, and escapes
  // the ampersand in the same way.
  EXPECT_EQ(webhookExitPayload("BTC&USDT").value(),
            R"({"action":"exit","ticker":"BTC\u0026USDT"})");
}

// JSON has no way to write NaN or infinity, so the build must return an error instead of text that
// a receiver could not parse. Quantity, stop and take-profit are each tried on their own.
TEST(WebhookPayload, NonFiniteNumberFails) {
  Order o = longBTC();
  o.Quantity = kNaN;
  EXPECT_FALSE(tradersPostPayload(o).has_value());
  // Starts again from a good order, so that the infinite stop is the one possible reason for the
  // second failure.
  o = longBTC();
  o.StopLoss = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(tradersPostPayload(o).has_value());
  EXPECT_FALSE(tradersPostProtect("X", std::nullopt, kNaN).has_value());
}

// ---- executor over a scripted forwarder ----

TEST(WebhookExecutor, ExecuteForwardsEntryAndFills) {
  Rig rig;
  // A status other than the fake's default of 200, so the check on ForwardStatus proves that the
  // number came from the forwarder.
  rig.fwd->answer =
      std::optional<WebhookForwardResult>(WebhookForwardResult{.Success = true, .StatusCode = 202});
  Order o = longBTC();
  // The webhook reports no execution price, so the fill repeats the order's own: 65000 here, and 0
  // further down where the order has none.
  o.Price = 65000;
  base::Result<Fill> fill = rig.ex.Execute(base::Background(), o);
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->Venue, "external");
  EXPECT_EQ(fill->Price, 65000);
  EXPECT_EQ(fill->Quantity, 0.01);
  EXPECT_EQ(fill->ForwardStatus, 202);
  // The forward's answer carries no order number and no fill time, so both stay empty in the fill
  // instead of being made up.
  EXPECT_EQ(fill->OrderID, "");
  EXPECT_TRUE(fill->FilledAt.IsZero());
  EXPECT_FALSE(fill->Resting || fill->Partial || fill->StopNotAtVenue);
  ASSERT_EQ(rig.fwd->payloads.size(), 1u);
  // The payload is compared with the builder's own output, as its exact text is already pinned by
  // the payload tests.
  EXPECT_EQ(rig.fwd->payloads[0], tradersPostPayload(o).value());
  // With no VenueID set, the source is asked for the general name external_webhook.
  EXPECT_EQ(rig.creds->Asked(), std::vector<std::string>{"external_webhook"});
  ASSERT_EQ(rig.built.size(), 1u);
  EXPECT_EQ(rig.built[0].WebhookURL, "https://hooks.example/in");

  // No price: the fill's price is 0. A set VenueID is what the source is asked for.
  rig.ex.VenueID = "conn-7";
  fill = rig.ex.Execute(base::Background(), longBTC());
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(fill->Price, 0);
  EXPECT_EQ(rig.creds->Asked().back(), "conn-7");
  EXPECT_EQ(rig.built.size(), 2u);  // a forwarder per call
}

// Walks through the ways a forward can fail and checks both the message and the outcome-unknown
// mark. In these cases a 5xx or 3xx status counts as unknown, since the endpoint did receive the
// payload, while a 4xx status counts as a clear refusal.
TEST(WebhookExecutor, ForwardOutcomes) {
  // unknown: the endpoint may have acted on the payload without a clear verdict, so it must
  // never be forwarded again.
  struct Case {
    std::string name;
    // Copied into the fake forwarder as it stands, so a case can hold a status, an empty result or
    // an error.
    base::Result<std::optional<WebhookForwardResult>> answer;
    std::string want;
    bool unknown;
  };
  // Builds the answer of an endpoint that was reached and did not accept the payload. Success is
  // false, so the code alone separates the cases.
  auto status = [](int code) {
    return std::optional<WebhookForwardResult>({.Success = false, .StatusCode = code});
  };
  // The first two cases expect the same message and differ just in the mark: an error wrapped by
  // WithOutcomeUnknown must keep it when the executor replaces the text, or a caller would take a
  // possibly delivered order for one that never left.
  const std::vector<Case> cases = {
      {"refused before sending",
       base::Unexpected(base::NewError("Post \"https://hooks.example/in\": connection refused")),
       "webhook forward failed (transport error)", false},
      {"lost after sending",
       base::Unexpected(net::WithOutcomeUnknown(base::NewError("Post: unexpected EOF"))),
       "webhook forward failed (transport error)", true},
      {"no result", std::optional<WebhookForwardResult>(), "webhook forward failed (no response)",
       false},
      {"status 500", status(500), "webhook forward rejected (status 500)", true},
      {"status 503", status(503), "webhook forward rejected (status 503)", true},
      {"status 302", status(302), "webhook forward rejected (status 302)", true},
      {"status 303", status(303), "webhook forward rejected (status 303)", true},
      {"status 404", status(404), "webhook forward rejected (status 404)", false},
      {"status 429", status(429), "webhook forward rejected (status 429)", false},
  };
  for (const Case& c : cases) {
    // A new rig for each case keeps the payload count below free of the forwards made by earlier
    // cases.
    Rig rig;
    rig.fwd->answer = c.answer;
    base::Result<Fill> fill = rig.ex.Execute(base::Background(), longBTC());
    ASSERT_FALSE(fill.has_value()) << c.name;
    // The whole text is compared, so the URL in the first scripted cause cannot show up in what
    // the caller receives.
    EXPECT_EQ(fill.error().Text(), c.want) << c.name;
    EXPECT_EQ(net::IsOutcomeUnknown(fill.error()), c.unknown) << c.name;
    base::Result<CloseFill> closed = rig.ex.Close(base::Background(), "BTCUSDT", "long", 100);
    ASSERT_FALSE(closed.has_value()) << c.name;
    EXPECT_EQ(closed.error().Text(), c.want) << c.name;
    EXPECT_EQ(net::IsOutcomeUnknown(closed.error()), c.unknown) << c.name;
    // Two payloads are the one from Execute plus the one from Close. A hidden retry in either
    // would make it three.
    EXPECT_EQ(rig.fwd->payloads.size(), 2u) << c.name << ": one forward each, no retry";
  }
  // The transport failure is the one shared value, and its cause is not kept.
  Rig rig;
  rig.fwd->answer = base::Unexpected(base::NewError("dial tcp: secret-host refused"));
  base::Result<Fill> fill = rig.ex.Execute(base::Background(), longBTC());
  ASSERT_FALSE(fill.has_value());
  EXPECT_TRUE(fill.error().SameAs(errWebhookTransport));
}

// Covers the three steps that can fail before a forward: reading the credentials, building the
// forwarder and building the payload. Each has its own form of error, and in none of them may a
// payload go out.
TEST(WebhookExecutor, CredentialAndBuildFailuresSendNothing) {
  Rig missing(base::Unexpected(base::NewError("no vaulted webhook URL")));
  base::Result<Fill> fill = missing.ex.Execute(base::Background(), longBTC());
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().Text(), "webhook credentials: no vaulted webhook URL");
  base::Result<CloseFill> closed = missing.ex.Close(base::Background(), "BTCUSDT", "long", 100);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "webhook credentials: no vaulted webhook URL");
  // The lookup failed for both calls, so the factory was never asked. This pins credentials as the
  // step before the forwarder.
  EXPECT_TRUE(missing.built.empty());

  // The forwarder's own build failure comes back unchanged.
  Rig badBuild;
  // Captured by reference in the factory below, so it must stay in scope while badBuild is called.
  // The later check compares the error itself and not just its text.
  base::Error buildErr = base::NewError("cannot build");
  badBuild.ex.NewForwarder =
      [&](const ConnectionConfig&) -> base::Result<std::shared_ptr<forwarder>> {
    return base::Unexpected(buildErr);
  };
  fill = badBuild.ex.Execute(base::Background(), longBTC());
  ASSERT_FALSE(fill.has_value());
  EXPECT_TRUE(fill.error().SameAs(buildErr));

  Rig nan;
  Order o = longBTC();
  o.Quantity = kNaN;
  fill = nan.ex.Execute(base::Background(), o);
  ASSERT_FALSE(fill.has_value());
  // Just the prefix is checked, because the rest of the message belongs to the JSON builder.
  EXPECT_TRUE(fill.error().Text().starts_with("build webhook payload: ")) << fill.error().Text();
  EXPECT_TRUE(nan.fwd->payloads.empty());
}

// The exit payload has no field for a share or a side, so closing 50 percent of a long and 100
// percent of a short send the same text. A caller that needs a partial close cannot get one here.
TEST(WebhookExecutor, CloseSendsWholeExitWhateverTheShare) {
  Rig rig;
  base::Result<CloseFill> half = rig.ex.Close(base::Background(), "BTCUSDT", "long", 50);
  base::Result<CloseFill> all = rig.ex.Close(base::Background(), "BTCUSDT", "short", 100);
  ASSERT_TRUE(half.has_value() && all.has_value());
  // The executor does not learn what was closed, so price and quantity are reported as 0 and must
  // not be read as a real fill.
  EXPECT_EQ(half->Price, 0);
  EXPECT_EQ(half->Quantity, 0);
  ASSERT_EQ(rig.fwd->payloads.size(), 2u);
  EXPECT_EQ(rig.fwd->payloads[0], R"({"action":"exit","ticker":"BTCUSDT"})");
  EXPECT_EQ(rig.fwd->payloads[1], rig.fwd->payloads[0]);
}

// Protect returns success whether or not the levels reached the endpoint, so a caller cannot use
// its result as proof of a stop. The test therefore looks at the payloads and lookups to see what
// really happened.
TEST(WebhookExecutor, ProtectIsBestEffort) {
  Rig rig;
  EXPECT_TRUE(rig.ex.Protect(base::Background(), "BTCUSDT", 61000, 72000).has_value());
  ASSERT_EQ(rig.fwd->payloads.size(), 1u);
  EXPECT_EQ(rig.fwd->payloads[0], tradersPostProtect("BTCUSDT", 61000, 72000).value());

  // An option name sends nothing; neither does a payload that cannot be built.
  EXPECT_TRUE(rig.ex.Protect(base::Background(), " btc-28mar25-60000-p", 1, 2).has_value());
  // The NaN stop fails in the payload build, after the credentials were read, which is why this
  // call adds a lookup but no payload.
  EXPECT_TRUE(rig.ex.Protect(base::Background(), "BTCUSDT", kNaN, std::nullopt).has_value());
  EXPECT_EQ(rig.fwd->payloads.size(), 1u);
  // The two lookups belong to the first call and to the NaN call. The option name is recognised in
  // spite of its leading blank and lower case, and returns before the lookup.
  EXPECT_EQ(rig.creds->Asked().size(), 2u);  // the option name never reached the vault

  // A refused or failed forward and missing settings are silent.
  rig.fwd->answer = std::optional<WebhookForwardResult>({.Success = false, .StatusCode = 500});
  EXPECT_TRUE(rig.ex.Protect(base::Background(), "BTCUSDT", 61000, std::nullopt).has_value());
  rig.fwd->answer = base::Unexpected(base::NewError("refused"));
  EXPECT_TRUE(rig.ex.Protect(base::Background(), "BTCUSDT", 61000, std::nullopt).has_value());
  Rig missing(base::Unexpected(base::NewError("no vaulted webhook URL")));
  EXPECT_TRUE(missing.ex.Protect(base::Background(), "BTCUSDT", 61000, 1).has_value());
  EXPECT_TRUE(missing.fwd->payloads.empty());
}

// The executor is used without credentials here, which shows that none of these calls needs a
// connection.
TEST(WebhookExecutor, PricesCapabilitiesAndVenue) {
  WebhookExecutor ex;
  base::Result<double> mark = ex.MarkPrice(base::Background(), "BTCUSDT");
  ASSERT_FALSE(mark.has_value());
  EXPECT_EQ(mark.error().Text(), "mark price not available for webhook avenue");
  base::Result<double> quote = ex.Quote(base::Background(), "BTCUSDT");
  ASSERT_FALSE(quote.has_value());
  EXPECT_EQ(quote.error().Text(), "no independent price feed for BTCUSDT on the webhook avenue");
  broker::ConnectorCapabilities caps = ex.Capabilities();
  EXPECT_TRUE(caps.Is24x7Market);
  EXPECT_EQ(caps.AssetClass, "webhook");
  EXPECT_FALSE(caps.SupportsLeverage || caps.SupportsGetOpenOrders || caps.SupportsTPSL ||
               caps.VenueTakeProfitDeclined || caps.SupportsBracketOrders ||
               caps.SupportsTokenRefresh || caps.SupportsMultiplePositionsPerSide ||
               caps.SupportsHedgePositions);
  EXPECT_EQ(ex.Venue(), "external");
  // The casts go through the base pointer, so they ask at run time which optional interfaces the
  // executor offers. A null result means it has no close by ticket and no close or protect by
  // opened size.
  Executor* asExecutor = &ex;
  EXPECT_EQ(dynamic_cast<TicketCloser*>(asExecutor), nullptr);
  EXPECT_EQ(dynamic_cast<OpenedSizeCloser*>(asExecutor), nullptr);
  EXPECT_EQ(dynamic_cast<OpenedSizeProtector*>(asExecutor), nullptr);
}

// ---- the default forwarder over loopback HTTP ----

std::unique_ptr<ScriptedServer> startReceiver() {
  auto s = ScriptedServer::Start();
  // An expectation and not an assertion, since a fatal googletest assertion can be used just in
  // functions that return void.
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Sets the credentials and leaves NewForwarder alone, so the executor's default forwarder does
// real HTTP. That is the difference from Rig.
WebhookExecutor realExecutor(ConnectionConfig cfg) {
  WebhookExecutor ex;
  ex.Creds = std::make_shared<WhCreds>(std::move(cfg));
  return ex;
}

TEST(WebhookForwarder, PostsPayloadWithHeaders) {
  auto srv = startReceiver();
  ASSERT_TRUE(srv);
  srv->Route("POST", "/hook", Answer::Text(202, "queued"));
  // The query string is part of the configured address and must arrive unchanged, which the check
  // on token=abc confirms.
  ConnectionConfig cfg = webhookConfig(srv->URL() + "/hook?token=abc");
  cfg.WebhookAuthType = "bearer";
  cfg.WebhookAuthValue = "tok-1";
  // The second header collides with the one the forwarder sets itself, in another letter case. The
  // forwarder's value has to win and be the single one sent, hence the check on the full list of
  // values.
  cfg.WebhookHeaders = {{"X-Team", "alpha"}, {"x-forwarded-by", "someone"}};
  WebhookExecutor ex = realExecutor(cfg);

  base::Result<Fill> fill = ex.Execute(base::Background(), longBTC());
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->ForwardStatus, 202);
  std::vector<testing::RecordedRequest> reqs = srv->RequestsTo("/hook");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].query, "token=abc");
  EXPECT_EQ(reqs[0].body, tradersPostPayload(longBTC()).value());
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.Get("X-Team"), "alpha");
  EXPECT_EQ(reqs[0].headers.Values("X-Forwarded-By"), std::vector<std::string>{"Zelvor"});
  EXPECT_FALSE(reqs[0].headers.Has("X-Webhook-Signature"));

  ASSERT_TRUE(ex.Protect(base::Background(), "BTCUSDT", 61000, std::nullopt).has_value());
  ASSERT_TRUE(ex.Close(base::Background(), "BTCUSDT", "long", 50).has_value());
  // The earlier list is a copy, so it has to be fetched again. It now holds the entry, the protect
  // and the exit in the order they were sent.
  reqs = srv->RequestsTo("/hook");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, R"({"ticker":"BTCUSDT","stopLoss":{"type":"stop","stopPrice":61000}})");
  EXPECT_EQ(reqs[2].body, R"({"action":"exit","ticker":"BTCUSDT"})");
}

TEST(WebhookForwarder, Authentication) {
  auto srv = startReceiver();
  ASSERT_TRUE(srv);
  srv->Route("POST", "/hook", Answer::Text(200, "ok"));
  const std::string payload = tradersPostPayload(longBTC()).value();
  // Computes the expected signature over the same text that Execute builds for this order. This
  // works because building the payload twice gives identical bytes.
  auto signature = [&](std::string_view key) {
    return "sha256=" + base::hex::EncodeToString(base::HmacSha256(key, payload));
  };
  struct Case {
    std::string name;
    std::string type, key, value;
    std::map<std::string, std::string> custom;
    std::vector<std::pair<std::string, std::string>> want;  // header -> value ("" = absent)
  };
  const std::vector<Case> cases = {
      {"hmac signs the body",
       "hmac",
       "",
       "s3cret",
       {},
       {{"X-Webhook-Signature", signature("s3cret")}, {"Authorization", ""}}},
      {"hmac with an empty key", "hmac", "", "", {}, {{"X-Webhook-Signature", signature("")}}},
      {"api key", "api_key", "X-Api-Key", "k-1", {}, {{"X-Api-Key", "k-1"}}},
      {"api key without a header name", "api_key", "", "k-1", {}, {{"X-Api-Key", ""}}},
      {"api key without a value", "api_key", "X-Api-Key", "", {}, {{"X-Api-Key", ""}}},
      // "Bearer " is sent; the receiver drops the trailing blank, as HTTP allows.
      {"bearer with an empty token", "bearer", "", "", {}, {{"Authorization", "Bearer"}}},
      {"Bearer in capitals is no mode", "Bearer", "", "t", {}, {{"Authorization", ""}}},
      {"HMAC in capitals is no mode", "HMAC", "", "s", {}, {{"X-Webhook-Signature", ""}}},
      {"custom headers replace content type and auth",
       "bearer",
       "",
       "t",
       {{"Content-Type", "text/plain"}, {"authorization", "Basic x"}},
       {{"Content-Type", "text/plain"}, {"Authorization", "Basic x"}}},
  };
  for (const Case& c : cases) {
    // Clears the requests of the previous case, so that the single entry checked below belongs to
    // this one.
    srv->ClearRequests();
    ConnectionConfig cfg = webhookConfig(srv->URL() + "/hook");
    cfg.WebhookAuthType = c.type;
    cfg.WebhookAuthKey = c.key;
    cfg.WebhookAuthValue = c.value;
    cfg.WebhookHeaders = c.custom;
    WebhookExecutor ex = realExecutor(cfg);
    base::Result<Fill> fill = ex.Execute(base::Background(), longBTC());
    // Holds for the cases with an incomplete or unrecognised mode too: the payload is still
    // delivered, just without the header.
    ASSERT_TRUE(fill.has_value()) << c.name << ": " << fill.error().Text();
    std::vector<testing::RecordedRequest> reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(reqs[0].headers.Has(name)) << c.name << ": " << name;
      } else {
        // Comparing the full list of values shows that a custom header replaces the built-in one.
        // If both were sent, the list would have two entries.
        EXPECT_EQ(reqs[0].headers.Values(name), std::vector<std::string>{value})
            << c.name << ": " << name;
      }
    }
    EXPECT_EQ(reqs[0].headers.Get("X-Forwarded-By"), "Zelvor") << c.name;
  }
}

// Runs real failures through the default forwarder: refusing statuses, redirects, a dropped
// connection, replay mode, a closed server and an ended context.
TEST(WebhookForwarder, RefusalsAndTransportFailures) {
  auto srv = startReceiver();
  ASSERT_TRUE(srv);
  srv->Route("POST", "/err", Answer::Text(500, "boom"));
  Answer redirect{.status = 307};
  redirect.headers.Set("Location", "/elsewhere");
  srv->Route("POST", "/moved", redirect);
  Answer permanent{.status = 301};
  permanent.headers.Set("Location", "/elsewhere");
  srv->Route("POST", "/perm", permanent);
  // Registered for any method, since a client that followed a redirect might arrive with either a
  // POST or a GET. Its 200 would then turn the expected failure into a success.
  srv->Route(net::kAnyMethod, "/elsewhere", Answer::Text(200, "a page"));
  srv->Route("POST", "/drop", Answer::Drop());

  srv->Route("POST", "/bad", Answer::Text(400, "bad payload"));

  // unknown: the endpoint may have acted on it; the entry road never forwards it again.
  struct Case {
    std::string path;
    std::string want;
    bool unknown;
  };
  for (const Case& c : std::vector<Case>{
           {"/err", "webhook forward rejected (status 500)", true},
           // The redirect is not followed: its target never sees the payload.
           {"/moved", "webhook forward rejected (status 307)", true},
           // Followed, it would arrive as a body-less GET whose 200 would read as delivered.
           {"/perm", "webhook forward rejected (status 301)", true},
           // A connection closed without an answer is not sent again.
           {"/drop", "webhook forward failed (transport error)", true},
           {"/bad", "webhook forward rejected (status 400)", false},
       }) {
    srv->ClearRequests();
    // The query holds a value that must not leak into the error, which the comparison of the full
    // text ensures.
    WebhookExecutor ex = realExecutor(webhookConfig(srv->URL() + c.path + "?secret=q1"));
    base::Result<Fill> fill = ex.Execute(base::Background(), longBTC());
    ASSERT_FALSE(fill.has_value()) << c.path;
    EXPECT_EQ(fill.error().Text(), c.want) << c.path;
    EXPECT_EQ(net::IsOutcomeUnknown(fill.error()), c.unknown) << c.path;
    // The count covers all paths, so a followed redirect or a repeated request would raise it
    // above one. The close that follows brings it to exactly two.
    EXPECT_EQ(srv->RequestCount(), 1u) << c.path;
    base::Result<CloseFill> closed = ex.Close(base::Background(), "BTCUSDT", "long", 100);
    ASSERT_FALSE(closed.has_value()) << c.path;
    EXPECT_EQ(closed.error().Text(), c.want) << c.path;
    EXPECT_EQ(srv->RequestCount(), 2u) << c.path;
    EXPECT_TRUE(srv->RequestsTo("/elsewhere").empty());
  }

  // A replay refuses before sending, and says why.
  srv->ClearRequests();
  broker::SetVenueReplayOnly(true);
  // The path has a route that answers 400, so a request that slipped through would show up both in
  // the message and in the request count.
  WebhookExecutor replaying = realExecutor(webhookConfig(srv->URL() + "/bad"));
  base::Result<Fill> refused = replaying.Execute(base::Background(), longBTC());
  // Switched off before the assertions, because a failing assertion returns at once and would
  // leave replay mode on for the tests that follow.
  broker::SetVenueReplayOnly(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), broker::webhook::ErrWebhookReplay.Text());
  EXPECT_FALSE(net::IsOutcomeUnknown(refused.error()));
  EXPECT_EQ(srv->RequestCount(), 0u);

  // A refused connection, and a caller whose context has already ended.
  const std::string url = srv->URL() + "/hook";
  ASSERT_TRUE(srv->Shutdown(base::Second * 5).has_value());
  WebhookExecutor ex = realExecutor(webhookConfig(url));
  base::Result<Fill> fill = ex.Execute(base::Background(), longBTC());
  ASSERT_FALSE(fill.has_value());
  EXPECT_TRUE(fill.error().SameAs(errWebhookTransport)) << fill.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  fill = ex.Execute(ctx, longBTC());
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().Text(), errWebhookTransport.Text());
  // The error for an ended context is matched with base::Is and by its text, a looser check than
  // SameAs in the refused case above.
  EXPECT_TRUE(base::Is(fill.error(), errWebhookTransport));
  // Ended before anything was sent: nothing reached the endpoint.
  EXPECT_FALSE(net::IsOutcomeUnknown(fill.error()));
  EXPECT_TRUE(ex.Protect(ctx, "BTCUSDT", 1, 2).has_value());
}

// Each address lacks something a web post needs: a scheme, the right scheme, or a host. For
// example, https:opaque-K1 has the right scheme but no host after it.
TEST(WebhookForwarder, RefusesUrlsThatAreNotWebAddresses) {
  for (const std::string& url :
       {std::string(""), std::string("ftp://files.example/x?key=K1"), std::string("http://"),
        std::string("file:///etc/passwd"), std::string("hooks.example/in?key=K1"),
        std::string("mailto:me@example.com"), std::string("https:opaque-K1")}) {
    WebhookExecutor ex = realExecutor(webhookConfig(url));
    base::Result<Fill> fill = ex.Execute(base::Background(), longBTC());
    ASSERT_FALSE(fill.has_value()) << url;
    // The message is a fixed text that does not repeat the address, so a key placed in the URL
    // stays out of the error.
    EXPECT_EQ(fill.error().Text(), "webhook URL must be an http or https address with a host")
        << url;
    // Protect meets the same refusal but keeps it to itself, in line with its best-effort rule.
    EXPECT_TRUE(ex.Protect(base::Background(), "BTCUSDT", 1, 2).has_value()) << url;
  }
}

// Uses the vault-backed credential source in place of the fake, to show that stored settings reach
// the wire as the address and the signature.
TEST(WebhookForwarder, ThroughTheVault) {
  auto srv = startReceiver();
  ASSERT_TRUE(srv);
  srv->Route("POST", "/hook", Answer::Text(200, "ok"));
  base::Result<std::shared_ptr<vault::Vault>> v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  vault::VenueCredentials entry{.WebhookURL = srv->URL() + "/hook",
                                .WebhookAuthType = "hmac",
                                .WebhookAuthValue = "vault-secret"};
  ASSERT_TRUE((*v)->Set("conn-wh", entry).has_value());

  WebhookExecutor ex;
  // The source is bound to conn-wh when it is built, and it finds that entry although the executor
  // asks with the general venue name set on the next line.
  ex.Creds = std::make_shared<vault::LocalVaultConnCredentialSource>(*v, "conn-wh", false, 0);
  ex.VenueID = "external_webhook";
  base::Result<Fill> fill = ex.Execute(base::Background(), longBTC());
  ASSERT_TRUE(fill.has_value()) << fill.error().Text();
  EXPECT_EQ(fill->ForwardStatus, 200);
  std::vector<testing::RecordedRequest> reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The signature is worked out again from the body the server received, so it proves the match
  // between the header and the bytes that arrived.
  EXPECT_EQ(reqs[0].headers.Get("X-Webhook-Signature"),
            "sha256=" + base::hex::EncodeToString(base::HmacSha256("vault-secret", reqs[0].body)));

  // A connection without vaulted webhook settings: Protect succeeds and sends nothing.
  WebhookExecutor other;
  other.Creds = std::make_shared<vault::LocalVaultConnCredentialSource>(*v, "conn-none", false, 0);
  EXPECT_TRUE(other.Protect(base::Background(), "BTCUSDT", 61000, std::nullopt).has_value());
  base::Result<Fill> refused = other.Execute(base::Background(), longBTC());
  ASSERT_FALSE(refused.has_value());
  // The executor's prefix is followed by the source's own message, which names the connection, so
  // the two parts together tell what is missing and where.
  EXPECT_EQ(refused.error().Text(),
            "webhook credentials: no vaulted webhook config for connection \"conn-none\"");
  // The one request is from the successful entry above. Neither the protect nor the refused entry
  // on the other connection added to it.
  EXPECT_EQ(srv->RequestCount(), 1u);
}

}  // namespace webhook_test
}  // namespace zelvor::exec
