// What the four OKX connectors (USDT swaps, inverse swaps, spot, xperp) share: the held
// credentials and settings, the request path, and the venue calls in which they differ only by
// their failure prefix, their instrument and their sizing. Each connector derives from
// OKXConnectorCore and keeps only what is its own.
//
// An order is sent once and never resent, even when its answer is lost. Credentials are held as
// given and never appear in a log line or a failure text.
//
// Thread-safety: the core's fields are set at construction (and by the connector's options)
// and never change after, so the calls here may run from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/okx/rest.h"
#include "broker/okx/rows.h"
#include "broker/types.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// Used when a connection names no base URL.
inline constexpr std::string_view kOKXDefaultURL = "https://www.okx.com";

// Refuses a blank key or secret, then a blank passphrase, in the prefix's words.
base::Result<void> okxRequireCredentials(std::string_view apiKey, std::string_view apiSecret,
                                         std::string_view passphrase, std::string_view prefix);

// The refusal of a call that needs the instrument: "<prefix>: <method> needs the instrument
// (OKX <how> by instId + ordId); use <method>ForSymbol".
base::Error okxNeedsInstrument(std::string_view prefix, std::string_view method,
                               std::string_view how);

// Refuses an options order: "<prefix>: options orders are not supported on <where>".
base::Result<void> okxRefuseOptions(const OrderRequest& req, std::string_view prefix,
                                    std::string_view where = "this connector");

// Refuses an account in Long/Short (hedge) position mode, whose orders are not net-mode orders:
// "<prefix>: the account is in Long/Short (hedge) position mode; this connector places
// net-mode orders only<advice>".
base::Result<void> okxRefuseHedgeMode(const okxAccountConfig& config, std::string_view prefix,
                                      std::string_view advice = "");

// The account summary of a balance; the account id and broker type are the prefix.
AccountInfo okxAccountInfoFrom(const AccountBalance& b, std::string_view prefix,
                               std::string_view accountName, std::string positionMode,
                               std::string marginMode);

// The held position to close on symbol; a failed read is surely before any order is sent, and
// no position is nothing to reduce.
base::Result<Position> okxHeldForClose(base::Result<std::optional<Position>> pos,
                                       const std::string& symbol);
// The reduce-only market order that closes quantity (all of it when none is named) of held.
OrderRequest okxReduceOrder(const Position& held, const std::string& symbol,
                            std::optional<double> quantity);

// The first position whose symbol maps to the same key as symbol's; a symbol that does not map
// never matches.
template <class KeyFn>
std::optional<Position> okxPositionMatching(const std::vector<Position>& all,
                                            const std::string& symbol, KeyFn key) {
  auto want = key(symbol);
  if (!want) return std::nullopt;
  for (const Position& p : all) {
    auto k = key(p.Symbol);
    if (k && *k == *want) return p;
  }
  return std::nullopt;
}

// A derivative position row held in net mode: none when flat; a row that is not of the
// connector's kind (symbol empty, "<prefix>: position %q is not <kind>") or is held in hedge
// mode is refused. sizing gives the row's contract sizing; it runs before the size is read.
base::Result<std::optional<Position>> okxNetPositionFrom(
    const okxPosition& row, const std::optional<std::string>& symbol, std::string_view prefix,
    std::string_view kind, const std::function<base::Result<okxSizeFn>()>& sizing);

// An order body, keys in alphabetical order as the venue's own examples write a map: a limit
// order when px is set, "tgtCcy":"base_ccy" when baseCcy (a market buy otherwise counts "sz" in
// the quote currency).
std::string okxOrderBody(const OrderRequest& req, std::string_view instID,
                         const std::optional<std::string>& px, bool reduceOnly,
                         std::string_view side, std::string_view sz, std::string_view tdMode,
                         bool baseCcy = false);

// The limit price of an order through round (price, side), none for a market order; a limit
// order without a positive price is refused.
base::Result<std::optional<std::string>> okxLimitPrice(
    const OrderRequest& req, const okxOrderShape& shape, std::string_view prefix,
    const std::function<base::Result<std::string>(double price, std::string_view side)>& round);

