/*
 * Drives the vault through its public calls and then checks the file itself, decrypting it with
 * the helpers or opening a second vault on the same path, so that memory and disk are compared
 * separately. A typical test makes a scratch folder, opens a vault there, changes it and reopens
 * it; failures are injected through hooks in the file layer. The connection tags, the passphrase
 * derivation hook and the file hooks are shared by the whole process. A test that sets a hook must
 * therefore clear it, and the tag tests empty the tag table before a reopen to prove that the file
 * supplied the tags.
 */
#include "vault/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "broker/risk.h"
#include "vault/key.h"
#include "vault/test_helpers.h"

namespace zelvor::vault {
namespace vault_test {

using ::testing::ElementsAre;
using testing::FaultGuard;
using ::testing::IsEmpty;
using testing::kKeyA;
using testing::kKeyB;
using testing::MustOpen;
using testing::MustRead;
using testing::Plaintext;
using ::testing::StartsWith;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteSealed;

// Sets only the two key fields and leaves the rest at their defaults, so a test can compare a
// whole record from Get with one built here; a stray value in another field would then fail the
// comparison too.
VenueCredentials Creds(std::string key, std::string secret) {
  VenueCredentials c;
  c.APIKey = std::move(key);
  c.APISecret = std::move(secret);
  return c;
}

// The vault's own entry of order tags as the plaintext holds it, ahead of the entries of ids: the
// tag each connection was given.
std::string orderTagsEntry(const std::vector<std::string>& ids) {
  // The ids must come in sorted order, because the vault encodes its tags from a sorted map and
  // the text is compared byte for byte. The tags are asked of the broker's current table, so call
  // this only after the connections were stored or loaded.
  std::string tags;
  for (const std::string& id : ids) {
    tags += base::Sprintf("%s%q:%q", tags.empty() ? "" : ",", id, broker::ConnectionTag(id));
  }
  // The text ends in a comma, so an entry must follow it. It stands first only before names that
  // sort after an underscore, such as "binance"; a name that starts with a digit would come ahead
  // of it in the file.
  return base::Sprintf(R"("__ordertags__":{"api_key":"","api_secret":"","order_tags":{%s}},)",
                       tags);
}

// ---- Key derivation ----

TEST(KeyFromPassphrase, IsPinnedToTheSaltAndCostsEveryVaultWasWrittenWith) {
  // Any change of salt, cost or length changes these bytes and locks every user out of their
  // vault; the expected values come from an independent scrypt implementation.
  base::Result<std::string> key = KeyFromPassphrase(kDefaultPassphrase);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a key.
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(base::hex::EncodeToString(*key),
            "38b799cf9af96bca184f80033e22949622ff260b732ff6b72ef20d15e637d221");
  // An empty passphrase is not refused: it derives a key of its own, pinned here as well.
  base::Result<std::string> empty = KeyFromPassphrase("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(base::hex::EncodeToString(*empty),
            "f1c7aac3fd7dae6b878626285a8f9894686f2ba44a902bf62ee47778fc707e75");
}

TEST(KeyFromPassphrase, AFailingDerivationIsAnErrorNeverAWeakerKey) {
  struct Case {
    std::string name;
    KeyDerivation settings;
    std::string error;
  };
  // Starts from the settings in real use and changes one field, so that each failure can only come
  // from that field. For example, N = 1000 lies between the powers 512 and 1024, while R stays as
  // it was.
  auto with = [](auto change) {
    KeyDerivation d = kKeyDerivation;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"cost not a power of two", with([](KeyDerivation& d) { d.N = 1000; }),
       "derive vault key: scrypt: N must be > 1 and a power of 2"},
      {"no block size", with([](KeyDerivation& d) { d.R = 0; }),
       "derive vault key: scrypt: r and p must be at least 1"},
      {"more memory than allowed", with([](KeyDerivation& d) { d.N = std::uint64_t{1} << 40; }),
       "derive vault key: scrypt: parameters are too large"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> key = DeriveKey(kDefaultPassphrase, c.settings);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().Text(), c.error) << c.name;
  }
}

TEST(KeyFromPassphrase, AVaultDoesNotOpenUnderAnotherPassphrase) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  base::Result<std::string> right = KeyFromPassphrase("river stone lantern");
  base::Result<std::string> wrong = KeyFromPassphrase("river stone lanterns");
  ASSERT_TRUE(right.has_value() && wrong.has_value());
  // The vault returned here is a temporary that is gone after this line. That is enough, since Set
  // has written the file before it returns.
  ASSERT_TRUE(MustOpen(path, *right)->Set("binance", Creds("k", "s")));

