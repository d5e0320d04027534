// The MEXC futures position stop order: one venue-side order per position that carries the
// stop-loss and the take-profit together, replaced as a whole on every move through the one
// stop-move engine.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/mexc/mexc.h"
#include "broker/stop_move.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::mexc {

namespace {

namespace json = base::json;

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
// One listing window: the width the venue lists by default, so one it takes.
constexpr std::int64_t kStopListWindowMs = 7 * kDayMs;
// How far back the stop orders are read when no held position says since when they may rest.
constexpr std::int64_t kStopListHorizonMs = 90 * kDayMs;
// Read from a little before the position opened: its stop is placed after it, on the venue's
// clock.
constexpr std::int64_t kStopListSlackMs = 10LL * 60 * 1000;
constexpr int kStopListPageSize = 100;  // the most the venue gives on one page
constexpr int kStopListMaxPages = 20;   // of one window

// When each stop order a listing showed was created, by venue, account and stop id: the venue
// lists stop orders by when they were created, so a later read of one that is known needs only
// the window around that time, whatever the position's age, instead of every window back to the
// position's opening. Shared by every connector of the process (one is made per call); a restart
// starts it empty, and the first read of each stop then reads back to the opening once.
struct stopBirths {
  std::mutex mu;  // guards createdMs and missing
  std::unordered_map<std::string, std::int64_t> createdMs;
  // Stops a read back to the position's opening did not find, by the same key: the lists go by
  // when an order was made, so a later read of that span finds none either, and is not made again.
  std::unordered_map<std::string, std::string> missing;
};

stopBirths& mexcStopBirths() {
  static stopBirths* b = [] {
    auto* births = new stopBirths();
    venuecache::Register([births] {
      std::lock_guard lock(births->mu);
      births->createdMs.clear();
      births->missing.clear();
    });
    return births;
  }();
  return *b;
}

struct mexcStopPlaced {
  json::RawMessage ID;
  json::RawMessage OrderID;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &mexcStopPlaced::ID), json::Field("orderId", &mexcStopPlaced::OrderID));
};

std::string placedID(const mexcStopPlaced& p) {
  std::string id = mexcScalarString(p.ID.Text());
  return id.empty() ? mexcScalarString(p.OrderID.Text()) : id;
}

}  // namespace

std::string mexcStopIDFromPlace(std::string_view data) {
  if (auto list = json::Unmarshal<std::vector<mexcStopPlaced>>(data); list && !list->empty()) {
    return placedID(list->front());
  }
  if (auto one = json::Unmarshal<mexcStopPlaced>(data)) return placedID(*one);
  return mexcScalarString(data);
}

std::string MEXCConnector::stopBirthKey(std::string_view stopID) const {
  return baseURL_ + "|" + apiKey_ + "|" + std::string(stopID);
}

void MEXCConnector::noteStopCreated(std::string_view stopID, std::int64_t createdMs) const {
  if (stopID.empty() || createdMs <= 0) return;
  stopBirths& b = mexcStopBirths();
  std::lock_guard lock(b.mu);
  constexpr std::size_t kKept = 1 << 14;
  if (b.createdMs.size() >= kKept) b.createdMs.clear();
  b.createdMs[stopBirthKey(stopID)] = createdMs;
}

std::optional<base::Time> MEXCConnector::stopCreatedAt(std::string_view stopID) const {
  stopBirths& b = mexcStopBirths();
  std::lock_guard lock(b.mu);
  auto it = b.createdMs.find(stopBirthKey(stopID));
  if (it == b.createdMs.end()) return std::nullopt;
  return base::Time::UnixMilli(it->second);
}

