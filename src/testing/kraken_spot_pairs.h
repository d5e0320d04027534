// Kraken spot's asset-pair list as its public AssetPairs answer gives it, for the fakes and tests
// of the Kraken spot connector: each pair's key (the result's member name), its "altname" and
// "wsname", and its "base" and "quote" asset codes. The oldest assets keep the venue's "X"
// (crypto) and "Z" (fiat) prefixed codes in the key and in base/quote; bitcoin is XBT and
// dogecoin XDG throughout. AddOrder takes a pair by its key or its altname.
#pragma once

#include <string>
#include <vector>

namespace zelvor::testing {

struct KrakenSpotPair {
  std::string key, altname, wsname, base, quote;
};

inline const std::vector<KrakenSpotPair>& KrakenSpotPairs() {
  static const std::vector<KrakenSpotPair> pairs = {
      {"XXBTZUSD", "XBTUSD", "XBT/USD", "XXBT", "ZUSD"},
      {"XXBTZEUR", "XBTEUR", "XBT/EUR", "XXBT", "ZEUR"},
      {"XBTUSDT", "XBTUSDT", "XBT/USDT", "XXBT", "USDT"},
      {"XETHZUSD", "ETHUSD", "ETH/USD", "XETH", "ZUSD"},
      {"XETHXXBT", "ETHXBT", "ETH/XBT", "XETH", "XXBT"},
      {"XLTCZUSD", "LTCUSD", "LTC/USD", "XLTC", "ZUSD"},
      {"XLTCXXBT", "LTCXBT", "LTC/XBT", "XLTC", "XXBT"},
      {"XXRPZUSD", "XRPUSD", "XRP/USD", "XXRP", "ZUSD"},
      {"XDGUSD", "XDGUSD", "XDG/USD", "XXDG", "ZUSD"},
      {"XTZUSD", "XTZUSD", "XTZ/USD", "XTZ", "ZUSD"},
      {"CHZUSD", "CHZUSD", "CHZ/USD", "CHZ", "ZUSD"},
      {"AI16ZUSD", "AI16ZUSD", "AI16Z/USD", "AI16Z", "ZUSD"},
      {"USDTZUSD", "USDTUSD", "USDT/USD", "USDT", "ZUSD"},
  };
  return pairs;
}

// The listed pair whose key or altname is pair; nullptr when the venue lists none.
inline const KrakenSpotPair* FindKrakenSpotPair(const std::string& pair) {
  for (const KrakenSpotPair& p : KrakenSpotPairs()) {
    if (p.key == pair || p.altname == pair) return &p;
  }
  return nullptr;
}

}  // namespace zelvor::testing
