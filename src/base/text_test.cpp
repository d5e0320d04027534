#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/strconv.h"

namespace zelvor::base {
namespace text_test {

using Strings = std::vector<std::string>;

Regexp compile(std::string_view pattern) {
  auto re = Regexp::Compile(pattern);
  EXPECT_TRUE(re) << pattern << ": " << re.error().Text();
  return re ? *re : Regexp::MustCompile("^$");
}

TEST(RegexpTest, BadPatternsFailWithGoTexts) {
  struct Case {
    std::string pattern;
    std::string text;
  };
  const Case cases[] = {
      {"(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "error parsing regexp: unexpected ): `abc)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"(?P<n!>a)", "error parsing regexp: invalid named capture: `(?P<n!>`"},
      {"(?i", "error parsing regexp: invalid or unsupported Perl syntax: `(?i`"},
      // Perl's backtracking-only constructs have no linear-time form.
      {"(?=a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?=`"},
  };
  for (const Case& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error().Text(), c.text) << c.pattern;
  }
}

TEST(RegexpTest, MatchIsAnUnanchoredSearchInGoSyntax) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc\n", false},  // $ is the end of the text unless (?m)
      {"(?m)c$", "abc\n", true},
      {"a.c", "a\nc", false},
      {"(?s)a.c", "a\nc", true},
      {"(?i)BTC", "btcusdt", true},
      {R"re(\bUSD\b)re", "BTC-USD", true},
      {R"re(\bUSD\b)re", "BTCUSDT", false},
      {R"re(\d+)re", "no digits", false},
      {R"re(^\p{Greek}+$)re", "αβγ", true},
      {R"re(^[[:alpha:]]+$)re", "abc", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile(c.pattern).Match(c.text), c.match) << c.pattern << " on " << Quote(c.text);
  }
}

TEST(RegexpTest, FindSubmatchReturnsEveryGroup) {
  const Regexp re = compile(R"re((?P<base>[A-Z]+)[-/]?(?P<quote>USDT|USD)(?:_(\d+))?)re");
  EXPECT_EQ(re.NumSubexp(), 3);
  EXPECT_EQ(re.SubexpNames(), (Strings{"", "base", "quote", ""}));
  EXPECT_EQ(re.SubexpIndex("quote"), 2);
  EXPECT_EQ(re.SubexpIndex("nope"), -1);

  EXPECT_EQ(re.FindSubmatch("spot BTC/USDT_240628 x"),
            (Strings{"BTC/USDT_240628", "BTC", "USDT", "240628"}));
  // A group that did not take part is empty, as in Go.
  EXPECT_EQ(re.FindSubmatch("ETHUSD"), (Strings{"ETHUSD", "ETH", "USD", ""}));
  EXPECT_TRUE(re.FindSubmatch("nothing here").empty());
  EXPECT_EQ(re.Find("x ETH-USD y"), "ETH-USD");
  EXPECT_EQ(re.Find("none"), "");

  // An empty match is a match, with its groups.
  EXPECT_EQ(compile("(x*)").FindSubmatch("abc"), (Strings{"", ""}));
}

TEST(RegexpTest, FindAllFollowsGoOnEmptyMatches) {
  struct Case {
    std::string pattern;
    std::string text;
    int n;
    Strings want;
  };
  const Case cases[] = {
      {R"re(\d+)re", "a1b22c333", -1, {"1", "22", "333"}},
      {R"re(\d+)re", "a1b22c333", 2, {"1", "22"}},
      {R"re(\d+)re", "abc", -1, {}},
      // Go's regexp tests: an empty match right after a match is skipped.
      {"a*", "baaab", -1, {"", "aaa", ""}},
      {"x*", "abc", -1, {"", "", "", ""}},
      {"a|b|", "ab", -1, {"a", "b"}},
      // Later searches still see the text before them: ^ and \b keep their meaning.
      {"^a", "aaa", -1, {"a"}},
      {R"re(\bx)re", "xx x", -1, {"x", "x"}},
      // The search steps over whole runes, not bytes.
      {"", "é", -1, {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile(c.pattern).FindAll(c.text, c.n), c.want) << c.pattern << " on " << c.text;
  }
  EXPECT_EQ(compile(R"re((\w)=(\d))re").FindAllSubmatch("a=1, b=2"),
            (std::vector<Strings>{{"a=1", "a", "1"}, {"b=2", "b", "2"}}));
}

TEST(RegexpTest, ReplaceAllExpandsLikeGo) {
  struct Case {
    std::string pattern;
    std::string src;
    std::string repl;
    std::string want;
  };
  const Case cases[] = {
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},  // $1W names group "1W", which is absent
      {"a(x*)b", "-ab-axxb-", "$1", "--xx-"},
      {"a(?P<xs>x*)b", "-ab-axxb-", "<$xs>", "-<>-<xx>-"},
      {"a(?P<xs>x*)b", "-ab-axxb-", "<${xs}>", "-<>-<xx>-"},
      {"a(x*)b", "-ab-axxb-", "$$1", "-$1-$1-"},
      {"a(x*)b", "-ab-axxb-", "${1", "-${1-${1-"},  // malformed: the $ is literal
      {"a(x*)b", "-ab-axxb-", "$", "-$-$-"},
      {"a(x*)b", "-ab-axxb-", "$01", "---"},  // a leading zero is not a number
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"", "é", "-", "-é-"},
      {R"re((\w+)@(\w+))re", "bob@example", "$2 at $1", "example at bob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile(c.pattern).ReplaceAll(c.src, c.repl), c.want)
        << c.pattern << " " << c.src << " " << c.repl;
  }
  EXPECT_EQ(compile("a(x*)b").ReplaceAllLiteral("-ab-axxb-", "$1"), "-$1-$1-");
}

TEST(RegexpTest, CopiesShareOneProgramAcrossThreads) {
  const Regexp re = compile(R"re(^([A-Z]{2,10})(USDT|USD|EUR)$)re");
  const Regexp copy = re;
  EXPECT_EQ(copy.String(), re.String());
  std::vector<std::thread> threads;
  std::vector<int> matched(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const Regexp mine = copy;
      for (int i = 0; i < 2000; ++i) {
        auto m = mine.FindSubmatch(i % 2 == 0 ? "BTCUSDT" : "ETHEUR");
        if (m.size() == 3 && (m[2] == "USDT" || m[2] == "EUR")) ++matched[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(matched[t], 2000);
}

TEST(NFCTest, ComposesAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"BTCUSDT", "BTCUSDT"},
      {"e\xcc\x81", "\xc3\xa9"},         // e + U+0301 -> U+00E9
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // already composed
      {"A\xcc\x8a", "\xc3\x85"},         // A + ring -> U+00C5
      {"\xe2\x84\xab", "\xc3\x85"},      // ANGSTROM SIGN -> U+00C5
      {"\xef\xac\x81", "\xef\xac\x81"},  // the "fi" ligature is kept (NFC, not NFKC)
      {"\xed\x95\x9c", "\xed\x95\x9c"},  // Hangul syllable stays composed
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c"},  // conjoining jamo compose
      {"a\xffz", "a\xef\xbf\xbdz"},                              // invalid byte
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // truncated: one per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"e\xff\xcc\x81", "e\xef\xbf\xbd\xcc\x81"},                // the mark no longer follows the e
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NFC(c.in), c.want) << Quote(c.in);
  }
}

}  // namespace text_test
}  // namespace zelvor::base
