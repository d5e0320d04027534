// The OKX product core: one connector on which the four OKX products (USDT swaps, inverse
// swaps, spot, xperp) are each a short subclass that says only how it differs. The core holds
// the credentials and settings, the request path, and every step of the connector contract:
// the account reads, an order's checks, sizing, body, placement and fill read-back, an order's
// state, cancel and look-up by client order id, the open orders, the positions and their close,
// and the leverage. A product gives its data (OKXProduct: instrument types, texts, trade mode)
// and its few steps of its own as overrides: how a symbol names an instrument, how that
// instrument is looked up, how a quantity becomes a venue size and back, and the operations in
// which it differs in more than data.
//
// An order is sent once and never resent, even when its answer is lost. Credentials are held as
// given and never appear in a log line or a failure text.
//
// Thread-safety: the core's fields are set at construction (and by the connector's options)
// and never change after, so the calls here may run from several threads at once; a product
// that learns something later guards it itself.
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
#include "broker/liquidity/book.h"
#include "broker/okx/instruments.h"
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

// An order body, keys in alphabetical order as the venue's own examples write a map: a limit
// order when px is set, "tgtCcy":"base_ccy" when baseCcy (a market buy otherwise counts "sz" in
// the quote currency).
std::string okxOrderBody(const OrderRequest& req, std::string_view instID,
                         const std::optional<std::string>& px, bool reduceOnly,
                         std::string_view side, std::string_view sz, std::string_view tdMode,
                         bool baseCcy = false);

// The reduce-only market order that closes quantity (all of it when none is named) of held,
// under the client order id (one made up when it is empty).
OrderRequest okxReduceOrder(const Position& held, const std::string& symbol,
                            std::optional<double> quantity, const std::string& client_order_id);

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

// What sets one OKX product apart, as data.
struct OKXProduct {
  RestClient::Variant variant = RestClient::Variant::kSwap;
  std::string tdMode;                  // sent with orders and leverage: "cross", "isolated", "cash"
  std::string currency;                // of the balance and the account
  std::string accountName;             // "OKX Inverse Perpetuals"
  std::string_view ordersInstType;     // the pending orders read: "SWAP", "SPOT", "FUTURES"
  std::string_view positionsInstType;  // the positions read ("SWAP", ...); empty: none held
  std::string_view positionKind;       // "<prefix>: position %q is not <kind>"
  std::string_view rulePrefix;         // names the connector in the tick-rule failure texts
  std::string_view optionsWhere = "this connector";  // "options orders are not supported on"
  std::string_view readsOrder = "reads";             // "OKX <reads> by instId + ordId"
  std::string_view sizeUnit = "base units";          // what a venue size converts to
  bool marketSizeInBase = false;  // market orders count "sz" in the base coin (tgtCcy)
  bool venueTimes = false;        // order states keep the venue's creation time, positions theirs
  bool refusesHedge = true;       // an account in hedge position mode fails the credential check
  std::string_view hedgeAdvice;   // appended to that refusal
  bool wrapsConfigParse = false;  // the credential check wraps an unreadable configuration too
  bool symbolBeforePositions = false;  // GetPosition checks the symbol before it reads
  bool leverageNamesCurrency = false;  // the set-leverage body names the currency ("ccy")
  bool skipsUnavailableRows = false;   // a row whose instrument is not tradable is left out
};

