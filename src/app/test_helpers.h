// Helpers shared by the app tests: an environment from a map and a scratch folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "app/config.h"
#include "base/file.h"

namespace zelvor::app::testing {

inline EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "app-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace zelvor::app::testing
