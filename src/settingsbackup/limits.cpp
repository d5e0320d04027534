#include "settingsbackup/limits.h"

#include <utf8proc.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zelvor::settingsbackup {
namespace {

// Characters that draw as nothing though Unicode counts them as letters or symbols: the Hangul
// fillers and the blank braille pattern.
bool blankLooking(char32_t rune) {
  return rune == 0x115F || rune == 0x1160 || rune == 0x3164 || rune == 0xFFA0 || rune == 0x2800;
}

// Whether the name (valid UTF-8) draws nothing a reader could tell apart: only spaces, marks
// with no letter to sit on, and blank-looking characters. Such a name reads as empty in every
// view, or as any other name.
bool showsNothing(std::string_view id) {
  for (std::size_t i = 0; i < id.size();) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(id.substr(i));
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(d.rune));
    const bool blank = category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_MN ||
                       category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME ||
                       d.rune == ' ' || blankLooking(static_cast<char32_t>(d.rune));
    if (!blank) return false;
    i += d.width;
  }
  return true;
}

}  // namespace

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
    // Format characters draw nothing or reorder what follows them: a direction override or an
    // isolate makes one name display as another, a zero-width joiner makes a name look empty or
    // like a shorter one. Line and paragraph separators break the line that shows the name.
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(d.rune));
    if (category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL ||
        category == UTF8PROC_CATEGORY_ZP) {
      return base::Sprintf(
          "%s holds an invisible formatting character or a line separator; a name must be "
          "printable text that reads as it is",
          what);
    }
    i += d.width;
  }
  if (showsNothing(id)) {
    return base::Sprintf(
        "%s is made only of blank or invisible characters; a name must show what it names", what);
  }
  return "";
}

std::string CredentialValueProblem(std::string_view what, std::size_t bytes) {
  if (bytes <= kMaxCredentialValueBytes) return "";
  return base::Sprintf("%s is longer than %d bytes, more than any key or secret this app takes",
                       what, kMaxCredentialValueBytes);
}

std::string CredentialValuesProblem(std::initializer_list<NamedValue> values) {
  for (const NamedValue& v : values) {
    if (std::string problem = CredentialValueProblem(v.what, v.value.size()); !problem.empty()) {
      return problem;
    }
  }
  return "";
}

bool SavedLeverageInRange(double multiplier) {
  return multiplier >= kMinSavedLeverage && multiplier <= kMaxSavedLeverage;
}

}  // namespace zelvor::settingsbackup
