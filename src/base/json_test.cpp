/*
 * Checks a JSON library by comparing exact text: records, maps, vectors, scalars and document
 * trees are encoded, decoded, indented and rejected, and the expected output or error message is
 * spelled out in full. Each record lists its members in a compile-time table, either as a static
 * kJsonFields tuple or through a JsonFields function, and the library's templates walk that table
 * in both directions. The tests share these record types but no mutable state, so they can run in
 * any order. Go's encoding rules are the yardstick throughout, so a changed byte in the output
 * counts as a changed contract.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strconv.h"

namespace zelvor::base {
namespace json_test {

namespace json = zelvor::base::json;

// A small aggregate reused as a member, a map value and an optional. The expected strings rely on
// table order, name before n, so reordering the table changes the output of several tests.
struct Inner {
  std::string name;
  std::int64_t n = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &Inner::name), json::Field("n", &Inner::n));
};

// A record whose table lives outside it.
struct Fill {
  std::string id;
  double qty = 0;
};
// Tag<Fill> has Fill as a template argument, so argument-dependent lookup can reach this function
// as long as it stays in Fill's namespace. This is the way to describe a type that cannot carry a
// kJsonFields member itself.
constexpr auto JsonFields(json::Tag<Fill>) {
  return std::make_tuple(json::Field("id", &Fill::id), json::Field("qty", &Fill::qty));
}

// oi and oi_omit have the same type and differ just in kOmitEmpty, so one empty state shows both
// outcomes: a written null and a missing key.
struct Plain {
  std::int64_t i = 0;
  std::optional<std::int64_t> oi;
  std::optional<std::int64_t> oi_omit;
  std::string s;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("i", &Plain::i), json::Field("oi", &Plain::oi),
      json::Field("oi_omit", &Plain::oi_omit, json::kOmitEmpty), json::Field("s", &Plain::s));
};

TEST(JsonTest, AbsentNullAndZero) {
  // Seeds the record with non-default values first. Otherwise a member that was left alone could
  // not be told from one that was reset to its default.
  auto decode = [](std::string_view text) {
    Plain p;
    p.i = 5;
    p.oi = 7;
    p.s = "keep";
    EXPECT_TRUE(json::UnmarshalInto(text, p).has_value()) << text;
    return p;
  };
  Plain absent = decode("{}");
  EXPECT_EQ(absent.i, 5);
  EXPECT_EQ(absent.oi, 7);
  EXPECT_EQ(absent.s, "keep");

  Plain null = decode(R"({"i":null,"oi":null,"s":null})");
  EXPECT_EQ(null.i, 5) << "null leaves a plain member unchanged";
  EXPECT_EQ(null.oi, std::nullopt) << "null resets an optional";
  EXPECT_EQ(null.s, "keep");

  // Explicit zero values are real input: they must overwrite 5, 7 and "keep", unlike an absent
  // key.
  Plain zero = decode(R"({"i":0,"oi":0,"s":""})");
  EXPECT_EQ(zero.i, 0);
  EXPECT_EQ(zero.oi, 0);
  EXPECT_EQ(zero.s, "");

  Plain p;
  // In a default record oi is written as null while oi_omit vanishes, because an empty optional
  // counts as empty only where the table asks for omission.
  EXPECT_EQ(json::Marshal(p).value(), R"({"i":0,"oi":null,"s":""})");
  p.oi = 0;
  p.oi_omit = 0;  // an optional holding zero is written, like a Go pointer to 0
  EXPECT_EQ(json::Marshal(p).value(), R"({"i":0,"oi":0,"oi_omit":0,"s":""})");
}

// The underlying type is a character-sized integer, yet the value must be written as a number:
// kSell gives 2, not a control character.
enum class Side : std::int8_t { kNone = 0, kBuy = 1, kSell = 2 };

// Puts kOmitEmpty on members of many kinds at once. Whatever still appears in the output of a
// default-constructed object is a kind that has no empty form.
struct Everything {
  bool b = false;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::string s;
  Side side = Side::kNone;
  Time t;
  Duration dur;
  Rat rat;
  json::Number num;
  json::RawMessage raw;
  json::Value val;
  std::optional<std::string> os;
  std::vector<int> v;
  std::map<std::string, int> m;
  Inner rec;
  std::optional<Inner> orec;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("b", &Everything::b, json::kOmitEmpty),
                      json::Field("i32", &Everything::i32, json::kOmitEmpty),
                      json::Field("u64", &Everything::u64, json::kOmitEmpty),
                      json::Field("d", &Everything::d, json::kOmitEmpty),
                      json::Field("f", &Everything::f, json::kOmitEmpty),
                      json::Field("s", &Everything::s, json::kOmitEmpty),
                      json::Field("side", &Everything::side, json::kOmitEmpty),
                      json::Field("t", &Everything::t, json::kOmitEmpty),
                      json::Field("dur", &Everything::dur, json::kOmitEmpty),
                      json::Field("rat", &Everything::rat, json::kOmitEmpty),
                      json::Field("num", &Everything::num, json::kOmitEmpty),
                      json::Field("raw", &Everything::raw, json::kOmitEmpty),
                      json::Field("val", &Everything::val, json::kOmitEmpty),
                      json::Field("os", &Everything::os, json::kOmitEmpty),
                      json::Field("v", &Everything::v, json::kOmitEmpty),
                      json::Field("m", &Everything::m, json::kOmitEmpty),
                      json::Field("rec", &Everything::rec, json::kOmitEmpty),
                      json::Field("orec", &Everything::orec, json::kOmitEmpty));
};

// Encodes the default record, then fills the members that were left out and expects them to appear
// in table order. The resulting text is decoded and encoded again, which must reproduce it
// exactly.
TEST(JsonTest, OmitEmptyForEachKind) {
  Everything e;
  // Go never omits a struct or a time; Rat is a struct-like value too.
  EXPECT_EQ(json::Marshal(e).value(),
            R"({"t":"0001-01-01T00:00:00Z","rat":"0","rec":{"name":"","n":0}})");

  e.b = true;
  e.i32 = -3;
  // The largest uint64, 2^64 - 1. A detour through double or int64 would change its digits.
  e.u64 = 18446744073709551615ull;
  e.d = 0.25;
  // Must come out as 0.1. Widening the float to double before formatting would give
  // 0.10000000149011612.
  e.f = 0.1f;
  e.s = "x";
  e.side = Side::kSell;
  // The last argument is nanoseconds. 120000000 is written as .12 because trailing zeros of the
  // fraction are dropped.
  e.t = Time::Date(2024, 3, 5, 14, 7, 9, 120000000);
  // Durations are written as integer nanoseconds: 1500 ms becomes 1500000000.
  e.dur = 1500 * Millisecond;
  // A Rat holds a value, not its spelling, so the trailing zero is lost and "-12.5" is written, as
  // a JSON string.
  e.rat = Rat::Parse("-12.50").value();
  e.num = json::Number("1e3");
  e.raw = json::RawMessage(R"( [1, {"a" : "<"}] )");
  // z is set before a and must stay first, since a tree is written in insertion order and not
  // sorted.
  e.val = json::Value::Object().Set("z", 1).Set("a", true);
  // The optional holds a value, so the key is written even though that value is an empty string.
  e.os = "";
  e.v = {1, 2};
  e.m = {{"k", 1}};
  // A present optional record is written in full even if its members are all at their defaults;
  // presence alone decides.
  e.orec = Inner{};
  const std::string want =
      R"({"b":true,"i32":-3,"u64":18446744073709551615,"d":0.25,"f":0.1,"s":"x","side":2,)"
      R"("t":"2024-03-05T14:07:09.12Z","dur":1500000000,"rat":"-12.5","num":1e3,)"
      R"("raw":[1,{"a":"\u003c"}],"val":{"z":1,"a":true},"os":"","v":[1,2],"m":{"k":1},)"
      R"("rec":{"name":"","n":0},"orec":{"name":"","n":0}})";
  EXPECT_EQ(json::Marshal(e).value(), want);

  // And back: every kind decodes to what was written.
  Everything back = json::Unmarshal<Everything>(want).value();
  // Comparing the re-encoded text covers all members at once, including those with no check of
  // their own below.
  EXPECT_EQ(json::Marshal(back).value(), want);
  EXPECT_EQ(back.t, e.t);
  EXPECT_EQ(back.rat, e.rat);
  // The raw member holds the escape sequence as it stood in the input. It is not turned back into
  // '<', so back.raw and e.raw differ in text although both encode alike.
  EXPECT_EQ(back.raw.Text(), R"([1,{"a":"\u003c"}])");
  EXPECT_EQ(back.side, Side::kSell);
}

// Each member uses kString, which wraps the encoded value in a JSON string. For s, already a
// string, this means encoding twice.
struct Quoted {
  std::int64_t i = 0;
  bool b = false;
  double d = 0;
  std::string s;
  std::optional<std::uint32_t> ou;
  json::Number num;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("i", &Quoted::i, json::kString), json::Field("b", &Quoted::b, json::kString),
      json::Field("d", &Quoted::d, json::kString), json::Field("s", &Quoted::s, json::kString),
      json::Field("ou", &Quoted::ou, json::kString),
      json::Field("num", &Quoted::num, json::kString));
};

TEST(JsonTest, StringOption) {
  Quoted q{-12, true, 1.5, "a\"<", 7, json::Number("0.10")};
  const std::string want =
      R"({"i":"-12","b":"true","d":"1.5","s":"\"a\\\"\\u003c\"","ou":"7","num":"0.10"})";
  EXPECT_EQ(json::Marshal(q).value(), want);
  Quoted back = json::Unmarshal<Quoted>(want).value();
  EXPECT_EQ(back.i, -12);
  EXPECT_TRUE(back.b);
  EXPECT_EQ(back.d, 1.5);
  EXPECT_EQ(back.s, "a\"<");
  EXPECT_EQ(back.ou, 7u);
  EXPECT_EQ(back.num.Text(), "0.10");

  q.ou.reset();
  // An empty optional is written as a bare null. The kString option does not put quotes around it.
  EXPECT_NE(json::Marshal(q).value().find(R"("ou":null)"), std::string::npos);
  // Null is likewise accepted without quotes when reading, both for an optional and for a plain
  // number.
  Quoted n = json::Unmarshal<Quoted>(R"({"ou":null,"i":null})").value();
  EXPECT_EQ(n.ou, std::nullopt);

  struct Case {
    std::string_view in, err;
  };
  // The cases in order: a value without the outer quotes, content that is no number, a fraction
  // for an integer, string content that lacks its own inner quotes, and content of the wrong kind.
  // The message quotes the outer string as it was received.
  const Case bad[] = {
      {R"({"i":12})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal unquoted value into "i" of type int64)"},
      {R"({"i":"abc"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into "i" of type int64)"},
      {R"({"i":"1.5"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "1.5" into "i" of type int64)"},
      {R"({"s":"plain"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "plain" into "s" of type string)"},
      {R"({"b":"[true]"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "[true]" into "b" of type bool)"},
  };
  for (const Case& c : bad) {
    Result<Quoted> r = json::Unmarshal<Quoted>(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// Number keeps the digits as text while uid is converted to a real integer, so the same literal
// can be tested both ways.
struct Ids {
  json::Number price;
  json::Number id;
  std::uint64_t uid = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("price", &Ids::price), json::Field("id", &Ids::id),
                      json::Field("uid", &Ids::uid));
};

TEST(JsonTest, NumbersKeepTheirText) {
  // The price has 20 decimals, more than a double can hold. 12345678901234567890 lies between the
  // int64 limit 9223372036854775807 and the uint64 limit 18446744073709551615, so it fits uid but
  // must fail as Int64.
  const std::string text =
      R"({"price":0.10000000000000000001,"id":12345678901234567890,"uid":12345678901234567890})";
  Ids ids = json::Unmarshal<Ids>(text).value();
  EXPECT_EQ(ids.price.Text(), "0.10000000000000000001");
  EXPECT_EQ(ids.id.Text(), "12345678901234567890");
  EXPECT_EQ(ids.uid, 12345678901234567890ull);
  EXPECT_EQ(json::Marshal(ids).value(), text);
  // The conversion to Rat works from the text and is exact; going through double would lose the
  // final 1.
  EXPECT_EQ(ids.price.ToRat().value(), Rat::Parse("0.10000000000000000001").value());
  EXPECT_FALSE(ids.id.Int64().has_value()) << "beyond int64, as Go's Number.Int64";
  EXPECT_EQ(json::Number("-42").Int64().value(), -42);
  // Int64 wants integer syntax. "1.0" is refused although its value is a whole number.
  EXPECT_FALSE(json::Number("1.0").Int64().has_value());
  EXPECT_EQ(json::Number("1e3").Float64().value(), 1000.0);

  // The tree keeps them too, byte for byte, along with "-0" and exponent forms.
  const std::string doc =
      R"({"a":0.10000000000000000001,"b":12345678901234567890,"c":-0,"d":1E+2})";
  EXPECT_EQ(json::Parse(doc).value().Dump().value(), doc);

  // Go accepts a quoted number for a Number, and refuses other text.
  EXPECT_EQ(json::Unmarshal<Ids>(R"({"price":"27123.5"})").value().price.Text(), "27123.5");
  EXPECT_FALSE(json::Unmarshal<Ids>(R"({"price":"12abc"})").has_value());
  // The quoted text must be a number literal from its first character to its last; a leading space
  // is not trimmed.
  EXPECT_FALSE(json::Unmarshal<Ids>(R"({"price":" 12"})").has_value());

  // Writing checks the text as Go does; an empty Number is 0.
  EXPECT_EQ(json::Marshal(json::Number()).value(), "0");
  // A Number can be built from any text, so the syntax check falls to the writer. "1." is refused
  // because JSON needs a digit after the point.
  EXPECT_EQ(json::Marshal(json::Number("1.")).error().Text(),
            R"(json: invalid number literal "1.")");
}

// CompositeEnd takes the index of an opening bracket and returns the index one past its matching
// close. In the first case the final '}' sits at index 19, so the result is 20; the "}]" inside
// the string must not count. It returns npos if the text ends early, if there is no bracket at
// start, or if start lies past the end.
TEST(JsonTest, CompositeEndFindsTheCloseOutsideStrings) {
  const struct {
    std::string text;
    std::size_t start, want;
  } cases[] = {
      {R"({"a":[1,{"b":"}]"}]} tail)", 0, 20},
      {R"(x [1,"\"]",2])", 2, 13},          // an escaped quote ends no string
      {R"({"a":1)", 0, std::string::npos},  // cut short
      {R"("not a composite")", 0, std::string::npos},
      {"{}", 5, std::string::npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::CompositeEnd(c.text, c.start), c.want) << c.text;
  }
}

TEST(JsonTest, StringEscapesAsGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                           "\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      // Long plain runs on both sides of each escape.
      {std::string(300, 'a') + "<" + std::string(300, 'b') + "\xe2\x80\xa8" + std::string(300, 'c'),
       "\"" + std::string(300, 'a') + "\\u003c" + std::string(300, 'b') + "\\u2028" +
           std::string(300, 'c') + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Marshal(c.in).value(), c.want) << Quote(c.in);
    // Quote and Marshal must give the same text for a string, so a change to the escaping has to
    // reach both.
    EXPECT_EQ(json::Quote(c.in), c.want);
  }
  // Text that is not a std::string can be written too (encoding only).
  EXPECT_EQ(json::Marshal("a<b").value(), R"("a\u003cb")");
  EXPECT_EQ(json::Marshal(std::string_view("x")).value(), R"("x")");
  // Map keys are escaped the same way.
  std::map<std::string, int> m{{"<k>", 1}};
  EXPECT_EQ(json::Marshal(m).value(), R"({"\u003ck\u003e":1})");
  // So does the document tree, indented or not, keys and values alike.
  json::Value tree = json::Value::Object();
  tree.Set("k\xff", json::Value("a\xff"
                                "b"));
  // The stray byte 0xff is not valid UTF-8, so it is replaced in the key as well as in the value.
  EXPECT_EQ(tree.Dump().value(), R"({"k\ufffd":"a\ufffdb"})");
  EXPECT_EQ(tree.DumpIndent("", " ").value(), "{\n \"k\\ufffd\": \"a\\ufffdb\"\n}");
}

TEST(JsonTest, DecodingStringsAsGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\u00e9\/\"\\\b\f\n\r\t")", "\xc3\xa9/\"\\\b\f\n\r\t"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xc3\xa9\xe2\x82\"", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Unmarshal<std::string>(c.in).value(), c.want) << c.in;
    // The tree parser has to decode a string to the same bytes as the typed path above.
    EXPECT_EQ(json::Parse(c.in).value().AsString().value(), c.want) << c.in;
  }
}

TEST(JsonTest, FloatsAsGo) {
  struct Case {
    double v;
    std::string_view want;
  };
  // The pairs sit on both sides of the switch to exponent form. 0.000001 and 1e20 are written
  // plainly, while 9.99e-7 and 1e21 use an exponent, without a padding zero (1e-7, not 1e-07). The
  // digits are the shortest that read back to the same double, down to the smallest subnormal,
  // 5e-324. Negative zero keeps its sign.
  const Case doubles[] = {
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {100.5, "100.5"},
      {1e20, "100000000000000000000"},
      {-0.0, "-0"},
      {0, "0"},
      {0.000001, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {0.1, "0.1"},
      {-1.5e-10, "-1.5e-10"},
      {1e-100, "1e-100"},
      {123456789.123, "123456789.123"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {27123.45678, "27123.45678"},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(json::Marshal(c.v).value(), c.want) << c.want;
    EXPECT_EQ(json::Value(c.v).Dump().value(), c.want);
  }
  // A separate type with a float member is needed: storing these values as double would select the
  // double encoder, whose shortest digits for 0.1f are far longer than "0.1".
  struct FCase {
    float v;
    std::string_view want;
  };
  const FCase floats[] = {
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e21f, "1e+21"},
      {-2.5f, "-2.5"},
  };
  for (const FCase& c : floats) EXPECT_EQ(json::Marshal(c.v).value(), c.want) << c.want;

  // JSON has no spelling for NaN or infinity, so encoding returns an error instead of text.
  EXPECT_EQ(json::Marshal(std::nan("")).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(json::Marshal(HUGE_VAL).error().Text(), "json: unsupported value: +Inf");
  // One bad element fails the whole vector; no partial array is returned.
  EXPECT_EQ(json::Marshal(std::vector<double>{1, -HUGE_VAL}).error().Text(),
            "json: unsupported value: -Inf");
  EXPECT_EQ(json::Value(std::nan("")).Dump().error().Text(), "json: unsupported value: NaN");

  // Decoding: Go's ParseFloat, overflow is an error, underflow is zero.
  EXPECT_EQ(json::Unmarshal<double>("1e-400").value(), 0.0);
  // -0.0 and 0.0 compare equal, so this check accepts a zero of either sign.
  EXPECT_EQ(json::Unmarshal<double>("-1e-400").value(), 0.0);
  EXPECT_EQ(json::Unmarshal<double>("0.1").value(), 0.1);
  EXPECT_EQ(json::Unmarshal<float>("0.1").value(), 0.1f);
  EXPECT_EQ(json::Unmarshal<double>("1e400").error().Text(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. The range check must therefore
  // use the target type.
  EXPECT_EQ(json::Unmarshal<float>("1e39").error().Text(),
            "json: cannot unmarshal number 1e39 into value of type float32");
}

TEST(JsonTest, MapsWriteSortedKeys) {
  // The keys are ordered by byte value: "B" (0x42) before "a" (0x61), "aa" before "b", and the
  // two-byte é (0xc3 0xa9) last.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}};
  EXPECT_EQ(json::Marshal(m).value(), "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xc3\xa9\":4}");

  // Decoding adds to the map (Go keeps existing keys); each value is decoded fresh.
  std::map<std::string, Inner> dst{{"keep", {"k", 1}}, {"x", {"old", 9}}};
  ASSERT_TRUE(json::UnmarshalInto(R"({"x":{"name":"new"},"y":{"n":2}})", dst).has_value());
  EXPECT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst["keep"].name, "k");
  EXPECT_EQ(dst["x"].name, "new");
  // The old entry had n = 9. It reads 0 because the value for "x" starts from a new Inner and is
  // not merged into the one already stored.
  EXPECT_EQ(dst["x"].n, 0);
  EXPECT_EQ(dst["y"].n, 2);
  // Null empties a map, while the same null leaves a plain number or string member as it was.
  ASSERT_TRUE(json::UnmarshalInto("null", dst).has_value());
  EXPECT_TRUE(dst.empty());
}

// The nested fills are of the type whose table lives outside the struct, so both ways of
// describing a record meet in one document.
struct Signal {
  std::int64_t id = 0;
  std::string symbol;
  std::vector<Fill> fills;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Signal::id), json::Field("symbol", &Signal::symbol),
                      json::Field("fills", &Signal::fills, json::kOmitEmpty));
};

// Combines a vector of records, a map of records and two optionals. The tests for type errors,
// depth and tree conversion decode into it too, so renaming a key here changes their expected
// paths.
struct Page {
  std::vector<Signal> signals;
  std::map<std::string, Inner> by_name;
  std::optional<Inner> extra;
  std::optional<std::vector<int>> maybe;  // a Go nil slice writes null
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("signals", &Page::signals), json::Field("by_name", &Page::by_name),
      json::Field("extra", &Page::extra), json::Field("maybe", &Page::maybe));
};

TEST(JsonTest, NestedRecordsAndVectors) {
  Page p;
  // The second signal has no fills, so its "fills" key must be missing from the output.
  p.signals = {{1, "BTCUSDT", {{"f1", 0.5}, {"f2", 1.25}}}, {2, "ETHUSDT", {}}};
  // Given as z, a but written as a, z, since the map sorts its keys.
  p.by_name = {{"z", {"zed", 26}}, {"a", {"ay", 1}}};
  const std::string want =
      R"({"signals":[{"id":1,"symbol":"BTCUSDT","fills":[{"id":"f1","qty":0.5},{"id":"f2","qty":1.25}]},)"
      R"({"id":2,"symbol":"ETHUSDT"}],"by_name":{"a":{"name":"ay","n":1},"z":{"name":"zed","n":26}},)"
      R"("extra":null,"maybe":null})";
  EXPECT_EQ(json::Marshal(p).value(), want);
  Page back = json::Unmarshal<Page>(want).value();
  EXPECT_EQ(json::Marshal(back).value(), want);
  p.maybe = std::vector<int>{};
  // A present but empty vector is written as [], which keeps it apart from the null of an empty
  // optional.
  EXPECT_NE(json::Marshal(p).value().find(R"("maybe":[])"), std::string::npos);
  EXPECT_EQ(json::Marshal(std::vector<int>{}).value(), "[]");

  // A top-level vector of records, and vectors are replaced rather than merged.
  std::vector<Fill> fills{{"old", 1}, {"old2", 2}};
  ASSERT_TRUE(json::UnmarshalInto(R"([{"id":"n"}])", fills).has_value());
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].id, "n");
  // The old first element had qty 1. Seeing 0 shows that its storage is not reused as a starting
  // point for the new element.
  EXPECT_EQ(fills[0].qty, 0);

  // An optional record that is present is decoded into (Go's non-nil pointer).
  Page merge;
  merge.extra = Inner{"kept", 1};
  // Just n is given, so the existing name must survive. This differs from map values and vector
  // elements, which start fresh.
  ASSERT_TRUE(json::UnmarshalInto(R"({"extra":{"n":2}})", merge).has_value());
  EXPECT_EQ(merge.extra->name, "kept");
  EXPECT_EQ(merge.extra->n, 2);
}

struct WithRaw {
  std::string kind;
  json::RawMessage payload;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("kind", &WithRaw::kind),
                                                      json::Field("payload", &WithRaw::payload));
};

TEST(JsonTest, RawMessageRoundTrip) {
  WithRaw w =
      json::Unmarshal<WithRaw>(R"({"kind":"x", "payload": {"a" : [1, 2.50, "<"]} })").value();
  // The inner spacing and the trailing zero of 2.50 stay. The white space around the value belongs
  // to the outer object and is not captured.
  EXPECT_EQ(w.payload.Text(), R"({"a" : [1, 2.50, "<"]})") << "kept verbatim";
  // Written as Go writes a RawMessage: compacted, HTML-escaped, numbers untouched.
  EXPECT_EQ(json::Marshal(w).value(), R"({"kind":"x","payload":{"a":[1,2.50,"\u003c"]}})");

  // For a raw member null is a document like another: the text "null" is stored, where a plain
  // member would ignore it.
  EXPECT_EQ(json::Unmarshal<WithRaw>(R"({"payload":null})").value().payload.Text(), "null");
  // An empty raw message has to produce some value after its key, and null is what is written.
  EXPECT_EQ(json::Marshal(WithRaw{}).value(), R"({"kind":"","payload":null})");
  // Raw text is checked while it is written, so a broken fragment gives an error and cannot spoil
  // the surrounding document.
  Result<std::string> bad = json::Marshal(WithRaw{"k", json::RawMessage("{x}")});
  EXPECT_EQ(bad.error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' "
            "looking for beginning of object key string");
}

// "id" and "ID" differ just in letter case, and "id" comes first. The matching test depends on
// this order.
struct Keys {
  std::string order_id;
  std::string id;
  std::string id_upper;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("order_id", &Keys::order_id), json::Field("id", &Keys::id),
                      json::Field("ID", &Keys::id_upper));
};

TEST(JsonTest, KeyMatching) {
  // "Id" equals neither key exactly, so it falls back to the first field that matches without
  // regard to case. "ID" has an exact match and goes there. The unknown key x is skipped together
  // with its nested value.
  Keys k = json::Unmarshal<Keys>(R"({"ORDER_ID":"a","Id":"fold","ID":"exact","x":{"deep":[1,{}]}})")
               .value();
  EXPECT_EQ(k.order_id, "a") << "case-insensitive match";
  EXPECT_EQ(k.id, "fold") << "a folded key goes to the first matching field";
  EXPECT_EQ(k.id_upper, "exact") << "an exact match wins";

  Keys dup = json::Unmarshal<Keys>(R"({"id":"first","id":"last"})").value();
  EXPECT_EQ(dup.id, "last");
}

TEST(JsonTest, MalformedDocumentsGiveOffsets) {
  struct Case {
    std::string in, msg;
    std::int64_t offset;
  };
  // The offset counts the bytes read up to and including the offending one. In {"a":1,} the second
  // brace has index 7, so the offset is 8. When input runs out, the offset is the input length:
  // "[1,2" gives 4. A leading zero ends its number at once, which makes the 1 in "01" text after a
  // finished value.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {"[1,2", "unexpected end of JSON input", 4},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"{,}", "invalid character ',' looking for beginning of object key string", 2},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"nul", "unexpected end of JSON input", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"-a", "invalid character 'a' in numeric literal", 2},
      {"1.e", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {R"("a\qb")", "invalid character 'q' in string escape code", 4},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", 1},
      {R"({"a":1} x)", "invalid character 'x' after top-level value", 9},
      {R"({"a":1}})", "invalid character '}' after top-level value", 8},
      {"NaN", "invalid character 'N' looking for beginning of value", 1},
  };
  for (const Case& c : cases) {
    Result<void> valid = json::Validate(c.in);
    Result<json::Value> tree = json::Parse(c.in);
    // Some inputs, such as "[1 2]" and "01", would not fit Keys even if they were well formed. A
    // syntax error is still expected, so broken syntax takes precedence over a type mismatch.
    Result<Keys> record = json::Unmarshal<Keys>(c.in);
    ASSERT_FALSE(valid.has_value() || tree.has_value() || record.has_value()) << Quote(c.in);
    // The three entry points must agree on message and offset, not just on failing.
    for (const Error& err : {valid.error(), tree.error(), record.error()}) {
      const json::SyntaxError* se = As<json::SyntaxError>(err);
      ASSERT_NE(se, nullptr) << err.Text();
      EXPECT_EQ(se->msg, c.msg) << Quote(c.in);
      EXPECT_EQ(se->offset, c.offset) << Quote(c.in);
      EXPECT_EQ(err.Text(), Sprintf("json: syntax error at offset %d: %s", c.offset, c.msg));
    }
  }
  // White space around a value is fine.
  EXPECT_TRUE(json::Validate(" \t\r\n{\"a\" : [ 1 , 2 ] }\n ").has_value());
  // One document holds one value; after it nothing but white space may follow.
  EXPECT_FALSE(json::Valid("{} {}"));
}

TEST(JsonTest, WrongTypesNameTheKeyPath) {
  struct Case {
    std::string in, err;
  };
  // The path joins object and map keys with dots and puts array positions in brackets, counted
  // from 0: the fourth signal is signals[3]. Types carry Go-like names, so int shows as int32 and
  // a vector of records as []struct. A number that does not fit is quoted in the message;
  // 9223372036854775808 is 2^63, one above the int64 limit.
  const Case cases[] = {
      {R"({"signals":[{},{},{},{"id":"x"}]})",
       R"(json: cannot unmarshal string into "signals[3].id" of type int64)"},
      {R"({"signals":[{"fills":[{"qty":true}]}]})",
       R"(json: cannot unmarshal bool into "signals[0].fills[0].qty" of type float64)"},
      {R"({"by_name":{"k":{"n":1.5}}})",
       R"(json: cannot unmarshal number 1.5 into "by_name.k.n" of type int64)"},
      {R"({"by_name":{"k":{"name":{}}}})",
       R"(json: cannot unmarshal object into "by_name.k.name" of type string)"},
      {R"({"signals":{}})", R"(json: cannot unmarshal object into "signals" of type []struct)"},
      {R"({"extra":[1]})", R"(json: cannot unmarshal array into "extra" of type struct)"},
      {R"({"signals":[{"id":9223372036854775808}]})",
       R"(json: cannot unmarshal number 9223372036854775808 into "signals[0].id" of type int64)"},
      {R"({"maybe":[1,"2"]})", R"(json: cannot unmarshal string into "maybe[1]" of type int32)"},
  };
  for (const Case& c : cases) {
    Result<Page> r = json::Unmarshal<Page>(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_NE(As<json::TypeError>(r.error()), nullptr);
  }
  Result<Page> typed = json::Unmarshal<Page>(R"({"signals":[{"id":"x"}]})");
  const json::TypeError* te = As<json::TypeError>(typed.error());  // lives as long as typed
  ASSERT_NE(te, nullptr);
  // The parts of the message are also available as fields, so callers need not parse the text.
  EXPECT_EQ(te->path, "signals[0].id");
  EXPECT_EQ(te->value, "string");
  EXPECT_EQ(te->type, "int64");

  // With no key to name at the top level, the message says "value" in place of a path.
  EXPECT_EQ(json::Unmarshal<std::int64_t>(R"("1")").error().Text(),
            "json: cannot unmarshal string into value of type int64");
  // uint8_t is a character type in C++ but is read as a number here, limited to 255.
  EXPECT_EQ(json::Unmarshal<std::uint8_t>("300").error().Text(),
            "json: cannot unmarshal number 300 into value of type uint8");
  // A negative number is refused for an unsigned target rather than wrapped to 4294967295.
  EXPECT_EQ(json::Unmarshal<std::uint32_t>("-1").error().Text(),
            "json: cannot unmarshal number -1 into value of type uint32");
  // 1e2 equals 100, yet an integer target accepts just plain integer literals, without an exponent
  // or fraction.
  EXPECT_EQ(json::Unmarshal<int>("1e2").error().Text(),
            "json: cannot unmarshal number 1e2 into value of type int32");
  EXPECT_EQ(json::Unmarshal<int>("-0").value(), 0);
  EXPECT_EQ(json::Unmarshal<bool>("1").error().Text(),
            "json: cannot unmarshal number into value of type bool");
}

TEST(JsonTest, DepthIsBounded) {
  // Builds n opening brackets followed by n closing ones, so nested(2) is [[]] and has depth 2.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::Validate(nested(json::kMaxDepth)).has_value());
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)).has_value());
  Result<void> r = json::Validate(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(As<json::SyntaxError>(r.error())->msg, "invalid character '[' exceeded max depth");
  // The limit itself is allowed and the next bracket is the one refused. That bracket has index
  // kMaxDepth, and the offset includes it, hence the extra 1.
  EXPECT_EQ(As<json::SyntaxError>(r.error())->offset, json::kMaxDepth + 1);
  // Far deeper input fails the same way instead of exhausting the stack.
  const std::string deep = std::string(1000000, '[');
  EXPECT_FALSE(json::Parse(deep).has_value());
  EXPECT_FALSE(json::Unmarshal<json::Value>(deep).has_value());
  std::string objects;
  // Page has no key "a", so this nesting is met while skipping an unknown member. The depth limit
  // has to hold on that path as well.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(json::Unmarshal<Page>(objects).has_value());
}

TEST(JsonTest, MarshalIndentAsGo) {
  // Set and Push return the value they changed, which allows the chained building. The two empty
  // containers are there to show that they stay on one line as {} and [].
  json::Value v = json::Value::Object()
                      .Set("a", 1)
                      .Set("b", json::Value::Array().Push(1).Push("x"))
                      .Set("c", json::Value::Object())
                      .Set("d", json::Value::Array())
                      .Set("e", json::Value::Object().Set("f", "g"));
  // The prefix follows each line break, so the first line has none and the last is ">}".
  EXPECT_EQ(json::MarshalIndent(v, ">", "  ").value(),
            "{\n"
            ">  \"a\": 1,\n"
            ">  \"b\": [\n"
            ">    1,\n"
            ">    \"x\"\n"
            ">  ],\n"
            ">  \"c\": {},\n"
            ">  \"d\": [],\n"
            ">  \"e\": {\n"
            ">    \"f\": \"g\"\n"
            ">  }\n"
            ">}");
  // Colon, comma and braces inside a string must not trigger any line breaks or spacing.
  Inner in{"a: b, {c}", 1};
  EXPECT_EQ(json::MarshalIndent(in, "", "\t").value(),
            "{\n\t\"name\": \"a: b, {c}\",\n\t\"n\": 1\n}");
  EXPECT_EQ(json::MarshalIndent(std::vector<int>{}, "", "  ").value(), "[]");
  EXPECT_EQ(json::MarshalIndent(5, "", "  ").value(), "5");
  // Compact removes white space outside strings and nothing more: the '<' stays as it is, whereas
  // Marshal would escape it.
  EXPECT_EQ(json::Compact(" { \"a\" : [ 1 , \"< >\" ] } ").value(), R"({"a":[1,"< >"]})");
}

// Go's json.Indent one byte at a time, as the writer first did it: the reference that the
// writer's indentation in runs must match byte for byte.
std::string indentByteAtATime(std::string_view s, std::string_view prefix,
                              std::string_view indent) {
  std::string out;
  // Starts a new line: the prefix once, then the indent once for each level.
  auto newline = [&](int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  bool in_string = false;
  // Set after an opening bracket until its first element or its close is seen. The line break is
  // held back so that an empty container can stay on one line.
  bool need_indent = false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied at once, so an escaped quote cannot end the
      // string. This relies on valid JSON, where a backslash inside a string is followed by
      // another character.
      if (c == '\\') {
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Existing layout outside strings is dropped, so already indented input gives the same result
    // as compact input.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The first element of a container triggers the break that was held back. For [1,2] with a
    // two-space indent, the '1' moves depth from 0 to 1 and gets its own line, the comma starts
    // the next line at the same depth, and the ']' returns to depth 0. For "[[" the second bracket
    // first settles the outer container and then sets the flag for itself.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        // The container was empty, so depth was not raised for it and must not be lowered here
        // either.
        if (need_indent) {
          need_indent = false;
        } else {
          newline(--depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

TEST(JsonTest, IndentMatchesTheByteAtATimeReference) {
  std::string deep;
  // Each round opens an object and an array, so 40 rounds give 80 levels of nesting.
  for (int i = 0; i < 40; ++i) deep += R"({"k":[)";
  deep += R"("x\"y")";
  for (int i = 0; i < 40; ++i) deep += "]}";
  // Chosen to strain a writer that copies whole runs: brackets and commas inside strings, escaped
  // backslashes right before a closing quote, input that is already spaced out, a string of over
  // 5000 characters, bare scalars and deep nesting.
  const std::string documents[] = {
      R"({"a":1,"b":[1,"x",true,null,-0.5e+3],"c":{},"d":[],"e":{"f":"g"}})",
      R"([[],{},[{}],[[1]],{"":""}])",
      R"({"s":"{[,:]} \" \\ \\\" \u003c \n","t":"a\\","u":"\\"})",
      " { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } ",
      std::string(R"({"long":")") + std::string(5000, 'z') + R"(\"","n":12345678901234567890})",
      "\"only a string\"",
      "-12.5e-7",
      "true",
      deep,
  };
  // With both parts empty the line breaks must still appear.
  const std::pair<std::string_view, std::string_view> layouts[] = {
      {"", "  "}, {">", "\t"}, {"", ""}, {"  ", "    "}};
  for (const std::string& doc : documents) {
    for (const auto& [prefix, indent] : layouts) {
      EXPECT_EQ(json::Indent(doc, prefix, indent).value(), indentByteAtATime(doc, prefix, indent))
          << doc.substr(0, 80) << " with prefix " << Quote(prefix);
    }
  }
  // Records go through the writer's own path, which does not validate its output again.
  json::Value v = json::Parse(documents[0]).value();
  // The reference is fed the compact dump of the same tree, so the two sides can differ in layout
  // alone.
  EXPECT_EQ(json::MarshalIndent(v, "", "  ").value(),
            indentByteAtATime(v.Dump().value(), "", "  "));
}

struct Stamped {
  Time at;
  Duration wait;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("at", &Stamped::at), json::Field("wait", &Stamped::wait));
};

TEST(JsonTest, TimesAndDurations) {
  // The final argument is the zone offset in seconds: 2 * 3600 is written as +02:00. The fraction
  // keeps its nine digits, and 90 seconds become 90000000000 nanoseconds.
  Stamped s{Time::Date(2024, 3, 5, 14, 7, 9, 123456789, 2 * 3600), 90 * Second};
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"at":"2024-03-05T14:07:09.123456789+02:00","wait":90000000000})");
  Stamped back = json::Unmarshal<Stamped>(json::Marshal(s).value()).value();
  EXPECT_EQ(back.at, s.at);
  // The zone must survive the round trip as well as the instant, so the offset is compared on its
  // own.
  EXPECT_EQ(back.at.Offset(), 2 * 3600);
  EXPECT_EQ(back.wait, s.wait);
  EXPECT_EQ(json::Marshal(Stamped{}).value(), R"({"at":"0001-01-01T00:00:00Z","wait":0})");
  EXPECT_TRUE(json::Unmarshal<Stamped>(R"({"at":"0001-01-01T00:00:00Z"})").value().at.IsZero());

  Result<Stamped> bad = json::Unmarshal<Stamped>(R"({"at":"yesterday"})");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 succeeds just at the start, which makes this a prefix test. The
  // remainder of the message comes from the time parser and is left open.
  EXPECT_EQ(bad.error().Text().rfind(
                R"(json: cannot unmarshal "yesterday" into "at" of type time.Time: )", 0),
            0u)
      << bad.error().Text();
  EXPECT_EQ(json::Unmarshal<Stamped>(R"({"at":5})").error().Text(),
            R"(json: cannot unmarshal number into "at" of type time.Time)");
  // The text form has four digits for the year, so the year 10000 cannot be written and encoding
  // fails.
  EXPECT_FALSE(json::Marshal(Stamped{Time::Date(10000, 1, 1), Duration()}).has_value());
}

struct Priced {
  Rat price;
  std::optional<Rat> stop;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("price", &Priced::price), json::Field("stop", &Priced::stop));
};

TEST(JsonTest, RatMembers) {
  // A Rat is read from a quoted or a bare number. The stop value has 20 decimals, which would not
  // survive a pass through double.
  Priced p =
      json::Unmarshal<Priced>(R"({"price":"27123.45678","stop":0.10000000000000000001})").value();
  EXPECT_EQ(p.price, Rat::Parse("27123.45678").value());
  EXPECT_EQ(p.stop->DecimalString(), "0.10000000000000000001");
  // Both are written as strings, including stop, which arrived as a bare number.
  EXPECT_EQ(json::Marshal(p).value(), R"({"price":"27123.45678","stop":"0.10000000000000000001"})");
  Result<Priced> bad = json::Unmarshal<Priced>(R"({"price":"1.2.3"})");
  ASSERT_FALSE(bad.has_value());
  // The parser's own error stays reachable under the JSON error, so callers can test for the cause
  // instead of matching text.
  EXPECT_TRUE(Is(bad.error(), ErrSyntax));
  EXPECT_EQ(
      bad.error().Text(),
      R"(json: cannot unmarshal "1.2.3" into "price" of type Rat: parse number "1.2.3": invalid syntax)");
}

// Go-style hooks: a text form and a whole JSON form.
struct Venue {
  std::string name;
  // Returns plain text; the library adds the quotes and escapes when it writes the value.
  std::string MarshalText() const { return "venue:" + name; }
  Result<void> UnmarshalText(std::string_view s) {
    // 6 is the length of "venue:". substr accepts a view shorter than that, so short input just
    // fails the comparison, and past this line the substr(6) below is known to be in range.
    if (s.substr(0, 6) != "venue:") return Unexpected(NewError("no venue prefix"));
    name = std::string(s.substr(6));
    return {};
  }
};
struct Pair {
  int a = 0, b = 0;
  // Returns finished JSON. The space after the comma is there on purpose: the expected output
  // shows that hook results are compacted.
  Result<std::string> MarshalJSON() const {
    return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
  }
  // Receives the raw text of the value and decodes it with the library itself. a and b are
  // assigned after the length check, so a rejected input leaves the pair unchanged.
  Result<void> UnmarshalJSON(std::string_view raw) {
    auto v = json::Unmarshal<std::vector<int>>(raw);
    if (!v) return Unexpected(v.error());
    if (v->size() != 2) return Unexpected(NewError("want two numbers"));
    a = (*v)[0];
    b = (*v)[1];
    return {};
  }
};
struct Hooked {
  Venue venue;
  Pair pair;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("venue", &Hooked::venue), json::Field("pair", &Hooked::pair));
};

TEST(JsonTest, MarshalerHooks) {
  Hooked h{{"binance"}, {1, 2}};
  EXPECT_EQ(json::Marshal(h).value(), R"({"venue":"venue:binance","pair":[1,2]})");
  Hooked back = json::Unmarshal<Hooked>(R"({"venue":"venue:kraken","pair":[3, 4]})").value();
  EXPECT_EQ(back.venue.name, "kraken");
  EXPECT_EQ(back.pair.b, 4);
  // The hook's error is wrapped with the raw input and the key path. The type reads "value", not a
  // name for Pair.
  EXPECT_EQ(json::Unmarshal<Hooked>(R"({"pair":[1]})").error().Text(),
            R"(json: cannot unmarshal [1] into "pair" of type value: want two numbers)");
  // The text hook refuses input without its prefix, and that refusal fails the whole record.
  EXPECT_FALSE(json::Unmarshal<Hooked>(R"({"venue":"kraken"})").has_value());
}

TEST(JsonTest, TreeAccessAndBuilding) {
  json::Value v =
      json::Parse(R"({"b":1,"a":[true,null,"s",2.50],"b":{"x":-1},"n":12345678901234567890})")
          .value();
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Keys(), (std::vector<std::string>{"b", "a", "n"}))
      << "document order; a duplicate keeps its first place";
  EXPECT_TRUE(v.Get("b")->IsObject()) << "and its last value";
  EXPECT_EQ(v.Get("b")->Get("x")->AsInt64().value(), -1);
  EXPECT_EQ(v.Get("missing"), nullptr);
  const json::Value* a = v.Get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Size(), 4u);
  EXPECT_TRUE(a->At(0)->AsBool().value());
  EXPECT_TRUE(a->At(1)->IsNull());
  EXPECT_EQ(a->At(2)->AsString().value(), "s");
  EXPECT_EQ(a->At(3)->NumberText(), "2.50");
  EXPECT_EQ(a->At(3)->AsDouble().value(), 2.5);
  EXPECT_EQ(a->At(3)->AsRat().value(), Rat::Parse("2.5").value());
  EXPECT_EQ(a->At(4), nullptr);
  // Looking up by index in an object gives nullptr, just as a missing key or an index past the end
  // does, so a lookup needs a null check and no type check first.
  EXPECT_EQ(v.At(0), nullptr);
  EXPECT_EQ(v.Get("n")->AsUint64().value(), 12345678901234567890ull);
  EXPECT_FALSE(v.Get("n")->AsInt64().has_value());
  EXPECT_EQ(a->At(2)->AsInt64().error().Text(), "json: value is string, not number");
  EXPECT_FALSE(a->At(0)->AsString().has_value());
  // A string value converts too, which suits documents that quote their decimals.
  EXPECT_EQ(json::Value("0.5").AsRat().value(), Rat::Parse("0.5").value());

  EXPECT_EQ(v.Dump().value(),
            R"({"b":{"x":-1},"a":[true,null,"s",2.50],"n":12345678901234567890})");
  // Sorting applies to this output; the previous check shows that the normal dump keeps document
  // order.
  EXPECT_EQ(v.DumpSorted().value(),
            R"({"a":[true,null,"s",2.50],"b":{"x":-1},"n":12345678901234567890})");

  // A default-constructed value turns into an object at the first Set. Setting "symbol" again at
  // the end replaces its value but keeps its first place.
  json::Value body;
  body.Set("symbol", "BTCUSDT")
      .Set("qty", Rat::Parse("0.00100").value())
      .Set("price", json::Number("27123.5"))
      .Set("reduce", false)
      .Set("count", std::uint64_t{18446744073709551615ull})
      .Set("ratio", 0.1)
      .Set("note", std::string("<b>"))
      .Set("none", nullptr)
      .Set("symbol", "ETHUSDT");
  // In a tree a Rat is written as a bare number, 0.001, while a Rat member of a record is written
  // as a string.
  EXPECT_EQ(body.Dump().value(),
            R"({"symbol":"ETHUSDT","qty":0.001,"price":27123.5,"reduce":false,)"
            R"("count":18446744073709551615,"ratio":0.1,"note":"\u003cb\u003e","none":null})");
  EXPECT_TRUE(body.Erase("none"));
  EXPECT_FALSE(body.Erase("none"));
  // Nine calls to Set used eight distinct keys, and one of them has been erased.
  EXPECT_EQ(body.Size(), 7u);
  // 1/3 has no finite decimal form, so writing it must fail rather than round.
  EXPECT_FALSE(json::Value(Rat::Parse("1/3").value()).Dump().has_value());
  EXPECT_FALSE(json::Value(json::Number("0x1")).Dump().has_value());
  EXPECT_EQ(json::Value(json::Number("0x1")).Dump().error().Text(),
            R"(json: invalid number literal "0x1")");

  EXPECT_EQ(json::Parse("[1, 2]").value(), json::Value::Array().Push(1).Push(2));
  // 1.0 and 1 are unequal, so numbers in a tree are not compared by numeric value.
  EXPECT_NE(json::Parse("[1.0]").value(), json::Value::Array().Push(1));
}

struct Holder {
  json::Value any;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("any", &Holder::any));
};

TEST(JsonTest, TreeAndRecordConversions) {
  Page p;
  p.signals = {{7, "X", {}}};
  json::Value v = json::ToValue(p).value();
  EXPECT_EQ(v.Get("signals")->At(0)->Get("symbol")->AsString().value(), "X");
  // Get and At give access to the tree's own nodes, so this changes v itself, and the decoded
  // record below must show 8.
  v.Get("signals")->At(0)->Set("id", 8);
  Page back = json::FromValue<Page>(v).value();
  EXPECT_EQ(back.signals[0].id, 8);

  // A Value member takes any document.
  Holder h = json::Unmarshal<Holder>(R"({"any":{"k":[1,"2",{"z":null}]}})").value();
  EXPECT_EQ(h.any.Get("k")->Size(), 3u);
  EXPECT_EQ(json::Marshal(h).value(), R"({"any":{"k":[1,"2",{"z":null}]}})");
}

TEST(JsonTest, LargeObjectsKeepLastDuplicate) {
  std::string doc = "{";
  // Key number i is "k" followed by i, so its position equals its number. The comma left after the
  // last round is taken up by the two repeated keys that follow.
  for (int i = 0; i < 200; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k5\":\"again\",\"k150\":\"again\"}";
  json::Value v = json::Parse(doc).value();
  // The two repeats must replace values and add no entries, also in an object this large. k150
  // keeps position 150 although its value came last.
  EXPECT_EQ(v.Size(), 200u);
  EXPECT_EQ(v.Get("k5")->AsString().value(), "again");
  EXPECT_EQ(v.Get("k150")->AsString().value(), "again");
  EXPECT_EQ(v.Keys()[150], "k150");
}

}  // namespace json_test
}  // namespace zelvor::base
