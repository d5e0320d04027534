#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

// Reads the members of one answer object, leniently where the venue writes a number either
// bare or as text, and remembers the first member of the wrong kind.
class rowReader {
 public:
  explicit rowReader(const json::Value& v) : v_(v) {}

  std::string text(std::string_view key) {
    const json::Value* m = present(key);
    if (m == nullptr) return "";
    if (auto s = m->StringView()) return std::string(*s);
    if (auto n = m->NumberText()) return std::string(*n);
    return wrong(key, "a text");
  }
  // A number's own text or a numeric string's contents.
  std::string decimal(std::string_view key) {
    const json::Value* m = present(key);
    if (m == nullptr) return "";
    if (auto n = m->NumberText()) return std::string(*n);
    if (auto s = m->StringView()) return std::string(base::TrimSpace(*s));
    return wrong(key, "a number");
  }
  double number(std::string_view key) { return parseFloat(decimal(key)); }
  std::int64_t count(std::string_view key) {
    const std::string t = decimal(key);
    if (t.empty()) return 0;
    if (auto n = base::ParseInt(t)) return *n;
    // A whole number written with a fraction ("3.0") still counts.
    if (auto f = base::ParseFloat(t);
        f && *f == static_cast<double>(static_cast<std::int64_t>(*f))) {
      return static_cast<std::int64_t>(*f);
    }
    wrong(key, "a whole number");
    return 0;
  }
  std::optional<bool> maybeFlag(std::string_view key) {
    const json::Value* m = present(key);
    if (m == nullptr) return std::nullopt;
    if (auto b = m->AsBool()) return *b;
    wrong(key, "true or false");
    return std::nullopt;
  }
  bool flag(std::string_view key) { return maybeFlag(key).value_or(false); }

  base::Error err;

 private:
  const json::Value* present(std::string_view key) const {
    const json::Value* m = v_.Get(key);
    return m == nullptr || m->IsNull() ? nullptr : m;
  }
  std::string wrong(std::string_view key, std::string_view want) {
    if (err.IsNil()) err = base::Errorf("field %q is not %s", key, want);
    return "";
  }

  const json::Value& v_;
};

base::Result<json::Value> parseObjectOrArray(std::string_view data, bool array) {
  base::Result<json::Value> v = json::Parse(data);
  if (!v) return base::Unexpected(v.error());
  if (array ? !v->IsArray() : !v->IsObject()) {
    return base::Unexpected(base::NewError(array ? "not a list" : "not an object"));
  }
  return v;
}

base::Result<KuCoinPositionRow> positionFrom(const json::Value& v) {
  if (!v.IsObject()) return base::Unexpected(base::NewError("position row is not an object"));
  rowReader r(v);
  KuCoinPositionRow p{
      .ID = r.text("id"),
      .Symbol = r.text("symbol"),
      .CurrentQty = r.count("currentQty"),
      .AvgEntryPrice = r.number("avgEntryPrice"),
      .MarkPrice = r.number("markPrice"),
      .LiquidationPrice = r.number("liquidationPrice"),
      .UnrealisedPnl = r.number("unrealisedPnl"),
      .RealisedPnl = r.number("realisedPnl"),
      .RealLeverage = r.number("realLeverage"),
      .Leverage = r.number("leverage"),
      .IsOpen = r.flag("isOpen"),
      .CrossMode = r.maybeFlag("crossMode"),
      .MarginMode = r.text("marginMode"),
      .PositionSide = r.text("positionSide"),
      .OpeningTimestamp = r.count("openingTimestamp"),
  };
  if (!r.err.IsNil()) return base::Unexpected(r.err);
  return p;
}

base::Result<kuCoinOrderRow> orderFrom(const json::Value& v) {
  if (!v.IsObject()) return base::Unexpected(base::NewError("order row is not an object"));
  rowReader r(v);
  kuCoinOrderRow o{
      .ID = r.text("id"),
      .Symbol = r.text("symbol"),
      .Type = r.text("type"),
      .Side = r.text("side"),
      .Price = r.decimal("price"),
      .Size = r.count("size"),
      .DealSize = r.count("dealSize"),
      .DealValue = r.decimal("dealValue"),
      .FilledSize = r.count("filledSize"),
      .FilledValue = r.decimal("filledValue"),
      .Stop = r.text("stop"),
      .StopPriceType = r.text("stopPriceType"),
      .StopPrice = r.decimal("stopPrice"),
      .StopTriggered = r.flag("stopTriggered"),
      .ClientOid = r.text("clientOid"),
      .IsActive = r.flag("isActive"),
      .CancelExist = r.flag("cancelExist"),
      .ReduceOnly = r.flag("reduceOnly"),
      .CloseOrder = r.flag("closeOrder"),
      .Status = r.text("status"),
      .CreatedAt = r.count("createdAt"),
      .UpdatedAt = r.count("updatedAt"),
  };
  if (!r.err.IsNil()) return base::Unexpected(r.err);
  return o;
}

}  // namespace

bool kuCoinNoData(std::string_view data) {
  const std::string_view t = base::TrimSpace(data);
  return t.empty() || t == "null";
}

base::Result<KuCoinPositionRow> decodeKuCoinPositionRow(std::string_view data) {
  auto v = parseObjectOrArray(data, false);
  if (!v) return base::Unexpected(v.error());
  return positionFrom(*v);
}

base::Result<std::vector<KuCoinPositionRow>> decodeKuCoinPositionRows(std::string_view data) {
  std::vector<KuCoinPositionRow> out;
  if (kuCoinNoData(data)) return out;
  auto v = parseObjectOrArray(data, true);
  if (!v) return base::Unexpected(v.error());
  for (const json::Value& item : v->Items()) {
    auto row = positionFrom(item);
    if (!row) return base::Unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

base::Result<kuCoinOrderRow> decodeKuCoinOrderRow(std::string_view data) {
  auto v = parseObjectOrArray(data, false);
  if (!v) return base::Unexpected(v.error());
  return orderFrom(*v);
}

base::Result<std::vector<kuCoinOrderRow>> decodeKuCoinPage(std::string_view data) {
  auto v = parseObjectOrArray(data, false);
  if (!v) return base::Unexpected(v.error());
  std::vector<kuCoinOrderRow> out;
  const json::Value* items = v->Get("items");
  if (items == nullptr || items->IsNull()) return out;
  if (!items->IsArray()) return base::Unexpected(base::NewError("items is not a list"));
  for (const json::Value& item : items->Items()) {
    auto row = orderFrom(item);
    if (!row) return base::Unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

base::Time kuCoinTime(std::int64_t ms) { return ms > 0 ? base::Time::UnixMilli(ms) : base::Time(); }

}  // namespace zelvor::broker::kucoin
