/*
 * Drives KernelExecutor through scripted connectors and checks what it answers about a venue: leg
 * sizes, stop fills, shorting, protective orders, options quotes and instrument steps. Each test
 * scripts a fake connector, wraps it in a fresh executor through probeKernel, calls one or more
 * probes, then compares the answer and often the calls the venue received. The thread through the
 * tests is the difference between "no" and "cannot tell": a failed read, a blind feed or an
 * unreachable connection must not pass for a flat leg or a finished order. One test runs the real
 * IG connector against a fake gateway, because what it checks depends on the connector's own
 * market search.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/factory.h"
#include "broker/ig/connector.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "testing/fake_connector.h"
#include "testing/fake_ig.h"

namespace zelvor::exec {
namespace probes_test {

using broker::ConnectionConfig;
using broker::Position;
using testing::FakeConnector;

// Gives the same answer for whichever connection is asked about. The answer may be an error, which
// is how unreachableKernel builds an executor that cannot get as far as its venue.
class ProbeCreds final : public broker::CredentialSource {
 public:
  explicit ProbeCreds(base::Result<ConnectionConfig> answer) : answer_(std::move(answer)) {}
  base::Result<ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                     const std::string&) override {
    return answer_;
  }

 private:
  base::Result<ConnectionConfig> answer_;
};

// Username, Password and IsTestnet stay at their defaults here; the IG and Deribit tests set them
// on the returned copy.
ConnectionConfig probeConfig(const std::string& venue) {
  return ConnectionConfig{.ConnectionID = "c1",
                          .BrokerType = venue,
                          .APIKey = "k",
                          .APISecret = "s",
                          .Passphrase = "p"};
}

// The venue constructor ignores its config and returns the captured pointer, so the test and the
// executor share one connector: answers scripted after this call still take effect, and the calls
// made can be counted afterwards. The config therefore matters to the executor and the factory,
// not to the connector's own behaviour.
std::shared_ptr<KernelExecutor> probeKernel(broker::ConnectorPtr venue, const std::string& type,
                                            base::Result<ConnectionConfig> cfg) {
  auto k = std::make_shared<KernelExecutor>();
  k->VenueID = type;
  k->Factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector),
       broker::WithVenueConstructor(
           type,
           [venue](const broker::ConnectorFactory&, const ConnectionConfig&)
               -> base::Result<broker::ConnectorPtr> { return venue; })});
  k->Creds = std::make_shared<ProbeCreds>(std::move(cfg));
  return k;
}

// Uses one string for VenueID, the constructor's key and the config's BrokerType, so the three
// cannot drift apart.
std::shared_ptr<KernelExecutor> probeKernel(broker::ConnectorPtr venue,
                                            const std::string& type = "binance") {
  return probeKernel(std::move(venue), type, probeConfig(type));
}

// The null connector is not meant to be reached: the credential lookup fails first, and its text
// "vault locked" comes back inside the reason checked in StopOwnershipAndAdjustment.
std::shared_ptr<KernelExecutor> unreachableKernel(const std::string& type = "binance") {
  return probeKernel(nullptr, type, base::Unexpected(base::NewError("vault locked")));
}

// The pair is the size and whether it is known. {0, true} means the leg is flat; with false in
// second place the size carries no meaning, and a caller must not act on it as zero.
TEST(KernelProbes, OpenLegSizeSumsTheLeg) {
  base::LogCapture quiet;
  auto venue = testing::NewFakeConnector("binance");
  // SetDefault answers every read that has no pushed answer waiting, so the checks below can read
  // the same book again and again. The short and the ETH rows are there to be left out of the sum.
  venue->Script().GetPositions.SetDefault(std::vector<Position>{
      {.Symbol = "BTCUSDT", .Side = "long", .Quantity = 1, .ExchangePositionID = "T1"},
      {.Symbol = "BTCUSDT", .Side = "long", .Quantity = 2, .ExchangePositionID = "T2"},
      {.Symbol = "BTCUSDT", .Side = "short", .Quantity = 5},
      {.Symbol = "ETHUSDT", .Side = "long", .Quantity = 7},
  });
  auto k = probeKernel(venue);
  // 1 + 2 = 3 for the two long BTCUSDT rows; the short 5 and the ETH 7 do not count. The slash,
  // the lower-case symbol and the upper-case side must still match the venue's spelling.
  EXPECT_EQ(k->OpenLegSize(base::Background(), "btc/usdt", "LONG", ""),
            (std::pair<double, bool>{3, true}));
  // A position id narrows the leg to one row: T2 alone gives 2, not 3.
  EXPECT_EQ(k->OpenLegSize(base::Background(), "BTCUSDT", "long", "T2"),
            (std::pair<double, bool>{2, true}));
  // The list was read and holds no such symbol, so this zero is a known one.
  EXPECT_EQ(k->OpenLegSize(base::Background(), "SOLUSDT", "long", ""),
            (std::pair<double, bool>{0, true}));

  // A pushed answer goes to one read and then the default applies again, so the timeout does not
  // spoil later checks on this venue.
  venue->Script().GetPositions.Push(base::Unexpected(base::NewError("timeout")));
  EXPECT_FALSE(k->OpenLegSize(base::Background(), "BTCUSDT", "long", "").second);
  EXPECT_FALSE(unreachableKernel()->OpenLegSize(base::Background(), "BTCUSDT", "long", "").second);

  // A venue that lists the leg under the canonical form of the twin's symbol.
  auto ig = testing::NewFakeConnector<broker::SymbolCanonicalizer>("ig");
  ig->Script().GetPositions.SetDefault(
      std::vector<Position>{{.Symbol = "CS.D.EURUSD.MINI.IP", .Side = "long", .Quantity = 1.5}});
  // Only EURUSD is translated; other symbols come back as they went in. Without the translation
  // the listed row would not match and the leg would read as flat.
  ig->Script().CanonicalSymbol.SetHandler([](const base::Context&, const testing::FakeCall& c) {
    return c.Args[0] == "EURUSD" ? std::string("CS.D.EURUSD.MINI.IP") : c.Args[0];
  });
  ConnectionConfig igConfig = probeConfig("ig");
  igConfig.Username = "u";
  igConfig.Password = "pw";
  EXPECT_EQ(probeKernel(ig, "ig", igConfig)->OpenLegSize(base::Background(), "EURUSD", "long", ""),
            (std::pair<double, bool>{1.5, true}));

  // A venue that lists positions under names of its own, and cannot name the symbol's: a leg it
  // holds under a name found by a market search reads as "cannot tell", never as flat.
  auto searched = testing::NewFakeConnector<broker::SymbolMapReporter>("ig");
  searched->Script().GetPositions.SetDefault(
      std::vector<Position>{{.Symbol = "CC.D.GOLD.CFD.IP", .Side = "long", .Quantity = 2}});
  // The list does hold a long of 2, but under a name the connector says it cannot tie to GOLD. The
  // row may be the leg asked about, so neither its size nor a zero can be reported as known.
  searched->Script().MapsSymbol.SetDefault(false);
  auto unmapped = probeKernel(searched, "ig", igConfig);
  EXPECT_FALSE(unmapped->OpenLegSize(base::Background(), "GOLD", "long", "").second);
  EXPECT_FALSE(unmapped->HeldLeg(base::Background(), "GOLD", "long", ""));

  // A spot view that cannot see the holding says nothing, rather than "flat".
  auto spot = testing::NewFakeConnector<broker::PositionFeedScope>("binance_spot");
  spot->Script().SeesOpenPosition.SetDefault(false);
  auto blind = probeKernel(spot, "binance_spot");
  EXPECT_FALSE(blind->OpenLegSize(base::Background(), "BTCUSDT", "long", "").second);
  // The feed's scope is asked before the book is read, so a blind venue costs no position call and
  // its empty list is not taken for an answer.
  EXPECT_EQ(spot->CallCount("GetPositions"), 0u);
  EXPECT_FALSE(blind->SeesOpenPosition(base::Background(), "BTCUSDT"));
  // A connector that does not report a feed scope counts as seeing, and so does a connection that
  // cannot be reached. Only an actual "no" from the venue makes this false, so true is no proof
  // that a read would succeed.
  EXPECT_TRUE(k->SeesOpenPosition(base::Background(), "BTCUSDT"));
  EXPECT_TRUE(unreachableKernel()->SeesOpenPosition(base::Background(), "BTCUSDT"));
}

// IG lists a position under the epic of the market its deal went out on. After a restart the
// leg of a symbol outside the alias table is found again through a market search; a search that
// fails says nothing of the leg, never "flat" (which would retire a position still open).
TEST(KernelProbes, AnIGLegOnASearchedMarketIsFoundAfterARestart) {
  base::LogCapture quiet;
  auto ig = testing::FakeIG::Start();
  ASSERT_TRUE(ig) << ig.error().Text();
  (*ig)->SetMarket("CS.D.AUDUSD.MINI.IP", "TRADEABLE", 0.65, 0.6502);
  auto settings = std::make_shared<broker::IGConfig>();
  settings->APIKey = "fake-ig-key";
  settings->Username = "trader";
  settings->Password = "fake-ig-pw";
  settings->APIURL = (*ig)->GatewayURL();
  // Each connector on a client of its own: a new process knows none of the epics searched before.
  auto connector = [&] {
    return broker::ig::NewRealIGConnector(broker::ig::Client::NewClient(settings), false);
  };
  // The deal leaves a position on the gateway, while the epic this connector found goes away with
  // it. The later connectors must find the epic by themselves.
  auto dealt = connector()->PlaceOrder(
      base::Background(),
      broker::OrderRequest{.Symbol = "AUDUSD", .Side = "buy", .Type = "market", .Quantity = 1.5});
  ASSERT_TRUE(dealt && dealt->Status == "filled") << (dealt ? dealt->Status : dealt.error().Text());

  // This login only serves the executor's credential step. The connector reaches the gateway
  // through the settings above, because probeKernel's constructor ignores the config.
  ConnectionConfig config = probeConfig("ig");
  config.Username = "trader";
  config.Password = "fake-ig-pw";
  EXPECT_EQ(
      probeKernel(connector(), "ig", config)->OpenLegSize(base::Background(), "AUDUSD", "long", ""),
      (std::pair<double, bool>{1.5, true}));

  (*ig)->HTTP().Route("GET", "/gateway/deal/markets", testing::Answer::Text(503, "busy"));
  // The position is still open on the gateway; only the market search now answers 503. The
  // expected pair differs from a flat leg in its second value alone, so a caller that looks just
  // at the size would take this for flat.
  EXPECT_EQ(
      probeKernel(connector(), "ig", config)->OpenLegSize(base::Background(), "AUDUSD", "long", ""),
      (std::pair<double, bool>{0, false}));
}

// A connection that holds coins only answers that it cannot short; an entry that would open one
// there is refused before the order, with the one sentence every road shows.
TEST(KernelProbes, AShortOnlyWhereTheConnectionCanHoldOne) {
  base::LogCapture quiet;
  // No answer is scripted for the short question, so the test rests on the fake saying "no" when
  // it implements ShortHolder and has nothing set.
  auto spot = testing::NewFakeConnector<broker::ShortHolder>("binance_spot");
  auto coins = probeKernel(spot, "binance_spot");
  EXPECT_FALSE(coins->CanHoldShort(base::Background(), "BTCUSDT"));
  EXPECT_TRUE(probeKernel(testing::NewFakeConnector("binance"))
                  ->CanHoldShort(base::Background(), "BTCUSDT"))
      << "a connector that does not say can short";
  // An unreachable connection is also taken as able to short. The probe says no only when a venue
  // has said so, and leaves other failures to show up when the order is tried.
  EXPECT_TRUE(unreachableKernel()->CanHoldShort(base::Background(), "BTCUSDT"));

  // Both spellings of the side open a short, so both must meet the same refusal.
  for (const char* side : {"short", "sell"}) {
    auto refused = coins->Execute(base::Background(),
                                  Order{.Symbol = "BTCUSDT", .Side = side, .Quantity = 0.5});
    ASSERT_FALSE(refused) << side;
    // The error has to match the sentinel, so that code can branch on it through wrapping, and
    // also carry the full sentence with venue and symbol for display.
    EXPECT_TRUE(base::Is(refused.error(), broker::ErrCannotHoldShort)) << side;
    EXPECT_EQ(refused.error().Text(),
              "binance_spot BTCUSDT: this connection cannot open a short: it would sell coins you "
              "hold");
  }
  EXPECT_EQ(spot->CallCount("PlaceOrder"), 0u) << "nothing was sent";
  (void)coins->Execute(base::Background(),
                       Order{.Symbol = "BTCUSDT", .Side = "long", .Quantity = 0.5});
  // The count covers the whole test, so 1 also shows that neither refused order got through. The
  // buy's own result is dropped because no fill was scripted for it.
  EXPECT_EQ(spot->CallCount("PlaceOrder"), 1u) << "a buy goes out";
}

// Separates four things a caller could mix up: known (the venue gave a usable status), ended (the
// order works no longer), filled (it sold practically the whole quantity) and cancelled (it ended
// with nothing sold).
TEST(KernelProbes, OwnStopFill) {
  base::LogCapture quiet;
  auto venue = testing::NewFakeConnector("binance");
  auto k = probeKernel(venue);
  struct Case {
    const char* name;
    base::Result<broker::ExchangeOrderStatus> status;
    OwnStopFillStatus want;
  };
  // The share that counts as filled lies above 0.998 and at or below 0.9995 of the quantity. A
  // partial sale followed by a cancel is ended but not cancelled, since 0.4 did leave the holding.
  // "Filled" with a capital and no average price ends the order without counting as a fill. The
  // short rows are positional: filled, avgPrice, known.
  const std::vector<Case> cases = {
      {"nearly all",
       broker::ExchangeOrderStatus{
           .Quantity = 1, .FilledQty = 0.9995, .AvgPrice = 95, .Status = "filled"},
       {.filled = true, .avgPrice = 95, .known = true, .filledQty = 0.9995, .ended = true}},
      // Ended there: what it sold is a part of the holding.
      {"short of the share",
       broker::ExchangeOrderStatus{
           .Quantity = 1, .FilledQty = 0.998, .AvgPrice = 95, .Status = "filled"},
       {.avgPrice = 95, .known = true, .filledQty = 0.998, .ended = true}},
      {"sold a part, then cancelled",
       broker::ExchangeOrderStatus{
           .Quantity = 1, .FilledQty = 0.4, .AvgPrice = 95, .Status = "cancelled"},
       {.avgPrice = 95, .known = true, .filledQty = 0.4, .ended = true}},
      {"sold a part, still working",
       broker::ExchangeOrderStatus{
           .Quantity = 1, .FilledQty = 0.4, .AvgPrice = 95, .Status = "partial"},
       {.avgPrice = 95, .known = true, .filledQty = 0.4}},
      {"cancelled with nothing sold",
       broker::ExchangeOrderStatus{.Quantity = 1, .Status = "cancelled"},
       {.known = true, .cancelled = true, .ended = true}},
      {"capital F",
       broker::ExchangeOrderStatus{.Quantity = 1, .FilledQty = 1, .Status = "Filled"},
       {.known = true, .filledQty = 1, .ended = true}},
      {"resting",
       broker::ExchangeOrderStatus{.Quantity = 1, .Status = "pending"},
       {false, 0, true}},
      {"empty answer", broker::ExchangeOrderStatus{}, {false, 0, false}},
      {"read failed", base::Unexpected(base::NewError("timeout")), {false, 0, false}},
  };
  for (const Case& c : cases) {
    // One answer is pushed per case and one call takes it, so no case sees the status of another.
    venue->Script().GetOrderStatus.Push(c.status);
    const OwnStopFillStatus got =
        k->OwnStopFill(base::Background(), "BTCUSDT", "sl-1", base::Time());
    EXPECT_EQ(got.filled, c.want.filled) << c.name;
    EXPECT_EQ(got.avgPrice, c.want.avgPrice) << c.name;
    EXPECT_EQ(got.known, c.want.known) << c.name;
    EXPECT_EQ(got.cancelled, c.want.cancelled) << c.name;
    EXPECT_EQ(got.filledQty, c.want.filledQty) << c.name;
    EXPECT_EQ(got.ended, c.want.ended) << c.name;
  }
  // An id made of blanks names no order, so the result is unknown instead of a guess at some
  // order's state.
  EXPECT_FALSE(k->OwnStopFill(base::Background(), "BTCUSDT", "  ", base::Time()).known);
  EXPECT_FALSE(
      unreachableKernel()->OwnStopFill(base::Background(), "BTCUSDT", "sl-1", base::Time()).known);

  // A venue that finds an order only by symbol and id is read that way, never by id alone.
  auto scoped = testing::NewFakeConnector<broker::SymbolOrderStatusReader>("binance_spot");
  // The read by id alone is scripted to fail, so falling back to it would show up as an unknown
  // fill as well as in the call count below.
  scoped->Script().GetOrderStatus.SetDefault(
      base::Unexpected(base::NewError("GetOrderStatus needs a symbol")));
  scoped->Script().GetOrderStatusForSymbol.Push(broker::ExchangeOrderStatus{
      .Quantity = 0.5, .FilledQty = 0.5, .AvgPrice = 61000, .Status = "filled"});
  const OwnStopFillStatus got =
      probeKernel(scoped, "binance_spot")
          ->OwnStopFill(base::Background(), "BTC/USDT", "81", base::Time());
  EXPECT_TRUE(got.known && got.filled);
  EXPECT_EQ(got.avgPrice, 61000);
  ASSERT_EQ(scoped->CallCount("GetOrderStatusForSymbol"), 1u);
  // The symbol reaches the connector as the caller wrote it, slash included; turning it into the
  // venue's form is left to the connector.
  EXPECT_EQ(scoped->CallsTo("GetOrderStatusForSymbol")[0].Args,
            (std::vector<std::string>{"BTC/USDT", "81"}));
  EXPECT_EQ(scoped->CallCount("GetOrderStatus"), 0u);
}

TEST(KernelProbes, StopOwnershipAndAdjustment) {
  base::LogCapture quiet;
  auto sized = testing::NewFakeConnector<broker::SizedProtector>("okx_spot");
  auto plain = testing::NewFakeConnector("okx_spot");
  EXPECT_TRUE(probeKernel(sized, "okx_spot")->OwnStopOrderScoped());
  EXPECT_FALSE(probeKernel(plain, "okx_spot")->OwnStopOrderScoped());
  // With no connector to ask, the answer is true, unlike a reachable venue that lacks
  // SizedProtector.
  EXPECT_TRUE(unreachableKernel()->OwnStopOrderScoped());

  auto [can, why] = probeKernel(plain, "okx_spot")->CanAdjustProtection();
  EXPECT_FALSE(can);
  EXPECT_EQ(why,
            "okx_spot holds no venue-side stop that can be moved after entry; the desktop "
            "enforces this position's stop locally while the app is running.");
  // The same connector changes its answer once it declares the capability, and the reason must
  // then be empty.
  plain->SetCapabilities({.SupportsTPSL = true});
  EXPECT_EQ(probeKernel(plain, "okx_spot")->CanAdjustProtection(),
            (std::pair<bool, std::string>{true, ""}));

  // Here three things must hold together: the connector trades perpetuals, the connection is a
  // testnet one, and the environment variable is switched on. The checks below take away one of
  // the last two at a time.
  auto deribit = testing::NewFakeConnector<broker::PerpetualTrader>("deribit");
  deribit->Script().TradesPerpetuals.SetDefault(true);
  ConnectionConfig test = probeConfig("deribit");
  test.IsTestnet = true;
  auto onTest = probeKernel(deribit, "deribit", test);
  EXPECT_FALSE(onTest->CanAdjustProtection().first);
  ::setenv("ZELVOR_DERIBIT_PERPS_TESTNET", " 1 ", 1);
  // onTest was built, and had already answered no, before the variable was set, so the variable is
  // read on each call and not kept. The spaces around the 1 are trimmed.
  EXPECT_TRUE(onTest->CanAdjustProtection().first);
  // The variable is still set here, but this config leaves IsTestnet unset. These checks use
  // EXPECT because a failing ASSERT would return before the unset below and leave the variable on
  // for later tests in the process.
  EXPECT_FALSE(probeKernel(deribit, "deribit")->CanAdjustProtection().first);
  ::unsetenv("ZELVOR_DERIBIT_PERPS_TESTNET");

  // The reason nests the cause from the outside in: what the user cannot do, whose credentials
  // were wanted, then the error from the credential source.
  auto [reached, reason] = unreachableKernel()->CanAdjustProtection();
  EXPECT_FALSE(reached);
  EXPECT_EQ(reason,
            "this app cannot reach your binance connection to adjust protection: credentials for "
            "binance: vault locked");
}

// After a close, the sweep removes only the protective orders this app placed for the position,
// once its leg is flat, and confirms they are gone.
TEST(KernelProbes, CancelProtectiveLegs) {
  base::LogCapture quiet;
  using Orders = std::vector<broker::Order>;
  // Closes the same side as the app's own orders and is reduce-only too, so side and flag are not
  // enough to claim it. Its id is not recorded and its client order id is not one of the app's, so
  // it must survive every case.
  const broker::Order user{.OrderID = "user",
                           .Symbol = "BTCUSDT",
                           .Side = "sell",
                           .OrderType = "stop_market",
                           .StopPrice = 90,
                           .ClientOrderID = "web-1",
                           .ReduceOnly = true};
  // Carries an app-style client id, but a buy protects a short leg. Closing the long must leave it
  // alone.
  const broker::Order otherSide{.OrderID = "short-leg",
                                .Symbol = "BTCUSDT",
                                .Side = "buy",
                                .OrderType = "stop_market",
                                .StopPrice = 120,
                                .ClientOrderID = "sl-7",
                                .ReduceOnly = true};
  // Has no client order id, so only the recorded id can identify it. The id passed in is "9",
  // which matches ExchangeOrderID and not OrderID, and the cancel goes out under "9" as well.
  const broker::Order recorded{.OrderID = "rec",
                               .ExchangeOrderID = "9",
                               .Symbol = "BTCUSDT",
                               .Side = "sell",
                               .OrderType = "stop_market",
                               .StopPrice = 95,
                               .ReduceOnly = true};
  // The opposite of the order above: it is not among the recorded ids and is known as the app's
  // own by its client order id. It has no exchange id, so the cancel uses "own".
  const broker::Order own{.OrderID = "own",
                          .Symbol = "BTCUSDT",
                          .Side = "sell",
                          .OrderType = "take_profit_market",
                          .StopPrice = 130,
                          .ClientOrderID = "tp-1",
                          .ReduceOnly = true};
  // An ordinary entry order, not reduce-only; a sweep that took it would cancel a trade the user
  // still wants.
  const broker::Order entry{
      .OrderID = "entry", .Symbol = "BTCUSDT", .Side = "buy", .OrderType = "limit", .Price = 99};
  const Orders all = {user, otherSide, recorded, own, entry};
  const broker::Position longLeg{.Symbol = "BTCUSDT", .Side = "long", .Quantity = 0.5};
  using Positions = base::Result<std::vector<broker::Position>>;

  struct Case {
    std::string name;
    Positions positions;
    bool blind = false;          // a spot book that cannot see the holding
    bool cancelRefused = false;  // the venue refuses the cancels and keeps the orders
    // The ids in the order the cancels were sent, repeats included, so retries can be told from a
    // single attempt.
    std::vector<std::string> cancelled;
    // Counts orders confirmed gone from the listing, not cancel calls: the refused case makes six
    // calls and expects 0.
    int count = 0;
    bool legOpen = false;
    std::string err;
  };
  // A held leg is not an error and sets only legOpen, while unreadable positions leave legOpen
  // false and fill err. A caller has to look at both before taking a count of 0 to mean there was
  // nothing to remove. In the refused case two orders at three tries each give the six cancels.
  const std::vector<Case> cases = {
      {"flat leg: the recorded id and our own orders of that side",
       std::vector<broker::Position>{},
       false,
       false,
       {"9", "own"},
       2},
      {"the leg is still held: nothing",
       std::vector<broker::Position>{longLeg},
       false,
       false,
       {},
       0,
       true},
      {"positions unreadable: nothing, try again",
       base::Unexpected(base::NewError("positions down")),
       false,
       false,
       {},
       0,
       false,
       "cannot tell whether the long BTCUSDT leg on binance is flat: positions down"},
      {"a blind book: only the recorded id",
       std::vector<broker::Position>{},
       true,
       false,
       {"9"},
       1},
      {"the cancels refused and the orders still listed: each asked three times",
       std::vector<broker::Position>{},
       false,
       true,
       {"9", "9", "9", "own", "own", "own"},
       0,
       false,
       "2 protective order(s) on BTCUSDT still listed after 10 read(s) (9, own): cancel BTCUSDT "
       "order 9: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blind book rests its stops sized to one holding; a futures venue's orders close the
    // whole position.
    std::shared_ptr<testing::FakeConnector> venue;
    if (c.blind) {
      venue =
          testing::NewFakeConnector<broker::PositionFeedScope, broker::SizedProtector>("binance");
    } else {
      venue = testing::NewFakeConnector<broker::PositionFeedScope>("binance");
    }
    venue->SetCapabilities({.SupportsGetOpenOrders = true});
    // When the feed is blind, the empty position list proves nothing about the leg. Only the
    // recorded id is then certain enough to cancel, and the own "tp-1" order stays.
    venue->Script().SeesOpenPosition.SetDefault(!c.blind);
    venue->Script().GetPositions.SetDefault(c.positions);
    // The first listing shows everything; later ones show what is left after the cancels. A blind
    // sweep leaves "own" in place, so it stays listed, while in the other cases a second copy of
    // the entry order fills that slot. With refused cancels the full list keeps coming back, which
    // is what uses up the ten reads.
    venue->Script().GetOpenOrders.Push(all);
    venue->Script().GetOpenOrders.SetDefault(
        c.cancelRefused ? all : Orders{user, otherSide, c.blind ? own : entry, entry});
    if (c.cancelRefused)
      venue->Script().CancelOrder.SetDefault(base::Unexpected(base::NewError("busy")));
    auto k = probeKernel(venue);
    // Replaces the pauses between listings, so the case that reads ten times finishes at once.
    // Returning success matters, as the result type can also carry an error.
    k->Sleep = [](const base::Context&, base::Duration) -> base::Result<void> { return {}; };
    CancelledLegs got = k->CancelProtectiveLegs(
        base::Background(), ProtectiveLegs{.Symbol = "BTCUSDT", .Side = "long", .OrderIDs = {"9"}});
    std::vector<std::string> cancelled;
    for (const auto& call : venue->CallsTo("CancelOrder")) cancelled.push_back(call.Args.at(0));
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_EQ(got.Cancelled, c.count);
    EXPECT_EQ(got.LegOpen, c.legOpen);
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.err);
  }

  // A venue that lists per symbol and cancels per symbol is asked that way.
  auto scoped =
      testing::NewFakeConnector<broker::SymbolOpenOrderLister, broker::SymbolOrderCanceller>("okx");
  scoped->SetCapabilities({.SupportsGetOpenOrders = true});
  // The first listing holds the order and the next is empty, which is the confirmation needed
  // before it counts as cancelled.
  scoped->Script().OpenOrdersForSymbol.Push(
      Orders{{.OrderID = "x", .Symbol = "BTC-USDT", .ReduceOnly = true}});
  scoped->Script().OpenOrdersForSymbol.SetDefault(Orders{});
  CancelledLegs got =
      probeKernel(scoped, "okx")
          ->CancelProtectiveLegs(
              base::Background(),
              ProtectiveLegs{.Symbol = "BTC-USDT", .Side = "long", .OrderIDs = {"x"}});
  EXPECT_EQ(got.Cancelled, 1);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(scoped->CallCount("CancelOrderForSymbol"), 1u);
  EXPECT_EQ(scoped->CallCount("GetOpenOrders"), 0u);

  // A venue that cannot list: nothing to do without a recorded id, a failure with one.
  auto blind = testing::NewFakeConnector("binance");
  auto k = probeKernel(blind);
  // No open-order capability is declared on this connector. Without a recorded id that is not an
  // error; with one, a leg known to have existed could still be resting, so it has to be reported.
  EXPECT_FALSE(
      k->CancelProtectiveLegs(base::Background(), {.Symbol = "BTCUSDT", .Side = "long"}).Err);
  EXPECT_EQ(k->CancelProtectiveLegs(base::Background(),
                                    {.Symbol = "BTCUSDT", .Side = "long", .OrderIDs = {"9"}})
                .Err.Text(),
            "binance cannot list open orders, so a surviving protective leg cannot be detected");
}

using OptionsVenue =
    testing::FakeConnectorWith<broker::DeribitMarketReader, broker::DeliveryPriceReader>;

// Scripts only the delivery price. Tests add the ticker and the chain themselves, so a venue left
// without a chain shows whether an executor read it from elsewhere.
std::shared_ptr<OptionsVenue> optionsVenue() {
  auto v = std::make_shared<OptionsVenue>("deribit");
  v->Script().GetDeliveryPrice.SetDefault(61234.5);
  return v;
}

TEST(KernelOptions, QuoteSettlementAndHistory) {
  base::LogCapture quiet;
  auto venue = optionsVenue();
  venue->Script().GetTicker.SetDefault(
      broker::DeribitTicker{.InstrumentName = "BTC-28MAR25-90000-C", .MarkPrice = 0.05});
  // The second contract is listed with a forward of 0, which must count as having none; passing 0
  // on would put a false price into the quote.
  venue->Script().GetOptionsChain.SetDefault(
      options::Chain{.Currency = "BTC",
                     .Contracts = {{.InstrumentName = "BTC-28MAR25-90000-C", .Forward = 91000},
                                   {.InstrumentName = "BTC-28MAR25-95000-C", .Forward = 0}}});
  auto k = probeKernel(venue, "deribit");

  // A quote joins two reads: the mark price comes from the ticker and the forward from the chain
  // row with the same instrument name.
  auto q = k->OptionsQuote(base::Background(), "BTC-28MAR25-90000-C");
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(q->Forward, 91000);
  EXPECT_EQ(q->Ticker.MarkPrice, 0.05);
  // A listed contract with a zero forward and one the chain does not list at all give the same
  // error.
  for (const char* missing : {"BTC-28MAR25-95000-C", "BTC-28MAR25-99000-P"}) {
    auto no = k->OptionsQuote(base::Background(), missing);
    ASSERT_FALSE(no.has_value());
    EXPECT_EQ(no.error().Text(), std::string("the BTC chain carries no forward for ") + missing);
  }
  // The executor keeps one cached chain: three quotes, one chain read.
  EXPECT_EQ(venue->CallCount("GetOptionsChain"), 1u);
  // A name that does not parse is refused with its own message, so it is not confused with a
  // contract that merely lacks a forward.
  EXPECT_EQ(k->OptionsQuote(base::Background(), "nonsense").error().Text(),
            "not a Deribit option instrument name: \"nonsense\"");

  // The currency is trimmed and matched without regard to case before it becomes an index name: "
  // eth " is sent as "eth_usd". A currency with no known index fails by name, as SOL does below.
  auto price = k->DeliveryPrice(base::Background(), " eth ", base::Time::Unix(1700000000, 0));
  ASSERT_TRUE(price.has_value());
  EXPECT_EQ(*price, 61234.5);
  EXPECT_EQ(venue->CallsTo("GetDeliveryPrice").at(0).Args.at(0), "eth_usd");
  EXPECT_EQ(k->DeliveryPrice(base::Background(), "SOL", base::Time()).error().Text(),
            "no settlement index known for \"SOL\"");

  // One position of 0.2 is queued, so the first call finds the option held. The second gets the
  // fake's unscripted answer and must read as a known "not held".
  venue->Script().GetPosition.Push(std::optional<Position>(Position{.Quantity = 0.2}));
  EXPECT_EQ(k->OptionHeld(base::Background(), "BTC-28MAR25-90000-C"), true);
  EXPECT_EQ(k->OptionHeld(base::Background(), "BTC-28MAR25-90000-C"), false);

  auto plain = probeKernel(testing::NewFakeConnector("okx"), "okx");
  EXPECT_EQ(plain->OptionsQuote(base::Background(), "BTC-28MAR25-90000-C").error().Text(),
            "okx cannot read an options book");
  EXPECT_EQ(plain->DeliveryPrice(base::Background(), "BTC", base::Time()).error().Text(),
            "okx publishes no delivery price");
  EXPECT_EQ(plain->TradeHistory(base::Background(), base::Time()).error().Text(),
            "okx does not export its trade history");
  // Zeros stand for "no sizing known" here, so a caller must check for them before dividing by the
  // step or multiplying.
  EXPECT_EQ(plain->InstrumentSizing("BTCUSDT").Step, 0);
  EXPECT_EQ(plain->InstrumentSizing("BTCUSDT").Multiplier, 0);
  // Hydra's own table, without a venue call; a symbol it does not list has a multiplier of 1.
  auto hydra = probeKernel(testing::NewFakeConnector("hydra"), "HYDRA");
  EXPECT_EQ(hydra->InstrumentSizing("BTCUSDT").Step, 0.00001);
  EXPECT_EQ(hydra->InstrumentSizing("BTCUSDT").Multiplier, 1);
  // The step stays 0 for an unlisted symbol although the multiplier is 1, so the two have to be
  // checked separately.
  EXPECT_EQ(hydra->InstrumentSizing("NOPE").Step, 0);
  EXPECT_EQ(hydra->InstrumentSizing("NOPE").Multiplier, 1);
}

// A binder that hands every executor the same source.
class SharedBinder final : public ChainBinder {
 public:
  // The first reader bound becomes the source for everyone, and later readers are counted but not
  // used. The shared pointer keeps that first reader alive as long as the binder holds it.
  std::shared_ptr<broker::OptionsChainSource> Bind(
      std::shared_ptr<broker::DeribitMarketReader> reader) override {
    ++binds;
    if (!source) source = reader;
    return source;
  }
  std::shared_ptr<broker::OptionsChainSource> source;
  int binds = 0;
};

// Only the first venue has a chain scripted. The second executor can therefore quote a forward of
// 90500 only through the shared source, while each executor still reads tickers from its own
// venue.
TEST(KernelOptions, BinderSourceServes) {
  base::LogCapture quiet;
  auto first = optionsVenue();
  first->Script().GetTicker.SetDefault(broker::DeribitTicker{});
  first->Script().GetOptionsChain.SetDefault(
      options::Chain{.Currency = "BTC",
                     .Contracts = {{.InstrumentName = "BTC-28MAR25-90000-C", .Forward = 90500}}});
  auto second = optionsVenue();
  second->Script().GetTicker.SetDefault(broker::DeribitTicker{});
  auto binder = std::make_shared<SharedBinder>();
  auto a = probeKernel(first, "deribit");
  auto b = probeKernel(second, "deribit");
  // Set before the first quote, so that the chain is read through the binder from the start.
  a->Chains = binder;
  b->Chains = binder;
  ASSERT_TRUE(a->OptionsQuote(base::Background(), "BTC-28MAR25-90000-C").has_value());
  auto q = b->OptionsQuote(base::Background(), "BTC-28MAR25-90000-C");
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(q->Forward, 90500);
  EXPECT_EQ(second->CallCount("GetOptionsChain"), 0u);
  // One bind for each executor. With the zero chain reads on the second venue, this shows that its
  // reader was offered and the shared source used instead.
  EXPECT_EQ(binder->binds, 2);
}

}  // namespace probes_test
}  // namespace zelvor::exec
