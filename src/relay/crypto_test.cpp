/*
 * Checks the relay's key agreement, sealing, pairing proof, signature and key storage code from
 * both ends of a pairing. Some tests feed fixed scalars and nonces through it and compare the
 * output with pinned hex; others use fresh keys and check that the desktop's functions agree with
 * TestPhone, which works on the base primitives. The refusal tests feed in damaged or malformed
 * input and check how it is turned away. Both ends need the same pairing nonce and label to reach
 * one channel key, and a command is opened first, then its signature is checked over the recovered
 * plaintext.
 */
#include "relay/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"

namespace zelvor::relay {
namespace {

// Malformed hex records a failure without stopping the test; the caller then gets an empty string
// in place of the bytes.
std::string cryptoUnhex(std::string_view hex) {
  auto bytes = base::hex::DecodeString(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

std::string cryptoHex(std::string_view bytes) { return base::hex::EncodeToString(bytes); }

// Fixed inputs and the bytes an independent P-256/HKDF/AES-GCM implementation gives for them:
// desktop scalar 0x11 * 32, phone key-agreement scalar 0x22 * 32, phone signing scalar
// 0x33 * 32, pairing nonce 00..1f, GCM nonce a0..ab.
constexpr std::string_view kDesktopPub =
    "040217e617f0b6443928278f96999e69a23a4f2c152bdf6d6cdf66e5b80282d4ed194a7debcb97712d2dda3ca8"
    "5aa8765a56f45fc758599652f2897c65306e5794";
constexpr std::string_view kPhoneEcdhPub =
    "04d65a93977caa3d1b081852ff57a79e465f1660577304baead505dd3a48589cf350185e895372df6221ea3a13"
    "7557e473fddb6755f05bd507c3c533fce9c91285";
constexpr std::string_view kPhoneEcdsaPub =
    "0451a7580833898ea1b183cbd7350a4099078c6ef1c1e18e970cd7683035f25e7d0110522712b0b5a7cff08168"
    "5486984a94e6831edac46e7360fa9d834a7a81a1";
constexpr std::string_view kFixedChannelKey =
    "84f3ebf3ec13fd462c3d961e33f66b1fc4282318fc699267a60b631b9d5fc49a";
constexpr std::string_view kFixedProof =
    "a0a1a2a3a4a5a6a7a8a9aaabdb45ba3898d72fafa2319d89f7a4c8b921917af0c154732f3425974c7cb5c91282"
    "c971a6bcbad98760ed532959";
// The pinned ciphertext and signature cover exactly these 62 bytes, so even an added space or a
// different key order calls for new values of both.
constexpr std::string_view kFixedCommand =
    R"({"command_id":"c-1","seq":1,"kind":"pause_all","enabled":true})";
constexpr std::string_view kFixedSealedCommand =
    "a0a1a2a3a4a5a6a7a8a9aaabda02b5219ac863b3a3029594f8ee8bb37ec936bbce57643179798b166f25737968"
    "387e04abc2a4fa927c1398945c8d76bab6bf77d1b70d0db5a8c46175235ecca827ded4e6e546030209eb763980";
// DER form: 30 45 opens a sequence of 69 bytes, 02 20 a 32-byte r and 02 21 a 33-byte s. The extra
// byte of s is a leading 00, needed because the next byte, b8, has its top bit set and would
// otherwise read as a negative number.
constexpr std::string_view kFixedSignature =
    "304502200d2152afa7f0dab2c99c4f189ae8a0a8ee6adb590071220342a8ec2fe7f345c4022100b8fca5e789fe"
    "22fd073946a2a4052c70327ab347d76d6e079361e564f86799d5";
// In this PKCS#8 encoding of 138 bytes the private scalar takes offsets 36 to 67 and the public
// point the last 65 bytes. PrivateKeyRefusals cuts and damages the key by these offsets.
constexpr std::string_view kDesktopPkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b02010104201111111111111111111"
    "111111111111111111111111111111111111111111111a144034200040217e617f0b6443928278f96999e69a23a"
    "4f2c152bdf6d6cdf66e5b80282d4ed194a7debcb97712d2dda3ca85aa8765a56f45fc758599652f2897c65306e"
    "5794";

// Built byte by byte because the first byte is zero, which would end a C string at once.
std::string fixedPairingNonce() {
  std::string n;
  for (int i = 0; i < 32; ++i) n.push_back(static_cast<char>(i));
  return n;
}

// The upper bound is exclusive, so this gives 12 bytes, a0 to ab, the same ones that open both
// pinned blobs. With the nonce fixed, AES-GCM gives repeatable output that can be compared with
// pinned bytes; Seal picks its own nonce and cannot be used for that.
std::string fixedGcmNonce() {
  std::string n;
  for (int i = 0xa0; i < 0xac; ++i) n.push_back(static_cast<char>(i));
  return n;
}

// Repeats one byte 32 times as the private scalar. A P-256 scalar must lie between 1 and the group
// order minus 1, so 0x00 and 0xff are not usable here.
PrivateKey keyOfByte(unsigned char b) {
  auto key = base::EcP256PrivateKey::FromScalar(std::string(32, static_cast<char>(b)));
  EXPECT_TRUE(key.has_value());
  return *key;
}

// The phone's end of the protocol, built from the platform primitives alone so that the
// desktop's code is checked against a second derivation rather than against itself.
struct TestPhone {
  PrivateKey ecdh;
  PrivateKey signer;

  static TestPhone Fixed() { return {keyOfByte(0x22), keyOfByte(0x33)}; }
  static TestPhone Random() {
    return {*base::EcP256PrivateKey::Generate(), *base::EcP256PrivateKey::Generate()};
  }

  // Combines the phone's private scalar with the desktop's point, while DeriveChannelKey combines
  // the desktop's scalar with the phone's point; ECDH gives both the same secret. HKDF then mixes
  // in the nonce and the label, so a difference in either one leaves the two ends with unrelated
  // keys.
  std::string ChannelKey(std::string_view desktop_point, std::string_view nonce) const {
    auto secret = base::EcdhSharedSecret(ecdh, desktop_point);
    EXPECT_TRUE(secret.has_value());
    auto key = base::HkdfSha256(*secret, nonce, kChannelKeyLabel, 32);
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  // Builds a blob with a nonce of the caller's choice, so tests can pin its bytes or seal a
  // plaintext that is wrong on purpose. AES-GCM appends a 16-byte tag, so a blob is 12 + 16 = 28
  // bytes longer than its plaintext.
  static std::string SealWith(std::string_view key, std::string_view gcm_nonce,
                              std::string_view plaintext) {
    auto sealed = base::AesGcmSeal(key, gcm_nonce, plaintext);
    EXPECT_TRUE(sealed.has_value());
    return std::string(gcm_nonce) + *sealed;
  }
  // Reads a blob the desktop sealed without calling Open. The split at 12 leaves the ciphertext
  // and its tag together in the second part, as AesGcmOpen takes them.
  static std::string OpenResult(std::string_view key, std::string_view blob) {
    EXPECT_GE(blob.size(), kSealOverhead);
    auto plain = base::AesGcmOpen(key, blob.substr(0, 12), blob.substr(12));
    EXPECT_TRUE(plain.has_value());
    return plain.value_or("");
  }
  // The message is the plaintext command, not the sealed blob, because Verify runs after Open. The
  // result is in DER form; Verify refuses the raw form.
  std::string Sign(std::string_view message) const {
    auto sig = base::EcdsaSign(signer, message);
    EXPECT_TRUE(sig.has_value());
    return *sig;
  }
};

// Compares the whole texts, not just their lengths. One label feeds the key derivation and the
// other is the proof's plaintext, so a phone that still used an older text would no longer pair
// after a change to either.
TEST(RelayCryptoTest, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kChannelKeyLabel, "zelvor-relay-v1");
  EXPECT_EQ(kPairingProofLabel, "zelvor-relay-pairing-proof-v1");
}

// Follows one pairing from scalars to a verified command, comparing each stage with pinned bytes.
// A change made alike on both ends would still pass a round trip, but it fails here.
TEST(RelayCryptoTest, FixedInputsGivePinnedBytes) {
  const PrivateKey desktop = keyOfByte(0x11);
  const TestPhone phone = TestPhone::Fixed();
  EXPECT_EQ(cryptoHex(desktop.PublicPoint()), kDesktopPub);
  EXPECT_EQ(cryptoHex(phone.ecdh.PublicPoint()), kPhoneEcdhPub);
  EXPECT_EQ(cryptoHex(MarshalECDSAPublic(phone.signer.PublicKey())), kPhoneEcdsaPub);

  // The private key's encoding is pinned too, since a key stored earlier must still load later.
  auto der = MarshalPrivateKey(desktop);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(cryptoHex(*der), kDesktopPkcs8);

  auto peer = ParseECDHPublic(cryptoUnhex(kPhoneEcdhPub));
  ASSERT_TRUE(peer.has_value());
  auto key = DeriveChannelKey(desktop, *peer, fixedPairingNonce());
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(cryptoHex(*key), kFixedChannelKey);
  // The phone reaches the same key from its side.
  EXPECT_EQ(cryptoHex(phone.ChannelKey(desktop.PublicPoint(), fixedPairingNonce())),
            kFixedChannelKey);

  // The sealed-blob layout: nonce, ciphertext, tag.
  const std::string proof =
      TestPhone::SealWith(cryptoUnhex(kFixedChannelKey), fixedGcmNonce(), kPairingProofLabel);
  EXPECT_EQ(cryptoHex(proof), kFixedProof);
  // The label has 29 bytes, so the proof has 29 + 28 = 57, which is 114 hex digits.
  EXPECT_EQ(proof.size(), kPairingProofLabel.size() + 28);
  EXPECT_TRUE(OpenProof(*key, cryptoUnhex(kFixedProof)).has_value());

  const std::string sealed_cmd = TestPhone::SealWith(*key, fixedGcmNonce(), kFixedCommand);
  EXPECT_EQ(cryptoHex(sealed_cmd), kFixedSealedCommand);
  auto opened = Open(*key, cryptoUnhex(kFixedSealedCommand));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, kFixedCommand);

  auto signing_key = ParseECDSAPublic(cryptoUnhex(kPhoneEcdsaPub));
  ASSERT_TRUE(signing_key.has_value());
  // The signature is checked over the opened bytes as they are. Parsing the JSON and writing it
  // out again could change the text and break the signature.
  EXPECT_TRUE(Verify(*signing_key, *opened, cryptoUnhex(kFixedSignature)).has_value());
}

// Fresh keys leave no bytes to pin, so this test checks that the two ends agree with each other:
// first on the key, then on the proof, a command and its result.
TEST(RelayCryptoTest, PairingAndCommandRoundTripWithFreshKeys) {
  auto desktop = GenerateECDH();
  ASSERT_TRUE(desktop.has_value());
  const TestPhone phone = TestPhone::Random();
  auto nonce = NewPairingNonce();
  ASSERT_TRUE(nonce.has_value());
  ASSERT_EQ(nonce->size(), kPairingNonceSize);

  // The phone derives its key from the payload and seals the proof.
  const std::string phone_key = phone.ChannelKey(desktop->PublicPoint(), *nonce);
  auto proof = Seal(phone_key, kPairingProofLabel);
  ASSERT_TRUE(proof.has_value());

  // The desktop finds the key from the phone's public point and the live nonce.
  auto phone_pub = ParseECDHPublic(phone.ecdh.PublicPoint());
  ASSERT_TRUE(phone_pub.has_value());
  auto key = DeriveChannelKey(*desktop, *phone_pub, *nonce);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, phone_key);
  EXPECT_TRUE(OpenProof(*key, *proof).has_value());

  // A signed command travels to the desktop, a sealed result back.
  const std::string command = R"({"command_id":"x","kind":"flatten_all"})";
  auto sealed = Seal(phone_key, command);
  ASSERT_TRUE(sealed.has_value());
  const std::string sig = phone.Sign(command);
  auto plain = Open(*key, *sealed);
  ASSERT_TRUE(plain.has_value());
  // Passes the signing key through its encoded point, the form in which a public key travels
  // between the ends.
  auto signing_key = ParseECDSAPublic(MarshalECDSAPublic(phone.signer.PublicKey()));
  ASSERT_TRUE(signing_key.has_value());
  EXPECT_TRUE(Verify(*signing_key, *plain, sig).has_value());

  auto result = Seal(*key, R"({"command_id":"x","ok":true})");
  ASSERT_TRUE(result.has_value());
  // The result goes the other way under the same channel key, and the phone's side opens it with
  // the primitives alone.
  EXPECT_EQ(TestPhone::OpenResult(phone_key, *result), R"({"command_id":"x","ok":true})");
}

TEST(RelayCryptoTest, FreshKeysAndPairingNoncesDiffer) {
  auto a = GenerateECDH();
  auto b = GenerateECDH();
  ASSERT_TRUE(a && b);
  // An uncompressed point is the prefix byte 04, then 32 bytes of x and 32 of y.
  EXPECT_EQ(a->PublicPoint().size(), 65u);
  EXPECT_NE(a->PublicPoint(), b->PublicPoint());
  auto n1 = NewPairingNonce();
  auto n2 = NewPairingNonce();
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(n1->size(), 32u);
  EXPECT_NE(*n1, *n2);
}

// Pins the blob layout from the outside, then checks that nonces do not repeat.
TEST(RelayCryptoTest, SealLayoutAndFreshNonces) {
  const std::string key(32, 'k');
  auto empty = Seal(key, "");
  // An empty plaintext is valid input: the blob is just nonce and tag, and opening it succeeds
  // with an empty string rather than an error.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  auto opened = Open(key, *empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "");

  // The blob is its nonce followed by exactly what AES-256-GCM gives for that nonce.
  auto blob = Seal(key, "hello");
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(blob->size(), 5u + 28u);
  // Feeding Seal's own nonce back into the primitive makes the expected output computable although
  // the nonce was not known beforehand.
  auto expect = base::AesGcmSeal(key, blob->substr(0, 12), "hello");
  ASSERT_TRUE(expect.has_value());
  EXPECT_EQ(blob->substr(12), *expect);

  // Every seal draws its own nonce, even for the same plaintext under the same key.
  std::set<std::string> nonces;
  for (int i = 0; i < 500; ++i) {
    auto s = Seal(key, "same plaintext");
    ASSERT_TRUE(s.has_value());
    nonces.insert(s->substr(0, 12));
  }
  // Among 500 random 96-bit nonces the chance of a repeat is about 1 in 2^79, so a smaller set
  // points to a faulty nonce source. A repeated nonce under one key breaks AES-GCM's protection.
  EXPECT_EQ(nonces.size(), 500u);
}

// The error depends on length first: under 12 bytes there is no whole nonce and the answer is
// ErrShortNonce. From 12 bytes on it is ErrBadCiphertext, even below 28, where a full tag cannot
// fit.
TEST(RelayCryptoTest, OpenRefusesDamagedShortAndForeignBlobs) {
  const std::string key(32, 'k');
  auto blob = Seal(key, "close 50% of BTCUSDT");
  ASSERT_TRUE(blob.has_value());

  struct Case {
    std::string name;
    std::string blob;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"empty", "", ErrShortNonce},
      {"11 bytes", blob->substr(0, 11), ErrShortNonce},
      {"nonce only", blob->substr(0, 12), ErrBadCiphertext},
      {"20 bytes", blob->substr(0, 20), ErrBadCiphertext},
      {"27 bytes", blob->substr(0, 27), ErrBadCiphertext},
      {"tag cut", blob->substr(0, blob->size() - 1), ErrBadCiphertext},
      {"byte appended", *blob + "x", ErrBadCiphertext},
  };
  // Flips each bit of the 48-byte blob in turn, 384 cases. Bits 0 to 95 fall in the nonce, 96 to
  // 255 in the ciphertext and 256 to 383 in the tag; i = 100, for example, is bit 4 of byte 12,
  // the first ciphertext byte.
  for (std::size_t i = 0; i < blob->size() * 8; ++i) {
    std::string flipped = *blob;
    flipped[i / 8] = static_cast<char>(flipped[i / 8] ^ (1 << (i % 8)));
    cases.push_back({"bit " + std::to_string(i), flipped, ErrBadCiphertext});
  }
  for (const Case& c : cases) {
    auto r = Open(key, c.blob);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Text();
  }