  base::Result<std::shared_ptr<Vault>> v = Vault::Open(path, *wrong);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(),
            "decrypt vault (wrong key or corrupt file): cipher: message authentication failed");
  // The text alone would not prove this: the cause must stay reachable through the wrapping done
  // in load(), so that callers can test for it without comparing messages.
  EXPECT_TRUE(base::Is(v.error(), base::ErrAuthenticationFailed));
  EXPECT_EQ(MustOpen(path, *right)->Get("binance"), Creds("k", "s"));
}

TEST(KeyFromPassphrase, ATestsDerivationIsUsedUntilCleared) {
  SetKeyFromPassphraseForTest([](std::string_view p) -> base::Result<std::string> {
    return std::string(p) + std::string(32 - p.size(), '*');
  });
  EXPECT_EQ(KeyFromPassphrase("short").value_or(""), "short" + std::string(27, '*'));
  SetKeyFromPassphraseForTest(nullptr);
  // The two fallbacks differ on purpose: if both derivations failed, "" against "no key" would
  // still fail the test instead of passing as equal.
  EXPECT_EQ(KeyFromPassphrase("short").value_or(""),
            DeriveKey("short", kKeyDerivation).value_or("no key"));
}

TEST(KeyFromPassphrase, DefaultPassphraseIsWarnedAbout) {
  base::LogCapture capture;
  EXPECT_TRUE(WarnIfDefaultPassphrase("maplewood-gate"));
  // The trailing space makes this another passphrase: the match is exact, with no trimming.
  EXPECT_FALSE(WarnIfDefaultPassphrase("maplewood-gate "));
  EXPECT_FALSE(WarnIfDefaultPassphrase("my own passphrase"));
  // Three calls and one captured line: the two calls that returned false logged nothing.
  EXPECT_THAT(capture.Lines(),
              ElementsAre("WARNING: your local vault is protected by the built-in default "
                          "passphrase, which offers no protection against anyone who can read "
                          "the file -- and it holds your exchange keys and your AI key. Set a "
                          "passphrase on the Vault screen."));
}

// ---- Opening ----

TEST(VaultOpen, RefusesKeysThatAreNot32Bytes) {
  TempDir dir;
  // 31 and 33 sit directly on either side of the accepted length, so a check for a minimum or a
  // maximum alone would not pass.
  for (std::size_t n : {0, 16, 31, 33, 64}) {
    base::Result<std::shared_ptr<Vault>> v = Vault::Open(dir.File("v.bin"), std::string(n, 'k'));
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_EQ(v.error().Text(), "master key must be 32 bytes, got " + std::to_string(n));
  }
  std::shared_ptr<Vault> v = MustOpen(dir.File("v.bin"));
  // Rekey checks the length before it takes a lock or swaps the key, so a refusal leaves the vault
  // usable under its old key. The Set below and the decryption with kKeyA prove it.
  base::Result<void> r = v->Rekey(std::string(16, 'k'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "master key must be 32 bytes, got 16");
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")).has_value());
  EXPECT_EQ(Plaintext(dir.File("v.bin"), kKeyA),
            "{" + orderTagsEntry({"binance"}) + R"("binance":{"api_key":"k","api_secret":"s"}})");
}

// One file state and what Open must make of it. An error that ends in ": " is compared as a
// prefix, any other in full.
struct OpenCase {
  std::string name;
  // Prepares the file at path; nothing prepared means no file.
  std::function<void(const std::string& path)> prepare;
  std::string error;  // empty: opens as an empty vault
  // Checked only when set; it points to an error object that must be found in the chain of the
  // returned failure.
  const base::Error* cause = nullptr;
};

TEST(VaultOpen, EdgeFiles) {
  const std::vector<OpenCase> cases = {
      {"missing file", nullptr, ""},
      {"empty file", [](const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "", 0600)); },
       ""},
      {"plaintext null", [](const std::string& p) { WriteSealed(p, "null"); }, ""},
      {"five bytes",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "12345", 0600)); },
       "decrypt vault (wrong key or corrupt file): ciphertext too short"},
      {"nonce only",
       [](const std::string& p) {
         // Twelve bytes are exactly a nonce, so the length check in decrypt() passes and an empty
         // sealing goes to GCM. With no tag to verify, it fails as an authentication error, not as
         // "ciphertext too short".
         ASSERT_TRUE(base::WriteFileAtomic(p, std::string(12, 'n'), 0600));
       },
       "decrypt vault (wrong key or corrupt file): cipher: message authentication failed",
       &base::ErrAuthenticationFailed},
      {"one byte damaged",
       [](const std::string& p) {
         WriteSealed(p, R"({"binance":{"api_key":"k","api_secret":"s"}})");
         std::string bytes = MustRead(p);
         // The nonce takes bytes 0 to 11, so byte 20 is the ninth byte of the ciphertext. Flipping
         // a single bit there must already make the tag check fail.
         bytes[20] ^= 0x01;
         ASSERT_TRUE(base::WriteFileAtomic(p, bytes, 0600));
       },
       "decrypt vault (wrong key or corrupt file): cipher: message authentication failed",
       &base::ErrAuthenticationFailed},
      {"sealed under another key", [](const std::string& p) { WriteSealed(p, "{}", kKeyB); },
       "decrypt vault (wrong key or corrupt file): cipher: message authentication failed",
       &base::ErrAuthenticationFailed},
      {"plaintext not an object", [](const std::string& p) { WriteSealed(p, "[1,2]"); },
       "decode vault: "},
      {"plaintext not JSON", [](const std::string& p) { WriteSealed(p, "{\"a\":"); },
       "decode vault: "},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no file of an earlier case is found by a later one,
    // above all by a case that expects none.
    TempDir dir;
    const std::string path = dir.File("v.bin");
    // The "missing file" case holds an empty function, and calling one would throw.
    if (c.prepare) c.prepare(path);
    base::Result<std::shared_ptr<Vault>> v = Vault::Open(path, kKeyA);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_THAT((*v)->Venues(), IsEmpty());
      EXPECT_FALSE((*v)->Get("binance").has_value());
      continue;
    }
    ASSERT_FALSE(v.has_value());
    // After this prefix comes the JSON decoder's own wording, which the test does not pin.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(v.error().Text(), StartsWith(c.error));
    } else {
      EXPECT_EQ(v.error().Text(), c.error);
    }
    if (c.cause != nullptr) {
      EXPECT_TRUE(base::Is(v.error(), *c.cause));
    }
  }
}

