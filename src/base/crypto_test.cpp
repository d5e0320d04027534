#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"

namespace zelvor::base {
namespace crypto_test {

// Test vectors are written in hex; a typo shows up as a failed comparison.
std::string unhex(std::string_view hexText) {
  return hex::DecodeString(hexText).value_or("<bad hex>");
}

std::string hexOf(std::string_view bytes) { return hex::EncodeToString(bytes); }

// Bytes lo, lo+1, ..., hi.
std::string byteRange(int lo, int hi) {
  std::string out;
  for (int b = lo; b <= hi; ++b) out += static_cast<char>(b);
  return out;
}

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// ---- SHA-256 and HMAC ----

TEST(Sha256Test, MatchesFips180Examples) {
  EXPECT_EQ(hexOf(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output).
TEST(HmacTest, MatchesRfc4231) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {"1", repeated('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"3", repeated('\xaa', 20), repeated('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"4", byteRange(0x01, 0x19), repeated('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
       "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"6", repeated('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"7", repeated('\xaa', 131),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    EXPECT_EQ(hexOf(HmacSha256(c.key, c.data)), c.sha256);
    EXPECT_EQ(hexOf(HmacSha512(c.key, c.data)), c.sha512);
    // A prepared signer gives the same bytes, and again on reuse (its state is reset).
    const HmacSha256Signer s256(c.key);
    const HmacSha512Signer s512(c.key);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(hexOf(s256.Sign(c.data)), c.sha256);
      EXPECT_EQ(hexOf(s512.Sign(c.data)), c.sha512);
    }
    EXPECT_EQ(s256.Size(), 32u);
    EXPECT_EQ(s512.Size(), 64u);
  }
}

TEST(HmacTest, EmptyKeyIsAKey) {
  // An empty key must not be taken for "no key" (OpenSSL's meaning of a null key pointer).
  // The one-shot functions re-key a context kept per thread: a long key first, then the
  // empty one, checks that nothing of the previous key survives.
  const char* want = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  const std::string before = HmacSha256(repeated('\xaa', 131), "");
  EXPECT_EQ(hexOf(HmacSha256("", "")), want);
  EXPECT_NE(hexOf(before), want);
  EXPECT_EQ(hexOf(HmacSha256Signer("").Sign("")), want);
}

TEST(HmacTest, SignerIsSafeToShareAcrossThreads) {
  const std::string key = byteRange(0, 63);
  const HmacSha256Signer signer(key);
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string msg = "order=" + std::to_string(t * 1000 + i);
        if (signer.Sign(msg) == HmacSha256(key, msg)) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 500) << "thread " << t;
}

// ---- HKDF ----

TEST(HkdfTest, MatchesRfc5869) {
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"1", repeated('\x0b', 22), byteRange(0x00, 0x0c), byteRange(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", byteRange(0x00, 0x4f), byteRange(0x60, 0xaf), byteRange(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3", repeated('\x0b', 22), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().Text();
    EXPECT_EQ(hexOf(*okm), c.okm);
  }
}

TEST(HkdfTest, EmptyInputKeyingMaterialAndLengthLimits) {
  // The definition, spelled out with the (RFC 4231-checked) HMAC: PRK = HMAC(salt, IKM),
  // T(1) = HMAC(PRK, info || 0x01).
  const std::string prk = HmacSha256("salt", "");
  auto okm = HkdfSha256("", "salt", "info", 32);
  ASSERT_TRUE(okm) << okm.error().Text();
  EXPECT_EQ(*okm, HmacSha256(prk, std::string("info") + '\x01'));

  auto longest = HkdfSha256("k", "s", "i", 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u * 32);
  auto none = HkdfSha256("k", "s", "i", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "hkdf: output length 0 out of range 1..8160");
  EXPECT_FALSE(HkdfSha256("k", "s", "i", 255 * 32 + 1));
}

// ---- scrypt ----

TEST(ScryptTest, MatchesRfc7914) {
  struct Case {
    std::string pass, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    const char* key;
  };
  const Case cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    auto key = Scrypt(c.pass, c.salt, c.n, c.r, c.p, 64);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(hexOf(*key), c.key);
  }
}

TEST(ScryptTest, VaultCostNeedsMoreThanOpenSslDefaultMemory) {
  // N = 32768, r = 8 needs just over 32 MiB, which OpenSSL's default limit refuses; the
  // expected key was derived once with Python's hashlib.scrypt.
  auto key = Scrypt("correct horse battery staple", "a fixed test salt", 32768, 8, 1, 32);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(hexOf(*key), "11624bf9a5f12bc70e7da0f0365a5dccf534c751fc019a078256442dc206f4eb");
}

TEST(ScryptTest, RefusesBadParameters) {
  struct Case {
    std::uint64_t n;
    std::uint32_t r, p;
    std::size_t len;
    const char* text;
  };
  const Case cases[] = {
      {0, 8, 1, 32, "scrypt: N must be > 1 and a power of 2"},
      {1, 8, 1, 32, "scrypt: N must be > 1 and a power of 2"},
      {1000, 8, 1, 32, "scrypt: N must be > 1 and a power of 2"},
      {1024, 0, 1, 32, "scrypt: r and p must be at least 1"},
      {1024, 8, 0, 32, "scrypt: r and p must be at least 1"},
      {1024, 8, 1, 0, "scrypt: key length must be at least 1"},
      {std::uint64_t{1} << 40, 8, 1, 32, "scrypt: parameters are too large"},
      {1024, 1 << 16, 1 << 14, 32, "scrypt: parameters are too large"},
      {std::uint64_t{1} << 16, 1, 1, 32, "scrypt: parameters are too large"},  // N >= 2^(16r)
  };
  for (const Case& c : cases) {
    auto key = Scrypt("p", "s", c.n, c.r, c.p, c.len);
    ASSERT_FALSE(key) << c.n << " " << c.r << " " << c.p;
    EXPECT_EQ(key.error().Text(), c.text);
  }
}

// ---- AES-256-GCM ----

// The AES-256 cases (13 to 16) of McGrew and Viega's GCM test vectors.
TEST(AesGcmTest, MatchesGcmTestVectors) {
  const std::string k15 = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string p15 = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string c15 = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  struct Case {
    const char* name;
    std::string key, nonce, plaintext, aad, ciphertext, tag;
  };
  const Case cases[] = {
      {"13", repeated(0, 32), repeated(0, 12), "", "", "",
       unhex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"14", repeated(0, 32), repeated(0, 12), repeated(0, 16), "",
       unhex("cea7403d4d606b6e074ec5d3baf39d18"), unhex("d0d1c8a799996bf0265b98b5d48ab919")},
      {"15", k15, unhex("cafebabefacedbaddecaf888"), p15, "", c15,
       unhex("b094dac5d93471bdec1a502270e3cc6c")},
      {"16", k15, unhex("cafebabefacedbaddecaf888"), p15.substr(0, 60),
       unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), c15.substr(0, 60),
       unhex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    auto sealed = AesGcmSeal(c.key, c.nonce, c.plaintext, c.aad);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(hexOf(*sealed), hexOf(c.ciphertext + c.tag));
    auto opened = AesGcmOpen(c.key, c.nonce, *sealed, c.aad);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, c.plaintext);
    // The published ciphertext with one bit of its tag flipped is refused.
    std::string tampered = c.ciphertext + c.tag;
    tampered.back() = static_cast<char>(tampered.back() ^ 0x80);
    auto refused = AesGcmOpen(c.key, c.nonce, tampered, c.aad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrAuthenticationFailed));
  }
}

