// The connector's use of the Atmosphere push channel: its address and handshake, the check at
// login, the runner bound to a session, the balance read and the instrument ids.
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/hydra/hydra.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

// The two frame types fetchInstrumentTable waits for. They are compared with a frame's own type
// text and also become the source label of the finished table, so they must match the venue's
// spelling exactly.
constexpr std::string_view kInstruments = "INSTRUMENTS";
constexpr std::string_view kVisibility = "INSTRUMENTS_VISIBILITY";
// A disagreement of the two instrument frames is reported with at most this many symbols.
constexpr int kMaxDisagreementsNamed = 5;

}  // namespace

base::Result<AtmosphereEndpoint> HydraConnector::atmosphereWSURL(const std::string& session_id,
                                                                 const std::string& dxtfid) const {
  auto base = net::Url::Parse(base_url_);
  if (!base) {
    return base::Unexpected(base::Errorf("hydra atmosphere: parse base URL: %w", base.error()));
  }
  const net::Values query = {
      {"Content-Type", "text/x-gwt-rpc; charset=UTF-8"},
      {"X-Atmosphere-Framework", "2.3.2-javascript"},
      {"X-Atmosphere-TrackMessageSize", "true"},
      {"X-Atmosphere-Transport", "websocket"},
      // Always "0": the tracking id learnt at login is for diagnostics, never sent back.
      {"X-Atmosphere-tracking-id", "0"},
      {"X-atmo-protocol", "true"},
      {"guest-mode", "false"},
      {"sessionState", "dx-new"},
  };
  AtmosphereEndpoint ep;
  // Only a scheme of exactly "http" gives a plain socket; any other becomes "wss". Just the scheme
  // and host of the base URL are used, so a path in it is dropped here.
  ep.url = std::string(base->scheme == "http" ? "ws" : "wss") + "://" + base->host +
           "/client/connector?" + query.Encode();
  ep.headers.Set("Origin", base_url_);
  ep.headers.Set("User-Agent", kHydraUserAgent);
  ep.headers.Set("Cache-Control", "no-cache");
  ep.headers.Set("Pragma", "no-cache");
  // A cookie without a value is left out rather than sent empty, and with neither there is no
  // Cookie header at all. With both the header reads "JSESSIONID=a; DXTFID=b".
  std::vector<std::string> cookies;
  if (!session_id.empty()) cookies.push_back("JSESSIONID=" + session_id);
  if (!dxtfid.empty()) cookies.push_back("DXTFID=" + dxtfid);
  if (!cookies.empty()) ep.headers.Set("Cookie", base::Join(cookies, "; "));
  return ep;
}

// Turns the session's cookies into an endpoint and hands it to DialVenueWS together with a dialer
// that opens the real connection. doAtmosphereInit and each runner connect through here, so they
// share one address and one set of headers.
base::Result<std::unique_ptr<AtmosphereConn>> HydraConnector::dialAtmosphere(
    const base::Context& ctx, const std::string& session_id, const std::string& dxtfid) const {
  auto ep = atmosphereWSURL(session_id, dxtfid);
  if (!ep) return base::Unexpected(ep.error());
  // The dialer holds copies of the address and headers, so it does not depend on the life of ep.
  AtmosphereDialer real = [url = ep->url, headers = ep->headers](const base::Context& c) {
    return dialAtmosphereNetwork(c, url, headers);
  };
  return DialVenueWS(ctx, ep->url, ep->headers, real);
}

