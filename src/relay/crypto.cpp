/*
 * Wraps the base library's P-256, HKDF, AES-GCM and random-byte primitives for the phone relay,
 * turning their failures into relay errors. Results flow from one step to the next: parsed keys
 * and a pairing nonce go into DeriveChannelKey, and its output is the key that Seal, Open and
 * OpenProof take. Lengths of nonces and channel keys are tested before the primitives see them. A
 * small DER reader serves only to word the error for a refused private key. No state survives
 * between calls.
 */
#include "relay/crypto.h"

#include <cstdint>
#include <optional>

#include "base/format.h"

namespace zelvor::relay {

using base::Errorf;
using base::Unexpected;

namespace {

// Seal and Open both call this first, so a key of the wrong length costs no random bytes and never
// reaches the cipher.
base::Result<void> checkChannelKey(std::string_view key) {
  if (key.size() != kChannelKeySize) {
    return Unexpected(
        Errorf("relay: channel key must be %d bytes, got %d", kChannelKeySize, key.size()));
  }
  return {};
}

// Reads one DER element (tag, definite length up to four length bytes) off the front of in.
bool readElement(std::string_view& in, unsigned char& tag, std::string_view& content) {
  if (in.size() < 2) return false;
  tag = static_cast<unsigned char>(in[0]);
  std::size_t len = static_cast<unsigned char>(in[1]);
  std::size_t pos = 2;
  // With the high bit set, the low seven bits count the length bytes that follow. For example, 82
  // 01 0a gives n = 2, len = 0x010a = 266 and pos = 4. A count of zero is the indefinite form,
  // which DER forbids.
  if ((len & 0x80) != 0) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    pos = 2 + n;
  }
  // Subtracting cannot wrap, because pos is already known to be within in. Writing pos + len >
  // in.size() could overflow a 32-bit size_t when len is near 0xffffffff.
  if (in.size() - pos < len) return false;
  content = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return true;
}

// Both views point into the DER given to pkcs8Algorithm, so they are valid only while that buffer
// lives.
struct KeyAlgorithm {
  std::string_view oid;     // DER contents of the algorithm's object identifier
  std::string_view params;  // DER contents of a parameter OID (the curve), else empty
};

// The algorithm identifier of a PKCS#8 PrivateKeyInfo, read only to say why a key that the
// platform refused is unusable; the key itself is only ever loaded by the platform.
std::optional<KeyAlgorithm> pkcs8Algorithm(std::string_view der) {
  unsigned char tag = 0;
  std::string_view info, version, alg_id;
  // The fields are positional: outer sequence, version integer, then the algorithm sequence. Each
  // read consumes its element, so the order must stay. The version's value is not examined, and
  // der is a by-value view, so the caller's copy does not move.
  if (!readElement(der, tag, info) || tag != 0x30) return std::nullopt;
  if (!readElement(info, tag, version) || tag != 0x02) return std::nullopt;
  if (!readElement(info, tag, alg_id) || tag != 0x30) return std::nullopt;
  KeyAlgorithm alg;
  if (!readElement(alg_id, tag, alg.oid) || tag != 0x06) return std::nullopt;
  std::string_view params;
  // Missing, unreadable or non-OID parameters are not an error; params just stays empty, which
  // ParsePrivateKey treats as a curve other than P-256.
  if (readElement(alg_id, tag, params) && tag == 0x06) alg.params = params;
  return alg;
}

using namespace std::string_view_literals;
constexpr std::string_view kOidEcPublicKey = "\x2a\x86\x48\xce\x3d\x02\x01"sv;
constexpr std::string_view kOidP256 = "\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;
constexpr std::string_view kOidX25519 = "\x2b\x65\x6e"sv;
constexpr std::string_view kOidX448 = "\x2b\x65\x6f"sv;

// The article is part of each name because the text is placed straight after "private key is". EC,
// X25519 and X448 keys are absent here since ParsePrivateKey answers for them earlier.
std::string_view keyKindName(std::string_view oid) {
  if (oid == "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"sv) return "an RSA key";
  if (oid == "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a"sv) return "an RSA-PSS key";
  if (oid == "\x2a\x86\x48\xce\x38\x04\x01"sv) return "a DSA key";
  if (oid == "\x2a\x86\x48\x86\xf7\x0d\x01\x03\x01"sv) return "a DH key";
  if (oid == "\x2b\x65\x70"sv) return "an Ed25519 key";
  if (oid == "\x2b\x65\x71"sv) return "an Ed448 key";
  return "a key of an unknown kind";
}

}  // namespace

base::Result<PrivateKey> GenerateECDH() {
  auto key = PrivateKey::Generate();
  if (!key) return Unexpected(Errorf("relay: generate ecdh key: %w", key.error()));
  return key;
}

base::Result<std::string> NewPairingNonce() {
  auto nonce = base::RandomBytes(kPairingNonceSize);
  if (!nonce) return Unexpected(Errorf("relay: read pairing nonce: %w", nonce.error()));
  return nonce;
}

base::Result<PublicKey> ParseECDHPublic(std::string_view point) {
  auto key = PublicKey::FromPoint(point);
  if (!key) {
    // The platform's failure already begins with the words of ErrBadKey: say them once, and
    // keep both failures testable.
    if (base::Is(key.error(), base::ErrInvalidPublicKey)) {
      return Unexpected(base::Wrapped("relay: " + key.error().Text(), {ErrBadKey, key.error()}));
    }
    return Unexpected(Errorf("%w: %v", ErrBadKey, key.error()));
  }
  return key;
}