base::Result<std::vector<mexcStopOrder>> MEXCConnector::stopOrderPages(const base::Context& ctx,
                                                                       std::string_view venueSymbol,
                                                                       base::Time since,
                                                                       std::string_view finished,
                                                                       base::Time until) const {
  // The venue lists the stop orders created in the window it is asked for (the last 7 days when
  // none is named), a page at a time: every window back to since is read, every page of each,
  // so that an older stop is not taken for none.
  const std::int64_t now = timeutil::Now().UnixMilli();
  std::int64_t from =
      since.IsZero() ? now - kStopListHorizonMs : since.UnixMilli() - kStopListSlackMs;
  const std::int64_t last = until.IsZero() ? now : std::min(now, until.UnixMilli());
  if (until.IsZero() && from > now - kStopListWindowMs) from = now - kStopListWindowMs;
  std::vector<mexcStopOrder> out;
  std::set<std::string> seen;
  for (std::int64_t end = last; end >= from; end -= kStopListWindowMs + 1) {
    const std::int64_t start = std::max(from, end - kStopListWindowMs);
    for (int page = 1;; ++page) {
      if (page > kStopListMaxPages) {
        return base::Unexpected(base::Errorf(
            "mexc stop orders: more than %d pages of stop orders on %s created between %d and "
            "%d; the rest were not read, so none can be said to be missing",
            kStopListMaxPages, venueSymbol, start, end));
      }
      auto data = doRequest(ctx, "GET", "/api/v1/private/stoporder/list/orders",
                            {{"symbol", std::string(venueSymbol)},
                             {"is_finished", std::string(finished)},
                             {"start_time", std::to_string(start)},
                             {"end_time", std::to_string(end)},
                             {"page_num", std::to_string(page)},
                             {"page_size", std::to_string(kStopListPageSize)}},
                            std::nullopt);
      if (!data) return base::Unexpected(base::Errorf("mexc stop orders: %w", data.error()));
      auto rows = json::Unmarshal<std::vector<mexcStopOrder>>(*data);
      if (!rows) {
        return base::Unexpected(
            base::Errorf("mexc stop orders: failed to parse: %w", rows.error()));
      }
      const std::size_t read = rows->size();
      for (const mexcStopOrder& row : *rows) noteStopCreated(row.stopID(), row.CreateTime);
      for (mexcStopOrder& row : *rows) {
        if (!base::EqualFold(row.Symbol, venueSymbol)) continue;
        if (!seen.insert(row.stopID()).second) continue;
        out.push_back(std::move(row));
      }
      if (read < static_cast<std::size_t>(kStopListPageSize)) break;
    }
  }
  return out;
}

base::Result<std::vector<mexcStopOrder>> MEXCConnector::stopOrdersFor(const base::Context& ctx,
                                                                      std::string_view venueSymbol,
                                                                      std::string_view positionID,
                                                                      base::Time since) const {
  auto rows = stopOrderPages(ctx, venueSymbol, since, "0");
  if (!rows) return rows;
  std::erase_if(*rows, [&](const mexcStopOrder& row) {
    return row.State != 1 ||
           (!positionID.empty() && mexcScalarString(row.PositionID.Text()) != positionID);
  });
  return rows;
}

base::Result<std::vector<mexcStopOrder>> MEXCConnector::stopOrderHistory(
    const base::Context& ctx, std::string_view venueSymbol, base::Time since,
    base::Time until) const {
  auto working = stopOrderPages(ctx, venueSymbol, since, "0", until);
  if (!working) return working;
  auto finished = stopOrderPages(ctx, venueSymbol, since, "1", until);
  if (!finished) return finished;
  for (mexcStopOrder& row : *finished) {
    const std::string id = row.stopID();
    const bool listed = std::any_of(working->begin(), working->end(),
                                    [&](const mexcStopOrder& w) { return w.stopID() == id; });
    if (!listed) working->push_back(std::move(row));
  }
  return working;
}

