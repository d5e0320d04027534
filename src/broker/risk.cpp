/*
 * Refuses or prepares entry orders before they reach a venue, and builds and reads the client
 * order ids that tie resting orders to a connection and a moment. Two pieces of process-wide state
 * carry the ids: the last stamp given and the kept connection tags, each behind its own mutex. A
 * protective or close id is put together from a prefix, ConnectionTag and a fixed-width stamp, and
 * the readers take it apart again by position, so builders and readers must change together.
 * SetConnectionTags has to run before ids are built or matched for stored connections, since
 * ConnectionTag otherwise derives a tag from the id alone.
 */
#include "broker/risk.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "observability/observability.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker {

std::string SymbolBlockedError::Text() const {
  return base::Sprintf(
      "symbol_blocked: new entries on %s are blocked by the per-symbol circuit breaker (exits "
      "still allowed)",
      Symbol);
}

base::Error NewSymbolBlockedError(std::string symbol) {
  return base::NewTypedError(SymbolBlockedError{std::move(symbol)});
}

// Returns a copy, so the caller's value does not depend on err staying alive.
std::optional<SymbolBlockedError> AsSymbolBlocked(const base::Error& err) {
  if (const auto* e = base::As<SymbolBlockedError>(err)) return *e;
  return std::nullopt;
}

SymbolBlockGatedConnector::SymbolBlockGatedConnector(ConnectorPtr inner,
                                                     std::shared_ptr<SymbolBlockChecker> checker,
                                                     std::string connectionID)
    : ConnectorDecorator(std::move(inner)),
      checker_(std::move(checker)),
      connectionID_(std::move(connectionID)) {}

base::Result<OrderResult> SymbolBlockGatedConnector::PlaceOrder(const base::Context& ctx,
                                                                const OrderRequest& req) {
  // The order of the tests matters: a null checker is never called, and a reduce-only order passes
  // without asking the checker, so an exit does not wait on it.
  if (checker_ && !req.ReduceOnly && checker_->IsBlocked(ctx, connectionID_, req.Symbol)) {
    return base::Unexpected(NewSymbolBlockedError(req.Symbol));
  }
  return inner().PlaceOrder(ctx, req);
}

std::shared_ptr<SymbolBlockGatedConnector> NewSymbolBlockGatedConnector(
    ConnectorPtr inner, std::shared_ptr<SymbolBlockChecker> checker, std::string connectionID) {
  if (!inner) return nullptr;
  return std::make_shared<SymbolBlockGatedConnector>(std::move(inner), std::move(checker),
                                                     std::move(connectionID));
}

namespace {

// A refusal with the gate's own text that is also ErrRiskGateBlocked (and wraps cause).
base::Error riskRefusal(std::string text, base::Error cause = {}) {
  return base::Wrapped(std::move(text), {ErrRiskGateBlocked, std::move(cause)});
}

// A price that is not a number fails the comparison as well, so it counts as absent and the next
// price source is tried.
bool positive(const std::optional<double>& v) { return v.has_value() && *v > 0; }

}  // namespace

// Checks the notional cap first and touches the venue's leverage last, so an order refused for its
// size leaves the leverage setting as it was.
base::Result<void> RiskGateBlock(const base::Context& ctx, RiskGateConnector& rc,
                                 const RiskGateLimits& limits, const RiskGateOrder& order,
                                 const std::string& symbol, bool reduceOnly) {
  if (reduceOnly) return {};

  if (limits.MaxNotionalUSD > 0) {
    std::optional<double> ref;
    if (positive(order.LimitPrice)) {
      ref = order.LimitPrice;
    } else if (positive(order.RefPrice)) {
      ref = order.RefPrice;
    } else if (auto mark = rc.PositionMarkPrice(ctx, symbol); mark && positive(*mark)) {
      // The connector is asked only when the order carries no usable price of its own. A failed
      // lookup, an absent position and a mark of zero all leave ref empty, which ends in the
      // refusal below: with a cap set, an order that cannot be priced does not pass.
      ref = *mark;
    }
    if (!ref) {
      return base::Unexpected(
          riskRefusal(base::Sprintf("cannot enforce $%.2f notional cap: no reference price for %s",
                                    limits.MaxNotionalUSD, symbol)));
    }
    const double multiplier = limits.NotionalMultiplier > 0 ? limits.NotionalMultiplier : 1;
    // For example, quantity 2 at 30000 with multiplier 0 gives 2 * 30000 * 1 = 60000: refused
    // under a cap of 50000, accepted under a cap of exactly 60000.
    const double notional = order.Quantity * *ref * multiplier;
    // Written so that a notional that is not a number is refused rather than waved through.
    if (!(notional <= limits.MaxNotionalUSD)) {
      return base::Unexpected(riskRefusal(base::Sprintf("order notional $%.2f exceeds cap $%.2f",
                                                        notional, limits.MaxNotionalUSD)));
    }
  }

  // A limit of 1 that the user did not choose is skipped, while an explicit 1 or 0.5 is sent to
  // the venue. Zero or below is never sent, explicit or not.
  if (limits.LeverageClampEnabled &&
      (limits.MaxLeverage > 1 || (limits.LeverageExplicit && limits.MaxLeverage > 0))) {
    if (auto set = rc.SetLeverage(ctx, symbol, limits.MaxLeverage); !set) {
      observability::Warn(
          ctx, "SetLeverage clamp failed (blocking order)",
          {{"symbol", symbol}, {"leverage", limits.MaxLeverage}, {"error", set.error()}});
      // The venue's error goes in both as text and as cause, so a caller can still find it in the
      // chain beside ErrRiskGateBlocked.
      return base::Unexpected(
          riskRefusal(base::Sprintf("cannot enforce %.0fx leverage cap on %s: %v",
                                    limits.MaxLeverage, symbol, set.error()),
                      set.error()));
    }
  }
  return {};
}

