#include "net/url.h"

#include <gtest/gtest.h>

namespace zelvor::net {
namespace url_test {

struct ParseCase {
  std::string in;
  std::string scheme, user, host, path, raw_path, raw_query, fragment;
  std::string string;  // String() of the parsed value
};

TEST(UrlTest, ParseFieldsAndRoundTrip) {
  // Expected values as Go's url.Parse gives them.
  const ParseCase cases[] = {
      {"http://www.example.com/", "http", "", "www.example.com", "/", "", "", "",
       "http://www.example.com/"},
      {"https://api.venue.io/v1/order?symbol=BTCUSDT&signature=abc", "https", "", "api.venue.io",
       "/v1/order", "", "symbol=BTCUSDT&signature=abc", "",
       "https://api.venue.io/v1/order?symbol=BTCUSDT&signature=abc"},
      {"http://user:p%40ss@host:8080/a%2Fb/c?q#frag%20x", "http", "user:p%40ss", "host:8080",
       "/a/b/c", "/a%2Fb/c", "q", "frag x", "http://user:p%40ss@host:8080/a%2Fb/c?q#frag%20x"},
      {"http://[::1]:9/x y", "http", "", "[::1]:9", "/x y", "/x y", "", "", "http://[::1]:9/x%20y"},
      {"HTTP://h/p?", "http", "", "h", "/p", "", "", "", "http://h/p?"},
      {"mailto:a@b.c", "mailto", "", "", "", "", "", "", "mailto:a@b.c"},
      {"/relative/path?x=1", "", "", "", "/relative/path", "", "x=1", "", "/relative/path?x=1"},
      {"//other.host/p", "", "", "other.host", "/p", "", "", "", "//other.host/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user ? u->user->String() : "", c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.string);
  }
}

TEST(UrlTest, ParseFailuresReadAsGoAndHideTheQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://host:80a/", R"(parse "http://host:80a/": invalid port ":80a" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/%zz?key=secret", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", ""},  // a scheme "a" with an opaque part: valid
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = Url::Parse(in);
    if (want.empty()) {
      EXPECT_TRUE(u.has_value());
      continue;
    }
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), want);
  }
}

TEST(UrlTest, HostnamePortAndRequestURI) {
  auto u = Url::Parse("https://[fe80::1]:8443/a%2Fb?x=1&y=%20");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Hostname(), "fe80::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RequestURI(), "/a%2Fb?x=1&y=%20");
  auto bare = Url::Parse("http://example.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Hostname(), "example.com");
  EXPECT_EQ(bare->Port(), "");
  EXPECT_EQ(bare->RequestURI(), "/");
}

TEST(UrlTest, ResolveReferenceFollowsRfc3986) {
  // RFC 3986 section 5.4 examples, as Go's ResolveReference answers them.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other.example/x?sig=1", "https://other.example/x?sig=1"},
  };
  auto b = Url::Parse(base);
  ASSERT_TRUE(b.has_value());
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = b->ParseRef(ref);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->String(), want);
  }
}

TEST(UrlTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é+"), "a+b%26c%3Dd%2F%C3%A9%2B");
  EXPECT_EQ(PathEscape("a b/c+d"), "a%20b%2Fc+d");
  EXPECT_EQ(QueryUnescape("a+b%26").value(), "a b&");
  EXPECT_EQ(PathUnescape("a+b%2F").value(), "a+b/");
  auto bad = QueryUnescape("100%");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(invalid URL escape "%")");
  EXPECT_FALSE(QueryUnescape("%g1").has_value());
}

TEST(UrlTest, ValuesEncodeSortedAndInOrder) {
  Values v;
  v.Add("timestamp", "1700000000000");
  v.Add("symbol", "BTC USDT");
  v.Add("side", "BUY");
  v.Add("symbol", "ETH");
  EXPECT_EQ(v.Encode(), "side=BUY&symbol=BTC+USDT&symbol=ETH&timestamp=1700000000000");
  EXPECT_EQ(v.EncodeOrdered(), "timestamp=1700000000000&symbol=BTC+USDT&side=BUY&symbol=ETH");
  v.Set("symbol", "SOL");  // replaces both, keeps the first position
  EXPECT_EQ(v.EncodeOrdered(), "timestamp=1700000000000&symbol=SOL&side=BUY");
  v.Del("side");
  EXPECT_FALSE(v.Has("side"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(UrlTest, ParseQuery) {
  auto v = ParseQuery("b=2&a=1&a=x+y&&c&d=%41");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->GetAll("a"), (std::vector<std::string>{"1", "x y"}));
  EXPECT_TRUE(v->Has("c"));
  EXPECT_EQ(v->Get("d"), "A");
  EXPECT_EQ(v->Encode(), "a=1&a=x+y&b=2&c=&d=A");
  auto semi = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(semi.error().Text(), "invalid semicolon separator in query");
}

TEST(UrlTest, RedactQuery) {
  EXPECT_EQ(RedactQuery("https://api.x.com/v1/order?apiKey=k&signature=s"),
            "https://api.x.com/v1/order");
  EXPECT_EQ(RedactQuery("https://h/p#frag?x"), "https://h/p");
  EXPECT_EQ(RedactQuery("https://user:secret@h:1/p?x"), "https://user:***@h:1/p");
  EXPECT_EQ(RedactQuery("https://user@h/p"), "https://user@h/p");
  EXPECT_EQ(RedactQuery("not a url?key=1"), "not a url");
}

}  // namespace url_test
}  // namespace zelvor::net