base::Result<PublicKey> ParseECDSAPublic(std::string_view point) {
  // One validation for both roles: the platform's point type is the verification key too,
  // so a point that passes here always decodes.
  return ParseECDHPublic(point);
}

std::string MarshalECDSAPublic(const PublicKey& key) { return key.Point(); }

base::Result<std::string> DeriveChannelKey(const PrivateKey& priv, const PublicKey& peer,
                                           std::string_view pairing_nonce) {
  if (pairing_nonce.size() != kPairingNonceSize) return Unexpected(ErrBadNonce);
  auto secret = base::EcdhSharedSecret(priv, peer);
  if (!secret) return Unexpected(Errorf("relay: ecdh: %w", secret.error()));
  // The nonce enters at this step, so the same two key pairs give a different channel key for each
  // pairing nonce. The raw ECDH secret is never returned.
  auto key = base::HkdfSha256(*secret, pairing_nonce, kChannelKeyLabel, kChannelKeySize);
  secret->assign(secret->size(), '\0');
  if (!key) return Unexpected(Errorf("relay: hkdf: %w", key.error()));
  return key;
}

base::Result<std::string> Seal(std::string_view channel_key, std::string_view plaintext) {
  if (auto ok = checkChannelKey(channel_key); !ok) return Unexpected(ok.error());
  auto nonce = base::RandomBytes(kSealNonceSize);
  if (!nonce) return Unexpected(Errorf("relay: read gcm nonce: %w", nonce.error()));
  auto sealed = base::AesGcmSeal(channel_key, *nonce, plaintext);
  if (!sealed) return Unexpected(Errorf("relay: gcm: %w", sealed.error()));
  // The nonce may be moved from only now, after AesGcmSeal has read it. It goes in front because
  // Open takes the first 12 bytes as the nonce; a 5-byte plaintext becomes 12 + 5 + 16 = 33 bytes.
  std::string out = std::move(*nonce);
  out += *sealed;
  return out;
}

base::Result<std::string> Open(std::string_view channel_key, std::string_view sealed) {
  if (auto ok = checkChannelKey(channel_key); !ok) return Unexpected(ok.error());
  // Without this test, the second substr below would throw for a blob under 12 bytes. A blob of
  // exactly 12 passes with an empty remainder and is left for AesGcmOpen to refuse.
  if (sealed.size() < kSealNonceSize) return Unexpected(ErrShortNonce);
  auto plain = base::AesGcmOpen(channel_key, sealed.substr(0, kSealNonceSize),
                                sealed.substr(kSealNonceSize));
  if (!plain) {
    // Only an authentication failure becomes ErrBadCiphertext; other cipher failures keep their
    // cause, so callers can tell them apart.
    if (base::Is(plain.error(), base::ErrAuthenticationFailed)) {
      return Unexpected(ErrBadCiphertext);
    }
    return Unexpected(Errorf("relay: gcm: %w", plain.error()));
  }
  return plain;
}

base::Result<void> Verify(const PublicKey& signing_key, std::string_view message,
                          std::string_view signature) {
  if (!base::EcdsaVerify(signing_key, message, signature)) return Unexpected(ErrBadSignature);
  return {};
}

base::Result<std::string> MarshalPrivateKey(const PrivateKey& priv) {
  auto der = priv.Pkcs8();
  if (!der) return Unexpected(Errorf("relay: marshal private key: %w", der.error()));
  return der;
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view der) {
  auto key = PrivateKey::FromPkcs8(der);
  if (key) return key;
  // Reached only after the platform has refused the key, so nothing found here can make a key
  // acceptable; it only selects the message. If the algorithm can't be read either, the platform's
  // own error is reported.
  const std::optional<KeyAlgorithm> alg = pkcs8Algorithm(der);
  if (!alg) return Unexpected(Errorf("relay: parse private key: %w", key.error()));
  if (alg->oid == kOidEcPublicKey) {
    // A P-256 key the platform still refused is damaged, not of the wrong kind.
    if (alg->params == kOidP256) {
      return Unexpected(Errorf("relay: parse private key: %w", key.error()));
    }
    return Unexpected(base::NewError("relay: private key is not on P-256"));
  }
  // These curves have algorithm identifiers of their own instead of a curve parameter under the EC
  // one, so they need a separate test to get the same message.
  if (alg->oid == kOidX25519 || alg->oid == kOidX448) {
    return Unexpected(base::NewError("relay: private key is not on P-256"));
  }
  return Unexpected(Errorf("relay: private key is %s, want a P-256 key", keyKindName(alg->oid)));
}

base::Result<void> OpenProof(std::string_view candidate_key, std::string_view sealed_proof) {
  auto plain = Open(candidate_key, sealed_proof);
  if (!plain) return Unexpected(plain.error());
  // Opening alone is not enough: another message sealed under the same channel key also decrypts,
  // and this comparison keeps it from passing as a pairing proof.
  if (!base::ConstantTimeEqual(*plain, kPairingProofLabel)) return Unexpected(ErrBadCiphertext);
  return {};
}

}  // namespace zelvor::relay
