/*
 * Answers live venue requests from a recorded cassette by comparing canonical keys. The
 * constructor turns each interaction into a key and a write flag under its cassette index, and
 * Match builds the live key through the same venueRequestKey before branching to matchWrite or
 * matchRead. Those two share frontier_, so the answer to a read depends on the writes served
 * before it. The flatten and diff helpers run only when a write finds no match, to build the error
 * text.
 */
#include "vcr/matcher.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"
#include "net/url.h"
#include "vcr/redact.h"

namespace zelvor::vcr {

namespace {

namespace json = base::json;

// Members with these exact names are dropped from queries, form bodies and JSON at any depth.
// Because "from", "to", "start" and "end" are among them, two reads that differ only in their time
// window get the same key.
constexpr std::array<std::string_view, 19> kVenueDynamicParams = {
    "signature", "timestamp", "recvWindow",      "nonce",         "authent",
    "expiry",    "reqTime",   "client_secret",   "processBefore", "from",
    "to",        "startTime", "endTime",         "startAt",       "endAt",
    "start",     "end",       "start_timestamp", "end_timestamp"};

// Here the name stays in the key and only the value is normalised. In JSON that applies to string
// values; a numeric "userref" is compared as it is.
constexpr std::array<std::string_view, 13> kVenueVolatileIDKeys = {
    "clOrdID",         "clOrdId",          "orderLinkId",  "clientOid",
    "cliOrdId",        "newClientOrderId", "clientAlgoId", "origClientOrderId",
    "client_order_id", "externalOid",      "requestId",    "label",
    "userref"};

// Compared as path suffixes by endsWithAny. The array size must equal the number of entries: a
// spare slot would be an empty view, which every path ends with, turning each POST into a read.
constexpr std::array<std::string_view, 10> kVenueReadPOSTPaths = {
    "/0/private/Balance",     "/0/private/TradeBalance",  "/0/private/OpenPositions",
    "/0/private/OpenOrders",  "/0/private/ClosedOrders",  "/0/private/QueryOrders",
    "/0/private/QueryTrades", "/0/private/TradesHistory", "/api/auth/login",
    "/api/v1/options/preview"};

// The leading slash and the suffix test mean that "/private/cancel" does not cover
// "/private/cancel_all", so each path needs its own entry.
constexpr std::array<std::string_view, 6> kVenueWriteGETPaths = {
    "/private/buy",        "/private/sell", "/private/cancel",
    "/private/cancel_all", "/private/edit", "/private/close_position"};

template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view s) {
  for (auto row : table) {
    if (row == s) return true;
  }
  return false;
}

template <std::size_t N>
bool endsWithAny(const std::array<std::string_view, N>& table, std::string_view s) {
  for (auto row : table) {
    if (s.ends_with(row)) return true;
  }
  return false;
}

// The static is compiled once, on first use, and its initialisation is thread-safe, which matters
// because Match builds keys before it takes the mutex.
const base::Regexp& okxClientID() {
  static const base::Regexp re = base::Regexp::MustCompile("^zelvor[0-9a-z]{6,}$");
  return re;
}
// The client order id of one of this app's protective orders: its kind, the connection's tag and
// a stamp in base 36, new at every placement.
const base::Regexp& protectiveClientID() {
  static const base::Regexp re = base::Regexp::MustCompile("^(sl|tp)-[0-9a-z]{12,15}$");
  return re;
}
const base::Regexp& uuidRe() {
  static const base::Regexp re = base::Regexp::MustCompile(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return re;
}
// Runs of up to three digits survive, so "ab12345" becomes "ab#" while "ab123" stays distinct.
const base::Regexp& digitRuns() {
  static const base::Regexp re = base::Regexp::MustCompile(R"(\d{4,})");
  return re;
}

// A query name made only of digits is a time stamp some venues append to defeat caches (IG's
// "?1700000000000" on its encryption-key request): it never names a parameter.
bool allDigits(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string canonicalValues(const net::Values& in) {
  net::Values out;
  for (const auto& [name, value] : in.Pairs()) {
    if (inTable(kVenueDynamicParams, name) || allDigits(name)) continue;
    if (inTable(kVenueVolatileIDKeys, name)) {
      out.Add(name, normalizeVolatileID(value));
    } else {
      out.Add(name, value);
    }
  }
  return out.Encode();
}

// Edits the tree in place. An id key holding something other than a string is walked like any
// other value, and scalars end the recursion unchanged.
void canonicalJSON(json::Value& v) {
  if (v.IsObject()) {
    for (const std::string& key : v.Keys()) {
      if (inTable(kVenueDynamicParams, key)) {
        v.Erase(key);
        continue;
      }
      json::Value* m = v.Get(key);
      if (inTable(kVenueVolatileIDKeys, key) && m->IsString()) {
        *m = json::Value(normalizeVolatileID(*m->StringView()));
      } else {
        canonicalJSON(*m);
      }
    }
  } else if (v.IsArray()) {
    for (std::size_t i = 0; i < v.Size(); ++i) canonicalJSON(*v.At(i));
  }
}

// JSON is tested before the form syntax because a JSON text may itself contain "=". Text that
// fails to parse is compared literally after trimming, so an odd body can still match an identical
// recording.
std::string canonicalBody(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.empty()) return "";
  if (looksLikeJSON(t)) {
    auto v = firstJSONValue(t);
    if (!v) return std::string(t);
    canonicalJSON(*v);
    // Sorted output makes the member order of the sender irrelevant to the key.
    auto out = v->DumpSorted();
    if (!out) return std::string(t);
    return *out;
  }
  if (t.find('=') != std::string_view::npos) {
    auto q = net::ParseQuery(t);
    if (!q) return std::string(t);
    return canonicalValues(*q);
  }
  return std::string(t);
}

using FlatMap = std::map<std::string, std::string>;

// Repeated names are joined, so "a=1&a=2" gives a = "1,2"; unparseable text becomes a single
// "<raw>" entry that can still be compared.
FlatMap flattenParams(std::string_view text) {
  FlatMap out;
  if (text.empty()) return out;
  auto q = net::ParseQuery(text);
  if (!q) {
    out["<raw>"] = std::string(text);
    return out;
  }
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [k, v] : q->Pairs()) grouped[k].push_back(v);
  for (const auto& [k, vs] : grouped) out[k] = base::Join(vs, ",");
  return out;
}

// Builds one entry per scalar under its path: {"legs":[{"qty":1}]} gives "legs[0].qty" = 1. Dump
// keeps the quotes of strings, so "1" and 1 show up as different.
void flattenJSON(const std::string& prefix, const json::Value& v, FlatMap& out) {
  if (v.IsObject()) {
    for (const auto& m : v.Members()) {
      flattenJSON(prefix.empty() ? m.key : prefix + "." + m.key, m.value, out);
    }
  } else if (v.IsArray()) {
    for (std::size_t i = 0; i < v.Size(); ++i) {
      flattenJSON(base::Sprintf("%s[%d]", prefix, i), *v.At(i), out);
    }
  } else {
    out[prefix] = v.Dump().value_or("");
  }
}

FlatMap flattenBody(std::string_view text) {
  FlatMap out;
  if (text.empty()) return out;
  if (looksLikeJSON(text)) {
    if (auto v = firstJSONValue(text)) {
      flattenJSON("", *v, out);
      return out;
    }
  }
  if (text.find('=') != std::string_view::npos) return flattenParams(text);
  out["<raw>"] = std::string(text);
  return out;
}

void diffFlat(std::string_view label, const FlatMap& recorded, const FlatMap& live,
              std::vector<std::string>& out) {
  // The union of both name sets, sorted, gives the messages a fixed order. Each name is in at
  // least one map, so in the loop below r and l are never both at the end.
  std::set<std::string> names;
  for (const auto& [k, v] : recorded) names.insert(k);
  for (const auto& [k, v] : live) names.insert(k);
  for (const auto& name : names) {
    auto r = recorded.find(name);
    auto l = live.find(name);
    if (r == recorded.end()) {
      out.push_back(base::Sprintf("%s.%s=%s not recorded", label, name, l->second));
    } else if (l == live.end()) {
      out.push_back(base::Sprintf("%s.%s missing (recorded %s)", label, name, r->second));
    } else if (r->second != l->second) {
      out.push_back(base::Sprintf("%s.%s %s != recorded %s", label, name, l->second, r->second));
    }
  }
}

// Method and path are not compared, since writeMissError passes only pairs that already agree on
// them.
std::vector<std::string> diffVenueKeys(const venueKey& recorded, const venueKey& live) {
  std::vector<std::string> out;
  if (recorded.Host != live.Host) {
    out.push_back(base::Sprintf("host %s != %s", live.Host, recorded.Host));
  }
  diffFlat("query", flattenParams(recorded.Query), flattenParams(live.Query), out);
  diffFlat("body", flattenBody(recorded.Body), flattenBody(live.Body), out);
  return out;
}

std::vector<venueKey> keysOf(const std::vector<Interaction>& interactions) {
  std::vector<venueKey> keys;
  keys.reserve(interactions.size());
  for (const auto& in : interactions) keys.push_back(venueRequestKey(in.request));
  return keys;
}

std::vector<bool> writesOf(const std::vector<venueKey>& keys) {
  std::vector<bool> w;
  w.reserve(keys.size());
  for (const auto& k : keys) w.push_back(isVenueWrite(k));
  return w;
}

}  // namespace

