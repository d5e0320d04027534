/*
 * Simulates a trading account that lives in memory and in one file: an order fills at once at the
 * price it names, a close fills at a mark, and no fill changes the balance. A change is validated,
 * then takes mu_, notes the old values in an Undo, edits snap_ and writes the whole account
 * through persistLocked; if the write fails, the Undo puts the old values back. Methods ending in
 * "Locked" expect the caller to hold mu_. The price source has its own lock, markMu_, and is
 * called while mu_ is free, so a slow price does not block the account. Reads may refresh marks in
 * memory but do not write.
 */
#include "store/paper_connector.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/opposing.h"
#include "store/state_file.h"
#include "timeutil/timeutil.h"

namespace zelvor::store {

using broker::OrderRequest;
using broker::OrderResult;
using broker::Position;

namespace {

// These labels tell the caller where a fill price came from. "mark" stands for an order's own
// price or a fresh mark, "stale_local" for a close that had to use the mark stored with the
// position.
constexpr std::string_view kPriceSourceMark = "mark";
constexpr std::string_view kPriceSourceStaleLocal = "stale_local";

bool finite(double v) { return std::isfinite(v); }

// A side other than short is valued as long. A short of 1 entered at 120 with the mark at 110
// gives 1 * (120 - 110) = 10.
double unrealizedPnL(const Position& p) {
  if (p.Side == broker::kShort) return p.Quantity * (p.EntryPrice - p.MarkPrice);
  return p.Quantity * (p.MarkPrice - p.EntryPrice);
}

// Symbol and side together make the key, as in "BTCUSDT|long", so that a long and a short of one
// symbol can be held side by side.
std::string keyOf(const std::string& symbol, std::string_view side) {
  return broker::NewPositionKey(symbol, side).String();
}

// Refuses what would damage the account or could only be a caller's mistake, before anything
// changes (the order counter included). A missing or non-positive price is refused later, as
// the venue's own refusal.
base::Result<void> validateOrder(const OrderRequest& req) {
  if (base::TrimSpace(req.Symbol).empty()) {
    return base::Unexpected(base::NewError("paper order refused: the order names no symbol"));
  }
  if (req.Side != broker::kBuy && req.Side != broker::kSell) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: side %q is neither \"buy\" nor \"sell\"",
                     req.Symbol, req.Side));
  }
  // The finite check is needed beside the sign check: infinity is greater than zero, and an
  // infinite quantity would spoil each average computed from it.
  if (!(finite(req.Quantity) && req.Quantity > 0)) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: quantity %v is not a positive number", req.Symbol,
                     req.Quantity));
  }
  // An absent price passes here and is refused in PlaceOrder. Only a price that is present and is
  // NaN or infinite stops at this point.
  if (req.Price && !finite(*req.Price)) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: %w (price %v is not a finite number)", req.Symbol,
                     ErrNoUsablePrice, *req.Price));
  }
  if (req.StopLoss && !finite(*req.StopLoss)) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: stop-loss %v is not a finite number", req.Symbol,
                     *req.StopLoss));
  }
  if (req.TakeProfit && !finite(*req.TakeProfit)) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: take-profit %v is not a finite number",
                     req.Symbol, *req.TakeProfit));
  }
  // Two finite numbers can still have an infinite product: 1e200 at 1e200 would be 1e400, beyond
  // the range of a double. openOrScaleLocked multiplies the two for the average entry price, which
  // would then no longer be a number anyone can use.
  if (req.Price && !finite(*req.Price * req.Quantity)) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: %v at %v is beyond what the account can hold",
                     req.Symbol, req.Quantity, *req.Price));
  }
  return {};
}

// An empty level means "leave it as it is" and passes. The first argument only names the level in
// the message.
base::Result<void> validateLevel(std::string_view what, const std::string& symbol,
                                 std::optional<double> level) {
  if (level && !finite(*level)) {
    return base::Unexpected(
        base::Errorf("%s %v for %s refused: not a finite number", what, *level, symbol));
  }
  return {};
}

}  // namespace

// Records the values a change is about to overwrite, so that a change whose file write fails
// can be taken back whole: a failed operation must leave the account as it was, or a caller
// that retries it would fill the order twice.
class PaperConnector::Undo {
 public:
  // Refers to the connector's own snapshot and encoder, so it must be used under mu_ and must not
  // outlive the connector. Nothing is restored on destruction: a path that fails after a change
  // has to call Restore itself.
  explicit Undo(PaperConnector& c) : snap_(c.snap_), encoder_(c.encoder_) {}

