// FakeIG: a loopback stand-in for IG's REST dealing gateway in API-key mode, for tests and demos.
// Every path lives under "/gateway/deal", as on the venue's own hosts.
//
// The login (POST /session, version 2) checks the API key header and the identifier and
// password, and hands out fresh CST and X-SECURITY-TOKEN headers; every other request must
// carry the current pair (else 401 "error.security.client-token-invalid"). A request trades
// the account its "IG-ACCOUNT-ID" header names (an account the user does not have is refused
// with 401 "error.security.invalid-account"), else the preferred account. The gateway serves
// the accounts, market details of the markets the caller sets (404 for others), a market search
// that finds the markets set whose epic holds the search term (in any case), an empty market
// navigation, the open positions of the account (version 2 shape, "level" as
// the opening price) and no working orders. A new deal (POST /positions/otc) is accepted at
// the market's offer (a buy) or bid (a sell), or rejected as the caller chooses; an accepted
// deal with "forceOpen" false first nets against an opposite position of the epic, and what is
// left opens a position carrying the deal's stop and limit levels. A close (PUT
// /positions/otc with "_method=DELETE", the size as a two-decimal text) reduces the named
// position. An amendment (PUT /positions/otc/<dealId>) sets both levels as sent (a level left
// out is removed). Every deal, close and amendment answers with a deal reference (the one the
// deal named, else a new one) whose confirmation (GET /confirms/<reference>) tells the outcome;
// an unknown reference is 404 "error.confirms.deal-not-found". Answers and one-shot steps can
// be scripted on HTTP(). Free of test-framework code. All operations are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

struct FakeIGAccount {
  std::string id;
  bool preferred = false;
  double balance = 10000;
  std::string currency = "USD";
};

struct FakeIGOptions {
  std::string api_key = "fake-ig-key";
  std::string username = "trader";
  std::string password = "fake-ig-pw";
  std::vector<FakeIGAccount> accounts = {{.id = "ACC-PREF", .preferred = true},
                                         {.id = "ACC-OTHER"}};
};

struct FakeIGPosition {
  std::string account;
  std::string deal_id;
  std::string deal_reference;
  std::string epic;
  std::string direction;  // "BUY" or "SELL"
  double size = 0;
  double level = 0;
  std::optional<double> stop;
  std::optional<double> limit;
};

// One new deal, close or amendment as the gateway took it.
struct FakeIGDeal {
  std::string kind;  // "open", "close", "amend"
  std::string account;
  std::string reference;
  std::string deal_id;
  std::string epic;
  std::string direction;
  double size = 0;
  double level = 0;
  std::string deal_status;  // "ACCEPTED" or "REJECTED"
  std::string body;         // the request body as sent
};

class FakeIG {
 public:
  static base::Result<std::unique_ptr<FakeIG>> Start(FakeIGOptions options = {});
  FakeIG(const FakeIG&) = delete;
  FakeIG& operator=(const FakeIG&) = delete;

  // "http://127.0.0.1:41234/gateway/deal": the gateway base, as the IG client's API URL.
  std::string GatewayURL() const;
  ScriptedServer& HTTP() { return *http_; }

  // A market the gateway knows, with its status and touch.
  void SetMarket(const std::string& epic, const std::string& status, double bid, double offer);
  // New deals are confirmed REJECTED with this reason from now on; empty: accepted again.
  void RejectDeals(std::string reason);

  int Logins() const;
  std::vector<FakeIGDeal> Deals() const;
  // The open positions of every account, in the order they opened.
  std::vector<FakeIGPosition> Positions() const;

 private:
  struct market {
    std::string status;
    double bid = 0;
    double offer = 0;
  };
  FakeIG(FakeIGOptions options, std::unique_ptr<ScriptedServer> http);
  net::Response serve(const net::HandlerContext& hc, const net::Request& req);
  // Each needs mu_.
  std::optional<std::string> accountOf(const net::Request& req) const;
  net::Response newDeal(const std::string& account, const base::json::Value& body,
                        const std::string& raw);
  net::Response closeDeal(const std::string& account, const base::json::Value& body,
                          const std::string& raw);
  net::Response amend(const std::string& account, const std::string& deal_id,
                      const base::json::Value& body, const std::string& raw);
  std::string confirm(FakeIGDeal deal, const std::string& status, const std::string& reason,
                      std::optional<double> stop, std::optional<double> limit);

  const FakeIGOptions options_;
  std::unique_ptr<ScriptedServer> http_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, market> markets_;
  std::string reject_reason_;
  int logins_ = 0;
  std::string cst_;
  std::string token_;
  int next_ = 0;
  std::vector<FakeIGPosition> positions_;
  std::vector<FakeIGDeal> deals_;
  std::map<std::string, std::string> confirmations_;  // reference -> confirmation JSON
};

}  // namespace zelvor::testing