std::string venueKey::String() const {
  std::string s = Method + " " + Host + Path;
  if (!Query.empty()) s += "?" + Query;
  if (!Body.empty()) s += " " + Body;
  return s;
}

// Whole-id patterns go first: "sl-4lednm39smolv3u" has no run of four digits and would otherwise
// stay unchanged, but here becomes "sl-#", keeping its kind. UUIDs go before digit runs, which
// would break a UUID into pieces that depend on where its letters fall.
std::string normalizeVolatileID(std::string_view value) {
  if (okxClientID().Match(value)) return "zelvor#";
  if (protectiveClientID().Match(value)) return std::string(value.substr(0, 3)) + "#";
  std::string s = uuidRe().ReplaceAllLiteral(value, "#");
  return digitRuns().ReplaceAllLiteral(s, "#");
}

venueKey venueRequestKey(const CassetteRequest& req) {
  CassetteRequest c = req;  // headers and form are values: a deep copy
  // Must come before the parsing below, as it may rewrite both the URL and the body. Headers and
  // form fields are redacted too but do not enter the key.
  normalizeVenueRequest(c);
  venueKey k;
  k.Method = base::ToUpper(c.method);
  if (auto u = net::Url::Parse(c.url)) {
    k.Host = base::ToLower(u->host);
    k.Path = u->path;
    k.Query = canonicalValues(u->Query());
  } else {
    // A URL that does not parse is kept whole as the path, with host and query empty.
    k.Path = c.url;
  }
  k.Body = canonicalBody(c.body);
  return k;
}