  // Call this before the change. The first value saved for a key stays, so a second call for the
  // same key cannot replace the original with a value that is already changed. An empty optional
  // records that the key did not exist.
  void SavePosition(const std::string& key) {
    for (const auto& [k, v] : positions_) {
      if (k == key) return;
    }
    auto it = snap_.Positions.find(key);
    positions_.emplace_back(
        key, it == snap_.Positions.end() ? std::nullopt : std::optional<Position>(it->second));
  }
  // Repeated ids are not filtered here. Restore walks backwards, so the value saved first is the
  // last one written back.
  void SaveOrder(const std::string& id) {
    auto it = snap_.Orders.find(id);
    orders_.emplace_back(
        id, it == snap_.Orders.end() ? std::nullopt : std::optional<OrderResult>(it->second));
  }
  // Puts back positions and orders only. The order counter stays raised, so the id of a failed
  // order is not handed out again.
  void Restore() {
    for (auto it = positions_.rbegin(); it != positions_.rend(); ++it) {
      if (it->second) {
        snap_.Positions.insert_or_assign(it->first, *it->second);
      } else {
        snap_.Positions.erase(it->first);
      }
    }
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      // Whatever the encoder holds for this id may stem from the failed attempt, so it must go
      // before the old record returns.
      encoder_.Forget(it->first);
      if (it->second) {
        snap_.Orders.insert_or_assign(it->first, *it->second);
      } else {
        snap_.Orders.erase(it->first);
      }
    }
  }

 private:
  PaperSnapshot& snap_;
  PaperFileEncoder& encoder_;
  std::vector<std::pair<std::string, std::optional<Position>>> positions_;
  std::vector<std::pair<std::string, std::optional<OrderResult>>> orders_;
};

PaperConnector::PaperConnector(std::string path, bool testnet, PaperSnapshot snap)
    : path_(std::move(path)), testnet_(testnet), snap_(std::move(snap)) {}

// Never writes. Only a missing file yields a fresh account; any other read or decode failure goes
// back to the caller, because treating it as "no account yet" would let the next save replace a
// file that exists.
base::Result<std::shared_ptr<PaperConnector>> LoadPaperConnector(std::string path, bool testnet) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return NewPaperConnector(path, testnet);
    return base::Unexpected(base::Errorf("read paper state %s: %w", path, bytes.error()));
  }
  // The path is passed along for the error texts, so it may be moved from only after decoding is
  // done.
  base::Result<PaperSnapshot> snap = DecodePaperSnapshot(path, *bytes);
  if (!snap) return base::Unexpected(snap.error());
  return std::make_shared<PaperConnector>(std::move(path), testnet, std::move(*snap));
}

std::shared_ptr<PaperConnector> NewPaperConnector(std::string path, bool testnet) {
  return std::make_shared<PaperConnector>(std::move(path), testnet, NewPaperSnapshot());
}

// An empty source is allowed: marks then stay as they are stored, and closes fill at the stored
// one.
void PaperConnector::SetMarkSource(MarkSourceFunc source) {
  std::unique_lock lock(markMu_);
  markSource_ = std::move(source);
}

// Returns a full copy taken under the lock, so the caller can read it while the account goes on
// changing.
PaperSnapshot PaperConnector::Snapshot() const {
  std::lock_guard lock(mu_);
  return snap_;
}

// Moves nothing itself. The stored error acts as a flag that makes persistLocked move the old file
// out of the way before its first write.
void PaperConnector::keepAsideBeforeWriting(base::Error load_failure) {
  std::lock_guard lock(mu_);
  unreadable_ = std::move(load_failure);
}

// ---- file ----

