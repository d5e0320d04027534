// The manual trade routes of the control API, end to end: the program runs through its start-up
// in this process with the control API on loopback, and the user interface's requests go over
// real HTTP to the running poller. On the paper venue a manual entry becomes a twin of origin
// "local" shown in "/positions", its stop is moved, it is closed in two steps, and the verdict
// reads the price; this app's refusals answer 422 with "refused_by" "app" and leave nothing
// behind; a request without the token changes nothing. Against a fake OKX venue the venue's own
// refusal reaches the user as its words in a plain 400, and a close the venue does not fill
// answers 409 and keeps the position. Against a fake Binance futures venue a stop moved by
// another spelling of the market is named in the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "broker/binance/binance.h"
#include "broker/okx/swap.h"
#include "net/client.h"
#include "store/paper_account.h"
#include "store/twin_store.h"
#include "testing/fake_ai.h"
#include "testing/fake_binance.h"
#include "testing/fake_cloud.h"
#include "testing/fake_okx.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace manual_road_test {

namespace json = base::json;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::ParseForRoad;
using testing::ReceivedReports;
using ::testing::StartsWith;

constexpr std::string_view kManualOpen = "/api/v1/real-executions/open";
constexpr std::string_view kManualUpdate = "/api/v1/real-executions/update";
constexpr std::string_view kManualClose = "/api/v1/real-executions/close";
constexpr std::string_view kManualFailure = "/api/v1/real-executions/failure";

// One answer of the control API.
struct APIAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
  json::Value doc() const { return json::Parse(body).value_or(json::Value()); }
};

// How a request presents itself to the token guard.
enum class Token { kRight, kNone, kWrong };

// The program with its control API on a free loopback port, and the user interface's requests.
class ManualRoad : public testing::VaultRoad {
 protected:
  explicit ManualRoad(std::string passphrase) : VaultRoad(std::move(passphrase)) {}

  void serve(std::map<std::string, std::string> extra = {}) {
    extra["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
    start(extra);
    ASSERT_TRUE(Eventually([&] {
      addr_ = testing::ServedControlAPI(log());
      return !addr_.empty();
    })) << log();
  }

  // Serves once the poller has loaded alpha's connection: its poll asks for alpha's signals only
  // after that.
  void serveLoaded() {
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_TRUE(Eventually([&] {
      return cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/signals") > 0;
    })) << log();
  }

  APIAnswer call(std::string_view method, std::string_view path, std::string body = "",
                 Token token = Token::kRight) {
    net::Request req;
    req.method = std::string(method);
    req.url = "http://" + addr_ + std::string(path);
    const std::string right = base::ReadFile(dir_.File("token")).value_or("");
    if (token == Token::kRight) req.headers.Set("X-Local-Token", right);
    if (token == Token::kWrong) {
      std::string wrong = right;
      if (!wrong.empty()) wrong.back() = wrong.back() == '0' ? '1' : '0';
      req.headers.Set("X-Local-Token", wrong);
    }
    req.body = std::move(body);
    auto r = http_.Do(base::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    return {r->status, r->headers.Get("Content-Type"), r->body};
  }
  APIAnswer post(std::string_view path, std::string body, Token token = Token::kRight) {
    return call("POST", path, std::move(body), token);
  }

  std::vector<store::Twin> allTwins() const { return twins()->All(); }
  // An adoption this app refuses: 422, not adopted, the reason, and whether it asks for a stop.
  void expectAdoptionRefused(const std::string& body, const std::string& reason,
                             bool stop_required = false) {
    APIAnswer a = post("/positions/adopt", body);
    EXPECT_EQ(a.status, 422) << a.body;
    json::Value refusal = a.doc();
    ASSERT_TRUE(refusal.IsObject()) << a.body;
    EXPECT_FALSE(*refusal.Get("adopted")->AsBool());
    ASSERT_NE(refusal.Get("reason"), nullptr) << a.body;
    EXPECT_EQ(*refusal.Get("reason")->AsString(), reason);
    EXPECT_EQ(refusal.Get("stop_required") != nullptr, stop_required);
  }

  std::string addr_;
  net::Client http_;
};

// ---- the paper venue ----

constexpr char kPaperPassphrase[] = "manual road passphrase";
constexpr char kPaperEntry[] =
    R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":1,"stop_loss":90})";

// Alpha trades paper connection "paper-1"; BTCUSDT is at 100.
class PaperManualRoad : public ManualRoad {
 protected:
  PaperManualRoad() : ManualRoad(kPaperPassphrase) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startPaperCloud());
    ASSERT_NO_FATAL_FAILURE(serveLoaded());
  }
  // The one twin, which must exist.
  store::Twin onlyTwin() const {
    std::vector<store::Twin> all = allTwins();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? store::Twin{} : all.front();
  }
};