TEST(AesGcmTest, RoundTripsAndRefusesAnyTampering) {
  const std::string key = *RandomBytes(32);
  const std::string nonce = *RandomBytes(12);
  const std::string plaintext = "vault contents: {\"api_key\": \"...\"}";
  const std::string aad = "v1";
  auto sealed = AesGcmSeal(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plaintext.size() + kGcmTagSize);
  ASSERT_EQ(*AesGcmOpen(key, nonce, *sealed, aad), plaintext);

  auto flip = [](std::string s, std::size_t i) {
    s[i] = static_cast<char>(s[i] ^ 0x01);
    return s;
  };
  std::string otherKey = flip(key, 0);
  struct Case {
    const char* name;
    std::string key, nonce, sealed, aad;
  };
  const Case cases[] = {
      {"wrong key", otherKey, nonce, *sealed, aad},
      {"wrong nonce", key, flip(nonce, 11), *sealed, aad},
      {"tampered ciphertext", key, nonce, flip(*sealed, 3), aad},
      {"tampered tag", key, nonce, flip(*sealed, sealed->size() - 1), aad},
      {"tampered aad", key, nonce, *sealed, "v2"},
      {"missing aad", key, nonce, *sealed, ""},
      {"truncated", key, nonce, sealed->substr(0, sealed->size() - 1), aad},
      {"shorter than a tag", key, nonce, sealed->substr(0, kGcmTagSize - 1), aad},
      {"empty", key, nonce, "", aad},
  };
  for (const Case& c : cases) {
    auto opened = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(Is(opened.error(), ErrAuthenticationFailed)) << c.name;
    EXPECT_EQ(opened.error().Text(), "cipher: message authentication failed") << c.name;
  }
}