TEST(VaultOpen, MissingFileIsCreatedOnlyByTheFirstSaveAndWithMode0600) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // Open only reads: a missing file counts as an empty vault and creates nothing on disk.
  EXPECT_FALSE(base::FileExists(path));
  EXPECT_FALSE(v->Get("binance").has_value());

  ::mode_t old_umask = ::umask(0);  // the mode must not depend on the process's umask
  base::Result<void> r = v->Set("binance", Creds("k", "s"));
  ::umask(old_umask);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type bits; the mask leaves just the permissions. With the umask at
  // 0 during the save, nothing but the vault's own mode can have removed the group and other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VaultOpen, UnreadableFileFailsWithReadVault) {
  TempDir dir;
  // A folder where the file should be cannot be read as a vault.
  ASSERT_TRUE(base::MkdirAll(dir.File("v.bin"), 0700));
  // The path exists, so the failure is not ErrNotExist, which load() would take for an empty
  // vault. Reporting it matters: a vault opened as empty here would replace the user's data at its
  // next save.
  base::Result<std::shared_ptr<Vault>> v = Vault::Open(dir.File("v.bin"), kKeyA);
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().Text(), StartsWith("read vault: "));
}

// ---- File format ----

TEST(VaultFormat, PlaintextIsCompactJsonOfEveryEntryInKeyOrder) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  ASSERT_TRUE(v->Set("okx", Creds("k2", "s2")));
  ASSERT_TRUE(v->Set("conn-1", Creds("", "")));
  // "okx" was stored first but comes last, since the map is sorted by name and is encoded in that
  // order. The ids passed for the tags follow the same order.
  EXPECT_EQ(Plaintext(path), "{" + orderTagsEntry({"conn-1", "okx"}) +
                                 R"("conn-1":{"api_key":"","api_secret":""},)"
                                 R"("okx":{"api_key":"k2","api_secret":"s2"}})");
  const std::string file = MustRead(path);
  // nonce, ciphertext of the plaintext's length, tag
  EXPECT_EQ(file.size(), base::kGcmNonceSize + Plaintext(path).size() + base::kGcmTagSize);
}

