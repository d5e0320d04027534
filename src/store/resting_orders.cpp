#include "store/resting_orders.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "store/state_file.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

struct restingFile {
  std::int64_t Version = 0;
  std::vector<RestingOrder> Orders;
};
constexpr auto JsonFields(json::Tag<restingFile>) {
  return std::make_tuple(json::Field("version", &restingFile::Version),
                         json::Field("orders", &restingFile::Orders));
}

struct restingVersion {
  std::int64_t Version = 0;
};
constexpr auto JsonFields(json::Tag<restingVersion>) {
  return std::make_tuple(json::Field("version", &restingVersion::Version));
}

bool namedBy(const RestingOrder& o, std::string_view connection_id, std::string_view id) {
  return !id.empty() && o.ConnectionID == connection_id &&
         (o.OrderID == id || o.ClientOrderID == id);
}

bool sameMarket(std::string_view a, std::string_view b) {
  return base::ToUpper(a) == base::ToUpper(b);
}

}  // namespace

bool SameRestingOrder(const RestingOrder& a, const RestingOrder& b) {
  if (a.ConnectionID != b.ConnectionID) return false;
  return (!a.OrderID.empty() && (a.OrderID == b.OrderID || a.OrderID == b.ClientOrderID)) ||
         (!a.ClientOrderID.empty() &&
          (a.ClientOrderID == b.ClientOrderID || a.ClientOrderID == b.OrderID));
}

RestingOrders::RestingOrders(std::string path) : path_(std::move(path)) {}

base::Result<void> RestingOrders::persistLocked() {
  if (loadErr_) {
    return base::Unexpected(
        base::Errorf("the record of orders that may still rest was not changed: %w", loadErr_));
  }
  if (path_.empty()) return {};
  base::Result<std::string> doc =
      json::Marshal(restingFile{.Version = kRestingOrdersVersion, .Orders = orders_});
  if (!doc) return base::Unexpected(doc.error());
  return internal::WriteStateFile(path_, *doc);
}

base::Result<void> RestingOrders::Note(RestingOrder order) {
  if (order.OrderID.empty() && order.ClientOrderID.empty()) {
    return base::Unexpected(base::NewError("an order without an id cannot be recorded"));
  }
  std::lock_guard lock(mu_);
  auto it = std::find_if(orders_.begin(), orders_.end(),
                         [&](const RestingOrder& o) { return SameRestingOrder(o, order); });
  if (it == orders_.end()) {
    orders_.push_back(std::move(order));
  } else {
    RestingOrder& kept = *it;
    if (kept.OrderID.empty()) kept.OrderID = order.OrderID;
    if (kept.ClientOrderID.empty()) kept.ClientOrderID = order.ClientOrderID;
    if (kept.Twin.empty()) kept.Twin = order.Twin;
    if (kept.Side.empty()) kept.Side = order.Side;
    if (kept.Slug.empty()) kept.Slug = order.Slug;
    if (kept.AccountID.empty()) kept.AccountID = order.AccountID;
    if (kept.VenueAddress.empty()) kept.VenueAddress = order.VenueAddress;
    if (order.Qty > 0) kept.Qty = order.Qty;
    if (kept.SentAt.IsZero()) kept.SentAt = order.SentAt;
    if (!order.State.empty()) kept.State = order.State;
    if (!order.Why.empty()) kept.Why = order.Why;
  }
  return persistLocked();
}

base::Result<void> RestingOrders::Ended(std::string_view connection_id, std::string_view id) {
  std::lock_guard lock(mu_);
  const std::size_t n =
      std::erase_if(orders_, [&](const RestingOrder& o) { return namedBy(o, connection_id, id); });
  if (n == 0) return {};
  return persistLocked();
}

base::Result<base::Time> RestingOrders::WaitOn(const RestingOrder& order, base::Time at) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(orders_.begin(), orders_.end(),
                         [&](const RestingOrder& o) { return SameRestingOrder(o, order); });
  if (it == orders_.end()) {
    orders_.push_back(order);
    it = std::prev(orders_.end());
  }
  if (it->WaitSince) return *it->WaitSince;
  it->WaitSince = at;
  it->WaitTold = false;
  if (base::Result<void> w = persistLocked(); !w) {
    // Not on disk: the wait is not taken as begun, so a later try writes it again.
    it->WaitSince.reset();
    return base::Unexpected(w.error());
  }
  return at;
}

