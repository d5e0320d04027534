#include "poller/entry.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "exec/executor.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace entry_test {

using ::testing::MatchesRegex;

TEST(ClassifyFor, ReadsTheActionAgainstWhatIsHeld) {
  using Held = store::SidesBySymbol;
  const Held none;
  const Held short_held = {{"BTCUSDT", {"short"}}};
  const Held long_held = {{"BTCUSDT", {"long"}}};
  const Held both = {{"BTCUSDT", {"long", "short"}}};
  struct Case {
    std::string action;
    bool contract;
    const Held* held;
    std::string mode;
    Intent want;
  };
  const std::vector<Case> cases = {
      {"buy", false, &none, "", Intent::IntentEntry},
      {"buy", false, &short_held, "", Intent::IntentExit},  // closes the short leg
      {"BUY", false, &short_held, "", Intent::IntentSkip},  // compared exactly
      {"buy", false, &short_held, "isolate", Intent::IntentEntry},
      {"buy", false, &long_held, "", Intent::IntentEntry},
      {"sell", false, &long_held, "", Intent::IntentExit},
      {"sell", false, &long_held, "net", Intent::IntentExit},
      {"sell", false, &both, "", Intent::IntentEntry},  // the wanted side is held
      {"exit", false, &none, "", Intent::IntentSkip},
      {"close", false, &long_held, "", Intent::IntentExit},
      {"exit", false, &both, "", Intent::IntentExit},
      {"hold", false, &long_held, "", Intent::IntentHold},
      {"long", false, &none, "", Intent::IntentSkip},
      {"buy", true, &short_held, "", Intent::IntentEntry},  // an option is always an entry
      {"close", true, &long_held, "", Intent::IntentExit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyFor(c.action, "BTCUSDT", c.contract, *c.held, c.mode), c.want)
        << c.action << " contract=" << c.contract << " mode=" << c.mode;
  }
  EXPECT_EQ(classifyFor("sell", "ETHUSDT", false, long_held, ""), Intent::IntentEntry)
      << "another symbol's legs do not count";
  EXPECT_EQ(classifyFor("sell", "btcusdt", false, long_held, ""), Intent::IntentExit)
      << "a leg booked in another case is the same market's";
}

TEST(OptionsContractFor, TickerFirstThenSymbol) {
  zelvor::Signal s;
  s.Symbol = "BTCUSDT";
  EXPECT_EQ(optionsContractFor(s), "");
  s.AgentTicker = "BTC-27DEC24-60000-C";
  EXPECT_EQ(optionsContractFor(s), "BTC-27DEC24-60000-C");
  s.AgentTicker = "BTC";
  EXPECT_EQ(optionsContractFor(s), "");
  s.Symbol = "btc-3jan25-70000-p";
  EXPECT_EQ(optionsContractFor(s), "btc-3jan25-70000-p");
}

TEST(OptionsDirection, BuysOnlyTheRightItsActionOpens) {
  auto refusal = [](std::string contract, std::string action) {
    zelvor::Signal s;
    s.Symbol = std::move(contract);
    s.Action = std::move(action);
    return optionsDirectionRefusal(s);
  };
  EXPECT_FALSE(refusal("BTC-27DEC24-60000-C", "buy"));
  EXPECT_FALSE(refusal("BTC-27DEC24-60000-P", " Sell "));
  auto r = refusal("BTC-27DEC24-60000-P", "buy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason,
            "this agent's put opens on its \"sell\" signals only; this \"buy\" signal does not "
            "open one, so nothing was bought (this app only ever buys an option)");
  EXPECT_FALSE(r->Retriable);
  r = refusal("ETH-27DEC24-3000-C", "buy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "ETH options are not supported yet; only BTC options are mirrored");
  r = refusal("BTC-27DEC24-60000-C", "close");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Reason, ::testing::HasSubstr("opens on its \"buy\" signals only"));
}

TEST(EntryTexts, PlainNumbersAndSummaries) {
  EXPECT_EQ(plainNumber(0.1), "0.1");
  EXPECT_EQ(plainNumber(0.000000014), "0.00000001");
  EXPECT_EQ(plainNumber(2), "2");
  EXPECT_EQ(plainNumber(65000.5), "65000.5");
  EXPECT_EQ(plainNumber(-0.000000001), "0");

  exec::Fill fill{.Venue = "v", .Price = 65000.5, .Quantity = 0.1234567891};
  EXPECT_EQ(executedSummary(fill, 0.82),
            "placed on v: 0.12345679 @ 65000.5 (agent's Helmward 82%)");
  EXPECT_EQ(executedSummary(fill, 0), "placed on v: 0.12345679 @ 65000.5");
  exec::Fill forwarded{.Venue = "external", .ForwardStatus = 202};
  EXPECT_EQ(executedSummary(forwarded, 0.9), "forwarded to your webhook (status 202)");
  forwarded.ForwardStatus = 0;
  EXPECT_EQ(executedSummary(forwarded, 0.9), "forwarded to your webhook");

  EXPECT_EQ(exitSummary("paper", exec::CloseFill{.Price = 101.25, .Quantity = 2}),
            "closed on paper: 2 @ 101.25");
}

