/*
 * Checks option orders, derives balance figures, tests whether a connection has the credentials
 * its broker type needs, and turns text into a number. The order, balance and connection methods
 * only read their own object's fields and change nothing. Bad orders come back as an error result,
 * while unparsable text quietly becomes 0.
 */
#include "broker/types.h"

#include <cctype>

#include "base/format.h"
#include "base/strconv.h"

namespace zelvor::broker {

bool OrderRequest::IsOptions() const { return OptionType == "call" || OptionType == "put"; }

base::Result<void> OrderRequest::ValidateOptions() const {
  if (IsOptions()) {
    // The presence test must come first, since dereferencing an empty optional is undefined.
    if (!Strike || *Strike <= 0) {
      return base::Unexpected(
          base::Errorf("options order for %s requires a positive strike", Symbol));
    }
    if (!ExpiryDate || ExpiryDate->IsZero()) {
      return base::Unexpected(base::Errorf("options order for %s requires an expiry date", Symbol));
    }
    // A sell passes only when it is marked reduce-only; buys skip this check.
    if (Side == kSell && !ReduceOnly) {
      return base::Unexpected(base::Errorf(
          "selling %s to OPEN is writing an option: unbounded risk, and v1 supports long "
          "single-leg only",
          Symbol));
    }
    return {};
  }
  // Any OptionType other than exact lowercase "call" or "put" lands here, so "Call" with a strike
  // is refused.
  if (Strike || ExpiryDate) {
    return base::Unexpected(base::NewError(
        "order carries option fields (strike/expiry) without an option_type; refusing rather "
        "than placing it as a plain order"));
  }
  return {};
}

// With TotalBalance 1000 and UnrealizedPnL -50, mark-to-market gives 1000 because the loss is
// already included; other shapes give 950.
double AccountBalance::Equity() const {
  if (Shape == kShapeMarkToMarket) return TotalBalance;
  return TotalBalance + UnrealizedPnL;
}

// The same figures give 1050 for mark-to-market and 1000 otherwise.
double AccountBalance::ClosedBalance() const {
  if (Shape == kShapeMarkToMarket) return TotalBalance - UnrealizedPnL;
  return TotalBalance;
}

bool ConnectionConfig::HasCredentials() const {
  const std::string& t = BrokerType;
  if (t == "ig" || t == "hydra") return !Username.empty() && !Password.empty();
  if (t == "okx" || t == "okx_spot" || t == "okx_inverse" || t == "okx_xperp" || t == "kucoin" ||
      t == "kucoin_spot") {
    return !APIKey.empty() && !APISecret.empty() && !Passphrase.empty();
  }
  if (t == "alpaca" || t == "phemex" || t == "kraken" || t == "binance" || t == "deribit" ||
      t == "bybit" || t == "mexc" || t == "mexc_spot" || t == "bybit_spot" || t == "kraken_spot" ||
      t == "binance_spot") {
    return !APIKey.empty() && !APISecret.empty();
  }
  if (t == "external_webhook") return !WebhookURL.empty();
  if (t == "paper") return true;
  // An unlisted broker type counts as lacking credentials, whatever fields are filled.
  return false;
}

double parseFloat(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Take the number's token greedily, as a formatted scan does, then read it whole: a token
  // that is not a number (such as "1e" or "-") reads as 0.
  const std::size_t start = i;
  // Captures i by reference, so each call advances the shared position; matching no digits is
  // fine, which lets ".5" through.
  auto digits = [&] {
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    digits();
  }
  auto v = base::ParseFloat(text.substr(start, i - start));
  // Callers cannot tell this 0 from a real zero.
  if (!v) return 0;
  return *v;
}

}  // namespace zelvor::broker
