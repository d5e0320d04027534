// The twin store: every open leg the desktop opened, adopted or took over, kept in memory and
// in one JSON file (the twin file) that is rewritten whole, atomically, after every change.
// Losing a twin means an open position nobody watches, so the store refuses to start from a
// file it cannot read rather than silently starting empty.
//
// Legs are addressed three ways: by connection, symbol and side (a blank connection on
// either the query or the twin matches any connection, so legs written before connections
// were tracked keep matching); by a twin value (its full key first, then, without a ticket,
// its leg); and by a venue ticket. A leg-addressed change that matches several twins fails
// with ErrTwinAmbiguousLeg and changes nothing. Every look-up by symbol ignores ASCII case
// (SameTwinSymbol): venues read "btcusdt" and "BTCUSDT" as one market, so a question asked in
// one case must find the position booked in the other, or the app would hold it twice.
//
// Thread-safety: one reader/writer lock per store. Reads share it and return copies; changes
// hold it exclusively while they change the twins, and let it go for the file write: a read never
// waits for the disk (the user interface reads the twins while the poll writes them), and may
// see a change whose write is still under way. A change returns once the file holds it, and the
// changes reach the file one at a time, in the order they were made. The lock does not make a
// read followed by a change atomic: callers that read, decide and change hold a lock of their
// own around the whole sequence. A failed file write is returned, but the change stays in memory
// and reaches the file with the next successful write (RetireTwin excepted).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/resting_orders.h"
#include "store/twin.h"

namespace zelvor::store {

inline const base::Error ErrTwinAmbiguousLeg = base::NewError(
    "more than one open position matches this leg (a hedged pair, or the same leg on two "
    "connections); name the connection");
inline const base::Error ErrTwinStateFromNewerVersion =
    base::NewError("twin state written by a newer desktop version");
// Wrapped into the failure of LoadTwins when the twin file exists but cannot be decoded. The
// file is left where it is; only LoadTwinsStartingEmpty moves it aside.
inline const base::Error ErrTwinStateUnreadable = base::NewError("twin state is unreadable");

// The version the store writes and the newest it reads. Version 6 added the pending open
// report ("open_report_key", "open_report"), "last_reduced_by" and "signal_created_at": a build
// that reads only version 5 would drop them at its next write, so it must refuse the file.
// Version 7 added "open_report_since", without which an adopted position's report would be
// aged from the position's opening.
// Version 8 added "leverage" (the leverage a leg was opened with) and "venue_symbol" (the venue's
// name of the market it was dealt on), which the leg's later reads follow.
inline constexpr int kTwinFileVersion = 8;

// What is left of a leg at or below this is nothing: a reduction to it removes the twin, and
// every road that measures a leg or a remainder counts it as flat.
inline constexpr double kDustQty = 1e-8;

// What is left of held once closed is taken, in decimal arithmetic on the two sizes as written
// (0.015 less 0.01 is 0.005, not 0.004999999999999999): a size on the venue's step stays on it.
double Remainder(double held, double closed);

// Notes on a record marked with an order of this app that could not be told what its own order
// just sold of it (UntoldCloseOwnSold); nothing on a record not so marked.
void NoteOwnSaleBesideUntold(Twin& t, double sold);

// Whether two symbols name one market to a twin look-up: equal but for ASCII case.
bool SameTwinSymbol(std::string_view a, std::string_view b);

// Orders symbols as SameTwinSymbol groups them: one entry per market, whatever the case.
struct TwinSymbolLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Per symbol, the sides held (HeldSidesOn); found by a symbol in any case.
using SidesBySymbol = std::map<std::string, std::set<std::string>, TwinSymbolLess>;

// Result of GetOn and Get.
struct TwinLookup {
  Twin twin;
  bool found = false;
  bool ambiguous = false;  // several twins matched; callers must not act on `twin`
};

// Result of BackfillConnectionIDs: how many twins moved, and the file write's failure.
struct BackfillResult {
  int moved = 0;
  base::Error err;
};

class TwinStore {
 public:
  // An empty store bound to path; an empty path keeps the store in memory and never writes.
  explicit TwinStore(std::string path = "");
  TwinStore(const TwinStore&) = delete;
  TwinStore& operator=(const TwinStore&) = delete;

