/*
 * Pins the naming rules for Deribit options in both directions: text is parsed into fields, fields
 * are built back into text, and the two are chained to show that a canonical name survives the
 * trip. Failure texts are compared word for word, so rewording a message in the implementation
 * means changing the tables here too. The symbol helpers are tested separately because they answer
 * with an empty string where the parser would give an error. One test also holds the name
 * recogniser to the same answers as the one in symbolutil.
 */
#include "options/deribit_names.h"

#include <limits>

#include <gtest/gtest.h>

#include "symbolutil/symbolutil.h"

namespace zelvor::options {
namespace {

// Every accepted name must satisfy the recogniser as well as the parser, so the two cannot drift
// apart on these inputs. The two year digits are added to 2000: 00 gives 2000 and 99 gives 2099.
// Leading zeros are read as plain numbers, so 01JAN00-007 is 1 January with a strike of 7. The SOL
// row shows that the currency is not limited to deribitCurrencies.
TEST(DeribitOptionNameTest, ParsesNames) {
  struct {
    const char* name;
    const char* currency;
    base::Time expires;
    double strike;
    bool is_call;
  } const cases[] = {
      // Trimmed and upper-cased first, so a lower-case name is one too.
      {" btc-7mar25-90000-p ", "BTC", base::Time::Date(2025, 3, 7, 8), 90000, false},
      {"BTC-7MAR25-90000-P", "BTC", base::Time::Date(2025, 3, 7, 8), 90000, false},
      {"Eth-27Jun25-3500-C", "ETH", base::Time::Date(2025, 6, 27, 8), 3500, true},
      {"BTC-29FEB24-60000-C", "BTC", base::Time::Date(2024, 2, 29, 8), 60000, true},
      {"BTC-31DEC99-1-C", "BTC", base::Time::Date(2099, 12, 31, 8), 1, true},
      {"BTC-01JAN00-007-P", "BTC", base::Time::Date(2000, 1, 1, 8), 7, false},
      {"SOL-5SEP25-150-C", "SOL", base::Time::Date(2025, 9, 5, 8), 150, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsDeribitOptionName(c.name));
    auto got = ParseDeribitOptionName(c.name);
    // Must be an ASSERT, because the checks below dereference the result; a failure here ends the
    // test and leaves the later rows unrun.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Currency, c.currency);
    EXPECT_EQ(got->ExpiresAt, c.expires);
    // The table spells the hour as a literal 8 while this line uses the constant, so changing the
    // constant makes the comparison above fail.
    EXPECT_EQ(got->ExpiresAt.Hour(), DeribitSettlementHourUTC);
    EXPECT_EQ(got->Strike, c.strike);
    EXPECT_EQ(got->IsCall, c.is_call);
  }
}

// Failures come in layers. A name of the wrong shape, such as one with a three-digit day, a
// four-digit year or a digit in the currency, gets the general message. A name of the right shape
// is told which part is wrong: day 32 is outside the range for any month, while 31APR has a
// possible day number and a real month and fails only as a calendar date.
TEST(DeribitOptionNameTest, Refusals) {
  struct {
    const char* name;
    const char* want;
  } const cases[] = {
      {"BTC-31APR25-60000-C", "calendar-impossible date in \"BTC-31APR25-60000-C\""},
      {"BTC-29FEB25-60000-C", "calendar-impossible date in \"BTC-29FEB25-60000-C\""},
      {"BTC-0JAN25-60000-C", "invalid day in \"BTC-0JAN25-60000-C\""},
      {"BTC-32JAN25-60000-C", "invalid day in \"BTC-32JAN25-60000-C\""},
      {"BTC-1JUX25-60000-C", "invalid month in \"BTC-1JUX25-60000-C\""},
      {"btc-1jux25-60000-c", "invalid month in \"btc-1jux25-60000-c\""},
      {"BTC-1JAN25-0-C", "invalid strike in \"BTC-1JAN25-0-C\""},
      // Decimal strikes are not names at all; the failure quotes the name as given.
      {"BTC-1JAN25-60000.5-C", "not a Deribit option instrument name: \"BTC-1JAN25-60000.5-C\""},
      {" btc-1jan25-60000-x ", "not a Deribit option instrument name: \" btc-1jan25-60000-x \""},
      {"BTC-PERPETUAL", "not a Deribit option instrument name: \"BTC-PERPETUAL\""},
      {"BTC-1JAN2025-60000-C", "not a Deribit option instrument name: \"BTC-1JAN2025-60000-C\""},
      {"BTC-123JAN25-60000-C", "not a Deribit option instrument name: \"BTC-123JAN25-60000-C\""},
      {"BTC1-1JAN25-60000-C", "not a Deribit option instrument name: \"BTC1-1JAN25-60000-C\""},
      {"BTC-1JAN25-60000-C-X", "not a Deribit option instrument name: \"BTC-1JAN25-60000-C-X\""},
      {"", "not a Deribit option instrument name: \"\""},
      {"BTC-1JAN25--C\n", "not a Deribit option instrument name: \"BTC-1JAN25--C\\n\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDeribitOptionName(c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Comparing the whole text also checks the quoting: padded and lower-case names must come back
    // untouched although parsing works on a trimmed, upper-cased copy, and a newline must appear
    // escaped.
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// 400 nines have the shape of a strike but exceed the largest double, about 1.8e308. The failure
// therefore has to blame the strike and not the name as a whole.
TEST(DeribitOptionNameTest, HugeStrikeIsRefused) {
  const std::string name = "BTC-1JAN25-" + std::string(400, '9') + "-C";
  auto got = ParseDeribitOptionName(name);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid strike in \"" + name + "\"");
}

// Compares the two recognisers with each other and not with a fixed answer. 0JAN25 and 99ABC99 are
// in the list because they have the shape of a date without being one, which is where a check of
// form and a check of values would part.
TEST(DeribitOptionNameTest, AgreesWithSymbolUtil) {
  for (const char* s : {"BTC-7MAR25-90000-P", " btc-7mar25-90000-p ", "BTC-7MAR25-90000.5-P",
                        "BTC-7MAR25-90000-Q", "BTCUSDT", "BTC-0JAN25-1-C", "ETH-99ABC99-1-c"}) {
    EXPECT_EQ(IsDeribitOptionName(s), symbolutil::IsOptionsInstrument(s)) << s;
  }
}

// The day is written without a leading zero and the year always with two digits, as in 3JAN09. The
// year 2100 is written as 00, which the parser reads as 2000, so a round trip keeps the date only
// for 2000 to 2099. The 1e20 strike is too large for a 64-bit integer and must still be printed
// digit by digit, without an exponent.
TEST(DeribitOptionNameTest, Builds) {
  const base::Time march7 = base::Time::Date(2025, 3, 7, 8);
  struct {
    const char* currency;
    base::Time expires;
    double strike;
    bool is_call;
    const char* want;
  } const cases[] = {
      {"BTC", march7, 90000, false, "BTC-7MAR25-90000-P"},
      // 6 March 22:00 at UTC-5 is 7 March 03:00 UTC: only the UTC date counts.
      {"BTC", base::Time::Date(2025, 3, 6, 22, 0, 0, 0, -5 * 3600), 90000, false,
       "BTC-7MAR25-90000-P"},
      {" eth ", base::Time::Date(2026, 12, 25, 0), 4000, true, "ETH-25DEC26-4000-C"},
      {"BTC", base::Time::Date(2009, 1, 3, 23, 59), 1, true, "BTC-3JAN09-1-C"},
      {"BTC", base::Time::Date(2100, 1, 3, 8), 100000, true, "BTC-3JAN00-100000-C"},
      {"BTC", march7, 1e20, true, "BTC-7MAR25-100000000000000000000-C"},
  };
  for (const auto& c : cases) {
    auto got = BuildDeribitOptionName(c.currency, c.expires, c.strike, c.is_call);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// NaN is reported as not positive because it fails every ordered comparison, whereas +Inf counts
// as positive and is stopped by the whole-number check instead. Rows with several bad fields fix
// which failure wins.
TEST(DeribitOptionNameTest, BuildRefusals) {
  const base::Time t = base::Time::Date(2025, 3, 7, 8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* currency;
    base::Time expires;
    double strike;
    const char* want;
  } const cases[] = {
      {"  ", t, 90000, "deribit instrument: empty currency"},
      // The currency is checked first, then the strike, then the expiry.
      {"", base::Time(), 0, "deribit instrument: empty currency"},
      {"BTC", base::Time(), 0, "deribit instrument: strike must be positive, got 0"},
      {"BTC", t, -5, "deribit instrument: strike must be positive, got -5"},
      {"BTC", t, nan, "deribit instrument: strike must be positive, got NaN"},
      {"BTC", t, 90000.5,
       "deribit instrument: strike 90000.5 is not an integer; listed strikes always are, and "
       "truncating would name a different contract"},
      {"BTC", t, inf,
       "deribit instrument: strike +Inf is not an integer; listed strikes always are, and "
       "truncating would name a different contract"},
      {"BTC", base::Time(), 90000, "deribit instrument: zero expiry"},
  };
  for (const auto& c : cases) {
    auto got = BuildDeribitOptionName(c.currency, c.expires, c.strike, true);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Text comes back unchanged only if it is already canonical: upper case, no padding, no leading
// zeros. The parser puts the expiry at 08:00 UTC and the builder uses just the UTC date, so the
// hour does not affect the result.
TEST(DeribitOptionNameTest, RoundTrips) {
  for (const char* name : {"BTC-7MAR25-90000-P", "ETH-28MAR25-3500-C", "BTC-29FEB24-60000-C",
                           "BTC-31DEC99-250000-P", "SOL-1JAN30-5-C"}) {
    auto parsed = ParseDeribitOptionName(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    auto built =
        BuildDeribitOptionName(parsed->Currency, parsed->ExpiresAt, parsed->Strike, parsed->IsCall);
    ASSERT_TRUE(built.has_value()) << name;
    EXPECT_EQ(*built, name);
  }
  // A name with a leading-zero day or strike reads back in the canonical form.
  auto parsed = ParseDeribitOptionName("btc-07mar25-090000-p");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(
      *BuildDeribitOptionName(parsed->Currency, parsed->ExpiresAt, parsed->Strike, parsed->IsCall),
      "BTC-7MAR25-90000-P");
}

// BTCUSDPERP loses PERP and leaves BTCUSD, which is not a listed currency; BTC-USD loses USD and
// leaves "BTC-", which is not one either. SOL is refused as SOLUSDT but returned for an option,
// since option names skip the currency list. An option name with an impossible date gives an empty
// result.
TEST(DeribitSymbolTest, CurrencyForSymbol) {
  struct {
    const char* symbol;
    const char* want;
  } const cases[] = {
      {"BTC-PERPETUAL", "BTC"},
      {"BTCPERP", "BTC"},
      {"BTCUSDC", "BTC"},
      {"BTC", "BTC"},
      {" ethusdt ", "ETH"},
      {"ETHUSD", "ETH"},
      {"SOLUSDT", ""},
      {"BTC-USD", ""},
      {"SOL-5SEP25-150-C", "SOL"},
      {"btc-7mar25-90000-p", "BTC"},
      // Only the first matching suffix is removed.
      {"BTCUSDPERP", ""},
      {"", ""},
      {"BTC-31APR25-60000-C", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeribitCurrencyForSymbol(c.symbol), c.want) << c.symbol;
  }
}

// Both halves of the pair are compared, so an unknown currency must give an empty name together
// with false.
TEST(DeribitSymbolTest, IndexForCurrency) {
  EXPECT_EQ(DeribitIndexForCurrency(" btc "), std::make_pair(std::string("btc_usd"), true));
  EXPECT_EQ(DeribitIndexForCurrency("ETH"), std::make_pair(std::string("eth_usd"), true));
  EXPECT_EQ(DeribitIndexForCurrency("SOL"), std::make_pair(std::string(), false));
  EXPECT_EQ(DeribitIndexForCurrency(""), std::make_pair(std::string(), false));
}

// The key is cut out by position and not checked as a date, as the PERPETUAL row shows. A
// non-empty key is therefore no proof that the symbol is an option.
TEST(DeribitSymbolTest, ExpiryKey) {
  EXPECT_EQ(deribitExpiryKey("BTC-7MAR25-90000-P"), "7MAR25");
  EXPECT_EQ(deribitExpiryKey(" btc-7mar25-90000-p"), "7MAR25");
  EXPECT_EQ(deribitExpiryKey("BTC-PERPETUAL"), "PERPETUAL");
  EXPECT_EQ(deribitExpiryKey("BTCUSDT"), "");
  EXPECT_EQ(deribitExpiryKey(""), "");
}

}  // namespace
}  // namespace zelvor::options
