/*
 * Joins two hand-written tables into the rows of the venue registry, and answers questions about
 * venue ids from those rows and from a few plain id lists. On first use theRegistry() walks kRows,
 * takes the markets from each row's position, and has applyFacts() add the naming and credential
 * columns and the ones computed by the classification functions. The result is kept behind a
 * static pointer as a vector in table order and a map for lookup. Classification, display names
 * and notices work from their own tables, which is what lets the first two run while the registry
 * is still being built.
 */
#include "broker/registry.h"

#include <algorithm>
#include <map>
#include <utility>

#include <utf8proc.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "broker/venue_hosts.h"

namespace zelvor::broker {
namespace {

// Naming, credential and form facts of one venue; the declaration rows take those columns
// from here.
struct venueFacts {
  std::string product;
  VenueCategory category;
  CredentialShape credentials;
  // The flags default to false, so an entry below names just the ones that are set. Designated
  // initialisers must follow the order of these members, which matters when a flag is added or
  // moved.
  bool needsRegion = false;
  bool takesQuoteCurrency = false;
  bool bracketOnly = false;
  bool quoteBalanceOnly = false;
  bool webCredentialed = false;
  bool armForm = false;
};

// Keyed by the same ids as kRows. A row whose id had no entry here would still be built, but with
// an empty product name, category and credential shape and with all these flags false. std::less<>
// lets a string_view be looked up without first making a string of it.
const std::map<BrokerType, venueFacts, std::less<>>& venueFactsByType() {
  // Allocated once and never deleted, so the reference stays usable while other static objects are
  // destroyed at exit. If several threads arrive together, one initialises the static and the
  // others wait.
  static const auto* facts = new std::map<BrokerType, venueFacts, std::less<>>{
      {"paper",
       {.product = "Paper (test the full flow safely)",
        .category = "simulated",
        .credentials = "none",
        .webCredentialed = true}},
      {"external_webhook",
       {.product = "Webhook forwarding",
        .category = "webhook",
        .credentials = "webhook",
        .webCredentialed = true}},
      {"ig",
       {.product = "IG (CFD / Forex)",
        .category = "cfd",
        .credentials = "login",
        .webCredentialed = true}},
      {"alpaca",
       {.product = "Alpaca (US Stocks)",
        .category = "equities",
        .credentials = "key_secret",
        .webCredentialed = true}},
      {"hydra",
       {.product = "Hydra",
        .category = "prop_firm",
        .credentials = "login",
        .bracketOnly = true,
        .webCredentialed = true,
        .armForm = true}},
      {"phemex",
       {.product = "Phemex",
        .category = "crypto",
        .credentials = "key_secret",
        .webCredentialed = true,
        .armForm = true}},
      {"kraken",
       {.product = "Kraken Futures",
        .category = "crypto",
        .credentials = "key_secret",
        .webCredentialed = true,
        .armForm = true}},
      {"binance",
       {.product = "Binance Futures",
        .category = "crypto",
        .credentials = "key_secret",
        .webCredentialed = true,
        .armForm = true}},
      {"bybit",
       {.product = "Bybit (USDT Perpetuals)",
        .category = "crypto",
        .credentials = "key_secret",
        .needsRegion = true}},
      {"okx",
       {.product = "OKX (USDT Perpetuals)",
        .category = "crypto",
        .credentials = "key_secret_passphrase"}},
      {"okx_inverse",
       {.product = "OKX Inverse (Coin-Margined Perpetuals)",
        .category = "crypto",
        .credentials = "key_secret_passphrase"}},
      {"okx_xperp",
       {.product = "OKX xPerp (Long-Dated Futures)",
        .category = "crypto",
        .credentials = "key_secret_passphrase"}},
      {"kucoin",
       {.product = "KuCoin Futures", .category = "crypto", .credentials = "key_secret_passphrase"}},
      {"mexc",
       {.product = "MEXC (USDT-M Futures)", .category = "crypto", .credentials = "key_secret"}},
      {"mexc_spot", {.product = "MEXC Spot", .category = "crypto", .credentials = "key_secret"}},
      {"kraken_spot",
       {.product = "Kraken Spot & Margin",
        .category = "crypto",
        .credentials = "key_secret",
        .webCredentialed = true,
        .armForm = true}},
      {"bybit_spot",
       {.product = "Bybit Spot & Margin",
        .category = "crypto",
        .credentials = "key_secret",
        .needsRegion = true}},
      {"okx_spot",
       {.product = "OKX Spot & Margin",
        .category = "crypto",
        .credentials = "key_secret_passphrase",
        .takesQuoteCurrency = true,
        .quoteBalanceOnly = true}},
      {"binance_spot",
       {.product = "Binance Spot & Margin",
        .category = "crypto",
        .credentials = "key_secret",
        .quoteBalanceOnly = true,
        .armForm = true}},
      {"kucoin_spot",
       {.product = "KuCoin Spot & Margin",
        .category = "crypto",
        .credentials = "key_secret_passphrase",
        .quoteBalanceOnly = true}},
      {"deribit",
       {.product = "Deribit (Options)",
        .category = "crypto",
        .credentials = "oauth_client",
        .webCredentialed = true}},
  };
  return *facts;
}

// The columns written in the registry table itself; markets are given in build().
struct tableRow {
  // The entries of kRows fill these members by position, and integerOnly, byokOnly and
  // accountScoped are all bool, so two swapped values would compile without complaint.
  const char* type;
  const char* marketSelection;
  const char* leverageScope;
  const char* leverageApply;
  bool integerOnly;
  const char* perPair;
  // Set on six rows: okx_inverse, okx_xperp, mexc_spot, bybit_spot, okx_spot and kucoin_spot.
  // ServerSideRoutable() excludes the same six ids through a list of its own, so a change to one
  // has to be weighed against the other.
  bool byokOnly;
  // Set on the two rows whose leverageScope is "per_account", bybit_spot and okx_spot.
  bool accountScoped;
  double maxLeverage;
};

// The order is part of the data, because marketsOfRow() derives the markets from the row number. A
// row inserted before mexc_spot would become row 15 and get {"spot"}, mexc_spot would move to 16
// and gain "margin", and deribit would move to 22 and lose its markets. Adding or moving a row
// therefore means adjusting the ranges there as well.
constexpr tableRow kRows[] = {
    {"paper", "per_connection", "none", "none", false, "", false, false, 0},
    {"external_webhook", "per_connection", "none", "none", false, "", false, false, 0},
    {"ig", "per_connection", "none", "none", false, "", false, false, 0},
    {"alpaca", "per_connection", "none", "none", false, "", false, false, 0},
    {"hydra", "per_connection", "none", "none", false, "", false, false, 0},
    {"phemex", "per_connection", "per_symbol", "venue", false, "", false, false, 125},
    {"kraken", "per_connection", "per_symbol", "venue", false, "", false, false, 0},
    {"binance", "per_connection", "per_symbol", "venue", true, "", false, false, 0},
    {"bybit", "per_connection", "per_symbol", "venue", false, "", false, false, 125},
    {"okx", "per_connection", "per_symbol", "venue", true, "", false, false, 100},
    {"okx_inverse", "per_connection", "per_symbol", "venue", true, "", true, false, 100},
    {"okx_xperp", "per_connection", "per_symbol", "venue", true, "", true, false, 50},
    {"kucoin", "per_connection", "per_order", "order_config", false, "", false, false, 125},
    {"mexc", "per_connection", "per_order", "order_config", true, "", false, false, 125},
    {"mexc_spot", "per_connection", "none", "none", false, "", true, false, 0},
    {"kraken_spot", "per_connection", "per_order", "order_config", false, "kraken_asset_pairs",
     false, false, 0},
    {"bybit_spot", "per_connection", "per_account", "order_config", false, "bybit_margin_trading",
     true, true, 0},
    {"okx_spot", "per_connection", "per_account", "order_config", false, "", true, true, 0},
    {"binance_spot", "per_connection", "none", "none", false, "", false, false, 0},
    {"kucoin_spot", "per_connection", "none", "none", false, "", true, false, 0},
    {"deribit", "per_signal", "none", "none", false, "", false, false, 0},
};

// For example, binance is the eighth row and gets {"futures"}, while binance_spot is the
// nineteenth and gets {"spot", "margin"}.
std::vector<Market> marketsOfRow(std::size_t row) {  // row: 1-based, as in the registry table
  if (row >= 6 && row <= 14) return {"futures"};
  if (row == 15) return {"spot"};
  if (row >= 16 && row <= 20) return {"spot", "margin"};
  if (row == 21) return {"options", "futures"};
  // Rows 1 to 5 (paper, external_webhook, ig, alpaca and hydra) end here with no markets, and so
  // would any number past 21.
  return {};
}

// Compares the whole id, case included, with one element after another. List can be an array or an
// initializer_list, since std::begin and std::end accept both.
template <class List>
bool oneOf(std::string_view type, const List& ids) {
  return std::find(std::begin(ids), std::end(ids), type) != std::end(ids);
}
// A braced list such as {"okx", "mexc"} has no type from which the template could deduce List, so
// calls written that way need this overload.
bool oneOf(std::string_view type, std::initializer_list<std::string_view> ids) {
  // The explicit template argument selects the template above; a plain oneOf(type, ids) would
  // choose this overload again and recurse without end.
  return oneOf<std::initializer_list<std::string_view>>(type, ids);
}

// Both members hold full copies of the rows: the vector gives Declarations() the table order, the
// map gives lookup by id. Nothing keeps them in step after theRegistry() has filled them, so
// neither may be changed later.
struct registry {
  std::vector<VenueDeclaration> declarations;
  std::map<BrokerType, VenueDeclaration, std::less<>> declarationByType;
};

// Completes a row from its Type, which must be set before the call. The functions called here must
// not ask theRegistry() for anything, directly or through a helper, because they run inside the
// initialisation of its static and would enter it a second time.
VenueDeclaration applyFacts(VenueDeclaration d) {
  d.DisplayName = VenueDisplayName(d.Type);
  const auto& facts = venueFactsByType();
  venueFacts f;
  if (auto it = facts.find(d.Type); it != facts.end()) f = it->second;
  d.ProductName = f.product;
  d.Category = f.category;
  d.CredentialShape = f.credentials;
  d.NeedsRegion = f.needsRegion;
  d.TakesQuoteCurrency = f.takesQuoteCurrency;
  d.BracketOnly = f.bracketOnly;
  d.QuoteBalanceOnly = f.quoteBalanceOnly;
  d.WebCredentialed = f.webCredentialed;
  d.ArmForm = f.armForm;
  // From here on the columns store the answers of the public functions, so a row and a direct call
  // with its id agree by construction.
  d.IsLive = IsLive(d.Type);
  d.CryptoSync = IsCrypto(d.Type);
  // Wider than CryptoSync on purpose of the second test: deribit and okx_spot are outside the sync
  // group but have the crypto category, so they get an account book. The first test is needed for
  // hydra, which is in the group although its category is "prop_firm".
  d.HasAccountBook = IsCrypto(d.Type) || f.category == kCategoryCrypto;
  d.ServerSide = ServerSideRoutable(d.Type);
  d.SupportsTestnet = VenueSupportsTestnet(d.Type);
  return d;
}

const registry& theRegistry() {
  // The lambda runs once, on the first call. The pointer is published only when both containers
  // are complete, so readers need no lock as long as nobody writes afterwards.
  static const registry* reg = [] {
    auto* r = new registry();
    std::size_t n = 0;
    for (const tableRow& row : kRows) {
      // Incremented before use, so the first row is number 1, as marketsOfRow() expects.
      ++n;
      VenueDeclaration d;
      d.Type = row.type;
      d.Markets = marketsOfRow(n);
      d.MarketSelection = row.marketSelection;
      d.LeverageScope = row.leverageScope;
      d.LeverageApply = row.leverageApply;
      d.IntegerOnly = row.integerOnly;
      d.PerPair = row.perPair;
      d.ByokOnly = row.byokOnly;
      d.AccountScoped = row.accountScoped;
      d.MaxLeverage = row.maxLeverage;
      r->declarations.push_back(applyFacts(std::move(d)));
    }
    // emplace keeps the first of two equal keys, whereas the vector would hold both rows, so the
    // ids in kRows have to be unique.
    for (const auto& d : r->declarations) r->declarationByType.emplace(d.Type, d);
    return r;
  }();
  return *reg;
}

// Go's unicode.IsSpace.
bool isSpaceRune(char32_t r) {
  // The values are code points, not bytes, so text must be decoded before it is tested here. In
  // UTF-8 the byte 0xA0 also occurs inside other characters, such as the second byte of "à".
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of typographic spaces from U+2000 to U+200A. The zero-width space U+200B
      // lies just outside it and is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Go's strings.TrimSpace and strings.ToLower in one pass, Unicode-aware as Go is, so that an
// id pasted with a non-breaking space still parses.
std::string trimLower(std::string_view s) {
  // Each code point is kept with the bytes it came from, so both ends can be trimmed by character
  // and an undecodable byte can be copied back. The views point into s, which outlives them within
  // this call.
  std::vector<std::pair<char32_t, std::string_view>> runes;
  for (std::size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    runes.emplace_back(d.rune, s.substr(i, d.width));
    // The loop ends only because a decode of non-empty input reports a width of at least 1, for an
    // invalid byte too.
    i += d.width;
  }
  // Text made up entirely of white space leaves begin equal to end, and the result is then the
  // empty string.
  std::size_t begin = 0, end = runes.size();
  while (begin < end && isSpaceRune(runes[begin].first)) ++begin;
  while (end > begin && isSpaceRune(runes[end - 1].first)) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const auto& [r, bytes] = runes[i];
    if (r < 0x80) {
      // ASCII needs no library call: 'K' is 75, and adding 32 gives 107, which is 'k'.
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    } else if (r == base::utf8::kRuneError && bytes.size() == 1) {
      // The one-byte length separates a failed decode from a properly encoded replacement
      // character, which takes three bytes and goes through the branch below.
      out += bytes;  // invalid byte: kept as it is; it can match no id anyway
    } else {
      base::utf8::AppendRune(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
  }
  return out;
}

// The first rune upper-cased (Unicode), the rest unchanged.
std::string upperFirst(std::string_view part) {
  auto d = base::utf8::DecodeRune(part);
  // Text that does not begin with a decodable character comes back unchanged, and the width test
  // also covers a zero width.
  if (d.rune == base::utf8::kRuneError && d.width <= 1) return std::string(part);
  std::string out;
  base::utf8::AppendRune(
      out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.rune))));
  // The rest starts after the width of the original character, since its upper-case form may take
  // a different number of bytes.
  out += part.substr(d.width);
  return out;
}

// Holds one notice for each live id without a testnet, fourteen in all. Hosts are filled in from
// constants, so the number and order of the %s in a text must match the arguments after it.
const std::map<std::string, std::string, std::less<>>& sandboxNotices() {
  static const auto* notices = new std::map<std::string, std::string, std::less<>>{
      {"okx",
       "OKX's own demo trading mode is not yet available on this platform. Every OKX order "
       "executes against real funds."},
      {"mexc",
       base::Sprintf("MEXC has no futures sandbox: there is no testnet host to point at. Every "
                     "order executes against real funds on %s, and MEXC trades in whole contracts "
                     "(0.0001 BTC each on BTC_USDT). Futures order placement also requires a "
                     "KYC-verified account.",
                     kMexcFuturesHost)},
      {"bybit",
       base::Sprintf("Bybit runs a testnet, but this platform cannot use it: the EU sandbox lists "
                     "no perpetual contracts at all and the global sandbox rejects EU API keys. "
                     "Every Bybit order here executes against real funds on %s or %s, whichever "
                     "host your key belongs to.",
                     kBybitEUHost, kBybitGlobalHost)},
      {"hydra",
       "Hydra has no sandbox and no testnet. Every order executes against real funds on your live "
       "Hydra account."},
      {"kraken",
       base::Sprintf("Kraken retired its futures demo environment (%s) in September 2026, so every "
                     "Kraken Futures connection now executes against real funds on %s.",
                     kKrakenFuturesDemoHost, kKrakenFuturesHost)},
      {"kucoin",
       base::Sprintf("KuCoin has no futures sandbox: both of its sandbox hosts were shut down. "
                     "Every order executes against real funds on %s, and KuCoin trades in whole "
                     "contracts (0.001 BTC each on XBTUSDTM).",
                     kKuCoinFuturesHost)},
      {"okx_spot",
       "OKX's own demo trading mode is not yet available on this platform. Every OKX Spot & "
       "Margin order executes against real funds, and a margin order borrows against your "
       "balance."},
      {"mexc_spot",
       base::Sprintf("MEXC Spot has no sandbox and no testnet, and MEXC offers no margin through "
                     "its API. Every order executes against real funds on %s.",
                     kMexcSpotHost)},
      {"okx_xperp",
       "OKX's own demo trading mode is not yet available on this platform. Every OKX xPerp order "
       "executes against real funds on a long-dated futures contract (e.g. BTC-USD_UM_XPERP), "
       "margined in USDC, isolated mode only."},
      {"bybit_spot",
       base::Sprintf("Bybit Spot has no sandbox for this platform's accounts: the EU entity's "
                     "derivatives sandbox lists no instruments at all, and spot trading has no "
                     "separate testnet on either host. Every Bybit Spot order executes against "
                     "real funds on %s or %s, whichever host your key belongs to.",
                     kBybitEUHost, kBybitGlobalHost)},
      {"kraken_spot",
       base::Sprintf("Kraken Spot & Margin has no sandbox and no testnet. Every order executes "
                     "against real funds on %s, and margin orders borrow against your balance.",
                     kKrakenSpotHost)},
      {"kucoin_spot",
       base::Sprintf("KuCoin Spot & Margin has no sandbox: it was never even offered a testnet "
                     "host. Every order executes against real funds on %s, and a margin order "
                     "borrows against your balance.",
                     kKuCoinSpotHost)},
      {"okx_inverse",
       "OKX's own demo trading mode is not yet available on this platform. Every OKX Inverse "
       "order executes against real funds, margined and settled in the contract's own coin (BTC "
       "for BTC-USD-SWAP), not USDT."},
      {"binance_spot",
       base::Sprintf("Binance Spot has a testnet host for plain orders, but it does not support "
                     "cross margin, so this platform treats both modes as mainnet-only. Every "
                     "order executes against real funds on %s, and a margin order borrows against "
                     "your balance.",
                     kBinanceSpotHost)},
  };
  return *notices;
}

// Each id of kRows except paper and external_webhook. A new live venue has to be added here by
// hand; left out, its row would say it is not live and not routable server-side, and
// SandboxlessReason() would give no warning for it.
constexpr std::string_view kLiveIDs[] = {"ig",           "alpaca",      "hydra",      "phemex",
                                         "kraken",       "binance",     "bybit",      "okx",
                                         "okx_inverse",  "okx_xperp",   "kucoin",     "mexc",
                                         "mexc_spot",    "kraken_spot", "bybit_spot", "okx_spot",
                                         "binance_spot", "kucoin_spot", "deribit"};

// These are the ids of rows 6 to 14. FundingTicksUTC() and LeverageClampVenue() share the list, so
// adding an id changes both answers at once, and ManualLeverageSupported() with them.
constexpr std::string_view kFundingVenues[] = {
    "okx", "okx_inverse", "okx_xperp", "mexc", "bybit", "kraken", "kucoin", "phemex", "binance"};

}  // namespace

