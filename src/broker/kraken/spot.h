// The Kraken spot connector: the BrokerConnector of the venue id "kraken_spot", a user's Kraken
// spot account, optionally traded on margin, reached through the venue's spot REST API (public
// paths under "/0/public/", private paths under "/0/private/").
//
// A connection runs in one of two modes, fixed at construction. On spot (margin off) orders buy
// and sell coins and the venue shows no position for a holding, so the connector is blind to
// what it holds: every close and protective stop takes its size from the caller
// (SizedProtector), only the stop-loss rests at the venue and a take-profit comes back as
// ErrBlindVenueTakeProfitSkipped for the local engine to enforce. On margin, orders carry a
// leverage resolved from the request, the user's saved leverage per pair and the connection's
// limit; positions are the venue's open margin positions, and protective orders are sized from
// them and carry their leverage and the reduce-only flag. An entry whose leverage differs from
// a margin position already open on the pair is refused (ErrLeverageMismatch).
//
// Every private request is a form POST signed with "API-Key" and "API-Sign" (HMAC-SHA512,
// keyed by the base64-decoded secret, over the path and the SHA-256 of nonce + form). Kraken
// refuses a nonce that does not rise, so all private calls of one API key in the whole process
// pass one at a time through that key's gate, which is held from before the nonce is drawn
// until the answer has been read. Prices are rounded to the pair's tick and decimals and
// volumes cut to its lot decimals, both read once per base URL and pair from AssetPairs; when
// they cannot be read the numbers go out unrounded and the venue judges them.
//
// The connector never resends an order. An order, close or cancel whose answer leaves its fate
// open (a lost or unreadable answer, a 5xx, a venue error that says the service could not
// vouch for the request, an acceptance without an order id) fails wrapping
// net::ErrOutcomeUnknown; the reads made before an order never do. An entry carrying a client
// order id sends it as "cl_ord_id" (cut to the venue's rules), and FindOrderByClientID finds it
// (or a stop-loss or take-profit) again among the open and the closed orders; a page of closed
// orders that may not reach back to it cannot tell. Protective orders carry the program's own "sl-"
// or "tp-" mark as their client order id (the one the stop-move engine names, 18 characters, or a
// shorter mark of an earlier build), by which a move finds them again; SetStopLoss, SetTakeProfit
// and SetStopLossSized each add one, and a move goes through the one stop-move engine, through
// the view ProtectiveOrders gives.
//
// Its HTTP client sits on the shared venue transport and refuses every redirect: following one
// would hand the signed headers to a host the user did not choose. The key and secret never
// appear in a log line or a failure text.
//
// Thread-safety: a connector has no mutable state after construction; any number of threads
// may use one at once. The key gates and the precision cache are process-wide, each behind its
// own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/liquidity/book.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "broker/verdicts.h"
#include "net/client.h"
#include "net/url.h"

