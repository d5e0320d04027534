/*
 * Exercises Encryptor through its four public operations, with real random nonces and no mocks.
 * The tests cover round trips, fixed vectors, the order in which bad keys and bad input are
 * reported, tampering, and use from several threads. Sealed values are built or cut by hand on the
 * layout of 12 nonce bytes, ciphertext and 16 tag bytes, so a change to that layout breaks the
 * literal sizes used here.
 */
#include "encryption/encryptor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"

namespace zelvor::encryption {
namespace {

// Dereferences the result unchecked, so it is only for literals known to be valid hex.
std::string hexBytes(std::string_view h) { return *base::hex::DecodeString(h); }

// Byte i is i * 7 + 1, giving 1, 8, 15 and so on. The bytes do not depend on n, so a shorter key
// is a prefix of a longer one, which the last check of the tampering test relies on.
std::string keyOf(std::size_t n) {
  std::string k(n, '\0');
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<char>(i * 7 + 1);
  return k;
}

const std::vector<std::size_t> kKeySizes = {16, 24, 32};

TEST(EncryptorTest, RoundTripsEveryTextUnderEveryKeySize) {
  // The text with an embedded NUL passes its length, 10, because the constructor would otherwise
  // stop after "nul".
  const std::vector<std::string> texts = {
      "", "x", "api-key-123", "grüße ✓", std::string("nul\0inside", 10), std::string(4000, 'z')};
  for (std::size_t n : kKeySizes) {
    Encryptor enc(keyOf(n));
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::Message() << "key " << n << " bytes, text of " << text.size());
      auto sealed = enc.Encrypt(text);
      ASSERT_TRUE(sealed) << sealed.error().Text();
      auto raw = base::base64::StdEncoding.DecodeString(*sealed);
      ASSERT_TRUE(raw);
      // Nonce, text and tag: the one-byte text "x" seals to 29 bytes. The size counts bytes, not
      // characters, which matters for the non-ASCII text.
      EXPECT_EQ(raw->size(), 12 + text.size() + 16);
      auto opened = enc.Decrypt(*sealed);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(*opened, text);

      auto bytes = enc.EncryptBytes(text);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(bytes->size(), 12 + text.size() + 16);
      auto back = enc.DecryptBytes(*bytes);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, text);
      // Both forms are the same sealing: the text form is the bytes in Base64.
      EXPECT_EQ(*enc.DecryptBytes(*raw), text);
    }
  }
}

TEST(EncryptorTest, EveryEncryptionTakesAFreshNonce) {
  Encryptor enc(keyOf(32));
  auto a = enc.Encrypt("same text");
  auto b = enc.Encrypt("same text");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Sixteen Base64 characters carry exactly 12 bytes, so this compares the nonces alone.
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
}

// The published GCM test cases 2, 8 and 14 (all-zero key, nonce and 16-byte plain text) show
// that sealed values of other AES-GCM implementations open here, for each key size.
TEST(EncryptorTest, OpensThePublishedGcmVectors) {
  struct Case {
    std::size_t key_size;
    std::string_view ciphertext, tag;
  };
  const Case cases[] = {
      {16, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {24, "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
      {32, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_size);
    Encryptor enc(std::string(c.key_size, '\0'));
    // Assembled by hand in the sealed layout, 12 + 16 + 16 = 44 bytes, so the test does not depend
    // on the sealing code.
    const std::string sealed = std::string(12, '\0') + hexBytes(c.ciphertext) + hexBytes(c.tag);
    auto opened = enc.DecryptBytes(sealed);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, std::string(16, '\0'));
    auto text = enc.Decrypt(base::base64::StdEncoding.EncodeToString(sealed));
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, std::string(16, '\0'));
  }
}

TEST(EncryptorTest, KeysOfOtherLengthsRefuseEveryOperation) {
  // 15, 31 and 33 sit right beside accepted lengths, and 0 covers a missing key.
  for (std::size_t n : {0, 7, 15, 31, 33, 64}) {
    SCOPED_TRACE(n);
    Encryptor enc(std::string(n, 'k'));
    const std::string want = "crypto/aes: invalid key size " + std::to_string(n);
    auto e = enc.Encrypt("text");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), want);
    auto eb = enc.EncryptBytes("text");
    ASSERT_FALSE(eb);
    EXPECT_EQ(eb.error().Text(), want);
    // Forty bytes of valid Base64 get past decoding and exceed the nonce size, leaving the key
    // length as the reason for refusal.
    auto d = enc.Decrypt(base::base64::StdEncoding.EncodeToString(std::string(40, 'a')));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), want);
    auto db = enc.DecryptBytes(std::string(40, 'a'));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), want);
    // A field that was never set stays empty whatever the key.
    auto none = enc.DecryptBytes("");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
  }
}

