/*
 * Keeps a push connection alive across failures, hands its messages to a sink, and parses such
 * messages into balances and instrument tables. Run dials, lets readUntilConnClosed read until an
 * error, then has waitBeforeRetry sleep before the next dial; the attempt count and back-off live
 * in Run and are passed by reference. A refused handshake travels from the dial as
 * ErrAtmosphereAuthExpired and ends the loop instead of being retried. Both parsers go through
 * decodeAtmosphereFrame first and then decode the raw body according to the frame's type.
 */
#include "broker/hydra/hydra_atmosphere.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/hydra/hydra_journal.h"
#include "net/websocket.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace json = base::json;

namespace {

// The push connection over a real WebSocket. The read deadline becomes the context of the next
// read; a read that outlives it ends the connection, as a WebSocket read cannot be resumed.
class wsAtmosphereConn final : public AtmosphereConn, public AtmosphereReadDeadline {
 public:
  explicit wsAtmosphereConn(std::unique_ptr<net::WebSocketClient> ws) : ws_(std::move(ws)) {}

  // The deadline is copied under the lock and the lock released before the read, so a blocked read
  // never holds it. With no deadline set, the read has no time limit and Close is the way to end
  // it early.
  base::Result<net::WebSocketMessage> ReadMessage() override {
    std::optional<base::Time> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    if (!deadline) return ws_->ReadMessage(base::Background());
    // The absolute deadline becomes the time left on the program clock: one set for 12:00:30 and
    // read at 12:00:10 allows 20 seconds.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline->Sub(timeutil::Now()));
    auto msg = ws_->ReadMessage(ctx);
    cancel();
    return msg;
  }

  // Takes no lock, because the runner may call it from another thread while ReadMessage is
  // blocked.
  base::Result<void> Close() override {
    ws_->Close();
    return {};
  }

  base::Result<void> SetReadDeadline(base::Time deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return {};
  }

 private:
  std::unique_ptr<net::WebSocketClient> ws_;
  std::mutex mu_;  // guards deadline_
  // Stays in force for later reads until it is replaced; nothing clears it.
  std::optional<base::Time> deadline_;
};

// One generator serves the whole process. Each draw changes its state, so the lock is needed when
// runners on several threads draw at once.
double uniformRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The parser checks Valid before it uses a Value, so an absent metric is not mistaken for a zero.
struct accountMetrics {
  hydraNumber equity;
  hydraNumber cashBalance;
  hydraNumber availableBalance;
  hydraNumber availableFunds;
  hydraNumber openPl;
  hydraNumber initialMargin;
  hydraNumber riskLevel;
  hydraNumber marginCallLevel;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("equity", &accountMetrics::equity),
                      json::Field("cashBalance", &accountMetrics::cashBalance),
                      json::Field("availableBalance", &accountMetrics::availableBalance),
                      json::Field("availableFunds", &accountMetrics::availableFunds),
                      json::Field("openPl", &accountMetrics::openPl),
                      json::Field("initialMargin", &accountMetrics::initialMargin),
                      json::Field("riskLevel", &accountMetrics::riskLevel),
                      json::Field("marginCallLevel", &accountMetrics::marginCallLevel));
};

struct accountMetricsBody {
  // Not used; kept raw so that an account id sent as a number does not hide the metrics.
  json::RawMessage accountId;
  accountMetrics allMetrics;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("accountId", &accountMetricsBody::accountId),
                      json::Field("allMetrics", &accountMetricsBody::allMetrics));
};

}  // namespace

// ---- runner ----

void HydraAtmosphereRunner::report(std::string_view state, const base::Error& err) const {
  if (OnStateChange) OnStateChange(state, err);
}

base::Time HydraAtmosphereRunner::clock() const { return now ? now() : timeutil::Now(); }

