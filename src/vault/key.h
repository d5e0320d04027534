// The vault key: derived from the user's passphrase with scrypt and a fixed salt, so that one
// passphrase always gives one key and the vault opens again after a restart.
//
// The derivation settings and the built-in default passphrase live here, in one place. Every
// vault file ever written depends on them: changing the salt or a cost parameter makes every
// existing vault unreadable, and changing the default passphrase locks out every user who never
// set one. They are settings to read, not to tune.
//
// Thread-safe (pure functions; the warning goes through the process log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::vault {

// The length of the vault key (AES-256).
inline constexpr std::size_t kKeySize = 32;

// scrypt settings of the vault key. N = 32768 with r = 8 needs 32 MiB of memory for one
// derivation, which is why it runs only at start and when the passphrase changes.
struct KeyDerivation {
  std::string_view Salt;
  std::uint64_t N = 0;
  std::uint32_t R = 0;
  std::uint32_t P = 0;
  std::size_t KeyLen = 0;
};

inline constexpr KeyDerivation kKeyDerivation{
    .Salt = "orchard-lantern-mix-saltone",
    .N = 32768,
    .R = 8,
    .P = 1,
    .KeyLen = kKeySize,
};

// The passphrase used when the user has set none. It offers no protection against anyone who
// can read the vault file; start-up warns while it is in use.
inline constexpr std::string_view kDefaultPassphrase = "maplewood-gate";

inline constexpr std::string_view kDefaultPassphraseWarning =
    "WARNING: your local vault is protected by the built-in default passphrase, which offers no "
    "protection against anyone who can read the file -- and it holds your exchange keys and your "
    "AI key. Set a passphrase on the Vault screen.";

// The 32-byte vault key of a passphrase (its UTF-8 bytes), derived with kKeyDerivation. A
// failure of the derivation is returned ("derive vault key: %w"); there is no weaker fallback
// key.
base::Result<std::string> KeyFromPassphrase(std::string_view passphrase);

// Tests that start the program many times in one process (each start derives the key again, at
// 32 MiB and a fifth of a second of scrypt) may route KeyFromPassphrase through derive, e.g. to
// remember scrypt's answer per passphrase; null restores the plain derivation. Never set
// outside tests.
void SetKeyFromPassphraseForTest(
    std::function<base::Result<std::string>(std::string_view passphrase)> derive);

// KeyFromPassphrase with explicit derivation settings. Only KeyFromPassphrase's settings open
// real vaults; this exists so that a failing derivation can be shown to fail.
base::Result<std::string> DeriveKey(std::string_view passphrase, const KeyDerivation& d);

bool IsDefaultPassphrase(std::string_view passphrase);

// Logs kDefaultPassphraseWarning when passphrase is the built-in default; returns whether it
// did. Start-up calls it before it opens the vault.
bool WarnIfDefaultPassphrase(std::string_view passphrase);

}  // namespace zelvor::vault
