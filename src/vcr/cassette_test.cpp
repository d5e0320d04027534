/*
 * Pins the cassette file format from both sides: the exact text the encoder writes and what the
 * decoder makes of good, awkward and damaged documents. One sample exchange is built by a helper
 * and reused by the layout, optional-field and disk tests. The encoder numbers interactions by
 * list position, so tests that compare whole interactions first set the expected ids to those
 * positions. The remaining tests cover header-name matching and the choice of the cassette folder
 * from the environment.
 */
#include "vcr/cassette.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace zelvor::vcr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lengths agree with the bodies: "symbol=BT" is 9 bytes and {"ok":true} is 11. Changing a
// value here means changing the literal document in ExactLayout too.
Cassette layoutCassette() {
  Cassette c;
  Interaction in;
  in.id = 7;  // renumbered on write
  in.request.content_length = 9;
  in.request.host = "127.0.0.1:8080";
  in.request.body = "symbol=BT";
  in.request.form = {{"symbol", {"BT"}}};
  in.request.headers = {{"Content-Type", {"application/x-www-form-urlencoded"}}};
  in.request.url = "http://127.0.0.1:8080/api/order?x=1";
  in.request.method = "POST";
  in.response.content_length = 11;
  in.response.body = "{\"ok\":true}";
  in.response.headers = {{"Content-Type", {"application/json"}},
                         {"Date", {"Wed, 01 May 2024 10:00:00 GMT"}}};
  in.response.status = "200 OK";
  in.response.code = 200;
  // Evaluated left to right: 3ms halved is 1.5ms. Grouping it as (3 / 2) would divide integers
  // first and give 1ms.
  in.response.duration = base::Millisecond * 3 / 2;
  c.interactions.push_back(in);
  return c;
}

TEST(Cassette, ExactLayout) {
  // Spaces, key order and the final newline all count in this comparison. Fields left empty in the
  // sample, such as trailer and remote_addr, must not show up, and the JSON body needs quotes
  // because a plain leading brace would start a YAML map.
  const std::string want = R"(---
version: 2
interactions:
  - id: 0
    request:
      proto: HTTP/1.1
      proto_major: 1
      proto_minor: 1
      content_length: 9
      host: 127.0.0.1:8080
      body: symbol=BT
      form:
        symbol:
          - BT
      headers:
        Content-Type:
          - application/x-www-form-urlencoded
      url: http://127.0.0.1:8080/api/order?x=1
      method: POST
    response:
      proto: HTTP/1.1
      proto_major: 1
      proto_minor: 1
      content_length: 11
      body: "{\"ok\":true}"
      headers:
        Content-Type:
          - application/json
        Date:
          - Wed, 01 May 2024 10:00:00 GMT
      status: 200 OK
      code: 200
      duration: 1.5ms
)";
  EXPECT_EQ(EncodeCassette(layoutCassette()), want);
  // Decodes the literal rather than the encoder's output, so a mistake made the same way in writer
  // and reader cannot cancel out.
  auto back = DecodeCassette(want);
  ASSERT_TRUE(back) << back.error().Text();
  Cassette expect = layoutCassette();
  expect.interactions[0].id = 0;
  EXPECT_EQ(back->interactions, expect.interactions);
}

TEST(Cassette, OptionalFieldsWrittenWhenSet) {
  Cassette c = layoutCassette();
  auto& in = c.interactions[0];
  in.request.transfer_encoding = {"chunked"};
  in.request.trailer = {{"X-T", {"1"}}};
  in.request.remote_addr = "10.0.0.1:5";
  in.request.request_uri = "/api/order";
  in.response.transfer_encoding = {"chunked"};
  in.response.uncompressed = true;
  std::string doc = EncodeCassette(c);
  // The match spans two keys to check their order and indentation as well. It has to come from the
  // request, because the response also has transfer_encoding but its empty trailer is left out.
  EXPECT_THAT(doc, HasSubstr("      transfer_encoding:\n        - chunked\n      trailer:\n"));
  EXPECT_THAT(doc, HasSubstr("      remote_addr: 10.0.0.1:5\n      request_uri: /api/order\n"));
  EXPECT_THAT(doc, HasSubstr("      uncompressed: true\n"));
  auto back = DecodeCassette(doc);
  ASSERT_TRUE(back) << back.error().Text();
  // `in` refers into `c`, so this changes the expected list itself: the sample's id 7 was written
  // as 0.
  in.id = 0;
  EXPECT_EQ(back->interactions, c.interactions);
}