BrokerType ParseBrokerType(std::string_view text) {
  std::string id = trimLower(text);
  // Tested after trimming and lower-casing, so " External_Webhook " is refused as well. The id
  // does have a row, so the lookup below would otherwise accept it.
  if (id == "external_webhook") return {};
  if (theRegistry().declarationByType.contains(id)) return id;
  return {};
}

std::optional<VenueDeclaration> Declaration(std::string_view type) {
  const auto& byType = theRegistry().declarationByType;
  auto it = byType.find(type);
  if (it == byType.end()) return std::nullopt;
  return it->second;
}

base::Result<VenueDeclaration> RequireDeclaration(std::string_view type) {
  // Moves the row out of the local optional, which already holds a copy, instead of copying it a
  // second time.
  if (auto d = Declaration(type)) return *std::move(d);
  return base::Unexpected(
      base::Wrapped(base::Sprintf("unknown broker type: %s", type), {ErrUnknownBrokerType}));
}

std::vector<VenueDeclaration> Declarations() { return theRegistry().declarations; }

bool IsLive(std::string_view type) { return oneOf(type, kLiveIDs); }
bool IsLiveString(std::string_view type) { return IsLive(type); }

// Membership is listed, not derived from the category: seven ids with the crypto category are
// absent (okx_inverse, okx_xperp, mexc_spot, bybit_spot, okx_spot, kucoin_spot and deribit), while
// hydra is present.
bool IsCrypto(std::string_view type) {
  return oneOf(type, {"okx", "mexc", "bybit", "hydra", "kraken", "kucoin", "phemex", "binance",
                      "kraken_spot", "binance_spot"});
}
bool IsCryptoString(std::string_view type) { return IsCrypto(type); }

