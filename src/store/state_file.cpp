#include "store/state_file.h"

#include <cstdint>

#include "base/file.h"
#include "timeutil/timeutil.h"

namespace zelvor::store::internal {

namespace {

// A name beside path that no file holds yet: rename(2) and the atomic write replace their
// target silently, and a file kept aside earlier (a test clock, a clock set back) must not be
// the one that is lost.
std::string asideName(const std::string& path) {
  std::int64_t nanos = timeutil::Now().UnixNano();
  std::string target = path + ".corrupt." + std::to_string(nanos);
  while (base::FileExists(target)) {
    ++nanos;
    target = path + ".corrupt." + std::to_string(nanos);
  }
  return target;
}

}  // namespace

base::Result<std::string> MoveAside(const std::string& path) {
  std::string target = asideName(path);
  if (auto moved = base::RenameFile(path, target); !moved) {
    return base::Unexpected(moved.error());
  }
  return target;
}

base::Result<std::string> KeepAside(const std::string& path, std::string_view data) {
  std::string target = asideName(path);
  if (auto written = WriteStateFile(target, data); !written) {
    return base::Unexpected(written.error());
  }
  return target;
}

base::Result<void> WriteStateFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, kStateFileMode);
}

bool LooksLikeObject(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace zelvor::store::internal