// As above, with an account that already holds positions this app does not track: a long of 1.5
// BTCUSDT bought at 97 and a long of 1 SOLUSDT bought at 20.
class PaperHoldingRoad : public PaperManualRoad {
 protected:
  void SetUp() override {
    store::PaperSnapshot account = store::NewPaperSnapshot();
    struct Held {
      std::string symbol;
      double qty;
      double entry;
    };
    for (const Held& h : {Held{"BTCUSDT", 1.5, 97}, Held{"SOLUSDT", 1, 20}}) {
      broker::Position p;
      p.Symbol = h.symbol;
      p.Side = "long";
      p.Quantity = h.qty;
      p.EntryPrice = h.entry;
      p.MarkPrice = h.entry;
      account.Positions[h.symbol + "|long"] = p;
    }
    auto bytes = store::EncodePaperSnapshot(account);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    ASSERT_TRUE(base::WriteFileAtomic(store::PaperAccountPath(dir_.path(), ""), *bytes, 0600));
    PaperManualRoad::SetUp();
  }
};

// A manual entry on paper is placed, mirrored as a local twin that the positions screen shows,
// reported as manual; its stop moves; half of it and then the rest are closed.
TEST_F(PaperManualRoad, EntryShowsInPositionsThenProtectAndCloseActOnIt) {
  APIAnswer entered = post("/positions/enter", kPaperEntry);
  ASSERT_EQ(entered.status, 200) << entered.body << "\n" << log();
  json::Value fill = entered.doc();
  EXPECT_EQ(*fill.Get("venue")->AsString(), "paper");
  EXPECT_EQ(*fill.Get("quantity")->AsDouble(), 1);
  EXPECT_EQ(*fill.Get("price")->AsDouble(), 100);
  EXPECT_EQ(*fill.Get("order_type")->AsString(), "market");
  EXPECT_FALSE(*fill.Get("resting")->AsBool());
  EXPECT_EQ(fill.Get("leverage"), nullptr) << "no leverage was asked for";

  store::Twin twin = onlyTwin();
  EXPECT_EQ(twin.Origin, "local");
  EXPECT_EQ(twin.ConnectionID, "paper-1");
  EXPECT_EQ(twin.Stop, std::optional<double>(90));
  ASSERT_TRUE(testing::PaperLongAt(dir_).has_value()) << "the paper account holds the position";
  auto opens = ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, kManualOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Source, "desktop:manual:alpha");

  json::Value positions = call("GET", "/positions").doc();
  ASSERT_EQ(positions.Get("positions")->Size(), 1u) << positions.Dump().value_or("");
  const json::Value* row = positions.Get("positions")->At(0);
  EXPECT_EQ(*row->Get("leg")->AsString(), "BTCUSDT|long|paper-1");
  EXPECT_EQ(*row->Get("origin")->AsString(), "local");
  EXPECT_EQ(*row->Get("stop")->AsDouble(), 90);
  EXPECT_TRUE(row->Get("tp")->IsNull()) << "no take-profit is null, not left out";
  ASSERT_TRUE(*row->Get("price_feed")->AsBool()) << positions.Dump().value_or("");
  const double mark = *row->Get("mark_price")->AsDouble();
  EXPECT_DOUBLE_EQ(*row->Get("pnl_pct")->AsDouble(), (mark - 100) / 100 * 100);

  APIAnswer moved =
      post("/positions/protect", R"({"symbol":"BTCUSDT","connection_id":"paper-1","stop_loss":95,)"
                                 R"("take_profit":130})");
  ASSERT_EQ(moved.status, 200) << moved.body << "\n" << log();
  EXPECT_TRUE(*moved.doc().Get("adjusted")->AsBool());
  twin = onlyTwin();
  EXPECT_EQ(twin.Stop, std::optional<double>(95));
  EXPECT_EQ(twin.TP, std::optional<double>(130));
  EXPECT_EQ(cloud_->CountOf("POST", kManualUpdate), 1u) << "the moved stop is reported";

  // A venue position id names one leg exactly: an unknown one touches nothing.
  for (const char* path : {"/positions/close", "/positions/protect"}) {
    SCOPED_TRACE(path);
    APIAnswer a =
        post(path, R"({"symbol":"BTCUSDT","stop_loss":97,"exchange_position_id":" T-404 "})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "no open position with that venue position id\n");
  }
  EXPECT_EQ(onlyTwin(), twin);

  APIAnswer half = post("/positions/close", R"({"symbol":"BTCUSDT","percentage":50})");
  ASSERT_EQ(half.status, 200) << half.body << "\n" << log();
  EXPECT_FALSE(*half.doc().Get("closed")->AsBool());
  EXPECT_DOUBLE_EQ(*half.doc().Get("quantity")->AsDouble(), 0.5);
  EXPECT_DOUBLE_EQ(onlyTwin().Qty, 0.5);

  APIAnswer rest = post("/positions/close", R"({"symbol":"BTCUSDT"})");
  ASSERT_EQ(rest.status, 200) << rest.body << "\n" << log();
  EXPECT_TRUE(*rest.doc().Get("closed")->AsBool());
  EXPECT_DOUBLE_EQ(*rest.doc().Get("quantity")->AsDouble(), 0.5);
  EXPECT_TRUE(allTwins().empty());
  EXPECT_FALSE(testing::PaperLongAt(dir_).has_value()) << "the paper account is flat";
  EXPECT_EQ(cloud_->CountOf("POST", kManualClose), 1u);
  EXPECT_EQ(call("GET", "/positions").body, "{\"positions\":[]}\n");

  // A close with nothing left is the poller's refusal, answered in plain text.
  APIAnswer none = post("/positions/close", R"({"symbol":"BTCUSDT"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "no open position\n");
}

// The refusals of this app itself answer 422 with its record; nothing is placed, mirrored or
// reported.
TEST_F(PaperManualRoad, TheAppsOwnRefusalsAnswer422AndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a side that is not long or short",
       R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"buy","quantity":1})",
       "side must be long or short"},
      {"a quantity above the limit",
       R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":1000000.5})",
       "quantity must be a positive number no greater than 1e+06"},
      {"an option contract",
       R"({"agent_slug":"alpha","symbol":"BTC-27JUN25-60000-C","side":"long","quantity":1})",
       "that is an option contract: buy options from the Options (Deribit) mode, which prices "
       "the contract and never writes one"},
      {"an unknown order type",
       R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":1,)"
       R"("order_type":"stop"})",
       R"(order type "stop" is not supported; use market or limit)"},
      {"a limit price on a market order",
       R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":1,)"
       R"("limit_price":99})",
       "a limit price was given for a market order; choose Limit as the order type, or clear "
       "the price"},
      {"a stop that is not a positive number",
       R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":1,"stop_loss":-5})",
       "stop-loss and take-profit must be positive numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APIAnswer a = post("/positions/enter", c.body);
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    json::Value doc = a.doc();
    ASSERT_TRUE(doc.IsObject()) << a.body;
    EXPECT_EQ(*doc.Get("refused_by")->AsString(), "app");
    EXPECT_FALSE(*doc.Get("placed")->AsBool());
    EXPECT_TRUE(*doc.Get("blocked")->AsBool());
    EXPECT_EQ(*doc.Get("reason")->AsString(), c.reason);
  }
  EXPECT_TRUE(allTwins().empty());
  EXPECT_FALSE(testing::PaperLongAt(dir_).has_value());
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 0u);
  EXPECT_EQ(cloud_->CountOf("POST", kManualFailure), 0u) << "the app's refusals are not reported";
}

