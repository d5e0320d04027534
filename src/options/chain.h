// The options chain of one underlying as a venue lists it: the record the Deribit connector and
// its simulator fill from the book summaries, annotate once with forward deltas and hand out,
// and the few questions the options features ask of it (which expiries it lists, the contracts
// of one expiry, how far a contract is from the money).
//
// Units: prices, forwards and strikes in USD per coin of the underlying, MarkIV in percent
// (55 for 55 %), MarkPrice in coin per contract.
//
// Thread-safety: plain values. ComputeDeltas rewrites the chain in place, so a chain that
// several readers share is annotated once, before it is shared; the const operations may then
// run on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace zelvor::options {

// One option contract of a chain.
struct Contract {
  std::string InstrumentName;  // trimmed and upper-cased, e.g. BTC-7MAR25-90000-P
  std::string Currency;        // the underlying, from the name
  std::string Expiry;          // the expiry label: the date part of the name, e.g. 7MAR25
  base::Time ExpiresAt;        // the expiry instant, UTC
  double Strike = 0;
  bool IsCall = false;
  double Forward = 0;    // the underlying price the venue reports for this contract; <= 0 unknown
  double MarkIV = 0;     // percent
  double MarkPrice = 0;  // coin per contract
  double OpenInterest = 0;
  double Volume24h = 0;
  double Delta = 0;         // forward delta in [-1, 1], set by Chain::ComputeDeltas
  double DaysToExpiry = 0;  // fractional days from the annotation time, set likewise

  // How far from the money the contract is, whatever its right.
  double AbsDelta() const;
};

// One options chain of one underlying.
struct Chain {
  std::string Currency;  // "BTC" or "ETH"
  // The underlying index price where the source knows it (the simulator puts its forward
  // here). Nothing reads it: every figure is priced off each contract's own Forward.
  double IndexPice = 0;
  base::Time FetchedAt;             // program clock
  std::vector<Contract> Contracts;  // in the order the source listed them

  // Sets Delta and DaysToExpiry of every contract as of now and drops the contracts that
  // cannot be traded on them: those at or past their expiry and those whose delta cannot be
  // computed (no usable forward or strike). A contract without volatility keeps its intrinsic
  // delta. The order is kept and the list's storage reused; the result may be empty.
  void ComputeDeltas(base::Time now);

  // The distinct expiry labels, earliest expiry first. A label listed with different expiry
  // times is placed by its last contract; labels sharing one time keep no promised order.
  std::vector<std::string> Expiries() const;

  // Copies of the contracts whose label equals expiry exactly (case and blanks count), in
  // chain order.
  std::vector<Contract> FilterByExpiry(std::string_view expiry) const;
};

}  // namespace zelvor::options