TEST(Cassette, AwkwardTextsComeBackByteForByte) {
  // Unquoted, null, ~, true, 123 and 0x1F could read back as other types, and many of the rest
  // begin with or contain YAML syntax. The NUL text passes its length, 5, because a plain C string
  // would end at the NUL. The "\xff\xfe" literal is split before "bin" because the hex escape
  // would otherwise take in the b.
  const std::string texts[] = {"",
                               "null",
                               "~",
                               "true",
                               "123",
                               "0x1F",
                               " lead",
                               "trail ",
                               "a: b",
                               "# c",
                               "- d",
                               "---",
                               "l1\nl2\n",
                               "tab\there",
                               "cr\r\n",
                               std::string("nul\0x", 5),
                               "\xff\xfe"
                               "bin",
                               "unicode µs €",
                               "'q' \"dq\"",
                               "[1, {a: 2}]",
                               "!tag",
                               "&a",
                               "*b",
                               "%x",
                               "@y",
                               "`z",
                               "|",
                               ">",
                               "? q",
                               "a #b",
                               "{x"};
  Cassette c;
  for (const auto& t : texts) {
    Interaction in;
    in.request.body = t;
    in.request.url = t;
    // Puts the text in a list as well as in plain fields, and twice, so that repeated header
    // values must both survive.
    in.request.headers = {{"X-V", {t, t}}};
    in.response.body = t;
    in.response.status = t;
    c.interactions.push_back(in);
  }
  auto back = DecodeCassette(EncodeCassette(c));
  ASSERT_TRUE(back) << back.error().Text();
  // Stops the test here on a wrong count, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(back->interactions.size(), c.interactions.size());
  for (std::size_t i = 0; i < c.interactions.size(); ++i) {
    c.interactions[i].id = static_cast<int>(i);
    EXPECT_EQ(back->interactions[i], c.interactions[i]) << "text #" << i;
  }
}

TEST(Cassette, DamagedFilesGiveClearErrors) {
  struct Case {
    // `want` is a prefix, which leaves the YAML parser's own wording free to vary. Response cases
    // carry an empty `request: {}` so that decoding gets as far as the response. The 100000 open
    // brackets check that deep nesting ends in an error and not in an exhausted stack. The last
    // text gives its length, 11 + 3 + 10 = 24 bytes, to keep the NUL inside it.
    std::string doc, want;
  } cases[] = {
      {"", "cassette: not a YAML map"},
      {"- a\n- b\n", "cassette: not a YAML map"},
      {"version: [1\n", "cassette: yaml: "},
      {"interactions: []\n", "cassette: no version"},
      {"version: 3\ninteractions: []\n", "cassette format version 3 is not supported"},
      {"version: two\n", "cassette: version: want an integer, got \"two\""},
      {"version: 2\ninteractions: 5\n", "cassette: interactions: want a list"},
      {"version: 2\ninteractions:\n  - id: 0\n", "cassette: interactions[0].request: missing"},
      {"version: 2\ninteractions:\n  - request: {url: [1]}\n",
       "cassette: interactions[0].request.url: want a text"},
      {"version: 2\ninteractions:\n  - request: {}\n    response: {code: abc}\n",
       "cassette: interactions[0].response.code: want an integer, got \"abc\""},
      {"version: 2\ninteractions:\n  - request: {}\n    response: {duration: soon}\n",
       "cassette: interactions[0].response.duration: time: invalid duration \"soon\""},
      {"version: 2\ninteractions:\n  - request: {headers: {A: {b: c}}}\n    response: {}\n",
       "cassette: interactions[0].request.headers.A: want a text"},
      {"version: 2\ninteractions:\n  - request: {}\n    response: {code: 99999999999}\n",
       "cassette: interactions[0].response.code: integer out of range"},
      {std::string(100000, '['), "cassette: yaml: "},
      {std::string("version: 2\n\xff\xfe\x00garbage: [", 24), "cassette: "},
  };
  for (const auto& c : cases) {
    auto got = DecodeCassette(c.doc);
    // Reading error() from a successful result would be invalid, hence the assert. The cut to 60
    // characters keeps the bracket case from flooding the log.
    ASSERT_FALSE(got) << c.doc.substr(0, 60);
    EXPECT_THAT(got.error().Text(), StartsWith(c.want)) << c.doc.substr(0, 60);
  }
}

TEST(Cassette, SaveAndLoad) {
  testing::TempDir dir;
  // Neither venue nor deep exists yet, so the save has to create both folders.
  std::string path = dir.File("venue/deep/x.yaml");
  ASSERT_TRUE(SaveCassette(path, layoutCassette()));
  auto back = LoadCassette(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->interactions.size(), 1u);
  auto missing = LoadCassette(dir.File("nope.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(Cassette, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-MBX-APIKEY"), "X-Mbx-Apikey");
  EXPECT_EQ(CanonicalHeaderKey("ok-access-sign"), "Ok-Access-Sign");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  // The key is deliberately stored in non-canonical form. The lookup must find it anyway, and
  // HeaderSet must remove it; a leftover "x-api-key" entry would fail the whole-map comparison.
  ValueMap m = {{"x-api-key", {"a"}}};
  EXPECT_EQ(HeaderGet(m, "X-Api-Key"), "a");
  HeaderSet(m, "X-API-KEY", {"b"});
  EXPECT_EQ(m, (ValueMap{{"X-Api-Key", {"b"}}}));
}

TEST(Cassette, FolderFromEnvironment) {
  ::setenv("VCR_CASSETTE_DIR", "/tmp/tapes", 1);
  EXPECT_EQ(cassettesDir(), "/tmp/tapes");
  ::setenv("VCR_CASSETTE_DIR", "", 1);
  // A variable that is set but empty counts as unset, so the built-in folder is used.
  EXPECT_THAT(cassettesDir(), ::testing::EndsWith("/src/fixtures/cassettes"));
  ::unsetenv("VCR_CASSETTE_DIR");
}

}  // namespace
}  // namespace zelvor::vcr