namespace zelvor::broker::kraken {

// The venue's production spot REST endpoint; a connection's own base URL replaces it.
inline constexpr std::string_view kKrakenSpotURL = "https://api.kraken.com";

// The pause between two pages of the trade history.
inline constexpr base::Duration krakenSpotHistoryPagePause = base::Millisecond * 150;
// Pages of the trade history read at most (50 fills each).
inline constexpr int kKrakenSpotHistoryMaxPages = 40;

class KrakenSpotConnector;

// Changes a new connector; options run after the defaults, in the order given.
using KrakenSpotOption = std::function<void(KrakenSpotConnector&)>;

// Replaces the HTTP client; one without a redirect policy of its own is given the refusal of
// every redirect, so the signed headers never follow one.
KrakenSpotOption WithKrakenSpotHTTPClient(std::shared_ptr<const net::Client> client);
// The user's saved leverages by symbol: when the map is not empty, those above 0 replace the
// connector's map, keyed by krakenSpotLeverageKey.
KrakenSpotOption WithKrakenSpotLeverages(const std::map<std::string, double>& bySymbol);
// The leverage each open leg was opened with, by symbol (1: plain coins; above 1: a margin
// position), as the program recorded it at entry. A leg's holding view, close and protective
// orders follow it, not today's margin setting, limit or saved leverage; a symbol without one
// follows those. Keyed by krakenSpotLeverageKey; values of 0 or below are no record.
KrakenSpotOption WithKrakenSpotLegLeverages(const std::map<std::string, double>& bySymbol);
// Replaces the clock of the fill read-back and of the pause between history pages (tests pass
// one that never really waits). The clock must outlive the connector.
KrakenSpotOption WithKrakenSpotReadbackClock(const ReadbackClock* clock);

// The pair facts that order numbers are rounded with.
struct krakenSpotPairPrecision {
  int PriceDecimals = 0;
  double TickSize = 0;
  int LotDecimals = 0;
  bool HaveLotDecimals = false;
  std::string CostMin;  // the least cost, in the quote currency, of one order; empty: none named
};

// Pair naming: BTCUSD is sent as XBTUSD; XXBTZUSD comes back as BTCUSD.
std::string normalizeKrakenSpotPair(std::string_view symbol);
std::string denormalizeKrakenSpotPair(std::string_view pair);
bool SameKrakenSpotPair(std::string_view a, std::string_view b);
// The key of a saved leverage: letters and digits only, then normalised (btc/usd -> XBTUSD).
std::string krakenSpotLeverageKey(std::string_view symbol);
// The venue's asset codes the base coin of a pair may be listed under in the account's balances,
// with and without the "X" of its older crypto assets: BTCUSD and XXBTZUSD -> XXBT, XBT; SOLUSD
// -> XSOL, SOL; DOGEUSD -> XXDG, XDG.
std::vector<std::string> krakenSpotBaseAssetCodes(std::string_view symbol);

// "API-Sign" of a private request to path (no base URL, no query).
std::string signKrakenSpotRequest(std::string_view apiSecret, std::string_view path,
                                  std::string_view nonce, std::string_view encodedForm);

// Numbers of the venue's answers: empty or unreadable text reads 0.
double parseKrakenSpotFloat(std::string_view text);
// The plain decimal text of leverages, and of prices and volumes without a pair precision.
std::string formatKrakenSpotNumber(double value);
// cost / margin rounded to one decimal when both are above 0, else the fallback.
double krakenSpotPositionLeverage(double cost, double margin, double fallback);

// The status of a venue order: "partial", "pending", "filled" or "cancelled"; a state the venue
// does not document comes back lower-cased, and a read of that order cannot tell.
OrderStatus mapKrakenSpotOrderStatus(std::string_view status, double filled);
// The venue's order type, lower-cased ("limit", "market", "stop-loss", ...).
std::string mapKrakenSpotOrderType(std::string_view type);
// The "cl_ord_id" the venue takes for a supplied client order id: a UUID (with or without
// dashes) as given, else its letters, digits, "-" and "_", at most 18 of them; empty when none
// is left.
std::string krakenSpotClientOrderID(std::string_view supplied);

// Depth rows of the public book to levels: a row needs a price and a volume as JSON strings
// (further members, such as the time, are ignored); both are trimmed, and a level whose price
// or volume does not read or is not above 0 is dropped.
std::vector<liquidity::Level> parseKrakenDepthLevels(
    const std::vector<std::vector<base::json::RawMessage>>& rows);

// Empties the process-wide precision cache (registered with the venue cache resets).
void resetKrakenSpotPrecisionCache();

// One fill of the TradesHistory answer.
struct krakenSpotFill {
  std::string TradeID;
  std::string OrderTxID;
  std::string PosTxID;
  std::string Pair;
  double Time = 0;  // seconds since the Unix epoch, with a fraction
  std::string Type;
  std::string Price;
  std::string Cost;
  std::string Fee;
  std::string Vol;
};

struct krakenSpotPairing {
  std::vector<ClosedTrade> Closed;
  std::int64_t Skipped = 0;
};

// Pairs buys with later sells of the same pair, first in first out, into closed long trades;
// trades closed before since (when set) are dropped. No venue call.
krakenSpotPairing pairKrakenSpotFills(const std::vector<krakenSpotFill>& fills, base::Time since);

class KrakenSpotConnector final : public BrokerConnector,
                                  public SizedProtector,
                                  public ProtectiveOrderVenue,
                                  public PositionFeedScope,
                                  public ShortHolder,
                                  public LeverageOptionsProvider,
                                  public TradeHistoryProvider,
                                  public ClientOrderFinder,
                                  public NamedCloser,
                                  public CoinHoldingReader,
                                  public MinimumValueReader,
                                  public liquidity::Estimator,
                                  public SymbolCanonicalizer {
 public:
  // The pair's costmin from AssetPairs: the least cost, in the quote currency, of one order.
  base::Result<std::string> MinimumOrderValue(const base::Context& ctx,
                                              const std::string& symbol) override;
  // SymbolCanonicalizer: the system symbol of the pair a symbol names ("XBTUSD", "XXBTZUSD" and
  // "btcusd": BTCUSD).
  std::string CanonicalSymbol(const std::string& symbol) const override;
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  // A levered pair: the open position (or the quantity given) closed reduce-only at its
  // leverage. Plain coins (margin off, or a pair without a leverage above 1): a market sell of
  // the quantity given, which is required.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // NamedCloser: that close under the caller's client order id.
  base::Result<OrderResult> ClosePositionNamed(const base::Context& ctx, const std::string& symbol,
                                               std::optional<double> quantity,
                                               const std::string& client_order_id) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  // The connection's limit on margin when above 1, else 1; no venue call.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  // The open margin positions; empty on spot, without a venue call.
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return false; }
  // On a levered margin pair, moves the program's own protective orders of the position through
  // the stop-move engine (broker/stop_move.h). Where the pair's orders buy plain coins,
  // SpotModifyTPSL (broker/spot.h): a holding's stop moves with its size and id through the
  // engine (ProtectiveOrders), and nothing is sent here.
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "kraken_spot"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  // The leverage travels with each order: nothing to set at the venue.
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  // One more protective order sized from the venue; its id is not returned.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "kraken_spot"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // A stop-loss of the given size; returns its order id. One the venue took without an answer
  // that names it fails wrapping net::ErrOutcomeUnknown: the stop-move engine then looks for it
  // by its own mark.
  base::Result<std::string> SetStopLossSized(const base::Context& ctx, const std::string& symbol,
                                             double stop_price, double quantity) override;
  // The pair's protective orders, for the stop-move engine.
  base::Result<std::unique_ptr<StopMoveVenue>> ProtectiveOrders(const std::string& symbol) override;
  // True exactly when the symbol's orders go out levered (levered): the venue then keeps a
  // margin position. A spot holding, also one bought on a margin connection without a leverage
  // above 1, shows none.
  bool SeesOpenPosition(const std::string& symbol) const override;
  // When the symbol's order goes out levered: the venue then opens a margin position of its own,
  // apart from the coins held, and closes it by buying back. A spot order (margin off, or no
  // leverage above 1) would sell coins the user holds; so would an order whose leverage cannot
  // be resolved, were it sent.
  bool CanHoldShort(const std::string& symbol) const override;
  // The leverages the venue offers on the pair for both sides, ascending.
  base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                    const std::string& symbol) override;
  // Closed long trades rebuilt from the account's fills since `since`.
  base::Result<TradeHistoryReport> TradeHistory(const base::Context& ctx,
                                                base::Time since) override;
  // The order placed under the client order id, open or closed; none when the venue holds no
  // order under it.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;

  // Up to 100 levels a side of the pair's public book; volumes are in the base coin.
  base::Result<liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                 const std::string& symbol) override;
  std::string LiquidityBroker() const override { return "kraken_spot"; }

  // The margin flag and the connection's leverage limit.
  std::pair<bool, double> MarginConfig() const { return {marginEnabled_, maxLeverage_}; }
  // Amounts by upper-case venue asset code.
  base::Result<std::map<std::string, double>> AssetBalances(const base::Context& ctx);
  // CoinHoldingReader: the balance of the pair's base coin. The venue's balance is the whole
  // amount, the part that resting orders hold included.
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override;
  // States of the orders the venue returns (at most 50 ids per call); missing ids are left out.
  base::Result<std::map<std::string, ExchangeOrderStatus>> GetOrderStatuses(
      const base::Context& ctx, const std::vector<std::string>& order_ids);

  // ---- request paths ----
  // Unsigned GET of path with the query; the envelope's raw "result".
  base::Result<std::string> doPublic(const base::Context& ctx, std::string_view path,
                                     std::string_view query) const;
  // What a private call saw of the venue's answer, for judging an order's outcome.
  struct answerSeen {
    bool answered = false;            // a status line came back
    int status = 0;                   // its HTTP status
    bool unreadable = false;          // a status below 400 whose envelope did not decode
    std::vector<std::string> errors;  // the envelope's error entries
  };
  // The signed POST of the form; the envelope's raw "result". seen may be null.
  base::Result<std::string> doPrivate(const base::Context& ctx, std::string_view path,
                                      net::Values form, answerSeen* seen = nullptr) const;

  // ---- numbers ----
  std::optional<krakenSpotPairPrecision> pairPrecision(const base::Context& ctx,
                                                       const std::string& symbol) const;
  std::string formatKrakenSpotPriceFor(const base::Context& ctx, const std::string& symbol,
                                       double price) const;
  std::string formatKrakenSpotVolumeFor(const base::Context& ctx, const std::string& symbol,
                                        double qty) const;

  // ---- leverage rules ----
  // The leverage to send with a margin order (0: a spot order), or the saved-leverage refusal.
  base::Result<double> leverageFor(const std::string& symbol, double requested) const;
  // Whether the symbol's orders go out levered (a leverage above 1 resolves for them): they then
  // open and close a margin position; otherwise they buy and sell plain coins, which the venue
  // shows as no position, also on a margin connection.
  bool levered(const std::string& symbol) const;
  // The leverage the open leg on symbol was opened with, as recorded; none without a record.
  std::optional<double> legLeverage(const std::string& symbol) const;
  // The leverage to send with an order that reduces the leg on symbol (0: a spot order): the
  // leg's own when recorded, else what leverageFor resolves for the position's leverage.
  base::Result<double> reducingLeverage(const std::string& symbol, double position) const;
  // The venue's last trade price of the pair.
  base::Result<double> lastPrice(const base::Context& ctx, const std::string& symbol) const;
  // Refuses an entry whose leverage differs by 0.5 or more from a position open on the pair.
  base::Result<void> checkLeverageAgainstOpen(const base::Context& ctx, const std::string& symbol,
                                              double leverage);

  // One protective order ("stop-loss" or "take-profit"); quantity <= 0 sizes it from the
  // venue. Its order id, empty when the acknowledgement named none.
  // client_id: the cl_ord_id to send (empty: a new one of this app's marks).
  base::Result<std::string> placeConditional(const base::Context& ctx, const std::string& symbol,
                                             std::string_view ordertype, double trigger,
                                             double quantity, const std::string& client_id = "");

  // The account's fills since `since` (all when zero), oldest first; at most 40 pages.
  base::Result<std::vector<krakenSpotFill>> fetchSpotFillsSince(const base::Context& ctx,
                                                                base::Time since);

 private:
  friend std::shared_ptr<KrakenSpotConnector> NewKrakenSpotConnector(
      std::string, std::string, std::string, bool, double, const std::vector<KrakenSpotOption>&);
  friend KrakenSpotOption WithKrakenSpotHTTPClient(std::shared_ptr<const net::Client> client);
  friend KrakenSpotOption WithKrakenSpotLeverages(const std::map<std::string, double>& bySymbol);
  friend KrakenSpotOption WithKrakenSpotLegLeverages(const std::map<std::string, double>& bySymbol);
  friend KrakenSpotOption WithKrakenSpotReadbackClock(const ReadbackClock* clock);
  friend class krakenSpotProtection;

  KrakenSpotConnector() = default;

  // Sends the request and reads the envelope; seen (may be null) records what came back.
  base::Result<std::string> do_(const base::Context& ctx, net::Request req, answerSeen* seen) const;
  // AddOrder of the form; the order's id, or the failure with its outcome judged.
  base::Result<std::string> addOrder(const base::Context& ctx, net::Values form) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  bool marginEnabled_ = false;
  double maxLeverage_ = 0;
  std::map<std::string, double> leverages_;  // by krakenSpotLeverageKey; read-only
  std::map<std::string, double> legLeverages_;  // by krakenSpotLeverageKey; read-only
  std::shared_ptr<const net::Client> client_;
  FillReadback fillReadback_;
  const ReadbackClock* clock_ = nullptr;
};

// A connector with a 15 s client on the shared venue transport that refuses redirects and the
// read-back of 4 reads 2 s apart within 12 s, then the options applied in order. Makes no
// venue call and never fails; logs when margin is on without a limit above 1.
std::shared_ptr<KrakenSpotConnector> NewKrakenSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool marginEnabled,
    double maxLeverage, const std::vector<KrakenSpotOption>& options = {});

// The factory's construction rule for "kraken_spot": the connection's key pair (decrypted when
// only the sealed copies are there), its base URL or else the production endpoint, its margin
// flag, leverage limit and saved leverages, and the factory's shared client when it has one.
// Register it with WithVenueConstructor("kraken_spot", CreateKrakenSpotConnector).
base::Result<ConnectorPtr> CreateKrakenSpotConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg);

}  // namespace zelvor::broker::kraken
