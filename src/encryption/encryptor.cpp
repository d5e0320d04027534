/*
 * Implements the Encryptor methods as one chain: the key length is checked, the 12-byte nonce is
 * drawn or split off, and gcmSeal or gcmOpen picks the AES-GCM code for that length. The Base64
 * methods wrap the same steps around encoded text. Failures travel back as base::Result errors at
 * each stage, so a later step runs only on a value that the earlier one produced. The helpers rely
 * on checkKey having passed and do not test the key length again.
 */
#include "encryption/encryptor.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"

namespace zelvor::encryption {

namespace {

// Go's aes.KeySizeError text.
base::Error keySizeError(std::size_t n) {
  return base::Errorf("crypto/aes: invalid key size %d", n);
}

base::Result<void> checkKey(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return {};
  return base::Unexpected(keySizeError(key.size()));
}

// ---- AES-128-GCM and AES-192-GCM ----
//
// base::AesGcmSeal and AesGcmOpen serve 32-byte keys; the two shorter key sizes this
// encryptor also accepts go through the same EVP calls here.

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Leaves OpenSSL's error queue as it found it.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// EVP reads a null key or nonce as "not given" and a null output as a request to add associated
// data, while an empty view may hold a null pointer. An empty string therefore maps to the address
// of a static byte, which goes with a length of zero.
const unsigned char* ucp(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* ucp(std::string& s) {
  static unsigned char scratch = 0;
  return s.empty() ? &scratch : reinterpret_cast<unsigned char*>(s.data());
}

// The bit count comes from the key length in bytes: 24 gives "aes-192-gcm: set up failed".
base::Error evpError(std::string_view what, std::size_t key_size) {
  return base::Errorf("aes-%d-gcm: %s failed", key_size * 8, what);
}

// Every size other than 16 selects AES-192, so callers must already have limited the key to 16 or
// 24 bytes.
CipherPtr fetchGcm(std::size_t key_size) {
  return CipherPtr(
      EVP_CIPHER_fetch(nullptr, key_size == 16 ? "AES-128-GCM" : "AES-192-GCM", nullptr));
}

base::Result<std::string> shortKeySeal(std::string_view key, std::string_view nonce,
                                       std::string_view plaintext) {
  // EVP takes lengths as int, so a larger size would not survive the cast below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Unexpected(evpError("seal (input too long)", key.size()));
  }
  // Declared before cipher and ctx, so it is destroyed after them and also drops errors raised
  // while they are freed.
  ErrorMark mark;
  CipherPtr cipher = fetchGcm(key.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // No nonce length is set, so EVP reads its GCM default of 12 bytes from nonce.
  if (!cipher || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(), ucp(key), ucp(nonce), nullptr) != 1) {
    return base::Unexpected(evpError("set up", key.size()));
  }
  // One buffer holds ciphertext and tag: 5 bytes of text give 21 bytes, with the tag starting at
  // offset 5.
  std::string out(plaintext.size() + base::kGcmTagSize, '\0');
  int n = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), ucp(out), &n, ucp(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ucp(out) + n, &fin) != 1 ||
      static_cast<std::size_t>(n + fin) != plaintext.size()) {
    return base::Unexpected(evpError("seal", key.size()));
  }
  // The tag exists only once the final call has succeeded, so it is fetched last and written
  // straight behind the ciphertext.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, ucp(out) + plaintext.size(),
                                        base::kGcmTagSize),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) {
    return base::Unexpected(evpError("seal tag", key.size()));
  }
  return out;
}

