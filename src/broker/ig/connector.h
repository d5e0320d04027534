// The IG connector: the BrokerConnector of the venue id "ig", a CFD broker, on top of the IG
// client. It maps IG's accounts, positions and working orders onto the shared records, turns an
// order into an IG deal and reads the deal's confirmation, closes positions at market (also
// confirmed), and moves the stop and limit levels of open positions.
//
// IG keeps a trading session (two tokens and a cookie jar) in its client. The connector factory
// builds a connector on every use, so it takes the client from its IG session cache, one client
// per connection and credentials, and installs a hook that clears the client's tokens when the
// venue rejects the session (401/403), so that the next call logs in again.
//
// A deal whose answer is lost, unreadable or answered with a 5xx, and a deal sent whose
// confirmation cannot be read, fail with net::ErrOutcomeUnknown: the position may exist at the
// venue, and nothing is sent again. Entries carry the caller's client order id as IG's deal
// reference, so such a deal can be looked up afterwards (ClientOrderFinder).
//
// A position is found by its epic: the venue lists it under the epic its deal went out on, the
// one the static alias table gives (EURUSD) or the first market a search found (AUDUSD, UK100).
// The client keeps every epic it searched or dealt, so that the symbol and that epic have one
// canonical form (SymbolCanonicalizer) and the symbol counts as named (SymbolMapReporter); a symbol
// the client does not know yet (after a restart) is searched again before its position is read
// (SymbolResolver), and a search that fails makes the read fail: the venue's answer cannot then
// say whether the symbol is held.
//
// A failure before a deal was sent (the dealing guard's login, the position read before a
// close or a reduce-only deal) never carries the "may have been sent" mark: nothing was sent.
//
// Thread-safety: a connector has no mutable state after the factory installed its hook; calls
// on connectors that share a client meet in the client's locks.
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
#include "broker/ig/client.h"
#include "broker/session_cache.h"
#include "broker/types.h"

namespace zelvor::broker::ig {

// The factory's IG clients by session key.
using igSessionCache = SessionCache<Client>;

// "" for an empty connection id; otherwise "<id>:<16 hex digits>" of a digest of the
// credentials (and of the gateway, when one is named), none of them readable from the key.
std::string igSessionKey(std::string_view connection_id, std::string_view username,
                         std::string_view password, std::string_view api_key,
                         std::string_view account_id, std::string_view gateway = "");

// The deal reference a client order id travels under: IG takes 1 to 30 letters, digits, "_"
// and "-", so other characters are dropped and the rest cut to 30. "" when nothing is left.
std::string igDealReference(std::string_view client_order_id);

class RealIGConnector final : public BrokerConnector,
                              public AccountWideProtection,
                              public ClientOrderFinder,
                              public SymbolCanonicalizer,
                              public SymbolMapReporter,
                              public SymbolResolver {
 public:
  RealIGConnector(std::shared_ptr<Client> client, bool testnet);

  // Runs when a failure shows the venue rejected the session. Set before the connector is
  // shared.
  void SetOnAuthError(std::function<void()> hook) { onAuthError_ = std::move(hook); }
  const std::shared_ptr<Client>& client() const { return client_; }

  // Deletes the working order with this deal id.
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  // Closes one position of the symbol at market and confirms the close.
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  // Both describe the account the connection names (the one its deals trade), else the
  // preferred account, else the first.
  base::Result<broker::AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  // The account the connection's deals go to: a market's deal there carries one stop and limit,
  // and the levels are moved by market, whichever connection opened it.
  base::Result<std::string> AccountID(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  // 1 for every symbol, without a request.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  // Always fails: IG reads deals by reference (FindOrderByClientID), not orders by id.
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  // The first position whose epic is the symbol itself or the epic it resolves to; a failed
  // market search fails.
  base::Result<std::optional<broker::Position>> GetPosition(const base::Context& ctx,
                                                            const std::string& symbol) override;
  base::Result<std::vector<broker::Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override { return false; }
  bool IsTestnet() const override { return testnet_; }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override { return "ig"; }
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx,
                                       const broker::OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override { return "ig"; }
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

  // The deal sent under the client order id, read from its confirmation: "filled" when IG
  // accepted it, "rejected" when it refused it. A failure when IG cannot tell (no confirmation
  // is found, or it names another state): the deal may still exist.
  base::Result<std::optional<ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override;

  // The trading symbol of the market a symbol or an epic names: an alias of the static alias
  // table and its epic alike read as the alias (EURUSD), a symbol the client searched or dealt
  // and its epic as that symbol; anything else trimmed and in capitals. This app books a leg
  // under it, so that the epic the venue lists a position under and the symbol an agent trades
  // it by are one market. Never reaches the network.
  std::string CanonicalSymbol(const std::string& symbol) const override;
  // SymbolMapReporter: a symbol of the alias table, one the client searched or dealt, or an epic
  // itself ("CS.D.EURUSD.CFD.IP"). A bare name the client does not know yet (after a restart) is
  // named only once ResolveSymbol has searched it.
  bool MapsSymbol(const std::string& symbol) const override;
  // The symbol's epic, searched when the client does not know it yet.
  base::Result<std::string> ResolveSymbol(const base::Context& ctx,
                                          const std::string& symbol) override;

 private:
  // Runs the hook when err shows a rejected session; err is returned unchanged by callers.
  void noteErr(const base::Error& err) const;
  base::Result<ig::AccountInfo> chosenAccount(const base::Context& ctx);
  // The deal of symbol (of side, when one is given) a stop or close acts on: the one this app
  // opened where the account holds others on the epic beside it; the only one where the app
  // remembers none (after a restart, an adoption). Refused, with nothing sent, when the app's
  // deal is gone or several deals leave it unknown which is the app's.
  base::Result<broker::Position> requirePosition(const base::Context& ctx,
                                                 const std::string& symbol,
                                                 std::string_view side = {});
  base::Result<void> updateLevels(const base::Context& ctx, const std::string& symbol,
                                  std::optional<double> stop_level,
                                  std::optional<double> limit_level);

  std::shared_ptr<Client> client_;
  bool testnet_ = false;
  std::function<void()> onAuthError_;
};

// A connector on the client, with no hook.
std::shared_ptr<RealIGConnector> NewRealIGConnector(std::shared_ptr<Client> client, bool testnet);

// The factory's construction rule for "ig": the factory's IG settings overlaid with the
// connection's user name, password, API key and account id (decrypted when only the sealed
// copies are there), the client from the factory's IG session cache, and the token-clearing
// hook. An empty gateway URL becomes IG's demo gateway for a testnet connection and the live
// one otherwise. Register it with WithVenueConstructor("ig", CreateIGConnector).
base::Result<ConnectorPtr> CreateIGConnector(const ConnectorFactory& factory,
                                             const ConnectionConfig& cfg);

}  // namespace zelvor::broker::ig