TEST(VaultFormat, EveryFieldWithItsKeyAndOmissionRule) {
  // Gives the fields values that make them appear in the text, so a renamed key or a changed order
  // shows up below. A changed key name would make data in existing vault files unreadable under
  // the new name.
  VenueCredentials full;
  full.APIKey = "ak";
  full.APISecret = "as";
  full.Passphrase = "pp";
  full.Username = "u";
  full.Password = "pw";
  full.IsTestnet = true;
  full.BaseURL = "https://x";
  full.Provider = "anthropic";
  full.Model = "m";
  full.QuoteCurrency = "USDC";
  full.WebhookURL = "https://hook";
  full.WebhookAuthType = "header";
  full.WebhookAuthKey = "X-Key";
  full.WebhookAuthValue = "v";
  // Listed as b, a but expected as a, b in the text: the order of insertion must not reach the
  // file.
  full.WebhookHeaders = {{"b", "2"}, {"a", "1"}};
  full.MinConfidence = 0.65;
  // A record that is present but holds only false or zero values must still be written:
  // "enabled":false here, {} for the auto-execution settings and year 1 times for the key health.
  // Dropping them would turn "switched off" into "never set".
  full.LocalProtection = ProtectionSettings{.Enabled = false};
  full.AutoExec = AutoExecSettings{};
  full.RelayChannels = {{"p1", RelayChannel{.ChannelKey = "ck", .PhoneECDSAPub = "pk"}}};
  full.Leverage = {{"c1|BTCUSDT", 10}};
  full.LLMHealth = KeyHealth{};
  full.RefreshToken = "rt";
  full.DeviceID = "dev";
  full.OrderTags = {{"c1", "x7q"}};

  base::Result<std::string> text = base::json::Marshal(full);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"api_key":"ak","api_secret":"as","passphrase":"pp","username":"u","password":"pw",)"
      R"("is_testnet":true,"base_url":"https://x","provider":"anthropic","model":"m",)"
      R"("quote_currency":"USDC","webhook_url":"https://hook","webhook_auth_type":"header",)"
      R"("webhook_auth_key":"X-Key","webhook_auth_value":"v","webhook_headers":{"a":"1","b":"2"},)"
      R"("min_confidence":0.65,"local_protection":{"enabled":false},"auto_exec":{},)"
      R"("relay_channels":{"p1":{"channel_key":"ck","phone_ecdsa_pub":"pk"}},)"
      R"("leverage":{"c1|BTCUSDT":10},)"
      R"("llm_health":{"last_ok_at":"0001-01-01T00:00:00Z","last_error_at":"0001-01-01T00:00:00Z"},)"
      R"("refresh_token":"rt","device_id":"dev","order_tags":{"c1":"x7q"}})");
  // Decoding the same text must give an equal record, which catches a field that is written but
  // not read back.
  base::Result<VenueCredentials> back = base::json::Unmarshal<VenueCredentials>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, full);

  // The other end of the omission rule: in a default record only the two key fields are written,
  // even though they are empty.
  base::Result<std::string> empty = base::json::Marshal(VenueCredentials{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"api_key":"","api_secret":""})");
}

TEST(VaultFormat, UnknownKeysAreReadPastAndGoneAfterTheNextSave) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  WriteSealed(path, R"({"binance":{"api_key":"k","api_secret":"s","future_field":[1,{"x":2}]}})");
  std::shared_ptr<Vault> v = MustOpen(path);
  EXPECT_EQ(v->Get("binance"), Creds("k", "s"));
  // Opening does not rewrite the file, so the unknown key stays on disk until this save. The save
  // also adds the order tags, which the prepared file lacked and Open gave to "binance" in memory.
  ASSERT_TRUE(v->Save());
  EXPECT_EQ(Plaintext(path),
            "{" + orderTagsEntry({"binance"}) + R"("binance":{"api_key":"k","api_secret":"s"}})");
}

TEST(VaultFormat, EverySaveUsesAFreshNonceAndOpensToTheSameMap) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));
  const std::string first = MustRead(path);
  // Saves again with nothing changed, so any difference between the two files comes from the
  // sealing alone. Reusing a nonce under one key would break the protection GCM gives.
  ASSERT_TRUE(v->Save());
  const std::string second = MustRead(path);
  EXPECT_NE(first.substr(0, base::kGcmNonceSize), second.substr(0, base::kGcmNonceSize));
  EXPECT_NE(first, second);

  // Puts each version back in turn: the earlier file must open as well as the later one, since
  // each carries its own nonce and depends on no state outside it.
  for (const std::string& bytes : {first, second}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, bytes, 0600));
    std::shared_ptr<Vault> again = MustOpen(path);
    EXPECT_EQ(again->Get("binance"), Creds("k", "s"));
    EXPECT_THAT(again->Venues(), ElementsAre("binance"));
  }
}

// ---- Entries ----

TEST(VaultEntries, SetGetDeleteSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  ASSERT_TRUE(v->Set("binance", Creds("k1", "s1")));
  ASSERT_TRUE(v->Set("binance", Creds("k2", "s2")));  // replaces
  ASSERT_TRUE(v->Set("conn-7", Creds("k3", "s3")));
  ASSERT_TRUE(v->Delete("conn-7"));

  // Opened from the file while the first vault still exists, so what it returns was read from disk
  // and not from the first vault's map.
  std::shared_ptr<Vault> reopened = MustOpen(path);
  EXPECT_EQ(reopened->Get("binance"), Creds("k2", "s2"));
  EXPECT_FALSE(reopened->Get("conn-7").has_value());
}

