#include "testing/binance_wire.h"

#include <cmath>
#include <utility>

#include "base/format.h"
#include "testing/fake_venue_util.h"

namespace zelvor::testing::binance_wire {

net::Response Error(int status, int code, std::string_view msg) {
  return JSONText(status, base::Sprintf(R"({"code":%d,"msg":%q})", code, msg));
}

net::Values Params(const net::HandlerContext& hc, const net::Request& req) {
  const std::string_view raw =
      req.method == "GET" || req.method == "DELETE" ? std::string_view(hc.RawQuery()) : req.body;
  return net::ParseQuery(raw).value_or(net::Values{});
}

std::string QuerySymbol(const net::HandlerContext& hc) {
  return net::ParseQuery(hc.RawQuery()).value_or(net::Values{}).Get("symbol");
}

net::Response Depth(double mark, double tick, int levels, std::string_view qty) {
  std::string bids, asks;
  for (int i = 1; i <= levels; ++i) {
    const std::string sep = i > 1 ? "," : "";
    bids += sep + base::Sprintf(R"([%q,%q])", DecimalText(std::round(mark / tick - i) * tick), qty);
    asks += sep + base::Sprintf(R"([%q,%q])", DecimalText(std::round(mark / tick + i) * tick), qty);
  }
  return JSONText(200, base::Sprintf(R"({"lastUpdateId":1,"bids":[%s],"asks":[%s]})", bids, asks));
}

}  // namespace zelvor::testing::binance_wire
