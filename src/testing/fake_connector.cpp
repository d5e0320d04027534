#include "testing/fake_connector.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {
namespace {

// One formatter for numbers and optional numbers alike, so that arguments look the same in every
// operation's record. The text of an absent optional comes from here too, so changing the format
// changes what tests compare in Args.
template <class T>
std::string text(const T& v) {
  return base::Sprintf("%v", v);
}

}  // namespace

// Joins the parts without quoting: CancelOrder with id 42 gives "CancelOrder(42)", and a call
// without arguments gives "Ping()". An argument that itself contains a comma and a space reads
// like two, so compare Args where that matters.
std::string FakeCall::String() const { return Op + "(" + base::Join(Args, ", ") + ")"; }

// The name copies type before type_ moves from it. This relies on name_ being declared before
// type_ in the class, because members are initialised in declaration order, whatever order is
// written here.
FakeConnector::FakeConnector(broker::BrokerType type) : name_(type), type_(std::move(type)) {}

// Changes the name alone. The two start equal, but Type() keeps its value after this call, and
// SetType likewise leaves the name as it is.
void FakeConnector::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}
void FakeConnector::SetType(broker::BrokerType type) {
  std::lock_guard lock(mu_);
  type_ = std::move(type);
}
void FakeConnector::SetMock(bool mock) {
  std::lock_guard lock(mu_);
  mock_ = mock;
}
void FakeConnector::SetTestnet(bool testnet) {
  std::lock_guard lock(mu_);
  testnet_ = testnet;
}
void FakeConnector::SetCapabilities(broker::ConnectorCapabilities caps) {
  std::lock_guard lock(mu_);
  caps_ = std::move(caps);
}

// Collects pointers under the lock and hands over a share of the deque along with them. Appending
// to a deque leaves references to its elements valid, so the pointers hold while other threads
// keep recording. Calls made after this moment are not in the list; ask again to see them.
FakeCalls FakeConnector::Calls() const {
  std::lock_guard lock(mu_);
  std::vector<const FakeCall*> out;
  out.reserve(calls_->size());
  for (const FakeCall& c : *calls_) out.push_back(&c);
  return FakeCalls(calls_, std::move(out));
}

// Matches the whole name, case included: "ClosePosition" does not find "ClosePositionNamed" or
// "ClosePositionByID". An unknown name gives an empty list rather than an error.
FakeCalls FakeConnector::CallsTo(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<const FakeCall*> out;
  for (const FakeCall& c : *calls_) {
    if (c.Op == op) out.push_back(&c);
  }
  return FakeCalls(calls_, std::move(out));
}

// Counts in place, without building a list of pointers as CallsTo does. The cast is there because
// count_if returns a signed count.
std::size_t FakeConnector::CallCount(std::string_view op) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(calls_->begin(), calls_->end(), [&](const FakeCall& c) { return c.Op == op; }));
}

// Copies the names, so the result does not depend on the records and may be kept or changed
// freely.
std::vector<std::string> FakeConnector::CallNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(calls_->size());
  for (const auto& c : *calls_) out.push_back(c.Op);
  return out;
}

// Swaps in a new deque instead of emptying the current one, which would destroy records that
// earlier FakeCalls still point to. Scripts and the id counter are untouched: if the last id was
// fake-order-1, the next one after a clear still ends in 2.
void FakeConnector::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_ = std::make_shared<std::deque<FakeCall>>();
}

// Runs before the script is asked, so a call that fails, blocks or throws in its handler is still
// on record, and a handler can find its own call in Calls(). The result is a separate copy, which
// stays valid for the handler even if another thread clears the records meanwhile.
FakeCall FakeConnector::record(std::string op, std::vector<std::string> args,
                               std::optional<broker::OrderRequest> request) {
  FakeCall call{.Op = std::move(op), .Args = std::move(args), .Request = std::move(request)};
  // Taken only after the call is built, to keep the locked part short. The order of records is
  // therefore the order in which threads get this lock.
  std::lock_guard lock(mu_);
  calls_->push_back(call);
  return call;
}

