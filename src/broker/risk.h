// Small rules that guard orders before or around the venue: the symbol-block decorator, the
// risk gate (notional cap and leverage clamp) run before an entry, the local size refusal of a
// venue connector, and the client order ids that mark the program's own protective orders.
//
// SymbolBlockGatedConnector refuses new entries on a (connection, symbol) pair that an outside
// SymbolBlockChecker reports as blocked; exits always pass. RiskGateBlock enforces the user's
// notional cap and sets the capped leverage at the venue before an entry; every refusal it
// returns is found with base::Is(err, ErrRiskGateBlocked), so callers tell the user's own
// limits from a venue failure. A venue connector wraps a quantity it refused itself, before
// sending anything, in a LocalSizeRefusal.
//
// Own protective orders carry client order ids that begin "sl-" (stop-loss) or "tp-"
// (take-profit); only orders so marked are ever cancelled or moved as protection. The ids this
// build makes also name the connection that placed the order (ProtectiveClientOrderID), so that
// two connections on one exchange account never take each other's orders for their own.
//
// Thread-safety: every function may be called from any thread. The decorator reads only its
// own fields; NewOwnConditionalClientOrderID keeps one atomic so that ids stay unique.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/decorator.h"
#include "broker/types.h"

namespace zelvor::broker {

// Reports (connection, symbol) pairs whose new entries are blocked.
class SymbolBlockChecker {
 public:
  virtual ~SymbolBlockChecker() = default;
  virtual bool IsBlocked(const base::Context& ctx, const std::string& connectionID,
                         const std::string& symbol) = 0;
};

struct SymbolBlockedError {
  std::string Symbol;

  std::string Text() const;
};

base::Error NewSymbolBlockedError(std::string symbol);
std::optional<SymbolBlockedError> AsSymbolBlocked(const base::Error& err);

// Refuses entries (orders that are not reduce-only) on blocked symbols before they reach the
// venue; every other operation is forwarded unchanged.
class SymbolBlockGatedConnector final : public ConnectorDecorator {
 public:
  // checker may be null: nothing is ever refused.
  SymbolBlockGatedConnector(ConnectorPtr inner, std::shared_ptr<SymbolBlockChecker> checker,
                            std::string connectionID);

  const std::string& ConnectionID() const { return connectionID_; }

  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;

 private:
  const std::shared_ptr<SymbolBlockChecker> checker_;
  const std::string connectionID_;
};

// Null for a null inner connector.
std::shared_ptr<SymbolBlockGatedConnector> NewSymbolBlockGatedConnector(
    ConnectorPtr inner, std::shared_ptr<SymbolBlockChecker> checker, std::string connectionID);

// Marks every refusal of the user's own risk limits and of the risk gate.
inline const base::Error ErrRiskGateBlocked = base::NewError("risk gate blocked");

struct RiskGateLimits {
  double MaxNotionalUSD = 0;  // <= 0: no cap
  double MaxLeverage = 0;     // leverage to set at the venue before the entry
  // Turns quantity x price into USD (a forward price for options priced in the coin); <= 0
  // counts as 1.
  double NotionalMultiplier = 0;
  bool LeverageClampEnabled = false;
  // The user chose the leverage, so a leverage of 1 or below is set too.
  bool LeverageExplicit = false;
};

struct RiskGateOrder {
  double Quantity = 0;
  std::optional<double> LimitPrice;
  std::optional<double> RefPrice;
};

// What the risk gate needs of a connection; the kernel executor implements it over its
// connector.
class RiskGateConnector {
 public:
  virtual ~RiskGateConnector() = default;
  // The mark price of the held position; nothing when there is no position.
  virtual base::Result<std::optional<double>> PositionMarkPrice(const base::Context& ctx,
                                                                const std::string& symbol) = 0;
  virtual base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                         double leverage) = 0;
};

// Success lets the order go on. A reduce-only order passes untouched. Otherwise refuses an
// entry whose notional exceeds the cap (or cannot be priced while a cap is set), and sets the
// capped leverage at the venue, refusing when the venue rejects it; the clamp warning is logged
// as a structured "WARN" line. Every refusal Is ErrRiskGateBlocked.
base::Result<void> RiskGateBlock(const base::Context& ctx, RiskGateConnector& rc,
                                 const RiskGateLimits& limits, const RiskGateOrder& order,
                                 const std::string& symbol, bool reduceOnly);

// A quantity a venue connector refused itself before sending anything. Its text is Err's; it
// unwraps to Err (never nil).
struct LocalSizeRefusal {
  base::Error Err;

  std::string Text() const { return Err.Text(); }
};

base::Error NewLocalSizeRefusal(base::Error err);
// The refusal found anywhere in err's chain; nothing for a nil error.
std::optional<LocalSizeRefusal> AsLocalSizeRefusal(const base::Error& err);

inline constexpr std::string_view kOwnStopPrefix = "sl-";
inline constexpr std::string_view kOwnTakeProfitPrefix = "tp-";