// A one-message handshake: dial, read a single frame, close, and take the second "|" field as the
// tracking id. A frame "a|b|c" gives "b".
base::Result<std::string> HydraConnector::doAtmosphereInit(const base::Context& ctx,
                                                           const std::string& session_id,
                                                           const std::string& dxtfid) const {
  // One deadline covers both the dial and the read. It derives from ctx, so the caller's own
  // cancellation ends them too.
  auto [ictx, cancel] = base::WithTimeout(ctx, hydraAtmosphereInitTimeout);
  auto conn = dialAtmosphere(ictx, session_id, dxtfid);
  if (!conn) {
    cancel();
    return base::Unexpected(conn.error());
  }
  AtmosphereConn* c = conn->get();
  // The connection can be closed by the cancel callback or by the normal path below, whichever
  // comes first; the flag lets only one of them call Close.
  std::once_flag closed;
  auto closeOnce = [&] { std::call_once(closed, [&] { (void)c->Close(); }); };
  // ReadMessage takes no context, so closing the connection on cancel is what ends a read that is
  // still waiting at the deadline.
  const std::uint64_t watch = ictx.OnCancel(closeOnce);
  auto msg = c->ReadMessage();
  // Unregistered before cancel() runs and before the locals the callback refers to go out of
  // scope.
  ictx.RemoveOnCancel(watch);
  closeOnce();
  cancel();
  if (!msg) return base::Unexpected(base::Errorf("ws read failed: %w", msg.error()));
  std::vector<std::string> fields = base::Split(msg->data, "|");
  // A frame without "|" or with an empty second field is a failure, so a returned id is never
  // empty.
  if (fields.size() >= 2 && !fields[1].empty()) return fields[1];
  return base::Unexpected(base::Errorf("unexpected ws handshake payload: %q", msg->data));
}

// Prepares a runner for the session the connector holds now; it does not log in, so callers do
// that first. The cookies are copied once, and a runner that redials after a new login would still
// present the old ones: make a new runner for a new session.
HydraAtmosphereRunner HydraConnector::NewAtmosphereRunner(
    HydraAtmosphereRunner::SinkFunc sink) const {
  auto [session_id, dxtfid] = sessionCookies();
  HydraAtmosphereRunner r;
  // The closure keeps a bare pointer to the connector, which must therefore outlive the runner.
  r.Dial = [this, session_id, dxtfid](const base::Context& ctx) {
    return dialAtmosphere(ctx, session_id, dxtfid);
  };
  r.Sink = std::move(sink);
  r.OnStateChange = [](std::string_view state, const base::Error& err) {
    if (err) {
      base::Logf("[hydra] atmosphere %s: %v", state, err);
    } else {
      base::Logf("[hydra] atmosphere %s", state);
    }
  };
  r.sleep = sleep_;
  return r;
}

// Reads the balance from the push channel: after login it runs a runner until the first frame that
// parses as a balance, whose sink cancels the context and so ends Run. Each call opens its own
// connection and can block for up to hydraBalanceTimeout after the login.
base::Result<AccountBalance> HydraConnector::GetBalance(const base::Context& ctx) {
  if (auto in = login(ctx); !in) return base::Unexpected(in.error());
  auto [bctx, cancel] = base::WithTimeout(ctx, hydraBalanceTimeout);
  std::mutex mu;  // guards got
  std::optional<AccountBalance> got;
  auto runner = NewAtmosphereRunner([&, cancel = cancel](std::string_view message) {
    auto balance = ParseAtmosphereAccountBalance(message);
    if (!balance) return;
    {
      std::lock_guard lock(mu);
      // The first balance wins; another frame may still be delivered before the runner notices the
      // cancel.
      if (got) return;
      got = std::move(*balance);
    }
    // Called after the lock is released, so nothing the cancel sets off runs while mu is held.
    cancel();
  });
  // Being cancelled is the normal end of this short run, so its state changes are not logged.
  runner.OnStateChange = nullptr;
  auto run = runner.Run(bctx);
  // Needed when Run ended by itself: it releases the timeout. After the sink's own cancel it is a
  // repeat.
  cancel();
  {
    std::lock_guard lock(mu);
    // Looked at before Run's result, because a successful read also ends through a cancelled
    // context.
    if (got) return *got;
  }
  // The session is dropped so the next call logs in afresh; this call does not retry.
  if (!run && base::Is(run.error(), ErrAtmosphereAuthExpired)) {
    InvalidateSession();
    return base::Unexpected(run.error());
  }
  return base::Unexpected(base::Errorf("%w: no ACCOUNT_METRICS frame within %s",
                                       ErrHydraBalanceUnavailable, hydraBalanceTimeout));
}

