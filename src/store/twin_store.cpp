/*
 * Keeps the open twins in a map under their full keys and mirrors that map to one versioned JSON
 * file. Loading decodes the file, rebuilds the keys from the twins' own fields and refuses a file
 * it cannot fully use. Readers take mu_ shared and return copies. A change takes writeMu_ first
 * and mu_ second, resolves which leg is meant, edits the map and passes its hold of mu_ to
 * persist, which encodes the document and lets mu_ go before the disk write. Since writeMu_ stays
 * held to the end, files reach the disk in the order of the changes.
 */
#include "store/twin_store.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/rat.h"
#include "base/strings.h"
#include "store/state_file.h"

namespace zelvor::store {
namespace {

namespace json = base::json;

// The versioned twin file. Twins is absent or null in files that are not versioned.
struct twinSnapshot {
  std::int64_t Version = 0;
  // Optional, so that a file without this member can be told from one whose set is empty: the
  // first is tried as a bare map, the second is a valid store of no twins.
  std::optional<std::map<std::string, Twin>> Twins;
};
constexpr auto JsonFields(json::Tag<twinSnapshot>) {
  return std::make_tuple(json::Field("version", &twinSnapshot::Version),
                         json::Field("twins", &twinSnapshot::Twins));
}

// Only the version, read before anything else so that a file from a newer desktop is never
// mistaken for a damaged one, whatever its twins look like.
struct versionPeek {
  std::int64_t Version = 0;
};
constexpr auto JsonFields(json::Tag<versionPeek>) {
  return std::make_tuple(json::Field("version", &versionPeek::Version));
}

// A blank connection on either side matches any other, so a twin stored without one is still found
// by a query that names one. Query a matches twins on a and twins with none, but not twins on b.
bool connectionMatch(std::string_view query, std::string_view twin_connection) {
  return query.empty() || twin_connection.empty() || query == twin_connection;
}

// Symbols are compared without regard to case, the side exactly. The ticket plays no part, so
// several tickets of one symbol and side all match, which is one way a lookup becomes ambiguous.
bool legMatch(const Twin& t, std::string_view connection_id, std::string_view symbol,
              std::string_view side) {
  return SameTwinSymbol(t.Symbol, symbol) && t.Side == side &&
         connectionMatch(connection_id, t.ConnectionID);
}

// Exact on the four fields that make up the full key, the case of the symbol included. Equal keys
// do not prove equal identity, which is why Open compares the fields as well.
bool sameIdentity(const Twin& a, const Twin& b) {
  return a.Symbol == b.Symbol && a.Side == b.Side && a.ConnectionID == b.ConnectionID &&
         a.ExchangePositionID == b.ExchangePositionID;
}

// A NaN or an infinity cannot be written as JSON: one stored twin carrying it would make every
// later write of the whole file fail, so it is refused before it reaches the collection.
base::Result<void> checkFinite(std::string_view key, const Twin& t) {
  auto bad = [&](std::string_view field, double v) -> base::Error {
    return base::Errorf("twin %s: %s is %v, not a finite number", key, field, v);
  };
  const std::pair<std::string_view, double> plain[] = {
      {"entry_price", t.EntryPrice},     {"qty", t.Qty},
      {"peak_price", t.PeakPrice},       {"peak_pnl_pct", t.PeakPnLPct},
      {"entry_forward", t.EntryForward}, {"entry_iv", t.EntryIV}};
  for (const auto& [field, v] : plain) {
    if (!std::isfinite(v)) return base::Unexpected(bad(field, v));
  }
  const std::pair<std::string_view, const std::optional<double>*> optional[] = {
      {"stop", &t.Stop}, {"tp", &t.TP}, {"synthetic_stop", &t.SyntheticStop}};
  // An unset price passes; a price that is present has to be finite.
  for (const auto& [field, v] : optional) {
    if (v->has_value() && !std::isfinite(**v)) return base::Unexpected(bad(field, **v));
  }
  return {};
}

// The record id answers the open report: nothing of it is pending any more.
void stampRecordID(Twin& t, std::string_view record_id) {
  // The report's key, body and first-sent time are cleared in the same change that sets the id, so
  // a restart finds either a pending report or a record id, not a mix of both.
  t.RealRecordID = std::string(record_id);
  t.OpenReportKey.clear();
  t.OpenReport = {};
  t.OpenReportSince.reset();
}

// Splits a stored key "symbol|side" (the last bar, neither first nor last, followed by a side).
bool parsePositionKey(std::string_view key, std::string_view& symbol, std::string_view& side) {
  // Searching from the right lets the symbol itself hold bars: A|B|long gives A|B and long. A key
  // that goes on with a connection, such as BTCUSDT|long|c1, is refused because c1 is no side. The
  // results are views into key and last only as long as its text; on failure they are not
  // assigned.
  std::size_t bar = key.rfind('|');
  if (bar == std::string_view::npos || bar == 0 || bar == key.size() - 1) return false;
  std::string_view tail = key.substr(bar + 1);
  if (!IsTwinSide(tail)) return false;
  symbol = key.substr(0, bar);
  side = tail;
  return true;
}

// Rebuilds every key from the twin's own fields, filling a blank symbol or an unusable side
// from an older key form.
base::Result<std::map<std::string, Twin>> normalizeTwins(std::map<std::string, Twin> stored) {
  // A second map is filled because a rebuilt key can differ from the stored one. The views parsed
  // from stored_key stay valid meanwhile, as stored keeps its keys until the function returns.
  std::map<std::string, Twin> out;
  for (auto& [stored_key, twin] : stored) {
    std::string_view symbol, side;
    bool parsed = parsePositionKey(stored_key, symbol, side);
    // A key that does not parse is taken whole as the symbol: key BTCUSDT with side long and no
    // symbol is rebuilt as BTCUSDT|long.
    if (twin.Symbol.empty()) twin.Symbol = parsed ? std::string(symbol) : stored_key;
    if (!IsTwinSide(twin.Side)) {
      if (!parsed) {
        return base::Unexpected(base::Errorf("twin entry %q has no usable side", stored_key));
      }
      // The key decides when the twin's side is not exactly long or short: side LONG under the key
      // BTCUSDT|long becomes long.
      twin.Side = std::string(side);
    }
    base::Result<std::string> key = FullTwinKey(twin);
    if (!key) return base::Unexpected(key.error());
    // Two entries can rebuild to one key, for example BTCUSDT and BTCUSDT|long when both describe
    // the same long leg. Failing the whole file keeps either from vanishing silently; emplace
    // alone would keep the first and discard the second.
    if (out.contains(*key)) {
      return base::Unexpected(base::Errorf("twin entries collide on %q", *key));
    }
    out.emplace(std::move(*key), std::move(twin));
  }
  return out;
}

// Decodes a twin file in any form this build reads. An error other than a newer version
// means the file is unreadable.
struct decodedTwins {
  // At most one of the two errors below is set, and while either is, this map stays empty.
  std::map<std::string, Twin> twins;
  base::Error unreadable;  // the cause, when the file cannot be used
  base::Error newer;       // the failure for a file from a newer version
};

decodedTwins decodeTwinFile(const std::string& path, std::string_view data) {
  decodedTwins out;
  // Judged ahead of the full decode because an unreadable file can be moved aside, while a newer
  // one has to stay in place. If the peek itself fails, the decoding below finds the cause.
  if (auto peek = json::Unmarshal<versionPeek>(data); peek && peek->Version > kTwinFileVersion) {
    out.newer = base::Errorf(
        "twin state %s is version %d, this build understands %d: %w -- it was written by a "
        "newer zelvor-desktop, and this older build would drop what it cannot read the next "
        "time it saved the file; the file is left untouched: run the newer version again",
        path, peek->Version, kTwinFileVersion, ErrTwinStateFromNewerVersion);
    return out;
  }
  twinSnapshot snap;
  base::Result<void> versioned = json::UnmarshalInto(data, snap);
  std::map<std::string, Twin> raw;
  // A document without twins, or with null there, falls through to the older form, a bare map from
  // key to twin. An empty object fits both forms and ends as a store with no twins.
  if (versioned && snap.Twins.has_value()) {
    raw = std::move(*snap.Twins);
  } else {
    base::Result<void> bare = json::UnmarshalInto(data, raw);
    // The text must also open with a brace, so that a document such as null cannot pass for an
    // empty map if the decoder accepts it. The cause reported is the versioned form's error where
    // there is one, then the bare map's.
    if (!bare || !internal::LooksLikeObject(data)) {
      if (!versioned) {
        out.unreadable = versioned.error();
      } else if (!bare) {
        out.unreadable = bare.error();
      } else {
        out.unreadable = base::NewError("file is neither a versioned snapshot nor a v1 map");
      }
      return out;
    }
  }
  base::Result<std::map<std::string, Twin>> normalized = normalizeTwins(std::move(raw));
  if (!normalized) {
    out.unreadable = normalized.error();
    return out;
  }
  out.twins = std::move(*normalized);
  return out;
}

}  // namespace

base::Result<std::shared_ptr<TwinStore>> loadTwins(const std::string& path, bool start_empty) {
  auto store = std::make_shared<TwinStore>(path);
  // Without a path the store lives in memory only: persist writes nothing for it.
  if (path.empty()) return store;
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    // A missing file gives an empty store, as does a file of zero length below. Any other read
    // error fails the load, since starting empty would let the next change overwrite twins that
    // are merely out of reach.
    if (base::Is(data.error(), base::ErrNotExist)) return store;
    return base::Unexpected(base::Errorf("read twin state %s: %w", path, data.error()));
  }
  if (data->empty()) return store;