// Expects the upper-case method that venueRequestKey produces. Methods other than these three,
// DELETE included, count as writes unless the path ends with a listed read path.
bool isVenueWrite(const venueKey& key) {
  if (key.Method == "GET" || key.Method == "HEAD" || key.Method == "OPTIONS") {
    return endsWithAny(kVenueWriteGETPaths, key.Path);
  }
  return !endsWithAny(kVenueReadPOSTPaths, key.Path);
}

// Members are initialised in the order of their declaration, so keys_ has to stay declared before
// write_ and consumed_, which are built from it.
VenueMatcher::VenueMatcher(std::string name, const std::vector<Interaction>& interactions)
    : name_(std::move(name)),
      keys_(keysOf(interactions)),
      write_(writesOf(keys_)),
      consumed_(keys_.size(), false) {}

base::Result<int> VenueMatcher::Match(const CassetteRequest& req) {
  venueKey key = venueRequestKey(req);
  bool write = isVenueWrite(key);
  // Held across search and update, so two threads sending the same write cannot both take one
  // recording.
  std::lock_guard lock(mu_);
  auto got = write ? matchWrite(key) : matchRead(key);
  if (!got) misses_.push_back(key.String());
  return got;
}

// Takes the first unconsumed equal write, so identical writes recorded twice are answered in
// cassette order. A miss leaves the frontier where it was.
base::Result<int> VenueMatcher::matchWrite(const venueKey& key) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!write_[i] || consumed_[i] || !(keys_[i] == key)) continue;
    consumed_[i] = true;
    // Writes may arrive in another order than recorded; serving 1 after 5 must not move the
    // frontier back.
    frontier_ = std::max(frontier_, static_cast<int>(i));
    return static_cast<int>(i);
  }
  return std::unexpected(writeMissError(key));
}

