// A fresh temporary folder per test, removed with everything in it afterwards. Test-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"

namespace zelvor::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvor-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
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

}  // namespace zelvor::testing