  decodedTwins decoded = decodeTwinFile(path, *data);
  // start_empty makes no difference here: consent to start empty covers a damaged file, not one
  // that a newer version can still read.
  if (decoded.newer) return base::Unexpected(decoded.newer);
  if (!decoded.unreadable) {
    // Set without mu_, as no other thread can know the store before it is returned.
    store->twins_ = std::move(decoded.twins);
    return store;
  }

  const base::Error& cause = decoded.unreadable;
  if (!start_empty) {
    // The file stays where it is: a restart without the user's consent to start empty must
    // find it again and stop again, rather than find nothing and start empty by itself.
    std::string text = base::Sprintf(
        "twin state %s is unreadable (%v) and has been left in place -- your open positions "
        "are NOT lost on the exchange, but this desktop can no longer track them locally; "
        "start with an empty twin set to continue (the unreadable file is then moved aside, "
        "not deleted)",
        path, cause);
    // Both errors are wrapped, so a caller can recognise ErrTwinStateUnreadable and still reach
    // the cause of the failed decode.
    return base::Unexpected(base::Wrapped(std::move(text), {cause, ErrTwinStateUnreadable}));
  }
  // If the rename fails, the load fails too: a store started empty with the old file still in
  // place would replace it at its first change.
  base::Result<std::string> moved = internal::MoveAside(path);
  if (!moved) {
    return base::Unexpected(
        base::Errorf("twin state %s is unreadable (%w) and could not be quarantined: %w", path,
                     cause, moved.error()));
  }
  base::Logf(
      "[desktop] The twin file %s could not be read (%v). It was moved to %s and kept there; "
      "the desktop starts with no local position twins.",
      path, cause, *moved);
  return store;
}

