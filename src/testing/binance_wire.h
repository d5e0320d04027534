// What the stand-in Binance venues (futures and spot) answer alike: the venue's error shape, the
// signed parameters of a request and an order book around a mark.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"
#include "net/url.h"
#include "testing/scripted_server.h"

namespace zelvor::testing::binance_wire {

// The venue's error: {"code":code,"msg":msg}.
net::Response Error(int status, int code, std::string_view msg);

// The signed parameters: in the query of a GET or DELETE, in the form body otherwise.
net::Values Params(const net::HandlerContext& hc, const net::Request& req);

// The "symbol" parameter of the request's query.
std::string QuerySymbol(const net::HandlerContext& hc);

// A depth answer of levels bids and levels asks, tick apart on either side of mark, each of qty.
net::Response Depth(double mark, double tick, int levels, std::string_view qty);

}  // namespace zelvor::testing::binance_wire