// Without an AI key the verdict is the price and the risk read only; a bad side is the poller's
// refusal in plain text.
TEST_F(PaperManualRoad, VerdictWithoutAnAIKeyReadsThePriceOnly) {
  APIAnswer v =
      post("/positions/verdict", R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long",)"
                                 R"("stop_price":90,"quantity":1})");
  ASSERT_EQ(v.status, 200) << v.body << "\n" << log();
  json::Value doc = v.doc();
  EXPECT_FALSE(*doc.Get("available")->AsBool());
  EXPECT_EQ(*doc.Get("price")->AsDouble(), 100);
  EXPECT_EQ(*doc.Get("price_source")->AsString(), "quote");
  EXPECT_TRUE(*doc.Get("risk_read_available")->AsBool());
  EXPECT_TRUE(doc.Get("risk_is_suggestion")->IsBool());
  for (const char* key : {"verdict", "aligned", "confidence", "suggested_side"}) {
    EXPECT_EQ(doc.Get(key), nullptr) << key << " only comes with an AI verdict";
  }

  APIAnswer bad =
      post("/positions/verdict", R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"up"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "side must be long or short\n");
  EXPECT_TRUE(allTwins().empty()) << "a verdict places nothing";
}

// Every manual route asks for the token first: without it, or with a wrong one, nothing is
// placed, closed or moved.
TEST_F(PaperHoldingRoad, ManualRoutesWithoutTheTokenChangeNothing) {
  ASSERT_EQ(post("/positions/enter", kPaperEntry).status, 200) << log();
  const store::Twin before = onlyTwin();
  const std::optional<broker::Position> paperBefore = testing::PaperLongAt(dir_);
  ASSERT_TRUE(paperBefore.has_value());

  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/positions/enter", kPaperEntry},
      {"/positions/close", R"({"symbol":"BTCUSDT"})"},
      {"/positions/protect", R"({"symbol":"BTCUSDT","stop_loss":99})"},
      {"/positions/verdict", R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long"})"},
      {"/positions/adopt",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"SOLUSDT","side":"long",)"
       R"("qty":1,"entry_price":20,"stop_loss":9})"},
  };
  for (const auto& [path, body] : routes) {
    for (Token token : {Token::kNone, Token::kWrong}) {
      SCOPED_TRACE(path + (token == Token::kNone ? " without a token" : " with a wrong token"));
      APIAnswer a = post(path, body, token);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, "unauthorized\n");
    }
  }
  EXPECT_EQ(onlyTwin(), before);
  const std::optional<broker::Position> paperAfter = testing::PaperLongAt(dir_);
  ASSERT_TRUE(paperAfter.has_value());
  EXPECT_EQ(paperAfter->Quantity, paperBefore->Quantity);
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 1u);
  EXPECT_EQ(cloud_->CountOf("POST", kManualUpdate), 0u);
  EXPECT_EQ(cloud_->CountOf("POST", kManualClose), 0u);

  // With the token, the same adoption goes through.
  APIAnswer adopt = post("/positions/adopt", routes.back().second);
  EXPECT_EQ(adopt.status, 200) << adopt.body << "\n" << log();
  EXPECT_EQ(allTwins().size(), 2u);
}