// One counter serves all prefixes, so numbers do not restart per kind: an order followed by a
// close gives fake-order-1 and then fake-close-2. The counter is atomic and needs no lock. Only
// built-in answers draw from it, so a scripted answer uses up no number.
std::string FakeConnector::nextID(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(++ids_);
}

// ---- fixed accessors ----

broker::ConnectorCapabilities FakeConnector::Capabilities() const {
  // Returns a copy made under the lock, so a later SetCapabilities cannot change what the caller
  // holds.
  std::lock_guard lock(mu_);
  return caps_;
}
bool FakeConnector::IsMock() const {
  std::lock_guard lock(mu_);
  return mock_;
}
bool FakeConnector::IsTestnet() const {
  std::lock_guard lock(mu_);
  return testnet_;
}
std::string FakeConnector::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}
broker::BrokerType FakeConnector::Type() const {
  std::lock_guard lock(mu_);
  return type_;
}

// ---- venue operations ----

base::Result<void> FakeConnector::CancelOrder(const base::Context& ctx,
                                              const std::string& order_id) {
  auto call = record("CancelOrder", {order_id});
  // Succeeds for any id, including one that was never handed out, since no orders are tracked. To
  // test an unknown order, script the failure.
  return script_.CancelOrder.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<broker::OrderResult> FakeConnector::ClosePosition(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> quantity) {
  auto call = record("ClosePosition", {symbol, text(quantity)});
  // Capturing by reference is sound here because Next runs the lambda, if at all, before it
  // returns, while the arguments are still alive. The other operations rely on the same thing.
  return script_.ClosePosition.Next(ctx, call, [&]() -> base::Result<broker::OrderResult> {
    return closeFilled(symbol, quantity);
  });
}

// Shared by the three ways to close, so that their built-in answers agree. A quantity of 1.5 gives
// Quantity and FilledQty 1.5; an absent quantity gives 0 for both, still with the filled status,
// because the fake knows no position size to put there. Side and average price are not set.
broker::OrderResult FakeConnector::closeFilled(const std::string& symbol,
                                               std::optional<double> quantity) {
  return broker::OrderResult{.OrderID = nextID("fake-close"),
                             .Symbol = symbol,
                             .Type = std::string(broker::kOrderTypeMarket),
                             .Quantity = quantity.value_or(0),
                             .FilledQty = quantity.value_or(0),
                             .Status = std::string(broker::kStatusFilled),
                             .CreatedAt = timeutil::Now()};
}

base::Result<broker::AccountInfo> FakeConnector::GetAccountInfo(const base::Context& ctx) {
  auto call = record("GetAccountInfo", {});
  return script_.GetAccountInfo.Next(ctx, call, [] { return base::Result<broker::AccountInfo>(); });
}

base::Result<broker::AccountBalance> FakeConnector::GetBalance(const base::Context& ctx) {
  auto call = record("GetBalance", {});
  return script_.GetBalance.Next(ctx, call, [] { return base::Result<broker::AccountBalance>(); });
}

base::Result<double> FakeConnector::GetLeverage(const base::Context& ctx,
                                                const std::string& symbol) {
  auto call = record("GetLeverage", {symbol});
  // Leverage passed earlier to SetLeverage is not reflected here; a test that reads it back must
  // script this answer.
  return script_.GetLeverage.Next(ctx, call, [] { return base::Result<double>(0.0); });
}

base::Result<std::vector<broker::Order>> FakeConnector::GetOpenOrders(const base::Context& ctx) {
  auto call = record("GetOpenOrders", {});
  return script_.GetOpenOrders.Next(ctx, call,
                                    [] { return base::Result<std::vector<broker::Order>>(); });
}

base::Result<broker::ExchangeOrderStatus> FakeConnector::GetOrderStatus(
    const base::Context& ctx, const std::string& order_id) {
  auto call = record("GetOrderStatus", {order_id});
  return script_.GetOrderStatus.Next(ctx, call, [&]() -> base::Result<broker::ExchangeOrderStatus> {
    // Echoes the id and sets nothing else, so the status fields keep their defaults. Code that
    // waits for a filled order needs a scripted answer.
    return broker::ExchangeOrderStatus{.OrderID = order_id};
  });
}

base::Result<std::optional<broker::Position>> FakeConnector::GetPosition(
    const base::Context& ctx, const std::string& symbol) {
  auto call = record("GetPosition", {symbol});
  // An empty optional inside a successful result means that the read worked and found no position,
  // which callers can tell apart from a failed read.
  return script_.GetPosition.Next(
      ctx, call, [] { return base::Result<std::optional<broker::Position>>(std::nullopt); });
}

base::Result<std::vector<broker::Position>> FakeConnector::GetPositions(const base::Context& ctx) {
  auto call = record("GetPositions", {});
  return script_.GetPositions.Next(ctx, call,
                                   [] { return base::Result<std::vector<broker::Position>>(); });
}

base::Result<void> FakeConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  // Take profit comes before stop loss in Args, at positions 1 and 2 after the symbol. An absent
  // one still takes its place, so the positions do not shift.
  auto call = record("ModifyTPSL", {symbol, text(take_profit), text(stop_loss)});
  return script_.ModifyTPSL.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<void> FakeConnector::Ping(const base::Context& ctx) {
  auto call = record("Ping", {});
  return script_.Ping.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<broker::OrderResult> FakeConnector::PlaceOrder(const base::Context& ctx,
                                                            const broker::OrderRequest& req) {
  // Args holds just these four fields. The price and the rest of the request are found in the
  // record's Request, which is why req is passed whole as well.
  auto call = record("PlaceOrder", {req.Symbol, req.Side, req.Type, text(req.Quantity)}, req);
  return script_.PlaceOrder.Next(ctx, call, [&]() -> base::Result<broker::OrderResult> {
    // Fills the full quantity at once: a request for 2 at price 100 gives FilledQty 2 and AvgPrice
    // 100. Without a price, AvgPrice is 0, so a test that computes cost or profit from a market
    // order must script the fill.
    return broker::OrderResult{.OrderID = nextID("fake-order"),
                               .Symbol = req.Symbol,
                               .Side = req.Side,
                               .Type = req.Type,
                               .Quantity = req.Quantity,
                               .FilledQty = req.Quantity,
                               .AvgPrice = req.Price.value_or(0),
                               .Status = std::string(broker::kStatusFilled),
                               .CreatedAt = timeutil::Now()};
  });
}

base::Result<void> FakeConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                              double leverage) {
  auto call = record("SetLeverage", {symbol, text(leverage)});
  return script_.SetLeverage.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<void> FakeConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                              double price) {
  auto call = record("SetStopLoss", {symbol, text(price)});
  return script_.SetStopLoss.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<void> FakeConnector::SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  auto call = record("SetTakeProfit", {symbol, text(price)});
  return script_.SetTakeProfit.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<void> FakeConnector::ValidateCredentials(const base::Context& ctx) {
  auto call = record("ValidateCredentials", {});
  return script_.ValidateCredentials.Next(ctx, call, [] { return base::Result<void>(); });
}

// ---- optional abilities ----

base::Result<std::string> FakeConnector::doSetStopLossSized(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            double stop_price, double quantity) {
  auto call = record("SetStopLossSized", {symbol, text(stop_price), text(quantity)});
  // ModifyTPSLReporting uses the same prefix, so a stop id does not show which of the two made it;
  // the number still tells them apart.
  return script_.SetStopLossSized.Next(
      ctx, call, [&] { return base::Result<std::string>(nextID("fake-stop")); });
}

base::Result<std::string> FakeConnector::doModifyTPSLReporting(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> take_profit,
                                                               std::optional<double> stop_loss) {
  auto call = record("ModifyTPSLReporting", {symbol, text(take_profit), text(stop_loss)});
  return script_.ModifyTPSLReporting.Next(
      ctx, call, [&] { return base::Result<std::string>(nextID("fake-stop")); });
}

bool FakeConnector::doSeesOpenPosition(const std::string& symbol) {
  auto call = record("SeesOpenPosition", {symbol});
  // This query takes no context, so a handler is given the background one. The same holds for the
  // other abilities without a context parameter.
  return script_.SeesOpenPosition.Next(base::Background(), call, [] { return true; });
}

bool FakeConnector::doCanHoldShort(const std::string& symbol) {
  auto call = record("CanHoldShort", {symbol});
  return script_.CanHoldShort.Next(base::Background(), call, [] { return false; });
}

base::Result<void> FakeConnector::doCancelOrderForSymbol(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         const std::string& order_id) {
  // The symbol comes first in Args and the order id second, whereas CancelOrder has the id first.
  // The two also have separate scripts, so a failure scripted for CancelOrder does not affect this
  // one.
  auto call = record("CancelOrderForSymbol", {symbol, order_id});
  return script_.CancelOrderForSymbol.Next(ctx, call, [] { return base::Result<void>(); });
}

base::Result<std::vector<broker::Order>> FakeConnector::doOpenOrdersForSymbol(
    const base::Context& ctx, const std::string& symbol) {
  auto call = record("OpenOrdersForSymbol", {symbol});
  // Independent of the GetOpenOrders script: orders scripted there do not show up here, filtered
  // or otherwise.
  return script_.OpenOrdersForSymbol.Next(
      ctx, call, [] { return base::Result<std::vector<broker::Order>>(); });
}

base::Result<std::vector<double>> FakeConnector::doLeverageOptions(const base::Context& ctx,
                                                                   const std::string& symbol) {
  auto call = record("LeverageOptions", {symbol});
  return script_.LeverageOptions.Next(ctx, call,
                                      [] { return base::Result<std::vector<double>>(); });
}

bool FakeConnector::doTradesPerpetuals() {
  auto call = record("TradesPerpetuals", {});
  return script_.TradesPerpetuals.Next(base::Background(), call, [] { return false; });
}

base::Result<options::Chain> FakeConnector::doGetOptionsChain(const base::Context& ctx,
                                                              const std::string& currency) {
  auto call = record("GetOptionsChain", {currency});
  return script_.GetOptionsChain.Next(ctx, call, [&] {
    // Names the currency asked for and leaves the rest of the chain at its defaults.
    return base::Result<options::Chain>(options::Chain{.Currency = currency});
  });
}

base::Result<broker::DeribitTicker> FakeConnector::doGetTicker(const base::Context& ctx,
                                                               const std::string& instrument) {
  auto call = record("GetTicker", {instrument});
  return script_.GetTicker.Next(ctx, call, [&] {
    return base::Result<broker::DeribitTicker>(broker::DeribitTicker{.InstrumentName = instrument});
  });
}

base::Result<broker::OrderResult> FakeConnector::doClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  auto call = record("ClosePositionNamed", {symbol, text(quantity), client_order_id});
  // Uses the ClosePosition script, so both ways of closing draw from one queue: an answer pushed
  // for one is taken by whichever is called first. A handler can tell them apart by the call's Op.
  // The client order id is visible in Args but is not copied into the built-in result.
  return script_.ClosePosition.Next(ctx, call, [&]() -> base::Result<broker::OrderResult> {
    return closeFilled(symbol, quantity);
  });
}

base::Result<broker::OrderResult> FakeConnector::doClosePositionByID(
    const base::Context& ctx, const std::string& symbol, const std::string& position_id,
    std::optional<double> quantity) {
  auto call = record("ClosePositionByID", {symbol, position_id, text(quantity)});
  // Unlike the named close, this has its own script, so answers set for ClosePosition have no
  // effect here.
  return script_.ClosePositionByID.Next(ctx, call, [&]() -> base::Result<broker::OrderResult> {
    broker::OrderResult r = closeFilled(symbol, quantity);
    // Added after the shared answer is built, since the other two closes have no position id to
    // report.
    r.ExchangePositionID = position_id;
    return r;
  });
}

broker::PositionPropagationAllowance::Allowance FakeConnector::doPropagationAllowance() {
  auto call = record("PropagationAllowance", {});
  return script_.PropagationAllowance.Next(
      base::Background(), call, [] { return broker::PositionPropagationAllowance::Allowance{}; });
}

std::string FakeConnector::doCanonicalSymbol(const std::string& symbol) {
  auto call = record("CanonicalSymbol", {symbol});
  return script_.CanonicalSymbol.Next(base::Background(), call, [&] { return symbol; });
}

bool FakeConnector::doMapsSymbol(const std::string& symbol) {
  auto call = record("MapsSymbol", {symbol});
  return script_.MapsSymbol.Next(base::Background(), call, [] { return true; });
}

base::Result<broker::TradeHistoryReport> FakeConnector::doTradeHistory(const base::Context& ctx,
                                                                       base::Time since) {
  auto call = record("TradeHistory", {since.String()});
  return script_.TradeHistory.Next(ctx, call,
                                   [] { return base::Result<broker::TradeHistoryReport>(); });
}

base::Result<std::optional<broker::ExchangeOrderStatus>> FakeConnector::doFindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  auto call = record("FindOrderByClientID", {symbol, client_order_id});
  return script_.FindOrderByClientID.Next(ctx, call, [] {
    return base::Result<std::optional<broker::ExchangeOrderStatus>>(
        std::optional<broker::ExchangeOrderStatus>());
  });
}

