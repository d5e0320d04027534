// Helpers shared by the store's state files (internal to the module). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::store::internal {

// State files hold the user's data and nothing of anyone else's.
inline constexpr unsigned kStateFileMode = 0600;

// Moves an unreadable state file aside, to the path followed by ".corrupt." and the program
// clock's Unix nanoseconds, by a rename in the same folder; never over an existing file.
// Returns the new name.
base::Result<std::string> MoveAside(const std::string& path);

// Writes a state file whole with the platform's atomic write (mode 0600).
base::Result<void> WriteStateFile(const std::string& path, std::string_view data);

// True when the text, after leading white space, begins a JSON object.
bool LooksLikeObject(std::string_view text);

}  // namespace zelvor::store::internal
