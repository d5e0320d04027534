// An entry by hand that the opposing-side rule nets against a short this app holds on the same
// connection, through the poller and the real Binance USDⓈ-M connector over its fake venue (a
// one-way account: one position per market) and through the paper venue, which applies the same
// rule itself: what the rule's close did is booked on the short's twin -- its size, its stop at
// the venue, the cloud record and the trade log -- and is never guessed among several twins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "exec/kernel.h"
#include "net/outcome.h"
#include "poller/close_test_util.h"
#include "poller/entry_fakes_test.h"
#include "poller/entry_words.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/paper_connector.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"

namespace zelvor::poller {
namespace netted_entry_test {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Venue = ::zelvor::testing::FakeBinanceFutures;

class NettedEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = Venue::Start();
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    broker::binance::resetBinancePriceFilterCache();
    venue_->SetMark("BTCUSDT", 100);
    // A fresh world for each case of a table.
    config_ = std::make_shared<closefakes::FixedConfig>();
    executors_ = std::make_shared<closefakes::FixedExecutors>();
    reporter_ = std::make_shared<closefakes::FakeReporter>();
    lines_.clear();
    poller_ = std::make_unique<Poller>();
    Poller& p = *poller_;
    p.Config = config_;
    p.Executors = executors_;
    p.Reporter = reporter_;
    p.Intents = std::make_shared<store::OrderIntents>();
    p.Twins = std::make_shared<store::TwinStore>();
    p.TradeLog = std::make_shared<store::TradeLog>();
    p.Logf = [this](std::string_view m) { lines_.emplace_back(m); };
    // The automatic road: alpha's signals are placed, at the size the test gives the row.
    auto auto_exec = std::make_shared<FakeAutoExec>();
    p.AutoExec = auto_exec;
    auto ack = std::make_shared<FakeLiveAck>();
    ack->acked = {"alpha|c1"};
    p.LiveAck = ack;
    p.SignalLog = std::make_shared<store::SignalLog>();
  }

  // Alpha trades connection c1, in the opposing-side mode, on the Binance fake or on paper.
  void connect(const std::string& mode, bool paper = false) {
    std::shared_ptr<exec::KernelExecutor> k;
    if (paper) {
      paper_ = std::make_shared<store::PaperConnector>("", false, store::PaperSnapshot{});
      paper_->SetMarkSource(
          [](const base::Context&, const std::string&) -> base::Result<double> { return 100.0; });
      k = closefakes::FakeVenueKernel("paper", nullptr, {.ConnectionID = "c1"});
      auto held = paper_;
      k->Factory = broker::NewConnectorFactory(
          nullptr, std::nullopt, nullptr,
          {broker::WithPaperConnectorProvider(
              [held](const std::string&, bool) -> broker::ConnectorPtr { return held; })});
    } else {
      k = closefakes::FakeVenueKernel(
          "binance", broker::binance::CreateBinanceConnector,
          {.ConnectionID = "c1", .BaseURL = venue_->URL(), .APIKey = "k", .APISecret = "s"});
    }
    k->Ticker = std::make_shared<closefakes::FixedTicker>(100);
    executors_->executor = k;
    zelvor::ExecAgentConfig row;
    row.AgentSlug = "alpha";
    row.ConnectionID = "c1";
    row.SubscriptionID = "sub-1";
    row.BrokerType = paper ? "paper" : "binance";
    row.OpposingSideMode = mode;
    row.QuantityType = "fixed";
    row.QuantityValue = 1;
    config_->rows = {row};
    p().LoadExecConfig(base::Background());
  }

  base::Result<exec::Fill> enter(const std::string& side, double qty, double stop,
                                 const ManualEntryOptions& opts = {}) {
    return p().ManualEntry(base::Background(), "alpha", "BTCUSDT", side, qty, stop, std::nullopt,
                           {}, opts);
  }

