/*
 * Makes signing keys, order number texts and the fill read-back's lookup for the Kraken
 * connectors, cutting sizes as text so that binary rounding cannot raise them.
 */
#include "broker/kraken/common.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/codec.h"
#include "base/strconv.h"

namespace zelvor::broker::kraken {

std::string krakenSigningKey(std::string_view secret) {
  auto key = base::base64::StdEncoding.DecodeString(secret);
  if (key) return *key;
  const auto* bad = base::As<base::base64::CorruptInputError>(key.error());
  if (bad == nullptr) return "";
  // Four base64 characters hold three bytes, so the cut falls back to a whole group: damage at
  // offset 10 keeps 10 / 4 * 4 = 8 characters, 6 bytes.
  std::size_t whole = static_cast<std::size_t>(bad->offset) / 4 * 4;
  auto prefix = base::base64::StdEncoding.DecodeString(secret.substr(0, whole));
  return prefix ? *prefix : std::string();
}

std::string truncateDecimals(std::string_view text, int digits) {
  std::string_view body = text;
  const bool negative = body.starts_with('-');
  if (negative) body.remove_prefix(1);
  std::string whole(body), frac;
  if (std::size_t dot = body.find('.'); dot != std::string_view::npos) {
    whole = std::string(body.substr(0, dot));
    frac = std::string(body.substr(dot + 1));
  }
  std::string out = negative ? "-" + whole : whole;
  if (digits <= 0) return out;
  // No venue sizes in more decimals than this; a larger precision, which only a damaged
  // instrument list gives, must not make a text of that many digits.
  frac.resize(static_cast<std::size_t>(std::min(digits, kMaxTruncateDecimals)), '0');
  // With 2 digits "1.239" becomes "1.23" and "5" becomes "5.00".
  return out + "." + frac;
}

std::string truncateDecimals(double v, int digits) {
  return truncateDecimals(base::FormatFloat(v, 'f', -1, 64), digits);
}

std::string formatKrakenNumber(double v) {
  std::string s = base::FormatFloat(v, 'f', -1, 64);
  // Without a point the zeros are part of the number: stripping them would turn 100 into 1.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

OrderStatusLookup krakenOrderStatusLookup(BrokerConnector& connector) {
  return [&connector](const base::Context& ctx,
                      const std::string& id) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = connector.GetOrderStatus(ctx, id);
    // An order that is not found arrives as an error too, so this lookup never returns an empty
    // optional.
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
}

}  // namespace zelvor::broker::kraken