base::Result<ExchangeOrderStatus> MEXCConnector::stopOrderState(const base::Context& ctx,
                                                                const mexcStopOrder& row,
                                                                const MEXCContract& contract) {
  const std::string id = row.stopID();
  const double size = mexcBaseUnits(std::llround(row.Vol), contract);
  ExchangeOrderStatus st{.OrderID = id,
                         .ExchangeOrderID = id,
                         .Symbol = MEXCSymbolReverse(row.Symbol).value_or(row.Symbol),
                         .Quantity = size,
                         .UpdatedAt = timeutil::Now()};
  if (row.CreateTime > 0) st.CreatedAt = base::Time::UnixMilli(row.CreateTime);
  switch (row.State) {
    case 1:
      st.Status = std::string(kStatusPending);
      st.RemainingQty = size;
      return st;
    case 2:
      st.Status = std::string(kStatusCancelled);
      return st;
    case 4:
    case 5:
      st.Status = std::string(kStatusRejected);
      return st;
    case 3:
      break;
    default:
      return base::Unexpected(base::Errorf(
          "mexc: stop order %s is in the state %d, which this program does not know: %w", id,
          row.State, ErrUnknownOrderState));
  }
  // Executed: it sent a market order of its volume, and what that order filled is what it sold.
  // A row that names no such order says only that it executed: its whole volume counts as sold
  // (the close that follows then sells no more than what is surely left).
  const std::string sent = mexcScalarString(row.OrderID.Text());
  st.Status = std::string(kStatusFilled);
  st.FilledQty = size;
  if (sent.empty() || sent == "0") return st;
  auto order = GetOrderStatus(ctx, sent);
  if (!order) {
    return base::Unexpected(
        base::Errorf("mexc: stop order %s executed as order %s: %w", id, sent, order.error()));
  }
  st.FilledQty = order->FilledQty;
  st.AvgPrice = order->AvgPrice;
  if (order->Status != kStatusFilled) st.Status = order->Status;
  return st;
}

base::Result<ExchangeOrderStatus> MEXCConnector::ProtectiveOrderState(const base::Context& ctx,
                                                                      const std::string& symbol,
                                                                      const std::string& order_id,
                                                                      base::Time placed_since) {
  auto contract = Contract(ctx, symbol);
  if (!contract) return base::Unexpected(contract.error());
  const std::string id(base::TrimSpace(order_id));
  // A stop a listing showed before is read in the window of its creation alone: one pass asks
  // the same whatever the position's age.
  if (std::optional<base::Time> created = stopCreatedAt(id)) {
    const base::Duration slack = base::Millisecond * kStopListSlackMs;
    auto rows = stopOrderHistory(ctx, contract->Symbol, *created, created->Add(slack));
    if (!rows) return base::Unexpected(rows.error());
    for (const mexcStopOrder& row : *rows) {
      if (row.stopID() == id) return stopOrderState(ctx, row, *contract);
    }
  }
  // Else back to the opening of the position it protects (the caller's record of it, else the
  // held position's): it was placed after that. With neither, over the read's reach.
  base::Time since = placed_since;
  if (since.IsZero()) {
    if (auto pos = GetPosition(ctx, symbol); pos && *pos) since = (*pos)->OpenedAt;
  }
  const std::string missingKey = stopBirthKey(id) + "|" + std::to_string(since.UnixMilli());
  {
    stopBirths& b = mexcStopBirths();
    std::lock_guard lock(b.mu);
    if (auto it = b.missing.find(missingKey); it != b.missing.end()) {
      return base::Unexpected(base::Wrapped(it->second, {ErrCannotSayNone}));
    }
  }
  auto rows = stopOrderHistory(ctx, contract->Symbol, since);
  if (!rows) return base::Unexpected(rows.error());
  for (const mexcStopOrder& row : *rows) {
    if (row.stopID() == id) return stopOrderState(ctx, row, *contract);
  }
  const ReadReach reach = RecordReads().stateByClientID;
  const std::string why = base::Sprintf(
      "mexc: no stop order %s on %s among the stop orders created %s, and the venue lists %s", id,
      contract->Symbol,
      since.IsZero() ? std::string("over the last 90 days") : "since " + since.RFC3339Nano(),
      reach.bound);
  if (!since.IsZero()) {
    stopBirths& b = mexcStopBirths();
    std::lock_guard lock(b.mu);
    constexpr std::size_t kKept = 1 << 12;
    if (b.missing.size() >= kKept) b.missing.clear();
    b.missing[missingKey] = why;
  }
  return base::Unexpected(base::Wrapped(why, {ErrCannotSayNone}));
}

