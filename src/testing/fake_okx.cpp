#include "testing/fake_okx.h"

#include <algorithm>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/rat.h"
#include "net/url.h"
#include "testing/fake_venue_util.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {
namespace json = base::json;

namespace {

net::Response envelope(int status, std::string_view code, std::string_view msg, json::Value data) {
  json::Value env = json::Value::Object();
  env.Set("code", std::string(code)).Set("msg", std::string(msg)).Set("data", std::move(data));
  return JSONResponse(status, env);
}

net::Response ok(json::Value data) { return envelope(200, "0", "", std::move(data)); }

// The acknowledgement of one accepted order in the venue's shape.
net::Response accepted(const FakeOKXOrder& o) {
  json::Value ack = json::Value::Object();
  ack.Set("ordId", o.ord_id).Set("clOrdId", o.cl_ord_id).Set("sCode", "0").Set("sMsg", "");
  return ok(json::Value::Array().Push(std::move(ack)));
}

// A refusal of one order in the venue's shape: code "1" and one acknowledgement row.
net::Response orderRefused(std::string_view ord_id, std::string_view cl_ord_id,
                           std::string_view scode, std::string_view smsg) {
  json::Value row = json::Value::Object();
  row.Set("ordId", std::string(ord_id))
      .Set("clOrdId", std::string(cl_ord_id))
      .Set("sCode", std::string(scode))
      .Set("sMsg", std::string(smsg));
  return envelope(200, "1", "Operation failed.", json::Value::Array().Push(std::move(row)));
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Get(key);
  if (f == nullptr) return "";
  return f->AsString().value_or("");
}

base::Rat rat(std::string_view s) { return base::Rat::Parse(s.empty() ? "0" : s).value_or(0); }

// A spot pair's id has one "-" (BTC-USDT); swaps and futures have more.
bool spotPair(std::string_view inst_id) {
  return std::count(inst_id.begin(), inst_id.end(), '-') == 1;
}

std::string millisNow() { return std::to_string(timeutil::Now().UnixMilli()); }

json::Value orderRow(const FakeOKXOrder& o) {
  json::Value row = json::Value::Object();
  row.Set("ordId", o.ord_id)
      .Set("clOrdId", o.cl_ord_id)
      .Set("instId", o.inst_id)
      .Set("side", o.side)
      .Set("ordType", o.ord_type)
      .Set("sz", o.sz)
      .Set("px", o.px)
      .Set("accFillSz", o.acc_fill_sz)
      .Set("avgPx", o.avg_px)
      .Set("state", o.state)
      .Set("reduceOnly", o.reduce_only ? "true" : "false")
      .Set("tdMode", o.td_mode)
      .Set("cTime", millisNow())
      .Set("uTime", millisNow());
  return row;
}

}  // namespace

base::Result<std::unique_ptr<FakeOKX>> FakeOKX::Start(FakeOKXOptions options) {
  auto http = ScriptedServer::Start();
  if (!http) return base::Unexpected(http.error());
  std::unique_ptr<FakeOKX> f(new FakeOKX(std::move(options), std::move(*http)));
  f->install();
  return f;
}

FakeOKX::FakeOKX(FakeOKXOptions options, std::unique_ptr<ScriptedServer> http)
    : options_(std::move(options)), http_(std::move(http)) {}

std::string FakeOKX::URL() const { return http_->URL(); }

void FakeOKX::install() {
  http_->Fallback(
      [this](const net::HandlerContext&, const net::Request& req) { return handle(req); });
}

void FakeOKX::AddInstrument(FakeOKXInstrument inst) {
  std::lock_guard lock(mu_);
  std::string id = inst.inst_id;
  instruments_[id] = std::move(inst);
}

void FakeOKX::SetFillPrice(std::string_view inst_id, std::string px) {
  std::lock_guard lock(mu_);
  if (auto it = instruments_.find(inst_id); it != instruments_.end()) it->second.fill_px = px;
}

void FakeOKX::SetBook(std::string_view inst_id, std::string row_json) {
  std::lock_guard lock(mu_);
  books_[std::string(inst_id)] = std::move(row_json);
}

