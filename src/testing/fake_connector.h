// FakeConnector: a scriptable BrokerConnector for tests and demo tools, free of any test
// framework.
//
// Every operation answers from its own script (Script().PlaceOrder, Script().GetBalance, ...):
// first any one-shot answers queued with Push, in order; then the handler set with SetHandler,
// which sees the context and the recorded call; then the answer set with SetDefault; and
// without any of these a built-in answer (success, an empty value, or for PlaceOrder a filled
// echo of the request). Name, Type, IsMock, IsTestnet and Capabilities answer the values set
// with the setters.
//
// Every operation but those five fixed accessors is recorded in call order, with its name and
// its arguments as text (Calls, CallsTo, CallCount). PlaceOrder also keeps the whole request.
//
// Optional abilities: a plain FakeConnector offers none, so As<SizedProtector>(c) is null.
// FakeConnectorWith<SizedProtector, StopIDReporter, ...> offers exactly the abilities listed,
// answering each from its script and recording each call like the others. DeribitMarketReader
// includes OptionsChainSource; list one or the other. NewFakeConnector<...>() builds either.
//
// Thread-safety: every operation, script change and accessor may be called from any thread.
// Handlers run outside the fake's locks, so a handler may block (to hold a call in flight) or
// call back into the fake.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/spot.h"
#include "broker/types.h"
#include "options/chain.h"

namespace zelvor::testing {

// One recorded call.
struct FakeCall {
  std::string Op;                 // the operation's name: "PlaceOrder", "SetStopLossSized", ...
  std::vector<std::string> Args;  // arguments as text, in order; an absent optional is "<nil>"
  std::optional<broker::OrderRequest> Request;  // the whole request of a PlaceOrder

  // "Op(arg, arg)".
  std::string String() const;
};

// The calls recorded up to one moment, read-only and in call order. The list shares the fake's
// records rather than copying them, so that reading the whole list after every call costs a
// pointer per call; it stays whole after ClearCalls and outlives the fake. Converts to a vector
// of copies where one is wanted.
class FakeCalls {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = FakeCall;
    using difference_type = std::ptrdiff_t;
    using pointer = const FakeCall*;
    using reference = const FakeCall&;

    const_iterator() = default;
    reference operator*() const { return **it_; }
    pointer operator->() const { return *it_; }
    reference operator[](difference_type n) const { return *it_[n]; }
    const_iterator& operator++() { return *this += 1; }
    const_iterator operator++(int) { return std::exchange(*this, *this + 1); }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) { return std::exchange(*this, *this - 1); }
    const_iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.it_ - b.it_;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    friend class FakeCalls;
    explicit const_iterator(std::vector<const FakeCall*>::const_iterator it) : it_(it) {}
    std::vector<const FakeCall*>::const_iterator it_;
  };
  using value_type = FakeCall;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const FakeCall&;
  using const_reference = const FakeCall&;
  using iterator = const_iterator;

  FakeCalls() = default;
  FakeCalls(std::shared_ptr<const void> records, std::vector<const FakeCall*> calls)
      : records_(std::move(records)), calls_(std::move(calls)) {}

  std::size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }
  const FakeCall& operator[](std::size_t i) const { return *calls_[i]; }
  const FakeCall& at(std::size_t i) const { return *calls_.at(i); }
  const FakeCall& front() const { return *calls_.front(); }
  const FakeCall& back() const { return *calls_.back(); }
  const_iterator begin() const { return const_iterator(calls_.begin()); }
  const_iterator end() const { return const_iterator(calls_.end()); }
  operator std::vector<FakeCall>() const { return {begin(), end()}; }

 private:
  std::shared_ptr<const void> records_;  // keeps what calls_ points to
  std::vector<const FakeCall*> calls_;
};

// The answers of one operation; R is the operation's whole result type.
template <class R>
class Answers {
 public:
  using Handler = std::function<R(const base::Context&, const FakeCall&)>;