  // Another pairing's channel key does not open it.
  auto other = Open(std::string(32, 'o'), *blob);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrBadCiphertext));
}

// The key length must be checked by the relay itself: 16 bytes is a legal AES key size, so the
// cipher alone could accept it and run as AES-128. The 40-byte blob is longer than nonce plus tag,
// so its length cannot be the cause of the refusal.
TEST(RelayCryptoTest, ChannelKeyMustBe32Bytes) {
  const std::string blob(40, 'b');
  for (std::size_t len : {0u, 16u, 31u, 33u}) {
    const std::string key(len, 'k');
    const std::string want = "relay: channel key must be 32 bytes, got " + std::to_string(len);
    auto sealed = Seal(key, "x");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().Text(), want);
    auto opened = Open(key, blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), want);
    auto proof = OpenProof(key, blob);
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error().Text(), want);
  }
}

TEST(RelayCryptoTest, ChannelKeyDerivation) {
  const PrivateKey desktop = keyOfByte(0x11);
  auto peer = ParseECDHPublic(cryptoUnhex(kPhoneEcdhPub));
  ASSERT_TRUE(peer.has_value());

  // HKDF takes inputs of any length, so the exact 32-byte rule has to come from DeriveChannelKey.
  // Both a short and an overlong nonce are refused, not padded or cut.
  for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
    auto key = DeriveChannelKey(desktop, *peer, std::string(len, 'n'));
    ASSERT_FALSE(key.has_value()) << len;
    EXPECT_TRUE(base::Is(key.error(), ErrBadNonce));
    EXPECT_EQ(key.error().Text(), "relay: pairing nonce must be exactly 32 bytes");
  }

  auto a = DeriveChannelKey(desktop, *peer, fixedPairingNonce());
  auto b = DeriveChannelKey(desktop, *peer, fixedPairingNonce());
  std::string other_nonce = fixedPairingNonce();
  // Changes only the last byte, from 1f to 78, which shows that the nonce counts to its end.
  other_nonce[31] = 'x';
  auto c = DeriveChannelKey(desktop, *peer, other_nonce);
  auto d = DeriveChannelKey(keyOfByte(0x44), *peer, fixedPairingNonce());
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->size(), kChannelKeySize);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*a, *d);
}

