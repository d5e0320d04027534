// Simulated venue connectors: in-memory stand-ins for every venue type, used in demo mode and
// for connections without credentials. They never reach a venue: an order fills at once at its
// own price (or the venue's default price), positions and orders live in memory until the
// connector is dropped, and the balance stays at its start value. IsMock answers true.
//
// This is the one simple simulator the connector factory needs; every venue type gets it with
// its own profile (name, order id format, default fill price, start balance, capabilities).
// The factory reaches it only through NewSimulatedConnector, which the per-venue simulators
// replace without any change to the factory.
//
// Thread-safety: every operation may be called from any thread; one reader/writer lock per
// connector guards its positions, orders and counter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/types.h"

namespace zelvor::broker::sim {

// What tells one simulated venue from another.
struct Profile {
  BrokerType Type;              // answered by Name and Type
  std::string OrderIDPrefix;    // ids are the prefix and the order counter ("KRAKEN-MOCK-1")
  double DefaultFillPrice = 0;  // used when an order carries no price
  std::string Currency;
  double StartBalance = 0;
  double Leverage = 0;  // of new positions and of GetLeverage without a position
  std::string MarginMode;
  ConnectorCapabilities Capabilities;
};

// The profile of a broker type; nothing for a type the registry does not know.
std::optional<Profile> ProfileFor(const ConnectionConfig& cfg);

class MockConnector final : public BrokerConnector {
 public:
  MockConnector(Profile profile, bool testnet);

  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return true; }
  bool IsTestnet() const override { return testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return profile_.Type; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return profile_.Type; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

 private:
  std::string nextOrderID();  // requires mu_ held for writing

  const Profile profile_;
  const bool testnet_;

  mutable std::shared_mutex mu_;               // guards every field below
  std::map<std::string, Position> positions_;  // by symbol, at most one each
  std::map<std::string, OrderResult> orders_;  // by order id
  std::int64_t orderSeq_ = 0;
};

// A simulated connector of that broker type (no venue call ever), or nothing for an unknown
// type.
std::shared_ptr<MockConnector> NewMockConnector(const BrokerType& type, bool testnet);

// The factory's simulator table: the simulated connector of the connection's broker type,
// with its testnet flag (and, for the spot venues, its margin settings); "unknown broker type:
// <type>" for a type the registry does not know.
base::Result<ConnectorPtr> NewSimulatedConnector(const ConnectionConfig& cfg);

}  // namespace zelvor::broker::sim