void FakeOKX::SetInstrumentState(std::string_view inst_id, std::string state) {
  std::lock_guard lock(mu_);
  if (auto it = instruments_.find(inst_id); it != instruments_.end()) {
    it->second.state = std::move(state);
  }
}

void FakeOKX::SetAccountConfig(std::string pos_mode, std::string perm) {
  std::lock_guard lock(mu_);
  pos_mode_ = std::move(pos_mode);
  perm_ = std::move(perm);
}

void FakeOKX::SetAccountLevel(std::string acct_lv, bool spot_borrow) {
  std::lock_guard lock(mu_);
  acct_lv_ = std::move(acct_lv);
  spot_borrow_ = spot_borrow;
}

void FakeOKX::SetBalance(std::string ccy, std::string eq, std::string avail) {
  std::lock_guard lock(mu_);
  balances_[std::move(ccy)] = {std::move(eq), std::move(avail)};
}

void FakeOKX::SetPosition(std::string_view inst_id, std::string pos) {
  std::lock_guard lock(mu_);
  if (rat(pos).IsZero()) {
    if (auto it = positions_.find(inst_id); it != positions_.end()) positions_.erase(it);
    return;
  }
  positions_[std::string(inst_id)] = std::move(pos);
}

void FakeOKX::SetMarkPrice(std::string px) {
  std::lock_guard lock(mu_);
  mark_px_ = std::move(px);
}

void FakeOKX::SetHedgePosition(std::string_view inst_id, std::string pos) {
  std::lock_guard lock(mu_);
  hedge_[std::string(inst_id)] = std::move(pos);
}

void FakeOKX::AddRestingOrder(FakeOKXOrder order) {
  std::lock_guard lock(mu_);
  if (order.ord_id.empty()) order.ord_id = std::to_string(++next_ord_);
  if (order.state.empty()) order.state = "live";
  orders_.push_back(std::move(order));
}

void FakeOKX::AddFill(FakeOKXFill fill) {
  std::lock_guard lock(mu_);
  fills_.push_back(std::move(fill));
}

std::vector<FakeOKXOrder> FakeOKX::Orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::string FakeOKX::Position(std::string_view inst_id) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find(inst_id);
  return it == positions_.end() ? "0" : it->second;
}

int FakeOKX::BadSignatures() const {
  std::lock_guard lock(mu_);
  return bad_signatures_;
}

