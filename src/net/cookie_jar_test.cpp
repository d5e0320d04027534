/*
 * Checks the jar mostly through the Cookie header text it produces, with one direct test of the
 * Set-Cookie parser and one run on several threads. The fixture owns the time and its jar reads it
 * through a lambda, so a test moves the clock by assigning now_. The table test builds a new jar
 * for each case; the other fixture tests share jar_ across their steps, so there the order of
 * calls matters.
 */
#include "net/cookie_jar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"

namespace zelvor::net {
namespace cookie_jar_test {

Url mustParse(const std::string& s) {
  auto u = Url::Parse(s);
  EXPECT_TRUE(u.has_value()) << s;
  // ASSERT_TRUE needs a void function, so a bad URL is reported above and the test goes on with an
  // empty Url.
  return u.value_or(Url());
}

struct Query {
  std::string url;
  std::string want;  // the Cookie header
};

struct JarCase {
  std::string name;
  std::string from;                     // the URL that answered
  std::vector<std::string> set_cookie;  // its Set-Cookie fields
  std::vector<Query> queries;
};

class JarTest : public ::testing::Test {
 protected:
  base::Time now_ = base::Time::Date(2024, 5, 1, 10, 0, 0);
  // Capturing this rather than the time lets the jar see each change of now_ at its next call.
  CookieJar jar_{[this] { return now_; }};

