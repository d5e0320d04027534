// Connections whose base URL was typed with a trailing "/" reach the venue's own paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "broker/alpaca/alpaca.h"
#include "broker/binance/binance.h"
#include "broker/factory.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
#include "testing/scripted_server.h"

namespace zelvor::app {
namespace venue_base_url_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::ScriptedServer;

// Runs each connector's credential check against a scripted server and inspects the paths it
// received. With "//" typed, removing a single slash would still leave "//v2/account" for Alpaca,
// so the expectations hold only when both are gone before the path is joined.
TEST(VenueBaseURL, TrailingSlashIsDroppedOnce) {
  struct Case {
    std::string venue;
    broker::VenueConstructor make;
    std::string path;  // one request path of the credential check
  };
  const std::vector<Case> cases = {
      {"binance", broker::binance::CreateBinanceConnector, "/fapi/v2/account"},
      {"kraken", broker::kraken::CreateKrakenConnector, "/derivatives/api/v3/accounts"},
      {"kraken_spot", broker::kraken::CreateKrakenSpotConnector, "/0/private/TradeBalance"},
      {"alpaca", broker::alpaca::CreateAlpacaConnector, "/v2/account"},
  };
  for (const Case& c : cases) {
    for (const std::string slashes : {"/", "//"}) {
      SCOPED_TRACE(c.venue + " " + slashes);
      // A fresh server per spelling keeps the recorded requests to this one connector.
      auto srv = ScriptedServer::Start();
      ASSERT_TRUE(srv.has_value()) << srv.error().Text();
      (*srv)->Fallback(Answer::JSON(200, "{}"));
      auto factory = broker::NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                                 {broker::WithVenueConstructor(c.venue, c.make)});
      // Goes through the factory rather than calling the constructor directly, so the base URL
      // takes the same route as a configured connection's.
      auto conn = factory->Create({.ConnectionID = "c-1",
                                   .BrokerType = c.venue,
                                   .BaseURL = (*srv)->URL() + slashes,
                                   .APIKey = "key-1",
                                   .APISecret = "c2VjcmV0"});
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      (void)(*conn)->ValidateCredentials(base::Background());  // the answer does not matter
      auto reqs = (*srv)->Requests();
      // With no requests the loop below would pass without checking anything.
      ASSERT_FALSE(reqs.empty());
      for (const auto& r : reqs) EXPECT_FALSE(r.path.starts_with("//")) << r.path;
      // A credential check may send several requests, so one exact match is enough here, while the
      // slash rule above applies to all of them.
      EXPECT_TRUE(
          std::any_of(reqs.begin(), reqs.end(), [&](const auto& r) { return r.path == c.path; }));
    }
  }
}

}  // namespace venue_base_url_test
}  // namespace zelvor::app