net::Response FakeOKX::handle(const net::Request& req) {
  auto u = net::Url::Parse(req.url);
  if (!u) return envelope(400, "50000", "bad url", json::Value::Array());
  const std::string path = u->path;
  const net::Values q = u->Query();
  const bool isPublic = path.starts_with("/api/v5/public/") || path.starts_with("/api/v5/market/");

  std::lock_guard lock(mu_);
  if (!isPublic) {
    const std::string ts = req.headers.Get("OK-ACCESS-TIMESTAMP");
    const std::string want = base::base64::StdEncoding.EncodeToString(
        base::HmacSha256(options_.api_secret, ts + req.method + u->RequestURI() + req.body));
    if (req.headers.Get("OK-ACCESS-KEY") != options_.api_key ||
        req.headers.Get("OK-ACCESS-PASSPHRASE") != options_.passphrase || ts.empty() ||
        req.headers.Get("OK-ACCESS-SIGN") != want) {
      ++bad_signatures_;
      return envelope(401, "50113", "Invalid Sign", json::Value::Array());
    }
  }

  if (path == "/api/v5/public/time") {
    return ok(json::Value::Array().Push(json::Value::Object().Set("ts", millisNow())));
  }
  if (path == "/api/v5/public/instruments") {
    json::Value rows = json::Value::Array();
    const std::string type = q.Get("instType");
    auto it = instruments_.find(q.Get("instId"));
    if (type == "MARGIN") {
      // The venue answers an id it lists for no margin trading with 51001.
      if (it == instruments_.end() || it->second.inst_type != "SPOT" || it->second.lever.empty()) {
        return envelope(200, "51001", "Instrument ID does not exist.", json::Value::Array());
      }
    } else if (it != instruments_.end() && !type.empty() && it->second.inst_type != type) {
      it = instruments_.end();
    }
    std::vector<const FakeOKXInstrument*> listed;
    if (q.Has("instFamily")) {
      for (const auto& [id, i] : instruments_) {
        if (i.inst_family == q.Get("instFamily") && (type.empty() || i.inst_type == type)) {
          listed.push_back(&i);
        }
      }
    } else if (it != instruments_.end()) {
      listed.push_back(&it->second);
    }
    for (const FakeOKXInstrument* listedInst : listed) {
      const FakeOKXInstrument& i = *listedInst;
      const bool spot = i.inst_type == "SPOT";
      rows.Push(json::Value::Object()
                    .Set("instId", i.inst_id)
                    .Set("instFamily", i.inst_family)
                    .Set("ctType", spot ? "" : i.ct_type)
                    .Set("ctVal", spot ? "" : i.ct_val)
                    .Set("ctMult", spot ? "" : "1")
                    .Set("lever", i.lever)
                    .Set("lotSz", i.lot_sz)
                    .Set("minSz", i.min_sz)
                    .Set("tickSz", i.tick_sz)
                    .Set("ruleType", i.rule_type)
                    .Set("expTime", i.exp_time)
                    .Set("state", i.state));
    }
    return ok(std::move(rows));
  }
  if (path == "/api/v5/market/books") {
    if (auto b = books_.find(q.Get("instId")); b != books_.end()) {
      return ok(json::Value::Array().Push(json::Parse(b->second).value_or(json::Value())));
    }
    auto it = instruments_.find(q.Get("instId"));
    const std::string px = it == instruments_.end() ? "0" : it->second.fill_px;
    json::Value level = json::Value::Array().Push(px).Push("100").Push("0").Push("1");
    json::Value row = json::Value::Object();
    row.Set("asks", json::Value::Array().Push(level)).Set("bids", json::Value::Array().Push(level));
    return ok(json::Value::Array().Push(std::move(row)));
  }
  if (path == "/api/v5/account/config") {
    return ok(json::Value::Array().Push(json::Value::Object()
                                            .Set("posMode", pos_mode_)
                                            .Set("perm", perm_)
                                            .Set("acctLv", acct_lv_)
                                            .Set("enableSpotBorrow", spot_borrow_)));
  }
  if (path == "/api/v5/account/balance") {
    json::Value details = json::Value::Array();
    for (const auto& [ccy, amounts] : balances_) {
      details.Push(json::Value::Object()
                       .Set("ccy", ccy)
                       .Set("eq", amounts.first)
                       .Set("availBal", amounts.second)
                       .Set("upl", "0")
                       .Set("frozenBal", "0"));
    }
    return ok(json::Value::Array().Push(json::Value::Object().Set("details", std::move(details))));
  }
  if (path == "/api/v5/account/positions") {
    json::Value rows = json::Value::Array();
    auto add = [&](const std::string& inst, const std::string& pos, std::string_view side) {
      if (!q.Get("instId").empty() && q.Get("instId") != inst) return;
      if (!q.Get("instType").empty() && (q.Get("instType") == "MARGIN") != spotPair(inst)) return;
      rows.Push(json::Value::Object()
                    .Set("instId", inst)
                    .Set("posSide", std::string(side))
                    .Set("pos", pos)
                    .Set("avgPx", mark_px_)
                    .Set("markPx", mark_px_)
                    .Set("upl", "0")
                    .Set("lever", "10")
                    .Set("liqPx", "")
                    .Set("mgnMode", "cross")
                    .Set("posId", "pos-" + inst)
                    .Set("cTime", millisNow())
                    .Set("uTime", millisNow()));
    };
    for (const auto& [inst, pos] : positions_) add(inst, pos, "net");
    for (const auto& [inst, pos] : hedge_) add(inst, pos, "long");
    return ok(std::move(rows));
  }
  if (path == "/api/v5/account/leverage-info") {
    return ok(json::Value::Array().Push(json::Value::Object().Set("lever", "10")));
  }
  if (path == "/api/v5/account/set-leverage" && req.method == "POST") {
    return ok(json::Value::Array());
  }
  if (path == "/api/v5/trade/order" && req.method == "POST") return placeOrder(req.body);
  if (path == "/api/v5/trade/order") {
    return readOrder(q.Get("instId"), q.Get("ordId"), q.Get("clOrdId"));
  }
  if (path == "/api/v5/trade/cancel-order" && req.method == "POST") return cancelOrder(req.body);
  if (path == "/api/v5/trade/close-position" && req.method == "POST") {
    return closePosition(req.body);
  }
  if (path == "/api/v5/trade/fills") {
    json::Value rows = json::Value::Array();
    for (auto it = fills_.rbegin(); it != fills_.rend(); ++it) {
      if (!q.Get("instId").empty() && it->inst_id != q.Get("instId")) continue;
      rows.Push(json::Value::Object()
                    .Set("ordId", it->ord_id)
                    .Set("instId", it->inst_id)
                    .Set("side", it->side)
                    .Set("fillPx", it->fill_px)
                    .Set("fillSz", it->fill_sz)
                    .Set("ts", it->ts));
    }
    return ok(std::move(rows));
  }
  if (path == "/api/v5/trade/orders-pending") {
    json::Value rows = json::Value::Array();
    for (const FakeOKXOrder& o : orders_) {
      if (o.state == "live") rows.Push(orderRow(o));
    }
    return ok(std::move(rows));
  }
  return envelope(404, "50000", "no such route in the fake", json::Value::Array());
}