// A position found at the venue is adopted over the control API: it becomes a local twin with
// its stop resting at the venue, shows in "/positions" and is reported as adopted. The same
// position is not adopted twice, and a stop that is missing or already breached is refused with
// nothing left behind.
TEST_F(PaperHoldingRoad, AnAdoptedPositionShowsInPositions) {
  APIAnswer adopted =
      post("/positions/adopt",
           R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"Long",)"
           R"("qty":1.5,"entry_price":97,"stop_loss":90,"exchange_position_id":" P/1 ",)"
           R"("opened_at":"2026-01-02T03:04:05Z"})");
  ASSERT_EQ(adopted.status, 200) << adopted.body << "\n" << log();
  json::Value doc = adopted.doc();
  EXPECT_TRUE(*doc.Get("adopted")->AsBool());
  EXPECT_EQ(*doc.Get("symbol")->AsString(), "BTCUSDT");
  EXPECT_EQ(*doc.Get("side")->AsString(), "long");
  EXPECT_EQ(*doc.Get("quote")->AsDouble(), 100);
  EXPECT_FALSE(*doc.Get("synthetic_stop")->AsBool()) << "the paper venue holds the stop";

  const store::Twin twin = onlyTwin();
  EXPECT_EQ(twin.Origin, "local");
  EXPECT_EQ(twin.Slug, "alpha");
  EXPECT_EQ(twin.ConnectionID, "paper-1");
  EXPECT_EQ(twin.Qty, 1.5);
  EXPECT_EQ(twin.EntryPrice, 97);
  EXPECT_EQ(twin.Stop, std::optional<double>(90));
  EXPECT_EQ(twin.OpenedAt.Format(base::kRFC3339), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(twin.RealRecordID.empty()) << "the record id is stamped";
  auto opens = ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, kManualOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Source, "desktop:adopt:alpha");
  EXPECT_EQ(opens[0].ExchangeOrderID, "adopt:P/1");
  EXPECT_EQ(opens[0].ExchangePositionID, "P/1");
  EXPECT_EQ(opens[0].CurrentStop, std::optional<double>(90));

  json::Value positions = call("GET", "/positions").doc();
  ASSERT_EQ(positions.Get("positions")->Size(), 1u) << positions.Dump().value_or("");
  const json::Value* row = positions.Get("positions")->At(0);
  EXPECT_EQ(*row->Get("leg")->AsString(), "BTCUSDT|long|paper-1");
  EXPECT_EQ(*row->Get("origin")->AsString(), "local");
  EXPECT_EQ(*row->Get("stop")->AsDouble(), 90);

  struct Case {
    std::string name;
    std::string body;
    std::string reason;
    bool stopRequired = false;
  };
  const std::string stop_required =
      "adopting a position requires a stop: without one there is no worst case to compute, so "
      "this app cannot tell you what the position can cost or whether it would breach your "
      "limits";
  const std::vector<Case> cases = {
      {"the same position again",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"long",)"
       R"("qty":1.5,"entry_price":97,"stop_loss":91})",
       "this app is already tracking that position"},
      {"no stop",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT",)"
       R"("side":"short","qty":1,"entry_price":97})",
       stop_required, true},
      {"a stop of 0 reaches the poller, which finds it missing",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"short",)"
       R"("qty":1,"entry_price":97,"stop_loss":0})",
       stop_required, true},
      {"a short's stop below the market",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"short",)"
       R"("qty":1,"entry_price":97,"stop_loss":95})",
       "that stop is already breached at the live price of 100.00000000 -- adopting would close "
       "this position on the next pass; state a stop on the protective side of the market"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expectAdoptionRefused(c.body, c.reason, c.stopRequired));
  }
  EXPECT_EQ(onlyTwin(), twin);
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 1u);
}