base::Result<void> MEXCConnector::cancelStopOrder(const base::Context& ctx,
                                                  std::string_view stopOrderID) const {
  const std::string id(base::TrimSpace(stopOrderID));
  if (id.empty()) return {};
  json::Value entry = json::Value::Object();
  entry.Set("stopPlanOrderId", id);
  json::Value body = json::Value::Array();
  body.Push(std::move(entry));
  auto text = body.Dump();
  if (!text) return base::Unexpected(text.error());
  auto r = doOrderRequest(ctx, "POST", "/api/v1/private/stoporder/cancel", {}, *text);
  if (!r) return base::Unexpected(r.error());
  return {};
}

// How far the venue's clock may run behind ours when it stamps an unnamed placement as created.
constexpr base::Duration kStopClockSkew = base::Minute;

// The engine's view of a position's stop orders: one order carries both levels, tied to the
// position by its venue id and sized to what the engine names (the twin's share of the account's
// one position), else to the whole position. A stop order carries no client id, so nothing at the
// venue tells the program's from one the user placed on the same position: only the ids the
// caller recorded are the program's (scopeByRecord), and the others of the position, the user's,
// are neither replaced nor swept nor lend their levels. A placement that got no verdict is found
// by what was sent (findsUnnamed): the position, its levels, its size and the time it went out,
// which the venue's creation time of the order follows. The stop orders are read back to the
// opening of the held position (else to the caller's record of it, else over a horizon), window
// by window and page by page.
class mexcPositionStops final : public StopMoveVenue {
 public:
  mexcPositionStops(MEXCConnector& c, std::string symbol)
      : StopMoveVenue(StopMoveSettings{.shape = ProtectionShape::kOneOrder,
                                       .sleep = SleepOn(c.clock_),
                                       .orders = "stop orders",
                                       .scopeByRecord = true,
                                       .findsUnnamed = true,
                                       .sizesOrders = true}),
        c_(c),
        symbol_(std::move(symbol)) {
    // A placement is asked for by what was sent of it, among the stop orders in every state: one
    // that executed, was cancelled or never stood is told apart from one never taken.
    FindStopsWith(
        [this](const base::Context& ctx, const std::string& key) { return findPlaced(ctx, key); });
  }

