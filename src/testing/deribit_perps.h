// The user's opt-in to trading Deribit's perpetuals on testnet, which the program reads from its
// process environment: set for as long as a test holds it, and left as it was found.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace zelvor::testing {

class DeribitPerpetualsOptIn {
 public:
  DeribitPerpetualsOptIn() {
    if (const char* v = std::getenv(kName)) was_ = v;
    ::setenv(kName, "1", 1);
  }
  ~DeribitPerpetualsOptIn() {
    if (was_) {
      ::setenv(kName, was_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  DeribitPerpetualsOptIn(const DeribitPerpetualsOptIn&) = delete;
  DeribitPerpetualsOptIn& operator=(const DeribitPerpetualsOptIn&) = delete;

 private:
  static constexpr char kName[] = "ZELVOR_DERIBIT_PERPS_TESTNET";
  std::optional<std::string> was_;
};

}  // namespace zelvor::testing
