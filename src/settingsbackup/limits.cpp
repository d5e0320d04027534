#include "settingsbackup/limits.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zelvor::settingsbackup {

std::string StoredIDProblem(std::string_view what, std::string_view id) {
  if (base::TrimSpace(id).empty()) return base::Sprintf("%s is empty", what);
  if (id.size() > kMaxStoredIDBytes) {
    return base::Sprintf("%s is longer than %d bytes, the longest name this app keeps", what,
                         kMaxStoredIDBytes);
  }
  if (!base::utf8::Valid(id)) return base::Sprintf("%s is not UTF-8 text", what);
  for (std::size_t i = 0; i < id.size();) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(id.substr(i));
    // C0 and C1 controls and DEL: line breaks and terminal escapes would forge log lines and
    // garble every view that shows the name.
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f)) {
      return base::Sprintf("%s holds a control character; a name must be printable text", what);
    }
    i += d.width;
  }
  return "";
}

}  // namespace zelvor::settingsbackup