class OKXConnectorCore : public BrokerConnector,
                         public SymbolOrderCanceller,
                         public ClientOrderFinder,
                         public NamedCloser,
                         public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the system symbol of the instrument a symbol names ("BTC-USDT-SWAP",
  // "BTC/USDT" and "btcusdt": BTCUSDT on the USDT swaps).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  std::string Name() const override { return prefix_; }
  BrokerType Type() const override { return prefix_; }
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return demo_; }
  const std::string& BaseURL() const { return baseURL_; }
  std::string Host() const { return rest().Host(); }
  ConnectorCapabilities Capabilities() const override;

  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  // The first position whose symbol names the same instrument as symbol's; none when flat.
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  // A reduce-only market order for quantity (all of the position when none is named). The
  // products differ in ClosePositionNamed, which this sends without a name.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) final;
  // NamedCloser: that close under the caller's client order id (clOrdId).
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // The venue keys an order by instrument and id: these two refuse, without a request.
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  virtual base::Result<ExchangeOrderStatus> GetOrderStatusForSymbol(const base::Context& ctx,
                                                                    const std::string& symbol,
                                                                    const std::string& order_id);
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // The order placed on symbol under the client order id (as okxClientOrderID sends it); none
  // when the venue answers that it holds no such order (51603).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  // Venue-side stops are not built: each refuses with ErrOKXStopsNotBuilt, without a request.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;

  // The options every OKX connector takes, for its own type C: the demo flag, an HTTP client
  // (one without a redirect policy is given the refuse-redirects policy) and the read-back time
  // seam.
  template <class C>
  static std::function<void(C&)> DemoOption(bool on) {
    return [on](C& c) { c.demo_ = on; };
  }
  template <class C>
  static std::function<void(C&)> HTTPClientOption(std::shared_ptr<const net::Client> client) {
    return [client = std::move(client)](C& c) {
      if (client) c.client_ = RefusingRedirects(client);
    };
  }
  template <class C>
  static std::function<void(C&)> ClockOption(const ReadbackClock* clock) {
    return [clock](C& c) {
      if (clock != nullptr) c.clock_ = clock;
    };
  }
  // A connector of product C made from productArgs, with the credentials, the base URL (the
  // public one when blank, without a trailing "/"), the default HTTP client and read-back, then
  // the options in their order. Credentials are not checked here.
  template <class C, class... ProductArgs>
  static std::shared_ptr<C> Built(std::string apiKey, std::string apiSecret, std::string passphrase,
                                  std::string baseURL,
                                  const std::vector<std::function<void(C&)>>& options,
                                  ProductArgs... productArgs) {
    std::shared_ptr<C> c(new C(std::move(productArgs)...));
    static_cast<OKXConnectorCore&>(*c).init(std::move(apiKey), std::move(apiSecret),
                                            std::move(passphrase), std::move(baseURL));
    for (const auto& opt : options) {
      if (opt) opt(*c);
    }
    return c;
  }

 protected:
  explicit OKXConnectorCore(OKXProduct product);

  // ---- what a product says of itself ----

  // The id a symbol trades under (an xperp symbol's family); refused before any request.
  virtual base::Result<std::string> instIDOf(std::string_view symbol) const = 0;
  // The system symbol of a row's instrument id; none for a row of another product.
  virtual std::optional<std::string> symbolOf(std::string_view instID) const = 0;
  // The instrument an order on id goes to.
  virtual base::Result<OKXInstrument> instrumentOf(const base::Context& ctx,
                                                   const std::string& id) const = 0;
  // The size sent for an order quantity (contracts, unless the product trades coins).
  virtual base::Result<std::string> sizeFor(const OKXInstrument& inst, double quantity) const;
  // A venue size in the connector's quantity unit.
  virtual okxSizeFn sizeOf(const OKXInstrument& inst) const;
  // The sizing of a row that names its own instrument (positions, open orders, look-ups).
  virtual base::Result<okxSizeFn> rowSizing(const base::Context& ctx,
                                            const std::string& instID) const;
  // Checks made before an order reads its instrument; a refusal sends nothing.
  virtual base::Result<void> beforeOrder(const base::Context& ctx) const;
  // The trade mode an order sends.
  virtual base::Result<std::string> orderTdMode(const base::Context& ctx);
  // ordID's state on inst, whose id is instID.
  virtual base::Result<ExchangeOrderStatus> orderState(const base::Context& ctx,
                                                       const std::string& instID,
                                                       const std::string& ordID,
                                                       const OKXInstrument& inst) const;
  // The state an order row shows on inst.
  virtual base::Result<ExchangeOrderStatus> stateFrom(const okxOrderRow& row,
                                                      const std::string& instID,
                                                      const OKXInstrument& inst) const;
  // Whether a positions row is this connector's to convert (a row of another kind fails).
  virtual bool positionRow(const std::string& instID) const;
  // One positions row as a position; none when flat.
  virtual base::Result<std::optional<Position>> toPosition(const base::Context& ctx,
                                                           const okxPosition& row) const;

  // ---- shared steps ----

  RestClient rest() const;
  const std::string& prefix() const { return prefix_; }
  const OKXProduct& product() const { return product_; }
  base::Result<std::string> do_(const base::Context& ctx, std::string_view method,
                                const std::string& path, const std::optional<std::string>& body,
                                bool sign = true,
                                RestClient::Call call = RestClient::Call::kRead) const;
  const ReadbackClock& clock() const { return clock_ ? *clock_ : RealReadbackClock(); }

  // The account configuration; a failed read or parse is returned as it is.
  base::Result<okxAccountConfig> accountConfig(const base::Context& ctx) const;
  // Refuses an account in Long/Short (hedge) position mode: orders here are net-mode orders.
  base::Result<void> refuseHedge(const okxAccountConfig& config) const;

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

  // A held position and the instrument id its row names.
  struct okxHeld {
    Position position;
    std::string instID;
  };
  // The first position whose symbol names the same instrument as symbol's, with its row's
  // instrument id; none when flat.
  base::Result<std::optional<okxHeld>> held(const base::Context& ctx,
                                            const std::string& symbol) const;
  // The order placed on instID under the client order id, sized by size.
  base::Result<std::optional<ExchangeOrderStatus>> findByClientID(
      const base::Context& ctx, const std::string& instID, const std::string& client_order_id,
      const okxSizeFn& size) const;
  // The venue's answer to a read of ordID on instID, as it came.
  base::Result<std::string> orderAnswer(const base::Context& ctx, const std::string& instID,
                                        const std::string& ordID) const;
  // Cancels ordID on instID.
  base::Result<void> cancel(const base::Context& ctx, const std::string& instID,
                            const std::string& ordID) const;
  // The leverage of instID in the connector's margin mode, and its setting.
  base::Result<double> leverageOf(const base::Context& ctx, const std::string& instID) const;
  base::Result<void> setLeverageOf(const base::Context& ctx, const std::string& instID,
                                   double leverage) const;
  // The public book of the symbol's instrument, 20 levels a side, sizes through sizeOf.
  // Unsigned and without the demo-trading header, so it does not go through the request path.
  base::Result<liquidity::FetchedBook> instrumentBook(const base::Context& ctx,
                                                      const std::string& symbol) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string passphrase_;
  std::string baseURL_;
  bool demo_ = false;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;
  OKXProduct product_;

 private:
  void init(std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL);
  // The rows of a list answer, each converted (none leaves it out); with skipsUnavailableRows a
  // row whose instrument cannot be traded now is left out, logged as a rowName.
  template <class Row, class Out>
  base::Result<std::vector<Out>> listed(
      const base::Context& ctx, const std::string& path, std::string_view action,
      std::string_view what, std::string_view rowName,
      const std::function<base::Result<std::optional<Out>>(const Row&)>& convert) const;
  // The positions of the product's kind: each row positionRow keeps is converted by convert
  // (none when flat).
  base::Result<std::vector<Position>> positions(
      const base::Context& ctx,
      const std::function<base::Result<std::optional<Position>>(const okxPosition&)>& convert)
      const;
  // Sends an order body once and, on the venue's acknowledgement, returns the pending result:
  // its quantity the size sz through size (0, logged as not converted, when that fails), its fill
  // read back on inst.
  base::Result<OrderResult> submitOrder(const base::Context& ctx, const OrderRequest& req,
                                        const std::string& body, const std::string& sz,
                                        const OKXInstrument& inst);

  std::string prefix_;
};

}  // namespace zelvor::broker::okx
