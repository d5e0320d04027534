/*
 * These helpers let callers work with a connector without knowing which optional abilities it has:
 * they look for the ability beneath the decorators and use a fallback when it is absent. Two paths
 * carry rules that span functions. A partly read position list travels as a typed failure that
 * PositionsFor later takes apart for one symbol. An order look-up in FindOrderRecord has its
 * "none" tested against the read's reach, and turns to the order's fills when that test fails.
 * Apart from SentOrderTimes, which locks its own map, nothing here keeps state between calls.
 */
#include "broker/connector.h"

#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/rat.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker {

ConnectorPtr Unwrapped(const ConnectorPtr& c) {
  ConnectorPtr cur = c;
  // The cap ends the walk even if decorators wrap each other in a circle; past 8 layers the result
  // may still be a decorator.
  for (int i = 0; i < 8 && cur; ++i) {
    auto* u = dynamic_cast<Unwrapper*>(cur.get());
    if (u == nullptr) break;
    ConnectorPtr inner = u->Unwrap();
    // A decorator with nothing inside is returned itself, so a non-null input never gives null.
    if (!inner) break;
    cur = std::move(inner);
  }
  return cur;
}

bool SameSymbol(const ConnectorPtr& c, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (auto canon = As<SymbolCanonicalizer>(c)) {
    return canon->CanonicalSymbol(a) == canon->CanonicalSymbol(b);
  }
  return false;
}

void SentOrderTimes::Note(const std::string& client_order_id) {
  constexpr std::size_t kKept = 4096;
  std::lock_guard lock(mu_);
  // At 4096 entries the whole map is dropped before the new stamp goes in. This bounds memory
  // without tracking age, but Of may then answer none for an order that was noted, so none means
  // "not known", not "never sent".
  if (at_.size() >= kKept) at_.clear();
  at_[client_order_id] = timeutil::Now();
}

std::optional<base::Time> SentOrderTimes::Of(const std::string& client_order_id) const {
  std::lock_guard lock(mu_);
  if (auto it = at_.find(client_order_id); it != at_.end()) return it->second;
  return std::nullopt;
}

namespace {

// A pair written with the coin its contract settles in after a ":" ("BTC/USDT:USDT", as the
// cloud writes a perpetual) names the pair's market: the settlement is left out. A ":" after
// anything else, or before more than a coin, is kept.
std::string_view withoutSettlement(std::string_view symbol) {
  const std::size_t colon = symbol.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == symbol.size()) return symbol;
  // The "/" must stand before the last colon. "BTC/USDT:USDT" has its colon at 8 and gives
  // "BTC/USDT"; "BTC/USDT:USDT-241227" stays whole, because the loop below meets characters that
  // are not letters.
  if (symbol.substr(0, colon).find('/') == std::string_view::npos) return symbol;
  for (char ch : symbol.substr(colon + 1)) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) return symbol;
  }
  return symbol.substr(0, colon);
}

}  // namespace

std::string MarketName(const ConnectorPtr& c, std::string_view symbol) {
  // Trimming comes first, since a blank after the settlement coin would fail the letters-only test
  // and keep the settlement in the name.
  const std::string trimmed(withoutSettlement(base::TrimSpace(symbol)));
  if (auto canon = As<SymbolCanonicalizer>(c)) {
    if (std::string name = canon->CanonicalSymbol(trimmed); !name.empty()) return name;
  }
  return base::ToUpper(trimmed);
}

std::string JoinedSymbol(std::string_view symbol, std::string_view separators) {
  std::string out;
  // The settlement goes before the separators do: once "/" is removed, the pair could no longer be
  // recognised.
  for (char ch : withoutSettlement(base::TrimSpace(symbol))) {
    if (separators.find(ch) == std::string_view::npos) out.push_back(ch);
  }
  return base::ToUpper(out);
}

std::string JoinedPairSymbol(std::string_view symbol) {
  const std::string joined = JoinedSymbol(symbol, "/ ");
  const std::size_t dash = joined.find('-');
  // Only a single dash with text before it can part base from quote; "BTC-27DEC24-60000-C" has
  // more and is returned with its dashes.
  if (dash == std::string::npos || dash == 0 || joined.find('-', dash + 1) != std::string::npos) {
    return joined;
  }
  const std::string quote = joined.substr(dash + 1);
  if (quote.empty()) return joined;
  for (char ch : quote) {
    // Capitals suffice because JoinedSymbol has already upper-cased the text. "BTC-USDT" passes
    // and becomes BTCUSDT, while the "2" in "BTCUSDT-27DEC24" keeps that dash.
    if (ch < 'A' || ch > 'Z') return joined;
  }
  return joined.substr(0, dash) + quote;
}