TEST(AesGcmTest, RefusesWrongKeyAndNonceLengths) {
  struct Case {
    std::size_t keyLen, nonceLen;
    const char* text;
  };
  const Case cases[] = {
      {16, 12, "aes-256-gcm: key must be 32 bytes, got 16"},
      {0, 12, "aes-256-gcm: key must be 32 bytes, got 0"},
      {33, 12, "aes-256-gcm: key must be 32 bytes, got 33"},
      {32, 8, "aes-256-gcm: nonce must be 12 bytes, got 8"},
      {32, 16, "aes-256-gcm: nonce must be 12 bytes, got 16"},
  };
  for (const Case& c : cases) {
    auto sealed = AesGcmSeal(repeated(1, c.keyLen), repeated(2, c.nonceLen), "x");
    ASSERT_FALSE(sealed) << c.text;
    EXPECT_EQ(sealed.error().Text(), c.text);
    auto opened = AesGcmOpen(repeated(1, c.keyLen), repeated(2, c.nonceLen), repeated(3, 20));
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().Text(), c.text);
  }
}

// ---- P-256 ECDH ----

// RFC 5903 section 8.1 (256-bit random ECP group).
const std::string kI = unhex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
const std::string kGI = unhex(
    "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
const std::string kR = unhex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
const std::string kGR = unhex(
    "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
const std::string kGIRX = unhex("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");

TEST(EcdhTest, MatchesRfc5903) {
  auto i = EcP256PrivateKey::FromScalar(kI);
  auto r = EcP256PrivateKey::FromScalar(kR);
  ASSERT_TRUE(i) << i.error().Text();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(hexOf(i->PublicPoint()), hexOf(kGI));
  EXPECT_EQ(hexOf(r->PublicPoint()), hexOf(kGR));

  auto initiator = EcdhSharedSecret(*i, kGR);
  auto responder = EcdhSharedSecret(*r, i->PublicKey());
  ASSERT_TRUE(initiator) << initiator.error().Text();
  ASSERT_TRUE(responder) << responder.error().Text();
  EXPECT_EQ(hexOf(*initiator), hexOf(kGIRX));
  EXPECT_EQ(hexOf(*responder), hexOf(kGIRX));
}

TEST(EcdhTest, Pkcs8RoundTripsInGoLayout) {
  auto i = EcP256PrivateKey::FromScalar(kI);
  ASSERT_TRUE(i);
  auto der = i->Pkcs8();
  ASSERT_TRUE(der) << der.error().Text();
  // PrivateKeyInfo { v0, id-ecPublicKey + prime256v1, OCTET STRING { ECPrivateKey { v1, d,
  // [1] public point } } }: the bytes Go's x509.MarshalPKCS8PrivateKey writes, and not the
  // bare SEC1 ECPrivateKey that i2d_PrivateKey would give.
  EXPECT_EQ(hexOf(*der),
            "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420" + hexOf(kI) +
                "a144034200" + hexOf(kGI));

  auto back = EcP256PrivateKey::FromPkcs8(*der);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->PublicPoint(), kGI);
  EXPECT_EQ(hexOf(*EcdhSharedSecret(*back, kGR)), hexOf(kGIRX));

  auto fresh = EcP256PrivateKey::Generate();
  ASSERT_TRUE(fresh);
  auto again = EcP256PrivateKey::FromPkcs8(*fresh->Pkcs8());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicPoint(), fresh->PublicPoint());
  EXPECT_NE(fresh->PublicPoint(), EcP256PrivateKey::Generate()->PublicPoint());
}