// The prefix followed by the program clock's time as decimal nanoseconds since the Unix epoch.
// Ids are strictly increasing within the process, so two protective orders never share one
// even when the clock has not moved between them.
std::string NewOwnConditionalClientOrderID(std::string_view prefix);
// The same in 15 characters or fewer: the prefix and the stamp in lowercase base 36, for a venue
// that takes a short client order id only (a longer one cut to fit would share its first digits
// with every id made within the same few microseconds).
std::string NewShortOwnConditionalClientOrderID(std::string_view prefix);
// n in lowercase base 36 ("-" first when negative).
std::string Base36(std::int64_t n);
// The nanosecond stamp of a client order id the app makes up: now's nanoseconds since the Unix
// epoch, or one past the last stamp given in this process when that is later. Every connector
// that makes up ids from the clock takes its stamps here, so two ids made within one clock
// tick never repeat, whatever their prefix or clock (program or venue). A program clock replaced
// since the last stamp (timeutil::ClockGeneration: only tests replace it) starts afresh from now,
// so that a stamp still says when its id was made.
std::int64_t NextClientOrderStamp(base::Time now);
// The client order id of an entry: "zv" and 30 lowercase hex digits of a digest of the
// connection, the agent and the entry's key (the poller's: the signal and the try, or a manual
// entry's attempt), so a venue that has seen it refuses a second order under it. 32 letters
// and digits fit every venue's length and alphabet rules.
std::string EntryClientOrderID(std::string_view connection_id, std::string_view agent_slug,
                               std::string_view signal_key);

// The ASCII letters, digits, "_" and "-" of supplied, in order, at most max of them: the
// alphabet most venues take for a client order id. The app's entry ids pass unchanged.
std::string ClientOrderIDChars(std::string_view supplied, std::size_t max);

// The client order id of a protective order of the connection: the prefix ("sl-" or "tp-"), three
// letters and digits that name the connection (ConnectionTag), and the stamp of
// NextClientOrderStamp in base 36, twelve digits: 18 characters in all, which every venue's length
// and alphabet rules take. The caller writes it down before the order goes out, so that a restart
// asks the venue for exactly this id.
std::string ProtectiveClientOrderID(std::string_view prefix, std::string_view connection_id);
// The three lowercase letters and digits that name a connection in its orders' ids. A connection
// the vault holds or held keeps the tag it was given when it was stored (SetConnectionTags), so
// that neither another connection's removal nor a new connection changes whose orders an id
// names. Any other id takes FreeConnectionTag of the kept tags.
std::string ConnectionTag(std::string_view connection_id);
// The tag of every connection the vault holds, and of every one it held (orders under those may
// still rest), by connection id. The vault tells it at Open and whenever its tags change; the
// last map given holds for the whole process.
void SetConnectionTags(std::map<std::string, std::string, std::less<>> tags);
// The tags no new connection may take beside tags: every tag kept, and the tag of each kept
// connection id's own digest (earlier builds named orders under it when two connections' digests
// gave one tag: EarlierConnectionTags).
std::set<std::string, std::less<>> TakenConnectionTags(
    const std::map<std::string, std::string, std::less<>>& tags);
// The tag a connection is given when it is stored: the tag of a digest of its id, or where that
// is taken, the first tag of a further digest that is not.
std::string FreeConnectionTag(std::string_view connection_id,
                              const std::set<std::string, std::less<>>& taken);
// The tags earlier builds drew afresh from the stored connections at each start, for a vault
// that keeps none: a digest of the id, or where two stored connections' digests gave one tag,
// for each the first tag of a further digest that no stored connection held.
std::map<std::string, std::string, std::less<>> EarlierConnectionTags(
    std::vector<std::string> connection_ids);
// Whether id is a protective order id of the form ProtectiveClientOrderID makes, and so names the
// connection that placed it. Ids of an earlier build ("sl-" and a bare stamp) name none.
bool NamesAConnection(std::string_view id);
// Whether a protective order under id is the connection's own by its id alone: it names the
// connection's tag. An id that names no connection (an earlier build's mark, which any connection
// of the account may have placed), or a tag that two stored connections' digests share (ids made
// before they were kept apart), is the connection's only where its own records name that very
// order; an id that names another connection never is.
bool ProtectiveIDOf(std::string_view id, std::string_view connection_id);

// When a protective order id of this program was made, read from the stamp it carries: the
// connection-naming form, or an earlier build's "sl-"/"tp-" and decimal nanoseconds; none for any
// other id. A venue whose reads cover a bounded span of time tells by it whether the order would
// lie within that span.
std::optional<base::Time> ProtectiveIDTime(std::string_view id);
// The time in 19 decimal digits of nanoseconds since the epoch (the stamp of the ids earlier
// builds and some connectors made); none for any other text.
std::optional<base::Time> DecimalNanosTime(std::string_view digits);

// The client order id of a close of the connection: "zt", the connection's tag (ConnectionTag),
// the stamp of NextClientOrderStamp in base 36 (twelve digits) and fifteen random hex digits --
// 32 letters and digits, which every venue's length and alphabet rules take. The stamp lets a
// venue whose reads cover a bounded span of time tell whether the close lies within it, after a
// restart too. (An earlier build's "zc" and 30 hex digits carries none.)
std::string CloseClientOrderID(std::string_view connection_id);
// When a client order id this program makes was made, read from the stamp it carries (a
// protective order's, or a close's); none for an id that carries none (an entry's is a digest).
std::optional<base::Time> ClientOrderIDTime(std::string_view id);

// The id has at least 3 characters and begins with "sl-".
bool IsOwnStopClientOrderID(std::string_view id);
// The id has at least 3 characters and begins with "tp-".
bool IsOwnTakeProfitClientOrderID(std::string_view id);

}  // namespace zelvor::broker
