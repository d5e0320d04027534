// A fresh temporary folder per test, removed with everything in it afterwards. Test-only.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"

namespace zelvor::testing {

class TempDir {
 public:
  // A folder under the system's temporary folder, or under base (e.g. "/dev/shm").
  explicit TempDir(const std::string& base = std::filesystem::temp_directory_path().string()) {
    std::string tmpl = base + "/zelvor-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes raw bytes, bypassing the code under test.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Read(const std::string& name) const {
    return base::ReadFile(File(name)).value_or("<missing>");
  }
  // Names in the folder, sorted.
  std::vector<std::string> Names() const {
    return base::ListDir(path_).value_or(std::vector<std::string>{});
  }

 private:
  std::string path_;
};

// The id of a process that has ended (a child that exited at once and was reaped): what the
// files of a writer killed mid-write carry. -1 when no child could be started.
inline pid_t EndedProcessID() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) return -1;
  return child;
}

}  // namespace zelvor::testing
