/*
 * Checks how saved leverages are keyed, stored and cleared in the vault, and how the two
 * credential sources turn a vault entry into a broker configuration. The leverage tests go through
 * a vault's own methods, with a path in a temporary directory where the file itself matters. The
 * source tests store entries first, then ask a source for a venue and compare the configuration or
 * the error. Many entries hold decoy values, so that a field taken from the wrong place shows up.
 */
#include "vault/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "vault/test_helpers.h"

namespace zelvor::vault {
namespace credentials_test {

using ::testing::ElementsAre;
using testing::FaultGuard;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MustOpen;
using ::testing::Not;
using ::testing::Pair;
using testing::Plaintext;
using testing::TempDir;

const base::Context kCtx;

// ---- Leverage keys ----

TEST(LeverageKey, NormalisesOneAssetToOneKeyWhateverTheSpelling) {
  struct Case {
    std::string symbol;
    std::string key;
  };
  // The XBT rewrite applies to names that begin with it: "PF_XBTUSD" loses its underscore but
  // keeps XBT, since PF stands in front. The Z goes before USD and EUR, but "XXBTZUSDT" keeps it
  // and becomes "BTCZUSDT". An empty symbol still gives a key, "c1|", which SplitLeverageKey
  // refuses to take apart.
  const Case cases[] = {
      {"btc/usdt", "c1|BTCUSDT"},
      {"XXBTZUSD", "c1|BTCUSD"},
      {"XBTUSD", "c1|BTCUSD"},
      {"XXBTUSDT", "c1|BTCUSDT"},
      {"PF_XBTUSD", "c1|PFXBTUSD"},
      {"XXBT", "c1|BTC"},
      {"xxbtzeur", "c1|BTCEUR"},
      {"XXBTZUSDT", "c1|BTCZUSDT"},
      {"eth-usdt", "c1|ETHUSDT"},
      {"ÉTH usdt", "c1|THUSDT"},  // a non-ASCII letter is dropped after upper-casing
      {"\xc4\xb1nj", "c1|INJ"},   // dotless i upper-cases to the ASCII I
      {"", "c1|"},
  };
  for (const Case& c : cases) EXPECT_EQ(LeverageKey("c1", c.symbol), c.key) << c.symbol;
}

// ---- Saved leverages ----

TEST(SavedLeverage, IsFoundUnderAnySpellingOfItsSymbolAndSurvivesAReopen) {
  TempDir dir;
  const std::string path = dir.File("vault.bin");
  {
    // This vault handle ends with the block, before the path is opened again, so the values
    // checked below have to come from the file.
    auto v = MustOpen(path);
    ASSERT_TRUE(v->SetLeverage("c1", "btc-usdt", 10).has_value());
    ASSERT_TRUE(v->SetLeverage("c1", "ETH/USDT", 3).has_value());
    ASSERT_TRUE(v->SetLeverage("c2", "BTCUSDT", 5).has_value());
  }
  auto v = MustOpen(path);
  EXPECT_EQ(v->LeverageFor("c1", "BTCUSDT"), 10);
  // Saved as "btc-usdt" and asked for as "btc_usdt": both sides normalise to BTCUSDT, so the
  // spelling used at saving need not be remembered.
  EXPECT_EQ(v->LeverageFor("c1", "btc_usdt"), 10);
  EXPECT_EQ(v->LeverageFor("c2", "BTCUSDT"), 5);
  EXPECT_EQ(v->LeverageFor("c3", "BTCUSDT"), std::nullopt);
  // The keys come back without the "c1|" part, in symbol order, ready for a configuration's
  // per-symbol map.
  EXPECT_THAT(v->LeveragesFor("c1"), ElementsAre(Pair("BTCUSDT", 10), Pair("ETHUSDT", 3)));
  // A prefix of the id without its separator names another connection.
  EXPECT_THAT(v->LeveragesFor("c"), IsEmpty());
  // Here the full keys are kept, because leverages of several connections stand side by side: both
  // c1 and c2 have a BTCUSDT.
  EXPECT_THAT(v->SavedLeverages(),
              ElementsAre(Pair("c1|BTCUSDT", 10), Pair("c1|ETHUSDT", 3), Pair("c2|BTCUSDT", 5)));
  EXPECT_THAT(MustOpen("")->SavedLeverages(), IsEmpty());
  // Saved leverages are not a venue entry.
  EXPECT_THAT(v->Venues(), IsEmpty());
  // The two key fields are written even when empty and the other empty fields are left out, which
  // puts "leverage" directly after "api_secret". A change to either rule changes the file format
  // and fails here.
  EXPECT_THAT(Plaintext(path),
              HasSubstr(R"("__leverage__":{"api_key":"","api_secret":"","leverage":{)"));
}

// The stored key "c1|x|BTCUSDT" also begins with "c1|". A lookup by that prefix alone would hand
// c1 a symbol "x|BTCUSDT", so the id has to be matched up to the last separator.
TEST(SavedLeverage, AConnectionIdThatExtendsAnotherKeepsItsOwnLeverages) {
  auto v = MustOpen("");
  ASSERT_TRUE(v->SetLeverage("c1|x", "BTCUSDT", 7).has_value());
  ASSERT_TRUE(v->SetLeverage("c1", "ETHUSDT", 2).has_value());
  EXPECT_THAT(v->LeveragesFor("c1"), ElementsAre(Pair("ETHUSDT", 2)));
  EXPECT_THAT(v->LeveragesFor("c1|x"), ElementsAre(Pair("BTCUSDT", 7)));
  // A stored key splits back into the connection and symbol it was made of.
  for (const auto& [key, multiplier] : v->SavedLeverages()) {
    std::optional<std::pair<std::string, std::string>> parts = SplitLeverageKey(key);
    ASSERT_TRUE(parts.has_value()) << key;
    // The round trip holds because the stored symbol is already normalised, and normalising it
    // again changes nothing.
    EXPECT_EQ(LeverageKey(parts->first, parts->second), key);
  }
  EXPECT_EQ(SplitLeverageKey("c1|x|BTCUSDT"),
            std::make_pair(std::string("c1|x"), std::string("BTCUSDT")));
  // In turn: no separator, an empty id, an empty symbol, and no text at all.
  for (std::string_view malformed : {"c1", "|BTCUSDT", "c1|", ""}) {
    EXPECT_FALSE(SplitLeverageKey(malformed).has_value()) << malformed;
  }
}

TEST(SavedLeverage, RefusesBadInputAndChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string connection;
    std::string symbol;
    double multiplier;
    std::string error;
  };
  // The symbols "  " and "--" have text but normalise to nothing, so they count as missing. A
  // multiplier has to be above 0 and at most 1000. NaN needs its own row because every ordered
  // comparison with it is false, so a check that only looks for values out of range would let it
  // pass.
  const Case cases[] = {
      {"", "BTCUSDT", 10, "a connection and an asset are required"},
      {"c1", "  ", 10, "a connection and an asset are required"},
      {"c1", "--", 10, "a connection and an asset are required"},
      {"c1", "BTCUSDT", 0, "leverage 0 is not a valid multiplier"},
      {"c1", "BTCUSDT", -2, "leverage -2 is not a valid multiplier"},
      {"c1", "BTCUSDT", 1000.5, "leverage 1000.5 is not a valid multiplier"},
      {"c1", "BTCUSDT", 1500, "leverage 1500 is not a valid multiplier"},
      {"c1", "BTCUSDT", nan, "leverage NaN is not a valid multiplier"},
      {"c1", "BTCUSDT", inf, "leverage +Inf is not a valid multiplier"},
  };
  TempDir dir;
  const std::string path = dir.File("vault.bin");
  auto v = MustOpen(path);
  for (const Case& c : cases) {
    base::Result<void> r = v->SetLeverage(c.connection, c.symbol, c.multiplier);
    ASSERT_FALSE(r.has_value()) << c.symbol << " " << c.multiplier;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Nothing has been saved yet, so this also shows that opening a vault on a new path does not
  // create the file.
  EXPECT_FALSE(base::FileExists(path)) << "a refused leverage must not write the vault";
  // The refused calls must not leave an empty leverage entry in memory either, as the next save
  // would write it out.
  EXPECT_EQ(v->Get(kLeverageEntry), std::nullopt);

  // The upper bound itself is allowed, while 1000.5 above is not.
  ASSERT_TRUE(v->SetLeverage("c1", "BTCUSDT", 1000).has_value());
  EXPECT_EQ(v->LeverageFor("c1", "BTCUSDT"), 1000);
}

TEST(SavedLeverage, ClearingTheLastOneDeletesTheEntryAndClearingNothingStillSaves) {
  TempDir dir;
  const std::string path = dir.File("vault.bin");
  auto v = MustOpen(path);
  ASSERT_TRUE(v->SetLeverage("c1", "BTCUSDT", 10).has_value());
  ASSERT_TRUE(v->SetLeverage("c1", "ETHUSDT", 5).has_value());

  // The leverage was saved as "BTCUSDT"; clearing normalises the symbol as saving does, so another
  // spelling finds it.
  ASSERT_TRUE(v->ClearLeverage("c1", "btc/usdt").has_value());
  EXPECT_EQ(v->LeverageFor("c1", "BTCUSDT"), std::nullopt);
  EXPECT_EQ(v->LeverageFor("c1", "ETHUSDT"), 5);

  // With ETHUSDT gone the map is empty, and the whole reserved entry goes with it, from memory and
  // from the file.
  ASSERT_TRUE(v->ClearLeverage("c1", "ETHUSDT").has_value());
  EXPECT_EQ(v->Get(kLeverageEntry), std::nullopt);
  EXPECT_THAT(Plaintext(path), Not(HasSubstr("__leverage__")));

  // Every save draws a fresh nonce, so a rewrite shows as different bytes.
  const std::string before = testing::MustRead(path);
  // Connection c9 never had a leverage, yet the call succeeds and writes the file again.
  ASSERT_TRUE(v->ClearLeverage("c9", "SOLUSDT").has_value());
  EXPECT_NE(testing::MustRead(path), before);
}

TEST(SavedLeverage, AFailedSaveIsReturnedAndTheChangeStaysInMemory) {
  FaultGuard guard;
  TempDir dir;
  auto v = MustOpen(dir.File("vault.bin"));
  // Only the "rename" step fails; the empty error lets the other steps of the write go on.
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  base::Result<void> r = v->SetLeverage("c1", "BTCUSDT", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("disk full"));
  // A caller that gets the error must not assume the old value is back: the vault goes on
  // answering 10.
  EXPECT_EQ(v->LeverageFor("c1", "BTCUSDT"), 10);
}

// ---- Credential sources ----

VenueCredentials binanceEntry() {
  VenueCredentials e;
  e.APIKey = "key-1";
  e.APISecret = "secret-1";
  e.Passphrase = "pass-1";
  e.Username = "user-1";
  e.Password = "pw-1";
  e.IsTestnet = true;
  e.BaseURL = "https://example.test";
  e.QuoteCurrency = "USDC";
  // Set although this is no webhook entry, so that a test can show it stays out of a venue's
  // configuration.
  e.WebhookURL = "https://hook.test/ignored";
  return e;
}

VenueCredentials webhookEntry() {
  VenueCredentials e;
  // The counterpart decoy: an API key that a webhook configuration must leave behind.
  e.APIKey = "ignored";
  e.IsTestnet = true;
  e.WebhookURL = "https://hook.test/in";
  e.WebhookAuthType = "header";
  e.WebhookAuthKey = "X-Token";
  e.WebhookAuthValue = "t0k3n";
  e.WebhookHeaders = {{"X-A", "1"}};
  return e;
}

TEST(ConnCredentialSource, BuildsTheConnectionsConfigurationFromItsEntry) {
  auto v = MustOpen("");
  ASSERT_TRUE(v->Set("c1", binanceEntry()).has_value());
  // An entry under the venue's own name. A source that looked up "binance" instead of "c1" would
  // return "venue-key".
  ASSERT_TRUE(v->Set("binance", VenueCredentials{.APIKey = "venue-key"}).has_value());
  ASSERT_TRUE(v->SetLeverage("c1", "XBTUSD", 20).has_value());
  LocalVaultConnCredentialSource src(v, "c1", true, 25);

  // The capital and the trailing space are deliberate: the broker type is trimmed and lower-cased
  // to "binance" before use.
  base::Result<broker::ConnectionConfig> cfg = src.ConnectionConfigFor(kCtx, "Binance ");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->ConnectionID, "c1");
  EXPECT_EQ(cfg->BrokerType, "binance");
  EXPECT_TRUE(cfg->IsTestnet);
  EXPECT_EQ(cfg->BaseURL, "https://example.test");
  EXPECT_EQ(cfg->APIKey, "key-1") << "the connection's entry, not the venue's";
  EXPECT_EQ(cfg->APISecret, "secret-1");
  EXPECT_EQ(cfg->Passphrase, "pass-1");
  EXPECT_EQ(cfg->Username, "user-1");
  EXPECT_EQ(cfg->Password, "pw-1");
  EXPECT_EQ(cfg->QuoteCurrency, "USDC");
  EXPECT_TRUE(cfg->MarginEnabled);
  EXPECT_EQ(cfg->MaxLeverage, 25);
  // Saved as "XBTUSD" and delivered as "BTCUSD": the map holds normalised symbols without the
  // connection id, so a reader has to normalise its symbol before looking it up.
  EXPECT_EQ(cfg->LeverageBySymbol, (std::map<std::string, double>{{"BTCUSD", 20}}));
  // Nothing else of the entry reaches the configuration.
  EXPECT_EQ(cfg->WebhookURL, "");
  EXPECT_TRUE(cfg->WebhookHeaders.empty());
}

TEST(ConnCredentialSource, PaperNeedsNoEntryAndCarriesOnlyItsType) {
  auto v = MustOpen("");
  ASSERT_TRUE(v->SetLeverage("c1", "BTCUSDT", 20).has_value());
  // Margin, a cap of 25 and a saved leverage are all present, so the empty values below show that
  // paper drops them rather than that there were none.
  LocalVaultConnCredentialSource src(v, "c1", true, 25);
  base::Result<broker::ConnectionConfig> cfg = src.ConnectionConfigFor(kCtx, "paper");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->BrokerType, "paper");
  EXPECT_EQ(cfg->ConnectionID, "");
  EXPECT_FALSE(cfg->IsTestnet);
  EXPECT_FALSE(cfg->MarginEnabled);
  EXPECT_EQ(cfg->MaxLeverage, 0);
  EXPECT_TRUE(cfg->LeverageBySymbol.empty());
}