  // Alpha's buy signal id for qty BTCUSDT, its stop at 90, through the automatic road.
  Processed signal(std::int64_t id, double qty) {
    config_->rows[0].QuantityValue = qty;
    p().LoadExecConfig(base::Background());
    zelvor::Signal s;
    s.ID = id;
    s.Symbol = "BTCUSDT";
    s.Action = "buy";
    s.Confidence = 0.82;
    s.EntryPrice = 100;
    s.StopLossPrice = 90;
    return PollerTestPeer(p()).Process("alpha", s);
  }

  // The short of 2 this app holds, its stop resting at 110.
  void holdShort() {
    auto opened = enter("short", 2, 110);
    ASSERT_TRUE(opened) << opened.error().Text() << ::testing::PrintToString(lines_);
    ASSERT_THAT(p().Twins->All(), SizeIs(1));
    reporter_->opens.clear();
  }

  std::vector<Venue::AlgoOrder> stops() const { return venue_->RestingAlgoOrders(); }

  std::unique_ptr<Poller> poller_;
  Poller& p() { return *poller_; }
  std::unique_ptr<Venue> venue_;
  std::shared_ptr<store::PaperConnector> paper_;
  std::shared_ptr<closefakes::FixedConfig> config_;
  std::shared_ptr<closefakes::FixedExecutors> executors_;
  std::shared_ptr<closefakes::FakeReporter> reporter_;
  std::vector<std::string> lines_;
};

// Held short 2 (this app's twin, its stop sized 2 at 110), a long by hand of 0.5 in "net": the
// venue's short is 1.5, and so is the twin, its stop at the venue sized 1.5 and the cloud record
// told of the partial close. A long of 3 in "net" closes the short whole: the twin, its stop and
// its trade row go, the record is closed, and nothing opens. In "flip" the short closes the same
// way and a long of 1 opens, with its own twin and stop. The user hears what the rule did.
TEST_F(NettedEntry, WhatTheRuleClosedOfTheShortThisAppHoldsIsBookedOnItsTwin) {
  const struct Case {
    std::string name;
    std::string mode;
    double qty;
    double venueAfter;   // the account's position afterwards (negative: short)
    double shortLeft;    // what the short's twin holds afterwards (0: gone)
    std::string answer;  // in the refusal; empty: the entry opened
  } cases[] = {
      {"net, part of it", "net", 0.5, -1.5, 1.5,
       "reduced the short position you were holding by 0.5"},
      {"net, more than it", "net", 3, 0, 0, "reduced the short position you were holding by 2"},
      {"flip", "flip", 3, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connect(c.mode);
    holdShort();
    const std::string record = p().Twins->All()[0].RealRecordID;
    ASSERT_FALSE(record.empty());

    auto r = enter("long", c.qty, 90);
    if (c.answer.empty()) {
      ASSERT_TRUE(r) << r.error().Text() << ::testing::PrintToString(lines_);
    } else {
      ASSERT_FALSE(r) << ::testing::PrintToString(lines_);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.answer));
      EXPECT_TRUE(base::As<ManualAppRefusedError>(r.error()) != nullptr);
    }
    EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), c.venueAfter);
    EXPECT_THAT(reporter_->failures, IsEmpty());
    EXPECT_THAT(p().Intents->All(), IsEmpty()) << "nothing is owed";

    std::optional<store::Twin> shortTwin, longTwin;
    for (const store::Twin& t : p().Twins->All()) (t.Side == "short" ? shortTwin : longTwin) = t;
    std::vector<Venue::AlgoOrder> resting = stops();
    if (c.shortLeft > 0) {
      ASSERT_TRUE(shortTwin) << ::testing::PrintToString(lines_);
      EXPECT_DOUBLE_EQ(shortTwin->Qty, c.shortLeft);
      ASSERT_THAT(resting, SizeIs(1)) << "the stop is sized again, not set beside the old one";
      EXPECT_EQ(resting[0].side, "BUY");
      EXPECT_EQ(resting[0].quantity, "1.500");
      EXPECT_EQ(resting[0].trigger, "110.0");
      EXPECT_EQ(shortTwin->ProtectOrderID, std::to_string(resting[0].id));
      ASSERT_THAT(reporter_->updates, SizeIs(1));
      EXPECT_EQ(reporter_->updates[0].ID, record);
      EXPECT_EQ(reporter_->updates[0].Status, "partial");
      ASSERT_TRUE(reporter_->updates[0].Fill);
      EXPECT_DOUBLE_EQ(reporter_->updates[0].Fill->Quantity, 0.5);
      EXPECT_DOUBLE_EQ(reporter_->updates[0].Fill->Price, 100);
      EXPECT_EQ(reporter_->updates[0].Fill->Side, "long");
      EXPECT_THAT(reporter_->closes, IsEmpty());
    } else {
      EXPECT_FALSE(shortTwin) << "closed on the venue, closed here";
      ASSERT_THAT(reporter_->closes, SizeIs(1));
      EXPECT_EQ(reporter_->closes[0].ID, record);
      ASSERT_TRUE(reporter_->closes[0].ExitQuantity);
      EXPECT_DOUBLE_EQ(*reporter_->closes[0].ExitQuantity, 2);
      ASSERT_TRUE(reporter_->closes[0].ExitPrice);
      EXPECT_DOUBLE_EQ(*reporter_->closes[0].ExitPrice, 100);
      EXPECT_THAT(reporter_->updates, IsEmpty());
      for (const store::TradeEntry& row : p().TradeLog->Recent(0)) {
        if (row.Side == "short") {
          EXPECT_TRUE(row.ClosedAt) << "its trade row closed";
        }
      }
    }
    if (c.mode == "flip") {
      ASSERT_TRUE(longTwin);
      EXPECT_DOUBLE_EQ(longTwin->Qty, 1);
      ASSERT_THAT(resting, SizeIs(1)) << "the short's stop is gone, the long's rests";
      EXPECT_EQ(resting[0].side, "SELL");
      EXPECT_EQ(resting[0].quantity, "1.000");
      EXPECT_EQ(resting[0].trigger, "90.0");
      EXPECT_THAT(reporter_->opens, SizeIs(1));
    } else {
      EXPECT_FALSE(longTwin) << "nothing opened";
      EXPECT_THAT(reporter_->opens, IsEmpty());
      if (c.shortLeft == 0) {
        EXPECT_THAT(resting, IsEmpty()) << "the short's stop was swept";
      }
    }
  }
}