// The attempt count is never reset; a long-lived connection resets only the back-off. With
// maxAttempts at 3, Run ends when the third connection ends, however long it lasted.
base::Result<void> HydraAtmosphereRunner::Run(const base::Context& ctx) {
  if (!Dial) return base::Unexpected(base::NewError("hydra atmosphere: no dialer configured"));
  base::Duration backoff = atmosphereBackoffMin;
  int attempt = 1;
  while (!ctx.Done()) {
    auto conn = Dial(ctx);
    // A dialer that succeeds with a null pointer is treated as a failed dial, so it takes the
    // retry path and is never dereferenced.
    if (conn && *conn == nullptr) {
      conn = base::Unexpected(base::NewError("hydra atmosphere: the dial returned no connection"));
    }
    if (!conn) {
      // Checked before the context, so a refused session is returned as an error even if the
      // context has ended meanwhile.
      if (base::Is(conn.error(), ErrAtmosphereAuthExpired)) {
        report("stopped", conn.error());
        return base::Unexpected(conn.error());
      }
      if (ctx.Done()) break;
      report("retrying", conn.error());
      // waitBeforeRetry has already reported "stopped" when it returns false. Returning here,
      // rather than breaking out of the loop, keeps that report from being sent twice.
      if (!waitBeforeRetry(ctx, attempt, backoff)) return {};
      continue;
    }
    report("connected");
    const base::Time opened = clock();
    base::Error read_err = readUntilConnClosed(ctx, std::move(*conn));
    // With the back-off grown to 16 s, a connection that lasted 45 s brings it back to 1 s, while
    // one that lasted 5 s leaves it at 16 s.
    if (clock().Sub(opened) >= atmosphereHealthyAfter) backoff = atmosphereBackoffMin;
    // Once the context has ended, the read error is most likely just the watcher's close, so it is
    // not reported as a disconnection.
    if (ctx.Done()) break;
    report("disconnected", read_err);
    if (base::Is(read_err, ErrAtmosphereAuthExpired)) {
      report("stopped", read_err);
      return base::Unexpected(read_err);
    }
    if (!waitBeforeRetry(ctx, attempt, backoff)) return {};
  }
  report("stopped");
  return {};
}

bool HydraAtmosphereRunner::waitBeforeRetry(const base::Context& ctx, int& attempt,
                                            base::Duration& backoff) {
  if (maxAttempts > 0 && attempt >= maxAttempts) {
    report("stopped");
    return false;
  }
  const double x = rnd ? rnd() : uniformRandom();
  // Maps x from [0, 1) to a factor in [0.8, 1.2). For a back-off of 4 s, x = 0 waits 3.2 s, 0.5
  // waits 4 s and 0.75 waits 4.4 s.
  const double factor = 1 + 0.2 * (2 * x - 1);
  const base::Duration wait =
      std::max(base::Duration(0), base::DurationFromSeconds(backoff.Seconds() * factor));
  auto slept = sleep ? sleep(ctx, wait) : base::SleepFor(ctx, wait);
  if (!slept || ctx.Done()) {
    report("stopped");
    return false;
  }
  // Doubled after the wait, so the first retry uses the minimum: 1, 2, 4, 8, 16, 32, then 60 s.
  // The cap applies before jitter, so a single wait can approach 72 s.
  backoff = std::min(backoff * 2, atmosphereBackoffMax);
  ++attempt;
  return true;
}

// Returns only when a read fails. The sink runs on this thread, so a slow sink delays the next
// read; a sink that ends the context triggers the close, and the following read then fails and
// leaves the loop.
base::Error HydraAtmosphereRunner::readUntilConnClosed(const base::Context& ctx,
                                                       std::unique_ptr<AtmosphereConn> owned) {
  AtmosphereConn* conn = owned.get();
  // The watcher and the normal exit can both ask for the close, possibly from different threads;
  // the flag lets one of them through.
  std::once_flag closed;
  auto closeOnce = [&] { std::call_once(closed, [&] { (void)conn->Close(); }); };
  // The watcher: the end of the call's context closes the connection, which ends a blocked
  // read. It is removed before the connection goes.
  const std::uint64_t watch = ctx.OnCancel(closeOnce);
  // Null for a connection that cannot bound its reads. ReadTimeout then has no effect, and only
  // the context limits a silent connection.
  auto* deadlines = dynamic_cast<AtmosphereReadDeadline*>(conn);
  base::Error read_err;
  for (;;) {
    if (ReadTimeout > base::Duration(0) && deadlines != nullptr) {
      // Renewed before each read, so it limits the silence between messages, not the connection's
      // life: with 20 s allowed, a message every 15 s keeps it open. If setting it fails, that is
      // reported and the read goes ahead.
      if (auto set = deadlines->SetReadDeadline(clock().Add(ReadTimeout)); !set) {
        report("deadline-unset", set.error());
      }
    }
    auto msg = conn->ReadMessage();
    if (!msg) {
      read_err = msg.error();
      break;
    }
    if (Sink) Sink(msg->data);
  }
  // The callback refers to locals of this call, so it must not stay registered after the return.
  ctx.RemoveOnCancel(watch);
  closeOnce();
  return read_err;
}

// ---- network dial ----