// Costs one GetBalance, with its login and wait. Only the currency and the four amounts come from
// the venue; the ids, leverage and modes are fixed values.
base::Result<AccountInfo> HydraConnector::GetAccountInfo(const base::Context& ctx) {
  auto balance = GetBalance(ctx);
  if (!balance) return base::Unexpected(balance.error());
  AccountInfo info;
  info.AccountID = "hydra-main";
  info.BrokerType = "hydra";
  info.Currency = balance->Currency;
  info.TotalBalance = balance->TotalBalance;
  info.AvailableBalance = balance->AvailableBalance;
  info.UnrealizedPnL = balance->UnrealizedPnL;
  info.MarginUsed = balance->MarginUsed;
  info.Leverage = 1.0;
  info.MaxLeverage = 1.0;
  info.PositionMode = "one-way";
  info.MarginMode = "cross";
  return info;
}

// ---- instrument ids ----

std::optional<std::map<std::string, std::int64_t>> hydraInstrumentOverrides() {
  // The format is "symbol=id" pairs split by commas, blanks ignored: "BTC/USD.crypto=11, X=0"
  // gives one entry with id 11 and a log line for X. The null check matters because a string_view
  // cannot be built from a null pointer.
  const char* env = std::getenv("HYDRA_INSTRUMENT_IDS");
  const std::string_view raw = base::TrimSpace(env != nullptr ? env : "");
  if (raw.empty()) return std::nullopt;
  std::map<std::string, std::int64_t> out;
  for (const std::string& piece : base::Split(raw, ",")) {
    const std::string_view item = base::TrimSpace(piece);
    const std::size_t eq = item.find('=');
    // A piece without "=", such as the empty one after a trailing comma, is skipped silently; only
    // a bad id is logged.
    if (eq == std::string_view::npos) continue;
    auto id = base::ParseInt(base::TrimSpace(item.substr(eq + 1)));
    if (!id || *id < 1) {
      base::Logf("[hydra] HYDRA_INSTRUMENT_IDS: ignoring %q -- not a positive integer id", item);
      continue;
    }
    // The symbol keeps its case and is later looked up exactly. A repeated symbol takes the last
    // valid id.
    out[std::string(base::TrimSpace(item.substr(0, eq)))] = *id;
  }
  // A variable with no usable entry counts the same as one that is not set.
  if (out.empty()) return std::nullopt;
  return out;
}

// Only logs: the static multiplier stays in force. A zero from the venue is passed over. A symbol
// outside the static table compares against the default 1, so a venue value of 100 is reported as
// 100 against 1.
void warnOnMultiplierDrift(const hydraInstrumentTO& instrument) {
  if (instrument.multiplier == 0) return;
  const double static_multiplier = HydraContractMultiplier(instrument.symbol);
  if (instrument.multiplier == static_multiplier) return;
  base::Logf(
      "[hydra] MULTIPLIER DRIFT for %s: the venue says %g, hydraInstruments says %g. The "
      "notional cap -- the only real risk bound on this funded account -- is computed from the "
      "static value. Update hydra_symbols.",
      instrument.symbol, instrument.multiplier, static_multiplier);
}

// Merges the table into the cache: known symbols get the new id and symbols absent from the table
// stay. A cache of A=1 merged with A=2, B=3 ends as A=2, B=3 with one counted as new.
void HydraConnector::cacheInstrumentTable(const hydraInstrumentTable& table) {
  int fresh = 0;
  {
    std::unique_lock lock(mu_);
    if (!instrument_ids_) instrument_ids_.emplace();
    for (const auto& [symbol, instrument] : table.byVenueSymbol) {
      // Must come before the assignment below, which would make every symbol look known.
      if (!instrument_ids_->contains(symbol)) ++fresh;
      (*instrument_ids_)[symbol] = instrument.id;
    }
  }
  base::Logf("[hydra] instrument table cached from %s at %s: %d symbol(s), %d new", table.source,
             table.fetchedAt.Format(base::kRFC3339), table.byVenueSymbol.size(), fresh);
}