// The window runs from just after the frontier to the next recorded write, consumed or not. With
// writes at 1 and 5 and the frontier at 1, it covers 2 to 4.
base::Result<int> VenueMatcher::matchRead(const venueKey& key) {
  const int n = static_cast<int>(keys_.size());
  const int begin = frontier_ + 1;
  int end = begin;
  while (end < n && !write_[end]) ++end;
  std::vector<int> candidates;
  for (int i = begin; i < end; ++i) {
    if (keys_[i] == key) candidates.push_back(i);
  }
  const std::string text = key.String();
  if (!candidates.empty()) {
    // The window's start is part of the cursor key, so the same read starts again at its first
    // candidate once the frontier moves. With three candidates, successive calls take positions 0,
    // 1, 2, 2.
    int& count = cursor_[base::Sprintf("%d|%s", begin, text)];
    int pos = std::min(count, static_cast<int>(candidates.size()) - 1);
    ++count;
    return candidates[pos];
  }
  // Walks backwards to find the latest recording. With the frontier at -1 the loop does not run.
  for (int i = frontier_; i >= 0; --i) {
    if (write_[i] || !(keys_[i] == key)) continue;
    stale_.push_back(base::Sprintf("interaction %d (frontier %d): %s", i, frontier_, text));
    return i;
  }
  return std::unexpected(
      base::Errorf("venue cassette %q: no recorded read %s at or before the current write "
                   "window (frontier %d)",
                   name_, text, frontier_));
}

// Reads consumed_, so it must be called with mu_ held, as Match does through matchWrite.
base::Error VenueMatcher::writeMissError(const venueKey& key) const {
  int best = -1;
  std::vector<std::string> best_diff;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!write_[i] || keys_[i].Method != key.Method || keys_[i].Path != key.Path) continue;
    std::vector<std::string> diff = diffVenueKeys(keys_[i], key);
    // Strictly fewer differences are needed to replace the best, so the earliest recording wins a
    // tie.
    if (best < 0 || diff.size() < best_diff.size()) {
      best = static_cast<int>(i);
      best_diff = std::move(diff);
    }
  }
  const std::string text = key.String();
  if (best < 0) return base::Errorf("venue cassette %q: write %s was never recorded", name_, text);
  std::string state = consumed_[best] ? "already consumed" : "unconsumed";
  if (!best_diff.empty()) {
    return base::Errorf(
        "venue cassette %q: write %s matches no recorded write; closest is interaction %d (%s), "
        "differing in: %s",
        name_, text, best, state, base::Join(best_diff, "; "));
  }
  return base::Errorf(
      "venue cassette %q: write %s was recorded once and is being sent again (closest: "
      "interaction %d, %s)",
      name_, text, best, state);
}

std::vector<std::string> VenueMatcher::UnconsumedWrites() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (write_[i] && !consumed_[i]) {
      out.push_back(base::Sprintf("interaction %d: %s", i, keys_[i].String()));
    }
  }
  return out;
}

std::vector<std::string> VenueMatcher::Misses() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so the caller's list does not change with later
  // calls.
  return misses_;
}

std::vector<std::string> VenueMatcher::StaleReads() const {
  std::lock_guard lock(mu_);
  return stale_;
}

}  // namespace zelvor::vcr
