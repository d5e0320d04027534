// FakeHydra: a loopback stand-in for a Hydra (DXtrade web) deployment, for tests and demos.
//
// Its HTTP side answers the web login (handing out a fresh JSESSIONID per login, and a DXTFID
// cookie), the start page with its CSRF meta tag, the health check, and the trade journal from
// rows the caller sets, filtered to the query's from/to window by fill time and refused with
// 401 unless the request carries the current session cookie. Order and close posts
// ("/api/orders/single", "/api/positions/close") from the current session are acknowledged as
// the caller chooses and, unless told otherwise, fill at once: the fill is a new journal row
// (its own trade code, the order's position effect, a new position code for an order and the
// closed leg's code for a close; or several rows, as SplitFills says), stamped with
// timeutil::Now(). Its push side is a WebSocket
// server that opens every connection with an Atmosphere handshake message
// ("<len>|<tracking id>|60000|X|") followed by the frames the caller sets, then stays idle.
//
// The push channel of a deployment lives on the deployment's own host, but the fake's two
// servers have two ports: PushURLFor turns a push-channel URL built from URL() into the
// WebSocket server's, keeping path and query, for a dial hook to use. The underlying servers
// are exposed for one-shot answers, refusals and recorded requests. Free of test-framework
// code. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "testing/scripted_server.h"
#include "testing/ws_server.h"

namespace zelvor::testing {

// How the fake acknowledges an order or close it accepts: an order id ({"orderId":"<n>"}, with a
// "status" when one is set), an empty body, or a body that is not JSON.
enum class FakeHydraAck { kOrderID, kEmpty, kNotJSON };

struct FakeHydraOptions {
  std::string csrf_token = "csrf-fake";
  std::string dxtfid = "dxtfid-fake";
  std::string tracking_id = "trk-fake";
};

class FakeHydra {
 public:
  static base::Result<std::unique_ptr<FakeHydra>> Start(FakeHydraOptions options = {});
  FakeHydra(const FakeHydra&) = delete;
  FakeHydra& operator=(const FakeHydra&) = delete;

  // "http://127.0.0.1:41234": the deployment's base URL.
  std::string URL() const;
  ScriptedServer& HTTP() { return *http_; }
  WsServer& Push() { return *push_; }

  // The session id of the last login ("SID-1", "SID-2", ...); "" before the first.
  std::string SessionID() const;
  int Logins() const;
  // The journal answers 401 to every session until the next login.
  void ExpireSession();

  // Journal rows (JSON objects as text), served in this order.
  void SetJournal(std::vector<std::string> rows);
  void AddJournalRow(std::string row);
  // Order and close posts: the acknowledgement, whether a fill follows, its price (0: the row
  // carries no usable price), and how many journal reads a new fill stays hidden from.
  void SetAck(FakeHydraAck ack);
  // The "status" word an order-id acknowledgement carries as well; "" (the default): none.
  void SetAckStatus(std::string word);
  void SetFills(bool fill);
  void SetFillPrice(double price);
  void DelayFills(int journal_reads);
  // Each later order or close fills in these parts, {quantity, price} each, one journal row a
  // part (its own trade code and id, one position code), part i showing i journal reads after
  // the first; empty: one row of the whole quantity at the fill price.
  void SplitFills(std::vector<std::pair<double, double>> parts);
  // The journal rows the fake has served or will serve, fills included.
  std::vector<std::string> Journal() const;

  // Frames (whole messages) every new push connection gets after the handshake message.
  void SetPushFrames(std::vector<std::string> messages);
  // One push message: the JSON frame of this type and body behind its length and "|".
  static std::string PushMessage(std::string_view type, std::string_view body_json);
  // The two instrument frames, agreeing that venue_symbol is instrument id (multiplier 1).
  static std::vector<std::string> InstrumentFrames(std::int64_t id, std::string_view venue_symbol);

  // The fake's push-channel address for a URL aimed at the deployment: the WebSocket server's
  // scheme and host with the URL's own path and query.
  std::string PushURLFor(std::string_view url) const;

 private:
  FakeHydra(FakeHydraOptions options, std::unique_ptr<ScriptedServer> http,
            std::unique_ptr<WsServer> push);
  void install();
  bool authorised(const net::Request& req) const;  // needs mu_
  net::Response fillPost(const net::Request& req, bool close);

  const FakeHydraOptions options_;
  std::unique_ptr<ScriptedServer> http_;
  std::unique_ptr<WsServer> push_;

  mutable std::mutex mu_;  // guards everything below
  int logins_ = 0;
  std::string session_id_;
  bool expired_ = false;
  std::vector<std::string> journal_;
  std::vector<std::string> frames_;
  struct pendingFill {
    std::string row;
    int hidden_reads = 0;
  };
  std::vector<pendingFill> pending_;
  FakeHydraAck ack_ = FakeHydraAck::kOrderID;
  std::string ack_status_;
  bool fills_ = true;
  double fill_price_ = 100;
  int delay_reads_ = 0;
  std::vector<std::pair<double, double>> parts_;
  int next_id_ = 0;
};

}  // namespace zelvor::testing