// Stores a single id found outside the venue table, from the journal or the override, without
// touching other entries.
void HydraConnector::cacheInstrumentID(const std::string& venue_symbol, std::int64_t id) {
  std::unique_lock lock(mu_);
  if (!instrument_ids_) instrument_ids_.emplace();
  (*instrument_ids_)[venue_symbol] = id;
}

// Returns a copy taken under the shared lock. No cache yet and no such symbol look the same to the
// caller.
std::optional<std::int64_t> HydraConnector::cachedInstrumentID(
    const std::string& venue_symbol) const {
  std::shared_lock lock(mu_);
  if (!instrument_ids_) return std::nullopt;
  auto it = instrument_ids_->find(venue_symbol);
  if (it == instrument_ids_->end()) return std::nullopt;
  return it->second;
}

// Collects the two instrument frames over one push run and cross-checks their ids. Both agreeing
// gives the INSTRUMENTS rows, one alone is accepted with a log line, and none or a conflict is an
// error. It does not write the cache; resolveInstrumentID does.
base::Result<hydraInstrumentTable> HydraConnector::fetchInstrumentTable(const base::Context& ctx) {
  if (auto in = login(ctx); !in) return base::Unexpected(in.error());
  auto [ictx, cancel] = base::WithTimeout(ctx, hydraInstrumentTimeout);
  std::mutex mu;  // guards stored
  std::map<std::string, AtmosphereInstruments, std::less<>> stored;
  auto runner = NewAtmosphereRunner([&, cancel = cancel](std::string_view message) {
    AtmosphereInstruments got = ParseAtmosphereInstruments(message);
    if (!got.usable) return;
    bool both = false;
    {
      std::lock_guard lock(mu);
      // Copied first because got is moved in the next statement. try_emplace keeps the first
      // usable frame of each type and ignores repeats.
      const std::string type = got.type;
      stored.try_emplace(type, std::move(got));
      both = stored.contains(kInstruments) && stored.contains(kVisibility);
    }
    if (both) cancel();
  });
  runner.OnStateChange = nullptr;
  // One attempt is enough, since resolveInstrumentID has other sources to fall back on.
  runner.maxAttempts = 1;
  auto run = runner.Run(ictx);
  cancel();

  std::lock_guard lock(mu);
  auto instruments = stored.find(kInstruments);
  auto visibility = stored.find(kVisibility);
  if (instruments == stored.end() && visibility == stored.end()) {
    // An expired session matters only when no frame arrived; frames already stored are used
    // whatever Run returned.
    if (!run && base::Is(run.error(), ErrAtmosphereAuthExpired)) {
      InvalidateSession();
      return base::Unexpected(run.error());
    }
    return base::Unexpected(base::Errorf("no INSTRUMENTS or INSTRUMENTS_VISIBILITY frame within %s",
                                         hydraInstrumentTimeout));
  }
  if (instruments == stored.end() || visibility == stored.end()) {
    const auto& only = instruments != stored.end() ? *instruments : *visibility;
    base::Logf(
        "[hydra] instrument table built from %s alone (%d symbols) -- the cross-check frame did "
        "not arrive",
        only.first, only.second.bySymbol.size());
    return hydraInstrumentTable{only.second.bySymbol, only.first, timeutil::Now()};
  }
  std::vector<std::string> disagreements;
  for (const auto& [symbol, instrument] : instruments->second.bySymbol) {
    auto other = visibility->second.bySymbol.find(symbol);
    // A symbol missing from the visibility frame is no conflict. Ids 5 and 7 for one symbol are,
    // and are listed as "INSTRUMENTS=5 INSTRUMENTS_VISIBILITY=7".
    if (other == visibility->second.bySymbol.end() || other->second.id == instrument.id) continue;
    disagreements.push_back(base::Sprintf("%s: INSTRUMENTS=%d INSTRUMENTS_VISIBILITY=%d", symbol,
                                          instrument.id, other->second.id));
    if (static_cast<int>(disagreements.size()) >= kMaxDisagreementsNamed) break;
  }
  // One conflict refuses the whole table, even for symbols on which the frames agree.
  if (!disagreements.empty()) {
    return base::Unexpected(base::Errorf(
        "hydra: the venue's two instrument frames disagree, so no id can be trusted: %s",
        base::Join(disagreements, "; ")));
  }
  return hydraInstrumentTable{instruments->second.bySymbol,
                              std::string(kInstruments) + "+" + std::string(kVisibility),
                              timeutil::Now()};
}