net::Response FakeOKX::placeOrder(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "50000", "body is not JSON", json::Value::Array());
  FakeOKXOrder o;
  o.ord_id = std::to_string(++next_ord_);
  o.cl_ord_id = field(*v, "clOrdId");
  o.inst_id = field(*v, "instId");
  o.side = field(*v, "side");
  o.ord_type = field(*v, "ordType");
  o.sz = field(*v, "sz");
  o.px = field(*v, "px");
  o.td_mode = field(*v, "tdMode");
  if (const json::Value* r = v->Get("reduceOnly")) o.reduce_only = r->AsBool().value_or(false);
  auto inst = instruments_.find(o.inst_id);
  if (inst == instruments_.end() || inst->second.state != "live") {
    return orderRefused("", o.cl_ord_id, "51001", "Instrument ID does not exist.");
  }
  if (pos_mode_ == "long_short_mode") {
    return orderRefused("", o.cl_ord_id, "51000", "Parameter posSide error.");
  }
  // The venue refuses a client order id only while an order under it is still live.
  for (const FakeOKXOrder& prior : orders_) {
    if (!o.cl_ord_id.empty() && prior.cl_ord_id == o.cl_ord_id && prior.state == "live") {
      return orderRefused("", o.cl_ord_id, "51016", "Duplicated clOrdId.");
    }
  }
  if (inst->second.inst_type == "SPOT" && !o.reduce_only) return spotOrder(std::move(o));
  auto heldAt = positions_.find(o.inst_id);
  const base::Rat held = heldAt == positions_.end() ? base::Rat(0) : rat(heldAt->second);
  const base::Rat signedSz = o.side == "sell" ? -rat(o.sz) : rat(o.sz);
  if (o.reduce_only) {
    const bool reduces = (held.Sign() > 0 && signedSz.Sign() < 0 && rat(o.sz) <= held) ||
                         (held.Sign() < 0 && signedSz.Sign() > 0 && rat(o.sz) <= -held);
    if (!reduces) {
      return orderRefused("", o.cl_ord_id, "51169",
                          "Order failed because you don't have any positions in this direction "
                          "for this contract to reduce or close.");
    }
  }
  if (o.ord_type == "market") {
    o.state = "filled";
    o.avg_px = inst->second.fill_px;
    o.acc_fill_sz = o.sz;
    fills_.push_back({o.ord_id, o.inst_id, o.side, o.avg_px, o.sz, millisNow()});
    const base::Rat now = held + signedSz;
    if (now.IsZero()) {
      positions_.erase(o.inst_id);
    } else {
      positions_[o.inst_id] = now.DecimalString();
    }
  } else {
    o.state = "live";
    o.acc_fill_sz = "0";
  }
  net::Response acked = accepted(o);
  orders_.push_back(std::move(o));
  return acked;
}