// The first four proofs are sealed correctly under the right key, so decryption succeeds and only
// the comparison with the label can refuse them. The fifth fails earlier, on the tag. All five
// must give the same error.
TEST(RelayCryptoTest, PairingProofRefusals) {
  const std::string key = cryptoUnhex(kFixedChannelKey);
  std::string changed(kPairingProofLabel);
  // Index 7 is the r of "relay", so the length stays at 29 and only the content differs.
  changed[7] = 'R';
  const std::string longer = std::string(kPairingProofLabel) + "!";

  struct Case {
    std::string name;
    std::string key;
    std::string proof;
  };
  const std::vector<Case> cases = {
      {"one letter changed", key, TestPhone::SealWith(key, fixedGcmNonce(), changed)},
      {"30-byte plaintext", key, TestPhone::SealWith(key, fixedGcmNonce(), longer)},
      {"label prefix", key,
       TestPhone::SealWith(key, fixedGcmNonce(), kPairingProofLabel.substr(0, 28))},
      {"empty plaintext", key, TestPhone::SealWith(key, fixedGcmNonce(), "")},
      {"key of another nonce", std::string(32, 'z'), cryptoUnhex(kFixedProof)},
  };
  for (const Case& c : cases) {
    auto r = OpenProof(c.key, c.proof);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrBadCiphertext)) << c.name << ": " << r.error().Text();
  }
  // Five bytes cannot hold a nonce, and this error stays distinct from a proof that is wrong.
  auto short_proof = OpenProof(key, "short");
  ASSERT_FALSE(short_proof.has_value());
  EXPECT_TRUE(base::Is(short_proof.error(), ErrShortNonce));

  // A proof made for another desktop's payload does not open under this desktop's key.
  const TestPhone phone = TestPhone::Fixed();
  const std::string foreign_key =
      phone.ChannelKey(keyOfByte(0x55).PublicPoint(), fixedPairingNonce());
  // Phone, nonce and label are the expected ones; only the desktop's point differs, and that alone
  // changes the key.
  const std::string foreign = TestPhone::SealWith(foreign_key, fixedGcmNonce(), kPairingProofLabel);
  EXPECT_FALSE(OpenProof(key, foreign).has_value());
}