// DER of a key made directly with OpenSSL, in the given structure ("PrivateKeyInfo") or, for
// an empty structure, the SEC1 form of i2d_PrivateKey.
std::string opensslKeyDer(const char* type, const char* param, const char* structure) {
  EVP_PKEY* pkey = param != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(pkey, nullptr);
  std::string out;
  if (structure == nullptr) {
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(pkey, &der);
    EXPECT_GT(len, 0);
    out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  } else {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
    unsigned char* der = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &der, &len), 1);
    out.assign(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    OSSL_ENCODER_CTX_free(ctx);
  }
  EVP_PKEY_free(pkey);
  return out;
}

TEST(EcdhTest, Pkcs8RefusesOtherFormsCurvesAndTypes) {
  const std::string good = *EcP256PrivateKey::FromScalar(kI)->Pkcs8();
  struct Case {
    const char* name;
    std::string der;
    const char* text;  // empty: only that it fails
  };
  const Case cases[] = {
      {"SEC1 EC PRIVATE KEY", opensslKeyDer("EC", "P-256", nullptr),
       "parse pkcs8 private key: not a PKCS#8 private key"},
      {"P-384", opensslKeyDer("EC", "P-384", "PrivateKeyInfo"),
       "parse pkcs8 private key: curve is \"secp384r1\", want P-256"},
      {"Ed25519", opensslKeyDer("ED25519", nullptr, "PrivateKeyInfo"),
       "parse pkcs8 private key: key is ED25519, want EC P-256"},
      {"trailing byte", good + '\0', "parse pkcs8 private key: 1 trailing bytes"},
      {"truncated", good.substr(0, good.size() - 1), ""},
      {"empty", "", ""},
      {"garbage", "not a key at all", ""},
  };
  for (const Case& c : cases) {
    auto key = EcP256PrivateKey::FromPkcs8(c.der);
    ASSERT_FALSE(key) << c.name;
    if (*c.text != '\0') {
      EXPECT_EQ(key.error().Text(), c.text) << c.name;
    }
  }
}

TEST(EcdhTest, RefusesInvalidPoints) {
  const std::string x = kGR.substr(1, 32);
  const std::string y = kGR.substr(33, 32);
  std::string offCurve = kGR;
  offCurve.back() = static_cast<char>(offCurve.back() ^ 0x01);
  const std::string fieldPrime =
      unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  struct Case {
    const char* name;
    std::string point;
  };
  const Case cases[] = {
      {"empty", ""},
      {"identity (SEC1 encoding)", std::string(1, '\0')},
      {"bare coordinates", x + y},
      {"compressed", std::string(1, y.back() & 1 ? '\x03' : '\x02') + x},
      {"hybrid", std::string(1, y.back() & 1 ? '\x07' : '\x06') + x + y},
      {"one byte long", kGR + '\0'},
      {"zero coordinates", '\x04' + repeated(0, 64)},
      {"off the curve", offCurve},
      {"x outside the field", '\x04' + fieldPrime + y},
  };
  auto i = EcP256PrivateKey::FromScalar(kI);
  ASSERT_TRUE(i);
  for (const Case& c : cases) {
    auto pub = EcP256PublicKey::FromPoint(c.point);
    ASSERT_FALSE(pub) << c.name;
    EXPECT_TRUE(Is(pub.error(), ErrInvalidPublicKey)) << c.name << ": " << pub.error().Text();
    EXPECT_TRUE(pub.error().Text().starts_with("invalid P-256 public key: ")) << c.name;
    auto secret = EcdhSharedSecret(*i, c.point);
    ASSERT_FALSE(secret) << c.name;
    EXPECT_TRUE(Is(secret.error(), ErrInvalidPublicKey)) << c.name;
  }
  EXPECT_EQ(EcP256PublicKey::FromPoint(x + y).error().Text(),
            "invalid P-256 public key: want 65 bytes, got 64");
  EXPECT_TRUE(EcP256PublicKey::FromPoint(kGR));
}