  // The answer given whenever no one-shot answer is queued and no handler is set.
  void SetDefault(R answer) {
    std::lock_guard lock(mu_);
    default_ = std::move(answer);
  }
  // Queues an answer for one call; queued answers are used first, in order.
  void Push(R answer) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(answer));
  }
  // Computes answers when no one-shot answer is queued; a null handler removes it.
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Forgets the default, the queue and the handler.
  void Reset() {
    std::lock_guard lock(mu_);
    default_.reset();
    queue_.clear();
    handler_ = nullptr;
  }
  std::size_t Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // The answer to one call; builtin gives the answer when nothing is scripted.
  template <class Builtin>
  R Next(const base::Context& ctx, const FakeCall& call, Builtin&& builtin) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        R r = std::move(queue_.front());
        queue_.pop_front();
        return r;
      }
      if (!handler_ && default_) return *default_;
      handler = handler_;
    }
    if (handler) return handler(ctx, call);
    return builtin();
  }

 private:
  mutable std::mutex mu_;  // guards every field below
  std::optional<R> default_;
  std::deque<R> queue_;
  Handler handler_;
};

// The scripts of every operation, named after the operations.
struct FakeScript {
  Answers<base::Result<void>> CancelOrder;
  Answers<base::Result<broker::OrderResult>> ClosePosition;
  Answers<base::Result<broker::AccountInfo>> GetAccountInfo;
  Answers<base::Result<broker::AccountBalance>> GetBalance;
  Answers<base::Result<double>> GetLeverage;
  Answers<base::Result<std::vector<broker::Order>>> GetOpenOrders;
  Answers<base::Result<broker::ExchangeOrderStatus>> GetOrderStatus;
  Answers<base::Result<std::optional<broker::Position>>> GetPosition;
  Answers<base::Result<std::vector<broker::Position>>> GetPositions;
  Answers<base::Result<void>> ModifyTPSL;
  Answers<base::Result<void>> Ping;
  Answers<base::Result<broker::OrderResult>> PlaceOrder;
  Answers<base::Result<void>> SetLeverage;
  Answers<base::Result<void>> SetStopLoss;
  Answers<base::Result<void>> SetTakeProfit;
  Answers<base::Result<void>> ValidateCredentials;

  // Optional abilities (answered only by a FakeConnectorWith that offers them).
  Answers<base::Result<std::string>> SetStopLossSized;     // built-in: a fresh stop id
  Answers<base::Result<std::string>> ModifyTPSLReporting;  // built-in: a fresh stop id
  Answers<bool> SeesOpenPosition;                          // built-in: true
  Answers<bool> CanHoldShort;  // built-in: false (a fake offering it stands for a spot account)
  Answers<base::Result<void>> CancelOrderForSymbol;
  Answers<base::Result<std::vector<broker::Order>>> OpenOrdersForSymbol;
  Answers<base::Result<std::vector<double>>> LeverageOptions;
  Answers<bool> TradesPerpetuals;  // built-in: false
  Answers<base::Result<options::Chain>> GetOptionsChain;
  Answers<base::Result<broker::DeribitTicker>> GetTicker;
  Answers<base::Result<broker::OrderResult>> ClosePositionByID;
  Answers<broker::PositionPropagationAllowance::Allowance> PropagationAllowance;
  Answers<std::string> CanonicalSymbol;  // built-in: the symbol unchanged
  Answers<bool> MapsSymbol;              // built-in: true
  Answers<base::Result<broker::TradeHistoryReport>> TradeHistory;
  // Built-in: none (no order under that client order id).
  Answers<base::Result<std::optional<broker::ExchangeOrderStatus>>> FindOrderByClientID;
  Answers<base::Result<double>> GetDeliveryPrice;  // built-in: a failure, none published
  // Built-in: the GetOrderStatus script's answer.
  Answers<base::Result<broker::ExchangeOrderStatus>> GetOrderStatusForSymbol;
  Answers<base::Result<double>> CoinHolding;  // built-in: 0, none of the coin
};

namespace fake_detail {
template <class Derived, class Ability>
class Offers;
}  // namespace fake_detail

class FakeConnector : public broker::BrokerConnector {
 public:
  // Name() and Type() answer type until changed.
  explicit FakeConnector(broker::BrokerType type = "fake");
  FakeConnector(const FakeConnector&) = delete;
  FakeConnector& operator=(const FakeConnector&) = delete;

  FakeScript& Script() { return script_; }

  void SetName(std::string name);
  void SetType(broker::BrokerType type);
  void SetMock(bool mock);
  void SetTestnet(bool testnet);
  void SetCapabilities(broker::ConnectorCapabilities caps);

