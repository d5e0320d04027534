// The live REST hosts of the venues, named once so that a venue's connector and the notices
// that warn the user about that venue name the same host. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace zelvor::broker {

inline constexpr std::string_view kMexcFuturesHost = "contract.mexc.com";
inline constexpr std::string_view kMexcSpotHost = "api.mexc.com";
inline constexpr std::string_view kBybitEUHost = "api.bybit.eu";
inline constexpr std::string_view kBybitGlobalHost = "api.bybit.com";
inline constexpr std::string_view kKrakenFuturesHost = "futures.kraken.com";
// Kraken's retired futures demo environment; named only in the user notice.
inline constexpr std::string_view kKrakenFuturesDemoHost = "demo-futures.kraken.com";
inline constexpr std::string_view kKrakenSpotHost = "api.kraken.com";
inline constexpr std::string_view kKuCoinFuturesHost = "api-futures.kucoin.com";
inline constexpr std::string_view kKuCoinSpotHost = "api.kucoin.com";
inline constexpr std::string_view kBinanceSpotHost = "api.binance.com";
inline constexpr std::string_view kPhemexHost = "api.phemex.com";
inline constexpr std::string_view kPhemexTestnetHost = "testnet-api.phemex.com";

}  // namespace zelvor::broker