TEST(ConnCredentialSource, WebhookConfigurationHoldsOnlyTheWebhookFields) {
  auto v = MustOpen("");
  ASSERT_TRUE(v->Set("c1", webhookEntry()).has_value());
  LocalVaultConnCredentialSource src(v, "c1", true, 25);
  base::Result<broker::ConnectionConfig> cfg = src.ConnectionConfigFor(kCtx, "external_webhook");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->BrokerType, "external_webhook");
  EXPECT_TRUE(cfg->IsTestnet);
  EXPECT_EQ(cfg->WebhookURL, "https://hook.test/in");
  EXPECT_EQ(cfg->WebhookAuthType, "header");
  EXPECT_EQ(cfg->WebhookAuthKey, "X-Token");
  EXPECT_EQ(cfg->WebhookAuthValue, "t0k3n");
  EXPECT_EQ(cfg->WebhookHeaders, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_EQ(cfg->ConnectionID, "");
  EXPECT_EQ(cfg->APIKey, "");
  // The source was built with margin on, but the webhook configuration is made from the entry
  // alone and does not take the source's settings.
  EXPECT_FALSE(cfg->MarginEnabled);
}

TEST(CredentialSources, RefuseWithTheirTexts) {
  auto v = MustOpen("");
  VenueCredentials noURL = webhookEntry();
  noURL.WebhookURL.clear();
  ASSERT_TRUE(v->Set("hook-without-url", noURL).has_value());
  // The venue source looks up its entry by the venue text, so the same record is needed under this
  // name for its own missing-URL case.
  ASSERT_TRUE(v->Set("external_webhook", noURL).has_value());
  // This fills the "__llm__" entry, so the reserved-entry case below is refused because of its
  // name and not because the entry is absent.
  ASSERT_TRUE(v->SetLLM(LLMCredentials{.Provider = "anthropic", .APIKey = "sk-ai"}).has_value());

  struct Case {
    std::string name;
    // Held by the base type so that one loop can run both kinds of source.
    std::shared_ptr<broker::CredentialSource> source;
    std::string venue;
    std::string error;
  };
  auto conn = [&](std::string id) {
    return std::make_shared<LocalVaultConnCredentialSource>(v, std::move(id), false, 0);
  };
  auto byVenue = std::make_shared<LocalVaultCredentialSource>(v);
  // The webhook type has to match exactly: with a leading space it is an unknown venue, although
  // "Binance " is accepted elsewhere. The unknown-venue texts quote the venue as it was given,
  // with its space or capital. The unknown venue "coinbase" is reported as such although c1 has no
  // entry either, so the venue is judged before the missing entry.
  const Case cases[] = {
      {"webhook without URL", conn("hook-without-url"), "external_webhook",
       "no vaulted webhook URL"},
      {"webhook without entry", conn("c1"), "external_webhook",
       R"(no vaulted webhook config for connection "c1")"},
      {"unknown venue", conn("c1"), "coinbase", R"(unknown venue "coinbase")"},
      {"the webhook id is not typed", conn("c1"), " external_webhook",
       R"(unknown venue " external_webhook")"},
      {"no entry", conn("c1"), "kraken", R"(no vaulted credentials for connection "c1")"},
      // The AI key's entry is not a connection: its key must never reach a venue.
      {"reserved entry", conn("__llm__"), "binance",
       R"(no vaulted credentials for connection "__llm__")"},
      {"venue webhook without URL", byVenue, "external_webhook", "no vaulted webhook URL"},
      {"venue unknown", byVenue, "Coinbase", R"(unknown venue "Coinbase")"},
      {"venue without entry", byVenue, "okx", R"(no vaulted credentials for venue "okx")"},
  };
  for (const Case& c : cases) {
    base::Result<broker::ConnectionConfig> cfg = c.source->ConnectionConfigFor(kCtx, c.venue);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
  }

  // A source without a vault has to answer with an error instead of reading through the null
  // pointer; the text is not checked.
  LocalVaultCredentialSource noVault(nullptr);
  EXPECT_FALSE(noVault.ConnectionConfigFor(kCtx, "binance").has_value());
}

