#include "net/url.h"

#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zelvor::net {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Go's shouldEscape: whether c must be percent-encoded in the given part of a URL.
bool shouldEscape(char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if ((mode == Mode::kHost || mode == Mode::kZone) && isOneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (isOneOf(c, "-_.~")) return false;  // unreserved (RFC 3986 section 2.3)
  if (isOneOf(c, "$&+,/:;=?@")) {        // reserved (section 2.2)
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kPathSegment:
        return isOneOf(c, "/;,?");
      case Mode::kUserPassword:
        return isOneOf(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Mode::kFragment && isOneOf(c, "!()*")) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (shouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
      } else {
        const auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kUpperHex[b >> 4]);
        out.push_back(kUpperHex[b & 15]);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Error escapeError(std::string_view s) {
  return base::Errorf("invalid URL escape %s", base::Quote(s));
}

// Go's unescape, including its checks on host names.
base::Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Unexpected(escapeError(s.substr(i, 3)));
      }
      // Percent-encoding is only allowed for non-ASCII bytes in a host name (RFC 6874 zones
      // aside); "%25" stands for the zone separator.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Unexpected(escapeError(s.substr(i, 3)));
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(c, mode)) {
        return base::Unexpected(
            base::Errorf("invalid character %s in host name", base::Quote(s.substr(i, 1))));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Go's validEncoded: s only holds characters that may appear unescaped in the given part
// (RFC 3986 pchar, plus '[' and ']' which browsers leave alone).
bool validEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char c) {
    return isOneOf(c, "!$&'()*+,;=:@[]%") || !shouldEscape(c, mode);
  });
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Go's validUserinfo (RFC 3986 section 3.2.1).
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           isOneOf(c, "-._:~!$&'()*+,;=%@");
  });
}

bool containsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

struct Scheme {
  std::string_view scheme;
  std::string_view rest;
};

base::Result<Scheme> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Unexpected(base::NewError("missing protocol scheme"));
      return Scheme{raw.substr(0, i), raw.substr(i + 1)};
    }
    return Scheme{"", raw};
  }
  return Scheme{"", raw};
}

base::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto i = host.rfind(']');
    if (i == std::string_view::npos) {
      return base::Unexpected(base::NewError("missing ']' in host"));
    }
    const auto colon_port = host.substr(i + 1);
    if (!validOptionalPort(colon_port)) {
      return base::Unexpected(base::Errorf("invalid port %s after host", base::Quote(colon_port)));
    }
    // An IPv6 zone ("%25eth0") may hold any escaped text; unescape it on its own.
    const auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const auto i = host.rfind(':'); i != std::string_view::npos) {
    const auto colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) {
      return base::Unexpected(base::Errorf("invalid port %s after host", base::Quote(colon_port)));
    }
  }
  return unescape(host, Mode::kHost);
}

// Go's resolvePath: merges ref into base and removes dot segments (RFC 3986 5.2.2 - 5.2.4).
std::string resolvePath(std::string_view base_path, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base_path;
  } else if (ref[0] != '/') {
    const auto i = base_path.rfind('/');
    full = std::string(base_path.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

base::Error parseError(std::string_view raw, const base::Error& err) {
  return base::Errorf("parse %s: %w", base::Quote(RedactQuery(raw)), err);
}

}  // namespace

// ---- Userinfo ----

std::string Userinfo::String() const {
  std::string s = escape(username, Mode::kUserPassword);
  if (password_set) s += ":" + escape(password, Mode::kUserPassword);
  return s;
}

// ---- Values ----

Values::Values(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(pairs) {}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Values::Set(std::string_view key, std::string_view value) {
  auto it =
      std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
  if (it == pairs_.end()) {
    Add(key, value);
    return;
  }
  it->second = std::string(value);
  const auto pos = static_cast<size_t>(it - pairs_.begin());
  size_t out = pos + 1;
  for (size_t i = pos + 1; i < pairs_.size(); ++i) {
    if (pairs_[i].first == key) continue;
    if (out != i) pairs_[out] = std::move(pairs_[i]);
    ++out;
  }
  pairs_.resize(out);
}

void Values::Add(std::string_view key, std::string_view value) {
  pairs_.emplace_back(std::string(key), std::string(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(p->first);
    out.push_back('=');
    out += QueryEscape(p->second);
  }
  return out;
}

std::string Values::EncodeOrdered() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::string_view key = query;
    const auto amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      return base::Unexpected(base::NewError("invalid semicolon separator in query"));
    }
    if (key.empty()) continue;
    std::string_view value;
    if (const auto eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) return base::Unexpected(k.error());
    auto v = QueryUnescape(value);
    if (!v) return base::Unexpected(v.error());
    values.Add(*k, *v);
  }
  return values;
}

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
base::Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, Mode::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
base::Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, Mode::kPathSegment);
}