base::Result<std::shared_ptr<TwinStore>> LoadTwins(const std::string& path) {
  return loadTwins(path, false);
}

base::Result<std::shared_ptr<TwinStore>> LoadTwinsStartingEmpty(const std::string& path) {
  return loadTwins(path, true);
}

bool SameTwinSymbol(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

// Folds ASCII letters to lower case, so BTCUSDT and btcusdt are one key in a container that uses
// this order. Comparing as unsigned char sorts bytes above 127 after the ASCII ones whether or not
// plain char is signed.
bool TwinSymbolLess::operator()(std::string_view a, std::string_view b) const {
  auto lower = [](char c) -> unsigned char {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a')
                                : static_cast<unsigned char>(c);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
}

TwinStore::TwinStore(std::string path) : path_(std::move(path)) {}

RestingOrders& TwinStore::Resting() const {
  // Loaded on first use, and once even when several threads ask together. A load error is logged
  // that one time and the object is still returned, so callers get a reference in either case.
  std::call_once(restingOnce_, [this] {
    resting_ = LoadRestingOrders(path_.empty() ? std::string() : RestingOrdersPathFor(path_));
    if (base::Error err = resting_->LoadError()) {
      base::Logf(
          "twin store: %v -- the file is left as it is, and no order is recorded in it "
          "until it can be read",
          err);
    }
  });
  return *resting_;
}

// ---- resolution ----

TwinStore::Resolved TwinStore::resolveLegLocked(std::string_view connection_id,
                                                std::string_view symbol,
                                                std::string_view side) const {
  // The caller holds mu_, shared or exclusive. An exact key wins at once; otherwise the twins are
  // searched and a second match makes the result ambiguous. With legs BTCUSDT|long|a and
  // BTCUSDT|long|b, connection a finds its own, a blank connection is ambiguous and c finds
  // nothing. When ambiguous, key is merely the first match, so callers test the flag before they
  // use it. An unusable side counts as not found.
  base::Result<std::string> exact = TwinKeyFor(symbol, side, connection_id);
  if (!exact) return {};
  if (twins_.contains(*exact)) return {*exact, true, false};
  Resolved r;
  for (const auto& [key, t] : twins_) {
    if (!legMatch(t, connection_id, symbol, side)) continue;
    if (r.found) {
      r.ambiguous = true;
      break;
    }
    r.key = key;
    r.found = true;
  }
  return r;
}

std::optional<std::string> TwinStore::resolveTwinLocked(const Twin& t) const {
  if (base::Result<std::string> key = FullTwinKey(t); key && twins_.contains(*key)) return *key;
  // A twin that names a ticket stops here: the leg search ignores tickets and could return another
  // position of the same side. Without a ticket that search decides, and an ambiguous answer
  // counts as no twin, so callers do nothing instead of guessing.
  if (!t.ExchangePositionID.empty()) return std::nullopt;
  Resolved leg = resolveLegLocked(t.ConnectionID, t.Symbol, t.Side);
  if (leg.found && !leg.ambiguous) return leg.key;
  return std::nullopt;
}

// ---- reads ----

std::optional<Twin> TwinStore::GetLeg(std::string_view connection_id, std::string_view symbol,
                                      std::string_view side) const {
  std::shared_lock lock(mu_);
  Resolved r = resolveLegLocked(connection_id, symbol, side);
  // An ambiguous leg reads as none here, while HasLeg answers true for it, so the two can differ
  // for the same arguments.
  if (!r.found || r.ambiguous) return std::nullopt;
  return twins_.at(r.key);
}

bool TwinStore::HasLeg(std::string_view connection_id, std::string_view symbol,
                       std::string_view side) const {
  std::shared_lock lock(mu_);
  return resolveLegLocked(connection_id, symbol, side).found;
}

// Looks across both sides, so a long and a short of one symbol are already ambiguous. The twin
// returned is then the first in key order.
TwinLookup TwinStore::GetOn(std::string_view connection_id, std::string_view symbol) const {
  std::shared_lock lock(mu_);
  TwinLookup out;
  for (const auto& [key, t] : twins_) {
    if (!SameTwinSymbol(t.Symbol, symbol) || !connectionMatch(connection_id, t.ConnectionID)) {
      continue;
    }
    if (out.found) {
      out.ambiguous = true;
      break;
    }
    out.twin = t;
    out.found = true;
  }
  return out;
}

bool TwinStore::Has(std::string_view symbol) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, t] : twins_) {
    if (SameTwinSymbol(t.Symbol, symbol)) return true;
  }
  return false;
}

