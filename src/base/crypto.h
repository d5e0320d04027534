// Cryptography: thin wrappers over OpenSSL 3's EVP and OSSL_PARAM interfaces (no deprecated
// low-level calls), each tested against its published vectors. Bytes in and out are
// std::string (binary-safe); keys are plain byte strings or the opaque key types below, so
// no OpenSSL type leaks into callers.
//
// Failures are values, with one deliberate exception: the digests and MACs (Sha256,
// HmacSha256, HmacSha512, the HMAC signers) cannot fail for any input, so they return bytes
// directly; if OpenSSL itself breaks underneath them (no memory, no default provider) the
// process reports it on standard error and aborts rather than sign with a wrong value.
// Everything else, the random source included, returns an error that says what failed.
//
// Thread-safety: every function may be called from any thread. Key objects are immutable
// after construction and cheap to copy (copies share the key), so one key may serve many
// threads at once; a signer serialises its own uses internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::base {

// ---- Digests and MACs ----

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha512Size = 64;

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);

// An HMAC key prepared once and used for many messages: the venue signers sign every request
// with the same secret, and a prepared key skips the per-call set-up of the one-shot
// functions (see bench/crypto_bench.cpp). Copies share the prepared key.
class HmacSigner {
 public:
  std::string Sign(std::string_view data) const;
  // Length of a signature in bytes.
  std::size_t Size() const;

 protected:
  enum class Hash { kSha256, kSha512 };
  HmacSigner(Hash hash, std::string_view key);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class HmacSha256Signer : public HmacSigner {
 public:
  explicit HmacSha256Signer(std::string_view key) : HmacSigner(Hash::kSha256, key) {}
};

class HmacSha512Signer : public HmacSigner {
 public:
  explicit HmacSha512Signer(std::string_view key) : HmacSigner(Hash::kSha512, key) {}
};

// ---- Key derivation ----

// HKDF with SHA-256 (RFC 5869, extract then expand). An empty salt means HashLen zero bytes,
// as the RFC says. length must be 1 to 255 * 32.
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               std::size_t length);

// scrypt (RFC 7914). n must be a power of two above 1; r, p and key_len at least 1. The
// memory limit handed to OpenSSL is computed from n, r and p (its default of 32 MiB is too
// small for n = 32768, r = 8); parameters needing more than 2 GiB are refused. A failure is
// returned, never replaced by a weaker derivation.
Result<std::string> Scrypt(std::string_view passphrase, std::string_view salt, std::uint64_t n,
                           std::uint32_t r, std::uint32_t p, std::size_t key_len);

// ---- AES-256-GCM ----

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Go's text for any failure to authenticate: wrong key, nonce or associated data, or a
// damaged ciphertext or tag.
inline const Error ErrAuthenticationFailed = NewError("cipher: message authentication failed");

// Encrypts plaintext and returns the ciphertext followed by the 16-byte tag. The key must be
// 32 bytes and the nonce 12; a nonce must never be used twice with one key.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});
// Checks and decrypts what AesGcmSeal returned. Any mismatch fails with
// ErrAuthenticationFailed and no plaintext.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

// ---- P-256 keys, ECDH and ECDSA ----

// The sentinel wrapped by every refusal of a public point.
inline const Error ErrInvalidPublicKey = NewError("invalid P-256 public key");
// The sentinel of every ECDSA verification that does not pass.
inline const Error ErrInvalidSignature = NewError("ecdsa: invalid signature");

inline constexpr std::size_t kP256PointSize = 65;   // 0x04 || X || Y
inline constexpr std::size_t kP256ScalarSize = 32;  // also the ECDH secret and r, s sizes

class EcP256PrivateKey;

// A P-256 public key, known to be a valid point of the curve.
class EcP256PublicKey {
 public:
  // From the 65-byte uncompressed point. Refuses any other length, another prefix (compressed
  // and hybrid forms included), coordinates outside the field and points off the curve,
  // wrapping ErrInvalidPublicKey.
  static Result<EcP256PublicKey> FromPoint(std::string_view point);

