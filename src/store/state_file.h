// Helpers shared by the store's state files (internal to the module). The functions are
// thread-safe; a RowTexts is guarded by its owner's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelvor::store::internal {

// State files hold the user's data and nothing of anyone else's.
inline constexpr unsigned kStateFileMode = 0600;

// Moves an unreadable state file aside, to the path followed by ".corrupt." and the program
// clock's Unix nanoseconds, by a rename in the same folder; never over an existing file.
// Returns the new name.
base::Result<std::string> MoveAside(const std::string& path);

// Writes data, the parts of a state file that could not be read, beside it under a name
// MoveAside would pick, and leaves the file itself alone: its readable rest is written back
// by its owner. Returns the new name.
base::Result<std::string> KeepAside(const std::string& path, std::string_view data);

// Writes a state file whole with the platform's atomic write (mode 0600).
base::Result<void> WriteStateFile(const std::string& path, std::string_view data);

// Writes a state file from the document its owner encoded while state, its hold of the lock that
// guards what the file holds, was held; state is let go first, so that no reader of the state
// (the user interface's among them) waits for the disk. The owner keeps its writes in the order
// of its changes with a second lock, taken before the state's by every change and held until its
// write has finished.
template <class Lock, class Doc>
base::Result<void> WriteStateFileReleasing(Lock& state, const std::string& path,
                                           const base::Result<Doc>& doc) {
  state.unlock();
  if (!doc) return base::Unexpected(doc.error());
  return WriteStateFile(path, *doc);
}

// True when the text, after leading white space, begins a JSON object.
bool LooksLikeObject(std::string_view text);

// The file of a list of rows, a compact JSON array, kept as one text per row so that a rewrite
// encodes only the rows added or changed since the last one and copies the others; the buffer
// of the bytes is reused as well. The owner tells it of every change to its rows, in step with
// the change; a row count that does not match encodes every row again.
//
// Not thread-safe: the owner's lock guards it.
template <class Row>
class RowTexts {
 public:
  // Rows were loaded: none is encoded yet.
  void Reset(std::size_t n) { texts_.assign(n, std::string()); }
  void Appended() { texts_.emplace_back(); }
  void Changed(std::size_t i) {
    if (i < texts_.size()) texts_[i].clear();
  }
  void DroppedFront(std::size_t n) {
    texts_.erase(texts_.begin(),
                 texts_.begin() + static_cast<std::ptrdiff_t>(std::min(n, texts_.size())));
  }

  // The bytes of json::Marshal(rows), valid until the next call; fails as it does.
  base::Result<std::string_view> Encode(const std::vector<Row>& rows) {
    if (texts_.size() != rows.size()) Reset(rows.size());
    std::size_t size = 2;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // An encoded row is never empty ("{}" at least), so empty means not encoded yet.
      if (texts_[i].empty()) {
        base::Result<std::string> text = base::json::Marshal(rows[i]);
        if (!text) return base::Unexpected(text.error());
        texts_[i] = std::move(*text);
      }
      size += texts_[i].size() + 1;
    }
    buf_.clear();
    buf_.reserve(size);
    buf_.push_back('[');
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i > 0) buf_.push_back(',');
      buf_.append(texts_[i]);
    }
    buf_.push_back(']');
    return std::string_view(buf_);
  }

 private:
  std::vector<std::string> texts_;  // row i's JSON text, or empty when not encoded yet
  std::string buf_;
};

}  // namespace zelvor::store::internal