std::optional<Twin> TwinStore::GetTwin(const Twin& t) const {
  std::shared_lock lock(mu_);
  std::optional<std::string> key = resolveTwinLocked(t);
  if (!key) return std::nullopt;
  return twins_.at(*key);
}

std::optional<Twin> TwinStore::GetTicket(std::string_view connection_id, std::string_view symbol,
                                         std::string_view ticket) const {
  // A blank ticket would match twins that have none, so it is turned away first.
  if (ticket.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [key, t] : twins_) {
    if (SameTwinSymbol(t.Symbol, symbol) && t.ExchangePositionID == ticket &&
        connectionMatch(connection_id, t.ConnectionID)) {
      return t;
    }
  }
  return std::nullopt;
}

std::vector<Twin> TwinStore::LegsOn(std::string_view connection_id, std::string_view symbol,
                                    std::string_view side) const {
  std::shared_lock lock(mu_);
  std::vector<Twin> out;
  for (const auto& [key, t] : twins_) {
    if (legMatch(t, connection_id, symbol, side)) out.push_back(t);
  }
  return out;
}

std::set<std::string> TwinStore::OpenSymbols() const {
  std::shared_lock lock(mu_);
  std::set<std::string> out;
  for (const auto& [key, t] : twins_) out.insert(t.Symbol);
  return out;
}