base::Error NewLocalSizeRefusal(base::Error err) {
  // Copied before err is moved into the typed error, because the same error is needed twice: as
  // the Err field and as the wrapped cause.
  base::Error cause = err;
  return base::NewTypedError(LocalSizeRefusal{std::move(err)}, {std::move(cause)});
}

std::optional<LocalSizeRefusal> AsLocalSizeRefusal(const base::Error& err) {
  if (const auto* e = base::As<LocalSizeRefusal>(err)) return *e;
  return std::nullopt;
}

namespace {
// The last stamp given, under the clock of the generation it was read from: a stamp says when
// its id was made, so one clock's stamps never push those of the clock that replaced it.
struct lastStamp {
  std::mutex mu;  // guards the two below
  std::int64_t nanos = 0;
  std::uint64_t generation = 0;
};
lastStamp& lastOwnOrderStamp() {
  static lastStamp last;
  return last;
}
}  // namespace

std::int64_t NextClientOrderStamp(base::Time now) {
  const std::int64_t nanos = now.UnixNano();
  const std::uint64_t generation = timeutil::ClockGeneration();
  lastStamp& last = lastOwnOrderStamp();
  std::lock_guard lock(last.mu);
  // The new clock may stand earlier than the old one, so its first stamp is taken as it is,
  // without comparing it with the old clock's last stamp.
  if (last.generation != generation) {
    last.generation = generation;
    last.nanos = nanos;
    return nanos;
  }
  // With 100 as the last stamp, a now of 100 gives 101, a now of 90 after that gives 102, and a
  // now of 250 gives 250. A clock that stalls or steps back therefore still yields rising stamps,
  // which may run slightly ahead of it.
  last.nanos = std::max(nanos, last.nanos + 1);
  return last.nanos;
}

std::string NewOwnConditionalClientOrderID(std::string_view prefix) {
  return std::string(prefix) + std::to_string(NextClientOrderStamp(timeutil::Now()));
}

std::string NewShortOwnConditionalClientOrderID(std::string_view prefix) {
  return std::string(prefix) + Base36(NextClientOrderStamp(timeutil::Now()));
}

