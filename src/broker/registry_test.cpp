/*
 * Pins the registry to a full expected table and checks that the public functions agree with it.
 * The first test compares each row in order and then asks the classification functions about the
 * same id; the others cover parsing of free text, unknown ids, independence of returned copies,
 * funding hours and leverage clamping, display names and sandbox notices. Several of them loop
 * over Declarations(), so a new venue is drawn in automatically and fails until the expectations
 * written out here include it. The tests share no fixture and leave the registry unchanged, so
 * they can run in any order.
 */
#include "broker/registry.h"

#include <gtest/gtest.h>

#include <set>

namespace zelvor::broker {
namespace registry_test {

// Every row, every column, as the registry must hold them.
TEST(RegistryTest, AllRows) {
  using M = std::vector<Market>;
  // clang-format off
  const VenueDeclaration want[] = {
      // Type, Markets, MarketSelection, LeverageScope, LeverageApply, IntegerOnly, PerPair,
      // ByokOnly, AccountScoped, MaxLeverage, DisplayName, ProductName, Category,
      // CredentialShape, NeedsRegion, TakesQuoteCurrency, BracketOnly, QuoteBalanceOnly,
      // WebCredentialed, ArmForm, IsLive, CryptoSync, HasAccountBook, ServerSide,
      // SupportsTestnet
      {"paper", M{}, "per_connection", "none", "none", false, "", false, false, 0, "Paper",
       "Paper (test the full flow safely)", "simulated", "none", false, false, false, false, true,
       false, false, false, false, false, true},
      {"external_webhook", M{}, "per_connection", "none", "none", false, "", false, false, 0,
       "Webhook", "Webhook forwarding", "webhook", "webhook", false, false, false, false, true,
       false, false, false, false, false, false},
      {"ig", M{}, "per_connection", "none", "none", false, "", false, false, 0, "IG",
       "IG (CFD / Forex)", "cfd", "login", false, false, false, false, true, false, true, false,
       false, true, true},
      {"alpaca", M{}, "per_connection", "none", "none", false, "", false, false, 0, "Alpaca",
       "Alpaca (US Stocks)", "equities", "key_secret", false, false, false, false, true, false,
       true, false, false, true, true},
      {"hydra", M{}, "per_connection", "none", "none", false, "", false, false, 0, "Hydra", "Hydra",
       "prop_firm", "login", false, false, true, false, true, true, true, true, true, true, false},
      {"phemex", M{"futures"}, "per_connection", "per_symbol", "venue", false, "", false, false,
       125, "Phemex", "Phemex", "crypto", "key_secret", false, false, false, false, true, true,
       true, true, true, true, true},
      {"kraken", M{"futures"}, "per_connection", "per_symbol", "venue", false, "", false, false, 0,
       "Kraken Futures", "Kraken Futures", "crypto", "key_secret", false, false, false, false,
       true, true, true, true, true, true, false},
      {"binance", M{"futures"}, "per_connection", "per_symbol", "venue", true, "", false, false, 0,
       "Binance", "Binance Futures", "crypto", "key_secret", false, false, false, false, true,
       true, true, true, true, true, true},
      {"bybit", M{"futures"}, "per_connection", "per_symbol", "venue", false, "", false, false,
       125, "Bybit", "Bybit (USDT Perpetuals)", "crypto", "key_secret", true, false, false, false,
       false, false, true, true, true, true, false},
      {"okx", M{"futures"}, "per_connection", "per_symbol", "venue", true, "", false, false, 100,
       "OKX", "OKX (USDT Perpetuals)", "crypto", "key_secret_passphrase", false, false, false,
       false, false, false, true, true, true, true, false},
      {"okx_inverse", M{"futures"}, "per_connection", "per_symbol", "venue", true, "", true, false,
       100, "OKX Inverse", "OKX Inverse (Coin-Margined Perpetuals)", "crypto",
       "key_secret_passphrase", false, false, false, false, false, false, true, false, true,
       false, false},
      {"okx_xperp", M{"futures"}, "per_connection", "per_symbol", "venue", true, "", true, false,
       50, "OKX xPerp", "OKX xPerp (Long-Dated Futures)", "crypto", "key_secret_passphrase", false,
       false, false, false, false, false, true, false, true, false, false},
      {"kucoin", M{"futures"}, "per_connection", "per_order", "order_config", false, "", false,
       false, 125, "KuCoin", "KuCoin Futures", "crypto", "key_secret_passphrase", false, false,
       false, false, false, false, true, true, true, true, false},
      {"mexc", M{"futures"}, "per_connection", "per_order", "order_config", true, "", false, false,
       125, "MEXC", "MEXC (USDT-M Futures)", "crypto", "key_secret", false, false, false, false,
       false, false, true, true, true, true, false},
      {"mexc_spot", M{"spot"}, "per_connection", "none", "none", false, "", true, false, 0,
       "MEXC Spot", "MEXC Spot", "crypto", "key_secret", false, false, false, false, false, false,
       true, false, true, false, false},
      {"kraken_spot", M{"spot", "margin"}, "per_connection", "per_order", "order_config", false,
       "kraken_asset_pairs", false, false, 0, "Kraken Spot", "Kraken Spot & Margin", "crypto",
       "key_secret", false, false, false, false, true, true, true, true, true, true, false},
      {"bybit_spot", M{"spot", "margin"}, "per_connection", "per_account", "order_config", false,
       "bybit_margin_trading", true, true, 0, "Bybit Spot", "Bybit Spot & Margin", "crypto",
       "key_secret", true, false, false, false, false, false, true, false, true, false, false},
      {"okx_spot", M{"spot", "margin"}, "per_connection", "per_account", "order_config", false, "",
       true, true, 0, "OKX Spot", "OKX Spot & Margin", "crypto", "key_secret_passphrase", false,
       true, false, true, false, false, true, false, true, false, false},
      {"binance_spot", M{"spot", "margin"}, "per_connection", "none", "none", false, "", false,
       false, 0, "Binance Spot", "Binance Spot & Margin", "crypto", "key_secret", false, false,
       false, true, false, true, true, true, true, true, false},
      {"kucoin_spot", M{"spot", "margin"}, "per_connection", "none", "none", false, "", true,
       false, 0, "KuCoin Spot", "KuCoin Spot & Margin", "crypto", "key_secret_passphrase", false,
       false, false, true, false, false, true, false, true, false, false},
      {"deribit", M{"options", "futures"}, "per_signal", "none", "none", false, "", false, false,
       0, "Deribit", "Deribit (Options)", "crypto", "oauth_client", false, false, false, false,
       true, false, true, false, true, true, true},
  };
  // clang-format on
  const auto got = Declarations();
  // Has to stop the test on a mismatch, because the loop runs to got.size() and would read past
  // the end of want if the registry had more rows.
  ASSERT_EQ(got.size(), std::size(want));
  // Rows are matched by index, so a changed order fails even when the contents are the same. The
  // order matters to the registry itself, which derives the markets from it.
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Adds the venue id to any failure below, which would otherwise show two long rows or two bare
    // truth values.
    SCOPED_TRACE(want[i].Type);
    // Uses the defaulted operator==, which takes in each member, so a column added to
    // VenueDeclaration is compared without a change here.
    EXPECT_EQ(got[i], want[i]);
    // The classification functions answer as the row's derived columns say.
    const auto& t = want[i].Type;
    // The registry filled its columns by calling these functions, so comparing with the written
    // table, not with got, keeps the check from merely comparing a function with itself.
    EXPECT_EQ(IsLive(t), want[i].IsLive);
    EXPECT_EQ(IsLiveString(t), want[i].IsLive);
    EXPECT_EQ(IsCrypto(t), want[i].CryptoSync);
    EXPECT_EQ(IsCryptoString(t), want[i].CryptoSync);
    EXPECT_EQ(ServerSideRoutable(t), want[i].ServerSide);
    EXPECT_EQ(VenueSupportsTestnet(t), want[i].SupportsTestnet);
    // Read straight from the facts table, not from the row, so this also checks that both paths
    // give the same shape.
    EXPECT_EQ(CredentialShapeFor(t), want[i].CredentialShape);
    EXPECT_EQ(VenueDisplayName(t), want[i].DisplayName);
    auto d = Declaration(t);
    // Dereferencing an empty optional is undefined, so the test must end here if the id has no
    // row.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, want[i]);
  }
}

TEST(RegistryTest, ParseBrokerType) {
  // The rejected inputs mark the limits of the parser: "kraken-spot" shows that a hyphen is not
  // turned into an underscore, and "bin ance" that blanks inside the text are kept.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" Kraken_Spot ", "kraken_spot"},
      {"BINANCE", "binance"},
      {"\tderibit\n", "deribit"},
      {"\u00a0okx\u3000", "okx"},  // Unicode white space, as pasted from a web page
      {"paper", "paper"},
      {"external_webhook", ""},
      {"External_Webhook", ""},
      {"kraken-spot", ""},
      {"coinbase", ""},
      {"", ""},
      {"bin ance", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBrokerType(c.in), c.want) << c.in;
  // Every id but the webhook's parses to itself.
  int parsed = 0;
  // Feeding the registry's own ids back in catches one that is not already trimmed and lower case,
  // since such an id could not be reached from typed text.
  for (const auto& d : Declarations()) {
    if (ParseBrokerType(d.Type) == d.Type) ++parsed;
  }
  // 21 rows less external_webhook, which parses to the empty id. The number has to grow with each
  // venue added to the table.
  EXPECT_EQ(parsed, 20);
}

TEST(RegistryTest, UnknownIds) {
  // "Kraken" and " okx" would be accepted by ParseBrokerType(), but the functions below compare
  // exact ids and must treat them as unknown.
  for (const char* id : {"Kraken", "coinbase", "", " okx", "kraken-spot"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Declaration(id).has_value());
    auto r = RequireDeclaration(id);
    // The error may be read only from a failed result, so the test ends here if a row was found.
    ASSERT_FALSE(r.has_value());
    // The id appears exactly as passed in, without trimming or lower-casing; for the empty id the
    // text ends right after the colon and blank.
    EXPECT_EQ(r.error().Text(), std::string("unknown broker type: ") + id);
    // The text carries the id, so callers recognise the failure by its wrapped error and not by
    // comparing strings.
    EXPECT_TRUE(base::Is(r.error(), ErrUnknownBrokerType));
    EXPECT_FALSE(IsLive(id));
    EXPECT_FALSE(IsCrypto(id));
    EXPECT_FALSE(ServerSideRoutable(id));
    EXPECT_FALSE(VenueSupportsTestnet(id));
    EXPECT_EQ(CredentialShapeFor(id), "");
    // An empty notice here means that nothing is known about the id, not that it has a testnet.
    EXPECT_EQ(SandboxlessReason(id), "");
  }
  // Free text reaches its row only after parsing.
  EXPECT_EQ(Declaration(ParseBrokerType("Kraken"))->Type, "kraken");
  EXPECT_EQ(RequireDeclaration("okx_spot")->Type, "okx_spot");
}

TEST(RegistryTest, DeclarationIsACopy) {
  // The edits are made to a local copy, and the expectations then fetch the row afresh. If lookups
  // handed out shared data, the change would show up there and in other tests of the same process.
  auto d = Declaration("deribit");
  ASSERT_TRUE(d.has_value());
  d->Markets.clear();
  d->Markets.push_back("spot");
  d->DisplayName = "changed";
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the comma.
  EXPECT_EQ(Declaration("deribit")->Markets, (std::vector<Market>{"options", "futures"}));
  EXPECT_EQ(Declaration("deribit")->DisplayName, "Deribit");
  auto all = Declarations();
  // Row 0 is paper, whose markets are empty, so a single market leaking back into the registry is
  // enough to fail the check.
  all[0].Markets.push_back("futures");
  EXPECT_TRUE(Declarations()[0].Markets.empty());
}

TEST(RegistryTest, FundingTicksAndLeverageClamp) {
  // Written out again instead of taken from the registry's source, so a change to the list there
  // has to be repeated here deliberately.
  const std::set<std::string> funding = {"okx",    "okx_inverse", "okx_xperp", "mexc",   "bybit",
                                         "kraken", "kucoin",      "phemex",    "binance"};
  // Going through all rows tests the negative side too: deribit trades futures and yet has no
  // funding hours and no clamping here.
  for (const auto& d : Declarations()) {
    SCOPED_TRACE(d.Type);
    const bool f = funding.contains(d.Type);
    EXPECT_EQ(FundingTicksUTC(d.Type), f ? (std::vector<int>{0, 8, 16}) : (std::vector<int>{}));
    EXPECT_EQ(LeverageClampVenue(d.Type), f);
  }
  // Sets just the one capability that ManualLeverageSupported() reads; the other members keep
  // their defaults.
  ConnectorCapabilities withLeverage{.SupportsLeverage = true};
  // The three cases separate the two conditions: capability without a clamped venue, both
  // together, and a clamped venue without the capability.
  EXPECT_FALSE(ManualLeverageSupported(withLeverage, "binance_spot"));
  EXPECT_TRUE(ManualLeverageSupported(withLeverage, "binance"));
  EXPECT_FALSE(ManualLeverageSupported(ConnectorCapabilities{}, "binance"));
}

// Only a venue whose documentation says that a resting sell stop sets its coins aside is taken
// at that word: a stop put back while a sale is read back rests on it.
TEST(RegistryTest, RestingStopReservesCoinsOnlyWhereTheVenueDocumentsIt) {
  EXPECT_TRUE(RestingStopReservesCoins("binance_spot"));
  // "binance" checks that the futures id is not taken for the spot one, and "unknown" that an id
  // without a row gives false.
  for (const char* id : {"kraken_spot", "kucoin_spot", "okx_spot", "mexc_spot", "bybit_spot",
                         "binance", "paper", "unknown"}) {
    EXPECT_FALSE(RestingStopReservesCoins(id)) << id;
  }
}

TEST(RegistryTest, VenueDisplayNameOutsideTheTable) {
  EXPECT_EQ(VenueDisplayName("sample_venue_x"), "Sample Venue X");
  // The split gives "a", an empty part and "b"; joined with blanks, that leaves two between the
  // letters.
  EXPECT_EQ(VenueDisplayName("a__b"), "A  B");
  // Leading and trailing underscores give empty parts at the ends, so the name keeps a blank on
  // each side.
  EXPECT_EQ(VenueDisplayName("_x_"), " X ");
  EXPECT_EQ(VenueDisplayName(""), "");
  // Both parts begin with a character of two bytes, which upper-casing the first byte alone would
  // leave wrong.
  EXPECT_EQ(VenueDisplayName("éclair_ñu"), "Éclair Ñu");
  // A digit has no upper case and stays, and the letters after the first keep their case, so
  // "mIxed" becomes "MIxed" and not "Mixed".
  EXPECT_EQ(VenueDisplayName("9lives_mIxed"), "9lives MIxed");
}

TEST(RegistryTest, SandboxlessReason) {
  // The first two are empty because they are not live, the other five because they have a testnet.
  for (const char* id :
       {"paper", "external_webhook", "binance", "deribit", "ig", "alpaca", "phemex"}) {
    EXPECT_EQ(SandboxlessReason(id), "") << id;
  }
  EXPECT_EQ(SandboxlessReason("hydra"),
            "Hydra has no sandbox and no testnet. Every order executes against real funds on your "
            "live Hydra account.");
  // Two hosts are filled in here, the retired one first, so swapped arguments would be caught.
  EXPECT_EQ(SandboxlessReason("kraken"),
            "Kraken retired its futures demo environment (demo-futures.kraken.com) in September "
            "2026, so every Kraken Futures connection now executes against real funds on "
            "futures.kraken.com.");
  // Checks the order of the two hosts as well, the EU one before the global one.
  EXPECT_EQ(SandboxlessReason("bybit_spot"),
            "Bybit Spot has no sandbox for this platform's accounts: the EU entity's derivatives "
            "sandbox lists no instruments at all, and spot trading has no separate testnet on "
            "either host. Every Bybit Spot order executes against real funds on api.bybit.eu or "
            "api.bybit.com, whichever host your key belongs to.");
  // Every live venue without a testnet has a notice of its own, not the generic one.
  for (const auto& d : Declarations()) {
    // Leaves the fourteen ids for which SandboxlessReason() must find an entry in its table of
    // notices.
    if (!d.IsLive || d.SupportsTestnet) continue;
    SCOPED_TRACE(d.Type);
    const std::string notice = SandboxlessReason(d.Type);
    EXPECT_FALSE(notice.empty());
    // The full stop after "funds" is what singles out the general sentence. The notices for hydra
    // and kraken_spot use the same words but go on with "on", so a shorter search text would
    // reject them too.
    EXPECT_EQ(notice.find("has no sandbox and no testnet. Every order executes against real "
                          "funds."),
              std::string::npos);
    EXPECT_EQ(notice.find("%!"), std::string::npos);  // no broken format verb
  }
}

}  // namespace registry_test
}  // namespace zelvor::broker