bool ServerSideRoutable(std::string_view type) {
  // Written as an exclusion, so an id added to kLiveIDs becomes routable unless it is also named
  // here.
  return IsLive(type) && !oneOf(type, {"bybit_spot", "mexc_spot", "okx_spot", "kucoin_spot",
                                       "okx_inverse", "okx_xperp"});
}

bool VenueSupportsTestnet(std::string_view type) {
  // Includes paper, which is not live, so a true answer does not by itself mean a live venue.
  return oneOf(type, {"paper", "ig", "alpaca", "phemex", "binance", "deribit"});
}

CredentialShape CredentialShapeFor(std::string_view type) {
  const auto& facts = venueFactsByType();
  auto it = facts.find(type);
  // The empty shape for an unknown id differs from "none", which is the shape paper really has.
  return it == facts.end() ? CredentialShape() : it->second.credentials;
}

std::vector<int> FundingTicksUTC(std::string_view type) {
  if (oneOf(type, kFundingVenues)) return {0, 8, 16};
  return {};
}

bool LeverageClampVenue(std::string_view type) { return oneOf(type, kFundingVenues); }

bool RestingStopReservesCoins(std::string_view type) {
  // Binance spot documents that an open order, a STOP_LOSS not yet triggered included, locks
  // the balance it would sell. Kraken spot's documentation does not say so of an untriggered
  // stop-loss, and nothing may rest on it being so.
  return type == "binance_spot";
}