base::Result<int> RestingOrders::CountNoneAnswer(const RestingOrder& order) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(orders_.begin(), orders_.end(),
                         [&](const RestingOrder& o) { return SameRestingOrder(o, order); });
  if (it == orders_.end()) {
    orders_.push_back(order);
    it = std::prev(orders_.end());
  }
  ++it->NoneAnswers;
  if (base::Result<void> w = persistLocked(); !w) {
    --it->NoneAnswers;
    return base::Unexpected(w.error());
  }
  return it->NoneAnswers;
}

base::Result<void> RestingOrders::EndWait(std::string_view connection_id, std::string_view id) {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (RestingOrder& o : orders_) {
    if (!namedBy(o, connection_id, id) || (!o.WaitSince && !o.WaitTold)) continue;
    o.WaitSince.reset();
    o.WaitTold = false;
    changed = true;
  }
  if (!changed) return {};
  return persistLocked();
}

base::Result<void> RestingOrders::WaitToldOf(std::string_view connection_id, std::string_view id) {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (RestingOrder& o : orders_) {
    if (!namedBy(o, connection_id, id) || o.WaitTold) continue;
    o.WaitTold = true;
    changed = true;
  }
  if (!changed) return {};
  return persistLocked();
}

std::vector<RestingOrder> RestingOrders::On(std::string_view venue, std::string_view market,
                                            std::string_view connection_id) const {
  std::lock_guard lock(mu_);
  std::vector<RestingOrder> out;
  for (const RestingOrder& o : orders_) {
    if (o.Venue != venue || !sameMarket(o.Market, market)) continue;
    if (!connection_id.empty() && o.ConnectionID != connection_id) continue;
    out.push_back(o);
  }
  return out;
}

std::optional<RestingOrder> RestingOrders::Find(std::string_view connection_id,
                                                std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const RestingOrder& o : orders_) {
    if (namedBy(o, connection_id, id)) return o;
  }
  return std::nullopt;
}

RestingAccount AccountOf(const RestingOrder& o) {
  return RestingAccount{.Venue = o.Venue, .ID = o.AccountID, .Address = o.VenueAddress};
}

bool MayBeOneAccount(const RestingAccount& a, const RestingAccount& b) {
  if (a.Venue != b.Venue) return false;
  if (!a.ID.empty() && !b.ID.empty() && a.ID != b.ID) return false;
  return a.Address.empty() || b.Address.empty() || a.Address == b.Address;
}

std::vector<RestingOrder> RestingOrders::On(const RestingAccount& account,
                                            std::string_view market) const {
  std::lock_guard lock(mu_);
  std::vector<RestingOrder> out;
  for (const RestingOrder& o : orders_) {
    if (!sameMarket(o.Market, market) || !MayBeOneAccount(AccountOf(o), account)) continue;
    out.push_back(o);
  }
  return out;
}

std::vector<RestingOrder> RestingOrders::All() const {
  std::lock_guard lock(mu_);
  return orders_;
}

base::Error RestingOrders::LoadError() const {
  std::lock_guard lock(mu_);
  return loadErr_;
}

std::shared_ptr<RestingOrders> LoadRestingOrders(const std::string& path) {
  auto record = std::make_shared<RestingOrders>(path);
  if (path.empty()) return record;
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (!base::Is(data.error(), base::ErrNotExist)) {
      record->loadErr_ =
          base::Errorf("read %s: %w: %w", path, data.error(), ErrRestingOrdersUnreadable);
    }
    return record;
  }
  if (data->empty()) return record;
  if (auto peek = json::Unmarshal<restingVersion>(*data);
      peek && peek->Version > kRestingOrdersVersion) {
    record->loadErr_ = base::Errorf(
        "%s is version %d, this build understands %d (written by a newer zelvor-desktop; run it "
        "again): %w",
        path, peek->Version, kRestingOrdersVersion, ErrRestingOrdersUnreadable);
    return record;
  }
  base::Result<restingFile> file = json::Unmarshal<restingFile>(*data);
  if (!file) {
    record->loadErr_ = base::Errorf("%s: %w: %w", path, file.error(), ErrRestingOrdersUnreadable);
    return record;
  }
  record->orders_ = std::move(file->Orders);
  return record;
}

std::string RestingOrdersPathFor(std::string_view twins_path) {
  std::string_view stem = twins_path;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + "-resting-orders.json";
}

}  // namespace zelvor::store