base::Result<void> PaperConnector::persistLocked() {
  // With no path the account exists in memory only, and each change counts as saved.
  if (path_.empty()) return {};
  // Runs before encoding and writing, since the write would replace the only copy of an account
  // that could not be read. If the old file is already gone there is nothing to keep, and the
  // write goes ahead.
  if (unreadable_) {
    base::Result<std::string> moved = internal::MoveAside(path_);
    if (moved) {
      base::Logf(
          "[desktop] The paper account file %s, which could not be loaded (%v), was moved to %s "
          "and kept there; the fresh paper account is saved in its place.",
          path_, unreadable_, *moved);
    } else if (!base::Is(moved.error(), base::ErrNotExist)) {
      // The flag stays set on this way out, so the next change tries the move again rather than
      // writing over the file.
      return base::Unexpected(base::Errorf(
          "paper state %s was not saved: the file there could not be loaded (%v) and could not be "
          "moved aside, so it is kept rather than overwritten: %w",
          path_, unreadable_, moved.error()));
    }
    // Has to be cleared once the old file is out of the way. Otherwise the next save would move
    // aside the good account this one is about to write.
    unreadable_ = base::Error();
  }
  // The result is a view that owns no bytes, so it is written out before the encoder is used
  // again. On failure here or below, snap_ still has the new values, and taking them back is the
  // caller's task.
  base::Result<std::string_view> bytes = encoder_.Encode(snap_);
  if (!bytes) return base::Unexpected(bytes.error());
  if (base::Result<void> w = internal::WriteStateFile(path_, *bytes); !w) {
    return base::Unexpected(base::Errorf("write paper state: %w", w.error()));
  }
  return {};
}

// ---- marks ----

std::optional<double> PaperConnector::resolveMark(const base::Context& ctx,
                                                  const std::string& symbol) const {
  // The source is copied under the lock and called after its release, so a slow price lookup does
  // not hold up SetMarkSource.
  MarkSourceFunc source;
  {
    std::shared_lock lock(markMu_);
    source = markSource_;
  }
  if (!source) return std::nullopt;
  base::Result<double> price = source(ctx, symbol);
  // Failure, NaN, infinity, zero and negative prices all become "no mark". Callers then keep the
  // stored mark and need no checks of their own.
  if (!price || !finite(*price) || !(*price > 0)) return std::nullopt;
  return *price;
}

// Sets one price on both legs of the symbol. Legs that are not held are skipped, which covers a
// position closed while its price was being fetched. The result tells whether anything was held.
bool PaperConnector::applyMarkLocked(const std::string& symbol, double price) {
  bool touched = false;
  for (std::string_view side : {broker::kLong, broker::kShort}) {
    auto it = snap_.Positions.find(keyOf(symbol, side));
    if (it == snap_.Positions.end()) continue;
    it->second.MarkPrice = price;
    it->second.UnrealizedPnL = unrealizedPnL(it->second);
    it->second.SyncedAt = timeutil::Now();
    touched = true;
  }
  return touched;
}

// Works in three steps so that mu_ is free while prices are fetched: collect the symbols under the
// lock, ask for each price without it, then lock again and apply.
void PaperConnector::refreshMarks(const base::Context& ctx) {
  {
    std::shared_lock lock(markMu_);
    if (!markSource_) return;
  }
  // A set, because a symbol held both long and short has two entries and should be asked for once.
  std::set<std::string> symbols;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, p] : snap_.Positions) symbols.insert(p.Symbol);
  }
  std::vector<std::pair<std::string, double>> marks;
  for (const std::string& symbol : symbols) {
    // A symbol without a usable price is left out and keeps its old mark, while the others still
    // move.
    if (std::optional<double> mark = resolveMark(ctx, symbol)) marks.emplace_back(symbol, *mark);
  }
  if (marks.empty()) return;
  // Marks are a view, not a user's change: they stay in memory and the next write the account
  // makes for a change carries them. Writing them here would rewrite the whole account (every
  // order it ever filled) on every read, and the exit road reads its position before it closes.
  std::lock_guard lock(mu_);
  for (const auto& [symbol, mark] : marks) applyMarkLocked(symbol, mark);
}

// ---- positions ----

std::string PaperConnector::nextOrderIDLocked() {
  // The number is part of the snapshot and is saved with the next write, so it carries on after a
  // restart. At time 1700000000 with the counter at 3, the next id is PAPER-1700000000-4.
  ++snap_.OrderSeq;
  return base::Sprintf("PAPER-%d-%d", timeutil::Now().Unix(), snap_.OrderSeq);
}

