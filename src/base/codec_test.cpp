/*
 * Checks the codecs against fixed tables and by round trips. Base64 vectors are stored once, in
 * the standard padded form, and the other three forms are derived from them. Failures are compared
 * by exact offset or text, so a decoder that refuses the right input for the wrong reason still
 * fails. The UUID tests look at the layout, at the fixed bits and at whether ids differ or repeat
 * as they should.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/format.h"
#include "base/strconv.h"

namespace zelvor::base {
namespace codec_test {

// The lengths in the table cover zero, one and two bytes left over after the last group of three,
// which are the three ways an encoding can end.
struct Pair {
  std::string decoded;
  std::string encoded;  // standard alphabet, padded
};

// RFC 4648 section 10 and RFC 3548 examples, as in Go's own tests.
const Pair kPairs[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\x14\xfb\x9c\x03\xd9\x7e"), "FPucA9l+"},
    {std::string("\x14\xfb\x9c\x03\xd9"), "FPucA9k="},
    {std::string("\x14\xfb\x9c\x03"), "FPucAw=="},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
};

// The two alphabets differ only in these characters. The "+/+/" row is the one that would expose
// an encoder using the wrong alphabet.
std::string toURL(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// '=' is not in either alphabet, so only padding can be removed here.
std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Runs every pair through every form in both directions. The expected text is derived first and
// then serves as the decoder's input, so an encoder bug cannot hide a decoder bug.
TEST(Base64Test, EncodesAndDecodesInAllFourForms) {
  struct Form {
    const char* name;
    const base64::Encoding& enc;
    bool url;
    bool padded;
  };
  const Form forms[] = {{"std", base64::StdEncoding, false, true},
                        {"url", base64::URLEncoding, true, true},
                        {"raw std", base64::RawStdEncoding, false, false},
                        {"raw url", base64::RawURLEncoding, true, false}};
  for (const Form& f : forms) {
    for (const Pair& p : kPairs) {
      std::string want = p.encoded;
      if (f.url) want = toURL(want);
      if (!f.padded) want = unpadded(want);
      EXPECT_EQ(f.enc.EncodeToString(p.decoded), want) << f.name << " " << Quote(p.decoded);
      // The predicted length must match exactly, not just be large enough, because the encoder
      // allocates its output by it.
      EXPECT_EQ(f.enc.EncodedLen(p.decoded.size()), want.size()) << f.name;
      auto got = f.enc.DecodeString(want);
      ASSERT_TRUE(got) << f.name << " " << want << ": " << got.error().Text();
      EXPECT_EQ(*got, p.decoded) << f.name << " " << want;
    }
  }
}

// The same text can be valid or not depending on the encoding: "Zm9vYg" decodes without padding,
// while "Zg" is refused at 0 by the padded form. Offsets equal to the input's length, such as 3
// for "AA=", mean that the text ended too early.
TEST(Base64Test, RefusesCorruptInputWithGoOffsets) {
  struct Case {
    const base64::Encoding& enc;
    std::string input;
    int offset;  // -1: decodes
  };
  const Case cases[] = {
      // Go's TestDecodeCorrupt table (standard, padded).
      {base64::StdEncoding, "", -1},
      {base64::StdEncoding, "!!!!", 0},
      {base64::StdEncoding, "====", 0},
      {base64::StdEncoding, "x===", 1},
      {base64::StdEncoding, "=AAA", 0},
      {base64::StdEncoding, "A=AA", 1},
      {base64::StdEncoding, "AA=A", 2},
      {base64::StdEncoding, "AA==A", 4},
      {base64::StdEncoding, "AAA=AAAA", 4},
      {base64::StdEncoding, "AAAAA", 4},
      {base64::StdEncoding, "AAAAAA", 4},
      {base64::StdEncoding, "A=", 1},
      {base64::StdEncoding, "A==", 1},
      {base64::StdEncoding, "AA=", 3},
      {base64::StdEncoding, "AA==", -1},
      {base64::StdEncoding, "AAA=", -1},
      {base64::StdEncoding, "AAAA", -1},
      {base64::StdEncoding, "AAAAAA=", 7},
      {base64::StdEncoding, "YWJjZA=====", 8},
      {base64::StdEncoding, "A!\n", 1},
      {base64::StdEncoding, "A=\n", 1},
      // Line breaks, which Go skips, are refused wherever they are.
      {base64::StdEncoding, "\n", 0},
      {base64::StdEncoding, "AAAA\n", 4},
      {base64::StdEncoding, "AAA=\n", 4},
      {base64::StdEncoding, "c3VyZQ==\r\n", 8},
      {base64::StdEncoding, "c3Vy\nZQ==", 4},
      {base64::StdEncoding, "c3VyZQ=\n=", 6},
      // Non-zero unused bits (Go's Strict mode; its issue 15656).
      {base64::StdEncoding, "WvLTlMrX9NpYDQlEIFlnDB==", 22},
      {base64::StdEncoding, "WvLTlMrX9NpYDQlEIFlnDA==", -1},
      {base64::StdEncoding, "Zm9=", 3},
      {base64::StdEncoding, "Zh==", 2},
      {base64::RawStdEncoding, "Zh", 0},
      {base64::RawStdEncoding, "Zm9", 2},
      // Wrong alphabet.
      {base64::StdEncoding, "-_-_", 0},
      {base64::StdEncoding, "ab-_", 2},
      {base64::URLEncoding, "+/+/", 0},
      {base64::URLEncoding, "-_-_", -1},
      // Padding where none belongs, and missing where it must be.
      {base64::RawStdEncoding, "Zg==", 2},
      {base64::RawURLEncoding, "Zm8=", 3},
      {base64::StdEncoding, "Zg", 0},
      {base64::StdEncoding, "Zm8", 0},
      {base64::RawStdEncoding, "Z", 0},
      {base64::RawStdEncoding, "Zm9vY", 4},
      {base64::RawStdEncoding, "Zm9vYg", -1},
  };
  for (const Case& c : cases) {
    auto got = c.enc.DecodeString(c.input);
    // Negative offsets mark rows that must decode. They are left here, since the checks below need
    // an error to look at.
    if (c.offset < 0) {
      EXPECT_TRUE(got) << Quote(c.input) << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << Quote(c.input) << " decoded to " << Quote(*got);
    // The offset is read from the typed detail as well as from the message, so that both ways of
    // learning it stay in step.
    const auto* detail = As<base64::CorruptInputError>(got.error());
    ASSERT_NE(detail, nullptr) << Quote(c.input);
    EXPECT_EQ(detail->offset, c.offset) << Quote(c.input);
    EXPECT_EQ(got.error().Text(), Sprintf("illegal base64 data at input byte %d", c.offset));
  }
}

// The first round, with n at 0, holds all 256 byte values. Later rounds start further in and
// append up to four bytes, giving lengths such as 221 and 186, so that all three remainders of
// division by three occur.
TEST(Base64Test, DecodesEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const auto* enc : {&base64::StdEncoding, &base64::URLEncoding, &base64::RawStdEncoding,
                          &base64::RawURLEncoding}) {
    for (std::size_t n = 0; n <= all.size(); n += 37) {
      const std::string src = all.substr(n) + all.substr(0, n % 5);
      auto back = enc->DecodeString(enc->EncodeToString(src));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, src);
    }
  }
}

TEST(HexTest, EncodesLowerAndDecodesBothCases) {
  EXPECT_EQ(hex::EncodeToString(""), "");
  // The length is given explicitly because the data starts with a zero byte, at which a plain
  // literal would be cut off.
  EXPECT_EQ(hex::EncodeToString(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case ok[] = {{"", ""},
                     {"0001abff", std::string("\x00\x01\xab\xff", 4)},
                     {"0001ABFF", std::string("\x00\x01\xab\xff", 4)},
                     {"aBcD", "\xab\xcd"}};
  for (const Case& c : ok) {
    auto got = hex::DecodeString(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// "\xc3\xa9" is a single character in UTF-8, but the decoder works byte by byte and must name 0xC3
// alone. 0x0A and 0xAD are not printable, so their messages end after the code point.
TEST(HexTest, RefusesOddLengthAndBadBytesWithGoTexts) {
  struct Case {
    std::string in;
    std::string text;
  };
  const Case cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      // A bad byte is reported before an odd length, as Go does.
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"\xadz", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const Case& c : cases) {
    auto got = hex::DecodeString(c.in);
    ASSERT_FALSE(got) << Quote(c.in);
    EXPECT_EQ(got.error().Text(), c.text) << Quote(c.in);
  }
  // An odd length is a fixed error value and is matched with Is; a bad byte carries data and is
  // fetched with As.
  EXPECT_TRUE(Is(hex::DecodeString("abc").error(), hex::ErrLength));
  // The result is kept in a variable so that the error is still alive while the pointer into it is
  // used.
  const auto failed = hex::DecodeString("0g");
  const auto* bad = As<hex::InvalidByteError>(failed.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->byte, 'g');
}

// Looks at the text character by character: four hyphens, otherwise lower-case hex digits. The
// version and variant must hold in each of the 64 draws, since a single random id could match them
// by chance.
TEST(UUIDTest, IsVersionFourTextFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id) << id.error().Text();
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u) << s;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-') << s;
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4') << "version nibble: " << s;
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b')
        << "variant bits 10: " << s;
    seen.insert(s);
  }
  // A set drops duplicates, so 64 entries mean that no id came twice. With 122 random bits in
  // each, a repeat would point to a broken source rather than to bad luck.
  EXPECT_EQ(seen.size(), 64u);
}

// The two names differ only in their last part, so the id must depend on the whole name. The
// version digit is 8 here, which sets these ids apart from random ones.
TEST(UUIDTest, NameBasedIsTheSameForTheSameNameOnly) {
  const std::string a = NameUUID("close|alpha|BTCUSDT|long");
  EXPECT_EQ(a, NameUUID("close|alpha|BTCUSDT|long"));
  EXPECT_NE(a, NameUUID("close|alpha|BTCUSDT|short"));
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '8') << "version nibble: " << a;
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b') << a;
}

}  // namespace codec_test
}  // namespace zelvor::base
