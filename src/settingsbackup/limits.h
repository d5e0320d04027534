// Bounds on what the user's settings may hold: the names stored in the vault (connection ids,
// agent names, the connection and symbol of a saved leverage) and how many connections and
// saved leverages there may be. The vault is rewritten whole, and copied into a rolling backup,
// after every settings change, so a name or a count without a bound would make every later
// change slower and every backup bigger; and an agent name is shown by every "/status".
// The control API's routes and the settings import check the same bounds.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvor::settingsbackup {

// The longest name kept, in bytes.
inline constexpr std::size_t kMaxStoredIDBytes = 128;
// How many connections' credentials the vault keeps.
inline constexpr std::size_t kMaxStoredConnections = 300;
// How many saved leverages the vault keeps.
inline constexpr std::size_t kMaxSavedLeverages = 500;

// Empty when id is a name the settings may keep: not blank, at most kMaxStoredIDBytes bytes of
// UTF-8 text without control characters, Unicode format characters (direction overrides and
// isolates, zero-width joiners and spaces, byte-order marks) or line and paragraph separators.
// Otherwise the sentence that says which rule it broke, beginning with what (for example
// "connection_id is longer than 128 bytes, the longest name this app keeps").
std::string StoredIDProblem(std::string_view what, std::string_view id);

}  // namespace zelvor::settingsbackup