// What the user is told of an entry the rule carried out as a close, in the words of the road
// they took: the close, its quantity and its market -- never a "signal", which it was not. An
// answer lost on the rule's close quotes what that close asked (all of the short there, 2), not
// the entry's quantity.
TEST_F(NettedEntry, TheUserIsToldWhatTheRulesCloseDidInTheWordsOfTheirRoad) {
  const struct Case {
    std::string name;
    std::string step;  // the phone's mark; empty: by hand
    double qty;
    bool lost;  // the close's answer is lost
    std::string told;
  } cases[] = {
      {"by hand", "", 0.5, false,
       "Your long entry by hand on BTCUSDT was carried out as a close: it reduced the short "
       "position you were holding by 0.5 instead of opening a new one, because this connection "
       "nets an opposing order against an open position. Nothing new is open."},
      {"from the phone", "phone-0a1b", 0.5, false,
       "Your long entry from the phone on BTCUSDT was carried out as a close: it reduced the "
       "short position you were holding by 0.5 instead of opening a new one, because this "
       "connection nets an opposing order against an open position. Nothing new is open."},
      {"by hand, more than the short, the close's answer lost", "", 3, true,
       "so it may have reduced that position by up to 2 -- it is not sent again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connect("net");
    holdShort();
    if (c.lost) {
      venue_->CarryOutThenAnswer(::zelvor::testing::Answer::Text(503, "Service Unavailable"));
    }
    auto r = enter("long", c.qty, 90, ManualEntryOptions{.Step = c.step});
    ASSERT_FALSE(r);
    if (c.lost) {
      EXPECT_THAT(r.error().Text(), HasSubstr(c.told));
    } else {
      EXPECT_EQ(r.error().Text(), c.told);
      EXPECT_FALSE(RefusalIsTheVenues(r.error())) << "the app's rule, not the venue's refusal";
    }
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("signal")));
  }
}