  const std::string& Path() const { return path_; }

  // The record of this app's orders that may still rest once no twin names them, kept beside
  // the twin file (in memory with the store's): every poller over these twins shares it, across
  // restarts as across twins that close.
  RestingOrders& Resting() const;

  // ---- reads ----

  // The leg's twin when it resolves to exactly one twin.
  std::optional<Twin> GetLeg(std::string_view connection_id, std::string_view symbol,
                             std::string_view side) const;
  // True when the leg resolves, also when it is ambiguous.
  bool HasLeg(std::string_view connection_id, std::string_view symbol, std::string_view side) const;
  // The twins of the symbol (either side) that pass the connection match.
  TwinLookup GetOn(std::string_view connection_id, std::string_view symbol) const;
  TwinLookup Get(std::string_view symbol) const { return GetOn("", symbol); }
  bool Has(std::string_view symbol) const;
  // The stored twin that the value describes (see the header comment).
  std::optional<Twin> GetTwin(const Twin& t) const;
  bool HasTwin(const Twin& t) const { return GetTwin(t).has_value(); }
  // The first twin with this symbol and venue ticket that passes the connection match; an
  // empty ticket finds nothing.
  std::optional<Twin> GetTicket(std::string_view connection_id, std::string_view symbol,
                                std::string_view ticket) const;
  // Every twin that passes the leg match, in no defined order.
  std::vector<Twin> LegsOn(std::string_view connection_id, std::string_view symbol,
                           std::string_view side) const;
  std::set<std::string> OpenSymbols() const;
  // Per symbol, the sides held by twins that pass the connection match.
  SidesBySymbol HeldSidesOn(std::string_view connection_id) const;
  SidesBySymbol HeldSides() const { return HeldSidesOn(""); }
  std::size_t Count() const;
  std::vector<Twin> All() const;

  // ---- changes (each one that changes the collection rewrites the file before returning) ----
  //
  // Every change refuses a twin whose numbers are not finite (a NaN or an infinity cannot be
  // written as JSON, and one stored would make every later write of the file fail).

