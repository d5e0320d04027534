// The cryptography of the phone relay: the desktop's P-256 key pair and the wire and at-rest
// encodings of keys, the pairing nonce, the channel key one paired phone shares with the
// desktop, sealing and opening with that key, the phone's command signatures and the pairing
// proof. Pure computation: no network, no files, no logging; the relay agent drives it.
//
// The protocol in short: the desktop shows a pairing payload with its public key and a fresh
// 32-byte pairing nonce. The phone makes its own key-agreement and signing keys, derives the
// channel key (P-256 ECDH, then HKDF-SHA256 with the nonce as salt and kChannelKeyLabel as
// info), seals kPairingProofLabel under it and registers with the cloud mailbox. The desktop
// derives the same key from its private key and each live nonce and accepts the pair when a
// candidate key opens the proof. Commands then travel sealed and signed by the phone's
// signing key over the exact plaintext; results travel sealed only.
//
// A sealed blob is the 12-byte GCM nonce, the AES-256-GCM ciphertext (as long as the
// plaintext) and the 16-byte tag, with no associated data: 28 bytes more than the plaintext.
// Every seal draws its own nonce from the cryptographic random source; no caller can choose
// one, so a nonce is never knowingly reused under a channel key.
//
// Public points are 65-byte uncompressed SEC 1 points, validated on the curve before any use;
// the desktop's private key is kept at rest as PKCS#8 DER.
//
// Thread-safety: nothing here holds shared state; every function may run on any thread, and
// key objects are immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "relay/errors.h"

namespace zelvor::relay {

// The desktop's key-agreement private key.
using PrivateKey = base::EcP256PrivateKey;
// A validated P-256 public point: a peer's key-agreement key or the phone's signing key.
using PublicKey = base::EcP256PublicKey;

inline constexpr std::size_t kPairingNonceSize = 32;
inline constexpr std::size_t kChannelKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;

// The HKDF info of every channel key and the plaintext of every pairing proof. The phone
// application carries the same two strings; changing either breaks every pairing.
inline constexpr std::string_view kChannelKeyLabel = "zelvor-relay-v1";
inline constexpr std::string_view kPairingProofLabel = "zelvor-relay-pairing-proof-v1";
static_assert(kChannelKeyLabel.size() == 15);
static_assert(kPairingProofLabel.size() == 29);

// A new key-agreement private key from the cryptographic random source.
base::Result<PrivateKey> GenerateECDH();

// kPairingNonceSize bytes from the cryptographic random source.
base::Result<std::string> NewPairingNonce();

// The key-agreement public key of a 65-byte uncompressed point. Any other length, prefix,
// off-curve point or the point at infinity fails wrapping ErrBadKey ("relay: invalid P-256
// public key: " and the cause).
base::Result<PublicKey> ParseECDHPublic(std::string_view point);

// The signature-verification key of a 65-byte uncompressed point, validated exactly as
// ParseECDHPublic does.
base::Result<PublicKey> ParseECDSAPublic(std::string_view point);
// The 65-byte uncompressed point of a signature-verification key.
std::string MarshalECDSAPublic(const PublicKey& key);

// The 32-byte channel key of the desktop's private key, the phone's key-agreement key and a
// pairing nonce. A nonce that is not exactly 32 bytes is refused with ErrBadNonce before any
// key agreement. The phone gets the same bytes from its private key and the desktop's key.
base::Result<std::string> DeriveChannelKey(const PrivateKey& priv, const PublicKey& peer,
                                           std::string_view pairing_nonce);

// Seals plaintext under a 32-byte channel key with a fresh random nonce (see the file
// comment for the layout). A key of another length fails with "relay: channel key must be 32
// bytes, got N".
base::Result<std::string> Seal(std::string_view channel_key, std::string_view plaintext);

// Opens a sealed blob. The key is checked as for Seal; a blob shorter than its nonce fails
// with ErrShortNonce; any damage, a wrong key or a blob too short for its tag fails with
// ErrBadCiphertext and yields no plaintext.
base::Result<std::string> Open(std::string_view channel_key, std::string_view sealed);

// Succeeds when signature is a valid ASN.1 DER ECDSA signature of SHA-256(message) under the
// phone's signing key; otherwise ErrBadSignature.
base::Result<void> Verify(const PublicKey& signing_key, std::string_view message,
                          std::string_view signature);

// The private key as PKCS#8 DER, the form kept in the vault.
base::Result<std::string> MarshalPrivateKey(const PrivateKey& priv);

// The key-agreement private key of PKCS#8 DER. Bytes that are not PKCS#8 fail with
// "relay: parse private key: %w"; an EC key of another curve (X25519 included) with "relay:
// private key is not on P-256"; any other kind of key with "relay: private key is <kind>,
// want a P-256 key".
base::Result<PrivateKey> ParsePrivateKey(std::string_view der);

// Succeeds when the sealed proof opens under the candidate channel key and its plaintext is
// exactly kPairingProofLabel, compared in constant time. The failures of Open, or
// ErrBadCiphertext when the plaintext differs, so a wrong label and a wrong key look alike.
base::Result<void> OpenProof(std::string_view candidate_key, std::string_view sealed_proof);

}  // namespace zelvor::relay
