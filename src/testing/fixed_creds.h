// FixedCreds: a credential source that answers every connection with one configuration, for
// tests that build a connector straight over a fake venue. Free of test-framework code.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"

namespace zelvor::testing {

class FixedCreds final : public broker::CredentialSource {
 public:
  explicit FixedCreds(broker::ConnectionConfig cfg) : cfg_(std::move(cfg)) {}
  base::Result<broker::ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                             const std::string&) override {
    return cfg_;
  }

 private:
  broker::ConnectionConfig cfg_;
};

}  // namespace zelvor::testing
