// HTTP cookies and an in-memory cookie jar with the rules of Go's net/http/cookiejar.
//
// The jar stores cookies from Set-Cookie answers and picks the ones to send with a request
// (RFC 6265): host-only and domain cookies, path matching with the default path, expiry by
// Expires and Max-Age (Max-Age <= 0 deletes), Secure cookies only over https. Like Go's jar
// without a public-suffix list, cookies are kept per registrable-looking domain (the last
// two labels of the host, or the IP address), so a "Domain=com" cookie set by a.com never
// reaches b.com. SameSite is ignored (there is no browsing context) and HttpOnly is kept but
// has no effect on an HTTP client. The jar's clock is injectable for expiry tests.
// CookieJar is thread-safe; Cookie is a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "net/http.h"
#include "net/url.h"

namespace zelvor::net {

struct Cookie {
  std::string name;
  std::string value;
  bool quoted = false;  // the value was sent in double quotes
  std::string path;
  std::string domain;
  base::Time expires;  // zero: none given (or unparsable)
  // 0: no Max-Age attribute; < 0: "Max-Age=0" or negative, delete now; > 0: seconds.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;

  // The "name=value" pair as a Cookie request header carries it.
  std::string String() const;
};

// Go's readSetCookies for one Set-Cookie header value; nullopt when the name or value is
// invalid. Unknown attributes are ignored.
std::optional<Cookie> ParseSetCookie(std::string_view line);

class CookieJar {
 public:
  using Clock = std::function<base::Time()>;

  // clock defaults to the program clock (timeutil::Now).
  explicit CookieJar(Clock clock = nullptr);
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Stores the cookies of an answer from u, dropping those whose Domain the host may not
  // set. Only http and https URLs take cookies.
  void SetCookies(const Url& u, const std::vector<Cookie>& cookies);
  // The cookies to send to u, longest path first, then oldest first. Expired entries are
  // removed as they are met.
  std::vector<Cookie> Cookies(const Url& u);

  // Parses and stores every Set-Cookie field of an answer's headers.
  void SetCookiesFromHeaders(const Url& u, const Headers& response_headers);
  // The value of the Cookie header for a request to u ("a=1; b=2"), "" when none applies.
  std::string CookieHeader(const Url& u);

 private:
  struct Entry {
    std::string name;
    std::string value;
    bool quoted = false;
    std::string domain;
    std::string path;
    bool secure = false;
    bool http_only = false;
    bool persistent = false;
    bool host_only = false;
    base::Time expires;
    base::Time creation;
    base::Time last_access;
    std::uint64_t seq = 0;
  };

  base::Time now() const;

  Clock clock_;
  std::mutex mu_;  // guards entries_ and next_seq_
  // Key (registrable-looking domain) -> entry id "domain;path;name" -> entry.
  std::map<std::string, std::map<std::string, Entry>> entries_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace zelvor::net