net::Response FakeOKX::spotOrder(FakeOKXOrder o) {
  const FakeOKXInstrument& inst = instruments_.at(o.inst_id);
  const std::string ccy = o.inst_id.substr(0, o.inst_id.find('-'));
  auto& [eq, avail] = balances_[ccy];
  if (o.side == "sell" && rat(o.sz) > rat(avail)) {
    return orderRefused("", o.cl_ord_id, "51008",
                        "Order failed. Insufficient " + ccy + " balance in account.");
  }
  if (o.ord_type == "market") {
    o.state = "filled";
    o.avg_px = inst.fill_px;
    o.acc_fill_sz = o.sz;
    const base::Rat moved = o.side == "sell" ? -rat(o.sz) : rat(o.sz);
    eq = (rat(eq) + moved).DecimalString();
    avail = (rat(avail) + moved).DecimalString();
  } else {
    o.state = "live";
    o.acc_fill_sz = "0";
  }
  net::Response acked = accepted(o);
  orders_.push_back(std::move(o));
  return acked;
}

net::Response FakeOKX::cancelOrder(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "50000", "body is not JSON", json::Value::Array());
  const std::string instID = field(*v, "instId");
  const std::string ordID = field(*v, "ordId");
  for (FakeOKXOrder& o : orders_) {
    if (o.inst_id != instID || o.ord_id != ordID) continue;
    if (o.state != "live") {
      return orderRefused(ordID, o.cl_ord_id, "51400",
                          "Order cancellation failed as the order has been filled, canceled or "
                          "does not exist.");
    }
    o.state = "canceled";
    json::Value ack = json::Value::Object();
    ack.Set("ordId", o.ord_id).Set("clOrdId", o.cl_ord_id).Set("sCode", "0").Set("sMsg", "");
    return ok(json::Value::Array().Push(std::move(ack)));
  }
  return orderRefused(ordID, "", "51400",
                      "Order cancellation failed as the order has been filled, canceled or does "
                      "not exist.");
}

net::Response FakeOKX::closePosition(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return envelope(400, "50000", "body is not JSON", json::Value::Array());
  const std::string instID = field(*v, "instId");
  auto held = positions_.find(instID);
  auto inst = instruments_.find(instID);
  if (held == positions_.end() || inst == instruments_.end()) {
    return envelope(200, "51023", "Position does not exist.", json::Value::Array());
  }
  const base::Rat pos = rat(held->second);
  // The close's order carries the client order id the request gave.
  FakeOKXOrder o{.ord_id = std::to_string(++next_ord_),
                 .cl_ord_id = field(*v, "clOrdId"),
                 .inst_id = instID,
                 .side = pos.Sign() < 0 ? "buy" : "sell",
                 .ord_type = "market",
                 .sz = pos.Abs().DecimalString(),
                 .td_mode = field(*v, "mgnMode"),
                 .reduce_only = true,
                 .state = "filled",
                 .avg_px = inst->second.fill_px};
  o.acc_fill_sz = o.sz;
  fills_.push_back({o.ord_id, instID, o.side, o.avg_px, o.sz, millisNow()});
  const std::string clOrdID = o.cl_ord_id;
  orders_.push_back(std::move(o));
  positions_.erase(held);
  return ok(json::Value::Array().Push(json::Value::Object()
                                          .Set("instId", instID)
                                          .Set("posSide", field(*v, "posSide"))
                                          .Set("clOrdId", clOrdID)));
}

net::Response FakeOKX::readOrder(const std::string& inst_id, const std::string& ord_id,
                                 const std::string& cl_ord_id) {
  // An id given wins over a client order id; a client order id several orders carried names
  // the latest of them.
  for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
    const FakeOKXOrder& o = *it;
    if (o.inst_id != inst_id) continue;
    if (!ord_id.empty() ? o.ord_id == ord_id : (!cl_ord_id.empty() && o.cl_ord_id == cl_ord_id)) {
      return ok(json::Value::Array().Push(orderRow(o)));
    }
  }
  return envelope(200, "51603", "Order does not exist", json::Value::Array());
}

}  // namespace zelvor::testing
