// The Kraken Futures connector: the BrokerConnector of the venue id "kraken", a user's Kraken
// Futures account reached through the venue's derivatives REST API (version 3).
//
// Every private request is signed: the API key, a nanosecond nonce from the program clock (kept
// strictly increasing within the process, so two requests in one clock tick never share one) and
// the "Authent" signature (HMAC-SHA512, keyed by the base64-decoded secret, over the SHA-256 of
// form + nonce + path) travel in three headers; writes carry their form only in the URL query.
// Orders have their size cut to the instrument's trade precision and their prices rounded to
// its tick, both read once per process from the venue's public instrument list; when that list
// cannot be read the order goes out unrounded and the venue judges it. A placed order's fill
// comes from the venue's acknowledgement, else from the shared fill read-back over the resting
// orders and, for one that left the book, the venue's order status read; a trigger order (stop,
// take-profit) never fills on placement and is judged by its acknowledgement alone. The connector
// never resends an order. An order, close or cancel whose answer leaves its fate open (a lost or
// unreadable answer, a 5xx, an acknowledgement without a status, a client order id already in use)
// fails wrapping net::ErrOutcomeUnknown; reads made before the order never do. FindOrderByClientID
// finds an order (an entry, a close, a stop or take-profit leg) again among the resting orders, the
// venue's order status read by client id and the account's recent fills; the status read names an
// ended order for a few seconds only, so an order found in none of them cannot be told apart from
// one that never arrived, and the look-up says so rather than answer none.
//
// Stop-loss and take-profit are separate resting reduce-only trigger orders, placed under the
// client order id the stop-move engine names for each (the caller's, which names the connection).
// The system's own legs are told from the user's by their client order id ("sl-", "tp-"); no
// record of them is kept, every move reads the venue's resting orders afresh. Moves run through
// the one stop-move
// engine (broker/stop_move.h), which confirms a cancel before it places, re-arms what it
// cancelled when the venue refuses, and says in its failure what stands; one that may leave the
// position without a stop wraps ErrProtectionLost. The connector is also the liquidity gate's
// source of Kraken Futures books.
//
// Its HTTP client sits on the shared venue transport and refuses every redirect: following one
// would hand the signed headers to a host the user did not choose. The key and secret never
// appear in a log line or a failure text.
//
// Thread-safety: a connector has no mutable state after construction; any number of threads
// may use one at once. The process-wide precision table has its own reader/writer lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/kraken/common.h"
#include "broker/liquidity/book.h"
#include "broker/stop_move.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"

