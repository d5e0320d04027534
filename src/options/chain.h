// The option chain of one currency as a venue lists it. Plain values.
#pragma once

#include <string>
#include <vector>

namespace zelvor::options {

struct Contract {
  std::string instrument_name;  // the venue's option instrument name
  double forward = 0;           // forward price of the contract's expiry; <= 0 when unknown
};

struct Chain {
  std::string currency;
  std::vector<Contract> contracts;
};

}  // namespace zelvor::options
