/*
 * Checks key building, the read/write split and the replay order of VenueMatcher on small
 * in-memory cassettes. mreq and minter build requests and interactions, and an interaction's
 * position in the list is the index that Match is expected to return. The matcher tests depend on
 * the order of their calls, because each served write moves the frontier for the reads after it.
 * Error texts are mostly compared in full, so a change of wording in the matcher has to be made
 * here too.
 */
#include "vcr/matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvor::vcr {
namespace {

using ::testing::HasSubstr;

CassetteRequest mreq(std::string method, std::string url, std::string body = "") {
  CassetteRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// The answer text only labels an interaction for the reader; the assertions look at the index, not
// at the response.
Interaction minter(std::string method, std::string url, std::string body = "",
                   std::string answer = "") {
  Interaction in;
  in.request = mreq(std::move(method), std::move(url), std::move(body));
  in.response.body = std::move(answer);
  return in;
}

// Each pair must reduce to one key. The pairs cover host and method case, parameter and member
// order, dropped names at top level and nested, surrounding blanks, and the id patterns; "ab12345"
// and "ab99999", for example, both become "ab#".
TEST(VenueKey, EqualAcrossDynamicAndVolatileParts) {
  struct Case {
    CassetteRequest a, b;
  } cases[] = {
      {mreq("GET", "https://API.x.com/v1/o?symbol=BTC&timestamp=1&signature=aa"),
       mreq("get", "https://api.x.com/v1/o?signature=bb&symbol=BTC&timestamp=2&recvWindow=5")},
      {mreq("POST", "https://x/o", "symbol=BTC&nonce=1&newClientOrderId=ab12345"),
       mreq("POST", "https://x/o", "nonce=9&newClientOrderId=ab99999&symbol=BTC")},
      {mreq("POST", "https://x/o", R"({"a":{"timestamp":1,"clOrdId":"zelvorabc123"},"b":1})"),
       mreq("POST", "https://x/o", R"(  {"b":1,"a":{"clOrdId":"zelvorzz9999x"}} )")},
      {mreq("POST", "https://x/o", R"({"orderLinkId":"x-123e4567-e89b-12d3-a456-426614174000"})"),
       mreq("POST", "https://x/o", R"({"orderLinkId":"x-00000000-0000-0000-0000-000000000000"})")},
      // A protective order's id: its kind, the connection's tag and a new stamp each time.
      {mreq("POST", "https://x/o", R"({"orderLinkId":"sl-4lednm39smolv3u"})"),
       mreq("POST", "https://x/o", R"({"orderLinkId":"sl-4lednm39sttyoiz"})")},
      // A query name of digits alone is a cache-busting time stamp (IG's web login).
      {mreq("GET", "https://ig/session/encryptionKey?1700000000000"),
       mreq("GET", "https://ig/session/encryptionKey?1712345678901")},
      {mreq("POST", "https://x/o", "123=a&symbol=BTC"), mreq("POST", "https://x/o", "symbol=BTC")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(venueRequestKey(c.a), venueRequestKey(c.b))
        << venueRequestKey(c.a).String() << " vs " << venueRequestKey(c.b).String();
  }
  // The path's case matters.
  EXPECT_NE(venueRequestKey(mreq("GET", "https://x/A")),
            venueRequestKey(mreq("GET", "https://x/a")));
  // Pins the text form: host in lower case, parameters sorted by name, and a body kept even on a
  // GET.
  EXPECT_EQ(venueRequestKey(mreq("GET", "https://X.com/p?b=2&a=1", "{\"z\":1}")).String(),
            "GET x.com/p?a=1&b=2 {\"z\":1}");
  // Both "2024" and "12345" have at least four digits, so each is replaced on its own and the
  // dashes remain.
  EXPECT_EQ(normalizeVolatileID("ord-2024-12345"), "ord-#-#");
  // Names with a digit among other characters are parameters like any other.
  EXPECT_NE(venueRequestKey(mreq("GET", "https://x/p?a1=1")),
            venueRequestKey(mreq("GET", "https://x/p")));
}

TEST(VenueKey, ReadsAndWrites) {
  EXPECT_FALSE(isVenueWrite(venueRequestKey(mreq("GET", "https://x/api/v5/account"))));
  // The query is split off before the suffix test, so "?x=1" does not hide the "/private/buy"
  // ending.
  EXPECT_TRUE(isVenueWrite(venueRequestKey(mreq("GET", "https://x/api/v2/private/buy?x=1"))));
  EXPECT_TRUE(isVenueWrite(venueRequestKey(mreq("POST", "https://x/api/v5/trade/order"))));
  // A POST that counts as a read because its path ends with a listed entry.
  EXPECT_FALSE(isVenueWrite(venueRequestKey(mreq("POST", "https://x/0/private/Balance"))));
}

TEST(VenueMatcher, WriteServedOnceThenExplained) {
  VenueMatcher m("venue/t", {minter("POST", "https://x/order", R"({"qty":"1"})")});
  EXPECT_EQ(m.Match(mreq("POST", "https://x/order", R"({"qty":"1"})")).value(), 0);
  // The only recording is consumed, yet it has no difference from the new request, which selects
  // the "sent again" wording.
  auto again = m.Match(mreq("POST", "https://x/order", R"({"qty":"1"})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "venue cassette \"venue/t\": write POST x/order {\"qty\":\"1\"} was recorded once and "
            "is being sent again (closest: interaction 0, already consumed)");
  EXPECT_EQ(m.Misses(), std::vector<std::string>{"POST x/order {\"qty\":\"1\"}"});
  // The failed second send does not undo the first: interaction 0 stays consumed.
  EXPECT_TRUE(m.UnconsumedWrites().empty());
}

TEST(VenueMatcher, WriteWithOtherBodyNamesEachDifference) {
  VenueMatcher m("c", {minter("POST", "https://x/order", R"({"qty":"1","side":"buy"})"),
                       minter("POST", "https://x/order?a=1", R"({"qty":"2","px":"5"})")});
  // Against interaction 0 two fields differ, qty and tif. Against interaction 1 there are five
  // differences: the query's a, and px, qty, side and tif in the body. So 0 is named as the
  // closest.
  auto got = m.Match(mreq("POST", "https://x/order", R"({"qty":"3","side":"buy","tif":"gtc"})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "venue cassette \"c\": write POST x/order {\"qty\":\"3\",\"side\":\"buy\",\"tif\":"
            "\"gtc\"} matches no recorded write; closest is interaction 0 (unconsumed), "
            "differing in: body.qty \"3\" != recorded \"1\"; body.tif=\"gtc\" not recorded");
  // Only recordings with the same method and path are considered for comparison, so a DELETE finds
  // none although the path was recorded for POST.
  auto never = m.Match(mreq("DELETE", "https://x/order"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Text(), "venue cassette \"c\": write DELETE x/order was never recorded");
  // Neither miss consumed anything, so both writes are still listed, in cassette order.
  EXPECT_THAT(m.UnconsumedWrites(),
              ::testing::ElementsAre(HasSubstr("interaction 0: POST x/order"),
                                     HasSubstr("interaction 1: POST x/order?a=1")));
}

TEST(VenueMatcher, ReadsFollowTheFrontier) {
  VenueMatcher m("c", {
                          minter("GET", "https://x/pos", "", "before"),     // 0
                          minter("POST", "https://x/order", "", "placed"),  // 1
                          minter("GET", "https://x/pos", "", "after-1"),    // 2
                          minter("GET", "https://x/pos", "", "after-2"),    // 3
                          minter("GET", "https://x/pos", "", "after-3"),    // 4
                          minter("POST", "https://x/cancel", "", "gone"),   // 5
                          minter("GET", "https://x/bal", "", "late"),       // 6
                      });
  // No write has been served, so the frontier is -1 and the window holds index 0 alone.
  EXPECT_EQ(m.Match(mreq("GET", "https://x/pos")).value(), 0);
  // A read recorded after an unserved write is not reachable.
  auto late = m.Match(mreq("GET", "https://x/bal"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "venue cassette \"c\": no recorded read GET x/bal at or before the current write "
            "window (frontier -1)");
  // Serving this write opens the window 2 to 4, where the same read now gets its later answers.
  EXPECT_EQ(m.Match(mreq("POST", "https://x/order")).value(), 1);
  EXPECT_EQ(m.Match(mreq("GET", "https://x/pos")).value(), 2);
  EXPECT_EQ(m.Match(mreq("GET", "https://x/pos")).value(), 3);
  EXPECT_EQ(m.Match(mreq("GET", "https://x/pos")).value(), 4);
  // The three candidates are used up, so the last one repeats.
  EXPECT_EQ(m.Match(mreq("GET", "https://x/pos")).value(), 4);
  // Moves the frontier to 5, leaving only index 6 in the window.
  EXPECT_EQ(m.Match(mreq("POST", "https://x/cancel")).value(), 5);
  // Only recorded before the frontier: the latest such recording, noted as stale.
  EXPECT_EQ(m.Match(mreq("GET", "https://x/pos")).value(), 4);
  EXPECT_EQ(m.StaleReads(), std::vector<std::string>{"interaction 4 (frontier 5): GET x/pos"});
  // The same request missed earlier; it is reachable now that the write at 5 has been served.
  EXPECT_EQ(m.Match(mreq("GET", "https://x/bal")).value(), 6);
  // The stale read is not a miss, so only the early balance request is listed.
  EXPECT_EQ(m.Misses(), std::vector<std::string>{"GET x/bal"});
}

// The signature is dropped from both keys and headers are not part of a key, so neither the
// differing secrets nor the parameter order prevents the match.
TEST(VenueMatcher, RedactedRecordingMatchesLiveSecrets) {
  Interaction rec = minter("GET", "https://x/acct?signature=%5BREDACTED%5D&symbol=BTC");
  rec.request.headers = {{"X-Mbx-Apikey", {"[REDACTED]"}}};
  VenueMatcher m("c", {rec});
  CassetteRequest live = mreq("GET", "https://x/acct?symbol=BTC&signature=deadbeef");
  live.headers = {{"X-Mbx-Apikey", {"real-key"}}};
  EXPECT_EQ(m.Match(live).value(), 0);
}

TEST(VenueMatcher, EmptyCassetteAnswersNothing) {
  // With no keys the read window is empty and the backward search has nowhere to start, while the
  // write search finds no closest recording.
  VenueMatcher m("c", {});
  EXPECT_THAT(m.Match(mreq("GET", "https://x/a")).error().Text(), HasSubstr("no recorded read"));
  EXPECT_THAT(m.Match(mreq("POST", "https://x/a")).error().Text(), HasSubstr("was never recorded"));
  EXPECT_EQ(m.Misses().size(), 2u);
}

}  // namespace
}  // namespace zelvor::vcr
