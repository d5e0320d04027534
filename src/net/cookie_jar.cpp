/*
 * Turns Set-Cookie lines into Cookie values, stores them under a domain key and picks the ones
 * that fit a request URL. Response headers pass through ParseSetCookie into SetCookies, which
 * settles domain, path and lifetime; CookieHeader asks Cookies, which drops expired entries,
 * filters, sorts and copies. Both directions derive the canonical host and jar key in the same
 * way, so a lookup reaches the submap that the store filled. SetCookies and Cookies lock mu_
 * themselves, and the two header functions call them without holding it, because std::mutex is not
 * recursive.
 */
#include "net/cookie_jar.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"
#include "timeutil/timeutil.h"

namespace zelvor::net {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validCookieValueByte(char c) {
  // The cast makes bytes from 0x80 up compare as large numbers even where char is signed. Space
  // and comma pass here; Cookie::String() quotes values that hold them.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Go's parseCookieValue: strips one pair of double quotes when allowed, then checks bytes.
std::optional<std::string> parseCookieValue(std::string_view raw, bool allow_quote, bool* quoted) {
  if (quoted != nullptr) *quoted = false;
  // The size check keeps a lone quote from serving as both opening and closing one; it then fails
  // the byte check below.
  if (allow_quote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    if (quoted != nullptr) *quoted = true;
  }
  if (!std::all_of(raw.begin(), raw.end(), validCookieValueByte)) return std::nullopt;
  return std::string(raw);
}

// textproto.TrimString: ASCII space and tab, CR and LF.
std::string_view trimString(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isIP(const std::string& host) {
  // With the port already gone, a colon or percent sign marks an IPv6 literal, so only IPv4 needs
  // real parsing.
  if (host.find_first_of(":%") != std::string::npos) return true;
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

bool hasDotSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' && s.ends_with(suffix);
}

// The host as the jar compares it: lower case, no port, no trailing dot.
std::string canonicalHost(const Url& u) {
  std::string h = base::ToLower(u.Hostname());
  if (h.ends_with('.')) h.pop_back();
  return h;
}

// Go's jarKey without a public-suffix list: the IP address, or the last two labels.
std::string jarKey(const std::string& host) {
  if (isIP(host)) return host;
  const auto i = host.rfind('.');
  if (i == std::string::npos || i == 0) return host;
  const auto prev = host.rfind('.', i - 1);
  return prev == std::string::npos ? host : host.substr(prev + 1);
}

std::string defaultPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  const auto i = path.rfind('/');
  if (i == 0) return "/";
  // Cuts before the last slash: "/dir/page" gives "/dir", whereas "/page" has its only slash at 0
  // and was answered with "/" above.
  return std::string(path.substr(0, i));
}

bool pathMatch(const std::string& cookie_path, std::string_view request_path) {
  if (request_path == cookie_path) return true;
  if (request_path.starts_with(cookie_path)) {
    // back() needs a non-empty cookie path; SetCookies ensures it by storing only paths that start
    // with a slash.
    if (cookie_path.back() == '/') return true;                // "/any/" matches "/any/path"
    // Equal paths returned earlier, so the request path is longer and the index is in range.
    // Without this check "/dir" would also match "/directory".
    if (request_path[cookie_path.size()] == '/') return true;  // "/any" matches "/any/path"
  }
  return false;
}

}  // namespace

std::string Cookie::String() const {
  const bool quote = quoted || value.find_first_of(" ,") != std::string::npos;
  return name + "=" + (quote ? "\"" + value + "\"" : value);
}

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  // The split comes before any look at quotes, so a semicolon ends the value even inside them:
  // id="a;b" leaves an unpaired quote and the cookie is refused.
  auto parts = base::Split(trimString(line), ";");
  if (parts.size() == 1 && parts[0].empty()) return std::nullopt;
  const std::string_view first = trimString(parts[0]);
  const auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.name = std::string(trimString(first.substr(0, eq)));
  if (c.name.empty() || !std::all_of(c.name.begin(), c.name.end(), isTokenChar)) {
    return std::nullopt;
  }
  auto value = parseCookieValue(first.substr(eq + 1), true, &c.quoted);
  if (!value) return std::nullopt;
  c.value = std::move(*value);

  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = trimString(parts[i]);
    if (part.empty()) continue;
    std::string_view attr = part;
    std::string_view raw_val;
    if (const auto e = part.find('='); e != std::string_view::npos) {
      attr = part.substr(0, e);
      raw_val = part.substr(e + 1);
    }
    const std::string lower = base::ToLower(attr);
    auto val = parseCookieValue(raw_val, false, nullptr);
    // A bad byte drops just this attribute, not the cookie. Quotes are not stripped here, so
    // Path="/x" in quotes counts as bad. A repeated valid attribute overwrites the earlier one.
    if (!val) continue;
    if (lower == "secure") {
      c.secure = true;
    } else if (lower == "httponly") {
      c.http_only = true;
    } else if (lower == "domain") {
      c.domain = *val;
    } else if (lower == "path") {
      c.path = *val;
    } else if (lower == "max-age") {
      auto secs = base::ParseInt(*val);
      // Go ignores a leading zero on a non-zero number, and any unparsable value.
      if (!secs || (*secs != 0 && (*val)[0] == '0')) continue;
      if (*secs > 0) {
        // The cap, 1073741824 seconds or about 34 years, keeps the cast within int.
        c.max_age = static_cast<int>(std::min<std::int64_t>(*secs, 1LL << 30));
      } else {
        // Zero is stored as -1 because 0 in max_age means that no attribute was given.
        c.max_age = -1;
      }
    } else if (lower == "expires") {
      auto t = base::Parse(base::kRFC1123, *val);
      if (!t) t = base::Parse("Mon, 02-Jan-2006 15:04:05 MST", *val);
      // If both layouts fail, the zero time makes SetCookies treat the cookie as having no
      // Expires.
      c.expires = t ? t->UTC() : base::Time();
    }
  }
  return c;
}