SidesBySymbol TwinStore::HeldSidesOn(std::string_view connection_id) const {
  std::shared_lock lock(mu_);
  SidesBySymbol out;
  for (const auto& [key, t] : twins_) {
    // A twin without a connection counts for whichever connection is asked about.
    if (connectionMatch(connection_id, t.ConnectionID)) out[t.Symbol].insert(t.Side);
  }
  return out;
}

std::size_t TwinStore::Count() const {
  std::shared_lock lock(mu_);
  return twins_.size();
}

std::vector<Twin> TwinStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<Twin> out;
  out.reserve(twins_.size());
  for (const auto& [key, t] : twins_) out.push_back(t);
  return out;
}

// ---- changes ----

base::Result<void> TwinStore::persist(std::unique_lock<std::shared_mutex>& state) const {
  // With no path this returns with mu_ still held by state. Otherwise mu_ is free on return,
  // whether or not the write succeeded, and a caller that needs twins_ again has to lock anew. A
  // failed write leaves the change in memory; RetireTwin alone takes its change back.
  if (path_.empty()) return {};
  // The map keeps its keys in byte order, which is the order the file lists them in.
  base::Result<std::string> twins = json::Marshal(twins_);
  // The wrapper takes 21 characters, which leaves 11 of the 32 for the version's digits. The
  // finished document replaces the map's text in the same result, so an encoding error also
  // reaches the writer, which releases the lock and returns it.
  if (twins) {
    std::string doc;
    doc.reserve(twins->size() + 32);
    doc.append("{\"version\":").append(std::to_string(kTwinFileVersion)).append(",\"twins\":");
    twins = std::move(doc.append(*twins).append("}"));
  }
  return internal::WriteStateFileReleasing(state, path_, twins);
}