  FakeCalls Calls() const;
  FakeCalls CallsTo(std::string_view op) const;
  std::size_t CallCount(std::string_view op) const;
  // The operation names of every call, in order.
  std::vector<std::string> CallNames() const;
  void ClearCalls();

  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  broker::ConnectorCapabilities Capabilities() const override;
  base::Result<broker::OrderResult> ClosePosition(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  std::optional<double> quantity) override;
  base::Result<broker::AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<broker::AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<broker::Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<broker::ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                           const std::string& order_id) override;
  base::Result<std::optional<broker::Position>> GetPosition(const base::Context& ctx,
                                                            const std::string& symbol) override;
  base::Result<std::vector<broker::Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override;
  bool IsTestnet() const override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override;
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<broker::OrderResult> PlaceOrder(const base::Context& ctx,
                                               const broker::OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  broker::BrokerType Type() const override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

 private:
  template <class Derived, class Ability>
  friend class fake_detail::Offers;

  // The bodies of the optional abilities, reached through FakeConnectorWith.
  base::Result<std::string> doSetStopLossSized(const base::Context& ctx, const std::string& symbol,
                                               double stop_price, double quantity);
  base::Result<std::string> doModifyTPSLReporting(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  std::optional<double> take_profit,
                                                  std::optional<double> stop_loss);
  bool doSeesOpenPosition(const std::string& symbol);
  bool doCanHoldShort(const std::string& symbol);
  base::Result<void> doCancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                            const std::string& order_id);
  base::Result<std::vector<broker::Order>> doOpenOrdersForSymbol(const base::Context& ctx,
                                                                 const std::string& symbol);
  base::Result<std::vector<double>> doLeverageOptions(const base::Context& ctx,
                                                      const std::string& symbol);
  bool doTradesPerpetuals();
  base::Result<options::Chain> doGetOptionsChain(const base::Context& ctx,
                                                 const std::string& currency);
  base::Result<broker::DeribitTicker> doGetTicker(const base::Context& ctx,
                                                  const std::string& instrument);
  base::Result<broker::OrderResult> doClosePositionByID(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        const std::string& position_id,
                                                        std::optional<double> quantity);
  // Recorded as "ClosePositionNamed(symbol, quantity, id)"; answered as ClosePosition is.
  base::Result<broker::OrderResult> doClosePositionNamed(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         std::optional<double> quantity,
                                                         const std::string& client_order_id);
  broker::PositionPropagationAllowance::Allowance doPropagationAllowance();
  std::string doCanonicalSymbol(const std::string& symbol);
  bool doMapsSymbol(const std::string& symbol);
  base::Result<broker::TradeHistoryReport> doTradeHistory(const base::Context& ctx,
                                                          base::Time since);
  base::Result<std::optional<broker::ExchangeOrderStatus>> doFindOrderByClientID(
      const base::Context& ctx, const std::string& symbol, const std::string& client_order_id);
  base::Result<double> doGetDeliveryPrice(const base::Context& ctx, std::string_view index_name,
                                          base::Time date);
  base::Result<broker::ExchangeOrderStatus> doGetOrderStatusForSymbol(const base::Context& ctx,
                                                                      const std::string& symbol,
                                                                      const std::string& order_id);

  base::Result<double> doCoinHolding(const base::Context& ctx, const std::string& symbol);

  FakeCall record(std::string op, std::vector<std::string> args,
                  std::optional<broker::OrderRequest> request = std::nullopt);
  std::string nextID(std::string_view prefix);
  // The default answer of a close: filled at once for the quantity asked (0 when none).
  broker::OrderResult closeFilled(const std::string& symbol, std::optional<double> quantity);

  FakeScript script_;
  std::atomic<std::uint64_t> ids_{0};

  mutable std::mutex mu_;  // guards every field below
  // The records, in call order. A record never moves or changes once made (a deque keeps its
  // elements in place as it grows), so a FakeCalls can point into it without copying; a clear
  // starts a new one and leaves the old to the lists that still point into it.
  std::shared_ptr<std::deque<FakeCall>> calls_ = std::make_shared<std::deque<FakeCall>>();
  std::string name_;
  broker::BrokerType type_;
  bool mock_ = false;
  bool testnet_ = false;
  broker::ConnectorCapabilities caps_;
};

