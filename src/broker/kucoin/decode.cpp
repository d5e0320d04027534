/*
 * Turns the JSON data of KuCoin futures answers into position and order rows. Each decoder parses
 * the text, checks that the top level is the expected object or list, and hands each row to
 * positionFrom or orderFrom. Those two read the members through a rowReader, which gathers the
 * first type mismatch instead of stopping, so its error must be looked at before the row is used.
 * The functions share no state.
 */
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/kucoin/internal.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

// Checks the outermost kind as well as the syntax, so the callers can go straight to Items or Get
// on the value.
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
  // Braced initialisers run in the order written, so when several members have the wrong kind the
  // error names the first one listed here. An absent or null currentQty gives 0, and "3.0" gives
  // 3, while "2.5" is recorded as an error.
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
  // Having no positions is a valid answer and gives an empty list. The single-row decoders make no
  // such allowance and report an error on empty or null data.
  if (kuCoinNoData(data)) return out;
  auto v = parseObjectOrArray(data, true);
  if (!v) return base::Unexpected(v.error());
  for (const json::Value& item : v->Items()) {
    auto row = positionFrom(item);
    // One bad row fails the whole list, so a caller does not mistake a partial list for the full
    // one.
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
  // A page without items is an empty page, but items of another kind is an error.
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