// Runs both parsers over the same bad points, since an ECDH key and a signing key are encoded
// alike. Only the 65-byte uncompressed form of a real curve point may pass.
TEST(RelayCryptoTest, PublicPointsAreValidated) {
  const std::string good = cryptoUnhex(kPhoneEcdhPub);
  std::string off_curve = good;
  // Byte 64 is the end of y. It goes from 85 to 84, so length, prefix and x stay good and only the
  // curve equation can expose the change.
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  std::string compressed = good.substr(0, 33);
  // With 02 in front, these 33 bytes are a proper compressed encoding of a curve point, so the
  // refusal concerns the form and not the point.
  compressed[0] = 0x02;
  std::string hybrid = good;
  hybrid[0] = 0x06;
  std::string big = "\x04" + std::string(64, '\xff');

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"infinity", std::string(1, '\0')},
      {"compressed 33 bytes", compressed},
      {"64 bytes", good.substr(1)},
      {"66 bytes", good + "\x01"},
      {"hybrid prefix", hybrid},
      {"off the curve", off_curve},
      {"coordinates beyond the field", big},
      {"all zero", std::string(1, '\x04') + std::string(64, '\0')},
  };
  for (const auto& [name, point] : cases) {
    for (auto parse : {&ParseECDHPublic, &ParseECDSAPublic}) {
      auto r = parse(point);
      ASSERT_FALSE(r.has_value()) << name;
      // The error has to match both the relay's own kind and the platform's, so callers may test
      // for either.
      EXPECT_TRUE(base::Is(r.error(), ErrBadKey)) << name;
      EXPECT_TRUE(base::Is(r.error(), base::ErrInvalidPublicKey)) << name;
      // "relay: " takes 7 bytes, so the phrase starts at index 7 and the search from index 8 can
      // only find a second copy.
      const std::string text = r.error().Text();
      EXPECT_TRUE(text.starts_with("relay: invalid P-256 public key: ")) << name << ": " << text;
      // The words are said once, not once by the relay and again by the platform.
      EXPECT_EQ(text.find("invalid P-256 public key", 8), std::string::npos)
          << name << ": " << text;
    }
  }

  auto key = ParseECDSAPublic(good);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(MarshalECDSAPublic(*key), good);
}