namespace fake_detail {

template <class D>
class Offers<D, broker::SizedProtector> : public broker::SizedProtector {
 public:
  base::Result<std::string> SetStopLossSized(const base::Context& ctx, const std::string& symbol,
                                             double stop_price, double quantity) override {
    return static_cast<D*>(this)->doSetStopLossSized(ctx, symbol, stop_price, quantity);
  }
};

template <class D>
class Offers<D, broker::StopIDReporter> : public broker::StopIDReporter {
 public:
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) override {
    return static_cast<D*>(this)->doModifyTPSLReporting(ctx, symbol, take_profit, stop_loss);
  }
};

template <class D>
class Offers<D, broker::PositionFeedScope> : public broker::PositionFeedScope {
 public:
  bool SeesOpenPosition(const std::string& symbol) const override {
    return const_cast<D*>(static_cast<const D*>(this))->doSeesOpenPosition(symbol);
  }
};

template <class D>
class Offers<D, broker::ShortHolder> : public broker::ShortHolder {
 public:
  bool CanHoldShort(const std::string& symbol) const override {
    return const_cast<D*>(static_cast<const D*>(this))->doCanHoldShort(symbol);
  }
};

template <class D>
class Offers<D, broker::SymbolOrderCanceller> : public broker::SymbolOrderCanceller {
 public:
  base::Result<void> CancelOrderForSymbol(const base::Context& ctx, const std::string& symbol,
                                          const std::string& order_id) override {
    return static_cast<D*>(this)->doCancelOrderForSymbol(ctx, symbol, order_id);
  }
};

template <class D>
class Offers<D, broker::SymbolOpenOrderLister> : public broker::SymbolOpenOrderLister {
 public:
  base::Result<std::vector<broker::Order>> OpenOrdersForSymbol(const base::Context& ctx,
                                                               const std::string& symbol) override {
    return static_cast<D*>(this)->doOpenOrdersForSymbol(ctx, symbol);
  }
};

template <class D>
class Offers<D, broker::LeverageOptionsProvider> : public broker::LeverageOptionsProvider {
 public:
  base::Result<std::vector<double>> LeverageOptions(const base::Context& ctx,
                                                    const std::string& symbol) override {
    return static_cast<D*>(this)->doLeverageOptions(ctx, symbol);
  }
};

template <class D>
class Offers<D, broker::PerpetualTrader> : public broker::PerpetualTrader {
 public:
  bool TradesPerpetuals() const override {
    return const_cast<D*>(static_cast<const D*>(this))->doTradesPerpetuals();
  }
};

template <class D>
class Offers<D, broker::OptionsChainSource> : public virtual broker::OptionsChainSource {
 public:
  base::Result<options::Chain> GetOptionsChain(const base::Context& ctx,
                                               const std::string& currency) override {
    return static_cast<D*>(this)->doGetOptionsChain(ctx, currency);
  }
};

template <class D>
class Offers<D, broker::DeribitMarketReader> : public broker::DeribitMarketReader {
 public:
  base::Result<options::Chain> GetOptionsChain(const base::Context& ctx,
                                               const std::string& currency) override {
    return static_cast<D*>(this)->doGetOptionsChain(ctx, currency);
  }
  base::Result<broker::DeribitTicker> GetTicker(const base::Context& ctx,
                                                const std::string& instrument) override {
    return static_cast<D*>(this)->doGetTicker(ctx, instrument);
  }
};

template <class D>
class Offers<D, broker::PositionIDCloser> : public broker::PositionIDCloser {
 public:
  base::Result<broker::OrderResult> ClosePositionByID(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      const std::string& position_id,
                                                      std::optional<double> quantity) override {
    return static_cast<D*>(this)->doClosePositionByID(ctx, symbol, position_id, quantity);
  }
};

template <class D>
class Offers<D, broker::NamedCloser> : public broker::NamedCloser {
 public:
  base::Result<broker::OrderResult> ClosePositionNamed(
      const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
      const std::string& client_order_id) override {
    return static_cast<D*>(this)->doClosePositionNamed(ctx, symbol, quantity, client_order_id);
  }
};

template <class D>
class Offers<D, broker::PositionPropagationAllowance>
    : public broker::PositionPropagationAllowance {
 public:
  Allowance PropagationAllowance() const override {
    return const_cast<D*>(static_cast<const D*>(this))->doPropagationAllowance();
  }
};