base::Result<double> FakeConnector::doGetDeliveryPrice(const base::Context& ctx,
                                                       std::string_view index_name,
                                                       base::Time date) {
  // Makes an owned string, because the record outlives the call and the view may not.
  auto call = record("GetDeliveryPrice", {std::string(index_name), date.String()});
  return script_.GetDeliveryPrice.Next(ctx, call, [] {
    // The one built-in answer here that is a failure. A test that needs a settlement to succeed
    // must script a price, while one for the unpublished case needs no setup.
    return base::Result<double>(base::Unexpected(base::NewError("no delivery price published")));
  });
}

base::Result<broker::ExchangeOrderStatus> FakeConnector::doGetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto call = record("GetOrderStatusForSymbol", {symbol, order_id});
  // Unscripted, it answers what the plain read is scripted to answer.
  return script_.GetOrderStatusForSymbol.Next(ctx, call, [&] {
    // Asks the second script from inside the first one's fallback, so an answer pushed for
    // GetOrderStatus is used up by this call. Only one record is made, under
    // GetOrderStatusForSymbol, and CallCount("GetOrderStatus") does not grow. A GetOrderStatus
    // handler reached this way sees the symbol in Args[0] and the order id in Args[1], while a
    // plain read has the id in Args[0].
    return script_.GetOrderStatus.Next(ctx, call,
                                       [&]() -> base::Result<broker::ExchangeOrderStatus> {
                                         return broker::ExchangeOrderStatus{.OrderID = order_id};
                                       });
  });
}

base::Result<double> FakeConnector::doCoinHolding(const base::Context& ctx,
                                                  const std::string& symbol) {
  auto call = record("CoinHolding", {symbol});
  // A successful zero, not a failure, so callers see an empty holding. Earlier PlaceOrder fills do
  // not raise it.
  return script_.CoinHolding.Next(ctx, call, [] { return base::Result<double>(0.0); });
}

}  // namespace zelvor::testing
