/*
 * Checks how the connector factory builds IG connectors and when they share a client and its login
 * session. Sessions are kept under a key made from the connection id and a digest of the
 * credentials, so building again with the same data finds the same client, and a changed password,
 * account or gateway gets a new one. Tests compare client pointers and count logins to tell the
 * two apart. The rest covers the choice of gateway, the opening of sealed credentials and the epic
 * remembered for a symbol.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "broker/factory.h"
#include "broker/ig/connector.h"
#include "broker/ig/fake_ig_test.h"
#include "circuitbreaker/circuitbreaker.h"

namespace zelvor::broker::ig {
namespace {

using testing::Answer;

// Opens "sealed:<text>" and refuses anything else.
class PrefixDecryptor : public FieldDecryptor {
 public:
  // Empty input opens to an empty string, not to an error, so that a field nobody filled in does
  // not count as a bad seal.
  base::Result<std::string> DecryptBytes(std::string_view sealed) const override {
    if (sealed.empty()) return std::string();
    if (!sealed.starts_with("sealed:")) return base::Unexpected(base::NewError("bad seal"));
    // Skips the 7 characters of "sealed:", so "sealed:ACC7" gives "ACC7".
    return std::string(sealed.substr(7));
  }
};

class IGFactoryTest : public FakeIGTest {
 protected:
  // No settings means the local fake gateway. Passing an empty IGConfig is different: it leaves
  // the gateway unset, so the connection's network decides. Every call uses a new venue registry,
  // so factories made here do not share one.
  std::shared_ptr<ConnectorFactory> factory(std::optional<IGConfig> settings = std::nullopt,
                                            std::shared_ptr<const FieldDecryptor> dec = nullptr) {
    if (!settings) settings = IGConfig{.APIURL = gateway()};
    return NewConnectorFactory(std::move(dec), settings, circuitbreaker::NewVenueRegistry(),
                               {WithVenueConstructor("ig", CreateIGConnector)});
  }
  // Only the id and password vary, the two values the sharing tests change; everything else stays
  // equal so that it cannot split a session.
  static ConnectionConfig igConn(std::string id = "conn-1", std::string pw = kFakeIGPassword) {
    return ConnectionConfig{.ConnectionID = std::move(id),
                            .BrokerType = "ig",
                            .Username = "trader",
                            .Password = std::move(pw),
                            .IGAPIKey = kFakeIGKey,
                            .IGAccountID = "ACC9"};
  }
  // The factory hands out a decorated connector, and the IG one has to be unwrapped before its
  // client can be compared. The cast gives null when something else is inside.
  static std::shared_ptr<RealIGConnector> venue(const ConnectorPtr& c) {
    return std::dynamic_pointer_cast<RealIGConnector>(Unwrapped(c));
  }
};

TEST(IGSessionKey, DigestOfTheCredentialsUnderTheConnection) {
  const std::string key = igSessionKey("c1", "u", "p", "k", "a");
  // Three characters for "c1:" and sixteen for the digest.
  ASSERT_EQ(key.size(), 3u + 16u);
  EXPECT_TRUE(key.starts_with("c1:"));
  // Starts after the prefix and looks for the password "p", which must not show in the key.
  EXPECT_EQ(key.find('p', 3), std::string::npos);
  EXPECT_EQ(key, igSessionKey("c1", "u", "p", "k", "a"));
  // Each key changes one thing. The pair "up" with an empty password matters most: simply joined,
  // it would read the same as "u" with "p", so the digest has to keep the fields apart.
  for (const std::string& other :
       {igSessionKey("c2", "u", "p", "k", "a"), igSessionKey("c1", "u", "p2", "k", "a"),
        igSessionKey("c1", "up", "", "k", "a"), igSessionKey("c1", "u", "p", "", "a"),
        igSessionKey("c1", "u", "p", "k", "b"), igSessionKey("c1", "u", "p", "k", "a", "gw")}) {
    EXPECT_NE(other, key);
  }
  // No connection id gives no key, and without a key nothing is shared.
  EXPECT_EQ(igSessionKey("", "u", "p", "k", "a"), "");
  // Letters, digits, "_" and "-" survive and the rest is dropped, so "ab_c-1.2/3" becomes
  // "ab_c-123". The length is cut to 30, and nothing usable leaves an empty reference.
  EXPECT_EQ(igDealReference("ab_c-1.2/3"), "ab_c-123");
  EXPECT_EQ(igDealReference(std::string(40, 'x')).size(), 30u);
  EXPECT_EQ(igDealReference("!!"), "");
}

TEST_F(IGFactoryTest, DecoratedConnectorPlacesAConfirmedOrderOnASharedSession) {
  // The market, the deal with its confirmation and the open positions are all scripted first,
  // because a single order reads each of them.
  routeMarket("CS.D.EURUSD.MINI.IP", "TRADEABLE");
  routeDeal("zv1", confirmation("ACCEPTED", "DEAL1", "zv1", 1, 1.1));
  routePositions({});
  auto f = factory();
  auto first = f->Create(igConn());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(venue(*first), nullptr);
  EXPECT_EQ((*first)->Name(), "ig");

  // The opposing-side decorator reads the position, then the deal goes out and is confirmed.
  auto r = (*first)->PlaceOrder(ctx, broker::OrderRequest{.Symbol = "EURUSD",
                                                          .Side = "buy",
                                                          .Type = "market",
                                                          .Quantity = 1,
                                                          .ClientOrderID = "zv1"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "filled");
  EXPECT_EQ(r->DealID, "DEAL1");
  auto deal = to("/positions/otc");
  ASSERT_EQ(deal.size(), 1u);
  EXPECT_EQ(deal[0].headers.Get("IG-ACCOUNT-ID"), "ACC9");
  EXPECT_EQ(deal[0].headers.Get("X-IG-API-KEY"), kFakeIGKey);

  // A rebuilt connector for the same connection and credentials shares the client and its
  // session: no second login.
  auto second = f->Create(igConn());
  ASSERT_TRUE(second);
  EXPECT_EQ(venue(*second)->client(), venue(*first)->client());
  ASSERT_TRUE((*second)->GetPositions(ctx));
  EXPECT_EQ(logins(), 1u);

  // A session the venue rejects through one connector is cleared for all of them.
  server->Once("GET", gw("/positions"), Answer::Text(401, "expired"));
  // The 401 reaches only the second connector, yet the first one's client loses its login too,
  // since both hold the same object. The next call then logs in again, which makes two.
  ASSERT_FALSE((*second)->GetPositions(ctx));
  EXPECT_FALSE(venue(*first)->client()->IsAuthenticated());
  ASSERT_TRUE((*first)->GetPositions(ctx));
  EXPECT_EQ(logins(), 2u);

  // Another password is another session; no connection id shares nothing.
  auto changed = f->Create(igConn("conn-1", "new-pw"));
  ASSERT_TRUE(changed);
  EXPECT_NE(venue(*changed)->client(), venue(*first)->client());
  auto a = f->Create(igConn(""));
  auto b = f->Create(igConn(""));
  ASSERT_TRUE(a && b);
  EXPECT_NE(venue(*a)->client(), venue(*b)->client());
  // One session for the original password and one for the new one. The two connectors without an
  // id are not kept.
  EXPECT_EQ(f->IGSessions().size(), 2u);
}

// The vault gives every connection its API key and passphrase: for IG they are the API key and
// the account to trade, so the login is the API-key login and every request names the account.
TEST_F(IGFactoryTest, AVaultShapedConnectionLogsInWithItsKeyAndTradesItsAccount) {
  auto f = factory();
  const ConnectionConfig vaulted{.ConnectionID = "v1",
                                 .BrokerType = "ig",
                                 .APIKey = kFakeIGKey,
                                 .Passphrase = "ACC-NAMED",
                                 .Username = "trader",
                                 .Password = kFakeIGPassword};
  auto c = f->Create(vaulted);
  ASSERT_TRUE(c) << c.error().Text();
  // Having an API key is what selects the API login; a connection without one uses web mode.
  EXPECT_FALSE(venue(*c)->client()->UseWebAuth());
  routePositions({});
  ASSERT_TRUE((*c)->GetPositions(ctx));
  // Both the login and the read after it must carry the key and the account, and each is sent just
  // once.
  for (const std::string path : {"/session", "/positions"}) {
    auto sent = to(path);
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].headers.Get("X-IG-API-KEY"), kFakeIGKey) << path;
    EXPECT_EQ(sent[0].headers.Get("IG-ACCOUNT-ID"), "ACC-NAMED") << path;
  }
  // Another account is another session.
  ConnectionConfig other = vaulted;
  other.Passphrase = "ACC-OTHER";
  EXPECT_NE(venue(*f->Create(other))->client(), venue(*c)->client());
}

TEST_F(IGFactoryTest, ConcurrentFirstUsesBuildOneClient) {
  auto f = factory();
  std::vector<std::shared_ptr<Client>> clients(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so the vector needs no lock.
    threads.emplace_back([&, i] {
      auto c = f->Create(igConn());
      if (c) clients[i] = venue(*c)->client();
    });
  }
  // All threads must be done before the slots are read.
  for (auto& t : threads) t.join();
  for (const auto& c : clients) EXPECT_EQ(c, clients[0]);
  // Eight empty slots would be equal as well, so the count of one shows that a client really was
  // built and kept.
  EXPECT_EQ(f->IGSessions().size(), 1u);
}

TEST_F(IGFactoryTest, GatewayFollowsTheConnectionsNetworkWhenNoneIsConfigured) {
  // The empty settings name no gateway, which leaves the choice to IsTestnet on the connection.
  auto f = factory(IGConfig{});
  ConnectionConfig demo = igConn("d");
  demo.IsTestnet = true;
  auto d = f->Create(demo);
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->IsTestnet());
  EXPECT_EQ(venue(*d)->client()->getAPIURL(), kIGDemoAPIURL);
  auto live = f->Create(igConn("l"));
  ASSERT_TRUE(live);
  EXPECT_FALSE((*live)->IsTestnet());
  EXPECT_EQ(venue(*live)->client()->getAPIURL(), kIGLiveAPIURL);
  // Web mode picks its gateway from the same setting.
  demo.IGAPIKey.clear();
  // Clearing the key moves the same connection to web mode, while the gateway still follows
  // IsTestnet.
  auto web = f->Create(demo);
  ASSERT_TRUE(web);
  EXPECT_TRUE(venue(*web)->client()->UseWebAuth());
  EXPECT_EQ(venue(*web)->client()->getAPIURL(), kIGDemoAPIURL);
  // The same connection switched to the other network gets its own session.
  EXPECT_NE(venue(*d)->client(), venue(*f->Create(igConn("d")))->client());
}

TEST_F(IGFactoryTest, SealedCredentialsAreOpenedAndTheirFailuresNamed) {
  auto dec = std::make_shared<PrefixDecryptor>();
  auto f = factory(IGConfig{.APIURL = gateway()}, dec);
  ConnectionConfig sealed{.ConnectionID = "s1",
                          .BrokerType = "ig",
                          .EncryptedAPIKey = std::string("sealed:") + kFakeIGKey,
                          .EncryptedPassphrase = "sealed:ACC7",
                          .EncryptedUsername = "sealed:trader",
                          .EncryptedPassword = std::string("sealed:") + kFakeIGPassword};
  auto c = f->Create(sealed);
  ASSERT_TRUE(c) << c.error().Text();
  // Makes the login go out, so the opened values can be read from its body and headers.
  ASSERT_TRUE((*c)->ValidateCredentials(ctx));
  auto login = to("/session");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body,
            std::string(R"({"identifier":"trader","password":")") + kFakeIGPassword + R"("})");
  EXPECT_EQ(login[0].headers.Get("IG-ACCOUNT-ID"), "ACC7");

  // Lacks the "sealed:" prefix, so opening it fails, and the error must say which field was at
  // fault.
  sealed.EncryptedUsername = "broken";
  auto bad = f->Create(sealed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to decrypt IG username: bad seal");
  // Put back so that the password is the only field that cannot be opened.
  sealed.EncryptedUsername = "sealed:trader";
  sealed.EncryptedPassword = "broken";
  bad = f->Create(sealed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to decrypt IG password: bad seal");
}

// The epic a symbol's deal went out on is kept with its leg: after a restart whose market search
// lists another market first, the connection's connector still reads the position where it was
// dealt, instead of reading the leg as flat while the position stays open.
TEST_F(IGFactoryTest, ARestartWhoseSearchOrderChangedReadsTheDealtMarket) {
  constexpr const char* kDealt = "CS.D.AUDUSD.MINI.IP";
  constexpr const char* kOther = "CS.D.AUDUSD.CFD.IP";
  routeLogin("cst-1", "tok-1");
  routePositions({positionRow("DA", "BUY", 1.5, 0.65, kDealt, 0.65, 0.6502, 0.64, 0)});
  // Lists the other market first. A search takes the first entry, so it would lead away from the
  // epic where the position lies.
  server->Route("GET", gw("/markets"),
                Answer::JSON(200, R"({"markets":[{"epic":"CS.D.AUDUSD.CFD.IP"},)"
                                  R"({"epic":"CS.D.AUDUSD.MINI.IP"}]})"));
  auto f = factory();
  ConnectionConfig restarted = igConn("conn-r");
  // The remembered epic for the symbol, which has to win over the search.
  restarted.LegVenueSymbolBySymbol = {{"AUDUSD", kDealt}};
  auto c = f->Create(restarted);
  ASSERT_TRUE(c) << c.error().Text();
  auto held = (*c)->GetPosition(ctx, "AUDUSD");
  ASSERT_TRUE(held) << held.error().Text();
  // Two separate checks: the one above says the read worked, this one that it found a position.
  ASSERT_TRUE(held->has_value()) << "the position dealt on " << kDealt << " is read as not held";
  EXPECT_EQ((*held)->Epic, kDealt);
  EXPECT_EQ(venue(*c)->CanonicalSymbol(kDealt), "AUDUSD")
      << "the dealt epic is the symbol's market";
  EXPECT_TRUE(venue(*c)->MapsSymbol("AUDUSD"));

  // Without the record the search decides, and finds the other market.
  auto fresh = f->Create(igConn("conn-s"));
  // Another connection id, so nothing is taken over from the restarted connector.
  ASSERT_TRUE(fresh) << fresh.error().Text();
  auto other = (*fresh)->GetPosition(ctx, "AUDUSD");
  ASSERT_TRUE(other) << other.error().Text();
  // The read succeeds but finds nothing, because the position lies on the other epic.
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(venue(*fresh)->CanonicalSymbol(kOther), "AUDUSD") << "the searched epic is";
  // An epic that belongs to no known symbol comes back unchanged.
  EXPECT_EQ(venue(*fresh)->CanonicalSymbol(kDealt), kDealt) << "the other market is not";
}

}  // namespace
}  // namespace zelvor::broker::ig
