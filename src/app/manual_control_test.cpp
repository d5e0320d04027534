/*
 * Checks how the poller's failures are translated for the manual routes, without starting a poller
 * or a server. The first test sends a table of refusals through ManualRouteFailure and compares
 * each result with its input, then checks fixed answers and copied fields. The second test ties
 * the poller's missing-stop error to the shared wording.
 */
#include "app/manual_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "controlapi/manual.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "poller/manual.h"

namespace zelvor::app {
namespace manual_control_test {

// Each refusal of the poller keeps its text, its cause and every typed failure below it, and the
// two the entry route answers with records of their own gain the route's record.
TEST(ManualRouteFailureTest, CarriesThePollersRefusalsOverToTheRoutesRecords) {
  // The two confidences differ, so a mapping that swapped them would fail the field checks further
  // down.
  const base::Error gateBlock = base::NewTypedError(poller::ManualGateBlockedError{
      .Reason = "Weak momentum.", .Confidence = 0.5, .MinConfidence = 0.7, .Aligned = true});
  const base::Error breachBlock = base::NewTypedError(poller::ManualBreachBlockedError{
      .Reason = "this trade risks 50.00 at your stop against 20.00 of remaining budget",
      .BudgetUnavailableReason = "equity_stale"});
  const base::Error stopRequired = base::NewTypedError(
      execution::StopRequiredError{.Venue = "okx", .Symbol = "BTCUSDT", .Reason = "needs a stop"});
  const base::Error appRefusal = poller::appRefused(base::NewError("side must be long or short"));
  const base::Error venueRefusal = base::NewError("okx: Insufficient USDT margin");
  // Two layers on purpose: the poller's record on top and the network's unknown-outcome mark
  // beneath it, which must both survive the mapping.
  const base::Error lostAnswer = poller::manualOutcomeUnknown(
      "the entry was sent to OKX but no answer came back, so it may be open there",
      net::WithOutcomeUnknown(base::NewError("okx: read timed out")));

  // The flags say which route record the output must hold; they default to false, so a row names a
  // later flag just when it expects that record.
  struct Case {
    std::string name;
    base::Error in;
    bool gate = false;
    bool breach = false;
    bool unknown = false;
  };
  // The wrapped row proves that the search reaches below an outer error and that the prefix stays
  // in the text.
  const std::vector<Case> cases = {
      {"the AI gate's block", gateBlock, true, false},
      {"the gate's block below a wrapper", base::Errorf("entry: %w", gateBlock), true, false},
      {"the budget's block", breachBlock, false, true},
      {"a stop the venue needs", stopRequired, false, false},
      {"this app's refusal", appRefusal, false, false},
      {"the venue's refusal", venueRefusal, false, false},
      {"an answer that never came", lostAnswer, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error out = ManualRouteFailure(c.in);
    EXPECT_EQ(out.Text(), c.in.Text()) << "the user reads the poller's words";
    EXPECT_TRUE(base::Is(out, c.in)) << "the poller's failure stays the cause";
    // Comparing presence with the flag tests both directions, so a record added to the wrong
    // refusal fails as well as one left out.
    EXPECT_EQ(base::As<controlapi::manualGateBlocked>(out) != nullptr, c.gate);
    EXPECT_EQ(base::As<controlapi::manualBreachBlocked>(out) != nullptr, c.breach);
    EXPECT_EQ(base::As<controlapi::manualOutcomeUnknown>(out) != nullptr, c.unknown);
    EXPECT_EQ(poller::RefusalIsTheVenues(out), poller::RefusalIsTheVenues(c.in))
        << "who refused is the poller's call";
    EXPECT_EQ(execution::AsStopRequired(out).has_value(),
              execution::AsStopRequired(c.in).has_value());
  }

  // The loop compares output with input and would pass if both were wrong in the same way, so the
  // expected answers are pinned here.
  EXPECT_FALSE(poller::RefusalIsTheVenues(ManualRouteFailure(appRefusal)));
  EXPECT_TRUE(poller::RefusalIsTheVenues(ManualRouteFailure(venueRefusal)));
  EXPECT_FALSE(poller::RefusalIsTheVenues(ManualRouteFailure(lostAnswer)));
  EXPECT_TRUE(net::IsOutcomeUnknown(ManualRouteFailure(lostAnswer)));

  // A detail lives as long as a copy of its failure.
  const base::Error gateOut = ManualRouteFailure(gateBlock);
  const base::Error breachOut = ManualRouteFailure(breachBlock);
  const auto* gate = base::As<controlapi::manualGateBlocked>(gateOut);
  // Stops the test before a null record is dereferenced.
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->Reason, "Weak momentum.");
  EXPECT_EQ(gate->Confidence, 0.5);
  EXPECT_EQ(gate->MinConfidence, 0.7);
  EXPECT_TRUE(gate->Aligned);
  const auto* breach = base::As<controlapi::manualBreachBlocked>(breachOut);
  ASSERT_NE(breach, nullptr);
  EXPECT_EQ(breach->Reason,
            "this trade risks 50.00 at your stop against 20.00 of remaining budget");
  EXPECT_EQ(breach->BudgetUnavailableReason, "equity_stale");
  // A nil error must come back nil, or a success would look like a failure.
  EXPECT_TRUE(ManualRouteFailure(base::Error()).IsNil());
}

// The adoption route refuses a missing stop itself, before the poller is asked; the user must
// read the same words either way.
TEST(ManualRouteFailureTest, TheRouteAndThePollerGiveOneReasonForAMissingStop) {
  const auto required = execution::AsStopRequired(poller::ErrAdoptStopRequired);
  ASSERT_TRUE(required.has_value());
  // Compares against the shared constant, so changing the words on one side alone breaks this
  // test.
  EXPECT_EQ(required->Reason, execution::kAdoptStopRequiredReason);
}

}  // namespace manual_control_test
}  // namespace zelvor::app