TEST(RelayCryptoTest, SignatureRefusals) {
  const std::string message(kFixedCommand);
  const std::string sig = cryptoUnhex(kFixedSignature);
  auto key = ParseECDSAPublic(cryptoUnhex(kPhoneEcdsaPub));
  ASSERT_TRUE(key.has_value());
  // The unchanged signature must pass first; otherwise the refusals below could come from a bad
  // fixture.
  ASSERT_TRUE(Verify(*key, message, sig).has_value());

  std::string flipped_sig = sig;
  // Byte 10 lies inside r, which starts at offset 4, and goes from da to 9a. The DER structure
  // stays intact, so the signature arithmetic has to catch it.
  flipped_sig[10] = static_cast<char>(flipped_sig[10] ^ 0x40);
  std::string other_message = message;
  other_message[other_message.size() - 2] = 'x';  // "enabled":trux
  auto raw = base::EcdsaDerToRaw(sig);
  ASSERT_TRUE(raw.has_value());
  const TestPhone stranger = TestPhone::Random();

  struct Case {
    std::string name;
    PublicKey key;
    std::string message;
    std::string sig;
  };
  const std::vector<Case> cases = {
      {"tampered plaintext", *key, other_message, sig},
      {"flipped signature byte", *key, message, flipped_sig},
      {"empty signature", *key, message, ""},
      {"raw r||s instead of DER", *key, message, *raw},
      {"trailing byte", *key, message, sig + std::string(1, '\0')},
      {"signed by another phone", *key, message, stranger.Sign(message)},
      {"checked against another phone's key", stranger.signer.PublicKey(), message, sig},
  };
  // Malformed encodings and failed checks share one error and one text, so callers cannot tell
  // them apart.
  for (const Case& c : cases) {
    auto r = Verify(c.key, c.message, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrBadSignature)) << c.name;
    EXPECT_EQ(r.error().Text(), "relay: signature does not verify") << c.name;
  }
}

