// Bounds on what the user's settings may hold: the names stored in the vault (connection ids,
// agent names, the connection and symbol of a saved leverage), the size of each credential
// value, and how many connections and saved leverages there may be. The vault is rewritten
// whole, and copied into a rolling backup, after every settings change, so a name, a value or a
// count without a bound would make every later change slower and every backup bigger; and an
// agent name is shown by every "/status".
// The control API's routes and the settings import check the same bounds.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelvor::settingsbackup {

// The longest name kept, in bytes.
inline constexpr std::size_t kMaxStoredIDBytes = 128;
// The longest credential value kept, in bytes: an API key or secret, a passphrase, a login, a
// base URL, a webhook's URL and credential, all of a connection's webhook headers together, an
// AI provider's name, model and base URL. The largest a venue takes is a private key in PEM (an
// RSA key of 4096 bits is about 3.3 KB, one of 8192 bits about 6.5 KB); this bound is above both.
inline constexpr std::size_t kMaxCredentialValueBytes = 8 << 10;
// How many connections' credentials the vault keeps.
inline constexpr std::size_t kMaxStoredConnections = 300;
// How many saved leverages the vault keeps.
inline constexpr std::size_t kMaxSavedLeverages = 500;
// The multipliers a saved leverage may have, as the leverage route takes them: from 1 (no
// leverage) to kMaxSavedLeverage.
inline constexpr double kMinSavedLeverage = 1;
inline constexpr double kMaxSavedLeverage = 1000;

// Empty when id is a name the settings may keep: not blank, at most kMaxStoredIDBytes bytes of
// UTF-8 text without control characters, Unicode format characters (direction overrides and
// isolates, zero-width joiners and spaces, byte-order marks) or line and paragraph separators,
// and not made only of characters that show nothing (spaces, combining marks with no letter to
// sit on, the Hangul fillers, the blank braille pattern).
// Otherwise the sentence that says which rule it broke, beginning with what (for example
// "connection_id is longer than 128 bytes, the longest name this app keeps").
std::string StoredIDProblem(std::string_view what, std::string_view id);

// Empty when a credential value of this many bytes fits in kMaxCredentialValueBytes; otherwise
// "%s is longer than %d bytes, more than any key or secret this app takes" (what, the bound).
std::string CredentialValueProblem(std::string_view what, std::size_t bytes);

// A credential value with the name its refusal gives it.
struct NamedValue {
  std::string_view what;
  std::string_view value;
};
// The refusal of the first value CredentialValueProblem refuses, in the order given; empty when
// every value fits.
std::string CredentialValuesProblem(std::initializer_list<NamedValue> values);

// Whether a saved leverage's multiplier lies from kMinSavedLeverage to kMaxSavedLeverage (NaN
// does not).
bool SavedLeverageInRange(double multiplier);

}  // namespace zelvor::settingsbackup
