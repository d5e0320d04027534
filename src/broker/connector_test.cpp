/*
 * Checks SameSymbol on a connector with no canonical form and on one that has it, each bare and
 * under decorators. The wrapped rows show that the answer comes from the innermost connector,
 * since plain decorators offer no SymbolCanonicalizer themselves.
 */
#include "broker/connector.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "broker/decorator.h"
#include "testing/fake_connector.h"

namespace zelvor::broker {
namespace connector_test {

// Wraps a connector in n plain decorators, as the factory's chain does.
ConnectorPtr wrapped(ConnectorPtr c, int n) {
  // Each pass moves the chain so far into a new outer layer; n = 0 returns c itself.
  for (int i = 0; i < n; ++i) c = std::make_shared<ConnectorDecorator>(std::move(c));
  return c;
}

TEST(SameSymbolTest, EqualTextsOrEqualCanonicalForms) {
  auto plain = ::zelvor::testing::NewFakeConnector("binance");
  auto canon = ::zelvor::testing::NewFakeConnector<SymbolCanonicalizer>("hydra");
  // "btcusd" and "BTCUSD" both become "BTCUSD.CFD" and match, while "ETHUSD" becomes "ETHUSD.CFD"
  // and does not.
  canon->Script().CanonicalSymbol.SetHandler(
      [](const base::Context&, const ::zelvor::testing::FakeCall& call) {
        return base::ToUpper(call.Args[0]) + ".CFD";
      });

  const struct {
    ConnectorPtr c;
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {plain, "BTCUSD", "BTCUSD", true},
      {wrapped(plain, 3), "BTCUSD", "BTCUSD", true},
      {plain, "BTCUSD", "btcusd", false},
      {wrapped(plain, 3), "BTCUSD", "btcusd", false},
      {canon, "btcusd", "BTCUSD", true},
      {wrapped(canon, 3), "btcusd", "BTCUSD", true},
      {wrapped(canon, 3), "ETHUSD", "BTCUSD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameSymbol(c.c, c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  // Equal texts never ask the venue's canonical form.
  canon->ClearCalls();
  EXPECT_TRUE(SameSymbol(wrapped(canon, 2), "X", "X"));
  EXPECT_TRUE(canon->CallNames().empty());
}

}  // namespace connector_test
}  // namespace zelvor::broker