// The user interface reads the vault while settings are saved: a read made while a save is on its
// way to the disk is answered at once, with the change (a read that waited for the write would
// never return here), and the file then holds it.
TEST(VaultEntries, AReadDuringASaveIsAnsweredWithoutWaitingForTheDisk) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  std::optional<VenueCredentials> readDuringSave;
  // The gate runs inside the write, on the saving thread, which holds saveMu_ but has let go of
  // mu_. The read needs another thread because a std::mutex must not be locked again by its owner,
  // and a user interface reads from elsewhere anyway. The join ends the thread before the result
  // is used, so the variable needs no lock.
  base::SetFileSeamForTest({.gate = [&](std::string_view op, std::string_view file) {
    if (op == "write" && file == path) {
      std::thread([&] { readDuringSave = v->Get("binance"); }).join();
    }
    // An empty error means no fault, so the write carries on and the file really changes.
    return base::Error();
  }});
  base::Result<void> saved = v->Set("binance", Creds("k", "s"));
  // Cleared before the first assertion: a failing ASSERT leaves the test at once, and the gate
  // refers to local variables that would then be gone.
  base::SetFileSeamForTest({});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(readDuringSave, Creds("k", "s"));
  EXPECT_EQ(MustOpen(path)->Get("binance"), Creds("k", "s"));
}

TEST(VaultEntries, DeletingAnAbsentNameStillRewritesTheFile) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));
  const std::string before = MustRead(path);
  ASSERT_TRUE(v->Delete("nobody"));
  // The map is the same as before, but a new save seals it under a new nonce, so differing bytes
  // show that the file was written.
  EXPECT_NE(MustRead(path), before);
  EXPECT_EQ(MustOpen(path)->Get("binance"), Creds("k", "s"));
}

TEST(VaultEntries, VenuesLeavesOutTheReservedNames) {
  std::shared_ptr<Vault> v = MustOpen("");
  ASSERT_TRUE(v->SetLLM({.Provider = "anthropic", .APIKey = "sk"}));
  ASSERT_TRUE(v->SetSession("dev", "rt"));
  ASSERT_TRUE(v->SetProtection({.Enabled = true}));
  ASSERT_TRUE(v->SetAutoExec({.Agents = {{"alpha", true}}}));
  ASSERT_TRUE(v->SetRelayKey("\x01\x02"));
  ASSERT_TRUE(v->SetRelayChannels({{"p", RelayChannel{.ChannelKey = "c"}}}));
  // Stored through the generic Set, which accepts this reserved name; of the reserved entries only
  // kOrderTagsEntry is refused.
  VenueCredentials leverage;
  leverage.Leverage = {{"c1|BTCUSDT", 5}};
  ASSERT_TRUE(v->Set("__leverage__", leverage));
  EXPECT_THAT(v->Venues(), IsEmpty());

  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));
  ASSERT_TRUE(v->Set("3f2a-conn", Creds("k", "s")));
  ASSERT_TRUE(v->Set("__llm", Creds("k", "s")));  // only the exact names are reserved
  // The order is by byte value: '3' comes before '_', which comes before 'b'. The entry of order
  // tags, created when the first connection was stored, must be missing from the list too.
  EXPECT_THAT(v->Venues(), ElementsAre("3f2a-conn", "__llm", "binance"));
}

TEST(VaultEntries, InMemoryVaultAcceptsEveryChangeAndNeverWrites) {
  FaultGuard guard;
  int writes = 0;
  // Counts the steps of an atomic write without failing them. In-memory saves still encode and
  // encrypt, but return before the file write, so the count must stay at 0.
  base::SetWriteFileAtomicFaultForTest([&](std::string_view) {
    ++writes;
    return base::Error();
  });
  std::shared_ptr<Vault> v = MustOpen("");
  EXPECT_EQ(v->Path(), "");
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));
  ASSERT_TRUE(v->Delete("binance"));
  ASSERT_TRUE(v->Set("okx", Creds("k", "s")));
  ASSERT_TRUE(v->SetSession("dev", "rt"));
  // Rekey works without a file as well: the key is swapped and the save succeeds with nothing
  // written.
  ASSERT_TRUE(v->Rekey(kKeyB));
  ASSERT_TRUE(v->Save());
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(v->Get("okx"), Creds("k", "s"));
  EXPECT_EQ(v->Session().value_or(SavedSession{}).RefreshToken, "rt");
}

TEST(VaultEntries, ARecordThatCannotBeEncodedIsRefusedAndChangesNothing) {
  // A NaN in the map would make every later save of the whole vault fail.
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));
  VenueCredentials bad = Creds("k2", "s2");
  bad.MinConfidence = std::numeric_limits<double>::quiet_NaN();
  // The record is encoded by itself before the map is touched, so the refusal leaves the earlier
  // "binance" entry in place.
  base::Result<void> r = v->Set("binance", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("encode vault: "));
  EXPECT_EQ(v->Get("binance"), Creds("k", "s"));
  ASSERT_TRUE(v->Set("okx", Creds("k", "s")));  // the vault still saves
  EXPECT_EQ(MustOpen(path)->Get("binance"), Creds("k", "s"));
}