// A position the account does not hold, or holds less of than stated, is not adopted: nothing is
// tracked, protected or reported, and the agent's own entries of the leg stay free.
TEST_F(PaperManualRoad, APositionTheAccountDoesNotHoldIsNotAdopted) {
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a size no account holds",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"long",)"
       R"("qty":1e308,"entry_price":97,"stop_loss":90})",
       "paper shows no open long position on BTCUSDT for this account, so nothing was adopted -- "
       "check the connection, the symbol and the side"},
      {"a position of an empty account",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"ETHUSDT","side":"long",)"
       R"("qty":0.01,"entry_price":10,"stop_loss":9})",
       "paper shows no open long position on ETHUSDT for this account, so nothing was adopted -- "
       "check the connection, the symbol and the side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expectAdoptionRefused(c.body, c.reason));
  }
  EXPECT_TRUE(allTwins().empty());
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 0u);

  // The agent's own entry of the leg is not taken for duplicate exposure.
  ASSERT_EQ(post("/positions/enter", kPaperEntry).status, 200) << log();
  EXPECT_EQ(allTwins().size(), 1u);
}

// Of a position the account holds, at most what it holds is adopted.
TEST_F(PaperHoldingRoad, MoreThanTheAccountHoldsIsNotAdopted) {
  ASSERT_NO_FATAL_FAILURE(expectAdoptionRefused(
      R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"long",)"
      R"("qty":1e308,"entry_price":97,"stop_loss":90})",
      "paper holds 1.5 of this long BTCUSDT position, less than the 1e+308 you stated, so it was "
      "NOT adopted -- state at most what the venue holds"));
  EXPECT_TRUE(allTwins().empty());
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 0u);
}

// Numbers no market has, stated over the control API, are refused with nothing left behind: an
// adoption's entry price and opening time become the cloud record's, and a stop on the wrong side
// of the market would close the position the moment it rests.
TEST_F(PaperHoldingRoad, NumbersNoMarketHasAreRefused) {
  auto adoption = [](std::string_view entry, std::string_view opened_at = "") {
    std::string body = base::Sprintf(
        R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"long",)"
        R"("qty":1.5,"entry_price":%s,"stop_loss":90)",
        entry);
    if (!opened_at.empty()) body += base::Sprintf(R"(,"opened_at":%q)", opened_at);
    return body + "}";
  };
  const std::string positive = "entry price must be a positive number";
  auto nowhere = [](std::string_view entry) {
    return base::Sprintf(
        "the entry price %s is no price BTCUSDT has traded near (live 100.00000000), so the "
        "position was NOT adopted -- state the price it was opened at",
        entry);
  };
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an entry of 0", adoption("0"), positive},
      {"a negative entry", adoption("-1"), positive},
      {"an entry past any price", adoption("1e308"), nowhere("1e+308")},
      {"an entry below any price", adoption("5e-324"), nowhere("5e-324")},
      {"a stop below any price",
       R"({"agent_slug":"alpha","connection_id":"paper-1","symbol":"BTCUSDT","side":"long",)"
       R"("qty":1.5,"entry_price":97,"stop_loss":5e-324})",
       "a stop of 5e-324 is no price BTCUSDT trades near (100.00000000) -- state a stop within "
       "the market's range"},
      {"opened in the future", adoption("97", "2999-01-01T00:00:00Z"),
       "opened_at must lie between 1970-01-01 and now: no position was opened at the time "
       "stated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expectAdoptionRefused(c.body, c.reason));
  }
  EXPECT_TRUE(allTwins().empty());
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 0u);

  ASSERT_EQ(post("/positions/adopt", adoption("97")).status, 200) << log();
  const store::Twin adopted = onlyTwin();
  // Levels the market cannot have: neither moves, and the twin stays as it was.
  const std::vector<std::pair<std::string, std::string>> moves = {
      {R"("stop_loss":1e308)",
       "that stop is already breached at the live price of 100.00000000 -- moving it there "
       "would close this position at once; state a stop on the protective side of the market"},
      {R"("stop_loss":5e-324)",
       "a stop of 5e-324 is no price BTCUSDT trades near (100.00000000) -- state a stop within "
       "the market's range"},
      {R"("take_profit":50)",
       "that take-profit is already reached at the price of 100.00000000 -- it would close this "
       "position at once; state a take-profit on the profit side of the market"},
      {R"("take_profit":1e308)",
       "a take-profit of 1e+308 is no price BTCUSDT trades near (100.00000000) -- state a "
       "take-profit within the market's range"},
  };
  for (const auto& [level, refusal] : moves) {
    SCOPED_TRACE(level);
    APIAnswer moved = post("/positions/protect",
                           R"({"symbol":"BTCUSDT","connection_id":"paper-1",)" + level + "}");
    EXPECT_EQ(moved.status, 400);
    EXPECT_EQ(moved.body, refusal + "\n");
  }
  EXPECT_EQ(onlyTwin(), adopted) << "the levels stay where they were";
  EXPECT_EQ(cloud_->CountOf("POST", kManualUpdate), 0u);
  EXPECT_EQ(call("GET", "/positions").status, 200);
}

