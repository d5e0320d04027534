/*
 * Builds JSON responses and reads JSON members back as text. The two readers try a string first
 * and then a number, and give a fixed text for a member that does not fit, so callers can compare
 * plain strings.
 */
#include "testing/fake_venue_util.h"

#include <utility>

#include "base/strconv.h"

namespace zelvor::testing {

net::Response JSONResponse(int status, const base::json::Value& body) {
  net::Response resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  // A value that cannot be written out is sent as an empty object, which keeps the body valid
  // JSON.
  resp.body = body.Dump().value_or("{}");
  return resp;
}

net::Response JSONText(int status, std::string body) {
  net::Response resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = std::move(body);
  return resp;
}

std::string DecimalText(double v) { return base::FormatFloat(v, 'f', -1, 64); }

std::string MemberText(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Get(key);
  if (m == nullptr) return "";
  if (auto s = m->StringView()) return std::string(*s);
  // Read as text and not through a double, so 1.10 in the body stays "1.10".
  if (auto n = m->NumberText()) return std::string(*n);
  return "";
}

std::string ShownMember(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Get(key);
  if (m == nullptr) return "(missing)";
  if (auto s = m->StringView()) return std::string(*s);
  if (auto n = m->NumberText()) return std::string(*n);
  if (auto b = m->AsBool()) return *b ? "true" : "false";
  return "?";
}

std::size_t CountRequests(const std::vector<RecordedRequest>& requests, std::string_view method,
                          std::string_view path) {
  std::size_t n = 0;
  for (const RecordedRequest& r : requests) {
    // Both comparisons are exact: "get" does not count a request recorded as "GET".
    if (r.method == method && r.path == path) ++n;
  }
  return n;
}

}  // namespace zelvor::testing