// A phone entry the rule netted, whose answer a restart cut off after the close was booked, is
// answered from the record the entry became: the close's quantity, its market and what was done,
// in the phone's words -- the venue's quantity where the record keeps it, else the share of the
// position it closed; a record that says neither is never answered with a made-up number.
TEST(NettedEntryRecord, ThePhoneIsToldHowMuchTheRulesCloseReducedAfterARestart) {
  const struct Case {
    std::string name;
    std::string detail;
    double quantity;  // the position's size before the close
    double pct;
    double reduced;
  } cases[] = {
      {"the venue's answer kept",
       R"({"opposing_closed":{"quantity":0.03,"price":101},"fill":{"quantity":0.01}})", 0.02, 50,
       0.03},
      {"the booked fill kept", R"({"fill":{"quantity":0.01,"price":101}})", 0.02, 50, 0.01},
      {"only its share of the position", "", 0.02, 50, 0.01},
      {"a record that cannot be read falls back on its share", "{not json", 0.04, 25, 0.01},
      {"nothing said", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::OrderIntent close{.Kind = std::string(store::kIntentClose),
                                   .Symbol = "BTCUSDT",
                                   .Side = "short",
                                   .Quantity = c.quantity,
                                   .ClosePct = c.pct,
                                   .Detail = base::json::RawMessage(c.detail),
                                   .Step = "phone-0a1b"};
    const double reduced = NettedCloseQuantity(close);
    EXPECT_NEAR(reduced, c.reduced, 1e-12);
    if (reduced > 0) {
      EXPECT_EQ(NettedEntrySentence(EntryRoad::kPhone, "long", "BTCUSDT", reduced),
                base::Sprintf("Your long entry from the phone on BTCUSDT was carried out as a "
                              "close: it reduced the short position you were holding by %g "
                              "instead of opening a new one, because this connection nets an "
                              "opposing order against an open position. Nothing new is open.",
                              c.reduced));
    }
  }
}

// A flip by hand or from the phone cut in half: the app stops while the rule's close of the short
// is on its way, the venue carries the close out, and the opening never goes. After the restart
// the close is read back and booked, and the user is told once that the opening was never placed
// -- by a report for an entry by hand (whose answer died with the app), by its answer for the
// phone's (whose record keeps the sentence for it), never both.
TEST_F(NettedEntry, AFlipCutInHalfByARestartIsToldOnceThatItsOpeningWasNeverPlaced) {
  const struct Case {
    std::string name;
    std::string step;
    std::string told;
  } cases[] = {
      {"by hand", "",
       "Your long entry by hand on BTCUSDT was cut off by a restart half-way: its close of the "
       "short position you were holding went out and reduced it by 2, and the opening of the "
       "remaining 1 was never placed. Nothing new is open -- enter again if you still want it."},
      {"from the phone", "phone-0a1b",
       "Your long entry from the phone on BTCUSDT was cut off by a restart half-way: its close of "
       "the short position you were holding went out and reduced it by 2, and the opening of the "
       "remaining 1 was never placed. Nothing new is open -- enter again if you still want it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connect("flip");
    holdShort();
    // The stores as they stand while the close is on its way: what a restart finds.
    std::vector<store::OrderIntent> intents;
    std::vector<store::Twin> twins;
    std::shared_ptr<::zelvor::testing::HeldRequest> close =
        venue_->Server().HoldNext("POST", "/fapi/v1/order");
    venue_->Server().Once(
        "POST", "/fapi/v1/order",
        ::zelvor::testing::Answer::JSON(400, R"({"code":-2019,"msg":"Margin is insufficient."})"));
    std::thread snapshot([&] {
      ASSERT_TRUE(close->WaitArrived(base::Minute));
      intents = p().Intents->All();
      twins = p().Twins->All();
      close->Release();
    });
    (void)enter("long", 3, 90, ManualEntryOptions{.Step = c.step});
    snapshot.join();
    ASSERT_THAT(intents, SizeIs(1));
    ASSERT_THAT(twins, SizeIs(1));
    EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), 0) << "the close went through, nothing else";

    // The restart: a fresh poller over the stores as they stood.
    auto after = std::make_unique<Poller>();
    after->Config = config_;
    after->Executors = executors_;
    after->Reporter = reporter_;
    after->Intents = std::make_shared<store::OrderIntents>();
    after->Twins = std::make_shared<store::TwinStore>();
    after->TradeLog = std::make_shared<store::TradeLog>();
    after->Logf = [this](std::string_view m) { lines_.emplace_back(m); };
    for (const store::OrderIntent& in : intents) ASSERT_TRUE(after->Intents->Put(in));
    for (const store::Twin& t : twins) ASSERT_TRUE(after->Twins->Open(t.Symbol, t));
    after->LoadExecConfig(base::Background());
    reporter_->failures.clear();
    PollerTestPeer(*after).SettleOrderIntents();
    PollerTestPeer(*after).SettleOrderIntents();

    EXPECT_THAT(after->Twins->All(), IsEmpty()) << ::testing::PrintToString(lines_);
    // What was on its way was the close: the restart's log names it by the close's own id.
    const std::string close_id = venue_->Orders().back().client_order_id;
    EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find("while the close of the held short position") != std::string::npos &&
             l.find("(client order id " + close_id + ")") != std::string::npos;
    })) << ::testing::PrintToString(lines_);
    std::vector<std::string> told;
    for (const zelvor::TrackRealFailureRequest& f : reporter_->failures) told.push_back(f.Reason);
    if (c.step.empty()) {
      EXPECT_THAT(told, ::testing::ElementsAre(c.told)) << "reported once";
    } else {
      EXPECT_THAT(told, IsEmpty()) << "the phone's answer tells it";
      const std::optional<store::OrderIntent> step = after->StepIntent(c.step);
      ASSERT_TRUE(step) << ::testing::PrintToString(lines_);
      EXPECT_EQ(step->Reason, c.told);
    }
  }
}