base::Result<void> TwinStore::Open(std::string_view symbol, Twin t) {
  // The side, symbol and numbers are checked before any lock is taken, so a refused twin holds
  // nobody up. A twin already stored with the same identity is replaced whole.
  base::Result<std::string> key =
      TwinKeyForTicket(symbol, t.Side, t.ConnectionID, t.ExchangePositionID);
  if (!key) return base::Unexpected(key.error());
  if (t.Symbol.empty()) {
    t.Symbol = std::string(symbol);
  } else if (t.Symbol != symbol) {
    // The key must agree with the twin's own fields, or the next load rebuilds it elsewhere.
    return base::Unexpected(base::Errorf(
        "open twin %s: the twin's own symbol is %q; a twin is opened under its own symbol", *key,
        t.Symbol));
  }
  if (auto ok = checkFinite(*key, t); !ok) return ok;
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  if (auto it = twins_.find(*key); it != twins_.end() && !sameIdentity(it->second, t)) {
    // A connection id and a ticket can spell the same key ("S|long|x"); replacing the other
    // leg would drop a position from tracking.
    return base::Unexpected(base::Errorf(
        "open twin %s: the key is held by another leg (connection %q, ticket %q); nothing was "
        "changed",
        *key, it->second.ConnectionID, it->second.ExchangePositionID));
  }
  twins_.insert_or_assign(*key, std::move(t));
  return persist(lock);
}

base::Result<void> TwinStore::Close(std::string_view connection_id, std::string_view symbol,
                                    std::string_view side) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  Resolved r = resolveLegLocked(connection_id, symbol, side);
  // Closing a leg that is not held succeeds and writes nothing, so a close can be repeated. An
  // ambiguous leg is an error and nothing is erased.
  if (!r.found) return {};
  if (r.ambiguous) return base::Unexpected(ErrTwinAmbiguousLeg);
  twins_.erase(r.key);
  return persist(lock);
}

double Remainder(double held, double closed) { return base::DecimalSum(held, -closed); }

void NoteOwnSaleBesideUntold(Twin& t, double sold) {
  // Counts only while a close of unknown outcome is on the record. Written as !(sold > 0), the
  // test also turns NaN away. Passing -sold makes Remainder add: 0.01 noted and 0.02 sold call
  // DecimalSum(0.01, 0.02).
  if (t.UntoldCloseClientOrderID.empty() || !(sold > 0) || !std::isfinite(sold)) return;
  t.UntoldCloseOwnSold = Remainder(t.UntoldCloseOwnSold, -sold);
}

base::Result<void> TwinStore::reduceLocked(std::unique_lock<std::shared_mutex>& lock,
                                           const std::string& key, double closed_qty,
                                           std::string_view reduced_by,
                                           const std::function<void(Twin&)>& also) {
  // Checked before anything is touched, so a refused quantity leaves the twin as it was. Callers
  // resolve key under this same lock, which is why the find below is used without a test for a
  // miss.
  if (!std::isfinite(closed_qty) || closed_qty < 0) {
    return base::Unexpected(
        base::Errorf("reduce twin %s: closed quantity %v is not a finite, non-negative number", key,
                     closed_qty));
  }
  auto it = twins_.find(key);
  const double remainder = Remainder(it->second.Qty, closed_qty);
  // Closing the whole quantity ends here, as 0.05 less 0.05 leaves 0. The twin goes, and neither
  // reduced_by nor also is applied, since no twin is left to carry them.
  if (remainder <= kDustQty) {
    twins_.erase(it);
  } else {
    // Quantity, mark and the caller's extra change reach the file in one write, so a crash cannot
    // separate a reduction from the mark that shows it was taken.
    it->second.Qty = remainder;
    if (!reduced_by.empty()) it->second.LastReducedBy = std::string(reduced_by);
    if (also) also(it->second);
  }
  return persist(lock);
}

base::Result<void> TwinStore::Reduce(std::string_view connection_id, std::string_view symbol,
                                     std::string_view side, double closed_qty) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  Resolved r = resolveLegLocked(connection_id, symbol, side);
  if (!r.found) return {};
  if (r.ambiguous) return base::Unexpected(ErrTwinAmbiguousLeg);
  return reduceLocked(lock, r.key, closed_qty);
}