TEST(EcdhTest, RefusesScalarsOutOfRange) {
  const std::string order =
      unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::string orderMinusOne = order;
  orderMinusOne.back() = static_cast<char>(orderMinusOne.back() - 1);
  EXPECT_EQ(EcP256PrivateKey::FromScalar(repeated(0, 32)).error().Text(),
            "ec p-256: private scalar out of range");
  EXPECT_EQ(EcP256PrivateKey::FromScalar(order).error().Text(),
            "ec p-256: private scalar out of range");
  EXPECT_FALSE(EcP256PrivateKey::FromScalar(repeated('\xff', 32)));
  EXPECT_EQ(EcP256PrivateKey::FromScalar(kI.substr(1)).error().Text(),
            "ec p-256: private scalar must be 32 bytes, got 31");
  EXPECT_TRUE(EcP256PrivateKey::FromScalar(orderMinusOne));
  EXPECT_TRUE(EcP256PrivateKey::FromScalar(repeated(0, 31) + '\x01'));
}

// ---- ECDSA ----

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
const std::string kEcdsaX =
    unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const std::string kEcdsaU = unhex(
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const std::string kSampleR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
const std::string kSampleS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(EcdsaTest, VerifiesRfc6979SignatureInBothForms) {
  const std::string raw = unhex(kSampleR + kSampleS);
  const std::string der = unhex("3046022100" + kSampleR + "022100" + kSampleS);

  EXPECT_EQ(hexOf(EcP256PrivateKey::FromScalar(kEcdsaX)->PublicPoint()), hexOf(kEcdsaU));
  EXPECT_TRUE(EcdsaVerify(kEcdsaU, "sample", der));
  EXPECT_TRUE(EcdsaVerifyRaw(kEcdsaU, "sample", raw));
  EXPECT_EQ(hexOf(*EcdsaRawToDer(raw)), hexOf(der));
  EXPECT_EQ(hexOf(*EcdsaDerToRaw(der)), hexOf(raw));

  for (const char* other : {"samplf", "sample ", "", "test"}) {
    auto bad = EcdsaVerify(kEcdsaU, other, der);
    ASSERT_FALSE(bad) << other;
    EXPECT_TRUE(Is(bad.error(), ErrInvalidSignature)) << other;
    EXPECT_FALSE(EcdsaVerifyRaw(kEcdsaU, other, raw)) << other;
  }
  // Another key's point does not verify it either.
  EXPECT_FALSE(EcdsaVerify(kGI, "sample", der));
}

TEST(EcdsaTest, SignsAndVerifiesRoundTrip) {
  auto key = EcP256PrivateKey::Generate();
  ASSERT_TRUE(key);
  const std::string message = R"({"cmd":"close","symbol":"BTCUSDT"})";
  auto sig = EcdsaSign(*key, message);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_TRUE(EcdsaVerify(key->PublicKey(), message, *sig));
  EXPECT_TRUE(EcdsaVerify(key->PublicPoint(), message, *sig));
  EXPECT_TRUE(EcdsaVerifyRaw(key->PublicKey(), message, *EcdsaDerToRaw(*sig)));
  EXPECT_FALSE(EcdsaVerify(key->PublicKey(), message + " ", *sig));
  EXPECT_FALSE(EcdsaVerify(EcP256PrivateKey::Generate()->PublicKey(), message, *sig));
  // Signatures are randomised, and both verify.
  auto second = EcdsaSign(*key, message);
  ASSERT_TRUE(second);
  EXPECT_NE(*sig, *second);
  EXPECT_TRUE(EcdsaVerify(key->PublicKey(), message, *second));
}

TEST(EcdsaTest, RefusesMalformedSignatures) {
  const std::string der = unhex("3046022100" + kSampleR + "022100" + kSampleS);
  const std::string nonMinimal =
      unhex("3047022200" + std::string("00") + kSampleR + "022100" + kSampleS);
  struct Case {
    const char* name;
    std::string der;
  };
  const Case cases[] = {
      {"empty", ""},
      {"trailing byte", der + '\0'},
      {"truncated", der.substr(0, der.size() - 1)},
      {"non-minimal integer", nonMinimal},
      {"raw instead of DER", unhex(kSampleR + kSampleS)},
  };
  for (const Case& c : cases) {
    auto v = EcdsaVerify(kEcdsaU, "sample", c.der);
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(Is(v.error(), ErrInvalidSignature)) << c.name;
    auto raw = EcdsaDerToRaw(c.der);
    ASSERT_FALSE(raw) << c.name;
    EXPECT_TRUE(Is(raw.error(), ErrInvalidSignature)) << c.name;
  }
  auto shortRaw = EcdsaRawToDer(unhex(kSampleR + kSampleS).substr(1));
  ASSERT_FALSE(shortRaw);
  EXPECT_EQ(shortRaw.error().Text(),
            "ecdsa: invalid signature: raw signature must be 64 bytes, got 63");
  // An r longer than 32 bytes cannot be P-256.
  EXPECT_FALSE(EcdsaDerToRaw(unhex("3047022201" + kSampleR + "022100" + kSampleS)));
  // Zeros are well-formed but never valid.
  EXPECT_FALSE(EcdsaVerifyRaw(kEcdsaU, "sample", repeated(0, 64)));
}

TEST(EcdsaTest, RawFormPadsShortValues) {
  // r = 1 encodes as a one-byte INTEGER in DER and as 31 zeros and a one in r || s.
  const std::string raw = repeated(0, 31) + '\x01' + unhex(kSampleS);
  auto der = EcdsaRawToDer(raw);
  ASSERT_TRUE(der);
  EXPECT_EQ(hexOf(*der), "3026020101022100" + kSampleS);
  EXPECT_EQ(*EcdsaDerToRaw(*der), raw);
}

// ---- RSA ----

struct RsaKey {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string spkiPem;
  std::string pkcs1Pem;
};

std::string encodePem(EVP_PKEY* pkey, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
  unsigned char* pem = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &pem, &len), 1) << structure;
  std::string out(reinterpret_cast<char*>(pem), len);
  OPENSSL_free(pem);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