CookieJar::CookieJar(Clock clock) : clock_(std::move(clock)) {}

// Callers run this before taking mu_, so an injected clock shared between threads must itself
// tolerate concurrent calls.
base::Time CookieJar::now() const { return clock_ ? clock_() : timeutil::Now(); }

void CookieJar::SetCookies(const Url& u, const std::vector<Cookie>& cookies) {
  if (cookies.empty() || (u.scheme != "http" && u.scheme != "https")) return;
  const std::string host = canonicalHost(u);
  if (host.empty()) return;
  // The key comes from the answering host, not the cookie's Domain, because Cookies has only the
  // request host to look up with.
  const std::string key = jarKey(host);
  const std::string def_path = defaultPath(u.path);
  const base::Time t = now();

  std::lock_guard lock(mu_);
  for (const Cookie& c : cookies) {
    Entry e;
    e.name = c.name;
    e.path = (c.path.empty() || c.path[0] != '/') ? def_path : c.path;

    // Domain and host-only flag (RFC 6265 section 5.3 steps 4 to 6).
    if (c.domain.empty()) {
      e.domain = host;
      e.host_only = true;
    } else if (isIP(host)) {
      // An IP host may only name itself, and such a cookie is host-only.
      if (host != c.domain) continue;
      e.domain = host;
      e.host_only = true;
    } else {
      std::string domain = c.domain;
      if (domain.starts_with('.')) domain.erase(0, 1);
      // Just one leading dot is forgiven: "..host.test" still starts with a dot after the erase,
      // and "." becomes empty.
      if (domain.empty() || domain[0] == '.' || domain.back() == '.') continue;
      if (!std::all_of(domain.begin(), domain.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        continue;
      }
      domain = base::ToLower(domain);
      // www.mycompany.com cannot set cookies for ourcompetitors.com.
      if (host != domain && !hasDotSuffix(host, domain)) continue;
      e.domain = domain;
      e.host_only = false;
    }

    // Max-Age takes precedence over Expires.
    bool remove = false;
    if (c.max_age < 0) {
      remove = true;
    } else if (c.max_age > 0) {
      e.expires = t.Add(base::Second * c.max_age);
      e.persistent = true;
    } else if (!c.expires.IsZero()) {
      // An expiry equal to the current time already counts as past, the same boundary that Cookies
      // applies.
      if (!c.expires.After(t)) {
        remove = true;
      } else {
        e.expires = c.expires;
        e.persistent = true;
      }
    }

    // These three parts identify a cookie. The host-only flag is not among them, so a domain
    // cookie replaces a host-only one when all three agree.
    const std::string id = e.domain + ";" + e.path + ";" + e.name;
    // This creates the submap even for a removal, hence the clean-up below. Once entries_ drops
    // the key the reference dangles, so the loop must move on at once.
    auto& submap = entries_[key];
    if (remove) {
      submap.erase(id);
      if (submap.empty()) entries_.erase(key);
      continue;
    }
    e.value = c.value;
    e.quoted = c.quoted;
    e.secure = c.secure;
    e.http_only = c.http_only;
    if (auto old = submap.find(id); old != submap.end()) {
      // A replaced cookie keeps its place in the sending order.
      e.creation = old->second.creation;
      e.seq = old->second.seq;
    } else {
      e.creation = t;
      // Cookies from one call share the creation time t, so the sort needs this number to keep
      // their order.
      e.seq = next_seq_++;
    }
    e.last_access = t;
    submap[id] = std::move(e);
  }
}

std::vector<Cookie> CookieJar::Cookies(const Url& u) {
  std::vector<Cookie> out;
  if (u.scheme != "http" && u.scheme != "https") return out;
  const std::string host = canonicalHost(u);
  if (host.empty()) return out;
  const std::string key = jarKey(host);
  const bool https = u.scheme == "https";
  const std::string path = u.path.empty() ? "/" : u.path;
  const base::Time t = now();

  // Pointers to std::map elements survive the erasure of others, and the lock is held until the
  // entries have been copied.
  std::vector<const Entry*> selected;
  std::lock_guard lock(mu_);
  auto sub = entries_.find(key);
  if (sub == entries_.end()) return out;
  auto& submap = sub->second;
  for (auto it = submap.begin(); it != submap.end();) {
    Entry& e = it->second;
    // The persistent flag must be tested first: a session cookie's zero expiry would otherwise
    // look long past.
    if (e.persistent && !e.expires.After(t)) {
      it = submap.erase(it);
      continue;
    }
    const bool domain_ok = e.domain == host || (!e.host_only && hasDotSuffix(host, e.domain));
    if (domain_ok && pathMatch(e.path, path) && (https || !e.secure)) {
      e.last_access = t;
      selected.push_back(&e);
    }
    ++it;
  }
  // RFC 6265 section 5.4 point 2: longer paths first, then earlier creation.
  std::sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->creation != b->creation) return a->creation < b->creation;
    return a->seq < b->seq;
  });
  for (const Entry* e : selected) {
    // Only what the header needs is copied; path, domain, expiry and flags keep their defaults in
    // the result.
    Cookie c;
    c.name = e->name;
    c.value = e->value;
    c.quoted = e->quoted;
    out.push_back(std::move(c));
  }
  // Expiry may have emptied the submap. This comes last because it ends the life of the submap
  // reference.
  if (submap.empty()) entries_.erase(sub);
  return out;
}

void CookieJar::SetCookiesFromHeaders(const Url& u, const Headers& response_headers) {
  std::vector<Cookie> cookies;
  for (const auto& line : response_headers.Values("Set-Cookie")) {
    // A line that fails to parse is skipped without affecting the others, which are stored in
    // header order.
    if (auto c = ParseSetCookie(line)) cookies.push_back(std::move(*c));
  }
  SetCookies(u, cookies);
}

std::string CookieJar::CookieHeader(const Url& u) {
  std::string out;
  for (const Cookie& c : Cookies(u)) {
    // String() yields at least "=", so an empty out means that nothing has been written yet.
    if (!out.empty()) out += "; ";
    out += c.String();
  }
  return out;
}

}  // namespace zelvor::net