base::Result<void> TwinStore::mutateLeg(std::string_view connection_id, std::string_view symbol,
                                        std::string_view side,
                                        const std::function<void(Twin&)>& change) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  Resolved r = resolveLegLocked(connection_id, symbol, side);
  if (!r.found) return {};
  if (r.ambiguous) return base::Unexpected(ErrTwinAmbiguousLeg);
  // The change runs on a copy, so a value that checkFinite refuses leaves the stored twin
  // untouched. It runs with mu_ held and must not call back into the store, which would lock the
  // same mutex again. The key is not rebuilt, so change has to leave symbol, side, connection and
  // ticket alone.
  Twin copy = twins_.at(r.key);
  change(copy);
  if (auto ok = checkFinite(r.key, copy); !ok) return ok;
  twins_.insert_or_assign(r.key, std::move(copy));
  return persist(lock);
}

base::Result<void> TwinStore::UpdateStop(std::string_view connection_id, std::string_view symbol,
                                         std::string_view side, double price) {
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) { t.Stop = price; });
}

base::Result<void> TwinStore::UpdateTP(std::string_view connection_id, std::string_view symbol,
                                       std::string_view side, double price) {
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) { t.TP = price; });
}

base::Result<void> TwinStore::UpdatePeak(std::string_view connection_id, std::string_view symbol,
                                         std::string_view side, double peak_price,
                                         double peak_pnl_pct, base::Time at) {
  // The three peak fields change in one write, so the file does not pair a new price with an old
  // time.
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) {
    t.PeakPrice = peak_price;
    t.PeakPnLPct = peak_pnl_pct;
    t.PeakRecordedAt = at;
  });
}

base::Result<void> TwinStore::SetSyntheticStop(std::string_view connection_id,
                                               std::string_view symbol, std::string_view side,
                                               std::optional<double> price) {
  // An empty price removes the synthetic stop.
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) { t.SyntheticStop = price; });
}

base::Result<void> TwinStore::SetTrailArmed(std::string_view connection_id, std::string_view symbol,
                                            std::string_view side, bool armed) {
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) { t.TrailArmed = armed; });
}

base::Result<void> TwinStore::SetPartialTaken(std::string_view connection_id,
                                              std::string_view symbol, std::string_view side,
                                              bool taken) {
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) { t.PartialTaken = taken; });
}

base::Result<void> TwinStore::SetRecordID(std::string_view connection_id, std::string_view symbol,
                                          std::string_view side, std::string_view record_id) {
  return mutateLeg(connection_id, symbol, side, [&](Twin& t) { stampRecordID(t, record_id); });
}

base::Result<void> TwinStore::SetRecordIDFor(std::string_view connection_id,
                                             std::string_view symbol, std::string_view side,
                                             std::string_view ticket, std::string_view record_id) {
  // Without a ticket the leg search applies, with its ambiguity error. With one, the full key has
  // to match exactly, letter case and connection included; if it does not, nothing is stamped and
  // the call still succeeds.
  if (ticket.empty()) return SetRecordID(connection_id, symbol, side, record_id);
  Twin leg;
  leg.Symbol = std::string(symbol);
  leg.Side = std::string(side);
  leg.ConnectionID = std::string(connection_id);
  leg.ExchangePositionID = std::string(ticket);
  return MutateTwin(leg, [&](Twin& t) { stampRecordID(t, record_id); });
}

base::Result<void> TwinStore::MutateTwin(const Twin& t, const std::function<void(Twin&)>& change) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::optional<std::string> key = resolveTwinLocked(t);
  // No match, an ambiguous one included, returns success without running change.
  if (!key) return {};
  const Twin& stored = twins_.at(*key);
  Twin copy = stored;
  change(copy);
  // The caller's function may edit any field of the copy, so identity is compared afterwards,
  // against the stored twin that the copy has not yet replaced.
  if (!sameIdentity(copy, stored)) {
    return base::Unexpected(base::Errorf(
        "change twin %s: symbol, side, connection and ticket name the leg and cannot be "
        "changed in place; nothing was changed",
        *key));
  }
  if (auto ok = checkFinite(*key, copy); !ok) return ok;
  twins_.insert_or_assign(*key, std::move(copy));
  return persist(lock);
}