void PaperConnector::openOrScaleLocked(const std::string& key, const std::string& order_id,
                                       const std::string& side, const std::string& symbol,
                                       double quantity, double price) {
  base::Time now = timeutil::Now();
  // Adding to a held leg averages the entry price by quantity: 2 at 100 plus 1 at 130 gives (200 +
  // 130) / 3 = 110 for a quantity of 3. The mark becomes 130 and the profit 3 * 20 = 60. The id,
  // the opening time and the levels of the first order stay.
  if (auto it = snap_.Positions.find(key); it != snap_.Positions.end()) {
    Position& p = it->second;
    double total = p.Quantity + quantity;
    // Protects the division. Callers pass a positive quantity, so a total of zero or less can only
    // come from a held quantity that is itself not positive.
    if (total > 0) {
      p.EntryPrice = (p.EntryPrice * p.Quantity + quantity * price) / total;
      p.Quantity = total;
    }
    p.MarkPrice = price;
    p.UnrealizedPnL = unrealizedPnL(p);
    p.SyncedAt = now;
    return;
  }
  // The profit needs no calculation here, as mark and entry price are equal.
  Position p;
  p.ID = order_id;
  p.Symbol = symbol;
  p.Side = broker::PositionSideForOrder(side);
  p.Quantity = quantity;
  p.EntryPrice = price;
  p.MarkPrice = price;
  p.OpenedAt = now;
  p.SyncedAt = now;
  snap_.Positions.emplace(key, std::move(p));
}

// Leaves the entry price alone, since selling part of a position does not change what the rest
// cost. A quantity equal to the holding erases the entry, so no position of size zero stays
// behind. Iterators and pointers to the entry are invalid after that.
void PaperConnector::reduceLocked(const std::string& key, double quantity) {
  auto it = snap_.Positions.find(key);
  if (it == snap_.Positions.end()) return;
  Position& p = it->second;
  if (quantity >= p.Quantity) {
    snap_.Positions.erase(it);
    return;
  }
  p.Quantity -= quantity;
  p.UnrealizedPnL = unrealizedPnL(p);
  p.SyncedAt = timeutil::Now();
}

// An absent level leaves the held one in place, so scaling in without levels keeps the earlier
// protection. It has to run after the position is opened, or it finds nothing to set.
void PaperConnector::bracketLocked(const std::string& key, std::optional<double> take_profit,
                                   std::optional<double> stop_loss) {
  auto it = snap_.Positions.find(key);
  if (it == snap_.Positions.end()) return;
  if (take_profit) it->second.TakeProfit = take_profit;
  if (stop_loss) it->second.StopLoss = stop_loss;
}