base::Result<std::string> ResolveSymbol(const base::Context& ctx, const ConnectorPtr& c,
                                        const std::string& symbol) {
  if (auto resolver = As<SymbolResolver>(c)) return resolver->ResolveSymbol(ctx, symbol);
  return symbol;
}

namespace {

// Comparison key only, not a name to send: "BTC/USDT" and "btc-usdt" both give BTCUSDT, but a
// settlement stays in, so "BTC/USDT:USDT" gives BTCUSDTUSDT.
std::string symbolKey(std::string_view symbol) {
  std::string out;
  for (unsigned char ch : symbol) {
    if (std::isalnum(ch)) out.push_back(static_cast<char>(std::toupper(ch)));
  }
  return out;
}

}  // namespace

base::Error NewUnreadPositionRows(std::string_view venue, std::vector<Position> read,
                                  const std::vector<std::pair<std::string, base::Error>>& unread) {
  std::vector<std::string> names;
  std::vector<std::string> why;
  for (const auto& [symbol, err] : unread) {
    names.push_back(symbol);
    // Only the text says "a row"; the names list keeps the empty symbol, which PositionsFor needs
    // to see.
    why.push_back(base::Sprintf("%s (%v)", symbol.empty() ? std::string("a row") : symbol, err));
  }
  std::string text = base::Sprintf(
      "%s: the positions could not be read whole -- %s could not be read, so what the account "
      "holds there cannot be told",
      venue, base::Join(why, ", "));
  return base::NewTypedError(
      UnreadPositionRows{.text = std::move(text), .read = std::move(read), .unread = names});
}

std::optional<double> PositionSizeOf(std::string_view text) {
  base::Result<double> v = base::ParseFloat(base::TrimSpace(text));
  // An infinity or NaN counts as unread, so it cannot pass for a size. The sign of a finite number
  // is kept.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

base::Result<std::vector<Position>> PositionsFor(const base::Result<std::vector<Position>>& listed,
                                                 const ConnectorPtr& c, const std::string& symbol) {
  if (listed) return *listed;
  const UnreadPositionRows* partial = base::As<UnreadPositionRows>(listed.error());
  if (partial == nullptr) return base::Unexpected(listed.error());
  const std::string wanted = symbolKey(symbol);
  for (const std::string& name : partial->unread) {
    // One match is enough to fail. A row without a name could belong to the wanted symbol, so it
    // blocks the answer for every symbol.
    if (name.empty() || symbolKey(name) == wanted || SameSymbol(c, name, symbol)) {
      return base::Unexpected(listed.error());
    }
  }
  return partial->read;
}

bool CanHoldShort(const ConnectorPtr& c, const std::string& symbol) {
  auto holder = As<ShortHolder>(c);
  return !holder || holder->CanHoldShort(symbol);
}

double OrderStepOf(const base::Context& ctx, const ConnectorPtr& c, const std::string& symbol) {
  base::Result<std::string> text = std::string();
  // The first reader found decides alone: if its answer fails or is empty, the step is 0 and
  // OrderStepReader is not tried.
  if (auto sized = As<QuantityStepReader>(c)) {
    text = sized->QuantityStep(ctx, symbol);
  } else if (auto floors = As<OrderStepReader>(c)) {
    text = floors->OrderQuantityStep(ctx, symbol);
  }
  if (!text || text->empty()) return 0;
  base::Result<base::Rat> step = base::Rat::Parse(*text);
  if (!step || step->Sign() <= 0) return 0;
  const double out = step->ToDouble();
  // Tested again after the conversion, because a positive exact fraction can still become 0 or
  // infinity as a double.
  return std::isfinite(out) && out > 0 ? out : 0;
}

}  // namespace zelvor::broker