base::Result<void> TwinStore::CloseTwin(const Twin& t) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::optional<std::string> key = resolveTwinLocked(t);
  // Unlike in Close, an ambiguous leg is no error here: it resolves to no key and nothing is
  // erased.
  if (!key) return {};
  twins_.erase(*key);
  return persist(lock);
}

base::Result<void> TwinStore::RetireTwin(const Twin& t) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::optional<std::string> key = resolveTwinLocked(t);
  if (!key) return {};
  // Taking the node out keeps the twin whole, so it can go back without a copy if the write fails.
  // Readers do not see the twin while the write is under way.
  auto node = twins_.extract(*key);
  // persist has released mu_ by the time it reports a failure, of the encoding or of the write, so
  // locking again below does not meet this thread's own hold.
  if (base::Result<void> r = persist(lock); !r) {
    // No other change came between (writeMu_): the twin goes back where it was.
    lock.lock();
    twins_.insert(std::move(node));
    return r;
  }
  return {};
}

base::Result<void> TwinStore::ReduceTwin(const Twin& t, double closed_qty,
                                         std::string_view reduced_by,
                                         const std::function<void(Twin&)>& also) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  std::optional<std::string> key = resolveTwinLocked(t);
  if (!key) return {};
  return reduceLocked(lock, *key, closed_qty, reduced_by, also);
}

// Gives twins without a connection the one their slug maps to, which also changes their key: slug
// alpha mapped to c1 turns BTCUSDT|long into BTCUSDT|long|c1. Twins that have a connection, have
// no slug, or whose slug maps to nothing stay as they are.
BackfillResult TwinStore::BackfillConnectionIDs(
    const std::map<std::string, std::string>& slug_to_connection) {
  if (slug_to_connection.empty()) return {};
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  struct Move {
    std::string from;
    std::string to;
    std::string connection;
  };
  // The moves are gathered first, as changing keys during the walk could bring it to a moved twin
  // again.
  std::vector<Move> moves;
  for (const auto& [key, t] : twins_) {
    if (!t.ConnectionID.empty() || t.Slug.empty()) continue;
    auto it = slug_to_connection.find(t.Slug);
    if (it == slug_to_connection.end() || it->second.empty()) continue;
    base::Result<std::string> to =
        TwinKeyForTicket(t.Symbol, t.Side, it->second, t.ExchangePositionID);
    // Where the target key is already taken, the twin keeps its blank connection rather than
    // displacing another leg.
    if (!to || twins_.contains(*to)) continue;
    moves.push_back({key, std::move(*to), it->second});
  }
  int moved = 0;
  for (Move& m : moves) {
    // An extracted node lets the key change without copying the twin. m.from is only read, so it
    // is still there for the way back.
    auto node = twins_.extract(m.from);
    node.mapped().ConnectionID = std::move(m.connection);
    node.key() = std::move(m.to);
    auto placed = twins_.insert(std::move(node));
    if (placed.inserted) {
      ++moved;
    } else {
      // Cannot happen (every target was free and targets are distinct), but a twin must
      // never be dropped: put it back where it was.
      placed.node.mapped().ConnectionID.clear();
      placed.node.key() = m.from;
      twins_.insert(std::move(placed.node));
    }
  }
  if (moved == 0) return {};
  BackfillResult out;
  out.moved = moved;
  // The number moved is reported even when the write fails, since the twins in memory have their
  // connections by then.
  if (auto ok = persist(lock); !ok) out.err = ok.error();
  return out;
}

}  // namespace zelvor::store