// ---- the user's AI key ----

// Alpha trades paper as above, and the vault holds an AI key at a fake Anthropic endpoint with a
// minimum confidence of 0.7.
class GatedManualRoad : public ManualRoad {
 protected:
  GatedManualRoad() : ManualRoad(kPaperPassphrase) {}
  void SetUp() override {
    auto ai = ::zelvor::testing::FakeAI::Start();
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
    ASSERT_NO_FATAL_FAILURE(startPaperCloud());
    auto key = vault::KeyFromPassphrase(kPaperPassphrase);
    ASSERT_TRUE(key);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE((*v)->SetLLM({.Provider = "anthropic",
                              .APIKey = ai_->APIKey(),
                              .BaseURL = ai_->URL(),
                              .MinConfidence = 0.7}));
    ASSERT_NO_FATAL_FAILURE(serveLoaded());
  }
  void answer(std::string_view text) {
    ai_->AnswerMessages(::zelvor::testing::Answer::JSON(
        200, ::zelvor::testing::AnthropicMessageBody(
                 {::zelvor::testing::FakeAITextBlock(std::string(text))})));
  }

  std::unique_ptr<::zelvor::testing::FakeAI> ai_;
};

// The AI gate's block answers with the record the user interface offers the override from; the
// override places the entry anyway. The verdict carries the model's answer.
TEST_F(GatedManualRoad, TheGatesBlockCarriesItsConfidenceAndTheOverridePlaces) {
  struct Case {
    std::string name;
    std::string answer;
    bool aligned = false;
    double confidence = 0;
  };
  const std::vector<Case> cases = {
      {"not aligned", R"({"assessment":"conflicting","confidence":0.9,"reasoning":"Overbought."})",
       false, 0.9},
      {"aligned below the floor",
       R"({"assessment":"aligned","confidence":0.5,"reasoning":"Weak momentum."})", true, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    APIAnswer a = post("/positions/enter", kPaperEntry);
    ASSERT_EQ(a.status, 422) << a.body << "\n" << log();
    json::Value doc = a.doc();
    EXPECT_FALSE(*doc.Get("placed")->AsBool());
    EXPECT_TRUE(*doc.Get("blocked")->AsBool());
    EXPECT_EQ(*doc.Get("aligned")->AsBool(), c.aligned);
    EXPECT_DOUBLE_EQ(*doc.Get("confidence")->AsDouble(), c.confidence);
    EXPECT_DOUBLE_EQ(*doc.Get("min_confidence")->AsDouble(), 0.7);
    EXPECT_EQ(doc.Get("refused_by"), nullptr) << "the gate's record, not the plain app refusal";
    EXPECT_TRUE(allTwins().empty());
  }
  EXPECT_FALSE(testing::PaperLongAt(dir_).has_value());

  APIAnswer verdict =
      post("/positions/verdict", R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long"})");
  ASSERT_EQ(verdict.status, 200) << verdict.body << "\n" << log();
  json::Value v = verdict.doc();
  EXPECT_TRUE(*v.Get("available")->AsBool());
  EXPECT_TRUE(*v.Get("aligned")->AsBool());
  EXPECT_EQ(*v.Get("verdict")->AsString(), "aligned");
  EXPECT_EQ(*v.Get("reason")->AsString(), "Weak momentum.");
  EXPECT_DOUBLE_EQ(*v.Get("min_confidence")->AsDouble(), 0.7);
  EXPECT_EQ(*v.Get("price")->AsDouble(), 100);

  std::string overridden = kPaperEntry;
  overridden.insert(overridden.size() - 1, R"(,"override_verdict":true)");
  APIAnswer placed = post("/positions/enter", overridden);
  ASSERT_EQ(placed.status, 200) << placed.body << "\n" << log();
  EXPECT_EQ(allTwins().size(), 1u);
  EXPECT_TRUE(testing::PaperLongAt(dir_).has_value());
}

// ---- a fake OKX venue ----

constexpr char kOKXManualConn[] = "okx-manual-1";
constexpr char kOKXManualPassphrase[] = "okx manual passphrase";
constexpr char kOKXEntry[] =
    R"({"agent_slug":"alpha","symbol":"BTCUSDT","side":"long","quantity":0.01,)"
    R"("stop_loss":62000})";

// Alpha trades an OKX swap connection at a fake OKX venue; BTCUSDT is at 64 000.
class OKXManualRoad : public ManualRoad {
 protected:
  OKXManualRoad() : ManualRoad(kOKXManualPassphrase) {}
  void SetUp() override {
    broker::okx::resetOKXInstrumentCache();
    auto f = ::zelvor::testing::FakeOKX::Start();
    ASSERT_TRUE(f) << f.error().Text();
    okx_ = std::move(*f);
    okx_->AddInstrument({.inst_id = "BTC-USDT-SWAP", .fill_px = "64010"});
    okx_->SetBalance("USDT", "5000", "4800");
    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kOKXManualConn, "sub-o", "okx", 0.01);
    testing::SetRoadPrice(*cloud_, 64000);
    const ::zelvor::testing::FakeOKXOptions keys;
    ASSERT_NO_FATAL_FAILURE(saveConnection(kOKXManualConn, {.APIKey = keys.api_key,
                                                            .APISecret = keys.api_secret,
                                                            .Passphrase = keys.passphrase,
                                                            .BaseURL = okx_->URL()}));
  }

  void TearDown() override {
    ManualRoad::TearDown();
    broker::okx::resetOKXInstrumentCache();
  }
  std::size_t orderPosts() const {
    std::size_t n = 0;
    for (const auto& r : okx_->HTTP().RequestsTo("/api/v5/trade/order")) n += r.method == "POST";
    return n;
  }

  std::unique_ptr<::zelvor::testing::FakeOKX> okx_;
};

