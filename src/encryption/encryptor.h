// Field encryption: seals and opens short texts (credential fields) with AES-GCM under a key
// the caller supplies.
//
// The key's length picks the cipher: 16, 24 or 32 bytes give AES-128, AES-192 or AES-256;
// any other length makes every operation fail with "crypto/aes: invalid key size N". The
// sealed form is a fresh 12-byte random nonce followed by the GCM ciphertext and its 16-byte
// tag, with no associated data; the text form is that byte string in standard, padded
// Base64. A wrong key or any changed byte fails with base::ErrAuthenticationFailed and yields
// no plain text.
//
// The connector factory opens encrypted credential fields through its FieldDecryptor
// interface; DecryptBytes here is the implementation such a decryptor forwards to.
//
// Thread-safety: an Encryptor holds only its key and never changes after construction, so one
// instance may be used from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::encryption {

// Sealed data shorter than the nonce.
inline const base::Error ErrCiphertextTooShort = base::NewError("ciphertext too short");

class Encryptor {
 public:
  explicit Encryptor(std::string key) : key_(std::move(key)) {}
  ~Encryptor();
  Encryptor(const Encryptor&) = default;
  Encryptor& operator=(const Encryptor&) = default;

  // Seals text under a fresh nonce; the sealed form in standard Base64.
  base::Result<std::string> Encrypt(std::string_view text) const;
  // Opens what Encrypt returned. The empty text is not valid Base64 of a sealed value and
  // fails with ErrCiphertextTooShort.
  base::Result<std::string> Decrypt(std::string_view text) const;
  // As Encrypt, returning the sealed bytes themselves.
  base::Result<std::string> EncryptBytes(std::string_view text) const;
  // Opens sealed bytes; no bytes at all give the empty text and no failure, because an
  // encrypted field that was never set arrives empty.
  base::Result<std::string> DecryptBytes(std::string_view sealed) const;

 private:
  std::string key_;
};

}  // namespace zelvor::encryption
