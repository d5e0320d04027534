/*
 * Checks the chain operations against fixed instants, so no result depends on the real clock. Two
 * small builders make contracts that carry just the fields the operation under test reads, and the
 * tests run tables of cases over them. For the annotation step the tests also look at the vector's
 * storage, because reusing it is part of what the header promises. Expected deltas are literal
 * numbers, not values recomputed with the pricing code.
 */
#include "options/chain.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::options {
namespace {

const base::Time kChainNow = base::Time::Date(2025, 3, 1, 8);

// Expiry stays empty because ComputeDeltas goes by ExpiresAt and never looks at the label. iv is
// in percent, as in Contract.
Contract chainContract(std::string name, base::Time expires, double forward, double strike,
                       double iv, bool is_call) {
  return Contract{.InstrumentName = std::move(name),
                  .Currency = "BTC",
                  .ExpiresAt = expires,
                  .Strike = strike,
                  .IsCall = is_call,
                  .Forward = forward,
                  .MarkIV = iv};
}

TEST(ChainComputeDeltasTest, KeepsTradableContractsInOrder) {
  // 365 days of 24 hours after the chain time, so the cases that use it expect DaysToExpiry to be
  // 365.
  const base::Time year = kChainNow.AddDate(0, 0, 365);
  struct Case {
    Contract in;
    bool kept;
    double delta;  // wanted when kept
    double days;
  };
  // At the money the forward delta of a call is N(iv * sqrt(years) / 2). With 50 % and one year
  // that is N(0.25), about 0.5987, and the put is that minus 1, about -0.4013. With one second
  // left and 55 % the argument shrinks to about 0.00005, so the call sits just above one half.
  // Dropped and kept cases are interleaved, which makes the kept ones move forward over gaps.
  const Case cases[] = {
      // N(0.25): at the money, 50 % over exactly one pricing year.
      {chainContract("atm call", year, 100, 100, 50, true), true, 0.5987063256829237, 365},
      {chainContract("atm put", year, 100, 100, 50, false), true, -0.4012936743170763, 365},
      {chainContract("expires now", kChainNow, 100, 100, 50, true), false, 0, 0},
      {chainContract("expired", kChainNow.Add(std::chrono::nanoseconds(-1)), 100, 100, 50, true),
       false, 0, 0},
      {chainContract("no expiry", base::Time(), 100, 100, 50, true), false, 0, 0},
      {chainContract("no forward", year, 0, 100, 50, true), false, 0, 0},
      {chainContract("no strike", year, 100, 0, 50, false), false, 0, 0},
      {chainContract("nan iv", year, 100, 100, std::numeric_limits<double>::quiet_NaN(), true),
       false, 0, 0},
      // Without volatility the intrinsic delta stands; at the money a put counts as in it.
      {chainContract("itm call no iv", year, 110, 100, 0, true), true, 1, 365},
      {chainContract("atm put no iv", year, 100, 100, 0, false), true, -1, 365},
      {chainContract("one second left", kChainNow.Add(std::chrono::seconds(1)), 100, 100, 55, true),
       true, 0.5000195361713605, 1.0 / 86400},
  };
  Chain chain{.Currency = "BTC"};
  std::vector<std::string> wantNames;
  for (const Case& c : cases) {
    chain.Contracts.push_back(c.in);
    chain.Contracts.back().Delta = 7;  // a stale figure must not survive
    if (c.kept) wantNames.push_back(c.in.InstrumentName);
  }
  // Taken after the last push_back, since growing the vector may move its storage. Comparing it
  // after the call shows that the list was compacted where it lies and not rebuilt.
  const Contract* storage = chain.Contracts.data();

  chain.ComputeDeltas(kChainNow);

  EXPECT_EQ(chain.Contracts.data(), storage);
  std::vector<std::string> gotNames;
  for (const Contract& c : chain.Contracts) gotNames.push_back(c.InstrumentName);
  // Stops the test on a mismatch, because the loop below indexes the remaining contracts by the
  // number of kept cases and could otherwise run past the end.
  ASSERT_EQ(gotNames, wantNames);
  size_t i = 0;
  // Walks the full table while i advances on kept cases alone, which pairs each surviving contract
  // with the case it came from.
  for (const Case& c : cases) {
    if (!c.kept) continue;
    const Contract& got = chain.Contracts[i++];
    SCOPED_TRACE(got.InstrumentName);
    EXPECT_NEAR(got.Delta, c.delta, 1e-12);
    EXPECT_NEAR(got.DaysToExpiry, c.days, 1e-12);
  }
}

TEST(ChainComputeDeltasTest, AllExpiredLeavesAnEmptyListInPlace) {
  Chain chain{.Currency = "ETH"};
  // Expiries lie 0, 1 and 2 hours before the chain time, so the first expires exactly now and must
  // go as well. Calls and puts alternate to show that the right makes no difference.
  for (int h : {0, 1, 2}) {
    chain.Contracts.push_back(
        chainContract("old", kChainNow.Add(std::chrono::hours(-h)), 3000, 3000, 60, h % 2 == 0));
  }
  // Erasing elements leaves a vector's capacity unchanged, so an equal figure afterwards means the
  // storage was kept even though the list is empty.
  const size_t capacity = chain.Contracts.capacity();
  chain.ComputeDeltas(kChainNow);
  EXPECT_TRUE(chain.Contracts.empty());
  EXPECT_EQ(chain.Contracts.capacity(), capacity);

  Chain empty;
  empty.ComputeDeltas(kChainNow);
  EXPECT_TRUE(empty.Contracts.empty());
}

// Sets the label and time but leaves the pricing fields at zero. Such contracts suit Expiries and
// FilterByExpiry, while ComputeDeltas is not run on them.
Contract chainLabelled(std::string label, base::Time at, std::string name = "") {
  return Contract{.InstrumentName = std::move(name), .Expiry = std::move(label), .ExpiresAt = at};
}

TEST(ChainExpiriesTest, DistinctLabelsEarliestFirst) {
  const base::Time mar9 = base::Time::Date(2025, 3, 9, 8);
  const base::Time mar23 = base::Time::Date(2025, 3, 23, 8);
  const base::Time apr16 = base::Time::Date(2025, 4, 16, 8);

  // Three expiries repeated over 40 contracts, listed latest first and interleaved.
  Chain many;
  // In text order these labels run 16APR25, 23MAR25, 9MAR25, the exact reverse of their order in
  // time, so a result sorted by label would fail.
  const std::pair<const char*, base::Time> cycle[] = {
      {"16APR25", apr16}, {"9MAR25", mar9}, {"23MAR25", mar23}};
  for (int i = 0; i < 40; ++i)
    many.Contracts.push_back(chainLabelled(cycle[i % 3].first, cycle[i % 3].second));

  // A label listed with two times is placed by its last contract.
  Chain moved;
  // A starts on 9 March, before B on 23 March, but its second entry moves it to 16 April. The
  // answer is therefore B, A; counting the first entry would give A, B.
  moved.Contracts = {chainLabelled("A", mar9), chainLabelled("B", mar23),
                     chainLabelled("A", apr16)};

  struct Case {
    const char* name;
    // A reference, so the chains have to be declared before the table and outlive it.
    const Chain& chain;
    std::vector<std::string> want;
  };
  const Chain none;
  const Case cases[] = {
      {"repeated", many, {"9MAR25", "23MAR25", "16APR25"}},
      {"last time counts", moved, {"B", "A"}},
      {"empty", none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.chain.Expiries(), c.want);
  }
}

TEST(ChainFilterByExpiryTest, ExactLabelInChainOrder) {
  const base::Time t = base::Time::Date(2025, 3, 7, 8);
  Chain chain;
  chain.Contracts = {chainLabelled("7MAR25", t, "BTC-7MAR25-90000-C"),
                     chainLabelled("14MAR25", t, "BTC-14MAR25-90000-C"),
                     chainLabelled("7MAR25", t, "BTC-7MAR25-80000-P"),
                     chainLabelled("", t, "unlabelled")};
  struct Case {
    const char* label;
    std::vector<std::string> want;
  };
  // Near misses of a listed label must find nothing: another case, a leading blank, and a prefix
  // one character short.
  const Case cases[] = {
      {"7MAR25", {"BTC-7MAR25-90000-C", "BTC-7MAR25-80000-P"}},
      {"14MAR25", {"BTC-14MAR25-90000-C"}},
      {"7mar25", {}},
      {" 7MAR25", {}},
      {"7MAR2", {}},
      {"", {"unlabelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Contract> got = chain.FilterByExpiry(c.label);
    std::vector<std::string> names;
    for (const Contract& k : got) names.push_back(k.InstrumentName);
    EXPECT_EQ(names, c.want);
    // Copies: changing them leaves the chain as it was.
    for (Contract& k : got) k.InstrumentName = "changed";
  }
  EXPECT_EQ(chain.Contracts[0].InstrumentName, "BTC-7MAR25-90000-C");
}

TEST(ChainAbsDeltaTest, Table) {
  // Exact comparison is fine here because taking an absolute value does not round.
  const std::pair<double, double> cases[] = {{0.3, 0.3}, {-0.4, 0.4}, {0, 0}, {-1, 1}, {1, 1}};
  for (auto [delta, want] : cases) {
    EXPECT_EQ(Contract{.Delta = delta}.AbsDelta(), want) << delta;
  }
}

}  // namespace
}  // namespace zelvor::options