// ---- Order tags ----

// n connection ids whose digests give one tag, as one pair in 46,656 does.
std::vector<std::string> idsSharingATag(std::size_t n) {
  std::map<std::string, std::vector<std::string>> byTag;
  for (int i = 0;; ++i) {
    const std::string id = base::Sprintf("conn-%d", i);
    // With no tags taken, the function gives the tag of the id's digest alone, so ids that land in
    // one group are those that would collide in a vault.
    std::vector<std::string>& ids = byTag[broker::FreeConnectionTag(id, {})];
    ids.push_back(id);
    // The loop has no other end: it runs until some tag has gathered n ids. They are returned in
    // the order they were tried, which need not be their sorted order.
    if (ids.size() == n) return ids;
  }
}

// A connection's tag is given when it is first stored and kept with it: removing the connection
// whose digest it shares does not move it, and a removed connection's tag is never given to a new
// one (its stops may still rest), not even one whose digest gives the same tag; stored again, the
// removed connection has it back. The vault file keeps them all.
TEST(VaultTags, AConnectionKeepsItsTagAndNoNewOneTakesARemovedOnes) {
  const std::vector<std::string> ids = idsSharingATag(3);
  // References into the vector, which is const and lives to the end of the test, so they stay
  // valid.
  const std::string &a = ids[0], &b = ids[1], &c = ids[2];
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  ASSERT_TRUE(v->Set(a, Creds("ka", "s")));
  ASSERT_TRUE(v->Set(b, Creds("kb", "s")));
  const std::string tagA = broker::ConnectionTag(a), tagB = broker::ConnectionTag(b);
  EXPECT_EQ(tagA, broker::FreeConnectionTag(a, {})) << "the first keeps its digest's";
  ASSERT_NE(tagA, tagB);
  // Made while the connection is still stored, as an order left resting at the venue would have
  // been. It serves below to ask whose stop it is after tags were kept, given and reloaded.
  const std::string stopOfA = broker::ProtectiveClientOrderID(broker::kOwnStopPrefix, a);

  ASSERT_TRUE(v->Delete(a));
  EXPECT_EQ(broker::ConnectionTag(b), tagB) << "the survivor's tag moved";
  // This id has the same digest tag as the removed connection, so it would get that tag if removal
  // freed it. It must draw another, because the kept tags include those of removed connections.
  ASSERT_TRUE(v->Set(c, Creds("kc", "s")));
  const std::string tagC = broker::ConnectionTag(c);
  EXPECT_NE(tagC, tagA) << "a new connection took a removed one's tag";
  EXPECT_NE(tagC, tagB);
  EXPECT_FALSE(broker::ProtectiveIDOf(stopOfA, c)) << "the removed connection's stop is c's";
  EXPECT_FALSE(broker::ProtectiveIDOf(stopOfA, b));

  // The next start reads them from the file, and the removed connection, stored again, is itself.
  broker::SetConnectionTags({});
  // The table was just emptied, so the tags checked next can only have come from the entry in the
  // file.
  std::shared_ptr<Vault> reopened = MustOpen(path);
  EXPECT_EQ(broker::ConnectionTag(b), tagB);
  EXPECT_EQ(broker::ConnectionTag(c), tagC);
  // The name is still among the kept tags, so Set draws no new one and the connection recognises
  // its old stop again.
  ASSERT_TRUE(reopened->Set(a, Creds("ka2", "s")));
  EXPECT_EQ(broker::ConnectionTag(a), tagA);
  EXPECT_TRUE(broker::ProtectiveIDOf(stopOfA, a));
  // Compared without order, since the sorted order of the three ids depends on which numbers
  // happened to collide.
  EXPECT_THAT(reopened->Venues(), UnorderedElementsAre(a, b, c));
  // The record is the vault's own: no caller replaces or removes it.
  EXPECT_FALSE(reopened->Set(kOrderTagsEntry, Creds("k", "s")));
  EXPECT_FALSE(reopened->Delete(kOrderTagsEntry));
  EXPECT_EQ(broker::ConnectionTag(a), tagA);
}

