// Helpers shared by the vault tests: a scratch folder, fixed keys, and direct reads of the file
// format so that tests check the bytes on disk, not only what the vault says of them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/file.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"

namespace zelvor::vault::testing {

using zelvor::testing::TempDir;

inline const std::string kKeyA(32, 'a');
inline const std::string kKeyB(32, 'b');

// The opened vault; on failure the test fails and gets an empty in-memory vault, so that the
// rest of the test reports mismatches instead of crashing.
inline std::shared_ptr<Vault> MustOpen(const std::string& path, std::string_view key = kKeyA) {
  base::Result<std::shared_ptr<Vault>> v = Vault::Open(path, key);
  EXPECT_TRUE(v.has_value()) << path << ": " << (v ? "" : v.error().Text());
  return v ? *v : *Vault::Open("", kKeyA);
}

inline std::string MustRead(const std::string& path) {
  base::Result<std::string> bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().Text());
  return bytes ? *bytes : std::string();
}

// The plaintext of a vault file, opened independently of the vault: nonce, then GCM sealing.
inline std::string Plaintext(const std::string& path, std::string_view key = kKeyA) {
  std::string file = MustRead(path);
  if (file.size() < base::kGcmNonceSize) {
    ADD_FAILURE() << "vault file of " << file.size() << " bytes";
    return {};
  }
  std::string_view bytes(file);
  base::Result<std::string> plain = base::AesGcmOpen(key, bytes.substr(0, base::kGcmNonceSize),
                                                     bytes.substr(base::kGcmNonceSize));
  EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().Text());
  return plain ? *plain : std::string();
}

// A vault file holding plaintext, sealed as the vault seals it.
inline void WriteSealed(const std::string& path, std::string_view plaintext,
                        std::string_view key = kKeyA) {
  const std::string nonce(base::kGcmNonceSize, 'n');
  base::Result<std::string> sealed = base::AesGcmSeal(key, nonce, plaintext);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(base::WriteFileAtomic(path, nonce + *sealed, 0600).has_value());
}

// Clears the atomic-write fault hook when a test ends, also when it fails.
class FaultGuard {
 public:
  FaultGuard() = default;
  ~FaultGuard() { base::SetWriteFileAtomicFaultForTest(nullptr); }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
};

}  // namespace zelvor::vault::testing