std::string Base36(std::int64_t n) {
  if (n == 0) return "0";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also handles the lowest int64 value, whose positive
  // counterpart does not fit the signed type.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  // Digits come out lowest first and are put in front: 71 gives 'z' (71 % 36 = 35), then '1', so
  // "1z".
  while (u > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

// Uses neither clock nor random bytes: the same three parts give the same id again, after a
// restart too, which is what lets a repeated attempt be recognised.
std::string EntryClientOrderID(std::string_view connection_id, std::string_view agent_slug,
                               std::string_view signal_key) {
  // Length-prefixed parts, so that ("a:b", "c") and ("a", "b:c") never share an id.
  std::string material;
  // ("a:b", "c", "k") becomes "3:a:b1:c1:k" and ("a", "b:c", "k") becomes "1:a3:b:c1:k". Changing
  // this layout changes the id of an entry that is tried again.
  for (std::string_view part : {connection_id, agent_slug, signal_key}) {
    material += std::to_string(part.size());
    material += ':';
    material += part;
  }
  return "zv" + base::hex::EncodeToString(base::Sha256(material)).substr(0, 30);
}

// Characters outside the alphabet are dropped, not replaced, and do not count towards max: "a.b:c"
// with max 2 gives "ab". The result can be empty, and different texts can come out alike.
std::string ClientOrderIDChars(std::string_view supplied, std::size_t max) {
  std::string out;
  for (char c : supplied) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (allowed && out.size() < max) out.push_back(c);
  }
  return out;
}

namespace {

// These lengths are part of the id format. Changing one makes the readers below reject ids already
// resting at a venue.
constexpr std::size_t kTagLength = 3;
constexpr std::size_t kStampLength = 12;  // 36^12 ns reaches the year 2119

constexpr std::size_t kCloseRandomLength = 15;

bool isBase36Digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The stamp of a new id: NextClientOrderStamp in base 36, kStampLength digits.
std::string newStamp() {
  std::string stamp = Base36(NextClientOrderStamp(timeutil::Now()));
  // Leading zeros keep the width fixed, so that the readers can find the stamp by position; they
  // do not change its value.
  if (stamp.size() < kStampLength) stamp.insert(0, kStampLength - stamp.size(), '0');
  return stamp;
}

// Expects lowercase base-36 digits, which the callers check first. Twelve of them stay below
// 36^12, about 4.7e18, and so fit an int64. The test against '9' relies on digits sorting before
// letters.
base::Time stampTime(std::string_view stamp) {
  std::int64_t ns = 0;
  for (char c : stamp) ns = ns * 36 + (c <= '9' ? c - '0' : c - 'a' + 10);
  return base::Time::UnixNano(ns);
}

}  // namespace

namespace {

// The tag a digest of text gives: three base-36 digits.
std::string tagOfDigest(std::string_view text) {
  const std::string digest = base::Sha256(text);
  std::uint32_t n = 0;
  // Reads the first four digest bytes as a big-endian number; the unsigned cast stops a byte above
  // 127 from being sign-extended. A remainder of 71 would give "1z", padded to "01z". Any change
  // here renames connections whose tags are derived and not kept.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(digest[i]);
  std::string tag = Base36(static_cast<std::int64_t>(n % (36 * 36 * 36)));
  return std::string(kTagLength - tag.size(), '0') + tag;
}

// The tags of every connection the vault holds or held (SetConnectionTags), and the tags none
// other may take.
struct keptTags {
  std::shared_mutex mu;  // guards byID and taken
  std::map<std::string, std::string, std::less<>> byID;
  std::set<std::string, std::less<>> taken;
};

keptTags& kept() {
  static keptTags tags;
  return tags;
}

}  // namespace

std::map<std::string, std::string, std::less<>> EarlierConnectionTags(
    std::vector<std::string> connection_ids) {
  // Sorting makes the outcome independent of the caller's order, which matters because colliding
  // ids pick replacements in turn. Without removing duplicates, an id listed twice would look like
  // two connections sharing a tag.
  std::sort(connection_ids.begin(), connection_ids.end());
  connection_ids.erase(std::unique(connection_ids.begin(), connection_ids.end()),
                       connection_ids.end());
  std::map<std::string, std::vector<std::string>> byTag;
  for (const std::string& id : connection_ids) byTag[tagOfDigest(id)].push_back(id);
  // A tag two connections' digests shared named neither: each took the first tag of a further
  // digest that no stored connection held or had taken.
  std::set<std::string> taken;
  // All first-digest tags are reserved before any replacement is drawn, so a replacement cannot
  // land on a tag that a later group in the map holds, nor on a shared one.
  for (const auto& [tag, ids] : byTag) taken.insert(tag);
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [tag, ids] : byTag) {
    if (ids.size() < 2) {
      out.emplace(ids.front(), tag);
      continue;
    }
    for (const std::string& id : ids) {
      for (int k = 1;; ++k) {
        std::string other = tagOfDigest(base::Sprintf("%s\n%d", id, k));
        if (taken.insert(other).second) {
          out.emplace(id, std::move(other));
          break;
        }
      }
    }
  }
  return out;
}

std::set<std::string, std::less<>> TakenConnectionTags(
    const std::map<std::string, std::string, std::less<>>& tags) {
  std::set<std::string, std::less<>> taken;
  for (const auto& [id, tag] : tags) {
    taken.insert(tag);
    // Differs from the kept tag when the connection was given a further digest's tag; both are
    // then reserved.
    taken.insert(tagOfDigest(id));
  }
  return taken;
}