// A vault written before tags were kept: each connection keeps the tag it had then (two whose
// digests collided had each taken another), and from then on the tags hold as for any vault --
// neither the removal of one of the pair nor a new connection of that digest moves or takes them,
// nor the digest's own tag, under which earlier ids of the pair may rest.
TEST(VaultTags, AVaultOfAnEarlierBuildKeepsTheTagsItsConnectionsHad) {
  const std::vector<std::string> ids = idsSharingATag(3);
  const std::string &a = ids[0], &b = ids[1], &c = ids[2];
  const std::string shared = broker::FreeConnectionTag(a, {});
  TempDir dir;
  const std::string path = dir.File("v.bin");
  // Holds no entry of order tags, which is how Open recognises that these connections still need
  // theirs. The two colliding ids sit beside "solo", whose tag is its digest's own.
  WriteSealed(path, base::Sprintf(R"({%q:{"api_key":"ka","api_secret":"s"},)"
                                  R"(%q:{"api_key":"kb","api_secret":"s"},)"
                                  R"("solo":{"api_key":"k","api_secret":"s"}})",
                                  a, b));
  broker::SetConnectionTags({});
  // Open works out the earlier tags and announces them, but does not write them; until the first
  // save they exist only in memory.
  std::shared_ptr<Vault> v = MustOpen(path);
  const std::string tagA = broker::ConnectionTag(a), tagB = broker::ConnectionTag(b);
  EXPECT_EQ(broker::ConnectionTag("solo"), broker::FreeConnectionTag("solo", {}));
  EXPECT_NE(tagA, shared);
  EXPECT_NE(tagB, shared);
  EXPECT_NE(tagA, tagB);

  // This is the first save since opening, so it also puts the tags into the file, including the
  // one of the connection being removed.
  ASSERT_TRUE(v->Delete(a));
  EXPECT_EQ(broker::ConnectionTag(b), tagB);
  ASSERT_TRUE(v->Set(c, Creds("kc", "s")));
  // The new connection must avoid three tags: the two that are kept and the shared one, which no
  // stored connection holds but earlier orders may carry.
  for (const std::string& kept : {tagA, tagB, shared}) {
    EXPECT_NE(broker::ConnectionTag(c), kept);
  }
  const std::string tagC = broker::ConnectionTag(c);
  broker::SetConnectionTags({});
  // The vault itself is not needed: opening it is what reads the kept tags and sets the broker's
  // table.
  MustOpen(path);
  EXPECT_EQ(broker::ConnectionTag(b), tagB);
  EXPECT_EQ(broker::ConnectionTag(c), tagC);
  EXPECT_EQ(broker::ConnectionTag(a), tagA);
}

// ---- Rekey ----

TEST(VaultRekey, FileOpensWithTheNewKeyOnly) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path, kKeyA);
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));
  ASSERT_TRUE(v->Rekey(kKeyB));

  base::Result<std::shared_ptr<Vault>> old = Vault::Open(path, kKeyA);
  ASSERT_FALSE(old.has_value());
  // The old key must fail as an authentication error, which shows that the file was sealed again
  // and not merely left unreadable.
  EXPECT_TRUE(base::Is(old.error(), base::ErrAuthenticationFailed));
  EXPECT_EQ(MustOpen(path, kKeyB)->Get("binance"), Creds("k", "s"));

  // Later saves stay under the new key.
  ASSERT_TRUE(v->Set("okx", Creds("k", "s")));
  EXPECT_EQ(MustOpen(path, kKeyB)->Get("okx"), Creds("k", "s"));
}

TEST(VaultRekey, AFailedSaveKeepsTheOldKeyInMemoryAndOnDisk) {
  // The user is told the passphrase did not change; a later save must not quietly move the
  // file to the new key anyway.
  for (std::string_view step : {"write", "rename"}) {
    SCOPED_TRACE(step);
    FaultGuard guard;
    TempDir dir;
    const std::string path = dir.File("v.bin");
    std::shared_ptr<Vault> v = MustOpen(path, kKeyA);
    ASSERT_TRUE(v->Set("binance", Creds("k", "s")));

    const base::Error injected = base::NewError("disk full");
    // The hook fails the chosen step on every write, so both the write under the new key and
    // Rekey's second write under the old key fail. The file was never replaced and still opens
    // with the old key.
    base::SetWriteFileAtomicFaultForTest(
        [&, step](std::string_view s) { return s == step ? injected : base::Error(); });
    base::Result<void> r = v->Rekey(kKeyB);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), injected));
    // Must be cleared before the Set below, which has to succeed in order to show which key the
    // vault now seals with.
    base::SetWriteFileAtomicFaultForTest(nullptr);

    EXPECT_EQ(MustOpen(path, kKeyA)->Get("binance"), Creds("k", "s"));
    ASSERT_TRUE(v->Set("okx", Creds("k", "s")));
    EXPECT_EQ(MustOpen(path, kKeyA)->Get("okx"), Creds("k", "s"));
  }
}