namespace zelvor::broker {

bool ReadReach::Reaches(std::optional<base::Time> sent, base::Time now) const {
  if (!offered) return false;
  if (span <= base::Duration()) return true;
  // The bound is strict: with a span of 24 hours, an order sent exactly 24 hours ago is out of
  // reach. The record limit in latest plays no part here.
  return sent && now.Sub(*sent) < span;
}

OrderRecordReads RecordReadsOf(const ConnectorPtr& c) {
  if (auto reader = As<OrderRecordReader>(c)) return reader->RecordReads();
  return {};
}

namespace {

// When the order was sent: the caller's word, else the stamp its client order id carries (a
// placement key of several parts "/" apart begins with that id).
std::optional<base::Time> sentOf(const OrderRef& ref) {
  if (ref.SentAt) return ref.SentAt;
  const std::string_view id = ref.ClientID;
  // Without a "/" find gives npos, and substr then keeps the whole id.
  return ClientOrderIDTime(id.substr(0, id.find('/')));
}

}  // namespace

base::Error BeyondReach(std::string_view venue, std::string_view what, std::string_view id,
                        const ReadReach& reach, std::optional<base::Time> sent) {
  const std::string when =
      sent ? base::Sprintf("it was sent %s ago", timeutil::Now().Sub(*sent).Round(base::Second))
           : std::string("when it was sent is not known");
  // Callers recognise this case by the wrapped ErrCannotSayNone, not by the text; FindOrderRecord
  // relies on it to go on to the fills.
  return base::Wrapped(
      base::Sprintf("%s: %s finds no record of order %s, and it reaches %s while %s, so whether "
                    "the venue took it, and what it did, cannot be told",
                    venue, what, id, reach.bound.empty() ? "back a bounded span" : reach.bound,
                    when),
      {ErrCannotSayNone});
}

base::Result<std::optional<ExchangeOrderStatus>> NoneWithinReach(
    const ConnectorPtr& c, std::string_view venue, const OrderRef& ref,
    base::Result<std::optional<ExchangeOrderStatus>> found) {
  const ReadReach reach = RecordReadsOf(c).stateByClientID;
  // A connector that declares nothing answers for its own look-up.
  if (!reach.offered) return found;
  return NoneWithin(reach, venue, ref, std::move(found));
}

base::Result<std::optional<ExchangeOrderStatus>> NoneWithin(
    const ReadReach& reach, std::string_view venue, const OrderRef& ref,
    base::Result<std::optional<ExchangeOrderStatus>> found) {
  // The first test passes a failure on, the second an order that was found; only an empty answer
  // is checked against the reach.
  if (!found || *found) return found;
  const std::optional<base::Time> sent = sentOf(ref);
  if (reach.Reaches(sent, timeutil::Now())) return found;
  return base::Unexpected(
      BeyondReach(venue, "its read by client order id", ref.ClientID, reach, sent));
}

base::Result<std::optional<ExchangeOrderStatus>> FindOrderRecord(const base::Context& ctx,
                                                                 const ConnectorPtr& c,
                                                                 const std::string& symbol,
                                                                 const OrderRef& ref) {
  auto finder = As<ClientOrderFinder>(c);
  if (!finder) {
    return base::Unexpected(
        base::Errorf("%s cannot look an order up by its client order id", c->Name()));
  }
  base::Result<std::optional<ExchangeOrderStatus>> found;
  // Only the caller's own SentAt selects this look-up; a stamp carried by the id is used later, in
  // NoneWithin.
  if (auto told = As<SentOrderFinder>(c); told && ref.SentAt) {
    found = told->FindOrderByClientIDSentAt(ctx, symbol, ref.ClientID, *ref.SentAt);
  } else {
    found = finder->FindOrderByClientID(ctx, symbol, ref.ClientID);
  }
  found = NoneWithinReach(c, c->Name(), ref, std::move(found));
  if (found || !base::Is(found.error(), ErrCannotSayNone)) return found;
  // The read by client order id has forgotten it, or never reached it: its fills may tell.
  auto reader = As<OrderRecordReader>(c);
  if (!reader || !reader->RecordReads().fillsByClientID.offered) return found;
  OrderRef byClient = ref;
  // FillsOf prefers the venue id when it has one, so it is cleared to force the read by client
  // order id whose offer was just checked.
  byClient.ID.clear();
  base::Result<OrderFills> fills = reader->FillsOf(ctx, symbol, byClient);
  if (!fills) {
    // Both failures are wrapped, so callers can still find ErrCannotSayNone here.
    return base::Unexpected(base::Errorf("%w; and its fills: %w", found.error(), fills.error()));
  }
  // By its contract FillsOf reports 0 only when its read reaches the order, so this none may
  // replace the look-up's failure.
  if (!(fills->Quantity > 0)) return std::optional<ExchangeOrderStatus>();
  const double price = std::isfinite(fills->AvgPrice) && fills->AvgPrice > 0 ? fills->AvgPrice : 0;
  // Built from fills alone: the status is "filled" whatever size was asked for, UpdatedAt is the
  // time of this read rather than of the fill, and both order ids are empty when the fills name
  // none.
  return std::optional<ExchangeOrderStatus>(
      ExchangeOrderStatus{.OrderID = fills->OrderID,
                          .ExchangeOrderID = fills->OrderID,
                          .Symbol = symbol,
                          .FilledQty = fills->Quantity,
                          .AvgPrice = price,
                          .Status = std::string(kStatusFilled),
                          .UpdatedAt = timeutil::Now(),
                          .ClientOrderID = ref.ClientID});
}

}  // namespace zelvor::broker