// One 2048-bit key for the whole suite: generating it is the slow part.
const RsaKey& testRsaKey() {
  static const RsaKey key = [] {
    RsaKey k;
    k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}), EVP_PKEY_free);
    k.spkiPem = encodePem(k.pkey.get(), "SubjectPublicKeyInfo");
    k.pkcs1Pem = encodePem(k.pkey.get(), "pkcs1");
    return k;
  }();
  return key;
}

std::string rsaDecrypt(EVP_PKEY* pkey, std::string_view ciphertext) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  std::string out(512, '\0');
  std::size_t len = out.size();
  const int ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                  reinterpret_cast<const unsigned char*>(ciphertext.data()),
                                  ciphertext.size());
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) return "<decryption failed>";
  out.resize(len);
  return out;
}

TEST(RsaTest, EncryptsForBothPemFormsAndDecryptsWithOpenSsl) {
  const RsaKey& key = testRsaKey();
  ASSERT_TRUE(key.spkiPem.starts_with("-----BEGIN PUBLIC KEY-----")) << key.spkiPem;
  ASSERT_TRUE(key.pkcs1Pem.starts_with("-----BEGIN RSA PUBLIC KEY-----")) << key.pkcs1Pem;
  const std::string password = "hunter2 \xc3\xa9";
  for (const std::string* pem : {&key.spkiPem, &key.pkcs1Pem}) {
    auto c1 = RsaEncryptPkcs1v15(*pem, password);
    ASSERT_TRUE(c1) << c1.error().Text();
    EXPECT_EQ(c1->size(), 256u);
    EXPECT_EQ(rsaDecrypt(key.pkey.get(), *c1), password);
    // The padding is random: the same message never encrypts the same way twice.
    auto c2 = RsaEncryptPkcs1v15(*pem, password);
    ASSERT_TRUE(c2);
    EXPECT_NE(*c1, *c2);
    EXPECT_EQ(rsaDecrypt(key.pkey.get(), *c2), password);
  }
  // Leading text and surrounding white space are tolerated, as PEM readers do.
  auto padded = RsaEncryptPkcs1v15("key:\n" + key.spkiPem + "\n\n", "x");
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(rsaDecrypt(key.pkey.get(), *padded), "x");
  // At most k - 11 bytes.
  EXPECT_TRUE(RsaEncryptPkcs1v15(key.spkiPem, repeated('a', 245)));
  auto tooLong = RsaEncryptPkcs1v15(key.spkiPem, repeated('a', 246));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "crypto/rsa: message too long for RSA key size");
}