  void set(const std::string& url, const std::vector<std::string>& lines) {
    Headers h;
    for (const auto& l : lines) h.Add("Set-Cookie", l);
    jar_.SetCookiesFromHeaders(mustParse(url), h);
  }
  std::string header(const std::string& url) { return jar_.CookieHeader(mustParse(url)); }
};

TEST_F(JarTest, StorageRulesTable) {
  // In the default-path case "/dir/page" gives "/dir", which "a" and the relative "d" both
  // receive. For "/dir/sub/x" the path lengths are 8 for c, 4 for a and d, and 1 for b, hence the
  // order c, a, d, b; a precedes d because it was stored first.
  const JarCase cases[] = {
      {"host-only cookie stays on its host",
       "http://www.host.test/",
       {"a=1"},
       {{"http://www.host.test", "a=1"},
        {"http://other.host.test", ""},
        {"http://host.test", ""},
        {"https://www.host.test/any/path", "a=1"}}},
      {"domain cookie reaches subdomains",
       "http://www.host.test/",
       {"a=1; domain=host.test", "b=2; domain=.host.test"},
       {{"http://host.test", "a=1; b=2"},
        {"http://www.host.test", "a=1; b=2"},
        {"http://deep.www.host.test", "a=1; b=2"},
        {"http://nothost.test", ""}}},
      {"domain not matching the host is refused",
       "http://www.host.test/",
       {"a=1; domain=other.test", "b=2; domain=www.host.test.evil", "c=3; domain=..host.test"},
       {{"http://www.host.test", ""}, {"http://other.test", ""}}},
      {"a top-level domain cookie never leaves its host's registrable domain",
       "http://www.host.test/",
       {"a=1; domain=test"},
       {{"http://www.host.test", "a=1"}, {"http://www.other.test", ""}}},
      {"IP hosts only take host-only cookies",
       "http://127.0.0.1/",
       {"a=1", "b=2; domain=127.0.0.1", "c=3; domain=0.0.1"},
       {{"http://127.0.0.1:8080/", "a=1; b=2"}, {"http://127.0.0.2/", ""}}},
      {"default path is the folder of the request path",
       "http://h.test/dir/page",
       {"a=1", "b=2; path=/", "c=3; path=/dir/sub", "d=4; path=relative"},
       {{"http://h.test/dir", "a=1; d=4; b=2"},
        {"http://h.test/dir/x", "a=1; d=4; b=2"},
        {"http://h.test/dir/sub/x", "c=3; a=1; d=4; b=2"},
        {"http://h.test/directory", "b=2"},
        {"http://h.test/", "b=2"}}},
      {"secure cookies only over https",
       "https://h.test/",
       {"s=1; Secure", "p=2; HttpOnly; SameSite=Strict"},
       {{"https://h.test/", "s=1; p=2"}, {"http://h.test/", "p=2"}}},
      {"Max-Age zero or negative, and past Expires, delete or refuse",
       "http://h.test/",
       {"a=1", "b=2", "c=3", "a=1; max-age=0", "b=2; max-age=-5",
        "c=3; expires=Thu, 01 Jan 1970 00:00:00 GMT", "d=4; expires=Wed, 01 May 2024 09:00:00 GMT"},
       {{"http://h.test/", ""}}},
      {"invalid names and values are ignored",
       "http://h.test/",
       {"bad name=1", "=2", "q=\"quoted\"", "v=a\\b", "noequals"},
       {{"http://h.test/", "q=\"quoted\""}}},
      {"non-http schemes take no cookies", "ftp://h.test/", {"a=1"}, {{"http://h.test/", ""}}},
  };
  for (const auto& c : cases) {
    // Several cases query the same URL, so the URL printed on a failure would not tell which case
    // broke.
    SCOPED_TRACE(c.name);
    // No case moves the clock from 10:00, so the cookie dated 09:00 the same day arrives already
    // expired.
    CookieJar jar([this] { return now_; });
    Headers h;
    for (const auto& l : c.set_cookie) h.Add("Set-Cookie", l);
    jar.SetCookiesFromHeaders(mustParse(c.from), h);
    for (const auto& q : c.queries) {
      EXPECT_EQ(jar.CookieHeader(mustParse(q.url)), q.want) << q.url;
    }
  }
}

TEST_F(JarTest, ExpiryFollowsTheClock) {
  set("http://h.test/",
      {"session=s", "short=1; Max-Age=60", "dated=2; Expires=Wed, 01 May 2024 11:00:00 GMT",
       "both=3; Max-Age=10; Expires=Wed, 01 May 2024 12:00:00 GMT"});
  // All four share path and creation time, so the order they were stored in decides.
  EXPECT_EQ(header("http://h.test/"), "session=s; short=1; dated=2; both=3");
  now_ = now_.Add(base::Second * 10);  // Max-Age wins over Expires
  EXPECT_EQ(header("http://h.test/"), "session=s; short=1; dated=2");
  // Now 60 seconds after the start, exactly the end of Max-Age=60; reaching the limit is enough to
  // expire.
  now_ = now_.Add(base::Second * 50);
  EXPECT_EQ(header("http://h.test/"), "session=s; dated=2");
  // This equals the Expires of "dated", so it goes too, while the session cookie has no expiry to
  // reach.
  now_ = base::Time::Date(2024, 5, 1, 11, 0, 0);
  EXPECT_EQ(header("http://h.test/"), "session=s");
}

TEST_F(JarTest, ReplacingKeepsCreationOrder) {
  set("http://h.test/", {"a=1"});
  // The step gives a and b different creation times, so the sort decides by time and not by the
  // sequence number.
  now_ = now_.Add(base::Second);
  set("http://h.test/", {"b=2"});
  now_ = now_.Add(base::Second);
  set("http://h.test/", {"a=changed"});  // keeps a's original creation time
  // Had the replacement taken a new creation time and sequence number, a would come after b.
  EXPECT_EQ(header("http://h.test/"), "a=changed; b=2");
  // The same name on another path is another cookie.
  set("http://h.test/", {"a=deep; Path=/x"});
  // The path "/x" is longer than "/", so the newest cookie still comes first.
  EXPECT_EQ(header("http://h.test/x"), "a=deep; a=changed; b=2");
}

TEST(CookieTest, ParseSetCookieAttributes) {
  auto c = ParseSetCookie(
      " id=\"a b\" ; Path=/api; Domain=.Venue.test; Max-Age=3600; Secure; HttpOnly;"
      " Expires=Wed, 21 Oct 2015 07:28:00 GMT; Unknown=x");
  // Stops the test here, because the checks below dereference the optional.
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "id");
  EXPECT_EQ(c->value, "a b");
  EXPECT_TRUE(c->quoted);
  EXPECT_EQ(c->path, "/api");
  // The parser keeps the domain as written; SetCookies later strips the dot and lowers the case.
  EXPECT_EQ(c->domain, ".Venue.test");
  EXPECT_EQ(c->max_age, 3600);
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->expires, base::Time::Date(2015, 10, 21, 7, 28, 0));
  // The quotes removed while parsing come back, as the quoted flag was kept.
  EXPECT_EQ(c->String(), "id=\"a b\"");
  // The dashes in the date make the first layout fail, so this exercises the second one.
  auto old_form = ParseSetCookie("x=1; expires=Wed, 21-Oct-2015 07:28:00 GMT; max-age=07");
  ASSERT_TRUE(old_form.has_value());
  EXPECT_EQ(old_form->expires, base::Time::Date(2015, 10, 21, 7, 28, 0));
  EXPECT_EQ(old_form->max_age, 0);  // a leading zero makes Go ignore it
}

TEST(CookieJarTest, ConcurrentUse) {
  CookieJar jar;
  const auto u = Url::Parse("https://h.test/").value();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop changes t while threads run, so it is captured by value; the rest may be references
    // because the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      std::string name = "c";
      name += std::to_string(t);
      const std::string pair_prefix = name + "=";
      for (int i = 0; i < 500; ++i) {
        Cookie c;
        c.name = name;
        c.value = std::to_string(i);
        jar.SetCookies(u, {c});
        // Each thread alone writes its own name and the cookie has no expiry, so it must be found
        // right after the store, whatever the other threads do.
        if (!base::Contains(jar.CookieHeader(u), pair_prefix)) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // The 4 * 500 = 2000 stores replace one another by name, which leaves one entry per thread.
  EXPECT_EQ(jar.Cookies(u).size(), 4u);
}

}  // namespace cookie_jar_test
}  // namespace zelvor::net