// The paper venue applies the rule itself: the same booking follows its answer.
TEST_F(NettedEntry, OnPaperTheTwinFollowsTheReductionToo) {
  connect("net", /*paper=*/true);
  holdShort();
  auto r = enter("long", 0.5, 90);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("reduced the short position you were holding by 0.5"));
  const std::vector<broker::Position> held = paper_->GetPositions(base::Background()).value();
  ASSERT_THAT(held, SizeIs(1));
  EXPECT_DOUBLE_EQ(held[0].Quantity, 1.5);
  ASSERT_THAT(p().Twins->All(), SizeIs(1));
  EXPECT_DOUBLE_EQ(p().Twins->All()[0].Qty, 1.5);
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  EXPECT_EQ(reporter_->updates[0].Status, "partial");
}

// Two twins of the short (one market booked under two spellings): which of them a netted close
// took cannot be told. Where the venue nets, the entry is refused before anything is sent; where
// it went all the same (the paper venue, which reports both sides held apart), the user is told
// venue, market and quantity, and the twins stay as they were.
TEST_F(NettedEntry, SeveralTwinsOfTheLegAreNeverGuessedBetween) {
  for (bool paper : {false, true}) {
    SCOPED_TRACE(paper ? "paper" : "binance");
    TearDown();
    SetUp();
    connect("net", paper);
    holdShort();
    store::Twin second = p().Twins->All()[0];
    second.Symbol = "btcusdt";
    second.Qty = 1;
    second.ProtectOrderID.clear();
    ASSERT_TRUE(p().Twins->Open(second.Symbol, second));
    const std::size_t sent = venue_->Orders().size();

    auto r = enter("long", 0.5, 90);
    ASSERT_FALSE(r);
    double shorts = 0;
    for (const store::Twin& t : p().Twins->All()) shorts += t.Qty;
    EXPECT_DOUBLE_EQ(shorts, 3) << "neither twin is changed on a guess";
    if (!paper) {
      EXPECT_THAT(r.error().Text(), HasSubstr("which of them it would reduce could not be told, "
                                              "so nothing was placed"));
      EXPECT_EQ(venue_->Orders().size(), sent) << "nothing was sent";
      EXPECT_THAT(reporter_->failures, IsEmpty());
      continue;
    }
    ASSERT_THAT(reporter_->failures, SizeIs(1));
    EXPECT_THAT(reporter_->failures[0].Reason,
                HasSubstr("against the short BTCUSDT position and closed 0.5 of it"));
    EXPECT_THAT(reporter_->failures[0].Reason,
                HasSubstr("which of them that was could not be told, so none was changed"));
  }
}