  base::Result<std::vector<ProtectiveOrder>> ListProtective(const base::Context& ctx) override {
    if (auto read = readPosition(ctx); !read) return base::Unexpected(read.error());
    base::Time since = position_ ? position_->OpenedAt : base::Time();
    if (since.IsZero()) since = ListedSince();
    auto rows = c_.stopOrdersFor(ctx, contract_->Symbol, "", since);
    if (!rows) return base::Unexpected(rows.error());
    std::vector<ProtectiveOrder> out;
    for (const mexcStopOrder& row : *rows) out.push_back(protectiveOf(row));
    return out;
  }
  // The name the engine gave it, the position, the levels as they are sent, when it goes out
  // (the venue's clock) and the contracts it is sized to, "/" apart: nothing the venue is ever
  // asked for.
  std::string PlacementKey(const base::Context& ctx, const ProtectivePlacement& p) override {
    if (p.ClientOrderID.empty()) return "";
    if (auto read = readPosition(ctx); !read || !position_) return "";
    auto level = [&](const std::optional<double>& v) -> std::string {
      if (!v) return "0";
      auto price = mexcRoundPrice(*v, *contract_);
      return price ? *price : std::string();
    };
    const std::string sl = level(p.Stop), tp = level(p.TakeProfit);
    if (sl.empty() || tp.empty()) return "";
    auto vol = volFor(p);
    if (!vol) return "";
    return base::Sprintf("%s/%s/%s/%s/%d/%d", p.ClientOrderID, position_->ExchangePositionID, sl,
                         tp, VenueNow().UnixMilli(), *vol);
  }
  // An order of the key's position at the key's levels and of the key's contracts that the venue
  // took from a little before the key's time on, however late its engine took it. Nothing else
  // makes it this app's: an order at the same levels of another size is another connection's
  // (sized to its own share) or the user's. That is bounded without a time limit: the key names
  // one position (the venue gives a new position a new id), the twin keeps the key only until its
  // next move or its close, and the listing reads back to the position's opening whenever the
  // order landed, so a late landing costs no further request. A key written before the size was
  // part of it is matched as it was then.
  bool IsPlacement(const ProtectiveOrder& o, std::string_view key) const override {
    // Another position of this app records it: whatever it matches, it is not this placement.
    if (IsRecordedElsewhere(o.OrderID) || IsRecordedElsewhere(o.ClientOrderID)) return false;
    const std::vector<std::string> parts = base::Split(key, "/");
    if (parts.size() != 5 && parts.size() != 6) return StopMoveVenue::IsPlacement(o, key);
    const base::Result<std::int64_t> ms = base::ParseInt(parts[4]);
    auto sameLevel = [](const std::optional<double>& has, std::string_view want) {
      const double w = base::ParseFloat(want).value_or(-1);
      if (!(w > 0)) return !has;
      return has && std::fabs(*has - w) <= 1e-9 * std::max(1.0, w);
    };
    if (!ms || o.CreatedAt.IsZero() || o.PositionID != parts[1] || !sameLevel(o.Stop, parts[2]) ||
        !sameLevel(o.TakeProfit, parts[3])) {
      return false;
    }
    if (parts.size() == 6) {
      const base::Result<std::int64_t> vol = base::ParseInt(parts[5]);
      if (!vol || !contract_ || !(o.Size > 0) ||
          std::llround(o.Size / contract_->ContractSizeFloat()) != *vol) {
        return false;
      }
    }
    const base::Time sent = base::Time::UnixMilli(*ms);
    return !o.CreatedAt.Before(sent.Add(-kStopClockSkew));
  }
  base::Result<void> CancelProtective(const base::Context& ctx,
                                      const ProtectiveOrder& order) override {
    return c_.cancelStopOrder(ctx, order.OrderID);
  }
  base::Result<std::string> PlaceProtective(const base::Context& ctx,
                                            const ProtectivePlacement& p) override {
    if (auto read = readPosition(ctx); !read) return base::Unexpected(read.error());
    if (!position_) {
      return base::Unexpected(base::Errorf("mexc: no open position on %s to protect", symbol_));
    }
    json::Value body = json::Value::Object();
    body.Set("lossTrend", 1);
    body.Set("positionId", position_->ExchangePositionID);
    body.Set("profitTrend", 1);
    if (p.Stop) {
      auto price = mexcRoundPrice(*p.Stop, *contract_);
      if (!price) return base::Unexpected(price.error());
      body.Set("stopLossPrice", *price);
    }
    if (p.TakeProfit) {
      auto price = mexcRoundPrice(*p.TakeProfit, *contract_);
      if (!price) return base::Unexpected(price.error());
      body.Set("takeProfitPrice", *price);
    }
    auto vol = volFor(p);
    if (!vol) return base::Unexpected(vol.error());
    body.Set("vol", *vol);
    auto text = body.DumpSorted();
    if (!text) return base::Unexpected(text.error());
    auto data = c_.doOrderRequest(ctx, "POST", "/api/v1/private/stoporder/place", {}, *text);
    if (!data)
      return base::Unexpected(base::Errorf("mexc set tp/sl %s: %w", symbol_, data.error()));
    // Taken, but not named: the order may rest, and the engine looks for it rather than the
    // caller recording a stop it could never cancel.
    std::string id = mexcStopIDFromPlace(*data);
    if (id.empty()) {
      return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
          "mexc set tp/sl %s: the venue took the stop order but its answer names none", symbol_)));
    }
    // Created about now on the venue's clock: a later read of it looks in that window alone.
    c_.noteStopCreated(id, VenueNow().UnixMilli());
    return id;
  }
  base::Result<ProtectedPosition> Position(const base::Context& ctx) override {
    if (auto read = readPosition(ctx); !read) return base::Unexpected(read.error());
    if (!position_) {
      return base::Unexpected(base::Errorf("mexc: no open position on %s to protect", symbol_));
    }
    if (auto sized = mexcContracts(position_->Quantity, *contract_); !sized) {
      return base::Unexpected(
          base::Errorf("mexc: cannot size the protective leg on %s: %w", symbol_, sized.error()));
    }
    return ProtectedPosition{.Short = position_->Side == kShort, .Market = position_->MarkPrice};
  }
  // Both levels go out rounded down to the tick.
  base::Result<double> PlaceableLevel(const base::Context& ctx, bool, double level,
                                      double) override {
    if (auto read = readPosition(ctx); !read) return base::Unexpected(read.error());
    auto price = mexcRoundPrice(level, *contract_);
    if (!price) return base::Unexpected(price.error());
    return base::ParseFloat(*price);
  }

 private:
  ProtectiveOrder protectiveOf(const mexcStopOrder& row) const {
    ProtectiveOrder o{
        .OrderID = row.stopID(),
        .Size = mexcBaseUnits(std::llround(row.Vol), *contract_),
        .PositionID = mexcScalarString(row.PositionID.Text()),
        .CreatedAt = row.CreateTime > 0 ? base::Time::UnixMilli(row.CreateTime) : base::Time()};
    if (row.StopLossPrice > 0) o.Stop = row.StopLossPrice;
    if (row.TakeProfitPrice > 0) o.TakeProfit = row.TakeProfitPrice;
    return o;
  }

  // The stop order placed under key (PlacementKey), in whatever state: the stop orders of every
  // state since the key's time, the one of the key's position and levels. None within the
  // venue's reach of stop orders is none; several cannot be told apart.
  base::Result<std::optional<ExchangeOrderStatus>> findPlaced(const base::Context& ctx,
                                                              const std::string& key) {
    const std::vector<std::string> parts = base::Split(key, "/");
    const base::Result<std::int64_t> ms =
        parts.size() >= 5 ? base::ParseInt(parts[4]) : base::Result<std::int64_t>(0);
    if (!ms || *ms <= 0) {
      return base::Unexpected(
          base::Errorf("mexc: %s names no placement to look for: %w", key, ErrStopsNotRead));
    }
    if (auto read = readPosition(ctx); !read) return base::Unexpected(read.error());
    const base::Time sent = base::Time::UnixMilli(*ms);
    const ReadReach reach = c_.RecordReads().stateByClientID;
    if (!reach.Reaches(sent, timeutil::Now())) {
      return base::Unexpected(BeyondReach("mexc", "the list of stop orders", key, reach, sent));
    }
    auto rows = c_.stopOrderHistory(ctx, contract_->Symbol, sent.Add(-kStopClockSkew));
    if (!rows) return base::Unexpected(rows.error());
    std::vector<const mexcStopOrder*> placed;
    for (const mexcStopOrder& row : *rows) {
      if (IsPlacement(protectiveOf(row), key)) placed.push_back(&row);
    }
    if (placed.empty()) return std::optional<ExchangeOrderStatus>();
    if (placed.size() > 1) {
      std::vector<std::string> ids;
      for (const mexcStopOrder* row : placed) ids.push_back(row->stopID());
      return base::Unexpected(base::Errorf(
          "mexc: %d stop orders of position %s at the levels sent (%s) were taken since it went "
          "out, so which one is this program's cannot be told",
          placed.size(), parts[1], base::Join(ids, ", ")));
    }
    auto st = c_.stopOrderState(ctx, *placed.front(), *contract_);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  }

  // The contracts an order of p closes: the caller's share of the position, where it names one
  // (another connection of the account may hold the rest, which this order must never close),
  // else the whole position. Once the position is read.
  base::Result<std::int64_t> volFor(const ProtectivePlacement& p) const {
    std::int64_t vol = std::llround(position_->Quantity / contract_->ContractSizeFloat());
    if (p.Size > 0) {
      auto sized = mexcContracts(p.Size, *contract_);
      if (!sized) {
        return base::Unexpected(base::Errorf("mexc: cannot size the protective leg on %s: %w",
                                             symbol_, BeforeOrderSent(sized.error())));
      }
      vol = std::min(*sized, vol);
    }
    return vol;
  }
  // The contract and the open position, read once per move.
  base::Result<void> readPosition(const base::Context& ctx) {
    if (contract_) return {};
    auto contract = c_.Contract(ctx, symbol_);
    if (!contract) return base::Unexpected(contract.error());
    auto pos = c_.GetPosition(ctx, symbol_);
    if (!pos) return base::Unexpected(pos.error());
    contract_ = std::move(*contract);
    position_ = std::move(*pos);
    return {};
  }

  MEXCConnector& c_;
  const std::string symbol_;
  std::optional<MEXCContract> contract_;
  std::optional<broker::Position> position_;
};

