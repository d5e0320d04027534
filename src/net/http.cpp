#include "net/http.h"

#include "base/strings.h"

namespace zelvor::net {

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return true;
  }
  return false;
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

}  // namespace zelvor::net