// The venue's refusal is the venue's words in plain text, reported to the cloud as a manual
// failure; nothing is mirrored.
TEST_F(OKXManualRoad, TheVenuesRefusalAnswers400WithItsOwnWords) {
  ASSERT_NO_FATAL_FAILURE(serveLoaded());
  okx_->HTTP().Once(
      "POST", "/api/v5/trade/order",
      ::zelvor::testing::Answer::JSON(
          200, R"({"code":"1","msg":"","data":[{"ordId":"","clOrdId":"",)"
               R"("sCode":"51008","sMsg":"Order failed. Insufficient USDT margin"}]})"));
  APIAnswer a = post("/positions/enter", kOKXEntry);
  EXPECT_EQ(a.status, 400) << a.body << "\n" << log();
  EXPECT_THAT(a.contentType, StartsWith("text/plain"));
  EXPECT_THAT(a.body, HasSubstr("Insufficient USDT margin"));
  EXPECT_EQ(a.body.find("refused_by"), std::string::npos);
  EXPECT_EQ(orderPosts(), 1u) << "sent once, never again";
  EXPECT_TRUE(allTwins().empty());
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 0u);
  auto failures = ReceivedReports<zelvor::TrackRealFailureRequest>(*cloud_, kManualFailure);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Source, "desktop:manual:alpha");
  EXPECT_THAT(failures[0].Reason, StartsWith("manual entry refused by the venue: "));
}

// A close the venue takes but cancels unfilled answers 409; the position and its twin stay, and
// no close is reported.
TEST_F(OKXManualRoad, ACloseThatDoesNotFillAnswers409AndKeepsThePosition) {
  ASSERT_NO_FATAL_FAILURE(serveLoaded());
  APIAnswer entered = post("/positions/enter", kOKXEntry);
  ASSERT_EQ(entered.status, 200) << entered.body << "\n" << log();
  EXPECT_EQ(*entered.doc().Get("venue")->AsString(), "okx");
  ASSERT_EQ(allTwins().size(), 1u);
  const store::Twin before = allTwins().front();
  const std::string heldBefore = okx_->Position("BTC-USDT-SWAP");

  // The venue takes the close as order 999 and cancels it unfilled. The venue itself answers
  // the read of 999: a one-shot answer would go to whichever read of an order came first.
  okx_->AddRestingOrder({.ord_id = "999",
                         .inst_id = "BTC-USDT-SWAP",
                         .side = "sell",
                         .ord_type = "market",
                         .sz = "1",
                         .reduce_only = true,
                         .state = "canceled",
                         .acc_fill_sz = "0"});
  okx_->HTTP().Once(
      "POST", "/api/v5/trade/order",
      ::zelvor::testing::Answer::JSON(
          200, R"({"code":"0","msg":"","data":[{"ordId":"999","clOrdId":"","sCode":"0",)"
               R"("sMsg":""}]})"));
  APIAnswer a = post("/positions/close", R"({"symbol":"BTCUSDT"})");
  ASSERT_EQ(a.status, 409) << a.body << "\n" << log();
  EXPECT_EQ(a.contentType, "application/json");
  json::Value doc = a.doc();
  EXPECT_EQ(*doc.Get("symbol")->AsString(), "BTCUSDT");
  EXPECT_FALSE(*doc.Get("closed")->AsBool());
  EXPECT_TRUE(*doc.Get("close_not_filled")->AsBool());
  EXPECT_THAT(*doc.Get("reason")->AsString(),
              StartsWith("the close did not fill, so the position is still open ("));
  ASSERT_EQ(allTwins().size(), 1u);
  EXPECT_EQ(allTwins().front().Qty, before.Qty);
  EXPECT_EQ(okx_->Position("BTC-USDT-SWAP"), heldBefore);
  EXPECT_EQ(cloud_->CountOf("POST", kManualClose), 0u);
}