  // The 65-byte uncompressed point.
  const std::string& Point() const;

 private:
  struct Impl;
  explicit EcP256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend class EcP256PrivateKey;
  friend Result<std::string> EcdhSharedSecret(const EcP256PrivateKey&, const EcP256PublicKey&);
  friend Result<void> EcdsaVerify(const EcP256PublicKey&, std::string_view, std::string_view);

  std::shared_ptr<const Impl> impl_;
};

// A P-256 private key, usable for both ECDH and ECDSA.
class EcP256PrivateKey {
 public:
  // A new key from the cryptographic random source.
  static Result<EcP256PrivateKey> Generate();
  // From PKCS#8 DER (PrivateKeyInfo holding an EC key on P-256). SEC1 "EC PRIVATE KEY" DER,
  // other curves and other key types are refused, as are trailing bytes and a public key
  // that does not belong to the private scalar.
  static Result<EcP256PrivateKey> FromPkcs8(std::string_view der);
  // From the 32-byte big-endian private scalar, which must lie in [1, n-1].
  static Result<EcP256PrivateKey> FromScalar(std::string_view scalar);

  // PKCS#8 DER (PrivateKeyInfo), the form Go's x509.MarshalPKCS8PrivateKey writes.
  Result<std::string> Pkcs8() const;
  // The 65-byte uncompressed public point.
  const std::string& PublicPoint() const;
  EcP256PublicKey PublicKey() const;

 private:
  struct Impl;
  explicit EcP256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<std::string> EcdhSharedSecret(const EcP256PrivateKey&, const EcP256PublicKey&);
  friend Result<std::string> EcdsaSign(const EcP256PrivateKey&, std::string_view);

  std::shared_ptr<const Impl> impl_;
};

// The raw ECDH shared secret: the 32-byte X coordinate of priv * peer.
Result<std::string> EcdhSharedSecret(const EcP256PrivateKey& priv, const EcP256PublicKey& peer);
// As above, with the peer given as its 65-byte uncompressed point (validated first).
Result<std::string> EcdhSharedSecret(const EcP256PrivateKey& priv, std::string_view peer_point);

// ECDSA over SHA-256(message); the signature is ASN.1 DER. OpenSSL draws a random nonce.
Result<std::string> EcdsaSign(const EcP256PrivateKey& priv, std::string_view message);

// Succeeds when sig is a valid DER ECDSA signature of SHA-256(message) under the key. A
// malformed or non-canonical encoding or a signature that does not verify fails with an error
// wrapping ErrInvalidSignature.
Result<void> EcdsaVerify(const EcP256PublicKey& pub, std::string_view message,
                         std::string_view sig);
// As above, the key given as its 65-byte uncompressed point.
Result<void> EcdsaVerify(std::string_view public_point, std::string_view message,
                         std::string_view sig);
// As EcdsaVerify, for a raw signature: r || s, 32 big-endian bytes each.
Result<void> EcdsaVerifyRaw(const EcP256PublicKey& pub, std::string_view message,
                            std::string_view raw_sig);
Result<void> EcdsaVerifyRaw(std::string_view public_point, std::string_view message,
                            std::string_view raw_sig);

// Converters between DER and r || s. DerToRaw refuses non-canonical DER, trailing bytes and
// values longer than 32 bytes; RawToDer needs exactly 64 bytes. Both wrap
// ErrInvalidSignature.
Result<std::string> EcdsaDerToRaw(std::string_view der);
Result<std::string> EcdsaRawToDer(std::string_view raw);

// ---- RSA ----

// RSA PKCS #1 v1.5 encryption (randomised padding) of plaintext under a public key in PEM:
// "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY" (PKCS #1). The plaintext may be at
// most the modulus size minus 11 bytes.
Result<std::string> RsaEncryptPkcs1v15(std::string_view public_key_pem, std::string_view plaintext);

// ---- Randomness and comparison ----

// n bytes from OpenSSL's CSPRNG. A failure of the source is an error, never weak bytes.
Result<std::string> RandomBytes(std::size_t n);

// Whether a and b hold the same bytes, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zelvor::base