// Finds an id in past trades: the first row for the symbol whose position code starts with one.
// "#1234/5678" gives 1234, while a row with just "5678" is passed over. Failures end in nullopt so
// that the caller can try its next source.
std::optional<std::int64_t> HydraConnector::instrumentIDFromJournal(
    const base::Context& ctx, const std::string& venue_symbol) {
  if (!login(ctx)) return std::nullopt;
  auto rows = fetchTradeJournal(ctx);
  if (!rows) {
    base::Logf("[hydra] journal unavailable while resolving instrument id for %s: %v", venue_symbol,
               rows.error());
    return std::nullopt;
  }
  for (const auto& row : *rows) {
    // Compared exactly, so the symbol must be in the venue's own spelling.
    if (row.trade.symbol != venue_symbol) continue;
    if (auto id = hydraInstrumentIDFromPositionCode(row.positionCode)) return id;
  }
  return std::nullopt;
}

// Tries the cache, the push table, the journal and the environment override in that order, and the
// first answer wins. A failing source is logged or passed over, not returned, so the only error
// here is ErrHydraInstrumentUnknown.
base::Result<std::int64_t> HydraConnector::resolveInstrumentID(const base::Context& ctx,
                                                               const std::string& venue_symbol) {
  const std::string symbol(base::TrimSpace(venue_symbol));
  if (symbol.empty()) {
    return base::Unexpected(base::Errorf("%w: empty symbol", ErrHydraInstrumentUnknown));
  }
  // A cached id costs no network call, and also skips the multiplier check further down.
  if (auto id = cachedInstrumentID(symbol)) return *id;

  if (auto table = fetchInstrumentTable(ctx); !table) {
    base::Logf(
        "[hydra] instrument table unavailable from the Atmosphere bus (%v) -- falling back to "
        "journal/override",
        table.error());
  } else {
    // The whole table is cached even if this symbol is not in it, so other symbols resolve without
    // another fetch.
    cacheInstrumentTable(*table);
    if (auto it = table->byVenueSymbol.find(symbol); it != table->byVenueSymbol.end()) {
      warnOnMultiplierDrift(it->second);
      return it->second.id;
    }
  }

  if (auto id = instrumentIDFromJournal(ctx, symbol)) {
    // Once cached, this id is returned at the top of the next call and the push table is not asked
    // again for the symbol.
    cacheInstrumentID(symbol, *id);
    return *id;
  }

  // Last because these ids are typed in by hand and do not come from the venue.
  if (auto overrides = hydraInstrumentOverrides()) {
    if (auto it = overrides->find(symbol); it != overrides->end()) {
      base::Logf(
          "[hydra] instrument id for %s taken from HYDRA_INSTRUMENT_IDS (=%d); the venue's own "
          "table did not answer",
          symbol, it->second);
      cacheInstrumentID(symbol, it->second);
      return it->second;
    }
  }

  return base::Unexpected(base::Errorf(
      "%w: %q (Atmosphere INSTRUMENTS frame, the trade journal's position codes and "
      "HYDRA_INSTRUMENT_IDS all failed to name it; an order is NOT sent with a guessed id because "
      "DXTrade routes legs[] on the id and a wrong one trades a different instrument)",
      ErrHydraInstrumentUnknown, symbol));
}

}  // namespace zelvor::broker::hydra
