// The Alpaca connector: the BrokerConnector of the venue id "alpaca", an equities broker reached
// over its REST trading API with an API key pair sent in two headers on every request.
//
// It reads the account, positions and orders, places market and limit orders that live for the
// day, attaches protection only at placement (as bracket legs), and closes positions through the
// venue's own close endpoint. It moves no protection after placement, has no leverage, lists no
// open orders and reads no fill back: what the venue answers to an order is what the caller gets.
// It never retries; breaking the circuit after repeated failures is the instrumentation
// decorator's work. An order, close or cancel whose answer leaves its fate open (a lost or
// unreadable answer, a 5xx, a 404 that is not the venue's own "not found", a client order id the
// venue already holds) fails wrapping net::ErrOutcomeUnknown; an entry carries the caller's client
// order id, by which FindOrderByClientID reads it back. A close goes through the venue's own
// position close, which cannot sell more than is held but takes no client order id, so closes are
// not named (no NamedCloser). Only the venue's not-found code answers "none" or "no position".
//
// Its HTTP client sits on the shared venue transport (so record and replay see its traffic) and
// refuses every redirect: following one would send the API key pair to a host the user did not
// choose. The key pair never appears in a log line or a failure text.
//
// Thread-safety: a connector has no mutable state after construction; any number of threads
// may use one at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/types.h"
#include "net/client.h"

namespace zelvor::broker::alpaca {

// The venue's trading API, live and paper; a connection's own base URL replaces them.
inline constexpr std::string_view kAlpacaLiveURL = "https://api.alpaca.markets";
inline constexpr std::string_view kAlpacaPaperURL = "https://paper-api.alpaca.markets";

class AlpacaConnector;

// Changes a connector after its defaults are set.
using AlpacaOption = std::function<void(AlpacaConnector&)>;

// Replaces the connector's HTTP client. A client without a redirect policy of its own is given
// the refusal of every redirect, so the API key pair never follows one.
AlpacaOption WithAlpacaHTTPClient(std::shared_ptr<const net::Client> client);

// The venue's order state as a shared order status (exact, case-sensitive match). A state the
// venue does not document comes back as it came: a placement, close or read of one order
// answered in it cannot tell what became of the order.
OrderStatus MapAlpacaOrderStatus(std::string_view status);

// The client order id as the venue takes it: at most 128 characters.
std::string alpacaClientOrderID(std::string_view supplied);

class AlpacaConnector final : public BrokerConnector, public ClientOrderFinder {
 public:
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  // The venue's close of the position (all of it without a quantity), which never sells more
  // than is held. It takes no client order id: the connector offers no NamedCloser, and a close
  // whose answer was lost is read back by the position, not by an id.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  // 1 for every symbol, without a request.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  // Always empty: the connector lists no resting orders.
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "alpaca"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "alpaca"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;
  // The order placed under the client order id (any symbol: the venue's ids are account-wide);
  // none when the venue answers that it holds no such order (404 with its not-found code).
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;

 private:
  friend std::shared_ptr<AlpacaConnector> NewAlpacaConnector(std::string, std::string, std::string,
                                                             bool,
                                                             const std::vector<AlpacaOption>&);
  friend AlpacaOption WithAlpacaHTTPClient(std::shared_ptr<const net::Client> client);

  AlpacaConnector() = default;

  struct answer {
    int status = 0;
    std::string body;
  };
  // Sends one request to baseURL + path; fails only when no answer arrived.
  base::Result<answer> do_(const base::Context& ctx, std::string_view method,
                           const std::string& path, std::string body) const;
  base::Result<AccountBalance> account(const base::Context& ctx, std::string_view failure,
                                       AccountInfo* info) const;

  std::string apiKey_;
  std::string apiSecret_;
  std::string baseURL_;
  bool testnet_ = false;
  std::shared_ptr<const net::Client> httpClient_;
};

// A connector with a 30 s client on the shared venue transport that refuses redirects, then
// the options applied in order.
std::shared_ptr<AlpacaConnector> NewAlpacaConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool testnet,
                                                    const std::vector<AlpacaOption>& options = {});

// The factory's construction rule for "alpaca": the connection's key pair (decrypted when only
// the sealed copies are there), its base URL or else the live (paper, for a testnet connection)
// endpoint, and the factory's shared client when it has one. Register it with
// WithVenueConstructor("alpaca", CreateAlpacaConnector).
base::Result<ConnectorPtr> CreateAlpacaConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg);

}  // namespace zelvor::broker::alpaca