// The close the rule sent for the entry got no answer: it went out under a close id of its own,
// never the entry's. It is read back on the next pass and booked on the short's twin; nothing is
// sent again.
TEST_F(NettedEntry, ALostAnswerOfTheRulesCloseIsReadBackAsACloseOfTheTwin) {
  connect("net");
  holdShort();
  venue_->CarryOutThenAnswer(::zelvor::testing::Answer::Text(503, "Service Unavailable"));
  auto r = enter("long", 0.5, 90);
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<ManualOutcomeUnknownError>(r.error()), nullptr) << r.error().Text();
  EXPECT_THAT(r.error().Text(), HasSubstr("as a close of the short position this app holds"));
  EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), -1.5);

  PollerTestPeer(p()).SettleOrderIntents();
  EXPECT_THAT(venue_->Orders(), SizeIs(2)) << "the entry, the rule's close; nothing again";
  ASSERT_THAT(p().Twins->All(), SizeIs(1)) << ::testing::PrintToString(lines_);
  EXPECT_EQ(p().Twins->All()[0].Side, "short") << "no long booked from the close";
  EXPECT_DOUBLE_EQ(p().Twins->All()[0].Qty, 1.5);
  ASSERT_THAT(stops(), SizeIs(1));
  EXPECT_EQ(stops()[0].quantity, "1.500");
  EXPECT_THAT(p().Intents->All(), IsEmpty());
}

// On the automatic road a signal against a short of the connection's is its exit, so the rule
// meets only a position this app does not hold there: the user's own. Netted against it, the
// order would buy back the user's own contracts: in "net" and in "flip" alike nothing is sent,
// the user's short is left as it is, and the signal is settled with the reason, never placed
// again.
TEST_F(NettedEntry, ASignalAgainstTheUsersOwnPositionClosesNothingOfIt) {
  for (const std::string mode : {"net", "flip"}) {
    for (const double qty : {0.5, 3.0}) {
      SCOPED_TRACE(base::Sprintf("%s, %g", mode, qty));
      TearDown();
      SetUp();
      connect(mode);
      venue_->Hold("BTCUSDT", -2, 100);
      const Processed first = signal(7, qty);
      EXPECT_TRUE(first.done) << "settled: a later pass finds the same account";
      EXPECT_FALSE(first.outcome.Executed);
      EXPECT_THAT(venue_->Orders(), IsEmpty()) << "nothing sent";
      EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), -2);
      EXPECT_THAT(p().Twins->All(), IsEmpty());
      EXPECT_THAT(reporter_->opens, IsEmpty());
      const std::vector<store::SignalEntry> rows = p().SignalLog->Recent(0);
      ASSERT_THAT(rows, SizeIs(1)) << ::testing::PrintToString(lines_);
      EXPECT_EQ(rows[0].Outcome, "skipped");
      EXPECT_THAT(rows[0].Reason, HasSubstr("would have closed your own contracts"));
      EXPECT_FALSE(signal(7, qty).outcome.Executed) << "never placed again";
      EXPECT_THAT(venue_->Orders(), IsEmpty());
    }
  }
}