TEST(VenueCredentialSource, ReadsTheEntryNamedByTheVenueNotAConnection) {
  auto v = MustOpen("");
  ASSERT_TRUE(
      v->Set("binance", VenueCredentials{.APIKey = "venue-key", .APISecret = "s"}).has_value());
  // A full entry under a connection id, which the venue source must not pick up.
  ASSERT_TRUE(v->Set("c1", binanceEntry()).has_value());
  ASSERT_TRUE(v->Set("external_webhook", webhookEntry()).has_value());
  LocalVaultCredentialSource src(v);

  base::Result<broker::ConnectionConfig> cfg = src.ConnectionConfigFor(kCtx, "binance");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->BrokerType, "binance");
  EXPECT_EQ(cfg->APIKey, "venue-key");
  // The venue's entry is the connection its sessions are kept for.
  EXPECT_EQ(cfg->ConnectionID, "binance");
  // A venue has no execution settings of its own, so margin, cap and leverages stay at their
  // defaults.
  EXPECT_FALSE(cfg->MarginEnabled);
  EXPECT_EQ(cfg->MaxLeverage, 0);
  EXPECT_TRUE(cfg->LeverageBySymbol.empty());

  // Upper case is accepted, and no "paper" entry was stored, so the answer cannot depend on one.
  base::Result<broker::ConnectionConfig> paper = src.ConnectionConfigFor(kCtx, "PAPER");
  ASSERT_TRUE(paper.has_value());
  EXPECT_EQ(paper->BrokerType, "paper");
  EXPECT_EQ(paper->ConnectionID, "") << "every paper connection shares the one paper account";

  base::Result<broker::ConnectionConfig> hook = src.ConnectionConfigFor(kCtx, "external_webhook");
  ASSERT_TRUE(hook.has_value()) << hook.error().Text();
  EXPECT_EQ(hook->WebhookURL, "https://hook.test/in");
  EXPECT_EQ(hook->ConnectionID, "");
}

}  // namespace credentials_test
}  // namespace zelvor::vault