base::Result<std::string> shortKeyOpen(std::string_view key, std::string_view nonce,
                                       std::string_view sealed) {
  // Too short to hold a tag, so it is reported like a tag that does not match.
  if (sealed.size() < base::kGcmTagSize) return base::Unexpected(base::ErrAuthenticationFailed);
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - base::kGcmTagSize);
  if (ciphertext.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Unexpected(evpError("open (input too long)", key.size()));
  }
  // A writable copy, because OSSL_PARAM takes a non-const pointer; it must outlive the set_params
  // call.
  std::string tag(sealed.substr(ciphertext.size()));
  ErrorMark mark;
  CipherPtr cipher = fetchGcm(key.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher.get(), ucp(key), ucp(nonce), nullptr) != 1) {
    return base::Unexpected(evpError("set up", key.size()));
  }
  std::string out(ciphertext.size(), '\0');
  int n = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, ucp(tag), tag.size()),
      OSSL_PARAM_construct_end()};
  // The expected tag has to be in the context before the final call, which compares against it.
  if (EVP_DecryptUpdate(ctx.get(), ucp(out), &n, ucp(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) {
    // The buffer may already hold decrypted but unverified bytes, so it is wiped before it is
    // freed.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Unexpected(evpError("open", key.size()));
  }
  // The final call checks the tag; no decrypted byte leaves before it has passed.
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), ucp(out) + n, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Unexpected(base::ErrAuthenticationFailed);
  }
  return out;
}

base::Result<std::string> gcmSeal(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext) {
  if (key.size() == base::kAesKeySize) return base::AesGcmSeal(key, nonce, plaintext);
  return shortKeySeal(key, nonce, plaintext);
}

base::Result<std::string> gcmOpen(std::string_view key, std::string_view nonce,
                                  std::string_view sealed) {
  if (key.size() == base::kAesKeySize) return base::AesGcmOpen(key, nonce, sealed);
  return shortKeyOpen(key, nonce, sealed);
}

}  // namespace

// Wipes this object's own key buffer before the string releases it; each copy of an Encryptor
// wipes its own.
Encryptor::~Encryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<std::string> Encryptor::EncryptBytes(std::string_view text) const {
  // The length is checked here, not in the constructor, so a bad key shows up as an error from
  // each call.
  if (auto ok = checkKey(key_); !ok) return base::Unexpected(ok.error());
  auto nonce = base::RandomBytes(base::kGcmNonceSize);
  if (!nonce) return base::Unexpected(nonce.error());
  auto sealed = gcmSeal(key_, *nonce, text);
  if (!sealed) return base::Unexpected(sealed.error());
  // The nonce travels in front because opening needs it: 5 bytes of text become 12 + 5 + 16 = 33.
  return *nonce + *sealed;
}

base::Result<std::string> Encryptor::Encrypt(std::string_view text) const {
  auto sealed = EncryptBytes(text);
  if (!sealed) return base::Unexpected(sealed.error());
  return base::base64::StdEncoding.EncodeToString(*sealed);
}

base::Result<std::string> Encryptor::DecryptBytes(std::string_view sealed) const {
  // Comes before the key check, so an unset field opens as empty even under a key of invalid
  // length.
  if (sealed.empty()) return std::string();
  if (auto ok = checkKey(key_); !ok) return base::Unexpected(ok.error());
  // Without this, substr at offset 12 would throw std::out_of_range on shorter input.
  if (sealed.size() < base::kGcmNonceSize) return base::Unexpected(ErrCiphertextTooShort);
  return gcmOpen(key_, sealed.substr(0, base::kGcmNonceSize), sealed.substr(base::kGcmNonceSize));
}

// Repeats the steps of DecryptBytes instead of calling it, because empty input must fail here with
// ErrCiphertextTooShort. Decoding comes first, so malformed Base64 is reported even when the key
// length is invalid too.
base::Result<std::string> Encryptor::Decrypt(std::string_view text) const {
  auto sealed = base::base64::StdEncoding.DecodeString(text);
  if (!sealed) return base::Unexpected(sealed.error());
  if (auto ok = checkKey(key_); !ok) return base::Unexpected(ok.error());
  if (sealed->size() < base::kGcmNonceSize) return base::Unexpected(ErrCiphertextTooShort);
  return gcmOpen(key_, std::string_view(*sealed).substr(0, base::kGcmNonceSize),
                 std::string_view(*sealed).substr(base::kGcmNonceSize));
}

}  // namespace zelvor::encryption
