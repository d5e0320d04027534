#include "symbolutil/symbolutil.h"

#include <gtest/gtest.h>

namespace zelvor::symbolutil {
namespace symbolutil_test {

TEST(SymbolUtilTest, OptionInstrumentNames) {
  const struct {
    const char* symbol;
    bool want;
  } cases[] = {
      {"BTC-27JUN25-60000-P", true},
      {"  eth-1jan26-3000-p  ", true},
      {"BTC-PERPETUAL", false},
      {"BTC-27JUN25-60000", false},
      {"BTC-27JUN25-60000-X", false},
      {"BTC-127JUN25-60000-C", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOptionsInstrument(c.symbol), c.want) << c.symbol;
}

TEST(SymbolUtilTest, FeedAliases) {
  EXPECT_EQ(FeedAlias("ng"), "NATGAS");
  EXPECT_EQ(FeedAlias("USOUSD"), "USOIL");
  EXPECT_EQ(FeedAlias("btcusdt"), "BTCUSDT");
  EXPECT_TRUE(CheckFeedAliasesAtStart());

  const struct {
    std::map<std::string, std::string> table;
    const char* err;
  } bad[] = {
      {{{"", "X"}}, "empty alias entry \"\" -> \"X\""},
      {{{"ng", "NATGAS"}},
       "alias entry \"ng\" -> \"NATGAS\" must be uppercase (lookup upper-cases its input)"},
      {{{"NG", "NG"}}, "alias \"NG\" maps to itself"},
      {{{"A", "B"}, {"B", "C"}}, "alias chain: \"A\" -> \"B\", and \"B\" is itself an alias key"},
  };
  for (const auto& c : bad) {
    auto r = ValidateFeedAliases(c.table);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(SymbolUtilDeathTest, ABrokenTableStopsTheProcess) {
  MustBeValidFeedAliases(FeedAliases());  // the built-in table passes
  EXPECT_EXIT(MustBeValidFeedAliases({{"NG", "NATGAS"}, {"NATGAS", "GAS"}}),
              ::testing::ExitedWithCode(1),
              "symbolutil: invalid feed alias map: alias chain: \"NG\" -> \"NATGAS\", and "
              "\"NATGAS\" is itself an alias key");
}

}  // namespace symbolutil_test
}  // namespace zelvor::symbolutil
