/*
 * Derives the vault key from a passphrase with scrypt and warns when the built-in default is in
 * use. KeyFromPassphrase passes the fixed settings to DeriveKey, unless a test has put its own
 * function in the process-wide slot guarded by the mutex.
 */
#include "vault/key.h"

#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"

namespace zelvor::vault {

namespace {

std::mutex testDeriveMu;  // guards testDerive
std::function<base::Result<std::string>(std::string_view)> testDerive;

}  // namespace

void SetKeyFromPassphraseForTest(
    std::function<base::Result<std::string>(std::string_view passphrase)> derive) {
  std::lock_guard lock(testDeriveMu);
  testDerive = std::move(derive);
}

base::Result<std::string> KeyFromPassphrase(std::string_view passphrase) {
  std::function<base::Result<std::string>(std::string_view)> derive;
  {
    std::lock_guard lock(testDeriveMu);
    // Copied so that the call below runs without the lock: a slow derivation then blocks no other
    // thread, and the function may itself replace the slot without a deadlock.
    derive = testDerive;
  }
  if (derive) return derive(passphrase);
  return DeriveKey(passphrase, kKeyDerivation);
}

base::Result<std::string> DeriveKey(std::string_view passphrase, const KeyDerivation& d) {
  base::Result<std::string> key = base::Scrypt(passphrase, d.Salt, d.N, d.R, d.P, d.KeyLen);
  if (!key) return base::Unexpected(base::Errorf("derive vault key: %w", key.error()));
  return key;
}

bool IsDefaultPassphrase(std::string_view passphrase) { return passphrase == kDefaultPassphrase; }

bool WarnIfDefaultPassphrase(std::string_view passphrase) {
  if (!IsDefaultPassphrase(passphrase)) return false;
  base::Log(kDefaultPassphraseWarning);
  return true;
}

}  // namespace zelvor::vault