namespace zelvor::broker::kraken {

// The venue's production Futures REST endpoint; a connection's own base URL replaces it.
inline constexpr std::string_view kKrakenFuturesURL = "https://futures.kraken.com";

// A connection marked testnet: the venue retired its futures demo environment, so such a
// connection would trade real funds on the live host while reporting itself as a testnet one.
inline const base::Error ErrKrakenNoTestnet = base::NewError(
    "kraken retired its futures demo environment, so there is no testnet for this platform; the "
    "connection must be mainnet with is_testnet=false");

class KrakenConnector;

// Changes a new connector; options run after the defaults, in the order given.
using KrakenOption = std::function<void(KrakenConnector&)>;

// Replaces the connector's HTTP client. A client without a redirect policy of its own is given
// the refusal of every redirect, so the signed headers never follow one.
KrakenOption WithKrakenHTTPClient(std::shared_ptr<const net::Client> client);

// Replaces the clock of the fill read-back and of the position wait of protective legs (tests
// pass one that never really waits). The clock must outlive the connector.
KrakenOption WithKrakenReadbackClock(const ReadbackClock* clock);

// How protective legs wait for a position to show.
struct krakenPositionReadback {
  int Attempts = 3;
  base::Duration Pause = base::Millisecond * 750;
};

// The instrument facts that orders are rounded with.
struct krakenFuturesInstrumentPrecision {
  double TickSize = 0;
  int PriceDecimals = 0;
  int SizeDecimals = 0;
  bool HaveSizeDecimals = false;
};

// Symbol mapping: the system's BTCUSD is the venue's PF_XBTUSD.
std::string normalizeKrakenSymbol(std::string_view symbol);
std::string denormalizeKrakenSymbol(std::string_view symbol);
bool sameKrakenFuturesSymbol(std::string_view a, std::string_view b);

// The program clock's Unix nanoseconds as decimal digits, or one past the last nonce or
// client order stamp this process made when that is later: the venue refuses a nonce it has
// seen, and two requests signed within one clock tick must not share one.
std::string krakenNonce();

// The "Authent" value of a request to endpoint (its path, "/derivatives" included).
std::string signKrakenFuturesRequest(std::string_view apiSecret, std::string_view endpoint,
                                     std::string_view nonce, std::string_view postData);

// "kraken refused the request: <reason>" when the body is a venue refusal, else nothing.
std::optional<base::Error> krakenEnvelopeError(std::string_view body);

// Decimals of a raw JSON "tickSize"; nothing when unreadable. tick receives its value.
std::optional<int> krakenFuturesTickDecimals(std::string_view raw, double* tick);
// A raw JSON integer, whole number or integer text; nothing when absent or unreadable.
std::optional<int> krakenFuturesJSONInt(std::string_view raw);

// The size cut to d decimals (truncateDecimals); a negative d cuts to a power of ten.
std::string truncateKrakenFuturesSize(double qty, int d);
std::string formatKrakenFuturesLegacy(double v);
inline std::string formatKrakenFuturesNumber(double v) { return formatKrakenNumber(v); }

// Empties the process-wide instrument table (the failure times stay).
void resetKrakenFuturesPrecisionCache();

// The venue's order-type words for a request type; nothing when the venue has no such type.
std::optional<std::string> krakenFuturesOrderType(std::string_view type);
std::string mapKrakenOrderType(std::string_view type);

// The protective kind of a resting order's venue type ("stp" or "take_profit"); empty when the
// order is no protective leg.
std::string krakenFuturesProtectiveKind(std::string_view venueType);
// The client order id prefix of the system's own legs of a kind ("sl-" or "tp-").
std::string_view krakenFuturesOwnLegPrefix(std::string_view kind);
// Whether a resting order of the kind was placed by the system (told by its client order id);
// the user's own stops never are.
bool krakenFuturesLegIsOurs(std::string_view kind, const Order& order);
OrderStatus mapKrakenOrderStatus(std::string_view status);

class KrakenConnector final : public BrokerConnector,
                              public StopIDReporter,
                              public ProtectiveOrderVenue,
                              public ClientOrderFinder,
                              public NamedCloser,
                              public OrderRecordReader,
                              public AccountTradeLister,
                              public OrderStepReader,
                              public liquidity::Estimator,
                              public SymbolCanonicalizer {
 public:
  // SymbolCanonicalizer: the system symbol of the perpetual a symbol names ("PF_XBTUSD",
  // "xbtusd" and "BTCUSD": BTCUSD).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // A resting order from the open orders; one that left the book from the venue's order status
  // read (which names an ended order for 5 seconds), priced from its recent fills; one that read
  // no longer names, from the account's recent fills: "filled" with what they show filled (what
  // it asked for is not told); "order not found" when the venue names it nowhere.
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return testnet_; }
  // Moves the system's own legs of the kinds given through the stop-move engine
  // (broker/stop_move.h).
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "kraken"; }
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override;
  // The venue's public order book of one instrument, unsigned and never cached.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "kraken"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  // Places one more own stop leg (reduce-only, whole position, opposite side).
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "kraken"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  // The order placed under the client order id, a stop or take-profit leg included: resting,
  // named by the venue's order status read (which names an ended order for a few seconds only),
  // or filled among the account's recent fills. Never none: an order in none of them never
  // arrived or ended unfilled, and which of the two cannot be told.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;
  // OrderRecordReader: an order's state by its id or client id (while it rests, and for 5 seconds
  // after it ends), and its fills by either among the account's 100 most recent fills.
  OrderRecordReads RecordReads() const override;
  base::Result<OrderFills> FillsOf(const base::Context& ctx, const std::string& symbol,
                                   const OrderRef& order) override;
  // AccountTradeLister: the contract's fills of the account since a time, from the account's 100
  // most recent fills of every contract (the one read the venue offers); a failure when they all
  // came after that time, as older ones may be missing.
  base::Result<std::vector<AccountTrade>> AccountTradesSince(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             base::Time since) override;
  // OrderStepReader: the contract's size step from the instrument table (sizes are truncated to
  // it); empty when the table does not give it.
  base::Result<std::string> OrderQuantityStep(const base::Context& ctx,
                                              const std::string& symbol) override;

  // The saved leverage preference of the symbol, and whether there is one.
  struct LeveragePreference {
    double Leverage = 0;
    bool Found = false;
  };
  base::Result<LeveragePreference> GetLeveragePreference(const base::Context& ctx,
                                                         const std::string& symbol);

  // Rounding of order fields with the venue's instrument table (unrounded when unknown).
  std::optional<krakenFuturesInstrumentPrecision> instrumentPrecision(const base::Context& ctx,
                                                                      const std::string& apiSymbol);
  std::string formatKrakenFuturesPriceFor(const base::Context& ctx, const std::string& apiSymbol,
                                          double price);
  std::string formatKrakenFuturesSizeFor(const base::Context& ctx, const std::string& apiSymbol,
                                         double qty);

  // The instrument's protective legs, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // A move of the own legs through the stop-move engine, with the id of the stop resting
  // afterwards beside its failure.
  StopMoveOutcome moveProtection(const base::Context& ctx, const std::string& symbol,
                                 std::optional<double> take_profit,
                                 std::optional<double> stop_loss);

  // The closing side and whole quantity of the open position, waiting for it to show.
  struct protectiveSide {
    std::string Side;
    double Quantity = 0;
    double Mark = 0;  // the position's mark price; 0 when the venue shows none
  };
  base::Result<protectiveSide> protectiveLeg(const base::Context& ctx, const std::string& symbol);
  // One own reduce-only leg of kind ("stp" or "take_profit") at price, of size when above 0,
  // else sized from the position now, under client_id (empty: a new one of the program's marks).
  base::Result<OrderResult> placeProtectiveLeg(const base::Context& ctx, const std::string& symbol,
                                               std::string_view kind, double price,
                                               const std::string& client_id = "", double size = 0);

 private:
  friend std::shared_ptr<KrakenConnector> NewKrakenConnector(std::string, std::string, std::string,
                                                             std::string, bool,
                                                             const std::vector<KrakenOption>&);
  friend KrakenOption WithKrakenHTTPClient(std::shared_ptr<const net::Client> client);
  friend KrakenOption WithKrakenReadbackClock(const ReadbackClock* clock);
  friend class krakenFuturesLegs;

  KrakenConnector() = default;

  struct answer {
    int status = 0;
    std::string body;
  };
  // One signed request; a write (POST, PUT) carries params sorted as its URL query.
  base::Result<answer> signedRequest(const base::Context& ctx, std::string_view method,
                                     std::string_view endpoint, const net::Values& params) const;
  // A signed GET whose body passed the envelope check.
  base::Result<std::string> signedRead(const base::Context& ctx, std::string_view endpoint) const;
  // The venue's read of one order by id (field "orderIds") or client id ("cliOrdIds"), resting
  // or ended, with the venue's own word on its state; none when the venue names no such order.
  struct statusRead {
    ExchangeOrderStatus status;
    std::string state;
  };
  base::Result<std::optional<statusRead>> orderStatusOf(const base::Context& ctx,
                                                        std::string_view field,
                                                        const std::string& id) const;
  // What the account's recent fills show of one order, by its id (byClient false) or its client
  // order id: its fills (Quantity 0 when none is listed), with the symbol and side they name, and
  // whether the list came back whole (shorter than the venue's 100): only then does it reach
  // every fill there is.
  struct recentFills {
    OrderFills fills;
    std::string symbol;  // the venue's
    std::string side;
    bool whole = false;
  };
  base::Result<recentFills> fillsOf(const base::Context& ctx, const std::string& id,
                                    bool byClient) const;
  // The average price of an order's recent fills; 0 when none is listed.
  base::Result<double> fillPriceOf(const base::Context& ctx, const std::string& order_id) const;
  base::Result<std::string> doPublic(const base::Context& ctx, std::string_view path,
                                     std::string_view query) const;
  base::Result<answer> send(const base::Context& ctx, net::Request req) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  bool testnet_ = false;
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  krakenPositionReadback positionReadback_;
  const ReadbackClock* readbackClock_ = nullptr;
};

// A connector with a 15 s client on the shared venue transport that refuses redirects, then
// the options applied in order. The passphrase is ignored; nothing is checked.
std::shared_ptr<KrakenConnector> NewKrakenConnector(std::string apiKey, std::string apiSecret,
                                                    std::string passphrase, std::string baseURL,
                                                    bool isTestnet,
                                                    const std::vector<KrakenOption>& options = {});

// The factory's construction rule for "kraken": ErrKrakenNoTestnet for a testnet connection,
// before anything else (also for entries saved before that was refused); then the key pair
// (decrypted when only the sealed copies are there), its base URL or else the production endpoint,
// and the factory's shared client when it has one. Register it with WithVenueConstructor("kraken",
// CreateKrakenConnector).
base::Result<ConnectorPtr> CreateKrakenConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg);

}  // namespace zelvor::broker::kraken