base::Result<std::unique_ptr<AtmosphereConn>> dialAtmosphereNetwork(const base::Context& ctx,
                                                                    const std::string& url,
                                                                    const net::Headers& headers) {
  net::WebSocketOptions opts;
  opts.handshake_timeout = atmosphereHandshakeTimeout;
  opts.compression = true;
  opts.proxy_url = net::ProxyFromEnvironment(url);
  auto ws = net::WebSocketClient::Dial(ctx, url, headers, opts);
  if (!ws) {
    // Wrapping with %w lets Run recognise the refusal through base::Is. Another status, such as
    // 500, falls through to the general error, which Run retries.
    if (const auto* refused = base::As<net::WebSocketHandshakeError>(ws.error());
        refused != nullptr && (refused->status == 401 || refused->status == 403)) {
      return base::Unexpected(
          base::Errorf("%w (http %d)", ErrAtmosphereAuthExpired, refused->status));
    }
    return base::Unexpected(base::Errorf("ws dial failed: %w", ws.error()));
  }
  return std::unique_ptr<AtmosphereConn>(std::make_unique<wsAtmosphereConn>(std::move(*ws)));
}

// ---- frames ----

std::optional<atmosphereFrame> decodeAtmosphereFrame(std::string_view message) {
  // Splits at the first bar only, so bars inside the JSON are left alone.
  const std::size_t bar = message.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto frame = json::Unmarshal<atmosphereFrame>(message.substr(bar + 1));
  if (!frame || frame->type.empty()) return std::nullopt;
  return std::move(*frame);
}

std::optional<AccountBalance> ParseAtmosphereAccountBalance(std::string_view message) {
  auto frame = decodeAtmosphereFrame(message);
  if (!frame || frame->type != "ACCOUNT_METRICS") return std::nullopt;
  auto body = json::Unmarshal<accountMetricsBody>(frame->body.Text());
  if (!body) return std::nullopt;
  const accountMetrics& m = body->allMetrics;
  // Equity is the one required metric, as it becomes the total balance. Other missing metrics
  // leave their fields at the defaults.
  if (!m.equity.Valid) return std::nullopt;
  AccountBalance b;
  b.Currency = "USD";
  b.TotalBalance = m.equity.Value;
  b.Shape = std::string(kShapeMarkToMarket);
  // availableFunds is only a fallback. With 900 and 850 the result is 900; a valid zero in
  // availableBalance is also kept and does not fall through.
  if (m.availableBalance.Valid) {
    b.AvailableBalance = m.availableBalance.Value;
  } else if (m.availableFunds.Valid) {
    b.AvailableBalance = m.availableFunds.Value;
  }
  if (m.openPl.Valid) b.UnrealizedPnL = m.openPl.Value;
  if (m.initialMargin.Valid) b.MarginUsed = m.initialMargin.Value;
  // The time of parsing on the program clock, not a time taken from the frame.
  b.SyncedAt = timeutil::Now();
  return b;
}

AtmosphereInstruments ParseAtmosphereInstruments(std::string_view message) {
  AtmosphereInstruments out;
  auto frame = decodeAtmosphereFrame(message);
  if (!frame) return out;
  // Set before the body is decoded, so a caller can tell an instrument frame with an unreadable
  // body from another kind of frame; usable is false in both cases.
  out.type = frame->type;
  if (frame->type == "INSTRUMENTS") {
    auto items = json::Unmarshal<std::vector<hydraInstrumentTO>>(frame->body.Text());
    if (!items) return out;
    for (auto& it : *items) {
      // An id still at its default of 0 also drops the element. Trimming is only for the blank
      // test; the key keeps the symbol as sent, and a repeated symbol keeps the last element.
      if (it.id == 0 || base::TrimSpace(it.symbol).empty()) continue;
      std::string symbol = it.symbol;
      out.bySymbol[symbol] = std::move(it);
    }
  } else if (frame->type == "INSTRUMENTS_VISIBILITY") {
    auto items = json::Unmarshal<std::vector<hydraInstrumentVisibilityTO>>(frame->body.Text());
    if (!items) return out;
    for (auto& it : *items) {
      if (it.instrumentId == 0 || base::TrimSpace(it.symbol).empty()) continue;
      // This frame gives only the id and symbol here, so a zero multiplier or quantityIncrement
      // and a false open mean "not given", not real values.
      out.bySymbol[it.symbol] = hydraInstrumentTO{.id = it.instrumentId, .symbol = it.symbol};
    }
  } else {
    return out;
  }
  out.usable = !out.bySymbol.empty();
  return out;
}

}  // namespace zelvor::broker::hydra