template <class D>
class Offers<D, broker::SymbolCanonicalizer> : public broker::SymbolCanonicalizer {
 public:
  std::string CanonicalSymbol(const std::string& symbol) const override {
    return const_cast<D*>(static_cast<const D*>(this))->doCanonicalSymbol(symbol);
  }
};

template <class D>
class Offers<D, broker::SymbolMapReporter> : public broker::SymbolMapReporter {
 public:
  bool MapsSymbol(const std::string& symbol) const override {
    return const_cast<D*>(static_cast<const D*>(this))->doMapsSymbol(symbol);
  }
};

template <class D>
class Offers<D, broker::TradeHistoryProvider> : public broker::TradeHistoryProvider {
 public:
  base::Result<broker::TradeHistoryReport> TradeHistory(const base::Context& ctx,
                                                        base::Time since) override {
    return static_cast<D*>(this)->doTradeHistory(ctx, since);
  }
};

template <class D>
class Offers<D, broker::ClientOrderFinder> : public broker::ClientOrderFinder {
 public:
  base::Result<std::optional<broker::ExchangeOrderStatus>> FindOrderByClientID(
      const base::Context& ctx, const std::string& symbol,
      const std::string& client_order_id) override {
    return static_cast<D*>(this)->doFindOrderByClientID(ctx, symbol, client_order_id);
  }
};

template <class D>
class Offers<D, broker::DeliveryPriceReader> : public broker::DeliveryPriceReader {
 public:
  base::Result<double> GetDeliveryPrice(const base::Context& ctx, std::string_view index_name,
                                        base::Time date) override {
    return static_cast<D*>(this)->doGetDeliveryPrice(ctx, index_name, date);
  }
};

template <class D>
class Offers<D, broker::SymbolOrderStatusReader> : public broker::SymbolOrderStatusReader {
 public:
  base::Result<broker::ExchangeOrderStatus> GetOrderStatusForSymbol(
      const base::Context& ctx, const std::string& symbol, const std::string& order_id) override {
    return static_cast<D*>(this)->doGetOrderStatusForSymbol(ctx, symbol, order_id);
  }
};

template <class D>
class Offers<D, broker::CoinHoldingReader> : public broker::CoinHoldingReader {
 public:
  base::Result<double> CoinHolding(const base::Context& ctx, const std::string& symbol) override {
    return static_cast<D*>(this)->doCoinHolding(ctx, symbol);
  }
};

template <class T, class... List>
inline constexpr bool kListed = (std::is_same_v<T, List> || ...);

}  // namespace fake_detail

// A FakeConnector that offers exactly the listed optional abilities.
template <class... Abilities>
class FakeConnectorWith final
    : public FakeConnector,
      public fake_detail::Offers<FakeConnectorWith<Abilities...>, Abilities>... {
  static_assert(!(fake_detail::kListed<broker::OptionsChainSource, Abilities...> &&
                  fake_detail::kListed<broker::DeribitMarketReader, Abilities...>),
                "DeribitMarketReader already offers OptionsChainSource: list only one");

 public:
  using FakeConnector::FakeConnector;
};

// Every optional ability at once.
using FullFakeConnector = FakeConnectorWith<
    broker::SizedProtector, broker::StopIDReporter, broker::PositionFeedScope,
    broker::SymbolOrderCanceller, broker::SymbolOpenOrderLister, broker::LeverageOptionsProvider,
    broker::PerpetualTrader, broker::DeribitMarketReader, broker::PositionIDCloser,
    broker::PositionPropagationAllowance, broker::SymbolCanonicalizer, broker::TradeHistoryProvider,
    broker::ClientOrderFinder, broker::DeliveryPriceReader, broker::SymbolOrderStatusReader>;

// A fake of the given broker type offering the listed abilities (none: a plain FakeConnector).
template <class... Abilities>
auto NewFakeConnector(broker::BrokerType type = "fake") {
  if constexpr (sizeof...(Abilities) == 0) {
    return std::make_shared<FakeConnector>(std::move(type));
  } else {
    return std::make_shared<FakeConnectorWith<Abilities...>>(std::move(type));
  }
}

}  // namespace zelvor::testing