base::Result<std::unique_ptr<StopMoveVenue>> MEXCConnector::ProtectiveOrders(
    const std::string& symbol) {
  return std::make_unique<mexcPositionStops>(*this, symbol);
}

// A new stop order for the position, through the stop-move engine, in place of the position's
// stop orders. This road hands over no record of the program's stop, so every active stop order
// of the held position counts as the one to replace, as it always has here; the program's own
// protection moves through ProtectiveOrders with its record and touches no other.
base::Result<std::string> MEXCConnector::ModifyTPSLReporting(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> take_profit,
                                                             std::optional<double> stop_loss) {
  if (!take_profit && !stop_loss) return std::string();
  auto venue = ProtectiveOrders(symbol);
  if (!venue) return base::Unexpected(venue.error());
  StopMoveRequest request{.takeProfit = take_profit, .stopLoss = stop_loss};
  // A position that cannot be read leaves no stop order to call the program's: the move would
  // then place a second one beside it.
  auto pos = GetPosition(ctx, symbol);
  if (!pos) {
    return base::Unexpected(base::Errorf("modify tp/sl on %s: read the position: %w", symbol,
                                         BeforeOrderSent(pos.error())));
  }
  if (*pos && !(*pos)->ExchangePositionID.empty()) {
    auto contract = Contract(ctx, symbol);
    if (!contract) return base::Unexpected(contract.error());
    auto rows = stopOrdersFor(ctx, contract->Symbol, (*pos)->ExchangePositionID, (*pos)->OpenedAt);
    if (!rows) {
      return base::Unexpected(base::Errorf("modify tp/sl on %s: read resting stop orders: %w",
                                           symbol, BeforeOrderSent(rows.error())));
    }
    for (const mexcStopOrder& row : *rows) request.recorded.push_back(row.stopID());
  }
  return ReportStopMove(MoveProtection(ctx, symbol, **venue, request));
}

base::Result<void> MEXCConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  return WithoutStopID(ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss));
}

base::Result<void> MEXCConnector::SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                              double price) {
  return ModifyTPSL(ctx, symbol, std::nullopt, price);
}

base::Result<void> MEXCConnector::SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                                double price) {
  return ModifyTPSL(ctx, symbol, price, std::nullopt);
}

base::Result<std::vector<std::string>> MEXCConnector::StopOrderIDs(const base::Context& ctx,
                                                                   std::string_view symbol) const {
  auto vs = MEXCSymbol(symbol);
  if (!vs) return base::Unexpected(vs.error());
  auto rows = stopOrdersFor(ctx, *vs, "", base::Time());
  if (!rows) return base::Unexpected(rows.error());
  std::vector<std::string> ids;
  for (const mexcStopOrder& row : *rows) ids.push_back(row.stopID());
  return ids;
}

}  // namespace zelvor::broker::mexc