// ---- Url ----

base::Result<Url> Url::Parse(std::string_view raw) {
  std::string_view rest = raw;
  std::optional<std::string_view> frag;
  if (const auto hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
  }
  const std::string_view whole = rest;
  auto fail = [whole](const base::Error& e) { return base::Unexpected(parseError(whole, e)); };

  if (containsCTLByte(rest)) {
    return fail(base::NewError("net/url: invalid control character in URL"));
  }
  Url u;
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  auto sch = getScheme(rest);
  if (!sch) return fail(sch.error());
  u.scheme = base::ToLower(sch->scheme);
  rest = sch->rest;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      if (frag) {
        if (auto r = u.setFragment(*frag); !r) return base::Unexpected(parseError(raw, r.error()));
      }
      return u;
    }
    // Avoids confusion with a malformed scheme, like cache_object:foo/bar.
    const auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail(base::NewError("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host_part = authority;
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) host_part = authority.substr(at + 1);
    auto host = parseHost(host_part);
    if (!host) return fail(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return fail(base::NewError("net/url: invalid userinfo"));
      Userinfo ui;
      const auto colon = userinfo.find(':');
      auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!name) return fail(name.error());
      ui.username = std::move(*name);
      if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return fail(pass.error());
        ui.password = std::move(*pass);
        ui.password_set = true;
      }
      u.user = std::move(ui);
    }
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  if (auto r = u.setPath(rest); !r) return fail(r.error());
  if (frag) {
    if (auto r = u.setFragment(*frag); !r) return base::Unexpected(parseError(raw, r.error()));
  }
  return u;
}

base::Result<void> Url::setPath(std::string_view p) {
  auto path_or = unescape(p, Mode::kPath);
  if (!path_or) return base::Unexpected(path_or.error());
  path = std::move(*path_or);
  if (escape(path, Mode::kPath) == p) {
    raw_path.clear();
  } else {
    raw_path = std::string(p);
  }
  return {};
}

base::Result<void> Url::setFragment(std::string_view f) {
  auto frag_or = unescape(f, Mode::kFragment);
  if (!frag_or) return base::Unexpected(frag_or.error());
  fragment = std::move(*frag_or);
  if (escape(fragment, Mode::kFragment) == f) {
    raw_fragment.clear();
  } else {
    raw_fragment = std::string(f);
  }
  return {};
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (const auto colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  if (const auto colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
    auto p = unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Mode::kFragment)) {
    auto f = unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Mode::kFragment);
}

std::string Url::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf.push_back(':');
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->String();
          buf.push_back('@');
        }
        if (!host.empty()) buf += escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A first segment holding a colon would read as a scheme (RFC 3986 section 4.2).
      const auto segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf.push_back('?');
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string Url::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

Values Url::Query() const {
  Values values;
  std::string_view query = raw_query;
  while (!query.empty()) {
    std::string_view key = query;
    const auto amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (key.empty() || key.find(';') != std::string_view::npos) continue;
    std::string_view value;
    if (const auto eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (k && v) values.Add(*k, *v);
  }
  return values;
}

Url Url::ResolveReference(const Url& ref) const {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An absolute URL or a network-path reference: only its dot segments are resolved. The
    // path is already validly escaped, so setPath cannot fail.
    (void)url.setPath(resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  (void)url.setPath(resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

base::Result<Url> Url::ParseRef(std::string_view ref) const {
  auto r = Url::Parse(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

std::string RedactQuery(std::string_view url) {
  std::string_view s = url;
  if (const auto cut = s.find_first_of("?#"); cut != std::string_view::npos) {
    s = s.substr(0, cut);
  }
  std::string out(s);
  // Mask a password in "scheme://user:password@host".
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto auth_start = scheme_end + 3;
    auto auth_end = out.find('/', auth_start);
    if (auth_end == std::string::npos) auth_end = out.size();
    const auto at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_start) {
      const auto colon = out.find(':', auth_start);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  return out;
}

}  // namespace zelvor::net