TEST(EntryTexts, OriginsSignalIdsAndFloors) {
  EXPECT_TRUE(isOwnStrategySlug("ownstrategy:42"));
  EXPECT_FALSE(isOwnStrategySlug("ownstrategy:"));
  EXPECT_FALSE(isOwnStrategySlug("alpha"));
  EXPECT_EQ(entryOrigin("ownstrategy:42"), "local");
  EXPECT_EQ(entryOrigin("alpha"), "mirror");
  EXPECT_EQ(serverSignalID("ownstrategy:42", 7), std::nullopt);
  EXPECT_EQ(serverSignalID("ownstrategy:", 7), 7);
  EXPECT_EQ(serverSignalID("alpha", 7), 7);
  EXPECT_EQ(guardFloorFor("ownstrategy:42", 0.6), 0);
  EXPECT_EQ(guardFloorFor("alpha", 0.6), 0.6);
}

TEST(EntryTexts, ManualEntryDiscriminator) {
  EXPECT_EQ(manualEntryDiscriminator(1042), "sig-1042");
  const std::string a = manualEntryDiscriminator(std::nullopt);
  EXPECT_THAT(a, MatchesRegex("manual-[0-9a-f]{16}"));
  EXPECT_NE(a, manualEntryDiscriminator(std::nullopt));
}

// An executor that only answers its capabilities.
class CapsExecutor final : public exec::Executor {
 public:
  explicit CapsExecutor(bool multi) { caps_.SupportsMultiplePositionsPerSide = multi; }
  broker::ConnectorCapabilities Capabilities() override { return caps_; }
  base::Result<exec::CloseFill> Close(const base::Context&, const std::string&, const std::string&,
                                      double) override {
    return base::Unexpected(base::NewError("unused"));
  }
  base::Result<exec::Fill> Execute(const base::Context&, const exec::Order&) override {
    return base::Unexpected(base::NewError("unused"));
  }
  base::Result<double> MarkPrice(const base::Context&, const std::string&) override { return 0; }
  base::Result<void> Protect(const base::Context&, const std::string&, std::optional<double>,
                             std::optional<double>) override {
    return {};
  }
  base::Result<double> Quote(const base::Context&, const std::string&) override { return 0; }
  std::string Venue() const override { return "fake"; }

 private:
  broker::ConnectorCapabilities caps_;
};

TEST(TwinTicket, PositionIdElseOrderIdOnMultiPositionVenues) {
  CapsExecutor single(false), multi(true);
  EXPECT_EQ(twinTicket({.OrderID = "o1", .ExchangePositionID = "P9"}, &single), "P9");
  EXPECT_EQ(twinTicket({.OrderID = "o1"}, &single), "");
  EXPECT_EQ(twinTicket({.OrderID = "o1"}, &multi), "order:o1");
  EXPECT_EQ(twinTicket({.OrderID = ""}, &multi), "");
  EXPECT_EQ(twinTicket({.OrderID = "o1"}, nullptr), "");
}

TEST(MirroredEntryAndStop, SignalStopFirstThenAnAbsoluteConfiguredStop) {
  zelvor::Signal s;
  s.EntryPrice = 100;
  s.StopLossPrice = 95;
  zelvor::ExecAgentConfig cfg;
  cfg.StopLossEnabled = true;
  cfg.StopLossType = "percent";
  cfg.StopLossValue = 2;
  EXPECT_EQ(mirroredEntryAndStop(s, cfg), std::make_pair(100.0, 95.0));

  s.StopLossPrice.reset();
  EXPECT_EQ(mirroredEntryAndStop(s, cfg), std::make_pair(0.0, 0.0)) << "a percent is no price";
  cfg.StopLossType = "  Price ";
  cfg.StopLossValue = 95;
  EXPECT_EQ(mirroredEntryAndStop(s, cfg), std::make_pair(100.0, 95.0));
  cfg.StopLossType.reset();
  EXPECT_EQ(mirroredEntryAndStop(s, cfg), std::make_pair(100.0, 95.0));
  cfg.StopLossEnabled = false;
  EXPECT_EQ(mirroredEntryAndStop(s, cfg), std::make_pair(0.0, 0.0));
  EXPECT_EQ(mirroredEntryAndStop(s, std::nullopt), std::make_pair(0.0, 0.0));

  s.StopLossPrice = 95;
  s.EntryPrice.reset();
  EXPECT_EQ(mirroredEntryAndStop(s, cfg), std::make_pair(0.0, 0.0)) << "no entry, no check";
}

// Only the one cause counts: a time-out, cancel or lost connection says nothing by itself about
// whether the order went out (a read before the order can time out too).
TEST(EndedWithoutAnswer, ReadsOnlyTheOutcomeUnknownCause) {
  EXPECT_TRUE(endedWithoutAnswer(
      base::Errorf("binance: place order: %w", net::WithOutcomeUnknown(net::ErrUnexpectedEOF))));
  EXPECT_TRUE(
      endedWithoutAnswer(base::Errorf("binance: status unknown: %w", net::ErrOutcomeUnknown)));
  EXPECT_FALSE(endedWithoutAnswer(base::Errorf("binance: place order: %w", net::ErrUnexpectedEOF)));
  EXPECT_FALSE(endedWithoutAnswer(
      base::Errorf("risk gate blocked: binance order: %w", base::ErrDeadlineExceeded)));
  EXPECT_FALSE(endedWithoutAnswer(base::Errorf("binance: %w", base::ErrCanceled)));
  EXPECT_FALSE(endedWithoutAnswer(base::Errorf("dial tcp: %w", net::ErrConnectTimeout)));
  EXPECT_FALSE(endedWithoutAnswer(base::NewError("binance: insufficient margin")));
  EXPECT_FALSE(endedWithoutAnswer(base::Error()));
}

}  // namespace entry_test
}  // namespace zelvor::poller