// Builds the connector of an OKX connection: its decrypted credentials, then the factory's HTTP
// client, the demo flag and extra as options, given to build(key, secret, passphrase, base URL,
// options).
template <class Option, class Build>
base::Result<ConnectorPtr> okxCreateConnector(
    const ConnectorFactory& factory, const ConnectionConfig& cfg,
    Option (*withClient)(std::shared_ptr<const net::Client>), Option (*withDemo)(bool),
    std::vector<Option> extra, const Build& build) {
  auto creds = factory.DecryptAPICredentials(cfg, "OKX", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<Option> options;
  if (factory.HTTPClient()) options.push_back(withClient(factory.HTTPClient()));
  if (cfg.IsTestnet) options.push_back(withDemo(true));
  for (Option& o : extra) options.push_back(std::move(o));
  auto c = build(std::move(creds->Key), std::move(creds->Secret), std::move(creds->Passphrase),
                 cfg.BaseURL, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

class OKXConnectorCore : public BrokerConnector {
 public:
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return demo_; }
  const std::string& BaseURL() const { return baseURL_; }
  std::string Host() const { return rest().Host(); }

  base::Result<void> Ping(const base::Context& ctx) override;
  // Venue-side stops are not built: each refuses with ErrOKXStopsNotBuilt, without a request.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;

 protected:
  // The options every OKX connector takes, for its own type C: the demo flag, an HTTP client
  // (one without a redirect policy is given the refuse-redirects policy) and the read-back time
  // seam.
  template <class C>
  static std::function<void(C&)> demoOption(bool on) {
    return [on](C& c) { c.demo_ = on; };
  }
  template <class C>
  static std::function<void(C&)> httpClientOption(std::shared_ptr<const net::Client> client) {
    return [client = std::move(client)](C& c) {
      if (client) c.client_ = RefusingRedirects(client);
    };
  }
  template <class C>
  static std::function<void(C&)> clockOption(const ReadbackClock* clock) {
    return [clock](C& c) {
      if (clock != nullptr) c.clock_ = clock;
    };
  }

  // An order's state as the connector reads it, by order id.
  using StateFn =
      std::function<base::Result<ExchangeOrderStatus>(const base::Context&, const std::string&)>;

  OKXConnectorCore(RestClient::Variant variant, std::string tdMode);

  // Takes the credentials, the base URL (the public one when blank, without a trailing "/"),
  // the default HTTP client and the order read-back; options may replace these after.
  void init(std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL);

  RestClient rest() const;
  const std::string& prefix() const { return prefix_; }
  base::Result<std::string> do_(const base::Context& ctx, std::string_view method,
                                const std::string& path, const std::optional<std::string>& body,
                                bool sign = true,
                                RestClient::Call call = RestClient::Call::kRead) const;
  const ReadbackClock& clock() const { return clock_ ? *clock_ : RealReadbackClock(); }

  // The account configuration; a failed read or parse is returned as it is.
  base::Result<okxAccountConfig> accountConfig(const base::Context& ctx) const;
  // The credential check: a failed read wraps "validate credentials: %w"; a key that may
  // withdraw is refused, and with netModeOnly an account in hedge position mode too.
  base::Result<void> validateAccount(const base::Context& ctx, bool netModeOnly) const;
  // The balance of ccy, mark-to-market.
  base::Result<AccountBalance> balance(const base::Context& ctx, std::string_view ccy) const;

  // The rows of a list answer: a failed read wraps "<action>: %w", a parse failure
  // "<prefix>: parse <what>: %w".
  template <class Row>
  base::Result<std::vector<Row>> getRows(const base::Context& ctx, const std::string& path,
                                         std::string_view action, std::string_view what) const {
    auto data = do_(ctx, "GET", path, std::nullopt);
    if (!data) return base::Unexpected(base::Errorf("%s: %w", action, data.error()));
    auto rows = base::json::Unmarshal<std::vector<Row>>(*data);
    if (!rows) {
      return base::Unexpected(base::Errorf("%s: parse %s: %w", prefix_, what, rows.error()));
    }
    return rows;
  }

  // The positions of instType: rows keep passes, each converted (none when flat); with
  // skipUnavailable a row whose instrument the venue no longer lists is left out.
  base::Result<std::vector<Position>> positions(
      const base::Context& ctx, std::string_view instType,
      const std::function<bool(const std::string& instID)>& keep,
      const std::function<base::Result<std::optional<Position>>(const okxPosition&)>& convert,
      bool skipUnavailable) const;
  // The pending orders of instType whose instrument has a symbol, each sized by sizing; with
  // skipUnavailable a row whose instrument the venue no longer lists is left out.
  base::Result<std::vector<Order>> openOrders(
      const base::Context& ctx, std::string_view instType,
      const std::function<std::optional<std::string>(const std::string& instID)>& symbolOf,
      const std::function<base::Result<okxSizeFn>(const std::string& instID)>& sizing,
      bool skipUnavailable) const;

  // Sends an order body once and, on the venue's acknowledgement, returns the pending result:
  // its quantity the size sz through size (0, logged as not converted to unit, when that
  // fails), its fill read back through state.
  base::Result<OrderResult> submitOrder(const base::Context& ctx, const OrderRequest& req,
                                        const std::string& body, const std::string& sz,
                                        const okxSizeFn& size, std::string_view unit,
                                        const StateFn& state) const;
  // The venue's answer to a read of ordID on instID, as it came.
  base::Result<std::string> orderAnswer(const base::Context& ctx, const std::string& instID,
                                        const std::string& ordID) const;
  // The one order row of ordID on instID; none or an unreadable answer fails with
  // "<prefix>: parse order state: %v (%s)".
  base::Result<okxOrderRow> orderRow(const base::Context& ctx, const std::string& instID,
                                     const std::string& ordID) const;
  // Cancels ordID on instID.
  base::Result<void> cancel(const base::Context& ctx, const std::string& instID,
                            const std::string& ordID) const;
  // The leverage of instID in the connector's margin mode, and its setting.
  base::Result<double> leverageOf(const base::Context& ctx, const std::string& instID) const;
  base::Result<void> setLeverageOf(const base::Context& ctx, const std::string& instID,
                                   double leverage) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string passphrase_;
  std::string baseURL_;
  bool demo_ = false;
  std::string tdMode_;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;

 private:
  RestClient::Variant variant_;
  std::string prefix_;
};

}  // namespace zelvor::broker::okx
