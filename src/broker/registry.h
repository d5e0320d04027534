// The venue registry: one VenueDeclaration row for each of the 21 venue ids the program can
// trade (markets, how leverage is set, credential shape, naming, category, and whether it is
// live, in the crypto sync group, has an account book, routes server-side and offers a
// testnet), with the parser for venue ids typed by people or read from files, the
// classification functions used across the program, display names and the notice shown for
// live venues that offer no usable test environment.
//
// The classification functions compare exact ids (lower case, no blanks); callers holding
// free text pass it through ParseBrokerType first.
//
// Thread-safety: the registry is built once, on first use, and only read afterwards; every
// function may be called from any thread. Declaration hands out copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/types.h"

namespace zelvor::broker {

// Registry kinds: lower-case text values compared exactly.
using Market = std::string;
using MarketSelection = std::string;
using LeverageScope = std::string;
using LeverageApply = std::string;
using PerPairSource = std::string;
using VenueCategory = std::string;
using CredentialShape = std::string;

inline constexpr std::string_view kMarketFutures = "futures";
inline constexpr std::string_view kMarketSpot = "spot";
inline constexpr std::string_view kMarketMargin = "margin";
inline constexpr std::string_view kMarketOptions = "options";

inline constexpr std::string_view kMarketPerConnection = "per_connection";
inline constexpr std::string_view kMarketPerSignal = "per_signal";

inline constexpr std::string_view kLeverageScopeNone = "none";
inline constexpr std::string_view kLeverageScopePerSymbol = "per_symbol";
inline constexpr std::string_view kLeverageScopePerOrder = "per_order";
inline constexpr std::string_view kLeverageScopePerAccount = "per_account";

inline constexpr std::string_view kLeverageApplyNone = "none";
inline constexpr std::string_view kLeverageApplyVenue = "venue";
inline constexpr std::string_view kLeverageApplyOrderConfig = "order_config";

inline constexpr std::string_view kPerPairKrakenAssetPairs = "kraken_asset_pairs";
inline constexpr std::string_view kPerPairBybitMarginTrading = "bybit_margin_trading";

inline constexpr std::string_view kCategorySimulated = "simulated";
inline constexpr std::string_view kCategoryWebhook = "webhook";
inline constexpr std::string_view kCategoryCFD = "cfd";
inline constexpr std::string_view kCategoryEquities = "equities";
inline constexpr std::string_view kCategoryPropFirm = "prop_firm";
inline constexpr std::string_view kCategoryCrypto = "crypto";

inline constexpr std::string_view kCredentialsNone = "none";
inline constexpr std::string_view kCredentialsWebhook = "webhook";
inline constexpr std::string_view kCredentialsLogin = "login";
inline constexpr std::string_view kCredentialsKeySecret = "key_secret";
inline constexpr std::string_view kCredentialsKeySecretPassphrase = "key_secret_passphrase";
inline constexpr std::string_view kCredentialsOAuthClient = "oauth_client";

// One venue as the program knows it. The JSON key of each field is given beside it.
struct VenueDeclaration {
  BrokerType Type;                                    // "type"
  std::vector<Market> Markets;                        // "markets"
  ::zelvor::broker::MarketSelection MarketSelection;  // "market_selection"
  ::zelvor::broker::LeverageScope LeverageScope;      // "leverage_scope"
  ::zelvor::broker::LeverageApply LeverageApply;      // "leverage_apply"
  bool IntegerOnly = false;                           // "integer_only": whole leverage only
  PerPairSource PerPair;                              // "per_pair": per-pair limits source
  bool ByokOnly = false;                              // "byok_only"
  bool AccountScoped = false;                         // "account_scoped": whole-account lev.
  double MaxLeverage = 0;                             // "max_leverage": 0 is no ceiling
  std::string DisplayName;                            // "display_name"
  std::string ProductName;                            // "product_name"
  VenueCategory Category;                             // "category"
  ::zelvor::broker::CredentialShape CredentialShape;  // "credential_shape"
  bool NeedsRegion = false;                           // "needs_region"
  bool TakesQuoteCurrency = false;                    // "takes_quote_currency"
  bool BracketOnly = false;                           // "bracket_only"
  bool QuoteBalanceOnly = false;                      // "quote_balance_only"
  bool WebCredentialed = false;                       // "web_credentialed"
  bool ArmForm = false;                               // "arm_form"
  bool IsLive = false;                                // "is_live"
  bool CryptoSync = false;                            // "crypto_sync"
  bool HasAccountBook = false;                        // "has_account_book"
  bool ServerSide = false;                            // "server_side"
  bool SupportsTestnet = false;                       // "supports_testnet"

  bool operator==(const VenueDeclaration&) const = default;
};

// Trims surrounding white space and lower-cases the text, then matches it against every
// registry id except "external_webhook" (a webhook is never chosen by typing its id). Anything
// else gives the empty id.
BrokerType ParseBrokerType(std::string_view text);

// A copy of the row of that exact id; nothing for an id without a row.
std::optional<VenueDeclaration> Declaration(std::string_view type);

// The row of that exact id, or the failure "unknown broker type: <id>", which Is()
// ErrUnknownBrokerType.
inline const base::Error ErrUnknownBrokerType = base::NewError("unknown broker type");
base::Result<VenueDeclaration> RequireDeclaration(std::string_view type);

// Every row, in registry order (copies).
std::vector<VenueDeclaration> Declarations();

// Every id but "paper" and "external_webhook".
bool IsLive(std::string_view type);
bool IsLiveString(std::string_view type);
// The crypto sync group: the venues of the equity reports and the reconciliation.
bool IsCrypto(std::string_view type);
bool IsCryptoString(std::string_view type);
// Live venues whose orders can be routed server-side.
bool ServerSideRoutable(std::string_view type);
bool VenueSupportsTestnet(std::string_view type);
// Empty for an id the registry does not know.
CredentialShape CredentialShapeFor(std::string_view type);
// The UTC hours of the venue's funding settlements (0, 8, 16 for perpetual venues), empty for
// every other id.
std::vector<int> FundingTicksUTC(std::string_view type);
// Venues whose leverage the user's own limits may clamp at the venue.
bool LeverageClampVenue(std::string_view type);
// Venues documented to set aside the coins a resting sell stop would sell (Binance spot): there
// a stop and a sale of the same coins cannot both go through when the account holds no more than
// those coins, the one that comes second is refused.
bool RestingStopReservesCoins(std::string_view type);
// The connector reports leverage support and the venue is one that can be clamped.
bool ManualLeverageSupported(const ConnectorCapabilities& caps, std::string_view type);

// The venue's name for people ("Kraken Futures", "Binance Spot"); an id outside the table is
// split at "_" and each part capitalised.
std::string VenueDisplayName(std::string_view type);

// The warning shown beside a live connection whose venue offers no usable test environment;
// empty for simulated venues and venues with a testnet.
std::string SandboxlessReason(std::string_view type);

}  // namespace zelvor::broker
