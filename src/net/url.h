// URLs and query strings with the semantics of Go's net/url.
//
// Venue request signatures are computed over the exact bytes of a query string or path, so
// escaping, the sort order of Values::Encode and the resolution of redirect targets follow
// Go's rules byte for byte. RedactQuery removes the part of a URL that may carry a
// signature or an API key before the URL reaches an error text or a log line.
// All types are plain values; the functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelvor::net {

// Go's url.Userinfo: a user name and an optional password, kept unescaped.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // The escaped "user:password" form.
  std::string String() const;
};

// A query string's keys and values. Keeps every pair in the order it was added, so that it
// can be encoded either sorted by key (Go's Encode, which most venues sign) or in insertion
// order (for APIs that sign the parameters in the order they were sent).
class Values {
 public:
  Values() = default;
  Values(std::initializer_list<std::pair<std::string, std::string>> pairs);

  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with one; keeps the key's first position when it existed.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

  // Go's Values.Encode: "a=1&b=x+y", keys sorted bytewise, a key's values in added order.
  std::string Encode() const;
  // As Encode, but every pair in the order it was added.
  std::string EncodeOrdered() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Go's url.ParseQuery: fails on the first bad escape or a ';' separator.
base::Result<Values> ParseQuery(std::string_view query);

// Go's QueryEscape / QueryUnescape: space is '+'.
std::string QueryEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
// Go's PathEscape / PathUnescape: for one path segment ('/' is escaped, '+' is kept).
std::string PathEscape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// A parsed URL, with Go's url.URL fields and meaning. Path and Fragment are unescaped;
// RawPath and RawFragment keep the original encoding when it differs from the default one.
class Url {
 public:
  // Go's url.Parse. Failures read `parse "<url>": <reason>`, with the URL's query string
  // and fragment left out of the text.
  static base::Result<Url> Parse(std::string_view raw);

  std::string scheme;  // lower case
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;  // "host" or "host:port" ("[::1]:80" for IPv6)
  std::string path;
  std::string raw_path;
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The host without port or IPv6 brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Go's URL.String.
  std::string String() const;
  // The path and query sent on the request line: "/a/b?x=1".
  std::string RequestURI() const;
  // The raw query parsed, bad pairs dropped (Go's URL.Query).
  Values Query() const;
  // Go's ResolveReference (RFC 3986 section 5.2): ref resolved against this URL.
  Url ResolveReference(const Url& ref) const;
  // Go's URL.Parse: ref parsed, then resolved against this URL (a redirect's Location).
  base::Result<Url> ParseRef(std::string_view ref) const;

 private:
  base::Result<void> setPath(std::string_view p);
  base::Result<void> setFragment(std::string_view f);
};

// The URL text without its query string and fragment, and with any password masked as
// "***": the form of a URL that may appear in failure texts and logs. Works on text that
// does not parse, too.
std::string RedactQuery(std::string_view url);

}  // namespace zelvor::net
