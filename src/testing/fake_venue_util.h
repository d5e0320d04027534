// Pieces the fake venues and their tests share: a JSON answer (from a value or from text), a member
// of a JSON body read as text, decimal text, the recorded orders that pass a filter, and counts of
// recorded requests. Free of test-framework code.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

// An answer of the given status whose body is body, as JSON.
net::Response JSONResponse(int status, const base::json::Value& body);

// An answer of the given status whose body is the JSON text body, sent as it stands.
net::Response JSONText(int status, std::string body);

// v as the shortest decimal text that reads back as v ("0.005", "65000").
std::string DecimalText(double v);

// A member of a JSON object as text: a string as it stands, a number as written; "" when absent
// or of another kind.
std::string MemberText(const base::json::Value& v, std::string_view key);

// A member of a JSON object as a test shows it: a string as it stands, a number as written,
// "true"/"false"; "(missing)" when absent and "?" when of another kind.
std::string ShownMember(const base::json::Value& v, std::string_view key);

// The orders that keep accepts, copied under mu.
template <class Order, class Keep>
std::vector<Order> OrdersWhere(std::mutex& mu, const std::vector<Order>& orders, Keep keep) {
  std::lock_guard lock(mu);
  std::vector<Order> out;
  for (const Order& o : orders) {
    if (keep(o)) out.push_back(o);
  }
  return out;
}

// The JSON bodies of orders, in order; a body that does not parse reads as null.
template <class Order>
std::vector<base::json::Value> OrderBodies(const std::vector<Order>& orders) {
  std::vector<base::json::Value> out;
  for (const Order& o : orders) {
    out.push_back(base::json::Parse(o.body).value_or(base::json::Value()));
  }
  return out;
}

// How many of requests were made with method to path.
std::size_t CountRequests(const std::vector<RecordedRequest>& requests, std::string_view method,
                          std::string_view path);

}  // namespace zelvor::testing
