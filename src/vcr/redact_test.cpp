/*
 * Pins the redaction rules by running the three hooks on hand-built requests and responses and
 * comparing the edited fields with exact text. No cassette file, transport or matcher takes part.
 * Several cases run a step twice, or start from a value that already holds the marker, because
 * replay applies the request step again to recordings that were redacted when they were saved. A
 * change in member order, escaping or spacing therefore fails here even when the secret itself is
 * gone.
 */
#include "vcr/redact.h"

#include <gtest/gtest.h>

namespace zelvor::vcr {
namespace {

// Leaves host and form at their defaults, so a case about the form map has to fill it itself.
CassetteRequest redactReq(std::string url, std::string body = "", ValueMap headers = {}) {
  CassetteRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(RedactRequest, SecretAndSignedHeadersButNotEmptyOnes) {
  CassetteRequest r = redactReq("https://api.example.com/x", "",
                                {{"X-Mbx-Apikey", {"key1"}},
                                 {"Ok-Access-Sign", {"sig", "sig2"}},
                                 {"Ok-Access-Timestamp", {"2024-01-01"}},
                                 {"Authorization", {""}},
                                 {"Content-Type", {"application/json"}}});
  normalizeVenueRequest(r);
  // Indexing adds a missing key with an empty list, so a header that was dropped instead of masked
  // would fail the comparison too.
  EXPECT_EQ(r.headers["X-Mbx-Apikey"], std::vector<std::string>{"[REDACTED]"});
  // The whole value list gives way to a single marker: two signatures go in and one entry comes
  // out, so the recording does not even show how many there were.
  EXPECT_EQ(r.headers["Ok-Access-Sign"], std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(r.headers["Ok-Access-Timestamp"], std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(r.headers["Authorization"], std::vector<std::string>{""});
  EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
}

TEST(RedactRequest, HeaderNamesCompareWithoutCase) {
  CassetteRequest r = redactReq("https://a/x", "", {{"x-api-key", {"k"}}});
  normalizeVenueRequest(r);
  // Checked before the lookup, because indexing could add an entry. One entry, found under
  // "X-Api-Key", shows that the masked header did not end up beside a leftover "x-api-key".
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers["X-Api-Key"], std::vector<std::string>{"[REDACTED]"});
}

TEST(RedactRequest, CookieKeepsBareWords) {
  // Pieces are split at ";", trimmed and joined again with "; ". The name ends at the first "=",
  // so "a=b=c" loses all of "b=c". "flag" has no "=" and "=x" has no name, so both stay.
  EXPECT_EQ(redactCookieLine("sid=abc;  flag ; =x; a=b=c"),
            "sid=[REDACTED]; flag; =x; a=[REDACTED]");
  CassetteRequest r = redactReq("https://a/x", "", {{"Cookie", {"JSESSIONID=1; remember"}}});
  normalizeVenueRequest(r);
  EXPECT_EQ(r.headers["Cookie"], std::vector<std::string>{"JSESSIONID=[REDACTED]; remember"});
}

TEST(RedactRequest, JSONBodies) {
  // Replacements keep the JSON type: text becomes the marker, 12.50 becomes 0 and true becomes
  // false. The untouched 1.10 must not turn into 1.1, which is why numbers are held as their
  // literal text. From an array the search enters the objects that are its direct elements, hence
  // "p" is replaced and "q" stays.
  struct Case {
    std::string body, want;
  } cases[] = {
      // Nested member replaced; re-encoded compactly with members in name order.
      {R"({"z":1, "auth":{"username":"bob","n":2}})",
       R"({"auth":{"n":2,"username":"[REDACTED]"},"z":1})"},
      // Numbers and booleans under a secret name.
      {R"({"password":12.50,"identifier":true})", R"({"identifier":false,"password":0})"},
      // An object under "password" is neither replaced nor searched.
      {R"({"password":{"password":"x"}})", R"({"password":{"password":"x"}})"},
      // A top-level array is left alone, even holding such members.
      {R"([{"username":"bob"}])", R"([{"username":"bob"}])"},
      // Objects inside arrays are searched; nested numbers keep their text.
      {R"({"list":[{"password":"p"},[{"password":"q"}]],"x":1.10})",
       R"({"list":[{"password":"[REDACTED]"},[{"password":"q"}]],"x":1.10})"},
      // Nothing to redact: byte for byte.
      {R"({ "b" : 1,  "a":2 })", R"({ "b" : 1,  "a":2 })"},
  };
  for (const auto& c : cases) {
    CassetteRequest r = redactReq("https://a/x", c.body);
    normalizeVenueRequest(r);
    EXPECT_EQ(r.body, c.want) << c.body;
    // The second pass starts from the first one's output, where the masked members already hold
    // the marker, 0 or false. Replay depends on this giving the same text again.
    normalizeVenueRequest(r);
    EXPECT_EQ(r.body, c.want) << "twice: " << c.body;
  }
}

TEST(RedactRequest, FormBodiesAndFormMap) {
  CassetteRequest r = redactReq("https://a/x", "username=bob&zeta=1&password=secret");
  r.form = {{"username", {"bob"}}, {"client_id", {""}}, {"zeta", {"1"}}};
  normalizeVenueRequest(r);
  // In the encoded body the brackets of the marker are escaped as %5B and %5D, and the parameters
  // come out in name order, so password moves to the front. The form map below holds decoded
  // values and gets the plain marker.
  EXPECT_EQ(r.body, "password=%5BREDACTED%5D&username=%5BREDACTED%5D&zeta=1");
  EXPECT_EQ(r.form["username"], std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(r.form["client_id"], std::vector<std::string>{""});
  EXPECT_EQ(r.form["zeta"], std::vector<std::string>{"1"});
  std::string once = r.body;
  normalizeVenueRequest(r);
  EXPECT_EQ(r.body, once);

  // "%zz" is not a valid percent escape, so the body does not parse as a form and comes back as it
  // was.
  CassetteRequest bad = redactReq("https://a/x", "password=%zz&x=1");
  normalizeVenueRequest(bad);
  EXPECT_EQ(bad.body, "password=%zz&x=1");
}

TEST(RedactRequest, QuerySignature) {
  CassetteRequest r =
      redactReq("https://api.example.com/fapi/v1/order?symbol=BTC&signature=abc&a=1");
  normalizeVenueRequest(r);
  // Replacing the signature rebuilds the whole query in name order, which moves a=1 from last
  // place to first. Scheme, host and path are not touched.
  EXPECT_EQ(r.url, "https://api.example.com/fapi/v1/order?a=1&signature=%5BREDACTED%5D&symbol=BTC");
  // Already redacted (in any order): the URL text stays exactly as it was.
  CassetteRequest done = redactReq("https://a/x?z=1&signature=%5BREDACTED%5D");
  normalizeVenueRequest(done);
  EXPECT_EQ(done.url, "https://a/x?z=1&signature=%5BREDACTED%5D");
  // Nothing secret: unchanged, unsorted.
  CassetteRequest plain = redactReq("https://a/x?z=1&a=2");
  normalizeVenueRequest(plain);
  EXPECT_EQ(plain.url, "https://a/x?z=1&a=2");
}

TEST(RedactResponse, TokensCSRFAndCookies) {
  CassetteResponse r;
  r.body = R"({"access_token":"t1","data":{"refresh_token":"t2"},"ok":true})";
  r.headers = {{"Set-Cookie", {"sid=abc; Expires=Wed; Domain=x.com; Secure", "=odd", "bare"}}};
  scrubVenueResponse(r);
  EXPECT_EQ(r.body,
            R"({"access_token":"[REDACTED]","data":{"refresh_token":"[REDACTED]"},"ok":true})");
  // Of a cookie being set only the name survives; Expires, Domain and Secure give way to the fixed
  // "Path=/; HttpOnly". "=odd" has an empty name and "bare" has no "=", so both get the name
  // "session".
  EXPECT_EQ(r.headers["Set-Cookie"],
            (std::vector<std::string>{"sid=[REDACTED]; Path=/; HttpOnly",
                                      "session=[REDACTED]; Path=/; HttpOnly",
                                      "session=[REDACTED]; Path=/; HttpOnly"}));
  // The copy is compared as a whole, so a second pass that altered any compared part of the
  // response would show, not just the body or the cookies.
  CassetteResponse again = r;
  scrubVenueResponse(again);
  EXPECT_EQ(again, r);

  CassetteResponse page;
  // The tag is found despite its upper-case META and ID, the single quotes and the attribute
  // before the id. Only its content value changes; the other meta tag and the page's spelling and
  // quoting stay as they are.
  page.body =
      "<html><META name=x ID='csrf-token' content=\"s3cr3t\"><meta id=\"other\" "
      "content=\"keep\"></html>";
  scrubVenueResponse(page);
  EXPECT_EQ(page.body,
            "<html><META name=x ID='csrf-token' content=\"[REDACTED]\"><meta id=\"other\" "
            "content=\"keep\"></html>");
}

TEST(RedactResponse, SessionHeadersOfALoginAnswer) {
  // IG's login answers with its session in headers; a recording must not keep it.
  CassetteResponse r;
  r.headers = {{"Cst", {"cst-live"}},
               {"X-Security-Token", {"xst-live"}},
               {"Content-Type", {"application/json"}},
               {"Authorization", {""}}};
  scrubVenueResponse(r);
  EXPECT_EQ(r.headers["Cst"], std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(r.headers["X-Security-Token"], std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(r.headers["Content-Type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.headers["Authorization"], std::vector<std::string>{""}) << "empty stays empty";

  // The request of this interaction is left empty, so the hook also has to cope with a blank URL
  // and body.
  Interaction ai;
  ai.response.headers = {{"X-Api-Key", {"sk-echo"}}};
  scrubSensitiveData(ai);
  EXPECT_EQ(ai.response.headers["X-Api-Key"], std::vector<std::string>{"[REDACTED]"});
}

TEST(RedactAI, ResponseFieldsAndHeaders) {
  Interaction in;
  in.request.url = "https://ai.example.com/v1/messages";
  in.request.headers = {{"X-Api-Key", {"sk-live"}}};
  in.response.headers = {{"X-Ratelimit-Remaining", {"99"}}};
  // The two literals join into one body. Masking covers "number" and "funding" inside the card as
  // well as "email" in an object of the items array, and the result is re-encoded with
  // access_token first.
  in.response.body =
      R"({"card":{"number":4242,"funding":true},"items":[{"email":"a@b"},[{"email":"c@d"}]],)"
      R"("access_token":"kept"})";
  scrubSensitiveData(in);
  EXPECT_EQ(in.request.headers["X-Api-Key"], std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(in.response.headers["X-Ratelimit-Remaining"], std::vector<std::string>{"[REDACTED]"});
  // The venue token rule does not apply to AI answers.
  EXPECT_EQ(in.response.body, R"({"access_token":"kept","card":{"funding":false,"number":0},)"
                              R"("items":[{"email":"[REDACTED]"},[{"email":"c@d"}]]})");
}

TEST(RedactHelpers, LooksLikeJSON) {
  EXPECT_TRUE(looksLikeJSON("  {\"a\":1}"));
  EXPECT_TRUE(looksLikeJSON("\n[1]"));
  EXPECT_FALSE(looksLikeJSON("a=1"));
  // Empty text has no first character to judge and must count as not JSON.
  EXPECT_FALSE(looksLikeJSON(""));
}

}  // namespace
}  // namespace zelvor::vcr