// Beside this app's short of 2 the user holds a short of 1 of their own (one position of 3 at the
// venue). An entry by hand that the rule would net beyond this app's 2 would buy back the user's
// contracts: it is refused with the reason and sends nothing. One within this app's share is
// netted against it and booked on its twin.
TEST_F(NettedEntry, AnEntryByHandClosesNoMoreThanThisAppsShareOfTheHeldPosition) {
  for (const std::string mode : {"net", "flip"}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    connect(mode);
    holdShort();
    venue_->Hold("BTCUSDT", -3, 100);  // the user sells 1 of their own
    const std::size_t before = venue_->Orders().size();

    auto beyond = enter("long", 2.5, 90);
    ASSERT_FALSE(beyond);
    EXPECT_THAT(beyond.error().Text(), HasSubstr("would have closed your own contracts"));
    EXPECT_THAT(venue_->Orders(), SizeIs(before)) << "nothing sent";
    EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), -3);
    ASSERT_THAT(p().Twins->All(), SizeIs(1));
    EXPECT_DOUBLE_EQ(p().Twins->All()[0].Qty, 2);

    (void)enter("long", 0.5, 90);
    EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), -2.5);
    ASSERT_THAT(p().Twins->All(), SizeIs(1)) << ::testing::PrintToString(lines_);
    EXPECT_EQ(p().Twins->All()[0].Side, "short");
    EXPECT_DOUBLE_EQ(p().Twins->All()[0].Qty, 1.5) << "booked on this app's short";
  }
}

// The rule's close got no answer, in "net" (part of the short) and in "flip" (whose opening is
// never sent once its close went unanswered), by hand against the short this app holds: the close
// went out under a close id of its own, chosen and written down with the entry, and is read back
// under that id -- never under the entry's -- and booked once on the short's twin. Nothing is
// booked as an entry, nothing is sent again, and a second read-back books nothing more.
TEST_F(NettedEntry, TheRulesCloseIsReadBackUnderItsOwnId) {
  const struct Case {
    std::string name;
    std::string mode;
    double qty;
    double venueAfter;  // the account's position afterwards (negative: short)
    double closed;      // what the rule's close took off the short
  } cases[] = {
      {"net, by hand", "net", 0.5, -1.5, 0.5},
      {"flip, by hand", "flip", 3, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    connect(c.mode);
    holdShort();
    const std::string record = p().Twins->All()[0].RealRecordID;
    const std::size_t before = venue_->Orders().size();

    venue_->CarryOutThenAnswer(::zelvor::testing::Answer::Text(503, "Service Unavailable"));
    auto r = enter("long", c.qty, 90);
    ASSERT_FALSE(r);
    ASSERT_NE(base::As<ManualOutcomeUnknownError>(r.error()), nullptr) << r.error().Text();
    std::vector<store::OrderIntent> owed = p().Intents->All();
    ASSERT_THAT(owed, SizeIs(1)) << ::testing::PrintToString(lines_);
    const std::string entry_id = broker::binance::binanceClientOrderID(owed[0].ClientOrderID);
    ASSERT_THAT(venue_->Orders(), SizeIs(before + 1)) << ::testing::PrintToString(lines_);
    const std::string close_id = venue_->Orders().back().client_order_id;
    EXPECT_NE(close_id, entry_id) << "the close goes under an id of its own";
    EXPECT_FALSE(close_id.empty());
    EXPECT_THAT(owed[0].Detail.Text(), HasSubstr(close_id)) << "written down before it went";
    EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), c.venueAfter);

    PollerTestPeer(p()).SettleOrderIntents();
    PollerTestPeer(p()).SettleOrderIntents();

    EXPECT_THAT(venue_->Orders(), SizeIs(before + 1)) << "nothing sent again";
    EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), c.venueAfter);
    bool asked_close = false;
    for (const auto& req : venue_->Server().RequestsTo("/fapi/v1/order")) {
      if (req.method != "GET") continue;
      EXPECT_THAT(req.query, ::testing::Not(HasSubstr("origClientOrderId=" + entry_id)))
          << "the entry never went out: its id is not asked";
      if (req.query.find("origClientOrderId=" + close_id) != std::string::npos) asked_close = true;
    }
    EXPECT_TRUE(asked_close) << "read back under the close's own id";

    const std::vector<store::Twin> twins = p().Twins->All();
    EXPECT_THAT(reporter_->opens, IsEmpty()) << "nothing booked as an entry";
    for (const store::OrderIntent& in : p().Intents->All()) {
      EXPECT_EQ(in.State, store::kIntentDone) << in.Key << ": nothing is owed";
    }
    EXPECT_THAT(reporter_->failures, IsEmpty());
    if (c.closed < 2) {
      ASSERT_THAT(twins, SizeIs(1)) << ::testing::PrintToString(lines_);
      EXPECT_EQ(twins[0].Side, "short");
      EXPECT_DOUBLE_EQ(twins[0].Qty, 2 - c.closed);
      ASSERT_THAT(stops(), SizeIs(1));
      EXPECT_EQ(stops()[0].quantity, "1.500");
      ASSERT_THAT(reporter_->updates, SizeIs(1)) << "booked once";
      EXPECT_EQ(reporter_->updates[0].ID, record);
      EXPECT_THAT(reporter_->closes, IsEmpty());
    } else {
      EXPECT_THAT(twins, IsEmpty()) << ::testing::PrintToString(lines_);
      EXPECT_THAT(stops(), IsEmpty());
      ASSERT_THAT(reporter_->closes, SizeIs(1)) << "booked once";
      EXPECT_EQ(reporter_->closes[0].ID, record);
    }
  }
}