// Returns the short only when no long is held. The pointer leads into snap_, so it is good only
// under mu_ and until that entry is erased.
Position* PaperConnector::preferLongLocked(const std::string& symbol) {
  for (std::string_view side : {broker::kLong, broker::kShort}) {
    if (auto it = snap_.Positions.find(keyOf(symbol, side)); it != snap_.Positions.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

// One symbol with both legs is enough for "hedge". Looking from the long side suffices, because
// such a pair always includes a long.
std::string PaperConnector::positionModeLocked() const {
  for (const auto& [key, p] : snap_.Positions) {
    if (p.Side == broker::kLong && snap_.Positions.contains(keyOf(p.Symbol, broker::kShort))) {
      return "hedge";
    }
  }
  return "one-way";
}

// ---- orders ----

void PaperConnector::recordOrderLocked(const OrderResult& r) {
  // An id seen before (a file whose counter fell behind its orders) replaces that record.
  encoder_.Forget(r.OrderID);
  // The caller must have called SaveOrder for this id first; afterwards the previous record is
  // gone.
  snap_.Orders.insert_or_assign(r.OrderID, r);
}

base::Result<OrderResult> PaperConnector::PlaceOrder(const base::Context&,
                                                     const OrderRequest& req) {
  if (base::Result<void> ok = validateOrder(req); !ok) return base::Unexpected(ok.error());

  // Held until the file is written, so that changes reach the disk in the order in which they are
  // made.
  std::lock_guard lock(mu_);
  // The counter stays raised when the order is refused below; ids never repeat either way.
  std::string id = nextOrderIDLocked();
  if (!req.Price || !(*req.Price > 0)) {
    return base::Unexpected(
        base::Errorf("paper order for %s refused: %w (a simulated fill must not invent one)",
                     req.Symbol, ErrNoUsablePrice));
  }
  const double fill = *req.Price;

  OrderResult r;
  r.OrderID = id;
  // There is no venue to give a second id, so the account's own id fills both fields.
  r.ExchangeOrderID = id;
  r.Symbol = req.Symbol;
  r.Side = req.Side;
  r.Type = req.Type;
  r.Quantity = req.Quantity;
  r.FilledQty = req.Quantity;
  r.AvgPrice = fill;
  r.PriceSource = std::string(kPriceSourceMark);
  r.Status = std::string(broker::kStatusFilled);
  r.CreatedAt = timeutil::Now();
  r.ClientOrderID = req.ClientOrderID;

  // A buy works on the long leg and a sell on the short one. A held position on the opposite leg
  // decides which branch below is taken.
  const broker::PositionSide side = broker::PositionSideForOrder(req.Side);
  const broker::PositionSide opposite = broker::OppositeOf(side);
  const std::string ownKey = keyOf(req.Symbol, side);
  const std::string oppKey = keyOf(req.Symbol, opposite);
  auto held = snap_.Positions.find(oppKey);

  // The refusals further down return without Restore, which is right only because no position or
  // order has been touched by then.
  Undo undo(*this);
  if (req.ReduceOnly) {
    if (held == snap_.Positions.end()) {
      return base::Unexpected(
          base::Errorf("%w: %s %s", broker::ErrNothingToReduce, req.Symbol, opposite));
    }
    // Never goes past zero: a reduce-only order for 3 against a held 2 fills 2, and the answer
    // reports 2. This branch opens nothing and ignores the order's levels.
    double reduced = std::min(req.Quantity, held->second.Quantity);
    r.Quantity = reduced;
    r.FilledQty = reduced;
    undo.SavePosition(oppKey);
    reduceLocked(oppKey, reduced);
  } else if (held != snap_.Positions.end()) {
    // The plan turns the order's mode and the two quantities into a refusal, an amount to reduce
    // and an amount to open. All reads through the iterator to the held leg happen before
    // reduceLocked, which may erase it.
    broker::OpposingSidePlan plan =
        broker::PlanOpposingSide(req.OpposingSideMode, held->second.Quantity, req.Quantity);
    if (plan.Refuse) {
      return base::Unexpected(
          broker::NewOpposingIgnoredError(req.Symbol, held->second.Side, req.Side));
    }
    if (plan.ReduceQty > 0) {
      undo.SavePosition(oppKey);
      reduceLocked(oppKey, plan.ReduceQty);
    }
    if (plan.OpenQty > 0) {
      // Saved apart from the opposite leg, because a flip changes both and a failed write has to
      // bring both back.
      undo.SavePosition(ownKey);
      openOrScaleLocked(ownKey, id, req.Side, req.Symbol, plan.OpenQty, fill);
      bracketLocked(ownKey, req.TakeProfit, req.StopLoss);
    }
    // The answer says what the order did to the book, as the opposing-side rule does for a
    // venue: an order that only reduced the held position is no entry, and a flip opened only
    // its remainder. Read as a plain fill, either would start tracking a position that is not
    // there (or is smaller) and protect it.
    if (plan.ReduceQty > 0 && plan.OpenQty > 0) {
      // If a plan closes a short of 2 and opens a long of 1 for a buy of 3, the answer reports 1
      // here and the closed 2 in OpposingClosed below.
      r.Quantity = plan.OpenQty;
      r.OpposingSideApplied = std::string(broker::kOpposingAppliedFlip);
    } else if (plan.ReduceQty > 0) {
      r.Quantity = plan.ReduceQty;
      r.OpposingSideApplied = std::string(broker::kOpposingAppliedReduce);
    } else {
      // Nothing was reduced, so the order opened its own leg beside the held one and carries no
      // opposing-side label.
      r.Quantity = plan.OpenQty;
    }
    // What the close of the held position did, which a leg the caller tracks must follow.
    if (plan.ReduceQty > 0) {
      r.OpposingClosed = broker::OpposingClose{.Quantity = plan.ReduceQty,
                                               .Price = fill,
                                               .OrderID = id,
                                               .ClientOrderID = req.ClientOrderID,
                                               .FilledAt = r.CreatedAt};
    }
    // Must follow the corrected quantity. With the original amount left in place, GetOrderStatus
    // would work out a wrong remainder from the two fields.
    r.FilledQty = r.Quantity;
  } else {
    undo.SavePosition(ownKey);
    openOrScaleLocked(ownKey, id, req.Side, req.Symbol, req.Quantity, fill);
    bracketLocked(ownKey, req.TakeProfit, req.StopLoss);
  }

  // Has to come before recordOrderLocked; saved afterwards, the new record would be taken for the
  // old one and would survive Restore.
  undo.SaveOrder(id);
  recordOrderLocked(r);
  if (base::Result<void> w = persistLocked(); !w) {
    undo.Restore();
    return base::Unexpected(w.error());
  }
  return r;
}

base::Result<OrderResult> PaperConnector::ClosePosition(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        std::optional<double> quantity) {
  // The empty side makes closePosition choose the leg: the long if there is one, else the short.
  return closePosition(ctx, symbol, "", quantity);
}

base::Result<OrderResult> PaperConnector::ClosePositionLeg(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           const broker::PositionSide& side,
                                                           std::optional<double> quantity) {
  // No side closes as ClosePosition does; a side that names neither leg is a caller's mistake,
  // and guessing a leg could close the wrong one.
  if (!side.empty() && side != broker::kLong && side != broker::kShort) {
    return base::Unexpected(base::Errorf(
        "paper close of %s refused: side %q is neither \"long\" nor \"short\"", symbol, side));
  }
  return closePosition(ctx, symbol, side, quantity);
}

base::Result<OrderResult> PaperConnector::closePosition(const base::Context& ctx,
                                                        const std::string& symbol,
                                                        std::string_view side,
                                                        std::optional<double> quantity) {
  // No quantity means the whole position. Zero is refused rather than read as "everything".
  if (quantity && !(finite(*quantity) && *quantity > 0)) {
    return base::Unexpected(base::Errorf(
        "paper close of %s refused: quantity %v is not a positive number", symbol, *quantity));
  }
  // The mark source may be a network read: never under the account lock.
  std::optional<double> mark = resolveMark(ctx, symbol);

  // The position is looked up only now, after the price call, since it may have changed or gone
  // while the lock was free.
  std::lock_guard lock(mu_);
  Position* p = nullptr;
  if (side == broker::kLong || side == broker::kShort) {
    auto it = snap_.Positions.find(keyOf(symbol, side));
    if (it != snap_.Positions.end()) p = &it->second;
  } else {
    p = preferLongLocked(symbol);
  }
  if (p == nullptr) {
    return base::Unexpected(base::Errorf("%w: %s", broker::ErrNothingToReduce, symbol));
  }
  // A fresh mark wins over the stored one. The stored one may come from the last fill or from an
  // earlier read, which is why the answer labels it differently.
  double price = mark ? *mark : p->MarkPrice;
  if (!(finite(price) && price > 0)) {
    return base::Unexpected(base::Errorf(
        "paper close of %s refused: %w (no fresh mark and no stored one; a simulated fill must "
        "not invent one)",
        symbol, ErrNoUsablePrice));
  }
  double closeQty = p->Quantity;
  // Asking for more than is held closes what is held: 5 against a position of 2 closes 2 and does
  // not open the other side.
  if (quantity && *quantity <= p->Quantity) closeQty = *quantity;
  // Built while p is still valid. reduceLocked may erase the entry, so neither p nor its fields
  // may be used after that call.
  const std::string key = keyOf(symbol, p->Side);

  OrderResult r;
  // Drawn after the refusals above, so a refused close uses up no number.
  r.OrderID = nextOrderIDLocked();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = symbol;
  // A close trades against the position: a long is sold and a short is bought back.
  r.Side = std::string(p->Side == broker::kShort ? broker::kBuy : broker::kSell);
  r.Type = std::string(broker::kOrderTypeMarket);
  r.Quantity = closeQty;
  r.FilledQty = closeQty;
  r.AvgPrice = price;
  r.PriceSource = std::string(mark ? kPriceSourceMark : kPriceSourceStaleLocal);
  r.Status = std::string(broker::kStatusFilled);
  r.CreatedAt = timeutil::Now();

  Undo undo(*this);
  undo.SavePosition(key);
  // What stays open keeps its stored mark; the fresh one priced the close only.
  reduceLocked(key, closeQty);
  undo.SaveOrder(r.OrderID);
  recordOrderLocked(r);
  if (base::Result<void> w = persistLocked(); !w) {
    // Brings back the reduced or erased position and drops the new order record, so the caller can
    // retry the close against the full holding.
    undo.Restore();
    return base::Unexpected(w.error());
  }
  return r;
}

// Removes the record only; a position the order opened stays. An unknown id is no error and still
// causes a write, and undoing that case erases an entry that was not there to begin with.
base::Result<void> PaperConnector::CancelOrder(const base::Context&, const std::string& order_id) {
  std::lock_guard lock(mu_);
  Undo undo(*this);
  undo.SaveOrder(order_id);
  encoder_.Forget(order_id);
  snap_.Orders.erase(order_id);
  if (base::Result<void> w = persistLocked(); !w) {
    undo.Restore();
    return w;
  }
  return {};
}

namespace {

// Orders are recorded as filled with both quantities equal, so the remainder comes out as 0 for
// them. The update time is the moment of the question, not of the fill.
broker::ExchangeOrderStatus statusOf(const OrderResult& o) {
  broker::ExchangeOrderStatus s;
  s.OrderID = o.OrderID;
  s.ExchangeOrderID = o.ExchangeOrderID;
  s.Symbol = o.Symbol;
  s.Side = o.Side;
  s.Type = o.Type;
  s.Quantity = o.Quantity;
  s.FilledQty = o.FilledQty;
  s.RemainingQty = o.Quantity - o.FilledQty;
  s.AvgPrice = o.AvgPrice;
  s.Status = o.Status;
  s.CreatedAt = o.CreatedAt;
  s.UpdatedAt = timeutil::Now();
  return s;
}

}  // namespace

base::Result<broker::ExchangeOrderStatus> PaperConnector::GetOrderStatus(
    const base::Context&, const std::string& order_id) {
  std::lock_guard lock(mu_);
  auto it = snap_.Orders.find(order_id);
  if (it == snap_.Orders.end()) {
    return base::Unexpected(base::Errorf("order not found: %s", order_id));
  }
  return statusOf(it->second);
}

base::Result<std::optional<broker::ExchangeOrderStatus>> PaperConnector::FindOrderByClientID(
    const base::Context&, const std::string& symbol, const std::string& client_order_id) {
  // Closes are recorded without a client id, so searching for an empty one would match them.
  if (client_order_id.empty()) return std::optional<broker::ExchangeOrderStatus>();
  std::lock_guard lock(mu_);
  const OrderResult* latest = nullptr;
  // Several orders may share a client id, so all are searched and the one created last wins. For
  // equal times the ids are compared as text, which gives one answer whatever the order of the
  // map.
  for (const auto& [id, o] : snap_.Orders) {
    if (o.ClientOrderID != client_order_id || o.Symbol != symbol) continue;
    if (latest == nullptr || latest->CreatedAt.Before(o.CreatedAt) ||
        (latest->CreatedAt == o.CreatedAt && latest->OrderID < o.OrderID)) {
      latest = &o;
    }
  }
  // Finding nothing is a successful empty answer here, whereas GetOrderStatus reports an unknown
  // id as an error.
  if (latest == nullptr) return std::optional<broker::ExchangeOrderStatus>();
  return std::optional<broker::ExchangeOrderStatus>(statusOf(*latest));
}

// ---- protection ----

base::Result<void> PaperConnector::setProtection(const std::string& symbol,
                                                 std::optional<double> take_profit,
                                                 std::optional<double> stop_loss,
                                                 bool writeWithoutChange) {
  // Both levels are checked before anything changes, so a bad stop-loss cannot leave a new
  // take-profit behind.
  if (auto ok = validateLevel("take-profit", symbol, take_profit); !ok) return ok;
  if (auto ok = validateLevel("stop-loss", symbol, stop_loss); !ok) return ok;
  std::lock_guard lock(mu_);
  Position* p = preferLongLocked(symbol);
  // With nothing held the call succeeds and writes nothing. With both legs held, only the long
  // gets the levels.
  if (p == nullptr) return {};
  // ModifyTPSL asks for the write even with no level given, which saves the marks held in memory.
  if (!take_profit && !stop_loss && !writeWithoutChange) return {};
  Undo undo(*this);
  undo.SavePosition(keyOf(symbol, p->Side));
  // An absent level keeps the current one, so this method can set or replace a level but not
  // remove it.
  if (take_profit) p->TakeProfit = take_profit;
  if (stop_loss) p->StopLoss = stop_loss;
  if (base::Result<void> w = persistLocked(); !w) {
    undo.Restore();
    return w;
  }
  return {};
}

base::Result<void> PaperConnector::SetStopLoss(const base::Context&, const std::string& symbol,
                                               double price) {
  // A level is always given here, so the last argument makes no difference. The take-profit stays
  // as it is.
  return setProtection(symbol, std::nullopt, price, false);
}

base::Result<void> PaperConnector::SetTakeProfit(const base::Context&, const std::string& symbol,
                                                 double price) {
  return setProtection(symbol, price, std::nullopt, false);
}

base::Result<void> PaperConnector::ModifyTPSL(const base::Context&, const std::string& symbol,
                                              std::optional<double> take_profit,
                                              std::optional<double> stop_loss) {
  return setProtection(symbol, take_profit, stop_loss, true);
}

// ---- reads ----

base::Result<std::optional<Position>> PaperConnector::GetPosition(const base::Context& ctx,
                                                                  const std::string& symbol) {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    // Checked first so that no price is fetched for a symbol that is not held.
    held = preferLongLocked(symbol) != nullptr;
  }
  if (held) {
    if (std::optional<double> mark = resolveMark(ctx, symbol)) {
      // A view only, as in refreshMarks: the next write carries it.
      std::lock_guard lock(mu_);
      // Updates the short leg as well, although only one leg is returned.
      applyMarkLocked(symbol, *mark);
    }
  }
  std::lock_guard lock(mu_);
  // Looked up again, because the position may have been closed while the price was fetched. The
  // caller gets a copy that later changes do not reach.
  if (Position* p = preferLongLocked(symbol)) return std::optional<Position>(*p);
  return std::optional<Position>();
}

base::Result<std::vector<Position>> PaperConnector::GetPositions(const base::Context& ctx) {
  // Takes mu_ itself, so it must finish before this method locks. Should no price be available,
  // the positions come back with their stored marks.
  refreshMarks(ctx);
  std::lock_guard lock(mu_);
  std::vector<Position> out;
  out.reserve(snap_.Positions.size());
  for (const auto& [key, p] : snap_.Positions) out.push_back(p);
  return out;
}

base::Result<broker::AccountBalance> PaperConnector::GetBalance(const base::Context&) {
  std::lock_guard lock(mu_);
  // The new time goes on the copy only, so asking for the balance changes nothing that would be
  // saved. No prices are fetched.
  broker::AccountBalance b = snap_.Balance;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<broker::AccountInfo> PaperConnector::GetAccountInfo(const base::Context&) {
  std::lock_guard lock(mu_);
  broker::AccountInfo info;
  info.AccountID = "paper-desktop";
  info.AccountName = "Paper Trading (Desktop)";
  info.BrokerType = "paper";
  info.Currency = snap_.Balance.Currency;
  info.TotalBalance = snap_.Balance.TotalBalance;
  info.AvailableBalance = snap_.Balance.AvailableBalance;
  info.UnrealizedPnL = snap_.Balance.UnrealizedPnL;
  info.MarginUsed = snap_.Balance.MarginUsed;
  info.MaxLeverage = 1;
  // Worked out from the positions at each call, which is why the lock is still needed here.
  info.PositionMode = positionModeLocked();
  info.MarginMode = "cross";
  info.Status = "active";
  return info;
}

// ---- mechanical ----

broker::ConnectorCapabilities PaperConnector::Capabilities() const {
  // Matches what the account can do: PlaceOrder stores levels along with an entry, setProtection
  // changes them later, and one symbol can have a long and a short leg.
  broker::ConnectorCapabilities caps;
  caps.SupportsTPSL = true;
  caps.SupportsBracketOrders = true;
  caps.SupportsHedgePositions = true;
  caps.AssetClass = "paper";
  return caps;
}

base::Result<double> PaperConnector::GetLeverage(const base::Context&, const std::string&) {
  return 1.0;
}

base::Result<std::vector<broker::Order>> PaperConnector::GetOpenOrders(const base::Context&) {
  // An order is either refused or filled within PlaceOrder, so none is ever left waiting.
  return std::vector<broker::Order>{};
}

// There is no connection that could be down, so the answer is success without looking at the
// account.
base::Result<void> PaperConnector::Ping(const base::Context&) { return {}; }

// Accepts any value and keeps none; GetLeverage goes on answering 1.
base::Result<void> PaperConnector::SetLeverage(const base::Context&, const std::string&, double) {
  return {};
}

base::Result<void> PaperConnector::ValidateCredentials(const base::Context&) { return {}; }

}  // namespace zelvor::store