TEST(VaultRekey, AFailureAfterTheFileWasReplacedIsUndoneOnDisk) {
  // The folder sync after the rename can fail: the file then already holds the new key while
  // the caller hears of a failure. The hook stands in for that by renaming the temporary file
  // itself before it reports the failure.
  FaultGuard guard;
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path, kKeyA);
  ASSERT_TRUE(v->Set("binance", Creds("k", "s")));

  // Lets the hook fail only once. Rekey first writes under the new key, where the hook moves the
  // file into place and reports a failure; its second write, under the old key, must then pass for
  // the file to be restored.
  bool replaced = false;
  const base::Error injected = base::NewError("sync failed");
  base::SetWriteFileAtomicFaultForTest([&](std::string_view step) {
    if (step != "rename" || replaced) return base::Error();
    replaced = true;
    base::Result<std::vector<std::string>> names = base::ListDir(dir.path());
    // The temporary file's name is not known here, but the folder holds nothing else beside the
    // vault, so any other name must be it.
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      if (name != "v.bin") {
        EXPECT_TRUE(base::RenameFile(dir.File(name), path));
      }
    }
    return injected;
  });
  base::Result<void> r = v->Rekey(kKeyB);
  // Without this check the test could pass for the wrong reason: if the hook had not moved the
  // file, the old one would simply still be there.
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), injected));
  // Opens only because the second write replaced the file sealed under the new key.
  EXPECT_EQ(MustOpen(path, kKeyA)->Get("binance"), Creds("k", "s"));
}

// ---- Failed and interrupted saves ----

TEST(VaultSave, AnInterruptedSaveLeavesThePreviousVaultOpenable) {
  // Covers a failure at each of these steps of the atomic write; "rename" is the last moment at
  // which the old file is still in place.
  for (std::string_view step : {"write", "sync", "chmod", "rename"}) {
    SCOPED_TRACE(step);
    FaultGuard guard;
    TempDir dir;
    const std::string path = dir.File("v.bin");
    std::shared_ptr<Vault> v = MustOpen(path);
    ASSERT_TRUE(v->Set("binance", Creds("k1", "s1")));
    // Keeps the raw bytes, not the decoded entries: because of the fresh nonce, even a rewrite of
    // the same map would differ from them.
    const std::string before = MustRead(path);

    const base::Error injected = base::NewError("no space left on device");
    base::SetWriteFileAtomicFaultForTest(
        [&, step](std::string_view s) { return s == step ? injected : base::Error(); });
    base::Result<void> r = v->Set("binance", Creds("k2", "s2"));
    // Cleared before the assertions, since the later Set needs a working write.
    base::SetWriteFileAtomicFaultForTest(nullptr);

    // The failure reaches the caller unchanged; the change stays in memory.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), injected));
    EXPECT_EQ(v->Get("binance"), Creds("k2", "s2"));
    // The file is the previous vault, whole, and nothing is left beside it.
    EXPECT_EQ(MustRead(path), before);
    EXPECT_EQ(MustOpen(path)->Get("binance"), Creds("k1", "s1"));
    base::Result<std::vector<std::string>> names = base::ListDir(dir.path());
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ElementsAre("v.bin"));

    // The next save that succeeds writes the state kept in memory.
    ASSERT_TRUE(v->Set("okx", Creds("k3", "s3")));
    std::shared_ptr<Vault> reopened = MustOpen(path);
    // The new value of "binance" reaches the disk through the save of "okx", because a save writes
    // the whole map and not just the entry that changed.
    EXPECT_EQ(reopened->Get("binance"), Creds("k2", "s2"));
    EXPECT_EQ(reopened->Get("okx"), Creds("k3", "s3"));
  }
}

TEST(VaultSave, ConcurrentSettersAreBothPersisted) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  constexpr int kRounds = 25;
  // Takes the name by value, so each thread has its own copy. A failing ASSERT inside ends only
  // this function, and the test goes on to the checks below.
  auto setter = [&](std::string name) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(v->Set(name, Creds(name + "-" + std::to_string(i), "s")));
    }
  };
  {
    // The threads live in a block of their own: each jthread joins when it is destroyed, so the
    // closing brace waits for them before the file is opened.
    std::jthread a(setter, "binance");
    std::jthread b(setter, "conn-1");
    std::jthread c([&] {
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(v->SetSession("dev", std::to_string(i)));
    });
  }
  std::shared_ptr<Vault> reopened = MustOpen(path);
  // Rounds run from 0 to 24 and each name has a single writer, so its last value is certain. Had a
  // save sealed an old state and written it after a newer one, at least one of the three would
  // show an earlier round or be missing.
  EXPECT_EQ(reopened->Get("binance"), Creds("binance-24", "s"));
  EXPECT_EQ(reopened->Get("conn-1"), Creds("conn-1-24", "s"));
  EXPECT_EQ(reopened->Session().value_or(SavedSession{}).RefreshToken, "24");
}

}  // namespace vault_test
}  // namespace zelvor::vault