// A flip whose close was answered and whose opening order got no answer, nor its first look-up:
// what the close did was written down before the opening went, and is booked once on the short's
// twin; the opening is read back under the entry's own id and booked as the long it opened, once.
// Nothing is sent again.
TEST_F(NettedEntry, AFlipWhoseOpeningGotNoAnswerBooksTheCloseOnceAndTheEntryByItsOwnId) {
  connect("flip");
  holdShort();
  const std::string record = p().Twins->All()[0].RealRecordID;
  const std::size_t before = venue_->Orders().size();
  // The close is answered; the opening after it is carried out and its answer lost.
  bool armed = false;
  venue_->Server().AfterServe([&](const net::Request& req, const std::string& path) {
    if (armed || req.method != "POST" || path != "/fapi/v1/order") return;
    armed = true;
    venue_->CarryOutThenAnswer(::zelvor::testing::Answer::Text(503, "Service Unavailable"));
  });
  // Its first look-up gets no answer either: it is read back on the passes that follow, where
  // the close, booked already, is not booked again.
  venue_->AnswerLookupOnce(::zelvor::testing::Answer::Text(503, "Service Unavailable"));
  (void)enter("long", 3, 90);  // read back at once or on the passes that follow
  EXPECT_TRUE(armed);
  for (int pass = 0; pass < 3; ++pass) PollerTestPeer(p()).SettleOrderIntents();

  ASSERT_THAT(venue_->Orders(), SizeIs(before + 2)) << "the close, the opening; nothing again";
  const std::string close_id = venue_->Orders()[before].client_order_id;
  const std::string entry_id = venue_->Orders()[before + 1].client_order_id;
  EXPECT_NE(close_id, entry_id);
  EXPECT_DOUBLE_EQ(venue_->PositionAmt("BTCUSDT"), 1);
  std::optional<store::Twin> shortTwin, longTwin;
  for (const store::Twin& t : p().Twins->All()) (t.Side == "short" ? shortTwin : longTwin) = t;
  EXPECT_FALSE(shortTwin);
  ASSERT_TRUE(longTwin) << ::testing::PrintToString(lines_);
  EXPECT_DOUBLE_EQ(longTwin->Qty, 1);
  EXPECT_THAT(reporter_->opens, SizeIs(1))
      << "the long, booked once" << ::testing::PrintToString(lines_);
  ASSERT_THAT(reporter_->closes, SizeIs(1)) << "the short's close, booked once";
  EXPECT_EQ(reporter_->closes[0].ID, record);
  for (const store::OrderIntent& in : p().Intents->All()) {
    EXPECT_EQ(in.State, store::kIntentDone) << in.Key << ": nothing is owed";
  }
}

}  // namespace netted_entry_test
}  // namespace zelvor::poller