// Compares public points because each one follows from its private scalar. The pinned encoding is
// also loaded, so a matching change to writer and reader would still be noticed.
TEST(RelayCryptoTest, PrivateKeyAtRest) {
  auto key = GenerateECDH();
  ASSERT_TRUE(key.has_value());
  auto der = MarshalPrivateKey(*key);
  ASSERT_TRUE(der.has_value());
  auto back = ParsePrivateKey(*der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PublicPoint(), key->PublicPoint());

  auto fixed = ParsePrivateKey(cryptoUnhex(kDesktopPkcs8));
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(cryptoHex(fixed->PublicPoint()), kDesktopPub);
}

TEST(RelayCryptoTest, PrivateKeyRefusals) {
  const std::string pkcs8 = cryptoUnhex(kDesktopPkcs8);
  std::string damaged = pkcs8;  // the private scalar no longer matches the public point
  // Offset 40 is the fifth scalar byte, 11 turned into 10. The encoding still parses and the
  // scalar is in range, so only a comparison with the stored public point reveals the damage.
  damaged[40] = static_cast<char>(damaged[40] ^ 1);
  struct Case {
    std::string name;
    std::string der;
    std::string want_prefix;
  };
  // The cases form two groups. The first six fail while the key is being parsed, among them a bare
  // SEC1 key without its PKCS#8 wrapper. The last three are PKCS#8 keys of another curve or
  // algorithm, and their texts name that reason instead.
  const std::vector<Case> cases = {
      {"empty", "", "relay: parse private key: "},
      {"garbage", "not a key", "relay: parse private key: "},
      {"truncated", pkcs8.substr(0, 60), "relay: parse private key: "},
      {"trailing bytes", pkcs8 + std::string(1, '\0'), "relay: parse private key: "},
      {"damaged P-256 key", damaged, "relay: parse private key: "},
      {"SEC1 instead of PKCS#8",
       cryptoUnhex("307702010104201111111111111111111111111111111111111111111111111111111111"
                   "111111a00a06082a8648ce3d030107a144034200040217e617f0b6443928278f96999e69a2"
                   "3a4f2c152bdf6d6cdf66e5b80282d4ed194a7debcb97712d2dda3ca85aa8765a56f45fc758"
                   "599652f2897c65306e5794"),
       "relay: parse private key: "},
      {"P-384",
       cryptoUnhex("3081b6020100301006072a8648ce3d020106052b8104002204819e30819b0201010430000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "00000000003039a16403620004e86b995e350e4d312a95a6b7d5d8cdcdb4682f588800a1cd6c"
                   "972e1dcb2a5ac38d90046951b03ccb3b179a89fda88b1b485b9f2c1f44b0dd41ce6e3c3a690b"
                   "bfaabec1e1ff4aefb2461fdda6629becbd43cf74c13d8c1a1625612243f0046148"),
       "relay: private key is not on P-256"},
      {"X25519",
       cryptoUnhex("302e020100300506032b656e0422042001010101010101010101010101010101010101010"
                   "10101010101010101010101"),
       "relay: private key is not on P-256"},
      {"Ed25519",
       cryptoUnhex("302e020100300506032b657004220420000000000000000000000000000000000000000000"
                   "0000000000000000000000"),
       "relay: private key is an Ed25519 key, want a P-256 key"},
  };
  for (const Case& c : cases) {
    auto r = ParsePrivateKey(c.der);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the start is compared, since the platform's own error detail may follow the prefix.
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace zelvor::relay