TEST(RsaTest, RefusesBadPem) {
  const RsaKey& key = testRsaKey();
  std::string damaged = key.spkiPem;
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  const std::size_t body = key.spkiPem.find('\n') + 1;
  std::string cut = key.spkiPem.substr(0, body + 20) + "\n-----END PUBLIC KEY-----\n";
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  const std::string ecPem = encodePem(ec, "SubjectPublicKeyInfo");
  EVP_PKEY_free(ec);
  struct Case {
    const char* name;
    std::string pem;
    const char* text;  // empty: only that it fails
  };
  const Case cases[] = {
      {"empty", "", "rsa: no PEM block in public key"},
      {"not PEM", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA",
       "rsa: no PEM block in public key"},
      {"private key label", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "rsa: PEM block is \"PRIVATE KEY\", want \"PUBLIC KEY\" or \"RSA PUBLIC KEY\""},
      {"certificate label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "rsa: PEM block is \"CERTIFICATE\", want \"PUBLIC KEY\" or \"RSA PUBLIC KEY\""},
      {"truncated body", cut, "rsa: parse public key: malformed PEM"},
      {"no end line", key.spkiPem.substr(0, key.spkiPem.size() - 26), ""},
      {"EC key", ecPem, "rsa: public key is EC, want RSA"},
  };
  for (const Case& c : cases) {
    auto out = RsaEncryptPkcs1v15(c.pem, "secret");
    ASSERT_FALSE(out) << c.name;
    if (*c.text != '\0') {
      EXPECT_EQ(out.error().Text(), c.text) << c.name;
    }
  }
  // A flipped character in the body either breaks the DER or yields another modulus; it must
  // never encrypt for the original key.
  auto changed = RsaEncryptPkcs1v15(damaged, "secret");
  if (changed) {
    EXPECT_NE(rsaDecrypt(key.pkey.get(), *changed), "secret");
  }
}

// ---- Randomness and comparison ----

TEST(RandomBytesTest, ReturnsFreshBytesOfTheAskedLength) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(100000)->size(), 100000u);
}

TEST(ConstantTimeEqualTest, ComparesBytesAndLengths) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {std::string("a\0c", 3), std::string("a\0c", 3), true},
      {std::string("a\0c", 3), std::string("a\0d", 3), false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << hexOf(c.a) << " vs " << hexOf(c.b);
  }
}

}  // namespace crypto_test
}  // namespace zelvor::base