// Until the connection settings have loaded, nobody knows which account alpha trades: an entry
// is this app's refusal, and no order reaches any venue, the default paper one included.
TEST_F(OKXManualRoad, AnEntryBeforeTheConnectionSettingsLoadIsRefused) {
  cloud_->SetAnswer("GET", "/api/v1/fleet/execution-config",
                    ::zelvor::testing::Answer::Text(503, "unavailable"));
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(
      Eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/execution-config") > 0; }));
  APIAnswer a = post("/positions/enter", kOKXEntry);
  ASSERT_EQ(a.status, 422) << a.body << "\n" << log();
  json::Value doc = a.doc();
  EXPECT_EQ(*doc.Get("refused_by")->AsString(), "app");
  EXPECT_THAT(*doc.Get("reason")->AsString(),
              StartsWith("your connection settings have not loaded yet"));
  EXPECT_EQ(orderPosts(), 0u);
  EXPECT_FALSE(testing::PaperLongAt(dir_).has_value());
  EXPECT_TRUE(allTwins().empty());
  EXPECT_EQ(cloud_->CountOf("POST", kManualOpen), 0u);
}

// ---- a fake Binance futures venue ----

constexpr char kBinanceManualConn[] = "bn-manual-1";

// Alpha trades a Binance futures connection at a fake venue that holds the stops it is given;
// BTCUSDT is at 64 000. Binance futures trades the cloud's "BTCUSD" as BTCUSDT.
class BinanceManualRoad : public ManualRoad {
 protected:
  BinanceManualRoad() : ManualRoad("binance manual passphrase") {}
  void SetUp() override {
    broker::binance::resetBinancePriceFilterCache();
    auto f = ::zelvor::testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(f) << f.error().Text();
    venue_ = std::move(*f);
    venue_->SetMark("BTCUSDT", 64000);
    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kBinanceManualConn, "sub-b", "binance", 0.01);
    testing::SetRoadPrice(*cloud_, 64000);
    ASSERT_NO_FATAL_FAILURE(saveConnection(
        kBinanceManualConn,
        {.APIKey = "bn-manual-key", .APISecret = "bn-manual-secret", .BaseURL = venue_->URL()}));
    ASSERT_NO_FATAL_FAILURE(serveLoaded());
  }
  void TearDown() override {
    ManualRoad::TearDown();
    broker::binance::resetBinancePriceFilterCache();
  }

  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue_;
};

// A stop moved by another spelling of the market than the one its position is booked under (the
// cloud's "BTCUSD", or "btc/usdt" as typed, for the position booked as BTCUSDT) is moved on that
// position, and the answer names the venue's stop that now holds it: the position is found by
// its market for the answer as for the move.
TEST_F(BinanceManualRoad, AStopMovedByAnotherSpellingOfTheMarketNamesTheVenuesStop) {
  APIAnswer entered = post(
      "/positions/enter",
      R"({"agent_slug":"alpha","symbol":"BTCUSD","side":"long","quantity":0.01,"stop_loss":62000})");
  ASSERT_EQ(entered.status, 200) << entered.body << "\n" << log();
  ASSERT_EQ(allTwins().size(), 1u);
  ASSERT_EQ(allTwins().front().Symbol, "BTCUSDT") << "booked under the market's name";
  const struct {
    std::string typed;
    double stop;
  } moves[] = {{"BTCUSD", 62500}, {"btc/usdt", 63000}};
  for (const auto& m : moves) {
    SCOPED_TRACE(m.typed);
    APIAnswer moved =
        post("/positions/protect", base::Sprintf(R"({"symbol":%q,"connection_id":%q,)"
                                                 R"("stop_loss":%v})",
                                                 m.typed, kBinanceManualConn, m.stop));
    ASSERT_EQ(moved.status, 200) << moved.body << "\n" << log();
    ASSERT_EQ(allTwins().size(), 1u);
    const store::Twin twin = allTwins().front();
    EXPECT_EQ(twin.Stop, std::optional<double>(m.stop));
    ASSERT_FALSE(twin.ProtectOrderID.empty()) << "the stop rests at the venue";
    const json::Value doc = moved.doc();
    const json::Value* id = doc.Get("venue_stop_order_id");
    ASSERT_NE(id, nullptr) << moved.body;
    EXPECT_EQ(*id->AsString(), twin.ProtectOrderID);
  }
  EXPECT_EQ(venue_->RestingAlgoOrders().size(), 1u) << "one stop rests, at the last level";
}

}  // namespace manual_road_test
}  // namespace zelvor::app