bool ManualLeverageSupported(const ConnectorCapabilities& caps, std::string_view type) {
  // Both conditions count: binance_spot is refused even when the connector reports leverage, and
  // binance is refused when it does not.
  return caps.SupportsLeverage && LeverageClampVenue(type);
}

std::string VenueDisplayName(std::string_view type) {
  // Lists the ids whose name the general rule would get wrong: okx_xperp would come out as "Okx
  // Xperp" and kraken as plain "Kraken".
  static const auto* fixed = new std::map<std::string, std::string, std::less<>>{
      {"ig", "IG"},
      {"okx", "OKX"},
      {"mexc", "MEXC"},
      {"kraken", "Kraken Futures"},
      {"kucoin", "KuCoin"},
      {"okx_spot", "OKX Spot"},
      {"mexc_spot", "MEXC Spot"},
      {"okx_xperp", "OKX xPerp"},
      {"kraken_spot", "Kraken Spot"},
      {"kucoin_spot", "KuCoin Spot"},
      {"okx_inverse", "OKX Inverse"},
      {"external_webhook", "Webhook"},
  };
  if (auto it = fixed->find(type); it != fixed->end()) return it->second;
  std::vector<std::string> parts = base::Split(type, "_");
  // Empty parts are left in place, so Join still puts a blank on each side of them: "a__b" becomes
  // "A  B" with two blanks.
  for (auto& p : parts) {
    if (!p.empty()) p = upperFirst(p);
  }
  return base::Join(parts, " ");
}

std::string SandboxlessReason(std::string_view type) {
  // An unknown id is not live and stops here with an empty result, before the general sentence
  // below could make a claim about it.
  if (!IsLive(type) || VenueSupportsTestnet(type)) return {};
  const auto& notices = sandboxNotices();
  if (auto it = notices.find(type); it != notices.end()) return it->second;
  // Reached by a live id that has neither a testnet nor an entry in the notices; none of the
  // present ids is in that position.
  return VenueDisplayName(type) + " has no sandbox and no testnet. Every order executes against " +
         "real funds.";
}

}  // namespace zelvor::broker
