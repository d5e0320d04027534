#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvor::base {
namespace redact_test {

TEST(RedactSecretsTest, Table) {
  const std::string k40(40, 'a');
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"plain text stays", "order rejected: insufficient margin (code 110007)",
       "order rejected: insufficient margin (code 110007)"},
      {"labelled with equals", "binance: api_key=AbCd1234EfGh invalid",
       "binance: [REDACTED] invalid"},
      {"label in any case with colon and quotes", R"({"API-KEY": "xYz12345678"} rejected)",
       R"({"[REDACTED]"} rejected)"},
      {"quoted value", "passphrase='hunter2hunter2' wrong", "[REDACTED]' wrong"},
      {"bearer header", "sent Authorization: Bearer eyJhbGciOi.xyz_42 and failed",
       "sent Authorization: [REDACTED] and failed"},
      {"every label", "apikey 12345678 apisecret 12345678 secret 12345678 signature 12345678",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"token and password", "token=abc.def.ghi password:\"s3cr3t-pw\"", "[REDACTED] [REDACTED]\""},
      {"short value kept", "password=short1 is too short", "password=short1 is too short"},
      {"label inside a longer word kept", "mytoken=abcdefgh1234 tokens=abcdefgh1234",
       "mytoken=abcdefgh1234 tokens=abcdefgh1234"},
      {"bare 40-character run", "signed with " + k40 + " at 12:00",
       "signed with [REDACTED] at 12:00"},
      // "=" is a key character too, so the run takes in what precedes it.
      {"bare run of key characters", "sig=" + std::string(20, 'Q') + "+/" + std::string(12, '9'),
       "[REDACTED]"},
      {"31 characters kept", std::string(31, 'z'), std::string(31, 'z')},
      {"32 characters redacted", std::string(32, 'z'), "[REDACTED]"},
      {"unicode around a secret", "clé api_key=0123456789abcdef refusée", "clé [REDACTED] refusée"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSecrets(c.in), c.want) << c.name;
  }
}

TEST(RedactSecretsTest, RedactedTextIsLeftAlone) {
  const std::string once = RedactSecrets("token=abcdefgh12345678 and " + std::string(50, 'k'));
  EXPECT_EQ(once, "[REDACTED] and [REDACTED]");
  EXPECT_EQ(RedactSecrets(once), once);
}

// An order's client order id the text names for the user to look for is as long as a key, and
// is left as it is; a secret beside it is still redacted, and the cut comes after.
TEST(RedactSecretsTest, KeptTextsStayAndSecretsBesideThemGo) {
  const std::string id = "zv7494250b3489e30cfb37840751a3e0";
  const std::string key(40, 'a');
  EXPECT_EQ(RedactSecrets("look for " + id + " (sig " + key + ")", {id}),
            "look for " + id + " (sig [REDACTED])");
  EXPECT_EQ(RedactSecrets("look for " + id, {}), "look for [REDACTED]");
  EXPECT_EQ(RedactSecrets("look for " + id, {"", "absent" + key}), "look for [REDACTED]");
  EXPECT_EQ(RedactSecrets(id + "/" + id + " api_key=" + key, {id}),
            id + "/" + id + " [REDACTED]");
  EXPECT_EQ(RedactSecrets(std::string(490, '.') + id, {id}), std::string(490, '.') + id.substr(0, 10));
}

TEST(RedactSecretsTest, CutToFiveHundredBytes) {
  // Words short enough to survive both patterns.
  std::string words;
  while (words.size() < 800) words += "venue said no. ";
  const std::string out = RedactSecrets(words);
  EXPECT_EQ(out.size(), 500u);
  EXPECT_EQ(out, words.substr(0, 500));

  // The cut applies after redaction: a secret near the start shortens the text first.
  const std::string secret = "api_key=" + std::string(300, 'x') + " ";
  EXPECT_EQ(RedactSecrets(secret + words), ("[REDACTED] " + words).substr(0, 500));

  EXPECT_EQ(RedactSecrets(std::string(500, '.')).size(), 500u);
}

TEST(RedactSecretsTest, CutNeverSplitsACharacter) {
  // 499 ASCII bytes, then a two-byte "é" that straddles the limit.
  const std::string text = std::string(499, '.') + "\xC3\xA9" + "tail";
  EXPECT_EQ(RedactSecrets(text), std::string(499, '.'));
  // A four-byte character ending exactly at the limit is kept whole.
  const std::string emoji = std::string(496, '.') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(RedactSecrets(emoji), std::string(496, '.') + "\xF0\x9F\x98\x80");
  // Stray continuation bytes cost at most three bytes of the cut.
  EXPECT_EQ(RedactSecrets(std::string(600, '\x80')).size(), 497u);
}

}  // namespace redact_test
}  // namespace zelvor::base