std::string FreeConnectionTag(std::string_view connection_id,
                              const std::set<std::string, std::less<>>& taken) {
  std::string tag = tagOfDigest(connection_id);
  // 46,656 tags: a free one is found long before k runs out, however many are taken.
  for (int k = 1; taken.contains(tag) && k < 1000000; ++k) {
    tag = tagOfDigest(base::Sprintf("%s\n%d", connection_id, k));
  }
  return tag;
}

void SetConnectionTags(std::map<std::string, std::string, std::less<>> tags) {
  // Worked out before tags is moved from, and before the lock, so readers wait only for the two
  // assignments. Both fields change under one lock, so a reader never pairs new tags with an old
  // taken set.
  std::set<std::string, std::less<>> taken = TakenConnectionTags(tags);
  std::unique_lock lock(kept().mu);
  kept().byID = std::move(tags);
  kept().taken = std::move(taken);
}

// The result is copied while the shared lock is held. For an id without a kept tag the answer is
// derived on each call and not recorded, so it can change after the next SetConnectionTags.
std::string ConnectionTag(std::string_view connection_id) {
  std::shared_lock lock(kept().mu);
  if (auto it = kept().byID.find(connection_id); it != kept().byID.end()) return it->second;
  return FreeConnectionTag(connection_id, kept().taken);
}

std::string ProtectiveClientOrderID(std::string_view prefix, std::string_view connection_id) {
  return std::string(prefix) + ConnectionTag(connection_id) + newStamp();
}

bool NamesAConnection(std::string_view id) {
  if (!id.starts_with(kOwnStopPrefix) && !id.starts_with(kOwnTakeProfitPrefix)) return false;
  // Both prefixes are three characters long, so the stop prefix's size serves for either; a prefix
  // of another length would break this and the functions below. The remainder must be exactly 3 +
  // 12 = 15 characters, which keeps a 19-digit decimal stamp from being read as a tag and a stamp.
  const std::string_view rest = id.substr(kOwnStopPrefix.size());
  return rest.size() == kTagLength + kStampLength &&
         std::all_of(rest.begin(), rest.end(), isBase36Digit);
}

bool ProtectiveIDOf(std::string_view id, std::string_view connection_id) {
  // NamesAConnection comes first because it proves the id long enough for the tag to be cut out.
  // The comparison uses the connection's current tag.
  return NamesAConnection(id) &&
         id.substr(kOwnStopPrefix.size(), kTagLength) == ConnectionTag(connection_id);
}

std::optional<base::Time> ProtectiveIDTime(std::string_view id) {
  if (!id.starts_with(kOwnStopPrefix) && !id.starts_with(kOwnTakeProfitPrefix)) return std::nullopt;
  if (NamesAConnection(id)) return stampTime(id.substr(kOwnStopPrefix.size() + kTagLength));
  return DecimalNanosTime(id.substr(kOwnStopPrefix.size()));
}

std::optional<base::Time> DecimalNanosTime(std::string_view digits) {
  // Decimal nanoseconds since the epoch have 19 digits for centuries to come.
  if (digits.size() != 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t ns = 0;
  for (char c : digits) ns = ns * 10 + (c - '0');
  return base::Time::UnixNano(ns);
}

std::string CloseClientOrderID(std::string_view connection_id) {
  std::string random = base::hex::EncodeToString(base::RandomBytes(8).value_or(std::string(8, 0)));
  // Eight bytes make 16 hex digits; one is dropped so that 2 + 3 + 12 + 15 comes to 32 characters.
  random.resize(kCloseRandomLength);
  return "zt" + ConnectionTag(connection_id) + newStamp() + random;
}

std::optional<base::Time> ClientOrderIDTime(std::string_view id) {
  if (std::optional<base::Time> t = ProtectiveIDTime(id)) return t;
  // Entry ids are 32 characters long too, so length alone does not tell them apart; the "zt"
  // prefix does. The stamp then sits at positions 5 to 16, after the prefix and the tag.
  if (id.size() != 2 + kTagLength + kStampLength + kCloseRandomLength || !id.starts_with("zt") ||
      !std::all_of(id.begin() + 2, id.end(), isBase36Digit)) {
    return std::nullopt;
  }
  return stampTime(id.substr(2 + kTagLength, kStampLength));
}

// Looks at the mark alone, so any text after "sl-" passes, with or without a connection's tag.
// Whose order it is must be settled separately, as ProtectiveIDOf does.
bool IsOwnStopClientOrderID(std::string_view id) {
  return id.size() >= 3 && id.starts_with(kOwnStopPrefix);
}

bool IsOwnTakeProfitClientOrderID(std::string_view id) {
  return id.size() >= 3 && id.starts_with(kOwnTakeProfitPrefix);
}

}  // namespace zelvor::broker