TEST(EncryptorTest, EmptyAndShortInput) {
  Encryptor enc(keyOf(32));
  auto none = enc.DecryptBytes("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // Decodes to zero bytes, which is below the nonce size; DecryptBytes accepts the same empty
  // input.
  auto empty = enc.Decrypt("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrCiphertextTooShort));
  EXPECT_EQ(empty.error().Text(), "ciphertext too short");

  // Eleven bytes is one less than the nonce, the longest input that still gives this error.
  auto shortText = enc.Decrypt(base::base64::StdEncoding.EncodeToString(std::string(11, 'n')));
  ASSERT_FALSE(shortText);
  EXPECT_EQ(shortText.error().Text(), "ciphertext too short");
  auto shortBytes = enc.DecryptBytes(std::string(11, 'n'));
  ASSERT_FALSE(shortBytes);
  EXPECT_EQ(shortBytes.error().Text(), "ciphertext too short");
}

TEST(EncryptorTest, TextThatIsNotBase64IsRefusedBeforeAnythingElse) {
  // Refused whatever the key, a key of the wrong size included.
  for (std::size_t n : {32, 5}) {
    Encryptor enc(std::string(n, 'k'));
    // In order: characters outside the alphabet, missing padding, a newline after the padding, and
    // "-" from the URL-safe alphabet.
    for (std::string_view bad : {"not base64!", "QUJDRA", "QUJDRA==\n", "QUJD-A=="}) {
      SCOPED_TRACE(bad);
      auto r = enc.Decrypt(bad);
      ASSERT_FALSE(r);
      EXPECT_NE(base::As<base::base64::CorruptInputError>(r.error()), nullptr) << r.error().Text();
    }
  }
}

TEST(EncryptorTest, AnyChangedByteOrWrongKeyFailsAuthentication) {
  for (std::size_t n : kKeySizes) {
    SCOPED_TRACE(n);
    Encryptor enc(keyOf(n));
    auto sealed = enc.EncryptBytes("secret-value");
    ASSERT_TRUE(sealed);
    // The 12-byte text seals to 40 bytes, so the flips reach the nonce (0 to 11), the ciphertext
    // (12 to 23) and the tag (24 to 39).
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      std::string bad = *sealed;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      auto r = enc.DecryptBytes(bad);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_TRUE(base::Is(r.error(), base::ErrAuthenticationFailed)) << r.error().Text();
      auto t = enc.Decrypt(base::base64::StdEncoding.EncodeToString(bad));
      ASSERT_FALSE(t) << "byte " << i;
      EXPECT_TRUE(base::Is(t.error(), base::ErrAuthenticationFailed));
    }
    // Cut short anywhere past the nonce (down to a bare nonce) or extended.
    for (std::size_t len = 12; len < sealed->size(); ++len) {
      // Below 28 bytes no whole tag is left after the nonce; from 28 on, the last 16 bytes are
      // taken as the tag and no longer match.
      auto r = enc.DecryptBytes(sealed->substr(0, len));
      ASSERT_FALSE(r) << "length " << len;
      EXPECT_TRUE(base::Is(r.error(), base::ErrAuthenticationFailed));
    }
    EXPECT_FALSE(enc.DecryptBytes(*sealed + "x"));

    std::string other = keyOf(n);
    // One flipped bit, turning the first key byte from 0x01 into 0x81, keeps the length valid so
    // that only the tag check can refuse.
    other[0] = static_cast<char>(other[0] ^ 0x80);
    auto wrong = Encryptor(other).DecryptBytes(*sealed);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(base::Is(wrong.error(), base::ErrAuthenticationFailed));
  }
  // A value sealed under one key size does not open under a key of another size that shares
  // its first bytes.
  auto sealed = Encryptor(keyOf(32)).EncryptBytes("v");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(Encryptor(keyOf(16)).DecryptBytes(*sealed));
}

TEST(EncryptorTest, OneEncryptorServesManyThreads) {
  const Encryptor enc(keyOf(24));
  std::vector<std::thread> threads;
  // Each thread increments only its own int, so no lock is needed; the elements of a vector<bool>
  // could share a byte and would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; enc and ok are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto s = enc.Encrypt(text);
        // A failed Decrypt yields "", which never equals a text starting with "t", so failures
        // simply leave the count below 50.
        if (s && enc.Decrypt(*s).value_or("") == text) ++ok[t];
      }
    });
  }
  // The counts are read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 50);
}

}  // namespace
}  // namespace zelvor::encryption