  // Stores t under the key built from symbol and t's side, connection and ticket, replacing
  // a twin already there. A blank t.Symbol takes symbol. A bad side changes nothing.
  base::Result<void> Open(std::string_view symbol, Twin t);
  // Removes the leg's twin. Nothing matching is a success without a write.
  base::Result<void> Close(std::string_view connection_id, std::string_view symbol,
                           std::string_view side);
  // Lowers the leg's quantity by closed_qty; a remainder at or below 1e-8 removes the twin.
  base::Result<void> Reduce(std::string_view connection_id, std::string_view symbol,
                            std::string_view side, double closed_qty);
  base::Result<void> UpdateStop(std::string_view connection_id, std::string_view symbol,
                                std::string_view side, double price);
  base::Result<void> UpdateTP(std::string_view connection_id, std::string_view symbol,
                              std::string_view side, double price);
  base::Result<void> UpdatePeak(std::string_view connection_id, std::string_view symbol,
                                std::string_view side, double peak_price, double peak_pnl_pct,
                                base::Time at);
  // Sets the app-enforced stop, or clears it when price is nullopt.
  base::Result<void> SetSyntheticStop(std::string_view connection_id, std::string_view symbol,
                                      std::string_view side, std::optional<double> price);
  base::Result<void> SetTrailArmed(std::string_view connection_id, std::string_view symbol,
                                   std::string_view side, bool armed);
  base::Result<void> SetPartialTaken(std::string_view connection_id, std::string_view symbol,
                                     std::string_view side, bool taken);
  base::Result<void> SetRecordID(std::string_view connection_id, std::string_view symbol,
                                 std::string_view side, std::string_view record_id);
  // With a ticket only the exact key can match; without one this is SetRecordID. Both end the
  // pending open report (OpenReportKey and OpenReport are cleared with the stamp).
  base::Result<void> SetRecordIDFor(std::string_view connection_id, std::string_view symbol,
                                    std::string_view side, std::string_view ticket,
                                    std::string_view record_id);
  // Applies change to a copy of the twin that t describes and stores the copy under the key
  // it was found at. Not found (or an ambiguous leg): success without a write. The change
  // runs under the store's write lock and must not call back into the store; it must not
  // alter Symbol, Side, ConnectionID or ExchangePositionID (such a change is refused).
  base::Result<void> MutateTwin(const Twin& t, const std::function<void(Twin&)>& change);
  base::Result<void> CloseTwin(const Twin& t);
  // As CloseTwin, for a twin whose position is already gone at the venue and whose removal the
  // caller retries until it holds: when the file cannot be written the twin stays, in memory
  // as in the file, so the next pass finds it and retires it again rather than a restart.
  base::Result<void> RetireTwin(const Twin& t);
  // As Reduce, on the twin that t describes. A leg that stays open records reduced_by, when
  // given, as LastReducedBy in the same write, and takes also's change in it too.
  base::Result<void> ReduceTwin(const Twin& t, double closed_qty, std::string_view reduced_by = {},
                                const std::function<void(Twin&)>& also = {});
  // Stamps the mapped connection onto twins without one whose slug maps to a connection,
  // unless a twin already sits under the key the twin would move to.
  BackfillResult BackfillConnectionIDs(
      const std::map<std::string, std::string>& slug_to_connection);

 private:
  friend base::Result<std::shared_ptr<TwinStore>> loadTwins(const std::string& path,
                                                            bool start_empty);
  struct Resolved {
    std::string key;
    bool found = false;
    bool ambiguous = false;
  };

  Resolved resolveLegLocked(std::string_view connection_id, std::string_view symbol,
                            std::string_view side) const;
  std::optional<std::string> resolveTwinLocked(const Twin& t) const;
  base::Result<void> mutateLeg(std::string_view connection_id, std::string_view symbol,
                               std::string_view side, const std::function<void(Twin&)>& change);
  base::Result<void> reduceLocked(std::unique_lock<std::shared_mutex>& lock, const std::string& key,
                                  double closed_qty, std::string_view reduced_by = {},
                                  const std::function<void(Twin&)>& also = {});
  // Writes the file, with writeMu_ held, from what state (a hold of mu_) guards; state is let go
  // before the write.
  base::Result<void> persist(std::unique_lock<std::shared_mutex>& state) const;

  const std::string path_;
  // Taken before mu_ by every change and held until its write has finished: the writes reach the
  // file one at a time, in the order of the changes.
  std::mutex writeMu_;
  mutable std::shared_mutex mu_;  // guards twins_; let go during a file write
  std::map<std::string, Twin> twins_;
  mutable std::once_flag restingOnce_;
  mutable std::shared_ptr<RestingOrders> resting_;
};

// Loads the twin file for a normal start. A missing or empty file gives an empty store. A file
// that cannot be decoded is left in place and the load fails, wrapping ErrTwinStateUnreadable
// and the cause; a file from a newer version fails wrapping ErrTwinStateFromNewerVersion.
// Loading never writes the file.
base::Result<std::shared_ptr<TwinStore>> LoadTwins(const std::string& path);
// The same, except that a file that cannot be decoded is moved aside (to the path followed by
// ".corrupt." and the time in Unix nanoseconds) and an empty store is returned. Start-up
// calls it only when the user asked to start with no twins.
base::Result<std::shared_ptr<TwinStore>> LoadTwinsStartingEmpty(const std::string& path);

}  // namespace zelvor::store
