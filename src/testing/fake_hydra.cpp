#include "testing/fake_hydra.h"

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::testing {
namespace json = base::json;

namespace {

// The fill time of a journal row in Unix milliseconds: the trade's own, else the row's date;
// 0 when it has neither (such rows are in every window).
std::int64_t rowTime(const std::string& row) {
  auto v = json::Parse(row);
  if (!v) return 0;
  if (const json::Value* trade = v->Get("tradeHistoryTO")) {
    if (const json::Value* t = trade->Get("time")) {
      if (auto ms = t->AsInt64(); ms && *ms != 0) return *ms;
    }
  }
  if (const json::Value* d = v->Get("date")) {
    if (auto ms = d->AsInt64(); ms) return *ms;
  }
  return 0;
}

net::Response textAnswer(int status, std::string content_type, std::string body) {
  net::Response r;
  r.status = status;
  r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<FakeHydra>> FakeHydra::Start(FakeHydraOptions options) {
  auto http = ScriptedServer::Start();
  if (!http) return base::Unexpected(http.error());
  auto push = WsServer::Start();
  if (!push) return base::Unexpected(push.error());
  std::unique_ptr<FakeHydra> f(
      new FakeHydra(std::move(options), std::move(*http), std::move(*push)));
  f->install();
  f->SetPushFrames({});
  return f;
}

FakeHydra::FakeHydra(FakeHydraOptions options, std::unique_ptr<ScriptedServer> http,
                     std::unique_ptr<WsServer> push)
    : options_(std::move(options)), http_(std::move(http)), push_(std::move(push)) {}

std::string FakeHydra::URL() const { return http_->URL(); }

std::string FakeHydra::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

int FakeHydra::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

void FakeHydra::ExpireSession() {
  std::lock_guard lock(mu_);
  expired_ = true;
}

void FakeHydra::SetJournal(std::vector<std::string> rows) {
  std::lock_guard lock(mu_);
  journal_ = std::move(rows);
}

void FakeHydra::AddJournalRow(std::string row) {
  std::lock_guard lock(mu_);
  journal_.push_back(std::move(row));
}

void FakeHydra::SetPushFrames(std::vector<std::string> messages) {
  std::vector<WsAction> script;
  const std::string handshake = options_.tracking_id + "|60000|X|";
  script.push_back(WsAction::Text(base::Sprintf("%d|%s", handshake.size(), handshake)));
  for (auto& m : messages) script.push_back(WsAction::Text(std::move(m)));
  push_->OnConnect(std::move(script));
}

std::string FakeHydra::PushMessage(std::string_view type, std::string_view body_json) {
  const std::string frame =
      base::Sprintf("{\"type\":%s,\"body\":%s}", json::Quote(type), body_json);
  return base::Sprintf("%d|%s", frame.size(), frame);
}

void FakeHydra::SetAck(FakeHydraAck ack) {
  std::lock_guard lock(mu_);
  ack_ = ack;
}

void FakeHydra::SetAckStatus(std::string word) {
  std::lock_guard lock(mu_);
  ack_status_ = std::move(word);
}

void FakeHydra::SetFills(bool fill) {
  std::lock_guard lock(mu_);
  fills_ = fill;
}

void FakeHydra::SetFillPrice(double price) {
  std::lock_guard lock(mu_);
  fill_price_ = price;
}

void FakeHydra::DelayFills(int journal_reads) {
  std::lock_guard lock(mu_);
  delay_reads_ = journal_reads;
}

void FakeHydra::SplitFills(std::vector<std::pair<double, double>> parts) {
  std::lock_guard lock(mu_);
  parts_ = std::move(parts);
}

std::vector<std::string> FakeHydra::Journal() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> rows = journal_;
  for (const auto& p : pending_) rows.push_back(p.row);
  return rows;
}

bool FakeHydra::authorised(const net::Request& req) const {
  return !expired_ && !session_id_.empty() &&
         base::Contains(req.headers.Get("Cookie"), "JSESSIONID=" + session_id_);
}

net::Response FakeHydra::fillPost(const net::Request& req, bool close) {
  auto body = json::Parse(req.body);
  const json::Value* legs = body ? body->Get("legs") : nullptr;
  const json::Value* leg = legs != nullptr ? legs->At(0) : nullptr;
  if (leg == nullptr) return textAnswer(400, "text/plain", "no legs");
  auto text = [](const json::Value* parent, std::string_view key) {
    const json::Value* v = parent != nullptr ? parent->Get(key) : nullptr;
    return v != nullptr ? v->AsString().value_or("") : std::string();
  };
  auto number = [](const json::Value* parent, std::string_view key) {
    const json::Value* v = parent != nullptr ? parent->Get(key) : nullptr;
    return v != nullptr ? v->AsDouble().value_or(0) : 0.0;
  };
  const double quantity = number(&*body, "quantity");
  const std::int64_t instrument = static_cast<std::int64_t>(number(leg, "instrumentId"));

  std::lock_guard lock(mu_);
  if (!authorised(req)) return textAnswer(401, "text/plain", "session expired");
  const int n = ++next_id_;
  if (fills_) {
    std::string code;
    if (close) {
      // The closed leg's full code, as its opening rows carry it.
      const std::string numeric = text(leg, "positionCode");
      code = base::Sprintf("#%d/%s", instrument, numeric);
      for (const auto& row : journal_) {
        auto v = json::Parse(row);
        const std::string c = v ? text(&*v, "positionCode") : "";
        const std::size_t slash = c.find('/');
        if (slash != std::string::npos && c.substr(slash + 1) == numeric) code = c;
      }
    } else {
      code = base::Sprintf("#%d/%d", instrument, 5000 + n);
    }
    const std::string side =
        close ? (quantity < 0 ? "SELL" : "BUY") : base::ToUpper(text(&*body, "orderSide"));
    const std::int64_t now = timeutil::Now().UnixMilli();
    std::vector<std::pair<double, double>> parts = parts_;
    if (parts.empty()) parts.push_back({std::abs(quantity), fill_price_});
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // One row keeps the fake's plain numbering; the parts of a split fill number on from it.
      const std::int64_t id = parts_.empty() ? 9000 + n : 90000 + 10 * n + static_cast<int>(i);
      const std::string trade_code =
          parts_.empty() ? base::Sprintf("TC-%d", n) : base::Sprintf("TC-%d-%d", n, i + 1);
      json::Value trade = json::Value::Object();
      trade.Set("symbol", text(leg, "symbol"))
          .Set("tradeSide", side)
          .Set("quantity", parts[i].first)
          .Set("fillPrice", parts[i].second)
          .Set("time", now)
          .Set("positionEffect", close ? std::string("CLOSING") : text(leg, "positionEffect"))
          .Set("tradeId", id)
          .Set("tradeCode", trade_code)
          .Set("commission", json::Value::Object().Set("USD", -0.1));
      json::Value row = json::Value::Object();
      row.Set("positionCode", code)
          .Set("accountId", 77)
          .Set("date", now)
          .Set("positionSide", side == "SELL" ? "SHORT" : "LONG")
          .Set("tradeId", id)
          .Set("tradeHistoryTO", trade);
      pending_.push_back({row.Dump().value_or("{}"), delay_reads_ + static_cast<int>(i)});
    }
  }
  switch (ack_) {
    case FakeHydraAck::kOrderID:
      if (!ack_status_.empty()) {
        return textAnswer(
            200, "application/json",
            base::Sprintf(R"({"orderId":"%d","status":%s})", 700 + n, json::Quote(ack_status_)));
      }
      return textAnswer(200, "application/json", base::Sprintf(R"({"orderId":"%d"})", 700 + n));
    case FakeHydraAck::kEmpty:
      return textAnswer(200, "application/json", "");
    case FakeHydraAck::kNotJSON:
      return textAnswer(200, "text/html", "<html>accepted</html>");
  }
  return textAnswer(500, "text/plain", "unreachable");
}

std::vector<std::string> FakeHydra::InstrumentFrames(std::int64_t id,
                                                     std::string_view venue_symbol) {
  const std::string symbol = json::Quote(venue_symbol);
  return {PushMessage("INSTRUMENTS",
                      base::Sprintf(R"([{"id":%d,"symbol":%s,"multiplier":1}])", id, symbol)),
          PushMessage("INSTRUMENTS_VISIBILITY",
                      base::Sprintf(R"([{"symbol":%s,"instrumentId":%d}])", symbol, id))};
}

std::string FakeHydra::PushURLFor(std::string_view url) const {
  auto u = net::Url::Parse(url);
  if (!u) return push_->URL();
  return push_->URL() + u->RequestURI();
}

void FakeHydra::install() {
  http_->Route("POST", "/api/auth/login", [this](const net::HandlerContext&, const net::Request&) {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      ++logins_;
      session_id_ = base::Sprintf("SID-%d", logins_);
      expired_ = false;
      sid = session_id_;
    }
    net::Response r = textAnswer(200, "application/json", R"({"loginInfoTO":{"successful":true}})");
    r.headers.Add("Set-Cookie", "JSESSIONID=" + sid + "; Path=/; HttpOnly");
    r.headers.Add("Set-Cookie", "DXTFID=" + options_.dxtfid + "; Path=/");
    return r;
  });
  http_->Route("GET", "/", [this](const net::HandlerContext&, const net::Request&) {
    return textAnswer(200, "text/html",
                      base::Sprintf(R"(<html><head><meta id="csrf-token" content="%s"></head>)"
                                    "<body></body></html>",
                                    options_.csrf_token));
  });
  http_->Route("GET", "/api/health", Answer::Text(200, "ok"));
  http_->Route("GET", "/api/tradejournal",
               [this](const net::HandlerContext& hc, const net::Request& req) {
                 std::vector<std::string> rows;
                 {
                   std::lock_guard lock(mu_);
                   if (!authorised(req)) return textAnswer(401, "text/plain", "session expired");
                   // A delayed fill stays hidden from as many reads as it was told.
                   std::erase_if(pending_, [&](pendingFill& p) {
                     if (p.hidden_reads-- > 0) return false;
                     journal_.push_back(std::move(p.row));
                     return true;
                   });
                   rows = journal_;
                 }
                 std::int64_t from = 0, to = 0;
                 if (auto q = net::ParseQuery(hc.RawQuery())) {
                   from = base::ParseInt(q->Get("from")).value_or(0);
                   to = base::ParseInt(q->Get("to")).value_or(0);
                 }
                 std::vector<std::string> kept;
                 for (auto& row : rows) {
                   const std::int64_t t = rowTime(row);
                   if (t == 0 || (t >= from && t <= to)) kept.push_back(std::move(row));
                 }
                 return textAnswer(200, "application/json", "[" + base::Join(kept, ",") + "]");
               });
  http_->Route(
      "POST", "/api/orders/single",
      [this](const net::HandlerContext&, const net::Request& req) { return fillPost(req, false); });
  http_->Route(
      "POST", "/api/positions/close",
      [this](const net::HandlerContext&, const net::Request& req) { return fillPost(req, true); });
}

}  // namespace zelvor::testing
